// The PNG writer's image data: decoders other than ours read it, its row
// filters are libpng's, and the compression levels behave as zlib's do.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "codec_test_util.h"
#include "imaging/codecs/codec.h"

namespace dorvane::imaging::codecs {
namespace {

namespace fs = std::filesystem;

// ---- pictures of every layout the writer chooses ----

enum class AlphaKind { kNone, kPerIndex, kMixed };

// A recipe that Make turns into a picture; the name also labels the case in failure traces.
struct Layout {
    const char* name;
    PixelFormat format;
    int paletteSize;  // 0: the grey ramp Allocate gives
    AlphaKind alpha;
};

// RowFiltersAreLibpngsChoice picks entries 0, 1, 6 and 11 by position, so a new layout belongs at
// the end, or those indexes must move with it.
constexpr Layout kLayouts[] = {
    {"rgb", PixelFormat::Bgr24, 0, AlphaKind::kNone},
    {"rgba", PixelFormat::Bgr24, 0, AlphaKind::kMixed},
    {"black and white", PixelFormat::Bw1, 0, AlphaKind::kNone},
    {"two colours", PixelFormat::Bw1, 2, AlphaKind::kNone},
    {"two colours, alpha by index", PixelFormat::Bw1, 2, AlphaKind::kPerIndex},
    {"black and white, mixed alpha", PixelFormat::Bw1, 0, AlphaKind::kMixed},
    {"grey ramp", PixelFormat::Pal8, 0, AlphaKind::kNone},
    {"three colours", PixelFormat::Pal8, 3, AlphaKind::kNone},
    {"sixteen colours", PixelFormat::Pal8, 16, AlphaKind::kNone},
    {"two hundred colours", PixelFormat::Pal8, 200, AlphaKind::kNone},
    {"palette, alpha by index", PixelFormat::Pal8, 50, AlphaKind::kPerIndex},
    {"grey ramp, mixed alpha", PixelFormat::Pal8, 0, AlphaKind::kMixed},
    {"palette, mixed alpha", PixelFormat::Pal8, 50, AlphaKind::kMixed},
};

// At 1 bit a row of 37 pixels takes 5 bytes with 3 bits spare, at 2 bits 10 bytes with 6 spare, at
// 4 bits 19 bytes with 4 spare.
constexpr int kW = 37, kH = 23;  // odd: partial bytes at every depth

// RGBA bytes of a picture, as a decoder converting to 8-bit RGBA gives them.
Bytes Rgba(const Bitmap& bm) {
    // Rows go top to bottom with no stride padding, four bytes a pixel, so the result compares
    // byte for byte with what another decoder returns.
    Bytes out;
    const auto lut = PaletteLookup(bm);
    for (int y = 0; y < bm.height(); ++y) {
        const uint8_t* row = bm.row(y);
        for (int x = 0; x < bm.width(); ++x) {
            PaletteEntry e;
            if (bm.format() == PixelFormat::Bgr24) {
                // Bgr24 rows hold blue first, so the three bytes are taken in reverse.
                e = {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
            } else {
                // The leftmost pixel of a Bw1 byte is its top bit: x = 10 reads byte 1, shifted
                // right by 5.
                e = lut[bm.format() == PixelFormat::Bw1 ? (row[x >> 3] >> (7 - (x & 7))) & 1
                                                        : row[x]];
            }
            // A picture without an alpha plane counts as opaque.
            out.insert(out.end(),
                       {e.r, e.g, e.b, bm.hasAlpha() ? bm.alphaRow(y)[x] : uint8_t{255}});
        }
    }
    return out;
}

// The picture depends on nothing but the arguments, so two calls with the same layout and size
// give the same pixels.
Picture Make(const Layout& c, int w = kW, int h = kH) {
    Picture p;
    EXPECT_TRUE(p.bitmap.Allocate(w, h, c.format));
    auto& pal = p.bitmap.palette();
    if (c.paletteSize > 0) {
        pal.resize(static_cast<std::size_t>(c.paletteSize));
        // Reds wrap past 255 (entry 7 is 288, stored as 32), but 41 is odd, so no two of up to 256
        // entries share a red. The per-index alpha below relies on that to differ between indexes.
        for (int i = 0; i < c.paletteSize; ++i)
            pal[i] = {static_cast<uint8_t>(i * 41 + 1), static_cast<uint8_t>(200 - i),
                      static_cast<uint8_t>(i * 3)};
    }
    // Pal8 values are reduced modulo this count, so no pixel names an entry beyond the palette.
    // The ramp has 256.
    const int entries = c.format == PixelFormat::Bw1 ? 2 : c.paletteSize ? c.paletteSize : 256;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p.bitmap.row(y);
        // Bw1 pixels are ORed in below, so the row has to start at zero; this clears the padding
        // after the last pixel too.
        std::fill(row, row + p.bitmap.stride(), 0);
        for (int x = 0; x < w; ++x) {
            // At x = 10, y = 5 this is 290 + 85 + 7 = 382, which wraps to 126. The x * y term
            // keeps rows from being mere shifts of one another.
            const int v = (x * 29 + y * 17 + (x * y) / 7) % 256;
            if (c.format == PixelFormat::Bgr24) {
                row[3 * x] = static_cast<uint8_t>(v);
                row[3 * x + 1] = static_cast<uint8_t>(255 - v);
                // Wraps on purpose of the cast: v = 100 gives 700, stored as 188.
                row[3 * x + 2] = static_cast<uint8_t>(v * 7);
            } else if (c.format == PixelFormat::Pal8) {
                row[x] = static_cast<uint8_t>(v % entries);
            } else if (v % 3 == 0) {
                row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
    }
    if (c.alpha != AlphaKind::kNone) {
        EXPECT_TRUE(p.bitmap.AllocateAlpha());
        // Taken before any alpha is written, as only the red byte of each pixel is used. Pixels of
        // one index share a red and therefore an alpha, which is what kPerIndex needs: in the
        // two-colour layout reds 1 and 42 give alphas 0x5B and 0x70. kMixed instead derives alpha
        // from the position, so one index meets many alphas.
        const Bytes colours = Rgba(p.bitmap);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p.bitmap.alphaRow(y)[x] = static_cast<uint8_t>(
                    c.alpha == AlphaKind::kMixed
                        ? (x * 19 + y) % 256
                        : colours[(static_cast<std::size_t>(y) * w + x) * 4] ^ 0x5A);
    }
    return p;
}

// libpng's simplified reader, to 8-bit RGBA.
Bytes LibpngRgba(const Bytes& file, std::string& error) {
    // libpng requires a zeroed struct with its version set before the first call. On failure the
    // function returns no bytes and puts libpng's message in error, so the caller's comparison
    // fails and prints the reason.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        error = image.message;
        return {};
    }
    // Has to be set between the two read calls: PNG_IMAGE_SIZE computes the buffer from this
    // format, and the second call converts to it.
    image.format = PNG_FORMAT_RGBA;
    Bytes out(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, the same arrangement Rgba produces.
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
        error = image.message;
        return {};
    }
    return out;
}

// Runs the 13 layouts at four levels, comparing pixels and not files, so the writer is free in its
// choice of colour type and depth.
TEST(PngWrite, LibpngDecodesEveryLayoutToTheSamePixels) {
    for (int level : {0, 1, 6, 9})
        for (const Layout& c : kLayouts) {
            SCOPED_TRACE(testing::Message() << c.name << ", level " << level);
            Picture src = Make(c);
            src.params.pngLevel = level;
            std::string error;
            EXPECT_EQ(LibpngRgba(WriteWith(WritePng, src), error), Rgba(src.bitmap)) << error;
        }
}

// ---- the zlib stream ----

// Chunks of a PNG file by type, in order, with their data.
std::vector<std::pair<std::string, Bytes>> Chunks(const Bytes& png) {
    std::vector<std::pair<std::string, Bytes>> out;
    // Starts after the 8-byte signature. A chunk costs 12 bytes besides its data: length, type and
    // CRC, four each. The CRC is stepped over, not checked.
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::size_t len = std::size_t{png[pos]} << 24 | std::size_t{png[pos + 1]} << 16 |
                                std::size_t{png[pos + 2]} << 8 | png[pos + 3];
        // A chunk that claims more bytes than remain ends the walk, and the complete chunks before
        // it are still returned.
        if (pos + 12 + len > png.size()) break;
        out.emplace_back(std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4),
                         Bytes(png.begin() + static_cast<long>(pos + 8),
                               png.begin() + static_cast<long>(pos + 8 + len)));
        pos += 12 + len;
    }
    return out;
}

// The IDAT chunks carry one zlib stream cut at arbitrary places, so their data has to be joined in
// file order before it can be inflated.
Bytes ZlibStream(const Bytes& png) {
    Bytes z;
    for (const auto& [type, data] : Chunks(png))
        if (type == "IDAT") z.insert(z.end(), data.begin(), data.end());
    return z;
}

Bytes Inflate(const Bytes& z) {
    // The output must fit in 1 MiB; beyond that uncompress returns Z_BUF_ERROR and the expectation
    // fails. The widest generated case, 300 x 40 RGBA, needs 40 x 1201 = 48040 bytes.
    Bytes out(1 << 20);
    // Capacity on the way in, actual length on the way out.
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())), Z_OK);
    out.resize(n);
    return out;
}

// libpng writing the same pixels with its own row filters.
Bytes LibpngWrite(const Bitmap& bm, png_uint_32 format) {
    const Bytes rgba = Rgba(bm);
    Bytes pixels;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        // One sample stands for the pixel here, which holds as long as red, green and blue are
        // equal, as they are in the grey ramp layouts.
        if (format == PNG_FORMAT_GRAY || format == PNG_FORMAT_GA) {
            pixels.push_back(rgba[i]);
        } else {
            pixels.insert(pixels.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
        }
        // PNG_FORMAT_GA and PNG_FORMAT_RGBA both carry this flag, so alpha follows either kind of
        // colour sample.
        if (format & PNG_FORMAT_FLAG_ALPHA) pixels.push_back(rgba[i + 3]);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(bm.width());
    image.height = static_cast<png_uint_32>(bm.height());
    image.format = format;
    png_alloc_size_t size = 0;
    // With a null buffer libpng just reports the size it needs; the second call then writes into a
    // buffer of that size and updates it to the bytes used.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    Bytes out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

// Compares the inflated streams, in which each row is a filter type byte followed by filtered
// bytes. How hard either side compressed them no longer shows, so any difference comes from the
// filtering.
TEST(PngWrite, RowFiltersAreLibpngsChoice) {
    struct Case {
        // A reference is enough, since kLayouts lives as long as the program.
        const Layout& layout;
        png_uint_32 libpngFormat;
    };
    // Widths whose rows are shorter than, about and well past one 16-byte block.
    for (Case c : {Case{kLayouts[0], PNG_FORMAT_RGB}, Case{kLayouts[1], PNG_FORMAT_RGBA},
                   Case{kLayouts[6], PNG_FORMAT_GRAY}, Case{kLayouts[11], PNG_FORMAT_GA}})
        for (int w : {5, 17, 300}) {
            SCOPED_TRACE(testing::Message() << c.layout.name << ", width " << w);
            Picture src = Make(c.layout, w, 40);
            const Bytes ours = Inflate(ZlibStream(WriteWith(WritePng, src)));
            const Bytes theirs = Inflate(ZlibStream(LibpngWrite(src.bitmap, c.libpngFormat)));
            // Sizes are checked first; the plain == afterwards reports a mismatch without printing
            // both buffers.
            ASSERT_EQ(ours.size(), theirs.size());
            EXPECT_TRUE(ours == theirs);
        }
    // A real photo, whose rows choose several filter types.
    Picture photo;
    ASSERT_TRUE(Load(std::string(DORVANE_SAMPLES) + "/picos_de_europa.bmp", photo));
    const Bytes ours = Inflate(ZlibStream(WriteWith(WritePng, photo)));
    const Bytes theirs = Inflate(ZlibStream(LibpngWrite(photo.bitmap, PNG_FORMAT_RGB)));
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);
    std::set<int> types;
    // Rows are equally long, so dividing by the height gives one row with its filter byte, and
    // stepping by it lands on the type bytes alone. PNG defines five types; asking for three
    // proves that the photo exercises the choice.
    const std::size_t stride = ours.size() / photo.bitmap.height();
    for (std::size_t pos = 0; pos < ours.size(); pos += stride) types.insert(ours[pos]);
    EXPECT_GE(types.size(), 3u);
}

TEST(PngWrite, PalettesAndLowDepthsAreNotFiltered) {
    for (const Layout& c : kLayouts) {
        Picture src = Make(c);
        // IHDR is the first chunk. Width and height fill bytes 0 to 7 of its data, the bit depth
        // is byte 8 and the colour type byte 9.
        const auto ihdr = Chunks(WriteWith(WritePng, src)).at(0).second;
        const int depth = ihdr[8], colourType = ihdr[9];
        // Unpalettised rows of 8 bits or more may be filtered, so they are left to the test above.
        if (colourType != PNG_COLOR_TYPE_PALETTE && depth >= 8) continue;
        SCOPED_TRACE(c.name);
        const Bytes raw = Inflate(ZlibStream(WriteWith(WritePng, src)));
        // A 37-pixel row at 1 bit takes 5 bytes plus the filter byte, 6 in all. The first byte of
        // the row must then be 0, filter type None.
        const std::size_t rowBytes = raw.size() / kH;
        for (int y = 0; y < kH; ++y) EXPECT_EQ(raw[y * rowBytes], 0) << "row " << y;
    }
}

// Walks a zlib stream made only of stored blocks; false at any other block.
bool AllStored(const Bytes& z, std::size_t& payload) {
    payload = 0;
    // Past the two-byte zlib header. A stored block ends on a byte boundary, so the next block
    // header begins at a whole byte, which is why the walk needs no bit reader.
    std::size_t pos = 2;
    for (;;) {
        // One header byte, then the length and its complement, two bytes each.
        if (pos + 5 > z.size()) return false;
        const uint8_t header = z[pos];
        if (((header >> 1) & 3) != 0) return false;
        const std::size_t len = z[pos + 1] | z[pos + 2] << 8;
        // The two fields must be each other's complement: 0x1234 goes with 0xEDCB.
        if ((len ^ (z[pos + 3] | z[pos + 4] << 8)) != 0xFFFF) return false;
        // A length running past the end is caught later, by the size check of the next round or by
        // the end position of the final block.
        pos += 5 + len;
        payload += len;
        if (header & 1) return pos + 4 == z.size();  // Adler-32 ends the stream
    }
}

TEST(PngWrite, CompressionLevelsOnARealPhoto) {
    Picture photo;
    ASSERT_TRUE(Load(std::string(DORVANE_SAMPLES) + "/picos_de_europa.bmp", photo));
    ASSERT_EQ(photo.bitmap.format(), PixelFormat::Bgr24);
    const Bytes pixels = Rgba(photo.bitmap);
    // The largest possible value, so that level 0 passes the size comparison and sets the first
    // bound.
    std::size_t previous = SIZE_MAX;
    for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE(level);
        photo.params.pngLevel = level;
        const Bytes file = WriteWith(WritePng, photo);
        Picture back;
        // The file goes through both the library's own reader and libpng, so an error shared by
        // writer and reader would still show.
        ASSERT_TRUE(ReadPng(file.data(), file.size(), back));
        EXPECT_EQ(Rgba(back.bitmap), pixels);
        std::string error;
        EXPECT_EQ(LibpngRgba(file, error), pixels) << error;

        const Bytes z = ZlibStream(file);
        // The two header bytes and the four of the Adler-32 are the least a stream can have; this
        // guards the indexing below.
        ASSERT_GE(z.size(), 6u);
        // Method 8, deflate, with a 32 KB window.
        EXPECT_EQ(z[0], 0x78);
        // The second byte's low bits make the pair a multiple of 31: 0x78 0x9C is 30876, or 31 x
        // 996.
        EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
        // The level band zlib itself would write: fastest, fast, default, best.
        const int band = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
        EXPECT_EQ(z[1] >> 6, band);
        std::size_t payload = 0;
        // Stored blocks are required at level 0 and a purely stored stream is refused at the other
        // nine.
        EXPECT_EQ(AllStored(z, payload), level == 0);
        if (level == 0) {
            // Stored data is the filtered rows as they are: three bytes a pixel and one filter
            // byte a row.
            EXPECT_EQ(payload, (photo.bitmap.width() * 3u + 1) * photo.bitmap.height());
        }
        // A higher level may tie with the one below it but not produce a larger file.
        EXPECT_LE(file.size(), previous);
        previous = file.size();
    }
}

// ---- other programs' decoders and checkers ----

bool HaveTool(const std::string& check) {
    // The shell's exit status answers: zero if the command exists and succeeds. Its output is
    // discarded.
    return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes ReadAll(const fs::path& p) {
    // A file that can't be opened reads as empty, so a tool that wrote nothing shows up as a
    // failed comparison.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(PngWrite, PngcheckPillowAndImageMagickAgree) {
    const bool pngcheck = HaveTool("pngcheck -h"),
               pil = HaveTool("/usr/bin/python3 -c 'import PIL'"),
               magick = HaveTool("/usr/bin/convert -version");
    if (!pngcheck && !pil && !magick) GTEST_SKIP() << "none of pngcheck, python3-pil, imagemagick";
    // mkdtemp writes the generated name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/dorvane-png-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::vector<std::pair<fs::path, Bytes>> files;
    int k = 0;
    for (const Layout& c : kLayouts) {
        Picture src = Make(c);
        // Computed before k is incremented for the file name below; swapping the two would shift
        // the levels.
        src.params.pngLevel = (k % 3) * 4 + 1;  // 1, 5 and 9 in turn
        const fs::path file = dir / ("p" + std::to_string(k++) + ".png");
        const Bytes bytes = WriteWith(WritePng, src);
        // The temporary stream is closed at the end of this statement, so the data is on disk
        // before any tool opens the file.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        files.emplace_back(file, Rgba(src.bitmap));
    }
    if (pngcheck) {
        std::string cmd = "pngcheck -q";
        for (const auto& f : files) cmd += " '" + f.first.string() + "'";
        EXPECT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << "pngcheck found errors";
    }
    if (pil) {
        // The script sits in single quotes for the shell and so uses double quotes alone. It
        // writes raw RGBA bytes beside each picture, under the same name with .pil added.
        const std::string cmd =
            "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\nfor f in sys.argv[1:]: "
            "open(f + \".pil\", \"wb\").write(Image.open(f).convert(\"RGBA\").tobytes())' " +
            [&] {
                std::string args;
                for (const auto& f : files) args += " '" + f.first.string() + "'";
                return args;
            }();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        for (const auto& [file, rgba] : files)
            EXPECT_TRUE(ReadAll(file.string() + ".pil") == rgba) << "Pillow: " << file;
    }
    if (magick) {
        for (const auto& [file, rgba] : files) {
            const std::string out = file.string() + ".magick";
            // The RGBA: prefix asks for headerless samples and -depth 8 for one byte each, which
            // matches Rgba's layout.
            ASSERT_EQ(
                std::system(("/usr/bin/convert '" + file.string() + "' -depth 8 'RGBA:" + out + "'")
                                .c_str()),
                0);
            EXPECT_TRUE(ReadAll(out) == rgba) << "ImageMagick: " << file;
        }
    }
    fs::remove_all(dir);
    // Comes last, so the installed tools have already been compared; a failure recorded above
    // still counts as a failure.
    if (!pngcheck || !pil || !magick) GTEST_SKIP() << "some independent decoders are not installed";
}

}  // namespace
}  // namespace dorvane::imaging::codecs

namespace dorvane::imaging::codecs {
namespace {

// A picture large enough (8.6 MB of rows) to be deflated in three pieces.
TEST(PngWrite, PiecesOnSeveralThreadsGiveTheSameFile) {
    Picture src;
    ASSERT_TRUE(src.bitmap.Allocate(2048, 1400, PixelFormat::Bgr24));
    // A fixed seed makes the noise, and with it the file, the same on every run.
    uint32_t seed = 7;
    for (int y = 0; y < 1400; ++y) {
        uint8_t* row = src.bitmap.row(y);
        for (int x = 0; x < 2048 * 3; ++x) {
            seed = seed * 134775813u + 1;
            // A slow diagonal gradient plus the generator's top three bits, 0 to 7. The data thus
            // has both repetition and disorder to compress.
            row[x] = static_cast<uint8_t>((x / 3 + y) / 4 + (seed >> 29));
        }
    }
    const Bytes pixels = Rgba(src.bitmap);
    for (int level : {0, 1, 4, 6}) {  // stored blocks, and three kinds of parser
        SCOPED_TRACE(level);
        src.params.pngLevel = level;
        src.params.pngThreads = 1;
        // The single-threaded file is the reference. It is decoded by libpng first, so that
        // equality with it below also means correct pixels.
        const Bytes one = WriteWith(WritePng, src);
        std::string error;
        EXPECT_TRUE(LibpngRgba(one, error) == pixels) << error;
        for (int threads : {4}) {
            src.params.pngThreads = threads;
            EXPECT_TRUE(WriteWith(WritePng, src) == one) << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace dorvane::imaging::codecs
