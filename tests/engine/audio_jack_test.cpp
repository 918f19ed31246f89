// The audio layer against a real audio server: a private JACK server with the dummy driver,
// started by ./test (BV_JACK_SERVER names it) or, when this program runs on its own, by the test
// itself. Without a server the tests fail and say why.

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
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
#include "engine/mixer.h"
#include "engine/recorder.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/threads.h"
#include "library/song.h"
#include "platform/audio_portaudio.h"
#include "app/folders.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/jack_server.h"
#include "tests/support/temp_home.h"

namespace {


// Passes everything to PortAudio and watches each callback's output buffer.
class TapHardware : public AudioHardware {
public:
    // The wrapped hardware is held by reference, not owned, so it must outlive this object. The
    // fixture keeps to that by resetting tap before portAudio.
    explicit TapHardware(AudioHardware& inner) : inner_(inner) {}
    // Largest absolute sample seen since a test last stored 0 here. The audio callback raises it
    // while the test's thread reads and clears it, hence the atomic.
    std::atomic<float> peak{0};
    std::atomic<int> runs{0};
    std::atomic<int> badSteps{0};  // master callbacks that did not advance the clock by 512

    // The overrides other than addIOProc hand their arguments, output parameters and result codes
    // straight through, so the program sees the real device list and the real errors.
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
    // Puts tap in the place of the program's callback and passes this object as its client, so
    // that the static function can find its way back. The program's own pair is stored before the
    // inner call because the device may call back as soon as it is registered. There is one pair
    // for the whole object, not one per device, so a later registration replaces the earlier one.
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
    // Runs on the audio callback's thread: the program's callback goes first and fills the
    // buffers, then the result is measured. It only touches atomics and the buffer it was given,
    // with no lock or allocation of its own.
    static int tap(AudioDeviceID device, int64_t now, const AudioBufferList* in, int64_t inTime,
                   AudioBufferList* out, int64_t outTime, void* self) {
        auto* t = static_cast<TapHardware*>(self);
        // The clock and the master device are read before the program's callback, since that call
        // is what moves the clock. For the master device, 1024 before must give 1536 after; a step
        // of 0 or 1024 counts as bad. Other devices are not held to this.
        int32_t before = engineState.sampleClock;
        bool master = device == engineState.masterDevice;
        t->proc_(device, now, in, inTime, out, outTime, t->client_);
        if (master && engineState.sampleClock - before != 512) t->badSteps++;
        float p = 0;
        // Only the first buffer is scanned. Its samples are interleaved, so frames times channels
        // covers it whole: 512 stereo frames are 1024 values.
        if (out && out->count > 0)
            for (int i = 0; i < out->buffers[0].frames * out->buffers[0].numChannels; i++)
                p = std::max(p, std::fabs(out->buffers[0].data[i]));
        float old = t->peak;
        // Raises the peak without losing a higher value stored meanwhile. A failed exchange
        // reloads old, and the loop ends once old is at least p: with p = 0.3 and another callback
        // storing 0.35 first, 0.35 stays.
        while (p > old && !t->peak.compare_exchange_weak(old, p)) {
        }
        t->runs++;
        return 0;
    }
    AudioHardware& inner_;
    // Written by the thread that registers the callback and read by the one that runs it, so both
    // are atomic.
    std::atomic<AudioIOProc> proc_{nullptr};
    std::atomic<void*> client_{nullptr};
};


// A client of the test's own on the server: two output ports that play a known signal into the
// program's input ports, and two input ports that listen to the program's output ports.
class JackProbe {
public:
    // Closing here also covers a test that returns early from a failed ASSERT. close() clears
    // client_, so a second call does nothing.
    ~JackProbe() { close(); }

    // Ports are registered and the process callback is set before activation, because JACK may
    // call process as soon as the client is active. On failure why holds the reason; a client that
    // was opened but not activated is left for close().
    bool open(std::string& why)
    {
        jack_status_t status;
        // JackNoStartServer makes the open fail when no server runs, rather than launch one that
        // the test does not control.
        client_ = jack_client_open("brevolta-probe", JackNoStartServer, &status);
        // The comma expression fills why first and then yields false as the result.
        if (!client_) return why = "cannot open a JACK client (status " + std::to_string(int(status)) + ")", false;
        for (int i = 0; i < 2; i++) {
            in_[i] = jack_port_register(client_, ("hear_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            out_[i] = jack_port_register(client_, ("play_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        }
        jack_set_process_callback(client_, &JackProbe::process, this);
        if (jack_activate(client_) != 0) return why = "cannot activate the JACK client", false;
        return true;
    }
    void close()
    {
        if (client_) {
            jack_deactivate(client_);
            jack_client_close(client_);
            client_ = nullptr;
        }
    }

    // The ports of the program's streams (any client but the server's and this one).
    std::vector<std::string> programPorts(unsigned long flags)
    {
        // The flags describe the port from its owner's side: JackPortIsOutput lists what the
        // program plays, JackPortIsInput what it records from. Sorting by name makes the pairing
        // with the probe's ports independent of the order in which the server lists them.
        std::vector<std::string> names;
        // JACK returns null when nothing matches, which the loop condition covers. The array
        // belongs to the caller and is released with jack_free once the names have been copied.
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
        for (const char** p = ports; p && *p; p++)
            if (std::strncmp(*p, "system:", 7) != 0 && std::strncmp(*p, "brevolta-probe:", 15) != 0) names.push_back(*p);
        jack_free(ports);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Connects the program's first two outputs to the probe's inputs in order; jack_connect takes
    // the source first, so play() has its arguments the other way round. With fewer than two ports
    // the result is false even if one connection was made.
    bool hear(const std::vector<std::string>& programOutputs)
    {
        for (size_t i = 0; i < 2 && i < programOutputs.size(); i++)
            if (jack_connect(client_, programOutputs[i].c_str(), jack_port_name(in_[i])) != 0) return false;
        return programOutputs.size() >= 2;
    }
    bool play(const std::vector<std::string>& programInputs)
    {
        for (size_t i = 0; i < 2 && i < programInputs.size(); i++)
            if (jack_connect(client_, jack_port_name(out_[i]), programInputs[i].c_str()) != 0) return false;
        return programInputs.size() >= 2;
    }

    // The signal: a distinct 16-bit value per frame and channel, a quarter step above it.
    static int16_t value(int64_t n, int ch) { return int16_t(int((n * 7919 + ch * 104729 + 17) % 60001) - 30000); }
    // Values stay within -30000 to 30000, so samples stay inside full scale. The quarter step
    // exposes the rounding rule: value 5 is sent as 5.25 steps and truncates to 5, while -29983
    // (frame 0, channel 0) is sent as -29982.75 and truncates to -29982. The sequence repeats
    // after 60001 frames, about 1.4 s at 44100 Hz.
    static float sample(int64_t n, int ch) { return (float(value(n, ch)) + 0.25f) / 32768.0f; }

    std::atomic<float> peak[2] = {};
    // Frames sent so far, which is also the position in the signal. It counts from activation,
    // whether or not anything is connected yet.
    std::atomic<int64_t> played{0};

private:
    // JACK hands port buffers from one client to the next through its own shared memory and
    // semaphores, which ThreadSanitizer cannot see (the library is not instrumented): the probe's
    // side of those buffers is left out of its checks.
    __attribute__((no_sanitize_thread)) static int process(jack_nframes_t n, void* arg)
    {
        auto* self = static_cast<JackProbe*>(arg);
        for (int i = 0; i < 2; i++) {
            const float* in = static_cast<const float*>(jack_port_get_buffer(self->in_[i], n));
            float p = 0;
            for (jack_nframes_t k = 0; k < n; k++) p = std::max(p, std::fabs(in[k]));
            float old = self->peak[i];
            while (p > old && !self->peak[i].compare_exchange_weak(old, p)) {
            }
            float* out = static_cast<float*>(jack_port_get_buffer(self->out_[i], n));
            // Both channels must start from the same frame, so played moves on only after the
            // loop. Adding n inside it would put channel 1 one buffer ahead of channel 0.
            const int64_t first = self->played;
            for (jack_nframes_t k = 0; k < n; k++) out[k] = sample(first + k, i);
        }
        self->played += n;
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* in_[2] = {};
    jack_port_t* out_[2] = {};
};

// Runs the program's audio layer on PortAudio with the tap in between. A test calls startOnServer
// first, may then change the slots, and calls playTone when it needs a deck; playTone waits for a
// clock that only a running device advances.
class JackAudio : public bvtest::JackServerTest {
protected:

    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks engineRunning and tap before using them.
        if (!serverProblem.empty()) GTEST_FAIL() << serverProblem;
        ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
        initEngine();
        initEngineBuffers();
        bvtest::resetAudioSlots();
        portAudio = makePortAudioHardware();
        tap = std::make_unique<TapHardware>(*portAudio);
        // Installed before startOnServer initialises the audio, so that callbacks are registered
        // through the tap.
        setAudioHardware(tap.get());
    }
    void TearDown() override {
        // The engine thread is joined first because the deck record points at the fixture's song,
        // which has to stay valid while that thread runs.
        if (engineRunning) {
            engineState.quitEngine = 1;
            pthread_join(engine, nullptr);
        }
        if (tap) bvtest::shutdownAudioLayer();
        // The global pointer is cleared before the object behind it goes, and the tap goes before
        // the hardware it refers to.
        setAudioHardware(nullptr);
        tap.reset();
        portAudio.reset();
    }

    // The JACK server's device ("system" under the JACK host API) on slot 0.
    AudioStream* startOnServer() {
        // What device listing prints to stderr is captured and shown only if no JACK device is
        // found, where it helps to tell why.
        testing::internal::CaptureStderr();
        initMacAudio();
        std::string log = testing::internal::GetCapturedStderr();
        stopAllSlots();
        AudioStream* jack = nullptr;
        // Input streams are skipped since slot 0 needs an output. If several names begin with
        // "system", the last in the list is taken.
        for (AudioStream* s = engineState.devices; s; s = s->next)
            if (!s->isInput && std::strncmp(s->name, "system", 6) == 0) jack = s;
        EXPECT_NE(jack, nullptr) << "PortAudio lists no JACK device:\n" << log;
        if (!jack) return nullptr;
        // Every slot is emptied first, so that slot 0 is the one assignment updateAudioSlots finds
        // when it starts the streams.
        for (auto& s : audioSlots) s.mode = kSlotUnassigned;
        EXPECT_EQ(assignSlot(0, jack, kSlotStereo, 0), 0);
        EXPECT_EQ(updateAudioSlots(0), 0);
        // The server's device runs (for the input slot when it has capture ports, otherwise for
        // slot 0) and drives the clock.
        EXPECT_TRUE(anySlotRunning());
        EXPECT_EQ(engineState.masterDevice, jack->deviceID);
        return jack;
    }

    // A 440 Hz tone at 120 BPM, 10 s, on deck 0, started with the engine thread running.
    void playTone()
    {
        std::string path = (home.path() / "tone.raw").string();
        // Ten seconds of interleaved stereo, 882000 values. Left and right are equal, so a mono
        // mix of (L + R) / 2 has the same level as either side.
        std::vector<int16_t> pcm(44100 * 10 * 2);
        for (size_t k = 0; k < pcm.size() / 2; k++)
            pcm[2 * k] = pcm[2 * k + 1] = int16_t(std::lrint(12000 * std::sin(2 * M_PI * 440.0 * double(k) / 44100)));
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(pcm.data(), 2, pcm.size(), f);
        std::fclose(f);
        std::memset(static_cast<void*>(&song), 0, sizeof song);
        song.format = kFormatRaw;
        song.bpm = 120;
        song.totalSamples = 44100 * 10;
        // Four bytes per frame, two channels of 16 bits: 441000 frames make 1764000 bytes, the
        // size of the file just written.
        song.fileSize = song.totalSamples * 4;
        song.state = kSongCued;
        ASSERT_EQ(specFromPath(path, song.fileSpec), 0);
        deckRecords[0].song = &song;
        // Waits until the clock has passed four buffers, 2048 frames, so that the beat computed
        // next comes from a moving clock. After two seconds it goes on regardless.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (engineState.sampleClock < 4 * 512 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Rounding down and taking one more puts the anchor between one and two beats in the past:
        // at beat 4.6 it is 3.
        deckRecords[0].anchorBeat = int32_t(std::floor(masterBeatNow(sampleClockNow()))) - 1;  // already playing
        ASSERT_EQ(pthread_create(&engine, nullptr, engineMain, &engineState), 0);
        // Set only once the thread exists, so TearDown never joins a thread that was not created.
        engineRunning = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Cleared just before the deck starts, so that the peak a test reads belongs to the tone.
        tap->peak = 0;
        ASSERT_EQ(startDeck(0, kEndActionNone), 0);
    }

    Song song{};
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
    // No master callback may have missed its step, including those during the stream's start,
    // since badSteps is not cleared.
    EXPECT_EQ(tap->badSteps, 0);
    EXPECT_EQ((c1 - c0) % 512, 0);
    EXPECT_EQ(c1 - c0, (r1 - r0) * 512);
    // The 10 % tolerance allows for scheduling: 39690 to 48510 frames per second pass. In 1.5 s
    // about 66150 frames are due, some 129 buffers.
    EXPECT_NEAR((c1 - c0) / seconds, 44100.0, 44100.0 * 0.1) << "frames per second of wall time";
}

TEST_F(JackAudio, AStartedDeckPutsItsAudioIntoTheDeviceBuffers) {
    ASSERT_NE(startOnServer(), nullptr);
    tap->peak = 0;
    playTone();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The tone peaks at 12000 / 32768, about 0.366. The lower bound shows that it arrives near its
    // level, the upper one that it is not mixed in twice, which would give about 0.73.
    EXPECT_GT(tap->peak, 0.25f) << "the tone reaches the server's buffers";
    EXPECT_LT(tap->peak, 0.40f);
    stopDeck(0);
}

TEST_F(JackAudio, TheMixerOutputsAreHeardOnTheirOwnChannels) {
    AudioStream* jack = startOnServer();
    ASSERT_NE(jack, nullptr);
    JackProbe probe;
    std::string why;
    ASSERT_TRUE(probe.open(why)) << why;
    // Deck 0 through strip 0 only: output 1 (slot 6) in mono on channel 1 at full level, output 2
    // (slot 7) in mono on channel 2 at half level. Deck 0's own slot (stereo on both) stays quiet.
    resetMixer();
    mixerOn = 1;
    mixerOutputs[0].level = 1.0;
    mixerOutputs[0].crossfade = -1.0;
    mixerOutputs[1].level = 0.5;
    mixerOutputs[1].crossfade = -1.0;
    // The stream started on slot 0 is stopped before the same device is given to the two mixer
    // slots.
    stopAllSlots();
    ASSERT_EQ(assignSlot(kMixerSlotA, jack, kSlotMono, 0), 0);
    ASSERT_EQ(assignSlot(kMixerSlotB, jack, kSlotMono, 1), 0);
    ASSERT_EQ(updateAudioSlots(0), 0);
    playTone();
    EXPECT_TRUE(audioSlots[kMixerSlotA].running);
    EXPECT_TRUE(audioSlots[kMixerSlotB].running);
    EXPECT_FALSE(audioSlots[0].running) << "the deck is routed through the mixer";
    // Connected only now because the program's ports are on the server once its streams are open.
    ASSERT_TRUE(probe.hear(probe.programPorts(JackPortIsOutput))) << "the program's output ports on the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The peaks only ever rise, so they are cleared after the start has settled. The 600 ms that
    // follow hold 264 periods of the tone, enough to catch its crest.
    probe.peak[0] = 0;
    probe.peak[1] = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const float tone = 12000.0f / 32768.0f;  // (L + R) / 2 of the tone
    // Expected are about 0.366 on channel 1 and 0.183 on channel 2. Signal leaking from one output
    // into the other channel would push a peak out of its 5 % band.
    EXPECT_NEAR(probe.peak[0], tone, tone * 0.05f) << "output 1 on channel 1";
    EXPECT_NEAR(probe.peak[1], tone * 0.5f, tone * 0.05f) << "output 2 on channel 2";
    EXPECT_GT(mixerOutputs[0].peak[0].load() + mixerStrips[0].outPeak[0].load(), 0.0);
    stopDeck(0);
    // The mixer's settings are global, so they are put back for whichever test runs next.
    resetMixer();
}

TEST_F(JackAudio, TheRecorderWritesTheServersInputSampleForSample) {
    AudioStream* jack = startOnServer();
    ASSERT_NE(jack, nullptr);
    // The server's capture ports as the input slot, in stereo.
    AudioStream* capture = nullptr;
    // Input and output of one device are separate entries in the list; sharing the deviceID is
    // what ties the capture side to the JACK device.
    for (AudioStream* st = engineState.devices; st; st = st->next)
        if (st->isInput && st->deviceID == jack->deviceID) capture = st;
    ASSERT_NE(capture, nullptr) << "the JACK device has no capture ports";
    ASSERT_EQ(assignSlot(kInputSlot, capture, kSlotStereo, 0), 0);
    ASSERT_EQ(updateAudioSlots(0), 0);
    ASSERT_TRUE(audioSlots[kInputSlot].running);
    JackProbe probe;
    std::string why;
    ASSERT_TRUE(probe.open(why)) << why;
    ASSERT_TRUE(probe.play(probe.programPorts(JackPortIsInput))) << "the program's input ports on the server";

    std::filesystem::create_directories(home.path() / "Audio Files");
    ASSERT_EQ(folderSpecFromPath((home.path() / "Audio Files").string(), audioFilesFolder), 0);
    const std::string out = (home.path() / "take.wav").string();
    // Answers each prompt with button 1 and gives a save prompt the path of the take. The lambda
    // refers to the local out, so it is removed once the recording is saved.
    uiSetTestResponder([&](const UiAlertRequest& r) {
        UiAlertAnswer a;
        a.button = 1;
        if (r.kind == UiAlertRequest::save) a.path = out;
        return a;
    });
    // Normalizing would scale the samples, and the comparison below needs them as they came in.
    normalizeOn = 0;
    saveMode = 2;
    recordWindowOpen = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(startRecording(), 0);
    // The status thread's writer, every 75 ms.
    for (int i = 0; i < 20; i++) {
        // The test drains the queue itself while recording: 20 rounds of 75 ms are 1.5 s, about
        // 66150 frames, well above the 44100 asked for below.
        std::this_thread::sleep_for(std::chrono::milliseconds(75));
        ASSERT_EQ(drainRecordQueue(), 0);
    }
    stopRecording();
    recordWindowOpen = 0;
    const int32_t frames = recordedFrames;
    EXPECT_GT(frames, 44100);
    ASSERT_EQ(saveRecording(), 0);
    uiSetTestResponder(nullptr);

    std::vector<uint8_t> wav;
    ASSERT_EQ(readWholeFile(out, wav), 0);
    // A 44-byte header and four bytes per frame: 66150 frames make 264644 bytes.
    ASSERT_EQ(wav.size(), size_t(44 + frames * 4));
    // Reads one little-endian sample: bytes 0x34 0x12 give 0x1234. Frame 1, channel 1 lies at
    // bytes 50 and 51.
    auto at = [&](int64_t i, int ch) { return int16_t(uint16_t(wav[size_t(44 + 4 * i + 2 * ch)] | wav[size_t(45 + 4 * i + 2 * ch)] << 8)); };
    // The recording's first frame in the played signal, then every frame after the conversion
    // (x * 32768 truncated toward zero).
    auto expect = [](int64_t n, int ch) { return int16_t(int32_t(JackProbe::sample(n, ch) * 32768.0f)); };
    int64_t offset = -1;
    // Recording began at an unknown point of the signal, so the first position where 32 frames
    // agree on both channels is taken. As the signal repeats, this may be a whole period early: a
    // start at frame 100000 is found at 39999, and the comparison comes out the same.
    for (int64_t m = 0; m < probe.played && offset < 0; m++) {
        bool match = true;
        for (int64_t i = 0; i < 32 && match; i++) match = at(i, 0) == expect(m + i, 0) && at(i, 1) == expect(m + i, 1);
        if (match) offset = m;
    }
    ASSERT_GE(offset, 0) << "the recording is not the signal played into the input";
    // Differences are counted rather than asserted one by one, so a failure tells its extent. A
    // lost or repeated buffer shifts everything after it and shows as a large count, a single
    // wrong sample as 1.
    int64_t mismatches = 0;
    for (int64_t i = 0; i < frames; i++)
        for (int ch = 0; ch < 2; ch++) mismatches += at(i, ch) != expect(offset + i, ch);
    EXPECT_EQ(mismatches, 0) << "of " << frames << " frames";
}

}  // namespace

