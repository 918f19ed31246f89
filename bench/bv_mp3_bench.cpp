// MP3 decoding through the deck source, side by side with libmpg123 on the same files, and the
// cost of one seekDeck into the middle of a VBR file.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if __has_include(<mpg123.h>)
#include <mpg123.h>
// Set only when the header is found. Without it the mpg123 comparison drops out and the deck
// benchmarks still build.
#define BV_HAVE_MPG123 1
#endif

#include "engine/records.h"
#include "engine/source.h"
#include "library/song.h"
#include "support/audio_fixtures.h"

namespace {

constexpr double kSeconds = 30.0;

struct BenchFile {
    std::string path;
    // 0 marks the VBR file; BenchDeck builds a VBR map on that value.
    int kbps;
    int32_t frames;  // MP3 frames
};

const std::filesystem::path& benchDir()
{
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("bv_mp3_bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Encodes each file on its first request and keeps it in a static slot, so later benchmarks reuse
// it and the returned reference stays valid. A non-empty path marks a finished slot. Callers ask
// for the file before their timing loop, which keeps the encoding out of the result.
const BenchFile& benchFile(bool vbr)
{
    static BenchFile files[2];
    BenchFile& f = files[vbr ? 1 : 0];
    if (f.path.empty()) {
        static const bvtest::Frames music = bvtest::musicFrames(kSeconds);
        bvtest::Mp3Options o;
        o.cbrKbps = vbr ? 0 : 192;
        auto bytes = bvtest::encodeMp3(music, o);
        f.path = (benchDir() / (vbr ? "vbr.mp3" : "cbr192.mp3")).string();
        bvtest::writeFile(f.path, bytes);
        f.kbps = o.cbrKbps;
        f.frames = int32_t(bvtest::mp3FrameOffsets(bytes).size());
    }
    return f;
}

// A deck on one of the files, opened the way a deck opens its file.
struct BenchDeck {
    Song song{};
    // Holds pointers to the song and buffers beside it, so a BenchDeck is used in place and not
    // copied.
    Deck deck;
    std::vector<uint8_t> mp3Buf = std::vector<uint8_t>(kMp3BufBytes);
    // The constant counts bytes and the vector 16-bit samples, hence the half.
    std::vector<int16_t> pcmBuf = std::vector<int16_t>(kPcmBufBytes / 2);

    explicit BenchDeck(const BenchFile& f)
    {
        song.format = kFormatMP3;
        song.fileSize = int32_t(std::filesystem::file_size(f.path));
        song.bitrateKbps = int16_t(f.kbps);
        // MP3 frames times the PCM frames each one decodes to.
        song.totalSamples = f.frames * kPcmFrames;
        song.bpm = 120;
        deck.song = &song;
        deck.mp3Buf = mp3Buf.data();
        deck.pcmBuf = pcmBuf.data();
        deck.fileRef = openAudioFile(f.path);
        if (f.kbps == 0) createVBRMap(deck.fileRef, &song);
    }
    ~BenchDeck()
    {
        // The decoder stream is released while its file is still open, and the descriptor is
        // closed after it.
        releaseDecoderStream(&deck);
        close(deck.fileRef);
        freeVBRMap(&song);
    }
    // Puts the file, the decoder and the end status back to the start together; each pass reads to
    // the end, so the next one would otherwise begin there.
    void rewind()
    {
        lseek(deck.fileRef, 0, SEEK_SET);
        resetDecoderStream(&deck);
        deck.endStatus = 0;
    }
};

void deckSource(benchmark::State& state, bool vbr)
{
    initMP3Code();
    BenchDeck d(benchFile(vbr));
    std::vector<int16_t> buf(2 * 4096);
    int64_t frames = 0;
    for (auto _ : state) {
        d.rewind();
        for (;;) {
            // Set again for every call, because getMoreSamps replaces the request with the count
            // it delivered.
            int32_t n = 4096;
            int r = getMoreSamps(&d.deck, &n, buf.data());
            // Added before the status is checked, so a last short block still counts.
            frames += n;
            if (r != 0) break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(frames);
    // Audio seconds decoded over all iterations, divided by the elapsed time: ten passes over 30 s
    // in one second give 300.
    state.counters["realtime_x"] =
        benchmark::Counter(double(frames) / 44100.0, benchmark::Counter::kIsRate);
}

void BM_DeckSource_CBR192(benchmark::State& state) { deckSource(state, false); }
void BM_DeckSource_VBR(benchmark::State& state) { deckSource(state, true); }
BENCHMARK(BM_DeckSource_CBR192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeckSource_VBR)->Unit(benchmark::kMillisecond);

#ifdef BV_HAVE_MPG123
void mpg123Decode(benchmark::State& state, bool vbr)
{
    const BenchFile& f = benchFile(vbr);
#if MPG123_API_VERSION < 46
    mpg123_init();
#endif
    int err = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_format_none(mh);
    // The only format allowed, so one stereo frame is 4 bytes, which the frame count below relies
    // on.
    mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    // 4096 stereo frames, the same block size as in deckSource.
    std::vector<unsigned char> buf(4 * 4096);
    int64_t frames = 0;
    for (auto _ : state) {
        if (mpg123_open(mh, f.path.c_str()) != MPG123_OK) {
            state.SkipWithError("mpg123_open failed");
            break;
        }
        for (;;) {
            size_t done = 0;
            int r = mpg123_read(mh, buf.data(), buf.size(), &done);
            frames += int64_t(done / 4);
            // MPG123_NEW_FORMAT only announces the stream's format, so reading goes on; the end of
            // the file or an error leaves the loop.
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
        }
        mpg123_close(mh);
        benchmark::DoNotOptimize(buf.data());
    }
    mpg123_delete(mh);
    state.SetItemsProcessed(frames);
    state.counters["realtime_x"] =
        benchmark::Counter(double(frames) / 44100.0, benchmark::Counter::kIsRate);
}
void BM_Mpg123_CBR192(benchmark::State& state) { mpg123Decode(state, false); }
void BM_Mpg123_VBR(benchmark::State& state) { mpg123Decode(state, true); }
BENCHMARK(BM_Mpg123_CBR192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpg123_VBR)->Unit(benchmark::kMillisecond);
#endif

// One seek into the middle of the VBR file (alternating between two targets a few seconds
// apart, so each seek really moves): positioning, one buffer read and the decoding up to the
// target sample.
void BM_SeekDeck_VBR_Middle(benchmark::State& state)
{
    initMP3Code();
    BenchDeck d(benchFile(true));
    d.rewind();
    // 15 s at 2 beats a second is beat 30.
    double middle = kSeconds / 2 * 2;  // beats at 120 BPM
    int i = 0;
    for (auto _ : state) {
        // Even passes seek to beat 30 and odd ones to 37.3, which is 3.65 s later.
        double beat = middle + ((i++ & 1) ? 7.3 : 0.0);
        if (seekDeck(&d.deck, beat) != 0) {
            state.SkipWithError("seekDeck failed");
            break;
        }
        benchmark::DoNotOptimize(d.deck.rawPos);
    }
}
BENCHMARK(BM_SeekDeck_VBR_Middle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
