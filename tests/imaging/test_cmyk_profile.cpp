// A CMYK JPEG is shown through its embedded ink profile when it has one.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdlib>
#include <memory>

#include "codec_test_util.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_api.h"
#include "imaging/photo.h"

namespace dorvane::imaging {
namespace {

// An ink profile under which only the black ink shows (neutral, from L* 100
// without it to L* 20 with it): cyan alone looks white, nothing like what
// the naive formula makes of it.
std::vector<uint8_t> BlackOnlyInkProfile() {
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 2.1);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    std::vector<cmsUInt16Number> table(16 * 3);
    for (std::size_t i = 0; i < 16; ++i) {  // grid index c m y k, k the lowest bit
        table[i * 3] = (i & 1) ? 0x3300 : 0xFF00;
        table[i * 3 + 1] = table[i * 3 + 2] = 0x8000;
    }
    cmsPipeline* toLab = cmsPipelineAlloc(nullptr, 4, 3);
    cmsPipelineInsertStage(toLab, cmsAT_BEGIN,
                           cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table.data()));
    cmsWriteTag(p, cmsSigAToB0Tag, toLab);
    cmsPipelineFree(toLab);
    cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    return bytes;
}

// A flat 16x8 CMYK JPEG of cyan ink alone, optionally with a profile. libjpeg
// writes the Adobe marker for CMYK, so the samples are stored inverted.
std::vector<uint8_t> CmykJpeg(const std::vector<uint8_t>& profile) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 16;
    c.image_height = 8;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    if (!profile.empty())
        jpeg_write_icc_profile(&c, profile.data(), static_cast<unsigned>(profile.size()));
    std::vector<uint8_t> row(16 * 4);
    for (int x = 0; x < 16; ++x) row[x * 4 + 1] = row[x * 4 + 2] = row[x * 4 + 3] = 255;
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

TEST(CmykProfile, InksGoThroughTheEmbeddedProfile) {
    for (bool shared : {false, true}) {
        ColorTransforms transforms;
        const std::vector<uint8_t> file = CmykJpeg(BlackOnlyInkProfile());
        Picture p;
        if (shared) p.colorTransforms = &transforms;
        ASSERT_TRUE(codecs::ReadJpeg(file.data(), file.size(), p));
        const uint8_t* px = p.bitmap.row(4) + 8 * 3;
        for (int i = 0; i < 3; ++i) EXPECT_GT(px[i], 245) << "cyan alone shows as white";
        EXPECT_TRUE(p.metadata.icc.empty()) << "the ink profile no longer describes the pixels";
    }
}

TEST(CmykProfile, WithoutAProfileTheInksAreConvertedAsBefore) {
    const std::vector<uint8_t> file = CmykJpeg({});
    Picture p;
    ASSERT_TRUE(codecs::ReadJpeg(file.data(), file.size(), p));
    const uint8_t* px = p.bitmap.row(4) + 8 * 3;
    EXPECT_GT(px[0], 240);  // blue
    EXPECT_GT(px[1], 240);  // green
    EXPECT_LT(px[2], 15);   // red: cyan absorbs it
}

}  // namespace
}  // namespace dorvane::imaging
