// DorvaneEdit's HTTP server: the page, its API and the checks every request
// passes (token, Host, Origin), on 127.0.0.1 only.
#pragma once

#include <memory>
#include <string>

#include "editor/http_server.h"
#include "platform/editor_files.h"

namespace dorvane::editor {

struct EditorOptions {
    std::string programFolder;  // ends in the separator
    std::string configName = "demo.set";
    std::string sourceFolder;  // ends in the separator
    int port = 0;              // 0: any free port
    HttpLimits limits;         // what one request and one client may hold
};

// Leftovers of a dead editor (its private folder, a save's temporary file)
// younger than this are left alone: they may belong to one just starting.
inline constexpr int kStaleSeconds = 10;

// A private folder (0700) for uploads and preview outputs, removed with
// everything in it when the object goes; the private folders that editors
// of this user left behind are removed when one is made.
class WorkFolder {
  public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::string& path() const { return path_; }  // empty when it could not be made

  private:
    std::string path_;
    platform::HeldLock lock_;
};

// 256 bits from getrandom(), as hexadecimal; empty when the system's random
// source fails.
std::string NewToken();

// The largest picture an upload may be.
inline constexpr size_t kMaxUploadBytes = size_t{50} << 20;

class EditorServer {
  public:
    EditorServer(EditorOptions options, std::string token, std::string workFolder);
    ~EditorServer();
    EditorServer(const EditorServer&) = delete;
    EditorServer& operator=(const EditorServer&) = delete;

    // Opens the configuration file and binds the port; false with the reason.
    bool Start(std::string& why);
    int port() const;
    std::string Url() const;
    // Serves until Stop() (from any thread).
    void Listen();
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dorvane::editor
