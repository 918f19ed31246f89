// The audio layer against a real audio server: a private JACK server with the dummy driver,
// started by ./test (BV_JACK_SERVER names it) or, when this program runs on its own, by the test
// itself. Without a server the tests fail and say why.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
#include "platform/audio_portaudio.h"
#include "platform/files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/jack_server.h"
#include "tests/support/temp_home.h"

namespace {

std::string serverProblem;  // empty when a server runs

// Passes everything to PortAudio and watches each callback's output buffer.
class TapHardware : public AudioHardware {
public:
    explicit TapHardware(AudioHardware& inner) : inner_(inner) {}
    std::atomic<float> peak{0};
    std::atomic<int> runs{0};
    std::atomic<int> badSteps{0};  // master callbacks that did not advance the clock by 512

    int getDevices(std::vector<AudioDeviceID>& d) override { return inner_.getDevices(d); }
    int isDeviceAlive(AudioDeviceID d, int32_t& a) override { return inner_.isDeviceAlive(d, a); }
    int getDeviceName(AudioDeviceID d, char* n, size_t s) override { return inner_.getDeviceName(d, n, s); }
    int getStreamConfiguration(AudioDeviceID d, int32_t dir, std::vector<int32_t>& c) override {
        return inner_.getStreamConfiguration(d, dir, c);
    }
    int getIndexedStreamID(AudioDeviceID d, int32_t dir, int32_t i, AudioStreamID& s) override {
        return inner_.getIndexedStreamID(d, dir, i, s);
    }
    int getBufferFrameSizeRange(AudioDeviceID d, int32_t dir, int32_t& lo, int32_t& hi) override {
        return inner_.getBufferFrameSizeRange(d, dir, lo, hi);
    }
    int isFormatSupported(AudioStreamID s, double r) override { return inner_.isFormatSupported(s, r); }
    int setBufferFrameSize(AudioDeviceID d, int32_t f) override { return inner_.setBufferFrameSize(d, f); }
    int setStreamFormat(AudioStreamID s, double r) override { return inner_.setStreamFormat(s, r); }
    int addIOProc(AudioDeviceID d, AudioIOProc proc, void* client) override {
        proc_ = proc;
        client_ = client;
        return inner_.addIOProc(d, &TapHardware::tap, this);
    }
    int removeIOProc(AudioDeviceID d) override { return inner_.removeIOProc(d); }
    int startDevice(AudioDeviceID d) override { return inner_.startDevice(d); }
    int stopDevice(AudioDeviceID d) override { return inner_.stopDevice(d); }
    int getDefaultOutputDevice(AudioDeviceID& d) override { return inner_.getDefaultOutputDevice(d); }
    int setDeviceListListener(AudioDeviceListListener l, void* c) override { return inner_.setDeviceListListener(l, c); }

private:
    static int tap(AudioDeviceID device, int64_t now, const AudioBufferList* in, int64_t inTime,
                   AudioBufferList* out, int64_t outTime, void* self) {
        auto* t = static_cast<TapHardware*>(self);
        int32_t before = engineState.sampleClock;
        bool master = device == engineState.masterDevice;
        t->proc_(device, now, in, inTime, out, outTime, t->client_);
        if (master && engineState.sampleClock - before != 512) t->badSteps++;
        float p = 0;
        if (out && out->count > 0)
            for (int i = 0; i < out->buffers[0].frames * out->buffers[0].numChannels; i++)
                p = std::max(p, std::fabs(out->buffers[0].data[i]));
        float old = t->peak;
        while (p > old && !t->peak.compare_exchange_weak(old, p)) {
        }
        t->runs++;
        return 0;
    }
    AudioHardware& inner_;
    std::atomic<AudioIOProc> proc_{nullptr};
    std::atomic<void*> client_{nullptr};
};

class JackAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite() { serverProblem = bvtest::startJackServer(); }
    static void TearDownTestSuite() { bvtest::stopJackServer(); }

    void SetUp() override {
        if (!serverProblem.empty()) GTEST_FAIL() << serverProblem;
        ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
        initEngine();
        initEngineBuffers();
        bvtest::resetAudioSlots();
        portAudio = makePortAudioHardware();
        tap = std::make_unique<TapHardware>(*portAudio);
        setAudioHardware(tap.get());
    }
    void TearDown() override {
        if (engineRunning) {
            engineState.quitEngine = 1;
            pthread_join(engine, nullptr);
        }
        if (tap) bvtest::shutdownAudioLayer();
        setAudioHardware(nullptr);
        tap.reset();
        portAudio.reset();
    }

    // The JACK server's device ("system" under the JACK host API) on slot 0.
    AudioStream* startOnServer() {
        testing::internal::CaptureStderr();
        initMacAudio();
        std::string log = testing::internal::GetCapturedStderr();
        stopAllSlots();
        AudioStream* jack = nullptr;
        for (AudioStream* s = engineState.devices; s; s = s->next)
            if (!s->isInput && std::strncmp(s->name, "system", 6) == 0) jack = s;
        EXPECT_NE(jack, nullptr) << "PortAudio lists no JACK device:\n" << log;
        if (!jack) return nullptr;
        for (auto& s : audioSlots) s.mode = kSlotUnassigned;
        EXPECT_EQ(assignSlot(0, jack, kSlotStereo, 0), 0);
        EXPECT_EQ(updateAudioSlots(0), 0);
        // The server's device runs (for the input slot when it has capture ports, otherwise for
        // slot 0) and drives the clock.
        EXPECT_TRUE(anySlotRunning());
        EXPECT_EQ(engineState.masterDevice, jack->deviceID);
        return jack;
    }

    std::unique_ptr<AudioHardware> portAudio;
    std::unique_ptr<TapHardware> tap;
    pthread_t engine{};
    bool engineRunning = false;
    bvtest::TempHome home;
};

TEST_F(JackAudio, TheCallbackAdvancesTheClock512FramesPerBufferInRealTime) {
    ASSERT_NE(startOnServer(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the stream's start
    int32_t c0 = engineState.sampleClock;
    int r0 = tap->runs;
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int32_t c1 = engineState.sampleClock;
    int r1 = tap->runs;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(tap->badSteps, 0);
    EXPECT_EQ((c1 - c0) % 512, 0);
    EXPECT_EQ(c1 - c0, (r1 - r0) * 512);
    EXPECT_NEAR((c1 - c0) / seconds, 44100.0, 44100.0 * 0.1) << "frames per second of wall time";
}

TEST_F(JackAudio, AStartedDeckPutsItsAudioIntoTheDeviceBuffers) {
    ASSERT_NE(startOnServer(), nullptr);
    // A 440 Hz tone at 120 BPM, 10 s.
    std::string path = (home.path() / "tone.raw").string();
    std::vector<int16_t> pcm(44100 * 10 * 2);
    for (size_t k = 0; k < pcm.size() / 2; k++)
        pcm[2 * k] = pcm[2 * k + 1] = int16_t(std::lrint(12000 * std::sin(2 * M_PI * 440.0 * double(k) / 44100)));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
    Song song{};
    song.format = kFormatRaw;
    song.bpm = 120;
    song.totalSamples = 44100 * 10;
    song.fileSize = song.totalSamples * 4;
    song.state = kSongCued;
    ASSERT_EQ(specFromPath(path, song.fileSpec), 0);
    deckRecords[0].song = &song;
    // The master clock is known once the first callbacks have run.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (engineState.sampleClock < 4 * 512 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    deckRecords[0].anchorBeat = int32_t(std::floor(masterBeatNow(sampleClockNow()))) - 1;  // already playing

    ASSERT_EQ(pthread_create(&engine, nullptr, engineMain, &engineState), 0);
    engineRunning = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tap->peak = 0;
    ASSERT_EQ(startDeck(0, kEndActionNone), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_GT(tap->peak, 0.25f) << "the tone reaches the server's buffers";
    EXPECT_LT(tap->peak, 0.40f);
    stopDeck(0);
}

}  // namespace

