#pragma once
// Whole-file reads for the tests that compare against stored fixtures.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
