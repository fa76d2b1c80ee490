/*
 * Checks the core of the imaging library from end to end: type names and extensions, recognition
 * of a file from its bytes, Load and Save, conversion to Bgr24, and clipping on a canvas.
 * Byte-string helpers build fake headers for the sniffing tests, while the file tests write a
 * generated picture into a TempDir, read it back and compare pixels or folder contents. Failure is
 * tested as closely as success: a failed Load must empty the picture, and a failed Save must leave
 * the folder as it was. Two tests change state of the whole process, the file size limit and the
 * umask, and restore it before they judge the result.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imaging/canvas.h"
#include "imaging/codecs/table.h"
#include "imaging/imaging.h"

using namespace dorvane::imaging;
namespace codecs = dorvane::imaging::codecs;
namespace fs = std::filesystem;

namespace {

// A plain literal ends at its first NUL, so signatures that contain one are passed as a pointer
// and a length, as in Bytes({"II*\0", 4}).
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Only ever lengthens: a 4-byte signature becomes 256 bytes with a zero tail, and input already
// longer than size keeps its length. The tail lets a test reach far offsets and keeps shortness
// from being the reason for a refusal.
std::vector<uint8_t> Padded(std::vector<uint8_t> v, std::size_t size = 256) {
    v.resize(std::max(v.size(), size), 0);
    return v;
}

// A folder of its own for each test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("dorvane-imaging-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    // The error_code overload is used because an exception leaving a destructor would end the
    // whole test run.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Pass relative names only: joining an absolute one would replace path_ and lead out of the
    // folder.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Lists one level, including folders and names that start with a dot, so a stray temporary
    // shows up as an extra entry when a test compares the whole set.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.insert(e.path().filename());
        return names;
    }

  private:
    fs::path path_;
};

// The stream is a temporary that dies at the end of the statement, so the data is flushed and the
// file closed before the caller goes on. An existing file is truncated, and an empty vector gives
// an empty file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Stream buffer iterators take the bytes raw, without skipping whitespace. A file that cannot be
// opened reads as an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Here x counts bytes, not pixels, and each byte is x * 10 + y modulo 256. Row 1 starts 1, 11, 21,
// so swapped channels, shifted columns and flipped rows all change the bytes a test compares.
Picture SmallPicture(int w = 4, int h = 3) {
    Picture p;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a Picture.
    EXPECT_TRUE(p.bitmap.Allocate(w, h, PixelFormat::Bgr24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x) p.bitmap.row(y)[x] = static_cast<uint8_t>(x * 10 + y);
    return p;
}

TEST(Types, NamesAndExtensions) {
    EXPECT_EQ(TypeName(FileType::Jpeg), "JPEG Bitmap");
    EXPECT_EQ(TypeName(FileType::Pnm), "Portable Pixmap, GrayMap, BitMap");
    EXPECT_EQ(TypeName(FileType::Ps), "PostScript Level 2");
    EXPECT_EQ(TypeName(FileType::Pdf), "Adobe PDF");
    EXPECT_EQ(TypeName(FileType::Unknown), "");

    struct Case {
        const char* ext;
        FileType type;
    };
    // Case and one leading dot must not matter, and the whole extension has to match: "jp" and
    // "jpgx" fail although "jpg" is known. "ps" and "pdf" name real types but give Unknown, since
    // this lookup is for reading.
    const Case cases[] = {
        {"jpg", FileType::Jpeg},    {".JPG", FileType::Jpeg},    {"Jif", FileType::Jpeg},
        {".tiff", FileType::Tiff},  {"g3f", FileType::Tiff},     {"rle", FileType::Bmp},
        {"DIB", FileType::Bmp},     {"targa", FileType::Tga},    {".pix", FileType::Tga},
        {"pbm", FileType::Pnm},     {"wbmp", FileType::Wbmp},    {"j2c", FileType::J2k},
        {"cr2", FileType::Raw},     {".SR2", FileType::Raw},     {"all", FileType::All},
        {"ps", FileType::Unknown},  {".EPS", FileType::Unknown}, {"pdf", FileType::Unknown},
        {"xyz", FileType::Unknown}, {"", FileType::Unknown},     {".", FileType::Unknown},
        {"jp", FileType::Unknown},  {"jpgx", FileType::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadableTypeForExtension(c.ext), c.type) << c.ext;
}

// insert().second is false for a repeated type, and comparing addresses proves that FindCodec
// returns the entry of this very table, not a copy or another row.
TEST(Types, TableHasEveryTypeOnce) {
    std::size_t n = 0;
    const codecs::CodecEntry* table = codecs::CodecTable(n);
    std::set<FileType> seen;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(seen.insert(table[i].type).second) << table[i].name;
        EXPECT_EQ(codecs::FindCodec(table[i].type), &table[i]);
    }
    // Compares a count with the number behind Jxl, which works while Unknown is 0 and Jxl ends an
    // unbroken run of values. A type added after Jxl means changing this line.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(FileType::Jxl));  // all but Unknown
    // A null write marks a type that cannot be saved. Ps still needs its own entry, or the next
    // check would dereference null.
    EXPECT_NE(codecs::FindCodec(FileType::Bmp)->write, nullptr);
    EXPECT_EQ(codecs::FindCodec(FileType::Ps)->write, nullptr);
}

TEST(Sniffing, SignaturesByContent) {
    std::vector<uint8_t> emf = Padded({1, 0, 0, 0, 108, 0, 0, 0});
    // An EMF is told by this mark at offset 40, which exists only because the buffer was padded
    // first. Four bytes are copied, without the literal's NUL.
    std::memcpy(&emf[40], " EMF", 4);
    // TGA has no signature at the start, so the header must be plausible as a whole: image type 2
    // at byte 2, width 4 at byte 12, height 3 at byte 14 and 24 bits per pixel at byte 16.
    std::vector<uint8_t> tga = Padded({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0});
    // Byte 10 holds the offset of the pixels and byte 14 the size of the info header: 14 + 40 =
    // 54, so the two agree.
    std::vector<uint8_t> bmp = Padded({'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        FileType type;
    };
    // The Unknown cases near the end are near misses, with a right signature but a wrong version
    // or digit. "GIF8" alone is left unpadded, so that its length is what gets tested.
    const std::vector<Case> cases = {
        {"tiff II", Padded(Bytes({"II*\0", 4})), FileType::Tiff},
        {"tiff MM", Padded(Bytes({"MM\0*", 4})), FileType::Tiff},
        {"jpeg", Padded({0xFF, 0xD8, 0xFF, 0xE0}), FileType::Jpeg},
        {"png", Padded({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}), FileType::Png},
        {"gif87", Padded(Bytes("GIF87a")), FileType::Gif},
        {"gif89", Padded(Bytes("GIF89a")), FileType::Gif},
        {"pcx", Padded({0x0A, 5, 1, 8}), FileType::Pcx},
        {"bmp", bmp, FileType::Bmp},
        {"ico", Padded({0, 0, 1, 0, 1, 0}), FileType::Ico},
        {"cur", Padded({0, 0, 2, 0, 1, 0}), FileType::Cur},
        {"wmf placeable", Padded({0xD7, 0xCD, 0xC6, 0x9A}), FileType::Wmf},
        {"wmf plain", Padded({1, 0, 9, 0, 0, 3}), FileType::Wmf},
        {"emf", emf, FileType::Emf},
        {"pnm", Padded(Bytes("P6\n4 4\n255\n")), FileType::Pnm},
        {"pbm", Padded(Bytes("P1 # comment")), FileType::Pnm},
        {"jp2", Padded(Bytes({"\0\0\0\x0CjP  \r\n\x87\n", 12})), FileType::Jp2},
        {"j2k", Padded({0xFF, 0x4F, 0xFF, 0x51}), FileType::J2k},
        {"dcx", Padded({0xB1, 0x68, 0xDE, 0x3A}), FileType::Dcx},
        {"psd", Padded({'8', 'B', 'P', 'S', 0, 1}), FileType::Psd},
        {"crw", Padded(Bytes({"II\x1A\0\0\0HEAPCCDR", 14})), FileType::Raw},
        {"orf", Padded(Bytes("IIRO")), FileType::Raw},
        {"raf", Padded(Bytes("FUJIFILMCCD-RAW")), FileType::Raw},
        {"mrw", Padded(Bytes({"\0MRM", 4})), FileType::Raw},
        {"x3f", Padded(Bytes("FOVb")), FileType::Raw},
        {"tga header", tga, FileType::Tga},
        {"text", Padded(Bytes("hello, world")), FileType::Unknown},
        {"zeros", Padded({}), FileType::Unknown},
        {"pcx bad version", Padded({0x0A, 9, 1, 8}), FileType::Unknown},
        {"pnm P7", Padded(Bytes("P7\n")), FileType::Unknown},
        {"psd bad version", Padded({'8', 'B', 'P', 'S', 0, 7}), FileType::Unknown},
        {"too short gif", Bytes("GIF8"), FileType::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SniffType(c.bytes.data(), c.bytes.size()), c.type) << c.name;
    EXPECT_EQ(SniffType(nullptr, 0), FileType::Unknown);
}

// Fixes the order of precedence: a strong signature wins over the name, the name wins over a
// header that is merely plausible, and such a header counts only when the name settles nothing.
TEST(Sniffing, ContentBeatsExtensionWhichBeatsWeakHeaders) {
    const std::vector<uint8_t> tiff = Padded(Bytes({"II*\0", 4}));
    const std::vector<uint8_t> gif = Padded(Bytes("GIF89a"));
    const std::vector<uint8_t> tga =
        Padded({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0});
    const std::vector<uint8_t> nothing = Padded(Bytes("no magic here"));
    struct Case {
        const std::vector<uint8_t>* bytes;
        const char* ext;
        FileType type;
    };
    // The tga rows show the weak case: "wbmp" overrides the header, while an empty extension or
    // "ps", which is not readable, leaves the decision to the content.
    const Case cases[] = {
        {&gif, "bmp", FileType::Gif},
        {&tiff, "tif", FileType::Tiff},
        {&tiff, "NEF", FileType::Raw},  // raws built on TIFF take their name's word
        {&tiff, "cr2", FileType::Raw},
        {&tiff, "jpg", FileType::Tiff},
        {&nothing, "wbmp", FileType::Wbmp},
        {&nothing, "iev", FileType::Iev},
        {&nothing, "png", FileType::Png},  // the reader then refuses it
        {&nothing, "xyz", FileType::Unknown},
        {&tga, "wbmp", FileType::Wbmp},
        {&tga, "", FileType::Tga},
        {&tga, "ps", FileType::Tga},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codecs::Recognise(c.bytes->data(), c.bytes->size(), c.ext), c.type) << c.ext;
}

TEST(Load, BmpByContentWhateverTheName) {
    TempDir dir;
    Picture src = SmallPicture();
    // BMP stores whole pixels per metre: 200 dpi becomes 7874, which converts back to 199.9996.
    // The reader has to round, as cutting off the fraction would give 199.
    src.bitmap.dpiX = src.bitmap.dpiY = 200;
    ASSERT_TRUE(Save(src, dir / "a.bmp").ok);
    fs::copy_file(dir / "a.bmp", dir / "a.png");

    for (const char* name : {"a.bmp", "a.png"}) {
        Picture p;
        // Left over from a previous picture: the load must not keep any of it.
        p.params.jpegQuality = 33;
        p.params.pngLevel = 1;
        p.params.tiffCompression = 5;
        p.metadata.comments = {"old"};
        p.metadata.exif = {1, 2, 3};
        Status s = Load(dir / name, p);
        ASSERT_TRUE(s.ok) << name << ": " << s.message;
        EXPECT_EQ(p.loadedType, FileType::Bmp);
        EXPECT_EQ(p.bitmap.width(), 4);
        EXPECT_EQ(p.bitmap.dpiX, 200);
        EXPECT_EQ(0, std::memcmp(p.bitmap.row(2), src.bitmap.row(2), 12));
        // These three are the defaults a load must bring back; the values set above differ from
        // them on purpose.
        EXPECT_EQ(p.params.jpegQuality, 80);
        EXPECT_EQ(p.params.pngLevel, 6);
        EXPECT_EQ(p.params.tiffCompression, 0);
        EXPECT_TRUE(p.metadata.empty());
    }
}

// A PNG named .bmp is a PNG; saving it under .bmp then writes a bitmap.
TEST(Load, PngNamedBmpLoadsAsPngAndSavesAsNamed) {
    TempDir dir;
    Picture src = SmallPicture(5, 2);
    ASSERT_TRUE(Save(src, dir / "real.png").ok);
    fs::rename(dir / "real.png", dir / "fake.bmp");
    Picture p;
    ASSERT_TRUE(Load(dir / "fake.bmp", p).ok);
    EXPECT_EQ(p.loadedType, FileType::Png);
    ASSERT_EQ(p.bitmap.format(), PixelFormat::Bgr24);
    EXPECT_EQ(0, std::memcmp(p.bitmap.row(1), src.bitmap.row(1), 15));

    // Only the last extension may choose the writer, neither the ".jpg" before it nor the type the
    // picture was loaded as.
    ASSERT_TRUE(Save(p, dir / "out.jpg.bmp").ok);
    const std::vector<uint8_t> written = ReadFile(dir / "out.jpg.bmp");
    EXPECT_EQ(SniffType(written.data(), written.size()), FileType::Bmp);
}

TEST(Load, FailuresLeaveAnEmptyPicture) {
    TempDir dir;
    WriteFile(dir / "t.tif", Padded(Bytes({"II*\0", 4})));  // known, cannot be decoded
    WriteFile(dir / "x.wbmp", Padded(Bytes("whatever")));   // ditto, by extension
    WriteFile(dir / "n.xyz", Padded(Bytes("whatever")));    // unrecognised
    WriteFile(dir / "e.bmp", {});                           // empty
    WriteFile(dir / "bad.bmp", Padded(Bytes("BM")));        // a broken bitmap
    fs::create_directory(dir / "folder.bmp");
    for (const char* name :
         {"t.tif", "x.wbmp", "n.xyz", "e.bmp", "bad.bmp", "folder.bmp", "missing.bmp"}) {
        // Starts from a filled picture, so the checks below show that the failed load cleared it
        // and not that it was empty all along.
        Picture p = SmallPicture();
        p.loadedType = FileType::Jpeg;
        p.metadata.xmp = "<x/>";
        Status s = Load(dir / name, p);
        EXPECT_FALSE(s.ok) << name;
        EXPECT_FALSE(s.message.empty()) << name;
        EXPECT_TRUE(p.bitmap.empty()) << name;
        EXPECT_EQ(p.loadedType, FileType::Unknown) << name;
        EXPECT_TRUE(p.metadata.empty()) << name;
    }
}

TEST(Save, ReplacesAnExistingFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string target = dir / "out.BMP";
    WriteFile(target, Bytes("old contents"));
    ASSERT_TRUE(Save(SmallPicture(), target).ok);
    // std::filesystem sees ".bmp" as a stem without an extension, so a Save relying on
    // path::extension() would fail here.
    ASSERT_TRUE(Save(SmallPicture(), dir / ".bmp").ok);  // a name that is all extension
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"out.BMP", ".bmp"}));
    Picture back;
    ASSERT_TRUE(Load(target, back).ok);
    EXPECT_EQ(back.bitmap.height(), 3);
}

TEST(Save, FailuresLeaveNothingBehindAndKeepTheOldFile) {
    TempDir dir;
    const std::vector<uint8_t> old = Bytes("old contents");
    WriteFile(dir / "keep.emf", old);
    WriteFile(dir / "keep.pdf", old);
    fs::create_directory(dir / "folder.bmp");
    struct Case {
        std::string path;
        const char* why;
    };
    const Case cases[] = {
        {dir / "missing/out.bmp", "folder missing"},
        {dir / "folder.bmp", "a folder in the way"},
        {dir / "keep.emf", "a type without a writer"},
        {dir / "keep.pdf", "write-only type without a writer"},
        {dir / "out.xyz", "unknown extension"},
        {dir / "noext", "no extension"},
    };
    for (const Case& c : cases) EXPECT_FALSE(Save(SmallPicture(), c.path).ok) << c.why;
    EXPECT_FALSE(Save(Picture{}, dir / "empty.bmp").ok);
    // Comparing the full set covers both the refused targets, such as out.xyz and empty.bmp, and
    // any temporary left beside them.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"folder.bmp", "keep.emf", "keep.pdf"}));
    EXPECT_EQ(ReadFile(dir / "keep.emf"), old);
    // A rename or copy aimed at a folder could drop the file inside it, which the listing above
    // would not show.
    EXPECT_TRUE(fs::is_empty(dir / "folder.bmp"));
}

// A writer that fails half-way (here: the file size limit is reached) must
// not destroy the previous file nor leave its temporary behind.
TEST(Save, WriteErrorKeepsTheOldFile) {
    TempDir dir;
    const std::string target = dir / "big.bmp";
    const std::vector<uint8_t> old = Bytes("old contents");
    WriteFile(target, old);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ kills the process when the limit is passed. Ignored, it lets the write
    // fail with an error that Save can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered; raising a hard limit again would need privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 200 x 200 pixels of 3 bytes make 120000 bytes, far beyond 4096, so the error comes after
    // writing has begun.
    const Status s = Save(SmallPicture(200, 200), target);
    // Restored before any check, since the limit would also hit files that the test runner itself
    // writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(s.ok);
    EXPECT_EQ(ReadFile(target), old);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"big.bmp"});
}

// A new file asks for 0666, and umask 027 takes away group write and everything for others,
// leaving 0640. A temporary created as 0600 and simply renamed would fail here.
TEST(Save, NewFilesHonourTheUmask) {
    TempDir dir;
    const mode_t previous = umask(027);
    const Status s = Save(SmallPicture(), dir / "perm.bmp");
    umask(previous);
    ASSERT_TRUE(s.ok);
    struct stat st {};
    ASSERT_EQ(stat((dir / "perm.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Convert, PaletteAndBilevelExpandWithAlphaAndResolution) {
    Bitmap bw;
    ASSERT_TRUE(bw.Allocate(10, 1, PixelFormat::Bw1));
    // Palette entries are red, green, blue, while pixels are stored blue first. A clear bit picks
    // entry 0, red, and so gives the bytes 0, 0, 255.
    bw.palette() = {{255, 0, 0}, {0, 0, 255}};
    // The highest bit is the leftmost pixel. 0x40 in the second byte is its second bit, hence
    // pixel 8 + 1 = 9.
    bw.row(0)[0] = 0x81;  // pixels 0 and 7 set
    bw.row(0)[1] = 0x40;  // pixel 9 set
    bw.dpiX = 300;
    ASSERT_TRUE(ConvertToBgr24(bw));
    ASSERT_EQ(bw.format(), PixelFormat::Bgr24);
    EXPECT_EQ(bw.dpiX, 300);
    const int set[] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    for (int x = 0; x < 10; ++x) {
        const uint8_t* p = bw.row(0) + 3 * x;
        EXPECT_EQ(p[0], set[x] ? 255 : 0) << x;  // blue
        EXPECT_EQ(p[2], set[x] ? 0 : 255) << x;  // red
    }

    Bitmap pal;
    ASSERT_TRUE(pal.Allocate(3, 2, PixelFormat::Pal8));
    pal.palette() = {{1, 2, 3}, {4, 5, 6}};
    const uint8_t idx[2][3] = {{0, 1, 7}, {1, 1, 0}};  // 7: past the palette, black
    for (int y = 0; y < 2; ++y) std::memcpy(pal.row(y), idx[y], 3);
    // Fills the plane with 9; one sample is then changed, so the checks can tell a kept plane from
    // one that was made anew.
    ASSERT_TRUE(pal.AllocateAlpha(9));
    pal.alphaRow(1)[2] = 77;
    ASSERT_TRUE(ConvertToBgr24(pal));
    EXPECT_EQ((std::vector<uint8_t>(pal.row(0), pal.row(0) + 9)),
              (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 0, 0, 0}));
    EXPECT_EQ((std::vector<uint8_t>(pal.row(1), pal.row(1) + 9)),
              (std::vector<uint8_t>{6, 5, 4, 6, 5, 4, 3, 2, 1}));
    ASSERT_TRUE(pal.hasAlpha());
    EXPECT_EQ(pal.alphaRow(0)[0], 9);
    EXPECT_EQ(pal.alphaRow(1)[2], 77);
}

// The canvas never writes outside its view: the bitmap below carries a
// guard band around the view, which must stay as it was.
TEST(CanvasClip, FillDrawAndStretchStayInside) {
    const int W = 10, H = 8, guard = 2;
    Bitmap big;
    ASSERT_TRUE(big.Allocate(W + 2 * guard, H + 2 * guard, PixelFormat::Bgr24));
    for (int y = 0; y < big.height(); ++y) std::memset(big.row(y), 0x11, big.stride());
    BitmapView view = big.view();
    // Only the start and the size are changed; the rest of big.view() stays, so rows of the small
    // view still step through the 14 x 12 bitmap. Anything painted too far left, right, up or down
    // lands in the guard band, not outside the allocation.
    view.data = big.row(guard) + 3 * guard;
    view.width = W;
    view.height = H;
    Canvas canvas(view);

    EXPECT_EQ(canvas.Clip({-5, -5, 3, 20}).width(), 3);
    EXPECT_EQ(canvas.Clip({-5, -5, 3, 20}).height(), H);
    // A rectangle wholly outside must come out with width 0, not a negative one.
    EXPECT_EQ(canvas.Clip({20, 20, 30, 30}).width(), 0);

    canvas.brushColor = 0x000000FF;  // red
    // Right and bottom are exclusive, so just the pixels 0 and 1 in each direction turn red.
    canvas.FillRect({-3, -3, 2, 2});
    Bitmap src;
    ASSERT_TRUE(src.Allocate(4, 4, PixelFormat::Bgr24));
    for (int y = 0; y < 4; ++y) std::memset(src.row(y), 0x77, src.stride());
    // Placed at (8, 7), the 4 x 4 source shows only 2 columns and 1 row.
    canvas.Draw(W - 2, H - 1, src.view());
    // A 23 x 34 target of which columns 0 to 2 and rows 6 to 7 are visible. The source is one flat
    // value, so the result does not depend on how scaling picks its samples.
    canvas.StretchDraw({-20, 6, 3, 40}, src.view());
    canvas.brushStyle = BrushStyle::Clear;
    canvas.FillRect({0, 0, W, H});  // a clear brush paints nothing

    for (int y = 0; y < big.height(); ++y)
        for (int x = 0; x < big.width(); ++x) {
            const uint8_t* p = big.row(y) + 3 * x;
            const int vx = x - guard, vy = y - guard;
            const bool inside = vx >= 0 && vx < W && vy >= 0 && vy < H;
            uint8_t want[3] = {0x11, 0x11, 0x11};
            // Rebuilds the expected pixel from the three painted areas. They do not overlap, so
            // the order of these tests does not matter; outside the view the guard value 0x11 must
            // remain.
            if (inside && vx < 2 && vy < 2) want[0] = 0, want[1] = 0, want[2] = 0xFF;
            if (inside && vx >= W - 2 && vy >= H - 1) std::memset(want, 0x77, 3);
            if (inside && vx < 3 && vy >= 6) std::memset(want, 0x77, 3);
            ASSERT_EQ(p[0], want[0]) << vx << "," << vy;
            ASSERT_EQ(p[1], want[1]) << vx << "," << vy;
            ASSERT_EQ(p[2], want[2]) << vx << "," << vy;
        }
}

}  // namespace
