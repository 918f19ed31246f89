// The overview display: view sets, the shared beat axis, each deck's off-screen image and its
// copy into the view, the position marker and its drag, zoom, scrolling, follow mode and the
// animation pass.

#include "views/overviewdisplay.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/fatal.h"
#include "app/statedefaults.h"
#include "app/ui_helpers.h"
#include "app/utils.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "library/songs.h"
#include "platform/fibers.h"
#include "platform/ui/ui.h"
#include "views/overview.h"

OverviewViews* activeOverviewViews = nullptr;
double viewStartBeat = 0;
double viewScale = 1.0;
int32_t followMode = 1;
double lastOverviewRedraw = 0;

namespace {

constexpr const char* kSource = "ovwDisplay";
// Half a millionth of a column: beats that lie on a column boundary up to rounding count for the
// column they start.
constexpr double kColumnEpsilon = 1e-6;

// The strip's colours, as colour text.
struct StripColours {
    UiColor wave, beat, mark;
};
struct Palette {
    UiColor white, divider, frame, marker;
    StripColours current, other;
};

UiColor colour(const char* text)
{
    UiColor c;
    strToRGBColor(text, &c);
    return c;
}

const Palette& palette()
{
    static const Palette p = [] {
        Palette q;
        q.white = colour("ffff,ffff,ffff");
        q.divider = colour("cccc,cccc,cccc");
        q.frame = colour("9999,9999,9999");
        q.marker = colour("1111,5555,cccc");
        // The part of the track played at the deck's current tempo section while the view is
        // active, and every other part (another section of a tempo map, or an inactive view).
        q.current = {colour("5555,5555,5555"), colour("8000,0000,0000"), colour("6000,9000,0000")};
        q.other = {colour("9999,9999,9999"), colour("a000,5555,5555"), colour("8000,b000,5555")};
        return q;
    }();
    return p;
}

Deck* deckOfView(const OverviewViews* v, int i) { return &deckRecords[v->viewDeck[i] % kDeckCount]; }

UiControl* viewControl(OverviewViews* v, int i)
{
    if (i < 0 || i >= v->viewCount) return nullptr;
    if (!v->views[i] && v->window) v->views[i] = uiFindControl(v->window, kCtlUserPane, v->viewIDs[i]);
    return v->views[i];
}

// The drawing area of a view: the view less a one-pixel frame.
struct ContentSize {
    int width = 0, height = 0;
};
ContentSize contentOf(UiControl* c)
{
    UiRect b = uiControlBounds(c);
    return {b.width() - 2, b.height() - 2};
}

int64_t columnOf(double beat) { return int64_t(std::floor(beat * kOverviewBeatPixels / viewScale + kColumnEpsilon)); }
double beatOfColumn(int64_t column) { return double(column) * viewScale / kOverviewBeatPixels; }

bool isActiveSet(const OverviewViews* v) { return v && v == activeOverviewViews; }

double masterBeatHeard() { return masterBeatNow(sampleClockNow()); }

// A track's frames are safe to convert only once its VBR map is there (a VBR track with cut
// frames needs it to count them).
int32_t delStartOf(Song* s)
{
    if (s->format == kFormatMP3 && s->delStartBytes != 0 && s->delStartFrame == 0 && s->bitrateKbps == 0 && !s->vbrMap)
        return 0;
    return songDelStartSamp(s);
}

// ---------------------------------------------------------------------------------------------
// Track placement on the axis

struct TrackAxis {
    double F = 0;          // frames per overview point
    double P = 0;          // overview points per column
    double pointAtZero = 0;  // point position at axis column 0
    int32_t firstPoint = 0, endPoint = 0;
    int64_t left = 0, right = 0;  // axis columns of the track's drawn part (right exclusive)
};

TrackAxis trackAxis(const OverviewGeometry& g)
{
    TrackAxis t;
    double ovwBPM = g.ovwBPM > 0 ? g.ovwBPM : (g.bpm > 0 ? g.bpm : kStartBPM);
    t.F = overviewFramesPerPoint(ovwBPM);
    double S = g.samplesPerBeat;
    t.P = g.scale / kOverviewBeatPixels * S / t.F;
    // Frame at axis column X: (X x scale / 140 - anchorBeat) x S + firstBeatSamp; its point
    // (frames cut from the start are skipped): (frame + delStart) / F.
    t.pointAtZero = ((0.0 - g.anchorBeat) * S + g.firstBeatSamp + g.delStart) / t.F;
    t.firstPoint = int32_t(std::trunc(g.delStart / t.F));
    t.endPoint = std::min(g.pointCount, int32_t(std::trunc(double(g.totalSamples - g.delEnd) / t.F)));
    auto columnOfPoint = [&](double point) {
        return int64_t(std::floor((point - t.pointAtZero) / t.P + kColumnEpsilon));
    };
    t.left = columnOfPoint(t.firstPoint);
    t.right = columnOfPoint(t.endPoint);
    return t;
}

// Axis column of a track frame.
int64_t columnOfFrame(const OverviewGeometry& g, double frame)
{
    double beat = (frame - g.firstBeatSamp) / g.samplesPerBeat + g.anchorBeat;
    return columnOf(beat);
}

// The tempo-map section holding a track frame (-1 without a map).
int sectionOf(const TempoNode* nodes, double frame)
{
    if (!nodes) return -1;
    int index = 0, found = 0;
    for (const TempoNode* n = nodes; n; n = n->next, ++index)
        if (n->sourceSample <= frame) found = index;
    return found;
}

// ---------------------------------------------------------------------------------------------
// The bevel under a track: a button's look, pressed while the view is active (a shadow under the
// top edge), raised while it is not; the same in every column, so it is drawn row by row.

UiColor bevelRow(int y, int height, bool pressed)
{
    UiColor top = pressed ? UiColor{0x8c8c, 0x8c8c, 0x8c8c} : UiColor{0xfafa, 0xfafa, 0xfafa};
    UiColor from = pressed ? UiColor{0xb0b0, 0xb0b0, 0xb0b0} : UiColor{0xeeee, 0xeeee, 0xeeee};
    UiColor to = pressed ? UiColor{0xd4d4, 0xd4d4, 0xd4d4} : UiColor{0xdede, 0xdede, 0xdede};
    UiColor bottom = pressed ? UiColor{0xe6e6, 0xe6e6, 0xe6e6} : UiColor{0xaaaa, 0xaaaa, 0xaaaa};
    if (y == 0) return top;
    if (y == height - 1) return bottom;
    return gradientColor(from, to, y, 1, std::max(2, height - 1));
}

// c weighed by blend / 0xffff over white.
UiColor overWhite(UiColor c, UiColor blend)
{
    auto mix = [](uint16_t v, uint16_t w) { return uint16_t(std::lrint(v * (w / 65535.0) + 0xffff * (1 - w / 65535.0))); };
    return UiColor{mix(c.red, blend.red), mix(c.green, blend.green), mix(c.blue, blend.blue)};
}

// ---------------------------------------------------------------------------------------------
// The per-view work of a drawing

struct ViewFrame {
    int width = 0, height = 0;  // content
    int srcX = 0;
    int marker = 0;
    bool drawMarker = false;
    UiImage* image = nullptr;
};

void showZoomText(OverviewViews* v);

double frameAtColumn(const OverviewGeometry& g, int64_t column)
{
    return (beatOfColumn(column) - g.anchorBeat) * g.samplesPerBeat + g.firstBeatSamp;
}

ViewFrame prepareView(OverviewViews* v, int i)
{
    ViewFrame f;
    UiControl* c = viewControl(v, i);
    if (!c) return f;
    ContentSize size = contentOf(c);
    if (size.width <= 0 || size.height <= 0) return f;
    f.width = size.width;
    f.height = size.height;
    if (i == 0 && f.width != v->lastContentWidth) {
        // The views changed size: follow keeps the marker in their middle.
        v->lastContentWidth = f.width;
        if (followMode && !overviewDeckPlaying(v) && !v->markerDragColumn) setViewCentre(v->restPosition);
        showZoomText(v);
    }
    Deck* d = deckOfView(v, i);
    Song* s = d->song;

    // 1. A coarse beat grid for a track with a tempo and no beat positions.
    if (s && !s->beatSamps && !s->noBPM && s->bpm > 0) makeCoarseBeatGrid(s);

    // 2. The marker column.
    f.marker = overviewMarkerColumn(v, i);

    // 3. The off-screen image: twice the view's width.
    auto* img = static_cast<UiImage*>(d->overviewImage);
    bool made = false;
    if (!img || uiImageWidth(img) != 2 * f.width || uiImageHeight(img) != f.height) {
        if (img) uiDisposeImage(img);
        img = uiNewImage(2 * f.width, f.height);
        if (!img) reportFatalError(-1, "drawOverview", kSource, 300);
        d->overviewImage = img;
        made = true;
    }
    f.image = img;

    // 4. The geometry; a full drawing when it changed or the visible part left the image.
    OverviewViewDrawing& last = v->lastDrawing[i];
    int64_t viewColumn = columnOf(viewStartBeat);
    int64_t imageStart = last.geometry.imageStart;
    bool inside = !made && viewColumn >= imageStart && viewColumn + f.width <= imageStart + 2 * f.width;
    bool active = v->window && uiFrontWindow() == v->window;
    OverviewGeometry g = overviewGeometryFor(v, d, 2 * f.width, f.height, imageStart, active);
    double markerFrame = frameAtColumn(g, viewColumn + f.marker - 1);
    g.markerSection = sectionOf(d->tempoNodes, markerFrame);
    bool redraw = made || !inside || !(g == last.geometry);
    if (!redraw && last.randomRedraw && std::rand() % 30 == 0) {
        redraw = true;
        last.randomRedraw = 0;
    }
    if (redraw) {
        // The visible part starts a quarter view into the image: room to scroll both ways,
        // most of it forwards, the way playback moves.
        g.imageStart = viewColumn - f.width / 4;
        paintOverviewImage(img, d, g, markerFrame);
        last.geometry = g;
        last.madeAt = nowNanoseconds();
        if (last.fullDraws < 255) ++last.fullDraws;
    }
    f.srcX = int(viewColumn - last.geometry.imageStart);

    // 5. Where the track lies, in window coordinates, for the hit tests.
    UiRect b = uiControlBounds(c);
    std::fill(std::begin(d->overviewRect), std::end(d->overviewRect), int16_t(0));
    if (s) {
        TrackAxis t = trackAxis(last.geometry);
        int64_t l = std::max<int64_t>(1, 1 + t.left - viewColumn), r = std::min<int64_t>(1 + f.width, 1 + t.right - viewColumn);
        if (r > l) {
            auto clamp16 = [](int64_t x) { return int16_t(std::clamp<int64_t>(x, INT16_MIN, INT16_MAX)); };
            d->overviewRect[0] = clamp16(b.top + 1);
            d->overviewRect[1] = clamp16(b.left + l);
            d->overviewRect[2] = clamp16(b.top + 1 + f.height);
            d->overviewRect[3] = clamp16(b.left + r);
        }
    }
    // 6. The marker, with the track's points.
    f.drawMarker = s && s->ovwData && s->ovwLen > 0 && f.marker >= -4 && f.marker <= f.width + 2 + 4;
    return f;
}

void paintView(OverviewViews* v, int i, UiContext& ctx, const UiRect& r)
{
    const Palette& pal = palette();
    ctx.setAlpha(1);
    ctx.setForeColor(pal.frame);
    ctx.frameRect(r);
    ViewFrame f;
    if (v->visible && isActiveSet(v)) f = prepareView(v, i);
    if (!f.image) {
        ctx.setForeColor(pal.white);
        ctx.fillRect(UiRect{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1});
        return;
    }
    ctx.drawImage(f.image, UiRect{f.srcX, 0, f.srcX + f.width, f.height}, UiRect{1, 1, 1 + f.width, 1 + f.height}, nullptr);
    if (f.drawMarker) {
        int x = f.marker;
        ctx.setForeColor(pal.marker);
        ctx.setAlpha(0.35f);
        ctx.fillRect(UiRect{x - 1, 1, x, r.bottom - 1});
        ctx.fillRect(UiRect{x + 1, 1, x + 2, r.bottom - 1});
        ctx.setAlpha(1);
        ctx.fillRect(UiRect{x, 1, x + 1, r.bottom - 1});
        if (UiImage* top = uiGetColorIcon(133)) {
            int w = uiImageWidth(top), h = uiImageHeight(top);
            ctx.drawImage(top, UiRect{0, 0, w, h}, UiRect{x - 3, 0, x - 3 + w, h}, nullptr);
        }
        if (UiImage* bottom = uiGetColorIcon(134)) {
            int w = uiImageWidth(bottom), h = std::min(9, uiImageHeight(bottom));
            ctx.drawImage(bottom, UiRect{0, 0, w, h}, UiRect{x - 3, r.bottom - 9, x - 3 + w, r.bottom - 9 + h}, nullptr);
        }
    }
    int ring = v->targetView >= 0 ? v->targetView : v->focusView;
    if (ring == i) ctx.drawFocusRing(r);
}

bool deckHeld(const OverviewViews* v, int i) { return deckOfView(v, i)->held.load() != 0; }

void setScrollActive(OverviewViews* v)
{
    if (!v->scrollBar) return;
    bool front = v->window && uiFrontWindow() == v->window;
    int8_t active = (front && !(overviewDeckPlaying(v) && followMode)) ? 1 : 0;
    if (active == v->scrollActive) return;
    v->scrollActive = active;
    uiActivateControl(v->scrollBar, active != 0);
}

void showZoomText(OverviewViews* v)
{
    if (!v->zoomText) return;
    double beats = viewWidthBeats(v);
    char text[48];
    if (beats <= 0) std::snprintf(text, sizeof text, "%s", "");
    else if (beats < 10) std::snprintf(text, sizeof text, "%.1f beats", beats);
    else std::snprintf(text, sizeof text, "%.0f beats", beats);
    if (uiGetControlText(v->zoomText) != text) uiSetControlText(v->zoomText, text);
}

// The marker drag: the marker follows the mouse; on release the playing decks move by whole
// beats (rounded to the drag quantum), or the rest position moves when none plays.
void markerDrag(OverviewViews* v, int view, UiPoint press)
{
    UiControl* c = viewControl(v, view);
    UiRect vb = uiControlBounds(c);
    int width = contentOf(c).width;
    double c0 = currentOverviewBeat(v);
    auto columnAt = [&](int h) { return int16_t(std::clamp(h - vb.left, 1, std::max(1, width))); };
    const int16_t pressColumn = columnAt(press.h);
    for (;;) {
        fiberYield();
        uiProcessEvents(5);
        if (!uiMouseButtonDown()) break;
        UiPoint p = uiMousePosition(v->window);
        if (p.v < vb.top - 40 || p.v >= vb.bottom + 40) break;
        int16_t col = columnAt(p.h);
        if (col == (v->markerDragColumn ? v->markerDragColumn : pressColumn)) continue;
        v->snappedBeat = -1;
        if (v->snapToAnalysisBeats) {
            Deck* d = deckOfView(v, view);
            Song* s = d->song;
            int64_t viewColumn = columnOf(viewStartBeat);
            int best = 6;
            for (int k = 0; s && s->beatSamps && k < s->beatCount; ++k) {
                double beat = trackBeatOf(s, s->beatSamps[k]) + d->anchorBeat.load();
                int x = int(1 + columnOf(beat) - viewColumn);
                if (std::abs(x - col) < best) {
                    best = std::abs(x - col);
                    v->snappedBeat = float(beat);
                    col = int16_t(std::clamp(x, 1, std::max(1, width)));
                }
            }
        }
        v->markerDragColumn = col;
        redrawAllOverviews();
    }
    int16_t col = v->markerDragColumn;
    if (!col) return;  // a press on the handle without a move leaves everything as it was
    double b = beatOfColumn(columnOf(viewStartBeat) + col - 1);
    if (v->snappedBeat >= 0) b = v->snappedBeat;
    v->markerDragColumn = 0;
    if (v->scrubMode || !overviewDeckPlaying(v)) {
        v->restPosition = b;
    } else {
        double o = std::rint(b - c0);
        if (v->quantiseMarkerDrags && engineState.dragQuantum.load() > 1) {
            double q = engineState.dragQuantum.load();
            o = std::rint(std::rint(o / q) * q);
        }
        if (o != 0) {
            for (int i = 0; i < v->viewCount; ++i) {
                int deck = v->viewDeck[i];
                Deck* d = deckOfView(v, i);
                if (!d->song) continue;
                if (deckIsPlaying(deck)) moveDeck(deck, int(o));
                d->anchorBeat -= int32_t(o);
            }
            if (!followMode) viewStartBeat -= o;
        }
    }
    refreshScrollRange();
    redrawAllOverviews();
}

int animationTick = 0;  // the 20 ms main-loop tick while the views animate

}  // namespace

// ---------------------------------------------------------------------------------------------
// Axis helpers

int64_t overviewColumnOf(double beat) { return columnOf(beat); }
double beatsOfPixels(double pixels) { return pixels * viewScale / kOverviewBeatPixels; }

double viewWidthBeats(const OverviewViews* v)
{
    if (!v || v->viewCount == 0) return 0;
    UiControl* c = viewControl(const_cast<OverviewViews*>(v), 0);
    int w = c ? contentOf(c).width : 0;
    return w > 0 ? beatsOfPixels(w) : 0;
}

bool overviewDeckPlaying(const OverviewViews* v)
{
    if (!v) return false;
    for (int i = 0; i < v->viewCount; ++i)
        if (deckIsPlaying(v->viewDeck[i])) return true;
    return false;
}

int overviewDeckPlayingHook() { return overviewDeckPlaying(activeOverviewViews) ? 1 : 0; }

double currentOverviewBeat(const OverviewViews* v)
{
    return overviewDeckPlaying(v) ? masterBeatHeard() : (v ? v->restPosition : 0.0);
}

int overviewMarkerColumn(OverviewViews* v, int i)
{
    if (v->markerDragColumn) return v->markerDragColumn;
    UiControl* c = viewControl(v, i);
    int width = c ? contentOf(c).width : 0;
    bool playing = overviewDeckPlaying(v);
    if (v->scrubMode || !playing) return int(1 + columnOf(v->restPosition) - columnOf(viewStartBeat));
    if (followMode) return 1 + width / 2;
    return int(1 + columnOf(masterBeatHeard()) - columnOf(viewStartBeat));
}

// ---------------------------------------------------------------------------------------------
// Geometry and the full drawing

OverviewGeometry overviewGeometryFor(const OverviewViews* v, Deck* d, int width, int height, int64_t imageStart, bool active)
{
    OverviewGeometry g;
    g.width = width;
    g.height = height;
    g.imageStart = imageStart;
    g.scale = viewScale;
    g.zoomLevel = v ? v->zoomLevel : 0;
    g.active = active ? 1 : 0;
    Song* s = d->song;
    if (!s) return g;
    bool tempo = !s->noBPM && s->bpm > 0 && !(v && v->noTempoView);
    g.song = s;
    g.points = s->ovwData;
    g.pointCount = s->ovwData ? s->ovwLen : 0;
    g.pointMax = s->ovwInfo;
    g.bpm = s->bpm;
    g.ovwBPM = s->ovwBPM;
    g.noBPM = tempo ? 0 : 1;
    g.firstBeatSamp = s->firstBeatSamp;
    g.delStart = delStartOf(s);
    g.delEnd = s->delEndSamples;
    g.totalSamples = s->totalSamples;
    g.anchorBeat = d->anchorBeat.load();
    g.samplesPerBeat = tempo ? kSamplesPerMinute / s->bpm : playSegment().samplesPerBeat;
    if (!(g.samplesPerBeat > 0)) g.samplesPerBeat = kSamplesPerMinute / kStartBPM;
    g.showGrid = (v ? v->showBeatGrid : 1) && tempo && g.zoomLevel <= kBeatGridMaxZoom;
    if (g.showGrid) {
        g.beats = s->beatSamps;
        g.beatCount = s->beatCount;
    }
    g.showMarks = v && v->showAnalysisMarks && d->importItem && g.zoomLevel <= kAnalysisMarksMaxZoom;
    if (g.showMarks) {
        g.marks = d->importItem;
        g.markCount = d->importItem->peakCount;
    }
    g.tempoNodes = d->tempoNodes;
    return g;
}

void paintOverviewImage(UiImage* img, Deck* d, const OverviewGeometry& g, double markerFrame)
{
    enum Kind : uint8_t { kWave = 0, kBeat = 1, kMark = 2, kSection = 3 };
    static std::vector<uint8_t> kinds;
    static std::vector<UiVLine> lines[2][4];  // [current section][kind]
    const Palette& pal = palette();
    const int width = g.width, height = g.height;
    for (auto& set : lines)
        for (auto& l : set) l.clear();
    uiDrawIntoImage(img, [&](UiContext& ctx) {
        ctx.setAlpha(1);
        ctx.setForeColor(pal.white);
        ctx.fillRect(UiRect{0, 0, width, height});
        int mid = (height - 1) / 2;
        ctx.setForeColor(pal.divider);
        ctx.fillRect(UiRect{0, mid, width, mid + 1});
        if (!g.song) return;

        TrackAxis t = trackAxis(g);
        // 2. The bevel under the track, 20 pixels wider on each side.
        int64_t bl = std::max<int64_t>(0, t.left - 20 - g.imageStart), br = std::min<int64_t>(width, t.right + 20 - g.imageStart);
        if (br > bl) {
            // Blended over the background: "9999,9999,9999" pressed, "ffff,ffff,ffff" raised.
            static const UiColor pressedBlend = colour("9999,9999,9999"), normalBlend = colour("ffff,ffff,ffff");
            for (int y = 0; y < height; ++y) {
                ctx.setForeColor(overWhite(bevelRow(y, height, g.active), g.active ? pressedBlend : normalBlend));
                ctx.fillRect(UiRect{int(bl), y, int(br), y + 1});
            }
        }
        if (!g.points || g.pointCount <= 0 || g.pointMax <= 0) return;

        // 3. The columns the track covers in this image, and what each shows.
        int64_t j0 = std::max<int64_t>(0, t.left - g.imageStart), j1 = std::min<int64_t>(width, t.right - g.imageStart);
        if (j1 <= j0) return;
        kinds.assign(size_t(width), kWave);
        auto mark = [&](int64_t column, Kind k) {
            int64_t j = column - g.imageStart;
            if (j >= j0 && j < j1 && kinds[size_t(j)] < k) kinds[size_t(j)] = k;
        };
        const double S = g.samplesPerBeat;
        if (g.showGrid && g.beats && g.beatCount > 0) {
            // Beats every samples-per-beat frames counted from each grid entry (and back from the
            // first one to the track's start), on the master beats they play on.
            double imageBeat0 = beatOfColumn(g.imageStart) - g.anchorBeat, imageBeat1 = beatOfColumn(g.imageStart + width) - g.anchorBeat;
            double startBeat = (0.0 - g.firstBeatSamp) / S;
            for (int k = 0; k < g.beatCount; ++k) {
                double be = (g.beats[k] - g.firstBeatSamp) / S;
                // Entries made a whole number of beats apart sit on whole beats, up to frame rounding.
                if (std::fabs(be - std::rint(be)) < 0.01) be = std::rint(be);
                double next = k + 1 < g.beatCount ? (g.beats[k + 1] - g.firstBeatSamp) / S : imageBeat1 + 1;
                double from = k == 0 ? std::max(startBeat, imageBeat0 - 1) : std::max(be, imageBeat0 - 1);
                if (next < imageBeat0 - 1 || from > imageBeat1 + 1) continue;
                double n0 = std::ceil(from - be), n1 = std::min(next - be - 1e-9, imageBeat1 + 1 - be);
                for (double n = n0; n <= n1; n += 1) mark(columnOf(g.anchorBeat + be + n), kBeat);
            }
        }
        if (g.showMarks && d->importItem && d->importItem->peaks)
            for (int k = 0; k < d->importItem->peakCount; ++k) mark(columnOfFrame(g, d->importItem->peaks[k]), kMark);
        for (const TempoNode* n = d->tempoNodes; n; n = n->next)
            if (n != d->tempoNodes) mark(columnOfFrame(g, n->sourceSample), kSection);

        // 4. One line per column: the mean of the points it covers, centred on the middle row;
        //    the loudest point of the track reaches the edges.
        const int markerSection = sectionOf(d->tempoNodes, markerFrame);
        const double midRow = (height - 1) / 2.0, scaleY = double(height - 1) / g.pointMax * 0.5;
        double p = t.pointAtZero + double(g.imageStart + j0) * t.P;
        for (int64_t j = j0; j < j1; ++j) {
            double pNext = t.pointAtZero + double(g.imageStart + j + 1) * t.P;
            int32_t lo = std::max(t.firstPoint, int32_t(std::floor(p))), hi = std::min(t.endPoint, int32_t(std::floor(pNext)));
            p = pNext;
            if (hi <= lo) hi = lo + 1;
            if (lo >= t.endPoint || lo < 0) continue;
            hi = std::min(hi, g.pointCount);
            bool current = g.active && (markerSection < 0 || sectionOf(d->tempoNodes, frameAtColumn(g, g.imageStart + j)) == markerSection);
            Kind k = Kind(kinds[size_t(j)]);
            if (k != kWave) {
                lines[current][k].push_back(UiVLine{int(j), 0, height});
                continue;
            }
            uint32_t sum = 0;
            for (int32_t q = lo; q < hi; ++q) sum += g.points[q];
            double half = double(sum) / (hi - lo) * scaleY;
            int top = int(std::lrint(midRow - half)), bottom = int(std::lrint(midRow + half)) + 1;
            lines[current][kWave].push_back(UiVLine{int(j), std::max(0, top), std::min(height, std::max(bottom, top + 1))});
        }
    });
    // 5. The lines, straight into the image (a painter call per column would cost more than the
    //    pixels it sets).
    for (int current = 0; current < 2; ++current) {
        const StripColours& c = current ? pal.current : pal.other;
        const UiColor colours[4] = {c.wave, c.beat, c.mark, pal.white};
        for (int k = 0; k < 4; ++k)
            if (!lines[current][k].empty()) uiImageFillVLines(img, colours[k], lines[current][k].data(), int(lines[current][k].size()));
    }
}

void makeCoarseBeatGrid(Song* s)
{
    if (s->beatSamps || s->noBPM || !(s->bpm > 0)) return;
    double spb = 44100.0 * 60.0 / s->bpm;
    int step = std::max(1, int(std::ceil(220500.0 / spb - 1e-9)));
    int64_t playable = int64_t(s->totalSamples) - s->delEndSamples - delStartOf(s);
    int64_t span = playable - s->firstBeatSamp;
    int64_t count = (std::max<int64_t>(0, span) / 44100 + 1) / 5 + 1;
    count = std::clamp<int64_t>(count, 1, INT16_MAX);
    s->beatSamps = static_cast<int32_t*>(myalloc(long(count * sizeof(int32_t))));
    for (int64_t i = 0; i < count; ++i) s->beatSamps[i] = s->firstBeatSamp + int32_t(std::lrint(double(i) * step * spb));
    s->beatCount = int16_t(count);
}

// ---------------------------------------------------------------------------------------------
// Drawing

void drawOverview(OverviewViews* v, int i)
{
    if (!v || !v->visible || !isActiveSet(v)) return;
    UiControl* c = viewControl(v, i);
    if (!c) return;
    // The image is brought up to date now; the view is painted when the toolkit next draws.
    prepareView(v, i);
    uiRedrawControl(c);
}

void drawDeckOverview(int deck)
{
    OverviewViews* v = activeOverviewViews;
    if (!v) return;
    for (int i = 0; i < v->viewCount; ++i)
        if (v->viewDeck[i] == deck) drawOverview(v, i);
}

void redrawAllOverviews()
{
    OverviewViews* v = activeOverviewViews;
    if (!v) return;
    for (int i = 0; i < v->viewCount; ++i)
        if (!deckHeld(v, i)) drawOverview(v, i);
}

void redrawMovedOverviews()
{
    // A row without a track shows nothing that scrolls or a marker.
    OverviewViews* v = activeOverviewViews;
    if (!v) return;
    for (int i = 0; i < v->viewCount; ++i)
        if (!deckHeld(v, i) && deckOfView(v, i)->song) drawOverview(v, i);
}

// ---------------------------------------------------------------------------------------------
// Set-up and view state

void initOvwCtls(OverviewViews* v)
{
    if (!v->initialised && v->window) {
        for (int i = 0; i < v->viewCount; ++i) {
            UiControl* c = viewControl(v, i);
            if (!c) reportFatalError(-1, "initOvwCtls", kSource, 67);
            uiSetDrawHandler(c, [v, i](UiControl*, UiContext& ctx, const UiRect& r) { paintView(v, i, ctx, r); });
        }
        if (v->zoomSliderID) v->zoomSlider = uiFindControl(v->window, kCtlSlider, v->zoomSliderID);
        if (v->scrollBarID) v->scrollBar = uiFindControl(v->window, kCtlScrollBar, v->scrollBarID);
        if (v->followCheckBoxID) v->followCheckBox = uiFindControl(v->window, kCtlCheckBox, v->followCheckBoxID);
        if (v->zoomTextID) v->zoomText = uiFindControl(v->window, kCtlStaticText, v->zoomTextID);
        if (v->zoomSlider) {
            uiSetControlRange(v->zoomSlider, kOverviewMinZoom, kOverviewMaxZoom);
            uiSetSliderAction(v->zoomSlider, [v](UiControl* s) {
                if (isActiveSet(v)) setZoomLevel(uiGetControlValue(s));
            });
        }
        v->initialised = 1;
        if (!overviewDisplayState) overviewDisplayState = overviewState;
    }
    v->zoomLevel = std::clamp(v->zoomLevel, kOverviewMinZoom, kOverviewMaxZoom);
    if (v->zoomSlider) uiSetControlValue(v->zoomSlider, v->zoomLevel);
    v->scale = v->baseScale * std::pow(kOverviewZoomFactor, v->zoomLevel);
    v->follow = v->follow ? 1 : 0;
    activateOverviewViews(v);
    if (v->followCheckBox) uiSetControlValue(v->followCheckBox, followMode);
    uiCheckCommand(fourCC("folw"), followMode != 0);
    if (followMode && !overviewDeckPlaying(v)) setViewCentre(v->restPosition);
    refreshScrollRange();
    showZoomText(v);
    for (auto& b : v->lastButtons) b = 255;
    v->scrollActive = -1;
}

void activateOverviewViews(OverviewViews* v)
{
    OverviewViews* old = activeOverviewViews;
    if (old && old != v) {
        old->scale = viewScale;
        old->follow = uint8_t(followMode ? 1 : 0);
        old->savedViewStart = int32_t(std::lrint(viewStartBeat));
    }
    if (old != v) viewStartBeat = v->savedViewStart;
    activeOverviewViews = v;
    viewScale = v->scale;
    followMode = v->follow;
    for (auto& d : v->lastDrawing) d.geometry = OverviewGeometry{};
}

void setViewCentre(double beat)
{
    OverviewViews* v = activeOverviewViews;
    if (!v) return;
    double start = beat - viewWidthBeats(v) / 2;
    if (start != viewStartBeat) {
        viewStartBeat = start;
        lastOverviewRedraw = nowNanoseconds();
        redrawMovedOverviews();
        refreshScrollRange();
    }
    if (v->scrollBar) uiSetControlValue(v->scrollBar, int32_t(std::lrint(std::clamp(viewStartBeat * 10000, -2e9, 2e9))));
}

void setRestPosition(double beat)
{
    OverviewViews* v = activeOverviewViews;
    if (!v) return;
    v->restPosition = beat;
    if (followMode && !overviewDeckPlaying(v)) setViewCentre(beat);
    refreshScrollRange();
    redrawAllOverviews();
}

void refreshScrollRange()
{
    OverviewViews* v = activeOverviewViews;
    if (!v || !v->scrollBar) return;
    double cur = currentOverviewBeat(v);
    double lo = cur, hi = cur;
    for (int i = 0; i < v->viewCount; ++i) {
        Deck* d = deckOfView(v, i);
        if (!d->song) continue;
        lo = std::min(lo, deckStartMasterBeat(d));
        hi = std::max(hi, deckEndMasterBeat(d));
    }
    double width = viewWidthBeats(v);
    double mn = std::min(viewStartBeat, lo);
    double mx = std::max(mn, std::max(viewStartBeat + width, hi) - width);
    auto value = [](double beats) { return int32_t(std::lrint(std::clamp(beats * 10000, -2e9, 2e9))); };
    uiSetControlRange(v->scrollBar, value(mn), value(mx));
    int32_t page = std::max(1, value(width));
    uiSetScrollSteps(v->scrollBar, std::max(1, page / 40), page);
    uiSetControlValue(v->scrollBar, value(viewStartBeat));
}

void setZoomLevel(int level)
{
    OverviewViews* v = activeOverviewViews;
    if (!v) return;
    int lo = v->zoomSlider ? uiGetControlMinimum(v->zoomSlider) : kOverviewMinZoom;
    int hi = v->zoomSlider ? uiGetControlMaximum(v->zoomSlider) : kOverviewMaxZoom;
    level = std::clamp(level, lo, std::max(lo, hi));
    if (level != v->zoomLevel) {
        // The marker keeps its place when it is in view, else the middle of the views does.
        UiControl* c = viewControl(v, 0);
        int width = c ? contentOf(c).width : 0;
        int x = v->viewCount ? overviewMarkerColumn(v, 0) : 0;
        double keep;
        if (x >= 1 && x <= width) {
            keep = overviewDeckPlaying(v) && !v->scrubMode ? masterBeatHeard() : v->restPosition;
            if (overviewDeckPlaying(v) && followMode) x = 1 + width / 2;
        } else {
            x = 1 + width / 2;
            keep = viewStartBeat + viewWidthBeats(v) / 2;
        }
        v->zoomLevel = level;
        v->scale = v->baseScale * std::pow(kOverviewZoomFactor, level);
        viewScale = v->scale;
        viewStartBeat = keep - beatsOfPixels(x - 1);
        redrawAllOverviews();
        refreshScrollRange();
    }
    if (v->zoomSlider && uiGetControlValue(v->zoomSlider) != level) uiSetControlValue(v->zoomSlider, level);
    showZoomText(v);
}

void setFollowMode(int on)
{
    followMode = on ? 1 : 0;
    OverviewViews* v = activeOverviewViews;
    if (!v) return;
    v->follow = uint8_t(followMode);
    if (v->followCheckBox) uiSetControlValue(v->followCheckBox, followMode);
    uiCheckCommand(fourCC("folw"), followMode != 0);
    if (followMode && !overviewDeckPlaying(v)) setViewCentre(v->restPosition);
    setScrollActive(v);
    redrawAllOverviews();
}

// ---------------------------------------------------------------------------------------------
// Hit tests

int overviewViewAt(const OverviewViews* v, UiPoint p)
{
    if (!v) return -1;
    for (int i = 0; i < v->viewCount; ++i) {
        UiControl* c = viewControl(const_cast<OverviewViews*>(v), i);
        if (c && uiIsControlVisible(c) && uiControlBounds(c).contains(p)) return i;
    }
    return -1;
}

bool overviewOnMarkerHandle(OverviewViews* v, int i, UiPoint p)
{
    UiControl* c = viewControl(v, i);
    if (!c) return false;
    Song* s = deckOfView(v, i)->song;
    if (!s || !s->ovwData) return false;
    UiRect b = uiControlBounds(c);
    if (!b.contains(p)) return false;
    int x = p.h - b.left, y = p.v - b.top;
    int m = overviewMarkerColumn(v, i);
    return std::abs(x - m) <= 4 && (y < 10 || y >= b.height() - 10);
}

bool overviewOnTrack(const OverviewViews* v, int i, UiPoint p)
{
    if (!v || i < 0 || i >= v->viewCount) return false;
    const Deck* d = deckOfView(v, i);
    if (!d->song) return false;
    UiRect r{d->overviewRect[1], d->overviewRect[0], d->overviewRect[3], d->overviewRect[2]};
    return r.contains(p);
}

// ---------------------------------------------------------------------------------------------
// Events

int overviewHandleEvent(const UiEvent& e)
{
    OverviewViews* v = activeOverviewViews;
    if (!v || !v->initialised) return -1;
    if (e.kind == UiEventKind::controlHit && e.control) {
        UiControl* c = e.control;
        if (c == v->followCheckBox) {
            setFollowMode(uiGetControlValue(c));
            return 0;
        }
        if (c == v->zoomSlider) {
            setZoomLevel(uiGetControlValue(c));
            return 0;
        }
        if (c == v->scrollBar) {
            if (followMode && overviewDeckPlaying(v)) {
                uiSetControlValue(c, int32_t(std::lrint(viewStartBeat * 10000)));
                return 0;
            }
            double start = uiGetControlValue(c) / 10000.0;
            if (std::lrint(viewStartBeat * 10000) != uiGetControlValue(c) && start != viewStartBeat) {
                viewStartBeat = start;
                redrawMovedOverviews();
                refreshScrollRange();
            }
            return 0;
        }
        return -1;
    }
    if (!v->visible) return -1;
    if (e.kind == UiEventKind::rawKeyDown && (e.modifiers & kModCommand) && e.window == v->window) {
        int step = (e.modifiers & kModShift) ? 100 : 1;
        char32_t ch = e.character;
        if (ch == U'=' || ch == U'+') {
            setZoomLevel(v->zoomLevel - step);  // in: fewer beats across the views
            return 0;
        }
        if (ch == U'-' || ch == U'_') {
            setZoomLevel(v->zoomLevel + step);
            return 0;
        }
        return -1;
    }
    if (e.kind == UiEventKind::mouseDown && (!e.window || e.window == v->window)) {
        int i = overviewViewAt(v, e.where);
        if (i < 0 || !deckOfView(v, i)->song) return -1;
        if (!v->pressAnywhere && !overviewOnMarkerHandle(v, i, e.where)) return -1;
        markerDrag(v, i, e.where);
        return 0;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Animation

int overviewState()
{
    OverviewViews* v = activeOverviewViews;
    if (!v || !v->initialised || !v->visible) return 0;
    return (v->markerDragColumn || (!v->scrubMode && overviewDeckPlaying(v))) ? 2 : 1;
}

void overviewAnimationPass()
{
    OverviewViews* v = activeOverviewViews;
    // 1. Only for a visible set that is not scrubbing, at most every 20 ms.
    if (!v || !v->initialised || v->scrubMode || !v->visible) return;
    double now = nowNanoseconds();
    if (now - lastOverviewRedraw < 20e6) return;

    // 2. The owner's deck controls, at most every 600 ms.
    if (!throttle(&v->lastControlsUpdate, 600) && v->updateControls)
        for (int i = 0; i < v->viewCount; ++i) v->updateControls(v->viewDeck[i]);
    // 3. The scroll bar works only while follow does not move the views; the strips take the
    //    look of an inactive window while it is in the background.
    if (!throttle(&v->lastScrollUpdate, 300)) {
        setScrollActive(v);
        int8_t front = v->window && uiFrontWindow() == v->window ? 1 : 0;
        if (front != v->windowFront) {
            v->windowFront = front;
            redrawAllOverviews();
        }
    }

    // 4. Beat shifts the engine made (jumps, loop wraps).
    for (int i = 0; i < v->viewCount; ++i) {
        Deck* d = deckOfView(v, i);
        if (d->held.load() || d->jumpTotal.load() == 0) continue;
        int shift = d->jumpTotal.exchange(0);
        if (!d->song) continue;
        if (deckIsPlaying(v->viewDeck[i])) {
            double a = masterBeatNow(engineState.fillStartSample.load()) - trackBeatOf(d->song, d->sourcePos.load());
            d->anchorBeat = int32_t(std::lrint(a));
            refreshScrollRange();
        } else {
            d->anchorBeat -= shift;
        }
        drawOverview(v, i);
    }

    // 5. Follow: the master beat in the middle; otherwise redraw when the marker moved.
    bool playing = overviewDeckPlaying(v);
    if (followMode && playing) {
        for (auto& d : v->lastDrawing) d.fullDraws = 0;
        setViewCentre(masterBeatHeard());
        lastOverviewRedraw = now;
        // Views that all needed a full drawing at once are spread out over the next passes.
        int full = 0;
        for (int i = 0; i < v->viewCount; ++i)
            if (v->lastDrawing[i].fullDraws && ++full > 1) v->lastDrawing[i].randomRedraw = 1;
    } else {
        int col = v->viewCount ? overviewMarkerColumn(v, 0) : 0;
        if (col != v->lastMarkerColumn) {
            v->lastMarkerColumn = col;
            lastOverviewRedraw = now;
            redrawMovedOverviews();
            refreshScrollRange();
        }
    }
}

void overviewThread()
{
    // A cooperative thread on the main OS thread: it keeps the main thread's scheduling (a
    // real-time priority there would let the interface compete with the engine thread).
    for (;;) {
        fiberYield();
        overviewAnimationPass();
    }
}

void updateOverviewTick()
{
    bool animating = overviewState() == 2;
    if (animating && !animationTick) {
        animationTick = uiInstallTimer(0.02, 0.02, [] {
            if (fiberCurrent() == kMainFiber) fiberYield();
        });
    } else if (!animating && animationTick) {
        uiRemoveTimer(animationTick);
        animationTick = 0;
    }
}
