// The engine thread's work: deck starts within a playing half, normal fills, source ends, the
// click track, the free-running clock without a device, and whole runs on the virtual device
// with the engine thread and device callbacks on their own threads.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/threads.h"
#include "library/song.h"
#include "platform/audio_virtual.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int64_t kBlockNs = int64_t(512) * 1000000000 / 44100;

// A raw 16-bit stereo track: left a constant level, right a one-sample click on every beat.
struct Track {
    Song song{};
    std::string path;
};

void writeTrack(Track& t, const std::string& path, float bpm, int32_t frames, int16_t level = 8000) {
    bvtest::Frames pcm(size_t(frames) * 2, 0);
    double spb = 2646000.0 / bpm;
    for (int32_t k = 0; k < frames; k++) pcm[2 * k] = level;
    for (int b = 0;; b++) {
        int32_t at = int32_t(std::lrint(b * spb));
        if (at >= frames) break;
        pcm[2 * at + 1] = 20000;
    }
    t.path = path;
    bvtest::writeRawTrack(path, pcm, t.song, bpm);
}

class EngineThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
        initEngine();
        initEngineBuffers();
        bvtest::resetAudioSlots();
        lastMasterOutputTime = 0;
        setAudioHardware(&hw);
        resetClick(home.path().c_str());  // no click.raw there: the synthesised click
        uiSetCommandHandler([](const UiEvent&) { return 0; });
    }
    void TearDown() override {
        stopEngine();
        bvtest::shutdownAudioLayer();
        bvtest::releaseDecks();
        bvtest::runEventLoopBriefly();  // delivers what was posted, so that nothing is left for the next test
        uiSetCommandHandler(nullptr);
    }

    std::string file(const char* name) { return (home.path() / name).string(); }
    void startEngine() {
        engineState.quitEngine = 0;
        ASSERT_EQ(pthread_create(&engine, nullptr, engineMain, &engineState), 0);
        running = true;
    }
    void stopEngine() {
        if (!running) return;
        engineState.quitEngine = 1;
        pthread_join(engine, nullptr);
        running = false;
    }
    AudioStream* stream(const char* name) { return bvtest::outputStream(name); }
    // Cues a track on a deck and makes the engine start it (as startDeck does, without its wait).
    void cue(int d, Track& t, int32_t anchorBeat) {
        Deck& deck = deckRecords[d];
        deck.song = &t.song;
        deck.anchorBeat = anchorBeat;
        ASSERT_EQ(openDeckFile(&deck), 0);
        initResampler(&deck);
    }

    // A four-channel device "Out" with decks 0 and 1 on its two stereo pairs, both slots started.
    AudioDeviceID twoDeckDevice() {
        AudioDeviceID dev = hw.addDevice({.name = "Out", .outputChannels = {4}, .inputChannels = {}});
        engineState.devices = getMacAudioInfo();
        EXPECT_EQ(assignSlot(0, stream("Out"), kSlotStereo, 0), 0);
        EXPECT_EQ(assignSlot(1, stream("Out"), kSlotStereo, 2), 0);
        EXPECT_EQ(startSlot(0), 0);
        EXPECT_EQ(startSlot(1), 0);
        return dev;
    }
    // Asks the engine thread to start a cued deck and waits (up to 3 s) until it has.
    void requestStart(int d) {
        engineState.startRequest = int16_t(d + 1);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (engineState.startRequest != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(engineState.startRequest, 0) << "deck " << d << " started";
    }

    // A device thread that runs the virtual device's callbacks in real time and keeps what it
    // played, with the sample clock at each buffer.
    struct DeviceThread {
        struct Buffer {
            int32_t clock;
            std::vector<float> data;
        };
        DeviceThread(VirtualAudioHardware& hw, AudioDeviceID dev)
            : thread([this, &hw, dev] {
                  auto next = std::chrono::steady_clock::now();
                  int64_t t = 0;
                  while (!quit) {
                      next += std::chrono::nanoseconds(kBlockNs);
                      std::this_thread::sleep_until(next);
                      t += kBlockNs;
                      int32_t clock = engineState.sampleClock;  // only this thread advances it
                      std::vector<std::vector<float>> out;
                      if (hw.runCycle(dev, t, &out)) buffers.push_back({clock, std::move(out[0])});
                  }
              }) {}
        ~DeviceThread() { stop(); }
        void stop() {
            quit = true;
            if (thread.joinable()) thread.join();
        }
        std::vector<Buffer> buffers;  // read after stop()
        std::atomic<bool> quit{false};
        std::thread thread;
    };

    bvtest::TempHome home;
    VirtualAudioHardware hw;
    pthread_t engine{};
    bool running = false;
};

TEST_F(EngineThreads, AStartInBlock10SoundsFromTheNextBlockAsIfPlayingSinceItsStartBeat) {
    AudioDeviceID dev = hw.addDevice({.name = "Out", .outputChannels = {2}});
    engineState.devices = getMacAudioInfo();
    ASSERT_EQ(assignSlot(0, stream("Out"), kSlotStereo, 0), 0);
    ASSERT_EQ(startSlot(0), 0);
    initMasterClock(120.0);
    Track t;
    writeTrack(t, file("t.raw"), 120.0f, 441000);
    cue(0, t, 0);  // track sample 0 on master sample 0
    // The device plays block 10 of half 0, which started at fs; beat 5 (master 110250) lies
    // 100 frames into block 11.
    const int32_t fs = 110250 - 11 * 512 - 100;
    engineState.playHalf = 0;
    engineState.fillHalf = 1;
    engineState.playBlock = 10;
    engineState.sampleClock = fs + 10 * 512;
    engineState.startRequest = 1;

    serviceStartRequest(&engineState, 0);
    EXPECT_EQ(engineState.startRequest, 0);
    EXPECT_EQ(deckRecords[0].producing, 1);
    EXPECT_EQ(engineState.settleHalves, 2);

    std::vector<std::vector<float>> out;
    ASSERT_TRUE(hw.runCycle(dev, 50 * kBlockNs, &out));
    int peak = -1;
    float peakValue = 0;
    for (int k = 0; k < 512; k++) {
        EXPECT_NEAR(out[0][2 * k], 8000.0f / 32768.0f, 0.002f) << "frame " << k;
        if (out[0][2 * k + 1] > peakValue) peakValue = out[0][2 * k + 1], peak = k;
    }
    EXPECT_NEAR(peak, 100, 1) << "the click of beat 5 plays on master beat 5";
    EXPECT_GT(peakValue, 0.4f);
}

TEST_F(EngineThreads, ATrackWhoseStartBeatLiesAheadEntersOnIt) {
    initMasterClock(120.0);
    Track t;
    writeTrack(t, file("t.raw"), 120.0f, 441000);
    cue(0, t, 4);  // sample 0 plays at master beat 4 = 88200
    engineState.playHalf = 0;
    engineState.fillHalf = 1;
    engineState.playBlock = 0;
    engineState.sampleClock = 88200 - 1000;  // the play half started 1000 frames before the entry
    engineState.startRequest = 1;
    serviceStartRequest(&engineState, 0);
    ASSERT_EQ(deckRecords[0].producing, 1);
    for (int k : {0, 500, 998}) EXPECT_EQ(*ringLeftCell(0, 0, 0, k), 0) << k;
    EXPECT_NEAR(*ringLeftCell(0, 0, 2, 0), 8000, 10) << "playing from frame 1000 on";
}

TEST_F(EngineThreads, AStartClearsWhatTheLastRunLeftInTheHalfBeforeTheEntry) {
    initMasterClock(120.0);
    Track t;
    writeTrack(t, file("t.raw"), 120.0f, 441000);
    // The deck's last run left sound in the play half, and it re-enters at master beat 4, 1000
    // frames into the half, or after the half.
    for (int32_t entryFrame : {1000, kHalfFrames + 500}) {
        SCOPED_TRACE(entryFrame);
        cue(0, t, 4);
        for (int k = 0; k < kHalfFrames; k++) *ringLeftCell(0, 0, k / 512, k % 512) = 1234;
        engineState.playHalf = 0;
        engineState.fillHalf = 1;
        engineState.playBlock = 0;
        engineState.sampleClock = 88200 - entryFrame;
        engineState.startRequest = 1;
        serviceStartRequest(&engineState, 0);
        ASSERT_EQ(deckRecords[0].producing, 1);
        int leftover = 0;
        for (int k = 0; k < std::min(entryFrame, kHalfFrames); k++) leftover += *ringLeftCell(0, 0, k / 512, k % 512) != 0;
        EXPECT_EQ(leftover, 0);
        deckRecords[0].producing = 0;
        closeDeckFile(&deckRecords[0]);
        freeResampler(&deckRecords[0]);
    }
}

TEST_F(EngineThreads, ASourceThatEndsMidHalfIsSilentFromThereOn) {
    initMasterClock(120.0);
    Track t;
    writeTrack(t, file("short.raw"), 120.0f, 30000);
    cue(0, t, 0);
    engineState.playHalf = 0;
    engineState.fillHalf = 1;
    engineState.sampleClock = 0;
    engineState.startRequest = 1;
    serviceStartRequest(&engineState, 1);  // half 0 from its start, then half 1 (20480 ...)
    ASSERT_EQ(deckRecords[0].producing, 1);
    EXPECT_EQ(deckRecords[0].endStatus, kEndSourceRanOut);
    // The source ends 30000 - 20480 = 9520 frames into half 1 (give or take the filter's reach).
    int lastSound = -1;
    for (int k = 0; k < kHalfFrames; k++)
        if (*ringLeftCell(1, 0, k / 512, k % 512) != 0) lastSound = k;
    EXPECT_NEAR(lastSound, 9520, 8);
    // The next pass sees the status: no more production, and the engine zeroes the region.
    fillDeck(&engineState, 0, 0);
    EXPECT_EQ(deckRecords[0].producing, 0);
}

TEST_F(EngineThreads, ClicksFallOnTheMasterBeats) {
    struct Case {
        bool file;
        double phase;
    } cases[] = {{false, 0.0}, {false, 1.25}, {true, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file ? "file" : "synthesised") + " click, phase " + std::to_string(c.phase));
        bvtest::TempDir dir;
        const int clickLen = 600;
        if (c.file) {
            std::vector<uint8_t> raw(clickLen * 4);
            for (int i = 0; i < clickLen; i++) {  // left +1000, right -1000, little-endian
                raw[4 * i] = 0xE8, raw[4 * i + 1] = 0x03;
                raw[4 * i + 2] = 0x18, raw[4 * i + 3] = 0xFC;
            }
            FILE* f = std::fopen((dir.path() / "click.raw").c_str(), "wb");
            std::fwrite(raw.data(), 1, raw.size(), f);
            std::fclose(f);
        }
        resetClick(dir.path().c_str());
        initMasterClock(130.0);
        engineState.clickOn = 1;
        engineState.clickPhase = c.phase;
        engineState.playHalf = 0;
        engineState.fillHalf = 1;
        engineState.playBlock = 0;
        engineState.sampleClock = 1000000;
        renderClick(&engineState);
        EXPECT_EQ(clickFrames, c.file ? clickLen : kSynthClickFrames);
        const int32_t fs = fillStartOf(1);
        const TempoSegment seg = engineState.segment[1].load();
        const double frac = c.phase - std::floor(c.phase);
        const int shift = c.file ? 1300 : 0;
        int clicks = 0;
        for (int k = 0; k < kHalfFrames; k++) {
            int16_t l = *ringLeftCell(1, kClickSlot, k / 512, k % 512);
            int16_t r = *ringRightCell(1, kClickSlot, k / 512, k % 512);
            // Where the click of the beat at or just before this frame starts.
            double b0 = std::floor(masterBeatOf(seg, fs + k + shift - frac * seg.samplesPerBeat));
            int32_t into = -1;
            for (double beat : {b0 + 1, b0}) {
                int32_t start = int32_t(frac * seg.samplesPerBeat + masterSampleOf(seg, beat)) - fs - shift;
                if (k >= start) {
                    into = k - start;
                    break;
                }
            }
            bool inClick = into >= 0 && into < clickFrames;
            if (!inClick) {
                ASSERT_EQ(l, 0) << "frame " << k;
                continue;
            }
            if (into == 0) clicks++;
            if (c.file) {
                ASSERT_EQ(l, 1000);
                ASSERT_EQ(r, -1000);
            } else {
                ASSERT_EQ(l, ((fs + k) & 64) ? 0x4444 : 0) << "frame " << k;
                ASSERT_EQ(r, l);
            }
        }
        EXPECT_GE(clicks, 1);
    }
    resetClick();
}

TEST_F(EngineThreads, WithoutADeviceTheClockRunsFreeAndNoStartIsServiced) {
    hw.addDevice({.name = "Broken", .outputChannels = {2}, .failStart = true});
    engineState.startRequest = 1;  // a deck waiting for the engine
    auto t0 = std::chrono::steady_clock::now();
    startEngine();
    std::this_thread::sleep_for(std::chrono::milliseconds(1250));
    int32_t clock = engineState.sampleClock;
    int32_t fillStart = engineState.fillStartSample;
    stopEngine();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(clock % kHalfFrames, 0) << "whole halves of 20480 frames";
    EXPECT_GE(clock, 2 * kHalfFrames);
    EXPECT_LE(double(clock), seconds * 44100 + 1);
    EXPECT_EQ(engineState.cycleCount >> 8, clock / kHalfFrames);
    EXPECT_EQ(engineState.lastCycleClock, clock);
    EXPECT_GT(fillStart, 0) << "the beat grid is updated every half";
    EXPECT_EQ(engineState.startRequest, 1) << "a start waits until a device runs";
}

// The engine thread and a device thread that runs the callbacks in real time; two decks at
// different tempos on one device. Every click must land on a master beat.
TEST_F(EngineThreads, DecksAtDifferentTemposClickOnTheMasterBeats) {
    AudioDeviceID dev = twoDeckDevice();
    ASSERT_FALSE(HasFailure()) << "the device and its slots are set up";
    setMasterBPM(126.0);
    initMasterClock(126.0);
    Track a, b;
    writeTrack(a, file("a.raw"), 120.0f, 44100 * 20, 0);
    writeTrack(b, file("b.raw"), 132.0f, 44100 * 20, 0);

    DeviceThread device(hw, dev);
    // Deck 1 is cued while the engine thread already plays deck 0.
    cue(0, a, 0);
    startEngine();
    requestStart(0);
    cue(1, b, 0);
    requestStart(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    device.stop();
    stopEngine();

    // A buffer played while sampleClock was C holds master samples C + 512 ...
    const TempoSegment seg = engineState.segment[engineState.playHalf].load();
    int checked[2] = {};
    for (const DeviceThread::Buffer& buf : device.buffers)
        for (int k = 0; k < 512; k++)
            for (int d = 0; d < 2; d++) {
                float v = buf.data[4 * k + 2 * d + 1];
                if (v < 0.3f) continue;
                float before = k > 0 ? buf.data[4 * (k - 1) + 2 * d + 1] : 0, after = k < 511 ? buf.data[4 * (k + 1) + 2 * d + 1] : 0;
                if (v < before || v <= after) continue;
                int32_t sample = buf.clock + 512 + k;
                double beat = masterBeatOf(seg, sample);
                EXPECT_NEAR(sample, masterSampleOf(seg, std::round(beat)), 1.0) << "deck " << d;
                checked[d]++;
            }
    // About 2.5 s at 126 BPM: 5 beats, one more or less at the edges.
    EXPECT_GE(checked[0], 4);
    EXPECT_GE(checked[1], 4);
}

// The main side cues, reloads and ejects a deck while the engine thread plays another one: the
// engine leaves the idle deck alone until it is asked to start it.
TEST_F(EngineThreads, ADeckCuedWhileTheEngineRunsIsLeftAloneUntilItStarts) {
    AudioDeviceID dev = twoDeckDevice();
    ASSERT_FALSE(HasFailure()) << "the device and its slots are set up";
    initMasterClock(120.0);
    Track a, b, c;
    writeTrack(a, file("a.raw"), 120.0f, 44100 * 20);
    writeTrack(b, file("b.raw"), 124.0f, 44100 * 20);
    writeTrack(c, file("c.raw"), 118.0f, 44100 * 20);

    DeviceThread device(hw, dev);
    cue(0, a, 0);
    startEngine();
    requestStart(0);
    Deck& idle = deckRecords[1];
    const uint16_t cycles = engineState.cycleCount;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until || uint16_t(engineState.cycleCount - cycles) < 0x300) {
        Track& t = rounds % 2 ? c : b;
        cue(1, t, rounds % 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        closeDeckFile(&idle);
        freeResampler(&idle);
        setDeckSong(1, nullptr);
        ++rounds;
    }
    EXPECT_EQ(idle.sourcePos, 0) << "the per-half update never measured the idle deck";
    EXPECT_EQ(idle.phaseNudge, 0.0f);
    EXPECT_EQ(idle.producing, 0);
    EXPECT_EQ(deckRecords[0].producing, 1);

    cue(1, b, 0);
    requestStart(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(idle.producing, 1);
    EXPECT_GT(idle.sourcePos, 0) << "once producing, the deck is measured every half";
    device.stop();
    stopEngine();
}

// Stopping and moving a deck on the main thread while the engine thread renders it: the device
// falls silent for the deck at once, and a move re-enters it.
TEST_F(EngineThreads, AStopOrMoveWhileTheEngineRendersTheDeck) {
    AudioDeviceID dev = twoDeckDevice();
    ASSERT_FALSE(HasFailure()) << "the device and its slots are set up";
    initMasterClock(120.0);
    Track a;
    writeTrack(a, file("a.raw"), 120.0f, 44100 * 20);
    DeviceThread device(hw, dev);
    cue(0, a, 0);
    startEngine();
    requestStart(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    moveDeck(0, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(deckRecords[0].producing, 1) << "the move restarted the deck";
    silenceDeck(0);
    EXPECT_EQ(deckRecords[0].producing, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    device.stop();
    stopEngine();
    // Deck 0's channels (left: a constant level while it plays) are silent after the stop.
    size_t quiet = 0, total = 0;
    for (auto it = device.buffers.rbegin(); it != device.buffers.rend() && total < 4; ++it, ++total) {
        bool silent = true;
        for (int k = 0; k < 512; k++) silent = silent && it->data[4 * k] == 0.0f;
        quiet += silent;
    }
    EXPECT_EQ(quiet, total) << "the last buffers after the stop";
    EXPECT_GT(total, 0u);
}

TEST_F(EngineThreads, CooperativeThreadsStartInOrderAndTheOverviewGoesFirstWhileScrolling) {
    static std::vector<int> order;
    order.clear();
    void (*saved[kCoopThreadCount])();
    std::copy(std::begin(coopThreadEntries), std::end(coopThreadEntries), saved);
    coopThreadEntries[0] = [] { order.push_back(0); for (;;) fiberYield(); };
    coopThreadEntries[1] = [] { order.push_back(1); };  // a body that ends
    coopThreadEntries[2] = [] { order.push_back(2); for (;;) fiberYield(); };
    coopThreadEntries[3] = nullptr;                    // an entry not installed is not started
    launchCoopThreads();
    for (int i = 0; i < 4; i++) fiberYield();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(coopThreadIDs[3], kNoFiber);
    FiberID overview = coopThreadIDs[2];
    EXPECT_EQ(coopScheduler({coopThreadIDs[0], kMainFiber}), kMainFiber) << "not scrolling: the suggestion";
    overviewDisplayState = [] { return 2; };
    EXPECT_EQ(coopScheduler({coopThreadIDs[0], kMainFiber}), overview);
    EXPECT_EQ(coopScheduler({overview, kMainFiber}), kMainFiber) << "the overview does not follow itself";
    // Once in each round: the threads after it, and then the main thread, get their turn.
    EXPECT_EQ(coopScheduler({kMainFiber, coopThreadIDs[0]}), overview);
    EXPECT_EQ(coopScheduler({overview, coopThreadIDs[0]}), coopThreadIDs[0]);
    EXPECT_EQ(coopScheduler({coopThreadIDs[0], kMainFiber}), kMainFiber);
    overviewDisplayState = nullptr;
    stopCoopThreads();
    EXPECT_FALSE(fiberIsAlive(coopThreadIDs[0]));
    EXPECT_FALSE(fiberIsAlive(overview));
    fiberSetScheduler(nullptr);
    std::copy(std::begin(saved), std::end(saved), coopThreadEntries);
}

TEST_F(EngineThreads, StatusPassRunsTheInstalledHousekeepingAndTheFrontPane) {
    static std::vector<std::string> calls;
    calls.clear();
    StatusHooks saved = statusHooks;
    statusHooks.updateMainWindow = [] { calls.push_back("main"); };
    statusHooks.updateRecordWindow = [] { calls.push_back("record"); };
    statusHooks.frontPane = [] { return 3; };
    statusHooks.refreshPane[3] = [] { calls.push_back("mixer"); };
    statusHooks.refreshPane[1] = [] { calls.push_back("songs"); };
    statusPass();
    statusHooks = saved;
    EXPECT_EQ(calls, (std::vector<std::string>{"main", "record", "mixer"}));
}

TEST_F(EngineThreads, WithoutLogindThePowerThreadSaysSoAndEnds) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brevolta-test-bus", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(powerMain(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "IORegisterForSystemPower failed\n");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(EngineThreads, SleepStopsEverySlotAndWakeRebuildsThem) {
    AudioDeviceID dev = hw.addDevice({.name = "Out", .outputChannels = {2}});
    testing::internal::CaptureStderr();
    initMacAudio();
    ASSERT_TRUE(hw.isRunning(dev));
    systemWillSleep();
    EXPECT_FALSE(hw.isRunning(dev));
    EXPECT_FALSE(anySlotRunning());
    systemDidWake();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hw.isRunning(dev)) << "the clock's output runs again";
}

}  // namespace
