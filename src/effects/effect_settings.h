// Effect settings of the text engine: what a rendering should look like
// (opacity, blur, rotation, noise, spray, outline, mirrors, drop shadow,
// gradient and texture fill), kept apart from the code that renders.
//
// The setters store what they are given, truncated only by the storage width
// of the property: the range types document the meaningful values, and it is
// the renderer's business what an out-of-range value does.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "imaging/bitmap.h"
#include "imaging/canvas.h"

namespace dorvane::effects {

using TAlpha = uint8_t;         // 0..100, percent opacity
using TBlurStrength = uint8_t;  // 0..100
using TOffset = int8_t;         // -20..20 pixels
using TSprayRange = uint8_t;    // 0..100
using TAngle = int16_t;         // -360..360 degrees, counter-clockwise
using TColor = imaging::Color;  // 0x00BBGGRR, top bit: system colour

enum TGradualStyle : uint8_t {
    gsLeftToRight,
    gsRightToLeft,
    gsTopToBottom,
    gsBottomToTop,
    gsCenterToLR,
    gsCenterToTB,
};

enum TTextureMode : uint8_t { tmTiled, tmStretched, tmCenter, tmNormal };

// The root of the engine's copyable objects. Assign copies the state of a
// compatible object; anything else (or no object at all) is refused with
// EConvertError "Cannot assign a <source class> to a <target class>", the
// source being named "nil" when there is none. Nothing is copied then.
class TPersistent {
  public:
    virtual ~TPersistent() = default;
    virtual std::string_view ClassName() const = 0;
    virtual void Assign(const TPersistent* source);

  protected:
    TPersistent() = default;
    TPersistent(const TPersistent&) = default;
    TPersistent& operator=(const TPersistent&) = default;
    [[noreturn]] void AssignError(const TPersistent* source) const;
};

// The component base: an optional owner, which the engine never sets and
// which owns nothing here. Components are not copyable; use Assign.
class TComponent : public TPersistent {
  public:
    explicit TComponent(TComponent* owner = nullptr) : owner_(owner) {}
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    TComponent* Owner() const { return owner_; }

  private:
    TComponent* owner_;
};

// A picture container: either no graphic, or one 24-bit bitmap (which may
// itself be empty). Copies are deep.
class TPicture {
  public:
    TPicture() = default;
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;

    // Null when the container holds no graphic.
    const imaging::Bitmap* Graphic() const { return graphic_.get(); }
    imaging::Bitmap* Graphic() { return graphic_.get(); }
    // Takes the bitmap over as the picture's graphic.
    void SetGraphic(imaging::Bitmap bitmap);
    void Clear() { graphic_.reset(); }
    // Replaces the contents by a deep copy of `source` (no graphic when it
    // has none). Throws std::bad_alloc when the copy cannot be had; the
    // picture is then unchanged.
    void Assign(const TPicture& source);

  private:
    std::unique_ptr<imaging::Bitmap> graphic_;
};

class TEnabledClass : public TComponent {
  public:
    static constexpr bool kDefaultEnabled = false;

    explicit TEnabledClass(TComponent* owner = nullptr) : TComponent(owner) {}
    std::string_view ClassName() const override { return "TEnabledClass"; }
    // Copies Enabled from any class of the settings family.
    void Assign(const TPersistent* source) override;

    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool value);

  private:
    bool enabled_ = kDefaultEnabled;
};

class TIAShadow : public TEnabledClass {
  public:
    static constexpr TBlurStrength kDefaultBlur = 80;
    static constexpr TAlpha kDefaultAlpha = 70;
    static constexpr TColor kDefaultColor = 0x444444;
    static constexpr TOffset kDefaultOffsetX = 2;
    static constexpr TOffset kDefaultOffsetY = 2;
    // The order in which the properties are listed and streamed.
    static constexpr std::array<std::string_view, 5> kPublished = {"Blur", "Alpha", "Color",
                                                                   "OffsetX", "OffsetY"};

    explicit TIAShadow(TComponent* owner = nullptr) : TEnabledClass(owner) {}
    std::string_view ClassName() const override { return "TIAShadow"; }
    void Assign(const TPersistent* source) override;

    TBlurStrength Blur() const { return blur_; }
    TAlpha Alpha() const { return alpha_; }
    TColor Color() const { return color_; }
    TOffset OffsetX() const { return offsetX_; }
    TOffset OffsetY() const { return offsetY_; }
    void SetBlur(TBlurStrength value);
    void SetAlpha(TAlpha value);
    void SetColor(TColor value);
    void SetOffsetX(TOffset value);
    void SetOffsetY(TOffset value);

  private:
    TBlurStrength blur_ = kDefaultBlur;
    TAlpha alpha_ = kDefaultAlpha;
    TColor color_ = kDefaultColor;
    TOffset offsetX_ = kDefaultOffsetX;
    TOffset offsetY_ = kDefaultOffsetY;
};

class TIAGradual : public TEnabledClass {
  public:
    static constexpr TGradualStyle kDefaultStyle = gsLeftToRight;
    static constexpr TColor kDefaultStartColor = 0xFFFFFF;
    static constexpr TColor kDefaultEndColor = 0;
    static constexpr std::array<std::string_view, 3> kPublished = {"Style", "StartColor",
                                                                   "EndColor"};

    explicit TIAGradual(TComponent* owner = nullptr) : TEnabledClass(owner) {}
    std::string_view ClassName() const override { return "TIAGradual"; }
    void Assign(const TPersistent* source) override;

    TGradualStyle Style() const { return style_; }
    TColor StartColor() const { return startColor_; }
    TColor EndColor() const { return endColor_; }
    void SetStyle(TGradualStyle value);
    void SetStartColor(TColor value);
    void SetEndColor(TColor value);

  private:
    TGradualStyle style_ = kDefaultStyle;
    TColor startColor_ = kDefaultStartColor;
    TColor endColor_ = kDefaultEndColor;
};

class TIATexture : public TEnabledClass {
  public:
    static constexpr TTextureMode kDefaultMode = tmTiled;
    static constexpr std::array<std::string_view, 2> kPublished = {"Mode", "Picture"};

    explicit TIATexture(TComponent* owner = nullptr);
    std::string_view ClassName() const override { return "TIATexture"; }
    void Assign(const TPersistent* source) override;

    // The owned picture; it is never replaced, only refilled.
    TPicture& Picture() { return *picture_; }
    const TPicture& Picture() const { return *picture_; }
    TTextureMode Mode() const { return mode_; }
    // Copies `value` into the owned picture.
    void SetPicture(const TPicture& value);
    void SetMode(TTextureMode value);

  private:
    std::unique_ptr<TPicture> picture_;
    TTextureMode mode_;
};

class TIAEffect : public TEnabledClass {
  public:
    static constexpr TAlpha kDefaultAlpha = 100;
    static constexpr TBlurStrength kDefaultBlur = 0;
    static constexpr bool kDefaultOutline = false;
    static constexpr uint8_t kDefaultNoise = 0;
    static constexpr TSprayRange kDefaultSpray = 0;
    static constexpr TAngle kDefaultAngle = 0;
    static constexpr bool kDefaultHorzMirror = false;
    static constexpr bool kDefaultVertMirror = false;
    static constexpr std::array<std::string_view, 11> kPublished = {
        "Shadow", "Gradual", "Texture", "Alpha",      "Blur",      "Angle",
        "Noise",  "Spray",   "Outline", "HorzMirror", "VertMirror"};

    explicit TIAEffect(TComponent* owner = nullptr);
    ~TIAEffect() override;
    std::string_view ClassName() const override { return "TIAEffect"; }
    void Assign(const TPersistent* source) override;

    TAlpha Alpha() const { return alpha_; }
    TBlurStrength Blur() const { return blur_; }
    // The owned sub-settings; they live as long as the effect and are never
    // replaced: the setters copy the given object's state into them.
    TIAGradual& Gradual() { return *gradual_; }
    const TIAGradual& Gradual() const { return *gradual_; }
    TIAShadow& Shadow() { return *shadow_; }
    const TIAShadow& Shadow() const { return *shadow_; }
    TIATexture& Texture() { return *texture_; }
    const TIATexture& Texture() const { return *texture_; }
    bool Outline() const { return outline_; }
    uint8_t Noise() const { return noise_; }
    TSprayRange Spray() const { return spray_; }
    TAngle Angle() const { return angle_; }
    bool HorzMirror() const { return horzMirror_; }
    bool VertMirror() const { return vertMirror_; }

    void SetAlpha(TAlpha value);
    void SetBlur(TBlurStrength value);
    // Assign of the owned object: a null source raises EConvertError.
    void SetGradual(const TIAGradual* value) { gradual_->Assign(value); }
    void SetShadow(const TIAShadow* value) { shadow_->Assign(value); }
    void SetTexture(const TIATexture* value) { texture_->Assign(value); }
    void SetOutline(bool value);
    void SetNoise(uint8_t value);
    void SetSpray(TSprayRange value);
    void SetAngle(TAngle value);
    void SetHorzMirror(bool value);
    void SetVertMirror(bool value);

  private:
    TAlpha alpha_ = kDefaultAlpha;
    TBlurStrength blur_ = kDefaultBlur;
    std::unique_ptr<TIAGradual> gradual_;
    std::unique_ptr<TIAShadow> shadow_;
    std::unique_ptr<TIATexture> texture_;
    bool outline_ = kDefaultOutline;
    uint8_t noise_ = kDefaultNoise;
    TSprayRange spray_ = kDefaultSpray;
    TAngle angle_ = kDefaultAngle;
    bool horzMirror_ = kDefaultHorzMirror;
    bool vertMirror_ = kDefaultVertMirror;
};

}  // namespace dorvane::effects
