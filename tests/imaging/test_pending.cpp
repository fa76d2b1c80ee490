// Saving in two steps (encode into a temporary file, rename it later) and the
// header probe that sizes a picture before it is decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "imaging/imaging.h"

namespace dorvane::imaging {
namespace {

namespace fs = std::filesystem;

// A scratch directory with a random name, removed with its contents when the object dies. The
// tests declare it before any PendingFile, so the pending file is destroyed while the folder still
// exists.
class Folder {
  public:
    Folder() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("dorvane-pending-" + std::to_string(random()));
        fs::create_directories(path_ / "sub");
    }
    ~Folder() {
        // The error_code overload reports a failed removal without throwing, which would end the
        // program if it left a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Every file below the folder, as relative paths.
    std::set<std::string> Files() const {
        // Directories are skipped, so neither "sub" nor a folder that blocks a target appears in
        // the lists compared by the tests.
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(path_))
            if (!e.is_directory()) names.insert(fs::relative(e.path(), path_).string());
        return names;
    }

  private:
    fs::path path_;
};

Picture Gradient(int w, int h) {
    Picture p;
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(p.bitmap.Allocate(w, h, PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x) p.bitmap.row(y)[x] = static_cast<uint8_t>(x * 7 + y);
    return p;
}

// A file that can't be opened gives an empty string and no failure of its own.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Probe, HeaderSizeEqualsTheDecodedSize) {
    Folder dir;
    for (const char* name : {"a.jpg", "b.png", "c.bmp", "d.png.jpg"}) {
        ASSERT_TRUE(Save(Gradient(37, 21), dir / name)) << name;
        // Width and height differ, so a probe that swaps them is caught.
        const auto size = Probe(dir / name);
        ASSERT_TRUE(size) << name;
        EXPECT_EQ(size->width, 37u) << name;
        EXPECT_EQ(size->height, 21u) << name;
    }
    std::ofstream(dir / "text.jpg") << "not a picture at all";
    const std::string jpeg = Bytes(dir / "a.jpg");
    // Relies on a.jpg from the loop above. The stream is a temporary, closed at the end of the
    // statement, so the 30 bytes are on disk before Probe runs.
    std::ofstream(dir / "cut.jpg", std::ios::binary) << jpeg.substr(0, 30);
    for (const char* name : {"text.jpg", "cut.jpg", "missing.png"})
        EXPECT_FALSE(Probe(dir / name)) << name;
}

TEST(PendingFile, CommitRenamesAndAnythingElseLeavesNoTrace) {
    Folder dir;
    std::ofstream(dir / "old.png") << "old";
    fs::create_directory(dir / "in-the-way.png");
    struct Case {
        const char* target;  // empty: the pending file is dropped uncommitted
        bool ok;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {"", false, {"old.png"}},
        {"old.png", true, {"old.png"}},
        {"sub/elsewhere.png", true, {"old.png", "sub/elsewhere.png"}},
        {"missing/x.png", false, {"old.png"}},
        {"in-the-way.png", false, {"old.png"}},
    };
    for (const Case& c : cases) {
        // Undoes the previous case, so each one starts from old.png with its old content; removing
        // a file that isn't there is no error.
        fs::remove(dir / "sub/elsewhere.png");
        std::ofstream(dir / "old.png", std::ios::trunc) << "old";
        const Picture picture = Gradient(9, 5);
        {
            // The inner scope ends the pending file's life before the folder is listed. In the
            // case with an empty target, its destructor is what must delete the temporary file.
            PendingFile pending;
            ASSERT_TRUE(EncodeToTemp(picture, dir / "x.png", pending));
            ASSERT_FALSE(pending.empty());
            EXPECT_TRUE(fs::exists(pending.path()));
            if (*c.target) {
                EXPECT_EQ(static_cast<bool>(Commit(pending, dir / c.target)), c.ok) << c.target;
                // Commit empties the pending file on failure too, so a failed commit can't be
                // repeated with the same object.
                EXPECT_TRUE(pending.empty()) << c.target;
            }
        }
        // Also proves that the x.png given to EncodeToTemp was not itself created.
        EXPECT_EQ(dir.Files(), c.files) << c.target;
        if (c.ok) {
            Picture back;
            ASSERT_TRUE(Load(dir / c.target, back)) << c.target;
            EXPECT_EQ(back.bitmap.width(), 9);
        } else {
            EXPECT_EQ(Bytes(dir / "old.png"), "old") << c.target;
        }
    }
}

TEST(PendingFile, EncodingFailuresLeaveNothing) {
    Folder dir;
    PendingFile pending;
    // Three separate causes: a picture without pixels, an extension with no format, and a folder
    // that doesn't exist.
    EXPECT_FALSE(EncodeToTemp(Picture{}, dir / "empty.png", pending));
    EXPECT_FALSE(EncodeToTemp(Gradient(3, 3), dir / "x.xyz", pending));
    EXPECT_FALSE(EncodeToTemp(Gradient(3, 3), dir / "missing/x.png", pending));
    EXPECT_TRUE(pending.empty());
    // Committing an empty pending file has to report failure and create nothing.
    EXPECT_FALSE(Commit(pending, dir / "x.png"));
    EXPECT_TRUE(dir.Files().empty());
}

}  // namespace
}  // namespace dorvane::imaging
