// Rendered masks against references kept per rasteriser version
// (tools/regen-reference-masks writes them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "effects/font_object.h"
#include "effects/fontlayer.h"
#include "effects/mask.h"
#include "imaging/canvas.h"

namespace dorvane::effects {
namespace {

const std::string kData = DORVANE_EFFECTS_TEST_DATA;

struct Reference {
    std::string name, face, style, text;
    int size = 0, angle = 0, quality = 0;
};

// Columns run name, face, size, style, angle, quality, text, with "-" for no style. A row that
// does not split into seven fields is dropped silently, and so is one with an empty text, because
// getline yields no field after a final tab. A number that does not parse makes stoi throw.
std::vector<Reference> LoadList() {
    std::vector<Reference> list;
    std::ifstream in(kData + "/reference_masks.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) f.push_back(field);
        if (f.size() != 7) continue;
        list.push_back({f[0], f[1], f[3] == "-" ? "" : f[3], f[6], std::stoi(f[2]), std::stoi(f[4]),
                        std::stoi(f[5])});
    }
    return list;
}

// P5 with one comment line; rows top-down.
bool LoadPgm(const std::string& path, int& w, int& h, std::vector<uint8_t>& px) {
    std::ifstream in(path, std::ios::binary);
    std::string magic, comment;
    int maxval = 0;
    if (!(in >> magic) || magic != "P5") return false;
    in >> std::ws;
    if (in.peek() == '#') std::getline(in, comment);
    if (!(in >> w >> h >> maxval) || maxval != 255) return false;
    // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace here
    // instead would also eat leading pixels whose values happen to be whitespace codes.
    in.get();
    px.resize(static_cast<std::size_t>(w) * h);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size())));
}

TEST(ReferenceMasks, MatchWithinTolerance) {
    auto list = LoadList();
    ASSERT_FALSE(list.empty());
    FontCache cache;
    const std::string version = RasteriserVersion();
    int compared = 0;
    for (const Reference& ref : list) {
        int w = 0, h = 0;
        std::vector<uint8_t> want;
        // A reference that cannot be loaded for this rasteriser version is passed over, not
        // failed; the count of compared masks decides at the end whether the test is skipped.
        if (!LoadPgm(kData + "/" + ref.name + "." + version + ".pgm", w, h, want)) continue;
        imaging::Canvas canvas{imaging::BitmapView{}};
        canvas.font.name = ref.face;
        canvas.font.size = ref.size;
        // The letters OR bits into the style, so "bi" adds 1 | 2 = 3, and an unknown letter adds
        // 0.
        for (char c : ref.style)
            canvas.font.style |= c == 'b' ? 1 : c == 'i' ? 2 : c == 'u' ? 4 : c == 's' ? 8 : 0;
        canvas.font.escapement = ref.angle * 10;
        TIAFont font(&canvas, &cache);
        font.SetQuality(static_cast<uint8_t>(ref.quality));
        std::u16string text(ref.text.begin(), ref.text.end());  // the list is ASCII
        font.Mask().RenderText(text);
        TIAMask& mask = font.Mask();
        // Both sizes must hold before the loops run, since want is indexed with w and h and the
        // scan lines are read to the same bounds.
        ASSERT_EQ(mask.Width(), w) << ref.name;
        ASSERT_EQ(mask.Height(), h) << ref.name;
        long diff = 0, far = 0;
        for (int r = 0; r < h; ++r)
            for (int i = 0; i < w; ++i) {
                int d = std::abs(int(mask.ScanLine(r)[i]) -
                                 int(want[static_cast<std::size_t>(r) * w + i]));
                diff += d;
                far += d > 32;
            }
        const long pixels = static_cast<long>(w) * h;
        // The mean difference may be 2 levels and one pixel in a hundred may be off by more than
        // 32. A 100 x 20 mask has 2000 pixels, so diff may reach 4000 and far may reach 20.
        EXPECT_LE(diff, 2 * pixels) << ref.name;
        EXPECT_LE(far * 100, pixels) << ref.name;
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "no reference masks for rasteriser " << version;
}

}  // namespace
}  // namespace dorvane::effects
