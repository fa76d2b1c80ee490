// JPEG 2000 through OpenJPEG: JP2 box files and bare codestreams, told apart
// by their first bytes, decoded from the bytes in memory.
//
// Decoded layouts: one component (or two, the second alpha) -> Pal8 with the
// grey ramp; three or more -> Bgr24, a fourth component as the alpha plane.
// sYCC is turned into RGB, CMYK into RGB by the plain complement formula.
// Any precision is scaled to 8 bits, signed samples are moved up by half
// their range first, and subsampled components are spread over the full
// size by nearest sample.
#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/bytes.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/isolated.h"
#include "imaging/memory_share.h"

namespace dorvane::imaging::codecs {
namespace {

constexpr char kJp2Signature[] = "\0\0\0\x0CjP  \r\n\x87\n";
constexpr char kJ2kSignature[] = "\xFF\x4F\xFF\x51";
// Components OpenJPEG allocates a full plane for; more is no picture we show.
constexpr OPJ_UINT32 kMaxComponents = 16;
// The least a tile takes in a codestream: one tile-part header.
constexpr uint64_t kMinTileBytes = 14;

struct MemoryStream {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    if (s->pos >= s->size) return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t take = std::min<std::size_t>(n, s->size - s->pos);
    std::memcpy(buffer, s->data + s->pos, take);
    s->pos += take;
    return take;
}

OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    if (n < 0) {
        const auto back = static_cast<std::size_t>(-n);
        if (back > s->pos) return -1;
        s->pos -= back;
        return n;
    }
    const std::size_t room = s->size - std::min(s->pos, s->size);
    const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(n), room);
    s->pos += step;
    return static_cast<OPJ_OFF_T>(step);
}

OPJ_BOOL StreamSeek(OPJ_OFF_T to, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    if (to < 0 || static_cast<uint64_t>(to) > s->size) return OPJ_FALSE;
    s->pos = static_cast<std::size_t>(to);
    return OPJ_TRUE;
}

// Messages go to the status, never to the console: the console is the batch's.
struct Messages {
    std::string error;
};
void OnError(const char* msg, void* user) {
    auto* m = static_cast<Messages*>(user);
    if (m->error.empty() && msg) {
        m->error = msg;
        while (!m->error.empty() && (m->error.back() == '\n' || m->error.back() == '\r'))
            m->error.pop_back();
    }
}
void OnQuiet(const char*, void*) {}

struct CodecCloser {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamCloser {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageCloser {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using CodecPtr = std::unique_ptr<opj_codec_t, CodecCloser>;
using StreamPtr = std::unique_ptr<opj_stream_t, StreamCloser>;
using ImagePtr = std::unique_ptr<opj_image_t, ImageCloser>;

Status Jp2Failure(const char* what, const Messages& m) {
    std::string msg = what;
    if (!m.error.empty()) msg += ": " + m.error;
    return Status::Fail(std::move(msg));
}

OPJ_UINT32 CeilDivPow2(OPJ_UINT32 a, int b) {
    return static_cast<OPJ_UINT32>((uint64_t{a} + (uint64_t{1} << b) - 1) >> b);
}

// One component as the converter reads it, turned into 8-bit samples one
// output row at a time.
struct Plane {
    const OPJ_INT32* data = nullptr;
    int w = 0, h = 0;
    int64_t offset = 0;     // added to each sample (signed ones start at zero)
    int64_t max = 255;      // largest sample after the offset
    std::vector<int> xmap;  // output column -> component column
    std::vector<uint8_t> row;

    // Row y of an output `outH` rows high, into `row`.
    void Fill(int y, int outH) {
        const int sy = static_cast<int>(std::min<int64_t>(int64_t{y} * h / outH, h - 1));
        const OPJ_INT32* src = data + static_cast<std::size_t>(sy) * w;
        const int n = static_cast<int>(row.size());
        if (max == 255 && offset == 0 && w == n) {
            // The common case: 8-bit unsigned at full size.
            for (int x = 0; x < n; ++x) row[x] = static_cast<uint8_t>(std::clamp(src[x], 0, 255));
            return;
        }
        for (int x = 0; x < n; ++x) {
            const int64_t v = std::clamp<int64_t>(int64_t{src[xmap[x]]} + offset, 0, max);
            row[x] = static_cast<uint8_t>(max == 255 ? v : (v * 255 + max / 2) / max);
        }
    }
};

uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

uint32_t Be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | p[k];
    return v;
}

// Where the codestream of a JP2 file starts and ends (the jp2c box); the
// whole input for a bare codestream. False when no codestream is found.
bool FindCodestream(const uint8_t* data, std::size_t size, bool jp2, std::size_t& begin,
                    std::size_t& end) {
    begin = 0;
    end = size;
    if (!jp2) return true;
    std::size_t pos = 0;
    while (size - pos >= 8) {
        uint64_t length = Be(data + pos, 4);
        std::size_t header = 8;
        if (length == 1) {
            if (size - pos < 16) return false;
            length = uint64_t{Be(data + pos + 8, 4)} << 32 | Be(data + pos + 12, 4);
            header = 16;
        } else if (length == 0) {
            length = size - pos;
        }
        if (length < header || length > size - pos) length = size - pos;
        if (std::memcmp(data + pos + 4, "jp2c", 4) == 0) {
            begin = pos + header;
            end = pos + static_cast<std::size_t>(length);
            return begin < end;
        }
        pos += static_cast<std::size_t>(length);
    }
    return false;
}

// Bytes of a codestream that can carry packets: the data of every tile-part
// (after its SOD marker) and packed packet headers (PPM, PPT). `tileCoding`
// tells whether a tile-part header changes the coding style (COD, COC), so
// that the main header's count of layers and resolutions does not hold.
uint64_t PacketBytes(const uint8_t* cs, std::size_t size, bool& tileCoding) {
    constexpr uint32_t kSot = 0xFF90, kSod = 0xFF93, kEoc = 0xFFD9, kPpm = 0xFF60, kPpt = 0xFF61,
                       kCod = 0xFF52, kCoc = 0xFF53;
    tileCoding = false;
    uint64_t bytes = 0;
    std::size_t pos = 2;  // past SOC
    // Main header: marker segments up to the first SOT.
    while (size - pos >= 4 && Be(cs + pos, 2) != kSot) {
        const uint32_t length = Be(cs + pos + 2, 2);
        if (length < 2 || length > size - pos - 2) return bytes;
        if (Be(cs + pos, 2) == kPpm) bytes += length;
        pos += 2 + length;
    }
    // Tile-parts: SOT, header segments, SOD, data up to Psot (0: to the end).
    while (size - pos >= 12 && Be(cs + pos, 2) == kSot) {
        const std::size_t start = pos;
        const uint32_t psot = Be(cs + pos + 6, 4);
        const std::size_t tpEnd = psot == 0 || psot > size - start ? size : start + psot;
        pos += 2 + Be(cs + pos + 2, 2);
        while (pos < tpEnd && tpEnd - pos >= 2 && Be(cs + pos, 2) != kSod) {
            if (tpEnd - pos < 4) return bytes;
            const uint32_t marker = Be(cs + pos, 2), length = Be(cs + pos + 2, 2);
            if (length < 2 || length > tpEnd - pos - 2) return bytes;
            if (marker == kPpt) bytes += length;
            if (marker == kCod || marker == kCoc) tileCoding = true;
            pos += 2 + length;
        }
        if (pos >= tpEnd) return bytes;
        pos += 2;  // SOD
        std::size_t dataEnd = tpEnd;
        if (psot == 0 && dataEnd - pos >= 2 && Be(cs + dataEnd - 2, 2) == kEoc) dataEnd -= 2;
        bytes += dataEnd - pos;
        pos = tpEnd;
    }
    return bytes;
}

uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>((uint64_t{a} + b - 1) / b);
}

// The fewest packets the codestream must hold: one per layer, component,
// resolution and precinct of every tile, each at least one byte (an empty
// packet is one zero bit). Every non-empty resolution has a precinct.
uint64_t LeastPackets(const opj_image_t& image, const opj_codestream_info_v2_t& info,
                      bool tileCoding) {
    const opj_tile_info_v2_t& tile = info.m_default_tile_info;
    const uint64_t layers = tileCoding ? 1 : std::max<OPJ_UINT32>(tile.numlayers, 1);
    uint64_t packets = 0;
    for (OPJ_UINT32 q = 0; q < info.th; ++q) {
        for (OPJ_UINT32 p = 0; p < info.tw; ++p) {
            const uint64_t left = uint64_t{info.tx0} + uint64_t{p} * info.tdx;
            const uint64_t top = uint64_t{info.ty0} + uint64_t{q} * info.tdy;
            const auto tx0 = static_cast<uint32_t>(std::max<uint64_t>(left, image.x0));
            const auto ty0 = static_cast<uint32_t>(std::max<uint64_t>(top, image.y0));
            const auto tx1 = static_cast<uint32_t>(std::min<uint64_t>(left + info.tdx, image.x1));
            const auto ty1 = static_cast<uint32_t>(std::min<uint64_t>(top + info.tdy, image.y1));
            for (OPJ_UINT32 c = 0; c < image.numcomps; ++c) {
                const opj_image_comp_t& comp = image.comps[c];
                const uint32_t cx0 = CeilDiv(tx0, comp.dx), cx1 = CeilDiv(tx1, comp.dx);
                const uint32_t cy0 = CeilDiv(ty0, comp.dy), cy1 = CeilDiv(ty1, comp.dy);
                const OPJ_UINT32 levels =
                    tileCoding || !tile.tccp_info || c >= info.nbcomps
                        ? 1
                        : std::clamp<OPJ_UINT32>(tile.tccp_info[c].numresolutions, 1, 33);
                for (OPJ_UINT32 r = 0; r < levels; ++r) {
                    const int shift = static_cast<int>(levels - 1 - r);
                    if (CeilDivPow2(cx1, shift) > CeilDivPow2(cx0, shift) &&
                        CeilDivPow2(cy1, shift) > CeilDivPow2(cy0, shift))
                        packets += layers;
                }
            }
        }
    }
    return packets;
}

}  // namespace

namespace {

// `wish`: the largest reduction per side the caller can use, tried where
// `reduce` leaves the full resolution.
Status Decode(const uint8_t* data, std::size_t size, int reduce, int wish, Picture& picture) {
    OPJ_CODEC_FORMAT format;
    if (size >= 12 && std::memcmp(data, kJp2Signature, 12) == 0)
        format = OPJ_CODEC_JP2;
    else if (size >= 4 && std::memcmp(data, kJ2kSignature, 4) == 0)
        format = OPJ_CODEC_J2K;
    else
        return Status::Fail("not a JPEG 2000 file");
    if (reduce < 0 || reduce > 32) return Status::Fail("JPEG 2000 reduction out of range");

    Messages messages;
    CodecPtr codec(opj_create_decompress(format));
    if (!codec) return Status::Fail("JPEG 2000 decoder could not be created");
    opj_set_error_handler(codec.get(), OnError, &messages);
    opj_set_warning_handler(codec.get(), OnQuiet, nullptr);
    opj_set_info_handler(codec.get(), OnQuiet, nullptr);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    params.cp_reduce = static_cast<OPJ_UINT32>(reduce);
    if (!opj_setup_decoder(codec.get(), &params)) return Jp2Failure("JPEG 2000 setup", messages);

    MemoryStream input{data, size, 0};
    StreamPtr stream(opj_stream_create(64 * 1024, OPJ_TRUE));
    if (!stream) return Status::Fail("JPEG 2000 stream could not be created");
    opj_stream_set_user_data(stream.get(), &input, nullptr);
    opj_stream_set_user_data_length(stream.get(), size);
    opj_stream_set_read_function(stream.get(), StreamRead);
    opj_stream_set_skip_function(stream.get(), StreamSkip);
    opj_stream_set_seek_function(stream.get(), StreamSeek);

    opj_image_t* rawImage = nullptr;
    const bool header = opj_read_header(stream.get(), codec.get(), &rawImage);
    ImagePtr image(rawImage);
    if (!header || !image) return Jp2Failure("JPEG 2000 header", messages);

    // Every size is checked before the decoder allocates its planes.
    if (image->numcomps == 0 || image->numcomps > kMaxComponents || !image->comps)
        return Status::Fail("JPEG 2000 component count out of range");
    if (image->x1 <= image->x0 || image->y1 <= image->y0)
        return Status::Fail("JPEG 2000 picture size out of range");
    const uint64_t fullW = image->x1 - image->x0, fullH = image->y1 - image->y0;
    if (fullW * fullH > kMaxPixels) return Status::Fail("JPEG 2000 picture size out of range");
    // The decoder holds every component as 32-bit samples: four full planes
    // at the pixel limit is the most it may take.
    uint64_t samples = 0;
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
        const opj_image_comp_t& comp = image->comps[c];
        if (comp.prec < 1 || comp.prec > 31 || comp.dx == 0 || comp.dy == 0)
            return Status::Fail("JPEG 2000 component out of range");
        samples += uint64_t{comp.w} * comp.h;
    }
    if (samples > 4 * kMaxPixels) return Status::Fail("JPEG 2000 picture too large to decode");
    // Every tile has at least one tile-part: an SOT segment (12 bytes) and an
    // SOD marker (2). A file too short to hold them all would have most of the
    // picture made from nothing, in planes as large as the header declares.
    // Nor may the tiles' data be too short for the packets the coding style
    // declares: a whole codestream has every one of them.
    {
        opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get());
        const uint64_t tiles = info ? uint64_t{info->tw} * info->th : 0;
        bool tooShort = tiles == 0 || tiles > size / kMinTileBytes;
        std::size_t begin = 0, end = size;
        if (!tooShort && FindCodestream(data, size, format == OPJ_CODEC_JP2, begin, end)) {
            bool tileCoding = false;
            const uint64_t bytes = PacketBytes(data + begin, end - begin, tileCoding);
            tooShort = LeastPackets(*image, *info, tileCoding) > bytes;
        }
        opj_destroy_cstr_info(&info);
        if (tiles == 0) return Status::Fail("JPEG 2000 tile grid out of range");
        if (tooShort) return Status::Fail("JPEG 2000 file too short for its tiles");
    }

    // Each resolution level dropped halves the size; the decoder refuses a
    // level the codestream does not have.
    if (reduce == 0 && wish > 1) {
        for (int level = wish >= 8 ? 3 : wish >= 4 ? 2 : 1; level > 0; --level) {
            if (opj_set_decoded_resolution_factor(codec.get(), static_cast<OPJ_UINT32>(level))) {
                reduce = level;
                picture.reduction = 1 << level;
                picture.fullWidth = static_cast<int32_t>(fullW);
                picture.fullHeight = static_cast<int32_t>(fullH);
                break;
            }
        }
    }

    // OpenJPEG's own planes: 32 bits a sample at the decoded level.
    uint64_t planeBytes = 0;
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c)
        planeBytes += uint64_t{CeilDivPow2(image->comps[c].w, reduce)} *
                      CeilDivPow2(image->comps[c].h, reduce) * sizeof(OPJ_INT32);
    if (!NeedForDecoder(planeBytes))
        return Status::Fail("no room in the memory budget for the JPEG 2000 planes");

    if (!opj_decode(codec.get(), stream.get(), image.get()) ||
        !opj_end_decompress(codec.get(), stream.get()))
        return Jp2Failure("JPEG 2000 data", messages);

    const int w = static_cast<int>(CeilDivPow2(image->x1, reduce) - CeilDivPow2(image->x0, reduce));
    const int h = static_cast<int>(CeilDivPow2(image->y1, reduce) - CeilDivPow2(image->y0, reduce));
    if (w <= 0 || h <= 0) return Status::Fail("JPEG 2000 picture size out of range");

    // A palette box may have turned one component into three while decoding.
    const OPJ_UINT32 count = image->numcomps;
    if (count == 0 || !image->comps) return Status::Fail("JPEG 2000 file decoded no components");
    const bool cmyk = image->color_space == OPJ_CLRSPC_CMYK && count >= 4;
    const bool colour = count >= 3;
    const int used = cmyk ? 4 : colour ? 3 : 1;
    const bool alpha = !cmyk && ((colour && count >= 4) || (!colour && count == 2));
    const int alphaIndex = colour ? 3 : 1;

    std::array<Plane, 5> planes;
    auto setPlane = [&](Plane& p, const opj_image_comp_t& comp) -> bool {
        if (!comp.data || comp.w == 0 || comp.h == 0 || comp.prec < 1 || comp.prec > 31)
            return false;
        p.data = comp.data;
        p.w = static_cast<int>(comp.w);
        p.h = static_cast<int>(comp.h);
        p.max = (int64_t{1} << comp.prec) - 1;
        p.offset = comp.sgnd ? int64_t{1} << (comp.prec - 1) : 0;
        try {
            p.xmap.resize(static_cast<std::size_t>(w));
            p.row.resize(static_cast<std::size_t>(w));
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int x = 0; x < w; ++x)
            p.xmap[x] = static_cast<int>(std::min<int64_t>(int64_t{x} * p.w / w, p.w - 1));
        return true;
    };
    for (int c = 0; c < used; ++c)
        if (!setPlane(planes[c], image->comps[c]))
            return Status::Fail("JPEG 2000 component without data");
    if (alpha && !setPlane(planes[4], image->comps[alphaIndex]))
        return Status::Fail("JPEG 2000 component without data");

    // A codestream says nothing of its colours; three components whose
    // chroma is subsampled are YCC all the same.
    bool sycc = image->color_space == OPJ_CLRSPC_SYCC || image->color_space == OPJ_CLRSPC_EYCC;
    if (colour && !cmyk && image->color_space == OPJ_CLRSPC_UNSPECIFIED && count == 3 &&
        image->comps[0].dx == 1 && image->comps[0].dy == 1 &&
        (image->comps[1].dx != 1 || image->comps[1].dy != 1))
        sycc = true;

    Bitmap& bmp = picture.bitmap;
    if (!bmp.Allocate(w, h, colour ? PixelFormat::Bgr24 : PixelFormat::Pal8))
        return Status::Fail("out of memory for the JPEG 2000 picture");
    if (alpha && !bmp.AllocateAlpha())
        return Status::Fail("out of memory for the JPEG 2000 picture");

    for (int y = 0; y < h; ++y) {
        uint8_t* out = bmp.row(y);
        for (Plane& p : planes)
            if (p.data) p.Fill(y, h);
        const uint8_t* c0 = planes[0].row.data();
        const uint8_t* c1 = planes[1].row.data();
        const uint8_t* c2 = planes[2].row.data();
        if (!colour) {
            std::memcpy(out, c0, static_cast<std::size_t>(w));
        } else if (cmyk) {
            const uint8_t* k = planes[3].row.data();
            for (int x = 0; x < w; ++x) {
                const int white = 255 - k[x];
                out[3 * x + 2] = static_cast<uint8_t>((255 - c0[x]) * white / 255);
                out[3 * x + 1] = static_cast<uint8_t>((255 - c1[x]) * white / 255);
                out[3 * x] = static_cast<uint8_t>((255 - c2[x]) * white / 255);
            }
        } else if (sycc) {
            for (int x = 0; x < w; ++x) {
                const double luma = c0[x], cb = c1[x] - 128.0, cr = c2[x] - 128.0;
                out[3 * x + 2] = Clamp8(luma + 1.402 * cr);
                out[3 * x + 1] = Clamp8(luma - 0.344136 * cb - 0.714136 * cr);
                out[3 * x] = Clamp8(luma + 1.772 * cb);
            }
        } else {
            for (int x = 0; x < w; ++x) {
                out[3 * x + 2] = c0[x];
                out[3 * x + 1] = c1[x];
                out[3 * x] = c2[x];
            }
        }
        if (alpha) std::memcpy(bmp.alphaRow(y), planes[4].row.data(), static_cast<std::size_t>(w));
    }

    // CIELab parameters travel in the same field with a length of 0; only a
    // real profile has bytes counted.
    if (image->icc_profile_buf && image->icc_profile_len > 0)
        picture.metadata.icc.assign(image->icc_profile_buf,
                                    image->icc_profile_buf + image->icc_profile_len);
    picture.params.samplesPerPixel = colour ? 3 : 1;
    picture.params.bitsPerSample = 8;
    return Status::Ok();
}

}  // namespace

// OpenJPEG's record of heap overflows in its tile and code-block handling is
// LibRaw's: it decodes in a confined child as well (isolated.h).
Status ReadJpeg2000Reduced(const uint8_t* data, std::size_t size, int reduce, Picture& picture) {
    return ReadIsolated(
        "JPEG 2000 decoder", size,
        [&](Picture& inChild) { return Decode(data, size, reduce, 1, inChild); }, picture);
}

Status ReadJpeg2000(const uint8_t* data, std::size_t size, Picture& picture,
                    const ReadOptions& options) {
    return ReadIsolated(
        "JPEG 2000 decoder", size,
        [&](Picture& inChild) {
            Status s = Decode(data, size, 0, options.reduction, inChild);
            // A tile with fewer levels than the main header promised fails only
            // while decoding: the full size is decoded then.
            if (!s && inChild.reduction > 1) {
                inChild.Clear();
                s = Decode(data, size, 0, 1, inChild);
            }
            return s;
        },
        picture);
}

// SIZ follows SOC: the reference grid's size less the image offset, as the
// decoder takes it.
bool J2kHeader(const ByteSource& source, PictureHeader& header) {
    const uint8_t* d = source.head();
    if (source.headSize() < 24 || d[2] != 0xFF || d[3] != 0x51) return false;
    const uint32_t xsiz = bytes::Be32(d + 8), ysiz = bytes::Be32(d + 12), xo = bytes::Be32(d + 16),
                   yo = bytes::Be32(d + 20);
    if (xsiz <= xo || ysiz <= yo) return false;
    header.width = xsiz - xo;
    header.height = ysiz - yo;
    return true;
}

// The image header box inside the JP2 header box; top-level boxes before it
// are skipped by their lengths, each of which must end inside its parent (the
// file for top-level boxes), so that every step moves forward.
bool Jp2Header(const ByteSource& source, PictureHeader& header) {
    const uint64_t fileSize = source.size();
    uint8_t b[16];
    // The box at `at` inside [at, end): its whole length and header length;
    // a length of 0 runs to the end.
    auto box = [&](uint64_t at, uint64_t end, uint64_t& length, uint64_t& head) {
        if (end - at < 8 || source.ReadAt(at, b, 16) < 8) return false;
        length = bytes::Be32(b);
        head = 8;
        if (length == 1) {
            if (end - at < 16) return false;
            length = bytes::Be64(b + 8);
            head = 16;
        } else if (length == 0) {
            length = end - at;
        }
        return length >= head && length <= end - at;
    };
    uint64_t length = 0, head = 0;
    for (uint64_t at = 0; at < fileSize; at += length) {
        if (!box(at, fileSize, length, head)) return false;
        if (std::memcmp(b + 4, "jp2h", 4) != 0) continue;
        const uint64_t end = at + length;
        for (uint64_t in = at + head; in < end; in += length) {
            if (!box(in, end, length, head)) return false;
            if (std::memcmp(b + 4, "ihdr", 4) == 0) {
                if (length < head + 8 || source.ReadAt(in + head, b, 8) != 8) return false;
                header.height = bytes::Be32(b);
                header.width = bytes::Be32(b + 4);
                return true;
            }
        }
        return false;
    }
    return false;
}

}  // namespace dorvane::imaging::codecs
