#include <exception>
#include <utility>

#include "driver/naming.h"
#include "driver/output_format.h"
#include "driver/run.h"
#include "imaging/memory_share.h"
#include "imaging/photo.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace dorvane::driver {

namespace {

// Name of a path without its folder.
std::string NamePart(const std::string& path) {
    auto cut = path.rfind(platform::kPathSeparator);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Folder of a path, up to and including its last separator.
std::string FolderPart(const std::string& path) {
    auto cut = path.rfind(platform::kPathSeparator);
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// Extension of a file name with its dot, in its own letter case; empty when
// the name has no dot.
std::string ExtensionOf(const std::string& name) {
    const std::size_t dot = platform::ExtensionDot(name);
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Turns a photo stored sideways or mirrored upright, so that every later
// step sees it as it is shown, and marks its EXIF as upright. A missing or
// broken tag turns nothing.
void UprightPhoto(imaging::Picture& picture) {
    const int orientation = imaging::ExifOrientation(picture.metadata.exif);
    if (orientation < 2) return;
    if (imaging::ApplyOrientation(picture.bitmap, orientation)) {
        imaging::SetExifOrientation(picture.metadata.exif, 1);
        if (orientation >= 5) std::swap(picture.fullWidth, picture.fullHeight);
    }
}

// Output types that write the source's ICC profile along with the pixels.
bool CarriesProfile(imaging::FileType type) {
    const imaging::FormatInfo* format = imaging::FindFormat(type);
    return format && format->writable && format->Has(imaging::FormatInfo::kIcc);
}

// The two steps of a load with the choice between them: the header first,
// then the decode at the reduction chosen from it (none asked without a
// choice: the full size).
imaging::Status DecodeSource(const imaging::SourceFile& source, const ReductionChoice& reductionFor,
                             bool sourceSettings, imaging::Picture& picture) {
    imaging::ReadOptions options;
    options.sourceSettings = sourceSettings;
    // The source is let go once decoded.
    options.releaseFile = true;
    const imaging::FormatInfo* format = imaging::FindFormat(source.type());
    if (reductionFor && format && format->Has(imaging::FormatInfo::kReducedDecode))
        if (const auto header = imaging::ReadHeader(source))
            options.reduction = reductionFor(*header);
    return imaging::Decode(source, options, picture);
}

// Whether the settings leave a picture as it is but for its encoding: a JPEG
// of it then needs no whole picture, its rows can go straight from the
// decoder to the encoder (StreamJpegToTemp).
bool OnlyReencodes(const Run& run, const settings::Settings& s, imaging::FileType outputType) {
    return !run.SourceLoader && outputType == imaging::FileType::Jpeg && !s.ResizeChecked &&
           !s.WatermarkChecked;
}

// A failed step of a picture and its reason, for PrepareLoaded's early ends.
bool Fail(PreparedPicture& out, FailedStep step, std::string reason) {
    out.result.failed = step;
    out.result.reason = std::move(reason);
    return false;
}

bool Fail(PreparedPicture& out, FailedStep step, imaging::Status status) {
    return Fail(out, step, std::move(status.message));
}

// The steps after the checks; any exception escaping them is the guard's.
// The output name is left to FinishPicture: it depends on the counter, which
// depends on how many earlier pictures loaded, and nothing before the save
// reads it.
bool PrepareLoaded(const Run& run, const settings::Settings& s, picture::PictureContext& context,
                   const std::string& sourcePath, const std::string& destFolder,
                   PreparedPicture& out) {
    imaging::Picture& picture = context.picture;

    const std::string sourceName = NamePart(sourcePath);
    std::string outputExt = OutputExtension(s.OutputFormat);
    const imaging::FileType outputType = OutputFileType(s.OutputFormat);
    const std::string sourceExt = ExtensionOf(sourceName);
    out.sourceName = sourceName;

    std::optional<platform::DateTime> sourceTime;
    if (s.KeepDateTime)
        sourceTime = platform::GetFileDate(sourcePath, platform::FileTime::Creation);
    out.sourceTime = sourceTime;

    if (!imaging::IsReadableExtension(sourceExt))
        return Fail(out, FailedStep::Type,
                    sourceExt.empty() ? "the name has no extension"
                                      : "no reader takes the extension " + sourceExt);

    picture.colorTransforms = run.Colors.get();
    // A picture that is only going to be shrunk is decoded smaller where the
    // reader can; the resize still works from its full size.
    const ReductionChoice reductionFor = [&s](const imaging::PictureHeader& h) {
        const bool turned = s.AutoRotate && h.orientation >= 5;
        return picture::ResizeReduction(s, static_cast<int32_t>(h.width),
                                        static_cast<int32_t>(h.height), turned);
    };
    // Settings that shrink nothing ask no header: an isolated header step
    // costs a child process.
    std::string relative;
    if (platform::FolderExists(run.SourceFolder)) {
        const std::string folder = FolderPart(sourcePath);
        if (folder.size() > run.SourceFolder.size())
            relative = folder.substr(run.SourceFolder.size());
    }
    // The output's folder and extension, once the picture has loaded.
    const auto placeOutput = [&](imaging::FileType loadedType) {
        if (!platform::FolderExists(destFolder + relative))
            platform::ForceFolders(destFolder, relative);
        out.outputFolder = destFolder + relative;
        out.loaded = true;
        if (outputType == loadedType) outputExt = sourceExt;
        if (s.ChangeCase == 0) outputExt = platform::UpperAscii(outputExt);
        if (s.ChangeCase == 1) outputExt = platform::LowerAscii(outputExt);
        out.outputExt = outputExt;
    };

    imaging::Status loaded = imaging::Status::Ok();
    if (run.SourceLoader) {
        loaded = run.SourceLoader(sourcePath, reductionFor, picture);
    } else {
        imaging::SourceFile source;
        loaded = imaging::OpenSource(sourcePath, source);
        if (loaded && OnlyReencodes(run, s, outputType) &&
            source.type() == imaging::FileType::Jpeg) {
            imaging::StreamSetup setup;
            setup.options.sourceSettings = s.KeepQuality;
            // As the WebP, AVIF and JPEG XL encoders: the cores a batch of one
            // worker, or one picture alone, leaves idle (the same bytes).
            setup.threads = run.EncoderThreads;
            // What the steps below would do to a picture that is not turned,
            // resized or stamped; anything more is theirs.
            setup.prepare = [&s, outputType](imaging::Picture& p) {
                if (s.AutoRotate && imaging::ExifOrientation(p.metadata.exif) >= 2) return false;
                if (s.RemoveExif && !p.metadata.icc.empty()) return false;
                if (s.RemoveExif) p.metadata.Clear();
                const bool sameType = outputType == p.loadedType;
                return (sameType && s.KeepQuality) || ApplyOutputFormat(p, s);
            };
            std::string ext = sourceExt;
            if (s.ChangeCase == 0) ext = platform::UpperAscii(ext);
            if (s.ChangeCase == 1) ext = platform::LowerAscii(ext);
            setup.path = destFolder + relative + ReplaceExtension(sourceName, ext);
            // A folder of the tree is made only for a picture that loads.
            if (!platform::FolderExists(destFolder + relative))
                setup.tempBeside = destFolder + ReplaceExtension(sourceName, ext);
            const imaging::StreamResult streamed =
                imaging::StreamJpegToTemp(source, picture, setup, out.pending);
            switch (streamed.step) {
                case imaging::StreamResult::Step::Declined:
                    break;
                case imaging::StreamResult::Step::Read:
                    return Fail(out, FailedStep::Read, streamed.status);
                case imaging::StreamResult::Step::Write:
                    placeOutput(imaging::FileType::Jpeg);
                    return Fail(out, FailedStep::Write, streamed.status);
                case imaging::StreamResult::Step::Done:
                    placeOutput(imaging::FileType::Jpeg);
                    out.result.width = streamed.width;
                    out.result.height = streamed.height;
                    return true;
            }
        }
        if (loaded)
            loaded = DecodeSource(source,
                                  picture::MayDecodeReduced(s) ? reductionFor : ReductionChoice{},
                                  s.KeepQuality, picture);
    }
    if (!loaded) return Fail(out, FailedStep::Read, std::move(loaded));
    if (s.AutoRotate) UprightPhoto(picture);
    // A profile that will not reach the output would leave its pixels to be
    // shown as sRGB: they are converted to sRGB instead, to look as they did.
    if (s.RemoveExif || !CarriesProfile(outputType)) imaging::ConvertToSrgb(picture, *run.Colors);
    if (s.RemoveExif) picture.metadata.Clear();

    placeOutput(picture.loadedType);
    const bool sameType = outputType == picture.loadedType;

    if (s.ResizeChecked) {
        if (s.RsMode == 0) {
            if (imaging::Status cut = picture::CutPicture(picture.bitmap, picture::CutOptionsOf(s));
                !cut)
                return Fail(out, FailedStep::Cut, std::move(cut));
        } else if (imaging::Status resized = picture::ResizePicture(
                       picture.bitmap, picture::ResizeOptionsOf(s),
                       {picture.fullWidth, picture.fullHeight, picture.reduction});
                   !resized) {
            return Fail(out, FailedStep::Resize, std::move(resized));
        }
    }

    if (s.WatermarkChecked) {
        if (s.WmType == 0) {
            if (imaging::Status stamped =
                    picture::AddTextWatermark(context, picture::TextWatermarkOptionsOf(s));
                !stamped)
                return Fail(out, FailedStep::TextWatermark, std::move(stamped));
        } else if (run.Watermark && !run.Watermark->image.empty()) {
            if (imaging::Status blended =
                    picture::AddImageWatermark(context, *run.Watermark, {s.WmPosit});
                !blended)
                return Fail(out, FailedStep::ImageWatermark, std::move(blended));
        }
    }

    if (!(sameType && s.KeepQuality) && !ApplyOutputFormat(picture, s))
        return Fail(out, FailedStep::Write,
                    "the colour depth or encoder setting of the output format cannot be applied");

    // Written beside where the output goes: the extension, which selects the
    // writer, is the one the final name gets too.
    const std::string provisional = out.outputFolder + ReplaceExtension(sourceName, outputExt);
    picture.params.pngThreads = run.PngThreads;  // same bytes whatever the count
    picture.params.encoderThreads = run.EncoderThreads;
    if (imaging::Status encoded = imaging::EncodeToTemp(picture, provisional, out.pending);
        !encoded)
        return Fail(out, FailedStep::Write, std::move(encoded));
    out.result.width = picture.bitmap.width();
    out.result.height = picture.bitmap.height();
    return true;
}

// Filter -12..-1 names no filter: the first picture that exists sets it to 0
// for the rest of the run.
void FixFilter(settings::Settings& s) {
    if (s.Filter >= -12 && s.Filter <= -1) s.Filter = 0;
}

void FinishNamed(Run& run, PreparedPicture& p, std::size_t listIndex, PictureResult& result) {
    const settings::Settings& s = run.Settings;
    if (!p.loaded) return;

    std::string outputName = p.sourceName;
    if (s.RenameChecked) {
        // A shard cannot know how many earlier pictures of other shards
        // loaded, so its counter is the place in the full listing.
        const int32_t counter = run.Shard
                                    ? static_cast<int32_t>(static_cast<uint32_t>(run.NextNumber) +
                                                           static_cast<uint32_t>(listIndex))
                                    : run.NextNumber;
        outputName = ApplyRenameMask(s.RnMask, outputName, counter);
        if (!run.Shard)
            run.NextNumber = static_cast<int32_t>(static_cast<uint32_t>(run.NextNumber) + 1u);
    }
    if (!p.encoded) return;

    outputName = ReplaceExtension(outputName, p.outputExt);
    const std::string outputPath = p.outputFolder + outputName;

    // A commit that failed leaves an older file of the same name in place,
    // so the file's presence alone does not prove this picture was written.
    // The file replaced is let go by the run, off the thread that names the
    // outputs in order.
    if (imaging::Status committed = imaging::Commit(p.pending, outputPath, true); !committed) {
        result.failed = FailedStep::Write;
        result.reason = std::move(committed.message);
        return;
    }
    // One look at the output gives both its presence and its size.
    const std::optional<platform::FileInfo> written = platform::StatPath(outputPath);
    if (!written || written->folder) {
        result.failed = FailedStep::Write;
        result.reason = "no file at the output path after the rename";
        return;
    }
    if (p.sourceTime) {
        platform::SetFileDate(outputPath, platform::FileTime::Creation, *p.sourceTime);
        platform::SetFileDate(outputPath, platform::FileTime::LastWrite, *p.sourceTime);
    }
    result.failed = FailedStep::None;
    result.reason.clear();
    result.outputPath = outputPath;
    result.fileSize = written->regular ? written->size : 0;
}

}  // namespace

std::string TerminalSafe(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        // The length of a well-formed UTF-8 sequence starting here; 0: none.
        std::size_t length = 0;
        if (c >= 0x20 && c < 0x7F) {
            length = 1;
        } else if (c >= 0xC2 && c <= 0xF4) {
            length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (i + length > name.size()) length = 0;
            for (std::size_t k = 1; k < length; ++k)
                if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) length = 0;
            const auto c1 = length ? static_cast<unsigned char>(name[i + 1]) : 0;
            // Overlong, surrogate and out-of-range forms.
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
                (c == 0xF4 && c1 > 0x8F))
                length = 0;
            // A C1 control (U+0080..U+009F, CSI among them) is one character.
            if (length == 2 && c == 0xC2 && c1 < 0xA0) {
                shown += '?';
                i += 2;
                continue;
            }
        }
        if (length == 0) {
            shown += '?';
            ++i;
        } else {
            shown.append(name.substr(i, length));
            i += length;
        }
    }
    return shown;
}

std::string ResultText(const PictureResult& r, bool terminal) {
    const auto name = [terminal](std::string_view text) {
        return terminal ? TerminalSafe(text) : std::string(text);
    };
    const std::string sourceName = NamePart(r.sourcePath);
    switch (r.failed) {
        case FailedStep::None:
            return name(r.outputPath) + "\tOK!";
        case FailedStep::Missing:
            return name(r.sourcePath) + "does not Exist!";
        case FailedStep::Type:
            return name(platform::UpperAscii(ExtensionOf(sourceName))) +
                   " files are not supported ...";
        case FailedStep::Read:
            return "Error reading " + name(sourceName) + " ...";
        case FailedStep::Cut:
            return "Error cutting pictures ...";
        case FailedStep::Resize:
            return "Error resizing pictuers ...";
        case FailedStep::TextWatermark:
            return "Error adding text watermarking ...";
        case FailedStep::ImageWatermark:
            return "Error adding image watermarking ...";
        case FailedStep::Write:
            break;
    }
    return "Error on writing file ...";
}

settings::Settings FixedFilter(const settings::Settings& s) {
    settings::Settings fixed = s;
    FixFilter(fixed);
    return fixed;
}

void PreparePicture(const Run& run, const settings::Settings& s, picture::PictureContext& context,
                    const std::string& sourcePath, const std::string& destFolder,
                    PreparedPicture& out) {
    out = PreparedPicture{};
    out.result.sourcePath = sourcePath;
    if (!platform::FileExists(sourcePath)) {
        Fail(out, FailedStep::Missing, "no file at this path");
        return;
    }
    out.sourceFound = true;
    std::string unexpected = "a failure no step reported";
    try {
        out.encoded = PrepareLoaded(run, s, context, sourcePath, destFolder, out);
        return;
    } catch (const std::exception& e) {
        unexpected = e.what();
    } catch (...) {
    }
    out.encoded = false;
    out.pending.Discard();
    Fail(out, FailedStep::Write, std::move(unexpected));
}

uint64_t PictureCost(const Run& run, const std::string& path) {
    const settings::Settings& s = run.Settings;
    imaging::PictureWork work;
    work.output = OutputFileType(s.OutputFormat);
    // The outputs whose settings change no colour depth, which would make a
    // second picture.
    const bool plainOutput = work.output == imaging::FileType::Jpeg ||
                             work.output == imaging::FileType::Png ||
                             work.output == imaging::FileType::Tiff;
    work.fullSizeOnly = plainOutput && !run.SourceLoader && !s.ResizeChecked && !s.WatermarkChecked;
    work.autoRotate = s.AutoRotate;
    work.removeExif = s.RemoveExif;
    return imaging::EstimateLoadCost(path, work);
}

PictureResult FinishPicture(Run& run, PreparedPicture& prepared, std::size_t listIndex) {
    if (prepared.sourceFound) FixFilter(run.Settings);
    PictureResult result = prepared.result;
    try {
        FinishNamed(run, prepared, listIndex, result);
        if (result.processed()) return result;
    } catch (const std::exception& e) {
        result.failed = FailedStep::Write;
        result.reason = e.what();
    } catch (...) {
        result.failed = FailedStep::Write;
        result.reason = "a failure no step reported";
    }
    prepared.pending.Discard();
    return result;
}

PictureResult ProcessPicture(Run& run, picture::PictureContext& context,
                             const std::string& sourcePath, const std::string& destFolder) {
    PreparedPicture prepared;
    PreparePicture(run, FixedFilter(run.Settings), context, sourcePath, destFolder, prepared);
    return FinishPicture(run, prepared, 0);
}

}  // namespace dorvane::driver
