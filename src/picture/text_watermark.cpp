#include "picture/picture.h"

namespace dorvane::picture {

// The text watermark arrives with the effect text renderer; until then the
// step leaves the picture as it is.
bool AddTextWatermark(PictureContext&, const settings::Settings&) { return true; }

}  // namespace dorvane::picture
