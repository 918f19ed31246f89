// The deck resampler over a real deck source: a raw PCM track whose samples tell their own
// position, so every output frame can be traced back to the source frame it came from.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/clock.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "library/song.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kSpb120 = 22050;  // samples per beat at 120 BPM

// A track whose left sample is 1 + (frame mod 22050) and right sample 1 + 1000 x (frame / 22050):
// both positive, so a whole-position read passes them through unchanged.
int16_t rampLeft(int32_t frame) { return int16_t(1 + frame % kSpb120); }
int16_t rampRight(int32_t frame) { return int16_t(1 + 1000 * (frame / kSpb120)); }
int32_t frameOf(int16_t left, int16_t right) { return (right - 1) / 1000 * kSpb120 + (left - 1); }

class DeckFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0); }
    void TearDown() override
    {
        freeResampler(&deck);
        if (deck.fileRef > 0) ::close(deck.fileRef);
        deck.fileRef = 0;
        releaseDecoderStream(&deck);
    }

    // Writes frames (interleaved L R) as a raw little-endian file and puts it on the deck.
    void load(const std::vector<int16_t>& frames, float bpm = 120.0f)
    {
        path = (dir.path() / "track.raw").string();
        bvtest::writeRawTrack(path, frames, song, bpm);
        ASSERT_FALSE(HasFatalFailure());
        deck.song = &song;
        deck.fileRef = openAudioFile(path);
        ASSERT_GT(deck.fileRef, 0);
        resetDecoderStream(&deck);
        initResampler(&deck);
    }

    void loadRamp(int32_t n)
    {
        std::vector<int16_t> v(size_t(n) * 2);
        for (int32_t i = 0; i < n; ++i) {
            v[2 * i] = rampLeft(i);
            v[2 * i + 1] = rampRight(i);
        }
        load(v);
    }

    // Resamples n frames interleaved in batches of `batch`; returns them as source positions.
    std::vector<int32_t> playPositions(int n, double ratio = 1.0, int batch = 512)
    {
        std::vector<int32_t> pos;
        std::vector<int16_t> out(size_t(batch) * 2);
        while (int(pos.size()) < n) {
            int want = std::min(batch, n - int(pos.size()));
            int written = 0;
            int ended = resampleBlock(ratio, &deck, want, out.data(), nullptr, &written);
            for (int k = 0; k < written; ++k) pos.push_back(frameOf(out[2 * k], out[2 * k + 1]));
            if (ended) break;
        }
        return pos;
    }

    bvtest::TempDir dir;
    std::string path;
    Song song{};
    Deck deck;
};

TEST_F(DeckFixture, WholeRatioPassesTheSourceThroughAcrossRefills)
{
    loadRamp(20 * kSpb120);
    auto pos = playPositions(50000, 1.0, 700);
    ASSERT_EQ(pos.size(), 50000u);
    for (int k = 0; k < 50000; ++k) ASSERT_EQ(pos[k], k) << k;
    // The reported source position trails the frame under the read point by the five
    // history samples in front of it.
    EXPECT_EQ(resamplerSourcePos(&deck), 50000 - 5);
}

TEST_F(DeckFixture, SplitOutputMatchesInterleavedAndHonoursTheCellLayout)
{
    loadRamp(4 * kSpb120);
    std::vector<int16_t> inter(2 * 3000);
    ASSERT_EQ(resampleBlock(0.94, &deck, 3000, inter.data(), nullptr), 0);

    freeResampler(&deck);
    resetDecoderStream(&deck);
    ::lseek(deck.fileRef, 0, SEEK_SET);
    initResampler(&deck);
    // Cells of 4 bytes: a sample in the first two, the last two untouched.
    std::vector<int16_t> left(2 * 3000, int16_t(0x5A5A)), right(2 * 3000, int16_t(0x5A5A));
    ASSERT_EQ(resampleBlock(0.94, &deck, 3000, left.data(), right.data()), 0);
    for (int k = 0; k < 3000; ++k) {
        ASSERT_EQ(left[2 * k], inter[2 * k]) << k;
        ASSERT_EQ(right[2 * k], inter[2 * k + 1]) << k;
        ASSERT_EQ(left[2 * k + 1], int16_t(0x5A5A));
        ASSERT_EQ(right[2 * k + 1], int16_t(0x5A5A));
    }
}

TEST_F(DeckFixture, RatioOverrideReplacesTheRatio)
{
    loadRamp(4 * kSpb120);
    deck.ratioOverride = 1.0;
    auto pos = playPositions(5000, 1.5);
    for (int k = 0; k < 5000; ++k) ASSERT_EQ(pos[k], k) << k;
}

// A sine read at ratio r comes out r times higher; the source is consumed r times faster.
TEST_F(DeckFixture, SpeedRatioScalesPitchAndSourceUse)
{
    const double f0 = 441.0;
    const int n = 4 * 44100;
    std::vector<int16_t> v(2 * n);
    for (int i = 0; i < n; ++i) v[2 * i] = v[2 * i + 1] = int16_t(std::lrint(20000 * std::sin(2 * M_PI * f0 * i / 44100)));
    for (double ratio : {0.94, 1.06}) {
        load(v);
        const int outN = 88200;
        std::vector<int16_t> out(2 * outN);
        ASSERT_EQ(resampleBlock(ratio, &deck, outN, out.data(), nullptr), 0);
        int crossings = 0;
        for (int k = 1; k < outN; ++k) crossings += (out[2 * (k - 1)] < 0) != (out[2 * k] < 0);
        double freq = crossings / 2.0 / (outN / 44100.0);
        EXPECT_NEAR(freq, f0 * ratio, 1.0) << ratio;
        // (the read point advances in single precision: a few frames of rounding over 2 s)
        EXPECT_NEAR(resamplerSourcePos(&deck), outN * ratio - 5, 8.0) << ratio;
        // A 20000-amplitude sine keeps its level (the filter passes the band untouched).
        int peak = 0;
        for (int k = 100; k < outN; ++k) peak = std::max(peak, std::abs(int(out[2 * k])));
        EXPECT_NEAR(peak, 20000, 150) << ratio;
        TearDown();
    }
}

TEST_F(DeckFixture, PendingJumpWaitsForTheBeatBoundary)
{
    loadRamp(20 * kSpb120);
    // 0.25 beat (5512 frames) before the boundary of beat 4.
    const int32_t startFrame = 4 * kSpb120 - 5512;
    ASSERT_EQ(seekDeckToSample(&deck, startFrame), 0);
    deck.pendingJump = 1;
    auto pos = playPositions(12000);
    ASSERT_EQ(pos.size(), 12000u);
    // 5512 more frames of the current beat ...
    for (int k = 0; k < 5512; ++k) ASSERT_EQ(pos[k], startFrame + k) << k;
    // ... then beat 5 instead of beat 4 (the first frames are slew-limited after the jump).
    for (int k = 5512 + 100; k < 12000; ++k) ASSERT_EQ(pos[k], 5 * kSpb120 + (k - 5512)) << k;
    EXPECT_EQ(deck.pendingJump.load(), 0);
    EXPECT_EQ(deck.jumpTotal.load(), 1);
}

TEST_F(DeckFixture, LoopWrapsBackWhenItsLastBeatIsReached)
{
    loadRamp(20 * kSpb120);
    const int32_t startFrame = int32_t(10.5 * kSpb120);
    ASSERT_EQ(seekDeckToSample(&deck, startFrame), 0);
    deck.loopStart = 8;
    deck.loopBeats = 4;
    auto pos = playPositions(30000);
    // Continuous until the first refill that starts inside beat 11, then 4 beats back.
    int k = 1;
    while (k < int(pos.size()) && pos[k] == pos[k - 1] + 1) ++k;
    ASSERT_LT(k, int(pos.size()));
    int32_t last = pos[k - 1];
    EXPECT_EQ(last / kSpb120, 11);                    // the wrap happened inside beat 11 ...
    EXPECT_LT(last - 11 * kSpb120, kHistoryFrames);   // ... at its first refill
    int32_t after = pos[k + 150];
    EXPECT_NEAR(after, last + 1 + 150 - 4 * kSpb120, 1);  // four beats earlier
    EXPECT_EQ(deck.jumpTotal.load(), -4);
    EXPECT_EQ(deck.phaseNudge.load(), 0.0f);
}

TEST_F(DeckFixture, PhaseNudgeMovesTheSourceAtTheNextRefill)
{
    loadRamp(20 * kSpb120);
    auto first = playPositions(3000);
    deck.phaseNudge = 0.5f;
    auto pos = playPositions(6000);
    int k = 1;
    while (k < int(pos.size()) && pos[k] == pos[k - 1] + 1) ++k;
    ASSERT_LT(k, int(pos.size()));
    EXPECT_NEAR(pos[k + 150] - (pos[k - 1] + 1 + 150), kSpb120 / 2, 1);
    EXPECT_EQ(deck.phaseNudge.load(), 0.0f);
    EXPECT_EQ(deck.jumpTotal.load(), 0);  // a nudge is not a jump
}

TEST_F(DeckFixture, SourceEndingMidBlockStopsOutputAfterItsLastFrame)
{
    for (int32_t n : {5000, 100, 2043, 2044}) {
        loadRamp(n);
        std::vector<int16_t> out(2 * 8192, int16_t(-7));
        int written = -1;
        EXPECT_EQ(resampleBlock(1.0, &deck, 8192, out.data(), nullptr, &written), 1) << n;
        EXPECT_EQ(written, n);
        for (int k = 0; k < written; ++k) ASSERT_EQ(frameOf(out[2 * k], out[2 * k + 1]), k) << n;
        for (int k = written; k < 8192; ++k) ASSERT_EQ(out[2 * k], -7) << n;  // not written
        EXPECT_EQ(deck.resamplerReady, 0);
        EXPECT_EQ(deck.sourceEnded, 0);
        TearDown();
    }
}

// Four outputs at a time and one at a time give the same bytes, across refills, batch ends and
// the end of the source.
TEST_F(DeckFixture, VectorPathGivesTheScalarResults)
{
    const int n = 60000;
    std::vector<int16_t> v(2 * n);
    uint32_t x = 12345;
    for (int i = 0; i < 2 * n; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = int16_t(int32_t(x >> 16) - 32768);  // full-scale noise: clamps included
    }
    const bool saved = vectorUnit;
    for (double ratio : {0.5, 0.94, 1.0, 1.0594631, 1.5, 3.3}) {
        std::vector<int16_t> out[2];
        for (int pass = 0; pass < 2; ++pass) {
            vectorUnit = pass == 0;
            load(v);
            out[pass].assign(2 * 70000, 0);
            int at = 0, written = 0;
            for (int batch : {1, 3, 512, 777, 20480, 70000}) {
                int want = std::min(batch, 70000 - at);
                if (resampleBlock(ratio, &deck, want, out[pass].data() + 2 * at, nullptr, &written)) {
                    at += written;
                    break;
                }
                at += written;
            }
            TearDown();
        }
        EXPECT_EQ(out[0], out[1]) << ratio;
    }
    vectorUnit = saved;
}

TEST_F(DeckFixture, OutputClampsToSixteenBitsWithoutMinus32768)
{
    const int n = 30000;
    std::vector<int16_t> v(2 * n);
    for (int i = 0; i < n; ++i) v[2 * i] = v[2 * i + 1] = (i / 9) % 2 ? int16_t(-32768) : int16_t(32767);
    load(v);
    std::vector<int16_t> out(2 * 20000);
    ASSERT_EQ(resampleBlock(0.97, &deck, 20000, out.data(), nullptr), 0);
    int top = 0, bottom = 0;
    for (int16_t s : out) {
        ASSERT_NE(s, -32768);
        top += s == 32767;
        bottom += s == -32767;
    }
    EXPECT_GT(top, 100);
    EXPECT_GT(bottom, 100);
}

}  // namespace
