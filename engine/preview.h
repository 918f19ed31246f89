#pragma once
// The Preview window: plays a library track or an import item on a free deck, beat-matched to
// the master grid, without counting it as played. The preview takes a deck over for as long as
// it runs and gives it back as it was (a cued track returns with its place on the beat axis),
// unless the user keeps the track on the deck, which hands the deck to the Channels pane.
//
// Window "Preview" (IDs 300 ... 399): artist 'sttx' 300, album 301, title 302, "Length: %d:%02d"
// 303, "BPM: %.2f" 304, the position time 305; the position slider 'sldr' 300 (0 ... 1000 per
// mille of the playable length); the deck menu 'pmnu' 300 ("deck 1" ... "deck 4"); the sync
// check box 'ckbx' 300; Done 'butn' 300 and Keep 'butn' 301.
//
// Everything runs on the main thread or its cooperative threads.

#include <cstdint>

struct Deck;
struct Song;
struct ImportItem;
struct UiEvent;

// What a preview took over: the deck's track and its place (the deck held no playing track).
struct PreviewSavedDeck {
    Song* song = nullptr;
    int32_t anchorBeat = 0;
};

// Preview state. previewTipShown (the shortcut tip was shown once) is kept by the main window's
// state block (app/ui.h).
extern Deck* previewDeck;          // the deck playing the preview; null = none
extern ImportItem* previewItem;    // the import item previewed, or null for a library track
extern Song* previewSong;          // the track previewed (an import item's embedded one)
extern uint8_t savedNoBPM;         // the track's noBPM before the preview
extern PreviewSavedDeck savedDeck;

// Start-up: the Preview window's handler and controls, the Songs and Import panes' preview
// actions, the option-click preview, end action 2 and the status thread's refresh.
void initPreview();

// Previews a library track (item null) or an import item's track (song = &item->song). With
// showTip, the option-click tip is shown the first time. A preview already running ends first
// (its deck given back). 0 when the preview plays, -1 after an alert or a failed start.
int previewTrack(Song* song, ImportItem* item, int showTip);
// Moves the preview to a deck (-1: gives the preview's deck back and stops the preview there).
void startPreviewOnDeck(int deck, Song* song);
// Ends the preview: restore 1 gives the deck back as it was (Done, the window closing, the end
// of the track); 0 keeps the track playing on the deck and hands it to the Channels pane.
void endPreview(int restore);
// Status thread: the position slider and time (at most every 300 ms; not while the user holds
// the mouse button, a jump is on its way or a control is being handled). The Now form has no
// time limit (tests).
void refreshPreview();
void refreshPreviewNow();

// The Preview window's events (control hits, arrow keys, closing). 0 handled.
int previewWindowEvent(const UiEvent& e);
