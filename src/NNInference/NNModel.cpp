/*
 * Loads a network from a binary model stream, sizes each layer's output image, plans which images
 * share GPU buffers, compiles all layer kernels into one OpenCL program and runs the layers in
 * file order. The layers and images vectors are parallel: image i holds layer i's output, and
 * inboundNodes index earlier layers. Callers load with loadModelFromStream, set sizes with
 * setInputsSizes, then call calculateImageSizes, which compiles and allocates, before any process
 * call. A run skips layers whose cacheValid flag is set, and setLayerArgumentsFloat clears that
 * flag on the layers a changed parameter affects.
 */
#include "NNInference/NNModel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "NNInference/KernelBinaryCache.h"
#include "NNInference/KernelTemplates.h"
#include "NNInference/ModelStreamReader.h"
#include "NNInference/NNLayer_Blur.h"
#include "NNInference/NNLayer_LinAlg.h"
#include "NNInference/NNLayer_NonLinear.h"
#include "NNInference/NNLayer_Operations.h"
#include "NNInference/OpenCLErrors.h"
#include "ailayers/DiagnosticsLog.h"

// Set by readHeader to the model file's version, or 0 for a file without the NNin tag; being
// global, it holds the version of the most recently read model.
int32_t globalModelFileVersion = 0;

namespace {

// Kernels index tensors with 32-bit integers.
constexpr int64_t maxLayerElements = (int64_t(1) << 31) - 1;

std::unique_ptr<NNLayer> createLayer(int32_t code)
{
    // The code maps to a four-character name. Names in plainKinds get the base NNLayer and the
    // others a subclass; any other name throws, and readLayer reports that with the layer index.
    const std::string name = getOperationName(code);
    static const char* const plainKinds[] = {"inpu", "co2d", "depw", "sepa", "maxp", "avg2", "ups2", "upsb",
                                             "relu", "elu ", "lre1", "lre3", "mult", "spli", "Satu", "grpn"};
    for (const char* kind : plainKinds)
        if (name == kind) return std::make_unique<NNLayer>(code);
    if (name == "add " || name == "subt") return std::make_unique<NNLayer_Add>(code);
    if (name == "Mix2") return std::make_unique<NNLayer_Mix2>(code);
    if (name == "AX+B") return std::make_unique<NNLayer_LinearAXplusB>(code);
    if (name == "conc") return std::make_unique<NNLayer_Concatenate>(code);
    if (name == "gavg" || name == "gmax") return std::make_unique<NNLayer_GlobalPooling>(code);
    if (name == "dens") return std::make_unique<NNLayer_Dense>(code);
    if (name == "mmul") return std::make_unique<NNLayer_Matmul>(code);
    if (name == "tpos") return std::make_unique<NNLayer_Transpose>(code);
    if (name == "Resh") return std::make_unique<NNLayer_Reshape>(code);
    if (name == "Tile") return std::make_unique<NNLayer_Tile>(code);
    if (name == "Clip") return std::make_unique<NNLayer_Clip>(code);
    if (name == "SwNL") return std::make_unique<NNLayer_SwitchableNonLinear>(code);
    if (name == "IIRB" || name == "SBlu") return std::make_unique<NNLayer_SwitchableBlur>(code);
    throw std::runtime_error("NNLayer creation error: " + name);
}

bool usesGenericSizeRule(const NNLayer& layer)
{
    // These are the kinds that applyGenericSizeRule may size when their own calculateOutputSize
    // returns false; any other kind then fails sizing.
    static const char* const kinds[] = {"relu", "elu ", "lre1", "lre3", "maxp", "avg2", "depw", "mult", "Satu", "IIRB",
                                        "SBlu", "ups2", "upsb", "co2d", "sepa", "spli", "gavg", "gmax", "grpn"};
    for (const char* kind : kinds)
        if (layer.getOperationName() == kind) return true;
    return false;
}

std::string deviceInfo(cl_device_id device, cl_device_info what)
{
    size_t size = 0;
    // The first call gets the size and the second the text. Any failure gives an empty string, and
    // the text is cut at its first NUL because the size counts the terminator.
    if (clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
    std::string text(size, '\0');
    if (clGetDeviceInfo(device, what, size, text.data(), nullptr) != CL_SUCCESS) return {};
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

std::string platformVersionOf(cl_device_id device)
{
    cl_platform_id platform = nullptr;
    if (clGetDeviceInfo(device, CL_DEVICE_PLATFORM, sizeof platform, &platform, nullptr) != CL_SUCCESS) return {};
    size_t size = 0;
    if (clGetPlatformInfo(platform, CL_PLATFORM_VERSION, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
    std::string text(size, '\0');
    // The text is not cut at its NUL; it is only hashed, so it just has to be the same each time.
    clGetPlatformInfo(platform, CL_PLATFORM_VERSION, size, text.data(), nullptr);
    return text;
}

} // namespace

NNModel::NNModel(NNErrorCallback callback) : errorCallback(std::move(callback)) {}

NNModel::~NNModel()
{
    unload();
}

// Reports, unloads and returns false, so loading code can end with return fail(...).
bool NNModel::fail(const std::string& message)
{
    if (errorCallback) errorCallback(message);
    unload();
    return false;
}

void NNModel::log(const std::string& line) const
{
    // Lines go to the temporary log only when logFileName is set.
    if (!logFileName.empty()) addLineToTempLog(logFileName, line);
}

void NNModel::releaseProgram()
{
    // Can be called with no program; program is null afterwards.
    if (program != nullptr) oclCheck(clReleaseProgram(program), "NNModel", 813);
    program = nullptr;
}

void NNModel::unload()
{
    images.clear();
    layers.clear();
    // templateSources_ is cleared so that the next load captures the new layers' kernel texts.
    templateSources_.clear();
    layerCount = 0;
    allocated = false;
    releaseProgram();
}

// ---------------------------------------------------------------- loading

bool NNModel::readHeader(ModelStreamReader& reader)
{
    // There are two formats. A file that starts with the NNin tag carries a version and header
    // words; any other first word is the layer count. Versions below 3 get a fixed timestamp and
    // one input. Versions 3 and up read the timestamp, input count, stride-offset mode and two
    // reserved words, but the input count is used only from version 4.
    timestamp = 0;
    int32_t lead = 0;
    if (!reader.tryInt32(lead)) {
        // Anything shorter than one word is as good as nothing.
        return fail("Fatal NN error: Model has 0 size");
    }
    // Reset before reading, so a file without the tag counts as version 0 and skips the version 5
    // block.
    globalModelFileVersion = 0;
    inputCount = 1;
    if (lead == fourCC("NNin")) {
        if (!reader.tryInt32(globalModelFileVersion)) return fail("Fatal NN error: Model truncated");
        bool ok = true;
        if (globalModelFileVersion < 3) {
            timestamp = 19000;
        } else {
            int32_t inputs = 1;
            ok = reader.tryInt32(timestamp) && reader.tryInt32(inputs) && reader.tryInt32(strideOffsetMode) &&
                 reader.tryInt32(reserved) && reader.tryInt32(reserved);
            if (globalModelFileVersion >= 4) inputCount = inputs;
        }
        if (!ok || !reader.tryInt32(layerCount)) return fail("Fatal NN error: Model truncated");
    } else {
        layerCount = lead;
    }
    // A negative count passes here; loadModelFromStream then succeeds without reading any layer.
    if (layerCount == 0) return fail("Fatal NN error: No layers in model");
    if (inputCount < 1 || inputCount > inboundSlots) return fail("Fatal NN error: File corrupt");
    if (globalModelFileVersion >= 5) {
        int32_t count = 0;
        if (!reader.tryInt32(count)) return fail("Fatal NN error: Model truncated");
        // Each index takes four bytes, so a count above remaining()/4 is rejected before assign.
        // Example: 10 with 20 bytes left fails because 10 > 5.
        if (count < 0 || uint64_t(count) > reader.remaining() / 4) return fail("Fatal NN error: File corrupt");
        outputLayers.assign(size_t(count), 0);
        for (int32_t& index : outputLayers)
            if (!reader.tryInt32(index)) return fail("Fatal NN error: Model truncated");
        int32_t marker = 0;
        if (!reader.tryInt32(marker)) return fail("Fatal NN error: Model truncated");
        if (marker != fourCC("LAYS")) return fail("Fatal NN error: File corrupt");
        // The indices are checked against layerCount only after the LAYS marker shows the list was
        // read in step.
        for (int32_t index : outputLayers)
            if (index < 0 || index >= layerCount) return fail("Fatal NN error: File corrupt");
    }
    return true;
}

bool NNModel::readLayer(ModelStreamReader& reader, int32_t index, cl_context context, cl_device_id device)
{
    const std::string name = "kernel" + std::to_string(index);
    // Each layer record holds inboundSlots input indices, then the operation code, then the kind's
    // own data, which loadLayerFromStream reads.
    std::array<int32_t, inboundSlots> inbound;
    int32_t code = 0;
    for (int32_t& node : inbound)
        if (!reader.tryInt32(node)) return fail("Fatal NN error: Model truncated");
    if (!reader.tryInt32(code)) return fail("Fatal NN error: Model truncated");
    const std::string prefix = "Fatal NN error: load layer exception:" + std::to_string(index);
    try {
        std::unique_ptr<NNLayer> layer = createLayer(code);
        layer->inboundNodes = inbound;
        layer->errorCallback = errorCallback;
        // Every layer is loaded with plane dimensions; a kind may replace them in loadKernel, as
        // the blur layer does.
        layer->loadLayerFromStream(reader, name, context, device, kernelDimensionsPlane);
        layer->loadKernel(context, device, name);
        layers.push_back(std::move(layer));
    } catch (const ModelTruncatedError&) {
        return fail("Fatal NN error: Model truncated");
    } catch (const std::exception& error) {
        return fail(prefix + "\n" + error.what());
    } catch (...) {
        return fail(prefix);
    }
    // Inputs must come from earlier layers: a layer reading its own output
    // would read and write one buffer in the same kernel.
    for (int32_t node : inbound) {
        // -1 marks an unused slot; any other negative value, or an index not below this one, is
        // corrupt. The layer has already been pushed, so unload removes it.
        if (node != -1 && (node < 0 || node >= index)) {
            unload();
            if (errorCallback) errorCallback("Fatal NN error: load layer error, model corrupt:" + std::to_string(index));
            return false;
        }
    }
    return true;
}

bool NNModel::loadModelFromStream(cl_context context, cl_device_id device, std::istream& stream)
{
    // A missing context or device fails without calling errorCallback.
    if (context == nullptr || device == nullptr) return false;
    ModelStreamReader reader(stream);
    // Cleared so that a model without the version 5 list keeps no output layers from an earlier
    // load.
    outputLayers.clear();
    if (!readHeader(reader)) return false;
    if (layerCount < 0) return true;
    for (int32_t i = 0; i < layerCount; ++i)
        if (!readLayer(reader, i, context, device)) return false;
    return true;
}

// ---------------------------------------------------------------- sizes

void NNModel::setInputsSizes(const std::vector<image_sizes>& sizes)
{
    // One size given to a multi-input model is copied to every input. Any other list is used as
    // given, and sizeLayer fails for an input layer beyond its end.
    if (sizes.size() == 1 && inputCount >= 2) inputSizes.assign(size_t(inputCount), sizes[0]);
    else inputSizes = sizes;
}

int32_t NNModel::expectedInputChannels() const
{
    // The first layer with a positive outputChannels gives the answer; an input layer without one
    // ends the search, and the default is 3.
    for (const auto& layer : layers) {
        if (layer->outputChannels > 0) return layer->outputChannels;
        if (layer->is("inpu")) break;
    }
    return 3;
}

bool NNModel::applyGenericSizeRule(NNLayer& layer, NNLayer* inputs[inboundSlots], int32_t index, cl_context context)
{
    const NNLayer& input = *inputs[0];
    layer.sourceWidth = input.outputWidth;
    layer.sourceHeight = input.outputHeight;
    // A zero inputChannels means the layer fixed no count when loaded, and it takes the input's
    // count.
    if (layer.inputChannels != 0 && layer.inputChannels != input.outputChannels) {
        // The kernels are specialised to the channels of the weights; another
        // count would make them read past the input or the weights.
        if (errorCallback)
            errorCallback(std::to_string(index) + ": " + layer.getOperationName() + " Convolution channels mismatch!!!\n");
        return false;
    }
    layer.inputChannels = input.outputChannels;
    layer.inputChannels2 = inputs[1] != nullptr ? inputs[1]->outputChannels : 0;
    // Strides above 0 divide the input size and round down, so 101 with stride 2 gives 50; zero or
    // negative strides keep the size.
    const int32_t width = layer.strides > 0 ? layer.sourceWidth / layer.strides : layer.sourceWidth;
    const int32_t height = layer.strides > 0 ? layer.sourceHeight / layer.strides : layer.sourceHeight;
    layer.outputWidth = width;
    layer.outputHeight = height;
    // Upsampling doubles the strided size, so 100 with stride 0 gives 200. Global pooling gives
    // 1x1, co2d, sepa and spli keep the outputChannels they loaded, and the other kinds pass
    // channels through.
    if (layer.is("ups2") || layer.is("upsb")) {
        layer.outputChannels = layer.inputChannels;
        layer.outputWidth = 2 * width;
        layer.outputHeight = 2 * height;
    } else if (layer.is("gavg") || layer.is("gmax")) {
        layer.outputChannels = layer.inputChannels;
        layer.outputWidth = layer.outputHeight = 1;
    } else if (layer.is("grpn")) {
        // Without a context only sizes are computed, and no group-norm buffers are made.
        if (context != nullptr && !layer.createGroupNormBuffers(context)) return false;
    } else if (!(layer.is("co2d") || layer.is("sepa") || layer.is("spli"))) {
        layer.outputChannels = layer.inputChannels;
    }
    return true;
}

bool NNModel::sizeLayer(int32_t index, int32_t& inputIndex, cl_context context, int32_t channels)
{
    NNLayer& layer = *layers[size_t(index)];
    NNLayer* inputs[inboundSlots] = {};
    // Each connected slot adds one consumer to its source, so a source used in two slots counts
    // twice; manageColocations compares these counts with reads.
    for (int slot = 0; slot < inboundSlots; ++slot) {
        const int32_t node = layer.inboundNodes[size_t(slot)];
        if (node < 0) continue;
        inputs[slot] = layers[size_t(node)].get();
        ++inputs[slot]->consumerCount;
    }
    auto report = [this](const std::string& message) {
        if (errorCallback) errorCallback(message);
        return false;
    };
    // Input layers take sizes in file order, so the n-th inpu layer gets inputSizes[n]. A zero
    // channel count takes the caller's channels.
    if (layer.is("inpu")) {
        if (inputIndex >= int32_t(inputSizes.size())) return report("No input size for layer " + std::to_string(index));
        if (layer.outputChannels == 0) layer.outputChannels = channels;
        layer.inputChannels = layer.outputChannels;
        layer.outputWidth = layer.sourceWidth = inputSizes[size_t(inputIndex)].width;
        layer.outputHeight = layer.sourceHeight = inputSizes[size_t(inputIndex)].height;
        ++inputIndex;
    } else if (inputs[0] == nullptr) {
        return report("Input not connected for layer " + std::to_string(index));
    } else if (!layer.calculateOutputSize(inputs)) {
        if (!usesGenericSizeRule(layer)) return report("NNModel Unknown layer in calculateImageSizes");
        if (!applyGenericSizeRule(layer, inputs, index, context)) return false;
    }
    if (!layer.is("inpu") && !layer.validateInputs(inputs)) return false;
    const int64_t elements = layer.outputElementCount();
    // Every dimension must be positive, and outputElementCount may not exceed 2^31-1, so 32-bit
    // kernel indices still reach every element.
    if (layer.outputWidth <= 0 || layer.outputHeight <= 0 || layer.outputChannels <= 0 || elements > maxLayerElements)
        return report("Layer " + std::to_string(index) + " " + layer.getOperationName() + " has an invalid output size " +
                      std::to_string(layer.outputWidth) + "x" + std::to_string(layer.outputHeight) + "x" +
                      std::to_string(layer.outputChannels));
    // Images are pushed in layer order, so images[i] belongs to layers[i].
    auto image = std::make_unique<NNImage>(layer.outputWidth, layer.outputHeight, layer.outputChannels,
                                           &liveBufferCount);
    image->errorCallback = errorCallback;
    images.push_back(std::move(image));
    return true;
}

bool NNModel::calculateImageSizes(cl_context context, cl_device_id device, int32_t channels)
{
    images.clear();
    allocated = false;
    // Sharing is planned afresh for every size, so a new size gets a
    // consistent plan and freshly specialised kernels.
    for (auto& layer : layers) {
        // Counts and links left from the previous size would skew the new plan, and every cached
        // result is stale once sizes change.
        layer->consumerCount = layer->readCount = 0;
        layer->colocationIndex = -1;
        layer->isOutput = false;
        layer->cacheValid = false;
    }
    int32_t inputIndex = 0;
    for (int32_t i = 0; i < int32_t(layers.size()); ++i)
        if (!sizeLayer(i, inputIndex, context, channels)) return false;
    // Kernels are compiled here, after every layer has its size and before buffers are planned.
    if (!compileKernels(context, device, strideOffsetMode != 0)) {
        if (errorCallback) errorCallback("Error compiling kernels!");
        return false;
    }
    manageColocations();
    if (layers.empty()) {
        allocated = true;
        return true;
    }
    bool created = true;
    for (size_t i = 0; i < images.size(); ++i) {
        NNImage& image = *images[i];
        const NNLayer& layer = *layers[i];
        image.logFileName = logFileName;
        // An owner creates a buffer of allocSize, the largest image sharing it. Any other layer
        // reuses the buffer of the earlier layer it links to, which this loop has already set.
        // Without a context nothing is created, and the call still succeeds.
        if (layer.colocationIndex < 0) {
            log("Allocating CL:layer " + std::to_string(i) + ", image index " + std::to_string(layer.colocationIndex) +
                ", allocated size " + std::to_string(image.allocSize) + ", current image size " +
                std::to_string(image.elementCount()));
            if (context != nullptr) created = image.createBuffer(context, image.allocSize) && created;
        } else {
            image.buffer = images[size_t(layer.colocationIndex)]->buffer;
        }
    }
    allocated = created;
    if (!created) return false;
    // Records the first input's size after a successful allocation.
    allocatedWidth = inputSizes.empty() ? 0 : inputSizes[0].width;
    allocatedHeight = inputSizes.empty() ? 0 : inputSizes[0].height;
    return true;
}

int32_t NNModel::ownerOf(int32_t layer) const
{
    while (layers[size_t(layer)]->colocationIndex >= 0) layer = layers[size_t(layer)]->colocationIndex;
    return layer;
}

bool NNModel::chainIsFree(int32_t layer) const
{
    for (;;) {
        const NNLayer& link = *layers[size_t(layer)];
        // A chain can be reused only when every layer on it has had all its counted reads; the
        // first link with a pending read stops the walk.
        if (link.consumerCount != link.readCount) return false;
        if (link.colocationIndex < 0) return true;
        layer = link.colocationIndex;
    }
}

void NNModel::shareBuffer(int32_t index, int32_t with)
{
    NNLayer& layer = *layers[size_t(index)];
    // The new layer's consumers move to the target, so the buffer stays busy until they have read.
    // allocSize then grows along the chain to the largest image: an owner of 1000 elements shared
    // with one of 1500 becomes 1500.
    layers[size_t(with)]->consumerCount += layer.consumerCount;
    layer.colocationIndex = with;
    const int64_t elements = images[size_t(index)]->elementCount();
    for (int32_t link = with;; link = layers[size_t(link)]->colocationIndex) {
        NNImage& image = *images[size_t(link)];
        image.allocSize = std::max(image.allocSize, elements);
        if (layers[size_t(link)]->colocationIndex < 0) break;
    }
    // Marks this image as not owning its buffer.
    images[size_t(index)]->ownsBuffer = false;
    log("Coloc:layer " + std::to_string(index) + ", image index " + std::to_string(with) + ", buffer size " +
        std::to_string(images[size_t(with)]->allocSize) + ", current image size " + std::to_string(elements) +
        " steal from " + std::to_string(ownerOf(with)));
}

void NNModel::manageColocations()
{
    // Each output layer gets one consumer that no layer reads, so its buffer never becomes free
    // and its result survives the run.
    for (int32_t index : outputLayers) {
        if (index < 0 || index >= int32_t(layers.size())) continue;
        ++layers[size_t(index)]->consumerCount;
        layers[size_t(index)]->isOutput = true;
    }
    for (int32_t i = 0; i < int32_t(layers.size()) && i < int32_t(images.size()); ++i) {
        NNLayer& layer = *layers[size_t(i)];
        const int32_t first = layer.inboundNodes[0];
        int32_t shareWith = -1;
        // An in-place layer that is the last pending reader of its first input writes into that
        // input's buffer. Reads are counted after this choice, so readCount equals consumerCount -
        // 1 exactly when only this read remains.
        if (first >= 0 && layer.inPlace && layers[size_t(first)]->readCount == layers[size_t(first)]->consumerCount - 1)
            shareWith = ownerOf(first);
        if (shareWith < 0) {
            const int32_t inputOwner = first >= 0 ? ownerOf(first) : -1;
            // Otherwise the first earlier layer whose chain has no pending reads is reused. A
            // layer that is not in place skips its first input's owner, so it never writes the
            // buffer it reads.
            for (int32_t j = 0; j < i; ++j) {
                if (!chainIsFree(j)) continue;
                if (!layer.inPlace && first >= 0 && j == inputOwner) continue;
                shareWith = j;
                break;
            }
        }
        if (shareWith >= 0) {
            shareBuffer(i, shareWith);
        } else {
            // With no candidate, the layer owns a buffer sized to its own image.
            images[size_t(i)]->allocSize = images[size_t(i)]->elementCount();
            images[size_t(i)]->ownsBuffer = true;
            log("Alloc:layer " + std::to_string(i) + ", image index -1, current image size " +
                std::to_string(images[size_t(i)]->elementCount()));
        }
        // Reads are recorded on the owner, where shareBuffer moved the consumer counts.
        for (int32_t node : layer.inboundNodes)
            if (node >= 0) ++layers[size_t(ownerOf(node))]->readCount;
    }
}

int64_t NNModel::allocatedBytes() const
{
    int64_t bytes = 0;
    // Adds each owning layer's current image size in floats; layers that share a buffer add
    // nothing.
    for (size_t i = 0; i < images.size() && i < layers.size(); ++i)
        if (layers[i]->colocationIndex < 0) bytes += images[i]->elementCount() * int64_t(sizeof(float));
    return bytes;
}

// ---------------------------------------------------------------- program

bool NNModel::compileKernels(cl_context context, cl_device_id device, bool flag)
{
    // Every layer in the file must be loaded, because kernel names and indices follow file
    // positions.
    if (int32_t(layers.size()) < layerCount) {
        if (errorCallback)
            errorCallback("CompileKernels Error: Not all layers loaded: " + std::to_string(layers.size()) + " of " +
                          std::to_string(layerCount) + "\n");
        return false;
    }
    std::string text = kernel_activations;
    if (layerCount < 1) {
        if (errorCallback) errorCallback("NNInference: No layers found!\n");
        return false;
    }
    // Keep the unspecialised texts so that another size specialises afresh.
    if (templateSources_.empty())
        for (const auto& layer : layers) templateSources_.push_back(layer->source);
    for (size_t i = 0; i < layers.size(); ++i) {
        layers[i]->source = templateSources_[i];
        // The flag comes from strideOffsetMode, and one failed specialisation stops the compile.
        if (!layers[i]->applyMacros(flag)) return false;
        text += layers[i]->source;
    }
    // The program built for the previous size is released before the new one is created.
    releaseProgram();
    if (!createProgram(text, context, device)) {
        if (errorCallback) errorCallback("Error creating program\n");
        return false;
    }
    for (size_t j = 0; j < layers.size(); ++j) {
        // Input and none layers have no kernel. The others get kernel<j>, the name their source
        // was loaded under in readLayer.
        if (layers[j]->is("none") || layers[j]->is("inpu")) continue;
        if (!layers[j]->createKernel("kernel" + std::to_string(j), context, device, program)) {
            if (errorCallback) errorCallback("Error creating kernel");
            return false;
        }
    }
    return true;
}

std::string NNModel::cachePathFor(const std::string& text, cl_device_id device) const
{
    // A driver update can change what a binary means, so the driver and
    // platform versions and the build options are part of the key.
    const uint64_t hash = kernelcache::programHash({text, buildOptions, deviceInfo(device, CL_DRIVER_VERSION),
                                                    deviceInfo(device, CL_DEVICE_VERSION), platformVersionOf(device)});
    // The file path comes from the device name and the hash.
    return kernelcache::cacheFilePath(deviceInfo(device, CL_DEVICE_NAME), hash);
}

bool NNModel::createProgram(const std::string& text, cl_context context, cl_device_id device)
{
    programFromCache = false;
    // An empty text leaves program unset and counts as success.
    if (text.empty()) return true;
    const std::string path = cachePathFor(text, device);
    programCachePath = path;
    // A cached binary is tried first; any failure there falls through to building from source.
    if (loadPrecompiledKernelFromFile(path, context, device)) {
        programFromCache = true;
        return true;
    }
    const char* source = text.c_str();
    const size_t length = text.size();
    cl_int status = CL_SUCCESS;
    program = clCreateProgramWithSource(context, 1, &source, &length, &status);
    oclCheck(status, "NNModel", 190);
    log("createProgramWithSource: " + std::to_string(status));
    if (status != CL_SUCCESS) {
        program = nullptr;
        return false;
    }
    // After a successful build the binaries are stored for the next run. A zero device count
    // fails, but later failures to read the binaries return true, keeping the built program and
    // skipping only the cache write.
    if (!buildProgram(device)) return false;
    cl_uint devices = 0;
    clGetProgramInfo(program, CL_PROGRAM_NUM_DEVICES, sizeof devices, &devices, nullptr);
    if (devices == 0) {
        if (errorCallback) errorCallback("No valid binary was found");
        return false;
    }
    std::vector<size_t> sizes(devices, 0);
    if (!oclCheck(clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, devices * sizeof(size_t), sizes.data(), nullptr),
                  "NNModel", 207))
        return true;
    std::vector<std::vector<unsigned char>> binaries(devices);
    std::vector<unsigned char*> pointers(devices);
    for (cl_uint d = 0; d < devices; ++d) {
        binaries[d].resize(sizes[d]);
        pointers[d] = binaries[d].data();
    }
    if (!oclCheck(clGetProgramInfo(program, CL_PROGRAM_BINARIES, devices * sizeof(unsigned char*), pointers.data(),
                                   nullptr),
                  "NNModel", 214))
        return true;
    std::vector<unsigned char> content;
    // The binaries of all devices are joined into one file.
    for (const auto& binary : binaries) content.insert(content.end(), binary.begin(), binary.end());
    if (!kernelcache::storeBinary(path, content) && errorCallback) errorCallback("Failed to save shader cache");
    return true;
}

bool NNModel::loadPrecompiledKernelFromFile(const std::string& path, cl_context context, cl_device_id device)
{
    std::vector<unsigned char> binary;
    // Only a file that passes loadVerifiedBinary is used, and a rejected candidate is released
    // before returning.
    if (!kernelcache::loadVerifiedBinary(path, binary)) return false;
    const unsigned char* data = binary.data();
    const size_t size = binary.size();
    cl_int binaryStatus = CL_SUCCESS;
    cl_int status = CL_SUCCESS;
    cl_program candidate = clCreateProgramWithBinary(context, 1, &device, &size, &data, &binaryStatus, &status);
    if (status != CL_SUCCESS || binaryStatus != CL_SUCCESS || candidate == nullptr) {
        if (candidate != nullptr) clReleaseProgram(candidate);
        return false;
    }
    log("createProgramWithBinary: " + std::to_string(status));
    program = candidate;
    // No build options are passed here; the file was found under a key that already includes them.
    status = clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr);
    if (status == CL_SUCCESS) return true;
    // A rejected cache file is not an error of the run: it is rebuilt from text.
    releaseProgram();
    return false;
}

void NNModel::reportBuildLog(cl_device_id device)
{
    size_t size = 0;
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS) {
        if (errorCallback) errorCallback("Failed to build openCL kernel and failed to get build log");
        return;
    }
    std::string buildLog(size, '\0');
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, buildLog.data(), nullptr);
    // The log is cut at its first NUL. It always goes to stderr, but only logs longer than 2
    // characters reach errorCallback.
    buildLog.resize(buildLog.find('\0') == std::string::npos ? buildLog.size() : buildLog.find('\0'));
    std::cout << "--- Build log ---\n " << std::flush;
    std::cerr << buildLog << std::endl;
    if (buildLog.size() > 2 && errorCallback) errorCallback(buildLog);
}

bool NNModel::buildProgram(cl_device_id device)
{
    const cl_int status = clBuildProgram(program, 1, &device, buildOptions, nullptr, nullptr);
    oclCheck(status, "NNModel", 49);
    log("clBuildProgram: " + std::to_string(status));
    // On failure the log size decides the result: a log of at most 3 bytes returns true, and a
    // longer one returns false after the log is reported.
    if (status == CL_SUCCESS) return true;
    size_t size = 0;
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS) {
        if (errorCallback) errorCallback("Failed to build openCL kernel and failed to get build log");
        return false;
    }
    reportBuildLog(device);
    return size <= 3;
}

// ---------------------------------------------------------------- running

bool NNModel::processImage(cl_command_queue queue, const float* data, bool debug)
{
    log("* Process image started");
    if (queue == nullptr) {
        log("processImage Error: no command_queue");
        return false;
    }
    if (images.empty()) return false;
    // The data is copied only when the first layer's result is not cached; image 0 belongs to the
    // first layer.
    if (!layers.front()->cacheValid && !images[0]->copyFrom(data, queue)) {
        log("processImage Error: copyFrom source data");
        return false;
    }
    return processLayers(queue, debug);
}

bool NNModel::process2Inputs(cl_command_queue queue, const float* data1, const float* data2, bool debug)
{
    if (queue == nullptr || images.size() < 2) return false;
    // Copies into the images of layers 0 and 1 before every run.
    if (!images[0]->copyFrom(data1, queue)) {
        log("process2Inputs Error: copyFrom source data 1");
        return false;
    }
    if (!images[1]->copyFrom(data2, queue)) {
        log("process2Inputs Error: copyFrom source data 2");
        return false;
    }
    return processLayers(queue, debug);
}

bool NNModel::process3Inputs(cl_command_queue queue, const float* data1, const float* data2, const float* data3,
                             bool debug)
{
    if (queue == nullptr || images.size() < 3) return false;
    const float* sources[3] = {data1, data2, data3};
    for (size_t k = 0; k < 3; ++k) {
        if (!images[k]->copyFrom(sources[k], queue)) {
            log("process3Inputs Error: copyFrom source data " + std::to_string(k + 1));
            return false;
        }
    }
    return processLayers(queue, debug);
}

bool NNModel::processLayers(cl_command_queue queue, bool debug)
{
    // The sizes differ until calculateImageSizes has succeeded, for example right after a load.
    if (images.size() != layers.size()) {
        if (errorCallback) errorCallback("processLayers error: images vector size mismatch");
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto runStart = Clock::now();
    // In debug mode the input is read back and the queue drained before the layers are timed.
    if (debug && !images.empty()) {
        images[0]->readFromGPU(queue);
        oclCheck(clFlush(queue), "NNModel", 967);
        oclCheck(clFinish(queue), "NNModel", 969);
        std::printf("Start\n");
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        NNLayer& layer = *layers[i];
        // Cached layers keep their result from an earlier run, and disabled layers are skipped
        // without being marked.
        if (layer.cacheValid || layer.disabled) continue;
        const auto layerStart = Clock::now();
        log("Processing layer " + std::to_string(i) + " " + layer.getOperationName());
        if (debug) {
            std::printf("*****\nProcessing layer %i. %s. \n", int(i), layer.getOperationName().c_str());
            std::printf("In ch: %i, %i, out ch: %i, strides %i, dilation %i, kernel width %i, cacheValid %d, "
                        "disabled %d, colocationIndex %i. \n",
                        layer.inputChannels, layer.inputChannels2, layer.outputChannels, layer.strides, layer.dilation,
                        layer.filterWidth, layer.cacheValid, layer.disabled, layer.colocationIndex);
            std::printf("InboundNodesBuffers: ");
            for (int32_t node : layer.inboundNodes) std::printf("%i ", node);
            std::printf("\n");
            if (!layer.parameters.empty()) {
                std::printf("Arguments: ");
                for (size_t k = 0; k < layer.parameters.size(); ++k)
                    std::printf(k == 0 ? "%g" : ", %g", double(layer.parameters[k]));
                std::printf("\n");
            }
        }
        bool ok = true;
        if (!layer.is("inpu")) {
            // A negative first slot falls back to image 0. A third input selects the three-input
            // call, otherwise a second input selects the two-input call. Group norm and
            // single-input kinds use only the first input, and none layers run nothing but are
            // still marked as done.
            const size_t a = size_t(std::max(layer.inboundNodes[0], 0));
            const int32_t second = layer.inboundNodes[1], third = layer.inboundNodes[2];
            if (third >= 0)
                ok = layer.processImages3Inputs(*images[a], *images[size_t(second)], *images[size_t(third)], *images[i],
                                                queue);
            else if (second >= 0)
                ok = layer.processImages2Inputs(*images[a], *images[size_t(second)], *images[i], queue);
            else if (layer.is("grpn"))
                ok = layer.processImagesGroupNorm(*images[a], *images[i], queue);
            else if (!layer.is("none"))
                ok = layer.processImages(*images[a], *images[i], queue);
        }
        // Without a finish, runTime measures only the time to enqueue; timeLayers or debug makes
        // the timing wait for the kernels.
        if (timeLayers && !debug) oclCheck(clFinish(queue), "NNModel", 1016);
        if (debug) {
            oclCheck(clFinish(queue), "NNModel", 1017);
            images[i]->readFromGPU(queue);
            oclCheck(clFinish(queue), "NNModel", 1031);
        }
        layer.runTime += std::chrono::duration<float, std::milli>(Clock::now() - layerStart).count();
        if (!ok) {
            if (errorCallback)
                errorCallback(messagePrefix + "\nError processing layer " + std::to_string(i) + layer.getOperationName());
            log("Error processing layer " + std::to_string(i));
            return false;
        }
        // Set only after success, so a failed layer runs again on the next call.
        layer.cacheValid = true;
    }
    const float milliseconds = std::chrono::duration<float, std::milli>(Clock::now() - runStart).count();
    totalRunTime += milliseconds;
    log("* Process image finished:" + std::to_string(milliseconds));
    return true;
}

// ---------------------------------------------------------------- run-time settings

void NNModel::setLayerArgumentsFloat(int32_t layer, int32_t index, float value)
{
    if (layer < 0 || layer >= int32_t(layers.size()) || index < 0 ||
        index >= int32_t(layers[size_t(layer)]->parameters.size()))
        throw std::runtime_error("setLayerArgumentsFloat " + std::to_string(layer));
    float& stored = layers[size_t(layer)]->parameters[size_t(index)];
    // An equal value leaves cached results in place.
    if (stored == value) return;
    stored = value;
    invalidateLayer(layer);
}

void NNModel::invalidateLayer(int32_t i)
{
    // visited limits each layer to one visit, because the walks below can reach a layer by several
    // paths.
    std::vector<bool> visited(layers.size(), false);
    invalidateFrom(i, visited);
}

// Clears the layer's result and every result that its next run makes stale:
// its consumers, the later layers sharing its buffer (its re-run overwrites
// them), and inputs whose buffer a later layer has overwritten since they ran
// (they must run again before this layer can read them).
void NNModel::invalidateFrom(int32_t i, std::vector<bool>& visited)
{
    if (i < 0 || i >= int32_t(layers.size()) || visited[size_t(i)]) return;
    NNLayer& layer = *layers[size_t(i)];
    // A layer whose result is already cleared stops the walk, except a disabled one, which still
    // passes the walk on.
    if (!layer.cacheValid && !layer.disabled) return;
    visited[size_t(i)] = true;
    layer.cacheValid = false;
    for (int32_t j = 0; j < int32_t(layers.size()); ++j) {
        const NNLayer& other = *layers[size_t(j)];
        // Disabled consumers are not followed.
        if (other.disabled) continue;
        if (std::find(other.inboundNodes.begin(), other.inboundNodes.end(), i) != other.inboundNodes.end())
            invalidateFrom(j, visited);
    }
    const int32_t owner = ownerOf(i);
    // Later layers on the same buffer chain lose their results, because this layer's rerun
    // rewrites that buffer.
    for (int32_t k = i + 1; k < int32_t(layers.size()); ++k)
        if (ownerOf(k) == owner) invalidateFrom(k, visited);
    for (int32_t node : layer.inboundNodes) {
        if (node < 0) continue;
        const int32_t inputOwner = ownerOf(node);
        // Example: if input node 2 is owned by layer 0 and layer 5 is also owned by 0, node 2 is
        // cleared as well.
        for (int32_t k = node + 1; k < int32_t(layers.size()); ++k)
            if (ownerOf(k) == inputOwner) {
                invalidateFrom(node, visited);
                break;
            }
    }
}

void NNModel::invalidateAllLayers()
{
    // Clears only the cache flags; sizes and the buffer plan stay as they are.
    for (auto& layer : layers) layer->cacheValid = false;
}
