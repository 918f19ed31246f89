#pragma once
// The Channels pane: one row per deck with its overview strip, the track's tempo, artist and
// title, a state label, the remaining time and its bar, and the Play, Loop, Restart, Stop and
// Eject buttons; dragging a loaded track along its strip or onto another row; the drag quantum
// and loop length menus; the pane's keys; its block of the state file.
//
// Controls (main window): overview views 'user' 140 + d, track texts 'sttx' 140 + d, time
// displays 'sttx' 144 + d, state labels 'sttx' 148 + d, remaining bars 'prog' 140 + d, deck
// buttons 'bevl' 100 + 10 d + j (j: 0 Play, 1 Loop, 2 Restart, 3 Stop, 4 Eject), the drag
// quantum menu 'pmnu' 140 and the loop length menu 'pmnu' 141 (item n stands for 2^(n-1)
// beats), the follow check box 'ckbx' 140, the scroll bar 'scrl' 140, the zoom slider 'sldr'
// 140 and its text 'sttx' 152.
//
// Everything runs on the main thread or its cooperative threads.

#include <cstdint>

#include "platform/bytes.h"
#include "views/overviewdisplay.h"

struct Song;
struct UiEvent;

// Pane state.
extern OverviewViews channelsViews;   // the pane's view set (decks 0 ... 3)
extern int32_t selectedDeck;          // 0 none, else deck + 1 (the keys act on it)
extern uint8_t dragQuantum;           // 1, 2, 4 ... 128 beats: playing tracks move by multiples
extern uint8_t loopBeats;             // 1, 2, 4 ... 128 beats: the length of a loop from Loop
extern int32_t channelsPaneInFront;

// Bits of a deck's button pattern (a set bit enables the button).
enum DeckButtonBits : uint8_t { kDeckPlayBit = 16, kDeckLoopBit = 8, kDeckRestartBit = 4, kDeckStopBit = 2, kDeckEjectBit = 1 };
enum DeckButton : int { kDeckPlay = 0, kDeckLoop = 1, kDeckRestart = 2, kDeckStop = 3, kDeckEject = 4 };

// Start-up (interface building): the view set, menus 140 and 141, the help tags, every hook of
// the pane, and the first update of the four decks' controls.
void initChannelsPane();

// Puts a library track on a deck as Cued (0), placed on the next whole beat at or after the
// current beat when other decks hold tracks. Non-zero: the error of preparing its files (the
// track is then Missing and the user was told), or -1 when the deck holds a playing track or
// the track is on another deck.
int loadSongOnDeck(Song* song, int deck);
// Whether the pane keeps a deck for itself when another part (the preview) wants to play a
// track on it: the deck holds a playing track or is being dragged, or the track lies on another
// deck.
bool channelsRefusesDeck(int deck, const Song* song);
// The pane takes over a deck that another part started (a kept preview): its track text, buttons,
// strip and the other deck displays follow it from now on; its Stop ends it.
void channelsTakeOverDeck(int deck);
// Moves a deck's track so that its start lies at beat: a playing deck by multiples of the drag
// quantum; anchorBeat ends on a whole beat (up with roundUp, else to the nearest).
void setDeckStartBeat(int deck, double beat, int roundUp, int redraw);
// A click on deck button j.
void deckButtonAction(int deck, int j);
// The state label and the five buttons of a deck, applied when they changed.
void updateDeckControls(int deck);
// The pattern and label the deck's state calls for ("[empty]", "[stopped]", "[playing]",
// "[looping]").
uint8_t deckButtonPattern(int deck, const char** label);
// Periodic refresh of the remaining bars and time displays (Channels pane in front, at most
// every 200 ms); At: without the limit, at an explicit sample-clock time.
void updateChannelsPane();
void updateChannelsPaneAt(int32_t now);
// The drag that follows a mouse-down on a deck's track.
void doChannelDrag(int deck, int mouseH);
// Mouse downs in the pane and the pane's keys (0 handled).
int channelsMouseDown(const UiEvent& e);
int channelsKey(const UiEvent& e);
void setChannelsPaneInFront(int inFront);
// 'luat': every deck's track starts at beat 0, and so does playback.
void lineUpAllTracks();
// Menus 140 (drag quantum) and 141 (loop length) with the value chosen (1 ... 128).
void setChannelsMenu(int id, int value);

// ---------------------------------------------------------------------------------------------
// The pane's block of the state file, in this order: int32 overview zoom level, uint8 follow
// flag (version >= 6); uint8 dragQuantum, uint8 loopBeats (>= 9).

struct ChannelsPaneBlock {
    bool hasView = false, hasBeats = false;
    int32_t zoom = 0;
    uint8_t follow = 1, dragQuantum = 1, loopBeats = 1;
};
bool readChannelsPaneBlock(ByteReader& file, int32_t version, ChannelsPaneBlock& out);
// Takes the values (a zoom level outside the slider's range is brought inside it; a beat count
// that is no power of two up to 128 keeps the current one), re-initialises the overview views
// and sets the two menus.
void applyChannelsPaneBlock(const ChannelsPaneBlock& b);
void saveChannelsPaneState(ByteWriter& file);
// The defaults: zoom 0, follow on, quantum and loop length 1.
void resetChannelsPaneState();
