#include <exception>
#include <utility>

#include "driver/naming.h"
#include "driver/output_format.h"
#include "driver/run.h"
#include "imaging/photo.h"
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
    auto dot = name.rfind('.');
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
// then the decode at the reduction chosen from it.
bool LoadSource(const std::string& path, const ReductionChoice& reductionFor,
                imaging::Picture& picture) {
    imaging::SourceFile source;
    if (!imaging::OpenSource(path, source)) return false;
    imaging::ReadOptions options;
    const imaging::FormatInfo* format = imaging::FindFormat(source.type());
    if (format && format->Has(imaging::FormatInfo::kReducedDecode))
        if (const auto header = imaging::ReadHeader(source))
            options.reduction = reductionFor(*header);
    return static_cast<bool>(imaging::Decode(source, options, picture));
}

// The steps after the checks; any exception escaping them is the guard's.
// The output name is left to FinishPicture: it depends on the counter, which
// depends on how many earlier pictures loaded, and nothing before the save
// reads it.
bool PrepareLoaded(const Run& run, const settings::Settings& s, picture::PictureContext& context,
                   const std::string& sourcePath, const std::string& destFolder,
                   PreparedPicture& out, std::string& resultText) {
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

    if (!imaging::IsReadableExtension(sourceExt)) {
        resultText = platform::UpperAscii(sourceExt) + " files are not supported ...";
        return false;
    }

    picture.colorTransforms = run.Colors.get();
    // A picture that is only going to be shrunk is decoded smaller where the
    // reader can; the resize still works from its full size.
    const ReductionChoice reductionFor = [&s](const imaging::PictureHeader& h) {
        const bool turned = s.AutoRotate && h.orientation >= 5;
        return picture::ResizeReduction(s, static_cast<int32_t>(h.width),
                                        static_cast<int32_t>(h.height), turned);
    };
    const bool loaded = run.SourceLoader ? run.SourceLoader(sourcePath, reductionFor, picture)
                                         : LoadSource(sourcePath, reductionFor, picture);
    if (!loaded) {
        resultText = "Error reading " + sourceName + " ...";
        return false;
    }
    if (s.AutoRotate) UprightPhoto(picture);
    // A profile that will not reach the output would leave its pixels to be
    // shown as sRGB: they are converted to sRGB instead, to look as they did.
    if (s.RemoveExif || !CarriesProfile(outputType)) imaging::ConvertToSrgb(picture, *run.Colors);
    if (s.RemoveExif) picture.metadata.Clear();

    std::string relative;
    if (platform::FolderExists(run.SourceFolder)) {
        const std::string folder = FolderPart(sourcePath);
        if (folder.size() > run.SourceFolder.size())
            relative = folder.substr(run.SourceFolder.size());
    }
    if (!platform::FolderExists(destFolder + relative))
        platform::ForceFolders(destFolder, relative);
    out.outputFolder = destFolder + relative;
    out.loaded = true;

    const bool sameType = outputType == picture.loadedType;
    if (sameType) outputExt = sourceExt;
    if (s.ChangeCase == 0) outputExt = platform::UpperAscii(outputExt);
    if (s.ChangeCase == 1) outputExt = platform::LowerAscii(outputExt);
    out.outputExt = outputExt;

    if (s.ResizeChecked) {
        if (s.RsMode == 0) {
            if (!picture::CutPicture(picture.bitmap, s.RsWidth, s.RsHeight, s.RsAlign,
                                     s.RsValign)) {
                resultText = "Error cutting pictures ...";
                return false;
            }
        } else if (!picture::ResizePicture(
                       picture.bitmap, s.RsWidth, s.RsHeight, s.RsType, s.Filter, s.FillColor, s,
                       {picture.fullWidth, picture.fullHeight, picture.reduction})) {
            resultText = "Error resizing pictuers ...";
            return false;
        }
    }

    if (s.WatermarkChecked) {
        if (s.WmType == 0) {
            if (!picture::AddTextWatermark(context, s)) {
                resultText = "Error adding text watermarking ...";
                return false;
            }
        } else if (run.Watermark && !run.Watermark->image.empty()) {
            if (!picture::AddImageWatermark(context, *run.Watermark, s)) {
                resultText = "Error adding image watermarking ...";
                return false;
            }
        }
    }

    if (!(sameType && s.KeepQuality) && !ApplyOutputFormat(picture, s)) {
        resultText = "Error on writing file ...";
        return false;
    }

    // Written beside where the output goes: the extension, which selects the
    // writer, is the one the final name gets too.
    const std::string provisional = out.outputFolder + ReplaceExtension(sourceName, outputExt);
    picture.params.pngThreads = run.PngThreads;  // same bytes whatever the count
    if (!imaging::EncodeToTemp(picture, provisional, out.pending)) {
        resultText = "Error on writing file ...";
        return false;
    }
    return true;
}

bool FinishNamed(Run& run, PreparedPicture& p, std::size_t listIndex, std::string& resultText) {
    settings::Settings& s = run.Settings;
    if (!p.loaded) {
        resultText = p.resultText;
        return false;
    }

    std::string outputName = p.sourceName;
    if (s.RenameChecked) {
        // A shard cannot know how many earlier pictures of other shards
        // loaded, so its counter is the place in the full listing.
        const int32_t counter = run.Shard ? static_cast<int32_t>(static_cast<uint32_t>(s.StartNo) +
                                                                 static_cast<uint32_t>(listIndex))
                                          : s.StartNo;
        outputName = ApplyRenameMask(s.RnMask, outputName, counter);
        if (!run.Shard) s.StartNo = static_cast<int32_t>(static_cast<uint32_t>(s.StartNo) + 1u);
    }
    if (!p.encoded) {
        resultText = p.resultText;
        return false;
    }

    outputName = ReplaceExtension(outputName, p.outputExt);
    const std::string outputPath = p.outputFolder + outputName;

    // A commit that failed leaves an older file of the same name in place,
    // so the file's presence alone does not prove this picture was written.
    if (!imaging::Commit(p.pending, outputPath) || !platform::FileExists(outputPath)) {
        resultText = "Error on writing file ...";
        return false;
    }
    if (p.sourceTime) {
        platform::SetFileDate(outputPath, platform::FileTime::Creation, *p.sourceTime);
        platform::SetFileDate(outputPath, platform::FileTime::LastWrite, *p.sourceTime);
    }
    resultText = outputPath + "\tOK!";
    return true;
}

}  // namespace

settings::Settings FixedFilter(const settings::Settings& s) {
    settings::Settings fixed = s;
    if (fixed.Filter >= -12 && fixed.Filter <= -1) fixed.Filter = 0;
    return fixed;
}

void PreparePicture(const Run& run, const settings::Settings& s, picture::PictureContext& context,
                    const std::string& sourcePath, const std::string& destFolder,
                    PreparedPicture& out) {
    out = PreparedPicture{};
    if (!platform::FileExists(sourcePath)) {
        out.resultText = sourcePath + "does not Exist!";
        return;
    }
    out.sourceFound = true;
    try {
        out.encoded = PrepareLoaded(run, s, context, sourcePath, destFolder, out, out.resultText);
        return;
    } catch (const std::exception&) {
    } catch (...) {
    }
    out.encoded = false;
    out.pending.Discard();
    out.resultText = "Error on writing file ...";
}

bool FinishPicture(Run& run, PreparedPicture& prepared, std::size_t listIndex,
                   std::string& resultText) {
    if (prepared.sourceFound && run.Settings.Filter >= -12 && run.Settings.Filter <= -1)
        run.Settings.Filter = 0;
    try {
        if (FinishNamed(run, prepared, listIndex, resultText)) return true;
    } catch (const std::exception&) {
        resultText = "Error on writing file ...";
    } catch (...) {
        resultText = "Error on writing file ...";
    }
    prepared.pending.Discard();
    return false;
}

bool ProcessPicture(Run& run, picture::PictureContext& context, const std::string& sourcePath,
                    const std::string& destFolder, std::string& resultText) {
    PreparedPicture prepared;
    PreparePicture(run, FixedFilter(run.Settings), context, sourcePath, destFolder, prepared);
    return FinishPicture(run, prepared, 0, resultText);
}

}  // namespace dorvane::driver
