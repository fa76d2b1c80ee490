#include "effects/font_object.h"

#include "effects/mask.h"
#include "effects/blend.h"

namespace dorvane::effects {

TIAFont::TIAFont(imaging::Canvas* canvas, FontCache* cache) : canvas_(canvas), cache_(cache) {
    mask_ = std::make_unique<TIAMask>(this);
    blend_ = std::make_unique<TIABlend>(this);
}

TIAFont::~TIAFont() {
    mask_.reset();
    blend_.reset();
}

void TIAFont::SetQuality(uint8_t quality) { mask_->SetQuality(quality); }

void TIAFont::TextExtent(const std::u16string& text, TSize& size) { mask_->TextExtent(text, size); }

int TIAFont::TextHeight(const std::u16string& text) {
    TSize size;
    TextExtent(text, size);
    return size.cy;
}

int TIAFont::TextWidth(const std::u16string& text) {
    TSize size;
    TextExtent(text, size);
    return size.cx;
}

}  // namespace dorvane::effects
