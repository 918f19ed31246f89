// Auto-sync against a real audio server: a client of the test's own plays generated drums into
// the program's input ports on the private JACK server (dummy driver), the engine thread runs,
// and the master tempo must lock onto the drums.

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "engine/autosync.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/threads.h"
#include "platform/audio_portaudio.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/jack_server.h"

namespace {


// Two output ports that play a track, looped, into the program's input ports.
class DrumPlayer {
public:
    explicit DrumPlayer(const bvtest::Frames& frames)
    {
        for (int c = 0; c < 2; ++c) {
            track_[c].resize(bvtest::frameCount(frames));
            for (size_t i = 0; i < track_[c].size(); ++i) track_[c][i] = float(frames[2 * i + c]) / 32768.0f;
        }
    }
    ~DrumPlayer()
    {
        if (client_) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool open(std::string& why)
    {
        jack_status_t status;
        client_ = jack_client_open("brevolta-drums", JackNoStartServer, &status);
        if (!client_) return why = "cannot open a JACK client (status " + std::to_string(int(status)) + ")", false;
        for (int i = 0; i < 2; i++)
            out_[i] = jack_port_register(client_, ("play_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                         JackPortIsOutput, 0);
        jack_set_process_callback(client_, &DrumPlayer::process, this);
        if (jack_activate(client_) != 0) return why = "cannot activate the JACK client", false;
        return true;
    }
    // Connects to the input ports of the program's streams (any client but the server's and
    // this one); false when there are not two.
    bool connectToProgram()
    {
        std::vector<std::string> names;
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        for (const char** p = ports; p && *p; p++)
            if (std::strncmp(*p, "system:", 7) != 0 && std::strncmp(*p, "brevolta-drums:", 15) != 0) names.push_back(*p);
        jack_free(ports);
        std::sort(names.begin(), names.end());
        if (names.size() < 2) return false;
        for (int i = 0; i < 2; i++)
            if (jack_connect(client_, jack_port_name(out_[i]), names[size_t(i)].c_str()) != 0) return false;
        return true;
    }

private:
    // Port buffers pass between JACK clients through the server's shared memory and semaphores,
    // which ThreadSanitizer cannot see: this side of them is left out of its checks.
    __attribute__((no_sanitize_thread)) static int process(jack_nframes_t n, void* arg)
    {
        auto* self = static_cast<DrumPlayer*>(arg);
        const size_t length = self->track_[0].size();
        for (int i = 0; i < 2; i++) {
            float* out = static_cast<float*>(jack_port_get_buffer(self->out_[i], n));
            for (jack_nframes_t k = 0; k < n; k++) out[k] = self->track_[i][(self->played + k) % length];
        }
        self->played += n;
        return 0;
    }
    std::vector<float> track_[2];
    size_t played = 0;  // only the process thread touches it
    jack_client_t* client_ = nullptr;
    jack_port_t* out_[2] = {};
};

class AutoSyncJack : public bvtest::JackServerTest {
protected:

    void SetUp() override
    {
        if (!serverProblem.empty()) GTEST_FAIL() << serverProblem;
        initEngine();
        initEngineBuffers();
        bvtest::resetAudioSlots();
        portAudio = makePortAudioHardware();
        setAudioHardware(portAudio.get());
    }
    void TearDown() override
    {
        if (engineRunning) {
            engineState.quitEngine = 1;
            pthread_join(engine, nullptr);
        }
        if (portAudio) bvtest::shutdownAudioLayer();
        setAudioHardware(nullptr);
        portAudio.reset();
    }

    std::unique_ptr<AudioHardware> portAudio;
    pthread_t engine{};
    bool engineRunning = false;
};

TEST_F(AutoSyncJack, ListeningToDrumsOnTheServersInputLocksTheMasterTempo)
{
    testing::internal::CaptureStderr();
    initMacAudio();
    std::string log = testing::internal::GetCapturedStderr();
    AudioStream* capture = nullptr;
    for (AudioStream* s = engineState.devices; s; s = s->next)
        if (s->isInput && std::strncmp(s->name, "system", 6) == 0) capture = s;
    ASSERT_NE(capture, nullptr) << "PortAudio lists no JACK capture ports:\n" << log;
    stopAllSlots();
    for (auto& s : audioSlots) s.mode = kSlotUnassigned;
    ASSERT_EQ(assignSlot(kInputSlot, capture, kSlotStereo, 0), 0);
    ASSERT_EQ(updateAudioSlots(0), 0);
    ASSERT_TRUE(audioSlots[kInputSlot].running);

    const double bpm = 128.0;
    DrumPlayer player(bvtest::drumPatternFrames(60, bpm, 1000, {.hatLevel = 1}));
    std::string why;
    ASSERT_TRUE(player.open(why)) << why;
    ASSERT_TRUE(player.connectToProgram()) << "the program's input ports on the server";
    ASSERT_EQ(pthread_create(&engine, nullptr, engineMain, &engineState), 0);
    engineRunning = true;

    // The BPM pane's listen button.
    resetSync();
    engineState.syncMode = 3;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(engineState.syncMode == 4 && engineState.syncLocked) && std::chrono::steady_clock::now() < until) {
        ASSERT_NE(engineState.syncMode, 0) << "auto-sync gave up; input peak " << engineState.inputPeak.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(engineState.syncMode, 4) << "not locked within 30 s; input peak " << engineState.inputPeak.load();
    // A few halves later the grid runs at the drums' tempo: the follower moves it by a step or
    // two around it to hold the phase, so it is watched for two seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double grid = 0, measured = 0;
    int n = 0;
    for (; n < 40; ++n) {
        const double now = playSegment().bpm;
        EXPECT_NEAR(now, bpm, 0.45);
        grid += now;
        measured += engineState.measuredBPM.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(engineState.syncMode, 4);
    EXPECT_NEAR(grid / n, bpm, 0.1);
    EXPECT_NEAR(measured / n, bpm, 0.1);
    resetSync();
}

}  // namespace
