// The codec table against what its rows promise: each header step tells the
// size its reader decodes, for every test picture of the type; the
// capabilities of each writable row hold for a picture written and read back;
// the output choices and the README's list of readable types are the table's.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dng_test_util.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/table.h"
#include "imaging/imaging.h"
#include "imaging/photo.h"
#include "metafile_writer.h"
#include "own_test_util.h"

namespace dorvane::imaging::codecs {
namespace {

namespace fs = std::filesystem;

void PutLe(Bytes& b, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void PutBe(Bytes& b, uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A TIFF-structured EXIF block holding only the Orientation tag.
Bytes ExifWithOrientation(int orientation) {
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    PutLe(b, 1, 2);
    PutLe(b, 0x0112, 2), PutLe(b, 3, 2), PutLe(b, 1, 4), PutLe(b, orientation, 4);
    PutLe(b, 0, 4);
    return b;
}

Bytes SrgbProfile() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// An icon directory of PNG entries (as icons of Vista and later hold them).
Bytes IconFile(uint16_t kind, const std::vector<Bytes>& entries) {
    Bytes b;
    PutLe(b, 0, 2), PutLe(b, kind, 2), PutLe(b, entries.size(), 2);
    uint64_t offset = 6 + 16 * entries.size();
    for (const Bytes& e : entries) {
        PutLe(b, 0, 8);  // sizes, colours, planes, bits: 0, as many writers leave them
        PutLe(b, e.size(), 4), PutLe(b, offset, 4);
        offset += e.size();
    }
    for (const Bytes& e : entries) b = Cat(b, e);
    return b;
}

Bytes Psd(int w, int h, int channels) {
    Bytes b = {'8', 'B', 'P', 'S'};
    PutBe(b, 1, 2), PutBe(b, 0, 6), PutBe(b, channels, 2), PutBe(b, h, 4), PutBe(b, w, 4);
    PutBe(b, 8, 2), PutBe(b, 3, 2), PutBe(b, 0, 4), PutBe(b, 0, 4), PutBe(b, 0, 4), PutBe(b, 0, 2);
    b.resize(b.size() + static_cast<std::size_t>(channels) * w * h, 0x40);
    return b;
}

// The writer's bytes, or nothing when it refuses the picture.
std::optional<Bytes> TryWrite(WriteFn write, const Picture& picture) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::tmpfile(), &std::fclose);
    if (!f || !write(picture, f.get()) || std::fflush(f.get()) != 0) return std::nullopt;
    Bytes out(static_cast<std::size_t>(std::max(std::ftell(f.get()), 0L)));
    std::rewind(f.get());
    if (std::fread(out.data(), 1, out.size(), f.get()) != out.size()) return std::nullopt;
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Case {
    std::string name;  // with the extension that selects the type
    Bytes file;
};

// Test pictures of every readable row: the writers' own files in every pixel
// layout, files built by hand for the types we only read, the tree's sample
// and end-to-end pictures, and files of other makers where their tools are
// installed.
std::vector<Case> TestPictures(const ScratchDir& dir) {
    std::vector<Case> cases;
    std::size_t count = 0;
    const CodecEntry* table = CodecTable(count);
    for (std::size_t i = 0; i < count; ++i) {
        const CodecEntry& row = table[i];
        if (!row.read || !row.write) continue;
        const std::string ext(row.extensions.substr(0, row.extensions.find(';')));
        const struct {
            const char* name;
            PixelFormat format;
            int w, h;
            bool alpha;
        } layouts[] = {{"colour", PixelFormat::Bgr24, 37, 23, false},
                       {"wide", PixelFormat::Bgr24, 300, 5, false},
                       {"tall", PixelFormat::Bgr24, 3, 130, true},
                       {"palette", PixelFormat::Pal8, 37, 23, false},
                       {"bilevel", PixelFormat::Bw1, 70, 3, false}};
        for (const auto& l : layouts) {
            const Picture p = PictureOf(Pattern(l.format, l.w, l.h, l.alpha));
            if (auto file = TryWrite(row.write, p))  // else a layout the writer refuses
                cases.push_back({std::string(l.name) + "." + ext, std::move(*file)});
        }
    }
    // A photo stored sideways: the header step tells the turn the
    // reduction is chosen for.
    {
        Picture p = PictureOf(Pattern(PixelFormat::Bgr24, 40, 24));
        p.metadata.exif = ExifWithOrientation(6);
        cases.push_back({"sideways.jpg", WriteWith(WriteJpeg, p)});
    }
    const Bytes png = WriteWith(WritePng, PictureOf(Pattern(PixelFormat::Bgr24, 30, 20, true)));
    const Bytes bigPng = WriteWith(WritePng, PictureOf(Pattern(PixelFormat::Pal8, 48, 40)));
    cases.push_back({"icons.ico", IconFile(1, {png, bigPng})});
    cases.push_back({"arrow.cur", IconFile(2, {png})});
    Bytes dcx;
    PutLe(dcx, 0x3ADE68B1u, 4), PutLe(dcx, 12, 4), PutLe(dcx, 0, 4);
    cases.push_back(
        {"pages.dcx", Cat(dcx, WriteWith(WritePcx, PictureOf(Pattern(PixelFormat::Bgr24))))});
    cases.push_back({"raw.ppm", Cat(Text("P6\n# made here\n5 3\n255\n"), Bytes(45, 0x80))});
    cases.push_back({"plain.pbm", Text("P1\n3 2\n1 0 1\n0 1 0\n")});
    cases.push_back({"deep.pgm", Cat(Text("P5 4 1 65535\n"), Bytes(8, 0x10))});
    cases.push_back({"phone.wbmp", Cat(Bytes{0, 0, 0x81, 0x48, 3}, Bytes(25 * 3, 0xAA))});
    {
        // A frame of 0.1 mm units: 5292 x 2646 is 200 x 100 pixels at 96 per inch.
        testing::EmfWriter emf;
        emf.Rectangle(0, 0, 5, 5);
        cases.push_back({"drawing.emf", emf.Build(0, 0, 5292, 2646)});
        testing::WmfWriter bare;
        bare.Add(0x020C, {30, 70}).Rectangle(0, 0, 5, 5);
        cases.push_back({"bare.wmf", bare.Bare()});
    }
    cases.push_back({"rgb.psd", Psd(37, 23, 3)});
    cases.push_back({"rgba.psd", Psd(9, 7, 4)});
    for (int orientation : {1, 6}) {
        dng::DngLayout layout;
        layout.orientation = orientation;
        cases.push_back({"sensor" + std::to_string(orientation) + ".nef", dng::MakeDng(layout)});
    }
    for (const fs::path& folder : {fs::path(DORVANE_SAMPLES), fs::path(DORVANE_E2E_DATA)})
        for (const auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file() && e.path().extension() != ".md" &&
                e.path().filename() != "README")
                cases.push_back({e.path().filename().string(), ReadBytes(e.path().string())});
    if (RunQuiet("command -v opj_compress")) {
        const std::string ppm = SourcePpm(dir);
        for (const char* name : {"made.jp2", "made.j2k", "offset.j2c"}) {
            const std::string path = dir / name;
            const std::string options = std::string(name) == "offset.j2c" ? " -d 5,3" : "";
            if (RunQuiet("opj_compress -i " + ppm + " -o " + path + " -n 3" + options))
                cases.push_back({name, ReadBytes(path)});
        }
    }
    if (const std::string convert = Magick(); !convert.empty()) {
        const std::string ppm = SourcePpm(dir, true);
        for (const char* name : {"magick.tif", "magick.gif", "magick.tga", "magick.pcx",
                                 "magick.ico", "magick.psd", "magick.bmp", "magick.png"}) {
            const std::string path = dir / name;
            if (RunQuiet(convert + " " + ppm + " " + path))
                cases.push_back({name, ReadBytes(path)});
        }
    }
    // The newer formats as their reference encoders make them.
    if (const std::string convert = Magick(); !convert.empty()) {
        const std::string png = dir / "source.png";
        if (RunQuiet(convert + " " + SourcePpm(dir) + " " + png)) {
            const std::pair<const char*, std::string> made[] = {
                {"made.webp", "cwebp -quiet " + png + " -o "},
                {"made.avif", "avifenc -s 10 " + png + " "},
                {"made.heic", "heif-enc -q 50 " + png + " -o "},
                {"made.jxl", "cjxl " + png + " "},
            };
            for (const auto& [name, command] : made) {
                const std::string path = dir / name;
                if (RunQuiet(command + path)) cases.push_back({name, ReadBytes(path)});
            }
        }
    }
    return cases;
}

TEST(FormatTable, HeaderStepTellsTheDecodedSizeForEveryTestPicture) {
    ScratchDir dir;
    std::set<FileType> covered;
    for (const Case& c : TestPictures(dir)) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("case-" + c.name);
        WriteBytes(path, c.file);
        SourceFile source;
        if (!OpenSource(path, source)) continue;  // a type without a reader
        Picture p;
        if (!Decode(source, {}, p)) {
            // The sample folders hold a file or two made to fail.
            EXPECT_NE(c.name.find("garbage"), std::string::npos);
            continue;
        }
        const FormatInfo* format = FindFormat(source.type());
        ASSERT_TRUE(format);
        const auto header = ReadHeader(source);
        ASSERT_TRUE(header) << format->name;
        EXPECT_EQ(header->width, static_cast<uint32_t>(p.bitmap.width()));
        EXPECT_EQ(header->height, static_cast<uint32_t>(p.bitmap.height()));
        if (format->Has(FormatInfo::kReducedDecode)) {
            EXPECT_EQ(header->orientation,
                      p.metadata.exif.empty() ? 0 : ExifOrientation(p.metadata.exif));
        }
        // The same step reading the file at offsets, as the memory budget
        // asks it; a raw's needs the whole file.
        const auto probed = Probe(path);
        if (source.type() == FileType::Raw) {
            EXPECT_FALSE(probed);
        } else {
            ASSERT_TRUE(probed);
            EXPECT_EQ(probed->width, header->width);
            EXPECT_EQ(probed->height, header->height);
            EXPECT_EQ(probed->orientation, header->orientation);
        }
        covered.insert(source.type());
    }
    EXPECT_EQ(ReadHeader(SourceFile{}), std::nullopt);
    const bool openJpeg = RunQuiet("command -v opj_compress");
    for (const FormatInfo& f : Formats()) {
        if (!f.readable) continue;
        if (!openJpeg && (f.type == FileType::Jp2 || f.type == FileType::J2k)) continue;
        EXPECT_TRUE(covered.count(f.type)) << f.name << ": no test picture of this type";
    }
}

// Files that once broke a reader or a header step (the fuzz targets' finds):
// every row's header step reads them without harm, from memory and from the
// file as the memory budget reads it.
TEST(FormatTable, HeaderStepsReadEveryCrasherSafely) {
    std::size_t count = 0;
    const CodecEntry* table = CodecTable(count);
    int seen = 0;
    for (const auto& e : fs::directory_iterator(DORVANE_CRASHERS)) {
        SCOPED_TRACE(e.path().string());
        const Bytes bytes = ReadBytes(e.path().string());
        for (std::size_t i = 0; i < count; ++i) {
            PictureHeader header;
            if (HeaderFromMemory(table[i].header, bytes.data(), bytes.size(), header)) {
                EXPECT_GT(uint64_t{header.width} * header.height, 0u);
            }
        }
        Probe(e.path().string());
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

// The reduced decodes replay the crashers as their fuzz targets read them,
// the reduction taken from the last byte: each ends in a status.
TEST(FormatTable, ReducedDecodesEndEveryCrasherInAStatus) {
    std::size_t count = 0;
    const CodecEntry* table = CodecTable(count);
    for (const auto& e : fs::directory_iterator(DORVANE_CRASHERS)) {
        SCOPED_TRACE(e.path().string());
        Bytes bytes = ReadBytes(e.path().string());
        if (bytes.empty()) continue;
        ReadOptions options;
        options.reduction = bytes.back();
        bytes.pop_back();
        for (std::size_t i = 0; i < count; ++i) {
            if (!table[i].read || !(table[i].capabilities & FormatInfo::kReducedDecode)) continue;
            Picture p;
            const Status st = table[i].read(bytes.data(), bytes.size(), p, options);
            if (st) {
                EXPECT_FALSE(p.bitmap.empty()) << table[i].name;
            } else {
                EXPECT_FALSE(st.message.empty()) << table[i].name;
            }
        }
    }
}

// The sideways JPEG's header tells its turn before any pixel is decoded.
TEST(FormatTable, JpegHeaderTellsTheOrientation) {
    Picture p = PictureOf(Pattern(PixelFormat::Bgr24, 40, 24));
    for (int orientation : {1, 3, 6, 8}) {
        p.metadata.exif = ExifWithOrientation(orientation);
        const Bytes file = WriteWith(WriteJpeg, p);
        PictureHeader header;
        ASSERT_TRUE(HeaderFromMemory(JpegHeader, file.data(), file.size(), header));
        EXPECT_EQ(header.orientation, orientation);
        EXPECT_EQ(header.width, 40u);
    }
}

// Each writable row with a reader keeps what its capabilities say, and
// nothing it says it does not keep.
TEST(FormatTable, CapabilitiesOfEveryWritableRowHold) {
    const Bytes profile = SrgbProfile();
    std::size_t count = 0;
    const CodecEntry* table = CodecTable(count);
    for (std::size_t i = 0; i < count; ++i) {
        const CodecEntry& row = table[i];
        if (!row.read || !row.write) continue;
        SCOPED_TRACE(row.name);
        const auto has = [&](uint32_t cap) { return (row.capabilities & cap) != 0; };

        Picture colour = PictureOf(Pattern(PixelFormat::Bgr24, 16, 8));
        colour.metadata.exif = ExifWithOrientation(3);
        colour.metadata.icc = profile;
        colour.metadata.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
        Picture back;
        const Bytes file = WriteWith(row.write, colour);
        ASSERT_TRUE(row.read(file.data(), file.size(), back));
        EXPECT_EQ(!back.metadata.exif.empty(), has(FormatInfo::kExif));
        EXPECT_EQ(back.metadata.icc == profile, has(FormatInfo::kIcc));
        EXPECT_EQ(back.metadata.xmp.find("xmpmeta") != std::string::npos, has(FormatInfo::kXmp));

        // Half the pixels clear, half opaque: even a one-bit transparency keeps it.
        Bitmap see = Pattern(PixelFormat::Bgr24, 16, 8, true);
        for (int y = 0; y < see.height(); ++y)
            for (int x = 0; x < see.width(); ++x) see.alphaRow(y)[x] = x < 8 ? 0 : 255;
        Picture clear;
        const Bytes alphaFile = WriteWith(row.write, PictureOf(std::move(see)));
        ASSERT_TRUE(row.read(alphaFile.data(), alphaFile.size(), clear));
        const bool keptAlpha =
            clear.bitmap.hasAlpha() && clear.bitmap.alphaRow(0)[0] == 0 &&
            clear.bitmap.alphaRow(clear.bitmap.height() - 1)[clear.bitmap.width() - 1] == 255;
        EXPECT_EQ(keptAlpha, has(FormatInfo::kAlpha));

        Picture indexed;
        const Bytes palFile = WriteWith(row.write, PictureOf(Pattern(PixelFormat::Pal8)));
        ASSERT_TRUE(row.read(palFile.data(), palFile.size(), indexed));
        EXPECT_EQ(indexed.bitmap.format() == PixelFormat::Pal8, has(FormatInfo::kPalette));
    }
}

TEST(FormatTable, ReducedDecodeRowsTakeTheWish) {
    // Every row that says it decodes reduced does so for a wish of 2, and a
    // row that does not say so decodes in full whatever it is asked.
    dng::DngLayout sensor;
    const Bytes raw = dng::MakeDng(sensor);
    const Bytes jpeg = WriteWith(WriteJpeg, PictureOf(Pattern(PixelFormat::Bgr24, 64, 48)));
    const Bytes png = WriteWith(WritePng, PictureOf(Pattern(PixelFormat::Bgr24, 64, 48)));
    const std::map<FileType, const Bytes*> files = {
        {FileType::Raw, &raw}, {FileType::Jpeg, &jpeg}, {FileType::Png, &png}};
    for (const auto& [type, file] : files) {
        const CodecEntry* row = FindCodec(type);
        ASSERT_TRUE(row && row->read);
        Picture p;
        ReadOptions options;
        options.reduction = 2;
        ASSERT_TRUE(row->read(file->data(), file->size(), p, options));
        const bool reduced = (row->capabilities & FormatInfo::kReducedDecode) != 0;
        EXPECT_EQ(p.reduction, reduced ? 2 : 1) << row->name;
        EXPECT_EQ(p.bitmap.width(), reduced ? 32 : 64) << row->name;
    }
}

// A pixel limit below the picture's size refuses it from its header, before
// the reader runs; at its size the picture decodes.
TEST(FormatTable, PixelLimitRefusesFromTheHeader) {
    ScratchDir dir;
    const std::string path = dir / "limit.png";
    WriteBytes(path, WriteWith(WritePng, PictureOf(Pattern(PixelFormat::Bgr24, 37, 23))));
    SourceFile source;
    ASSERT_TRUE(OpenSource(path, source));
    Picture p;
    ReadOptions options;
    options.maxPixels = 37 * 23 - 1;
    EXPECT_FALSE(Decode(source, options, p));
    EXPECT_TRUE(p.bitmap.empty());
    options.maxPixels = 37 * 23;
    EXPECT_TRUE(Decode(source, options, p));
    EXPECT_EQ(p.bitmap.width(), 37);
}

TEST(FormatTable, OutputChoicesAreOneWritableRowEach) {
    std::set<int32_t> values;
    for (const FormatInfo& f : Formats()) {
        if (f.outputFormat < 0) continue;
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(values.insert(f.outputFormat).second);
        EXPECT_TRUE(f.writable);
        EXPECT_EQ(FindOutputFormat(f.outputFormat), &f);
        EXPECT_FALSE(f.outputLabel.empty());
        // The output's extension selects the row's writer again.
        ASSERT_GE(f.outputExtension.size(), 2u);
        EXPECT_EQ(f.outputExtension[0], '.');
        EXPECT_EQ(FindCodecForExtension(f.outputExtension)->type, f.type);
    }
    // Numbered from 0 without a gap: OutputFormat counts through them.
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(*values.begin(), 0);
    EXPECT_EQ(*values.rbegin(), static_cast<int32_t>(values.size()) - 1);
    EXPECT_EQ(FindOutputFormat(-1), nullptr);
    EXPECT_EQ(FindOutputFormat(static_cast<int32_t>(values.size())), nullptr);
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The README's paragraph of readable types names every extension of every
// readable row, and no other: the two cannot drift apart.
TEST(FormatTable, ReadmeListsEveryReadableExtension) {
    std::ifstream in(DORVANE_README);
    ASSERT_TRUE(in) << DORVANE_README;
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::size_t start = readme.find("Readable types, by extension:");
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = readme.find("\n\n", start);
    const std::string paragraph = readme.substr(start, end - start);
    // Every word in backquotes is a list of extensions.
    std::set<std::string> listed;
    for (std::size_t at = paragraph.find('`'); at != std::string::npos;) {
        const std::size_t close = paragraph.find('`', at + 1);
        ASSERT_NE(close, std::string::npos);
        std::istringstream words(paragraph.substr(at + 1, close - at - 1));
        // Lists of extensions only, not the other code of the paragraph.
        std::vector<std::string> span;
        bool extensions = true;
        for (std::string w; words >> w;) {
            extensions = extensions && std::all_of(w.begin(), w.end(), [](unsigned char c) {
                             return std::islower(c) || std::isdigit(c);
                         });
            span.push_back(w);
        }
        if (extensions) listed.insert(span.begin(), span.end());
        at = paragraph.find('`', close + 1);
    }
    std::set<std::string> readable;
    for (const FormatInfo& f : Formats()) {
        if (!f.readable) continue;
        std::string_view list = f.extensions;
        while (!list.empty()) {
            const std::size_t cut = list.find(';');
            readable.insert(Lower(list.substr(0, cut)));
            if (cut == std::string_view::npos) break;
            list.remove_prefix(cut + 1);
        }
    }
    for (const std::string& e : readable) EXPECT_TRUE(listed.count(e)) << e << " is not listed";
    for (const std::string& e : listed) EXPECT_TRUE(readable.count(e)) << e << " is not readable";
    // The unreadable rows the paragraph says end in "Error reading".
    for (const FormatInfo& f : Formats()) {
        if (f.readable || f.outputFormat >= 0 || f.type == FileType::Ps || f.type == FileType::Pdf)
            continue;
        EXPECT_NE(paragraph.find(std::string(f.extensions)), std::string::npos) << f.name;
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
