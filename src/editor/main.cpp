// DorvaneEdit: edits a configuration file in a local web page with a live
// preview by the batch's own pipeline.
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "editor/server.h"
#include "platform/editor_files.h"
#include "platform/platform.h"
#include "platform/system.h"

namespace {

void PrintUsage(std::ostream& o) {
    o << "Usage: DorvaneEdit [name] [--port N] [--no-browser] [--source FOLDER]\n"
      << "\n"
      << "  name\t\tthe configuration file to edit, found as DorvaneCmd -s finds it\n"
      << "  \t\t(default demo.set; a new file when none is found)\n"
      << "  --port N\tlisten on 127.0.0.1:N instead of a free port\n"
      << "  --no-browser\tdo not open the page with xdg-open\n"
      << "  --source FOLDER\tthe pictures the preview offers (default the bundled samples)\n";
}

// The bundled samples: beside the program, else in the data folders.
std::string DefaultSources(const std::string& programFolder) {
    if (dorvane::platform::FolderExists(programFolder + "samples"))
        return programFolder + "samples/";
    for (const std::string& folder : dorvane::platform::DataSearchFolders()) {
        if (dorvane::platform::FolderExists(folder + "/samples")) return folder + "/samples/";
    }
    return programFolder;
}

// What xdg-open is given: a page in the private folder (0600) that leads
// the browser on to the address. The address itself holds the token, and
// arguments are visible to every user of the machine.
std::string OpenerPage(const std::string& workFolder, const std::string& url) {
    const std::string path = workFolder + "/open.html";
    const std::string page =
        "<!doctype html>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        url + "\">\n<title>DorvaneEdit</title>\n<a href=\"" + url + "\">Open DorvaneEdit</a>\n";
    return dorvane::platform::WritePrivateFile(path, page) ? path : std::string();
}

// xdg-open with the opener page as its one argument: no shell sees it.
void OpenBrowser(const std::string& target) {
    const auto display = dorvane::platform::EnvironmentValue("DISPLAY");
    const auto wayland = dorvane::platform::EnvironmentValue("WAYLAND_DISPLAY");
    if ((!display || display->empty()) && (!wayland || wayland->empty())) return;
    dorvane::platform::StartDetached({"xdg-open", target});
}

}  // namespace

int main(int argc, char** argv) {
    dorvane::editor::EditorOptions options;
    options.programFolder = dorvane::platform::ProgramFolder();
    bool browser = true;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(std::cout);
            return 0;
        } else if (arg == "--no-browser") {
            browser = false;
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) {
                std::cerr << "DorvaneEdit: --port needs a number from 1 to 65535\n";
                return 2;
            }
            options.port = static_cast<int>(port);
        } else if (arg == "--source" && i + 1 < argc) {
            options.sourceFolder = argv[++i];
            if (options.sourceFolder.back() != '/') options.sourceFolder += '/';
            if (!dorvane::platform::FolderExists(options.sourceFolder)) {
                std::cerr << "DorvaneEdit: source folder " << argv[i] << " does not exist\n";
                return 2;
            }
        } else if (!arg.empty() && arg[0] != '-' && !named) {
            options.configName = arg;
            named = true;
        } else {
            std::cerr << "DorvaneEdit: unknown argument " << arg << "\n";
            PrintUsage(std::cerr);
            return 2;
        }
    }
    if (options.sourceFolder.empty()) options.sourceFolder = DefaultSources(options.programFolder);

    // Ctrl-C, TERM and the like are taken by one thread that stops the
    // server; every other thread, the server's included, has them blocked.
    dorvane::platform::BlockStopSignals();
    dorvane::platform::IgnoreBrokenPipe();

    dorvane::editor::WorkFolder work;
    dorvane::editor::EditorServer server(options, dorvane::editor::NewToken(), work.path());
    std::string why;
    if (!server.Start(why)) {
        std::cerr << "DorvaneEdit: " << why << "\n";
        return 2;
    }
    std::thread stopper([&server] {
        dorvane::platform::WaitForStopSignal();
        server.Stop();
    });
    std::cout << "DorvaneEdit: open " << server.Url() << " (Ctrl-C stops it)" << std::endl;
    if (browser) {
        const std::string opener = OpenerPage(work.path(), server.Url());
        if (!opener.empty()) OpenBrowser(opener);
    }
    server.Listen();
    // Listen may also end on its own (a failed accept): the stopper then
    // needs its signal to finish.
    dorvane::platform::SendStopSignal();
    stopper.join();
    return 0;
}
