// The beat detector's cost per 512-frame input block, as a percentage of the block's own
// duration (512 / 44100 s = 11.6 ms), for a stereo input slot:
//   meter      the BPM pane in front, auto-sync off: levels and the block's peak only;
//   following  learning, then locked, on 60 s of drums at 128 BPM (windows open, fill and
//              complete as they do in use);
//   scan       the worst block: a window over the whole block whose peak lies outside it, so
//              every level is compared again.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "engine/audio.h"
#include "engine/autosync.h"
#include "engine/clock.h"
#include "engine/records.h"
#include "support/audio_fixtures.h"

namespace {

const std::vector<float>& drums()
{
    static const std::vector<float> f = [] {
        bvtest::DrumOptions o;
        o.hatLevel = 1;
        bvtest::Frames frames = bvtest::drumPatternFrames(60, 128.0, 1000, o);
        std::vector<float> v(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) v[i] = float(frames[i]) / 32768.0f;
        return v;
    }();
    return f;
}

void prepare()
{
    resetEngineState();
    engineState.blockFrames = kBlockFrames;
    initMasterClock(128.0);
    initAutoSync();
    engineState.followTempo = 1;
    engineState.autoSync = 1;
    engineState.lockAfterLearning = 1;
    engineState.lastCycleClock = 512;
}

void BM_DetectBeat(benchmark::State& state)
{
    const int kind = int(state.range(0));
    prepare();
    AudioSlot slot;
    slot.mode = kSlotStereo;
    slot.channel = 0;
    const std::vector<float>& input = drums();
    const size_t blocks = input.size() / 2 / kBlockFrames;
    size_t b = 0;
    std::vector<float> worst(2 * kBlockFrames, 0.01f);
    worst[0] = worst[1] = 0.9f;  // the block's peak, before the window
    if (kind == 1) engineState.syncMode = 3;

    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        AudioBuffer buffer{2, kBlockFrames, nullptr};
        if (kind == 2) {
            const int32_t s0 = engineState.lastCycleClock - kBlockFrames;
            engineState.syncMode = 4;
            engineState.windowStart = s0 + 1;
            engineState.windowEnd = s0 + 100000;
            engineState.windowPeak = 0;
            buffer.data = worst.data();
        } else {
            buffer.data = const_cast<float*>(&input[2 * kBlockFrames * b]);
            if (++b == blocks) b = 0;
            // A run that ended (the loop's seam) starts again.
            if (kind == 1 && engineState.syncMode == 0) engineState.syncMode = 3;
        }
        detectBeat(&buffer, &slot);
        engineState.lastCycleClock += kBlockFrames;
        benchmark::DoNotOptimize(engineState.windowPeakPos);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["percent_of_block"] =
        100.0 * elapsed / (double(state.iterations()) * (double(kBlockFrames) / kSampleRate));
    static const char* const labels[] = {"meter", "following 128 BPM drums", "scan of a whole window"};
    state.SetLabel(labels[kind]);
    if (kind == 1) state.counters["locked"] = engineState.syncMode == 4 ? 1 : 0;
}
BENCHMARK(BM_DetectBeat)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
