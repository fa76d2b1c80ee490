/*
 * Builds small folder trees with links in them and checks which files ListTree returns, in what
 * order, and what it reports as unreadable. Each test fills a TempTree and compares whole lists of
 * relative paths, so a missing, extra or misplaced entry fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dorvane::platform {
namespace {

namespace fs = std::filesystem;

// A folder tree for one test, removed afterwards.
class TempTree {
  public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "dorvane-tree-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
    }
    ~TempTree() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    const std::string& path() const { return path_; }
    void Touch(const std::string& relative) const {
        // Makes the missing parent folders first, since the stream cannot.
        fs::create_directories(fs::path(path_ + relative).parent_path());
        std::ofstream(path_ + relative) << "x";
    }

  private:
    std::string path_;
};

TEST(ListTree, RelativePathsInNameOrderWithTheSeparatorLowest) {
    TempTree t;
    ASSERT_FALSE(t.path().empty());
    for (const char* name :
         {"b.jpg", "a.jpg", "a b/y.jpg", "A/x.jpg", "A/_/z.jpg", "A/deep/er/f.png", "noext"})
        t.Touch(name);
    fs::create_directories(t.path() + "empty/too");
    fs::create_directory_symlink(t.path() + "A", t.path() + "dirlink");
    // Points back to the top folder, so a walk that followed folder links would go round in
    // circles.
    fs::create_directory_symlink("..", t.path() + "A/up");
    fs::create_symlink(t.path() + "gone", t.path() + "broken.jpg");
    fs::create_symlink("../a.jpg", t.path() + "A/filelink.jpg");

    // Names compare in upper case with the slash below every other character. In plain byte order
    // a space and a dot come before the slash, which would put "a b/y.jpg" and "a.jpg" ahead of
    // everything in A.
    const std::vector<std::string> all = {
        "A/deep/er/f.png", "A/filelink.jpg", "A/x.jpg", "A/_/z.jpg", "a b/y.jpg", "a.jpg", "b.jpg"};
    struct Case {
        const char* why;
        std::string skip;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"nothing to skip", "", all},
        {"the top folder as the destination is searched", t.path(), all},
        {"a destination below is not",
         t.path() + "A/deep",
         {"A/filelink.jpg", "A/x.jpg", "A/_/z.jpg", "a b/y.jpg", "a.jpg", "b.jpg"}},
        {"nor when named through a link", t.path() + "dirlink", {"a b/y.jpg", "a.jpg", "b.jpg"}},
    };
    for (const Case& c : cases) {
        const TreeListing listing = ListTree(t.path(), "*.*", c.skip);
        EXPECT_EQ(listing.files, c.files) << c.why;
        EXPECT_TRUE(listing.unreadable.empty()) << c.why;
    }
    // All but f.png, whatever the case of the ending.
    EXPECT_EQ(ListTree(t.path(), "*.JPG", "").files.size(), 6u);
}

TEST(ListTree, MissingFolderIsTheOneUnreadable) {
    TempTree t;
    const TreeListing listing = ListTree(t.path() + "missing/", "*", "");
    EXPECT_TRUE(listing.files.empty());
    // Paths are relative to the top folder, so the top itself is the empty string.
    EXPECT_EQ(listing.unreadable, std::vector<std::string>{""});
}

}  // namespace
}  // namespace dorvane::platform
