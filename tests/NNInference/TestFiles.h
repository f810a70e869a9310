#pragma once
// Reading stored fixtures and comparing results with them.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

// The file's bytes; empty when it cannot be read.
inline std::string readFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of raw float32 values in the machine's byte order (a trailing
// partial value is ignored).
inline std::vector<float> readFloatFile(const std::filesystem::path& path)
{
    const std::string bytes = readFileBytes(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The largest absolute difference between result and expected; infinity when
// any value is not a number, so a NaN can never pass a tolerance.
inline double largestDifference(const float* result, const std::vector<float>& expected)
{
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const double difference = std::fabs(double(result[i]) - double(expected[i]));
        if (std::isnan(difference)) return std::numeric_limits<double>::infinity();
        worst = std::max(worst, difference);
    }
    return worst;
}
