/*
 * Reads one network layer's settings and weights from a model stream, uploads the weights to
 * OpenCL buffers, turns a kernel template into source fitted to the layer, creates its kernels
 * from a built program and launches them. The calls come in this order: loadLayerFromStream, then
 * loadKernel (which also sets the launch grid shape and whether the kernel may write into its own
 * input), then applyMacros on the collected source, then createKernel once a program is built from
 * that source. The processImages methods then bind the arguments and launch through executeKernel.
 * Reading errors throw std::runtime_error; later failures go to errorCallback and come back as
 * false.
 */
#include "NNInference/NNLayer.h"

#include <algorithm>
#include <stdexcept>

#include "NNInference/KernelTemplates.h"
#include "NNInference/ModelStreamReader.h"
#include "NNInference/NNImage.h"
#include "NNInference/NNModel.h"
#include "NNInference/OpenCLErrors.h"
#include "ailayers/DiagnosticsLog.h"

namespace {

// Sanity limits on values read from a stream; real networks stay far below.
constexpr int32_t maxChannels = 1 << 16;
// Filter sizes and steps are read as int32 but are checked against these bounds so that later
// products such as height × width × channels stay small.
constexpr int32_t maxFilterSize = 255;
constexpr int32_t maxStep = 64;
// The separable kernel keeps one private sum per input channel.
constexpr int32_t maxSeparableChannels = 1024;

// The bounds are inclusive. For example, a stride of 0 checked against 1..64 throws "Invalid
// strides: 0", which aborts reading the layer.
int32_t checkedField(int32_t value, int32_t low, int32_t high, const char* what)
{
    if (value < low || value > high)
        throw std::runtime_error(std::string("Invalid ") + what + ": " + std::to_string(value));
    return value;
}

// The device copy of a convolution's weights keeps all output channels of one
// tap and input channel together: (row, column, input, output).
std::vector<float> outputChannelsInnermost(const std::vector<float>& weights, int32_t outputs, int64_t perOutput)
{
    // The stream order is (output, tap) and the result is (tap, output). With 2 outputs and 3
    // taps, [a0 a1 a2 b0 b1 b2] becomes [a0 b0 a1 b1 a2 b2]. The result has the size of the input
    // list, so entries beyond outputs × perOutput stay zero.
    std::vector<float> packed(weights.size());
    for (int64_t o = 0; o < outputs; ++o)
        for (int64_t k = 0; k < perOutput; ++k) packed[k * outputs + o] = weights[o * perOutput + k];
    return packed;
}

} // namespace

// Counts down from the hint to the first divisor. A global width of 1000 with hint 32 gives 25,
// and a prime width such as 997 gives 1. A global width of 0 gives back the hint, because 0 % hint
// is 0.
size_t localWidthDividing(size_t globalWidth, size_t hint)
{
    if (hint == 0) return 0;
    while (hint > 1 && globalWidth % hint != 0) --hint;
    return hint;
}

// Takes the bytes from least to most significant, matching fourCC. fourCC("co2d") gives "co2d"
// again, and "elu " keeps its trailing space.
std::string getOperationName(int32_t code)
{
    std::string name;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((static_cast<uint32_t>(code) >> shift) & 0xff);
        if (c == '\0') break;
        name += c;
    }
    return name;
}

// Moving past the inserted text keeps a replacement that contains `from` from being matched again.
// An empty `from` would match at every position and never end, so it returns at once.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty()) return;
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
}

NNLayer::NNLayer(int32_t layerType) : type(layerType), errorCallback(errorCallbackConsole)
{
    inboundNodes.fill(-1);
    // Layer kinds with several kernels set their count here; 7 for SBlu fills every slot of
    // kernels.
    if (is("IIRB")) kernelCount = 2;
    else if (is("SwNL")) kernelCount = 3;
    else if (is("SBlu")) kernelCount = 7;
}

NNLayer::~NNLayer()
{
    // The layer owns its kernels and its weight and bias buffers; every handle that is not null is
    // released exactly once here.
    for (cl_kernel& kernel : kernels)
        if (kernel != nullptr) clReleaseKernel(kernel);
    for (cl_mem buffer : {weightsBuffer, pointwiseWeightsBuffer, biasesBuffer})
        if (buffer != nullptr) clReleaseMemObject(buffer);
    releaseGroupNormBuffers();
}

void NNLayer::report(const std::string& message) const
{
    if (errorCallback) errorCallback(message);
}

// ---------------------------------------------------------------- reading

bool NNLayer::loadLayerFromStream(ModelStreamReader& stream, const std::string&, cl_context context, cl_device_id,
                                  int32_t kernelDims)
{
    // loadKernel later overwrites this with the grid shape of the template it picks.
    kernelDimensions = kernelDims;
    if (is("inpu")) {
        // Files before version 4 store no channel count for the input, so three channels are
        // assumed.
        const int32_t channels = globalModelFileVersion >= 4 ? checkedField(stream.int32(), 0, maxChannels, "channels")
                                                             : 3;
        outputChannels = inputChannels = channels;
    } else if (is("co2d") || is("depw") || is("sepa")) {
        readConvolutionBlock(stream, context);
    } else if (is("maxp") || is("avg2")) {
        readPooling(stream);
    } else if (is("grpn")) {
        readGroupNorm(stream, context);
    } else if (is("spli")) {
        startChannel = checkedField(stream.int32(), 0, maxChannels, "start channel");
        const int32_t endChannel = checkedField(stream.int32(), 0, maxChannels, "end channel");
        // If the end lies before the start, the count here is zero or negative; validateInputs
        // rejects that later.
        outputChannels = endChannel - startChannel;
    } else if (is("Satu")) {
        // Each float read here becomes a float kernel argument in processImages, after the integer
        // arguments and in this order.
        parameters.push_back(stream.float32());
    } else if (is("AX+B")) {
        parameters.push_back(stream.float32());
        parameters.push_back(stream.float32());
    }
    return true;
}

void NNLayer::readConvolutionBlock(ModelStreamReader& stream, cl_context context)
{
    // This field is read and thrown away; the same holds for the unused ints in readPooling.
    stream.int32();
    strides = checkedField(stream.int32(), 1, maxStep, "strides");
    // Older files have no dilation field, so dilation keeps its default of 1.
    if (globalModelFileVersion >= 2) {
        stream.int32();
        dilation = checkedField(stream.int32(), 1, maxStep, "dilation");
    }
    activation = stream.int32();
    outputChannels = checkedField(stream.int32(), 0, maxChannels, "output channels");
    filterWidth = checkedField(stream.int32(), 0, maxFilterSize, "filter width");
    filterHeight = checkedField(stream.int32(), 0, maxFilterSize, "filter height");
    inputChannels = checkedField(stream.int32(), 0, maxChannels, "input channels");

    const bool separable = is("sepa");
    const int64_t perOutput = int64_t(filterHeight) * filterWidth * inputChannels;
    // A separable layer stores a single depthwise set of perOutput values; the other kinds store
    // one set per output channel.
    weights = stream.floats(separable ? perOutput : perOutput * outputChannels, "weights");
    weightsCount = static_cast<int32_t>(weights.size());
    // A depthwise layer maps each input channel to one output channel, whatever count the stream
    // gave.
    if (is("depw")) outputChannels = inputChannels;
    if (separable) {
        const int32_t depthwiseChannels = inputChannels;
        outputChannels = checkedField(stream.int32(), 0, maxChannels, "output channels");
        // Three values are read and each is checked; only the last one is kept as the pointwise
        // input count.
        for (int k = 0; k < 3; ++k) inputChannels = checkedField(stream.int32(), 0, maxChannels, "input channels");
        if (inputChannels != depthwiseChannels)
            throw std::runtime_error("Separable layer: pointwise input channels " + std::to_string(inputChannels) +
                                     " != depthwise channels " + std::to_string(depthwiseChannels));
        // The separable kernel keeps one private sum per input channel, so larger counts are
        // refused here.
        if (inputChannels > maxSeparableChannels)
            throw std::runtime_error("Separable layer: more than " + std::to_string(maxSeparableChannels) +
                                     " input channels");
        pointwiseWeights = stream.floats(int64_t(inputChannels) * outputChannels, "pointwise weights");
        pointwiseWeightsCount = static_cast<int32_t>(pointwiseWeights.size());
    }
    biasesCount = stream.int32();
    biases = stream.floats(biasesCount, "biases");
    uploadWeights(context, "NNLayer", 451, 461);
}

void NNLayer::readPooling(ModelStreamReader& stream)
{
    stream.int32();
    strides = checkedField(stream.int32(), 1, maxStep, "strides");
    stream.int32();
    poolSize = checkedField(stream.int32(), 0, maxStep, "pool size");
}

void NNLayer::readGroupNorm(ModelStreamReader& stream, cl_context context)
{
    // The scale count becomes the input channels and the shift count becomes the output channels;
    // validateInputs requires the two to be equal.
    groupNum = checkedField(stream.int32(), 0, maxChannels, "group count");
    const int32_t scales = stream.int32();
    weights = stream.floats(scales, "group norm scales", maxChannels);
    inputChannels = scales;
    weightsCount = scales;
    const int32_t shifts = stream.int32();
    biases = stream.floats(shifts, "group norm shifts", maxChannels);
    outputChannels = shifts;
    biasesCount = shifts;
    bool failed = false;
    weightsBuffer = uploadList(context, weights, "NNLayer", 451, failed);
    biasesBuffer = uploadList(context, biases, "NNLayer", 461, failed);
    if (failed) throw std::runtime_error("Failed to init layer");
}

cl_mem NNLayer::uploadList(cl_context context, const std::vector<float>& values, const char* file, int line,
                           bool& failed)
{
    // An empty list creates no buffer and leaves `failed` as it was. Because of this,
    // processImages binds only the buffers that are not null.
    if (values.empty()) return nullptr;
    cl_int status = CL_SUCCESS;
    // CL_MEM_COPY_HOST_PTR copies the data when the buffer is created, so the host vector can be
    // freed or changed afterwards. The const_cast is needed only because the API takes a non-const
    // pointer.
    cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, values.size() * sizeof(float),
                                   const_cast<float*>(values.data()), &status);
    failed = !oclCheck(status, file, line);
    return failed ? nullptr : buffer;
}

void NNLayer::uploadWeights(cl_context context, const char* file, int lineWeights, int lineBiases)
{
    if (weights.empty() && pointwiseWeights.empty() && biases.empty()) throw std::runtime_error("Failed to init layer");
    // Kernels always read one bias per output channel; a layer trained
    // without biases gets zeros rather than a missing kernel argument.
    if (biases.empty()) biases.assign(static_cast<size_t>(outputChannels), 0.0f);
    bool failed = false;
    // Only a standard convolution is reordered so that output channels are innermost; depthwise
    // and separable weights are uploaded in stream order.
    if (is("co2d") && !weights.empty()) {
        const int64_t perOutput = int64_t(filterHeight) * filterWidth * inputChannels;
        weightsBuffer = uploadList(context, outputChannelsInnermost(weights, outputChannels, perOutput), file,
                                   lineWeights, failed);
    } else {
        weightsBuffer = uploadList(context, weights, file, lineWeights, failed);
    }
    if (!pointwiseWeights.empty()) pointwiseWeightsBuffer = uploadList(context, pointwiseWeights, file, 456, failed);
    biasesBuffer = uploadList(context, biases, file, lineBiases, failed);
    if (failed) throw std::runtime_error("Failed to init layer");
}

// ---------------------------------------------------------------- kernel text

bool NNLayer::loadKernelFromString(const std::string& text, const std::string& name, cl_context, cl_device_id,
                                   int32_t localX, int32_t localY)
{
    // Only positive sizes override the defaults of 16 × 1. Zero keeps whatever an earlier call
    // set.
    if (localX > 0) localWorkSize[0] = localX;
    if (localY > 0) localWorkSize[1] = localY;
    // Texts add up, so a layer with several kernels builds one source. Each call replaces
    // KERNEL_NAME in the whole source, but earlier pieces were already renamed, so each piece gets
    // the name from its own call.
    source += text;
    source += "\n";
    replaceAll(source, "KERNEL_NAME", name);
    return true;
}

const char* NNLayer::convolutionTemplate()
{
    blockPixels = 0;
    // Example choices: a 1 × 1 filter gives the point-wise template with blockPixels 0. Three
    // outputs from 16 inputs give the narrow template with 16 pixels. 32 outputs give conv2dt with
    // 4 pixels, 6 or 8 outputs give 8 pixels, and 18 outputs give 0, one pixel per work item.
    if (filterWidth == 1 && filterHeight == 1) return kernel_point_wise_conv;
    // Heads of 1 to 3 channels vectorise over the input channels instead.
    if (outputChannels < 4 && inputChannels % 4 == 0) {
        blockPixels = 16;
        return kernel_conv2d_narrow;
    }
    // Channels as vectors of 16, 8 or 4, or scalars for other narrow outputs.
    // Eight pixels per work item pay off up to 8 channels (more reuse of each
    // weight load); wider outputs run out of registers beyond four.
    if (outputChannels % 4 == 0 || outputChannels < 16) blockPixels = outputChannels <= 8 ? 8 : 4;
    return kernel_conv2dt;
}

bool NNLayer::loadKernel(cl_context context, cl_device_id device, const std::string& name)
{
    // Every layer starts with a width × height grid, whatever the stream gave; only the block
    // convolutions change it.
    kernelDimensions = kernelDimensionsPlane;
    // inPlace marks kernels that may read and write the same buffer; processImages warns when any
    // other kernel is given one buffer for both.
    auto load = [&](const char* text, int32_t localX, bool runsInPlace) {
        inPlace = runsInPlace;
        return loadKernelFromString(text, name, context, device, localX, 0);
    };
    // Input and pass-through layers need no kernel, so their source stays empty; applyMacros and
    // createKernel skip them too.
    if (is("inpu") || is("none")) return true;
    if (is("co2d")) {
        const bool ok = load(convolutionTemplate(), 32, false);
        // Block templates launch one work item per blockPixels pixels of a row.
        if (blockPixels > 0) kernelDimensions = kernelDimensionsPlaneBlocks;
        return ok;
    }
    if (is("depw")) return load(kernel_depth_wise_conv, 0, false);
    if (is("sepa")) return load(kernel_separableconv, 32, false);
    if (is("maxp")) return load(kernel_max_pooling, 0, false);
    if (is("avg2")) {
        // Average pooling has templates only for steps of 2 and 1; any other step leaves the layer
        // without a kernel.
        if (strides == 2) return load(kernel_average_pooling, 0, false);
        if (strides == 1) return load(poolSize == 3 ? kernel_average_pooling_3x3strides1
                                                     : kernel_average_pooling_strides1, 0, false);
        report("kernel not found " + getOperationName() + "\n");
        return false;
    }
    if (is("ups2")) return load(kernel_upsampling2d, 0, false);
    if (is("upsb")) return load(kernel_upsamplingbilinear2d, 0, false);
    if (is("relu")) return load(kernel_activation_relu, 0, true);
    if (is("elu ")) return load(kernel_activation_elu, 0, true);
    if (is("lre1")) return load(kernel_activation_leakyrelu1, 0, true);
    if (is("lre3")) return load(kernel_activation_leakyrelu3, 0, true);
    if (is("mult")) return load(kernel_mult, 8, true);
    if (is("spli")) return load(kernel_split, 32, false);
    if (is("Tile")) return load(kernel_tile, 32, false);
    if (is("AX+B")) return load(kernel_linear_axplusb, 32, true);
    if (is("Satu")) return load(kernel_saturation, 32, true);
    if (is("grpn")) {
        inPlace = true;
        // Three templates yield six kernels, each compiled under a #define that picks its variant.
        // They are named name_0 to name_5 in this order, which are the indices
        // processImagesGroupNorm launches and createKernel looks up.
        const struct {
            const char* variant;
            const char* text;
            int32_t localX;
        } pieces[6] = {{"SUM", kernel_groupnorm, 0},          {"PLUS", kernel_matrix_vector, 0},
                       {"SQUARE", kernel_groupnorm, 8},       {"MULTIPLY", kernel_matrix_vector, 8},
                       {"AVERAGE", kernel_groupnorm_step2, 0}, {"DEVIATION", kernel_groupnorm_step2, 0}};
        for (int k = 0; k < 6; ++k) {
            const std::string variant = pieces[k].variant;
            loadKernelFromString("#define " + variant + " 1\n" + pieces[k].text + "\n#undef " + variant + "\n",
                                 name + "_" + std::to_string(k), context, device, pieces[k].localX, 0);
        }
        return true;
    }
    report("kernel not found " + getOperationName() + "\n");
    return false;
}

std::string NNLayer::getActivationFunctionName() const
{
    if (activation == fourCC("line")) return "activationLinear";
    if (activation == fourCC("relu")) return "activationRelu";
    if (activation == fourCC("elu ")) return "activationElu";
    if (activation == fourCC("lre1")) return "activationLeakyRelu1";
    if (activation == fourCC("lre3")) return "activationLeakyRelu3";
    if (activation == fourCC("sigm")) return "activationSigmoid";
    // An unknown code is reported, and its own text is returned, so that text is what replaces
    // ACTIVATION in the source.
    report("No activation functions found!\n");
    return ::getOperationName(activation);
}

bool NNLayer::applyMacros(bool strideOffsetFlag)
{
    // These layers loaded no kernel text, so there is nothing to fill in.
    if (is("none") || is("inpu")) return true;
    if (source.empty()) {
        report("No kernel source for layer " + getOperationName());
        return false;
    }
    // This runs before the numbers are filled in, because the text it inserts contains the words
    // STRIDES and FILTER_WIDTH.
    if (strideOffsetFlag) replaceAll(source, "+(STRIDES/2)", "+((STRIDES-(FILTER_WIDTH%2))/2)");
    // With a multiple of 4, channels are counted in vectors of four: 16 inputs give
    // INPUT_CHANNELS_T = 4 and INPUTS_4 becomes TRUE. Otherwise the scalar count is used and
    // INPUTS_4 is left as it is.
    if (inputChannels % 4 == 0) {
        replaceAll(source, "INPUT_CHANNELS_T", std::to_string(inputChannels / 4));
        replaceAll(source, "INPUTS_4", "TRUE");
    } else {
        replaceAll(source, "INPUT_CHANNELS_T", std::to_string(inputChannels));
    }
    // The HALF_* words round the half filter two ways: a width of 4 gives CEIL 2 and FLOOR 1,
    // while a width of 3 gives 1 for both.
    const std::pair<const char*, int32_t> numbers[] = {
        {"INPUT_CHANNELS_1", inputChannels},       {"INPUT_CHANNELS_2", inputChannels2},
        {"INPUT_CHANNELS_3", inputChannels3},      {"OUTPUT_CHANNELS", outputChannels},
        {"SOURCE_IMAGE_1_WIDTH", sourceWidth},     {"SOURCE_IMAGE_1_HEIGHT", sourceHeight},
        {"STRIDES", strides},                      {"DILATION_RATE", dilation},
        {"FILTER_WIDTH", filterWidth},             {"FILTER_HEIGHT", filterHeight},
        {"HALF_WIDTH_CEIL", filterWidth / 2},      {"HALF_HEIGHT_CEIL", filterHeight / 2},
        {"HALF_WIDTH_FLOOR", (filterWidth - 1) / 2}, {"HALF_HEIGHT_FLOOR", (filterHeight - 1) / 2},
    };
    for (const auto& [word, value] : numbers) replaceAll(source, word, std::to_string(value));
    replaceAll(source, "ACTIVATION", getActivationFunctionName());
    replaceAll(source, "MEDIANCOEF", std::to_string(medianCoef));
    replaceAll(source, "BLOCK_PIXELS", std::to_string(blockPixels));
    return true;
}

bool NNLayer::createKernel(const std::string& name, cl_context, cl_device_id, cl_program program)
{
    if (is("inpu")) {
        kernels[0] = nullptr;
        return true;
    }
    // These kinds get their kernel count fixed here, whatever the constructor set; group
    // normalisation matches the six pieces loadKernel named.
    if (is("grpn")) kernelCount = 6;
    else if (is("spli")) kernelCount = 1;
    if (kernelCount < 1) return true;
    bool created = false;
    for (int k = 0; k < kernelCount && k < maxLayerKernels; ++k) {
        // A lone kernel uses the layer name as it is; several kernels use the name_k suffixes that
        // loadKernel gave them.
        const std::string kernelName = kernelCount == 1 ? name : name + "_" + std::to_string(k);
        cl_int status = CL_SUCCESS;
        // A kernel left from an earlier call is released first, so that calling this again does
        // not leak it.
        if (kernels[k] != nullptr) clReleaseKernel(kernels[k]);
        kernels[k] = clCreateKernel(program, kernelName.c_str(), &status);
        created = oclCheck(status, "NNLayer", 291);
        if (!created) kernels[k] = nullptr;
    }
    // The result reflects the last kernel attempted; any kernel that failed is left null.
    return created;
}

// ---------------------------------------------------------------- sizes

bool NNLayer::calculateOutputSize(NNLayer**)
{
    // The base layer cannot work out a size; each layer kind overrides this.
    return false;
}

bool NNLayer::validateInputs(NNLayer* inputs[inboundSlots])
{
    const NNLayer* first = inputs[0];
    auto fail = [this](const std::string& why) {
        report(getOperationName() + ": " + why);
        return false;
    };
    // The kernels read one bias per output channel, so a shorter list would be read past its end.
    if (is("co2d") || is("depw") || is("sepa") || is("grpn")) {
        if (biases.size() < static_cast<size_t>(outputChannels)) return fail("fewer biases than output channels");
    }
    if (is("grpn")) {
        if (weights.size() < static_cast<size_t>(outputChannels) || outputChannels != inputChannels)
            return fail("scale and shift lists do not match the channels");
        // Channels must split evenly into groups: 32 channels with 8 groups pass, while 32 with 6
        // groups fail.
        if (groupNum <= 0 || outputChannels % groupNum != 0) return fail("invalid group count");
    }
    // For example, a split starting at channel 4 with 4 outputs needs at least 8 input channels.
    if (is("spli") && (outputChannels <= 0 || startChannel + outputChannels > inputChannels))
        return fail("channel range outside the input");
    if (is("maxp") && strides != 2) return fail("2 x 2 pooling needs step 2");
    // Inputs in slots 1 and 2 are compared with slot 0 only; empty slots are skipped.
    if (first != nullptr && (is("mult") || is("add ") || is("subt") || is("Mix2") || is("conc"))) {
        for (int slot = 1; slot < 3; ++slot) {
            const NNLayer* other = inputs[slot];
            if (other == nullptr) continue;
            if (other->outputWidth != first->outputWidth || other->outputHeight != first->outputHeight ||
                other->outputChannels <= 0)
                return fail("inputs differ in size");
        }
    }
    if (is("mult") && inputs[1] == nullptr) return fail("needs two inputs");
    if (is("Mix2") && (inputChannels < 3 || inputChannels2 < 3)) return fail("needs RGB inputs");
    if ((is("Satu") || is("SBlu")) && inputChannels < 3) return fail("needs RGB input");
    return true;
}

// ---------------------------------------------------------------- running

bool NNLayer::setBufferArgument(cl_kernel kernel, cl_uint index, cl_mem buffer)
{
    return clSetKernelArg(kernel, index, sizeof(cl_mem), &buffer) == CL_SUCCESS;
}

bool NNLayer::setIntArgument(cl_kernel kernel, cl_uint index, int32_t value)
{
    // clSetKernelArg copies the value during the call, so pointing to a local is enough.
    const cl_int argument = value;
    return clSetKernelArg(kernel, index, sizeof(cl_int), &argument) == CL_SUCCESS;
}

bool NNLayer::setFloatArgument(cl_kernel kernel, cl_uint index, float value)
{
    const cl_float argument = value;
    return clSetKernelArg(kernel, index, sizeof(cl_float), &argument) == CL_SUCCESS;
}

bool NNLayer::processImages(NNImage& input, NNImage& output, cl_command_queue queue)
{
    // This only warns; the kernel still runs on the shared buffer.
    if (input.buffer == output.buffer && !inPlace) report("WARNING!!! Same buffers " + getOperationName());
    cl_kernel kernel = kernels[0];
    // Kernel arguments in order: input, output, then weights and biases only when their buffers
    // exist, and for separable layers the pointwise weights between them. Then come input
    // channels, output channels, output width, the start channel for splits, and the float
    // parameters. A template's parameter list has to match this order.
    if (!setBufferArgument(kernel, 0, input.buffer)) return false;
    cl_uint index = 1;
    bool ok = setBufferArgument(kernel, index++, output.buffer);
    if (weightsBuffer != nullptr) ok = setBufferArgument(kernel, index++, weightsBuffer) && ok;
    if (is("sepa")) ok = setBufferArgument(kernel, index++, pointwiseWeightsBuffer) && ok;
    if (biasesBuffer != nullptr) ok = setBufferArgument(kernel, index++, biasesBuffer) && ok;
    ok = setIntArgument(kernel, index++, inputChannels) && ok;
    ok = setIntArgument(kernel, index++, outputChannels) && ok;
    ok = setIntArgument(kernel, index++, output.width) && ok;
    if (is("spli")) ok = setIntArgument(kernel, index++, startChannel) && ok;
    for (float parameter : parameters) ok = setFloatArgument(kernel, index++, parameter) && ok;
    // An argument error is reported, but the launch still goes ahead, and runCount grows whether
    // or not it succeeds.
    if (!ok) report("setKernelArg error " + getOperationName());
    const bool ran = executeKernel(output, queue, kernel, 0, kernelDimensions, 0);
    ++runCount;
    return ran;
}

bool NNLayer::processImages2Inputs(NNImage& input1, NNImage& input2, NNImage& output, cl_command_queue queue)
{
    // The number is passed on only to label an argument failure in oclCheck.
    return processImagesMultiInput({&input1, &input2}, output, queue, 643);
}

bool NNLayer::processImages3Inputs(NNImage& input1, NNImage& input2, NNImage& input3, NNImage& output,
                                   cl_command_queue queue)
{
    return processImagesMultiInput({&input1, &input2, &input3}, output, queue, 700);
}

// Kernel arguments: the input buffers, the output buffer, then input channels,
// output channels, output width and the layer's float parameters.
bool NNLayer::processImagesMultiInput(std::initializer_list<const NNImage*> inputs, NNImage& output,
                                      cl_command_queue queue, int sourceLine)
{
    cl_kernel kernel = kernels[0];
    cl_uint index = 0;
    bool ok = true;
    for (const NNImage* input : inputs) ok = setBufferArgument(kernel, index++, input->buffer) && ok;
    ok = setBufferArgument(kernel, index++, output.buffer) && ok;
    ok = setIntArgument(kernel, index++, inputChannels) && ok;
    // Unlike processImages, this passes the channel count of the output image, not this layer's
    // outputChannels.
    ok = setIntArgument(kernel, index++, output.channels) && ok;
    ok = setIntArgument(kernel, index++, output.width) && ok;
    for (float parameter : parameters) ok = setFloatArgument(kernel, index++, parameter) && ok;
    if (!oclCheck(ok ? CL_SUCCESS : CL_INVALID_ARG_VALUE, "NNLayer", sourceLine)) return false;
    // The run is counted once the arguments are set, before the launch result is known.
    ++runCount;
    return executeKernel(output, queue, kernel, 0, kernelDimensionsPlane, 0);
}

bool NNLayer::createGroupNormBuffers(cl_context context)
{
    releaseGroupNormBuffers();
    // One sum per channel for each column, with the width taken as at least 1. For example, 32
    // channels at width 1920 need 61440 floats.
    const size_t columnSums = size_t(outputChannels) * size_t(std::max(outputWidth, 1));
    groupNormColumnSumsHost.assign(columnSums, 0.0f);
    groupNormChannelVectorHost.assign(size_t(outputChannels), 0.0f);
    cl_int status = CL_SUCCESS;
    groupNormColumnSums = clCreateBuffer(context, CL_MEM_READ_WRITE, columnSums * sizeof(float), nullptr, &status);
    if (!oclCheck(status, "NNModel", 610)) return false;
    // The second buffer is created only if the first one succeeded; releaseGroupNormBuffers
    // handles either being null.
    groupNormChannelVector =
        clCreateBuffer(context, CL_MEM_READ_WRITE, size_t(outputChannels) * sizeof(float), nullptr, &status);
    return oclCheck(status, "NNModel", 613);
}

void NNLayer::releaseGroupNormBuffers()
{
    // Each handle is set to null after release, so the destructor and later create calls never
    // release it twice.
    for (cl_mem* buffer : {&groupNormColumnSums, &groupNormChannelVector}) {
        if (*buffer != nullptr) clReleaseMemObject(*buffer);
        *buffer = nullptr;
    }
}

bool NNLayer::processImagesGroupNorm(NNImage& input, NNImage& output, cl_command_queue queue)
{
    // Every launch below sizes its grid from the input image, so the output is expected to match
    // it in size.
    const NNImage& columns = input;
    auto run = [&](int k, std::initializer_list<cl_mem> buffers, std::initializer_list<int32_t> ints,
                   int32_t dimensions, int32_t localX, int32_t localY) {
        cl_uint index = 0;
        bool ok = true;
        for (cl_mem buffer : buffers) ok = setBufferArgument(kernels[k], index++, buffer) && ok;
        for (int32_t value : ints) ok = setIntArgument(kernels[k], index++, value) && ok;
        return ok && executeKernel(columns, queue, kernels[k], localX, dimensions, localY);
    };
    // Seven launches in fixed order, each reading what the one before it wrote. SUM makes
    // per-column sums of the input, AVERAGE reduces them with the scales into the channel vector,
    // and PLUS combines the input with that vector into the output. SQUARE, DEVIATION and MULTIPLY
    // then repeat the same pattern on the output in place, and a last PLUS adds the shifts. &&
    // stops at the first failure.
    const bool ok =
        run(0, {input.buffer, groupNormColumnSums}, {input.height}, kernelDimensionsColumns, 0, 0) &&
        run(4, {groupNormColumnSums, groupNormChannelVector, weightsBuffer}, {groupNum, input.width, input.height},
            kernelDimensionsSingle, 1, 1) &&
        run(1, {input.buffer, output.buffer, groupNormChannelVector}, {output.width}, kernelDimensionsPlane, 0, 0) &&
        run(2, {output.buffer, groupNormColumnSums}, {output.height}, kernelDimensionsColumns, 0, 0) &&
        run(5, {groupNormColumnSums, groupNormChannelVector, weightsBuffer}, {groupNum, output.width, output.height},
            kernelDimensionsSingle, 1, 1) &&
        run(3, {output.buffer, output.buffer, groupNormChannelVector}, {output.width}, kernelDimensionsPlane, 0, 0) &&
        run(1, {output.buffer, output.buffer, biasesBuffer}, {output.width}, kernelDimensionsPlane, 0, 0);
    if (!ok) report("Execute kernel in groupNorm error");
    ++runCount;
    return ok;
}

bool NNLayer::executeKernel(const NNImage& image, cl_command_queue queue, cl_kernel kernel, int32_t localX,
                            int32_t dimensions, int32_t localY)
{
    // A positive size given in the call takes priority over the layer's stored work size.
    size_t local[3] = {size_t(localX > 0 ? localX : localWorkSize[0]), size_t(localY > 0 ? localY : localWorkSize[1]),
                       1};
    size_t global[3] = {1, 1, 1};
    cl_uint workDim = 0;
    const size_t width = size_t(std::max(image.width, 0)), height = size_t(std::max(image.height, 0));
    // Falls back to the image's channels when the layer has no positive output count.
    const size_t channels = size_t(std::max(outputChannels > 0 ? outputChannels : image.channels, 0));
    switch (dimensions) {
    case kernelDimensionsSingle: global[0] = 1, workDim = 1; break;
    case kernelDimensionsColumns: global[0] = width, workDim = 1; break;
    case kernelDimensionsPlane: global[0] = width, global[1] = height, workDim = 2; break;
    case kernelDimensionsPlaneChannels:
        global[0] = width, global[1] = height, global[2] = size_t(std::max(outputChannels, 0)), workDim = 3;
        break;
    case kernelDimensionsChannels: global[0] = size_t(std::max(outputChannels, 0)), workDim = 1; break;
    case kernelDimensionsRows: global[0] = height, workDim = 1; break;
    case kernelDimensionsPlaneBlocks:
        // Rounds up: a width of 1000 with 8-pixel blocks gives 125 work items per row, and a width
        // of 1001 gives 126.
        global[0] = (width + size_t(blockPixels) - 1) / size_t(blockPixels), global[1] = height, workDim = 2;
        break;
    case kernelDimensionsChannelsPlane:
        global[0] = channels, global[1] = width, global[2] = height, workDim = 3;
        break;
    default: workDim = 0; break;
    }
    // A one-dimensional grid cannot have a second local dimension larger than 1.
    if (workDim < 2) local[1] = 1;
    // The global size must be a multiple of the local size: a width of 1000 with a hint of 16
    // keeps 8.
    local[0] = localWidthDividing(global[0], local[0]);
    // A local width of 0 passes null, which lets the OpenCL runtime choose the work-group size.
    const size_t* localSizes = local[0] != 0 ? local : nullptr;
    cl_int status = clEnqueueNDRangeKernel(queue, kernel, workDim, nullptr, global, localSizes, 0, nullptr, nullptr);
    // On running out of resources, the local width is quartered (32 becomes 8, and 3 or less
    // becomes 1) and the launch is tried once more.
    if (status == CL_OUT_OF_RESOURCES) {
        if (globalLogging)
            addLineToTempLog("ailayers.log", "ExecuteKernel error for workdim " + std::to_string(dimensions) +
                                                 ". Reducing localWorkSize");
        local[0] = local[0] > 3 ? local[0] / 4 : 1;
        local[1] = 1;
        status = clEnqueueNDRangeKernel(queue, kernel, workDim, nullptr, global, local, 0, nullptr, nullptr);
    }
    // As the last try, 1 × 1 work groups are used, which every device accepts.
    if (status == CL_INVALID_WORK_GROUP_SIZE) {
        local[0] = local[1] = 1;
        status = clEnqueueNDRangeKernel(queue, kernel, workDim, nullptr, global, local, 0, nullptr, nullptr);
    }
    // The sizes go into the oclCheck message so that a failed launch shows the grid it was given.
    const std::string sizes = "GlobalWorkSize: " + std::to_string(global[0]) + " " + std::to_string(global[1]) + " " +
                              std::to_string(global[2]) + ", localWorkSize: " + std::to_string(local[0]) + " " +
                              std::to_string(local[1]) + " " + std::to_string(local[2]);
    if (!oclCheck(status, "NNLayer", 1035, sizes)) {
        report(std::string("executeKernel error: ") + oclErrorString(status));
        return false;
    }
    return true;
}
