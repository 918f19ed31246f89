#pragma once
// The Correct BPM window: fixing a track's tempo and beat grid by ear. The track is put on a
// borrowed deck and played with the click track; the user sets the first and the last beat,
// types a tempo, places tempo changes, or cuts the start and the end. OK hands the result to
// the caller's completion; a track with tempo changes is resampled to one constant tempo, and
// for a library track the resampled audio replaces its file (encoded to MP3 when it was one).
//
// The window works on a copy: the caller passes an ImportItem (the Songs pane its work item
// for a library track, itemID below 0; the Import pane a queue item), and everything is put
// back from a full copy taken at the opening when the user cancels or anything fails.
//
// Controls (IDs 200 ... 299): texts 'sttx' 200 artist (or the file name), 201 album, 202
// title, 203 "Length: %d:%02d", 204 the zoom text, 205 a hint; the tempo 'edtx' 206; the
// overview 'user' 200 with its scroll bar 'scrl' 200, zoom slider 'sldr' 200 and follow check
// box 'ckbx' 203; Play and Stop 'bevl' 200 and 202, the Mark button 'bevl' 204 with its popup
// 'pmnu' 203; the deck popup 'pmnu' 200 ("deck %d"), the beat popup 'pmnu' 201 ('fbcb', 'fbgo',
// 'fbsf', 'fbsl'), the delete popup 'pmnu' 202 ('fbds', 'fbde', 'fbdu'), the tempo-change popup
// 'pmnu' 204 ('fbca', 'fbmn', 'fbmp', 'fbrs'); check boxes 200 beat grid, 201 analysis peaks,
// 202 snapping to them (only while 201 is on), 204 click track; buttons 'butn' 200 OK, 202
// Revert, any other Cancel.
//
// Main thread; resampling and encoding run inside it with a progress alert, yielding to the
// cooperative threads.

#include <cstdint>

#include "engine/clock.h"

struct ImportItem;
struct Song;
struct Deck;

using FixBPMCompletion = void (*)(ImportItem* item, int accepted);

// Opens the window for an analysed item. 0, or -1 after one of the two refusals (a deck is
// playing; no audio device) or when the window is already open.
int openFixBPM(ImportItem* item, FixBPMCompletion completion);
// Ends it: accept 1 (OK), 0 (Cancel, closing the window).
void closeFixBPM(int accept);
// Resamples the track through its tempo changes to one constant tempo into a new temporary
// WAV file, which the item then reads. 0, or -1 (cancelled or failed: nothing changed).
int resampleFixBPMSong();
// The delete popup's commands 'fbds', 'fbde', 'fbdu' (none while the deck plays).
void handleFixBPMDeleteMenu(uint32_t command);
// The beat popup's, the tempo-change popup's and the mark items' commands (0 handled, -1 not
// one of them or not enabled now).
int handleFixBPMCommand(uint32_t command);
// Sets the track's tempo (0: none, shown as 130 with noBPM), the master tempo, the overview
// scale and the tempo field.
void setFixTempo(Song* song, double bpm);

// Play / stop of the borrowed deck from the current position (the space bar, 'bevl' 200 / 202).
int startFixBPMDeck();
void stopFixBPMDeck();
// Mark popup item (1 first beat, 2 last beat, 3 fine shift, 4 tempo change) and the Mark button.
void setFixMarkItem(int item);
void fixMarkButton();
// The display position (a track beat) and the track sample under it.
void setFixPosition(double beat);
int32_t fixCurrentPos();

// Window state, for the interface code and the tests.
bool fixBPMOpen();
ImportItem* fixBPMItem();
int fixBPMDeck();
int32_t fixFirstBeatSample();
int32_t fixLastBeatSample();
int fixBPMResampled();
const TempoNode* fixTempoNodes();
// Adds a tempo change at a track sample that lies on the given whole track beat (the mark
// item 4 at that position). 0, or -1 (both beats must be set, and the place must lie inside a
// section, between its start and the next one, on a later beat; the deck must be stopped, as
// the engine reads the map while it plays).
int addFixTempoNode(int32_t sample, double beat);
// Whether a command of the popups is enabled now.
bool fixBPMCommandEnabled(uint32_t command);

// Installs the Songs pane's and the Import pane's hooks and the borrowed deck's end action
// (start-up, from the interface set-up).
void initFixBPM();
