// MP3 encoding of an imported track (mp3EncodeSong: the offline processor into LAME) beside the
// lame command line on the same WAV at the same settings (constant 192 kbit/s, joint stereo,
// LAME's default quality). Each reports `xRealTime`: seconds of audio encoded per second.
// The lame run is skipped when the command is missing: bench/bv_encode_bench.sh installs it.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "import/audioformats.h"
#include "import/mp3encode.h"
#include "library/songs.h"
#include "platform/files.h"
#include "tests/support/audio_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 60.0;

struct Fixture {
    fs::path folder, wav;
    Fixture()
    {
        char tmpl[] = "/tmp/bv-encode-bench-XXXXXX";
        folder = mkdtemp(tmpl);
        wav = folder / "track.wav";
        bvtest::writeFile(wav, bvtest::wavBytes(bvtest::musicFrames(kSeconds, 126.0)));
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_Mp3EncodeImport_192_Joint(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string out = (f.folder / "ours.mp3").string();
    for (auto _ : state) {
        Song song{};
        if (examineAudioFile(f.wav.string(), &song, false, nullptr) != 0 || specFromPath(f.wav.string(), song.fileSpec) != 0) {
            state.SkipWithError("the WAV does not read");
            return;
        }
        song.bpm = 126;
        Mp3TagTexts tag{"Title", "Artist", "Album", 1};
        if (mp3EncodeSong(&song, nullptr, 192, 1, out, tag, nullptr) != kEncodeOK) state.SkipWithError("encoding failed");
        freeSongData(&song);
    }
    state.counters["xRealTime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LameCommandLine_192_Joint(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string out = (f.folder / "lame.mp3").string();
    std::string in = f.wav.string();
    const char* argv[] = {"lame", "--quiet", "--cbr", "-b", "192", "-m", "j", in.c_str(), out.c_str(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "lame", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("no lame command (bench/bv_encode_bench.sh installs it)");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("lame failed");
            return;
        }
    }
    state.counters["xRealTime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Mp3EncodeImport_192_Joint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LameCommandLine_192_Joint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
