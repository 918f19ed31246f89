#pragma once
// The deck driver: starting, moving, stopping and restarting the four decks, loops, end actions,
// the deck time text and the periodic status refresh. Everything here runs on the main thread or
// one of its cooperative threads and may yield; requests reach the engine thread through the
// single-writer fields of EngineState and Deck (startRequest, stopRequest, phaseNudge ...), and
// every wait for its answer has a wall-clock limit.

#include <cstdint>
#include <string>

#include "engine/records.h"

// How long the main side waits for the engine thread.
constexpr double kStartWaitSeconds = 3.0;
constexpr double kStopWaitSeconds = 2.0;

// Owners of a deck's playback (Deck::endAction).
enum DeckEndAction : uint8_t {
    kEndActionNone = 0,
    kEndActionChannels = 1,      // the Channels pane's stop command for the deck
    kEndActionBPMPreview = 2,    // end the BPM pane's preview
    kEndActionCorrectBPM = 3,    // end the Correct-BPM preview
};

// Links to the parts that own what the deck driver reaches outside the engine. Each is
// installed by its owner at start-up; a hook left null is skipped (that part is not running,
// as in brevolta-tool and the engine tests).
struct DeckHooks {
    // End actions 1 ... 3 (index = endAction); index 0 is unused.
    void (*endAction[4])(int deck) = {};
    // Overview display: redraw a deck's label (a loop was removed), whether a deck shown in the
    // overview is playing (null: any deck playing), and setting its view position in beats.
    void (*redrawDeckLabel)(int deck) = nullptr;
    int (*overviewDeckPlaying)() = nullptr;
    void (*setOverviewViewBeat)(double beat) = nullptr;
    // BPM pane: refresh its display.
    void (*refreshBPMDisplay)() = nullptr;
    // Main window: the remaining-play-time, next-start and "Sync: %s" labels.
    void (*setStatusLabels)(const char* remaining, const char* nextStart, const char* sync) = nullptr;
    // Import queue: the file an import item's deck reads (its temporary decoded file when it has
    // one, else its source file). "" when it has none.
    std::string (*importItemAudioPath)(const ImportItem* item) = nullptr;
};
extern DeckHooks deckHooks;

// Start-up, before the audio layer: seeds the random generator, zeroes the decks and gives each
// its source buffers, zeroes engineState and sets its start values (130 BPM grid, loop length
// and drag quantum 1, the auto-sync options that default to on). Also links the track library
// to the decks (libraryHooks.deckSong / setDeckSong).
void initEngine();

// The track on a deck, and putting one there (the library's cue and eject). Ejecting (null)
// clears the deck's song, stopRequest, fileRef, anchorBeat and noPlayCount.
Song* deckSong(int deck);
void setDeckSong(int deck, Song* song);
// The second start-up step: blockFrames 512, sampleBytes 4, the ring (the audio layer is set up
// right after it by the start-up sequence).
void initEngineBuffers();

// Starts a cued deck: opens its file, starts its output slot, has the engine thread position
// and start it (waiting up to 3 s), marks the track Playing. 0, or -1 after an alert.
int startDeck(int deck, int endAction);
// Moves a deck by whole beats (a playing deck jumps at its next source refill).
void moveDeck(int deck, int beats);
// Stops production, closes the file, releases the resampler and slot, track Cued.
void stopDeck(int deck);
// Asks the engine to stop producing the deck (waiting up to 2 s); from then on the device no
// longer plays it.
void silenceDeck(int deck);
// The track restarts from its beginning on the next master beat.
void restartDeckOnBeat(int deck);
// Runs the owner's end action for the deck.
void runEndAction(int deck);
// Removes the deck's loop when it no longer lies inside the track.
void checkDeckLoop(int deck);
// Aligns the deck's phase with the master grid: the fractional beat (whole 0) or the whole
// offset from anchorBeat (whole 1), through phaseNudge.
void snapDeckPhase(int deck, int whole);

// Opens the deck's (or processor's) audio file when not yet open and resets its decoder.
// 0, or -1 (no track, file missing: the track's loadFailed is set).
int openDeckFile(Deck* deck);
void closeDeckFile(Deck* deck);

// The deck has a track whose state is Playing.
bool deckIsPlaying(int deck);
// Decks with a track whose state bit (1 << state) is in the mask; mask 0 counts all loaded decks.
int countDecks(int stateMask);
// Master beat at which the track's sample 0 plays, and its playable end.
double deckStartMasterBeat(const Deck* deck);
double deckEndMasterBeat(const Deck* deck);
// "-0:05", "3:20", "--:--" ... in a static buffer.
const char* deckTimeText(int deck);
// The same at an explicit sample-clock time, with the case it shows.
enum DeckTimeCase : int { kTimeNoTrack = 0, kTimeNotPlaying = 1, kTimeBeforeStart = 2, kTimeLeft = 3, kTimeEnded = 4 };
const char* deckTimeTextAt(int deck, int32_t now, int* timeCase = nullptr);
// Status thread work (at most once per 300 ms): play-time labels, BPM display, the one-hour
// end rule.
void refreshDeckStatus();
// The same without the 300 ms throttle, at an explicit sample-clock time (tests, tools).
void refreshDeckStatusAt(int32_t now);

// "%d:%02d" of |seconds|, with "-" when negative.
void formatDeckTime(char* out, size_t size, int32_t seconds);
