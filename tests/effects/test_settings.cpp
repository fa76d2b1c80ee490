/*
 * Checks how the effect settings start out, store values and copy themselves. An effect owns its
 * shadow, gradient and texture objects, so setters and Assign copy values into them and never swap
 * the objects, which the tests confirm by comparing addresses. Assign has three outcomes: a source
 * of the same class hands over its values, another class of the family hands over Enabled alone,
 * and a null or foreign source raises EConvertError and changes nothing. The tests build their own
 * objects and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "effects/effect_settings.h"
#include "effects/errors.h"

namespace dorvane::effects {
namespace {

// A copyable object from outside the settings family.
class TForeign : public TPersistent {
  public:
    std::string_view ClassName() const override { return "TForeign"; }
};

// The arguments follow the byte order of a Bgr24 row, blue first.
imaging::Bitmap OnePixel(uint8_t b, uint8_t g, uint8_t r) {
    imaging::Bitmap bmp;
    EXPECT_TRUE(bmp.Allocate(1, 1, imaging::PixelFormat::Bgr24));
    bmp.row(0)[0] = b;
    bmp.row(0)[1] = g;
    bmp.row(0)[2] = r;
    return bmp;
}

TEST(EffectSettings, NewEffectHasItsInitialValues) {
    TIAEffect e;
    EXPECT_FALSE(e.Enabled());
    EXPECT_EQ(e.Alpha(), 100);
    EXPECT_EQ(e.Blur(), 0);
    EXPECT_FALSE(e.Outline());
    EXPECT_EQ(e.Noise(), 0);
    EXPECT_EQ(e.Spray(), 0);
    EXPECT_EQ(e.Angle(), 0);
    EXPECT_FALSE(e.HorzMirror());
    EXPECT_FALSE(e.VertMirror());

    const TIAShadow& s = e.Shadow();
    EXPECT_FALSE(s.Enabled());
    EXPECT_EQ(s.Blur(), 80);
    EXPECT_EQ(s.Alpha(), 70);
    EXPECT_EQ(s.Color(), 0x444444u);
    EXPECT_EQ(s.OffsetX(), 2);
    EXPECT_EQ(s.OffsetY(), 2);

    const TIAGradual& g = e.Gradual();
    EXPECT_FALSE(g.Enabled());
    EXPECT_EQ(g.Style(), gsLeftToRight);
    // 16777215 is 0xFFFFFF, so a new gradient runs from white to black.
    EXPECT_EQ(g.StartColor(), 16777215u);
    EXPECT_EQ(g.EndColor(), 0u);

    const TIATexture& t = e.Texture();
    EXPECT_FALSE(t.Enabled());
    EXPECT_EQ(t.Mode(), tmTiled);
    EXPECT_EQ(t.Picture().Graphic(), nullptr);
}

TEST(EffectSettings, ValuesOutsideTheRangesAreStoredTruncatedToTheirWidth) {
    TIAEffect e;
    struct Case {
        int given;
        int alpha, blur, spray, noise, angle, offset;
    };
    // Byte properties keep the low 8 bits, Angle the low 16, offsets are
    // signed bytes; nothing is clamped to the declared ranges.
    const Case cases[] = {
        {150, 150, 150, 150, 150, 150, -106},  {300, 44, 44, 44, 44, 300, 44},
        {-1, 255, 255, 255, 255, -1, -1},      {70000, 112, 112, 112, 112, 4464, 112},
        {-400, 112, 112, 112, 112, -400, 112},
    };
    // 300 keeps 300 - 256 = 44 in a byte but fits the angle's 16 bits. 70000 leaves 70000 - 65536
    // = 4464 as an angle and 112 as a byte. 150 read as a signed offset is 150 - 256 = -106.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // The narrowing happens in the casts, before the setter runs. What the checks show is that
        // the setters then keep the value as it arrives, so an alpha of 150 or 255 stays above
        // 100.
        e.SetAlpha(static_cast<TAlpha>(c.given));
        e.SetBlur(static_cast<TBlurStrength>(c.given));
        e.SetSpray(static_cast<TSprayRange>(c.given));
        e.SetNoise(static_cast<uint8_t>(c.given));
        e.SetAngle(static_cast<TAngle>(c.given));
        e.Shadow().SetOffsetX(static_cast<TOffset>(c.given));
        EXPECT_EQ(e.Alpha(), c.alpha);
        EXPECT_EQ(e.Blur(), c.blur);
        EXPECT_EQ(e.Spray(), c.spray);
        EXPECT_EQ(e.Noise(), c.noise);
        EXPECT_EQ(e.Angle(), c.angle);
        EXPECT_EQ(e.Shadow().OffsetX(), c.offset);
    }
}

TEST(EffectSettings, SettingShadowCopiesIntoTheOwnedObject) {
    TIAEffect e;
    // The address is kept to show that SetShadow leaves the owned object in place, so a reference
    // obtained earlier from Shadow() stays valid.
    const TIAShadow* own = &e.Shadow();
    TIAShadow other;
    other.SetEnabled(true);
    other.SetBlur(10);
    other.SetAlpha(20);
    other.SetColor(0x123456);
    other.SetOffsetX(-3);
    other.SetOffsetY(5);

    e.SetShadow(&other);
    EXPECT_EQ(&e.Shadow(), own);
    EXPECT_TRUE(e.Shadow().Enabled());
    EXPECT_EQ(e.Shadow().Blur(), 10);
    EXPECT_EQ(e.Shadow().Alpha(), 20);
    EXPECT_EQ(e.Shadow().Color(), 0x123456u);
    EXPECT_EQ(e.Shadow().OffsetX(), -3);
    EXPECT_EQ(e.Shadow().OffsetY(), 5);

    // Changing the source after the call must not show through, which would happen if the effect
    // had kept the pointer.
    other.SetAlpha(99);
    other.SetEnabled(false);
    EXPECT_EQ(e.Shadow().Alpha(), 20);
    EXPECT_TRUE(e.Shadow().Enabled());
}

TEST(EffectSettings, AssignAcrossTheFamilyCopiesEnabledOnly) {
    TIAGradual g;
    g.SetEnabled(true);
    g.SetStartColor(1);
    TIAShadow s;
    // Only the part common to the family is copied. Blur, alpha and colour have no counterpart in
    // a gradient and must keep their initial values.
    s.Assign(&g);
    EXPECT_TRUE(s.Enabled());
    EXPECT_EQ(s.Blur(), 80);
    EXPECT_EQ(s.Alpha(), 70);
    EXPECT_EQ(s.Color(), 0x444444u);

    TIAEffect e;
    // The gradient's flag lands on the effect itself. The effect's own nested gradient is not the
    // target and stays disabled, although the source is of that very class.
    e.Assign(&g);
    EXPECT_TRUE(e.Enabled());
    EXPECT_FALSE(e.Gradual().Enabled());
}

TEST(EffectSettings, AssignFromOutsideTheFamilyRaisesAndCopiesNothing) {
    TForeign foreign;
    struct Case {
        TPersistent* target;
        const TPersistent* source;
        const char* message;
    };
    TIAShadow shadow;
    TIAGradual gradual;
    TIATexture texture;
    TIAEffect effect;
    // The message names the source's class first, or nil for a null pointer, and then the
    // target's. The last row turns the roles round: a foreign object must refuse a settings source
    // in the same way.
    const Case cases[] = {
        {&shadow, nullptr, "Cannot assign a nil to a TIAShadow"},
        {&gradual, &foreign, "Cannot assign a TForeign to a TIAGradual"},
        {&texture, nullptr, "Cannot assign a nil to a TIATexture"},
        {&effect, &foreign, "Cannot assign a TForeign to a TIAEffect"},
        {&foreign, &effect, "Cannot assign a TIAEffect to a TForeign"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.target->Assign(c.source);
            // Reached only when Assign returns normally; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const EConvertError& err) {
            EXPECT_STREQ(err.what(), c.message);
        }
    }
    // The setter follows the same rule as Assign: null raises, and does not mean resetting or
    // dropping the owned shadow.
    EXPECT_THROW(effect.SetShadow(nullptr), EConvertError);
    EXPECT_FALSE(effect.Enabled());
    EXPECT_FALSE(shadow.Enabled());
    EXPECT_EQ(effect.Alpha(), 100);
}

TEST(EffectSettings, EffectAssignCopiesEverythingIntoItsOwnObjects) {
    TIAEffect src;
    // Values differ from the initial ones, so a field that Assign forgot would show up as a
    // default in the target.
    src.SetEnabled(true);
    src.SetAlpha(40);
    src.SetBlur(7);
    src.SetNoise(9);
    src.SetOutline(true);
    src.SetHorzMirror(true);
    src.SetVertMirror(true);
    src.SetSpray(11);
    src.SetAngle(-90);
    src.Shadow().SetEnabled(true);
    src.Shadow().SetOffsetY(-4);
    src.Gradual().SetEnabled(true);
    src.Gradual().SetStyle(gsCenterToTB);
    src.Gradual().SetEndColor(0xABCDEF);
    src.Texture().SetEnabled(true);
    src.Texture().SetMode(tmCenter);
    src.Texture().Picture().SetGraphic(OnePixel(1, 2, 3));

    TIAEffect dst;
    const TIATexture* ownTexture = &dst.Texture();
    dst.Assign(&src);
    EXPECT_TRUE(dst.Enabled());
    EXPECT_EQ(dst.Alpha(), 40);
    EXPECT_EQ(dst.Blur(), 7);
    EXPECT_EQ(dst.Noise(), 9);
    EXPECT_TRUE(dst.Outline());
    EXPECT_TRUE(dst.HorzMirror());
    EXPECT_TRUE(dst.VertMirror());
    EXPECT_EQ(dst.Spray(), 11);
    EXPECT_EQ(dst.Angle(), -90);
    EXPECT_TRUE(dst.Shadow().Enabled());
    EXPECT_EQ(dst.Shadow().OffsetY(), -4);
    EXPECT_TRUE(dst.Gradual().Enabled());
    EXPECT_EQ(dst.Gradual().Style(), gsCenterToTB);
    EXPECT_EQ(dst.Gradual().EndColor(), 0xABCDEFu);
    EXPECT_EQ(&dst.Texture(), ownTexture);
    EXPECT_TRUE(dst.Texture().Enabled());
    EXPECT_EQ(dst.Texture().Mode(), tmCenter);

    // The picture is a copy of its own: later changes to the source stay there.
    const imaging::Bitmap* copy = dst.Texture().Picture().Graphic();
    // The test has to stop here if there is no picture, since the pointer is read below.
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src.Texture().Picture().Graphic());
    // Writing into the source's pixel tells a deep copy from a shared buffer: the target must
    // still hold 1.
    src.Texture().Picture().Graphic()->row(0)[0] = 200;
    EXPECT_EQ(copy->row(0)[0], 1);
    EXPECT_EQ(copy->row(0)[2], 3);
}

TEST(EffectSettings, TexturePictureSetterCopiesAndAnEmptySourceClears) {
    TIATexture t;
    TPicture p;
    p.SetGraphic(OnePixel(5, 6, 7));
    t.SetPicture(p);
    ASSERT_NE(t.Picture().Graphic(), nullptr);
    EXPECT_NE(t.Picture().Graphic(), p.Graphic());
    EXPECT_EQ(t.Picture().Graphic()->row(0)[1], 6);

    TPicture none;
    // Assigning an empty picture replaces the old one with nothing; it does not leave the earlier
    // pixel in place.
    t.SetPicture(none);
    EXPECT_EQ(t.Picture().Graphic(), nullptr);
}

}  // namespace
}  // namespace dorvane::effects
