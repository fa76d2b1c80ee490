// Photo corrections that live outside the pixels: the EXIF orientation and
// the colour profile. Part of the image service's public interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/bitmap.h"
#include "imaging/imaging.h"

namespace dorvane::imaging {

// The Orientation tag (0x0112) of IFD0 in a TIFF-structured EXIF block:
// 1..8, or 0 when the block is missing, broken or holds no valid value.
int ExifOrientation(const std::vector<uint8_t>& exif);
// Rewrites the Orientation value in place, every other byte unchanged.
// False when the block holds no Orientation tag to rewrite.
bool SetExifOrientation(std::vector<uint8_t>& exif, int orientation);

// Turns and mirrors the picture so that one stored with EXIF orientation
// 2..8 stands upright (1 and anything else: nothing happens). Every pixel
// format and the alpha plane turn together; width, height and resolution
// swap for the quarter turns. False when the memory cannot be had; the
// bitmap is then unchanged.
[[nodiscard]] bool ApplyOrientation(Bitmap& bitmap, int orientation);

// Colour transforms of a run, one per distinct profile, built on first use
// and shared by every thread (the transforms are made without Little CMS's
// one-pixel cache, so using them concurrently is safe).
class ColorTransforms {
  public:
    ColorTransforms();
    ~ColorTransforms();
    ColorTransforms(const ColorTransforms&) = delete;
    ColorTransforms& operator=(const ColorTransforms&) = delete;

    struct Transform;
    // The transform from `profile` to sRGB for 8-bit pixels laid out as
    // `layout` says; null when Little CMS refuses the profile or its colour
    // space does not fit the layout.
    enum class Layout { Bgr, Grey, Cmyk, CmykInverted };
    const Transform* ToSrgb(const std::vector<uint8_t>& profile, Layout layout);
    // Applies a transform to `width` pixels.
    static void Apply(const Transform& t, const uint8_t* in, uint8_t* out, int width);

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, Layout>, std::unique_ptr<Transform>> cache_;
};

// Whether a profile describes sRGB (its colorants and tone curves match
// those of the standard sRGB profile); false for a profile that cannot be
// read.
bool IsSrgbProfile(const std::vector<uint8_t>& profile);

// Converts the picture's pixels from the colour profile it carries in its
// metadata to sRGB, and drops the profile, when that profile is a usable
// RGB (or, for grey palettes, grey) profile other than sRGB. A profile that
// Little CMS refuses or that does not fit the pixels is left alone and the
// picture is unchanged. Returns whether the pixels were converted.
bool ConvertToSrgb(Picture& picture, ColorTransforms& transforms);

}  // namespace dorvane::imaging
