// Tap tempo and auto-sync: the tap list's rhythm rule, tempo and phase taps, the tap keys of the
// callback, the beat detector's modes, and the master grid following drum audio played into the
// virtual input slot (steady, drifting, offset, with dropouts and with noise).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.h"
#include "engine/audio.h"
#include "engine/autosync.h"
#include "engine/clock.h"
#include "engine/records.h"
#include "platform/audio_virtual.h"
#include "platform/ui/ui.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/engine_fixture.h"

namespace {

constexpr int64_t kBlockNs = int64_t(512) * 1000000000 / 44100;
constexpr const char* kNoInputDetail =
    "Auto-sync cannot be used because this computer has no audio input device. Uncheck the \"Auto-sync\" "
    "checkbox if you wish to tap out the beat.";

// The engine record at 120 BPM, auto-sync's options at their defaults, and a virtual card with
// a stereo output and a stereo input (or none) driven by the test.
class AutoSync : public ::testing::Test {
public:
    void SetUp() override
    {
        bvtest::resetEngineWithRing(ring);
        bvtest::resetAudioSlots();
        lastMasterOutputTime = 0;
        initMasterClock(120.0);
        initAutoSync();
        engineState.followTempo = 1;
        engineState.autoSync = 1;
        engineState.lockAfterLearning = 1;
        setAudioHardware(&hw);
        uiClearKeyState();
        uiClearAlertHistory();
        uiSetTestResponder([](const UiAlertRequest&) {
            UiAlertAnswer a;
            a.button = 1;
            return a;
        });
    }
    void TearDown() override
    {
        uiSetTestResponder(nullptr);
        bvtest::shutdownAudioLayer();
        bpmPaneInFront = 0;
    }
    void startCard(bool withInput = true)
    {
        VirtualAudioDevice d{.name = "Card", .outputChannels = {2}};
        if (withInput) d.inputChannels = {2};
        device = hw.addDevice(d);
        testing::internal::CaptureStderr();
        initMacAudio();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(engineState.masterDevice, device);
        engineHalf();  // the engine prepares the half after the first
    }
    // What the engine thread does when the device has entered the half it prepared.
    void engineHalf()
    {
        if (engineState.playHalf.load() != engineState.fillHalf.load()) return;
        engineState.fillHalf = uint8_t(engineState.fillHalf ^ 1);
        updateMasterTempo();
    }
    // One callback: 512 frames of src from frame `pos` (silence past its end) into the input.
    void cycle(const bvtest::Frames& src, size_t pos)
    {
        std::vector<std::vector<float>> in(1, std::vector<float>(1024, 0.0f));
        for (size_t k = 0; k < 512; ++k)
            for (int c = 0; c < 2; ++c)
                if (2 * (pos + k) + c < src.size()) in[0][2 * k + c] = float(src[2 * (pos + k) + c]) / 32768.0f;
        ASSERT_TRUE(hw.runCycle(device, hostNs, nullptr, &in));
        hostNs += kBlockNs;
        engineHalf();
    }
    VirtualAudioHardware hw;
    AudioDeviceID device = 0;
    int64_t hostNs = 1000000000;
    bvtest::TestRing ring;
};

// ---------------------------------------------------------------------------------------------
// Taps

TEST_F(AutoSync, TenTapsHalfASecondApartGive120BPMAndAnEleventhIsIgnoredUntilTappingEnds)
{
    startCard();
    initMasterClock(100.0);
    for (int autoSync : {0, 1}) {
        SCOPED_TRACE(autoSync ? "auto-sync on" : "auto-sync off");
        resetSync();
        engineState.autoSync = int16_t(autoSync);
        const int32_t t0 = 500000;
        for (int i = 0; i < 10; ++i) tapBeat(false, t0 + 22050 * i);
        EXPECT_DOUBLE_EQ(engineState.targetBPM.load(), 120.0);
        EXPECT_EQ(engineState.syncFirstBeat, t0);
        EXPECT_EQ(engineState.syncNextBeat, t0 + 22050 * 10);
        EXPECT_EQ(engineState.syncMode, autoSync ? 2 : 1);
        EXPECT_EQ(tapCount, autoSync ? 0 : 10);
        if (autoSync) {
            // Listening: the window lies +-50 ms around the next beat.
            EXPECT_EQ(engineState.windowStart, t0 + 22050 * 10 - 2205);
            EXPECT_EQ(engineState.windowEnd, t0 + 22050 * 10 + 2205);
            EXPECT_EQ(engineState.syncBeatCount, 10);
        }
        const int16_t modeBefore = engineState.syncMode;
        tapBeat(false, t0 + 22050 * 10);
        EXPECT_EQ(engineState.syncMode, modeBefore) << "the eleventh tap is ignored";
        EXPECT_EQ(tapCount, autoSync ? 0 : 10);
    }
    // Once the detector has taken over (learning or locked), a tap starts tapping again.
    engineState.syncMode = 4;
    tapBeat(false, 900000);
    EXPECT_EQ(engineState.syncMode, 1);
    EXPECT_EQ(tapCount, 1);
}

// Ten taps with auto-sync off, then master cycles until tapping ends.
void tappingTimesOut(AutoSync& f)
{
    engineState.autoSync = 0;
    for (int i = 0; i < 10; ++i) tapBeat(false, 30000 + 22050 * i);
    ASSERT_EQ(engineState.syncMode, 1);
    const int32_t last = 30000 + 22050 * 9;
    bvtest::Frames none;
    // Without an input slot the master cycles run the timeout (before each advances the clock,
    // so the block it looks at starts at lastCycleClock - 512).
    int32_t endedAt = 0;
    for (int i = 0; i < 2000 && engineState.syncMode == 1; ++i) {
        endedAt = engineState.lastCycleClock - 512;
        f.cycle(none, 0);
        if (engineState.syncMode == 1) {
            EXPECT_EQ(engineState.syncBeatsNeeded, 10);
            EXPECT_EQ(engineState.syncBeatCount, 10);
        }
    }
    EXPECT_EQ(engineState.syncMode, 0);
    EXPECT_GT(endedAt - last, 88200);
    EXPECT_LE(endedAt - 512 - last, 88200) << "ended by the first block more than 2 s after the tap";
    EXPECT_EQ(tapCount, 0);
    tapBeat(false, engineState.lastCycleClock);
    EXPECT_EQ(engineState.syncMode, 1);
    EXPECT_EQ(tapCount, 1);
}

TEST_F(AutoSync, TappingEndsTwoSecondsAfterTheLastTapWithoutAnInput)
{
    startCard(false);
    tappingTimesOut(*this);
}

TEST_F(AutoSync, TappingEndsTwoSecondsAfterTheLastTapWhenTheInputIsGone)
{
    startCard(true);
    audioSlots[kInputSlot].stream.load()->alive = 0;
    tappingTimesOut(*this);
}

TEST_F(AutoSync, TheRunOfConsistentTapsSurvivesWithinTheTolerance)
{
    struct Case {
        const char* what;
        std::vector<int32_t> taps;  // before the new one
        int32_t tap;
        int count;                  // taps kept afterwards
        double bpm;                 // 0: no tempo
    };
    const Case cases[] = {
        {"first tap", {}, 10000, 1, 0},
        {"steady", {10000, 32050, 54100, 76150, 98200}, 120250, 6, 120.0},
        {"200 ms late after five", {10000, 32050, 54100, 76150, 98200}, 120250 + 8820, 2, 2646000.0 / (120250 + 8820 - 98200)},
        // After two taps the middle one may stray 50 ms from the run: the new tap 100 ms.
        {"100 ms off after two", {10000, 32050}, 54100 + 4410, 3, 2646000.0 / ((54100 + 4410 - 10000) / 2)},
        {"just over 100 ms off after two", {10000, 32050}, 54100 + 4412, 2, 2646000.0 / (54100 + 4412 - 32050)},
        {"the same sample again", {10000}, 10000, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < c.taps.size(); ++i) tapTimes[i] = c.taps[i];
        tapCount = int16_t(c.taps.size());
        double bpm = 0;
        EXPECT_EQ(addTap(c.tap, kTapTolerance, &bpm), c.bpm != 0);
        EXPECT_EQ(tapCount, c.count);
        EXPECT_EQ(tapTimes[c.count - 1], c.tap);
        EXPECT_NEAR(bpm, c.bpm, 1e-9);
    }
    // The list never holds more than 100 taps: the oldest go.
    tapCount = 0;
    double bpm = 0;
    for (int i = 0; i < 150; ++i) addTap(1000 + 22050 * i, kTapTolerance, &bpm);
    EXPECT_EQ(tapCount, 100);
    EXPECT_EQ(tapTimes[0], 1000 + 22050 * 50);
    EXPECT_DOUBLE_EQ(bpm, 120.0);
}

TEST_F(AutoSync, APhaseTapSetsThePeriodFromTheWholeBeatsSinceTheReference)
{
    startCard();
    struct Case {
        double beats;
        bool taken;
    };
    for (Case c : {Case{4.2, true}, Case{4.4, false}, Case{0.2, false}, Case{-3.0, false}}) {
        SCOPED_TRACE(c.beats);
        resetSync();
        engineState.targetBPM = 120.0;
        engineState.syncFirstBeat = 100000;
        const int32_t t = 100000 + int32_t(c.beats * 22050);
        tapBeat(true, t);
        if (c.taken) {
            const int32_t period = (t - 100000) / 4;
            EXPECT_NEAR(engineState.targetBPM.load(), 2646000.0 / period, 1e-9);
            EXPECT_EQ(engineState.syncNextBeat, t + period);
            EXPECT_EQ(engineState.syncMode, 0);
        } else {
            EXPECT_DOUBLE_EQ(engineState.targetBPM.load(), 120.0);
            EXPECT_EQ(engineState.syncNextBeat, 0);
        }
    }
    // While tapping the reference is the oldest tap; without one nothing happens.
    resetSync();
    engineState.syncFirstBeat = 0;
    tapBeat(true, 300000);
    EXPECT_EQ(engineState.syncNextBeat, 0);
}

TEST_F(AutoSync, WithoutAnInputAutoSyncTapsAlertAndPlainTapsStillWork)
{
    startCard(false);
    tapBeat(false, 10000);
    auto alerts = uiAlertHistory();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "No audio input device");
    EXPECT_EQ(alerts[0].detail, kNoInputDetail);
    EXPECT_EQ(engineState.syncMode, 0);
    EXPECT_EQ(tapCount, 0);
    engineState.autoSync = 0;
    tapBeat(false, 10000);
    EXPECT_EQ(engineState.syncMode, 1);
    EXPECT_EQ(uiAlertHistory().size(), 1u);
}

TEST_F(AutoSync, TheTapKeysOfTheCallbackBecomeTapsAtTheirMark)
{
    startCard();
    engineState.autoSync = 0;
    bvtest::Frames none;
    for (int i = 0; i < 20; ++i) cycle(none, 0);
    // Return held during a callback: the mark is that cycle's clock, and the key press taps
    // there, however late the main thread sees it.
    uiSetKeyDown(kKeyReturn, true);
    cycle(none, 0);
    const int32_t mark = engineState.tapMark;
    ASSERT_GT(mark, 0);
    uiSetKeyDown(kKeyReturn, false);
    for (int i = 0; i < 5; ++i) cycle(none, 0);
    ASSERT_NE(paneHooks.tapKey, nullptr);
    paneHooks.tapKey(kKeyReturn);
    EXPECT_EQ(engineState.syncMode, 1);
    ASSERT_EQ(tapCount, 1);
    EXPECT_EQ(tapTimes[0], mark);
    EXPECT_EQ(engineState.tapMark, 0) << "consumed";

    // The quote key's mark does not count for a Return press.
    uiSetKeyDown(kKeyQuote, true);
    cycle(none, 0);
    uiSetKeyDown(kKeyQuote, false);
    int32_t at = 0;
    EXPECT_FALSE(checkForTap(U'\r', &at));
    EXPECT_GT(at, 0);
    // A press no callback saw taps at the sample heard now.
    const int32_t before = sampleClockNow();
    EXPECT_TRUE(checkForTap(U'\r', &at));
    EXPECT_GE(at, before);
    EXPECT_LE(at, sampleClockNow());
}

// ---------------------------------------------------------------------------------------------
// Levels and the detector's modes

TEST_F(AutoSync, InputLevelsStayWithin16Bits)
{
    struct Case {
        float left, right;
        bool stereo;
        int16_t level;
    };
    const Case cases[] = {
        {0.5f, 0.0f, false, 16384},     {-1.0f, 0.0f, false, 32767}, {1.5f, 0.0f, false, 32767},
        {0.5f, 0.25f, true, 12288},     {1.0f, 1.0f, true, 32767},   {-1.0f, -1.0f, true, 32767},
        {0.75f, -0.75f, true, 0},       {-0.5f, -0.5f, true, 16384}, {NAN, 0.0f, false, 32767},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inputLevel(c.left, c.right, c.stereo), c.level) << c.left << " " << c.right << " " << c.stereo;
}

// The detector fed directly, block by block, with a click every `period` frames.
class Detector : public AutoSync {
protected:
    void SetUp() override
    {
        AutoSync::SetUp();
        slot.mode = kSlotMono;
        slot.channel = 0;
        engineState.lastCycleClock = 512 * 200;
    }
    void block(double period, int16_t clickLevel, int16_t floorLevel = 0)
    {
        const int32_t s0 = engineState.lastCycleClock - 512;
        for (int k = 0; k < 512; ++k) {
            int32_t s = s0 + k;
            bool click = std::fmod(double(s), period) < 1.0;
            data[k] = float(click ? clickLevel : floorLevel) / 32768.0f;
        }
        AudioBuffer b{1, 512, data};
        detectBeat(&b, &slot);
        engineState.lastCycleClock += 512;
    }
    AudioSlot slot;
    float data[512];
};

TEST_F(Detector, LearningLocksAfterFifteenBeatsAndALostBeatEndsIt)
{
    const double period = 20671.875;  // 128 BPM
    engineState.syncMode = 3;
    int blocks = 0;
    while (engineState.syncMode == 3 && blocks < 5000) {
        block(period, 20000);
        ++blocks;
    }
    ASSERT_EQ(engineState.syncMode, 4);
    EXPECT_NEAR(engineState.measuredBPM.load(), 128.0, 0.01);
    EXPECT_EQ(engineState.syncBeatCount, 16);
    // The first beat found, plus fifteen.
    EXPECT_LE(blocks * 512, int(17 * period));
    EXPECT_NEAR(engineState.syncNextBeat.load() - engineState.windowPeakPos.load(), period, 1.0);
    EXPECT_NEAR(engineState.targetBPM.load(), 128.0, 0.01);
    EXPECT_EQ(engineState.inputPeak, 0) << "the last block held no click";

    // Locked, the beats go on above minPeak, then drop to a level below it.
    engineState.minPeak = 50 * 327;
    for (int i = 0; i < 200; ++i) block(period, 20000);
    EXPECT_EQ(engineState.syncMode, 4);
    int lostAfter = 0;
    while (engineState.syncMode == 4 && lostAfter < 200) {
        block(period, 10000, 200);
        ++lostAfter;
    }
    EXPECT_EQ(engineState.syncMode, 0);
    EXPECT_LE(lostAfter * 512, int(2 * period));
    EXPECT_EQ(engineState.syncNextBeat, 0);
    EXPECT_EQ(engineState.windowStart, 0);
}

TEST_F(Detector, WithoutLockAfterLearningTheRunEndsInModeZeroWithTheTempoMeasured)
{
    engineState.lockAfterLearning = 0;
    engineState.syncMode = 3;
    for (int i = 0; i < 5000 && engineState.syncMode == 3; ++i) block(22050, 20000);
    EXPECT_EQ(engineState.syncMode, 0);
    EXPECT_EQ(engineState.syncNextBeat, 0) << "nothing to follow";
    EXPECT_NEAR(engineState.measuredBPM.load(), 120.0, 0.01);
}

TEST_F(Detector, SilenceKeepsListeningForTheFirstBeatButEndsALaterWindow)
{
    engineState.syncMode = 3;
    for (int i = 0; i < 300; ++i) block(22050, 0);
    EXPECT_EQ(engineState.syncMode, 3) << "still waiting for music";
    EXPECT_EQ(engineState.syncBeatCount, 0);
    // A first beat, then silence in the second window.
    while (engineState.syncBeatCount == 0) block(22050, 20000);
    for (int i = 0; i < 100 && engineState.syncMode == 3; ++i) block(22050, 0);
    EXPECT_EQ(engineState.syncMode, 0);
}

TEST_F(Detector, AWindowWhoseLastBlockWasNeverHeardEndsAtTheNextOne)
{
    engineState.syncMode = 4;
    engineState.syncFirstBeat = 1000;
    engineState.windowStart = 50000;
    engineState.windowEnd = 54410;
    engineState.windowPeak = 9000;
    engineState.windowPeakPos = 51000;
    engineState.syncBeatCount = 2;
    engineState.syncBeatsNeeded = 15;
    engineState.lastCycleClock = 60000 + 512;
    block(1e9, 0);
    EXPECT_EQ(engineState.syncBeatCount, 3);
    EXPECT_EQ(engineState.beatPeriod, 25000);
    EXPECT_EQ(engineState.syncNextBeat, 76000);
    EXPECT_EQ(engineState.windowStart, 76000 - 2205);
}

TEST_F(Detector, ABufferThatDoesNotFitTheSlotIsLeftAlone)
{
    engineState.syncMode = 3;
    engineState.inputPeak = 77;
    slot.mode = kSlotStereo;
    AudioBuffer mono{1, 512, data};
    detectBeat(&mono, &slot);
    float shortData[2 * 256] = {};
    AudioBuffer shortBlock{2, 256, shortData};
    detectBeat(&shortBlock, &slot);
    detectBeat(nullptr, nullptr);
    EXPECT_EQ(engineState.inputPeak, 77);
    EXPECT_EQ(engineState.windowStart, 0);
}

// ---------------------------------------------------------------------------------------------
// The follower

TEST_F(AutoSync, TheFirstFollowedBeatShiftsTheGridAndThePlayingDecksOntoIt)
{
    initMasterClock(120.0);  // origin 0, 22050 frames per beat
    Song songs[3] = {};
    for (Song& s : songs) {
        s.bpm = 120;
        s.state = kSongPlaying;
    }
    songs[2].state = kSongCued;
    deckRecords[0].song = &songs[0];
    deckRecords[0].sourcePos = 22050 * 8;
    deckRecords[1].song = &songs[1];
    deckRecords[1].sourcePos = 2000;  // 0.09 beat into the track: it cannot go back 0.25 beat
    deckRecords[2].song = &songs[2];
    deckRecords[3].song = &songs[0];
    deckRecords[3].sourcePos = 22050 * 20;
    engineState.targetBPM = 121.0;
    engineState.midiClockOn = 1;
    engineState.lockActionArmed = 1;
    // The half starts on master beat 100.
    engineState.fillStartSample = 22050 * 100;
    double beat = 100.0;
    const double n = followBeat(beat, 120.0, 22050 * 103 + 22050 / 4);
    EXPECT_DOUBLE_EQ(n, 121.0);
    // The expected beat lies 3.25 beats after the half's start at 120 BPM, 3.277 beats at the
    // grid's new 121 BPM: the grid moves back 0.277 beat.
    const double f = (22050 * 3 + 22050 / 4) * 121.0 / 2646000 - 3;
    EXPECT_NEAR(beat, 100.0 - f, 1e-9);
    EXPECT_NEAR(deckRecords[0].phaseNudge.load(), -f, 1e-6);
    EXPECT_NEAR(deckRecords[1].phaseNudge.load(), 1 - f, 1e-6) << "a whole beat forward instead";
    EXPECT_EQ(deckRecords[2].phaseNudge.load(), 0.0f) << "not playing";
    EXPECT_NEAR(deckRecords[3].phaseNudge.load(), 1 - f, 1e-6) << "the reduction carries over";
    EXPECT_EQ(engineState.midiResync, 1);
    EXPECT_EQ(engineState.syncLockEvent, 1);
    EXPECT_EQ(engineState.syncLocked, 1);
    for (auto& d : deckRecords) clearDeck(&d);
}

TEST_F(AutoSync, LockedTheFollowerSteersWithinItsLimits)
{
    initMasterClock(120.0);  // 22050 frames per beat
    struct Case {
        const char* what;
        int32_t frames;   // the expected beat after master beat 200 (negative: before it)
        double measured;  // the detector's tempo
        double tempo;     // the new tempo
    };
    // A phase error of f beats is taken up over 1.5 s: f x 40 BPM off the measured tempo.
    const Case cases[] = {
        {"on the beat: the measured tempo", 0, 119.9, 119.9},
        {"grid 1 ms early: slower than measured", 44, 120.05, 120.05 - 44.0 / 22050 * 40},
        {"grid 1 ms late: faster than measured", -44, 119.95, 119.95 + 44.0 / 22050 * 40},
        {"grid 5 ms early: 0.2 BPM at most", 220, 120.0, 119.8},
        {"grid 5 ms late, music faster: 0.2 BPM at most", -220, 121.0, 120.2},
        {"grid 100 ms late: up to 0.5 BPM", -4410, 125.0, 120.5},
        {"grid 100 ms early: down to 0.5 BPM", 4410, 110.0, 119.5},
        {"grid 100 ms early, music faster: the phase wins", 4410, 125.0, 119.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engineState.syncLocked = 1;
        engineState.measuredBPM = c.measured;
        double beat = 50.0;
        const double n = followBeat(beat, 120.0, 22050 * 200 + c.frames);
        EXPECT_NEAR(n, c.tempo, 1e-6);
        EXPECT_DOUBLE_EQ(beat, 50.0) << "no shift once locked";
        EXPECT_NEAR(engineState.targetBPM.load(), c.tempo, 1e-6);
        EXPECT_NEAR(engineState.tempoCorrection.load(), c.frames / 44100.0, 1e-6);
    }
}

// ---------------------------------------------------------------------------------------------
// Following drum audio on the input

// Locked, the tempo moves around the music's to hold the phase; its mean over the last seconds
// is the tempo the grid follows.
constexpr double kMeanSeconds = 5;

struct FollowResult {
    double lockBeats = -1;      // input beats from the start of listening until locked
    double worstErrorMs = 0;    // grid against the input's beats, once locked
    double lateErrorMs = 0;     // the same from 60 beats after the lock on
    double worstStepBPM = 0;    // largest tempo change of one half once locked
    double finalBPM = 0;
    double meanBPM = 0;         // the grid's mean tempo over the last kMeanSeconds
    bool stayedLocked = true;
};

class Follow : public AutoSync {
protected:
    // Plays `src` into the input. Its frame i is heard at master sample i - 512 after the
    // clock it starts at (the block a callback receives is stamped one block before the
    // cycle's clock). The user taps the
    // first ten beats (tapJitter frames early and late in turn) when tapJitter >= 0, otherwise
    // auto-sync listens from the start. Errors count from `settleBeats` beats after the lock.
    FollowResult play(const bvtest::Frames& src, double bpm, int32_t firstBeat, const bvtest::DrumOptions& o,
                      int tapJitter, int settleBeats = 4, const std::vector<std::pair<double, double>>& quiet = {})
    {
        FollowResult r;
        const double seconds = double(bvtest::frameCount(src)) / 44100;
        std::vector<double> beats;  // master samples of the input's beats
        const int32_t base = engineState.lastCycleClock - 512;
        for (int k = 0;; ++k) {
            double f = bvtest::drumBeatFrame(bpm, firstBeat, k, o, seconds);
            if (f >= double(bvtest::frameCount(src))) break;
            beats.push_back(base + f);
        }
        if (tapJitter < 0) engineState.syncMode = 3;
        size_t nextTap = 0, nextCheck = 0;
        double startBeat = tapJitter < 0 ? 0 : 9;  // listening starts with the tenth tap
        double lockedAt = -1;
        double lastBPM = playSegment().bpm;
        int blocksLocked = 0;
        double tempoSum = 0;
        int tempoBlocks = 0;
        for (size_t pos = 0; pos + 512 <= bvtest::frameCount(src); pos += 512) {
            const int32_t s0 = engineState.lastCycleClock - 512;
            while (tapJitter >= 0 && nextTap < 10 && beats[nextTap] < s0 + 512) {
                tapBeat(false, int32_t(beats[nextTap]) + (nextTap % 2 ? tapJitter : -tapJitter));
                ++nextTap;
            }
            const TempoSegment seg = playSegment();
            if (double(pos) >= double(bvtest::frameCount(src)) - kMeanSeconds * 44100) {
                tempoSum += seg.bpm;
                ++tempoBlocks;
            }
            const bool locked = engineState.syncMode == 4 && engineState.syncLocked;
            if (locked && lockedAt < 0) {
                lockedAt = masterBeatOf({bpm, 2646000.0 / bpm, int32_t(beats[0])}, s0);
                r.lockBeats = (s0 - beats[0]) / (2646000.0 / bpm) - startBeat;
            }
            if (lockedAt >= 0 && !locked) r.stayedLocked = false;
            // The aligning tempo reaches the play half up to two halves after the lock; steps
            // count from there.
            if (lockedAt >= 0) {
                if (++blocksLocked > 2 * kBlocksPerHalf && locked)
                    r.worstStepBPM = std::max(r.worstStepBPM, std::fabs(seg.bpm - lastBPM));
                lastBPM = seg.bpm;
            }
            // The grid against each input beat played in this block.
            while (nextCheck < beats.size() && beats[nextCheck] < s0 + 512) {
                const double at = beats[nextCheck];
                bool inQuiet = false;
                for (auto [from, to] : quiet) inQuiet |= at >= from * 44100 - 512 && at < to * 44100;
                if (lockedAt >= 0 && double(nextCheck) > lockedAt + settleBeats && !inQuiet) {
                    double b = masterBeatOf(seg, at);
                    const double ms = std::fabs(b - std::rint(b)) * seg.samplesPerBeat / 44.1;
                    r.worstErrorMs = std::max(r.worstErrorMs, ms);
                    if (double(nextCheck) > lockedAt + 60) r.lateErrorMs = std::max(r.lateErrorMs, ms);
                }
                ++nextCheck;
            }
            cycle(src, pos);
            if (HasFatalFailure()) return r;
        }
        r.finalBPM = playSegment().bpm;
        if (tempoBlocks > 0) r.meanBPM = tempoSum / tempoBlocks;
        return r;
    }
};

TEST_F(Follow, TappedSteadyDrumsLockWithinFifteenBeatsAndTheGridHoldsTheirBeat)
{
    startCard();
    struct Case {
        double bpm;
        double hats;
        int jitter;  // frames each tap strays, early and late in turn
    };
    std::printf("auto-sync from ten taps, 60 s of drums (grid error from 4 and from 60 beats after the lock):\n");
    const Case cases[] = {{110, 0, 0}, {128, 1, 0}, {150, 0, 0}, {174, 1, 0}, {200, 0, 0},
                          {110, 1, 441}, {128, 0, 441}, {150, 1, 441}, {174, 0, 441}, {200, 1, 441}};
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpm << " BPM, taps +-" << c.jitter << " frames");
        resetSync();
        initMasterClock(130.0);
        bvtest::DrumOptions o;
        o.hatLevel = c.hats;
        const int32_t first = 30000;
        bvtest::Frames src = bvtest::drumPatternFrames(60, c.bpm, first, o);
        FollowResult r = play(src, c.bpm, first, o, c.jitter);
        std::printf("  %5.1f BPM, taps +-%4.1f ms: locked after %4.1f beats of listening, grid error %.2f ms, later %.2f ms, "
                    "tempo %.3f (last %.0f s %.3f)\n",
                    c.bpm, c.jitter / 44.1, r.lockBeats, r.worstErrorMs, r.lateErrorMs, r.finalBPM, kMeanSeconds,
                    r.meanBPM);
        EXPECT_GE(r.lockBeats, 0) << "never locked";
        EXPECT_LE(r.lockBeats, 18) << "fifteen beats to learn, the follower at the next half";
        EXPECT_TRUE(r.stayedLocked);
        // Taps off the beat bias the first beat of the run, and with it the period, until the
        // run has grown.
        EXPECT_LT(r.worstErrorMs, c.jitter == 0 ? 5.0 : 12.0);
        EXPECT_LT(r.lateErrorMs, 5.0);
        // The tempo moves around the music's to hold the phase (each peak the detector finds
        // strays a little): on average it is the music's, and at any time within one step of it.
        EXPECT_NEAR(r.meanBPM, c.bpm, 0.07);
        EXPECT_NEAR(r.finalBPM, c.bpm, 0.2);
        EXPECT_LE(r.worstStepBPM, 0.5 + 1e-9);
    }
}

TEST_F(Follow, ListeningFindsTheBeatOfDrumsOffTheGridAndTakesUpTheirPhase)
{
    startCard();
    std::printf("auto-sync from listening, 40 s of drums a third of a beat off the master grid:\n");
    for (double bpm : {110.0, 128.0, 150.0, 174.0}) {
        SCOPED_TRACE(bpm);
        initMasterClock(bpm);
        resetSync();
        bvtest::DrumOptions o;
        // The first kick a third of a beat after master beat 4 (input frame i plays at master
        // sample i - 512).
        const int32_t first = 512 + int32_t(4.333 * 2646000.0 / bpm);
        bvtest::Frames src = bvtest::drumPatternFrames(40, bpm, first, o);
        FollowResult r = play(src, bpm, first, o, -1);
        std::printf("  %5.1f BPM: locked after %4.1f beats, worst grid error %.2f ms\n", bpm, r.lockBeats, r.worstErrorMs);
        EXPECT_GE(r.lockBeats, 0);
        EXPECT_LE(r.lockBeats, 18) << "up to a second for the first beat, then fifteen";
        EXPECT_TRUE(r.stayedLocked);
        EXPECT_LT(r.worstErrorMs, 5.0);
    }
}

TEST_F(Follow, ListeningAtAnotherMasterTempoLocksTheGridOnTheBeatAtOnce)
{
    // Learning leaves the master tempo alone: the lock changes the tempo and the phase at the
    // same half, and the grid must land on the drums' beats at the new tempo.
    startCard();
    std::printf("auto-sync from listening with the master at 130 BPM, 30 s of drums:\n");
    for (double bpm : {110.0, 128.0, 150.0, 174.0}) {
        SCOPED_TRACE(bpm);
        initMasterClock(130.0);
        resetSync();
        bvtest::DrumOptions o;
        bvtest::Frames src = bvtest::drumPatternFrames(30, bpm, 30000, o);
        // The new grid starts with the next half, within two beats of the lock.
        FollowResult r = play(src, bpm, 30000, o, -1, 2);
        std::printf("  %5.1f BPM: locked after %4.1f beats, grid error from two beats after the lock %.2f ms\n", bpm,
                    r.lockBeats, r.worstErrorMs);
        EXPECT_GE(r.lockBeats, 0);
        EXPECT_TRUE(r.stayedLocked);
        EXPECT_LT(r.worstErrorMs, 5.0);
    }
}

TEST_F(Follow, ATwoPercentDriftOverAMinuteIsFollowedWithTheGridOnTheBeat)
{
    startCard();
    struct Case {
        double bpm, endBpm;
        double seconds;
    };
    std::printf("auto-sync from ten taps, drums drifting 2 %%/min (grid error from 4 and from 60 beats after the lock):\n");
    const Case cases[] = {{120.0, 122.4, 70}, {120.0, 117.6, 70}, {150.0, 153.0, 60}, {100.0, 98.0, 60}};
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpm << " -> " << c.endBpm << " BPM");
        resetSync();
        initMasterClock(130.0);
        bvtest::DrumOptions o;
        o.endBpm = c.endBpm;
        o.hatLevel = 1;
        bvtest::Frames src = bvtest::drumPatternFrames(c.seconds, c.bpm, 30000, o);
        FollowResult r = play(src, c.bpm, 30000, o, 0);
        std::printf("  %5.1f -> %5.1f BPM over %.0f s: locked after %4.1f beats, grid error %.2f ms, later %.2f ms, "
                    "tempo %.3f (last %.0f s %.3f)\n",
                    c.bpm, c.endBpm, c.seconds, r.lockBeats, r.worstErrorMs, r.lateErrorMs, r.finalBPM, kMeanSeconds,
                    r.meanBPM);
        EXPECT_GE(r.lockBeats, 0);
        EXPECT_TRUE(r.stayedLocked);
        // The period comes from the last eight beats and the phase error is taken up within
        // seconds, so the grid stays on the drums' beats however far the tempo has moved: the
        // kick's detected peak lies 2.3 ms after its onset, a speeding tempo leaves the grid
        // about a millisecond more behind, and a late peak (the snare on the kick) a moment more.
        EXPECT_LT(r.worstErrorMs, 6.0);
        // The tempo at the end is the music's (linear in time) in the middle of those seconds.
        const double mid = c.seconds - kMeanSeconds / 2, from = 30000.0 / 44100;
        EXPECT_NEAR(r.meanBPM, c.bpm + (c.endBpm - c.bpm) * (mid - from) / (c.seconds - from), 0.07);
        EXPECT_LE(r.worstStepBPM, 0.5 + 1e-9);
    }
}

TEST_F(Follow, DropoutsAndNoiseNeverPullTheTempoFurtherThanTheFollowersLimits)
{
    startCard();
    struct Case {
        const char* what;
        double noise;  // amplitude of white noise mixed in
        std::vector<std::pair<double, double>> dropouts;  // seconds of silence
    };
    const Case cases[] = {
        {"a dropout of half a second", 0, {{20.0, 20.5}}},
        {"two short dropouts", 0, {{15.0, 15.1}, {25.0, 25.05}}},
        {"noise at a third of the kick", 8000, {}},
        {"noise and a dropout", 4000, {{20.0, 21.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        initMasterClock(130.0);
        resetSync();
        bvtest::DrumOptions o;
        bvtest::Frames src = bvtest::drumPatternFrames(35, 128.0, 30000, o);
        if (c.noise > 0) {
            bvtest::Frames n = bvtest::noiseFrames(35, int(c.noise), 11);
            for (size_t i = 0; i < src.size() && i < n.size(); ++i)
                src[i] = int16_t(std::clamp(int(src[i]) + int(n[i]), -32768, 32767));
        }
        for (auto [from, to] : c.dropouts)
            for (size_t i = size_t(from * 44100) * 2; i < size_t(to * 44100) * 2 && i < src.size(); ++i) src[i] = 0;
        FollowResult r = play(src, 128.0, 30000, o, 441, 4, c.dropouts);
        std::printf("  %s: worst grid error %.2f ms, largest step %.3f BPM, tempo %.3f, %s\n", c.what, r.worstErrorMs,
                    r.worstStepBPM, r.finalBPM, r.stayedLocked ? "stayed locked" : "lock given up");
        EXPECT_GE(r.lockBeats, 0);
        EXPECT_LE(r.worstStepBPM, 0.5 + 1e-9);
        EXPECT_NEAR(r.finalBPM, 128.0, 0.5);
        if (c.dropouts.empty()) {
            EXPECT_TRUE(r.stayedLocked);
        }
    }
}

}  // namespace
