// A temporary folder holding its own copy of the program beside its own
// Data/ folder, and a way to run it and read what it printed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorvane::e2e {

struct RunResult {
    int status = -1;
    std::string output;
    std::vector<std::string> lines;
    long peakKiB = 0;  // the program's peak resident memory (its own, not its children's)
};

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path bin() const { return root_ / "bin"; }
    std::filesystem::path data() const { return root_ / "bin" / "Data"; }
    // A folder below the root, created with its parents.
    std::filesystem::path Folder(const std::string& relative) const;

    // Writes Data/<name> with "[Setup]" and the given lines.
    void WriteSettings(const std::string& name, const std::string& setupLines) const;
    // Writes raw bytes to a file below the root (folders created).
    std::filesystem::path WriteFile(const std::string& relative, const std::string& bytes) const;
    // Copies a fixture from tests/e2e/data to a file below the root.
    std::filesystem::path CopyFixture(const std::string& fixture,
                                      const std::string& relative) const;

    // Runs the program with the arguments, from the sandbox root. The XDG
    // folders the program searches point into the sandbox (empty), so no
    // file of the machine's own takes part.
    RunResult Run(const std::vector<std::string>& args) const;
    // Environment changes for one run: a value sets the variable, nothing
    // removes it. Applied after the sandbox's own XDG settings.
    using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;
    RunResult Run(const std::vector<std::string>& args, const Environment& env) const;

    // Starts the program without waiting, its console going to a file of the
    // given name in the root, with the environment of Run; Wait collects it.
    struct Started {
        int pid = -1;
        std::filesystem::path console;
    };
    Started Start(const std::vector<std::string>& args, const std::string& consoleName,
                  const Environment& env = {}) const;
    static RunResult Wait(const Started& started);
    // The words that start the program with the arguments: its path, after
    // the emulator's words in a cross build whose tests run emulated.
    std::vector<std::string> Command(const std::vector<std::string>& args) const;

  private:
    std::filesystem::path root_;
};

// A sandbox with a source folder in/ and an output folder out/, and one
// settings file per run: the usual shape of a batch test. The preamble's
// lines come before each run's own.
struct BatchFolders {
    explicit BatchFolders(std::string preamble = "");
    Sandbox box;
    std::string in, out;  // both end in '/'
    RunResult Run(const std::string& setup, const std::string& mask = "*.*") const;
    // The names in out/, sorted.
    std::vector<std::string> Outputs() const;

  private:
    std::string preamble_;
};

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
// The console lines of one picture line: path, two tabs, " -> ", result.
std::string PictureLine(const std::string& sourcePath, const std::string& result);

}  // namespace dorvane::e2e
