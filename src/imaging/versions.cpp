#include <avif/avif.h>
#include <gif_lib.h>
#include <jxl/decode.h>
#include <lcms2.h>
#include <libdeflate.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <openjpeg.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "imaging/codecs/jpeg_api.h"
#include "imaging/imaging.h"

namespace dorvane::imaging {

namespace {

// libjpeg-turbo has no call that reports its version, so this is the version
// of the headers it was built with (the shared library keeps that ABI).
std::string JpegTurboVersion() {
    const int n = LIBJPEG_TURBO_VERSION_NUMBER;  // 2001005 for 2.1.5
    return std::to_string(n / 1000000) + "." + std::to_string(n / 1000 % 1000) + "." +
           std::to_string(n % 1000) + " (built with)";
}

// Little CMS reports its version as one number, 2140 for 2.14.
std::string LcmsVersion() {
    const int n = cmsGetEncodedCMMversion();
    return std::to_string(n / 1000) + "." + std::to_string(n / 10 % 100);
}

// libtiff's version text is a banner ("LIBTIFF, Version 4.5.0\n...").
std::string TiffVersion() {
    const std::string banner = TIFFGetVersion();
    const std::size_t at = banner.find("Version ");
    if (at == std::string::npos) return banner.substr(0, banner.find('\n'));
    const std::size_t from = at + 8;
    return banner.substr(from, banner.find_first_of("\n ", from) - from);
}

// libwebp and libjxl report their versions as numbers: 0x010204 for 1.2.4,
// 7000 for 0.7.0.
std::string WebpVersion() {
    const int n = WebPGetDecoderVersion();
    return std::to_string(n >> 16) + "." + std::to_string(n >> 8 & 0xFF) + "." +
           std::to_string(n & 0xFF);
}
std::string JxlVersion() {
    const uint32_t n = JxlDecoderVersion();
    return std::to_string(n / 1000000) + "." + std::to_string(n / 1000 % 1000) + "." +
           std::to_string(n % 1000);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> LibraryVersions() {
    return {
        {"libjpeg-turbo", JpegTurboVersion()},
        {"libpng", png_get_libpng_ver(nullptr)},
        {"zlib", zlibVersion()},
        {"libdeflate", LIBDEFLATE_VERSION_STRING " (built with)"},
        {"Little CMS", LcmsVersion()},
        // giflib has no call that reports its version either.
        {"giflib", std::to_string(GIFLIB_MAJOR) + "." + std::to_string(GIFLIB_MINOR) + "." +
                       std::to_string(GIFLIB_RELEASE) + " (built with)"},
        {"libtiff", TiffVersion()},
        {"OpenJPEG", opj_version()},
        {"LibRaw", libraw_version()},
        {"libheif", heif_get_version()},
        {"libavif", avifVersion()},
        {"libwebp", WebpVersion()},
        {"libjxl", JxlVersion()},
    };
}

}  // namespace dorvane::imaging
