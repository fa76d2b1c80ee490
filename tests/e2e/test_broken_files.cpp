// Broken sources through the program: for every reader, a good file and
// copies of it cut short, with absurd sizes and with flipped header bytes.
// Each broken copy must give its "Error reading" line, and the good one its
// output, in the same batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "sandbox.h"

namespace dorvane::e2e {
namespace {

// Appends v with its lowest byte first: 12 in 4 bytes gives 0C 00 00 00. The test for k < 8 allows
// long runs of zeros such as Le(g, 0, 16), since shifting a 64-bit value by 64 or more is
// undefined.
void Le(std::string& s, uint64_t v, int n) {  // bytes past the eighth are 0
    for (int k = 0; k < n; ++k) s.push_back(static_cast<char>(k < 8 ? v >> (8 * k) : 0));
}
// Appends the highest byte first, so 8 in 4 bytes gives 00 00 00 08.
void Be(std::string& s, uint64_t v, int n) {  // up to 8 bytes
    for (int k = n - 1; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
}
// Overwrites n bytes in place and keeps the length, so all later offsets stay valid. The caller
// must keep at + n within the string and n at 4 or less.
void PutLe(std::string& s, std::size_t at, uint32_t v, int n) {
    for (int k = 0; k < n; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
}
void PutBe(std::string& s, std::size_t at, uint32_t v, int n) {
    for (int k = 0; k < n; ++k) s[at + k] = static_cast<char>(v >> (8 * (n - 1 - k)));
}
// Goes through uint8_t because a plain char may be signed, which would turn 0x80 into a huge
// unsigned number.
unsigned Byte(const std::string& s, std::size_t at) { return static_cast<uint8_t>(s[at]); }

// The shell's "command -v" succeeds only for a command it can find, so formats that need an
// outside encoder can be left out where it is not installed.
bool HaveTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Where the first frame's descriptor of a GIF file starts.
std::size_t GifFrame(const std::string& g) {
    // The signature and screen descriptor take 13 bytes. Bit 0x80 announces a global colour table
    // of 3 << (n + 1) bytes: n = 7 gives 768, so the blocks start at 781.
    std::size_t at = 13 + (Byte(g, 10) & 0x80 ? 3u << ((Byte(g, 10) & 7) + 1) : 0);
    while (at < g.size() && Byte(g, at) == 0x21) {
        // Steps over the introducer and the label; the data follows as sub-blocks, each led by its
        // length and ended by a zero length.
        at += 2;
        while (at < g.size() && Byte(g, at)) at += 1 + Byte(g, at);
        ++at;
    }
    return at;
}

// The value field of a TIFF tag in the first directory (little-endian files).
std::size_t TiffTag(const std::string& t, uint16_t tag) {
    const auto le = [&](std::size_t at, int n) {
        uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = v << 8 | Byte(t, at + k);
        return v;
    };
    // Byte 4 holds the directory's offset. The directory is a 2-byte count and then 12-byte
    // entries, each with tag (2), type (2), count (4) and value (4), hence the 8 added to reach
    // the value.
    const uint32_t ifd = le(4, 4);
    for (uint32_t i = 0, n = le(ifd, 2); i < n; ++i)
        if (le(ifd + 2 + 12 * i, 2) == tag) return ifd + 2 + 12 * i + 8;
    // ADD_FAILURE does not stop the test; the 0 returned only lets the caller go on.
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

struct Reader {
    const char* ext;
    std::string good;
    // The broken copies: name suffix and the bytes.
    std::vector<std::pair<std::string, std::string>> broken;
};

// The file cut to `keep` of its bytes.
std::pair<std::string, std::string> Cut(const std::string& good, double keep) {
    // The fraction is rounded down: the 119 bytes of the PPM below keep 71, which is its 23-byte
    // header and half of its 96 pixel bytes.
    return {"cut", good.substr(0, static_cast<std::size_t>(good.size() * keep))};
}
// Takes the bytes by value, so a patch changes its own copy and the good file stays as it was.
std::pair<std::string, std::string> Patched(const char* what, std::string b,
                                            const std::function<void(std::string&)>& patch) {
    patch(b);
    return {what, std::move(b)};
}

// Collects one Reader per format, writes all files into a single in/ folder, runs the program once
// and then looks for each file's line. One run for all is the point: a broken file that stopped
// the batch would cost the others their lines.
TEST(BrokenFiles, EveryReaderGivesErrorReadingAndTheBatchGoesOn) {
    Sandbox box;
    const std::string in = box.Folder("in").string() + "/", out = box.Folder("out").string() + "/";
    imaging::Picture photo;
    ASSERT_TRUE(imaging::Load(std::string(DORVANE_FIXTURES) + "/photo.png", photo));
    const auto saved = [&](const char* ext) {
        // Made in the root, outside in/, so the batch does not pick it up. The PNG left here also
        // serves as the source for heif-enc further down.
        const std::string path = box.root().string() + "/made." + ext;
        EXPECT_TRUE(imaging::Save(photo, path)) << ext;
        return ReadFile(path);
    };

    // 8 x 4 pixels of 3 bytes are the 96 data bytes. The same text is also the source for
    // opj_compress.
    const std::string ppm = "P6\n# made here\n8 4\n255\n" + std::string(96, '\x7f');
    std::vector<Reader> readers;
    {
        const std::string g = saved("jpg");
        // After the FF C0 marker come length (2) and precision (1), so the height is at +5, the
        // width at +7 and the component count at +9. The patches set the height to 0 and turn a
        // count of 3 into 124.
        const std::size_t sof = g.find("\xFF\xC0");
        ASSERT_NE(sof, std::string::npos);
        readers.push_back(
            {"jpg",
             g,
             {Cut(g, 0.6), Patched("absurd", g, [&](std::string& b) { PutBe(b, sof + 5, 0, 2); }),
              Patched("flipped", g, [&](std::string& b) { b[sof + 9] ^= 0x7F; })}});
    }
    {
        const std::string g = saved("png");
        // The width is at 16, after the 8-byte signature and the chunk's length and name; the bit
        // depth is at 24. The header's checksum is not recomputed, so it no longer matches in
        // either patched copy.
        readers.push_back(
            {"png",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g, [](std::string& b) { PutBe(b, 16, 0x7FFFFFFF, 4); }),
              Patched("flipped", g, [](std::string& b) { b[24] ^= 0xFF; })}});
    }
    {
        const std::string g = saved("bmp");
        // The info header follows a 14-byte file header, which puts the width at 18 and the bits
        // per pixel at 28; a depth of 24 becomes 231.
        readers.push_back(
            {"bmp",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g, [](std::string& b) { PutLe(b, 18, 0x7FFFFFFF, 4); }),
              Patched("flipped", g, [](std::string& b) { b[28] ^= 0xFF; })}});
        // A DIB is the same file without its first 14 bytes, so bits per pixel moves from 28 to
        // 14. This time the height, at 8, is the absurd side.
        readers.push_back(
            {"dib",
             g.substr(14),
             {Cut(g.substr(14), 0.6),
              Patched("absurd", g.substr(14), [](std::string& b) { PutLe(b, 8, 0x7FFFFFFF, 4); }),
              Patched("flipped", g.substr(14), [](std::string& b) { b[14] ^= 0xFF; })}});
    }
    {
        const std::string g = saved("tif");
        // Tags 256 and 257 are width and height. The flipped copy instead damages the low bytes of
        // the directory offset at 4.
        const std::size_t width = TiffTag(g, 256), height = TiffTag(g, 257);
        readers.push_back(
            {"tif",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g,
                      [&](std::string& b) {
                          PutLe(b, width, 0xFFFF, 2);
                          PutLe(b, height, 0xFFFF, 2);
                      }),
              Patched("flipped", g, [](std::string& b) { b[4] ^= 0xFF, b[5] ^= 0xFF; })}});
    }
    {
        const std::string g = saved("gif");
        const std::size_t frame = GifFrame(g);
        // Guards the write at frame + 10 below. The descriptor itself is 10 bytes long, so that
        // byte is the code size as long as no local colour table comes between.
        ASSERT_LT(frame + 10, g.size());
        readers.push_back(
            {"gif",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g,
                      [](std::string& b) {
                          PutLe(b, 6, 0xFFFF, 2);
                          PutLe(b, 8, 0xFFFF, 2);
                      }),
              // The LZW minimum code size, after the descriptor.
              Patched("flipped", g, [&](std::string& b) { b[frame + 10] ^= 0xFF; })}});
    }
    {
        const std::string g = saved("pcx");
        // Bytes 8 and 10 hold the right and bottom edges, not sizes: with a left edge of 0, 0xFFFF
        // means a width of 65536. Byte 3 is the bits per pixel.
        readers.push_back(
            {"pcx",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g,
                      [](std::string& b) { PutLe(b, 8, 0xFFFF, 2), PutLe(b, 10, 0xFFFF, 2); }),
              Patched("flipped", g, [](std::string& b) { b[3] ^= 0xFF; })}});
        std::string dcx;
        // Magic, one page offset and a closing 0 make 12 bytes, so the page starts at 12. The
        // absurd copy points the offset far past the end; the flipped one spoils the page's first
        // byte.
        Le(dcx, 0x3ADE68B1u, 4), Le(dcx, 12, 4), Le(dcx, 0, 4);
        dcx += g;
        readers.push_back(
            {"dcx",
             dcx,
             {Cut(dcx, 0.6),
              Patched("absurd", dcx, [](std::string& b) { PutLe(b, 4, 0x7FFFFFF0, 4); }),
              Patched("flipped", dcx, [](std::string& b) { b[12] ^= 0xFF; })}});
    }
    {
        const std::string g = saved("tga");
        // Width and height are at 12 and 14, the pixel depth at 16.
        readers.push_back(
            {"tga",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g,
                      [](std::string& b) { PutLe(b, 12, 0xFFFF, 2), PutLe(b, 14, 0xFFFF, 2); }),
              Patched("flipped", g, [](std::string& b) { b[16] ^= 0xFF; })}});
    }
    {
        const std::string& g = ppm;
        // The header is text, so two broken copies are written out anew: one claims 99999 x 99999
        // pixels over 96 bytes, the other a maximum value of 0.
        readers.push_back({"ppm",
                           g,
                           {Cut(g, 0.6),
                            {"absurd", "P6\n99999 99999\n255\n" + std::string(96, '\x7f')},
                            {"flipped", "P6\n8 4\n0\n" + std::string(96, '\x7f')}}});
    }
    {
        std::string g = "8BPS";
        // Version, 6 reserved bytes, 3 channels, height 4, width 8, depth 8 and RGB mode, then
        // three empty sections and compression 0. Height thus lands at 14, width at 18 and the
        // depth's low byte at 23.
        Be(g, 1, 2), Be(g, 0, 6), Be(g, 3, 2), Be(g, 4, 4), Be(g, 8, 4), Be(g, 8, 2), Be(g, 3, 2),
            Be(g, 0, 4), Be(g, 0, 4), Be(g, 0, 4), Be(g, 0, 2);
        g += std::string(96, '\x40');
        readers.push_back(
            {"psd",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g,
                      [](std::string& b) { PutBe(b, 14, 0x7FFF, 4), PutBe(b, 18, 0x7FFF, 4); }),
              Patched("flipped", g, [](std::string& b) { b[23] ^= 0xFF; })}});
    }
    {
        // An icon whose one entry is a 24-bit bitmap of 8 x 4 with its mask.
        std::string entry;
        // The height field says 8 for 4 rows because an icon counts colour and mask rows together.
        Le(entry, 40, 4), Le(entry, 8, 4), Le(entry, 8, 4), Le(entry, 1, 2), Le(entry, 24, 2);
        entry.resize(40, '\0');
        // Colour rows are 24 bytes and need no padding; mask rows of 8 bits are padded to 4 bytes.
        // The entry is 40 + 96 + 16 = 152 bytes.
        entry += std::string(8 * 3 * 4, '\x55') + std::string(4 * 4, '\0');
        std::string g;
        // The 6-byte header and one 16-byte directory entry put the bitmap at 22, which is why the
        // patches count from there.
        Le(g, 0, 2), Le(g, 1, 2), Le(g, 1, 2), Le(g, 0, 8),
            Le(g, static_cast<uint32_t>(entry.size()), 4), Le(g, 22, 4);
        g += entry;
        readers.push_back(
            {"ico",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g, [](std::string& b) { PutLe(b, 22 + 4, 0x7FFFFFFF, 4); }),
              Patched("flipped", g, [](std::string& b) { b[22 + 14] ^= 0xFF; })}});
    }
    {
        // Type 0, fixed header 0, width 8, height 4, then one byte per row. The explicit length is
        // needed because the literal begins with a null byte. In the absurd copy each size is a
        // 7-bit-per-byte number equal to 0xFFFFFFFF.
        std::string g = std::string("\0\0\x08\x04", 4) + std::string(4, '\xAA');
        readers.push_back(
            {"wbmp",
             g,
             {Cut(g, 0.6),
              {"absurd",
               std::string("\0\0\x8F\xFF\xFF\xFF\x7F\x8F\xFF\xFF\xFF\x7F", 12) + g.substr(4)},
              Patched("flipped", g, [](std::string& b) { b[0] ^= 0xFF; })}});
    }
    {
        // Our own placeable metafile: its bounding box, then the bitmap record.
        const std::string g = saved("wmf");
        // The placeable header is 22 bytes, with the right edge at 10 and the units per inch at
        // 14: 0x7FFF at 1 unit per inch is a picture thousands of inches wide. The flipped byte is
        // in the version of the header after it.
        readers.push_back(
            {"wmf",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g,
                      [](std::string& b) { PutLe(b, 10, 0x7FFF, 2), PutLe(b, 14, 1, 2); }),
              Patched("flipped", g, [](std::string& b) { b[22 + 4] ^= 0xFF; })}});
    }
    {
        // An EMF of 40 x 20 pixels (its frame at 96 dpi) with one rectangle.
        std::string g;
        // The frame is in hundredths of a millimetre: 40 pixels at 96 dpi are 10.58 mm, hence
        // 1058. The device of 960 pixels over 254 mm gives the same 96 dpi.
        Le(g, 1, 4), Le(g, 88, 4), Le(g, 0, 16), Le(g, 0, 8), Le(g, 1058, 4), Le(g, 529, 4);
        Le(g, 0x464D4520, 4), Le(g, 0x10000, 4), Le(g, 88 + 24 + 20, 4), Le(g, 3, 4);
        Le(g, 1, 2), Le(g, 0, 2), Le(g, 0, 12), Le(g, 960, 4), Le(g, 960, 4), Le(g, 254, 4),
            Le(g, 254, 4);
        // Rectangle record of 24 bytes, then the end record of 20; with the 88-byte header they
        // make the total stated above. The flipped copy spoils the rectangle's size field.
        Le(g, 43, 4), Le(g, 24, 4), Le(g, 2, 4), Le(g, 2, 4), Le(g, 30, 4), Le(g, 15, 4);
        Le(g, 14, 4), Le(g, 20, 4), Le(g, 0, 8), Le(g, 20, 4);
        readers.push_back(
            {"emf",
             g,
             {Cut(g, 0.6),
              Patched("absurd", g, [](std::string& b) { PutLe(b, 32, 2000000000, 4); }),
              Patched("flipped", g, [](std::string& b) { b[88 + 4] ^= 0xFF; })}});
    }
    if (HaveTool("opj_compress")) {
        const std::string source = box.WriteFile("made.ppm", ppm).string();
        for (const char* ext : {"jp2", "j2k"}) {
            const std::string path = box.root().string() + "/made." + ext;
            ASSERT_EQ(
                std::system(("opj_compress -i " + source + " -o " + path + " -n 2 >/dev/null 2>&1")
                                .c_str()),
                0);
            const std::string g = ReadFile(path);
            // Searched for because a JP2 wraps the codestream in boxes while a J2K starts with it.
            // Width and height are at +6 and +10 from the marker, and the first component's depth
            // is at +40.
            const std::size_t siz = g.find("\xFF\x51");
            ASSERT_NE(siz, std::string::npos);
            readers.push_back(
                {ext,
                 g,
                 {Cut(g, 0.6),
                  Patched("absurd", g,
                          [&](std::string& b) {
                              PutBe(b, siz + 6, 0x7FFFFFFF, 4);
                              PutBe(b, siz + 10, 0x7FFFFFFF, 4);
                          }),
                  Patched("flipped", g, [&](std::string& b) { b[siz + 40] ^= 0xFF; })}});
        }
    }

    // The container formats: sizes in their ispe box, the item locations in
    // iloc; WebP's size in its VP8 frame header; JPEG XL's in its bit-packed
    // size header, where one flipped byte asks for more than any picture may have.
    const auto isobmff = [&](const char* ext, const std::string& g) {
        // Each name is followed by 4 bytes of version and flags, so the ispe width is at +8 and
        // the height at +12. A failed ASSERT in this lambda leaves only the lambda; the test is
        // marked failed but goes on to the other formats.
        const std::size_t ispe = g.find("ispe"), iloc = g.find("iloc");
        ASSERT_NE(ispe, std::string::npos);
        ASSERT_NE(iloc, std::string::npos);
        readers.push_back({ext,
                           g,
                           {Cut(g, 0.6),
                            Patched("absurd", g,
                                    [&](std::string& b) {
                                        PutBe(b, ispe + 8, 0x7FFFFFFF, 4);
                                        PutBe(b, ispe + 12, 0x7FFFFFFF, 4);
                                    }),
                            Patched("flipped", g, [&](std::string& b) { b[iloc + 12] ^= 0xFF; })}});
    };
    isobmff("avif", saved("avif"));
    if (HaveTool("heif-enc")) {
        const std::string png = box.root().string() + "/made.png";
        const std::string heic = box.root().string() + "/made.heic";
        ASSERT_EQ(
            std::system(("heif-enc -q 60 " + png + " -o " + heic + " >/dev/null 2>&1").c_str()), 0);
        isobmff("heic", ReadFile(heic));
    }
    {
        const std::string g = saved("webp");
        // The offsets below hold only for a plain lossy file: its frame header starts at 20, the
        // start code at 23 and the width at 26, which the absurd copy sets to 0.
        ASSERT_EQ(g.substr(12, 4), "VP8 ");
        readers.push_back(
            {"webp",
             g,
             {Cut(g, 0.6), Patched("absurd", g, [](std::string& b) { PutLe(b, 26, 0, 2); }),
              Patched("flipped", g, [](std::string& b) { b[23] ^= 0xFF; })}});
    }
    {
        const std::string g = saved("jxl");
        readers.push_back(
            {"jxl", g, {Cut(g, 0.6), Patched("absurd", g, [](std::string& b) { b[2] ^= 0xFF; })}});
    }

    for (const Reader& r : readers) {
        // The extension is part of the stem because all outputs become PNG in one folder; good.jpg
        // and good.bmp would both claim good.png.
        box.WriteFile("in/good_" + std::string(r.ext) + "." + r.ext, r.good);
        for (const auto& [what, bytes] : r.broken) box.WriteFile("in/" + what + "." + r.ext, bytes);
    }
    box.WriteSettings("t.set",
                      "KeepDateTime=0\nResizeChecked=0\nRenameChecked=0\nOutputFormat=2\n");
    const RunResult run = box.Run({"-s", "t.set", "-i", in + "*.*", "-o", out});
    // The status is 1 because some pictures failed, although the batch ran to its end.
    EXPECT_EQ(run.status, 1) << run.output;
    // Compares whole lines and ignores their order, so the batch may take the files in any
    // sequence.
    const auto printed = [&](const std::string& line) {
        return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
    };
    for (const Reader& r : readers) {
        const std::string stem = "good_" + std::string(r.ext);
        EXPECT_TRUE(printed(PictureLine(in + stem + "." + r.ext, out + stem + ".png\tOK!")))
            << stem << "\n"
            << run.output;
        for (const auto& [what, bytes] : r.broken) {
            const std::string name = what + "." + r.ext;
            EXPECT_TRUE(printed(PictureLine(in + name, "Error reading " + name + " ...")))
                << name << "\n"
                << run.output;
        }
    }
}

}  // namespace
}  // namespace dorvane::e2e
