#include <exception>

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
    if (imaging::ApplyOrientation(picture.bitmap, orientation))
        imaging::SetExifOrientation(picture.metadata.exif, 1);
}

// Output types that write the source's ICC profile along with the pixels.
bool CarriesProfile(imaging::FileType type) {
    return type == imaging::FileType::Jpeg || type == imaging::FileType::Png ||
           type == imaging::FileType::Tiff;
}

// The steps after the checks; any exception escaping them is the guard's.
bool ProcessLoaded(Run& run, picture::PictureContext& context, const std::string& sourcePath,
                   const std::string& destFolder, std::string& resultText) {
    settings::Settings& s = run.Settings;
    imaging::Picture& picture = context.picture;

    const std::string sourceName = NamePart(sourcePath);
    std::string outputExt = OutputExtension(s.OutputFormat);
    const imaging::FileType outputType = OutputFileType(s.OutputFormat);
    const std::string sourceExt = ExtensionOf(sourceName);

    std::optional<platform::DateTime> sourceTime;
    if (s.KeepDateTime) sourceTime = platform::GetFileDate(sourcePath, platform::FileTime::Creation);

    if (!imaging::IsReadableExtension(sourceExt)) {
        resultText = platform::UpperAscii(sourceExt) + " files are not supported ...";
        return false;
    }

    picture.colorTransforms = run.Colors.get();
    const bool loaded = run.SourceLoader ? run.SourceLoader(sourcePath, picture)
                                         : static_cast<bool>(imaging::Load(sourcePath, picture));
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
        if (folder.size() > run.SourceFolder.size()) relative = folder.substr(run.SourceFolder.size());
    }
    if (!platform::FolderExists(destFolder + relative)) platform::ForceFolders(destFolder, relative);

    std::string outputName = sourceName;
    if (s.RenameChecked) {
        outputName = ApplyRenameMask(s.RnMask, outputName, s.StartNo);
        ++s.StartNo;
    }

    const bool sameType = outputType == picture.loadedType;
    if (sameType) outputExt = sourceExt;
    if (s.ChangeCase == 0) outputExt = platform::UpperAscii(outputExt);
    if (s.ChangeCase == 1) outputExt = platform::LowerAscii(outputExt);
    outputName = ReplaceExtension(outputName, outputExt);
    const std::string outputPath = destFolder + relative + outputName;

    if (s.ResizeChecked) {
        if (s.RsMode == 0) {
            if (!picture::CutPicture(picture.bitmap, s.RsWidth, s.RsHeight, s.RsAlign, s.RsValign)) {
                resultText = "Error cutting pictures ...";
                return false;
            }
        } else if (!picture::ResizePicture(picture.bitmap, s.RsWidth, s.RsHeight, s.RsType,
                                           s.Filter, s.FillColor, s)) {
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

    // A save that failed leaves an older file of the same name in place, so
    // the file's presence alone does not prove this picture was written.
    if (!imaging::Save(picture, outputPath) || !platform::FileExists(outputPath)) {
        resultText = "Error on writing file ...";
        return false;
    }
    if (sourceTime) {
        platform::SetFileDate(outputPath, platform::FileTime::Creation, *sourceTime);
        platform::SetFileDate(outputPath, platform::FileTime::LastWrite, *sourceTime);
    }
    resultText = outputPath + "\tOK!";
    return true;
}

}  // namespace

bool ProcessPicture(Run& run, picture::PictureContext& context, const std::string& sourcePath,
                    const std::string& destFolder, std::string& resultText) {
    if (!platform::FileExists(sourcePath)) {
        resultText = sourcePath + "does not Exist!";
        return false;
    }
    if (run.Settings.Filter >= -12 && run.Settings.Filter <= -1) run.Settings.Filter = 0;
    try {
        return ProcessLoaded(run, context, sourcePath, destFolder, resultText);
    } catch (const std::exception&) {
    } catch (...) {
    }
    resultText = "Error on writing file ...";
    return false;
}

}  // namespace dorvane::driver
