// The filter table file and the single-channel interpolator.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/resampler.h"
#include "tests/support/audio_measure.h"
#include "tests/support/temp_home.h"

namespace {

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0) << "build res_pitch_shift_filter first"; }
};

TEST_F(FilterTest, GeneratedFileHasTheTableShape)
{
    std::ifstream in(std::string(BV_RESOURCES_DIR) + "/" + kFilterFileName);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    EXPECT_EQ(lines, 20479);

    EXPECT_EQ(filterTable[0], 1.0f);
    EXPECT_EQ(filterTable[20480], 0.0f);
    // Zero crossings at every whole distance, a smooth symmetric-free taper in between.
    for (int k = 1; k <= 5; ++k) EXPECT_NEAR(filterTable[4096 * k], 0.0f, 1e-6f) << k;
    EXPECT_GT(filterTable[2048], 0.6f);  // sinc(0.5) = 0.637, nearly untouched by the window
    EXPECT_LT(filterTable[4096 + 2048], 0.0f);
    // A unit step in, at any phase, gives close to unit gain: the ten taps sum to about 1.
    for (int f : {0, 1024, 2048, 3000, 4095}) {
        double sum = 0;
        for (int k = 0; k < 5; ++k) sum += filterTable[4096 * k + f] + filterTable[4096 * k + 4096 - f];
        EXPECT_NEAR(sum, 1.0, 0.01) << f;
    }
}

TEST(FilterFile, MissingOrMalformedIsRefused)
{
    bvtest::TempDir dir;
    EXPECT_EQ(loadFilterTableFrom(dir.path().string()), -1);

    {
        std::ofstream out(dir.path().string() + "/" + kFilterFileName);
        for (int j = 0; j < 100; ++j) out << "0.5\n";
        out << "zero\n";
    }
    EXPECT_EQ(loadFilterTableFrom(dir.path().string()), -1);

    {
        std::ofstream out(dir.path().string() + "/" + kFilterFileName);
        for (int j = 0; j < 20000; ++j) out << "0.5\n";  // too short
    }
    EXPECT_EQ(loadFilterTableFrom(dir.path().string()), -1);
}

TEST_F(FilterTest, WholePositionsPassSamplesThrough)
{
    std::vector<int16_t> h(kHistoryFrames);
    for (int x = 0; x < kHistoryFrames; ++x) h[x] = int16_t((x * 37) % 20001 - 10000);
    // Rounding adds 0.5 and truncates toward zero, so negative samples come out one step up.
    for (int p : {5, 6, 100, 2041, 2042})
        EXPECT_EQ(interpolateSample(h.data(), float(p)), h[p] < 0 ? h[p] + 1 : h[p]) << p;
}

TEST_F(FilterTest, HalfwayBetweenTwoEqualRunsIsTheirValue)
{
    std::vector<int16_t> h(kHistoryFrames, 1000);
    int16_t v = interpolateSample(h.data(), 100.5f);
    EXPECT_NEAR(v, 1000, 10);
}

TEST_F(FilterTest, FourAtATimeMatchesOneAtATime)
{
    std::vector<int16_t> h(kHistoryFrames);
    uint32_t x = 7;
    for (auto& s : h) {
        x = x * 1664525u + 1013904223u;
        s = int16_t(int32_t(x >> 16) - 32768);
    }
    for (int t = 0; t < 20000; ++t) {
        double p[4];
        for (double& q : p) {
            x = x * 1664525u + 1013904223u;
            q = 5.0 + (x >> 8) % (2037 * 4096) / 4096.0 + (x & 0xFF) / 1048576.0;
        }
        int16_t four[4];
        interpolateFour(h.data(), p, four);
        for (int j = 0; j < 4; ++j) ASSERT_EQ(four[j], interpolateSample(h.data(), p[j])) << p[j];
    }
}

// The table's window keeps a resampled sine clean at the speeds a deck plays at: little of a
// 1 kHz tone is turned into distortion, and little of a 12 kHz one into images and aliases.
TEST_F(FilterTest, ResampledSinesStayClean)
{
    for (double ratio : {0.90, 0.92, 1.08, 1.10}) {
        SCOPED_TRACE(ratio);
        for (double hz : {1000.0, 11000.0, 12000.0}) {
            SCOPED_TRACE(hz);
            bvtest::Frames in = bvtest::sineFrames(0.5, hz, 29163);
            bvtest::Frames out(2 * 16384);
            std::vector<int16_t> left(in.size() / 2);
            for (size_t n = 0; n < left.size(); ++n) left[n] = in[2 * n];
            // Output n at source position 5 + n x ratio, as a deck reads its history.
            double p = 5.0;
            for (size_t n = 0; n < 16384; ++n, p += ratio) out[2 * n] = interpolateSample(left.data(), p);
            double dB = bvtest::sineResidueDb(out, hz * ratio, 64, 16000);
            EXPECT_LT(dB, hz < 5000 ? -78.0 : -70.0);
        }
    }
}

TEST_F(FilterTest, OvershootClampsToSymmetricLimits)
{
    // A full-scale square wave rings past full scale between its samples.
    std::vector<int16_t> h(kHistoryFrames);
    for (int x = 0; x < kHistoryFrames; ++x) h[x] = (x / 8) % 2 ? int16_t(-32768) : int16_t(32767);
    int hi = 0, lo = 0;
    for (float p = 100.0f; p < 140.0f; p += 0.0625f) {
        int16_t v = interpolateSample(h.data(), p);
        EXPECT_GE(v, -32767);
        hi += v == 32767;
        lo += v == -32767;
    }
    EXPECT_GT(hi, 0);
    EXPECT_GT(lo, 0);
}

}  // namespace
