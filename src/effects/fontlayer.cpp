/*
 * Turns a font description and UTF-16 text into measured or drawn runs: fontconfig chooses the
 * face file, HarfBuzz shapes the text and FreeType fills the outlines. Measuring and drawing both
 * go through GetSized and then Shape, so the measured width is the one the glyphs are placed by.
 * Resolved files and sized faces are cached for the life of the FontCache and not evicted, which
 * keeps the raw pointers between cache entries and layouts valid. The faces and the shaping buffer
 * are shared and nothing is locked, so a cache serves one thread at a time.
 */
#include "effects/fontlayer.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ft.h>
#include <hb.h>

#include "effects/errors.h"

namespace dorvane::effects {

// Works in 64 bits and rounds halves away from zero: 11 * 96 / 72 is 14.67 and gives 15, and -11
// gives -15. A zero denominator or a result beyond 32 bits gives -1, which a caller cannot tell
// from a genuine -1.
int32_t MulDiv(int32_t number, int32_t numerator, int32_t denominator) {
    if (denominator == 0) return -1;
    int64_t product = static_cast<int64_t>(number) * numerator;
    int64_t half = std::abs(static_cast<int64_t>(denominator)) / 2;
    bool negative = (product < 0) != (denominator < 0);
    int64_t q = (std::abs(product) + half) / std::abs(static_cast<int64_t>(denominator));
    if (negative) q = -q;
    if (q > INT32_MAX || q < INT32_MIN) return -1;
    return static_cast<int32_t>(q);
}

LogFont LogFontFromCanvasFont(const imaging::CanvasFont& font) {
    LogFont lf;
    // Converts points to pixels at 96 dots per inch. The negative sign makes GetSized read the
    // height as the em size rather than the line height: 12 points become -16.
    lf.height = -MulDiv(font.size, 96, 72);
    lf.escapement = font.escapement;
    lf.orientation = font.escapement;
    lf.weight = (font.style & 1) ? 700 : 400;
    lf.italic = (font.style & 2) != 0;
    lf.underline = (font.style & 4) != 0;
    lf.strikeOut = (font.style & 8) != 0;
    lf.charset = static_cast<uint8_t>(font.charset);
    lf.pitch = static_cast<uint8_t>(font.pitch);
    lf.faceName = font.name;
    return lf;
}

namespace {

// The release function is part of the type, so each smart pointer below knows its C library's
// clean-up call without storing a function pointer.
template <auto Fn>
struct CDeleter {
    template <typename T>
    void operator()(T* p) const {
        if (p) Fn(p);
    }
};

using FtLibraryPtr = std::unique_ptr<FT_LibraryRec_, CDeleter<FT_Done_FreeType>>;
using FtFacePtr = std::unique_ptr<FT_FaceRec_, CDeleter<FT_Done_Face>>;
using HbFontPtr = std::unique_ptr<hb_font_t, CDeleter<hb_font_destroy>>;
using HbBufferPtr = std::unique_ptr<hb_buffer_t, CDeleter<hb_buffer_destroy>>;
using FcConfigPtr = std::unique_ptr<FcConfig, CDeleter<FcConfigDestroy>>;
using FcPatternPtr = std::unique_ptr<FcPattern, CDeleter<FcPatternDestroy>>;
using FcFontSetPtr = std::unique_ptr<FcFontSet, CDeleter<FcFontSetDestroy>>;

// Windows charsets that name a script; the language steers fontconfig to a
// face that covers it.
const char* LanguageOfCharset(uint8_t charset) {
    switch (charset) {
        case 77:
            return "en";
        case 128:
            return "ja";
        case 129:
        case 130:
            return "ko";
        case 134:
            return "zh-cn";
        case 136:
            return "zh-tw";
        case 161:
            return "el";
        case 162:
            return "tr";
        case 163:
            return "vi";
        case 177:
            return "he";
        case 178:
            return "ar";
        case 186:
            return "lt";
        case 204:
            return "ru";
        case 222:
            return "th";
        case 238:
            return "pl";
        // No language is requested, which leaves the choice to the family name and style.
        default:
            return nullptr;
    }
}

// Rounds 26.6 values with halves away from zero, the same for both signs: 96 (1.5 pixels) gives 2
// and -96 gives -2. A bare shift would turn -96 into -1.
FT_Pos RoundToPixel(FT_Pos v26_6) { return v26_6 >= 0 ? (v26_6 + 32) >> 6 : -((-v26_6 + 32) >> 6); }

// One face file opened at one size, with the metrics and the synthetic
// styles the description asks of it.
struct Face {
    FtFacePtr ft;
    HbFontPtr hb;
    std::string file;
    int index = 0;
    bool synthBold = false;
    bool synthItalic = false;
    // Depends on the size, so it has to be computed again whenever the face is resized.
    FT_Pos emboldenStrength = 0;  // 26.6
    int boldExtraAdvance = 0;     // pixels per glyph
};

// What fontconfig said for a face name, weight, slant, pitch and charset.
struct Resolved {
    FcPatternPtr pattern;  // substituted request, reused for the fallback sort
    std::string file;
    int index = 0;
    // Set once the fallback sort has been tried, even if it returned nothing, so that it is not
    // repeated.
    bool sorted = false;
    FcFontSetPtr fallbacks;
};

// A resolved face at one size: the primary face, the fallback faces opened
// at the same size, and which fallback serves which character.
struct Sized {
    Resolved* resolved = nullptr;
    std::unique_ptr<Face> primary;
    FT_F26Dot6 xSize = 0, ySize = 0;  // char size handed to every face
    int ascent = 0, descent = 0;      // pixels, of the primary face
    bool wantBold = false, wantItalic = false;
    FT_Pos underlinePos = 0, underlineThick = 0;  // 26.6, y up from baseline
    FT_Pos strikePos = 0, strikeThick = 0;        // centre of the stroke
    // Owns the faces that fallbackFor points to; entries stay until the Sized itself goes.
    std::map<std::pair<std::string, int>, std::unique_ptr<Face>> fallbackFaces;
    // A null value records that no fallback has the character either.
    std::unordered_map<char32_t, Face*> fallbackFor;
};

// The face is borrowed from a Sized entry of the cache, so a layout must not outlive the
// FontCache.
struct PlacedGlyph {
    Face* face;
    unsigned gid;
    FT_Pos x, y;  // 26.6, relative to the baseline origin, y up
};

struct Layout {
    std::vector<PlacedGlyph> glyphs;
    int advance = 0;  // pixels
};

// Left-to-right, right-to-left and neutral. Neutral exists only while Shape classifies the text;
// each one is settled before shaping.
enum class Dir { L, R, N };

}  // namespace

struct FontCache::Impl {
    // Faces depend on the library and the config: declared first, gone last.
    FtLibraryPtr library;
    FcConfigPtr config;
    // The size is not in the key: all sizes of one description share the matched file and the
    // fallback list.
    std::map<std::tuple<std::string, int, bool, int, int>, std::unique_ptr<Resolved>> resolved;
    // Keyed by the address of the Resolved entry, which already stands for name, weight, slant,
    // pitch and charset. Escapement, underline and strikeout are left out because DrawRun applies
    // them on each call.
    std::map<std::tuple<Resolved*, int, int>, std::unique_ptr<Sized>> sized;
    HbBufferPtr buffer;

    Impl() {
        FT_Library lib = nullptr;
        if (FT_Init_FreeType(&lib) != 0) throw EFontError("FreeType could not be initialised");
        library.reset(lib);
        // Loads a configuration of its own instead of using fontconfig's process-wide current one.
        config.reset(FcInitLoadConfigAndFonts());
        if (!config) throw EFontError("fontconfig could not be initialised");
        buffer.reset(hb_buffer_create());
        // HarfBuzz returns an inert buffer rather than null when memory runs out, so failure has
        // to be asked for this way.
        if (!hb_buffer_allocation_successful(buffer.get())) throw std::bad_alloc();
    }

    // Sized faces come first in destruction: they hold FT faces of `library`.
    ~Impl() {
        sized.clear();
        resolved.clear();
    }

    Resolved& Resolve(const LogFont& lf) {
        auto key =
            std::make_tuple(lf.faceName, lf.weight, lf.italic, int(lf.pitch), int(lf.charset));
        auto it = resolved.find(key);
        if (it != resolved.end()) return *it->second;

        FcPatternPtr pat(FcPatternCreate());
        if (!pat) throw std::bad_alloc();
        if (!lf.faceName.empty())
            FcPatternAddString(pat.get(), FC_FAMILY,
                               reinterpret_cast<const FcChar8*>(lf.faceName.c_str()));
        // The generic family is appended after the requested name, so it only serves as a
        // substitute when that name has no match.
        if (lf.pitch == 2) {
            FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("monospace"));
            FcPatternAddInteger(pat.get(), FC_SPACING, FC_MONO);
        }
        // A weight of 0 or below means no preference and becomes regular, 400; the rest is held
        // within the 1..1000 of the OpenType scale that the conversion expects.
        int weight = lf.weight <= 0 ? 400 : std::clamp(lf.weight, 1, 1000);
        FcPatternAddInteger(pat.get(), FC_WEIGHT, FcWeightFromOpenType(weight));
        FcPatternAddInteger(pat.get(), FC_SLANT, lf.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        if (const char* lang = LanguageOfCharset(lf.charset))
            FcPatternAddString(pat.get(), FC_LANG, reinterpret_cast<const FcChar8*>(lang));
        FcPatternAddBool(pat.get(), FC_SCALABLE, FcTrue);
        // Fontconfig requires both substitutions, in this order, before a match: first the
        // configured rules, then defaults for what is still unset.
        FcConfigSubstitute(config.get(), pat.get(), FcMatchPattern);
        FcDefaultSubstitute(pat.get());

        FcResult result = FcResultNoMatch;
        FcPatternPtr match(FcFontMatch(config.get(), pat.get(), &result));
        FcChar8* file = nullptr;
        // Fontconfig answers with the nearest face it has, so an unknown family name alone
        // normally does not end here.
        if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !file)
            throw EFontError("No font face found for \"" + lf.faceName + "\"");
        auto r = std::make_unique<Resolved>();
        // The string belongs to the match pattern, which is freed on return, so it is copied.
        r->file = reinterpret_cast<const char*>(file);
        int index = 0;
        if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) == FcResultMatch)
            r->index = index;
        r->pattern = std::move(pat);
        // Stored only once complete; a failed lookup leaves no entry and is tried again on the
        // next call.
        return *resolved.emplace(key, std::move(r)).first->second;
    }

    std::unique_ptr<Face> OpenFace(const std::string& file, int index, FT_F26Dot6 xSize,
                                   FT_F26Dot6 ySize, bool wantBold, bool wantItalic) {
        FT_Face raw = nullptr;
        if (FT_New_Face(library.get(), file.c_str(), index, &raw) != 0)
            throw EFontError("Cannot open font file " + file);
        auto face = std::make_unique<Face>();
        // The handle is owned before anything else can throw, so each failure below closes the
        // face.
        face->ft.reset(raw);
        face->file = file;
        face->index = index;
        if (!FT_IS_SCALABLE(raw)) throw EFontError("Font file has no outlines: " + file);
        // At 72 dots per inch a point is a pixel, so the sizes are pixels in 1/64 steps: 64 * 64
        // is a 64-pixel em.
        if (FT_Set_Char_Size(raw, xSize, ySize, 72, 72) != 0)
            throw EFontError("Cannot size font " + file);
        // The HarfBuzz font takes its own reference to the FreeType face, so the two may be
        // released in either order.
        face->hb.reset(hb_ft_font_create_referenced(raw));
        if (!face->hb) throw std::bad_alloc();
        // The same load flags as in DrawRun, so that the advances measured belong to the outlines
        // drawn.
        hb_ft_font_set_load_flags(face->hb.get(), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);

        bool faceBold = (raw->style_flags & FT_STYLE_FLAG_BOLD) != 0;
        // FreeType marks a missing OS/2 table by version 0xFFFF. A weight class of 600 or more
        // counts as bold even without the style flag, so that such a face is not emboldened a
        // second time.
        if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(raw, FT_SFNT_OS2));
            os2 && os2->version != 0xFFFF)
            faceBold = faceBold || os2->usWeightClass >= 600;
        face->synthBold = wantBold && !faceBold;
        face->synthItalic = wantItalic && (raw->style_flags & FT_STYLE_FLAG_ITALIC) == 0;
        if (face->synthBold) {
            // FreeType's own emboldening strength: a 24th of the em.
            FT_Pos em = FT_MulFix(raw->units_per_EM, raw->size->metrics.y_scale);
            // At least half a pixel, so small text still gets visibly heavier. A 48-pixel em is
            // 3072 units and gives 128, two pixels, which also widens each advance by 2.
            face->emboldenStrength = std::max<FT_Pos>(em / 24, 32);
            face->boldExtraAdvance =
                static_cast<int>(std::max<FT_Pos>(1, RoundToPixel(face->emboldenStrength)));
        }
        return face;
    }

    Sized& GetSized(const LogFont& lf) {
        Resolved& res = Resolve(lf);
        // The address identifies the entry because Resolve hands out the same object for the same
        // description.
        auto key = std::make_tuple(&res, lf.height, lf.width);
        auto it = sized.find(key);
        if (it != sized.end()) return *it->second;

        auto s = std::make_unique<Sized>();
        s->resolved = &res;
        s->wantBold = lf.weight >= 600;
        s->wantItalic = lf.italic;

        // Open once at the em size of 64 pixels to read the face's design
        // metrics, then set the size the description asks for.
        auto face = OpenFace(res.file, res.index, 64 * 64, 64 * 64, s->wantBold, s->wantItalic);
        FT_Face ft = face->ft.get();
        double units = ft->units_per_EM > 0 ? ft->units_per_EM : 1000;
        // FreeType's descender is negative below the baseline; here both values count as positive
        // distances.
        double winAscent = ft->ascender, winDescent = -ft->descender;
        double avgWidth = 0;
        double strikePos = 0, strikeSize = 0;
        if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
            os2 && os2->version != 0xFFFF) {
            // The Windows metrics of the font are preferred to FreeType's, since heights follow
            // the Windows convention.
            if (os2->usWinAscent + os2->usWinDescent > 0) {
                winAscent = os2->usWinAscent;
                winDescent = os2->usWinDescent;
            }
            avgWidth = os2->xAvgCharWidth;
            strikePos = os2->yStrikeoutPosition;
            strikeSize = os2->yStrikeoutSize;
        }
        // The sum is a divisor for positive heights below and becomes the line height, so it must
        // not be zero or negative.
        if (winAscent + winDescent <= 0) {
            winAscent = units * 0.9;
            winDescent = units * 0.2;
        }
        // Without usable strikeout data the stroke is centred a quarter em above the baseline.
        // Half the thickness is added because strikePos holds the stroke's top edge.
        if (strikeSize <= 0) {
            strikeSize = ft->underline_thickness > 0 ? ft->underline_thickness : units / 20;
            strikePos = units * 0.25 + strikeSize / 2;
        }

        double ppemY;
        // A negative height is the em size; a positive one is the whole line, ascent plus descent.
        // With 1000 units per em, ascent 900 and descent 300, a height of 24 gives an em of 20
        // pixels.
        if (lf.height < 0)
            ppemY = -static_cast<double>(lf.height);
        else if (lf.height > 0)
            ppemY = lf.height * units / (winAscent + winDescent);
        else
            ppemY = 16;  // the screen's default 12 points
        double ppemX = ppemY;
        // A width asks for an average character width and stretches the face sideways only; its
        // sign does not matter. With an average of 500 in 1000 units, width 10 gives a horizontal
        // em of 20. It is ignored when the face states no average.
        if (lf.width > 0 && avgWidth > 0)
            ppemX = lf.width * units / avgWidth;
        else if (lf.width < 0 && avgWidth > 0)
            ppemX = -static_cast<double>(lf.width) * units / avgWidth;
        // FreeType takes sizes up to 16 bits of pixels; larger sizes are refused.
        if (ppemY > 30000 || ppemX > 30000) throw EFontError("Font size too large");
        s->ySize = std::max<FT_F26Dot6>(1, std::lround(ppemY * 64));
        s->xSize = std::max<FT_F26Dot6>(1, std::lround(ppemX * 64));
        if (FT_Set_Char_Size(ft, s->xSize, s->ySize, 72, 72) != 0)
            throw EFontError("Cannot size font " + res.file);
        // HarfBuzz keeps its own scale and has to be told of the new size, or it would go on
        // shaping for the 64-pixel em.
        hb_ft_font_changed(face->hb.get());
        // OpenFace worked out the emboldening for the 64-pixel em, so it is done again for the
        // real size.
        if (face->synthBold) {
            FT_Pos em = FT_MulFix(ft->units_per_EM, ft->size->metrics.y_scale);
            face->emboldenStrength = std::max<FT_Pos>(em / 24, 32);
            face->boldExtraAdvance =
                static_cast<int>(std::max<FT_Pos>(1, RoundToPixel(face->emboldenStrength)));
        }

        double scale = ppemY / units;
        s->ascent = static_cast<int>(std::lround(winAscent * scale));
        s->descent = static_cast<int>(std::lround(winDescent * scale));
        double ulThick = ft->underline_thickness > 0 ? ft->underline_thickness : units / 20;
        // Never thinner than one pixel (64 in 26.6), so the line does not fade at small sizes.
        s->underlineThick = std::max<FT_Pos>(64, std::lround(ulThick * scale * 64));
        s->underlinePos = std::lround(ft->underline_position * scale * 64);
        s->strikeThick = std::max<FT_Pos>(64, std::lround(strikeSize * scale * 64));
        // The font gives the top edge of the strikeout stroke, while DrawRun wants its centre;
        // FreeType's underline position is a centre already.
        s->strikePos = std::lround((strikePos - strikeSize / 2) * scale * 64);
        s->primary = std::move(face);
        return *sized.emplace(key, std::move(s)).first->second;
    }

    // The face that draws `cp`: the primary one when it has a glyph, else
    // the first face of fontconfig's sorted list that has one, else the
    // primary one again (which then shows its missing-glyph box).
    Face* FaceFor(Sized& s, char32_t cp) {
        // Glyph index 0 stands for a missing character. Characters the primary face has are
        // answered here and take no room in fallbackFor.
        if (FT_Get_Char_Index(s.primary->ft.get(), cp) != 0) return s.primary.get();
        auto known = s.fallbackFor.find(cp);
        if (known != s.fallbackFor.end()) return known->second ? known->second : s.primary.get();

        Resolved& res = *s.resolved;
        if (!res.sorted) {
            res.sorted = true;
            FcResult result = FcResultNoMatch;
            // The trimmed list leaves out fonts that add no new characters. It is sorted once per
            // Resolved and shared by all its sizes.
            res.fallbacks.reset(
                FcFontSort(config.get(), res.pattern.get(), FcTrue, nullptr, &result));
        }
        Face* found = nullptr;
        if (res.fallbacks) {
            for (int i = 0; i < res.fallbacks->nfont && !found; ++i) {
                FcPattern* p = res.fallbacks->fonts[i];
                FcCharSet* cs = nullptr;
                // The coverage fontconfig has on record is checked first, so files without the
                // character are not opened.
                if (FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) != FcResultMatch || !cs ||
                    !FcCharSetHasChar(cs, cp))
                    continue;
                FcChar8* file = nullptr;
                if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
                // Stays true when the pattern does not say; a wrong guess is caught by OpenFace,
                // which refuses faces without outlines.
                FcBool scalable = FcTrue;
                FcPatternGetBool(p, FC_SCALABLE, 0, &scalable);
                if (!scalable) continue;
                int index = 0;
                FcPatternGetInteger(p, FC_INDEX, 0, &index);
                auto key = std::make_pair(std::string(reinterpret_cast<const char*>(file)), index);
                auto f = s.fallbackFaces.find(key);
                if (f == s.fallbackFaces.end()) {
                    std::unique_ptr<Face> face;
                    try {
                        face =
                            OpenFace(key.first, index, s.xSize, s.ySize, s.wantBold, s.wantItalic);
                    } catch (const EFontError&) {
                        continue;  // an unusable file: try the next candidate
                    }
                    f = s.fallbackFaces.emplace(key, std::move(face)).first;
                }
                // Asks the opened face again, because FreeType's character map can differ from the
                // recorded coverage. A face that fails stays in the map for other characters.
                if (FT_Get_Char_Index(f->second->ft.get(), cp) != 0) found = f->second.get();
            }
        }
        // Misses are stored too, so a character that no font has costs one search per size.
        s.fallbackFor.emplace(cp, found);
        return found ? found : s.primary.get();
    }

    // Decodes the text, gives each character a direction and a face, then shapes stretches that
    // share both. Empty text yields no glyphs and an advance of 0.
    Layout Shape(Sized& s, std::u16string_view text) {
        Layout layout;
        struct Cp {
            char32_t cp;
            uint32_t offset, length;
            Dir dir;
            Face* face;
        };
        std::vector<Cp> cps;
        cps.reserve(text.size());
        hb_unicode_funcs_t* uf = hb_unicode_funcs_get_default();
        for (std::size_t i = 0; i < text.size();) {
            char32_t c = text[i];
            uint32_t len = 1;
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF) {
                // A surrogate pair becomes one character: D83D DE00 gives 0x10000 + 0xF400 + 0x200
                // = 0x1F600. Its offset and length still count UTF-16 units, as HarfBuzz is handed
                // the original text.
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                len = 2;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;  // a lone surrogate
            }
            cps.push_back({c, static_cast<uint32_t>(i), len, Dir::N, nullptr});
            i += len;
        }
        // Direction classes: strong right-to-left scripts, other scripts and
        // digits left-to-right, common characters neutral, marks follow
        // their base.
        for (std::size_t i = 0; i < cps.size(); ++i) {
            hb_script_t sc = hb_unicode_script(uf, cps[i].cp);
            if (sc == HB_SCRIPT_INHERITED) {
                cps[i].dir = i > 0 ? cps[i - 1].dir : Dir::N;
            } else if (sc == HB_SCRIPT_COMMON || sc == HB_SCRIPT_UNKNOWN) {
                // Digits belong to the common script but count as left-to-right, so a number
                // inside right-to-left text keeps its reading order.
                cps[i].dir = hb_unicode_general_category(uf, cps[i].cp) ==
                                     HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER
                                 ? Dir::L
                                 : Dir::N;
            } else {
                cps[i].dir =
                    hb_script_get_horizontal_direction(sc) == HB_DIRECTION_RTL ? Dir::R : Dir::L;
            }
        }
        // Neutrals between two right-to-left characters join them; all
        // others read left to right, as the paragraph does.
        for (std::size_t i = 0; i < cps.size();) {
            if (cps[i].dir != Dir::N) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < cps.size() && cps[j].dir == Dir::N) ++j;
            // Neutrals at the very start or end have only one neighbour and therefore read left to
            // right.
            bool rtl = i > 0 && cps[i - 1].dir == Dir::R && j < cps.size() && cps[j].dir == Dir::R;
            for (std::size_t k = i; k < j; ++k) cps[k].dir = rtl ? Dir::R : Dir::L;
            i = j;
        }
        // Faces: marks stay with the face of their base so that they attach.
        for (std::size_t i = 0; i < cps.size(); ++i) {
            // The zero-width joiner and the variation selectors are treated as marks too, since
            // they only act on a neighbour shaped in the same face. A mark that opens the text has
            // no base and looks for its own face.
            auto gc = hb_unicode_general_category(uf, cps[i].cp);
            bool mark = gc == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
                        gc == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
                        gc == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK || cps[i].cp == 0x200D ||
                        (cps[i].cp >= 0xFE00 && cps[i].cp <= 0xFE0F);
            cps[i].face = (mark && i > 0) ? cps[i - 1].face : FaceFor(s, cps[i].cp);
        }

        int pen = 0;
        hb_buffer_t* buf = buffer.get();
        auto shapeSegment = [&](std::size_t from, std::size_t to) {
            Face* face = cps[from].face;
            uint32_t start = cps[from].offset;
            uint32_t end = cps[to - 1].offset + cps[to - 1].length;
            hb_buffer_clear_contents(buf);
            // HarfBuzz gets the whole text with the segment marked in it, so letters at a
            // segment's edge can still take the form that their neighbours call for.
            hb_buffer_add_utf16(buf, reinterpret_cast<const uint16_t*>(text.data()),
                                static_cast<int>(text.size()), start,
                                static_cast<int>(end - start));
            hb_buffer_set_direction(buf,
                                    cps[from].dir == Dir::R ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
            // Fills in only what is still unset, here script and language, so the direction has to
            // be set before it.
            hb_buffer_guess_segment_properties(buf);
            hb_shape(face->hb.get(), buf, nullptr, 0);
            if (!hb_buffer_allocation_successful(buf)) throw std::bad_alloc();
            unsigned n = 0;
            hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
            hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
            for (unsigned g = 0; g < n; ++g) {
                // The pen is kept in whole pixels and scaled to 26.6 here; the offsets already
                // come in 26.6 because the HarfBuzz font takes its scale from FreeType.
                layout.glyphs.push_back({face, info[g].codepoint,
                                         static_cast<FT_Pos>(pen) * 64 + pos[g].x_offset,
                                         pos[g].y_offset});
                // Each advance is rounded by itself, so the pen stays on whole pixels: 666 (10.4
                // pixels) gives 10, or 11 with one pixel of bold widening. Marks without an
                // advance get no widening and stay on their base. Right-to-left glyphs come in
                // visual order, so the pen moves rightwards for them too.
                if (pos[g].x_advance != 0)
                    pen +=
                        static_cast<int>(RoundToPixel(pos[g].x_advance)) + face->boldExtraAdvance;
            }
        };
        // Runs of one direction in logical order; inside a right-to-left run
        // the face segments are laid out last to first.
        for (std::size_t i = 0; i < cps.size();) {
            std::size_t j = i;
            while (j < cps.size() && cps[j].dir == cps[i].dir) ++j;
            std::vector<std::pair<std::size_t, std::size_t>> segments;
            // Splits the run wherever the face changes, since HarfBuzz shapes with a single font
            // at a time.
            for (std::size_t a = i; a < j;) {
                std::size_t b = a;
                while (b < j && cps[b].face == cps[a].face) ++b;
                segments.emplace_back(a, b);
                a = b;
            }
            if (cps[i].dir == Dir::R) std::reverse(segments.begin(), segments.end());
            for (auto [a, b] : segments) shapeSegment(a, b);
            i = j;
        }
        layout.advance = pen;
        return layout;
    }
};

namespace {

struct SpanTarget {
    const GrayView* view;
};

void GraySpans(int y, int count, const FT_Span* spans, void* user) {
    const GrayView& v = *static_cast<SpanTarget*>(user)->view;
    // With a height of 10, FreeType's row 0 is the bottom row, 9.
    int row = v.height - 1 - y;  // FreeType counts rows upwards
    if (row < 0 || row >= v.height) return;
    uint8_t* line = v.row(row);
    for (int i = 0; i < count; ++i) {
        int x0 = std::max(0, static_cast<int>(spans[i].x));
        int x1 = std::min(v.width, static_cast<int>(spans[i].x) + static_cast<int>(spans[i].len));
        uint8_t c = spans[i].coverage;
        // Keeps the larger coverage: 180 over 100 leaves 180. Overlapping glyphs and lines thus
        // neither add up nor erase each other, and whatever the target already holds stays.
        for (int x = x0; x < x1; ++x)
            if (line[x] < c) line[x] = c;
    }
}

// Places an outline given in the run's frame (origin at the reference point,
// y up) onto the target and fills it.
void RenderOutline(FT_Library lib, FT_Outline* outline, const FT_Matrix* turn, FT_Pos dx, FT_Pos dy,
                   const GrayView& target) {
    // Turning comes before moving because the rotation is about the origin, which is the run's
    // reference point. The outline is changed in place.
    if (turn) FT_Outline_Transform(outline, turn);
    FT_Outline_Translate(outline, dx, dy);
    SpanTarget user{&target};
    FT_Raster_Params params{};
    params.source = outline;
    // Direct mode delivers spans to the callback instead of writing a bitmap, and the clip flag
    // makes FreeType honour the box set below.
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = GraySpans;
    params.user = &user;
    // The clip box is cut down to the glyph's own box: FreeType's rasteriser
    // walks the outline once per band of the clip box's height, so a glyph
    // drawn into a tall target (a long text turned upright) would cost time
    // in proportion to the whole target rather than to the glyph.
    FT_BBox box;
    FT_Outline_Get_CBox(outline, &box);
    // Rounds outwards to whole pixels, lower edges down and upper edges up: an upper edge of 70
    // (1.09 pixels) becomes 2, so partly covered pixels are kept.
    params.clip_box = {std::max<FT_Pos>(0, box.xMin >> 6), std::max<FT_Pos>(0, box.yMin >> 6),
                       std::min<FT_Pos>(target.width, (box.xMax + 63) >> 6),
                       std::min<FT_Pos>(target.height, (box.yMax + 63) >> 6)};
    // True for blank glyphs such as a space and for glyphs wholly outside the target.
    if (params.clip_box.xMin >= params.clip_box.xMax ||
        params.clip_box.yMin >= params.clip_box.yMax)
        return;
    FT_Outline_Render(lib, outline, &params);
}

}  // namespace

std::string RasteriserVersion() {
    FT_Library lib = nullptr;
    std::string v = "unknown";
    if (FT_Init_FreeType(&lib) == 0) {
        FtLibraryPtr owner(lib);
        FT_Int major = 0, minor = 0, patch = 0;
        FT_Library_Version(lib, &major, &minor, &patch);
        v = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    }
    // Names both libraries because either can change the rendered pixels. A failed FreeType start
    // gives "unknown" for its half instead of an exception.
    return v + "-hb" + hb_version_string();
}

FontCache::FontCache() : impl_(std::make_unique<Impl>()) {}
FontCache::~FontCache() = default;

// The size is that of the unturned run, as escapement is not looked at. The height is the primary
// face's line height whatever the text, so empty text measures 0 wide but a full line high.
TSize FontCache::MeasureRun(const LogFont& font, std::u16string_view text) {
    Sized& s = impl_->GetSized(font);
    Layout layout = impl_->Shape(s, text);
    return {layout.advance, s.ascent + s.descent};
}

std::string FontCache::FaceFile(const LogFont& font) { return impl_->GetSized(font).primary->file; }

// Counts after shaping, so a ligature is one glyph and the result can differ from the number of
// characters.
std::size_t FontCache::GlyphCount(const LogFont& font, std::u16string_view text) {
    return impl_->Shape(impl_->GetSized(font), text).glyphs.size();
}

// The point (x, y) is the top-left corner of the unturned run and the pivot of the rotation.
// Glyphs, underline and strikeout are built in the run's own frame first, then turned and moved
// together.
void FontCache::DrawRun(const LogFont& font, std::u16string_view text, int x, int y,
                        const GrayView& target) {
    if (target.width <= 0 || target.height <= 0 || !target.row0) return;
    Sized& s = impl_->GetSized(font);
    Layout layout = impl_->Shape(s, text);

    FT_Matrix turn{};
    const FT_Matrix* turnPtr = nullptr;
    // Full turns need no matrix. Escapement is in tenths of a degree: 900 gives a quarter turn,
    // counter-clockwise since y points up here.
    if (font.escapement % 3600 != 0) {
        double a = font.escapement * M_PI / 1800.0;
        double c = std::cos(a), sn = std::sin(a);
        // The matrix is in 16.16 fixed point, where 65536 is 1.
        turn.xx = static_cast<FT_Fixed>(std::lround(c * 65536));
        turn.xy = static_cast<FT_Fixed>(std::lround(-sn * 65536));
        turn.yx = static_cast<FT_Fixed>(std::lround(sn * 65536));
        turn.yy = turn.xx;
        turnPtr = &turn;
    }
    // Reference point in FreeType's upward raster coordinates.
    FT_Pos refX = static_cast<FT_Pos>(x) * 64;
    // Flips y to FreeType's upward axis: in a target 40 high, y = 10 becomes 30 pixels from the
    // bottom.
    FT_Pos refY = (static_cast<FT_Pos>(target.height) - y) * 64;
    // Puts the baseline one ascent below the reference point, so that the text turns about its
    // top-left corner and not about the baseline.
    FT_Pos baseline = -static_cast<FT_Pos>(s.ascent) * 64;
    FT_Library lib = impl_->library.get();
    // Leans the glyph about 0.21 pixels to the right for each pixel of height.
    const FT_Matrix shear{0x10000, 0x0366A, 0, 0x10000};

    for (const PlacedGlyph& g : layout.glyphs) {
        FT_Face ft = g.face->ft.get();
        // A glyph that cannot be loaded leaves a gap; the others keep their places because the
        // layout is already fixed.
        if (FT_Load_Glyph(ft, g.gid, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
        if (ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) continue;
        FT_Outline* o = &ft->glyph->outline;
        if (g.face->synthBold)
            FT_Outline_EmboldenXY(o, g.face->emboldenStrength, g.face->emboldenStrength);
        if (g.face->synthItalic) FT_Outline_Transform(o, &shear);
        // Follows the slant on purpose: sheared after this move, the glyph would also shift
        // sideways by its distance from the run's origin.
        FT_Outline_Translate(o, g.x, baseline + g.y);
        RenderOutline(lib, o, turnPtr, refX, refY, target);
    }

    auto drawLine = [&](FT_Pos centre, FT_Pos thickness) {
        if (layout.advance <= 0) return;
        // Both arguments are relative to the baseline, with the centre in the middle of the
        // stroke.
        FT_Pos top = baseline + centre + thickness / 2, bottom = top - thickness;
        FT_Pos right = static_cast<FT_Pos>(layout.advance) * 64;
        FT_Vector points[4] = {{0, bottom}, {right, bottom}, {right, top}, {0, top}};
        char tags[4] = {FT_CURVE_TAG_ON, FT_CURVE_TAG_ON, FT_CURVE_TAG_ON, FT_CURVE_TAG_ON};
        short contours[1] = {3};
        FT_Outline o{};
        o.n_contours = 1;
        o.n_points = 4;
        o.points = points;
        // The casts follow the field types that the installed FreeType declares, which differ
        // between its releases.
        o.tags = reinterpret_cast<decltype(o.tags)>(tags);
        o.contours = reinterpret_cast<decltype(o.contours)>(contours);
        o.flags = FT_OUTLINE_NONE;
        // Uses the same turn and reference point as the glyphs, so the line stays attached to
        // turned text. The arrays on the stack suffice because the outline is filled before the
        // call returns.
        RenderOutline(lib, &o, turnPtr, refX, refY, target);
    };
    if (font.underline) drawLine(s.underlinePos, s.underlineThick);
    if (font.strikeOut) drawLine(s.strikePos, s.strikeThick);
}

}  // namespace dorvane::effects
