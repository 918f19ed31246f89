// MIDI clock output on the virtual MIDI service: 24 clocks on every beat of the master grid at
// several tempos, across tempo changes and a ramp, within 1 ms of the grid's host times; Start
// messages where they belong; the destination list as destinations come and go; the state
// block; and the clock from the real engine thread while the main side edits the list.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/midiclock.h"
#include "engine/records.h"
#include "engine/threads.h"
#include "platform/audio_virtual.h"
#include "platform/midi_virtual.h"
#include "platform/ui/ui.h"
#include "settings/prefs.h"
#include "tests/support/engine_fixture.h"

namespace {

constexpr int64_t kT0 = 5000000000;                               // host time of the first cycle
constexpr int64_t kBlockNs = int64_t(512) * 1000000000 / 44100;   // 11.6 ms
constexpr double kMsPerSample = 1000.0 / 44100;

struct Beat {
    int32_t sample;
};

// A prepared half: its first sample and its grid.
struct HalfGrid {
    int32_t start;
    TempoSegment seg;
};

class MIDIClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::resetEngineWithRing(ring);
        bvtest::resetAudioSlots();
        lastMasterOutputTime = 0;
        setAudioHardware(&hw);
        dev = hw.addDevice({.name = "Out", .outputChannels = {2}, .inputChannels = {}});
        engineState.devices = getMacAudioInfo();
        ASSERT_EQ(assignSlot(0, engineState.devices, kSlotStereo, 0), 0);
        ASSERT_EQ(startSlot(0), 0);
        // The host time line the callbacks will follow: sample S is heard at kT0 + (S - 1024) / 44100 s.
        engineState.lastCycleTime = uint64_t(kT0 - kBlockNs);
        engineState.lastCycleClock = 0;
        t = kT0;

        setMIDIService(&midi);
        while (midi.destinationCount() > 0) midi.removeDestination(midi.destinationAt(0), false);
        midi.clearSent();
        beats.clear();
        grids.clear();
        midiDisabled = 0;
        posted.clear();
        uiSetCommandHandler([this](const UiEvent& e) {
            posted.push_back(e.command);
            return 0;
        });
        initMIDI();
        resetMIDIClock();
    }
    void TearDown() override
    {
        closeMIDI();
        setMIDIService(nullptr);
        uiSetCommandHandler(nullptr);
        bvtest::shutdownAudioLayer();
        hw.unplugDevice(dev);
        dev = 0;
    }

    // A destination enabled as the Audio Settings window would.
    MIDIDestination* enable(const char* manufacturer, const char* model, const char* name)
    {
        midi.addDestination({manufacturer, model, name});
        pollMIDIDestinationChanges();
        MIDIDestination* last = nullptr;
        for (MIDIDestination* d = midiDestinations; d; d = d->next) last = d;
        setMIDIDestinationEnabled(last, true);
        return last;
    }

    // One pass of the engine thread for the half it prepares, then the device plays the half it
    // is in (40 master callbacks). The grid's beats in the prepared half are noted.
    void half()
    {
        engineState.fillHalf.store(uint8_t(engineState.fillHalf ^ 1));
        updateMasterTempo();
        const int h = engineState.fillHalf;
        const TempoSegment seg = engineState.segment[h].load();
        const int32_t start = fillStartOf(h), end = start + kHalfFrames;
        for (int64_t k = int64_t(std::floor(masterBeatOf(seg, start))) - 1;; ++k) {
            int32_t s = masterSampleOf(seg, double(k));
            if (s >= end) break;
            if (s >= start) beats.push_back({s});
        }
        grids.push_back({start, seg});
        sendMIDIClock(&engineState);
        for (int b = 0; b < kBlocksPerHalf; ++b, t += kBlockNs) ASSERT_TRUE(hw.runCycle(dev, t + jitter(b)));
    }
    void halves(int n)
    {
        for (int i = 0; i < n; ++i) half();
    }
    virtual int64_t jitter(int) { return 0; }

    // The callbacks' own time line: 512 frames every kBlockNs.
    static double sampleOfHostTime(uint64_t ns) { return double(int64_t(ns) - kT0) / double(kBlockNs) * 512 + 1024; }

    struct Message {
        double sample;  // where its time stamp falls on the grid's time line
        uint8_t byte;
    };
    std::vector<Message> messages(MIDIEndpointRef only = 0)
    {
        std::vector<Message> m;
        for (const auto& s : midi.sent())
            if (!only || s.destination == only) m.push_back({sampleOfHostTime(s.hostTimeNs), s.bytes[0]});
        return m;
    }

    // The clocks sent are the grid's 24ths of a beat from the first clock on, each half by its own
    // grid: every beat carries 24 clocks, the first on the beat's sample, and each clock lies
    // within 1 ms of its place (the ideal one, not truncated to a sample).
    void expectClocksOnTheGrid(double toleranceMs = 1.0, bool exactFirst = true)
    {
        std::vector<double> clocks;
        for (const Message& m : messages())
            if (m.byte == kMIDITimingClock) clocks.push_back(m.sample);
        ASSERT_GT(clocks.size(), 48u);
        std::vector<double> ideal;
        for (const HalfGrid& g : grids) {
            const double end = g.start + kHalfFrames;
            const double first = std::floor(masterBeatOf(g.seg, g.start) * 24) - 1;
            for (double j = first;; ++j) {
                double at = j / 24 * g.seg.samplesPerBeat + g.seg.originSample;
                int32_t sample = masterSampleOf(g.seg, j / 24);
                if (sample >= end) break;
                if (sample >= g.start && sample >= int32_t(std::lrint(clocks.front()))) ideal.push_back(at);
            }
        }
        // The clocks of the last prepared half may run into the next one.
        while (!ideal.empty() && ideal.back() > clocks.back() + 0.5) ideal.pop_back();
        while (clocks.size() > ideal.size()) clocks.pop_back();
        ASSERT_EQ(clocks.size(), ideal.size());
        int beatsChecked = 0;
        for (size_t i = 0; i < clocks.size(); ++i) {
            ASSERT_NEAR((clocks[i] - ideal[i]) * kMsPerSample, 0, toleranceMs) << "clock " << i << " of " << clocks.size();
            if (i % 24 == 0) {
                if (exactFirst) {
                    // The first clock of a beat is the beat's own sample.
                    bool onBeat = false;
                    for (const Beat& b : beats) onBeat = onBeat || std::fabs(clocks[i] - b.sample) < 0.05;
                    EXPECT_TRUE(onBeat) << "clock " << i << " at " << clocks[i];
                }
                ++beatsChecked;
            }
        }
        EXPECT_GT(beatsChecked, 5);
    }

    VirtualAudioHardware hw;
    VirtualMIDIService midi;
    AudioDeviceID dev = 0;
    int64_t t = 0;
    bvtest::TestRing ring;
    std::vector<Beat> beats;
    std::vector<HalfGrid> grids;
    std::vector<uint32_t> posted;
};

TEST_F(MIDIClock, TwentyFourClocksOnEveryBeatAtSeveralTempos)
{
    // 105 BPM has 25200 samples a beat, a whole multiple of 24: with the grid at 0 a beat falls
    // exactly on a half's first sample every 256 beats (about 315 halves).
    struct Case {
        double bpm;
        int halves;
    } cases[] = {{60, 40}, {90, 40}, {105, 330}, {120, 60}, {128.5, 40}, {140, 40}, {174, 40}, {200, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpm);
        TearDown();
        SetUp();
        initMasterClock(c.bpm);
        enable("Acme", "Synth", "In");
        engineState.midiClockOn = 1;
        halves(c.halves);
        expectClocksOnTheGrid();
        if (c.bpm == 120) {
            // 22050 samples a beat: the clocks of a beat fall 918 or 919 samples apart.
            std::vector<Message> m = messages();
            for (size_t i = 1; i < m.size(); ++i) {
                if (m[i].byte != kMIDITimingClock || m[i - 1].byte != kMIDITimingClock) continue;
                double gap = m[i].sample - m[i - 1].sample;
                EXPECT_TRUE(std::fabs(gap - 918) < 0.05 || std::fabs(gap - 919) < 0.05) << gap;
            }
        }
    }
}

TEST_F(MIDIClock, TempoChangesTakeEffectAtTheNextHalfAndARampKeepsTwentyFourClocksABeat)
{
    initMasterClock(120);
    enable("Acme", "Synth", "In");
    engineState.midiClockOn = 1;
    halves(6);
    setMasterBPM(130);
    const size_t before = beats.size();
    halves(6);
    // The first half prepared after the command is at 130 BPM: its beats are 20353.8 apart.
    ASSERT_GT(beats.size(), before + 2);
    EXPECT_NEAR(beats[before + 1].sample - beats[before].sample, 2646000.0 / 130, 1.0);
    EXPECT_NEAR(beats[before - 1].sample - beats[before - 2].sample, 22050, 1.0);
    startTempoRamp(126, 10);  // 6/21 BPM per half
    halves(30);
    EXPECT_NEAR(engineState.segment[engineState.fillHalf].load().bpm, 126, 0.001);
    expectClocksOnTheGrid();
}

class JitteryMIDIClock : public MIDIClock {
protected:
    // Callbacks up to 0.4 ms early or late, as a real device delivers them.
    int64_t jitter(int b) override { return int64_t((b * 7919) % 9 - 4) * 100000; }
};

TEST_F(JitteryMIDIClock, ClocksStayWithinAMillisecondOfTheGridWhenCallbacksJitter)
{
    initMasterClock(127);
    enable("Acme", "Synth", "In");
    engineState.midiClockOn = 1;
    halves(40);
    expectClocksOnTheGrid(1.0, false);
}

TEST_F(MIDIClock, StartComesHalfAClockBeforeTheFirstBeatAndAgainOnTheTenth)
{
    initMasterClock(120);
    enable("Acme", "Synth", "In");
    engineState.midiClockOn = 1;
    halves(12);
    std::vector<Message> m = messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].byte, kMIDIStart) << "the first message after switching on";
    EXPECT_EQ(m[1].byte, kMIDITimingClock);
    EXPECT_NEAR(m[1].sample - m[0].sample, 918 / 2, 1.0);
    std::vector<double> clocks, starts;
    for (const Message& x : m) (x.byte == kMIDIStart ? starts : clocks).push_back(x.sample);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NEAR(clocks[9 * 24] - starts[1], 918 / 2, 1.0) << "the second Start precedes the tenth beat";

    // Off and on again: the clock goes on without a Start of its own.
    engineState.midiClockOn = 0;
    midi.clearSent();
    halves(2);
    EXPECT_TRUE(midi.sent().empty());
    engineState.midiClockOn = 1;
    halves(6);
    for (const Message& x : messages()) EXPECT_NE(x.byte, kMIDIStart);

    // The user's sync request: a Start on the next beat, the count goes on.
    midi.clearSent();
    const int32_t countBefore = midiClockPosition().beatCount;
    engineState.midiStartRequest = 1;
    halves(2);
    m = messages();
    ASSERT_FALSE(m.empty());
    size_t firstStart = 0;
    while (firstStart < m.size() && m[firstStart].byte != kMIDIStart) ++firstStart;
    ASSERT_LT(firstStart, m.size());
    ASSERT_LT(firstStart + 1, m.size());
    EXPECT_GT(midiClockPosition().beatCount, countBefore);

    // A shifted grid (the BPM pane's auto-sync): restart, Start on the next beat, count from it.
    midi.clearSent();
    engineState.midiResync = 1;
    halves(12);
    starts.clear();
    clocks.clear();
    for (const Message& x : messages()) (x.byte == kMIDIStart ? starts : clocks).push_back(x.sample);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_LT(starts[0], clocks[0]);
}

TEST_F(MIDIClock, WithoutAnEnabledDestinationNothingIsBuiltOrAdvanced)
{
    initMasterClock(120);
    midi.addDestination({"Acme", "Synth", "In"});
    pollMIDIDestinationChanges();
    engineState.midiClockOn = 1;
    halves(1);  // the first run still asks for the resynchronisation
    const MIDIClockPosition before = midiClockPosition();
    halves(5);
    const MIDIClockPosition after = midiClockPosition();
    EXPECT_EQ(midi.sendCalls(), 0);
    EXPECT_EQ(after.tick, before.tick);
    EXPECT_EQ(after.nextClock, before.nextClock);
    EXPECT_EQ(after.beatCount, before.beatCount);
    EXPECT_EQ(before.firstSend, 0);
    // Enabled now: it starts with a Start, on a beat.
    setMIDIDestinationEnabled(midiDestinations, true);
    halves(2);
    ASSERT_FALSE(midi.sent().empty());
    EXPECT_EQ(midi.sent()[0].bytes[0], kMIDIStart);
}

TEST_F(MIDIClock, ABeatWhoseClocksCrossAHalfContinuesWhereItStopped)
{
    initMasterClock(120);
    enable("Acme", "Synth", "In");
    engineState.midiClockOn = 1;
    bool sawContinuation = false;
    for (int i = 0; i < 8; ++i) {
        half();
        MIDIClockPosition p = midiClockPosition();
        if (p.tick != 0) {
            sawContinuation = true;
            // The device has entered the half just prepared: its end is where the beat broke off.
            const int32_t end = fillStartOf(engineState.fillHalf) + kHalfFrames;
            EXPECT_GE(p.nextClock, end);
            EXPECT_LT(p.nextClock, end + 919);
        }
    }
    EXPECT_TRUE(sawContinuation);
    expectClocksOnTheGrid();
}

TEST_F(MIDIClock, ClockRunningBackwardsRestartsItWithAStart)
{
    initMasterClock(120);
    enable("Acme", "Synth", "In");
    engineState.midiClockOn = 1;
    halves(14);
    midi.clearSent();
    // The time line moves back (as when the first deck starts and rebases it).
    rebaseSampleClock(0, 0);
    engineState.lastCycleTime = uint64_t(t - kBlockNs);
    engineState.lastCycleClock = 0;
    halves(2);
    std::vector<VirtualMIDIService::Sent> s = midi.sent();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].bytes[0], kMIDIStart);
}

TEST_F(MIDIClock, DestinationsAreNamedListedAndFollowTheirClients)
{
    EXPECT_EQ(midi.clientName(), "Brevolta");
    EXPECT_EQ(midi.portName(), "Output port");
    midi.addDestination({"Roland", "UM-ONE", "Port 1"}, false);
    midi.addDestination({"Roland", "UM-ONE", "Port 2"}, false);
    midi.addDestination({"", "", "", true}, false);  // its properties cannot be read
    MIDIDestination* list = listMIDIDestinations(0);
    std::vector<std::string> names;
    for (MIDIDestination* d = list; d; d = d->next) names.push_back(d->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Roland UM-ONE Port 1", "Roland UM-ONE Port 2", "  "}));
    EXPECT_EQ(list->next->index, 1);
    freeMIDIDestinations(list);
    list = listMIDIDestinations(1);  // the survey's model list: one entry per model
    names.clear();
    for (MIDIDestination* d = list; d; d = d->next) names.push_back(d->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Roland UM-ONE ", "  "}));
    freeMIDIDestinations(list);
    // A name longer than 255 characters is cut there.
    MIDIEndpointRef longOne = midi.addDestination({std::string(200, 'm'), std::string(200, 'n'), "x"}, false);
    list = listMIDIDestinations(0);
    MIDIDestination* last = list;
    while (last->next) last = last->next;
    EXPECT_EQ(std::strlen(last->name), 255u);
    freeMIDIDestinations(list);
    midi.removeDestination(longOne, false);

    // The list follows the service's announcements on the main side: 'mdlc' is delivered.
    posted.clear();
    midi.announce();
    pollMIDIDestinationChanges();
    ASSERT_NE(midiDestinations, nullptr);
    EXPECT_EQ(posted, std::vector<uint32_t>{fourCC("mdlc")});
    setMIDIDestinationEnabled(midiDestinations->next, true);  // Port 2
    midiDestinations->editEnabled = 1;
    // A new client appears: flags stay with their names.
    MIDIEndpointRef synth = midi.addDestination({"Acme", "Synth", "In"});
    pollMIDIDestinationChanges();
    std::vector<std::pair<std::string, int>> flags;
    for (MIDIDestination* d = midiDestinations; d; d = d->next) flags.push_back({d->name, d->enabled * 10 + d->editEnabled});
    EXPECT_EQ(flags, (std::vector<std::pair<std::string, int>>{{"Roland UM-ONE Port 1", 1}, {"Roland UM-ONE Port 2", 10}, {"  ", 0}, {"Acme Synth In", 0}}));
    // It vanishes again with its client.
    setMIDIDestinationEnabled(midiDestinations->next->next->next, true);
    midi.removeDestination(synth);
    EXPECT_NE(midiDestinations->next->next->next, nullptr) << "nothing changes before the main side looks";
    pollMIDIDestinationChanges();
    int count = 0;
    for (MIDIDestination* d = midiDestinations; d; d = d->next) ++count;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(posted.size(), 3u);
    // Only enabled destinations get the clock.
    initMasterClock(120);
    engineState.midiClockOn = 1;
    halves(2);
    for (const auto& s : midi.sent()) EXPECT_EQ(s.destination, midiDestinations->next->endpoint);
    EXPECT_FALSE(midi.sent().empty());
    // Edits apply together.
    beginMIDIDestinationEdits();
    EXPECT_EQ(midiDestinations->next->editEnabled, 1);
    midiDestinations->editEnabled = 1;
    midiDestinations->next->editEnabled = 0;
    applyMIDIDestinationEdits();
    EXPECT_EQ(savedMIDIDestinationNames(), std::vector<std::string>{"Roland UM-ONE Port 1"});
}

TEST_F(MIDIClock, StateBlockEnablesTheFirstDestinationOfEachSavedName)
{
    midi.addDestination({"Twin", "Box", "Out"});
    midi.addDestination({"Twin", "Box", "Out"});
    midi.addDestination({"Acme", "Synth", "In"});
    pollMIDIDestinationChanges();
    MIDIBlock b;
    b.names = {"Twin Box Out", "Gone Device Port"};
    applyMIDIBlock(b);
    std::vector<int> enabled;
    for (MIDIDestination* d = midiDestinations; d; d = d->next) enabled.push_back(d->enabled);
    EXPECT_EQ(enabled, (std::vector<int>{1, 0, 0}));
    ByteWriter w;
    saveMIDIState(w);
    ByteReader r(w.data());
    MIDIBlock back;
    ASSERT_TRUE(readMIDIBlock(r, back));
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(back.names, std::vector<std::string>{"Twin Box Out"}) << "a name without a destination is dropped";
    ByteReader cut(w.data().data(), 6);
    MIDIBlock partial;
    EXPECT_FALSE(readMIDIBlock(cut, partial));

    // With MIDI switched off in the preferences nothing is opened, the commands are greyed and
    // the saved names are written back as they were.
    closeMIDI();
    midiDisabled = 1;
    initMIDI();
    EXPECT_FALSE(midi.clientExists());
    EXPECT_EQ(midiInitialized, 0);
    b.names = {"Twin Box Out", "Gone Device Port"};
    applyMIDIBlock(b);
    EXPECT_EQ(savedMIDIDestinationNames(), b.names);
    midiDisabled = 0;
    initMIDI();  // switched on again: the names find their destinations
    EXPECT_EQ(savedMIDIDestinationNames(), std::vector<std::string>{"Twin Box Out"});
}

// The engine thread sends the clock of each half while the main side changes the list and the
// flags (run under ThreadSanitizer by ./test).
TEST_F(MIDIClock, TheEngineThreadSendsWhileTheListChanges)
{
    stopAllSlots();  // no device: the engine runs the clock free, a half every 464 ms
    ASSERT_FALSE(anySlotRunning());
    initMasterClock(240);
    MIDIDestination* d = enable("Acme", "Synth", "In");
    (void)d;
    engineState.midiClockOn = 1;
    engineState.lastCycleTime = 0;
    pthread_t engine;
    ASSERT_EQ(pthread_create(&engine, nullptr, engineMain, &engineState), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1600);
    int round = 0;
    while (std::chrono::steady_clock::now() < until) {
        MIDIEndpointRef e = midi.addDestination({"Temp", "Box", std::to_string(round++)});
        pollMIDIDestinationChanges();
        for (MIDIDestination* x = midiDestinations; x; x = x->next) setMIDIDestinationEnabled(x, (round + x->index) % 2 == 0 || x->index == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        midi.removeDestination(e);
        pollMIDIDestinationChanges();
    }
    engineState.quitEngine = 1;
    pthread_join(engine, nullptr);
    int clocks = 0;
    for (const auto& s : midi.sent())
        if (s.bytes[0] == kMIDITimingClock && s.destination == midiDestinations->endpoint) ++clocks;
    // About 1.4 s of free-running halves at 240 BPM (96 clocks a second) reached the first one.
    EXPECT_GT(clocks, 60);
}

}  // namespace
