// Tempo resampling throughput: one deck at speed ratios 0.94, 1.0 and 1.06 through the deck
// source and resampleBlock, side by side with libsamplerate's SRC_SINC_FASTEST on the same
// input; and one whole ring half (20480 frames) rendered for four decks at different ratios,
// reported as a percentage of the half's 464 ms.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if __has_include(<samplerate.h>)
#include <samplerate.h>
#define BV_HAVE_SAMPLERATE 1
#endif

#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "library/song.h"
#include "support/audio_fixtures.h"

namespace {

constexpr double kSeconds = 60.0;
constexpr int kHalf = kHalfFrames;  // 20480 output frames per call, as the engine asks

const bvtest::Frames& input()
{
    static const bvtest::Frames f = bvtest::musicFrames(kSeconds, 124.0, 3);
    return f;
}

// The input as a raw little-endian file the deck source reads.
const std::string& rawFile()
{
    static const std::string path = [] {
        auto dir = std::filesystem::temp_directory_path() / ("bv_resample_bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::string p = (dir / "music.raw").string();
        std::vector<uint8_t> bytes(input().size() * 2);
        for (size_t i = 0; i < input().size(); ++i) {
            bytes[2 * i] = uint8_t(uint16_t(input()[i]));
            bytes[2 * i + 1] = uint8_t(uint16_t(input()[i]) >> 8);
        }
        bvtest::writeFile(p, bytes);
        std::atexit([] { std::filesystem::remove_all(std::filesystem::path(rawFile()).parent_path()); });
        return p;
    }();
    return path;
}

bool filterLoaded()
{
    static const bool ok = [] {
        if (loadFilterTable() == 0) return true;
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return false;
        buf[n] = 0;
        std::string dir = std::filesystem::path(buf).parent_path().parent_path() / "Brevolta/Contents/Resources";
        return loadFilterTableFrom(dir) == 0;
    }();
    return ok;
}

// A deck reading the raw file from its start.
struct BenchDeck {
    Song song{};
    Deck deck;
    BenchDeck()
    {
        std::memset(static_cast<void*>(&song), 0, sizeof song);
        song.format = kFormatRaw;
        song.bpm = 124.0f;
        song.totalSamples = int32_t(bvtest::frameCount(input()));
        song.fileSize = song.totalSamples * 4;
        deck.song = &song;
        deck.fileRef = openAudioFile(rawFile());
        resetDecoderStream(&deck);
        initResampler(&deck);
    }
    ~BenchDeck()
    {
        freeResampler(&deck);
        if (deck.fileRef > 0) close(deck.fileRef);
        deck.fileRef = 0;
    }
    // n frames into the ring-style split cells; rewinds when the source runs out.
    void render(double ratio, int16_t* left, int16_t* right, int n)
    {
        if (resampleBlock(ratio, &deck, n, left, right)) {
            seekDeckToSample(&deck, 0);
            deck.resamplerReady = 0;
            deck.endStatus = 0;
        }
    }
};

void BM_ResampleBlock(benchmark::State& state)
{
    if (!filterLoaded()) {
        state.SkipWithError("pitchShiftFilter-5 not found (build res_pitch_shift_filter)");
        return;
    }
    double ratio = double(state.range(0)) / 100.0;
    const bool vector = state.range(1) != 0;
    const bool saved = vectorUnit;
    vectorUnit = vector;
    BenchDeck d;
    std::vector<int16_t> cells(size_t(kHalf) * 4);  // left area then right area, 4-byte cells
    for (auto _ : state) {
        d.render(ratio, cells.data(), cells.data() + 2 * kHalf, kHalf);
        benchmark::DoNotOptimize(cells.data());
    }
    vectorUnit = saved;
    state.counters["out_frames/s"] =
        benchmark::Counter(double(state.iterations()) * kHalf, benchmark::Counter::kIsRate);
    state.SetLabel(std::string("deck source + 10-tap sinc, ") + (vector ? "four at a time" : "one at a time") +
                   ", ratio " + std::to_string(ratio).substr(0, 4));
}
BENCHMARK(BM_ResampleBlock)
    ->ArgsProduct({{94, 100, 106}, {1, 0}})
    ->ArgNames({"ratio", "vector"})
    ->Unit(benchmark::kMicrosecond);

#if BV_HAVE_SAMPLERATE
// libsamplerate on the same input, from 16-bit frames to 16-bit frames like the deck.
void BM_LibsamplerateSincFastest(benchmark::State& state)
{
    double ratio = double(state.range(0)) / 100.0;  // source frames per output frame
    int err = 0;
    SRC_STATE* src = src_new(SRC_SINC_FASTEST, 2, &err);
    if (!src) {
        state.SkipWithError(src_strerror(err));
        return;
    }
    const bvtest::Frames& in = input();
    const long inFrames = long(bvtest::frameCount(in));
    std::vector<float> inF(in.size()), outF(size_t(kHalf) * 2);
    src_short_to_float_array(in.data(), inF.data(), int(in.size()));
    std::vector<int16_t> out(size_t(kHalf) * 2);
    long at = 0;
    for (auto _ : state) {
        long produced = 0;
        while (produced < kHalf) {
            SRC_DATA d{};
            d.data_in = inF.data() + 2 * at;
            d.input_frames = std::min<long>(inFrames - at, 8192);
            d.data_out = outF.data() + 2 * produced;
            d.output_frames = kHalf - produced;
            d.src_ratio = 1.0 / ratio;
            d.end_of_input = 0;
            src_process(src, &d);
            at += d.input_frames_used;
            produced += d.output_frames_gen;
            if (at >= inFrames - 16) {
                at = 0;
                src_reset(src);
            }
        }
        src_float_to_short_array(outF.data(), out.data(), int(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    src_delete(src);
    state.counters["out_frames/s"] =
        benchmark::Counter(double(state.iterations()) * kHalf, benchmark::Counter::kIsRate);
    state.SetLabel("libsamplerate SRC_SINC_FASTEST, ratio " + std::to_string(ratio).substr(0, 4));
}
BENCHMARK(BM_LibsamplerateSincFastest)->Arg(94)->Arg(100)->Arg(106)->Unit(benchmark::kMicrosecond);
#endif

// One half for four decks (ratios 0.94, 1.0, 1.03, 1.06), the engine's work per 464 ms.
void BM_HalfForFourDecks(benchmark::State& state)
{
    if (!filterLoaded()) {
        state.SkipWithError("pitchShiftFilter-5 not found (build res_pitch_shift_filter)");
        return;
    }
    const double ratios[4] = {0.94, 1.0, 1.03, 1.06};
    std::vector<BenchDeck> decks(4);
    std::vector<int16_t> half(kRingHalfBytes / 2);
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            auto* base = reinterpret_cast<uint8_t*>(half.data());
            decks[size_t(i)].render(ratios[i], reinterpret_cast<int16_t*>(base + ringLeftOffset(i, 0, 0)),
                                    reinterpret_cast<int16_t*>(base + ringRightOffset(i, 0, 0)), kHalf);
        }
        benchmark::DoNotOptimize(half.data());
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Wall time per half as a percentage of the half's own duration (20480 / 44100 s).
    state.counters["percent_of_half"] = 100.0 * elapsed / (double(state.iterations()) * (double(kHalf) / 44100.0));
    state.SetLabel("4 decks x 20480 frames each");
}
BENCHMARK(BM_HalfForFourDecks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
