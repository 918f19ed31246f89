// The Channels pane offscreen, with the engine thread playing tracks of different tempos on the
// virtual audio device (a thread runs its callbacks in real time): the strips on the beat axis,
// the marker, follow, drags of the marker and of tracks, the deck controls over every deck
// state, the beat menus, the commands and keys, the sample-library start, the state kept over a
// quit and a new start of the program, and pictures of the pane.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/folders.h"
#include "app/state.h"
#include "app/statedefaults.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "library/songs.h"
#include "platform/audio_virtual.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "tests/support/engine_fixture.h"
#include "tests/ui/ui_fixture.h"
#include "views/channels.h"
#include "views/overview.h"
#include "views/overviewdisplay.h"

// Qt last: its keyword macros (slots) would clash with the engine records.
#include <QWidget>

#include "platform/ui/qt/ui_qt_internal.h"

namespace fs = std::filesystem;

namespace {


bool reddish(uint32_t px)
{
    int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
    return r >= 110 && r - g >= 50 && r - b >= 50;
}
bool markerBlue(uint32_t px)
{
    int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
    return b >= 150 && b - r >= 100 && b - g >= 60;
}

// The interface as start-up builds it, the engine records, a virtual device with four stereo
// outputs (decks 0 ... 3), and the cooperative threads.
class ChannelsPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();
        bvtest::startInterfaceWithState();
        ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
        initMP3Code();
        initEngineBuffers();
        device = bvtest::installFourDeckDevice(hw);
        ASSERT_NE(device, 0);
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        selectPane(kPaneChannels);
        uiSelectWindow(mainWindow);
        launchCoopThreads();
        uiProcessEvents(0);
    }
    void TearDown() override
    {
        uiSetTestMouse({});
        realtime.tearDown();
    }

    AudioStream* stream(const char* name) { return bvtest::outputStream(name); }
    // The engine thread and a thread that runs the device's callbacks in real time.
    void startEngine() { ASSERT_TRUE(realtime.start(hw, device)); }
    void stopEngine() { realtime.stop(); }

    // A library track of music at a tempo, as a raw file with its overview built from it and
    // saved beside the other tracks' files.
    Song* makeTrack(int32_t id, float bpm, double seconds, int32_t firstBeat, const char* artist, const char* title)
    {
        Song* s = bvtest::addMusicTrack(home.path().string(), id, bpm, seconds, firstBeat, artist, title, "");
        activate();
        return s;
    }

    // The main window in front again (the progress alert of an overview build had it).
    void activate()
    {
        // Without a window manager nobody hands the front back when a window goes: the
        // window-system events of the alert's going are let through first.
        for (int i = 0; i < 5; ++i) {
            uiProcessEvents(10);
            uiSelectWindow(mainWindow);
        }
        uiProcessEvents(0);
        EXPECT_EQ(uiFrontWindow(), mainWindow);
    }

    // Handles events (the idle timer among them, so the cooperative threads run) for ms. Not
    // through the main loop: ending it closes the windows, the main window's quit path.
    void runFor(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) uiProcessEvents(5);
    }

    UiRect view(int deck) { return uiControlBounds(getCtlFromID(kCtlUserPane, 140 + deck)); }
    UiPoint screen(UiPoint windowPoint)
    {
        UiRect b = uiWindowBounds(mainWindow);
        return {b.left + windowPoint.h, b.top + windowPoint.v};
    }
    int deliverMouseDown(UiPoint where)
    {
        activate();  // a click on a window in the background only brings it to the front
        UiEvent e;
        e.kind = UiEventKind::mouseDown;
        e.window = mainWindow;
        e.where = where;
        e.clickCount = 1;
        return uiDeliverWindowEvent(e);
    }
    void hit(uint32_t signature, int id)
    {
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.window = mainWindow;
        e.control = getCtlFromID(signature, id);
        uiDeliverWindowEvent(e);
    }
    // The window as drawn now.
    UiImage* grab() { return uiGrabWindowRect(mainWindow, UiRect{0, 0, 1280, 800}); }
    // The window columns of the beat lines across a deck's strip (content row 3), leaving out
    // the marker's surroundings.
    std::set<int> beatLineColumns(UiImage* shot, int deck)
    {
        UiRect v = view(deck);
        int marker = v.left + overviewMarkerColumn(&channelsViews, deck);
        std::set<int> out;
        for (int x = v.left + 1; x < v.right - 1; ++x)
            if (std::abs(x - marker) > 5 && reddish(uiImagePixel(shot, x, v.top + 4)) && reddish(uiImagePixel(shot, x, v.bottom - 5)))
                out.insert(x);
        return out;
    }
    void playBothOfTwoTempos()
    {
        a = makeTrack(1001, 120, 90, 0, "Atlas Tide", "Harbour Lights");
        b = makeTrack(1002, 93.5f, 90, 5000, "Nine Rivers", "Slow Orbit");
        ASSERT_EQ(loadSongOnDeck(a, 0), 0);
        ASSERT_EQ(loadSongOnDeck(b, 1), 0);
        startEngine();
        deckButtonAction(0, kDeckPlay);
        deckButtonAction(1, kDeckPlay);
        ASSERT_TRUE(deckIsPlaying(0));
        ASSERT_TRUE(deckIsPlaying(1));
    }

    bvtest::TempHome home;
    VirtualAudioHardware hw;
    AudioDeviceID device = 0;
    bvtest::RealtimeEngine realtime;
    Song *a = nullptr, *b = nullptr;
};

TEST_F(ChannelsPane, TwoTemposPlayingLineUpOnTheMasterBeats)
{
    playBothOfTwoTempos();
    setZoomLevel(1);
    runFor(1200);
    ASSERT_TRUE(deckIsPlaying(0) && deckIsPlaying(1));
    uiProcessEvents(0);
    UiImage* shot = grab();
    ASSERT_NE(shot, nullptr);
    std::set<int> lineA = beatLineColumns(shot, 0), lineB = beatLineColumns(shot, 1);
    // Where both tracks run (the 93.5 BPM one starts just before master beat 1), every beat
    // line of one strip has one of the other within a pixel, on the column of its master beat.
    UiRect v = view(0);
    int64_t viewColumn = overviewColumnOf(viewStartBeat);
    int from = v.left + 1 + int(overviewColumnOf(1) - viewColumn);
    int shared = 0;
    auto near = [](const std::set<int>& s, int x) { return s.count(x) || s.count(x - 1) || s.count(x + 1); };
    for (int k = -40; k < 400; ++k) {
        int x = v.left + 1 + int(overviewColumnOf(k) - viewColumn);
        if (x < std::max(from, v.left + 2) || x >= v.right - 2) continue;
        if (std::abs(x - (v.left + overviewMarkerColumn(&channelsViews, 0))) <= 6) continue;
        EXPECT_TRUE(near(lineA, x)) << "beat " << k << " at " << x;
        EXPECT_TRUE(near(lineB, x)) << "beat " << k << " at " << x;
        ++shared;
    }
    EXPECT_GE(shared, 5);
    for (int x : lineB) {
        if (x >= from) {
            EXPECT_TRUE(near(lineA, x)) << x;
        }
    }
    uiDisposeImage(shot);
}

TEST_F(ChannelsPane, TheMarkerMovesWithTheSampleClock)
{
    playBothOfTwoTempos();
    setFollowMode(0);
    setZoomLevel(2);
    setViewCentre(masterBeatNow(sampleClockNow()) + 2);
    runFor(200);
    struct Sample {
        int32_t clock;
        double beat;
        int column;
    };
    auto sample = [&] {
        Sample s;
        s.clock = sampleClockNow();
        s.beat = masterBeatNow(s.clock);
        s.column = overviewMarkerColumn(&channelsViews, 0);
        return s;
    };
    Sample s1 = sample();
    runFor(400);
    Sample s2 = sample();
    int64_t viewColumn = overviewColumnOf(viewStartBeat);
    for (const Sample& s : {s1, s2}) EXPECT_NEAR(s.column, 1 + overviewColumnOf(s.beat) - viewColumn, 1);
    // 400 ms of 44100 Hz at 130 BPM (the master tempo of a fresh start).
    EXPECT_NEAR(s2.clock - s1.clock, 0.4 * 44100, 0.15 * 44100);
    EXPECT_NEAR(s2.beat - s1.beat, (s2.clock - s1.clock) / (kSamplesPerMinute / 130), 1e-6);
    EXPECT_GT(s2.column, s1.column);
    // The marker is drawn where it stands (it moves on while the picture is taken).
    Sample before = sample();
    UiImage* shot = grab();
    Sample after = sample();
    UiRect v = view(0);
    bool drawn = false;
    for (int x = before.column - 1; x <= after.column + 1; ++x) drawn = drawn || markerBlue(uiImagePixel(shot, v.left + x, v.top + v.height() / 2));
    EXPECT_TRUE(drawn) << before.column << " ... " << after.column;
    uiDisposeImage(shot);
}

TEST_F(ChannelsPane, FollowKeepsTheMarkerInTheMiddle)
{
    playBothOfTwoTempos();
    setFollowMode(1);
    setZoomLevel(1);
    double startView = viewStartBeat;
    runFor(800);
    EXPECT_GT(viewStartBeat, startView);  // the strips moved under the marker
    int width = view(0).width() - 2;
    EXPECT_EQ(overviewMarkerColumn(&channelsViews, 0), 1 + width / 2);
    lastOverviewRedraw = 0;
    channelsViews.lastScrollUpdate = 0;
    overviewAnimationPass();
    double beat = masterBeatNow(sampleClockNow());
    EXPECT_LE(std::abs(overviewColumnOf(beat) - (overviewColumnOf(viewStartBeat) + width / 2)), 1);
    EXPECT_FALSE(uiIsControlActive(getCtlFromID(kCtlScrollBar, 140)));  // follow moves the views
    // Off, the scroll bar is the user's again.
    EXPECT_EQ(uiFrontWindow(), mainWindow);
    handleCommandEvent(fourCC("folw"));
    EXPECT_EQ(followMode, 0);
    EXPECT_FALSE(uiIsCommandChecked(fourCC("folw")));
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlCheckBox, 140)), 0);
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlScrollBar, 140)));
}

TEST_F(ChannelsPane, AMarkerDragMovesThePlayingDecksByWholeQuanta)
{
    playBothOfTwoTempos();
    setFollowMode(0);
    setZoomLevel(1);
    setChannelsMenu(140, 4);
    setViewCentre(masterBeatNow(sampleClockNow()));
    runFor(100);
    int32_t anchors[2] = {deckRecords[0].anchorBeat, deckRecords[1].anchorBeat};
    double starts[2] = {deckStartMasterBeat(&deckRecords[0]), deckStartMasterBeat(&deckRecords[1])};
    engineState.maxLateBlocks = 0;
    UiRect v = view(0);
    UiPoint press{v.left + overviewMarkerColumn(&channelsViews, 0), v.top + 2};
    int dx = int(std::lrint(5.4 * 140 / viewScale));
    std::vector<UiMouseStep> steps;
    for (int k = 1; k <= 6; ++k) steps.push_back({screen({press.h + dx * k / 6, press.v + k}), true});
    steps.push_back({screen({press.h + dx, press.v}), false});
    uiSetTestMouse(steps);
    EXPECT_EQ(deliverMouseDown(press), 0);
    uiSetTestMouse({});
    for (int d = 0; d < 2; ++d) {
        int32_t moved = anchors[d] - deckRecords[d].anchorBeat;
        EXPECT_EQ(moved, 4) << d;  // 5.4 beats, rounded to the quantum
        EXPECT_NEAR(starts[d] - deckStartMasterBeat(&deckRecords[d]), 4.0, 1e-9) << d;
    }
    // The engine plays on from the new places: each source is where its anchor puts it (both
    // refreshed once a half), unless a loaded machine kept the engine from filling halves.
    runFor(1200);
    for (int d = 0; d < 2; ++d) {
        Deck& k = deckRecords[d];
        EXPECT_EQ(k.phaseNudge.load(), 0.0f) << d;
        double offset = trackBeatOf(k.song, k.sourcePos.load()) - (masterBeatNow(engineState.fillStartSample.load()) - k.anchorBeat);
        if (engineState.maxLateBlocks.load() < kBlocksPerHalf) {
            EXPECT_NEAR(offset, 0, 0.05) << d << ", engine late by " << engineState.maxLateBlocks.load() << " blocks";
        }
    }
}

TEST_F(ChannelsPane, TracksMoveBetweenRowsButNotOntoAPlayingDeck)
{
    Song* cued = makeTrack(1003, 124, 60, 2000, "Glass Avenue", "Parallel");
    playBothOfTwoTempos();
    ASSERT_EQ(loadSongOnDeck(cued, 3), 0);
    setFollowMode(0);
    setZoomLevel(2);
    setViewCentre(deckStartMasterBeat(&deckRecords[3]) + 4);
    runFor(100);
    auto onTrack = [&](int deck) {
        const Deck& d = deckRecords[deck];
        return UiPoint{(d.overviewRect[1] + d.overviewRect[3]) / 2, (d.overviewRect[0] + d.overviewRect[2]) / 2};
    };
    // Pressed on deck 3's track, up out of its row, down into another row's strip, released.
    UiPoint p = onTrack(3);
    auto carryTo = [&](int row) {
        UiPoint drop{p.h, view(row).top + 25};
        uiSetTestMouse({{screen(p), true}, {screen({p.h, view(3).top - 8}), true}, {screen(drop), true}, {screen(drop), false}});
        EXPECT_EQ(deliverMouseDown(p), 0);
    };
    // A playing deck's row is no target: the track stays where it was.
    int32_t anchor = deckRecords[3].anchorBeat;
    carryTo(1);
    EXPECT_EQ(deckRecords[3].song, cued);
    EXPECT_EQ(deckRecords[1].song, b);
    EXPECT_EQ(deckRecords[3].anchorBeat.load(), anchor);

    // Onto the empty row: the track leaves its row and is cued on the other, in the same place.
    carryTo(2);
    EXPECT_EQ(deckRecords[3].song, nullptr);
    EXPECT_EQ(deckRecords[2].song, cued);
    EXPECT_EQ(cued->state, kSongCued);
    EXPECT_EQ(cued->deck, 2);
    EXPECT_EQ(deckRecords[2].anchorBeat.load(), anchor);
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 151)), "[empty]");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 150)), "[stopped]");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 142)), "124.0: Glass Avenue / Parallel");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 143)), "");
    EXPECT_EQ(selectedDeck, 3);

    // A playing track pulled out of its row goes back to where it started and plays on.
    runFor(100);
    UiPoint q = onTrack(0);
    double start = deckStartMasterBeat(&deckRecords[0]);
    uiSetTestMouse({{screen({q.h + 60, q.v}), true}, {screen({q.h + 60, view(0).top - 12}), true},
                    {screen({q.h + 60, view(1).top + 20}), false}});
    EXPECT_EQ(deliverMouseDown(q), 0);
    EXPECT_EQ(deckRecords[0].song, a);
    EXPECT_DOUBLE_EQ(deckStartMasterBeat(&deckRecords[0]), start);
    EXPECT_TRUE(deckIsPlaying(0));
    EXPECT_EQ(deckRecords[0].held.load(), 0);

    // Along its row, a playing track moves by whole drag quanta.
    setChannelsMenu(140, 4);
    int32_t before = deckRecords[0].anchorBeat;
    int dx = int(std::lrint(5.4 * 140 / viewScale));
    uiSetTestMouse({{screen({q.h + dx / 2, q.v}), true}, {screen({q.h + dx, q.v}), true}, {screen({q.h + dx, q.v}), false}});
    EXPECT_EQ(deliverMouseDown(q), 0);
    EXPECT_EQ(deckRecords[0].anchorBeat - before, 4);
    EXPECT_TRUE(deckIsPlaying(0));
}

// The deck controls over the states a deck goes through, without the engine (the master clock
// stands at the sample the test gives it).
TEST_F(ChannelsPane, ButtonsAndLabelFollowEveryDeckState)
{
    Song* t = makeTrack(1004, 120, 60, 0, "Tin Orchard", "Quiet Engines");  // beats 0 ... 120
    struct Case {
        const char* name;
        int state;       // -1: no track on the deck
        int16_t looping;
        double beat;     // the rest position, or the master beat while the track plays
        uint8_t loop;    // loopBeats
        bool device;
        const char* label;
        uint8_t pattern;
    } cases[] = {
        {"empty", -1, 0, 0, 1, true, "[empty]", 0},
        {"on the deck, not cued", kSongReady, 0, 10, 1, true, "[empty]", 0},
        {"cued", kSongCued, 0, 10, 1, true, "[stopped]", kDeckPlayBit | kDeckLoopBit | kDeckRestartBit | kDeckEjectBit},
        {"cued, loop beyond the end", kSongCued, 0, 114, 8, true, "[stopped]", kDeckPlayBit | kDeckRestartBit | kDeckEjectBit},
        {"cued, before the start", kSongCued, 0, -2, 1, true, "[stopped]", kDeckPlayBit | kDeckRestartBit | kDeckEjectBit},
        {"playing", kSongPlaying, 0, 20, 4, true, "[playing]", kDeckRestartBit | kDeckStopBit | kDeckLoopBit},
        {"playing, source ran out", kSongPlaying, 0, 125, 1, true, "[playing]", kDeckRestartBit | kDeckStopBit},
        {"looping", kSongPlaying, 4, 30, 4, true, "[looping]", kDeckPlayBit | kDeckStopBit},
        {"looping whatever the state", kSongCued, 4, 30, 4, true, "[looping]", kDeckPlayBit | kDeckStopBit},
        {"cued, no device", kSongCued, 0, 10, 1, false, "[stopped]", kDeckRestartBit | kDeckEjectBit},
        {"playing, no device", kSongPlaying, 0, 20, 1, false, "[playing]", kDeckRestartBit | kDeckStopBit},
        {"looping, no device", kSongPlaying, 4, 30, 4, false, "[looping]", kDeckStopBit},
    };
    AudioStream* out = stream("Out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deck& d = deckRecords[2];
        d.song = c.state < 0 ? nullptr : t;
        d.anchorBeat = 0;
        d.loopBeats = c.looping;
        t->state = int16_t(c.state < 0 ? kSongReady : c.state);
        loopBeats = c.loop;
        channelsViews.restPosition = c.beat;
        engineState.lastCycleTime = 0;  // the clock stands still at sampleClock
        engineState.sampleClock = int32_t(std::lrint(c.beat * kSamplesPerMinute / kStartBPM));
        audioSlots[2].stream = c.device ? out : nullptr;
        const char* label = nullptr;
        EXPECT_EQ(deckButtonPattern(2, &label), c.pattern);
        updateDeckControls(2);
        EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 150)), c.label);
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(uiIsControlActive(getCtlFromID(kCtlBevel, 120 + j)), bool((c.pattern >> (4 - j)) & 1)) << "button " << j;
    }
    deckRecords[2].song = nullptr;
    deckRecords[2].loopBeats = 0;
    audioSlots[2].stream = out;
    loopBeats = 1;
}

TEST_F(ChannelsPane, TimeDisplaysBarsAndTheirHelpTags)
{
    Song* t = makeTrack(1005, 120, 200, 0, "Tin Orchard", "Long Hall");  // 3:20 at its own tempo
    initMasterClock(120);
    ASSERT_EQ(loadSongOnDeck(t, 0), 0);
    Deck& d = deckRecords[0];
    auto timeText = [](int deck) { return uiGetControlText(getCtlFromID(kCtlStaticText, 144 + deck)); };
    auto helpTag = [](int deck) { return getCtlFromID(kCtlStaticText, 144 + deck)->widget->toolTip().toStdString(); };
    TempoSegment seg = playSegment();
    d.anchorBeat = 40;
    int32_t start = masterSampleOf(seg, deckStartMasterBeat(&d)), end = masterSampleOf(seg, deckEndMasterBeat(&d));
    updateChannelsPaneAt(start - 44100 * 5);
    EXPECT_EQ(timeText(0), "3:20");
    EXPECT_EQ(helpTag(0), "Shows total track duration when the track is not playing.");
    EXPECT_EQ(timeText(1), "--:--");
    EXPECT_EQ(helpTag(1), "This track time display is not currently enabled since there is no track on this deck.");
    t->state = kSongPlaying;
    updateChannelsPaneAt(start - int32_t(44100 * 5.5));
    EXPECT_EQ(timeText(0), "-0:05");
    EXPECT_EQ(helpTag(0), "Shows time till track starts when the deck is playing but the track hasn't started yet.");
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlProgress, 140)), 100);
    updateChannelsPaneAt(start + (end - start) / 4 + 1000);
    EXPECT_EQ(timeText(0), "2:29");  // 150 s less 1000 frames
    EXPECT_EQ(helpTag(0), "Shows time left in track when the track is playing.");
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlProgress, 140)), 75);
    updateChannelsPaneAt(end + 10);
    EXPECT_EQ(timeText(0), "--:--");
    EXPECT_EQ(helpTag(0), "This track time display is not currently enabled since the track has finished playing.");
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlProgress, 140)), 0);
    t->state = kSongCued;
}

TEST_F(ChannelsPane, ANewLoopLengthReachesEveryRunningLoop)
{
    Song* x = makeTrack(1006, 120, 60, 0, "A", "One");
    Song* y = makeTrack(1007, 126, 60, 0, "B", "Two");
    ASSERT_EQ(loadSongOnDeck(x, 0), 0);
    ASSERT_EQ(loadSongOnDeck(y, 1), 0);
    for (int d : {0, 1}) {
        deckRecords[d].loopStart = 8;
        deckRecords[d].loopBeats = 8;
    }
    // Item 3 of the loop length menu, as the popup reports it: 4 beats.
    UiControl* menu = getCtlFromID(kCtlPopup, 141);
    uiSetControlValue(menu, 3);
    hit(kCtlPopup, 141);
    EXPECT_EQ(loopBeats, 4);
    EXPECT_EQ(engineState.loopLengthBeats.load(), 4);
    EXPECT_EQ(deckRecords[0].loopBeats.load(), 4);
    EXPECT_EQ(deckRecords[1].loopBeats.load(), 4);
    EXPECT_EQ(uiGetControlText(menu), "4 beats");
    // Item 5 of the drag quantum menu: 16 beats.
    uiSetControlValue(getCtlFromID(kCtlPopup, 140), 5);
    hit(kCtlPopup, 140);
    EXPECT_EQ(dragQuantum, 16);
    for (int d : {0, 1}) deckRecords[d].loopBeats = 0;
}

TEST_F(ChannelsPane, CommandsAndKeysOfThePane)
{
    Song* x = makeTrack(1008, 120, 60, 0, "A", "One");
    Song* y = makeTrack(1009, 100, 60, 3000, "B", "Two");
    ASSERT_EQ(loadSongOnDeck(x, 0), 0);
    ASSERT_EQ(loadSongOnDeck(y, 2), 0);
    // 'luat': every track starts at beat 0, and so will playback.
    deckRecords[0].anchorBeat = 7;
    handleCommandEvent(fourCC("luat"));
    EXPECT_NEAR(deckStartMasterBeat(&deckRecords[0]), 0, 1e-9);
    EXPECT_NEAR(deckStartMasterBeat(&deckRecords[2]), 0, 0.5);
    EXPECT_EQ(channelsViews.restPosition, 0);
    for (const char* c : {"folw", "luat", "plat"}) EXPECT_TRUE(commandIsWired(fourCCFromText(c))) << c;

    // Tab selects the next deck holding a track; space plays and stops it; 'plat' plays every
    // cued deck.
    startEngine();
    UiEvent key;
    key.kind = UiEventKind::rawKeyDown;
    key.window = mainWindow;
    key.keyCode = kKeyTab;
    EXPECT_EQ(uiDeliverWindowEvent(key), 0);
    EXPECT_EQ(selectedDeck, 1);
    EXPECT_EQ(uiDeliverWindowEvent(key), 0);
    EXPECT_EQ(selectedDeck, 3);
    key.keyCode = kKeySpace;
    key.character = U' ';
    EXPECT_EQ(uiDeliverWindowEvent(key), 0);
    EXPECT_TRUE(deckIsPlaying(2));
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 150)), "[playing]");
    key.keyCode = kKeyL;
    key.character = U'l';
    EXPECT_EQ(uiDeliverWindowEvent(key), 0);
    EXPECT_EQ(deckRecords[2].loopBeats.load(), 1);
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 150)), "[looping]");
    EXPECT_EQ(uiDeliverWindowEvent(key), 0);  // l again: out of the loop, playing on
    EXPECT_EQ(deckRecords[2].loopBeats.load(), 0);
    EXPECT_TRUE(deckIsPlaying(2));
    EXPECT_EQ(handleCommandEvent(fourCC("plat")), 0);
    EXPECT_TRUE(deckIsPlaying(0));
    key.keyCode = kKeySpace;
    key.character = U' ';
    EXPECT_EQ(uiDeliverWindowEvent(key), 0);
    EXPECT_FALSE(deckIsPlaying(2));
    EXPECT_EQ(x->state, kSongPlaying);
    EXPECT_EQ(y->state, kSongCued);
    // The engine's end notice stops a Channels deck like Stop.
    deckRecords[0].endActionPending = 1;
    EXPECT_EQ(handleCommandEvent(fourCC("xstp")), 0);
    EXPECT_FALSE(deckIsPlaying(0));
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 148)), "[stopped]");
    // Eject: the deck is empty, the track Played.
    deckButtonAction(0, kDeckEject);
    EXPECT_EQ(deckRecords[0].song, nullptr);
    EXPECT_EQ(x->state, kSongPlayed);
    EXPECT_EQ(x->ovwData, nullptr);
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 140)), "");
}

TEST_F(ChannelsPane, TheSampleLibraryStartShowsTracksTwoAndThree)
{
    // A sample set beside a resources folder of its own: four MP3 tracks with overviews.
    bvtest::TempDir bundle;
    fs::path resources = bundle.path() / "Brevolta/Contents/Resources", samples = bundle.path() / "Sample Songs";
    fs::create_directories(resources);
    fs::create_directories(samples);
    std::vector<Song*> made;
    for (int id = 1; id <= 4; ++id) {
        float bpm = 110.0f + 6 * id;
        bvtest::Frames frames = bvtest::musicFrames(20, bpm, uint32_t(id));
        std::vector<uint8_t> mp3 = bvtest::encodeMp3(frames);
        bvtest::writeFile(samples / (std::to_string(id) + ".mp3"), mp3);
        // The overview from the same audio, built as the import builds it (from a raw copy).
        Song raw{};
        bvtest::writeRawTrack((bundle.path() / "raw").string(), frames, raw, bpm);
        ASSERT_EQ(generateOverview(&raw), 0);
        ByteWriter w;
        writeOverview(w, &raw);
        bvtest::writeFile(samples / (std::to_string(id) + ".ovw"), w.data());
        Song* s = newSong();
        s->trackID = id;
        s->format = kFormatMP3;
        s->bitrateKbps = 128;
        s->bpm = bpm;
        s->ovwBPM = bpm;
        s->totalSamples = raw.totalSamples;
        s->fileSize = int32_t(mp3.size());
        s->fileSpec.setNameField(std::to_string(id) + ".mp3");
        s->artist = copyString("Sample Artist");
        s->title = copyString(("Sample " + std::to_string(id)).c_str());
        s->album = copyString("Samples");
        freeSongBuffers(&raw);
        made.push_back(s);
    }
    std::vector<uint8_t> library = encodeLibrary(songList);
    clearLibrary();
    bvtest::writeFile(samples / "brevolta.songs.samp", library);
    FileSpec ownResources = resourcesFolder;
    ASSERT_EQ(folderSpecFromPath(resources.string(), resourcesFolder), 0);
    selectPane(kPaneSongs);
    installOverviewHooks();
    ASSERT_EQ(loadLibrary(1), 0);
    resourcesFolder = ownResources;
    activate();

    EXPECT_EQ(currentPane, kPaneChannels);
    ASSERT_NE(deckRecords[0].song, nullptr);
    ASSERT_NE(deckRecords[1].song, nullptr);
    EXPECT_EQ(deckRecords[0].song->trackID, 2);
    EXPECT_EQ(deckRecords[1].song->trackID, 3);
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 140)), "122.0: Sample Artist / Sample 2");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 141)), "128.0: Sample Artist / Sample 3");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 148)), "[stopped]");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 149)), "[stopped]");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 150)), "[empty]");
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlBevel, 100)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlBevel, 114)));
    // Their strips show their overviews.
    setZoomLevel(3);
    uiProcessEvents(0);
    UiImage* shot = grab();
    for (int d : {0, 1}) {
        ASSERT_NE(deckRecords[d].song->ovwData, nullptr) << d;
        UiRect v = view(d);
        int wave = 0;
        for (int x = v.left + 2; x < v.right - 2; ++x) {
            uint32_t px = uiImagePixel(shot, x, v.top + v.height() / 2 - 3);
            int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, bl = px & 0xff;
            if (r < 120 && std::abs(r - g) < 8 && std::abs(g - bl) < 8) ++wave;
        }
        EXPECT_GT(wave, 100) << d;
    }
    uiDisposeImage(shot);
    EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath("channels-sample-start")), 0);
}

TEST_F(ChannelsPane, PicturesOfTwoPlayingDecksZoomedInAndOut)
{
    Song* third = makeTrack(1010, 126, 90, 3000, "Glass Avenue", "Parallel Lines (Extended Mix)");
    playBothOfTwoTempos();
    ASSERT_EQ(loadSongOnDeck(third, 2), 0);
    selectedDeck = 1;
    channelsViews.focusView = 0;
    for (auto [zoom, name] : {std::pair{1, "channels-playing-zoomed-in"}, std::pair{6, "channels-playing-zoomed-out"}}) {
        setZoomLevel(zoom);
        runFor(1500);
        updateChannelsPaneAt(sampleClockNow());
        uiProcessEvents(0);
        EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath(name)), 0);
    }
}

// Zoom, follow, drag quantum and loop length set through the pane's controls survive the quit
// path and a new start of the program, which writes them back unchanged when it quits.
TEST_F(ChannelsPane, QuitAndStartAgainKeepTheSettings)
{
    UiControl* slider = getCtlFromID(kCtlSlider, 140);
    uiSetControlValue(slider, 3);
    hit(kCtlSlider, 140);
    UiControl* follow = getCtlFromID(kCtlCheckBox, 140);
    uiSetControlValue(follow, 0);
    hit(kCtlCheckBox, 140);
    uiSetControlValue(getCtlFromID(kCtlPopup, 140), 4);
    hit(kCtlPopup, 140);
    uiSetControlValue(getCtlFromID(kCtlPopup, 141), 5);
    hit(kCtlPopup, 141);
    EXPECT_EQ(channelsViews.zoomLevel, 3);
    EXPECT_EQ(followMode, 0);
    EXPECT_EQ(dragQuantum, 8);
    EXPECT_EQ(loopBeats, 16);
    EXPECT_EQ(quitApplication(), 0);
    fs::path statePath = home.path() / "Library/Preferences/Brevolta/brevolta.state";
    std::vector<uint8_t> saved = bvtest::readFile(statePath);
    ASSERT_FALSE(saved.empty());

    // Loading it again here puts every value back on its control.
    resetPaneStateDefaults();
    initOvwCtls(&channelsViews);
    ASSERT_EQ(applyStateImage(saved), 0);
    EXPECT_EQ(channelsViews.zoomLevel, 3);
    EXPECT_EQ(uiGetControlValue(slider), 3);
    EXPECT_NEAR(viewScale, std::pow(1.93, 3), 1e-9);
    EXPECT_EQ(followMode, 0);
    EXPECT_EQ(uiGetControlValue(follow), 0);
    EXPECT_FALSE(uiIsCommandChecked(fourCC("folw")));
    EXPECT_EQ(dragQuantum, 8);
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlPopup, 140)), 4);
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlPopup, 140)), "8 beats");
    EXPECT_EQ(loopBeats, 16);
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlPopup, 141)), 5);

    // The program itself, started in the same home and ended as a session logout ends it.
    std::string program = fs::path(BV_RESOURCES_DIR).parent_path() / "bin" / "brevolta";
    ASSERT_TRUE(fs::exists(program));
    fs::path log = home.path() / "brevolta.log";
    std::string command = "exec '" + program + "' > '" + log.string() + "' 2>&1";
    std::vector<std::string> env = {"HOME=" + home.path().string(), "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp.data()), 0);
    // Up and running once the main window is built (the start-up line comes first).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), {});
        if (text.find("startup from") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // What it wrote back is what it loaded.
    std::vector<uint8_t> again = bvtest::readFile(statePath);
    resetPaneStateDefaults();
    ASSERT_EQ(applyStateImage(again), 0);
    EXPECT_EQ(channelsViews.zoomLevel, 3);
    EXPECT_EQ(followMode, 0);
    EXPECT_EQ(dragQuantum, 8);
    EXPECT_EQ(loopBeats, 16);
}

}  // namespace
