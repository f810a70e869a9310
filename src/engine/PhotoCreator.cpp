/*
 * Drives one photo-processing product: settings go to and from JSON, AllocateArrays sizes the
 * brush mask, output and display buffers and then builds a subject mask, and UpdateImage blends
 * the main network's result with the original. The subject mask comes from layers[1], run on a
 * box-averaged square thumbnail and enlarged bilinearly to full size. The main result comes from
 * layers[0], run by tiles into netResult; the blend then runs in worker records over pixel or
 * display-row ranges. netResultReady, runState, busy, errorFlag and errorText are state shared
 * across these steps. UpdateImage does nothing until the buffers that AllocateArrays creates all
 * exist.
 */
#include "engine/PhotoCreator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

#include "engine/ElementThreadAutomask.h"
#include "engine/ElementThreadBrushAutomaskResize.h"
#include "engine/ElementThreadBrushBlendResize.h"
#include "engine/ElementThreadLinearBlend.h"
#include "engine/WorkSplit.h"
#include "image/ImageOperations.h"
#include "image/UnitInterval.h"

using json = nlohmann::json;

namespace {

// Integer reading of a JSON number or boolean, clamped into [lo, hi] before
// any narrowing (a huge value must not overflow the conversion). Strings,
// nulls, arrays and objects throw, as nlohmann's own conversion does.
int64_t clampedInteger(const json& value, int64_t lo, int64_t hi)
{
    if (value.is_number_float()) {
        // A float is truncated toward zero before clamping as a double, e.g. 7.9 gives 7, -2.5
        // gives -2, and 1e30 gives hi.
        const double d = std::trunc(value.get<double>());
        return static_cast<int64_t>(std::clamp(d, static_cast<double>(lo), static_cast<double>(hi)));
    }
    // Unsigned values are never negative, so only hi is applied.
    if (value.is_number_unsigned()) return std::min<uint64_t>(value.get<uint64_t>(), static_cast<uint64_t>(hi));
    if (value.is_number_integer()) return std::clamp<int64_t>(value.get<int64_t>(), lo, hi);
    // Booleans read as 0 or 1 here.
    return std::clamp<int64_t>(value.get<int>(), lo, hi); // booleans; the rest throws
}

// Clamping into [-1, 1] makes any magnitude count, e.g. 500 gives true, -0.7 truncates to 0 and
// gives false, true gives true.
bool nonZero(const json& value) { return clampedInteger(value, -1, 1) != 0; }

float toFloat(const json& value)
{
    // Clamping to plus or minus FLT_MAX keeps the narrowing in range, e.g. 1e300 becomes FLT_MAX.
    return static_cast<float>(std::clamp(value.get<double>(), -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

} // namespace

PhotoCreator::PhotoCreator(bool fileModeFlag)
{
    title = "Kestrelion Tessaline";
    windowTitle = "Kestrelion Tessaline";
    productKey = "Kestrelion Tessaline";
    productId = "kestreliontessaline";
    makeMaskLabel = "Make Mask";
    blendLabel = "Blend";
    automaskLabel = "Automask";
    modelNames = {"TessalineId", "subjectmasking"};
    // Scale 3 maps to a network downscale of 1 in CalcNetDownscaleK.
    processingScale = 3;
    fileMode = fileModeFlag;
    loadDirtIcons = true;
    keepModelRevisionPositive = true;
}

// ---- settings JSON -------------------------------------------------------------

std::string PhotoCreator::GetSettingsInJson()
{
    json settings;
    settings["Alpha1"] = static_cast<double>(*strengthPtr);
    settings["Automask"] = *automaskPtr;
    // Layer is written as the integer 1 or 0, which nonZero reads back.
    settings["Layer"] = *layerOutputPtr ? 1 : 0;
    settings["Scale"] = *processingScalePtr;
    return settings.dump();
}

int PhotoCreator::SetSettingsFromJson(std::string text)
{
    json settings;
    try {
        // Arguments mean no parse callback, exceptions enabled and comments not ignored, so
        // malformed text or text with comments returns -1.
        settings = json::parse(text, nullptr, true, false);
    } catch (...) {
        return -1;
    }
    // Valid JSON that is not an object, such as an array, changes nothing and still returns 0.
    if (!settings.is_object()) return 0;
    try {
        // A present Alpha1 always triggers SetAlpha: a number is used directly, otherwise a
        // numeric lowercase alpha1, otherwise the current strength is applied again, e.g.
        // {"Alpha1":"x","alpha1":0.4} sets 0.4.
        if (settings.contains("Alpha1")) {
            const json& alpha = settings["Alpha1"];
            float value = *strengthPtr;
            if (alpha.is_number()) {
                value = toFloat(alpha);
            } else if (settings.contains("alpha1")) {
                const json& lower = settings["alpha1"];
                if (lower.is_number()) value = toFloat(lower);
            }
            SetAlpha(value);
        }
        // Scale is clamped to [-1, 3], e.g. 9 gives 3 and 2.7 gives 2.
        if (settings.contains("Scale")) *processingScalePtr = static_cast<int>(clampedInteger(settings["Scale"], -1, 3));
        if (settings.contains("Automask")) *automaskPtr = nonZero(settings["Automask"]);
        if (settings.contains("Layer")) *layerOutputPtr = nonZero(settings["Layer"]);
    } catch (...) {
        // A conversion that throws (e.g. "Scale":"big") returns -1, but settings applied before it
        // stay applied.
        return -1;
    }
    return 0;
}

// ---- product hooks ---------------------------------------------------------------

float PhotoCreator::FaceSizePredict() { return static_cast<float>(*processingScalePtr); }

int PhotoCreator::CalcNetDownscaleK(int)
{
    // Scale 1 gives 3, 2 gives 2, and anything else (0, 3, -1) gives 1; the argument is not used,
    // and callers pass the result negated to the tiled predict.
    switch (*processingScalePtr) {
    case 1: return 3;
    case 2: return 2;
    default: return 1;
    }
}

bool PhotoCreator::RadioFaceSize()
{
    // Remembers the scale before it changes and replaces 0 with 3, so the downscale below is
    // computed from a nonzero scale.
    previousProcessingScale = *processingScalePtr;
    if (*processingScalePtr == 0) *processingScalePtr = 3;
    // The three dirt-strength buttons are drawn by the editor; without it no
    // button can be clicked, so nothing needs redoing.
    netDownscaleK = CalcNetDownscaleK(scaleHint);
    // Always returns false, as does ShowResolutionSelector, which only calls this.
    return false;
}

bool PhotoCreator::PutToHeader() { return false; }
bool PhotoCreator::ShowResolutionSelector() { return RadioFaceSize(); }

bool PhotoCreator::AllocateArrays()
{
    const int64_t pixels = static_cast<int64_t>(mainImage.width) * mainImage.height;
    delete[] brushMask;
    // An empty image leaves brushMask null, which takes the out-of-memory path below; one byte of
    // slack is allocated beyond the pixel count.
    brushMask = pixels > 0 ? new (std::nothrow) unsigned char[pixels + 1] : nullptr;
    const bool outputOk = outputImage.allocate(mainImage.width, mainImage.height, 3);
    const bool displayOk = displayImage.allocate(displayWidth, displayHeight, 4);
    if (brushMask == nullptr || !outputOk || !displayOk) {
        errorFlag = true;
        errorText = "Not enough memory RAM!";
        return false;
    }
    // Every pixel starts at 255, fully inside the brush; the slack byte stays unset.
    std::memset(brushMask, 255, static_cast<size_t>(pixels));
    // A failed subject mask flags the error but AllocateArrays still returns true, so processing
    // goes on.
    if (!AutomaskPredict()) {
        errorText += "Automask predict error!\n";
        errorFlag = true;
    }
    return true;
}

// ---- subject mask ------------------------------------------------------------------

namespace {

void reduceToMaskInput(const image_template<float>& image, float* out, int side)
{
    const int64_t W = image.width, H = image.height;
    for (int r = 0; r < side; ++r) {
        const int64_t r0 = r * H / side;
        const int64_t r1 = std::max(r0 + 1, (r + 1) * H / side);
        for (int c = 0; c < side; ++c) {
            const int64_t c0 = c * W / side;
            const int64_t c1 = std::max(c0 + 1, (c + 1) * W / side);
            float sum[3] = {0, 0, 0};
            for (int64_t y = r0; y < r1; ++y)
                for (int64_t x = c0; x < c1; ++x)
                    for (int k = 0; k < 3; ++k) sum[k] += image.data[(y * W + x) * 3 + k];
            const float count = static_cast<float>((r1 - r0) * (c1 - c0));
            for (int k = 0; k < 3; ++k) out[(int64_t(r) * side + c) * 3 + k] = sum[k] / count;
        }
    }
}

void enlargeMask(const float* prediction, int side, unsigned char* mask, int64_t W, int64_t H)
{
    const float scaleY = static_cast<float>(side) / static_cast<float>(H);
    const float scaleX = static_cast<float>(side) / static_cast<float>(W);
    std::vector<int> col0(W), col1(W);
    std::vector<float> fxs(W);
    // Column indices and weights depend only on j, so they are computed once rather than for every
    // row.
    for (int64_t j = 0; j < W; ++j) {
        const float u = scaleX * static_cast<float>(j) - 0.25f;
        const float c0 = std::floor(u);
        fxs[j] = u - c0;
        col0[j] = std::clamp(static_cast<int>(c0), 0, side - 1);
        col1[j] = std::clamp(static_cast<int>(c0) + 1, 0, side - 1);
    }
    for (int64_t i = 0; i < H; ++i) {
        const float v = scaleY * static_cast<float>(i) - 0.25f;
        const float r0f = std::floor(v);
        const float fy = v - r0f;
        const float* row0 = prediction + int64_t(std::clamp(static_cast<int>(r0f), 0, side - 1)) * side;
        const float* row1 = prediction + int64_t(std::clamp(static_cast<int>(r0f) + 1, 0, side - 1)) * side;
        unsigned char* out = mask + i * W;
        for (int64_t j = 0; j < W; ++j) {
            const float fx = fxs[j];
            const float value = (1 - fy) * (1 - fx) * row0[col0[j]] + (1 - fy) * fx * row0[col1[j]] +
                                fy * (1 - fx) * row1[col0[j]] + fy * fx * row1[col1[j]];
            // The blend is clamped to [0, 1] and scaled to 255, with the fraction truncated.
            out[j] = static_cast<unsigned char>(clampToUnitInterval(value) * 255.0f);
        }
    }
}

} // namespace

bool PhotoCreator::AutomaskPredict()
{
    const int side = kMaskSide;
    // Three floats of slack follow the side*side*3 thumbnail.
    std::unique_ptr<float[]> input(new (std::nothrow) float[side * side * 3 + 3]);
    if (!input || layers.size() < 2 || mainImage.data == nullptr) return false;
    reduceToMaskInput(mainImage, input.get(), side);
    // The subject-mask network is layers[1]; its error text is read even when a prediction comes
    // back, and success needs both a result and empty error text.
    const float* prediction = layers[1]->predictFloat(input.get(), side, side, 3, false, true);
    errorText = layers[1]->getErrorText(2048);
    if (prediction != nullptr && errorText.empty()) {
        const int64_t pixels = static_cast<int64_t>(mainImage.width) * mainImage.height;
        // The old mask is freed only once a prediction succeeded; if the new allocation then
        // fails, autoMask is left null.
        delete[] autoMask;
        autoMask = new (std::nothrow) unsigned char[pixels + 1];
        if (autoMask != nullptr) {
            enlargeMask(prediction, side, autoMask, mainImage.width, mainImage.height);
            return true;
        }
        errorText = "Not enough memory RAM!";
    }
    errorText = "Failed to process image for automask\n" + errorText + "\n";
    // Cancelled or restarting runs get the error text but do not raise errorFlag.
    if (runState != Cancelled && runState != Restarting) errorFlag = true;
    return false;
}

// ---- processing pass ------------------------------------------------------------------

bool PhotoCreator::RunNetworkStep()
{
    try {
        netDownscaleK = CalcNetDownscaleK(scaleHint);
        progressCallback = currentProgress;
        // Reset first so a skipped or failed run leaves no earlier result behind; an image under 5
        // pixels on a side never reaches the network and ends unusable.
        netResult = image_template<float>();
        if (mainImage.width >= 5 && mainImage.height >= 5 && !layers.empty())
            netResult = layers[0]->predictByTilesImageFloat(mainImage, kTileSize, kTileCore, -netDownscaleK,
                                                            pluginProgressCallback, this);
        // A network whose output does not match the picture cannot be blended.
        const bool usable = netResult.data != nullptr && netResult.width == mainImage.width &&
                            netResult.height == mainImage.height && netResult.channels == 3;
        // A run that left the Running or ApplyPending state, e.g. was cancelled meanwhile, is
        // dropped like an unusable result; the error is set only when no earlier result is ready.
        if ((runState != Running && runState != ApplyPending) || !usable) {
            if (!netResultReady) {
                errorText = "Failed to process image";
                if (runState != Cancelled && runState != Restarting) errorFlag = true;
                busy = false;
            }
            return false;
        }
        float* values = netResult.data;
        const int64_t count = netResult.elementCount();
        // Clamping to [0, 1] here keeps every blend input in range.
        for (int64_t i = 0; i < count; ++i) values[i] = clampToUnitInterval(values[i]);
        return true;
    } catch (...) {
        runState = Failed;
        return false;
    }
}

void PhotoCreator::BlendIntoOutput(bool useAutomask)
{
    const int64_t pixels = static_cast<int64_t>(mainImage.width) * mainImage.height;
    // The workers read the original from mainImage and write every pixel of
    // outputImage, which gives the same values as copying first and blending
    // in place, with one pass over memory less; only the slack is copied.
    std::memcpy(outputImage.data + pixels * 3, mainImage.data + pixels * 3, 3 * sizeof(float));
    // Strength is read once, so all ranges blend with the same value even if it changes meanwhile.
    const float a = *strengthPtr;
    if (useAutomask) {
        // Each [first, end) pixel range handed out by RunBlendWorkers gets its own record; the
        // automask variant adds the subject mask and the channel count.
        RunBlendWorkers(pixels, [&](int64_t first, int64_t end) {
            auto record = std::make_unique<ElementThreadAutomask>();
            record->firstPixel = first;
            record->endPixel = end;
            record->network = netResult.data;
            record->output = outputImage.data;
            record->original = mainImage.data;
            record->brushMask = brushMask;
            record->subjectMask = autoMask;
            record->strength = a;
            record->networkChannels = 3;
            return record;
        });
    } else {
        RunBlendWorkers(pixels, [&](int64_t first, int64_t end) {
            auto record = std::make_unique<ElementThreadLinearBlend>();
            record->firstPixel = first;
            record->endPixel = end;
            record->network = netResult.data;
            record->output = outputImage.data;
            record->original = mainImage.data;
            record->brushMask = brushMask;
            record->strength = a;
            return record;
        });
    }
}

void PhotoCreator::BlendPreviewMask(bool useAutomask)
{
    const int rows = displayHeight;
    // Shared by both preview record types, which are split over display rows rather than image
    // pixels; the automask variant also gets the subject mask.
    auto fill = [&](auto& record, int64_t first, int64_t end) {
        record->firstRow = static_cast<int>(first);
        record->endRow = static_cast<int>(end);
        record->previewWidth = displayWidth;
        record->previewHeight = displayHeight;
        record->imageWidth = mainImage.width;
        record->imageHeight = mainImage.height;
        record->strength = *strengthPtr;
        record->brushMask = brushMask;
        record->network = netResult.data;
        record->preview = displayImage.data;
        record->original = mainImage.data;
        record->originalChannels = 3;
    };
    if (useAutomask) {
        RunBlendWorkers(rows, [&](int64_t first, int64_t end) {
            auto record = std::make_unique<ElementThreadBrushAutomaskResize>();
            fill(record, first, end);
            record->subjectMask = autoMask;
            return record;
        });
    } else {
        RunBlendWorkers(rows, [&](int64_t first, int64_t end) {
            auto record = std::make_unique<ElementThreadBrushBlendResize>();
            fill(record, first, end);
            return record;
        });
    }
}

void PhotoCreator::UpdateImage(bool updateDisplay, EngineProgress progressFn, bool force)
{
    // While runs are pending, only a forced call goes ahead, and all four buffers must exist.
    if (pendingRuns > 0 && !force) return;
    if (!mainImage.data || !outputImage.data || !brushMask || !displayImage.data) return;
    const bool wasReady = netResultReady;
    if (!netResultReady) {
        currentProgress = progressFn;
        // The network runs only when no result is ready, so later calls, e.g. after a strength
        // change, only blend again.
        if (!RunNetworkStep()) return;
    }
    // Preview blending is used for the mask preview, or while a tool is active and the display is
    // being refreshed.
    const bool previewMode = previewMask || (toolMode != 0 && updateDisplay);
    // Without a subject mask (its network failed) the plain blend is the
    // honest result.
    const bool useAutomask = *automaskPtr && autoMask != nullptr;
    try {
        if (previewMode) {
            BlendPreviewMask(useAutomask);
        } else {
            BlendIntoOutput(useAutomask);
            // Only the full blend refreshes the display, by resizing outputImage into it.
            if (updateDisplay) ResizeImageForDisplay34(outputImage, displayImage);
        }
    } catch (...) {
        runState = Failed;
        return;
    }
    // Only the call that computed the network result marks it ready and clears busy.
    if (!wasReady) {
        busy = false;
        netResultReady = true;
    }
}

// ---- layer output -----------------------------------------------------------------------

bool PhotoCreator::GetOutputImageMasked(image_template<float>& out, bool flag)
{
    // out must already hold four channels at the output size; only the three pointers are checked.
    if (outputImage.data == nullptr || out.data == nullptr || mainImage.data == nullptr) return false;
    const int64_t W = outputImage.width, H = outputImage.height;
    const int64_t count = W * H;
    const float* res = outputImage.data;
    const float* org = mainImage.data;
    float* dst = out.data;
    for (int64_t p = 0; p < count; ++p) {
        const float* r = res + p * 3;
        const float* o = org + p * 3;
        float* d = dst + p * 4;
        // With flag set the first channel is forced to 1.
        d[0] = flag ? 1.0f : r[0];
        d[1] = r[1];
        d[2] = r[2];
        const float change = std::fabs(r[0] - o[0]) + std::fabs(r[1] - o[1]) + std::fabs(r[2] - o[2]);
        // A pixel counts as changed when its summed channel difference exceeds 0.01, e.g. 0.005 +
        // 0.004 + 0.002 = 0.011 gives alpha 1.
        d[3] = change > 0.01f ? 1.0f : 0.0f;
    }
    // A one-pixel soft rim around changed areas; 0.99 does not spread further.
    const int64_t first = W + 1;
    // The scan runs from the second pixel of the second row; with W or H under 3 it does nothing,
    // e.g. W=2, H=3 gives first 3 and last 2.
    const int64_t last = (H - 2) * W + (W - 2);
    for (int64_t p = first; p <= last; ++p) {
        float& alpha = dst[p * 4 + 3];
        if (alpha != 0.0f) continue;
        // A pixel with alpha 0 that has a left, right, upper or lower neighbour at exactly 1
        // becomes 0.99.
        if (dst[(p - 1) * 4 + 3] == 1.0f || dst[(p + 1) * 4 + 3] == 1.0f || dst[(p - W) * 4 + 3] == 1.0f ||
            dst[(p + W) * 4 + 3] == 1.0f)
            alpha = 0.99f;
    }
    return true;
}
