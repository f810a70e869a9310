// The processing pass with stand-in networks: network step, the four blend
// paths, the subject mask, the two output fills and the progress callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "FakeNetworks.h"
#include "engine/ElementThreadLinearBlend.h"
#include "engine/MaskPreview.h"
#include "engine/WorkSplit.h"

namespace {

// Reference clamp for expected values. The NaN test does not use it and checks finiteness instead.
float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

struct Loaded {
    FakeEngine fake;
    std::vector<float> original;
};

// Keeps a copy of the three-channel picture before handing it to LoadTexture, so expected values
// can be computed from the original afterwards.
Loaded loadPicture(int width, int height)
{
    Loaded loaded{makeFakeEngine(), {}};
    float* data = makePicture(width, height);
    loaded.original.assign(data, data + size_t(width) * height * 3);
    EXPECT_TRUE(loaded.fake.engine->LoadTexture(data, width, height, 3));
    return loaded;
}

// For each strength s, every colour channel must equal clamp(clamp(net) x s + orig x (1 - s)). For
// example, orig 0.2, clamped net 0.6 and s 0.5 give 0.4. The output gains a fourth channel fixed
// at 1.
TEST(EnginePipeline, StrengthZeroGivesOriginalAndFullStrengthTheClampedNetwork)
{
    Loaded loaded = loadPicture(40, 30);
    PhotoCreator& engine = *loaded.fake.engine;
    image_template<float> out;
    for (float strength : {0.0f, 1.0f, 0.5f}) {
        engine.SetAlpha(strength);
        ASSERT_TRUE(engine.GetOutputImage(out, nullptr, true));
        ASSERT_EQ(out.shape(), "(40, 30, 4)");
        for (size_t p = 0; p < 40 * 30; ++p) {
            for (int c = 0; c < 3; ++c) {
                const float orig = loaded.original[p * 3 + c];
                const float net = clamp01(fakeClean(orig));
                const float expected = clamp01(net * strength + orig * (1.0f - strength));
                ASSERT_EQ(out.data[p * 4 + c], expected) << "strength " << strength << " pixel " << p;
            }
            ASSERT_EQ(out.data[p * 4 + 3], 1.0f);
        }
    }
    // The network ran once; strength changes only re-blend.
    EXPECT_EQ(loaded.fake.cleaner->calls, 1);
    out.release();
}

TEST(EnginePipeline, BrushMaskWeightsTheBlend)
{
    Loaded loaded = loadPicture(12, 9);
    PhotoCreator& engine = *loaded.fake.engine;
    // Brush bytes scale the blend weight by value / 255. A byte of 0 leaves pixel 0 unchanged, and
    // 51 gives pixel 1 a weight of 0.2.
    engine.brushMask[0] = 0;   // protected
    engine.brushMask[1] = 51;  // one fifth
    image_template<float> out;
    ASSERT_TRUE(engine.GetOutputImage(out, nullptr, true));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out.data[c], loaded.original[c]);
        const float e = 1.0f * (51.0f / 255.0f);
        const float orig = loaded.original[3 + c];
        EXPECT_EQ(out.data[4 + c], clamp01(clamp01(fakeClean(orig)) * e + orig * (1.0f - e)));
    }
    out.release();
}

// Only pixels whose mask byte is exactly 255 or 0 are checked, against the original and against
// the clamped network output respectively. The counts make sure both regions are large enough to
// matter.
TEST(EnginePipeline, AutomaskKeepsTheSubjectsPixels)
{
    Loaded loaded = loadPicture(64, 48);
    PhotoCreator& engine = *loaded.fake.engine;
    ASSERT_NE(engine.autoMask, nullptr);
    engine.automaskEnabled = true;
    image_template<float> out;
    ASSERT_TRUE(engine.GetOutputImage(out, nullptr, true));
    int subject = 0, background = 0;
    for (size_t p = 0; p < 64 * 48; ++p) {
        const float orig = loaded.original[p * 3 + 1];
        if (engine.autoMask[p] == 255) {
            ++subject;
            ASSERT_EQ(out.data[p * 4 + 1], orig) << p;
        } else if (engine.autoMask[p] == 0) {
            ++background;
            ASSERT_EQ(out.data[p * 4 + 1], clamp01(fakeClean(orig))) << p;
        }
    }
    EXPECT_GT(subject, 100);
    EXPECT_GT(background, 100);
    out.release();
}

// Worked example: image column 127 samples map position 63.25, a quarter of the way from
// background column 63 into subject column 64. That gives 0.25, and the byte 63 after truncation.
// Column 128 samples 63.75, which gives 0.75 and the byte 191.
TEST(EnginePipeline, SubjectMaskIsTheBilinearEnlargementOfTheMaskNetwork)
{
    Loaded loaded = loadPicture(512, 256);
    PhotoCreator& engine = *loaded.fake.engine;
    // Column j samples the 256-wide map at j / 2 - 0.25; the subject spans map
    // columns 64..191, so image column 129 lies fully inside and 127 on the edge.
    const unsigned char* row = engine.autoMask + 128 * 512;
    EXPECT_EQ(row[129], 255);
    EXPECT_EQ(row[127], static_cast<unsigned char>(0.25f * 255.0f));
    EXPECT_EQ(row[128], static_cast<unsigned char>(0.75f * 255.0f));
    EXPECT_EQ(row[10], 0);
    // Column 200 maps inside the subject's columns, yet row 10 must still be background there.
    EXPECT_EQ(engine.autoMask[10 * 512 + 200], 0);
}

// The cleaner returns NaN for inputs above 0.5, and the mask map is NaN for x below 128. netResult
// and every output channel must still be finite, and the first 30 columns of each row must have
// mask byte 0, since a NaN mask value counts as 0.
TEST(EnginePipeline, NotANumberFromEitherNetworkCountsAsZero)
{
    FakeEngine fake = makeFakeEngine();
    fake.cleaner->transform = [](float v) { return v > 0.5f ? std::nanf("") : v; };
    fake.masker->mapValue = [](int x, int) { return x < 128 ? std::nanf("") : 1.0f; };
    PhotoCreator& engine = *fake.engine;
    ASSERT_TRUE(engine.LoadTexture(makePicture(64, 48), 64, 48, 3));
    engine.automaskEnabled = true;
    image_template<float> out;
    ASSERT_TRUE(engine.GetOutputImage(out, nullptr, true));
    ASSERT_EQ(engine.netResult.shape(), "(64, 48, 3)");
    for (size_t p = 0; p < 64 * 48; ++p) {
        for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(engine.netResult.data[p * 3 + c])) << p;
        for (int c = 0; c < 4; ++c) ASSERT_TRUE(std::isfinite(out.data[p * 4 + c])) << p;
        if (p % 64 < 30) {
            ASSERT_EQ(engine.autoMask[p], 0) << p;
        }
    }
    out.release();
}

// A picture 4 pixels wide is refused before the network runs: the cleaner is never called, the
// generic error text and flag are set, and out is left unallocated.
TEST(EnginePipeline, TinyImageIsNotSentToTheNetwork)
{
    Loaded loaded = loadPicture(4, 100);
    PhotoCreator& engine = *loaded.fake.engine;
    image_template<float> out;
    EXPECT_FALSE(engine.GetOutputImage(out, nullptr, true));
    EXPECT_EQ(loaded.fake.cleaner->calls, 0);
    EXPECT_EQ(engine.errorText, "Failed to process image");
    EXPECT_TRUE(engine.errorFlag);
    EXPECT_EQ(out.data, nullptr);
}

// A failing network sets errorFlag. A run already marked Cancelled also returns false but leaves
// errorFlag clear.
TEST(EnginePipeline, FailedOrCancelledNetworkGivesNoOutput)
{
    {
        Loaded loaded = loadPicture(20, 20);
        loaded.fake.cleaner->fail = true;
        image_template<float> out;
        EXPECT_FALSE(loaded.fake.engine->GetOutputImage(out, nullptr, true));
        EXPECT_TRUE(loaded.fake.engine->errorFlag);
    }
    {
        Loaded loaded = loadPicture(20, 20);
        loaded.fake.engine->runState = Cancelled;
        image_template<float> out;
        EXPECT_FALSE(loaded.fake.engine->GetOutputImage(out, nullptr, true));
        // A cancelled run ends quietly.
        EXPECT_FALSE(loaded.fake.engine->errorFlag);
    }
}

// The callback returns false for a null engine, and returns true (meaning cancel) in every state
// except Running and ApplyPending. It stores percent / 100 in progress, so 40 gives 0.4, but it
// passes the raw percent, 75, to progressCallback.
TEST(EnginePipeline, ProgressCallbackCancelsUnlessRunningOrApplyPending)
{
    PhotoCreator engine(false);
    EXPECT_FALSE(PhotoEngine::pluginProgressCallback(nullptr, 50));
    const std::pair<RunState, bool> cases[] = {{Running, false},  {ApplyPending, false}, {Cancelled, true},
                                               {Restarting, true}, {Closed, true},        {Applied, true}};
    for (auto [state, cancels] : cases) {
        engine.runState = state;
        EXPECT_EQ(PhotoEngine::pluginProgressCallback(&engine, 40), cancels) << state;
    }
    EXPECT_FLOAT_EQ(engine.progress, 0.4f);
    // seen is static so that the lambda needs no capture.
    static float seen = -1;
    engine.progressCallback = [](void*, float percent) { seen = percent; };
    PhotoEngine::pluginProgressCallback(&engine, 75);
    EXPECT_EQ(seen, 75.0f);
}

// After StopNetProcessing, the run must be finished and idle with no pending runs. Re-blending at
// strength 0 then reuses netResult: the cleaner count stays 1, and element 5 (pixel 1, channel 2
// of the three-channel output) equals the original.
TEST(EnginePipeline, BackgroundRunFillsTheResultAndReblendsWithoutTheNetwork)
{
    Loaded loaded = loadPicture(30, 30);
    PhotoCreator& engine = *loaded.fake.engine;
    engine.StartNetProcessingInThread();
    engine.StopNetProcessing();
    EXPECT_TRUE(engine.netResultReady);
    EXPECT_FALSE(engine.busy);
    EXPECT_EQ(engine.pendingRuns, 0);
    engine.SetAlpha(0.0f);
    engine.UpdateImage(true, nullptr, false);
    EXPECT_EQ(loaded.fake.cleaner->calls, 1);
    EXPECT_EQ(engine.outputImage.data[5], loaded.original[5]);
}

// The bar has seventy cells: floor(percent x 70 / 100) of them are '=', followed by one '>' unless
// all 70 are full. For example, 50 gives 35 '=', and 99.9 gives 69.93, so 69 '=' plus the arrow.
// The printed percent is truncated, so 99.9 shows as 99.
TEST(ConsoleBar, SeventyCharactersWithAnArrowAtTheFront)
{
    const std::pair<float, std::string> cases[] = {
        {0.0f, "[>" + std::string(69, ' ') + "] 0 %"},
        {50.0f, "[" + std::string(35, '=') + ">" + std::string(34, ' ') + "] 50 %"},
        {99.9f, "[" + std::string(69, '=') + ">] 99 %"},
        {100.0f, "[" + std::string(70, '=') + "] 100 %"},
    };
    for (const auto& [percent, text] : cases) EXPECT_EQ(ConsoleBarText(percent), text) << percent;
}

// Every total must be cut into exactly 10 consecutive ranges, each holding at most ceil(total /
// 10) items, with starts clamped to total. A total of 23 allows at most 3 per range and 7 allows
// at most 1, so for 7 exactly seven ranges hold one item each.
TEST(WorkSplit, TenWorkersCoverTheRangeWithoutOverrun)
{
    for (int64_t total : {0, 7, 10, 23}) {
        std::vector<std::pair<int64_t, int64_t>> ranges;
        // A minimal worker record with a thread member and an empty Run, returned from the factory
        // for each range.
        struct Record {
            std::thread thread;
            void Run() {}
        };
        RunBlendWorkers(total, [&](int64_t first, int64_t end) {
            ranges.emplace_back(first, end);
            return std::make_unique<Record>();
        });
        ASSERT_EQ(ranges.size(), 10u);
        int64_t covered = 0, nonEmpty = 0;
        for (auto [first, end] : ranges) {
            EXPECT_EQ(first, std::min(total, covered));
            EXPECT_LE(end, total);
            EXPECT_LE(end - first, (total + 9) / 10);
            nonEmpty += end > first;
            covered = end;
        }
        EXPECT_EQ(covered, total);
        if (total == 7) {
            EXPECT_EQ(nonEmpty, 7);
        }
    }
}

// Negative channels become 0 but values above 1 are kept, so 1.2 survives, and alpha is set to 1.
TEST(OutputFills, NonMaskedKeepsHighlightsAndZeroesNegatives)
{
    PhotoCreator engine(false);
    float values[] = {-0.5f, 1.2f, 0.3f, 0, 0, 0};
    engine.outputImage = image_template<float>(2, 1, 3, values);
    image_template<float> out;
    out.allocate(2, 1, 4);
    ASSERT_TRUE(engine.GetOutputImageNonMasked(out, false));
    EXPECT_EQ(out.data[0], 0.0f);
    EXPECT_EQ(out.data[1], 1.2f);
    EXPECT_EQ(out.data[2], 0.3f);
    EXPECT_EQ(out.data[3], 1.0f);
    engine.outputImage = image_template<float>();
    out.release();
}

// With identical images every alpha is 0. Raising one interior green value from 0.5 to 0.52 gives
// alpha 1 at that pixel and 0.99 for its four edge neighbours. Diagonal neighbours and pixels two
// away stay at 0, and the changed colour passes through unchanged.
TEST(OutputFills, MaskedMarksChangedPixelsWithASoftRim)
{
    PhotoCreator engine(false);
    const int W = 5, H = 5;
    std::vector<float> orig(W * H * 3 + 3, 0.5f), res = orig;
    engine.mainImage = image_template<float>(W, H, 3, orig.data());
    engine.outputImage = image_template<float>(W, H, 3, res.data());
    image_template<float> out;
    out.allocate(W, H, 4);
    ASSERT_TRUE(engine.GetOutputImageMasked(out, false));
    for (int p = 0; p < W * H; ++p) ASSERT_EQ(out.data[p * 4 + 3], 0.0f);

    res[(2 * W + 2) * 3 + 1] = 0.52f; // one changed interior pixel
    ASSERT_TRUE(engine.GetOutputImageMasked(out, false));
    auto alpha = [&](int x, int y) { return out.data[(y * W + x) * 4 + 3]; };
    EXPECT_EQ(alpha(2, 2), 1.0f);
    for (auto [x, y] : {std::pair{1, 2}, {3, 2}, {2, 1}, {2, 3}}) EXPECT_EQ(alpha(x, y), 0.99f);
    for (auto [x, y] : {std::pair{1, 1}, {3, 3}, {0, 2}, {2, 0}}) EXPECT_EQ(alpha(x, y), 0.0f);
    EXPECT_EQ(out.data[(2 * W + 2) * 4 + 1], 0.52f);
    engine.mainImage = image_template<float>();
    engine.outputImage = image_template<float>();
    out.release();
}

TEST(MaskPreview, ShowsTheChangeAmplifiedWhereTheRetouchApplies)
{
    // 4 x 2 image shown as 2 x 1: each preview pixel averages a 2 x 2 box.
    const float orig[8 * 3] = {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,
                               0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    float net[8 * 3];
    for (int i = 0; i < 24; ++i) net[i] = orig[i] + 0.01f;
    const unsigned char brush[8] = {255, 255, 0, 0, 255, 255, 0, 0};
    float preview[2 * 4] = {};
    // Rows 0 to 1 cover the whole 2 x 1 preview. The left box has brush 255 and the right box has
    // brush 0.
    MaskPreviewRows job;
    job.firstRow = 0;
    job.endRow = 1;
    job.previewWidth = 2;
    job.previewHeight = 1;
    job.imageWidth = 4;
    job.imageHeight = 2;
    job.strength = 1.0f;
    job.brushMask = brush;
    job.network = net;
    job.preview = preview;
    job.original = orig;
    drawMaskPreviewRows(job);
    // Left: q = 1, d = 10: G = (0.01 + 0.01) * 10, B = 0.01 * 10.
    EXPECT_NEAR(preview[0], 0.11f, 1e-6);
    EXPECT_NEAR(preview[1], 0.2f, 1e-5);
    EXPECT_NEAR(preview[2], 0.1f, 1e-5);
    // Each preview pixel is four floats, and alpha is 1.
    EXPECT_EQ(preview[3], 1.0f);
    // Right: q = 0, the cleaned picture.
    EXPECT_NEAR(preview[4], 0.51f, 1e-6);
    EXPECT_NEAR(preview[5], 0.51f, 1e-6);
    EXPECT_NEAR(preview[6], 0.51f, 1e-6);

    // With the subject mask on the left box, the subject is protected there too.
    const unsigned char subject[8] = {255, 255, 0, 0, 255, 255, 0, 0};
    // Only the left green value is rechecked: with the subject mask it becomes 0.21 instead of
    // 0.2.
    job.subjectMask = subject;
    drawMaskPreviewRows(job);
    EXPECT_NEAR(preview[1], 0.21f, 1e-6);
}

TEST(EnginePipeline, PreviewModeDrawsTheMaskIntoThePreviewOnly)
{
    Loaded loaded = loadPicture(16, 16);
    PhotoCreator& engine = *loaded.fake.engine;
    engine.UpdateImage(true, nullptr, false);
    std::vector<float> output(engine.outputImage.data, engine.outputImage.data + 16 * 16 * 3);
    // Turning previewMask on and dropping the strength to 0 must leave outputImage equal to the
    // earlier result, changing only displayImage.
    engine.previewMask = true;
    engine.SetAlpha(0.0f);
    engine.UpdateImage(true, nullptr, false);
    EXPECT_TRUE(std::equal(output.begin(), output.end(), engine.outputImage.data));
    // Strength 0: d = 0, so the preview shows the cleaned picture.
    EXPECT_EQ(engine.displayImage.data[0], clamp01(fakeClean(loaded.original[0])));
}

// The longer side is capped at 3000, and both sides scale by 3000 / longer side. So 4000 x 2000
// gives 3000 x 1500 at 0.75, 9000 x 3 gives 3000 x 1, and sides up to 3000 keep scale 1. The
// display image has four channels, with alpha 1.
TEST(EngineLoad, PreviewSizeFollowsTheLongerSide)
{
    struct Case {
        int width, height, displayWidth, displayHeight;
        float scale;
    };
    for (const Case& c : {Case{4000, 2000, 3000, 1500, 0.75f}, Case{3000, 3000, 3000, 3000, 1.0f},
                          Case{1, 1, 1, 1, 1.0f}, Case{9000, 3, 3000, 1, 3000.0f / 9000.0f}}) {
        FakeEngine fake = makeFakeEngine();
        ASSERT_TRUE(fake.engine->LoadTexture(makePicture(c.width, c.height), c.width, c.height, 3));
        EXPECT_EQ(fake.engine->displayWidth, c.displayWidth);
        EXPECT_EQ(fake.engine->displayHeight, c.displayHeight);
        EXPECT_FLOAT_EQ(fake.engine->displayScale, c.scale);
        EXPECT_EQ(fake.engine->displayImage.data[3], 1.0f);
    }
}

} // namespace
