// The audio device layer on the virtual backend: enumeration, slot assignment, starting and
// stopping devices, rescans, the state block and the output callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/midiclock.h"
#include "engine/mixer.h"
#include "engine/recorder.h"
#include "engine/records.h"
#include "platform/audio_virtual.h"
#include "platform/midi_virtual.h"
#include "settings/prefs.h"
#include "platform/ui/ui.h"
#include "tests/support/engine_fixture.h"

// Allocation counter for the callback test: this program's malloc family forwards to glibc's and
// counts the calls made on a thread while it is marked. (Sanitizer builds keep their own.)
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define BV_COUNT_ALLOCATIONS 0
#else
// With 1, the replacement allocators below are compiled and the three allocation tests run their
// bodies; with 0, those tests are skipped and the sanitizer runtime keeps malloc to itself.
#define BV_COUNT_ALLOCATIONS 1
extern "C" {
// The replacements must end in these glibc entry points: calling malloc from inside malloc would
// recurse. The memory still comes from glibc's heap, so free needs no replacement.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}
namespace {
// Per thread, so allocations made meanwhile by other threads are not charged to the callback. The
// counter itself is a plain int, which holds as long as one thread at a time is marked.
thread_local bool countAllocations = false;
int allocationsCounted = 0;
}  // namespace
extern "C" {
// Defining malloc here replaces it for the whole program. Allocations through operator new are
// counted as well, because the standard library's operator new calls malloc.
void* malloc(size_t n) {
    if (countAllocations) ++allocationsCounted;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    if (countAllocations) ++allocationsCounted;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    if (countAllocations) ++allocationsCounted;
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t align, size_t n) {
    if (countAllocations) ++allocationsCounted;
    return __libc_memalign(align, n);
}
// Unlike the functions above, this one reports failure through its return value, so a null result
// has to be turned into ENOMEM here.
int posix_memalign(void** out, size_t align, size_t n) {
    if (countAllocations) ++allocationsCounted;
    *out = __libc_memalign(align, n);
    return *out ? 0 : ENOMEM;
}
}
#endif

namespace {

constexpr int64_t kMs = 1000000;
// Comes to 11609977 ns, the fraction dropped. The widening to int64_t comes first because 512 *
// 1000000000 does not fit in 32 bits.
constexpr int64_t kBlockNs = int64_t(512) * 1000000000 / 44100;  // 11.6 ms

class AudioLayer : public ::testing::Test {
protected:
    // Each test starts from a reset engine, empty slots and no keys held. The command handler
    // records the command codes in posted, so a test can check what was posted without anything
    // acting on it.
    void SetUp() override {
        bvtest::resetEngineWithRing(ring);
        bvtest::resetAudioSlots();
        lastMasterOutputTime = 0;
        setAudioHardware(&hw);
        posted.clear();
        uiSetCommandHandler([this](const UiEvent& e) {
            posted.push_back(e.command);
            return 0;
        });
        uiClearKeyState();
    }
    // The order matters: the audio layer goes down first, then the queue is drained while the
    // handler is still installed, and then the handler is removed, because it captures this
    // fixture. Tests that need a fresh state midway call this together with SetUp.
    void TearDown() override {
        bvtest::shutdownAudioLayer();
        deliverPosted();  // nothing left queued for the next test
        uiSetCommandHandler(nullptr);
        for (auto& d : deckRecords) clearDeck(&d);
    }

    // The direction is part of the key because a device with both outputs and inputs gives both
    // streams the same name. Returns the first match, or null when the list has none.
    AudioStream* streamNamed(const char* name, int isInput) {
        for (AudioStream* s = engineState.devices; s; s = s->next)
            if (s->isInput == isInput && std::strcmp(s->name, name) == 0) return s;
        return nullptr;
    }
    // A left/right value per block, so the block a callback played can be read off the output.
    void markBlocks(int half, int slot, int base) {
        // With base 1, block 5 holds 501 on the left and -501 on the right; dividing the sample by
        // 100 gives the block number back. The highest block, 39, holds 3901, well inside int16_t.
        for (int b = 0; b < kBlocksPerHalf; b++)
            for (int k = 0; k < kBlockFrames; k++) {
                *ringLeftCell(half, slot, b, k) = int16_t(base + 100 * b);
                *ringRightCell(half, slot, b, k) = int16_t(-(base + 100 * b));
            }
    }
    // Posted commands reach the command handler from the main event loop: run it briefly.
    std::vector<uint32_t> deliverPosted() {
        // The returned list is everything collected since SetUp cleared it, not just what this run
        // of the loop delivered.
        bvtest::runEventLoopBriefly();
        return posted;
    }

    VirtualAudioHardware hw;
    bvtest::TestRing ring;
    std::vector<uint32_t> posted;
    // Tests put this object's address into deckRecords, so the decks have to be cleared in
    // TearDown while it still exists.
    Song song{};
};

// One device for each reason to be dropped: buffers that stop at 256 frames, no 44100 Hz, and an
// empty name. Of the two kept, "Built-in" lists its output before its input under the plain device
// name, while "Multi" has two output streams and so gets a number, counted from 1, in each name.
TEST_F(AudioLayer, EnumerationKeepsOnlyStreamsThatRunAt44100With512FrameBuffers) {
    hw.addDevice({.name = "Built-in", .outputChannels = {2}, .inputChannels = {2}});
    hw.addDevice({.name = "Small buffers", .outputChannels = {2}, .maxFrames = 256});
    hw.addDevice({.name = "48k only", .outputChannels = {2}, .supports44100 = false});
    hw.addDevice({.name = "", .outputChannels = {2}});
    hw.addDevice({.name = "Multi", .outputChannels = {2, 4}});
    testing::internal::CaptureStderr();
    AudioStream* list = getMacAudioInfo();
    std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> names;
    for (AudioStream* s = list; s; s = s->next) names.push_back(std::string(s->name) + (s->isInput ? "/in" : "/out"));
    EXPECT_EQ(names, (std::vector<std::string>{"Built-in/out", "Built-in/in", "Multi stream 1/out", "Multi stream 2/out"}));
    EXPECT_NE(err.find("devID 1\nactive = 1\nname = Built-in\n"), std::string::npos) << err;
    EXPECT_NE(err.find("input = 1, streamIndex = 0, numChannels = 2, id = "), std::string::npos);
    EXPECT_NE(err.find("configured successfully\n"), std::string::npos);
    EXPECT_NE(err.find("bfr frame size range: 14 - 256\n"), std::string::npos);
    EXPECT_NE(err.find("44100 not supported\n"), std::string::npos);
    EXPECT_EQ(err.find("name = \n"), std::string::npos) << "a device without a name is skipped";
    engineState.devices = list;
}

// Two channels are split into two mono decks on channels 0 and 1. Four channels make two stereo
// pairs starting at 0 and 2, and eight make four pairs at 0, 2, 4 and 6. The one-channel device is
// added first, so taking the first output found would fail the test.
TEST_F(AudioLayer, DefaultAssignmentFollowsTheWidestOutput) {
    struct Case {
        int channels;
        std::vector<int> modes, firstChannels;
    } cases[] = {
        {2, {kSlotMono, kSlotMono, kSlotUnassigned, kSlotUnassigned}, {0, 1, 0, 0}},
        {4, {kSlotStereo, kSlotStereo, kSlotUnassigned, kSlotUnassigned}, {0, 2, 0, 0}},
        {8, {kSlotStereo, kSlotStereo, kSlotStereo, kSlotStereo}, {0, 2, 4, 6}},
    };
    for (const Case& c : cases) {
        // Slots left assigned by the previous case would stand in the way of the default
        // assignment, so every case starts over from a fresh fixture state.
        TearDown();
        SetUp();
        VirtualAudioHardware local;
        setAudioHardware(&local);
        local.addDevice({.name = "Narrow", .outputChannels = {1}});
        AudioDeviceID wide = local.addDevice({.name = "Wide", .outputChannels = {c.channels}});
        testing::internal::CaptureStderr();
        initMacAudio();
        std::string err = testing::internal::GetCapturedStderr();
        for (int d = 0; d < kDeckCount; d++) {
            EXPECT_EQ(audioSlots[d].mode, c.modes[d]) << c.channels << " channels, deck " << d;
            if (c.modes[d] != kSlotUnassigned) {
                EXPECT_EQ(audioSlots[d].channel, c.firstChannels[d]);
                EXPECT_STREQ(audioSlots[d].name, "Wide");
            }
        }
        // With no input, one output runs so that the master clock advances.
        EXPECT_TRUE(local.isRunning(wide));
        EXPECT_EQ(engineState.masterDevice, wide);
        EXPECT_EQ(local.bufferFrameSize(wide), 512);
        EXPECT_NE(err.find("ima: 3 0 1\nima: 3 1 1\n"), std::string::npos) << err;
        // The case's hardware object dies at the end of this iteration. Audio is stopped and the
        // stream records are freed while it is still installed, then the fixture's hardware takes
        // its place.
        shutdownAudio();
        freeAudioStreams();
        setAudioHardware(&hw);
    }
}

// "Mic" comes first in the list, yet the input slot must pick "Card", because that is the device
// whose output was chosen.
TEST_F(AudioLayer, InputSlotTakesTheInputOfTheChosenOutputsDevice) {
    hw.addDevice({.name = "Mic", .inputChannels = {1}});
    hw.addDevice({.name = "Card", .outputChannels = {2}, .inputChannels = {2}});
    testing::internal::CaptureStderr();
    initMacAudio();
    testing::internal::GetCapturedStderr();
    ASSERT_NE(audioSlots[kInputSlot].stream.load(), nullptr);
    EXPECT_STREQ(audioSlots[kInputSlot].name, "Card");
    EXPECT_EQ(audioSlots[kInputSlot].mode, kSlotStereo);
    // An alive input makes the input slot the one that runs; unstarted decks need nothing.
    EXPECT_TRUE(audioSlots[kInputSlot].running);
    EXPECT_FALSE(audioSlots[0].running);
    EXPECT_TRUE(anyInputAlive());
}

TEST_F(AudioLayer, StateBlockRoundTripsAndRestoresByName) {
    hw.addDevice({.name = "A", .outputChannels = {2}});
    hw.addDevice({.name = "B", .outputChannels = {8}});
    for (auto& s : audioSlots) s.mode = kSlotUnassigned;
    std::strcpy(audioSlots[1].name, "A");
    audioSlots[1].mode = kSlotStereo;
    audioSlots[1].channel = 0;
    std::strcpy(audioSlots[7].name, "B");
    audioSlots[7].mode = kSlotMono;
    audioSlots[7].channel = 5;
    ByteWriter w;
    saveAudioState(w);
    // A record is 136 bytes: 128 of name, 4 of mode and 4 of channel, 1088 for the eight slots.
    // Slot 7 starts at 952, so the low bytes of its mode and channel are at 1083 and 1087.
    ASSERT_EQ(w.size(), size_t(8 * kAudioSlotRecordBytes));
    // Big-endian mode and channel after each 128-byte name.
    EXPECT_EQ(w.data()[7 * 136 + 128 + 3], 1);
    EXPECT_EQ(w.data()[7 * 136 + 132 + 3], 5);

    // Version 20 goes first and leaves slot 7 in mono. The version 18 pass then shows that loading
    // a shorter block resets that slot instead of leaving the old value in place.
    for (int version : {20, 18}) {
        std::vector<uint8_t> bytes = w.data();
        // A block of version 18 or earlier has seven records, so the data is cut before slot 7.
        // The atEnd check below then proves that the loader consumed exactly the records present.
        if (version <= 18) bytes.resize(7 * kAudioSlotRecordBytes);
        ByteReader r(bytes.data(), bytes.size());
        loadAudioState(r, version);
        EXPECT_TRUE(r.atEnd());
        EXPECT_STREQ(audioSlots[1].name, "A");
        EXPECT_EQ(audioSlots[1].mode, kSlotStereo);
        EXPECT_EQ(audioSlots[7].mode, version <= 18 ? kSlotUnassigned : kSlotMono);
    }
    testing::internal::CaptureStderr();
    // Loading restored just names, modes and channels; this call enumerates the hardware and ties
    // slot 1 to the stream called "A".
    initMacAudio();
    testing::internal::GetCapturedStderr();
    ASSERT_NE(audioSlots[1].stream.load(), nullptr);
    EXPECT_STREQ(audioSlots[1].stream.load()->name, "A");
    // A restored slot suppresses the default assignment: only the clock's slot 0 takes the
    // widest output when it starts, the other decks stay without a stream.
    EXPECT_EQ(audioSlots[2].stream.load(), nullptr);
    EXPECT_EQ(audioSlots[3].stream.load(), nullptr);
}

// Stereo takes the given channel and the next one: from channel 0 it uses 0 and 1, from channel 1
// it would need channel 2, which a two-channel stream lacks. Mono on channel 1 fits. Once the
// stream is marked dead, even an assignment that fits is refused.
TEST_F(AudioLayer, AssignmentMustFitTheStream) {
    hw.addDevice({.name = "Two", .outputChannels = {2}});
    engineState.devices = getMacAudioInfo();
    AudioStream* s = streamNamed("Two", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(assignSlot(0, s, kSlotStereo, 0), 0);
    EXPECT_EQ(assignSlot(0, s, kSlotStereo, 1), -1);
    EXPECT_EQ(assignSlot(0, s, kSlotMono, 1), 0);
    s->alive = 0;
    EXPECT_EQ(assignSlot(0, s, kSlotMono, 0), -1);
}

// Stereo samples are divided by 32768, so 16384 becomes 0.5 and -8192 becomes -0.25. A mono slot
// plays the mean of its two sides: (1000 + 3000) / 65536. Deck 2 shares that channel but is not
// producing, so its 32767 must not show up in the sum.
TEST_F(AudioLayer, CallbackMixesStereoAndMonoSlotsIntoZeroedBuffers) {
    AudioDeviceID dev = hw.addDevice({.name = "Four", .outputChannels = {4}});
    engineState.devices = getMacAudioInfo();
    AudioStream* s = streamNamed("Four", 0);
    ASSERT_EQ(assignSlot(0, s, kSlotStereo, 0), 0);
    ASSERT_EQ(assignSlot(1, s, kSlotMono, 2), 0);
    ASSERT_EQ(assignSlot(2, s, kSlotMono, 2), 0);  // sums with deck 1 in channel 2
    ASSERT_EQ(assignSlot(kClickSlot, s, kSlotMono, 3), 0);
    for (int slot : {0, 1, 2, kClickSlot}) ASSERT_EQ(startSlot(slot), 0);
    deckRecords[0].producing = 1;
    deckRecords[1].producing = 1;
    deckRecords[2].producing = 0;  // silent: its region is not played
    engineState.clickOn = 0;
    // The master's first buffer plays block 1 (the block after playBlock).
    for (int k = 0; k < kBlockFrames; k++) {
        *ringLeftCell(0, 0, 1, k) = 16384;
        *ringRightCell(0, 0, 1, k) = -8192;
        *ringLeftCell(0, 1, 1, k) = 1000;
        *ringRightCell(0, 1, 1, k) = 3000;
        *ringLeftCell(0, 2, 1, k) = 32767;
        *ringLeftCell(0, kClickSlot, 1, k) = 17476;
    }
    std::vector<std::vector<float>> out;
    ASSERT_TRUE(hw.runCycle(dev, 10 * kMs, &out));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), size_t(4 * 512));
    // The output is interleaved, four values a frame. The first and last frames are checked, so a
    // block that is cut short or shifted is noticed.
    for (int k : {0, 511}) {
        EXPECT_FLOAT_EQ(out[0][4 * k + 0], 0.5f);
        EXPECT_FLOAT_EQ(out[0][4 * k + 1], -0.25f);
        EXPECT_FLOAT_EQ(out[0][4 * k + 2], 4000.0f / 65536.0f);
        EXPECT_FLOAT_EQ(out[0][4 * k + 3], 0.0f) << "click off";
    }
    engineState.clickOn = 1;
    // The next buffer plays block 2, so the click has to be written there before the cycle runs.
    // Its right side is zero, which leaves half the left value in the mono mix.
    for (int k = 0; k < kBlockFrames; k++) *ringLeftCell(0, kClickSlot, 2, k) = 17476;
    ASSERT_TRUE(hw.runCycle(dev, 10 * kMs + kBlockNs, &out));
    EXPECT_FLOAT_EQ(out[0][3], 17476.0f / 65536.0f);
}

// A half is 40 blocks. After 39 buffers the position is block 39 of half 0; the fortieth wraps it
// to block 0 of half 1. The late arrival adds just one buffer to the sample clock, 19968 to 20480,
// and shows up in the recorded gap instead.
TEST_F(AudioLayer, MasterCallbackAdvancesTheClockAndSwitchesHalves) {
    AudioDeviceID dev = hw.addDevice({.name = "Out", .outputChannels = {2}});
    engineState.devices = getMacAudioInfo();
    ASSERT_EQ(assignSlot(0, streamNamed("Out", 0), kSlotStereo, 0), 0);
    ASSERT_EQ(startSlot(0), 0);
    int64_t t = 1000 * kMs;
    for (int i = 0; i < 39; i++, t += kBlockNs) ASSERT_TRUE(hw.runCycle(dev, t));
    EXPECT_EQ(engineState.playBlock, 39);
    EXPECT_EQ(engineState.playHalf, 0);
    EXPECT_EQ(engineState.sampleClock, 39 * 512);
    ASSERT_TRUE(hw.runCycle(dev, t + 2 * kBlockNs));  // one late buffer
    EXPECT_EQ(engineState.playBlock, 0);
    EXPECT_EQ(engineState.playHalf, 1);
    EXPECT_EQ(engineState.sampleClock, 40 * 512);
    EXPECT_EQ(engineState.lastCycleClock, 40 * 512);
    EXPECT_EQ(engineState.cycleCount >> 8, 40);
    EXPECT_EQ(engineState.lastCycleTime, uint64_t(t + 2 * kBlockNs));
    // The loop has already moved t one block past its last cycle. Adding two more puts the late
    // buffer three block lengths after the previous one.
    EXPECT_NEAR(double(engineState.maxCycleGapNs), double(3 * kBlockNs), 2.0);
}

TEST_F(AudioLayer, SecondDeviceReadsTheBlockNearestInTime) {
    AudioDeviceID master = hw.addDevice({.name = "Master", .outputChannels = {2}});
    AudioDeviceID other = hw.addDevice({.name = "Other", .outputChannels = {2}});
    engineState.devices = getMacAudioInfo();
    ASSERT_EQ(assignSlot(1, streamNamed("Other", 0), kSlotStereo, 0), 0);
    ASSERT_EQ(assignSlot(0, streamNamed("Master", 0), kSlotStereo, 0), 0);
    ASSERT_EQ(startSlot(1), 0);
    ASSERT_EQ(startSlot(0), 0);  // started last: drives the clock
    ASSERT_EQ(engineState.masterDevice, master);
    deckRecords[0].producing = 1;
    deckRecords[1].producing = 1;
    // Both decks carry the same marks, so the block number read from either device's output can be
    // compared directly.
    markBlocks(0, 0, 1);
    markBlocks(0, 1, 1);
    std::vector<std::vector<float>> out;
    int64_t t = 500 * kMs;
    for (int i = 0; i < 5; i++, t += kBlockNs) ASSERT_TRUE(hw.runCycle(master, t, &out));
    // The output is scaled back to the stored integer first: block 5 was written as 501, and 501 /
    // 100 gives 5.
    int masterBlock = int(std::lround(out[0][0] * 32768.0f)) / 100;
    EXPECT_EQ(masterBlock, 5);
    // The loop leaves t one block past the master's last buffer, so this steps back to the time
    // the second device is measured against.
    int64_t lastMaster = t - kBlockNs;
    struct Case {
        int64_t after;
        int block;
    } cases[] = {{3 * kMs, 5}, {7 * kMs, 6}};
    // Half a block is about 5.8 ms. At 3 ms after the master's buffer, block 5 is still the
    // nearest; at 7 ms it is block 6. The master does not run between the cases, so both are
    // measured from the same point.
    for (const Case& c : cases) {
        ASSERT_TRUE(hw.runCycle(other, lastMaster + c.after, &out));
        EXPECT_EQ(int(std::lround(out[0][0] * 32768.0f)) / 100, c.block) << c.after / kMs << " ms after the master";
        EXPECT_FLOAT_EQ(out[0][1], -out[0][0]);
    }
    EXPECT_EQ(engineState.sampleClock, 5 * 512) << "only the master advances the clock";
}

TEST_F(AudioLayer, TapKeysMarkTheClockAndABounceCancelsTheTap) {
    AudioDeviceID dev = hw.addDevice({.name = "Out", .outputChannels = {2}});
    engineState.devices = getMacAudioInfo();
    ASSERT_EQ(assignSlot(0, streamNamed("Out", 0), kSlotStereo, 0), 0);
    ASSERT_EQ(startSlot(0), 0);
    int64_t t = 100 * kMs;
    // Advances the shared t, so buffers stay evenly spaced from one call to the next while keys
    // change in between.
    auto cycles = [&](int n) {
        for (int i = 0; i < n; i++, t += kBlockNs) hw.runCycle(dev, t);
    };
    // The tap mark is the clock at the start of the buffer that sees the key. The 21st buffer
    // therefore marks 20 * 512 = 10240, although the clock stands at 10752 afterwards.
    cycles(20);  // lastCycleClock 10240
    uiSetKeyDown(kKeyReturn, true);
    cycles(1);
    EXPECT_EQ(engineState.tapKey, kKeyReturn);
    EXPECT_EQ(engineState.tapMark, 20 * 512);
    cycles(2);  // held: no new tap
    EXPECT_EQ(engineState.tapMark, 20 * 512);
    // The callback must run once with the key up, or the next press would look like the same key
    // still held. That press is seen at 24 * 512 = 12288, 2048 samples after the mark, so it
    // counts as a bounce and sets the mark back to 0.
    uiSetKeyDown(kKeyReturn, false);
    cycles(1);
    uiSetKeyDown(kKeyReturn, true);  // again within 4411 samples of the unconsumed tap
    cycles(1);
    EXPECT_EQ(engineState.tapMark, 0);
    uiSetKeyDown(kKeyReturn, false);
    // No buffer runs between releasing Return and pressing Quote. The new key is still accepted,
    // and its mark is the clock from before the buffer, 512 below the current one.
    uiSetKeyDown(kKeyQuote, true);  // a different key taps at once
    cycles(1);
    EXPECT_EQ(engineState.tapKey, kKeyQuote);
    EXPECT_EQ(engineState.tapMark, engineState.lastCycleClock - 512);
    uiSetKeyDown(kKeyQuote, false);
}

TEST_F(AudioLayer, UnplugStopsTheDecksOnTheDeviceAndPostsTheRescan) {
    AudioDeviceID a = hw.addDevice({.name = "USB", .outputChannels = {2}});
    AudioDeviceID b = hw.addDevice({.name = "Built-in", .outputChannels = {2}});
    testing::internal::CaptureStderr();
    initMacAudio();  // installs the device-list listener; decks 1 and 2 go to "USB" in mono
    testing::internal::GetCapturedStderr();
    ASSERT_STREQ(audioSlots[0].name, "USB");
    ASSERT_EQ(assignSlot(1, streamNamed("Built-in", 0), kSlotStereo, 0), 0);
    // Slot 0 is stopped and started again after slot 1 because the device started last drives the
    // clock. "USB" has to be the master for its removal to make the clock move.
    stopSlot(0);
    ASSERT_EQ(startSlot(1), 0);
    ASSERT_EQ(startSlot(0), 0);
    ASSERT_EQ(engineState.masterDevice, a);
    song.state = kSongPlaying;
    deckRecords[0].song = &song;
    deckRecords[0].endAction = 1;
    deckRecords[0].producing = 1;
    // The listener runs on a thread of the audio layer's own, never the main one.
    testing::internal::CaptureStderr();
    // Joining the thread ensures that everything the listener changed is finished and visible
    // before the checks. Off the main thread the end action is not run; the deck is just marked
    // with endActionPending.
    std::thread([&] { hw.unplugDevice(a); }).join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(deckRecords[0].endActionPending, 1);
    EXPECT_EQ(audioSlots[0].mode, kSlotUnassigned);
    EXPECT_EQ(audioSlots[0].running, 0);
    EXPECT_STREQ(audioSlots[0].name, "USB") << "the name is kept for the settings window";
    EXPECT_TRUE(hw.isRunning(b));
    EXPECT_TRUE(audioSlots[1].running);
    EXPECT_EQ(engineState.masterDevice, b) << "the clock moves to the device still running";
    std::vector<uint32_t> cmds = deliverPosted();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), fourCC("xstp")), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), fourCC("aslc")), cmds.end());
    // The unplugged stream's record stays in the list and is marked dead, so the lookup by name
    // still finds it.
    EXPECT_EQ(streamNamed("USB", 0)->alive, 0);
}

TEST_F(AudioLayer, UnplugOnTheMainThreadRunsTheEndActionAtOnce) {
    AudioDeviceID a = hw.addDevice({.name = "USB", .outputChannels = {2}});
    testing::internal::CaptureStderr();
    initMacAudio();
    testing::internal::GetCapturedStderr();
    static int endedDeck;
    // Starts at -1 because 0 is a valid deck number. The variable is static so that the hook, a
    // lambda without captures, can write to it.
    endedDeck = -1;
    auto saved = deckHooks.endAction[1];
    deckHooks.endAction[1] = [](int deck) { endedDeck = deck; };
    song.state = kSongPlaying;
    deckRecords[0].song = &song;
    deckRecords[0].endAction = 1;
    testing::internal::CaptureStderr();
    hw.unplugDevice(a);
    testing::internal::GetCapturedStderr();
    // deckHooks is global, so the saved hook is put back before the checks; otherwise later tests
    // would run this one.
    deckHooks.endAction[1] = saved;
    EXPECT_EQ(endedDeck, 0);
    EXPECT_EQ(deckRecords[0].endActionPending, 0);
    EXPECT_FALSE(anySlotRunning());
}

TEST_F(AudioLayer, RescanKeepsRunningStreamsAndAddsNewOnes) {
    AudioDeviceID a = hw.addDevice({.name = "Built-in", .outputChannels = {2}});
    engineState.devices = getMacAudioInfo();
    AudioStream* before = streamNamed("Built-in", 0);
    ASSERT_EQ(assignSlot(0, before, kSlotStereo, 0), 0);
    ASSERT_EQ(startSlot(0), 0);
    // Taken after the slot has started, so a restart during the rescan would show as a higher
    // count.
    int starts = hw.startCount(a);
    hw.addDevice({.name = "USB", .outputChannels = {2}, .inputChannels = {1}});
    testing::internal::CaptureStderr();
    audioDevicesChanged();
    testing::internal::GetCapturedStderr();
    // The pointers are compared, not the names: the running slot refers to this record, so the
    // rescan has to carry the same object into the new list.
    EXPECT_EQ(streamNamed("Built-in", 0), before) << "the old record stays in use";
    EXPECT_EQ(audioSlots[0].stream.load(), before);
    EXPECT_TRUE(hw.isRunning(a));
    EXPECT_EQ(hw.startCount(a), starts) << "a valid stream is not restarted";
    ASSERT_NE(streamNamed("USB", 1), nullptr);
    EXPECT_TRUE(anyInputAlive());
    // Three streams are expected: the old output plus the output and the input of "USB". A fourth
    // would mean that the kept stream was listed twice.
    int count = 0;
    for (AudioStream* s = engineState.devices; s; s = s->next) count++;
    EXPECT_EQ(count, 3);
}

TEST_F(AudioLayer, ADeviceThatFailsToStartLosesItsSlots) {
    // The device enumerates and accepts assignments normally; it fails when it is started, so the
    // error first appears inside updateAudioSlots.
    AudioDeviceID bad = hw.addDevice({.name = "Broken", .outputChannels = {2}, .failStart = true});
    AudioDeviceID good = hw.addDevice({.name = "Good", .outputChannels = {1}});
    engineState.devices = getMacAudioInfo();
    ASSERT_EQ(assignSlot(0, streamNamed("Broken", 0), kSlotMono, 0), 0);
    ASSERT_EQ(assignSlot(1, streamNamed("Broken", 0), kSlotMono, 1), 0);
    song.state = kSongPlaying;
    deckRecords[1].song = &song;
    deckRecords[1].startPending = 1;
    int result = 0;
    testing::internal::CaptureStderr();
    // The update runs off the main thread so that deck 1's end action stays pending and can be
    // checked. It returns -1 because one device failed, even though the other one ends up running.
    std::thread([&] { result = updateAudioSlots(0); }).join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("smac: device " + std::to_string(bad) + " no longer active\n"), std::string::npos) << err;
    EXPECT_EQ(audioSlots[0].mode, kSlotUnassigned);
    EXPECT_EQ(deckRecords[1].endActionPending, 1) << "the playing deck on the failed device ends";
    EXPECT_EQ(streamNamed("Broken", 0)->alive, 0);
    // Deck 2's slot lost the failed device too; it then took the device that works, which
    // now drives the master clock.
    ASSERT_NE(audioSlots[1].stream.load(), nullptr);
    EXPECT_STREQ(audioSlots[1].stream.load()->name, "Good");
    EXPECT_TRUE(hw.isRunning(good));
    EXPECT_EQ(engineState.masterDevice, good);
    EXPECT_EQ(deckRecords[1].startPending, 0);
}

TEST_F(AudioLayer, StopSlotKeepsASharedDeviceRunning) {
    AudioDeviceID dev = hw.addDevice({.name = "Out", .outputChannels = {4}});
    engineState.devices = getMacAudioInfo();
    AudioStream* s = streamNamed("Out", 0);
    ASSERT_EQ(assignSlot(0, s, kSlotStereo, 0), 0);
    ASSERT_EQ(assignSlot(1, s, kSlotStereo, 2), 0);
    ASSERT_EQ(startSlot(0), 0);
    ASSERT_EQ(startSlot(1), 0);
    // The second slot joins a device that is already running, so the device is started once for
    // both. Stopping slot 0 leaves it on for slot 1; it goes off when no slot uses it.
    EXPECT_EQ(hw.startCount(dev), 1);
    stopSlot(0);
    EXPECT_TRUE(hw.isRunning(dev));
    EXPECT_TRUE(anySlotRunning());
    stopAllSlots();
    EXPECT_FALSE(hw.isRunning(dev));
    EXPECT_FALSE(anySlotRunning());
}

// The callback runs on the device's real-time thread: no allocation in any of its paths (master
// and second device, stereo and mono slots, the click, the input slot, tap keys, a half switch).
TEST_F(AudioLayer, TheCallbackAllocatesNothing) {
#if !BV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer runtime owns malloc here";
#else
    AudioDeviceID a = hw.addDevice({.name = "A", .outputChannels = {4}, .inputChannels = {2}});
    AudioDeviceID b = hw.addDevice({.name = "B", .outputChannels = {2}});
    engineState.devices = getMacAudioInfo();
    ASSERT_EQ(assignSlot(0, streamNamed("A", 0), kSlotStereo, 0), 0);
    ASSERT_EQ(assignSlot(1, streamNamed("A", 0), kSlotMono, 2), 0);
    ASSERT_EQ(assignSlot(kClickSlot, streamNamed("A", 0), kSlotMono, 3), 0);
    ASSERT_EQ(assignSlot(2, streamNamed("B", 0), kSlotStereo, 0), 0);
    ASSERT_EQ(assignSlot(kInputSlot, streamNamed("A", 1), kSlotStereo, 0), 0);
    // Slot 2, the one slot on device B, is started last so that B becomes the master and A takes
    // the path of a second device.
    for (int slot : {kInputSlot, 0, 1, kClickSlot, 2}) ASSERT_EQ(startSlot(slot), 0);
    ASSERT_EQ(engineState.masterDevice, b);  // the device started last
    for (int d = 0; d < 3; d++) deckRecords[d].producing = 1;
    engineState.clickOn = 1;
    for (int h = 0; h < 2; h++)
        for (int blk = 0; blk < kBlocksPerHalf; blk++)
            for (int k = 0; k < kBlockFrames; k++) *ringLeftCell(h, 2, blk, k) = 2000;

    // Buffers and lists are built before counting begins, and audioCallback is called directly, so
    // the counted span holds nothing but the two callbacks.
    std::vector<float> outA(4 * kBlockFrames), outB(2 * kBlockFrames), inA(2 * kBlockFrames, 0.25f);
    AudioBuffer bufA{4, kBlockFrames, outA.data()}, bufB{2, kBlockFrames, outB.data()}, bufIn{2, kBlockFrames, inA.data()};
    AudioBufferList listA{1, &bufA}, listB{1, &bufB}, listIn{1, &bufIn};
    int64_t t = 1000 * kMs;
    allocationsCounted = 0;
    // 45 buffers are enough to pass the 40 blocks of a half once and end inside the next half.
    for (int cycle = 0; cycle < 45; cycle++, t += kBlockNs) {  // across a half switch
        // The key is down for one buffer in three, so presses are seen 1536 samples apart. That is
        // within the 4411-sample bounce limit, so a repeated press is tried along with the first
        // tap.
        uiSetKeyDown(0x24, cycle % 3 == 0);
        std::fill(outA.begin(), outA.end(), 0.0f);
        std::fill(outB.begin(), outB.end(), 0.0f);
        countAllocations = true;
        audioCallback(b, t, nullptr, 0, &listB, t, &engineState);
        // 7 ms is more than half a block, so device A reads ahead to the block after the one the
        // master has just played.
        audioCallback(a, t + 7 * kMs, &listIn, t + 7 * kMs, &listA, t + 7 * kMs, &engineState);
        // The mark is cleared before any check runs, since the test framework may allocate on this
        // thread.
        countAllocations = false;
    }
    uiSetKeyDown(0x24, false);
    EXPECT_EQ(allocationsCounted, 0);
    EXPECT_EQ(engineState.playHalf, 1);  // the half switched on the way
    // The paths it names ran: the tap key was seen, and the master's last buffer holds deck 3.
    EXPECT_EQ(engineState.tapKey, 0x24);
    EXPECT_FLOAT_EQ(outB[2 * 100], 2000.0f / 32768.0f);
#endif
}


TEST_F(AudioLayer, TheMixerAndRecorderPathsAllocateNothing) {
#if !BV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer runtime owns malloc here";
#else
    // Both strips with a boosted and a killed band, both outputs (stereo on one device, mono on
    // the other), the recorder capturing the input: across a half switch.
    AudioDeviceID a = hw.addDevice({.name = "A", .outputChannels = {4}, .inputChannels = {2}});
    AudioDeviceID b = hw.addDevice({.name = "B", .outputChannels = {2}, .inputChannels = {}});
    engineState.devices = getMacAudioInfo();
    ASSERT_EQ(assignSlot(0, streamNamed("A", 0), kSlotStereo, 0), 0);
    ASSERT_EQ(assignSlot(kMixerSlotA, streamNamed("B", 0), kSlotStereo, 0), 0);
    ASSERT_EQ(assignSlot(kMixerSlotB, streamNamed("A", 0), kSlotMono, 3), 0);
    ASSERT_EQ(assignSlot(kInputSlot, streamNamed("A", 1), kSlotStereo, 0), 0);
    // Mixer slot A is the one slot on device B and starts last, which makes B the master here too.
    for (int slot : {kInputSlot, 0, kMixerSlotB, kMixerSlotA}) ASSERT_EQ(startSlot(slot), 0);
    resetMixer();
    mixerOn = 1;
    mixerOutputs[1].level = 0.8;
    for (int s = 0; s < 2; s++) {
        mixerStrips[s].eqOn = 1;
        mixerStrips[s].eqHigh = 3.0;
        mixerStrips[s].lowOn = 0;
    }
    deckRecords[0].producing = 1;
    deckRecords[1].producing = 1;
    // Ramps give the filters a changing signal. Deck 0's left side goes from -12800 to 12750 and
    // deck 1's right side from 9000 down to -6330, all within int16_t.
    for (int h = 0; h < 2; h++)
        for (int blk = 0; blk < kBlocksPerHalf; blk++)
            for (int k = 0; k < kBlockFrames; k++) {
                *ringLeftCell(h, 0, blk, k) = int16_t(k * 50 - 12800);
                *ringRightCell(h, 1, blk, k) = int16_t(9000 - k * 30);
            }
    recordWindowOpen = 1;
    recording = 1;

    std::vector<float> outA(4 * kBlockFrames), outB(2 * kBlockFrames), inA(2 * kBlockFrames, 0.25f);
    AudioBuffer bufA{4, kBlockFrames, outA.data()}, bufB{2, kBlockFrames, outB.data()}, bufIn{2, kBlockFrames, inA.data()};
    AudioBufferList listA{1, &bufA}, listB{1, &bufB}, listIn{1, &bufIn};
    int64_t t = 1000 * kMs;
    allocationsCounted = 0;
    for (int cycle = 0; cycle < 45; cycle++, t += kBlockNs) {
        std::fill(outA.begin(), outA.end(), 0.0f);
        std::fill(outB.begin(), outB.end(), 0.0f);
        countAllocations = true;
        audioCallback(b, t, nullptr, 0, &listB, t, &engineState);
        audioCallback(a, t + 3 * kMs, &listIn, t + 3 * kMs, &listA, t + 3 * kMs, &engineState);
        countAllocations = false;
    }
    EXPECT_EQ(allocationsCounted, 0);
    EXPECT_EQ(engineState.playHalf, 1);
    // The paths ran: both outputs carry the strips, the input was queued 45 times.
    EXPECT_NE(outB[2 * 300], 0.0f);
    // Channel 3 of device A is where mixer slot B was assigned in mono, hence the offset of 3
    // within each four-channel frame.
    EXPECT_NE(outA[4 * 300 + 3], 0.0f);
    EXPECT_EQ(outA[4 * 300 + 0], 0.0f) << "deck 0 goes through the mixer, not its own slot";
    EXPECT_EQ(recordQueueLength(), 45);
    // The input is a constant 0.25, which is 8192 on the 16-bit scale.
    EXPECT_EQ(recordingPeak.load(), 8192);
    // These switches are globals that outlive the test. Recording is turned off before the queue
    // is cleared.
    recording = 0;
    recordWindowOpen = 0;
    clearRecordQueue();
    resetMixer();
#endif
}


TEST_F(AudioLayer, TheMIDIClockOfAHalfAllocatesNothing) {
#if !BV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer runtime owns malloc here";
#else
    // The engine thread's part: the half's clocks built and sent to two destinations.
    VirtualMIDIService midi;
    setMIDIService(&midi);
    midiDisabled = 0;
    initMIDI();
    midi.addDestination({"Acme", "Synth", "In"});
    midi.addDestination({"Acme", "Drums", "In"});
    // The destinations were added after initMIDI, so this poll is what brings them into
    // midiDestinations for the loop below to enable.
    pollMIDIDestinationChanges();
    for (MIDIDestination* d = midiDestinations; d; d = d->next) setMIDIDestinationEnabled(d, true);
    resetMIDIClock();
    initMasterClock(174);
    engineState.blockFrames = kBlockFrames;
    engineState.midiClockOn = 1;
    engineState.lastCycleTime = 1000000000;
    allocationsCounted = 0;
    for (int h = 0; h < 6; h++) {
        // fillHalf flips before the work and playHalf after it, so the two keep the same relation
        // on each pass while the sample clock moves on by one half.
        engineState.fillHalf = uint8_t(engineState.fillHalf ^ 1);
        countAllocations = true;
        updateMasterTempo();
        sendMIDIClock(&engineState);
        countAllocations = false;
        engineState.sampleClock = engineState.sampleClock + kHalfFrames;
        engineState.playHalf = uint8_t(engineState.playHalf ^ 1);
    }
    EXPECT_EQ(allocationsCounted, 0);
    // At 174 BPM with 24 clocks a beat there are 69.6 clocks a second, and a half lasts about 0.46
    // s. Six halves to two destinations give nearly 390 messages; the limit of 300 leaves room for
    // rounding at the edges.
    EXPECT_GT(midi.sent().size(), size_t(2 * 6 * 25));  // about 32 clocks a half at 174 BPM, to each
    // MIDI is closed while the service still exists, and the pointer is reset before the local
    // object goes out of scope.
    closeMIDI();
    setMIDIService(nullptr);
#endif
}

}  // namespace
