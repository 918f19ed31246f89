// Tempo resampling throughput: one deck at speed ratios 0.94, 1.0 and 1.06 through the deck
// source and resampleBlock, side by side with libsamplerate's SRC_SINC_FASTEST on the same
// input; and one whole ring half (20480 frames) rendered for four decks at different ratios,
// reported as a percentage of the half's 464 ms.
//
// Resampling quality over the speed ratios 0.90 ... 1.10, through the same deck path and
// through libsamplerate's converters on the same 16-bit input: THD+N of a 1 kHz sine, and the
// alias rejection for sines from 2 to 12 kHz (everything in the output that is not the tone at
// its new frequency, against the tone), reported as counters in dB (the worst ratio's).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>

#if __has_include(<samplerate.h>)
#include <samplerate.h>
#define BV_HAVE_SAMPLERATE 1
#endif

#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "library/song.h"
#include "support/audio_fixtures.h"
#include "support/audio_measure.h"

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

// ---------------------------------------------------------------------------------------------
// Quality

constexpr double kToneAmplitude = 29163;  // -1 dBFS
constexpr int kQualitySkip = 4096;        // output frames left out at the start (filter settling)
constexpr int kQualityFrames = 3 * kHalf; // output frames measured (three engine calls)
const double kQualityRatios[] = {0.90, 0.92, 0.95, 0.98, 1.02, 1.05, 1.08, 1.10};

// A converter: input frames and a ratio (source frames per output frame) in, 16-bit stereo
// output frames out.
using Converter = std::function<std::vector<int16_t>(const bvtest::Frames&, double, int)>;

// The deck: the tone as a raw file read by the deck source, resampleBlock in calls of one ring
// half, into interleaved frames.
std::vector<int16_t> deckConvert(const bvtest::Frames& in, double ratio, int frames)
{
    auto dir = std::filesystem::temp_directory_path() / ("bv_resample_quality-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "tone.raw").string();
    std::vector<uint8_t> bytes(in.size() * 2);
    std::memcpy(bytes.data(), in.data(), bytes.size());  // little-endian host
    bvtest::writeFile(path, bytes);
    Song song{};
    song.format = kFormatRaw;
    song.bpm = 120.0f;
    song.totalSamples = int32_t(bvtest::frameCount(in));
    song.fileSize = song.totalSamples * 4;
    Deck deck;
    deck.song = &song;
    deck.fileRef = openAudioFile(path);
    resetDecoderStream(&deck);
    initResampler(&deck);
    std::vector<int16_t> out(size_t(frames) * 2);
    for (int at = 0; at < frames; at += kHalf)
        resampleBlock(ratio, &deck, std::min(kHalf, frames - at), out.data() + 2 * size_t(at), nullptr);
    freeResampler(&deck);
    close(deck.fileRef);
    std::filesystem::remove_all(dir);
    return out;
}

#if BV_HAVE_SAMPLERATE
Converter libsamplerate(int type)
{
    return [type](const bvtest::Frames& in, double ratio, int frames) {
        std::vector<float> inF(in.size()), outF(size_t(frames) * 2);
        src_short_to_float_array(in.data(), inF.data(), int(in.size()));
        SRC_DATA d{};
        d.data_in = inF.data();
        d.input_frames = long(bvtest::frameCount(in));
        d.data_out = outF.data();
        d.output_frames = frames;
        d.src_ratio = 1.0 / ratio;
        d.end_of_input = 1;
        src_simple(&d, type, 2);
        std::vector<int16_t> out(outF.size());
        src_float_to_short_array(outF.data(), out.data(), int(out.size()));
        return out;
    };
}
#endif

bvtest::Frames tone(double hz, int frames)
{
    return bvtest::sineFrames(double(frames) / 44100.0, hz, int(kToneAmplitude));
}

double residue(const std::vector<int16_t>& out, double hz)
{
    return bvtest::sineResidueDb(out, hz, kQualitySkip, kQualityFrames);
}

void quality(benchmark::State& state, const Converter& convert)
{
    const int frames = kQualitySkip + kQualityFrames + 64;
    double thdn = -999, thdn092 = 0, thdn108 = 0, alias = -999, aliasAt = 0;
    for (auto _ : state) {
        for (double ratio : kQualityRatios) {
            int inFrames = int(frames * ratio) + 256;
            double t = residue(convert(tone(1000, inFrames), ratio, frames), 1000 * ratio);
            thdn = std::max(thdn, t);
            if (ratio == 0.92) thdn092 = t;
            if (ratio == 1.08) thdn108 = t;
            for (double hz = 2000; hz <= 12000; hz += 500) {
                double a = residue(convert(tone(hz, inFrames), ratio, frames), hz * ratio);
                if (a > alias) {
                    alias = a;
                    aliasAt = hz;
                }
            }
        }
    }
    state.counters["THDN_1k_dB"] = thdn;
    state.counters["THDN_1k_0.92_dB"] = thdn092;
    state.counters["THDN_1k_1.08_dB"] = thdn108;
    state.counters["alias_2to12k_dB"] = alias;
    state.counters["alias_worst_Hz"] = aliasAt;
}

void BM_QualityDeck(benchmark::State& state)
{
    if (!filterLoaded()) {
        state.SkipWithError("pitchShiftFilter-5 not found (build res_pitch_shift_filter)");
        return;
    }
    quality(state, deckConvert);
    state.SetLabel("deck source + resampleBlock");
}
BENCHMARK(BM_QualityDeck)->Iterations(1)->Unit(benchmark::kMillisecond);

#if BV_HAVE_SAMPLERATE
void BM_QualityLibsamplerate(benchmark::State& state)
{
    static const struct {
        int type;
        const char* name;
    } kinds[] = {{SRC_SINC_FASTEST, "SRC_SINC_FASTEST"},
                 {SRC_SINC_MEDIUM_QUALITY, "SRC_SINC_MEDIUM_QUALITY"},
                 {SRC_SINC_BEST_QUALITY, "SRC_SINC_BEST_QUALITY"},
                 {SRC_LINEAR, "SRC_LINEAR"}};
    const auto& k = kinds[state.range(0)];
    quality(state, libsamplerate(k.type));
    state.SetLabel(std::string("libsamplerate ") + k.name);
}
BENCHMARK(BM_QualityLibsamplerate)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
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
