// Full redraws of the Channels pane's four deck strips as they are at 1280 x 800 (views of
// 1224 x 103 pixels, off-screen images twice as wide), four tracks of five minutes at different
// tempos, zoomed from level 0 (one overview point a pixel) out to level 10: each deck's image is
// drawn in full and the visible parts are copied, with the marker, into a 1280 x 800 image.
// Qt offscreen, drawn with QPainter through the interface layer.
//
//   build/bench/bv_overview_qt_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "app/fatal.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "library/song.h"
#include "platform/ui/ui.h"
#include "tests/support/audio_fixtures.h"
#include "views/overview.h"
#include "views/overviewdisplay.h"

namespace {

constexpr int kWidth = 1224, kHeight = 103;

struct Strips {
    Song songs[4]{};
    UiImage* images[4] = {};
    UiImage* screen = nullptr;
    Strips()
    {
        const float tempos[4] = {120.0f, 126.0f, 93.5f, 140.0f};
        for (int d = 0; d < 4; ++d) {
            Song& s = songs[d];
            s.format = kFormatRaw;
            s.bpm = tempos[d];
            s.ovwBPM = tempos[d];
            s.totalSamples = 44100 * 300;
            s.firstBeatSamp = 1000 * d;
            s.state = kSongPlaying;
            s.ovwLen = overviewPointCount(s.totalSamples, s.bpm);
            s.ovwData = static_cast<uint8_t*>(myalloc(s.ovwLen + 1));
            // A beat-shaped loudness: a peak on every beat decaying over it, some variation.
            uint32_t seed = 12345 + d;
            for (int32_t i = 0; i < s.ovwLen; ++i) {
                seed = seed * 1664525 + 1013904223;
                double phase = (i % kOverviewPointsPerBeat) / double(kOverviewPointsPerBeat);
                s.ovwData[i] = uint8_t(std::clamp(20 + 200 * std::exp(-4 * phase) + (seed >> 27), 1.0, 255.0));
            }
            s.ovwInfo = 255;
            deckRecords[d].song = &s;
            deckRecords[d].anchorBeat = 4 * d;
            images[d] = uiNewImage(2 * kWidth, kHeight);
        }
        screen = uiNewImage(1280, 800);
    }
};

Strips& strips()
{
    static Strips s;
    return s;
}

void FullRedrawOfFourStrips(benchmark::State& state)
{
    Strips& st = strips();
    OverviewViews views;
    views.zoomLevel = int(state.range(0));
    views.showBeatGrid = 1;
    viewScale = std::pow(kOverviewZoomFactor, views.zoomLevel);
    // The master beat 40 in the middle of the views, as follow keeps it.
    viewStartBeat = 40 - beatsOfPixels(kWidth / 2);
    int64_t viewColumn = overviewColumnOf(viewStartBeat);
    int64_t imageStart = viewColumn - kWidth / 4;
    for (auto _ : state) {
        for (int d = 0; d < 4; ++d) {
            OverviewGeometry g = overviewGeometryFor(&views, &deckRecords[d], 2 * kWidth, kHeight, imageStart, true);
            paintOverviewImage(st.images[d], &deckRecords[d], g, 0);
        }
        uiDrawIntoImage(st.screen, [&](UiContext& ctx) {
            for (int d = 0; d < 4; ++d) {
                int top = 134 + 155 * d;
                int src = int(viewColumn - imageStart);
                ctx.drawImage(st.images[d], UiRect{src, 0, src + kWidth, kHeight}, UiRect{28, top, 28 + kWidth, top + kHeight}, nullptr);
                ctx.setForeColor(UiColor{0x1111, 0x5555, 0xcccc});
                ctx.fillRect(UiRect{28 + kWidth / 2, top, 29 + kWidth / 2, top + kHeight});
            }
        });
        benchmark::DoNotOptimize(uiImagePixel(st.screen, 640, 180));
    }
    state.SetLabel("zoom " + std::to_string(views.zoomLevel) + ", " + std::to_string(int(std::lrint(beatsOfPixels(kWidth)))) +
                   " beats across");
}
BENCHMARK(FullRedrawOfFourStrips)->Arg(0)->Arg(1)->Arg(4)->Arg(6)->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int qtArgc = 1;
    static char name[] = "bv_overview_qt_bench";
    static char* qtArgv[] = {name, nullptr};
    uiInitApplication(qtArgc, qtArgv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
