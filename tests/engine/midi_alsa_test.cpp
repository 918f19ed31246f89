// MIDI clock output through the real ALSA sequencer: a receiving client of the test's own
// appears in the destination list and vanishes from it with its client, and the clocks sent to
// it arrive at their time stamps. Needs /dev/snd/seq (the snd-seq kernel module); without it the
// test is skipped and says so.

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/midiclock.h"
#include "engine/records.h"
#include "platform/midi_alsa.h"
#include "platform/ui/ui.h"
#include "settings/prefs.h"

namespace {

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

MIDIDestination* destinationNamed(const std::string& name)
{
    for (MIDIDestination* d = midiDestinations; d; d = d->next)
        if (name == d->name) return d;
    return nullptr;
}

// Polls the list until the destination is there (or gone), up to 3 s.
bool waitForDestination(const std::string& name, bool present)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        pollMIDIDestinationChanges();
        if ((destinationNamed(name) != nullptr) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(AlsaMIDI, AReceiverAppearsGetsTheClockOnTimeAndVanishes)
{
    if (!alsaSequencerAvailable())
        GTEST_SKIP() << "no ALSA sequencer on this machine: /dev/snd/seq is missing (the snd-seq kernel module is not "
                        "loaded); the clock's timing is tested on the virtual MIDI service";
    std::unique_ptr<MIDIService> alsa = makeAlsaMIDIService();
    setMIDIService(alsa.get());
    uiSetCommandHandler([](const UiEvent&) { return 0; });
    resetEngineState();
    engineState.blockFrames = kBlockFrames;
    initMasterClock(120);
    midiDisabled = 0;
    initMIDI();
    ASSERT_NE(midiClient, 0u);
    ASSERT_NE(midiPort, 0u);

    snd_seq_t* rx = nullptr;
    ASSERT_EQ(snd_seq_open(&rx, "default", SND_SEQ_OPEN_INPUT, 0), 0);
    snd_seq_set_client_name(rx, "Brevolta test receiver");
    int port = snd_seq_create_simple_port(rx, "Clock in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    ASSERT_GE(port, 0);
    const std::string name = "Brevolta test receiver Clock in ";  // client, port, no third name
    ASSERT_TRUE(waitForDestination(name, true)) << "the receiver did not appear";
    setMIDIDestinationEnabled(destinationNamed(name), true);

    // The clock of one half, heard from half a second from now on (no device: the time line
    // stands at sample 0 now).
    resetMIDIClock();
    engineState.midiClockOn = 1;
    engineState.lastCycleTime = uint64_t(nowNs());
    engineState.lastCycleClock = 0;
    engineState.sampleClock = 0;
    engineState.fillHalf = 1;
    sendMIDIClock(&engineState);
    // What was asked: a Start, then the clocks of the beats in samples 20480 ... 40959.
    std::vector<int64_t> expected;
    const TempoSegment seg = engineState.segment[1].load();
    for (double j = 0;; ++j) {
        int32_t s = masterSampleOf(seg, j / 24);
        if (s >= 2 * kHalfFrames) break;
        if (s >= kHalfFrames) expected.push_back(int64_t(hostTimeOfSample(s)));
    }
    ASSERT_FALSE(expected.empty());

    std::vector<int64_t> arrived;
    int starts = 0;
    const int64_t deadline = expected.back() + 200000000;
    std::vector<pollfd> fds(size_t(snd_seq_poll_descriptors_count(rx, POLLIN)));
    snd_seq_poll_descriptors(rx, fds.data(), unsigned(fds.size()), POLLIN);
    while (nowNs() < deadline && arrived.size() < expected.size()) {
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        snd_seq_event_t* ev = nullptr;
        while (snd_seq_event_input_pending(rx, 1) > 0 && snd_seq_event_input(rx, &ev) >= 0 && ev) {
            if (ev->type == SND_SEQ_EVENT_CLOCK) arrived.push_back(nowNs());
            if (ev->type == SND_SEQ_EVENT_START) ++starts;
        }
    }
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(arrived.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Delivered at its time: not early, and late only by the wake-up of this reader.
        EXPECT_GT(arrived[i] - expected[i], -1000000) << i;
        EXPECT_LT(arrived[i] - expected[i], 3000000) << i;
    }

    snd_seq_close(rx);
    EXPECT_TRUE(waitForDestination(name, false)) << "the receiver did not vanish with its client";
    closeMIDI();
    setMIDIService(nullptr);
    uiSetCommandHandler(nullptr);
}

}  // namespace
