// The networks that ship with the module: each loads, and the engine computes
// on a fixed 128 x 128 picture what PyTorch computed with the same weights
// when the stream was exported (the fixture is written by export.py).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "EngineHelpers.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;

struct ShippedModel {
    const char* resource;
    const char* fixture;
    int32_t outputChannels;
};

// Lets gtest print a parameter by its resource name in failure messages.
std::ostream& operator<<(std::ostream& out, const ShippedModel& shipped)
{
    return out << shipped.resource;
}

class ShippedModelTest : public EngineTest, public ::testing::WithParamInterface<ShippedModel> {};

TEST_P(ShippedModelTest, EngineMatchesTheTrainedNetwork)
{
    const ShippedModel& shipped = GetParam();
    // TESSALINE_FIXTURES, when set, replaces MODEL_FIXTURES_DIR; either way the files sit in its
    // models subfolder.
    const fs::path fixtures = fs::path(std::getenv("TESSALINE_FIXTURES") ? std::getenv("TESSALINE_FIXTURES")
                                                                          : MODEL_FIXTURES_DIR) / "models";
    const std::string stream = readFileBytes(fs::path(RESOURCES_DIR) / shipped.resource);
    ASSERT_FALSE(stream.empty()) << shipped.resource << " is missing from resources/";
    const std::vector<float> input = readFloatFile(fixtures / (std::string(shipped.fixture) + ".input.f32"));
    const std::vector<float> expected = readFloatFile(fixtures / (std::string(shipped.fixture) + ".expected.f32"));
    // The input is a 128 x 128 three-channel picture, 49152 floats. The expected file holds 128 x
    // 128 x outputChannels values, for example 16384 for the one-channel mask.
    constexpr int32_t edge = 128;
    ASSERT_EQ(input.size(), size_t(edge) * edge * 3);
    ASSERT_EQ(expected.size(), size_t(edge) * edge * shipped.outputChannels);

    ASSERT_TRUE(engine->loadModelFromMemory(stream.data(), stream.size())) << engine->getErrorText();
    ASSERT_TRUE(engine->allocate(edge, edge, 3)) << engine->getErrorText();
    const float* result = engine->predict(input.data(), edge, edge, 3);
    ASSERT_NE(result, nullptr) << engine->getErrorText();
    // The size is checked first because largestDifference reads expected.size() values from
    // result.
    ASSERT_EQ(engine->model.images.back()->elementCount(), expected.size());
    EXPECT_LE(largestDifference(result, expected), 1e-3);
}

// Instances are named by fixture, so they appear as clean128 and mask128.
INSTANTIATE_TEST_SUITE_P(Resources, ShippedModelTest,
                         ::testing::Values(ShippedModel{"TessalineId.cnn", "clean128", 3},
                                           ShippedModel{"subjectmasking.cnn", "mask128", 1}),
                         [](const auto& info) { return std::string(info.param.fixture); });

} // namespace
