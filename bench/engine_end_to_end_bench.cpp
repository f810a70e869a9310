// End to end through the library interface on a 6000 x 4000 photograph at
// each dirt strength: total seconds, seconds inside the network run (first to
// last progress report) and the peak resident memory of the process.
// Needs the shipped networks beside the module (build/share/tessaline).
//
//   build/bench/bench_engine_end_to_end [width height [coarse|medium|fine]]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "tessaline.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times of the first and latest progress callback in the current run. g_reported tells whether any
// callback came, so a run without reports prints 0 network seconds.
Clock::time_point g_firstReport, g_lastReport;
bool g_reported = false;

void onProgress(void*, float)
{
    const auto now = Clock::now();
    if (!g_reported) g_firstReport = now;
    g_lastReport = now;
    g_reported = true;
}

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

long peakResidentMB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is read as kilobytes, so this gives megabytes. It is the peak of the whole process
    // so far, so later rows include the memory of earlier runs.
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char** argv)
{
    // Sizes are read only when both are given; a lone width is ignored and the default 6000 × 4000
    // is used.
    const unsigned width = argc > 2 ? unsigned(std::atoi(argv[1])) : 6000;
    const unsigned height = argc > 2 ? unsigned(std::atoi(argv[2])) : 4000;
    void* engine = createInstance();
    if (engine == nullptr) {
        std::fprintf(stderr, "the engine could not be created (are the networks built?)\n");
        return 1;
    }
    // Four floats per pixel (RGBA), with alpha set to 1 everywhere.
    std::vector<float> source(size_t(width) * height * 4);
    for (size_t p = 0; p < size_t(width) * height; ++p) {
        const size_t x = p % width, y = p / width;
        source[p * 4 + 0] = 0.55f + 0.1f * float((x * 31 + y * 17) % 97) / 97.0f;
        source[p * 4 + 1] = 0.52f + 0.1f * float((x * 7 + y * 29) % 89) / 89.0f;
        // Blue drops by 0.3 wherever x·y is a multiple of 1013. Since x·y is 0 there, this
        // includes the whole first row and first column.
        source[p * 4 + 2] = 0.50f + ((x * y) % 1013 == 0 ? -0.3f : 0.0f);
        source[p * 4 + 3] = 1.0f;
    }
    std::printf("%u x %u through processImageFromMemory\n", width, height);
    std::printf("%-8s %10s %12s %14s\n", "dirt", "total s", "network s", "peak RSS MB");
    // Index 0 is empty so that scales 1 to 3 index their own names directly.
    const char* names[] = {"", "coarse", "medium", "fine"};
    int failures = 0;
    const std::string only = argc > 3 ? argv[3] : "";
    for (int scale = 1; scale <= 3; ++scale) {
        if (!only.empty() && only != names[scale]) continue;
        const std::string settings = "{\"Scale\":" + std::to_string(scale) + "}";
        setSettingsFromJson(engine, settings.c_str());
        // A fresh copy for each strength, so every run starts from the same input whatever the
        // call writes into the buffer.
        std::vector<float> pixels = source;
        // Clearing the flag makes the first report of this run set g_firstReport anew.
        g_reported = false;
        const auto start = Clock::now();
        const int code = processImageFromMemory(engine, pixels.data(), width, height, onProgress);
        const auto end = Clock::now();
        if (code != 0) ++failures;
        std::printf("%-8s %10.2f %12.2f %14ld%s\n", names[scale], seconds(start, end),
                    g_reported ? seconds(g_firstReport, g_lastReport) : 0.0, peakResidentMB(),
                    code == 0 ? "" : "  (failed)");
        std::fflush(stdout);
    }
    clearInstance(engine);
    return failures == 0 ? 0 : 1;
}
