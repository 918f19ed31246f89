// The Correct BPM window.

// The engine's records before the interface headers.
#include "engine/deck.h"

#include "import/fixbpm.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/ui.h"
#include "app/ui_helpers.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/autosync.h"
#include "engine/clock.h"
#include "engine/processor.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "import/importpane.h"
#include "import/importqueue.h"
#include "import/mp3encode.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "views/overview.h"
#include "views/overviewdisplay.h"

namespace {

constexpr const char* kSource = "fixBPM";
constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

enum : int {
    kArtistText = 200, kAlbumText = 201, kTitleText = 202, kLengthText = 203, kZoomText = 204, kHintText = 205,
    kTempoField = 206,
    kPlayButton = 200, kStopButton = 202, kMarkButton = 204,
    kDeckPopup = 200, kBeatPopup = 201, kDeletePopup = 202, kMarkPopup = 203, kNodePopup = 204,
    kGridBox = 200, kPeaksBox = 201, kSnapBox = 202, kFollowBox = 203, kClickBox = 204,
    kOKButton = 200, kRevertButton = 202,
    kViewID = 200,
};
enum MarkItem : int { kMarkFirst = 1, kMarkLast = 2, kMarkShift = 3, kMarkNode = 4 };

UiWindow* window = nullptr;
OverviewViews fixViews;
OverviewViews* previousViews = nullptr;

ImportItem* fixItem = nullptr;
ImportItem fixSaved{};
FixBPMCompletion fixCompletion = nullptr;
int fixDeck = 0;
int32_t fixFirstBeat = 0;
int32_t fixLastBeat = 0;
int fixResampled = 0;
FileSpec fixTempSpec{};  // the temporary WAV our resampling made (fixResampled)
double savedMasterBPM = kStartBPM;
int savedClickOn = 0;
int markItem = kMarkFirst;
std::vector<TempoNode> nodes;  // the tempo map; node 0 starts at the first beat

// Taps in the window (Return while the deck plays and the track has one tempo): the run's
// tempo once ten consistent taps are in, and the track samples of its first and last tap.
bool fixTapping = false;
double fixTappedBPM = 0;
int32_t fixTapFirst = 0;
int32_t fixTapLast = 0;

// What the borrowed deck held.
struct SavedDeck {
    Song* song = nullptr;
    ImportItem* importItem = nullptr;
    int32_t anchorBeat = 0;
    uint8_t endAction = 0, noPlayCount = 0;
    TempoNode* tempoNodes = nullptr;
    bool borrowed = false;
} savedDeck;

Deck* deck() { return &deckRecords[fixDeck]; }
Song* song() { return fixItem ? &fixItem->song : nullptr; }
UiControl* ctl(uint32_t sig, int id) { return window ? uiFindControl(window, sig, id) : nullptr; }
void activate(uint32_t sig, int id, bool on)
{
    if (UiControl* c = ctl(sig, id); c && uiIsControlActive(c) != on) uiActivateControl(c, on);
}
void setText(int id, const std::string& text)
{
    if (UiControl* c = ctl(kCtlStaticText, id)) uiSetControlText(c, text);
}
bool playing() { return fixItem && deckIsPlaying(fixDeck); }
double samplesPerBeat(const Song* s) { return kSamplesPerMinute / double(s->bpm > 0 ? s->bpm : kStartBPM); }
bool bothBeatsSet() { return fixItem && !song()->noBPM && fixLastBeat > fixFirstBeat; }

// The tempo map's links and the deck's view of it. The engine reads the map while the deck
// plays: it is changed only while the deck is stopped (an empty map cleared again writes nothing).
void relinkNodes()
{
    for (size_t k = 0; k < nodes.size(); ++k) nodes[k].next = k + 1 < nodes.size() ? &nodes[k + 1] : nullptr;
    TempoNode* map = nodes.empty() ? nullptr : nodes.data();
    if (fixItem && deck()->tempoNodes != map) deck()->tempoNodes = map;
}
void clearNodes()
{
    nodes.clear();
    relinkNodes();
}

// Every section but the last holds the whole beats up to the next one; the last one the whole
// beats up to the last beat, when that lies inside it.
void recomputeNodeTempos()
{
    for (size_t k = 0; k + 1 < nodes.size(); ++k) {
        double frames = double(nodes[k + 1].sourceSample - nodes[k].sourceSample);
        double beats = nodes[k + 1].beat - nodes[k].beat;
        if (frames > 0 && beats > 0) nodes[k].bpm = kSamplesPerMinute * beats / frames;
    }
    if (!nodes.empty()) {
        TempoNode& last = nodes.back();
        double frames = double(fixLastBeat - last.sourceSample);
        if (fixLastBeat > 0 && frames > 0) {
            double beats = std::max(1.0, std::rint(frames / (kSamplesPerMinute / last.bpm)));
            last.bpm = kSamplesPerMinute * beats / frames;
        }
        song()->bpm = float(nodes.front().bpm);
    }
}

// Removes the sections after the first whose start pred holds; a single section left on its
// own goes too (one tempo needs no map).
template <class Pred>
void dropSections(Pred pred)
{
    if (!nodes.empty()) nodes.erase(std::remove_if(nodes.begin() + 1, nodes.end(), pred), nodes.end());
    if (nodes.size() == 1) nodes.clear();
    relinkNodes();
}

// The section holding a sample (-1 without a map).
int sectionAt(int32_t sample)
{
    int k = nodes.empty() ? -1 : 0;
    for (size_t j = 1; j < nodes.size(); ++j)
        if (nodes[j].sourceSample <= sample) k = int(j);
    return k;
}

// The coarse grid the display makes is for one tempo and first beat: it is made again after
// every change of either.
void dropBeatGrid()
{
    Song* s = song();
    std::free(s->beatSamps);
    s->beatSamps = nullptr;
    s->beatCount = 0;
}

void setFirstBeat(int32_t sample)
{
    fixFirstBeat = sample;
    song()->firstBeatSamp = sample;
    if (!nodes.empty()) nodes.front().sourceSample = sample;
    dropBeatGrid();
}

// The last whole beat before the end of the playable audio (0 for a track without tempo).
int32_t lastWholeBeat()
{
    Song* s = song();
    if (s->noBPM) return 0;
    int32_t end = playableSamples(s) - 1;
    if (end <= fixFirstBeat) return 0;
    double b = std::floor(deckTrackBeatOf(deck(), end));
    int32_t at = deckTrackSampleOf(deck(), b);
    return at > fixFirstBeat ? at : 0;
}

// The track sample the borrowed deck plays at master sample t.
int32_t trackSampleAtMaster(int32_t t)
{
    return deckTrackSampleOf(deck(), masterBeatNow(t) - deck()->anchorBeat);
}

void forgetTaps()
{
    fixTapping = false;
    fixTappedBPM = 0;
    fixTapFirst = fixTapLast = 0;
}

// One tap: the tap list keeps the longest steady run of the newest taps; ten of them make a
// tempo.
void fixTap()
{
    int32_t t = 0;
    if (!checkForTap(U'\r', &t)) return;
    if (!fixTapping) tapCount = 0;
    fixTapping = true;
    double bpm = 0;
    if (addTap(t, kTapTolerance, &bpm) && tapCount >= 10) {
        // The tempo in the track's own time: the master may play it at another speed.
        fixTapFirst = trackSampleAtMaster(tapTimes[0]);
        fixTapLast = trackSampleAtMaster(t);
        if (fixTapLast > fixTapFirst) fixTappedBPM = kSamplesPerMinute * (tapCount - 1) / (fixTapLast - fixTapFirst);
    }
}

// A tapped tempo becomes the track's: the first tap is the first beat, moved back by whole beats
// to the first beat at or after the start, and the last tap the last beat.
void commitTaps()
{
    if (fixTappedBPM > 0 && nodes.empty()) {
        Song* s = song();
        setFixTempo(s, fixTappedBPM);
        const double period = samplesPerBeat(s);
        int32_t first = fixTapFirst - int32_t(std::floor(fixTapFirst / period) * period);
        if (first < 0) first = 0;
        setFirstBeat(first);
        fixLastBeat = fixTapLast > first ? fixTapLast : lastWholeBeat();
    }
    forgetTaps();
}

void showLength()
{
    Song* s = song();
    int32_t playable = playableSamples(s);
    s->durationSecs = playable / kSampleRate;
    char text[32];
    formatDeckTime(text, sizeof text, s->durationSecs);
    setText(kLengthText, std::string("Length: ") + text);
}

void showTempoField()
{
    Song* s = song();
    UiControl* c = ctl(kCtlEditText, kTempoField);
    if (!c) return;
    char text[32] = "";
    if (!s->noBPM) std::snprintf(text, sizeof text, "%.2f", double(s->bpm));
    uiSetControlText(c, text);
}

void updateFixControls();

void redrawView()
{
    if (!fixItem) return;
    fixViews.lastDrawing[0].geometry = OverviewGeometry{};
    redrawAllOverviews();
    refreshScrollRange();
}

// ---------------------------------------------------------------------------------------------
// The borrowed deck

void borrowDeck()
{
    Deck* d = deck();
    savedDeck.song = d->song;
    savedDeck.importItem = d->importItem;
    savedDeck.anchorBeat = d->anchorBeat;
    savedDeck.endAction = d->endAction;
    savedDeck.noPlayCount = d->noPlayCount;
    savedDeck.tempoNodes = d->tempoNodes;
    savedDeck.borrowed = true;
    closeDeckFile(d);
    d->song = song();
    d->importItem = fixItem;
    d->anchorBeat = 0;
    d->endAction = 0;
    d->noPlayCount = 1;
    d->loopBeats = 0;
    d->loopStart = 0;
    d->phaseNudge = 0.0f;
    d->pendingJump = 0;
    song()->state = kSongCued;
    relinkNodes();
    fixViews.viewDeck[0] = uint8_t(fixDeck);
    fixViews.lastDrawing[0].geometry = OverviewGeometry{};
}

void giveDeckBack()
{
    if (!savedDeck.borrowed) return;
    Deck* d = deck();
    if (deckIsPlaying(fixDeck)) stopDeck(fixDeck);
    closeDeckFile(d);
    d->song = savedDeck.song;
    d->importItem = savedDeck.importItem;
    d->anchorBeat = savedDeck.anchorBeat;
    d->endAction = savedDeck.endAction;
    d->noPlayCount = savedDeck.noPlayCount;
    d->tempoNodes = savedDeck.tempoNodes;
    savedDeck = SavedDeck{};
}

// The deck reads the track again from its (new) start.
void reloadDeck()
{
    if (deckIsPlaying(fixDeck)) stopDeck(fixDeck);
    closeDeckFile(deck());
    fixViews.lastDrawing[0].geometry = OverviewGeometry{};
}

// ---------------------------------------------------------------------------------------------
// Files

void deleteTempFile(FileSpec& spec)
{
    if (specIsUnset(spec)) return;
    std::string path = locationPath(spec);
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        reportFatalError(errno, "handleFixBPMDeleteMenu", kSource, __LINE__);
    spec = FileSpec{};
}

// The item's own buffers taken at the opening stay with fixSaved; the window works on a copy of
// the overview and without a beat list.
void takeWorkBuffers()
{
    Song* s = song();
    if (s->ovwData && s->ovwLen > 0) {
        auto* copy = static_cast<uint8_t*>(myalloc(long(s->ovwLen) + 1));
        std::memcpy(copy, s->ovwData, size_t(s->ovwLen));
        s->ovwData = copy;
    } else {
        s->ovwData = nullptr;
    }
    s->beatSamps = nullptr;
    s->beatCount = 0;
}

void releaseWorkBuffers()
{
    Song* s = song();
    if (s->ovwData != fixSaved.song.ovwData) std::free(s->ovwData);
    if (s->beatSamps != fixSaved.song.beatSamps) std::free(s->beatSamps);
    s->ovwData = nullptr;
    s->beatSamps = nullptr;
}

// Steps 2 to 4 of the opening after fixSaved was taken (also Revert).
void beginWork()
{
    Song* s = song();
    takeWorkBuffers();
    clearNodes();
    fixResampled = 0;
    if (s->bpm <= 0 || s->noBPM) {
        s->noBPM = 1;
        s->bpm = float(kStartBPM);
    }
    fixFirstBeat = s->firstBeatSamp;
    fixLastBeat = 0;
    setFixTempo(s, s->noBPM ? 0 : s->bpm);
    borrowDeck();
    if (!s->noBPM) fixLastBeat = lastWholeBeat();
    showLength();
    setFixPosition(trackBeatOf(s, 0));
}

void fillTexts()
{
    Song* s = song();
    auto has = [](const char* t) { return t && *t; };
    setText(kArtistText, has(s->artist) ? s->artist : importSourceName(fixItem));
    setText(kAlbumText, has(s->album) ? s->album : "");
    setText(kTitleText, has(s->title) ? s->title : "");
    setText(kHintText, "");
}

// The mark popup's title follows the item chosen.
void showMarkItem()
{
    UiControl* c = ctl(kCtlPopup, kMarkPopup);
    if (c) uiSetControlValue(c, markItem);
}

// ---------------------------------------------------------------------------------------------
// Enabling

void enableItem(int popupID, uint32_t command, bool on)
{
    UiControl* c = ctl(kCtlPopup, popupID);
    UiMenu* m = c ? uiGetPopupMenu(c) : nullptr;
    if (!m) return;
    for (int i = 1; i <= uiMenuItemCount(m); ++i)
        if (uiGetMenuItemCommand(m, i) == command) uiEnableMenuItem(m, i, on);
}

void updateFixControls()
{
    if (!fixItem) return;
    bool play = playing();
    for (int id : {kBeatPopup, kDeletePopup, kDeckPopup}) activate(kCtlPopup, id, !play);
    activate(kCtlPopup, kNodePopup, !play && !nodes.empty());
    activate(kCtlButton, kRevertButton, !play);
    activate(kCtlBevel, kPlayButton, !play);
    activate(kCtlBevel, kStopButton, play);
    // The map the playing deck reads stays as it is: no mark, and no typed tempo that would clear it.
    activate(kCtlBevel, kMarkButton, !play);
    activate(kCtlEditText, kTempoField, !play || nodes.empty());
    // Peaks are those the tempo analysis of an import item found; a library track has none.
    bool peaks = fixItem->peaks && fixItem->peakCount > 0;
    activate(kCtlCheckBox, kPeaksBox, peaks);
    activate(kCtlCheckBox, kSnapBox, peaks && fixViews.showAnalysisMarks != 0);
    static const std::pair<int, uint32_t> kItems[] = {
        {kBeatPopup, C("fbcb")},   {kBeatPopup, C("fbgo")},   {kBeatPopup, C("fbsf")}, {kBeatPopup, C("fbsl")},
        {kDeletePopup, C("fbds")}, {kDeletePopup, C("fbde")}, {kDeletePopup, C("fbdu")}, {kNodePopup, C("fbca")},
        {kNodePopup, C("fbmn")},   {kNodePopup, C("fbmp")},   {kNodePopup, C("fbrs")},
    };
    for (const auto& [popup, command] : kItems) enableItem(popup, command, fixBPMCommandEnabled(command));
    if (UiControl* c = ctl(kCtlPopup, kMarkPopup)) {
        if (UiMenu* m = uiGetPopupMenu(c)) {
            // First and last beat move the starts of the sections when there are some.
            uiEnableMenuItem(m, kMarkFirst, !play || nodes.empty());
            uiEnableMenuItem(m, kMarkLast, !play || nodes.empty());
            uiEnableMenuItem(m, kMarkShift, bothBeatsSet() && nodes.empty());
            uiEnableMenuItem(m, kMarkNode, bothBeatsSet() && !play);
        }
    }
    std::string hint;
    if (song()->noBPM) hint = "Set the first beat, then type a tempo";
    else if (fixLastBeat <= fixFirstBeat) hint = "Set the last beat to fit the tempo";
    else if (!nodes.empty()) hint = "OK resamples the track to one tempo";
    setText(kHintText, hint);
}

// ---------------------------------------------------------------------------------------------
// The beat and tempo-change commands

void setLastBeat(int32_t p)
{
    Song* s = song();
    fixLastBeat = p;
    if (nodes.empty()) {
        if (s->noBPM) {
            s->noBPM = 0;
            s->bpm = float(kStartBPM);
        }
        double frames = double(p - fixFirstBeat);
        double beats = std::max(1.0, std::rint(frames / samplesPerBeat(s)));
        setFixTempo(s, kSamplesPerMinute * beats / frames);
    } else {
        recomputeNodeTempos();
        setFixTempo(s, s->bpm);
    }
}

void setFirstBeatCommand(int32_t p)
{
    int k = sectionAt(p);
    if (k > 0) {
        // Inside a later section: its start moves, between its neighbours.
        int32_t hi = size_t(k) + 1 < nodes.size() ? nodes[size_t(k) + 1].sourceSample : playableSamples(song());
        if (p <= nodes[size_t(k) - 1].sourceSample || p >= hi) return;
        nodes[size_t(k)].sourceSample = p;
        recomputeNodeTempos();
        setFixTempo(song(), song()->bpm);
        return;
    }
    if (song()->noBPM) {
        setFirstBeat(p);
        return;
    }
    if (nodes.size() > 1 && p >= nodes[1].sourceSample) return;
    setFirstBeat(p);
    if (!nodes.empty()) {
        recomputeNodeTempos();
        setFixTempo(song(), song()->bpm);
    }
    if (fixLastBeat != 0 && nodes.empty()) fixLastBeat = lastWholeBeat();
    markItem = kMarkLast;
    showMarkItem();
}

void setLastBeatCommand(int32_t p)
{
    if (p <= fixFirstBeat) return;
    int k = sectionAt(p);
    if (k >= 0 && size_t(k) + 1 < nodes.size()) {
        // Inside a section with a successor: the successor's start moves.
        int32_t hi = size_t(k) + 2 < nodes.size() ? nodes[size_t(k) + 2].sourceSample : std::max(fixLastBeat, playableSamples(song()));
        if (p <= nodes[size_t(k)].sourceSample || p >= hi) return;
        nodes[size_t(k) + 1].sourceSample = p;
        recomputeNodeTempos();
        setFixTempo(song(), song()->bpm);
        return;
    }
    setLastBeat(p);
}

// Moves both beats by the fraction of a beat between the display position and the nearest
// whole beat, so that a whole beat falls where the display stands.
void fineShift()
{
    double b = currentOverviewBeat(&fixViews) - deck()->anchorBeat;
    double frac = b - std::rint(b);
    int32_t d = int32_t(std::lrint(frac * samplesPerBeat(song())));
    if (d == 0) return;
    setFirstBeat(fixFirstBeat + d);
    if (fixLastBeat) fixLastBeat += d;
    setFixPosition(std::rint(b));
}

// Merges section k with its successor (the successor's start goes); a single section left on
// its own goes too.
void mergeWithNext(int k)
{
    if (k < 0 || size_t(k) + 1 >= nodes.size()) return;
    nodes.erase(nodes.begin() + k + 1);
    if (nodes.size() == 1) nodes.clear();
    relinkNodes();
    if (!nodes.empty()) recomputeNodeTempos();
    else if (fixLastBeat > fixFirstBeat) {
        setLastBeat(fixLastBeat);
        return;
    }
    setFixTempo(song(), song()->bpm);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public state

bool fixBPMOpen() { return fixItem != nullptr; }
ImportItem* fixBPMItem() { return fixItem; }
int fixBPMDeck() { return fixDeck; }
int32_t fixFirstBeatSample() { return fixFirstBeat; }
int32_t fixLastBeatSample() { return fixLastBeat; }
int fixBPMResampled() { return fixResampled; }
const TempoNode* fixTempoNodes() { return nodes.empty() ? nullptr : nodes.data(); }

int32_t fixCurrentPos()
{
    if (!fixItem) return 0;
    double b = currentOverviewBeat(&fixViews) - deck()->anchorBeat;
    int32_t p = deckTrackSampleOf(deck(), b);
    return std::clamp(p, 0, std::max(0, playableSamples(song())));
}

void setFixPosition(double beat)
{
    if (!fixItem) return;
    double b = beat + deck()->anchorBeat;
    setRestPosition(b);
    setViewCentre(b);
    redrawView();
}

void setFixTempo(Song* s, double bpm)
{
    if (bpm <= 0) {
        s->noBPM = 1;
        s->bpm = float(kStartBPM);
    } else {
        s->noBPM = 0;
        s->bpm = float(bpm);
    }
    setMasterBPM(s->bpm);
    showMasterTempo(s->bpm);
    if (s->ovwBPM > 0) {
        fixViews.baseScale = double(s->bpm) / double(s->ovwBPM);
        fixViews.scale = fixViews.baseScale * std::pow(kOverviewZoomFactor, fixViews.zoomLevel);
        if (activeOverviewViews == &fixViews) viewScale = fixViews.scale;
    }
    if (fixItem && s == song()) {
        dropBeatGrid();
        showTempoField();
        redrawView();
    }
}

int addFixTempoNode(int32_t sample, double beat)
{
    if (!bothBeatsSet() || playing()) return -1;
    if (nodes.empty()) nodes.push_back(TempoNode{nullptr, double(song()->bpm), fixFirstBeat, 0.0});
    int k = sectionAt(sample);
    if (k < 0 || sample <= nodes[size_t(k)].sourceSample || beat <= nodes[size_t(k)].beat ||
        (size_t(k) + 1 < nodes.size() && (beat >= nodes[size_t(k) + 1].beat || sample >= nodes[size_t(k) + 1].sourceSample)) ||
        sample >= playableSamples(song())) {
        if (nodes.size() == 1) nodes.clear();
        relinkNodes();
        return -1;
    }
    nodes.insert(nodes.begin() + k + 1, TempoNode{nullptr, nodes[size_t(k)].bpm, sample, beat});
    relinkNodes();
    recomputeNodeTempos();
    setFixTempo(song(), song()->bpm);
    updateFixControls();
    return 0;
}

bool fixBPMCommandEnabled(uint32_t command)
{
    if (!fixItem || playing()) return false;
    int32_t p = fixCurrentPos();
    Song* s = song();
    switch (command) {
    case C("fbcb"): case C("fbgo"): case C("fbsf"): return true;
    case C("fbsl"): return p > fixFirstBeat;
    case C("fbds"): case C("fbde"): return p > 0 && p < playableSamples(s);
    case C("fbdu"): return s->delStartBytes != 0 || s->delEndSamples != 0;
    case C("fbca"): case C("fbrs"): return !nodes.empty();
    case C("fbmn"): { int k = sectionAt(p); return k >= 0 && size_t(k) + 1 < nodes.size(); }
    case C("fbmp"): return sectionAt(p) > 0;
    default: return false;
    }
}

int handleFixBPMCommand(uint32_t command)
{
    if (!fixBPMCommandEnabled(command)) return -1;
    int32_t p = fixCurrentPos();
    Song* s = song();
    switch (command) {
    case C("fbcb"):
        clearNodes();
        setFirstBeat(0);
        fixLastBeat = 0;
        setFixTempo(s, 0);
        break;
    case C("fbgo"): setFixPosition(deckTrackBeatOf(deck(), fixFirstBeat)); break;
    case C("fbsf"): setFirstBeatCommand(p); break;
    case C("fbsl"): setLastBeatCommand(p); break;
    case C("fbds"): case C("fbde"): case C("fbdu"): handleFixBPMDeleteMenu(command); break;
    case C("fbca"):
        clearNodes();
        if (fixLastBeat > fixFirstBeat) setLastBeat(fixLastBeat);
        break;
    case C("fbmn"): mergeWithNext(sectionAt(p)); break;
    case C("fbmp"): mergeWithNext(sectionAt(p) - 1); break;
    case C("fbrs"): resampleFixBPMSong(); break;
    default: return -1;
    }
    redrawView();
    updateFixControls();
    return 0;
}

void setFixMarkItem(int item)
{
    if (item < kMarkFirst || item > kMarkNode) return;
    markItem = item;
    showMarkItem();
}

void fixMarkButton()
{
    if (!fixItem || playing()) return;
    int32_t p = fixCurrentPos();
    switch (markItem) {
    case kMarkFirst: setFirstBeatCommand(p); break;
    case kMarkLast: setLastBeatCommand(p); break;
    case kMarkShift:
        if (bothBeatsSet() && nodes.empty()) fineShift();
        break;
    case kMarkNode:
        if (bothBeatsSet()) addFixTempoNode(p, std::rint(deckTrackBeatOf(deck(), p)));
        break;
    default: break;
    }
    redrawView();
    updateFixControls();
}

// ---------------------------------------------------------------------------------------------
// The delete popup

void handleFixBPMDeleteMenu(uint32_t command)
{
    if (!fixItem || playing()) return;
    Song* s = song();
    int32_t p = fixCurrentPos();
    int32_t oldStart = songDelStartSamp(s);
    double spb = samplesPerBeat(s);
    auto shiftAll = [&](int32_t by) {
        if (fixFirstBeat || fixLastBeat || !s->noBPM) setFirstBeat(fixFirstBeat + by);
        if (fixLastBeat) fixLastBeat += by;
        for (auto& n : nodes) n.sourceSample += by;
    };
    if (command == C("fbds")) {
        if (p <= 0 || p >= playableSamples(s)) return;
        int32_t cut;
        if (s->format == kFormatMP3) {
            // The cut lies on a frame boundary: the first verified frame header from half a
            // frame before the frame that holds p.
            int64_t at = fileOffsetOfSample(s, p);
            if (at < 0) return;
            // (A VBR track's map gives the frame's start exactly; its frames can be shorter than
            // half a frame of any constant bit rate, so the search starts there.)
            int kbps = s->bitrateKbps > 0 ? s->bitrateKbps : 0;
            int64_t back = kbps > 0 ? int64_t(frameBytes(kbps) / 2) : 0;
            int64_t from = std::max<int64_t>(s->audioStart + s->delStartBytes, at - back);
            std::string path = importItemAudioPath(fixItem);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) reportFatalError(errno, "handleFixBPMDeleteMenu", kSource, __LINE__);
            uint8_t buf[4096];
            ssize_t n = readFullyAt(fd, buf, sizeof buf, off_t(from));
            ::close(fd);
            int j = n > 4 ? findFrameHeader(kbps, buf, int(n)) : -1;
            if (j < 0) return;  // no header to cut at: nothing changes
            cut = int32_t(from + j - s->audioStart);
        } else {
            cut = s->delStartBytes + p * 4;
        }
        s->delStartBytes = cut;
        s->delStartFrame = 0;
        int32_t removed = songDelStartSamp(s) - oldStart;
        shiftAll(-removed);
        if (!s->noBPM && fixFirstBeat < 0) setFirstBeat(fixFirstBeat + int32_t(std::ceil(-fixFirstBeat / spb) * spb));
        dropSections([&](const TempoNode& n) { return n.sourceSample <= fixFirstBeat; });
        if (!nodes.empty()) nodes.front().sourceSample = fixFirstBeat;
        if (fixLastBeat != 0 && fixLastBeat <= std::max(0, fixFirstBeat)) fixLastBeat = lastWholeBeat();
        reloadDeck();
        setFixPosition(deckTrackBeatOf(deck(), 0));
    } else if (command == C("fbde")) {
        if (p <= 0 || p >= playableSamples(s)) return;
        s->delEndSamples = s->totalSamples - p - oldStart;
        if (fixFirstBeat >= p) {
            setFirstBeat(0);
            fixLastBeat = 0;
            clearNodes();
        } else {
            dropSections([&](const TempoNode& n) { return n.sourceSample >= p; });
            if (fixLastBeat >= p) fixLastBeat = lastWholeBeat();
        }
        reloadDeck();
        setFixPosition(deckTrackBeatOf(deck(), p));
    } else if (command == C("fbdu")) {
        double at = deckTrackBeatOf(deck(), p);
        s->delStartBytes = 0;
        s->delStartFrame = 0;
        s->delEndSamples = 0;
        shiftAll(oldStart);
        relinkNodes();
        reloadDeck();
        setFixPosition(at);
    } else {
        return;
    }
    showLength();
    redrawView();
    updateFixControls();
}

// ---------------------------------------------------------------------------------------------
// Playing

int startFixBPMDeck()
{
    if (!fixItem || playing()) return -1;
    // The current position becomes the current master beat.
    double rest = fixViews.restPosition;
    int32_t origin = int32_t(std::lrint(sampleClockNow() - rest * playSegment().samplesPerBeat));
    rebaseSampleClock(origin, engineState.sampleClock.load());
    forgetTaps();
    int r = startDeck(fixDeck, kEndActionCorrectBPM);
    updateFixControls();
    redrawView();
    return r;
}

void stopFixBPMDeck()
{
    if (!fixItem || !playing()) return;
    double now = masterBeatNow(sampleClockNow());
    stopDeck(fixDeck);
    song()->state = kSongCued;
    fixViews.restPosition = now;
    setFixPosition(now - deck()->anchorBeat);
    commitTaps();
    updateFixControls();
}

// ---------------------------------------------------------------------------------------------
// Resampling

namespace {

// Little-endian 16-bit samples, whatever the host's order.
void toLittleEndian(int16_t* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i) samples[i] = int16_t(htole16(uint16_t(samples[i])));
}

void failedWriteAlert(const char* what, int err)
{
    std::string detail = std::string("The ") + what + " could not be written: " + std::strerror(err) +
                         ". The track was left as it was.";
    doAlert("Couldn't correct BPM", detail.c_str());
}

}  // namespace

int resampleFixBPMSong()
{
    if (!fixItem || nodes.size() < 2) return -1;
    Song* s = song();
    reloadDeck();
    // 1. The new constant tempo: the whole beats from the first beat to the last whole beat of
    // the last section, over their length.
    const TempoNode& last = nodes.back();
    double a = last.bpm;
    int32_t P = playableSamples(s);
    double f = std::floor(double(P - last.sourceSample) / (kSamplesPerMinute / a));
    int32_t g = int32_t(last.sourceSample + f * kSamplesPerMinute / a);
    double beats = last.beat + f;
    if (beats <= 0 || g <= fixFirstBeat) return -1;
    double newBPM = kSamplesPerMinute / (double(g - fixFirstBeat) / beats);

    // 2. The temporary WAV file.
    FileSpec temp{};
    uint8_t usingTemp = 0;
    createTempRawFile(&temp, &usingTemp);
    std::string tempPath = locationPath(temp);
    int fd = tempPath.empty() ? -1 : ::open(tempPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) reportFatalError(errno, "resampleFixBPMSong", kSource, __LINE__);
    int err = 0;
    uint8_t zeros[44] = {};
    if (::write(fd, zeros, sizeof zeros) != ssize_t(sizeof zeros)) err = errno ? errno : EIO;

    // 3. Every section played at the new tempo through the offline processor.
    float oldBPM = s->bpm;
    uint8_t oldNoBPM = s->noBPM;
    s->bpm = float(newBPM);
    s->noBPM = 0;
    auto proc = std::make_unique<SongProcessor>();
    proc->presetImportItem = fixItem;
    proc->capacity = 2048;
    proc->makeOverview = 1;
    proc->sections = nodes.data();
    bool ok = err == 0 && initProcessor(proc.get(), s) == 0;
    bool cancelled = false;
    int64_t frames = 0;
    int32_t points = 0;
    if (ok) {
        startProgAlert("Resampling", 1);
        uint32_t lastYield = 0;
        int status = 0;
        while (status == 0) {
            yieldThrottle(&lastYield, 3);
            int stop = 0;
            progressUpdate(30, P > 0 ? int(int64_t(proc->pos) * 100 / P) : 100, &stop);
            if (stop) {
                cancelled = true;
                break;
            }
            int32_t n = 2048;
            status = loopProcessSong(proc.get(), &n);
            if (n > 0) {
                toLittleEndian(proc->sampleBuf, size_t(n) * 2);
                size_t bytes = size_t(n) * 4;
                ssize_t w = ::write(fd, proc->sampleBuf, bytes);
                if (w != ssize_t(bytes)) {
                    err = w < 0 ? errno : ENOSPC;
                    break;
                }
                frames += n;
            }
        }
        endProgAlert();
        points = proc->ovwWrite;
        ok = !cancelled && err == 0;
    }
    if (ok && (err = writeWavHeader(fd)) != 0) ok = false;
    if (ok && ::fsync(fd) != 0) {
        err = errno;
        ok = false;
    }
    finishProcessor(proc.get(), ok ? 0 : 1);
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }

    // 4. A cancel or a failure leaves everything as it was.
    if (!ok) {
        deleteTempFile(temp);
        s->bpm = oldBPM;
        s->noBPM = oldNoBPM;
        if (err && !cancelled) failedWriteAlert("resampled track", err);
        return -1;
    }

    // 5. The item reads the new file; the beats and the cuts are those of the new time line.
    if (fixResampled) deleteTempFile(fixTempSpec);  // an earlier resampling of this window
    fixTempSpec = temp;
    fixItem->tempSpec = temp;
    fixItem->usingTempRaw = 1;
    setupImpStructForTempRaw(fixItem);
    // The overview was planned for the source's length; the new file holds `frames`.
    s->ovwLen = std::min(std::min(s->ovwLen, points), overviewPointCount(int32_t(frames), newBPM));
    double firstTempo = nodes.front().bpm;
    int32_t newFirst = int32_t(double(fixFirstBeat) * (firstTempo / newBPM));
    int32_t newLast = 0;
    if (fixLastBeat > 0) {
        int k = std::max(0, sectionAt(fixLastBeat));
        const TempoNode& n = nodes[size_t(k)];
        double b = n.beat + double(fixLastBeat - n.sourceSample) / (kSamplesPerMinute / n.bpm);
        newLast = newFirst + int32_t(b * kSamplesPerMinute / newBPM);
    }
    s->delStartBytes = 0;
    s->delStartFrame = 0;
    s->delEndSamples = 0;
    clearNodes();
    fixResampled = 1;
    setFirstBeat(newFirst);
    fixLastBeat = newLast;
    setFixTempo(s, newBPM);
    reloadDeck();
    showLength();
    setFixPosition(deckTrackBeatOf(deck(), newFirst));
    updateFixControls();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

namespace {

void restoreFromSaved()
{
    releaseWorkBuffers();
    // A name the resampled copy was given is its own.
    if (fixItem->displayName != fixSaved.displayName) std::free(fixItem->displayName);
    *fixItem = fixSaved;
}

// A library track's file takes the resampled audio: encoded to MP3 when it was one, else the
// WAV itself. Written beside the file and renamed over it, so the old file stays whole until
// the new one is complete. 0, or -1 (nothing changed).
int replaceLibraryFile()
{
    Song* s = song();
    std::string target = locationPath(fixItem->srcSpec);
    if (target.empty()) return -1;
    if (fixSaved.song.format == kFormatMP3) {
        startProgAlert("Encoding", 1);
        uint32_t lastYield = 0;
        int32_t total = playableSamples(s);
        int r = mp3EncodeSong(s, fixItem, encodeKbps, encodeMode, target, importTagTexts(fixItem), [&](int32_t done) {
            yieldThrottle(&lastYield, 3);
            int stop = 0;
            progressUpdate(30, total > 0 ? int(int64_t(done) * 100 / total) : 100, &stop);
            return stop;
        });
        endProgAlert();
        if (r != kEncodeOK) {
            if (r != kEncodeCancelled) {
                std::string detail = std::string("An error ocurred while trying to encode ") + importSourceName(fixItem) +
                                     " to MP3. The track was left as it was.";
                doAlert("Encode failed", detail.c_str());
            }
            return -1;
        }
        // The new file has a constant bit rate: no map.
        if (s->vbrMap != fixSaved.song.vbrMap) std::free(s->vbrMap);
        s->vbrMap = nullptr;
        s->vbrFrameCount = 0;
    } else {
        std::vector<uint8_t> data;
        std::string tempPath = locationPath(fixTempSpec);
        int err = readWholeFile(tempPath, data);
        StagedFile out;
        if (err == 0) err = out.open(target);
        if (err == 0) err = out.write(data.data(), data.size());
        if (err == 0) err = out.commit(kTypeUnknown, kCreatorBrevolta);
        if (err != 0) {
            out.abandon();
            failedWriteAlert("track's file", err);
            return -1;
        }
        s->fileSize = int32_t(data.size());
    }
    deleteTempFile(fixTempSpec);
    fixItem->usingTempRaw = 0;
    fixItem->tempSpec = FileSpec{};
    return 0;
}

void fixBPMDeckEnded(int d)
{
    if (fixItem && d == fixDeck) stopFixBPMDeck();
}

}  // namespace

int openFixBPM(ImportItem* item, FixBPMCompletion completion)
{
    if (!item || fixItem || !window) return -1;
    // 1. The refusals.
    for (int d = 0; d < kDeckCount; ++d) {
        if (deckIsPlaying(d)) {
            doAlert("Can't correct BPM when any channel is playing.",
                    "To correct this song's BPM, go to the Channels pane and stop all playing tracks.");
            return -1;
        }
    }
    if (!defaultStreamFor(0)) {
        doAlert("Can't correct BPM because no audio devices are available.",
                "Try setting a new audio device in the Audio Settings window.");
        return -1;
    }
    // 2. The work copy.
    fixItem = item;
    forgetTaps();
    fixCompletion = completion;
    fixSaved = *item;
    fixTempSpec = FileSpec{};
    // 4. The master tempo and the click track are the window's until it closes.
    double target = engineState.targetBPM.load();
    savedMasterBPM = target > 0 ? target : playSegment().bpm;
    if (!(savedMasterBPM > 0)) savedMasterBPM = kStartBPM;
    savedClickOn = engineState.clickOn.load();
    UiControl* deckMenu = ctl(kCtlPopup, kDeckPopup);
    fixDeck = deckMenu ? std::clamp(uiGetControlValue(deckMenu), 1, kDeckCount) - 1 : 0;
    previousViews = activeOverviewViews;
    activateOverviewViews(&fixViews);
    fixViews.visible = 1;
    markItem = kMarkFirst;
    showMarkItem();
    fillTexts();
    // 3 and 4: a track without tempo, the deck, the last beat, the fields.
    beginWork();
    if (UiControl* c = ctl(kCtlCheckBox, kClickBox)) setClickTrackOn(uiGetControlValue(c) ? 1 : 0);
    centreWindowOver(window, mainWindow);
    uiSelectWindow(window);
    setZoomLevel(fixViews.zoomLevel);
    setFixPosition(trackBeatOf(song(), 0));
    updateFixControls();
    return 0;
}

void closeFixBPM(int accept)
{
    if (!fixItem) return;
    // 1. Taps in the window.
    commitTaps();
    // 2. The window goes; the click track is as it was.
    uiHideWindow(window);
    setClickTrackOn(savedClickOn);
    fixViews.visible = 0;
    Song* s = song();
    bool ok = accept != 0;
    // 3. Tempo changes are resampled; the deck goes back; an overview far from the new tempo is
    // built again.
    if (ok && nodes.size() >= 2) ok = resampleFixBPMSong() == 0;
    giveDeckBack();
    if (ok && !s->noBPM && s->ovwBPM > 0 && std::fabs(s->bpm - s->ovwBPM) > 0.1 * s->ovwBPM)
        ok = generateOverview(s, fixItem) == 0;
    // 4. The resampled audio becomes the track's.
    if (ok && fixResampled) {
        if (fixItem->itemID < 0) {
            ok = replaceLibraryFile() == 0;
        } else if (fixSaved.usingTempRaw && !(fixSaved.tempSpec == fixTempSpec)) {
            FileSpec old = fixSaved.tempSpec;
            deleteTempFile(old);
        }
    }
    clearNodes();
    deck()->tempoNodes = savedDeck.tempoNodes;
    if (ok) {
        // 5. The tempo is now the user's.
        s->bpmCoverage = 1;
        s->bpmError = 0;
        if (fixSaved.song.ovwData != s->ovwData) std::free(fixSaved.song.ovwData);
        if (fixSaved.song.beatSamps != s->beatSamps) std::free(fixSaved.song.beatSamps);
        // The map of the file the correction replaced.
        if (fixSaved.song.vbrMap != s->vbrMap) std::free(fixSaved.song.vbrMap);
        std::free(s->beatSamps);
        s->beatSamps = nullptr;
        s->beatCount = 0;
        if (s->noBPM) s->bpm = 0;
        s->state = fixSaved.song.state;
    } else {
        // 6. Everything as it was.
        if (fixResampled) deleteTempFile(fixTempSpec);
        restoreFromSaved();
    }
    fixSaved = ImportItem{};
    fixResampled = 0;
    fixTempSpec = FileSpec{};
    // 7. The master tempo, the other view set, the caller.
    setMasterBPM(savedMasterBPM);
    showMasterTempo(savedMasterBPM);
    if (previousViews) {
        activateOverviewViews(previousViews);
        redrawAllOverviews();
        refreshScrollRange();
    }
    ImportItem* item = fixItem;
    FixBPMCompletion done = fixCompletion;
    fixItem = nullptr;
    fixCompletion = nullptr;
    if (done) done(item, ok ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Events

namespace {

void revertFixBPM()
{
    if (!fixItem) return;
    giveDeckBack();
    if (fixResampled) deleteTempFile(fixTempSpec);
    restoreFromSaved();
    beginWork();
    updateFixControls();
}

void chooseDeck(int d)
{
    if (!fixItem || d == fixDeck || d < 0 || d >= kDeckCount || playing()) return;
    giveDeckBack();
    fixDeck = d;
    borrowDeck();
    redrawView();
}

void parseTempoField()
{
    UiControl* c = ctl(kCtlEditText, kTempoField);
    if (!c || !fixItem) return;
    double bpm = 0;
    if (!parseNumber(uiGetControlText(c), bpm) || !(bpm >= 30.0 && bpm <= 300.0)) {
        doAlert("Invalid tempo", "Type a tempo between 30 and 300 BPM.");
        showTempoField();
        return;
    }
    if (playing() && !nodes.empty()) {
        // The playing deck reads the map: it stays until the deck stops.
        showTempoField();
        return;
    }
    clearNodes();
    setFixTempo(song(), bpm);
    if (fixLastBeat) fixLastBeat = lastWholeBeat();
    updateFixControls();
}

int popupCommand(UiControl* c)
{
    UiMenu* m = uiGetPopupMenu(c);
    uint32_t cmd = m ? uiGetMenuItemCommand(m, uiGetControlValue(c)) : 0;
    uiSetControlValue(c, 1);  // the title again
    return cmd ? handleFixBPMCommand(cmd) : -1;
}

int fixBPMHandler(const UiEvent& e)
{
    if (!fixItem) return e.kind == UiEventKind::windowClose ? 0 : -1;
    if (overviewHandleEvent(e) == 0) {
        updateFixControls();
        return 0;
    }
    switch (e.kind) {
    case UiEventKind::windowClose: closeFixBPM(0); return 0;
    case UiEventKind::rawKeyDown:
        if (e.keyCode == kKeySpace) {
            if (playing()) stopFixBPMDeck();
            else startFixBPMDeck();
            return 0;
        }
        if (e.keyCode == kKeyReturn) {
            if (!playing() || !nodes.empty()) return -1;
            fixTap();
            return 0;
        }
        if ((e.keyCode == kKeyLeft || e.keyCode == kKeyRight) && !playing()) {
            double b = fixViews.restPosition - deck()->anchorBeat + (e.keyCode == kKeyLeft ? -0.5 : 0.5);
            setFixPosition(b);
            updateFixControls();
            return 0;
        }
        return -1;
    case UiEventKind::controlHit: {
        uint32_t sig = uiControlSignature(e.control);
        int id = uiControlID(e.control);
        if (sig == kCtlBevel) {
            if (id == kPlayButton) startFixBPMDeck();
            else if (id == kStopButton) stopFixBPMDeck();
            else if (id == kMarkButton) fixMarkButton();
            return 0;
        }
        if (sig == kCtlPopup) {
            if (id == kDeckPopup) chooseDeck(uiGetControlValue(e.control) - 1);
            else if (id == kMarkPopup) setFixMarkItem(uiGetControlValue(e.control));
            else popupCommand(e.control);
            updateFixControls();
            return 0;
        }
        if (sig == kCtlCheckBox) {
            int on = uiGetControlValue(e.control) ? 1 : 0;
            if (id == kGridBox) fixViews.showBeatGrid = uint8_t(on);
            else if (id == kPeaksBox) fixViews.showAnalysisMarks = uint8_t(on);
            else if (id == kSnapBox) fixViews.snapToAnalysisBeats = uint8_t(on);
            else if (id == kClickBox) setClickTrackOn(on);
            redrawView();
            updateFixControls();
            return 0;
        }
        if (sig == kCtlEditText && id == kTempoField) {
            parseTempoField();
            return 0;
        }
        if (sig == kCtlButton) {
            if (id == kRevertButton) revertFixBPM();
            else closeFixBPM(id == kOKButton ? 1 : 0);
            return 0;
        }
        return -1;
    }
    default: return -1;
    }
}

void buildPopup(int id, std::initializer_list<std::pair<const char*, uint32_t>> items)
{
    UiControl* c = ctl(kCtlPopup, id);
    if (!c) return;
    UiMenu* m = uiNewMenu("");
    for (auto& [text, cmd] : items) uiAppendMenuItem(m, text, cmd);
    uiSetPopupMenu(c, m);
    uiSetControlValue(c, 1);
}

void correctImportItem(ImportItem* item)
{
    openFixBPM(item, importFixBPMCompletion);
}

}  // namespace

void initFixBPM()
{
    // A fresh interface (the tests build it more than once) gets a fresh view set.
    if (activeOverviewViews == &fixViews) activeOverviewViews = nullptr;
    fixViews = OverviewViews{};
    fixItem = nullptr;
    nodes.clear();
    savedDeck = SavedDeck{};
    window = uiWindowForID(200);
    if (!window) return;
    uiSetWindowHandler(window, fixBPMHandler);
    buildPopup(kDeckPopup, {{"deck 1", 0}, {"deck 2", 0}, {"deck 3", 0}, {"deck 4", 0}});
    buildPopup(kBeatPopup, {{"(Beats", 0}, {"Clear beats", C("fbcb")}, {"Go to first beat", C("fbgo")},
                            {"Set first beat here", C("fbsf")}, {"Set last beat here", C("fbsl")}});
    buildPopup(kDeletePopup, {{"(Delete", 0}, {"Cut the start before here", C("fbds")},
                              {"Cut the end after here", C("fbde")}, {"Undo cuts", C("fbdu")}});
    buildPopup(kMarkPopup, {{"First beat", 0}, {"Last beat", 0}, {"Fine shift", 0}, {"Tempo change", 0}});
    buildPopup(kNodePopup, {{"(Tempo changes", 0}, {"Remove all", C("fbca")}, {"Merge with next", C("fbmn")},
                            {"Merge with previous", C("fbmp")}, {"Resample now", C("fbrs")}});

    OverviewViews& v = fixViews;
    v.window = window;
    v.viewCount = 1;
    v.viewDeck[0] = 0;
    v.viewIDs[0] = kViewID;
    v.showBeatGrid = 1;
    v.showAnalysisMarks = 0;
    v.quantiseMarkerDrags = 0;
    v.snapToAnalysisBeats = 0;
    v.pressAnywhere = 1;
    v.noTempoView = 0;
    v.scrubMode = 0;
    v.follow = 1;
    v.baseScale = 1.0;
    v.followCheckBoxID = kFollowBox;
    v.scrollBarID = 200;
    v.zoomSliderID = 200;
    v.zoomTextID = kZoomText;
    OverviewViews* active = activeOverviewViews;
    initOvwCtls(&v);
    if (active) activateOverviewViews(active);
    v.visible = 0;

    paneHooks.openFixBPM = openFixBPM;
    importHooks.correctBPM = correctImportItem;
    deckHooks.endAction[kEndActionCorrectBPM] = fixBPMDeckEnded;
}
