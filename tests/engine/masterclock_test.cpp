// The master beat clock: conversions, commands and the per-half tempo update.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/clock.h"
#include "engine/records.h"
#include "library/song.h"
#include "platform/clock.h"
#include "tests/support/engine_fixture.h"

namespace {

using bvtest::nextHalf;

class MasterClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetEngineState();
        for (auto& d : deckRecords) clearDeck(&d);
        engineState.decks = deckRecords;
        engineState.blockFrames = kBlockFrames;
        initMasterClock(120.0);
    }
    void TearDown() override
    {
        for (auto& d : deckRecords) clearDeck(&d);
        resetEngineState();
    }
    TempoSegment seg(int h) { return engineState.segment[h].load(); }
};

}  // namespace

TEST_F(MasterClock, conversionsFollowTheGrids)
{
    TempoSegment s{120, 22050, 1000};
    EXPECT_DOUBLE_EQ(masterBeatOf(s, 1000 + 22050 * 3), 3.0);
    EXPECT_DOUBLE_EQ(masterBeatOf(s, 0), -1000.0 / 22050);
    EXPECT_EQ(masterSampleOf(s, 2.5), 1000 + 55125);
    EXPECT_EQ(masterSampleOf(s, 0.00001), 1000);  // truncated

    Song song{};
    song.bpm = 100;
    song.firstBeatSamp = 500;
    EXPECT_DOUBLE_EQ(trackSamplesPerBeat(&song), 26460);
    EXPECT_DOUBLE_EQ(trackBeatOf(&song, 500 + 26460 * 2), 2.0);
    EXPECT_EQ(trackSampleOf(&song, 1.5), 500 + 39690);
    song.noBPM = 1;  // the master grid's beat length
    EXPECT_DOUBLE_EQ(trackSamplesPerBeat(&song), 22050);

    // Through a tempo map: 120 BPM from sample 0 (beat 0), 60 BPM from sample 44100 (beat 2).
    song.noBPM = 0;
    TempoNode second{nullptr, 60, 44100, 2.0};
    TempoNode first{&second, 120, 0, 0.0};
    Deck& d = deckRecords[0];
    d.song = &song;
    EXPECT_DOUBLE_EQ(deckTrackBeatOf(&d, 1000 + 26460), trackBeatOf(&song, 1000 + 26460));
    d.tempoNodes = &first;
    EXPECT_DOUBLE_EQ(deckTrackBeatOf(&d, 22050), 1.0);
    EXPECT_DOUBLE_EQ(deckTrackBeatOf(&d, 44100 + 44100), 3.0);
    EXPECT_DOUBLE_EQ(deckTrackBeatOf(&d, -22050), -1.0);  // before the first node: the first
    EXPECT_EQ(deckTrackSampleOf(&d, 3.0), 88200);
    EXPECT_EQ(deckTrackSampleOf(&d, 0.5), 11025);
    d.tempoNodes = nullptr;
}

TEST_F(MasterClock, sampleClockAndHostTime)
{
    // Before the first master cycle the clock stands at sampleClock, heard now.
    engineState.sampleClock = 20480;
    engineState.lastCycleClock = 0;
    engineState.lastCycleTime = 0;
    EXPECT_EQ(sampleClockNow(), 20480);
    EXPECT_EQ(sampleClockAt(123'000'000'000ull), 20480);
    const uint64_t before = hostTimeNanos();
    const uint64_t heard = hostTimeOfSample(20480 + 44100);
    EXPECT_GE(heard, before + 1'000'000'000ull);
    EXPECT_LE(heard, hostTimeNanos() + 1'000'000'000ull);

    engineState.lastCycleClock = 100000;
    engineState.lastCycleTime = 5'000'000'000ull;
    // 5.8 ms after the cycle: 100000 + 512 + 255.
    EXPECT_EQ(sampleClockAt(5'000'000'000ull + 5'800'000ull), 100000 + 512 + 255);
    EXPECT_EQ(sampleClockAt(5'000'000'000ull - 1'000'000ull), 100000 + 512 - 45);  // 100467.9 truncated
    EXPECT_EQ(hostTimeOfSample(100000 + 512 + 44100), 6'000'000'000ull);
    EXPECT_EQ(hostTimeOfSample(100000 + 512 - 441), 4'990'000'000ull);

    engineState.sampleClock = 40960;
    engineState.playHalf = 1;
    engineState.playBlock = 10;
    EXPECT_EQ(fillStartOf(1), 40960 - 10 * 512);
    EXPECT_EQ(fillStartOf(0), 40960 + 30 * 512);
}

TEST_F(MasterClock, tempoChangeKeepsTheBeatAtTheHalfBoundary)
{
    nextHalf(0);  // the grid settles on 120
    setMasterBPM(130);
    int32_t boundary = 20480 * 3;
    nextHalf(boundary - 20480);
    int fill = engineState.fillHalf;
    TempoSegment oldSeg = seg(fill ^ 1), newSeg = seg(fill);
    EXPECT_DOUBLE_EQ(newSeg.bpm, 130);
    EXPECT_DOUBLE_EQ(newSeg.samplesPerBeat, 44100 / 130.0 * 60);
    int32_t fillStart = engineState.fillStartSample;
    EXPECT_EQ(fillStart, boundary);
    EXPECT_NEAR(masterBeatOf(oldSeg, fillStart), masterBeatOf(newSeg, fillStart), 1.0 / newSeg.samplesPerBeat);
    EXPECT_FLOAT_EQ(engineState.lastTempoChange, 10.0f);
    // No change requested: the segment is carried over unchanged.
    nextHalf(boundary);
    EXPECT_DOUBLE_EQ(seg(engineState.fillHalf).bpm, 130);
    EXPECT_EQ(seg(engineState.fillHalf).originSample, newSeg.originSample);
    EXPECT_FLOAT_EQ(engineState.lastTempoChange, 0.0f);
}

TEST_F(MasterClock, rampStepsEachHalfAndEndsOnTarget)
{
    startTempoRamp(126, 10);
    EXPECT_DOUBLE_EQ(engineState.rampStep, 6.0 / 21);
    int halves = 0;
    int32_t clock = 0;
    while (engineState.rampTargetBPM != 0 && halves < 100) {
        nextHalf(clock);
        clock += 20480;
        ++halves;
    }
    EXPECT_EQ(halves, 21);  // 21 steps, the last of them landing on the target
    EXPECT_DOUBLE_EQ(seg(engineState.fillHalf).bpm, 126);
    EXPECT_DOUBLE_EQ(engineState.targetBPM, 126);
}

TEST_F(MasterClock, aRampWhoseStartTempoMovedStillEndsOnItsTarget)
{
    // The ramp is computed from the tempo playing now (120), but the half already prepared plays
    // 125 (a typed tempo just before): the steps of 6/21 would pass 126 and run on.
    struct Case {
        double prepared, target;
    } cases[] = {{125, 126}, {127, 126}, {100, 90}, {120, 120}};
    for (const Case& k : cases) {
        initMasterClock(120.0);
        startTempoRamp(k.target, 10);
        TempoSegment moved = seg(engineState.playHalf);
        moved.bpm = k.prepared;
        moved.samplesPerBeat = 2646000 / k.prepared;
        engineState.segment[engineState.fillHalf].store(moved);
        int halves = 0;
        int32_t clock = 0;
        double highest = 0, lowest = 1e9;
        while (engineState.rampTargetBPM != 0 && halves < 100) {
            nextHalf(clock += 20480);
            ++halves;
            highest = std::max(highest, seg(engineState.fillHalf).bpm);
            lowest = std::min(lowest, seg(engineState.fillHalf).bpm);
        }
        EXPECT_LE(halves, 22) << k.prepared << " -> " << k.target;
        EXPECT_EQ(seg(engineState.fillHalf).bpm, k.target) << k.prepared << " -> " << k.target;
        // Never beyond the target on the far side of where it started.
        if (k.prepared <= k.target) {
            EXPECT_LE(highest, k.target);
        }
        if (k.prepared >= k.target) {
            EXPECT_GE(lowest, k.target);
        }
    }
}

TEST_F(MasterClock, nudgeAndRebase)
{
    engineState.targetBPM = 0;
    nudgeMasterBPM(1.0);
    EXPECT_DOUBLE_EQ(engineState.targetBPM, 121);
    nudgeMasterBPM(-1.0);
    EXPECT_DOUBLE_EQ(engineState.targetBPM, 120);

    engineState.sampleClock = 50000;
    engineState.lastCycleClock = 49000;
    engineState.syncNextBeat = 1234;
    engineState.targetBPM = 99;
    rebaseSampleClock(7000, 10000);
    EXPECT_EQ(engineState.sampleClock, 10000);
    EXPECT_EQ(engineState.lastCycleClock, 9000);
    EXPECT_EQ(seg(0).originSample, 7000);
    EXPECT_EQ(seg(1).originSample, 7000);
    EXPECT_EQ(engineState.syncNextBeat, 0);
    EXPECT_DOUBLE_EQ(engineState.targetBPM, 120);
}

TEST_F(MasterClock, driftCheckNudgesOnlyBeyondOneThousandthAndNotWhileSettling)
{
    Song song{};
    song.bpm = 120;
    Deck& d = deckRecords[0];
    d.song = &song;
    d.producing = 1;
    d.resamplerReady = 1;  // filled at least once since its start
    d.readPos = 5.0f;
    nextHalf(0);
    // The source sample under the read point is rawPos - 2048; place it `beats` off the beat at
    // the start of the next half.
    auto placeAt = [&](double offBeats) {
        int32_t fillStart = 20480 * 2;
        double B = masterBeatOf(seg(engineState.fillHalf ^ 1), fillStart);
        d.rawPos = int32_t(std::lround((B - offBeats) * 22050)) + 2048;
        d.phaseNudge = 0;
        nextHalf(20480);
    };
    struct Case {
        double off;
        bool nudged;
    } cases[] = {{0.0005, false}, {0.002, true}, {-0.002, true}, {0.3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        placeAt(c.off);
        EXPECT_NEAR(engineState.lastDrift, c.off, 1e-4);
        if (c.nudged) EXPECT_NEAR(d.phaseNudge, c.off, 1e-4);
        else EXPECT_EQ(d.phaseNudge, 0.0f);
    }
    // Right after a deck start: two halves keep their tempo and make no corrections.
    engineState.settleHalves = 2;
    setMasterBPM(125);
    for (int i = 0; i < 2; ++i) {
        placeAt(0.01);
        EXPECT_EQ(d.phaseNudge, 0.0f);
        EXPECT_DOUBLE_EQ(seg(engineState.fillHalf).bpm, 120);
    }
    EXPECT_EQ(engineState.settleHalves, 0);
    placeAt(0.01);
    EXPECT_NE(d.phaseNudge, 0.0f);
    EXPECT_DOUBLE_EQ(seg(engineState.fillHalf).bpm, 125);

    // A deck that is not producing, or has not been filled since its start, is not measured.
    for (auto [producing, ready] : {std::pair{0, 1}, std::pair{1, 0}}) {
        SCOPED_TRACE(testing::Message() << "producing " << producing << ", resamplerReady " << ready);
        d.producing = uint8_t(producing);
        d.resamplerReady = ready;
        d.sourcePos = -1;
        engineState.lastDrift = 0;
        placeAt(0.3);
        EXPECT_EQ(d.sourcePos, -1);
        EXPECT_EQ(d.phaseNudge, 0.0f);
        EXPECT_EQ(engineState.lastDrift, 0.0);
    }
    d.producing = 0;
    d.resamplerReady = 0;
    d.song = nullptr;
}
