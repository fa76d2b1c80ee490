// Where the console's lines go: -v's reasons on standard error, a report
// that could not be written, and names shown on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "sandbox.h"

extern char** environ;

namespace dorvane::e2e {
namespace {

namespace fs = std::filesystem;

// Where the program's standard output goes in a run.
enum class Output { File, Closed, FullDevice, ReaderGone, Terminal };

struct Streams {
    int status = -1;
    std::string out;  // standard output (empty when closed or full); on a terminal, both streams
    std::string err;  // standard error, when it is not the terminal
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the sandbox's program from its root with standard output and standard
// error apart (the sandbox's own runs join them), the XDG folders pointing
// into the sandbox as its runs do.
Streams RunApart(const Sandbox& box, const std::vector<std::string>& args, Output output) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (!v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_DATA_DIRS="))
            vars.push_back(v);
    }
    vars.push_back("XDG_CONFIG_HOME=" + (box.root() / ".xdg-config").string());
    vars.push_back("XDG_DATA_DIRS=" + (box.root() / ".xdg-data").string());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = box.Command(args);
    const std::string exe = words.front();
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const fs::path outPath = box.root() / ".stdout";
    const fs::path errPath = box.root() / ".stderr";
    int master = -1, childEnd = -1;  // childEnd: closed here once the program has its copy
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (output) {
        case Output::File:
            posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            break;
        case Output::Closed:
            posix_spawn_file_actions_addclose(&actions, 1);
            break;
        case Output::FullDevice:
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
            break;
        case Output::ReaderGone: {
            // A pipe whose reader has already stopped reading (as `| head` does).
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
            ::close(ends[0]);
            childEnd = ends[1];
            posix_spawn_file_actions_adddup2(&actions, childEnd, 1);
            break;
        }
        case Output::Terminal: {
            if (::openpty(&master, &childEnd, nullptr, nullptr, nullptr) != 0)
                throw std::runtime_error("openpty failed");
            // Raw, so that the bytes read are the bytes written (no CR added).
            termios raw{};
            ::tcgetattr(childEnd, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(childEnd, TCSANOW, &raw);
            // Both streams on the screen, as in a terminal session.
            posix_spawn_file_actions_adddup2(&actions, childEnd, 1);
            posix_spawn_file_actions_adddup2(&actions, childEnd, 2);
            posix_spawn_file_actions_addclose(&actions, master);
            break;
        }
    }
    if (output != Output::Terminal)
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    posix_spawn_file_actions_addchdir_np(&actions, box.root().c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (childEnd >= 0) ::close(childEnd);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");

    Streams streams;
    if (master >= 0) {
        // Read until the last writer is gone (EIO on Linux), so the program
        // never waits on a full terminal buffer.
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                streams.out.append(buf, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        ::close(master);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    streams.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (output == Output::File) streams.out = ReadFile(outPath);
    if (output != Output::Terminal) streams.err = ReadFile(errPath);
    return streams;
}

void WritePicture(const fs::path& path) {
    imaging::Picture p;
    ASSERT_TRUE(p.bitmap.Allocate(16, 12, imaging::PixelFormat::Bgr24));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 48; ++x) p.bitmap.row(y)[x] = static_cast<uint8_t>(x * 5 + y * 11);
    ASSERT_TRUE(imaging::Save(p, path.string()));
}

void EmptyFolder(const std::string& folder) {
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
}

TEST(Verbose, EachFailedPictureGetsItsReasonOnStderrStdoutUnchanged) {
    BatchFolders b;
    WritePicture(b.in + "good.bmp");
    b.box.CopyFixture("garbage.jpg", "in/broken.jpg");
    b.box.WriteFile("in/notes.xyz", "not a picture");
    // A resize box the resize refuses fails after the load.
    WritePicture(b.in + "thin.png");
    b.box.WriteSettings("t.set", "OutputFormat=2\n");
    b.box.WriteSettings("thin.set",
                        "OutputFormat=2\nResizeChecked=1\nRsMode=1\nRsWidth=1\n"
                        "RsHeight=100\n");
    const std::vector<std::string> args = {"-s", "t.set", "-i", b.in + "*.*", "-o", b.out};

    const Streams quiet = RunApart(b.box, args, Output::File);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "") << "without -v standard error stays empty";
    ASSERT_NE(quiet.out.find(PictureLine(b.in + "broken.jpg", "Error reading broken.jpg ...")),
              std::string::npos)
        << quiet.out;

    for (const char* option : {"-v", "-V"}) {
        SCOPED_TRACE(option);
        EmptyFolder(b.out);
        std::vector<std::string> verboseArgs = args;
        verboseArgs.insert(verboseArgs.begin(), option);
        const Streams told = RunApart(b.box, verboseArgs, Output::File);
        EXPECT_EQ(told.status, quiet.status);
        EXPECT_EQ(told.out, quiet.out) << "standard output is byte for byte the same";
        const std::vector<std::string> lines = Lines(told.err);
        ASSERT_EQ(lines.size(), 2u) << told.err;
        // The reader's own check, not the console's fixed text.
        EXPECT_TRUE(lines[0].starts_with("broken.jpg: ")) << lines[0];
        EXPECT_EQ(lines[0].find("Error reading"), std::string::npos) << lines[0];
        EXPECT_GT(lines[0].size(), std::string("broken.jpg: ").size() + 3) << lines[0];
        EXPECT_EQ(lines[1], "notes.xyz: no reader takes the extension .xyz");
    }

    EmptyFolder(b.out);
    const Streams resize = RunApart(
        b.box, {"-v", "-s", "thin.set", "-i", b.in + "thin.png", "-o", b.out}, Output::File);
    EXPECT_NE(resize.out.find(PictureLine(b.in + "thin.png", "Error resizing pictuers ...")),
              std::string::npos)
        << resize.out;
    EXPECT_EQ(resize.err, "thin.png: the resize box 1x100 has a side below 2\n");

    // A watermark image that cannot be read: its line on standard output as
    // ever, its reason on standard error, also for a -v after the -s.
    const fs::path mark = b.box.WriteFile("mark.png", "\x89PNG but nothing else");
    b.box.WriteSettings("mark.set", "OutputFormat=2\nWatermarkChecked=1\nWmType=1\nWmImage=" +
                                        mark.string() + "\n");
    const std::vector<std::string> markArgs = {"-s", "mark.set", "-i", b.in + "good.bmp",
                                               "-o", b.out};
    EmptyFolder(b.out);
    const Streams plain = RunApart(b.box, markArgs, Output::File);
    EXPECT_EQ(plain.err, "");
    EXPECT_NE(plain.out.find("Image watermark file: " + mark.string() + " cannot be read!\n"),
              std::string::npos)
        << plain.out;
    std::vector<std::string> markVerbose = markArgs;
    markVerbose.push_back("-v");
    EmptyFolder(b.out);
    const Streams markTold = RunApart(b.box, markVerbose, Output::File);
    EXPECT_EQ(markTold.out, plain.out);
    const std::vector<std::string> markLines = Lines(markTold.err);
    ASSERT_EQ(markLines.size(), 1u) << markTold.err;
    EXPECT_TRUE(markLines[0].starts_with(mark.string() + ": ")) << markLines[0];
    EXPECT_GT(markLines[0].size(), mark.string().size() + 5) << markLines[0];
}

TEST(ConsoleLost, AFailedWriteIsSaidOnceAndTheStatusIsNotZero) {
    BatchFolders b;
    WritePicture(b.in + "one.bmp");
    WritePicture(b.in + "two.bmp");
    b.box.WriteSettings("t.set", "OutputFormat=1\n");
    const std::vector<std::string> args = {"-s", "t.set", "-i", b.in + "*.*", "-o", b.out};
    for (Output output : {Output::Closed, Output::FullDevice, Output::ReaderGone}) {
        SCOPED_TRACE(output == Output::Closed       ? "closed"
                     : output == Output::FullDevice ? "/dev/full"
                                                    : "pipe without a reader");
        EmptyFolder(b.out);
        const Streams lost = RunApart(b.box, args, output);
        EXPECT_EQ(lost.status, 3);
        EXPECT_EQ(lost.err, "DorvaneCmd: the console output could not be written\n");
        // The pictures themselves went through whole, none left half done.
        for (const char* name : {"one.bmp", "two.bmp"}) {
            imaging::Picture written;
            EXPECT_TRUE(imaging::Load(b.out + name, written)) << name;
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(b.out)) left.push_back(e.path().filename());
        EXPECT_EQ(left.size(), 2u) << "no temporary file is left behind";
    }
    const Streams version = RunApart(b.box, {"--version"}, Output::FullDevice);
    EXPECT_EQ(version.status, 3);
    EXPECT_EQ(version.err, "DorvaneCmd: the console output could not be written\n");
    // With somewhere to write, nothing is said and the status is the run's.
    EmptyFolder(b.out);
    const Streams fine = RunApart(b.box, args, Output::File);
    EXPECT_EQ(fine.status, 0);
    EXPECT_EQ(fine.err, "");
}

TEST(ConsoleNames, ControlCharactersShowAsQuestionMarksOnlyOnATerminal) {
    BatchFolders b;
    const std::string name =
        "a\x1b[2Jb\x07\x7f\xc2\x9b"
        "c.bmp";
    const std::string shown = "a?[2Jb???c.bmp";
    // Fails to load: its name is in the console line and in -v's line.
    const std::string broken =
        "d\x1b]0;title\x07"
        "e.bmp";
    const std::string brokenShown = "d?]0;title?e.bmp";
    WritePicture(b.in + name);
    b.box.WriteFile("in/" + broken, "BM not a bitmap");
    b.box.WriteSettings("t.set", "OutputFormat=1\n");
    const std::vector<std::string> args = {"-v", "-s", "t.set", "-i", b.in + "*.bmp", "-o", b.out};
    struct Case {
        Output output;
        std::string processed, failed, reason;  // lines, wherever the stream went
    };
    const Case cases[] = {
        {Output::Terminal, PictureLine(b.in + shown, b.out + shown + "\tOK!"),
         PictureLine(b.in + brokenShown, "Error reading " + brokenShown + " ..."),
         brokenShown + ": "},
        {Output::File, PictureLine(b.in + name, b.out + name + "\tOK!"),
         PictureLine(b.in + broken, "Error reading " + broken + " ..."), broken + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output == Output::Terminal ? "terminal" : "file");
        EmptyFolder(b.out);
        const Streams run = RunApart(b.box, args, c.output);
        const std::string all = run.out + run.err;
        EXPECT_EQ(run.status, 1) << all;
        EXPECT_NE(run.out.find(c.processed), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.failed), std::string::npos) << run.out;
        EXPECT_NE(all.find("\n" + c.reason), std::string::npos) << all;
        EXPECT_EQ(all.find('\x1b') == std::string::npos, c.output == Output::Terminal) << all;
        EXPECT_TRUE(fs::exists(b.out + name)) << "the file keeps its own name";
    }
}

}  // namespace
}  // namespace dorvane::e2e
