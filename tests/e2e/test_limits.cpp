// Absurd settings fail their own step with its text, with nothing written
// and little memory taken; an oversized watermark image is refused at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// One absurd setting and the text it must end in. The name in what becomes part of the test's
// name, so GoogleTest needs it unique and made of letters, digits and underscores. setup owns its
// text because some cases build theirs at run time.
struct LimitCase {
    const char* what;
    std::string setup;
    const char* result;
};

class Limits : public ::testing::TestWithParam<LimitCase> {};

// The expected text names the step that refused, so a case that fails in another step does not
// pass.
TEST_P(Limits, FailTheirStepWriteNothing) {
    const LimitCase& c = GetParam();
    Sandbox box;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    box.CopyFixture("photo.jpg", "in/photo.jpg");
    // The case's keys follow the common ones, so each setup has to end its own lines.
    box.WriteSettings("t.set", "KeepDateTime=0\nOutputFormat=2\n" + c.setup);
    const RunResult r = box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string()});
    EXPECT_NE(r.output.find(PictureLine((in / "photo.jpg").string(), c.result)), std::string::npos)
        << r.output;
    EXPECT_EQ(r.lines.back(), "Total 0 picture(s) have been processed!");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_empty(out));
    // 256L << 10 is 262144 KiB. The 50000 x 50000 cut would fill 7.5 GB at three bytes a pixel, so
    // a step that built its result before refusing it breaks this bound.
    EXPECT_LT(r.peakKiB, 256L << 10) << "peak memory above 256 MiB";
}

// 2147483647 is the largest signed 32-bit value, so a size multiplied from it in 32 bits would
// overflow. The long texts run level and turned, since the refusal has to hold at an angle too.
// The lambda at the end names each instance after its what instead of a number.
INSTANTIATE_TEST_SUITE_P(
    AbsurdSettings, Limits,
    ::testing::Values(
        LimitCase{"ResizeToWidth2e31",
                  "ResizeChecked=1\nRsMode=1\nRsType=0\nRsWidth=2147483647\nRsHeight=10\n",
                  "Error resizing pictuers ..."},
        LimitCase{"FitFilled2e31",
                  "ResizeChecked=1\nRsMode=1\nRsType=3\nRsWidth=2147483647\nRsHeight="
                  "2147483647\nFillColorChecked=1\n",
                  "Error resizing pictuers ..."},
        LimitCase{"ByWidth2e31",
                  "ResizeChecked=1\nRsMode=1\nRsType=2\nRsWidth=2147483647\nRsHeight=1\n",
                  "Error resizing pictuers ..."},
        LimitCase{"Cut50000", "ResizeChecked=1\nRsMode=0\nRsWidth=50000\nRsHeight=50000\n",
                  "Error cutting pictures ..."},
        LimitCase{"FontSize100000", "WatermarkChecked=1\nWmType=0\nWmText=Hello\nFontSize=100000\n",
                  "Error adding text watermarking ..."},
        LimitCase{
            "Text10000",
            "WatermarkChecked=1\nWmType=0\nFontSize=28\nWmText=" + std::string(10000, 'W') + "\n",
            "Error adding text watermarking ..."},
        LimitCase{"Text10000Upright",
                  "WatermarkChecked=1\nWmType=0\nFontSize=28\nWmAngle=90\nWmText=" +
                      std::string(10000, 'W') + "\n",
                  "Error adding text watermarking ..."},
        // Refused from its first pieces: shaped whole, such a text costs gigabytes.
        LimitCase{"Text10MB",
                  "WatermarkChecked=1\nWmType=0\nFontSize=12\nWmText=" +
                      std::string(10'000'000, 'i') + "\n",
                  "Error adding text watermarking ..."},
        LimitCase{"Text10MBAt45",
                  "WatermarkChecked=1\nWmType=0\nFontSize=12\nWmAngle=45\nWmText=" +
                      std::string(10'000'000, 'i') + "\n",
                  "Error adding text watermarking ..."}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.what); });

// A PNG that declares width x height and holds almost nothing.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
    // The CRC-32 that PNG asks for, one bit at a time: start from all ones, complement at the end.
    const auto crc = [](const std::string& bytes) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return ~c;
    };
    // Most significant byte first, as PNG stores its numbers: 30000 is 0x7530 and gives 00 00 75
    // 30.
    const auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // The length counts the data alone, while the checksum covers the kind and the data. A reader
    // may reject the file for either mistake before it looks at the size.
    const auto chunk = [&](const std::string& kind, const std::string& data) {
        return be32(static_cast<uint32_t>(data.size())) + kind + data + be32(crc(kind + data));
    };
    // IHDR must be 13 bytes: 4 + 4 + 5. The explicit 5 keeps the zero bytes, at which a plain C
    // string would end.
    const std::string ihdr = be32(width) + be32(height) + std::string("\x01\0\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\x01", 8)) + chunk("IEND", "");
}

// 900 megapixels are past the pixel limit: the image is refused when the run
// starts, and the pictures go on without it, as with a missing file.
TEST(Limits, WatermarkImage30000SquaredIsRefusedAtTheStart) {
    Sandbox box;
    const fs::path in = box.Folder("in");
    const fs::path out = box.Folder("out");
    box.CopyFixture("photo.jpg", "in/photo.jpg");
    // The file is just 65 bytes long, but its pixels would take 2.7 GB at 24 bits, so the refusal
    // has to come from the declared size.
    const fs::path mark = box.WriteFile("mark.png", PngHeaderOnly(30000, 30000));
    box.WriteSettings("t.set",
                      "KeepDateTime=0\nOutputFormat=2\nWatermarkChecked=1\nWmType=1\nWmImage=" +
                          mark.string() + "\n");
    const RunResult r = box.Run({"-s", "t.set", "-i", in.string() + "/*.*", "-o", out.string()});
    // The newline in the searched text makes sure that nothing follows the message on its line.
    EXPECT_NE(r.output.find("Image watermark file: " + mark.string() + " cannot be read!\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.lines.back(), "Total 1 picture(s) have been processed!");
    EXPECT_TRUE(fs::exists(out / "photo.png"));
    EXPECT_LT(r.peakKiB, 256L << 10) << "peak memory above 256 MiB";
}

}  // namespace
}  // namespace dorvane::e2e
