/*
 * Holds the settings of an effect and copies them between objects. Assign works in layers: the
 * base step copies the enabled flag, then each class copies its own values if the source is of its
 * type. An effect passes the call on to its shadow, gradual and texture, and the texture to its
 * picture, so the two sides share no sub-objects afterwards.
 */
#include "effects/effect_settings.h"

#include <new>
#include <utility>

#include "effects/errors.h"

namespace dorvane::effects {

void TPersistent::Assign(const TPersistent* source) { AssignError(source); }

// Always throws; the message names both classes, with "nil" for a null source.
void TPersistent::AssignError(const TPersistent* source) const {
    std::string from = source ? std::string(source->ClassName()) : std::string("nil");
    throw EConvertError("Cannot assign a " + from + " to a " + std::string(ClassName()));
}

void TPicture::SetGraphic(imaging::Bitmap bitmap) {
    graphic_ = std::make_unique<imaging::Bitmap>(std::move(bitmap));
}

void TPicture::Assign(const TPicture& source) {
    if (&source == this) return;
    if (!source.graphic_) {
        graphic_.reset();
        return;
    }
    // The copy is finished before graphic_ is replaced, so a failed allocation leaves the old
    // picture in place.
    auto copy = std::make_unique<imaging::Bitmap>();
    if (!source.graphic_->CloneTo(*copy)) throw std::bad_alloc();
    graphic_ = std::move(copy);
}

void TEnabledClass::Assign(const TPersistent* source) {
    // The cast gives null for a null source too, so that case also goes on to TComponent::Assign.
    if (auto* s = dynamic_cast<const TEnabledClass*>(source)) {
        SetEnabled(s->Enabled());
        return;
    }
    TComponent::Assign(source);
}

void TEnabledClass::SetEnabled(bool value) { enabled_ = value; }

// TIAShadow

void TIAShadow::Assign(const TPersistent* source) {
    // A source of another TEnabledClass kind passes this step but not the cast below: assigning a
    // TIAGradual to a shadow changes only the enabled flag.
    TEnabledClass::Assign(source);
    if (auto* s = dynamic_cast<const TIAShadow*>(source)) {
        SetBlur(s->Blur());
        SetAlpha(s->Alpha());
        SetColor(s->Color());
        SetOffsetX(s->OffsetX());
        SetOffsetY(s->OffsetY());
    }
}

void TIAShadow::SetBlur(TBlurStrength value) { blur_ = value; }
void TIAShadow::SetAlpha(TAlpha value) { alpha_ = value; }
void TIAShadow::SetColor(TColor value) { color_ = value; }
void TIAShadow::SetOffsetX(TOffset value) { offsetX_ = value; }
void TIAShadow::SetOffsetY(TOffset value) { offsetY_ = value; }

// TIAGradual

void TIAGradual::Assign(const TPersistent* source) {
    TEnabledClass::Assign(source);
    if (auto* s = dynamic_cast<const TIAGradual*>(source)) {
        SetStyle(s->Style());
        SetStartColor(s->StartColor());
        SetEndColor(s->EndColor());
    }
}

void TIAGradual::SetStyle(TGradualStyle value) { style_ = value; }
void TIAGradual::SetStartColor(TColor value) { startColor_ = value; }
void TIAGradual::SetEndColor(TColor value) { endColor_ = value; }

// TIATexture

TIATexture::TIATexture(TComponent* owner)
    : TEnabledClass(owner), picture_(std::make_unique<TPicture>()), mode_(kDefaultMode) {}

void TIATexture::Assign(const TPersistent* source) {
    TEnabledClass::Assign(source);
    if (auto* s = dynamic_cast<const TIATexture*>(source)) {
        SetMode(s->Mode());
        picture_->Assign(s->Picture());
    }
}

// Copies into the existing TPicture, so the texture keeps its own object and the caller keeps
// theirs.
void TIATexture::SetPicture(const TPicture& value) { picture_->Assign(value); }

void TIATexture::SetMode(TTextureMode value) { mode_ = value; }

// TIAEffect

TIAEffect::TIAEffect(TComponent* owner) : TEnabledClass(owner) {
    // The sub-settings are made in this order and get the same owner.
    shadow_ = std::make_unique<TIAShadow>(owner);
    gradual_ = std::make_unique<TIAGradual>(owner);
    texture_ = std::make_unique<TIATexture>(owner);
}

// The explicit resets fix the order of destruction, shadow first, whatever the order of the member
// declarations.
TIAEffect::~TIAEffect() {
    shadow_.reset();
    gradual_.reset();
    texture_.reset();
}

void TIAEffect::Assign(const TPersistent* source) {
    TEnabledClass::Assign(source);
    if (auto* s = dynamic_cast<const TIAEffect*>(source)) {
        SetAlpha(s->Alpha());
        SetBlur(s->Blur());
        SetNoise(s->Noise());
        SetOutline(s->Outline());
        SetHorzMirror(s->HorzMirror());
        SetVertMirror(s->VertMirror());
        SetSpray(s->Spray());
        SetAngle(s->Angle());
        // The contents are copied into the existing sub-objects; the pointers stay, so references
        // to them remain valid.
        shadow_->Assign(&s->Shadow());
        gradual_->Assign(&s->Gradual());
        texture_->Assign(&s->Texture());
    }
}

void TIAEffect::SetAlpha(TAlpha value) { alpha_ = value; }
void TIAEffect::SetBlur(TBlurStrength value) { blur_ = value; }
void TIAEffect::SetOutline(bool value) { outline_ = value; }
void TIAEffect::SetNoise(uint8_t value) { noise_ = value; }
void TIAEffect::SetSpray(TSprayRange value) { spray_ = value; }
void TIAEffect::SetAngle(TAngle value) { angle_ = value; }
void TIAEffect::SetHorzMirror(bool value) { horzMirror_ = value; }
void TIAEffect::SetVertMirror(bool value) { vertMirror_ = value; }

}  // namespace dorvane::effects
