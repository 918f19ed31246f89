// The Channels pane: deck rows, deck buttons, track drags between and along the rows, the two
// beat menus, the pane's keys and periodic refresh, and its block of the state file.

#include "views/channels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/ui.h"
#include "app/ui_helpers.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "library/songs.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/ui/ui.h"
#include "views/overview.h"

// Runs the deck rows: turns clicks, keys and menu choices into engine calls and keeps labels,
// buttons and overviews in step with the decks. Button presses, the space bar and the end of a
// track meet in deckButtonAction, while loading and dragging share loadSongOnDeck and
// setDeckStartBeat. A track's place is its deck's anchorBeat on the master beat axis. When nothing
// plays, the place to start from is channelsViews.restPosition. Other parts of the program reach
// this code through the hooks that initChannelsPane installs, so that must run first.
OverviewViews channelsViews;
// Holds the deck number plus one, with 0 for no selection, whereas channelsViews.focusView holds
// the plain number with -1 for none. The two have to change together.
int32_t selectedDeck = 0;
// Step in beats for dragging a playing deck. A stopped deck moves by single beats whatever this
// says.
uint8_t dragQuantum = 1;
// Length given to the next loop. It also decides whether the Loop button is offered, so a change
// calls for updateDeckControls.
uint8_t loopBeats = 1;
int32_t channelsPaneInFront = 0;

namespace {

constexpr int kZoomTextID = 152;

// Indexed by the time case that deckTimeTextAt reports, so the order of the strings has to follow
// those case numbers.
const char* const kTimeHelpTags[] = {
    "This track time display is not currently enabled since there is no track on this deck.",
    "Shows total track duration when the track is not playing.",
    "Shows time till track starts when the deck is playing but the track hasn't started yet.",
    "Shows time left in track when the track is playing.",
    "This track time display is not currently enabled since the track has finished playing.",
};

// Compared by pointer, not by text. This works because deckButtonPattern hands out string
// literals, which stay in place.
const char* lastLabel[kDeckCount] = {};
int lastTimeCase[kDeckCount] = {-1, -1, -1, -1};

// Controls are found by signature and number together, which is why 140 can name a check box, a
// menu, a progress bar and a text at once. The result is null while there is no main window.
UiControl* paneCtl(uint32_t signature, int id) { return mainWindow ? uiFindControl(mainWindow, signature, id) : nullptr; }

Deck* deckAt(int deck) { return deck >= 0 && deck < kDeckCount ? &deckRecords[deck] : nullptr; }

bool otherDeckPlaying(int deck)
{
    for (int i = 0; i < channelsViews.viewCount; ++i)
        if (channelsViews.viewDeck[i] != deck && deckIsPlaying(channelsViews.viewDeck[i])) return true;
    return false;
}

void setText(int id, const std::string& text)
{
    // Writes only when the text differs, so the periodic refresh leaves an unchanged label alone.
    UiControl* c = paneCtl(kCtlStaticText, id);
    if (c && uiGetControlText(c) != text) uiSetControlText(c, text);
}

// "%.1f: " with the tempo (left out for a track without one), then "%s / %s" artist and title.
void setTrackText(int deck)
{
    Song* s = deckSong(deck);
    std::string text;
    if (s) {
        char bpm[32] = "";
        if (!s->noBPM) std::snprintf(bpm, sizeof bpm, "%.1f: ", double(s->bpm));
        text = std::string(bpm) + (s->artist ? s->artist : "") + " / " + (s->title ? s->title : "");
    }
    setText(140 + deck, text);
}

// The other parts that show decks: the mixer's labels and the Songs pane's deck menu items.
void refreshDeckShowers()
{
    if (paneHooks.mixerDeckLabels) paneHooks.mixerDeckLabels();
    if (libraryHooks.refreshSongsActionMenu) libraryHooks.refreshSongsActionMenu();
}

// After a stop: playback starts again where the deck stopped, unless another deck plays on.
void reanchorRestPosition(int deck, bool wasPlaying)
{
    if (wasPlaying && !otherDeckPlaying(deck)) channelsViews.restPosition = masterBeatNow(sampleClockNow());
}

// Before Play: the first deck to play starts where the user left the overview.
void prepareMasterClock(int deck)
{
    // The clock may only be moved for the first deck. With another deck playing, or a start
    // request already naming this one (stored as deck + 1), everything stays as it is.
    if (engineState.startRequest.load() == deck + 1 || otherDeckPlaying(deck)) return;
    Deck* d = deckAt(deck);
    double rest = channelsViews.restPosition;
    double a = masterBeatNow(sampleClockNow());
    if (engineState.syncMode.load() != 0) {
        // Tempo following keeps its clock: the track moves to it instead.
        d->anchorBeat += int32_t(std::lrint(a - rest));
        setViewCentre(a);
    } else {
        // The rest position's whole beats and the clock's beat phase become the current beat.
        double beat = std::floor(rest) + (a - std::floor(a));
        // Finds the sample at which beat 0 must lie for the clock to read the wanted beat now.
        // With rest 8.0 and clock 20.3 the beat is 8.3, so the origin goes 8.3 beats' worth of
        // samples back; keeping the .3 leaves the beat phase undisturbed.
        int32_t origin = int32_t(std::lrint(sampleClockNow() - beat * playSegment().samplesPerBeat));
        rebaseSampleClock(origin, engineState.sampleClock.load());
    }
}

void ejectDeck(int deck)
{
    // The pointer is fetched first because it is needed after ejectTrack. The order is stop,
    // eject, then free the buffers, so a playing deck does not lose the memory it plays from. The
    // Song record itself remains, and moveTrackToDeck loads it again.
    Song* s = deckSong(deck);
    if (!s) return;
    if (deckIsPlaying(deck)) stopDeck(deck);
    ejectTrack(deck);
    freeSongBuffers(s);
    setText(140 + deck, "");
    if (selectedDeck == deck + 1) {
        selectedDeck = 0;
        channelsViews.focusView = -1;
    }
    refreshDeckShowers();
    updateDeckControls(deck);
    drawDeckOverview(deck);
    refreshScrollRange();
}

// The library's deck display refresh (a track cued or ejected): the track's overview (a track
// cued at start-up has it on disk only), its text, buttons and strip.
void refreshDeckDisplay(int deck)
{
    if (Song* s = deckSong(deck)) {
        // Both loads run only when the data is absent, so repeated refreshes do not go back to the
        // disk for a track that already has it.
        if (!s->ovwData) loadOverviewFile(s);
        if (!s->vbrMap && s->format == kFormatMP3 && s->bitrateKbps < 1) loadVBRMap(s);
    }
    setTrackText(deck);
    updateDeckControls(deck);
    drawDeckOverview(deck);
    refreshScrollRange();
}

// A track dragged from one row onto an empty one: it keeps its place on the beat axis.
void moveTrackToDeck(int from, int to)
{
    Deck* src = deckAt(from);
    Deck* dst = deckAt(to);
    Song* s = src->song;
    // Saved before the eject and put on the target before the load. The source has to be emptied
    // first, because loadSongOnDeck refuses a track that sits on another deck.
    int32_t anchor = src->anchorBeat;
    src->held = 0;
    ejectDeck(from);
    // Marks the target as held so that loadSongOnDeck skips its own placement and the anchor set
    // below survives.
    dst->held = 1;
    dst->anchorBeat = anchor;
    if (loadSongOnDeck(s, to) != 0) dst->held = 0;
}

void selectDeck(int deck)
{
    // A negative deck clears the selection in both numberings.
    selectedDeck = deck < 0 ? 0 : deck + 1;
    channelsViews.focusView = int8_t(deck);
    redrawAllOverviews();
}

UiRect viewBounds(int deck)
{
    UiControl* c = paneCtl(kCtlUserPane, 140 + deck);
    return c ? uiControlBounds(c) : UiRect{};
}

int channelsCursor(int h, int v)
{
    UiPoint p{h, v};
    int i = overviewViewAt(&channelsViews, p);
    if (i < 0) return -1;
    // The marker handle is tested before the track, so it wins where the two overlap.
    if (overviewOnMarkerHandle(&channelsViews, i, p)) return 0;
    return overviewOnTrack(&channelsViews, i, p) ? 354 : -1;
}

int playDeck(int deck)
{
    deckButtonAction(deck, kDeckPlay);
    // The button action returns nothing, so success is read from the deck's state afterwards. On a
    // looping deck the action only releases the loop, and the result is still 0.
    return deckIsPlaying(deck) ? 0 : -1;
}

void stopForEndAction(int deck) { deckButtonAction(deck, kDeckStop); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

void initChannelsPane()
{
    OverviewViews& v = channelsViews;
    v.window = mainWindow;
    v.viewCount = 4;
    for (int d = 0; d < kDeckCount; ++d) {
        // View numbers equal deck numbers here, and channelsMouseDown relies on that when it uses
        // a view index to look up deckRecords.
        v.viewDeck[d] = uint8_t(d);
        v.viewIDs[d] = 140 + d;
        v.stateLabelIDs[d] = 148 + d;
        // Numbers for deck 2, for example: buttons 120 to 124, overview and track text 142, time
        // display 146, state label 150.
        for (int j = 0; j < 5; ++j) v.buttonIDs[5 * d + j] = 100 + 10 * d + j;
    }
    v.showBeatGrid = 1;
    v.showAnalysisMarks = 0;
    v.quantiseMarkerDrags = 1;
    v.snapToAnalysisBeats = 0;
    v.pressAnywhere = 0;
    v.noTempoView = 0;
    v.scrubMode = 0;
    v.baseScale = 1.0;
    v.followCheckBoxID = 140;
    v.scrollBarID = 140;
    v.zoomSliderID = 140;
    v.zoomTextID = kZoomTextID;
    v.updateControls = updateDeckControls;
    initOvwCtls(&v);

    // Menus 140 and 141: 1, 2, 4 ... 128 beats.
    for (int id : {140, 141}) {
        UiControl* menu = paneCtl(kCtlPopup, id);
        if (!menu) continue;
        UiMenu* m = uiNewMenu("");
        // Item n stands for 2^(n-1) beats, so item 4 reads "8 beats". applyChannelsPaneBlock uses
        // the same rule to pick the item.
        for (int n = 1; n <= 8; ++n) uiAppendMenuItem(m, n == 1 ? "1 beat" : std::to_string(1 << (n - 1)) + " beats");
        uiSetPopupMenu(menu, m);
        uiSetControlValue(menu, 1);
    }
    // The time displays' help tags follow what they show (updateChannelsPane).
    for (int d = 0; d < kDeckCount; ++d) {
        if (UiControl* t = paneCtl(kCtlStaticText, 144 + d)) uiSetHelpTag(t, kTimeHelpTags[kTimeNoTrack]);
        lastTimeCase[d] = kTimeNoTrack;
    }

    paneHooks.deckButton = deckButtonAction;
    paneHooks.channelsMenu = setChannelsMenu;
    paneHooks.channelsMouseDown = channelsMouseDown;
    paneHooks.channelsKey = channelsKey;
    paneHooks.channelsInFront = setChannelsPaneInFront;
    paneHooks.playDeck = playDeck;
    paneHooks.lineUpAll = lineUpAllTracks;
    paneHooks.channelsCursor = channelsCursor;
    paneHooks.loadSongOnDeck = loadSongOnDeck;
    paneHooks.overviewEvent = overviewHandleEvent;
    paneHooks.toggleFollow = [] { setFollowMode(!followMode); };
    // A deck started from this pane carries this end action, so the end of its track takes the
    // same path as a press of Stop.
    deckHooks.endAction[kEndActionChannels] = stopForEndAction;
    deckHooks.redrawDeckLabel = updateDeckControls;
    deckHooks.overviewDeckPlaying = overviewDeckPlayingHook;
    deckHooks.setOverviewViewBeat = setRestPosition;
    libraryHooks.redrawDeckOverview = drawDeckOverview;
    libraryHooks.refreshDeckDisplay = refreshDeckDisplay;
    libraryHooks.showChannelsPane = [] { selectPane(kPaneChannels); };
    statusHooks.refreshPane[kPaneChannels] = updateChannelsPane;
    statusHooks.updateOverview = updateOverviewTick;
    coopThreadEntries[2] = overviewThread;

    for (int d = 0; d < kDeckCount; ++d) {
        setTrackText(d);
        updateDeckControls(d);
    }
}

void setChannelsPaneInFront(int inFront)
{
    channelsPaneInFront = inFront ? 1 : 0;
    channelsViews.visible = uint8_t(channelsPaneInFront);
    // Going behind only clears the two visibility flags. Selection, zoom and the active set of
    // views are left for the next time.
    if (!inFront) return;
    // The Channels views take over unless another set is on screen.
    if (activeOverviewViews != &channelsViews && !(activeOverviewViews && activeOverviewViews->visible))
        activateOverviewViews(&channelsViews);
    // No selection is 0, which becomes -1, the value for no focus.
    channelsViews.focusView = int8_t(selectedDeck - 1);
    for (int d = 0; d < kDeckCount; ++d) updateDeckControls(d);
    refreshScrollRange();
    redrawAllOverviews();
}

// ---------------------------------------------------------------------------------------------
// Decks

// A deck keeps a playing track, and a track plays on one deck at a time.
static bool deckKeepsItsTrack(int deck, const Song* song)
{
    // The deck number must be valid, as the result is used without a null test; both callers check
    // it beforehand. A null song skips the search of the other decks.
    const Deck* d = deckAt(deck);
    if (d->song && deckIsPlaying(deck)) return true;
    for (int i = 0; i < kDeckCount; ++i)
        if (i != deck && song && deckRecords[i].song == song) return true;
    return false;
}

// The deck's track text, buttons and strip, and the other deck displays, after its track changed
// hands.
static void showDeckTrack(int deck)
{
    setTrackText(deck);
    refreshDeckShowers();
    updateDeckControls(deck);
    refreshScrollRange();
    drawDeckOverview(deck);
}

int loadSongOnDeck(Song* song, int deck)
{
    // Returns 0 when the track is on the deck, -1 when refused, or the error from
    // prepareSongFiles. A track already on this deck is simply shown again and keeps its place.
    Deck* d = deckAt(deck);
    if (!d || !song) return -1;
    if (d->song != song) {
        if (deckKeepsItsTrack(deck, song)) return -1;
        // Comes before the eject, so a track whose files cannot be prepared leaves the deck's
        // present one where it was.
        if (int err = prepareSongFiles(song, 1)) return err;
        if (d->song) ejectDeck(deck);
        cueSongOnDeck(song, deck);
        if (!d->held) {
            // With a count of one the view moves to the track; otherwise the track moves to the
            // current position.
            if (countDecks(0) == 1) {
                setRestPosition(deckStartMasterBeat(d));
            } else {
                double b = overviewDeckPlaying(&channelsViews) ? masterBeatNow(sampleClockNow()) : channelsViews.restPosition;
                // Rounds up so that a track dropped in between two beats lands on the coming beat
                // rather than on one already gone.
                setDeckStartBeat(deck, b, 1, 0);
            }
        }
    }
    showDeckTrack(deck);
    return 0;
}

bool channelsRefusesDeck(int deck, const Song* song)
{
    Deck* d = deckAt(deck);
    // The held test lives here and not in loadSongOnDeck, because moveTrackToDeck has to load a
    // deck that it holds itself.
    return !d || d->held.load() || deckKeepsItsTrack(deck, song);
}

void channelsTakeOverDeck(int deck)
{
    Deck* d = deckAt(deck);
    if (!d || !d->song) return;
    if (!d->song->ovwData) loadOverviewFile(d->song);
    // From now on the end of the track is handled by stopForEndAction.
    d->endAction = kEndActionChannels;
    showDeckTrack(deck);
}

void setDeckStartBeat(int deck, double beat, int roundUp, int redraw)
{
    Deck* d = deckAt(deck);
    if (!d || !d->song) return;
    double old = deckStartMasterBeat(d);
    // The start beat can have a fraction while the anchor is whole, so the move is worked out as a
    // difference and then applied to the anchor.
    double delta = beat - old;
    // A playing deck moves in whole steps of the quantum: with a quantum of 4, a drag of 5.3 beats
    // gives 1.325 steps, rounded to 1, so 4 beats.
    if (deckIsPlaying(deck) && dragQuantum > 1) delta = std::nearbyint(delta / dragQuantum) * dragQuantum;
    double x = d->anchorBeat.load() + delta;
    // An anchor of 16.2 becomes 17 when rounding up and 16 when rounding to the nearest; a whole
    // number passes unchanged.
    if (x != std::floor(x)) x = roundUp ? std::floor(x + 1) : std::floor(x + 0.5);
    int32_t anchor = int32_t(x);
    if (anchor == d->anchorBeat.load()) return;
    d->anchorBeat = anchor;
    if (redraw) drawDeckOverview(deck);
}

uint8_t deckButtonPattern(int deck, const char** label)
{
    Deck* d = deckAt(deck);
    Song* s = d ? d->song.load() : nullptr;
    uint8_t pattern = 0;
    const char* text = "[empty]";
    if (s) {
        double cur = currentOverviewBeat(&channelsViews);
        // A loop is offered only if it fits in the track from the current beat on. For a track
        // from 8 to 40 and a loop of 4, beat 36 is still allowed and 37 is not.
        bool fits = cur >= deckStartMasterBeat(d) && cur + loopBeats <= deckEndMasterBeat(d);
        uint8_t loop = fits ? kDeckLoopBit : 0;
        if (d->loopBeats.load() != 0) {
            // While a loop runs, Play stays lit because it is the button that releases the loop.
            text = "[looping]";
            pattern = kDeckPlayBit | kDeckStopBit;
        } else if (s->state == kSongCued) {
            text = "[stopped]";
            pattern = kDeckPlayBit | kDeckRestartBit | kDeckEjectBit | loop;
        } else if (s->state == kSongPlaying) {
            text = "[playing]";
            pattern = kDeckRestartBit | kDeckStopBit | loop;
        }
    }
    // A deck whose output has no device cannot play.
    if (!audioSlots[deck].stream.load()) pattern &= uint8_t(~(kDeckPlayBit | kDeckLoopBit));
    if (label) *label = text;
    return pattern;
}

void updateDeckControls(int deck)
{
    if (deck < 0 || deck >= kDeckCount) return;
    const char* label;
    uint8_t pattern = deckButtonPattern(deck, &label);
    // The Loop bit depends on the current beat, so the pattern can change without a change of deck
    // state. Equal pattern and label mean there is nothing to redraw.
    if (pattern == channelsViews.lastButtons[deck] && label == lastLabel[deck]) return;
    channelsViews.lastButtons[deck] = pattern;
    lastLabel[deck] = label;
    // Button j is bit 4 - j of the pattern: button 0 has the value 16 and button 4 the value 1.
    for (int j = 0; j < 5; ++j)
        if (UiControl* b = paneCtl(kCtlBevel, 100 + 10 * deck + j)) uiActivateControl(b, (pattern >> (4 - j)) & 1);
    setText(148 + deck, label);
}

void deckButtonAction(int deck, int j)
{
    Deck* d = deckAt(deck);
    if (!d || !d->song) return;
    switch (j) {
    case kDeckPlay:
        // On a looping deck Play only ends the loop, and playback carries on.
        if (d->loopBeats.load() != 0) {
            d->loopBeats = 0;
        } else {
            // Has to precede startDeck, since it settles the clock or the anchor from which the
            // deck will start.
            prepareMasterClock(deck);
            if (startDeck(deck, kEndActionChannels) != 0) reanchorRestPosition(deck, false);
        }
        updateDeckControls(deck);
        refreshDeckShowers();
        redrawAllOverviews();
        break;
    case kDeckLoop:
        if (!deckIsPlaying(deck)) {
            deckButtonAction(deck, kDeckPlay);
            // The start can fail, and a loop must not be left set on a stopped deck, where the
            // next Play would merely clear it.
            if (!deckIsPlaying(deck)) return;
        }
        if (d->loopBeats.load() == 0) {
            // The loop start is in the track's own beats. With master beat 21.6 and anchor 16 the
            // track is at 5.6, and the loop begins at 5.
            double beat = d->producing.load() ? deckSourceBeat(d) : masterBeatNow(sampleClockNow()) - d->anchorBeat.load();
            d->loopStart = int32_t(std::floor(beat));
            // Set after loopStart, because a nonzero length is what marks the loop as active.
            d->loopBeats = int16_t(loopBeats);
        }
        updateDeckControls(deck);
        if (paneHooks.mixerDeckLabels) paneHooks.mixerDeckLabels();
        break;
    case kDeckRestart:
        // From its beginning on the next master beat while decks play; else playback will
        // start at the track's start.
        restartDeckOnBeat(deck);
        refreshScrollRange();
        setViewCentre(deckStartMasterBeat(d));
        drawDeckOverview(deck);
        break;
    case kDeckStop: {
        // Done before stopDeck, while the deck still counts as playing. otherDeckPlaying leaves
        // this deck out, so the answer is already that of a stopped deck.
        reanchorRestPosition(deck, deckIsPlaying(deck));
        stopDeck(deck);
        // A length left over here would make the next Play release a loop instead of starting the
        // deck.
        d->loopBeats = 0;
        d->loopStart = 0;
        updateDeckControls(deck);
        refreshDeckShowers();
        refreshScrollRange();
        redrawAllOverviews();
        break;
    }
    case kDeckEject: ejectDeck(deck); break;
    default: break;
    }
}

void setChannelsMenu(int id, int value)
{
    // The value is the number of beats, not the menu item. The upper limit also keeps it within a
    // uint8_t.
    if (value < 1 || value > 128) return;
    if (id == 140) {
        dragQuantum = uint8_t(value);
        engineState.dragQuantum = dragQuantum;
    } else if (id == 141) {
        loopBeats = uint8_t(value);
        engineState.loopLengthBeats = loopBeats;
        for (int d = 0; d < kDeckCount; ++d) {
            // Only running loops take the new length at once; the other decks get it with their
            // next loop.
            if (deckRecords[d].loopBeats.load() == 0) continue;
            deckRecords[d].loopBeats = int16_t(loopBeats);
            checkDeckLoop(d);
        }
        // A new length can change whether a loop still fits, and with it the Loop button.
        for (int d = 0; d < kDeckCount; ++d) updateDeckControls(d);
    }
}

void lineUpAllTracks()
{
    // Anchors stay whole, so a stopped track with a fractional start lands near 0 rather than
    // exactly on it: start 3.4 with anchor 3 ends up at 0.4.
    for (int d = 0; d < kDeckCount; ++d)
        if (deckRecords[d].song) setDeckStartBeat(d, 0, 0, 1);
    setRestPosition(0);
}

// ---------------------------------------------------------------------------------------------
// Periodic refresh

void updateChannelsPane()
{
    static double last = 0;
    // A true result from throttle means too soon. updateChannelsPaneAt does the work without this
    // limit, for a clock value given by the caller.
    if (!channelsPaneInFront || throttle(&last, 200)) return;
    updateChannelsPaneAt(sampleClockNow());
}

void updateChannelsPaneAt(int32_t now)
{
    // Read once, so that the start and end of all decks are computed with the same tempo.
    TempoSegment seg = playSegment();
    for (int deck = 0; deck < kDeckCount; ++deck) {
        Deck* d = deckAt(deck);
        int32_t bar = 0;
        if (deckIsPlaying(deck)) {
            int64_t s = masterSampleOf(seg, deckStartMasterBeat(d)), e = masterSampleOf(seg, deckEndMasterBeat(d));
            // Shows the share still to play: from sample 1000 to 5000, at 2000, it is 100 - 25 =
            // 75. Before the start the clamp holds it at 100. The 64-bit product cannot overflow
            // as a 32-bit one could, and an empty span leaves 0.
            if (e > s) bar = int32_t(std::clamp<int64_t>(100 - (int64_t(now) - s) * 100 / (e - s), 0, 100));
        }
        if (UiControl* p = paneCtl(kCtlProgress, 140 + deck))
            if (uiGetControlValue(p) != bar) uiSetControlValue(p, bar);
        int timeCase;
        setText(144 + deck, deckTimeTextAt(deck, now, &timeCase));
        if (timeCase != lastTimeCase[deck]) {
            lastTimeCase[deck] = timeCase;
            if (UiControl* t = paneCtl(kCtlStaticText, 144 + deck)) uiSetHelpTag(t, kTimeHelpTags[timeCase]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Mouse and keys

int channelsMouseDown(const UiEvent& e)
{
    int i = overviewViewAt(&channelsViews, e.where);
    // A click on an empty row clears the selection and counts as handled (0); outside the rows the
    // result is -1.
    if (i < 0 || !deckRecords[i].song) {
        if (selectedDeck) selectDeck(-1);
        return i < 0 ? -1 : 0;
    }
    selectDeck(i);
    if (overviewOnTrack(&channelsViews, i, e.where)) doChannelDrag(i, e.where.h);
    return 0;
}

void doChannelDrag(int deck, int h0)
{
    OverviewViews& v = channelsViews;
    Deck* d = deckAt(deck);
    if (!d || !d->song) return;
    // 1.
    d->held = 1;
    int32_t oldAnchor = d->anchorBeat;
    // Stays the reference for the whole drag, even after a change of row, because the track takes
    // its anchor along.
    double b0 = deckStartMasterBeat(d);
    uiSetCursor(355);
    int lastH = h0;
    // 2.
    while (uiMouseButtonDown()) {
        UiPoint p = uiMousePosition(mainWindow);
        UiRect vb = viewBounds(deck);
        if (p.v < vb.top || p.v >= vb.bottom) {
            // a. Out of the row: a playing track goes back and stays; a cued one can be carried
            //    to an empty row.
            if (deckIsPlaying(deck)) {
                setDeckStartBeat(deck, b0, 0, 1);
                break;
            }
            v.targetView = -1;
            redrawAllOverviews();
            int target = -1;
            UiRect wb = uiWindowBounds(mainWindow);
            dragImage(mainWindow, vb, kDragFree, [&](UiPoint screen) {
                // The image drag reports screen positions, while the rows are looked up in window
                // coordinates.
                UiPoint at{screen.h - wb.left, screen.v - wb.top};
                int under = overviewViewAt(&v, at);
                // Only the track's own row or an empty one is a target. Over an occupied row the
                // callback still returns 1, with the target at -1, which ends the drag.
                int t = (under >= 0 && (under == deck || !deckRecords[under].song)) ? under : -1;
                if (t != v.targetView) {
                    v.targetView = int8_t(t);
                    for (int i = 0; i < v.viewCount; ++i) uiRedrawControl(paneCtl(kCtlUserPane, 140 + i));
                }
                target = t;
                return under >= 0 ? 1 : 0;  // back over a row: the image goes
            });
            if (target < 0) break;
            if (target != deck) {
                int from = deck;
                moveTrackToDeck(from, target);
                if (deckRecords[target].song == nullptr) break;
                // The drag goes on with the new deck. moveTrackToDeck has already released the old
                // one and holds this one.
                deck = target;
                d = deckAt(deck);
                selectDeck(deck);
            }
            continue;
        }
        // b.
        if (v.targetView < 0) {
            v.targetView = int8_t(deck);
            uiRedrawControl(paneCtl(kCtlUserPane, 140 + deck));
        }
        // c.
        if (p.h != lastH) {
            lastH = p.h;
            // Computed from the start of the drag, not from the last step, so rounding to whole
            // beats does not add up over many small moves.
            setDeckStartBeat(deck, b0 + beatsOfPixels(p.h - h0), 0, 1);
        }
        // d.
        fiberYield();
        uiProcessEvents(5);
    }
    // 3. A playing deck jumps by the whole beats it was moved.
    if (deckIsPlaying(deck) && d->anchorBeat.load() != oldAnchor) {
        // The drag changed only the anchor, so the playing position has to follow. From anchor 16
        // to 20 the jump is -4: the track starts 4 beats later and is therefore 4 beats less far
        // along.
        moveDeck(deck, oldAnchor - d->anchorBeat.load());
        double start = nowNanoseconds();
        // Waits for the remaining phase shift to fall to 1 or less before the deck is released,
        // with a time limit so that a shift that does not settle cannot hang the pane.
        while (std::fabs(d->phaseNudge.load()) > 1.0f && nowNanoseconds() - start < kStopWaitSeconds * 1e9) {
            fiberYield();
            sleepMilliseconds(1);
        }
    }
    // 4.
    d->held = 0;
    refreshScrollRange();
    v.targetView = -1;
    redrawAllOverviews();
    setCorrectCursor(1);
}

int channelsKey(const UiEvent& e)
{
    int deck = selectedDeck - 1;
    if (e.keyCode == kKeyTab) {
        for (int k = 1; k <= kDeckCount; ++k) {
            // Starts after the selected deck and ends with that deck itself. With none selected,
            // deck is -1 and the first try is (-1 + 1 + 4) % 4 = 0.
            int next = (deck + k + kDeckCount) % kDeckCount;
            if (deckRecords[next].song) {
                selectDeck(next);
                return 0;
            }
        }
        return 0;
    }
    Deck* d = deckAt(deck);
    // The remaining keys need a selected deck with a track; -1 tells the caller that the key was
    // not used.
    if (!d || !d->song) return -1;
    bool playing = deckIsPlaying(deck);
    switch (e.keyCode) {
    case kKeySpace: deckButtonAction(deck, playing ? kDeckStop : kDeckPlay); return 0;
    case kKeyL:
        // L switches the loop on and off: on a looping deck it sends Play, which releases the
        // loop.
        if (playing) deckButtonAction(deck, d->loopBeats.load() != 0 ? kDeckPlay : kDeckLoop);
        return 0;
    case kKeyLeft:
    case kKeyRight: {
        if (!playing) return 0;
        int beats = e.keyCode == kKeyLeft ? -1 : 1;
        // Added up rather than set, so quick presses before the jump is carried out all count.
        d->pendingJump += int16_t(beats);
        // The loop moves along with the jump, so the deck does not land outside it.
        if (d->loopBeats.load() != 0) d->loopStart += beats;
        checkDeckLoop(deck);
        return 0;
    }
    default: return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// State file

bool readChannelsPaneBlock(ByteReader& r, int32_t version, ChannelsPaneBlock& out)
{
    // Older blocks lack these fields: below version 6 nothing is read and the result is still
    // true. The flags are set before the reads, so after a false result the contents of out must
    // not be used.
    if (version >= 6) {
        out.hasView = true;
        if (!r.be32(out.zoom) || !r.u8(out.follow)) return false;
    }
    if (version >= 9) {
        out.hasBeats = true;
        if (!r.u8(out.dragQuantum) || !r.u8(out.loopBeats)) return false;
    }
    return true;
}

void applyChannelsPaneBlock(const ChannelsPaneBlock& b)
{
    // Accepts exactly the values the menus offer, 1 to 128: 8 & 7 is 0, but 6 & 5 is 4. Zero is
    // refused too, since a loop length of 0 means no loop. A refused value leaves the current
    // setting.
    auto powerOfTwo = [](uint8_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (b.hasView) {
        channelsViews.zoomLevel = std::clamp(b.zoom, kOverviewMinZoom, kOverviewMaxZoom);
        channelsViews.follow = b.follow ? 1 : 0;
        // followMode belongs to the set of views in charge, so it is changed only if that is this
        // one or there is none.
        if (activeOverviewViews == &channelsViews || !activeOverviewViews) followMode = channelsViews.follow;
    }
    if (b.hasBeats) {
        if (powerOfTwo(b.dragQuantum)) dragQuantum = b.dragQuantum;
        if (powerOfTwo(b.loopBeats)) loopBeats = b.loopBeats;
    }
    // Passed on even when the block had no beat settings, so the engine's copies agree with the
    // variables here.
    engineState.dragQuantum = dragQuantum;
    engineState.loopLengthBeats = loopBeats;
    initOvwCtls(&channelsViews);
    // Each menu shows the item n whose value 2^(n-1) is the setting.
    for (int id : {140, 141}) {
        uint8_t value = id == 140 ? dragQuantum : loopBeats;
        // A setting of 16, for example, selects item 5.
        for (int n = 1; n <= 8; ++n)
            if (value == (1u << (n - 1)))
                if (UiControl* menu = uiFindControl(uiWindowForID(id), kCtlPopup, id)) uiSetControlValue(menu, n);
    }
}

void saveChannelsPaneState(ByteWriter& w)
{
    // Order and widths must match readChannelsPaneBlock: four bytes of zoom, then one byte each
    // for follow, drag step and loop length.
    w.be32(channelsViews.zoomLevel);
    // While these views are active the current follow setting is in followMode; otherwise the copy
    // kept with the views is the one to save.
    w.u8(uint8_t(activeOverviewViews == &channelsViews ? followMode : channelsViews.follow));
    w.u8(dragQuantum);
    w.u8(loopBeats);
}

void resetChannelsPaneState()
{
    channelsViews.zoomLevel = 0;
    channelsViews.follow = 1;
    if (activeOverviewViews == &channelsViews || !activeOverviewViews) followMode = 1;
    dragQuantum = 1;
    loopBeats = 1;
}
