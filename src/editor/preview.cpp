#include "editor/preview.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/run.h"
#include "effects/fontlayer.h"
#include "picture/picture.h"
#include "platform/files.h"

namespace dorvane::editor {
namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string SourceKey(const std::string& path) {
    const auto st = platform::StatPath(path);
    if (!st) return {};
    return path + '\n' + std::to_string(st->size) + '\n' + std::to_string(st->modifiedSeconds) +
           '.' + std::to_string(st->modifiedNanoseconds);
}

bool CopyPicture(const imaging::Picture& from, imaging::Picture& to) {
    if (!from.bitmap.CloneTo(to.bitmap)) return false;
    to.metadata = from.metadata;
    to.params = from.params;
    to.loadedType = from.loadedType;
    to.reduction = from.reduction;
    to.fullWidth = from.fullWidth;
    to.fullHeight = from.fullHeight;
    return true;
}

}  // namespace

Previewer::Previewer(std::string programFolder, std::string workFolder)
    : programFolder_(std::move(programFolder)),
      workFolder_(std::move(workFolder)),
      fonts_(std::make_unique<effects::FontCache>()) {}

Previewer::~Previewer() = default;

bool Previewer::LoadSource(const std::string& path, imaging::Picture& picture,
                           uint64_t generation) {
    if (generation != generation_.load()) return false;
    const std::string key = SourceKey(path);
    const imaging::ReductionHint* hint = picture.reductionHint;
    std::lock_guard lock(cacheMutex_);
    const HintAsked& was = cachedAsked_;
    const bool sameReduction =
        !was.asked || (hint ? (*hint)(was.width, was.height, was.metadata) : 1) == was.answer;
    if (key.empty() || key != cacheKey_ || !sameReduction) {
        cacheKey_.clear();
        cached_.Clear();
        cachedAsked_ = HintAsked{};
        const imaging::ReductionHint asking = [&](int w, int h, const imaging::Metadata& m) {
            cachedAsked_ = {true, w, h, hint ? (*hint)(w, h, m) : 1, m};
            return cachedAsked_.answer;
        };
        cached_.colorTransforms = picture.colorTransforms;
        cached_.reductionHint = &asking;
        const bool loaded = static_cast<bool>(imaging::Load(path, cached_));
        cached_.colorTransforms = nullptr;
        cached_.reductionHint = nullptr;
        if (!loaded) return false;
        cacheKey_ = key;
    }
    return generation == generation_.load() && CopyPicture(cached_, picture);
}

PreviewResult Previewer::Run(const std::string& settingsBytes, const std::string& sourcePath) {
    PreviewResult result;
    const uint64_t generation = ++generation_;
    std::lock_guard lock(runMutex_);
    if (generation != generation_.load()) {
        result.outcome = PreviewResult::Outcome::Superseded;
        return result;
    }

    std::ostringstream log;
    driver::Run run(log);
    run.ProgramFolder = programFolder_;
    const auto cut = sourcePath.rfind('/');
    run.SourceFolder = sourcePath.substr(0, cut + 1);
    run.DestFolder = workFolder_ + "/out-" + std::to_string(generation) + "/";
    driver::UseSettings(run, settingsBytes);
    run.SourceLoader = [this, generation](const std::string& path, imaging::Picture& picture) {
        return LoadSource(path, picture, generation)
                   ? imaging::Status::Ok()
                   : imaging::Status::Fail("the picture cannot be decoded");
    };

    std::error_code ec;
    std::filesystem::create_directory(run.DestFolder, ec);
    struct RemoveAfter {
        std::string folder;
        ~RemoveAfter() {
            std::error_code e;
            std::filesystem::remove_all(folder, e);
        }
    } cleanup{run.DestFolder};

    picture::PictureContext context;
    context.currentFileName = sourcePath.substr(cut + 1);
    context.fontCache = fonts_.get();
    const driver::PictureResult done =
        driver::ProcessPicture(run, context, sourcePath, run.DestFolder);
    result.messages = log.str();
    if (generation != generation_.load()) {
        result.outcome = PreviewResult::Outcome::Superseded;
        return result;
    }
    result.resultText = driver::ResultText(done);
    result.reason = done.reason;
    if (!done.processed()) {
        result.outcome = PreviewResult::Outcome::Failed;
        return result;
    }

    const std::string& outputPath = done.outputPath;
    result.outputName = outputPath.substr(outputPath.rfind('/') + 1);
    result.width = done.width;
    result.height = done.height;
    result.fileSize = done.fileSize;
    std::string bytes = ReadWhole(outputPath);
    const imaging::FileType type =
        imaging::SniffType(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (type == imaging::FileType::Jpeg || type == imaging::FileType::Png) {
        result.mime = type == imaging::FileType::Jpeg ? "image/jpeg" : "image/png";
        result.image = std::move(bytes);
    } else {
        // The pixels as the output holds them (after its colour reduction),
        // in a form every browser shows.
        imaging::Picture shown;
        shown.bitmap = std::move(context.picture.bitmap);
        shown.params.pngLevel = 1;
        const std::string pngPath = run.DestFolder + "shown.png";
        if (imaging::Status saved = imaging::Save(shown, pngPath); !saved) {
            result.outcome = PreviewResult::Outcome::Failed;
            result.resultText = "The output " + result.outputName + " cannot be shown";
            result.reason = std::move(saved.message);
            return result;
        }
        result.mime = "image/png";
        result.image = ReadWhole(pngPath);
    }
    result.outcome = PreviewResult::Outcome::Done;
    return result;
}

}  // namespace dorvane::editor
