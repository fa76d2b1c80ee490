/*
 * Builds a throwaway tree around a copied executable, spawns that copy and gathers its status,
 * output and peak memory. A blocking run is Start followed by Wait: Start composes the environment
 * and the words, sends both output streams to one file in the root and returns the pid; Wait reaps
 * that pid and only then reads the file. BatchFolders rewrites one settings file before each run
 * and goes through the same Run. The root path is what they share, and the tree goes away with its
 * Sandbox.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace dorvane::e2e {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "dorvane-e2e.XXXXXX").string();
    // mkdtemp puts the unique name into tmpl itself, so root_ can be taken from it only
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // Creates bin/ as the parent of Data/, which the copy on the next line needs.
    fs::create_directories(data());
    fs::copy_file(DORVANE_EXE, bin() / "DorvaneCmd");
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the test program.
    fs::remove_all(root_, ec);
}

fs::path Sandbox::Folder(const std::string& relative) const {
    fs::path p = root_ / relative;
    fs::create_directories(p);
    return p;
}

void Sandbox::WriteSettings(const std::string& name, const std::string& setupLines) const {
    WriteFile("bin/Data/" + name, "[Setup]\n" + setupLines);
}

fs::path Sandbox::WriteFile(const std::string& relative, const std::string& bytes) const {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

fs::path Sandbox::CopyFixture(const std::string& fixture, const std::string& relative) const {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    fs::copy_file(fs::path(DORVANE_FIXTURES) / fixture, p, fs::copy_options::overwrite_existing);
    return p;
}

RunResult Sandbox::Run(const std::vector<std::string>& args) const { return Run(args, {}); }

RunResult Sandbox::Run(const std::vector<std::string>& args, const Environment& env) const {
    return Wait(Start(args, ".console", env));
}

Sandbox::Started Sandbox::Start(const std::vector<std::string>& args,
                                const std::string& consoleName, const Environment& env) const {
    Environment changes = {{"XDG_CONFIG_HOME", (root_ / ".xdg-config").string()},
                           {"XDG_DATA_DIRS", (root_ / ".xdg-data").string()}};
    changes.insert(changes.end(), env.begin(), env.end());
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    // Old entries are erased before the new one is added, so the last change of a name wins: an
    // XDG_DATA_DIRS without a value in env also drops the sandbox's own.
    for (const auto& [name, value] : changes) {
        const std::string prefix = name + "=";  // clang 14 cannot capture a structured binding
        std::erase_if(vars, [&prefix](const std::string& v) { return v.starts_with(prefix); });
        if (value) vars.push_back(name + "=" + *value);
    }
    // The pointers lead into the strings of vars, so vars must not change from here until the
    // spawn.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = Command(args);
    const std::string exe = words.front();
    Started started;
    started.console = root_ / consoleName;
    const std::string outPath = started.console.string();
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: stream 1 is opened first and then duplicated to 2, so both share one file
    // offset and neither overwrites the other.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    started.pid = pid;
    return started;
}

std::vector<std::string> Sandbox::Command(const std::vector<std::string>& args) const {
    std::vector<std::string> words;
#ifdef DORVANE_EMULATOR
    // The emulator's words, "|" between them.
    std::string_view all = DORVANE_EMULATOR;
    // Cuts one word off the front per turn; "a|b" gives "a" here and leaves "b" for the line after
    // the loop.
    for (std::size_t at; (at = all.find('|')) != std::string_view::npos; all.remove_prefix(at + 1))
        words.emplace_back(all.substr(0, at));
    words.emplace_back(all);
#endif
    words.push_back((bin() / "DorvaneCmd").string());
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

RunResult Sandbox::Wait(const Started& started) {
    RunResult result;
    int wstatus = 0;
    struct rusage usage {};
    ::wait4(started.pid, &wstatus, 0, &usage);
    result.peakKiB = usage.ru_maxrss;
    // A death by signal becomes 128 plus its number, as in a shell: signal 11 gives 139.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.output = ReadFile(started.console);
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) result.lines.push_back(line);
    return result;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // An empty file inserts nothing and sets the fail bit of ss, yet str() still gives "".
    ss << in.rdbuf();
    return ss.str();
}

// box is declared before in and out, so it is built first and its folders can be made here.
BatchFolders::BatchFolders(std::string preamble)
    : in(box.Folder("in").string() + "/"),
      out(box.Folder("out").string() + "/"),
      preamble_(std::move(preamble)) {}

RunResult BatchFolders::Run(const std::string& setup, const std::string& mask) const {
    box.WriteSettings("t.set", preamble_ + setup);
    return box.Run({"-s", "t.set", "-i", in + mask, "-o", out});
}

std::vector<std::string> BatchFolders::Outputs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
    // A directory iterator promises no order, so tests can compare names only after sorting.
    std::sort(names.begin(), names.end());
    return names;
}

std::string PictureLine(const std::string& sourcePath, const std::string& result) {
    return sourcePath + "\t\t -> " + result;
}

}  // namespace dorvane::e2e
