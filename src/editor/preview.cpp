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

bool Previewer::LoadSource(const std::string& path, const driver::ReductionChoice& reductionFor,
                           imaging::Picture& picture, uint64_t generation) {
    if (generation != generation_.load()) return false;
    const std::string key = SourceKey(path);
    std::lock_guard lock(cacheMutex_);
    const Chosen& was = cachedChoice_;
    const bool sameReduction = !was.header || reductionFor(*was.header) == was.reduction;
    if (key.empty() || key != cacheKey_ || !sameReduction) {
        cacheKey_.clear();
        cached_.Clear();
        cachedChoice_ = Chosen{};
        imaging::SourceFile source;
        if (!imaging::OpenSource(path, source)) return false;
        imaging::ReadOptions options;
        const imaging::FormatInfo* format = imaging::FindFormat(source.type());
        if (format && format->Has(imaging::FormatInfo::kReducedDecode)) {
            cachedChoice_.header = imaging::ReadHeader(source);
            if (cachedChoice_.header)
                options.reduction = cachedChoice_.reduction = reductionFor(*cachedChoice_.header);
        }
        cached_.colorTransforms = picture.colorTransforms;
        const bool loaded = static_cast<bool>(imaging::Decode(source, options, cached_));
        cached_.colorTransforms = nullptr;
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
    run.SourceLoader = [this, generation](const std::string& path,
                                          const driver::ReductionChoice& reductionFor,
                                          imaging::Picture& picture) {
        return LoadSource(path, reductionFor, picture, generation)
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
    const imaging::FormatInfo* format = imaging::FindFormat(
        imaging::SniffType(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (format && !format->mediaType.empty()) {
        result.mime = format->mediaType;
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
