/*
 * Runs one of four image filters, chosen at run time, as OpenCL kernels that read a layer's input
 * image and write its output image. Loading reads two float parameters from the model stream. It
 * then compiles either the two recursive blur passes alone or all seven kernels, whose array
 * positions become their name suffixes. Each run binds arguments with setArguments and then
 * enqueues them through enqueue, which reports failures. parameter(0) acts as a strength or radius
 * and parameter(1) as a threshold.
 */
#include "NNInference/NNLayer_Blur.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "NNInference/KernelTemplates.h"
#include "NNInference/ModelStreamReader.h"
#include "NNInference/NNImage.h"
#include "NNInference/OpenCLErrors.h"

namespace {

// The program is built for finite arithmetic only, so coefficients that would
// be infinite (a zero threshold) are passed as a large finite value instead.
constexpr float largeFinite = 1e30f;

// Feedback coefficient of the recursive blur: s = 0 keeps the input almost
// unchanged, larger strengths smooth more.
float recursiveBlurCoefficient(float strength)
{
    // The angle is pi/2 divided by 0.7*s+1, and k is its tangent clamped to 0.9999. Any s up to
    // about 1.43 gives an angle of at least pi/4, so k reaches 1 and is clamped; s = 10 gives an
    // angle of about 0.196 and k of about 0.199. A negative divisor gives a negative tangent and a
    // zero divisor a non-finite one, and both fall back to 0.9999.
    const double k = std::tan((std::numbers::pi / 2.0) / (0.7 * double(strength) + 1.0));
    return float(std::isfinite(k) && k >= 0.0 ? std::min(0.9999, k) : 0.9999);
}

// Caps the value at largeFinite and maps infinity and NaN to it as well, so 0.01/0 from a zero
// edge becomes 1e30.
float finiteOrLarge(double value)
{
    return std::isfinite(value) ? float(std::min(value, double(largeFinite))) : largeFinite;
}

} // namespace

// Reads exactly two float32 values, in order, which parameter(0) and parameter(1) return later;
// the name, context and device are not used.
bool NNLayer_SwitchableBlur::loadLayerFromStream(ModelStreamReader& stream, const std::string&, cl_context,
                                                 cl_device_id, int32_t kernelDims)
{
    kernelDimensions = kernelDims;
    parameters.push_back(stream.float32());
    parameters.push_back(stream.float32());
    return true;
}

bool NNLayer_SwitchableBlur::loadKernel(cl_context context, cl_device_id device, const std::string& name)
{
    kernelDimensions = kernelDimensionsPlane;
    // IIRB layers only ever run the recursive blur, and the buffer planner in NNModel lets
    // in-place layers write into their input's buffer.
    inPlace = is("IIRB");
    struct Variant {
        std::string text;
        int32_t localX;
    };
    // The luma-only median is the median source under a macro; the undef closes the macro at the
    // end of this text.
    const std::string medianLuma =
        std::string("#define MEDIAN_LUMA_ONLY 1\n") + kernel_median_filter + "\n#undef MEDIAN_LUMA_ONLY\n";
    const Variant blur[] = {{kernel_iir_blur_horizontal, 32}, {kernel_iir_blur_vertical, 32}};
    const Variant chain[] = {{kernel_iir_blur_horizontal, 32}, {kernel_iir_blur_vertical, 32},
                             {kernel_bilateral_filter, 16},    {kernel_median_filter, 32},
                             {kernel_rgb2yuv, 32},             {medianLuma, 32},
                             {kernel_yuv2rgb, 32}};
    const Variant* variants = inPlace ? blur : chain;
    const int count = inPlace ? 2 : 7;
    for (int k = 0; k < count; ++k)
        loadKernelFromString(variants[k].text, name + "_" + std::to_string(k), context, device, variants[k].localX, 1);
    return true;
}

bool NNLayer_SwitchableBlur::processImages(NNImage& input, NNImage& output, cl_command_queue queue)
{
    bool ran = false;
    // Only SBlu layers honour switchMode; IIRB layers always take the default branch, the
    // recursive blur.
    switch (is("SBlu") ? switchMode : recursiveBlur) {
    case bilateral: ran = runBilateral(input, output, queue); break;
    case median: ran = runMedian(input, output, queue); break;
    case medianLuma: ran = runMedianLuma(input, output, queue); break;
    default: ran = runRecursiveBlur(input, output, queue); break;
    }
    // runCount counts every call, executionCount only the calls whose filter succeeded.
    ++runCount;
    if (ran) ++executionCount;
    return ran;
}

bool NNLayer_SwitchableBlur::setArguments(Slot slot, std::initializer_list<cl_mem> buffers,
                                          std::initializer_list<int32_t> ints, std::initializer_list<float> floats)
{
    cl_kernel kernel = kernels[slot];
    // Arguments are numbered in one sequence: buffers first, then ints, then floats, each in list
    // order. Because the call comes before '&& ok', every argument is still set after an earlier
    // failure, and the result is false if any call failed.
    cl_uint index = 0;
    bool ok = true;
    for (cl_mem buffer : buffers)
        ok = oclCheck(clSetKernelArg(kernel, index++, sizeof(cl_mem), &buffer), "NNLayer_Blur", 70) && ok;
    for (int32_t value : ints) {
        const cl_int argument = value;
        ok = oclCheck(clSetKernelArg(kernel, index++, sizeof(cl_int), &argument), "NNLayer_Blur", 73) && ok;
    }
    for (float value : floats) {
        const cl_float argument = value;
        ok = oclCheck(clSetKernelArg(kernel, index++, sizeof(cl_float), &argument), "NNLayer_Blur", 77) && ok;
    }
    return ok;
}

bool NNLayer_SwitchableBlur::enqueue(Slot slot, const NNImage& image, int32_t dimensions, int32_t localX,
                                     const char* failure, cl_command_queue queue)
{
    if (executeKernel(image, queue, kernels[slot], localX, dimensions, 1)) return true;
    report(failure);
    return false;
}

// Rows from the input into the output, then columns in place in the output.
bool NNLayer_SwitchableBlur::runRecursiveBlur(NNImage& input, NNImage& output, cl_command_queue queue)
{
    const float k = recursiveBlurCoefficient(parameter(0));
    const float threshold = parameter(1);
    // Both passes get the same coefficient and threshold. The columns pass reads and writes the
    // output buffer, and the && chain below never enqueues it when the rows pass fails.
    bool ok = setArguments(blurRows, {input.buffer, output.buffer}, {inputChannels, outputChannels, input.width},
                           {k, threshold});
    ok = setArguments(blurColumns, {output.buffer, output.buffer}, {inputChannels, outputChannels, input.height},
                      {k, threshold}) && ok;
    return enqueue(blurRows, output, kernelDimensionsRows, 32, "Execute kernel in IIRBlurHorizontal error", queue) &&
           enqueue(blurColumns, output, kernelDimensionsColumns, 32, "Execute kernel in IIRBlurVertical error",
                   queue) &&
           ok;
}

bool NNLayer_SwitchableBlur::runBilateral(NNImage& input, NNImage& output, cl_command_queue queue)
{
    // Example: parameter(0) = 4 gives sigma 2; parameter(1) = 0.1 gives 0.01/0.01 = 1, and 0 gives
    // largeFinite.
    const float sigma = parameter(0) * 0.5f;
    const double edge = double(parameter(1));
    const float invEdgeThreshold = finiteOrLarge(0.01 / (edge * edge));
    const bool ok = setArguments(bilateralSlot, {input.buffer, output.buffer},
                                 {inputChannels, outputChannels, output.width, output.height},
                                 {sigma, invEdgeThreshold});
    return enqueue(bilateralSlot, output, kernelDimensionsPlane, 16, "Execute kernel in bilateral error", queue) && ok;
}

bool NNLayer_SwitchableBlur::runMedian(NNImage& input, NNImage& output, cl_command_queue queue)
{
    // The radius never drops below 1, and the threshold is parameter(1) scaled by medianCoef.
    const float radius = std::max(1.0f, parameter(0));
    const float threshold = float(medianCoef) * parameter(1);
    const bool ok = setArguments(medianSlot, {input.buffer, output.buffer}, {inputChannels, outputChannels, output.width},
                                 {radius, threshold});
    return enqueue(medianSlot, output, kernelDimensionsRows, 32, "Execute kernel in median error", queue) && ok;
}

// The input is converted to YUV in place for the luma median and converted
// back afterwards, so other readers of the input see it (almost) unchanged.
bool NNLayer_SwitchableBlur::runMedianLuma(NNImage& input, NNImage& output, cl_command_queue queue)
{
    const float radius = std::max(1.0f, parameter(0));
    const float threshold = float(medianCoef) * parameter(1);
    // The conversion kernels get the same buffer twice and convert in place.
    bool ok = setArguments(toYuv, {input.buffer, input.buffer}, {}, {});
    ok = setArguments(medianLumaSlot, {input.buffer, output.buffer}, {inputChannels, outputChannels, output.width},
                      {radius, threshold}) && ok;
    // Nothing is enqueued when any argument failed.
    if (!ok) return false;
    if (!enqueue(toYuv, input, kernelDimensionsPlane, 32, "Execute kernel in RGB2YUV error", queue)) return false;
    const bool filtered =
        enqueue(medianLumaSlot, output, kernelDimensionsRows, 32, "Execute kernel in median error", queue);
    // The input goes back to RGB even when the median failed.
    const bool inputBack = setArguments(toRgb, {input.buffer, input.buffer}, {}, {}) &&
                           enqueue(toRgb, input, kernelDimensionsPlane, 32, "Execute kernel in YUV2RGB error", queue);
    if (!filtered || !inputBack) return false;
    // toRgb was bound to the input above and is rebound to the output here, so the two conversions
    // are enqueued in this order.
    return setArguments(toRgb, {output.buffer, output.buffer}, {}, {}) &&
           enqueue(toRgb, output, kernelDimensionsPlane, 32, "Execute kernel in YUV2RGB2 error", queue);
}
