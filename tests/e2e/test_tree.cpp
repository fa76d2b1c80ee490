// -r: a source folder and every folder below it, mirrored into the
// destination, in one listing that counters and shards follow.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// The picture lines of a run: source path and result.
std::vector<std::pair<std::string, std::string>> PictureLines(const RunResult& r) {
    // A picture line is cut at its arrow, which is six characters long: "in/a.jpg\t\t ->
    // out/a.png\tOK!" gives "in/a.jpg" and "out/a.png\tOK!". Lines without an arrow, such as the
    // messages and the total, are passed over, and the order of the listing is kept.
    std::vector<std::pair<std::string, std::string>> lines;
    for (const std::string& line : r.lines)
        if (const auto arrow = line.find("\t\t -> "); arrow != std::string::npos)
            lines.emplace_back(line.substr(0, arrow), line.substr(arrow + 6));
    return lines;
}

// A source tree of small pictures, each of its own size so that a mix-up
// shows in the outputs.
struct Tree {
    Sandbox box;
    std::string in;
    Tree() : in(box.Folder("in").string() + "/") {}

    void Picture(const std::string& relative, int index) const {
        imaging::Picture p;
        // The index sets the size, so index 3 gives 23 x 13 pixels, and the tests can tell from
        // the width of an output which source it was made from.
        ASSERT_TRUE(p.bitmap.Allocate(20 + index, 10 + index, imaging::PixelFormat::Bgr24));
        for (int y = 0; y < p.bitmap.height(); ++y) {
            uint8_t* row = p.bitmap.row(y);
            // The loop runs over bytes, three to a Bgr24 pixel, and mixes the index in so that two
            // pictures differ in their colours too.
            for (int x = 0; x < 3 * p.bitmap.width(); ++x)
                row[x] = static_cast<uint8_t>(x * 7 + y * 13 + index * 31);
        }
        fs::create_directories(fs::path(in + relative).parent_path());
        ASSERT_TRUE(imaging::Save(p, in + relative)) << relative;
    }
    std::string Out(const std::string& name) const { return box.Folder(name).string() + "/"; }
    RunResult Run(const std::string& out, std::vector<std::string> extra,
                  const std::string& mask = "*.*") const {
        // The input folder already ends in a separator, so the mask is simply appended. The extra
        // options come last, after the settings, input and output that the runs share.
        std::vector<std::string> args = {"-s", "t.set", "-i", in + mask, "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        return box.Run(args);
    }
};

TEST(FolderTree, MirroredIntoTheDestinationInTreeOrderWithOneCounter) {
    Tree t;
    // In the order of the listing: upper-cased paths, the separator below
    // every other character, so "a/" comes before "a b/" and "a.jpg".
    const std::vector<std::string> listed = {"a/x.jpg", "a/z/deep/y.png", "a b/w.bmp", "a.jpg",
                                             "b/v.JPG", "B.png",          "b0/u.jpg"};
    const std::vector<std::string> written = {"a/n_001.png", "a/z/deep/n_002.png", "a b/n_003.png",
                                              "n_004.png",   "b/n_005.png",        "n_006.png",
                                              "b0/n_007.png"};
    // The position in the list is also the picture's index, so listed[i] is 20 + i pixels wide;
    // the loop over the outputs below relies on this.
    for (std::size_t i = 0; i < listed.size(); ++i) t.Picture(listed[i], static_cast<int>(i));
    t.box.WriteFile("in/b/README", "no dot, so not listed by *.*");
    fs::create_directories(t.in + "empty/nested");
    t.box.WriteSettings(
        "t.set", "RenameChecked=1\nRnMask=n_###\nStartNo=1\nOutputFormat=2\nResizeChecked=0\n");

    for (const char* option : {"-r", "-R"}) {
        // The two spellings of the option get separate folders, "out-r" and "out-R", so the second
        // run cannot pass on what the first one wrote.
        const std::string out = t.Out(std::string("out") + option);
        const RunResult r = t.Run(out, {option});
        EXPECT_EQ(r.status, 0) << r.output;
        const auto lines = PictureLines(r);
        ASSERT_EQ(lines.size(), listed.size()) << r.output;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(lines[i].first, t.in + listed[i]);
            EXPECT_EQ(lines[i].second, out + written[i] + "\tOK!");
        }
        EXPECT_EQ(r.lines.back(), "Total 7 picture(s) have been processed!");
        const auto files = FilesOf(out);
        // The written names stand in the order of processing, while the names found on disk are
        // compared in sorted order, so a sorted copy is needed.
        std::vector<std::string> expected = written;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(files), expected);
        // Folders are made for pictures only.
        EXPECT_FALSE(fs::exists(out + "empty"));
        // Each output is the picture it names.
        for (std::size_t i = 0; i < listed.size(); ++i) {
            imaging::Picture p;
            ASSERT_TRUE(imaging::Load(out + written[i], p)) << written[i];
            EXPECT_EQ(p.bitmap.width(), 20 + static_cast<int>(i)) << written[i];
        }
    }

    // Without -r: the top folder only, as always.
    const std::string flat = t.Out("flat");
    const RunResult r = t.Run(flat, {});
    EXPECT_EQ(r.status, 0) << r.output;
    // Of the seven pictures only a.jpg and B.png lie in the top folder, so the counter gives out
    // just 001 and 002.
    EXPECT_EQ(Names(FilesOf(flat)), (std::vector<std::string>{"n_001.png", "n_002.png"}));
    ASSERT_EQ(PictureLines(r).size(), 2u);
    EXPECT_EQ(PictureLines(r)[0].first, t.in + "a.jpg");

    // The mask applies to file names in every folder, never to folders.
    const RunResult jpegs = t.Run(t.Out("jpegs"), {"-r"}, "*.jpg");
    const auto jpegLines = PictureLines(jpegs);
    // The mask ignores case: a/x.jpg, a.jpg, b/v.JPG and b0/u.jpg match, in this order, which puts
    // a.jpg at index 1 and b0/u.jpg at index 3.
    ASSERT_EQ(jpegLines.size(), 4u) << jpegs.output;
    EXPECT_EQ(jpegLines[1].first, t.in + "a.jpg");
    EXPECT_EQ(jpegLines[3].first, t.in + "b0/u.jpg");
}

TEST(FolderTree, PictureBelowIsWrittenAsARunOnItsOwnFolderWouldWriteIt) {
    // The file-name placeholder names the file, not its path.
    Tree t;
    t.Picture("sub/inner/photo.png", 30);
    t.box.WriteSettings("t.set",
                        "OutputFormat=2\nWatermarkChecked=1\nWmType=0\nWmText={$FU}\nWmPosit=5\n");
    const std::string tree = t.Out("tree"), alone = t.Out("alone");
    ASSERT_EQ(t.Run(tree, {"-r"}).status, 0);
    // The same source is run again with its own folder as the top, so its path below the top is
    // gone and the two stamped texts can agree only if the placeholder leaves the folders out.
    ASSERT_EQ(t.box.Run({"-s", "t.set", "-i", t.in + "sub/inner/*.*", "-o", alone}).status, 0);
    const std::string written = ReadFile(tree + "sub/inner/photo.png");
    // Two empty results would compare equal, so the tree's output must be shown to hold something
    // first. The comparison itself goes through EXPECT_TRUE, which keeps the picture bytes out of
    // a failure message.
    EXPECT_FALSE(written.empty());
    EXPECT_TRUE(written == ReadFile(alone + "photo.png")) << "the watermark differs";
}

TEST(FolderTree, ShardsTogetherWriteTheFilesOfOneRecursiveRun) {
    Tree t;
    int index = 0;
    for (const char* folder : {"", "2019/", "2019/summer/", "2020/", "2020 raw/"})
        for (const char* name : {"p1.jpg", "P2.png", "p3.bmp"})
            t.Picture(std::string(folder) + name, index++);
    t.box.WriteSettings("t.set", "RenameChecked=1\nRnMask=n_###\nStartNo=1\nOutputFormat=0\n");
    const std::string whole = t.Out("whole");
    ASSERT_EQ(t.Run(whole, {"-r"}).status, 0);
    const auto expected = FilesOf(whole);
    ASSERT_EQ(expected.size(), 15u);
    for (int n : {2, 4}) {
        const std::string out = t.Out("shards" + std::to_string(n));
        // All shards are started before the first one is waited for, so they work at the same time
        // on one destination. Their numbers count from 1, as in "1/4" to "4/4", and each gets a
        // suffix of its own.
        std::vector<Sandbox::Started> started;
        for (int k = 1; k <= n; ++k)
            started.push_back(t.box.Start({"-r", "-s", "t.set", "-i", t.in + "*.*", "-o", out,
                                           "--shard", std::to_string(k) + "/" + std::to_string(n)},
                                          ".shard" + std::to_string(k)));
        int total = 0;
        for (const auto& s : started) {
            const RunResult r = Sandbox::Wait(s);
            EXPECT_EQ(r.status, 0) << r.output;
            int count = 0;
            ASSERT_EQ(std::sscanf(r.lines.back().c_str(), "Total %d picture", &count), 1);
            total += count;
        }
        // Five folders of three pictures make 15. The sum of the shards' totals shows that no
        // picture was counted twice or left out, and the file comparison shows that the numbers in
        // the names did not shift.
        EXPECT_EQ(total, 15);
        EXPECT_TRUE(FilesOf(out) == expected) << n << " shards: the files differ";
    }
}

TEST(FolderTree, LinksToFoldersAreNotFollowed) {
    Tree t;
    t.Picture("a.jpg", 1);
    t.Picture("sub/b.jpg", 2);
    // A relative link is resolved from the folder that holds it, so ".." in in/sub leads back to
    // in/. A search that followed it would come round to the same pictures again.
    fs::create_directory_symlink("..", t.in + "sub/loop");  // back to in/
    fs::create_directory_symlink(t.in + "sub", t.in + "elsewhere");
    fs::create_symlink("sub/b.jpg", t.in + "linked.jpg");  // a link to a file is a file
    t.box.WriteSettings("t.set", "OutputFormat=2\n");
    const std::string out = t.Out("out");
    const RunResult r = t.Run(out, {"-r"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> sources;
    for (const auto& [source, result] : PictureLines(r)) sources.push_back(source);
    EXPECT_EQ(sources,
              (std::vector<std::string>{t.in + "a.jpg", t.in + "linked.jpg", t.in + "sub/b.jpg"}));
    EXPECT_EQ(Names(FilesOf(out)), (std::vector<std::string>{"a.png", "linked.png", "sub/b.png"}));
}

TEST(FolderTree, DestinationInsideTheSourceIsNeverSearched) {
    Tree t;
    t.Picture("a.jpg", 1);
    t.Picture("sub/b.jpg", 2);
    t.box.WriteSettings("t.set", "OutputFormat=2\n");
    // Named directly, without its separator, and through a link from outside.
    const std::string out = t.in + "sub/out";
    fs::create_directories(out);
    fs::create_directory_symlink(out, t.box.root() / "outlink");
    for (const std::string& dest : {out, (t.box.root() / "outlink").string()}) {
        // The first round leaves out/a.png and out/sub/b.png inside the source tree. Were the
        // destination searched, the second round would list four pictures and not two.
        for (int round = 0; round < 2; ++round) {  // the second sees the first one's outputs
            const RunResult r = t.Run(dest, {"-r"});
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(PictureLines(r).size(), 2u) << dest << " round " << round << "\n" << r.output;
        }
        EXPECT_EQ(Names(FilesOf(t.in + "sub")),
                  (std::vector<std::string>{"b.jpg", "out/a.png", "out/sub/b.png"}));
    }
}

// Runs `check` as nobody when the tests run as root, whom permissions do not
// bind; the sandbox is handed to nobody first.
void AsUnprivileged(const Sandbox& box, const std::function<void()>& check) {
    if (::geteuid() != 0) return check();
    // Giving up root cannot be undone within a process, so the check runs in a child and the test
    // process keeps its rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        ::lchown(box.root().c_str(), kNobody, kNobody);
        for (const auto& entry : fs::recursive_directory_iterator(box.root()))
            ::lchown(entry.path().c_str(), kNobody, kNobody);
        // The groups go first and the user last, because after setuid the process no longer has
        // the right to change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            std::_Exit(2);
        check();
        std::fflush(stdout);  // the child's failures, printed above
        // A failure recorded in the child is unknown to the parent's gtest, so it travels as the
        // exit code. _Exit runs no destructors, which leaves the sandbox to the parent's copy.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as nobody: status " << status;
}

TEST(FolderTree, UnreadableFolderIsReportedAndTheRunGoesOn) {
    Tree t;
    t.Picture("a.jpg", 1);
    t.Picture("locked/hidden.jpg", 2);
    t.Picture("m/locked too/x.jpg", 3);
    t.Picture("z/c.jpg", 4);
    t.box.WriteSettings("t.set", "OutputFormat=2\n");
    const std::string out = t.Out("out");
    const std::string in = t.in;
    AsUnprivileged(t.box, [&] {
        fs::permissions(in + "locked", fs::perms::none);
        fs::permissions(in + "m/locked too", fs::perms::owner_write);
        const RunResult r = t.Run(out, {"-r"});
        // The rights are given back before the checks, so that the tree can be walked and removed
        // again whatever the checks find.
        fs::permissions(in + "locked", fs::perms::owner_all);
        fs::permissions(in + "m/locked too", fs::perms::owner_all);
        EXPECT_EQ(r.status, 0) << r.output;
        // These are the five lines with indexes 3 to 7: two messages, the two folders in listing
        // order, and the empty line after them.
        const std::vector<std::string> head(r.lines.begin() + 3, r.lines.begin() + 8);
        EXPECT_EQ(head, (std::vector<std::string>{
                            "Loading settings: t.set",
                            "Searching and checking source file(s). Please wait...",
                            "Source folder: " + in + "locked/ cannot be read!",
                            "Source folder: " + in + "m/locked too/ cannot be read!", ""}))
            << r.output;
        EXPECT_EQ(Names(FilesOf(out)), (std::vector<std::string>{"a.png", "z/c.png"}));
        EXPECT_EQ(r.lines.back(), "Total 2 picture(s) have been processed!");
    });
}

}  // namespace
}  // namespace dorvane::e2e
