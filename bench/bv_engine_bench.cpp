// The engine's two real-time jobs, measured on their own: the device callback mixing four
// decks and the click into a stereo buffer (one run per 512 frames, 11.6 ms of audio), and the
// engine thread's work for one half (four decks resampled at different tempos plus the click,
// 20480 frames, 464 ms of audio). The counter cpuPerAudioSecond is the CPU time each job takes
// per second of audio.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/mixer.h"
#include "engine/recorder.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "library/song.h"
#include "platform/audio_virtual.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace {

constexpr double kBlockSeconds = 512.0 / 44100.0;
constexpr double kHalfSeconds = 20480.0 / 44100.0;

struct Setup {
    bvtest::TempDir dir;
    std::vector<Song> songs = std::vector<Song>(4);
    VirtualAudioHardware hw;
    AudioDeviceID dev = 0;

    Setup() {
        // The bundle's resources beside this program's build folder.
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (loadFilterTableFrom((exe.parent_path().parent_path() / "Brevolta/Contents/Resources").string()) != 0)
            std::fprintf(stderr, "bv_engine_bench: no resampling filter table; build the resources first\n");
        initEngine();
        initEngineBuffers();
        initMasterClock(126.0);
        resetClick(dir.path().c_str());
        // 60 s of a tone, described at four tempos so that each deck resamples differently.
        std::string path = (dir.path() / "tone.raw").string();
        std::vector<int16_t> pcm(size_t(44100) * 60 * 2);
        for (size_t k = 0; k < pcm.size() / 2; k++)
            pcm[2 * k] = pcm[2 * k + 1] = int16_t(8000 * std::sin(2 * M_PI * 220.0 * double(k) / 44100));
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(pcm.data(), 2, pcm.size(), f);
        std::fclose(f);
        for (int d = 0; d < 4; d++) {
            Song& s = songs[size_t(d)];
            std::memset(static_cast<void*>(&s), 0, sizeof s);
            s.format = kFormatRaw;
            s.bpm = float(120.0 + 4.0 * d);
            s.totalSamples = 44100 * 60;
            s.fileSize = s.totalSamples * 4;
            s.state = kSongCued;
            specFromPath(path, s.fileSpec);
            Deck& deck = deckRecords[d];
            deck.song = &s;
            deck.anchorBeat = 0;
            openDeckFile(&deck);
            initResampler(&deck);
        }
        setAudioHardware(&hw);
        VirtualAudioDevice out;
        out.name = "Out";
        out.outputChannels = {2};
        dev = hw.addDevice(out);
        engineState.devices = getMacAudioInfo();
        for (int slot : {0, 1, 2, 3, kClickSlot}) assignSlot(slot, engineState.devices, kSlotStereo, 0);
        startSlot(0);
        for (int slot : {1, 2, 3, kClickSlot}) startSlot(slot);
        engineState.clickOn = 1;
        // Start every deck in the play half, as the engine does on a start request.
        engineState.playHalf = 0;
        engineState.fillHalf = 1;
        for (int d = 0; d < 4; d++) {
            engineState.startRequest = int16_t(d + 1);
            serviceStartRequest(&engineState, 0);
        }
    }
    ~Setup() {
        shutdownAudio();
        freeAudioStreams();
        setAudioHardware(nullptr);
        for (int d = 0; d < 4; d++) {
            closeDeckFile(&deckRecords[d]);
            freeResampler(&deckRecords[d]);
            deckRecords[d].song = nullptr;
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_CallbackFourDecksAndClick(benchmark::State& state) {
    Setup& s = setup();
    std::vector<float> out(1024);
    AudioBuffer buf{2, 512, out.data()};
    AudioBufferList list{1, &buf};
    int64_t t = 0;
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size() * sizeof(float));
        t += 11609977;
        audioCallback(s.dev, t, nullptr, t, &list, t, &engineState);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cpuPerAudioSecond"] = benchmark::Counter(
        double(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CallbackFourDecksAndClick);

void BM_EngineHalfFourDecksAndClick(benchmark::State& state) {
    Setup& s = setup();
    (void)s;
    for (auto _ : state) {
        // The half the device has just left is prepared again (playHalf 0, fillHalf 1).
        for (int d = 0; d < 4; d++) fillDeck(&engineState, d, 0);
        for (int d = 0; d < 4; d++)
            if (deckRecords[d].endStatus != 0) {  // the track ran out: from its start again
                state.PauseTiming();
                deckRecords[d].endStatus = 0;
                seekDeck(&deckRecords[d], trackBeatOf(deckRecords[d].song, 0));
                deckRecords[d].resamplerReady = 0;
                state.ResumeTiming();
            }
        renderClick(&engineState);
        // Keep the grid moving so that every half is a new one.
        engineState.sampleClock = engineState.sampleClock + 20480;
    }
    state.counters["cpuPerAudioSecond"] = benchmark::Counter(
        double(state.iterations()) * kHalfSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineHalfFourDecksAndClick)->Unit(benchmark::kMicrosecond);


// The callback on a six-channel device with an input: four decks and the click, and with
// state.range(0) == 1 the mixer on (decks 0 and 1 through both strips, each with a boosted and
// a killed band, both outputs playing) and the recorder capturing the input. Range 0 is the
// same device and decks without them.
void BM_CallbackMixerAndRecorder(benchmark::State& state) {
    Setup& s = setup();
    static AudioDeviceID full = [&] {
        VirtualAudioDevice d;
        d.name = "Full";
        d.outputChannels = {6};
        d.inputChannels = {2};
        return s.hw.addDevice(d);
    }();
    const bool on = state.range(0) == 1;
    shutdownAudio();
    freeAudioStreams();
    engineState.devices = getMacAudioInfo();
    AudioStream* out = nullptr;
    AudioStream* in = nullptr;
    for (AudioStream* st = engineState.devices; st; st = st->next)
        if (st->deviceID == full) (st->isInput ? in : out) = st;
    for (int slot : {0, 1, 2, 3, kClickSlot}) assignSlot(slot, out, kSlotStereo, 0);
    assignSlot(kInputSlot, in, kSlotStereo, 0);
    assignSlot(kMixerSlotA, out, kSlotStereo, 2);
    assignSlot(kMixerSlotB, out, kSlotStereo, 4);
    resetMixer();
    mixerOn = on ? 1 : 0;
    mixerOutputs[1].level = 0.7;
    for (int st = 0; st < 2; st++) {
        mixerStrips[st].eqOn = 1;
        mixerStrips[st].eqHigh = 2.5;
        mixerStrips[st].eqMid = 0.6;
        mixerStrips[st].lowOn = 0;
    }
    recordWindowOpen = on ? 1 : 0;
    recording = on ? 1 : 0;
    for (int slot : {kInputSlot, 0, 1, 2, 3, kClickSlot, kMixerSlotA, kMixerSlotB}) startSlot(slot);

    std::vector<float> outBuf(6 * 512), inBuf(2 * 512);
    for (size_t k = 0; k < inBuf.size(); k++) inBuf[k] = 0.3f * std::sin(0.01 * double(k));
    AudioBuffer ob{6, 512, outBuf.data()}, ib{2, 512, inBuf.data()};
    AudioBufferList outList{1, &ob}, inList{1, &ib};
    int64_t t = 0;
    for (auto _ : state) {
        std::memset(outBuf.data(), 0, outBuf.size() * sizeof(float));
        t += 11609977;
        audioCallback(full, t, &inList, t, &outList, t, &engineState);
        benchmark::DoNotOptimize(outBuf.data());
        clearRecordQueue();  // the status thread's writer takes the buffers (not timed here: two atomics)
    }
    recording = 0;
    recordWindowOpen = 0;
    mixerOn = 0;
    state.counters["cpuPerAudioSecond"] = benchmark::Counter(
        double(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(on ? "mixer on, both strips' EQ, both outputs, recorder" : "the same decks without mixer and recorder");
}
BENCHMARK(BM_CallbackMixerAndRecorder)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
