// The Songs list at 100 000 tracks, offscreen with the real main window: loading the library
// file (read, parse, rows added and sorted by artist), sorting by each column (both ways in
// turn, with the repaint that follows), the picked-only filter on and off with a tenth of the
// tracks picked, and scrolling a page (counting the rows whose cells the list asks for, against
// the rows it shows). Goals: load < 1 s, any sort < 100 ms, scrolling asks only for visible rows.
//
// The library is generated here (tests/support/generated_library: invented artists, albums,
// titles, tempos and formats) and written as "brevolta.songs" in a private home.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QTreeView>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "app/commands.h"
#include "app/folders.h"
#include "app/splash.h"
#include "app/state.h"
#include "app/ui.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/files.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/qt/ui_qt_list.h"
#include "platform/ui/ui.h"
#include "settings/prefs.h"
#include "tests/support/generated_library.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kTracks = 100000;
constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

UiControl* songsList() { return getCtlFromID(kCtlDataBrowser, 128); }
QTreeView* songsView() { return qobject_cast<QTreeView*>(songsList()->widget.data()); }

void startInterface()
{
    static int argc = 1;
    static char name[] = "brevolta";
    static char* argv[] = {name, nullptr};
    loadPrefs();
    std::string exe = (std::filesystem::path(BV_RESOURCES_DIR).parent_path() / "bin").string();
    initFileSystem(exe);
    uiInitApplication(argc, argv);
    uiSetTestResponder([](const UiAlertRequest& r) {
        UiAlertAnswer a;
        a.button = r.kind == UiAlertRequest::prompt ? r.defaultButton : 1;
        return a;
    });
    initUI();
    disposeSplashWindow();
    loadState();
    uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
    selectPane(kPaneSongs);
    uiProcessEvents(0);
}

// The library file of kTracks generated tracks, written once.
void writeLibraryFile()
{
    bvtest::addGeneratedTracks(kTracks, 2024);
    saveLibrary();
    clearLibrary();
}

void unloadLibrary()
{
    uiListSetItems(songsList(), {});
    clearLibrary();
}

void ensureLoaded()
{
    if (songList) return;
    loadLibrary(0);
    int i = 0;
    for (Song* s = songList; s; s = s->next) s->picked = (i++ % 10 == 0) ? 1 : 0;
    songsPicksChanged();
    uiProcessEvents(0);
}

void BM_LoadLibrary(benchmark::State& state)
{
    unloadLibrary();
    for (auto _ : state) {
        loadLibrary(0);
        songsView()->viewport()->repaint();
        state.PauseTiming();
        unloadLibrary();
        state.ResumeTiming();
    }
    state.counters["tracks"] = kTracks;
}
BENCHMARK(BM_LoadLibrary)->Unit(benchmark::kMillisecond)->MinTime(3.0);

const uint32_t kColumns[] = {C("ckbx"), C("arnm"), C("alnm"), C("trnm"), C("indx"), C("pltm"), C("bpm "), C("stts"), C("frmt")};

void BM_Sort(benchmark::State& state)
{
    ensureLoaded();
    uint32_t column = kColumns[state.range(0)];
    state.SetLabel(fourCCText(column));
    bool ascending = false;
    for (auto _ : state) {
        uiListSetSortColumn(songsList(), column, ascending);
        songsView()->viewport()->repaint();
        ascending = !ascending;
    }
}
BENCHMARK(BM_Sort)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_FilterToPicked(benchmark::State& state)
{
    ensureLoaded();
    uiListSetSortColumn(songsList(), C("arnm"), true);
    size_t rows = 0;
    for (auto _ : state) {
        handleCommandEvent(C("hdtr"));  // on: 90 000 rows go
        songsView()->viewport()->repaint();
        state.PauseTiming();
        rows = uiListItems(songsList()).size();
        handleCommandEvent(C("hdtr"));
        state.ResumeTiming();
    }
    state.counters["rowsShown"] = double(rows);
}
BENCHMARK(BM_FilterToPicked)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ShowAllAgain(benchmark::State& state)
{
    ensureLoaded();
    uiListSetSortColumn(songsList(), C("arnm"), true);
    for (auto _ : state) {
        state.PauseTiming();
        handleCommandEvent(C("hdtr"));
        state.ResumeTiming();
        handleCommandEvent(C("hdtr"));  // off: 90 000 rows come back, sorted in
        songsView()->viewport()->repaint();
    }
}
BENCHMARK(BM_ShowAllAgain)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ScrollPage(benchmark::State& state)
{
    ensureLoaded();
    UiControl* list = songsList();
    QTreeView* view = songsView();
    // Count the rows whose cells the list asks for.
    UiListCallbacks cb = list->model->callbacks();
    auto text = cb.text;
    static std::set<UiItem> asked;
    cb.text = [text](UiItem i, uint32_t p) {
        asked.insert(i);
        return text(i, p);
    };
    list->model->setCallbacks(cb);
    QScrollBar* bar = view->verticalScrollBar();
    size_t mostAsked = 0, visible = 0;
    for (auto _ : state) {
        asked.clear();
        int v = bar->value() + bar->pageStep();
        bar->setValue(v > bar->maximum() ? 0 : v);
        view->viewport()->repaint();
        mostAsked = std::max(mostAsked, asked.size());
        visible = std::max(visible, uiListVisibleItems(list).size());
    }
    cb.text = text;
    list->model->setCallbacks(cb);
    state.counters["rowsAskedMost"] = double(mostAsked);
    state.counters["rowsVisible"] = double(visible);
}
BENCHMARK(BM_ScrollPage)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    bvtest::TempHome home;
    startInterface();
    writeLibraryFile();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unloadLibrary();
    return 0;
}
