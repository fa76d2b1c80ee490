#include "editor/preview.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "driver/naming.h"
#include "driver/run.h"
#include "effects/fontlayer.h"
#include "imaging/bitmap.h"
#include "imaging/stop.h"
#include "picture/picture.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "settings/settings.h"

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

namespace fs = std::filesystem;

// Whether `path`, with every link it holds resolved (a missing end taken
// as written), lies inside `folder`, resolved the same way. The parts
// compare whole, so Data-other is not inside Data.
bool ResolvesInside(const std::string& folder, const std::string& path) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec || base.empty()) return false;
    const fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    auto b = base.begin(), r = real.begin();
    for (; b != base.end() && !b->empty(); ++b, ++r) {
        if (r == real.end() || *r != *b) return false;
    }
    return r != real.end() && !r->empty();
}

}  // namespace

bool OutputNameLeaves(const std::string& name) {
    if (name.empty()) return false;
    int depth = 0;
    size_t start = 0;
    for (;;) {
        const size_t cut = name.find('/', start);
        const std::string part = name.substr(start, cut == std::string::npos ? cut : cut - start);
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (cut == std::string::npos) return false;
        start = cut + 1;
    }
}

std::vector<std::string> WatermarkFolders(const std::string& programFolder,
                                          const std::string& workFolder) {
    std::vector<std::string> folders{programFolder + "Data"};
    for (const std::string& f : platform::DataSearchFolders()) folders.push_back(f);
    folders.push_back(workFolder);  // the uploads
    return folders;
}

Previewer::Previewer(std::string programFolder, std::string workFolder)
    : programFolder_(std::move(programFolder)),
      workFolder_(std::move(workFolder)),
      fonts_(std::make_unique<effects::FontCache>()) {}

Previewer::~Previewer() = default;

namespace {

// The smallest reduction per side (1, 2, 4 or 8) that brings a picture of
// that size within the preview's budget; 0 when none does.
int BudgetReduction(int64_t width, int64_t height) {
    for (int r = 1; r <= 8; r *= 2) {
        if (((width + r - 1) / r) * ((height + r - 1) / r) <= static_cast<int64_t>(kPreviewPixels))
            return r;
    }
    return 0;
}

}  // namespace

bool Previewer::LoadSource(const std::string& path, const driver::ReductionChoice& reductionFor,
                           imaging::Picture& picture, uint64_t generation) {
    if (generation != generation_.load()) {
        budgetRefusal_ = imaging::kCalledOff;
        return false;
    }
    // A header that declares more than the budget is refused before any
    // decoding, unless its reader can decode it reduced to fit.
    if (const auto size = imaging::Probe(path)) {
        const int64_t pixels = int64_t{size->width} * size->height;
        if (pixels > static_cast<int64_t>(kPreviewPixels)) {
            std::string head(64, '\0');
            std::ifstream in(path, std::ios::binary);
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
            const imaging::FormatInfo* format = imaging::FindFormat(
                imaging::SniffType(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
            const bool reducible = format && format->Has(imaging::FormatInfo::kReducedDecode);
            if (!reducible || BudgetReduction(size->width, size->height) == 0) {
                budgetRefusal_ = "The picture (" + std::to_string(size->width) + " x " +
                                 std::to_string(size->height) + " px) is too large for a preview";
                return false;
            }
        }
    }
    const std::string key = SourceKey(path);
    // What the pipeline chooses, raised to what the budget needs.
    const auto answer = [&](const imaging::PictureHeader& h) {
        return std::max(reductionFor(h), std::max(BudgetReduction(h.width, h.height), 1));
    };
    std::lock_guard lock(cacheMutex_);
    const Chosen& was = cachedChoice_;
    const bool sameReduction = !was.header || answer(*was.header) == was.reduction;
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
            if (const auto& h = cachedChoice_.header) {
                options.reduction = cachedChoice_.reduction = answer(*h);
                cachedChoice_.raised = cachedChoice_.reduction > reductionFor(*h);
            }
        }
        cached_.colorTransforms = picture.colorTransforms;
        const bool loaded = static_cast<bool>(imaging::Decode(source, options, cached_));
        cached_.colorTransforms = nullptr;
        if (!loaded) {
            if (imaging::StopRequested()) budgetRefusal_ = imaging::kCalledOff;
            return false;
        }
        const int64_t decoded = int64_t{cached_.bitmap.width()} * cached_.bitmap.height();
        if (decoded > static_cast<int64_t>(kPreviewPixels)) {
            budgetRefusal_ = "The picture (" + std::to_string(cached_.bitmap.width()) + " x " +
                             std::to_string(cached_.bitmap.height()) +
                             " px) is too large for a preview";
            cached_.Clear();
            return false;
        }
        cacheKey_ = key;
    }
    if (cachedChoice_.raised)
        budgetNote_ = "Shown from a reduced decode: the batch works on the full " +
                      std::to_string(cachedChoice_.header->width) + " x " +
                      std::to_string(cachedChoice_.header->height) + " px picture";
    if (generation != generation_.load()) {
        budgetRefusal_ = imaging::kCalledOff;
        return false;
    }
    return CopyPicture(cached_, picture);
}

namespace {

// The largest picture the resize or cut of these settings makes of a
// full x full source: over the budget (but within what the batch can make,
// whose own failure the preview shows as it is) it is not previewed.
std::string OutputOverBudget(const settings::Settings& s, int32_t fullWidth, int32_t fullHeight) {
    if (!s.ResizeChecked) return {};
    int64_t width = s.RsWidth, height = s.RsHeight;
    if (s.RsMode != 0) {
        const picture::ResizePlan plan =
            picture::PlanResize(fullWidth, fullHeight, s.RsWidth, s.RsHeight, s.RsType, s.Swap);
        width = plan.newWidth;
        height = plan.newHeight;
        if (s.FillColorChecked) {
            width = std::max<int64_t>(width, plan.boxWidth);
            height = std::max<int64_t>(height, plan.boxHeight);
        }
    }
    if (width <= 0 || height <= 0 || width > int64_t{1} << 31 || height > int64_t{1} << 31)
        return {};
    const int64_t pixels = width * height;
    if (pixels <= static_cast<int64_t>(kPreviewPixels) ||
        pixels > static_cast<int64_t>(imaging::kMaxPixels))
        return {};
    return "The output (" + std::to_string(width) + " x " + std::to_string(height) +
           " px) is too large for a preview";
}

}  // namespace

PreviewResult Previewer::Run(const std::string& settingsBytes, const std::string& sourcePath) {
    PreviewResult result;
    const uint64_t generation = ++generation_;
    std::lock_guard lock(runMutex_);
    if (generation != generation_.load()) {
        result.outcome = PreviewResult::Outcome::Superseded;
        return result;
    }
    // A later run calls this one off inside its long steps too (decoding,
    // resampling, encoding): they fail, and the run reports Superseded.
    const imaging::StopScope stopWhenSuperseded(generation_, generation);

    std::ostringstream log;
    driver::Run run(log);
    run.ProgramFolder = programFolder_;
    const auto cut = sourcePath.rfind('/');
    run.SourceFolder = sourcePath.substr(0, cut + 1);
    run.DestFolder = workFolder_ + "/out-" + std::to_string(generation) + "/";
    // One preview at a time: a PNG output may deflate on every core (the
    // bytes are the same whatever the count).
    run.PngThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    settings::Settings asked;
    settings::ParseSettings(settingsBytes, programFolder_, asked);

    // The name is built before anything is written: a mask whose folders
    // lead out of the output folder is not run (a real run with it would
    // write beside -o, not into it).
    const std::string sourceName = sourcePath.substr(cut + 1);
    if (asked.RenameChecked) {
        const std::string name = driver::ApplyRenameMask(asked.RnMask, sourceName, asked.StartNo);
        if (OutputNameLeaves(name)) {
            result.warning = "The rename mask leads outside the output folder: a run writes " +
                             name + " relative to -o";
            result.resultText = "The preview writes only into its own folder";
            return result;
        }
    }

    // A watermark picture comes from the preset folders or the uploads,
    // never from anywhere a preset names: the preview would show any file
    // this user may read to whoever holds the page.
    bool allowed = !asked.WatermarkChecked || asked.WmType != 1;
    for (const std::string& folder : WatermarkFolders(programFolder_, workFolder_))
        allowed = allowed || ResolvesInside(folder, asked.WmImage);
    if (allowed) {
        driver::UseSettings(run, settingsBytes);
    } else {
        run.Settings = asked;  // as UseSettings takes them, without loading the picture
        run.Settings.SettingsLoaded = true;
        run.NextNumber = run.Settings.StartNo;
        log << "Image watermark file: " << asked.WmImage
            << " is not in the preset folders or the uploads!\n";
    }
    budgetRefusal_.clear();
    budgetNote_.clear();
    run.SourceLoader = [this, generation, &run](const std::string& path,
                                                const driver::ReductionChoice& reductionFor,
                                                imaging::Picture& picture) {
        if (!LoadSource(path, reductionFor, picture, generation))
            return imaging::Status::Fail(budgetRefusal_.empty() ? "the picture cannot be decoded"
                                                                : budgetRefusal_);
        const int32_t w = picture.fullWidth > 0 ? picture.fullWidth : picture.bitmap.width();
        const int32_t h = picture.fullHeight > 0 ? picture.fullHeight : picture.bitmap.height();
        budgetRefusal_ = OutputOverBudget(run.Settings, w, h);
        return budgetRefusal_.empty() ? imaging::Status::Ok()
                                      : imaging::Status::Fail(budgetRefusal_);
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
    context.currentFileName = sourceName;
    context.fontCache = fonts_.get();
    const driver::PictureResult done =
        driver::ProcessPicture(run, context, sourcePath, run.DestFolder);
    result.messages = log.str();
    if (generation != generation_.load()) {
        result.outcome = PreviewResult::Outcome::Superseded;
        result.reason = done.reason;  // "called off" where a step stopped for it
        return result;
    }
    result.resultText = budgetRefusal_.empty() ? driver::ResultText(done) : budgetRefusal_;
    result.reason = done.reason;
    if (!budgetNote_.empty()) result.warning = budgetNote_;
    if (!done.processed()) {
        result.outcome = PreviewResult::Outcome::Failed;
        return result;
    }

    const std::string& outputPath = done.outputPath;
    if (!ResolvesInside(run.DestFolder, outputPath)) {
        result.outcome = PreviewResult::Outcome::Failed;
        result.resultText = "The preview writes only into its own folder";
        return result;
    }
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
            result.outcome = generation != generation_.load() ? PreviewResult::Outcome::Superseded
                                                              : PreviewResult::Outcome::Failed;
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
