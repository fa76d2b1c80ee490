#include "driver/run.h"

#include <unistd.h>

#include <exception>
#include <memory>

#include "effects/fontlayer.h"
#include "platform/platform.h"

namespace dorvane::driver {

namespace {

constexpr char kSeparatorLine[] = "----------------------------------------";

void PrintUsage(Run& run) {
    std::ostream& o = run.Out;
    o << "\n"
      << "Usage: " << run.ProgramName << " -s config-file -i source-files -o output-dir\n"
      << "\n"
      << "  -s\tSpecify the name of the configuration for processing\n"
      << "  \te.g. -s demo.set. You can use 'Settings Editor' to create it easily\n"
      << "  -i\tSpecify source folder and files of type\n"
      << "  \te.g. -i '/pics/photo??.jpg' or -i '/pics/*.*'\n"
      << "  -o\tSpecify processed files into destination folder\n"
      << "  \te.g. -o /converted\n";
}

void Load(Run& run, const std::string& name) {
    if (settings::LoadSettings(run.ProgramFolder, name, run.Settings, run.Out))
        picture::PrepareImageWatermark(run.Settings, run.Watermark, run.Out);
}

std::string CurrentFolder() {
    std::string buf(4096, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return "./";
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    if (buf.empty() || buf.back() != platform::kPathSeparator) buf += platform::kPathSeparator;
    return buf;
}

}  // namespace

void SplitSourceValue(const std::string& value, const std::string& currentFolder,
                      std::string& folder, std::string& mask) {
    auto cut = value.rfind(platform::kPathSeparator);
    if (cut == std::string::npos && !value.empty()) {
        // A bare mask names files of the current folder.
        folder = currentFolder;
        mask = value;
        return;
    }
    folder = cut == std::string::npos ? std::string() : value.substr(0, cut + 1);
    if (folder.empty() || folder.back() != platform::kPathSeparator)
        folder += platform::kPathSeparator;
    mask = value.size() > folder.size() ? value.substr(folder.size()) : std::string();
}

int RunBatch(Run& run, const std::vector<std::string>& args) {
    std::ostream& o = run.Out;
    o << "Dorvane Command Line [Version 1.3.3]\n"
      << "Resize, watermark, rename and optimize pictures quickly and easily.\n"
      << "\n";
    if (args.empty()) {
        PrintUsage(run);
        return kExitOk;
    }

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string option = platform::LowerAscii(args[i]);
        const std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
        if (option == "-s") {
            Load(run, value);
        } else if (option == "-i") {
            SplitSourceValue(value, CurrentFolder(), run.SourceFolder, run.SourceMask);
            if (!platform::FolderExists(run.SourceFolder)) {
                o << "Source file: " << value << " does not exist!\n";
                return kExitEarlyEnd;
            }
        } else if (option == "-o") {
            run.DestFolder = value;
            if (run.DestFolder.empty() || run.DestFolder.back() != platform::kPathSeparator)
                run.DestFolder += platform::kPathSeparator;
            if (!platform::FolderExists(run.DestFolder)) {
                o << "Destination folder: " << value << " does not exist!\n";
                return kExitEarlyEnd;
            }
        }
    }

    if (!run.Settings.SettingsLoaded) Load(run, "demo.set");
    if (run.SourceFolder.empty() || run.DestFolder.empty() || !run.Settings.SettingsLoaded) {
        o << "Incorrect command-line parameters!\n";
        PrintUsage(run);
        return kExitEarlyEnd;
    }

    o << "Searching and checking source file(s). Please wait...\n";
    const std::vector<std::string> names = platform::ListFiles(
        run.SourceFolder, run.SourceMask.empty() ? std::string_view("*.*") : run.SourceMask);
    o << "\n";
    if (names.empty()) {
        o << "No picture(s) need to process!\n";
        return kExitOk;
    }

    // One set of loaded faces serves every picture of the run. Should the font
    // layer not start, each text watermark tries again and fails its picture.
    std::unique_ptr<effects::FontCache> fonts;
    if (run.Settings.WatermarkChecked && run.Settings.WmType == 0) {
        try {
            fonts = std::make_unique<effects::FontCache>();
        } catch (const std::exception&) {
        }
    }

    run.ProcessedCount = 0;
    o << "Start processing...\n" << kSeparatorLine << "\n";
    for (const std::string& name : names) {
        picture::PictureContext context;
        context.currentFileName = name;
        context.fontCache = fonts.get();
        const std::string path = run.SourceFolder + name;
        std::string resultText;
        if (ProcessPicture(run, context, path, run.DestFolder, resultText)) ++run.ProcessedCount;
        o << path << "\t\t -> " << resultText << "\n" << std::flush;
    }
    o << kSeparatorLine << "\n"
      << "Total " << run.ProcessedCount << " picture(s) have been processed!\n";
    return run.ProcessedCount == static_cast<int>(names.size()) ? kExitOk : kExitPictureFailed;
}

}  // namespace dorvane::driver
