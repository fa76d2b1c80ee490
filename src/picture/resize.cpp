#include "picture/picture.h"

namespace dorvane::picture {

// Resampling arrives with the resize and fit modes; until then the picture
// keeps its size.
bool ResizePicture(imaging::Bitmap&, int32_t, int32_t, int32_t, int32_t, uint32_t,
                   const settings::Settings&) {
    return true;
}

// Cutting arrives with the cut mode; until then the picture keeps its size.
bool CutPicture(imaging::Bitmap&, int32_t, int32_t, int32_t, int32_t) { return true; }

}  // namespace dorvane::picture
