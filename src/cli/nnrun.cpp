// Runs one model stream on raw float input, for engine development and
// verification:
//   nnrun --model M.cnn --input IN.f32 --width W --height H --channels C
//         --output OUT.f32 [--device N] [--repeat R] [--layer-times 1]
// Prints "W H C" of the last layer's output first; with --repeat also the
// median time of R predictions, and with --layer-times each layer's mean
// time over those runs (the engine then waits for every layer, so the
// total is a little slower than without).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "NNInference/NNInference.h"
#include "ailayers/DiagnosticsLog.h"

namespace {

// Fields stay long so parseNumber can write into them directly; device, repeat and layerTimes keep
// 0 when their flag is absent, while width, height and channels must end up above 0.
struct Options {
    std::string model, input, output;
    long width = 0, height = 0, channels = 0, device = 0, repeat = 0, layerTimes = 0;
};

// Accepts only a non-empty string that strtol consumes to the end, with a value in [0, 1<<20] (0
// to 1048576): "12x" fails on the trailing 'x', "-3" and an overflow to LONG_MAX fail the range,
// and leading spaces are skipped by strtol.
bool parseNumber(const std::string& text, long& value)
{
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && end != nullptr && *end == '\0' && value >= 0 && value <= (1L << 20);
}

bool parseOptions(int argc, char** argv, Options& options)
{
    std::map<std::string, std::string> values;
    // Arguments are taken as key/value pairs; a key given twice keeps its last value, and keys
    // come back sorted, not in command-line order.
    for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
    // An even argc means an odd number of arguments after the program name, so some flag has no
    // value.
    if (argc % 2 == 0) return false;
    // Any unknown key, or a numeric flag whose value fails parseNumber, falls to the final else
    // and rejects the whole command line.
    for (const auto& [key, value] : values) {
        if (key == "--model") options.model = value;
        else if (key == "--input") options.input = value;
        else if (key == "--output") options.output = value;
        else if (key == "--width" && parseNumber(value, options.width)) continue;
        else if (key == "--height" && parseNumber(value, options.height)) continue;
        else if (key == "--channels" && parseNumber(value, options.channels)) continue;
        else if (key == "--device" && parseNumber(value, options.device)) continue;
        else if (key == "--repeat" && parseNumber(value, options.repeat)) continue;
        else if (key == "--layer-times" && parseNumber(value, options.layerTimes)) continue;
        else return false;
    }
    return !options.model.empty() && !options.input.empty() && !options.output.empty() && options.width > 0 &&
           options.height > 0 && options.channels > 0;
}

// Only a failed open returns false; an empty file yields an empty vector and true, and the
// caller's size checks catch it.
bool readFile(const std::string& path, std::vector<char>& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

int failWith(const NNInference& engine, const std::string& what)
{
    // Besides the step that failed, prints the engine's own error text, every message collect has
    // appended to modelLogicErrorMessage, and oclErrorLog; returns 1 as the exit code.
    std::cerr << what << "\n" << engine.getErrorText() << "\n" << modelLogicErrorMessage << oclErrorLog << std::endl;
    return 1;
}

// One line per layer that ran: index, kind, channels in and out, output
// size and mean milliseconds per prediction, slowest share last.
void printLayerTimes(const NNModel& model, long runs)
{
    // The sum covers every layer and gives each layer's share; when nothing was timed the share
    // prints 0 instead of dividing by zero.
    double total = 0.0;
    for (const auto& layer : model.layers) total += layer->runTime;
    std::printf("layer kind  in->out  width x height  ms  share\n");
    for (size_t i = 0; i < model.layers.size(); ++i) {
        const NNLayer& layer = *model.layers[i];
        const NNImage& image = *model.images[i];
        // runTime accumulates over all timed runs, so dividing by runs gives the mean, e.g. 50
        // over 10 runs prints 5.00.
        std::printf("%3zu %s %4d->%-4d %5d x %-5d %8.2f %5.1f%%\n", i, layer.getOperationName().c_str(),
                    layer.inputChannels, layer.outputChannels, image.width, image.height,
                    double(layer.runTime) / double(runs), total > 0 ? 100.0 * layer.runTime / total : 0.0);
    }
}

void collect(std::string message)
{
    // Installed as kstErrorCallback in main; each message gets its own line so failWith can print
    // them all.
    modelLogicErrorMessage += message + "\n";
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::cerr << "usage: nnrun --model M.cnn --input IN.f32 --width W --height H --channels C --output OUT.f32 "
                     "[--device N] [--repeat R] [--layer-times 1]"
                  << std::endl;
        // Exit code 2 marks a usage error, apart from the 1 that failWith returns for a runtime
        // failure.
        return 2;
    }
    kstErrorCallback = collect;
    NNInference engine;
    std::vector<char> model, input;
    if (!readFile(options.model, model)) return failWith(engine, "cannot read " + options.model);
    if (!readFile(options.input, input)) return failWith(engine, "cannot read " + options.input);
    // Raw input must be exactly width x height x channels floats, e.g. 512 x 512 x 3 needs 3145728
    // bytes.
    const size_t expected = size_t(options.width) * size_t(options.height) * size_t(options.channels) * sizeof(float);
    if (input.size() != expected)
        return failWith(engine, options.input + " holds " + std::to_string(input.size()) + " bytes, expected " +
                                    std::to_string(expected));
    // Copying the bytes into a float vector gives properly aligned float storage for predict.
    std::vector<float> pixels(input.size() / sizeof(float));
    std::copy(input.begin(), input.end(), reinterpret_cast<char*>(pixels.data()));

    if (!engine.initialize(int32_t(options.device), false, "nnrun", 0)) return failWith(engine, "initialize failed");
    if (!engine.loadModelFromMemory(model.data(), model.size())) return failWith(engine, "model load failed");
    const int32_t w = int32_t(options.width), h = int32_t(options.height), c = int32_t(options.channels);
    if (!engine.allocate(w, h, c)) return failWith(engine, "allocate failed");
    // The first prediction produces the output file and runs before any timing, so it is not part
    // of the median.
    const float* result = engine.predict(pixels.data(), w, h, c);
    if (result == nullptr) return failWith(engine, "predict failed");
    // Output size and shape are read from the model's last image, and elementCount floats are
    // written from result.
    const NNImage& last = *engine.model.images.back();
    std::ofstream out(options.output, std::ios::binary);
    out.write(reinterpret_cast<const char*>(result), std::streamsize(last.elementCount() * sizeof(float)));
    if (!out) return failWith(engine, "cannot write " + options.output);
    std::cout << last.width << " " << last.height << " " << last.channels << std::endl;

    if (options.repeat > 0) {
        // Per-layer times are enabled only for the timed runs, and runTime is zeroed so the
        // untimed first prediction does not count in their means.
        engine.model.timeLayers = options.layerTimes != 0;
        for (const auto& layer : engine.model.layers) layer->runTime = 0.0f;
        std::vector<double> times;
        for (long r = 0; r < options.repeat; ++r) {
            // invalidateCache is called before the clock starts, so its own cost is outside each
            // measured interval.
            engine.invalidateCache();
            const auto start = std::chrono::steady_clock::now();
            if (engine.predict(pixels.data(), w, h, c) == nullptr) return failWith(engine, "predict failed");
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // nth_element puts the value of index size/2 in place without a full sort; for an even
        // count this is the upper middle, e.g. the third smallest of 4 runs.
        std::nth_element(times.begin(), times.begin() + long(times.size() / 2), times.end());
        std::printf("median %.3f ms over %ld runs\n", times[times.size() / 2], options.repeat);
        if (options.layerTimes != 0) printLayerTimes(engine.model, options.repeat);
    }
    return 0;
}
