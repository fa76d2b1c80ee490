// JPEG through the libjpeg API (libjpeg-turbo). libjpeg reports errors by
// calling error_exit, which must not return; ours longjmps back into one of the
// small Jpeg* step functions below. Those functions hold no C++ object with a
// destructor between their setjmp and the library calls, so a jump never skips
// one; the state that must outlive a jump lives in the caller's frame.
#include <jerror.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/jpeg_api.h"
#include "imaging/photo.h"
#include "imaging/stop.h"

namespace dorvane::imaging::codecs {
namespace {

constexpr uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
constexpr std::size_t kXmpHeaderSize = sizeof(kXmpHeader);
constexpr char kPhotoshopHeader[] = "Photoshop 3.0";  // with its NUL: 14 bytes
constexpr std::size_t kPhotoshopHeaderSize = sizeof(kPhotoshopHeader);

// A marker's length field counts itself, so at most 65533 payload bytes.
constexpr std::size_t kMaxMarkerPayload = 65533;
// libjpeg-turbo's ICC writer puts 65519 profile bytes in each APP2 and numbers
// the chunks in one byte.
constexpr std::size_t kIccBytesPerMarker = 65519;
constexpr std::size_t kMaxIccProfile = kIccBytesPerMarker * 255;

// The example tables of the JPEG standard (Annex K) in natural order, which
// jpeg_set_quality scales.
constexpr std::array<uint16_t, 64> kStdLuma = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<uint16_t, 64> kStdChroma = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

struct JpegErrorManager {
    jpeg_error_mgr pub;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    // The data ran out before the last row of blocks: libjpeg makes up the
    // rest, grey. A file that lacks only its end marker is whole.
    bool cutShort = false;
};

void JpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (corrupt entropy data, a premature end) are counted, never printed:
// the console belongs to the batch driver. A premature end is remembered.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    ++cinfo->err->num_warnings;
    if (cinfo->err->msg_code != JWRN_JPEG_EOF || !cinfo->is_decompressor) return;
    const auto* di = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (di->input_iMCU_row + 1 < di->total_iMCU_rows)
        reinterpret_cast<JpegErrorManager*>(cinfo->err)->cutShort = true;
}

void JpegOutputMessage(j_common_ptr) {}

void InitErrorManager(JpegErrorManager& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegErrorExit;
    err.pub.emit_message = JpegEmitMessage;
    err.pub.output_message = JpegOutputMessage;
    err.message[0] = '\0';
}

struct JpegDecoder {
    jpeg_decompress_struct cinfo{};
    JpegErrorManager err{};
    bool created = false;

    JpegDecoder() {
        InitErrorManager(err);
        cinfo.err = &err.pub;
    }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
    ~JpegDecoder() {
        // jpeg_destroy copes with a half-made object (its memory manager null).
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

struct JpegEncoder {
    jpeg_compress_struct cinfo{};
    JpegErrorManager err{};
    bool created = false;

    JpegEncoder() {
        InitErrorManager(err);
        cinfo.err = &err.pub;
    }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
    ~JpegEncoder() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
};

// ---- guarded steps: each returns false when libjpeg raised an error ----

bool JpegBeginRead(JpegDecoder& d, const uint8_t* data, std::size_t size) {
    if (setjmp(d.err.jump)) return false;
    d.created = true;
    jpeg_create_decompress(&d.cinfo);
    jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&d.cinfo, JPEG_COM, 0xFFFF);
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 13, 0xFFFF);
    jpeg_read_header(&d.cinfo, TRUE);
    return true;
}

// A source manager over a header step's source, a few kilobytes at a time:
// jpeg_read_header stops at the first scan, so this reads little of a file.
struct HeaderSource {
    jpeg_source_mgr pub;  // first: libjpeg hands back a pointer to it
    const ByteSource* source;
    uint64_t pos;
    JOCTET buffer[4096];
};

void HeaderSourceInit(j_decompress_ptr) {}
boolean HeaderSourceFill(j_decompress_ptr ci) {
    auto* s = reinterpret_cast<HeaderSource*>(ci->src);
    std::size_t got = s->source->ReadAt(s->pos, s->buffer, sizeof s->buffer);
    s->pos += got;
    if (got == 0) {  // as libjpeg's own sources do at the end: an end marker
        s->buffer[0] = 0xFF;
        s->buffer[1] = JPEG_EOI;
        got = 2;
    }
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = got;
    return TRUE;
}
void HeaderSourceSkip(j_decompress_ptr ci, long count) {
    auto* s = reinterpret_cast<HeaderSource*>(ci->src);
    if (count <= 0) return;
    const auto n = static_cast<std::size_t>(count);
    if (n <= s->pub.bytes_in_buffer) {
        s->pub.next_input_byte += n;
        s->pub.bytes_in_buffer -= n;
        return;
    }
    s->pos += n - s->pub.bytes_in_buffer;
    s->pub.bytes_in_buffer = 0;
}
void HeaderSourceTerm(j_decompress_ptr) {}

bool JpegReadHeaderOnly(JpegDecoder& d, HeaderSource& src) {
    if (setjmp(d.err.jump)) return false;
    d.created = true;
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.src = &src.pub;
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
    return jpeg_read_header(&d.cinfo, TRUE) == JPEG_HEADER_OK;
}

// On success *profile is a malloc'ed block (or null when the file has none).
bool JpegReadIcc(JpegDecoder& d, JOCTET** profile, unsigned int* length) {
    if (setjmp(d.err.jump)) return false;
    if (!jpeg_read_icc_profile(&d.cinfo, profile, length)) {
        *profile = nullptr;
        *length = 0;
    }
    return true;
}

bool JpegStartDecompress(JpegDecoder& d, J_COLOR_SPACE outSpace) {
    if (setjmp(d.err.jump)) return false;
    d.cinfo.out_color_space = outSpace;
    jpeg_start_decompress(&d.cinfo);
    return true;
}

bool JpegReadRow(JpegDecoder& d, uint8_t* row) {
    if (setjmp(d.err.jump)) return false;
    JSAMPROW rows[1] = {row};
    return jpeg_read_scanlines(&d.cinfo, rows, 1) == 1;
}

bool JpegFinishDecompress(JpegDecoder& d) {
    if (setjmp(d.err.jump)) return false;
    jpeg_finish_decompress(&d.cinfo);
    return true;
}

struct JpegWriteSetup {
    int width;
    int height;
    int components;
    J_COLOR_SPACE inSpace;
    int quality;
    bool progressive;
    uint8_t densityUnit;  // 0 none, 1 dots per inch
    uint16_t densityX;
    uint16_t densityY;
};

bool JpegBeginWrite(JpegEncoder& e, std::FILE* out, const JpegWriteSetup& s) {
    if (setjmp(e.err.jump)) return false;
    e.created = true;
    jpeg_create_compress(&e.cinfo);
    jpeg_stdio_dest(&e.cinfo, out);
    e.cinfo.image_width = static_cast<JDIMENSION>(s.width);
    e.cinfo.image_height = static_cast<JDIMENSION>(s.height);
    e.cinfo.input_components = s.components;
    e.cinfo.in_color_space = s.inSpace;
    jpeg_set_defaults(&e.cinfo);
    jpeg_set_quality(&e.cinfo, s.quality, TRUE);
    // Huffman tables made for the picture: the same pixels in a smaller file.
    e.cinfo.optimize_coding = TRUE;
    if (s.progressive) jpeg_simple_progression(&e.cinfo);
    if (s.densityUnit != 0) {
        e.cinfo.density_unit = s.densityUnit;
        e.cinfo.X_density = s.densityX;
        e.cinfo.Y_density = s.densityY;
    }
    jpeg_start_compress(&e.cinfo, TRUE);
    return true;
}

// Writes one marker whose payload is `prefix` followed by `data`.
bool JpegWriteMarker(JpegEncoder& e, int marker, const uint8_t* prefix, std::size_t prefixSize,
                     const uint8_t* data, std::size_t size) {
    if (setjmp(e.err.jump)) return false;
    jpeg_write_m_header(&e.cinfo, marker, static_cast<unsigned int>(prefixSize + size));
    for (std::size_t i = 0; i < prefixSize; ++i) jpeg_write_m_byte(&e.cinfo, prefix[i]);
    for (std::size_t i = 0; i < size; ++i) jpeg_write_m_byte(&e.cinfo, data[i]);
    return true;
}

bool JpegWriteIcc(JpegEncoder& e, const uint8_t* profile, std::size_t size) {
    if (setjmp(e.err.jump)) return false;
    jpeg_write_icc_profile(&e.cinfo, profile, static_cast<unsigned int>(size));
    return true;
}

bool JpegWriteRow(JpegEncoder& e, const uint8_t* row) {
    if (setjmp(e.err.jump)) return false;
    // libjpeg only reads the row; its API predates const.
    JSAMPROW rows[1] = {const_cast<uint8_t*>(row)};
    return jpeg_write_scanlines(&e.cinfo, rows, 1) == 1;
}

bool JpegFinishCompress(JpegEncoder& e) {
    if (setjmp(e.err.jump)) return false;
    jpeg_finish_compress(&e.cinfo);
    return true;
}

// ---- plain C++ around the steps ----

Status JpegFailure(const char* what, const JpegErrorManager& err) {
    std::string msg = what;
    if (err.message[0] != '\0') {
        msg += ": ";
        msg += err.message;
    }
    return Status::Fail(std::move(msg));
}

bool StartsWith(const jpeg_marker_struct& m, const void* prefix, std::size_t size) {
    return m.data_length >= size && std::memcmp(m.data, prefix, size) == 0;
}

void CollectMarkers(const jpeg_decompress_struct& cinfo, Metadata& meta) {
    bool haveExif = false;
    bool haveXmp = false;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        const uint8_t* data = m->data;
        const std::size_t size = m->data_length;
        if (m->marker == JPEG_COM) {
            meta.comments.emplace_back(reinterpret_cast<const char*>(data), size);
        } else if (m->marker == JPEG_APP0 + 1) {
            // The first of each kind wins; later copies are usually stale.
            if (!haveExif && StartsWith(*m, kExifHeader, sizeof(kExifHeader))) {
                meta.exif.assign(data + sizeof(kExifHeader), data + size);
                haveExif = true;
            } else if (!haveXmp && StartsWith(*m, kXmpHeader, kXmpHeaderSize)) {
                meta.xmp.assign(reinterpret_cast<const char*>(data) + kXmpHeaderSize,
                                size - kXmpHeaderSize);
                haveXmp = true;
            }
        } else if (m->marker == JPEG_APP0 + 13) {
            // A resource block too long for one marker continues in the next.
            if (StartsWith(*m, kPhotoshopHeader, kPhotoshopHeaderSize))
                meta.iptc.insert(meta.iptc.end(), data + kPhotoshopHeaderSize, data + size);
        }
    }
}

// The ICC header names the profile's colour space at offset 16.
bool IccMatchesComponents(const std::vector<uint8_t>& icc, int components) {
    if (icc.size() < 20) return false;
    const char* space = reinterpret_cast<const char*>(icc.data() + 16);
    return components == 1 ? std::memcmp(space, "GRAY", 4) == 0
                           : std::memcmp(space, "RGB ", 4) == 0;
}

uint8_t ClampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// CMYK samples to BGR. Adobe's writers store the inks inverted (255 = no
// ink); files without the Adobe marker store them as they are.
void CmykRowToBgr(const uint8_t* cmyk, uint8_t* bgr, int width, bool inverted) {
    for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        // Now each value is 255 - ink: light left after that ink.
        bgr[0] = ClampByte((y * k + 127) / 255);
        bgr[1] = ClampByte((m * k + 127) / 255);
        bgr[2] = ClampByte((c * k + 127) / 255);
    }
}

bool LutIsGrey(const std::array<PaletteEntry, 256>& lut, int entries) {
    for (int i = 0; i < entries; ++i)
        if (lut[i].r != lut[i].g || lut[i].g != lut[i].b) return false;
    return true;
}

// Bytes of a whole picture's 16-bit DCT coefficients, as libjpeg keeps them
// for a progressive decode.
uint64_t JpegCoefficientBytes(const jpeg_decompress_struct& ci) {
    uint64_t blocks = 0;
    for (int c = 0; c < ci.num_components; ++c)
        blocks += uint64_t{ci.comp_info[c].width_in_blocks} * ci.comp_info[c].height_in_blocks;
    return blocks * 64 * 2;
}

}  // namespace

bool SniffJpeg(const uint8_t* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

int EstimateJpegQuality(const uint16_t* luma, const uint16_t* chroma) {
    if (luma == nullptr) return EncoderParams{}.jpegQuality;
    // Baseline tables are clamped at 255 by jpeg_set_quality; larger entries
    // mean the writer used 16-bit tables.
    unsigned maxEntry = 0;
    for (int i = 0; i < 64; ++i) {
        maxEntry = std::max<unsigned>(maxEntry, luma[i]);
        if (chroma) maxEntry = std::max<unsigned>(maxEntry, chroma[i]);
    }
    const long limit = maxEntry <= 255 ? 255 : 32767;
    auto scaled = [limit](uint16_t base, long scale) {
        return std::clamp((base * scale + 50) / 100, 1L, limit);
    };
    int best = 1;
    long bestDiff = -1;
    for (int q = 1; q <= 100; ++q) {
        const long scale = q < 50 ? 5000 / q : 200 - 2 * q;  // jpeg_quality_scaling
        long diff = 0;
        for (int i = 0; i < 64; ++i) {
            diff += std::labs(scaled(kStdLuma[i], scale) - luma[i]);
            if (chroma) diff += std::labs(scaled(kStdChroma[i], scale) - chroma[i]);
        }
        if (bestDiff < 0 || diff < bestDiff) {
            bestDiff = diff;
            best = q;
        }
    }
    return best;
}

struct JpegRowReader::State {
    JpegDecoder d;
    std::vector<uint8_t> cmykRow;
    bool inverted = false;
    // A CMYK profile says what the inks look like; without one the naive
    // formula is the best guess.
    const ColorTransforms::Transform* inks = nullptr;
    std::unique_ptr<ColorTransforms> ownTransforms;
};

JpegRowReader::JpegRowReader() = default;
JpegRowReader::~JpegRowReader() = default;

Status JpegRowReader::Start(const uint8_t* data, std::size_t size, Picture& picture,
                            const ReadOptions& options) {
    if (!SniffJpeg(data, size)) return Status::Fail("not a JPEG file");
    try {
        state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return Status::Fail("out of memory for the picture");
    }
    JpegDecoder& d = state_->d;
    if (!JpegBeginRead(d, data, size)) return JpegFailure("JPEG header", d.err);
    jpeg_decompress_struct& ci = d.cinfo;

    const uint64_t pixels = static_cast<uint64_t>(ci.image_width) * ci.image_height;
    if (ci.image_width == 0 || ci.image_height == 0 || pixels > kMaxPixels)
        return Status::Fail("JPEG picture size out of range");
    // Huffman coding spends at least one bit on the DC value of every block,
    // in sequential and progressive files alike. A file shorter than that
    // would have its picture made almost wholly from nothing: a few bytes
    // that declare hundreds of megapixels. (Arithmetic coding may go below a
    // bit a block, so it is not bounded here.)
    if (!ci.arith_code) {
        uint64_t blocks = 0;
        for (int c = 0; c < ci.num_components; ++c)
            blocks += uint64_t{ci.comp_info[c].width_in_blocks} * ci.comp_info[c].height_in_blocks;
        if (blocks / 8 > size) return Status::Fail("JPEG file too short for its picture");
    }

    J_COLOR_SPACE outSpace = JCS_EXT_BGR;
    switch (ci.jpeg_color_space) {
        case JCS_GRAYSCALE:
            outSpace = JCS_GRAYSCALE;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            outSpace = JCS_CMYK;
            break;
        default:
            break;  // YCbCr, RGB; anything else fails in start_decompress
    }

    // Metadata and quality come from the header, before any pixel.
    Metadata& meta = picture.metadata;
    CollectMarkers(ci, meta);
    JOCTET* iccData = nullptr;
    unsigned int iccSize = 0;
    if (!JpegReadIcc(d, &iccData, &iccSize)) return JpegFailure("JPEG ICC profile", d.err);
    std::unique_ptr<JOCTET, decltype(&std::free)> icc(iccData, &std::free);
    if (icc) meta.icc.assign(icc.get(), icc.get() + iccSize);

    // The header reader takes table numbers as the file gives them; libjpeg
    // checks them only when decoding starts, so look them up with care.
    auto table = [&ci](int no) -> const JQUANT_TBL* {
        return no >= 0 && no < NUM_QUANT_TBLS ? ci.quant_tbl_ptrs[no] : nullptr;
    };
    const int lumaNo = ci.comp_info[0].quant_tbl_no;
    const JQUANT_TBL* lumaTbl = table(lumaNo);
    const JQUANT_TBL* chromaTbl = nullptr;
    if (ci.num_components >= 3) {
        const int chromaNo = ci.comp_info[1].quant_tbl_no;
        if (chromaNo != lumaNo) chromaTbl = table(chromaNo);
    }
    if (lumaTbl && options.sourceSettings)
        picture.params.jpegQuality =
            EstimateJpegQuality(lumaTbl->quantval, chromaTbl ? chromaTbl->quantval : nullptr);
    picture.params.jpegProgressive = ci.progressive_mode != 0;
    picture.params.bitsPerSample = 8;
    picture.params.samplesPerPixel = outSpace == JCS_GRAYSCALE ? 1 : 3;

    if (ci.saw_JFIF_marker && ci.X_density > 0 && ci.Y_density > 0) {
        const double perInch = ci.density_unit == 1 ? 1.0 : ci.density_unit == 2 ? 2.54 : 0.0;
        shape_.dpiX = ci.X_density * perInch;
        shape_.dpiY = ci.Y_density * perInch;
    }

    // The DCT scaling decodes each 8x8 block straight to 8/r pixels a side:
    // decoded pixel j spans full pixels [j r, (j + 1) r).
    const int r = options.reduction >= 8   ? 8
                  : options.reduction >= 4 ? 4
                  : options.reduction >= 2 ? 2
                                           : 1;
    if (r > 1) {
        ci.scale_num = 1;
        ci.scale_denom = static_cast<unsigned int>(r);
        picture.reduction = r;
        picture.fullWidth = static_cast<int32_t>(ci.image_width);
        picture.fullHeight = static_cast<int32_t>(ci.image_height);
    }
    // The whole-picture coefficient buffer a progressive file is decoded
    // through.
    if (ci.progressive_mode) wholeBuffer_ = JpegCoefficientBytes(ci);

    if (!JpegStartDecompress(d, outSpace)) return JpegFailure("JPEG decoding", d.err);
    // A progressive file is read whole here.
    if (d.err.cutShort) return Status::Fail("JPEG data cut short");
    shape_.width = static_cast<int>(ci.output_width);
    shape_.height = static_cast<int>(ci.output_height);
    shape_.grey = outSpace == JCS_GRAYSCALE;

    if (outSpace == JCS_CMYK) {
        if (ci.output_components != 4) return Status::Fail("JPEG colour space not supported");
        try {
            state_->cmykRow.resize(static_cast<std::size_t>(shape_.width) * 4);
        } catch (const std::bad_alloc&) {
            return Status::Fail("out of memory for the picture");
        }
    }
    state_->inverted = ci.saw_Adobe_marker;
    if (!state_->cmykRow.empty() && meta.icc.size() >= 20 &&
        std::memcmp(meta.icc.data() + 16, "CMYK", 4) == 0) {
        ColorTransforms* transforms = picture.colorTransforms;
        if (!transforms)
            transforms = (state_->ownTransforms = std::make_unique<ColorTransforms>()).get();
        state_->inks =
            transforms->ToSrgb(meta.icc, state_->inverted ? ColorTransforms::Layout::CmykInverted
                                                          : ColorTransforms::Layout::Cmyk);
    }
    // The pixels come out as sRGB: the ink profile does not describe them.
    if (state_->inks) meta.icc.clear();
    return Status::Ok();
}

Status JpegRowReader::ReadRow(uint8_t* row) {
    State& st = *state_;
    const int width = shape_.width;
    uint8_t* target = st.cmykRow.empty() ? row : st.cmykRow.data();
    if (!JpegReadRow(st.d, target)) return JpegFailure("JPEG decoding", st.d.err);
    if (st.d.err.cutShort) return Status::Fail("JPEG data cut short");
    if (st.inks)
        ColorTransforms::Apply(*st.inks, st.cmykRow.data(), row, width);
    else if (!st.cmykRow.empty())
        CmykRowToBgr(st.cmykRow.data(), row, width, st.inverted);
    return Status::Ok();
}

void JpegRowReader::Finish() {
    // Every row is out; what finish still checks (the end marker, trailing
    // data) does not change the picture, so a complaint there is not fatal.
    if (state_) JpegFinishDecompress(state_->d);
}

Status ReadJpeg(const uint8_t* data, std::size_t size, Picture& picture,
                const ReadOptions& options) {
    JpegRowReader reader;
    if (Status s = reader.Start(data, size, picture, options); !s) return s;
    const JpegRowShape& shape = reader.shape();
    Bitmap& bmp = picture.bitmap;
    if (!bmp.Allocate(shape.width, shape.height,
                      shape.grey ? PixelFormat::Pal8 : PixelFormat::Bgr24))
        return Status::Fail("out of memory for the picture");
    bmp.dpiX = shape.dpiX;
    bmp.dpiY = shape.dpiY;
    const StopCheck stop = CurrentStop();
    for (int y = 0; y < shape.height; ++y) {
        if ((y & 63) == 0 && stop.Requested()) return Status::Fail(kCalledOff);
        if (Status s = reader.ReadRow(bmp.row(y)); !s) return s;
    }
    reader.Finish();
    return Status::Ok();
}

// The size and, for the reduction a caller chooses, the orientation of the
// first EXIF block (the one the reader keeps).
bool JpegHeader(const ByteSource& source, PictureHeader& header) {
    if (!SniffJpeg(source.head(), source.headSize())) return false;
    JpegDecoder d;
    HeaderSource src{};
    src.pub.init_source = HeaderSourceInit;
    src.pub.fill_input_buffer = HeaderSourceFill;
    src.pub.skip_input_data = HeaderSourceSkip;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = HeaderSourceTerm;
    src.source = &source;
    if (!JpegReadHeaderOnly(d, src)) return false;
    header.width = d.cinfo.image_width;
    header.height = d.cinfo.image_height;
    for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || !StartsWith(*m, kExifHeader, sizeof(kExifHeader)))
            continue;
        header.orientation = ExifOrientation(
            std::vector<uint8_t>(m->data + sizeof(kExifHeader), m->data + m->data_length));
        break;
    }
    return true;
}

struct JpegRowWriter::State {
    JpegEncoder e;
};

JpegRowWriter::JpegRowWriter() = default;
JpegRowWriter::~JpegRowWriter() = default;

Status JpegRowWriter::Start(const JpegRowShape& shape, const Metadata& meta,
                            const EncoderParams& params, std::FILE* out) {
    if (shape.width <= 0 || shape.height <= 0) return Status::Fail("no picture to write");
    if (shape.width > JPEG_MAX_DIMENSION || shape.height > JPEG_MAX_DIMENSION)
        return Status::Fail("picture too large for JPEG");
    const int components = shape.grey ? 1 : 3;

    JpegWriteSetup setup{};
    setup.width = shape.width;
    setup.height = shape.height;
    setup.components = components;
    setup.inSpace = shape.grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    setup.quality = std::clamp(params.jpegQuality, 1, 100);
    setup.progressive = params.jpegProgressive;
    if (shape.dpiX > 0 && shape.dpiY > 0) {
        setup.densityUnit = 1;
        setup.densityX = static_cast<uint16_t>(std::clamp(std::lround(shape.dpiX), 1L, 65535L));
        setup.densityY = static_cast<uint16_t>(std::clamp(std::lround(shape.dpiY), 1L, 65535L));
    }

    try {
        state_ = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return Status::Fail("out of memory writing JPEG");
    }
    JpegEncoder& e = state_->e;
    if (!JpegBeginWrite(e, out, setup)) return JpegFailure("JPEG encoder", e.err);

    // Markers that do not fit are left out rather than split in ways no
    // reader would join again (EXIF and XMP have no continuation here).
    if (!meta.exif.empty() && meta.exif.size() + sizeof(kExifHeader) <= kMaxMarkerPayload) {
        if (!JpegWriteMarker(e, JPEG_APP0 + 1, kExifHeader, sizeof(kExifHeader), meta.exif.data(),
                             meta.exif.size()))
            return JpegFailure("JPEG EXIF", e.err);
    }
    if (!meta.xmp.empty() && meta.xmp.size() + kXmpHeaderSize <= kMaxMarkerPayload) {
        if (!JpegWriteMarker(e, JPEG_APP0 + 1, reinterpret_cast<const uint8_t*>(kXmpHeader),
                             kXmpHeaderSize, reinterpret_cast<const uint8_t*>(meta.xmp.data()),
                             meta.xmp.size()))
            return JpegFailure("JPEG XMP", e.err);
    }
    // A profile for another colour space would mislabel the pixels (a CMYK
    // source's profile once its pixels became BGR).
    if (!meta.icc.empty() && meta.icc.size() <= kMaxIccProfile &&
        IccMatchesComponents(meta.icc, components)) {
        if (!JpegWriteIcc(e, meta.icc.data(), meta.icc.size()))
            return JpegFailure("JPEG ICC profile", e.err);
    }
    // The Photoshop resource block goes back in as many APP13 as it needs,
    // each with the signature, as Photoshop itself splits it.
    constexpr std::size_t kIptcChunk = kMaxMarkerPayload - kPhotoshopHeaderSize;
    for (std::size_t pos = 0; pos < meta.iptc.size(); pos += kIptcChunk) {
        const std::size_t n = std::min(kIptcChunk, meta.iptc.size() - pos);
        if (!JpegWriteMarker(e, JPEG_APP0 + 13, reinterpret_cast<const uint8_t*>(kPhotoshopHeader),
                             kPhotoshopHeaderSize, meta.iptc.data() + pos, n))
            return JpegFailure("JPEG IPTC", e.err);
    }
    for (const std::string& c : meta.comments) {
        if (c.empty()) continue;
        const std::size_t n = std::min(c.size(), kMaxMarkerPayload);
        if (!JpegWriteMarker(e, JPEG_COM, nullptr, 0, reinterpret_cast<const uint8_t*>(c.data()),
                             n))
            return JpegFailure("JPEG comment", e.err);
    }
    return Status::Ok();
}

Status JpegRowWriter::WriteRow(const uint8_t* row) {
    if (!JpegWriteRow(state_->e, row)) return JpegFailure("JPEG encoding", state_->e.err);
    return Status::Ok();
}

Status JpegRowWriter::Finish() {
    if (!JpegFinishCompress(state_->e)) return JpegFailure("JPEG encoding", state_->e.err);
    return Status::Ok();
}

uint64_t JpegEncoderBytes(const JpegRowShape& shape) {
    // jpeg_set_defaults samples colour at 4:2:0: one 8x8 block of 16-bit
    // coefficients per 64 pixels of luma, half as many again of chroma.
    const uint64_t w = (static_cast<uint64_t>(shape.width) + 15) / 16 * 16;
    const uint64_t h = (static_cast<uint64_t>(shape.height) + 15) / 16 * 16;
    return w * h * 2 * (shape.grey ? 1 : 3) / (shape.grey ? 1 : 2);
}

Status WriteJpeg(const Picture& picture, std::FILE* out) {
    const Bitmap& bmp = picture.bitmap;
    if (bmp.empty()) return Status::Fail("no picture to write");
    const int width = bmp.width();
    const int height = bmp.height();
    if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return Status::Fail("picture too large for JPEG");

    const bool paletted = bmp.format() != PixelFormat::Bgr24;
    std::array<PaletteEntry, 256> lut{};
    bool grey = false;
    if (paletted) {
        lut = PaletteLookup(bmp);
        grey = LutIsGrey(lut, bmp.format() == PixelFormat::Bw1 ? 2 : 256);
    }
    const int components = grey ? 1 : 3;

    std::vector<uint8_t> scratch;
    if (paletted) {
        try {
            scratch.resize(static_cast<std::size_t>(width) * components);
        } catch (const std::bad_alloc&) {
            return Status::Fail("out of memory writing JPEG");
        }
    }

    JpegRowWriter writer;
    if (Status s = writer.Start({width, height, grey, bmp.dpiX, bmp.dpiY}, picture.metadata,
                                picture.params, out);
        !s)
        return s;
    const StopCheck stop = CurrentStop();
    for (int y = 0; y < height; ++y) {
        if ((y & 63) == 0 && stop.Requested()) return Status::Fail(kCalledOff);
        const uint8_t* src = bmp.row(y);
        const uint8_t* row = src;
        if (paletted) {
            uint8_t* dst = scratch.data();
            for (int x = 0; x < width; ++x) {
                const int index =
                    bmp.format() == PixelFormat::Bw1 ? (src[x >> 3] >> (7 - (x & 7))) & 1 : src[x];
                const PaletteEntry& p = lut[index];
                if (grey) {
                    *dst++ = p.r;
                } else {
                    *dst++ = p.b;
                    *dst++ = p.g;
                    *dst++ = p.r;
                }
            }
            row = scratch.data();
        }
        if (Status s = writer.WriteRow(row); !s) return s;
    }
    return writer.Finish();
}

}  // namespace dorvane::imaging::codecs
