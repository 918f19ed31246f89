// The Preview window: a library track or an import item played on a free deck in time with the
// master grid, the deck given back afterwards or kept for the Channels pane.

#include "engine/preview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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
#include "import/importqueue.h"
#include "library/songs.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "views/channels.h"
#include "views/overview.h"

Deck* previewDeck = nullptr;
ImportItem* previewItem = nullptr;
Song* previewSong = nullptr;
uint8_t savedNoBPM = 0;
PreviewSavedDeck savedDeck;

namespace {

constexpr const char* kSource = "preview";

// Controls of the window.
constexpr int kArtistText = 300, kAlbumText = 301, kTitleText = 302, kLengthText = 303, kBPMText = 304, kTimeText = 305;
constexpr int kPositionSlider = 300, kDeckMenu = 300, kSyncBox = 300, kDoneButton = 300, kKeepButton = 301;

UiWindow* window = nullptr;
// A control's handler or a start or end of the preview runs: they wait for the engine thread,
// yielding to the status thread, while the deck is half set up.
int busy = 0;

struct Busy {
    Busy() { ++busy; }
    ~Busy() { --busy; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};
double lastRefresh = 0;
std::string shownTime;

UiControl* ctl(uint32_t signature, int id) { return window ? uiFindControl(window, signature, id) : nullptr; }

void setText(int id, const std::string& text)
{
    UiControl* c = ctl(kCtlStaticText, id);
    if (c && uiGetControlText(c) != text) uiSetControlText(c, text);
}

std::string minutesSeconds(int64_t frames)
{
    char text[32];
    formatDeckTime(text, sizeof text, int32_t(std::max<int64_t>(0, frames / kSampleRate)));
    return text;
}

int previewDeckIndex() { return previewDeck ? deckIndexOf(previewDeck) : -1; }

// A deck the preview may take: it has an output and no playing track (the preview's own deck
// counts as free for the preview).
bool deckIsFree(int deck)
{
    if (!audioSlots[deck].stream.load()) return false;
    return deck == previewDeckIndex() || !deckIsPlaying(deck);
}

// Master beat at which the track's anchor must lie so that source sample `sourceSample` plays at
// the start of the half being prepared, on a whole beat.
int32_t anchorForSourcePos(Song* song, int32_t sourceSample)
{
    double master = masterBeatNow(engineState.fillStartSample.load());
    return int32_t(std::lrint(master - trackBeatOf(song, sourceSample)));
}

void updateDeckMenu()
{
    UiControl* popup = ctl(kCtlPopup, kDeckMenu);
    UiMenu* m = popup ? uiGetPopupMenu(popup) : nullptr;
    if (!m) return;
    for (int d = 0; d < kDeckCount; ++d) uiEnableMenuItem(m, d + 1, deckIsFree(d));
    int shown = previewDeckIndex();
    if (shown >= 0 && uiGetControlValue(popup) != shown + 1) uiSetControlValue(popup, shown + 1);
}

void showPosition(int64_t frames)
{
    std::string t = minutesSeconds(frames);
    if (t == shownTime) return;
    shownTime = t;
    setText(kTimeText, t);
}

// The slider's target sample.
int64_t sliderTarget(int32_t value)
{
    if (!previewSong) return 0;
    return int64_t(std::clamp(value, 0, 1000)) * playableSamples(previewSong) / 1000;
}

// Jumps the preview deck by whole beats towards the slider's target.
void jumpToSlider(int32_t value)
{
    showPosition(sliderTarget(value));
    int deck = previewDeckIndex();
    if (deck < 0 || !previewSong) return;
    double target = trackBeatOf(previewSong, double(sliderTarget(value)));
    int beats = int(target - deckSourceBeat(previewDeck));
    if (beats != 0) moveDeck(deck, beats);
}

bool jumpPending()
{
    int deck = previewDeckIndex();
    return deck >= 0 && (previewDeck->phaseNudge.load() != 0 || engineState.startRequest.load() == deck + 1);
}

void hideWindow()
{
    if (window && uiIsWindowVisible(window)) uiHideWindow(window);
}

// The window's texts and controls for the track about to be previewed.
void fillWindow(Song* song, ImportItem* item)
{
    std::string artist = song->artist ? song->artist : "";
    if (item && artist.empty()) {
        artist = importSourceName(item);
        if (artist.rfind(".tempRaw", 0) == 0) artist = item->displayName ? item->displayName : "";
    }
    setText(kArtistText, artist);
    setText(kAlbumText, song->album ? song->album : "");
    setText(kTitleText, song->title ? song->title : "");
    setText(kLengthText, "Length: " + minutesSeconds(playableSamples(song)));
    char bpm[32] = "";
    if (!song->noBPM) std::snprintf(bpm, sizeof bpm, "BPM: %.2f", double(song->bpm));
    setText(kBPMText, bpm);
    if (UiControl* box = ctl(kCtlCheckBox, kSyncBox)) {
        uiSetControlValue(box, song->noBPM ? 0 : 1);
        uiActivateControl(box, song->noBPM == 0);
    }
    if (UiControl* keep = ctl(kCtlButton, kKeepButton)) uiActivateControl(keep, item == nullptr);
    if (UiControl* s = ctl(kCtlSlider, kPositionSlider)) uiSetControlValue(s, 0);
    shownTime.clear();
    showPosition(0);
}

// An import item's track as a deck plays it: lengths filled in, Ready, and a tempo to play at.
void prepareItemTrack(ImportItem* item)
{
    Song& s = item->song;
    if (s.totalSamples == 0) {
        s.totalSamples = s.durationSecs * kSampleRate;
    } else {
        s.durationSecs = playableSamples(&s) / kSampleRate;
    }
    s.state = kSongReady;
    if (s.bpm == 0) {
        s.bpm = 130.0f;
        s.noBPM = 1;
    }
}

// The option-click in the Songs or Import list: the row under the mouse.
int previewAt(const UiEvent& e)
{
    if (currentPane == kPaneSongs) {
        UiControl* list = uiFindControl(mainWindow, kCtlDataBrowser, 128);
        auto* s = list ? reinterpret_cast<Song*>(uiListItemAt(list, e.where)) : nullptr;
        if (!s) return -1;
        if (s->state == kSongReady || s->state == kSongPlayed) previewTrack(s, nullptr, 0);
        return 0;
    }
    if (currentPane == kPaneImport) {
        UiControl* list = uiFindControl(mainWindow, kCtlDataBrowser, 190);
        auto* item = list ? reinterpret_cast<ImportItem*>(uiListItemAt(list, e.where)) : nullptr;
        if (!item) return -1;
        if (item->srcKind == kImportFile && !item->refusal && !item->deleted && item->impState == kImportReady)
            previewTrack(&item->song, item, 0);
        return 0;
    }
    return -1;
}

void endActionOfPreview(int deck)
{
    if (deck == previewDeckIndex()) endPreview(1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

void initPreview()
{
    window = uiWindowForID(300);
    if (!window) reportFatalError(-1, "initPreview", kSource, __LINE__);
    uiSetWindowHandler(window, previewWindowEvent);
    if (UiControl* popup = ctl(kCtlPopup, kDeckMenu)) {
        UiMenu* m = uiNewMenu("");
        for (int d = 1; d <= kDeckCount; ++d) uiAppendMenuItem(m, "deck " + std::to_string(d));
        uiSetPopupMenu(popup, m);
        uiSetControlValue(popup, 1);
    }
    if (UiControl* s = ctl(kCtlSlider, kPositionSlider)) {
        uiSetControlRange(s, 0, 1000);
        // While the thumb moves, the time it points at.
        uiSetSliderAction(s, [](UiControl* c) { showPosition(sliderTarget(uiGetControlValue(c))); });
    }
    paneHooks.previewSong = [](Song* s) { return previewTrack(s, nullptr, 1); };
    paneHooks.previewAt = previewAt;
    importHooks.preview = [](ImportItem* item) { previewTrack(&item->song, item, 1); };
    deckHooks.endAction[kEndActionBPMPreview] = endActionOfPreview;
    statusHooks.updatePreview = refreshPreview;
}

// ---------------------------------------------------------------------------------------------
// Starting and ending

int previewTrack(Song* song, ImportItem* item, int showTip)
{
    if (!song) return -1;
    Busy b;
    bool anySlot = false;
    for (int d = 0; d < kDeckCount; ++d) anySlot = anySlot || audioSlots[d].stream.load() != nullptr;
    if (!anySlot) {
        doAlert("Can't do a preview because no audio devices are available.",
                "Try setting a new audio device in the Audio Settings window.");
        return -1;
    }
    if (showTip && !previewTipShown) {
        doAlert("Preview shortcut\n", "You can also preview a track by option-clicking on it in either the Songs pane or Import pane.\n\n");
        previewTipShown = 1;
    }
    // One preview at a time: the one running gives its deck back (and its track its tempo mode).
    if (previewDeck) endPreview(1);

    if (item) {
        prepareItemTrack(item);
    } else if (prepareSongFiles(song, 0) != 0) {
        return -1;  // the track is Missing now; the user was told
    }
    savedNoBPM = song->noBPM;
    previewItem = item;
    previewSong = song;
    fillWindow(song, item);

    int free = -1;
    for (int d = 0; d < kDeckCount && free < 0; ++d)
        if (deckIsFree(d)) free = d;
    updateDeckMenu();
    if (free < 0) {
        doAlert("Can't do a preview when all channels are playing.",
                "To preview this song, go to the Channels pane and stop at least one playing track.");
        previewItem = nullptr;
        previewSong = nullptr;
        return -1;
    }
    UiControl* popup = ctl(kCtlPopup, kDeckMenu);
    int deck = popup ? uiGetControlValue(popup) - 1 : 0;
    if (deck < 0 || deck >= kDeckCount || !deckIsFree(deck)) deck = free;
    if (popup) uiSetControlValue(popup, deck + 1);
    if (window && !uiIsWindowVisible(window)) centreWindowOver(window, mainWindow);
    if (window) {
        uiShowWindow(window);
        uiSelectWindow(window);
    }
    startPreviewOnDeck(deck, song);
    return previewDeck ? 0 : -1;
}

void startPreviewOnDeck(int deck, Song* song)
{
    Busy b;
    if (deck >= 0 && previewDeck && previewDeckIndex() == deck) return;
    int32_t remembered = 0;
    if (previewDeck) {
        // The deck the preview leaves is given back as it was.
        int from = previewDeckIndex();
        Deck* d = previewDeck;
        remembered = d->sourcePos.load();
        stopDeck(from);
        if (d->song) ejectTrack(from);
        d->noPlayCount = 0;
        d->importItem = nullptr;
        d->jumpTotal = 0;
        previewDeck = nullptr;
        if (savedDeck.song) {
            cueSongOnDeck(savedDeck.song, from);
            d->anchorBeat = savedDeck.anchorBeat;
            if (libraryHooks.refreshDeckDisplay) libraryHooks.refreshDeckDisplay(from);
        }
        savedDeck = PreviewSavedDeck{};
    }
    if (deck < 0 || deck >= kDeckCount || !song) return;
    // A deck the Channels pane keeps is left as it is, and the preview ends.
    if (channelsRefusesDeck(deck, song)) {
        uiBeep();
        endPreview(1);
        return;
    }
    Deck* d = &deckRecords[deck];
    savedDeck.song = d->song;
    savedDeck.anchorBeat = d->anchorBeat.load();
    if (d->song) ejectTrack(deck);
    cueSongOnDeck(song, deck);
    previewDeck = d;
    d->importItem = previewItem;
    d->anchorBeat = anchorForSourcePos(song, remembered);
    d->noPlayCount = 1;
    updateDeckMenu();
    if (startDeck(deck, kEndActionBPMPreview) != 0) endPreview(1);
}

void endPreview(int restore)
{
    Busy b;
    Song* song = previewSong;
    if (previewDeck) {
        int deck = previewDeckIndex();
        if (restore) {
            startPreviewOnDeck(-1, nullptr);
            if (song) song->noBPM = savedNoBPM;
            if (!previewItem && libraryHooks.refreshDeckDisplay) libraryHooks.refreshDeckDisplay(deck);
        } else {
            Deck* d = previewDeck;
            // The track's own tempo mode again, then in phase and on the grid where it plays now.
            bool resync = song->noBPM && !savedNoBPM;
            song->noBPM = savedNoBPM;
            if (resync) {
                snapDeckPhase(deck, 0);
                // The nudge moves the track forward onto the next whole beat.
                double master = masterBeatNow(engineState.fillStartSample.load());
                d->anchorBeat = int32_t(std::floor(master - trackBeatOf(song, d->sourcePos.load())));
            } else {
                d->anchorBeat = anchorForSourcePos(song, d->sourcePos.load());
            }
            d->noPlayCount = 0;
            d->jumpTotal = 0;
            d->endAction = kEndActionChannels;
            song->played = 1;
            libraryChanged = 1;
            previewDeck = nullptr;
            savedDeck = PreviewSavedDeck{};
            channelsTakeOverDeck(deck);
        }
    } else if (song) {
        song->noBPM = savedNoBPM;
    }
    previewItem = nullptr;
    previewSong = nullptr;
    hideWindow();
}

// ---------------------------------------------------------------------------------------------
// Window

int previewWindowEvent(const UiEvent& e)
{
    switch (e.kind) {
    case UiEventKind::windowClose:
        endPreview(1);
        return 0;
    case UiEventKind::rawKeyDown: {
        if (e.keyCode != kKeyLeft && e.keyCode != kKeyRight) return -1;
        UiControl* s = ctl(kCtlSlider, kPositionSlider);
        if (!s || !previewDeck) return 0;
        int32_t v = std::clamp(uiGetControlValue(s) + (e.keyCode == kKeyRight ? 100 : -100), 0, 1000);
        uiSetControlValue(s, v);
        Busy b;
        jumpToSlider(v);
        return 0;
    }
    case UiEventKind::controlHit: break;
    default: return -1;
    }
    const uint32_t sig = uiControlSignature(e.control);
    const int id = uiControlID(e.control);
    int result = 0;
    Busy b;
    if (sig == kCtlButton && id == kDoneButton) {
        endPreview(1);
    } else if (sig == kCtlButton && id == kKeepButton) {
        if (!previewItem) endPreview(0);
    } else if (sig == kCtlSlider && id == kPositionSlider) {
        jumpToSlider(uiGetControlValue(e.control));
    } else if (sig == kCtlCheckBox && id == kSyncBox) {
        if (previewSong && !savedNoBPM) {
            bool synced = uiGetControlValue(e.control) != 0;
            previewSong->noBPM = synced ? 0 : 1;
            if (synced && previewDeck) snapDeckPhase(previewDeckIndex(), 0);
        }
    } else if (sig == kCtlPopup && id == kDeckMenu) {
        int deck = uiGetControlValue(e.control) - 1;
        if (previewSong && deck >= 0 && deck < kDeckCount && deckIsFree(deck)) startPreviewOnDeck(deck, previewSong);
        updateDeckMenu();
    } else {
        result = -1;
    }
    return result;
}

void refreshPreview()
{
    if (!previewDeck || throttle(&lastRefresh, 300)) return;
    refreshPreviewNow();
}

void refreshPreviewNow()
{
    if (!previewDeck || !previewSong || busy) return;
    // Stopped or taken off by another part (the Channels pane's Stop), or the import item went
    // away: the deck is given back.
    if (previewDeck->song != previewSong || previewSong->state != kSongPlaying || (previewItem && previewItem->deleted)) {
        endPreview(1);
        return;
    }
    if (uiMouseButtonDown() || jumpPending()) return;
    updateDeckMenu();
    int32_t playable = playableSamples(previewSong);
    int32_t pos = previewDeck->rawPos.load();
    if (UiControl* s = ctl(kCtlSlider, kPositionSlider)) {
        int32_t v = playable > 0 ? int32_t(std::clamp<int64_t>(int64_t(pos) * 1000 / playable, 0, 1000)) : 0;
        if (uiGetControlValue(s) != v) uiSetControlValue(s, v);
    }
    showPosition(pos);
}
