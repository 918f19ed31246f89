// Tempo analysis on generated tracks (drum patterns at known tempos and first beats, a tempo
// ramp, silence, an empty track, 90 BPM, noise, clipped drums), the decoding pass's length for
// WAV and MP3, its cancellation, and the steps of the search on hand-made peak lists.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/deck.h"
#include "engine/records.h"
#include "engine/source.h"
#include "import/bpmanalysis.h"
#include "import/importqueue.h"
#include "library/songs.h"
#include "support/audio_fixtures.h"
#include "support/temp_home.h"

using namespace bvtest;

namespace {

std::string analysedPath;

struct Analysed {
    int result = -1;
    ImportItem item{};
    ~Analysed()
    {
        freeSongData(&item.song);
        std::free(item.peaks);
        std::free(item.displayName);
    }
};

class BPMAnalysis : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initMP3Code();
        initImportQueue();
        deckHooks.importItemAudioPath = [](const ImportItem*) { return analysedPath; };
    }
    void TearDown() override { importCancel = 0; }

    // The file's facts as the queue reads them, then the analysis.
    void analyse(const std::vector<uint8_t>& bytes, const std::string& name, Analysed& a)
    {
        std::filesystem::path p = dir.path() / name;
        writeFile(p, bytes);
        std::string why;
        ASSERT_EQ(identifyImportFile(&a.item, p.string(), &why), 0) << why;
        ASSERT_EQ(readImportFileInfoAt(&a.item, p.string(), &why), 0) << why;
        a.item.song.bpm = kAssumedBPM;
        a.item.song.noBPM = 1;
        analysedPath = p.string();
        a.result = analyzeBPM(&a.item);
    }

    TempDir dir;
};

// How far a position lies from the nearest beat of a grid (beat period p from `first`), and
// from the nearest off-beat, in milliseconds.
double msFromGrid(double pos, double first, double period, double shift = 0)
{
    double x = (pos - first) / period - shift;
    return std::fabs(x - std::rint(x)) * period / 44.1;
}

// ---------------------------------------------------------------------------------------------
// Steady tracks

struct SteadyCase {
    double bpm;
    int32_t first;
};

TEST_F(BPMAnalysis, SteadyDrumPatternsGiveTheirTempoAndBeatGrid)
{
    // Kick and snare patterns from 110 to 200 BPM with their first kick anywhere in the first
    // beat. (Within about 0.3 % of the ends the kicks' jitter of a millisecond or so puts some
    // beat periods outside 13230 ... 24054 frames: 110.05 and 199.5 BPM find no tempo.)
    const SteadyCase cases[] = {
        {110.5, 441},   {115.5, 9000},  {120.0, 0},     {124.0, 20000}, {126.0, 3000},  {128.0, 12345},
        {133.33, 17000}, {138.12, 8103}, {140.0, 6000}, {145.7, 1000},  {150.0, 9999},  {160.0, 4410},
        {170.5, 14000}, {174.0, 2000},  {182.0, 7000},  {190.0, 11000}, {195.0, 300},   {199.0, 5000},
    };
    for (const SteadyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpm << " BPM, first beat " << c.first);
        Analysed a;
        analyse(wavBytes(drumPatternFrames(60.0, c.bpm, c.first)), "steady.wav", a);
        EXPECT_EQ(a.result, 0);
        if (a.result != 0) continue;
        const Song& s = a.item.song;
        EXPECT_EQ(s.noBPM, 0);
        EXPECT_NEAR(s.bpm, c.bpm, 0.02);
        double period = 2646000.0 / c.bpm;
        EXPECT_LT(msFromGrid(s.firstBeatSamp, c.first, period), 10.0);
        EXPECT_GT(s.bpmCoverage, 0.8);
        EXPECT_LT(s.bpmError, 0.02);
        EXPECT_GE(a.item.accuracy, 70);
        EXPECT_LE(a.item.accuracy, 100);
        EXPECT_EQ(s.beatSamps[0], s.firstBeatSamp);
        EXPECT_EQ(s.totalSamples, 60 * 44100);
        EXPECT_EQ(s.durationSecs, 61);
        EXPECT_EQ(a.item.peaksFound, 1);
    }
}

TEST_F(BPMAnalysis, PatternsWithHatsAreRightOrRatedLow)
{
    // Hats on every eighth become peaks too (peaks are picked by level alone): the windows may
    // follow the off-beats, and at some tempos they alternate between the two grids or find
    // two chains. A tempo that comes out wrong is never rated as accurate.
    const SteadyCase cases[] = {{120.0, 5000}, {128.0, 2205}, {138.12, 8103}, {150.0, 700},
                                {174.0, 800},  {183.0, 9000}, {195.0, 3000}};
    for (const SteadyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpm << " BPM, first beat " << c.first);
        DrumOptions o;
        o.hatLevel = 1;
        Analysed a;
        analyse(wavBytes(drumPatternFrames(60.0, c.bpm, c.first, o)), "hats.wav", a);
        const Song& s = a.item.song;
        double period = 2646000.0 / c.bpm;
        bool right = a.result == 0 && std::fabs(s.bpm - c.bpm) <= 0.02 &&
                     std::min(msFromGrid(s.firstBeatSamp, c.first, period), msFromGrid(s.firstBeatSamp, c.first, period, 0.5)) < 10;
        if (!right) {
            EXPECT_LT(a.item.accuracy, 50) << s.bpm;
        }
    }
}

TEST_F(BPMAnalysis, ClickTrackAt120IsExactAndFullyCovered)
{
    Analysed a;
    analyse(wavBytes(clickFrames(60.0, 22050)), "click.wav", a);
    ASSERT_EQ(a.result, 0);
    EXPECT_NEAR(a.item.song.bpm, 120.0, 0.001);
    EXPECT_NEAR(a.item.song.bpmCoverage, 1.0, 0.05);
    EXPECT_LT(a.item.song.bpmError, 0.001);
    // A clean grid rates at the top of the column, never above it.
    EXPECT_EQ(a.item.accuracy, 100);
    // Every peak is a click (the hold of 7000 frames picks one per beat).
    EXPECT_EQ(a.item.peakCount, 120);
    EXPECT_EQ(a.item.peaks[0], 0);
}

// ---------------------------------------------------------------------------------------------
// The edge cases

TEST_F(BPMAnalysis, SilenceHasNoPeaksAndKeepsTheAssumedTempo)
{
    Analysed a;
    analyse(wavBytes(Frames(2 * 44100 * 20, 0)), "silence.wav", a);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.item.peakCount, 0);
    EXPECT_EQ(a.item.peaksFound, 1);  // analysed: there is no tempo to find
    EXPECT_FLOAT_EQ(a.item.song.bpm, 130.0f);
    EXPECT_EQ(a.item.song.noBPM, 1);
    EXPECT_EQ(a.item.accuracy, 0);
    EXPECT_EQ(a.item.song.totalSamples, 20 * 44100);
}

TEST_F(BPMAnalysis, ATrackThatEndsAtOnceHasNoSamplesAndOneSecond)
{
    Analysed a;
    analyse(wavBytes(Frames{}), "empty.wav", a);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.item.song.totalSamples, 0);
    EXPECT_EQ(a.item.song.durationSecs, 1);
    EXPECT_EQ(a.item.song.noBPM, 1);
}

TEST_F(BPMAnalysis, NinetyBPMComesOutDoubledOrNotAtAll)
{
    // Periods of 29400 frames lie outside the search: only skipped beats or off-beat peaks make
    // a chain, at twice the tempo.
    for (double hats : {0.0, 1.0}) {
        SCOPED_TRACE(hats);
        DrumOptions o;
        o.hatLevel = hats;
        Analysed a;
        analyse(wavBytes(drumPatternFrames(60.0, 90.0, 3000, o)), "ninety.wav", a);
        if (a.result == 0) {
            EXPECT_NEAR(a.item.song.bpm, 180.0, 0.05);
        } else {
            EXPECT_EQ(a.item.song.noBPM, 1);
        }
    }
}

TEST_F(BPMAnalysis, ATempoRampGivesATempoInsideTheRamp)
{
    DrumOptions o;
    o.endBpm = 132.0;
    Analysed a;
    analyse(wavBytes(drumPatternFrames(90.0, 120.0, 2000, o)), "ramp.wav", a);
    ASSERT_EQ(a.result, 0);
    EXPECT_GT(a.item.song.bpm, 120.0);
    EXPECT_LT(a.item.song.bpm, 132.0);
    // The grid does not fit a changing tempo as it fits a steady one.
    EXPECT_GT(a.item.song.bpmError, 0.02);
}

TEST_F(BPMAnalysis, NoiseIsNeverRatedAsAccurate)
{
    Analysed a;
    analyse(wavBytes(noiseFrames(60.0, 12000, 5)), "noise.wav", a);
    EXPECT_EQ(a.item.peaksFound, 1);
    EXPECT_GT(a.item.peakCount, 200);
    if (a.result == 0) {
        EXPECT_LT(a.item.accuracy, 30);
    }
}

// ---------------------------------------------------------------------------------------------
// The faults a literal reading would give, mended

TEST_F(BPMAnalysis, ClippedKicksKeepTheirPeaks)
{
    // Kicks driven into the rails: many samples of -32768, each of magnitude 32768. Kept in a
    // 16-bit buffer that magnitude would wrap and lift the running mean for good.
    DrumOptions loud;
    loud.gain = 2.5;
    Frames clipped = drumPatternFrames(60.0, 128.0, 1000, loud);
    size_t rails = 0;
    for (size_t i = 0; i < clipped.size(); i += 2) rails += clipped[i] == -32768;
    ASSERT_GT(rails, 1000u);
    Analysed a, b;
    analyse(wavBytes(clipped), "clipped.wav", a);
    analyse(wavBytes(drumPatternFrames(60.0, 128.0, 1000)), "clean.wav", b);
    ASSERT_EQ(a.result, 0);
    EXPECT_NEAR(a.item.song.bpm, 128.0, 0.02);
    EXPECT_GE(a.item.peakCount, b.item.peakCount * 9 / 10);
}

TEST_F(BPMAnalysis, ASingleKeptBeatLeavesTheTempo)
{
    // A 4.5 s track at 200 BPM: one window, one kept beat. Fitting a grid to one beat would
    // take the lowest scale of every pass (200 x 0.989 = 197.78).
    Analysed a;
    analyse(wavBytes(clickFrames(4.5, 13230)), "short.wav", a);
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.item.song.beatCount, 1);
    EXPECT_NEAR(a.item.song.bpm, 200.0, 0.02);

    // gridFit itself: the scale stays 1 and the single beat stays where it is.
    ImportItem item{};
    int32_t beat = 50000;
    item.song.beatSamps = &beat;
    item.song.beatCount = 1;
    item.song.bpm = 200.0f;
    gridFit(&item);
    EXPECT_FLOAT_EQ(item.song.bpm, 200.0f);
    EXPECT_NEAR(beat, 50000, 1);
    EXPECT_LT(item.song.bpmError, 1e-6);
}

TEST_F(BPMAnalysis, TheRatingStaysWithinItsColumn)
{
    struct {
        float error, coverage;
        int expected;
    } cases[] = {
        {0.0f, 0.5f, 50},         // k = 1
        {0.0001f, 0.96f, 100},    // k = 1.385: would rate 132
        {0.00001f, 1.0f, 100},    // would rate 176
        {0.01f, 1.0f, 62},        // k = -(ln 0.01 / 6 x 1.01 + 0.15)
        {0.2f, 0.5f, 8},
        {0.5f, 1.0f, 0},          // not below 0.5
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        ImportItem item{};
        item.song.bpmError = c.error;
        item.song.bpmCoverage = c.coverage;
        rateBPMAccuracy(&item);
        EXPECT_EQ(item.accuracy, c.expected);
    }
    ImportItem unrated{};
    unrated.song.noBPM = 1;
    unrated.song.bpmCoverage = 1;
    rateBPMAccuracy(&unrated);
    EXPECT_EQ(unrated.accuracy, 0);
}

TEST_F(BPMAnalysis, ALongWalkKeepsItsTempo)
{
    // 1000 beats at 165 BPM (beats x 2646000 passes 32 bits after 811 beats).
    const double period = 2646000.0 / 165.0;
    ImportItem item{};
    for (int k = 0; k < 1000; ++k) recordPeak(&item, int32_t(std::lrint(1000 + k * period)));
    float bpm = 165.3f;
    int32_t j = 0;
    int kept = beatWalk(&item, &j, +1, 165.0f, &bpm, nullptr);
    EXPECT_EQ(j, 999);
    EXPECT_NEAR(bpm, 165.0, 0.001);
    // One peak kept every 14 beats (5 s), from the first one reached.
    EXPECT_EQ(kept, 1 + 998 / 14);
    // Backward only the first peak reached counts, and j is the earliest one.
    j = 999;
    EXPECT_EQ(beatWalk(&item, &j, -1, 165.0f, &bpm, nullptr), 1);
    EXPECT_EQ(j, 0);
    EXPECT_NEAR(bpm, 165.0, 0.001);
    std::free(item.peaks);

    // And the whole analysis of a track of 5 1/2 minutes at that tempo.
    Analysed a;
    analyse(wavBytes(drumPatternFrames(330.0, 165.0, 4000)), "long.wav", a);
    ASSERT_EQ(a.result, 0);
    EXPECT_NEAR(a.item.song.bpm, 165.0, 0.02);
}

TEST_F(BPMAnalysis, ThePassReadsTheWholeTrack)
{
    // The length the pass stores is the file's: every frame of the WAV, every MP3 frame (LAME's
    // Info frame plays as one silent frame), however much the header's estimate was off.
    Frames drums = drumPatternFrames(33.3, 128.0, 1000);
    struct Kind {
        const char* name;
        int kbps;
    } kinds[] = {{"cbr192.mp3", 192}, {"cbr128.mp3", 128}, {"vbr.mp3", 0}, {"track.wav", -1}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> bytes;
        int64_t expected;
        if (k.kbps < 0) {
            bytes = wavBytes(drums);
            expected = int64_t(frameCount(drums));
        } else {
            Mp3Options o;
            o.cbrKbps = k.kbps;
            bytes = encodeMp3(drums, o);
            expected = int64_t(mp3FrameOffsets(bytes).size()) * kPcmFrames;
        }
        Analysed a;
        analyse(bytes, k.name, a);
        ASSERT_EQ(a.result, 0);
        EXPECT_EQ(a.item.song.totalSamples, expected);
        EXPECT_EQ(a.item.song.durationSecs, expected / 44100 + 1);
        EXPECT_NEAR(a.item.song.bpm, 128.0, 0.02);
        // The overview covers the track at the assumed tempo (140 points per beat at 130 BPM).
        EXPECT_EQ(a.item.song.ovwLen, int32_t(std::floor(double(expected) / (2646000.0 / 130 / 140) + 1)));
        EXPECT_FLOAT_EQ(a.item.song.ovwBPM, 130.0f);
    }
}

TEST_F(BPMAnalysis, ACancelledPassLeavesTheItemUnanalysed)
{
    std::filesystem::path p = dir.path() / "cancel.wav";
    writeFile(p, wavBytes(drumPatternFrames(30.0, 128.0, 0)));
    ImportItem item{};
    std::string why;
    ASSERT_EQ(identifyImportFile(&item, p.string(), &why), 0);
    ASSERT_EQ(readImportFileInfoAt(&item, p.string(), &why), 0);
    int32_t estimate = item.song.totalSamples;
    analysedPath = p.string();
    importCancel = 1;
    EXPECT_EQ(analyzeBPM(&item), -1);
    EXPECT_EQ(item.peaksFound, 0);
    EXPECT_EQ(item.song.noBPM, 1);
    EXPECT_EQ(item.song.totalSamples, estimate);
    EXPECT_EQ(item.song.ovwData, nullptr);
    importCancel = 0;
    // Analysed again later, it starts from nothing.
    EXPECT_EQ(analyzeBPM(&item), 0);
    EXPECT_NEAR(item.song.bpm, 128.0, 0.02);
    freeSongData(&item.song);
    std::free(item.peaks);
}

// ---------------------------------------------------------------------------------------------
// The search on hand-made peaks

TEST_F(BPMAnalysis, WholeBeatsBetweenPositions)
{
    struct {
        int32_t a, b;
        float bpm;
        int beats;
    } cases[] = {
        {0, 22050, 120, 1},
        {22050 * 8, 0, 120, 8},            // either order
        {0, 22050 * 4 + 400, 120, 4},      // 9 ms off over 2 s: within 0.5 %
        {0, 22050 * 4 + 500, 120, 0},      // 11.3 ms: not
        {0, 22050 * 20 + 1100, 120, 20},   // 25 ms over 10 s: the 25 ms ceiling
        {0, 22050 * 20 + 1200, 120, 0},
        {0, 22050 * 60, 120, 60},          // exactly 30 s
        {0, 22050 * 62, 120, 0},           // beyond 30 s
        {0, 11025, 120, 0},                // half a beat
        {0, 13230, 200, 1},
    };
    for (auto& c : cases) EXPECT_EQ(beatsBetween(c.a, c.b, c.bpm), c.beats) << c.a << " " << c.b;
}

TEST_F(BPMAnalysis, ChainsBridgeMissingBeatsOnlyWhenAllowed)
{
    // Beats every 20000 frames with the third missing.
    const int32_t list[] = {0, 20000, 60000, 80000, 100000};
    int32_t period = 0;
    EXPECT_EQ(beatChain(0, list, 0, 0, 1, 1, 5, 13230, 24054, 0, &period), 0);
    period = 0;
    EXPECT_EQ(beatChain(0, list, 0, 0, 1, 1, 5, 13230, 24054, 1, &period), 1);
    EXPECT_EQ(period, 20000);
}

TEST_F(BPMAnalysis, WindowsThatDisagreeAreDropped)
{
    // Ten windows of clean beats at 20000 frames, one window at 21500 (7.5 % longer).
    ImportItem item{};
    item.song.durationSecs = 56;
    for (int w = 0; w < 11; ++w) {
        int32_t period = w == 6 ? 21500 : 20000;
        for (int k = 0; k < 10; ++k) recordPeak(&item, w * 220500 + 1000 + k * period);
    }
    ASSERT_EQ(beatSearch(&item, 0, 1), 0);
    EXPECT_EQ(item.song.beatCount, 10);
    EXPECT_FLOAT_EQ(item.song.bpm, float(2646000.0 / 20000));
    for (int i = 0; i < 10; ++i) EXPECT_NE(item.song.beatSamps[i], 6 * 220500 + 1000);
    freeSongData(&item.song);
    std::free(item.peaks);
}

}  // namespace
