#pragma once
// The overview display: for each deck of a view set, the deck's track drawn as a strip of
// vertical lines on one horizontal beat axis shared by every view, so that tracks on different
// decks line up beat by beat, with a position marker where playback is (or will start). The
// display zooms and scrolls, keeps the marker centred in follow mode, lets the marker be dragged
// to move playback, and animates the views while decks play.
//
// A view set (OverviewViews) belongs to one window: the Channels pane has one with four views
// (decks 0 ... 3), the Correct BPM window makes its own with one view and its own flags. Only
// the active set is drawn and animated; when another set becomes active, the scale, the follow
// flag and the view start are kept in the old record and taken from the new one.
//
// Beat axis: pixels = beats / viewScale x 140; viewScale = base scale x 1.93^zoom level. Pixel
// columns are counted on one axis from master beat 0 (column = floor(beat x 140 / viewScale)),
// so every view, and every deck's off-screen image, shares the same column grid.
//
// Everything here runs on the main thread or its cooperative threads (the animation thread is
// one of them); nothing runs on the engine thread or waits for it. Deck fields shared with the
// engine are atomics and are only read here, except anchorBeat and the loop fields that the
// main side owns while it positions a deck.

#include <cstdint>

struct Deck;
struct Song;
struct UiWindow;
struct UiControl;
struct UiContext;
struct UiEvent;
struct UiImage;
struct UiPoint;

constexpr int kMaxOverviewViews = 4;
constexpr double kOverviewZoomFactor = 1.93;  // beats shown per level up
constexpr int kOverviewMinZoom = 0;
constexpr int kOverviewMaxZoom = 10;
constexpr int kOverviewBeatPixels = 140;      // pixels per `viewScale` beats
constexpr int kBeatGridMaxZoom = 4;           // the beat grid shows up to this level
constexpr int kAnalysisMarksMaxZoom = 4;      // analysis marks below level 5

// What the last full drawing of a view's off-screen image was made from. The image is drawn
// again when any of it changes or when the visible part leaves the image.
struct OverviewGeometry {
    const Song* song = nullptr;
    const uint8_t* points = nullptr;
    int32_t pointCount = 0, pointMax = 0;
    float bpm = 0, ovwBPM = 0;
    uint8_t noBPM = 0;
    int32_t firstBeatSamp = 0, delStart = 0, delEnd = 0, totalSamples = 0;
    const int32_t* beats = nullptr;
    int32_t beatCount = 0;
    const void* marks = nullptr;  // the import item whose analysis peaks are marked
    int32_t markCount = 0;
    const void* tempoNodes = nullptr;
    int32_t anchorBeat = 0;
    double scale = 0, samplesPerBeat = 0;
    int32_t zoomLevel = 0;
    int32_t width = 0, height = 0;  // the image
    int64_t imageStart = 0;         // axis column of the image's first column
    int32_t markerSection = -1;     // tempo-map section under the marker
    uint8_t active = 0, showGrid = 0, showMarks = 0;
    bool operator==(const OverviewGeometry&) const = default;
};

struct OverviewViewDrawing {
    OverviewGeometry geometry;
    double madeAt = 0;         // nanoseconds
    uint8_t randomRedraw = 0;  // the view may be drawn in full at random (1 in 30)
    uint8_t fullDraws = 0;     // full drawings since the last redraw mark
};

struct OverviewViews {
    UiWindow* window = nullptr;
    uint8_t viewCount = 0;
    uint8_t viewDeck[kMaxOverviewViews] = {};
    int32_t viewIDs[kMaxOverviewViews] = {};        // 'user'
    int32_t stateLabelIDs[kMaxOverviewViews] = {};  // 'sttx', the owner's
    int32_t buttonIDs[kMaxOverviewViews * 5] = {};  // 'bevl', the owner's
    uint8_t lastButtons[kMaxOverviewViews] = {};
    OverviewViewDrawing lastDrawing[kMaxOverviewViews];
    uint8_t initialised = 0;
    uint8_t visible = 0;
    uint8_t showBeatGrid = 1;
    uint8_t showAnalysisMarks = 0;
    uint8_t quantiseMarkerDrags = 1;
    uint8_t snapToAnalysisBeats = 0;
    uint8_t pressAnywhere = 0;
    uint8_t noTempoView = 0;
    uint8_t scrubMode = 0;
    uint8_t follow = 1;
    int32_t savedViewStart = 0;  // whole beats, kept while another set is active
    int32_t zoomLevel = 0;
    double scale = 1.0;
    double baseScale = 1.0;
    int32_t followCheckBoxID = 0;
    UiControl* followCheckBox = nullptr;
    int32_t scrollBarID = 0;
    UiControl* scrollBar = nullptr;
    int32_t zoomSliderID = 0;
    UiControl* zoomSlider = nullptr;
    int16_t markerDragColumn = 0;  // view column of the dragged marker, 0 otherwise
    double restPosition = 0;       // beat at which playback starts when no deck plays
    float snappedBeat = -1;

    // Beyond the record: what the owner adds and what the display keeps between passes.
    int32_t zoomTextID = 0;        // 'sttx' showing how many beats a view spans; 0 = none
    UiControl* zoomText = nullptr;
    int8_t focusView = -1;         // view drawn with a focus ring (the owner's selection)
    int8_t targetView = -1;        // view highlighted as a drop target (overrides focusView)
    void (*updateControls)(int deck) = nullptr;  // the owner's deck controls (animation pass)
    UiControl* views[kMaxOverviewViews] = {};
    int32_t lastMarkerColumn = -1000000;
    int32_t lastContentWidth = 0;  // of the first view, to keep follow's centre when it changes
    int8_t scrollActive = -1;
    int8_t windowFront = -1;
    double lastControlsUpdate = 0, lastScrollUpdate = 0;
};

// The process-wide display state.
extern OverviewViews* activeOverviewViews;
extern double viewStartBeat;  // beat at the left edge of every view
extern double viewScale;      // the active set's scale: beats per 140 pixels
extern int32_t followMode;    // keep the marker centred while decks play
extern double lastOverviewRedraw;  // nanoseconds of the last redraw of all views

// Installs the draw procedures on the views and the actions on the zoom slider and scroll bar
// (once), sets the slider to the zoom level, computes the scale, sets the scroll bar and the
// follow check box, makes the set active, refreshes the scroll range and forces the next deck
// control update. Controls the window lacks are left out.
void initOvwCtls(OverviewViews* views);
// Makes a set the active one: the old set keeps its scale, follow flag and view start.
void activateOverviewViews(OverviewViews* views);

// Redraws one view (its off-screen image when needed, then the view), nothing while the set
// is not visible. By view index, or the active set's view of a deck.
void drawOverview(OverviewViews* views, int view);
void drawDeckOverview(int deck);
// Every view of the active set whose deck is not being dragged; after a scroll or a marker move,
// only those whose deck holds a track.
void redrawAllOverviews();
void redrawMovedOverviews();

void setViewCentre(double beat);
void refreshScrollRange();
void setZoomLevel(int level);
void setFollowMode(int on);

// The beat the marker stands for: the master beat while a deck of the set plays, else the
// rest position.
double currentOverviewBeat(const OverviewViews* views);
bool overviewDeckPlaying(const OverviewViews* views);
int overviewDeckPlayingHook();  // the same for the active set, as an int (deck driver hook)
// Sets the rest position (and scrolls there when follow is on); redraws.
void setRestPosition(double beat);
// Beats spanned by a number of pixels at the current zoom, and the width of the views in beats.
double beatsOfPixels(double pixels);
double viewWidthBeats(const OverviewViews* views);
// Axis column of a beat.
int64_t overviewColumnOf(double beat);

// Hit tests in window coordinates: the view under a point (-1 none), whether the point is on a
// marker grab handle of that view, and whether it lies in the drawn part of the view's track.
int overviewViewAt(const OverviewViews* views, UiPoint p);
bool overviewOnMarkerHandle(OverviewViews* views, int view, UiPoint p);
bool overviewOnTrack(const OverviewViews* views, int view, UiPoint p);
// The marker's column in a view (view coordinates).
int overviewMarkerColumn(OverviewViews* views, int view);

// The main event handler offers every event here first: marker drags, the zoom slider, scroll
// bar and follow check box, and the zoom keys (command "=" / "-", with shift 100 levels).
// 0 when consumed.
int overviewHandleEvent(const UiEvent& e);

// One pass of the animation, and the cooperative thread that runs it.
void overviewAnimationPass();
void overviewThread();
// 2 while the active set animates (a deck plays or the marker is dragged), 1 while it is
// visible, 0 otherwise (the cooperative scheduler favours the overview thread at 2).
int overviewState();
// The status thread's overview update: while the set animates, a 20 ms tick on the main loop
// lets the cooperative threads (the animation among them) run between the main loop's own
// 0.05 s yields, so the strips move smoothly.
void updateOverviewTick();

// Full drawing of one deck's off-screen image (the work a redraw does when the geometry
// changed). Exposed for the benchmark and the tests.
void paintOverviewImage(UiImage* image, Deck* deck, const OverviewGeometry& g, double markerFrame);
// The geometry of a drawing of a deck at the current view state, for an image of the given
// size starting at an axis column.
OverviewGeometry overviewGeometryFor(const OverviewViews* views, Deck* deck, int width, int height, int64_t imageStart,
                                     bool active);

// Makes a coarse beat grid for a track with a tempo and no beat positions: one entry every
// whole number of beats that spans at least 5 seconds.
void makeCoarseBeatGrid(Song* song);
