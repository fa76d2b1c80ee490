// The whole-file reader, the crash-safe writer and its temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"

namespace dorvane::platform {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with all its contents. It cannot be copied, since the
// first copy to go would delete the folder under the other. The path ends in a slash, so dir / ""
// names the folder itself.
class Folder {
  public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "dorvane-files-XXXXXX").string();
        // mkdtemp writes the final name over the six X's in place. If it fails the path stays
        // empty, and the destructor then removes nothing.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
    }
    ~Folder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string operator/(const std::string& name) const { return path_ + name; }
    std::string Write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary that is flushed and closed here, so the caller can use the
        // returned path at once.
        std::ofstream(path_ + name, std::ios::binary) << bytes;
        return path_ + name;
    }
    // Lists hidden entries and folders too, so a leftover temporary file shows up in any
    // comparison with the expected set.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.insert(e.path().filename());
        return names;
    }

  private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails rather than stops the test.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The cap is inclusive: five bytes pass with a cap of 5 and are too large with 4. A path that runs
// through a regular file, "five/below", counts as missing just like a name that is not there.
TEST(ReadWholeFile, ReadsRegularFilesUpToTheCapAndRefusesTheRest) {
    Folder dir;
    dir.Write("five", "12345");
    dir.Write("empty", "");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        uint64_t cap;
        ReadStatus status;
        bool missing;
        const char* bytes;
    };
    const Case cases[] = {
        {"five", 5, ReadStatus::Ok, false, "12345"},
        {"five", 4, ReadStatus::TooLarge, false, ""},
        {"empty", 4, ReadStatus::Ok, false, ""},
        {"folder", 4, ReadStatus::NotRegular, false, ""},
        {"fifo", 4, ReadStatus::NotRegular, false, ""},  // at once, no writer waited for
        {"absent", 4, ReadStatus::CannotOpen, true, ""},
        {"five/below", 4, ReadStatus::CannotOpen, true, ""},
    };
    for (const Case& c : cases) {
        FileBytes out;
        const ReadResult r = ReadWholeFile(dir / c.name, c.cap, out);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.missing(), c.missing) << c.name;
        // The buffer is compared only after a successful read; for the refused files the status is
        // all that is checked.
        if (r) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data.get()), out.size), c.bytes);
        }
    }
}

// A target name of 255 bytes, the longest a folder entry can have.
TEST(TempFile, NameFitsWhereverTheTargetsDoes) {
    Folder dir;
    // 251 letters and ".png" make 255. A temporary name made by adding to the target's would be
    // too long here, so it has a fixed length of its own.
    const std::string target = dir / (std::string(251, 'n') + ".png");
    TempFile temp;
    ASSERT_TRUE(temp.Create(target)) << std::strerror(errno);
    const std::string name = temp.path().substr(temp.path().rfind('/') + 1);
    EXPECT_EQ(name.size(), kTemporaryNameLength);
    EXPECT_TRUE(IsTemporaryName(name)) << name;
    std::fputs("complete", temp.stream());
    // The order is Create, write, Finish, ReplaceTarget. Afterwards the folder must hold the
    // target alone.
    ASSERT_TRUE(temp.Finish());
    ASSERT_TRUE(temp.ReplaceTarget(target)) << std::strerror(errno);
    EXPECT_EQ(Bytes(target), "complete");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{std::string(251, 'n') + ".png"}));
}

TEST(TempFile, NamesComeFromOneGeneratorSeededOnce) {
    // The same seed must start the same sequence again: three names are drawn directly, then three
    // files have to be given those names in that order.
    SeedTemporaryNames(42);
    std::vector<std::string> first;
    for (int i = 0; i < 3; ++i) first.push_back(NextTemporaryName());
    SeedTemporaryNames(42);
    Folder dir;
    // Files created in between draw from the same sequence.
    for (int i = 0; i < 3; ++i) {
        // Goes out of scope at the end of each round without being finished, and its destructor
        // has to delete the file. The empty folder at the end depends on that.
        TempFile temp;
        ASSERT_TRUE(temp.Create(dir / "x.jpg"));
        EXPECT_EQ(temp.path(), dir / first[i]);
    }
    EXPECT_NE(first[0], first[1]);
    EXPECT_TRUE(dir.Names().empty()) << "a temporary file outlived its object";
}

TEST(TempFile, StaleFilesGoLiveOnesStay) {
    Folder dir;
    // Left by a run that died: nobody holds them.
    const std::string stale = dir.Write(".dorvane-AbCdEf012345.tmp", "partial");
    dir.Write(".dorvane-zzzzzzzzzzzz.tmp", "");
    // Not of the pattern: someone else's.
    dir.Write(".dorvane-short.tmp", "keep");
    dir.Write(".x.jpg.AbCdEf.tmp", "keep");
    dir.Write("picture.jpg", "keep");
    // A folder and a symbolic link whose names do fit the pattern. Both must survive, so the name
    // alone is not enough for removal.
    fs::create_directory(dir / ".dorvane-000000000000.tmp");
    ASSERT_EQ(::symlink("picture.jpg", (dir / ".dorvane-111111111111.tmp").c_str()), 0);
    TempFile live;
    ASSERT_TRUE(live.Create(dir / "out.png"));
    std::fputs("being written", live.stream());
    TempFile finished;
    ASSERT_TRUE(finished.Create(dir / "done.png"));
    ASSERT_TRUE(finished.Finish());  // waits for its rename, still held

    // Of the files above only the two with a matching name and no holder may go. The open file and
    // the finished one both match the pattern and stay because their objects still hold them.
    RemoveStaleTemporaryFiles(dir / "");
    const std::string liveName = live.path().substr(live.path().rfind('/') + 1);
    const std::string finishedName = finished.path().substr(finished.path().rfind('/') + 1);
    EXPECT_EQ(dir.Names(),
              (std::set<std::string>{".dorvane-short.tmp", ".x.jpg.AbCdEf.tmp", "picture.jpg",
                                     ".dorvane-000000000000.tmp", ".dorvane-111111111111.tmp",
                                     liveName, finishedName}));
    // The sweep must leave the live file usable, so it is completed and its contents are read back
    // under the target name.
    ASSERT_TRUE(live.Finish());
    EXPECT_TRUE(live.ReplaceTarget(dir / "out.png"));
    EXPECT_EQ(Bytes(dir / "out.png"), "being written");
}

// The name has to match in full to be hidden: the short one starts and ends alike but is still
// listed.
TEST(TempFile, ListingNeverShowsTheTemporaryPattern) {
    Folder dir;
    dir.Write(".dorvane-AbCdEf012345.tmp", "x");
    dir.Write(".dorvane-short.tmp", "x");
    dir.Write("a.jpg", "x");
    EXPECT_EQ(ListFiles(dir / "", "*.*"),
              (std::vector<std::string>{".dorvane-short.tmp", "a.jpg"}));
}

TEST(TempFile, FailedReplaceKeepsTheTargetAndLeavesNoTemporary) {
    Folder dir;
    dir.Write("old.png", "old");
    fs::create_directory(dir / "full");
    dir.Write("full/inside", "x");
    // Two ways for the rename to fail: the target is a folder with something in it, or its parent
    // folder does not exist. The temporary file itself is made next to old.png and so is created
    // without trouble.
    for (const char* target : {"full", "missing/x.png"}) {
        TempFile temp;
        ASSERT_TRUE(temp.Create(dir / "old.png"));
        std::fputs("new", temp.stream());
        ASSERT_TRUE(temp.Finish());
        EXPECT_FALSE(temp.ReplaceTarget(dir / target)) << target;
        // A failed replacement gives up the temporary file too, so the object is empty and there
        // is nothing left to try again with.
        EXPECT_TRUE(temp.empty()) << target;
        EXPECT_EQ(dir.Names(), (std::set<std::string>{"old.png", "full"})) << target;
    }
    EXPECT_EQ(Bytes(dir / "old.png"), "old");
}

// An unnamed file shows in no folder until its ReplaceTarget, which replaces
// an existing target or fails leaving the folder as it was. Files closed
// without a sync are synced by SyncTogether or by their own ReplaceTarget.
TEST(TempFile, UnnamedFilesAppearOnlyUnderTheirTarget) {
    struct Case {
        const char* target;
        bool together;  // synced by SyncTogether rather than on its own
        bool ok;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"new.png", false, true, {"old.png", "full", "new.png"}},
        {"new.png", true, true, {"old.png", "full", "new.png"}},
        {"old.png", false, true, {"old.png", "full"}},
        {"old.png", true, true, {"old.png", "full"}},
        {"full", false, false, {"old.png", "full"}},
        {"missing/x.png", false, false, {"old.png", "full"}},
    };
    for (const Case& c : cases) {
        Folder dir;
        dir.Write("old.png", "old");
        fs::create_directory(dir / "full");
        dir.Write("full/inside", "x");
        TempFile temp;
        ASSERT_TRUE(temp.CreateUnnamed(dir / "old.png")) << std::strerror(errno);
        // Never given a target. It is there as the second file for SyncTogether and must leave no
        // name behind in any case.
        TempFile other;
        ASSERT_TRUE(other.CreateUnnamed(dir / "other.png"));
        std::fputs("new", temp.stream());
        ASSERT_TRUE(temp.Close());
        ASSERT_TRUE(other.Close());
        // Both files are written and closed by now, and still neither shows in the folder.
        EXPECT_EQ(dir.Names(), (std::set<std::string>{"old.png", "full"})) << c.target;
        if (c.together) {
            TempFile* both[] = {&temp, &other};
            EXPECT_TRUE(TempFile::SyncTogether(both, 2)) << c.target;
        }
        EXPECT_EQ(temp.ReplaceTarget(dir / c.target, true), c.ok) << c.target;
        EXPECT_TRUE(temp.empty()) << c.target;
        // The first object is already empty here, so Discard has to accept that; the second still
        // has its file to drop.
        temp.Discard();
        other.Discard();
        EXPECT_EQ(dir.Names(), c.names) << c.target;
        // old.png changes only when it was the target and the call succeeded. The std::string
        // makes this a comparison of text, where two plain literals would compare as pointers.
        EXPECT_EQ(Bytes(dir / "old.png"),
                  std::string(c.ok && c.target == std::string("old.png") ? "new" : "old"))
            << c.target;
        if (c.ok) {
            EXPECT_EQ(Bytes(dir / c.target), "new") << c.target;
        }
    }
}

// The mode argument counts only for a new file. 0604 differs from the 0644 passed in, so the old
// file's mode can only have come from the file replaced, while fresh.set gets its 0640 from the
// argument.
TEST(WriteFileAtomically, KeepsTheModeOfTheFileItReplaces) {
    Folder dir;
    const std::string old = dir.Write("kept.set", "old");
    ASSERT_EQ(::chmod(old.c_str(), 0604), 0);
    ASSERT_TRUE(WriteFileAtomically(old, "new", 0644));
    ASSERT_TRUE(WriteFileAtomically(dir / "fresh.set", "fresh", 0640));
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the permissions with
    // the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_EQ(::stat((dir / "fresh.set").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Bytes(old), "new");
    EXPECT_EQ(Bytes(dir / "fresh.set"), "fresh");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"kept.set", "fresh.set"}));
}

}  // namespace
}  // namespace dorvane::platform
