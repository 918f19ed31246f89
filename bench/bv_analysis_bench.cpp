// Tempo analysis throughput: the import's decoding pass with its peak picking and overview
// (findPeaks) and the whole analysis (analyzeBPM) on one generated track, as MP3 CBR 192, MP3
// VBR and WAV, beside the bare decode of the same file through the same processor (the floor
// the pass is measured against). The "x_realtime" counter is seconds of audio per second.
//
//   bv_analysis_bench [benchmark options]
//   bv_analysis_bench --write-tracks DIR [COUNT]   writes the generated test tracks and a
//                                                  list of their tempos and first beats
//   bv_analysis_bench --write-track FILE KIND SECONDS [BPM FIRST [HATS [ENDBPM]]]
//
// The tracks are drum patterns (kick, snare on 2 and 4, hats) at known tempos and first beats;
// bench/bv_analysis_compare.sh uses --write-tracks for the batch and the other tools.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/deck.h"
#include "engine/processor.h"
#include "engine/records.h"
#include "engine/source.h"
#include "import/bpmanalysis.h"
#include "import/importqueue.h"
#include "library/songs.h"
#include "support/audio_fixtures.h"

namespace {

constexpr double kSeconds = 180.0;

enum Kind { kCBR, kVBR, kWAV };

std::string analysedPath;

const std::filesystem::path& benchDir()
{
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("bv_analysis_bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

const std::string& benchFile(Kind kind)
{
    static std::string paths[3];
    std::string& p = paths[kind];
    if (p.empty()) {
        static const bvtest::Frames drums = bvtest::drumPatternFrames(kSeconds, 128.0, 5000);
        std::vector<uint8_t> bytes;
        if (kind == kWAV) {
            bytes = bvtest::wavBytes(drums);
        } else {
            bvtest::Mp3Options o;
            o.cbrKbps = kind == kCBR ? 192 : 0;
            bytes = bvtest::encodeMp3(drums, o);
        }
        p = (benchDir() / (kind == kCBR ? "cbr192.mp3" : kind == kVBR ? "vbr.mp3" : "track.wav")).string();
        bvtest::writeFile(p, bytes);
    }
    return p;
}

// An item ready for the pass, as the queue leaves it after reading the file's facts.
bool prepareItem(ImportItem& item, const std::string& path)
{
    item = ImportItem{};
    std::string why;
    if (identifyImportFile(&item, path, &why) != 0 || readImportFileInfoAt(&item, path, &why) != 0) return false;
    item.song.bpm = kAssumedBPM;
    item.song.noBPM = 1;
    analysedPath = path;
    return true;
}

void releaseItem(ImportItem& item)
{
    freeSongData(&item.song);
    std::free(item.peaks);
}

void setUp()
{
    static bool done = false;
    if (done) return;
    done = true;
    initMP3Code();
    initImportQueue();
    deckHooks.importItemAudioPath = [](const ImportItem*) { return analysedPath; };
}

// The decode alone: the same processor, same blocks, nothing done with the frames.
void BM_Decode(benchmark::State& state)
{
    setUp();
    Kind kind = Kind(state.range(0));
    const std::string& path = benchFile(kind);
    double frames = 0;
    for (auto _ : state) {
        ImportItem item;
        if (!prepareItem(item, path)) state.SkipWithError("not accepted");
        auto* p = new SongProcessor;
        p->presetImportItem = &item;
        p->capacity = kAnalysisBlockFrames;
        if (initProcessor(p, &item.song) != 0) state.SkipWithError("no processor");
        int status = 0;
        int32_t n = kAnalysisBlockFrames;
        while (status == 0 && n == kAnalysisBlockFrames) {
            n = kAnalysisBlockFrames;
            status = loopProcessSong(p, &n);
            frames += n;
            benchmark::DoNotOptimize(p->sampleBuf[0]);
        }
        finishProcessor(p, 1);
        delete p;
        releaseItem(item);
    }
    state.counters["x_realtime"] = benchmark::Counter(frames / 44100.0, benchmark::Counter::kIsRate);
}

// Runs step on a fresh item of the file for every iteration; audio seconds per second.
template <typename Step>
void timeItems(benchmark::State& state, Step step)
{
    setUp();
    const std::string& path = benchFile(Kind(state.range(0)));
    double frames = 0;
    for (auto _ : state) {
        ImportItem item;
        if (!prepareItem(item, path)) state.SkipWithError("not accepted");
        if (step(&item) != 0) state.SkipWithError("analysis failed");
        frames += item.song.totalSamples;
        releaseItem(item);
    }
    state.counters["x_realtime"] = benchmark::Counter(frames / 44100.0, benchmark::Counter::kIsRate);
}

// The decoding pass: decode, peaks and overview (findPeaks).
void BM_Pass(benchmark::State& state) { timeItems(state, findPeaks); }

// The whole analysis (the pass and the search, refinement, grid and rating).
void BM_Analyze(benchmark::State& state) { timeItems(state, analyzeBPM); }

// Only the steps after the pass, on its peaks.
void BM_Search(benchmark::State& state)
{
    setUp();
    ImportItem item;
    if (!prepareItem(item, benchFile(Kind(state.range(0)))) || findPeaks(&item) != 0) {
        state.SkipWithError("pass failed");
        return;
    }
    item.peaksFound = 1;
    for (auto _ : state) {
        analyzeBPM(&item);
        benchmark::DoNotOptimize(item.song.bpm);
    }
    releaseItem(item);
}

void kinds(benchmark::internal::Benchmark* b)
{
    b->ArgName("kind")->Arg(kCBR)->Arg(kVBR)->Arg(kWAV)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Decode)->Apply(kinds);
BENCHMARK(BM_Pass)->Apply(kinds);
BENCHMARK(BM_Analyze)->Apply(kinds);
BENCHMARK(BM_Search)->Apply(kinds)->Unit(benchmark::kMicrosecond);

// --write-tracks DIR [COUNT]: COUNT drum tracks of 150 s at tempos spread over 110 ... 200
// BPM with first beats spread over the first beat period, as WAV files, and "tracks.txt" with
// one line per track: file name, tempo, first beat frame.
int writeTracks(const std::string& dir, int count)
{
    std::filesystem::create_directories(dir);
    FILE* list = std::fopen((dir + "/tracks.txt").c_str(), "w");
    if (!list) return 1;
    for (int i = 0; i < count; ++i) {
        double bpm = 110.0 + 90.0 * (i + 0.5) / count;
        bpm = double(int(bpm * 100)) / 100;
        int32_t first = int32_t((2646000.0 / bpm) * ((i * 7) % 10) / 10.0) + 441;
        bvtest::DrumOptions o;
        o.seed = uint32_t(100 + i);
        char name[64];
        std::snprintf(name, sizeof name, "track%02d.wav", i);
        bvtest::writeFile(dir + "/" + name, bvtest::wavBytes(bvtest::drumPatternFrames(150.0, bpm, first, o)));
        std::fprintf(list, "%s %.2f %d\n", name, bpm, first);
    }
    std::fclose(list);
    return 0;
}

// --write-track FILE KIND SECONDS [BPM FIRST [HATS [ENDBPM]]]: one WAV file. KIND: drums (the
// pattern at BPM from frame FIRST, HATS their level, ENDBPM the end of a ramp), noise, silence.
int writeTrack(int argc, char** argv)
{
    const std::string file = argv[0], kind = argv[1];
    double seconds = std::atof(argv[2]);
    bvtest::Frames frames;
    if (kind == "drums" && argc >= 5) {
        bvtest::DrumOptions o;
        if (argc >= 6) o.hatLevel = std::atof(argv[5]);
        if (argc >= 7) o.endBpm = std::atof(argv[6]);
        frames = bvtest::drumPatternFrames(seconds, std::atof(argv[3]), std::atoi(argv[4]), o);
    } else if (kind == "noise") {
        frames = bvtest::noiseFrames(seconds, 12000, 5);
    } else if (kind == "silence") {
        frames.assign(size_t(2 * seconds * 44100), 0);
    } else {
        std::fprintf(stderr, "bv_analysis_bench: unknown track kind %s\n", kind.c_str());
        return 2;
    }
    bvtest::writeFile(file, bvtest::wavBytes(frames));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--write-track") == 0) return writeTrack(argc - 2, argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "--write-tracks") == 0) return writeTracks(argv[2], argc >= 4 ? std::atoi(argv[3]) : 32);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(benchDir());
    return 0;
}
