// The nnrun program end to end: a reference case through the command line,
// and the failures it must report with a non-zero exit.

#include <gmock/gmock.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "TestFiles.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// exitCode stays -1 when the program did not exit normally, for example when a signal ends it.
struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

class NnrunTest : public ::testing::Test {
protected:
    // Each process gets its own work folder under the temporary directory, named by process id,
    // and TearDown removes it. The fixture is one committed convolution case.
    void SetUp() override
    {
        work = fs::temp_directory_path() / ("nnrun_test_" + std::to_string(::getpid()));
        fs::create_directories(work);
        const char* root = std::getenv("TESSALINE_FIXTURES");
        fixture = fs::path(root != nullptr ? root : NN_FIXTURES_DIR) / "layers" / "conv3x3_s1_c16to16_13x11";
    }
    void TearDown() override { fs::remove_all(work); }

    // Runs nnrun through the shell with stdout and stderr redirected to files in the work folder,
    // then reads both files back.
    Outcome run(const std::string& arguments)
    {
        const std::string command = std::string(NNRUN_PATH) + " " + arguments + " >" + (work / "out").string() +
                                    " 2>" + (work / "err").string();
        Outcome outcome;
        const int status = std::system(command.c_str());
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = readFileBytes(work / "out");
        outcome.err = readFileBytes(work / "err");
        return outcome;
    }

    fs::path work, fixture;
};

TEST_F(NnrunTest, RunsAModelAndWritesTheLastOutput)
{
    ASSERT_TRUE(fs::exists(fixture / "model.cnn")) << "reference case missing: " << fixture;
    const fs::path output = work / "result.f32";
    const Outcome outcome = run("--model " + (fixture / "model.cnn").string() + " --input " +
                                (fixture / "input0.f32").string() + " --width 13 --height 11 --channels 16 --output " +
                                output.string() + " --repeat 2 --layer-times 1");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    // The first output line is the last layer's width, height and channels. "median" and the
    // per-layer row come from --repeat and --layer-times, and the row is matched with its exact
    // spacing.
    EXPECT_THAT(outcome.out, StartsWith("13 11 16\n"));
    EXPECT_THAT(outcome.out, HasSubstr("median"));
    EXPECT_THAT(outcome.out, HasSubstr("  1 co2d   16->16      13 x 11 "));
    const std::vector<float> produced = readFloatFile(output), expected = readFloatFile(fixture / "expected.f32");
    ASSERT_EQ(produced.size(), expected.size());
    EXPECT_LE(largestDifference(produced.data(), expected), 1e-3);
}

TEST_F(NnrunTest, FailuresExitNonZeroWithTheReason)
{
    ASSERT_TRUE(fs::exists(fixture / "model.cnn")) << "reference case missing: " << fixture;
    const std::string model = readFileBytes(fixture / "model.cnn");
    // Dropping the last 10 bytes of a valid model gives the truncated-model case.
    std::ofstream(work / "cut.cnn", std::ios::binary) << model.substr(0, model.size() - 10);
    const std::string input = " --input " + (fixture / "input0.f32").string();
    const std::string out = " --output " + (work / "x.f32").string();
    struct Case {
        const char* name;
        std::string arguments;
        int exitCode;
        const char* message;
    };
    // Usage errors exit with 2 and run failures with 1. Width 12 makes the expected float count 12
    // x 11 x 16 = 2112, against 2288 in the file. 26 x 11 x 8 is again 2288, so that case gets
    // past the size check and fails on the channel count instead.
    const Case cases[] = {
        {"missing option", "--model a.cnn", 2, "usage: nnrun"},
        {"unreadable model", "--model " + (work / "none.cnn").string() + input + " --width 13 --height 11 --channels 16" + out,
         1, "cannot read"},
        {"truncated model", "--model " + (work / "cut.cnn").string() + input + " --width 13 --height 11 --channels 16" + out,
         1, "Fatal NN error: Model truncated"},
        {"input of another size", "--model " + (fixture / "model.cnn").string() + input + " --width 12 --height 11 --channels 16" + out,
         1, "expected"},
        {"wrong channel count", "--model " + (fixture / "model.cnn").string() + input + " --width 26 --height 11 --channels 8" + out,
         1, "input channels mismatch"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case name to any failure inside this iteration.
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_THAT(outcome.err, HasSubstr(c.message));
    }
}

} // namespace
