/*
 * Plans the size a picture is scaled to, chooses how far it may be shrunk while decoding, and
 * carries out the resample with an optional filled box around it. PlanResize holds the size rules
 * for both ResizeReduction, which is asked before decoding, and ResizePicture, which runs after
 * it, so both aim at the same target. A reduced bitmap has to arrive with its full size in
 * DecodedSize, or the plan would be made from the smaller one. The new bitmap replaces the picture
 * only after the work has succeeded.
 */
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "imaging/canvas.h"
#include "imaging/resample.h"
#include "imaging/stop.h"
#include "picture/extended.h"
#include "picture/picture.h"

namespace dorvane::picture {

namespace {

// trunc(a / (b / c)) with both quotients in extended precision, inner first:
// the two roundings decide the last pixel (800 / (100 / 193) gives 1543, not
// the exact ratio's 1544). A side of 0 or less takes long double's way.
int64_t TwoStep(int64_t a, int64_t b, int64_t c) {
    // The extended quotients take positive integers only, hence the test on all three.
    if (a > 0 && b > 0 && c > 0)
        return extended::Trunc(extended::Quotient(a, extended::Quotient(b, c)));
    const long double inner = static_cast<long double>(b) / static_cast<long double>(c);
    return static_cast<int64_t>(std::trunc(static_cast<long double>(a) / inner));
}

}  // namespace

// Where one side is given, the other is the source side divided by the ratio of the given axis.
// Fitting 4000x3000 into 800x800 compares 3000/800 = 3.75 with 4000/800 = 5; width wins, and the
// height is 3000 / 5 = 600. Truncation can bring a very thin picture to 0: 5x10000 into 100x100
// plans a width of 0.
ResizePlan PlanResize(int32_t srcW, int32_t srcH, int32_t width, int32_t height, int32_t type,
                      bool swap) {
    ResizePlan plan{srcW, srcH, width, height};
    if (type >= -4 && type <= -1) type = 3;
    switch (type) {
        case 0:
            plan.newWidth = width;
            plan.newHeight = height;
            break;
        case 1:
            plan.newHeight = height;
            plan.newWidth = TwoStep(srcW, srcH, height);
            break;
        case 2:
            plan.newWidth = width;
            plan.newHeight = TwoStep(srcH, srcW, width);
            break;
        case 3: {
            // Swaps only when picture and box lie in opposite directions: a 3000x4000 picture
            // turns an 800x600 box into 600x800. A square picture or a square box is left alone.
            if (swap && ((srcW < srcH && height < width) || (srcW > srcH && height > width)))
                std::swap(plan.boxWidth, plan.boxHeight);
            // rH >= rW compares the two rounded ratios.
            bool byHeight = false;
            if (srcW > 0 && srcH > 0 && plan.boxWidth > 0 && plan.boxHeight > 0) {
                // The axis with the larger ratio needs the stronger shrink, so it takes the box's
                // length and the other side then fits. A tie goes to the height.
                byHeight = extended::AtLeast(extended::Quotient(srcH, plan.boxHeight),
                                             extended::Quotient(srcW, plan.boxWidth));
            } else {
                byHeight = static_cast<long double>(srcH) / plan.boxHeight >=
                           static_cast<long double>(srcW) / plan.boxWidth;
            }
            if (byHeight) {
                plan.newHeight = plan.boxHeight;
                plan.newWidth = TwoStep(srcW, srcH, plan.boxHeight);
            } else {
                plan.newWidth = plan.boxWidth;
                plan.newHeight = TwoStep(srcH, srcW, plan.boxWidth);
            }
            break;
        }
        default:
            break;  // keeps the size, still resampled and filled
    }
    return plan;
}

// Filled by position, so the order must match the fields of ResizeOptions.
ResizeOptions ResizeOptionsOf(const settings::Settings& s) {
    return {s.RsWidth, s.RsHeight, s.RsType, s.Filter, s.Swap, s.FillColorChecked, s.FillColor};
}

bool MayDecodeReduced(const settings::Settings& s) {
    // ResizePicture refuses a box side below 2, so such settings gain nothing from a reduced
    // decode.
    if (!s.ResizeChecked || s.RsMode == 0 || s.RsWidth < 2 || s.RsHeight < 2) return false;
    // The same mapping ResizePicture uses, so both judge the filter alike.
    switch (imaging::FilterFromSetting(ResizeOptionsOf(s).filter)) {
        case imaging::ResampleFilter::None:
        case imaging::ResampleFilter::Nearest:
        case imaging::ResampleFilter::ProjectBW:
        case imaging::ResampleFilter::ProjectWB:
            return false;
        default:
            return true;
    }
}

int ResizeReduction(const settings::Settings& s, int32_t width, int32_t height, bool turned) {
    if (!MayDecodeReduced(s)) return 1;
    if (width < 1 || height < 1) return 1;
    const ResizeOptions o = ResizeOptionsOf(s);
    // The plan must see the orientation the resize will get, since the fit and the box swap depend
    // on it.
    if (turned) std::swap(width, height);
    const ResizePlan plan = PlanResize(width, height, o.width, o.height, o.type, o.swap);
    // A side planned below 1 keeps the picture's own length, so its ratio would say nothing about
    // the shrink.
    if (plan.newWidth < 1 || plan.newHeight < 1) return 1;
    const double rx = static_cast<double>(width) / static_cast<double>(plan.newWidth);
    const double ry = static_cast<double>(height) / static_cast<double>(plan.newHeight);
    // Doubles while both axes would still have a shrink of 2 or more left. For 4000x3000 to
    // 400x300 the ratio is 10: 10/2 and 10/4 pass, 10/8 = 1.25 does not, so the answer is 4 and
    // the resample still shrinks by 2.5.
    int r = 1;
    while (r < 8 && rx / (2 * r) >= 2.0 && ry / (2 * r) >= 2.0) r *= 2;
    return r;
}

imaging::Status ResizePicture(imaging::Bitmap& picture, const ResizeOptions& o,
                              const DecodedSize& full) {
    using imaging::Status;
    const auto size = [](int64_t w, int64_t h) {
        return std::to_string(w) + "x" + std::to_string(h);
    };
    if (o.width < 2 || o.height < 2)
        return Status::Fail("the resize box " + size(o.width, o.height) + " has a side below 2");
    try {
        const bool reduced = full.reduction > 1 && full.fullWidth > 0 && full.fullHeight > 0;
        const ResizePlan plan =
            reduced
                ? PlanResize(full.fullWidth, full.fullHeight, o.width, o.height, o.type, o.swap)
                : PlanResize(picture.width(), picture.height(), o.width, o.height, o.type, o.swap);
        // The box after a possible swap, not the one in the options; the canvas has to follow it.
        const int32_t W = plan.boxWidth;
        const int32_t H = plan.boxHeight;
        // An exact resize equals its box, so it is never filled.
        const bool fill = o.fill && (W > plan.newWidth || H > plan.newHeight);
        // A canvas that cannot be had is refused before the resample's work.
        if (fill && static_cast<uint64_t>(W) * static_cast<uint64_t>(H) > imaging::kMaxPixels)
            return Status::Fail("the fill canvas " + size(W, H) + " is larger than " +
                                std::to_string(imaging::kMaxPixels) + " pixels");

        imaging::Bitmap resampled;
        // Kept as a fraction: 4001 pixels at a reduction of 8 are 500.125 wide, which a count of
        // whole decoded pixels cannot express.
        const double sourceW = reduced ? double(full.fullWidth) / full.reduction : 0.0;
        const double sourceH = reduced ? double(full.fullHeight) / full.reduction : 0.0;
        // Failure here can also mean the run was called off; StopRequested decides which message
        // is given.
        if (!imaging::Resample(picture, plan.newWidth, plan.newHeight,
                               imaging::FilterFromSetting(o.filter), sourceW, sourceH, resampled))
            return Status::Fail(imaging::StopRequested()
                                    ? std::string(imaging::kCalledOff)
                                    : "the resample to " + size(plan.newWidth, plan.newHeight) +
                                          " cannot be had");
        if (!fill) {
            picture = std::move(resampled);
            return Status::Ok();
        }

        // The letterbox is a plain 24-bit picture: it has no alpha plane.
        imaging::Bitmap canvasBitmap;
        if (!canvasBitmap.Allocate(W, H, imaging::PixelFormat::Bgr24) ||
            !imaging::ConvertToBgr24(resampled))
            return Status::Fail("no memory for the fill canvas " + size(W, H));
        imaging::Canvas canvas(canvasBitmap.view());
        canvas.brushStyle = imaging::BrushStyle::Solid;
        canvas.brushColor = o.fillColor;
        // Covers the whole box before the picture is drawn, so the margins keep the fill colour.
        canvas.FillRect({0, 0, W, H});
        // Placed by the computed size, as the fit asked for it.
        const int64_t x = W > plan.newWidth ? (W - plan.newWidth) / 2 : 0;
        // A fit leaves a margin on one axis: 800x600 in an 800x800 box lands at x 0, y 100. The
        // value is not negative, because with no spare width a fill implies spare height.
        const int64_t y = W > plan.newWidth ? 0 : (H - plan.newHeight) / 2;
        canvas.Draw(static_cast<int>(x), static_cast<int>(y), resampled.view());
        // The canvas is a new bitmap, so the resolution must be carried over before the picture is
        // replaced.
        canvasBitmap.dpiX = picture.dpiX;
        canvasBitmap.dpiY = picture.dpiY;
        picture = std::move(canvasBitmap);
        return Status::Ok();
    } catch (const std::exception& e) {
        return Status::Fail(std::string("the resize failed: ") + e.what());
    } catch (...) {
        return Status::Fail("the resize failed");
    }
}

}  // namespace dorvane::picture
