// The overview display without a toolkit: the shared beat axis, the strip's drawing (read back
// from the decks' off-screen images), the marker and its drag with a scripted mouse, the coarse
// beat grid, and a second view set with flags of its own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "app/fatal.h"
#include "app/utils.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "library/songs.h"
#include "platform/ui/ui.h"
#include "tests/support/library_fixture.h"
#include "views/channels.h"
#include "views/overview.h"
#include "views/overviewdisplay.h"

namespace {

constexpr uint32_t kWave = 0xff555555, kBeat = 0xff800000;
constexpr int kViewWidth = 1002, kViewHeight = 102;  // content 1000 x 100

class OverviewDisplay : public bvtest::LibraryHome {
protected:
    void SetUp() override
    {
        LibraryHome::SetUp();
        initEngine();
        window = uiCreateWindow("Overview views");
        uiSelectWindow(window);
        views.window = window;
        views.viewCount = 2;
        for (int i = 0; i < 2; ++i) {
            views.viewDeck[i] = uint8_t(i);
            views.viewIDs[i] = 900 + i;
            uiSetControlBounds(uiFindControl(window, kCtlUserPane, 900 + i),
                               UiRect{10, 10 + 120 * i, 10 + kViewWidth, 10 + 120 * i + kViewHeight});
        }
        views.scrollBarID = 900;
        views.zoomSliderID = 900;
        views.followCheckBoxID = 900;
        views.follow = 0;
        initOvwCtls(&views);
        views.visible = 1;
        viewStartBeat = 0;
    }
    void TearDown() override
    {
        uiSetTestMouse({});
        for (auto& d : deckRecords) {
            uiDisposeImage(static_cast<UiImage*>(d.overviewImage));
            d.overviewImage = nullptr;
            d.song = nullptr;
        }
        activeOverviewViews = nullptr;
        uiDisposeWindow(window);
        LibraryHome::TearDown();
    }

    // A cued track with a synthetic overview: point i has value point(i) (1 ... 255).
    Song* track(int deck, float bpm, int32_t frames, int32_t firstBeat, int32_t anchor, uint8_t (*point)(int32_t) = nullptr)
    {
        Song* s = newSong();
        s->trackID = 10 + deck;
        s->format = kFormatRaw;
        s->bpm = bpm;
        s->ovwBPM = bpm;
        s->totalSamples = frames;
        s->firstBeatSamp = firstBeat;
        s->state = kSongCued;
        s->ovwLen = overviewPointCount(frames, bpm);
        s->ovwData = static_cast<uint8_t*>(myalloc(s->ovwLen + 1));
        s->ovwInfo = 0;
        for (int32_t i = 0; i < s->ovwLen; ++i) {
            s->ovwData[i] = point ? point(i) : uint8_t(60 + i % 100);
            s->ovwInfo = std::max<int32_t>(s->ovwInfo, s->ovwData[i]);
        }
        deckRecords[deck].song = s;
        deckRecords[deck].anchorBeat = anchor;
        return s;
    }
    UiImage* image(int deck) { return static_cast<UiImage*>(deckRecords[deck].overviewImage); }
    // The axis columns of the beat lines in a deck's image.
    std::set<int64_t> beatColumns(int deck)
    {
        std::set<int64_t> out;
        UiImage* img = image(deck);
        int64_t start = views.lastDrawing[deck].geometry.imageStart;
        for (int x = 0; img && x < uiImageWidth(img); ++x)
            if (uiImagePixel(img, x, 0) == kBeat && uiImagePixel(img, x, uiImageHeight(img) - 1) == kBeat) out.insert(start + x);
        return out;
    }
    UiRect viewRect(int i) { return uiControlBounds(uiFindControl(window, kCtlUserPane, 900 + i)); }

    UiWindow* window = nullptr;
    OverviewViews views;
};

TEST_F(OverviewDisplay, AtZoomZeroAPixelIsOnePoint)
{
    // A 126 BPM track of 30 s: 150 frames a point, 8821 points. Its strip is as many columns
    // long as it has points that hold frames: the last point (the "+ 1" of the count) holds none.
    Song* s = track(0, 126, 1323000, 0, 0);
    ASSERT_EQ(s->ovwLen, 8821);
    setZoomLevel(0);
    viewStartBeat = beatsOfPixels(8821 - 500);  // the track's end in the middle of the view
    drawOverview(&views, 0);
    const Deck& d = deckRecords[0];
    UiRect v = viewRect(0);
    int64_t viewColumn = overviewColumnOf(viewStartBeat);
    EXPECT_EQ(d.overviewRect[1], v.left + 1);                            // the track runs in from the left
    EXPECT_EQ(d.overviewRect[3] - (v.left + 1), 8820 - viewColumn);     // ... and ends at its last point
}

TEST_F(OverviewDisplay, TheLoudestPointReachesTheEdgesAndHalfAsLoudHalfAsFar)
{
    track(0, 120, 441000, 0, 0, [](int32_t i) { return uint8_t(i % 40 == 10 ? 255 : 128); });
    setZoomLevel(0);
    views.showBeatGrid = 0;
    drawOverview(&views, 0);
    UiImage* img = image(0);
    ASSERT_NE(img, nullptr);
    int h = uiImageHeight(img);
    int64_t start = views.lastDrawing[0].geometry.imageStart;
    // Column of point 10 (the track starts at axis column 0, one point a column).
    int x = int(10 - start);
    EXPECT_EQ(uiImagePixel(img, x, 0), kWave);
    EXPECT_EQ(uiImagePixel(img, x, h - 1), kWave);
    int y = 0;
    while (y < h && uiImagePixel(img, x + 1, y) != kWave) ++y;
    EXPECT_NEAR(y, (h - 1) / 4.0, 1.5);  // 128 of 255: half the height, centred
    EXPECT_EQ(uiImagePixel(img, x + 1, (h - 1) / 2), kWave);
}

TEST_F(OverviewDisplay, TheBeatGridShowsUpToZoomLevelFour)
{
    Song* s = track(0, 120, 441000 * 2, 0, 0);
    for (int zoom : {0, 3, 4, 5, 8}) {
        setZoomLevel(zoom);
        viewStartBeat = 0;
        drawOverview(&views, 0);
        std::set<int64_t> lines = beatColumns(0);
        if (zoom <= 4) {
            ASSERT_FALSE(lines.empty()) << zoom;
            // Every line is on a whole master beat.
            for (int64_t c : lines) {
                double beat = c * viewScale / 140;
                EXPECT_LT(std::fabs(beat - std::rint(beat)), viewScale / 140 + 1e-9) << zoom << " column " << c;
            }
        } else {
            EXPECT_TRUE(lines.empty()) << zoom;
        }
    }
    // The grid a track without beat positions gets: an entry every 10 beats (5 s at 120 BPM).
    ASSERT_NE(s->beatSamps, nullptr);
    EXPECT_EQ(s->beatCount, (20 + 1) / 5 + 1);
    EXPECT_EQ(s->beatSamps[1], 220500);
}

TEST_F(OverviewDisplay, TracksOfDifferentTempoShareTheMasterBeats)
{
    // 120 BPM from its first sample; 93.5 BPM with its first beat at frame 5000 on master beat 8.
    track(0, 120, 44100 * 40, 0, 0);
    track(1, 93.5f, 44100 * 40, 5000, 8);
    for (int zoom : {0, 1, 3}) {
        setZoomLevel(zoom);
        viewStartBeat = 6.3;
        drawOverview(&views, 0);
        drawOverview(&views, 1);
        std::set<int64_t> a = beatColumns(0), b = beatColumns(1);
        // Both strips have a line on each master beat from 8 on that the view shows.
        int64_t first = overviewColumnOf(viewStartBeat), last = first + 1000;
        int shared = 0;
        for (int k = 8; overviewColumnOf(k) < last; ++k) {
            int64_t c = overviewColumnOf(k);
            if (c < first) continue;
            EXPECT_TRUE(a.count(c)) << "zoom " << zoom << " beat " << k;
            EXPECT_TRUE(b.count(c)) << "zoom " << zoom << " beat " << k;
            ++shared;
        }
        EXPECT_GT(shared, 1) << zoom;
    }
}

TEST_F(OverviewDisplay, TheMarkerStandsForTheRestPositionOrTheMasterBeat)
{
    Song* s = track(0, 120, 44100 * 60, 0, 0);
    setZoomLevel(1);
    viewStartBeat = 2;
    views.restPosition = 5;
    auto columnOf = [](double beat) { return int(1 + overviewColumnOf(beat) - overviewColumnOf(viewStartBeat)); };
    EXPECT_EQ(overviewMarkerColumn(&views, 0), columnOf(5));
    // Playing: the master beat heard now (the clock stands at its sample before a device runs).
    s->state = kSongPlaying;
    engineState.sampleClock = int32_t(std::lrint(9.25 * kSamplesPerMinute / kStartBPM));
    EXPECT_NEAR(masterBeatNow(sampleClockNow()), 9.25, 1e-4);
    EXPECT_EQ(overviewMarkerColumn(&views, 0), columnOf(9.25));
    setFollowMode(1);
    EXPECT_EQ(overviewMarkerColumn(&views, 0), 1 + 1000 / 2);
    // An animation pass centres the views on the master beat.
    lastOverviewRedraw = 0;
    overviewAnimationPass();
    EXPECT_NEAR(viewStartBeat + viewWidthBeats(&views) / 2, 9.25, 1e-4);
    EXPECT_LE(std::abs(columnOf(9.25) - overviewMarkerColumn(&views, 0)), 1);
}

// A mouse script in screen coordinates from a press on the marker handle to a release dx pixels
// to the right, in a few steps.
std::vector<UiMouseStep> dragRight(UiWindow* w, UiPoint press, int dx)
{
    UiRect wb = uiWindowBounds(w);
    std::vector<UiMouseStep> steps;
    for (int k = 1; k <= 4; ++k) steps.push_back({{wb.left + press.h + dx * k / 4, wb.top + press.v}, true});
    steps.push_back({{wb.left + press.h + dx, wb.top + press.v}, false});
    return steps;
}

TEST_F(OverviewDisplay, MarkerDragsMoveThePlayingDecksByWholeBeats)
{
    struct Case {
        double dragBeats;
        int quantum;
        bool quantise;
        int expected;  // beats every deck's anchor goes down by
    } cases[] = {
        {3.4, 1, true, 3}, {5.4, 4, true, 4}, {-6.6, 4, true, -8}, {5.4, 4, false, 5}, {0.3, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dragBeats);
        Song* a = track(0, 120, 44100 * 120, 0, 0);
        Song* b = track(1, 93.5f, 44100 * 120, 5000, 8);
        a->state = b->state = kSongPlaying;
        engineState.sampleClock = int32_t(20 * kSamplesPerMinute / kStartBPM);
        engineState.dragQuantum = uint8_t(c.quantum);
        views.quantiseMarkerDrags = c.quantise;
        setFollowMode(0);
        setZoomLevel(1);
        viewStartBeat = 12;
        drawOverview(&views, 0);
        UiRect v = viewRect(0);
        UiPoint press{v.left + overviewMarkerColumn(&views, 0), v.top + 3};
        ASSERT_TRUE(overviewOnMarkerHandle(&views, 0, press));
        uiSetTestMouse(dragRight(window, press, int(std::lrint(c.dragBeats * 140 / viewScale))));
        UiEvent down;
        down.kind = UiEventKind::mouseDown;
        down.window = window;
        down.where = press;
        EXPECT_EQ(overviewHandleEvent(down), 0);
        EXPECT_EQ(deckRecords[0].anchorBeat.load(), -c.expected);
        EXPECT_EQ(deckRecords[1].anchorBeat.load(), 8 - c.expected);
        EXPECT_DOUBLE_EQ(viewStartBeat, 12.0 - c.expected);  // the strips stay where they were on screen
        EXPECT_EQ(views.markerDragColumn, 0);
        uiSetTestMouse({});
        engineState.startRequest = 0;
    }
    engineState.dragQuantum = 1;
}

TEST_F(OverviewDisplay, WithNothingPlayingAMarkerDragOnlyMovesTheRestPosition)
{
    track(0, 120, 44100 * 60, 0, 0);
    setZoomLevel(1);
    views.restPosition = 4;
    viewStartBeat = 0;
    drawOverview(&views, 0);
    UiRect v = viewRect(0);
    // The bottom handle this time.
    UiPoint press{v.left + overviewMarkerColumn(&views, 0), v.bottom - 4};
    ASSERT_TRUE(overviewOnMarkerHandle(&views, 0, press));
    EXPECT_FALSE(overviewOnMarkerHandle(&views, 0, UiPoint{press.h, v.top + kViewHeight / 2}));
    EXPECT_FALSE(overviewOnMarkerHandle(&views, 0, UiPoint{press.h + 5, press.v}));
    int dx = int(std::lrint(2.5 * 140 / viewScale));
    uiSetTestMouse(dragRight(window, press, dx));
    UiEvent down;
    down.kind = UiEventKind::mouseDown;
    down.window = window;
    down.where = press;
    EXPECT_EQ(overviewHandleEvent(down), 0);
    EXPECT_NEAR(views.restPosition, 6.5, viewScale / 140 * 1.01);
    EXPECT_EQ(deckRecords[0].anchorBeat.load(), 0);
    EXPECT_DOUBLE_EQ(viewStartBeat, 0);
    // A press away from the handles is not a marker drag.
    down.where = UiPoint{press.h + 200, v.top + 40};
    EXPECT_EQ(overviewHandleEvent(down), -1);
}

TEST_F(OverviewDisplay, ASecondViewSetKeepsItsOwnScaleFollowAndPosition)
{
    track(0, 120, 44100 * 60, 0, 0)->state = kSongPlaying;
    setZoomLevel(2);
    setFollowMode(1);
    viewStartBeat = 10;
    const double channelsScale = viewScale;

    // The tempo-correction window's kind of set: one view, scrubbing, snapping, pressed anywhere,
    // no quantising, its own base scale.
    OverviewViews fix;
    fix.window = window;
    fix.viewCount = 1;
    fix.viewDeck[0] = 0;
    fix.viewIDs[0] = 950;
    uiSetControlBounds(uiFindControl(window, kCtlUserPane, 950), UiRect{0, 300, 602, 382});
    fix.scrubMode = fix.snapToAnalysisBeats = fix.pressAnywhere = 1;
    fix.quantiseMarkerDrags = 0;
    fix.follow = 0;
    fix.baseScale = 1.05;
    fix.zoomLevel = 0;
    fix.restPosition = 3;
    initOvwCtls(&fix);
    fix.visible = 1;
    EXPECT_EQ(activeOverviewViews, &fix);
    EXPECT_DOUBLE_EQ(viewScale, 1.05);
    EXPECT_EQ(followMode, 0);
    EXPECT_EQ(viewStartBeat, 0);
    // Scrubbing: the marker shows the rest position though the deck plays, and the animation
    // leaves the set alone.
    EXPECT_EQ(overviewMarkerColumn(&fix, 0), int(1 + overviewColumnOf(3) - overviewColumnOf(0)));
    EXPECT_EQ(overviewState(), 1);
    // Pressed anywhere, the marker follows; on release only the rest position moves.
    UiRect v = uiControlBounds(uiFindControl(window, kCtlUserPane, 950));
    UiPoint press{v.left + 300, v.top + 40};
    uiSetTestMouse(dragRight(window, press, 100));
    UiEvent down;
    down.kind = UiEventKind::mouseDown;
    down.window = window;
    down.where = press;
    EXPECT_EQ(overviewHandleEvent(down), 0);
    EXPECT_NEAR(fix.restPosition, beatsOfPixels(399), 1e-9);
    EXPECT_EQ(deckRecords[0].anchorBeat.load(), 0);

    // Back to the first set: its scale, follow flag and (whole-beat) start return.
    activateOverviewViews(&views);
    EXPECT_DOUBLE_EQ(viewScale, channelsScale);
    EXPECT_EQ(followMode, 1);
    EXPECT_EQ(viewStartBeat, 10);
    EXPECT_EQ(fix.follow, 0);
    EXPECT_DOUBLE_EQ(fix.scale, 1.05);
}

TEST_F(OverviewDisplay, ZoomKeepsTheMarkerInPlaceAndStaysInTheSlidersRange)
{
    track(0, 120, 44100 * 60, 0, 0);
    setZoomLevel(2);
    views.restPosition = 12;
    viewStartBeat = 10;
    int x = overviewMarkerColumn(&views, 0);
    setZoomLevel(5);
    EXPECT_EQ(views.zoomLevel, 5);
    EXPECT_NEAR(viewScale, std::pow(1.93, 5), 1e-9);
    EXPECT_LE(std::abs(overviewMarkerColumn(&views, 0) - x), 1);
    setZoomLevel(500);
    EXPECT_EQ(views.zoomLevel, kOverviewMaxZoom);
    setZoomLevel(-3);
    EXPECT_EQ(views.zoomLevel, kOverviewMinZoom);
    // The zoom keys: command "=" in, command "-" out, with shift by a hundred levels.
    UiEvent key;
    key.kind = UiEventKind::rawKeyDown;
    key.window = window;
    key.modifiers = kModCommand;
    key.character = U'-';
    EXPECT_EQ(overviewHandleEvent(key), 0);
    EXPECT_EQ(views.zoomLevel, 1);
    key.modifiers = kModCommand | kModShift;
    key.character = U'_';
    EXPECT_EQ(overviewHandleEvent(key), 0);
    EXPECT_EQ(views.zoomLevel, kOverviewMaxZoom);
    key.modifiers = kModCommand;
    key.character = U'=';
    EXPECT_EQ(overviewHandleEvent(key), 0);
    EXPECT_EQ(views.zoomLevel, kOverviewMaxZoom - 1);
}

TEST_F(OverviewDisplay, TheScrollRangeSpansTheTracksAndTheCurrentBeat)
{
    track(0, 120, 44100 * 60, 0, 4);   // beats 4 ... 124
    track(1, 120, 44100 * 30, 0, -20);  // beats -20 ... 40
    setZoomLevel(3);
    setFollowMode(0);
    views.restPosition = 0;
    viewStartBeat = 0;
    refreshScrollRange();
    UiControl* bar = uiFindControl(window, kCtlScrollBar, 900);
    double width = viewWidthBeats(&views);
    EXPECT_EQ(uiGetControlMinimum(bar), -200000);
    EXPECT_EQ(uiGetControlMaximum(bar), std::lrint((124 - width) * 10000));
    // Moving the thumb moves the views.
    uiSetControlValue(bar, 300000);
    UiEvent hit;
    hit.kind = UiEventKind::controlHit;
    hit.window = window;
    hit.control = bar;
    hit.part = kPartThumb;
    EXPECT_EQ(overviewHandleEvent(hit), 0);
    EXPECT_DOUBLE_EQ(viewStartBeat, 30);
}

TEST(ChannelsPaneBlock, OldAndOddValues)
{
    struct Case {
        int32_t version;
        std::vector<uint8_t> bytes;
        int32_t zoom, follow;
        uint8_t quantum, loop;
    } cases[] = {
        // Version 7: zoom and follow are read, the two beat settings stay 1.
        {7, {0, 0, 0, 3, 0}, 3, 0, 1, 1},
        {9, {0, 0, 0, 2, 1, 8, 16}, 2, 1, 8, 16},
        // A zoom beyond the slider and bytes that are no power of two keep to what works.
        {20, {0, 0, 0x13, 0x88, 1, 3, 0}, kOverviewMaxZoom, 1, 1, 1},
        {20, {0xff, 0xff, 0xff, 0xfe, 1, 128, 64}, kOverviewMinZoom, 1, 128, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        resetChannelsPaneState();
        ByteReader r(c.bytes);
        ChannelsPaneBlock b;
        ASSERT_TRUE(readChannelsPaneBlock(r, c.version, b));
        EXPECT_EQ(r.remaining(), 0u);
        applyChannelsPaneBlock(b);
        EXPECT_EQ(channelsViews.zoomLevel, c.zoom);
        EXPECT_EQ(followMode, c.follow);
        EXPECT_EQ(dragQuantum, c.quantum);
        EXPECT_EQ(loopBeats, c.loop);
        ByteWriter w;
        saveChannelsPaneState(w);
        EXPECT_EQ(w.data().size(), 7u);
    }
    // A block that ends early.
    std::vector<uint8_t> shortBlock{0, 0, 0, 1, 1, 4};
    ByteReader r(shortBlock);
    ChannelsPaneBlock b;
    EXPECT_FALSE(readChannelsPaneBlock(r, 20, b));
    resetChannelsPaneState();
    activeOverviewViews = nullptr;
}

TEST(DeckStartBeat, WholeBeatsAndTheDragQuantum)
{
    struct Case {
        bool playing;
        int quantum;
        double target;
        int roundUp;
        int32_t anchor;
    } cases[] = {
        // Track start = anchorBeat - 0.25 (first beat a quarter beat in, 120 BPM).
        {false, 1, 10.0, 0, 10},   // x = 10.25: to the nearest
        {false, 1, 10.0, 1, 11},   // rounded up: the next whole beat
        {false, 8, 13.6, 0, 14},   // a cued deck ignores the quantum
        {true, 4, 13.6, 0, 12},    // playing: moved by whole quanta from start -0.25 + 12
        {true, 4, 1.0, 0, 0},      // less than half a quantum: stays
        {true, 1, -3.4, 0, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Song s{};
        s.format = kFormatRaw;
        s.bpm = 120;
        s.totalSamples = 44100 * 60;
        s.firstBeatSamp = 5512;  // a quarter of 22050
        s.state = c.playing ? kSongPlaying : kSongCued;
        deckRecords[2].song = &s;
        deckRecords[2].anchorBeat = 0;
        dragQuantum = uint8_t(c.quantum);
        setDeckStartBeat(2, c.target, c.roundUp, 0);
        EXPECT_EQ(deckRecords[2].anchorBeat.load(), c.anchor);
        deckRecords[2].song = nullptr;
    }
    dragQuantum = 1;
}

}  // namespace
