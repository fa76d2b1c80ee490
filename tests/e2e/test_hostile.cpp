// A whole run over a corpus of damaged and hostile pictures made at test time
// by scripts/make-hostile-corpus: every file costs exactly one line, sound
// ones convert, the run ends with its totals, and memory stays bounded.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "imaging/codecs/codec.h"
#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Hand-made hostile files that are still usable pictures: broken EXIF is
// dropped, a delta past the picture ends it, a colour map out of reach or an
// IFD that loops back is ignored, a deflate stream longer than the picture
// needs is read only as far as needed. Every other hand-made file must fail.
const std::set<std::string> kUsableHostile = {
    "jpeg-exif-loop.jpg",     "jpeg-exif-broken.jpg", "jpeg-exif-short.jpg",
    "bmp-rle8-delta-far.bmp", "tiff-ifd-loop.tif",    "tiff-palette-outside.tif",
    "png-idat-bomb.png",
};

bool HasReader(const fs::path& file) {
    const imaging::FileType type = imaging::ReadableTypeForExtension(file.extension().string());
    const imaging::codecs::CodecEntry* codec = imaging::codecs::FindCodec(type);
    return codec && codec->read;
}

// Sound file or a variant of one (truncated, bytes flipped): usable or not
// as the reader finds it. Otherwise hand-made.
bool IsVariant(const std::string& name) {
    return name.find("-cut") != std::string::npos || name.find("-flip") != std::string::npos;
}

TEST(HostileCorpus, EachFileOneLineSoundOnesConvertMemoryBounded) {
    Sandbox box;
    const fs::path corpus = box.Folder("corpus");
    const std::string make = std::string(DORVANE_SCRIPTS) + "/make-hostile-corpus '" +
                             corpus.string() + "' > /dev/null 2>&1";
    const int made = std::system(make.c_str());
    if (!WIFEXITED(made) || WEXITSTATUS(made) != 0)
        GTEST_SKIP() << "scripts/make-hostile-corpus did not run (needs /usr/bin/python3 and "
                        "python3-pil)";
    const fs::path out = box.Folder("out");
    box.WriteSettings("t.set", "OutputFormat=2\nPNGComp=1\nKeepDateTime=0\n");
    const RunResult r = box.Run({"-s", "t.set", "-i", corpus.string() + "/*.*", "-o",
                                 out.string(), "-j", "4"});

    std::map<std::string, std::string> results;  // source name -> result text
    for (const std::string& line : r.lines) {
        const auto arrow = line.find("\t\t -> ");
        if (arrow == std::string::npos) continue;
        const std::string name = fs::path(line.substr(0, arrow)).filename().string();
        EXPECT_TRUE(results.emplace(name, line.substr(arrow + 6)).second) << "twice: " << name;
    }

    int converted = 0, files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        ++files;
        SCOPED_TRACE(name);
        const auto found = results.find(name);
        ASSERT_NE(found, results.end()) << "no line";
        const fs::path output = out / fs::path(name).replace_extension(".png");
        const bool ok = found->second == output.string() + "\tOK!";
        EXPECT_TRUE(ok || found->second == "Error reading " + name + " ...") << found->second;
        if (name.starts_with("ok-") && HasReader(entry.path())) {
            EXPECT_TRUE(ok) << found->second;
        }
        if (!name.starts_with("ok-") && !IsVariant(name)) {
            EXPECT_EQ(ok, kUsableHostile.count(name) == 1) << found->second;
        }
        if (ok) {
            ++converted;
            imaging::Picture picture;
            EXPECT_TRUE(imaging::Load(output.string(), picture)) << "output does not load";
        }
    }
    EXPECT_GT(files, 400);
    EXPECT_EQ(results.size(), static_cast<std::size_t>(files));
    // Nothing but the converted pictures: no temporary or partial file.
    int written = 0;
    for (const auto& entry : fs::directory_iterator(out)) {
        ++written;
        EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
    }
    EXPECT_EQ(written, converted);
    EXPECT_EQ(r.lines.back(), "Total " + std::to_string(converted) + " picture(s) have been processed!");
    EXPECT_EQ(r.status, 1);  // some pictures failed
    EXPECT_LT(r.peakKiB, 2L << 20) << "peak memory above 2 GiB";
}

}  // namespace
}  // namespace dorvane::e2e
