#pragma once
// The program's threads besides the main one: the cooperative threads that share the main
// thread (import worker, library check, overview, status), the engine thread that renders the
// decks and the click track into the ring a half ahead of the device, and the power thread that
// stops the devices before the system sleeps and rebuilds them after it wakes.

#include <cstdint>

#include "engine/records.h"
#include "platform/fibers.h"

// ---------------------------------------------------------------------------------------------
// Cooperative threads

constexpr int kCoopThreadCount = 4;
// The bodies in launch order: import worker, library thread, overview thread, status thread.
// The import queue and the overview display install theirs before launch; an entry still
// null when launchCoopThreads runs is not started (its id stays kNoFiber).
extern void (*coopThreadEntries[kCoopThreadCount])();
extern FiberID* coopThreadIDs;  // kCoopThreadCount ids once launched

// How the overview display reports its state to the scheduler (2 = scrolling); installed by
// the overview display, null = never scrolling.
extern int (*overviewDisplayState)();

void launchCoopThreads();
void stopCoopThreads();
FiberID coopScheduler(const FiberSchedulerInfo& info);

// Periodic housekeeping of the other parts, run by the status thread in this order; each is
// installed by its owner, a null entry is skipped. refreshDeckStatus runs between the main
// window update and the BPM pane's tap update.
struct StatusHooks {
    void (*updateMainWindow)() = nullptr;
    void (*updateBPMTaps)() = nullptr;
    void (*updateOverview)() = nullptr;
    void (*updateAlbumInfo)() = nullptr;
    void (*updateRecordWindow)() = nullptr;
    void (*updatePreview)() = nullptr;          // the Preview window's position
    int (*frontPane)() = nullptr;               // 1 Songs ... 5 Import, 0 none
    void (*refreshPane[6])() = {};              // indexed by pane number
};
extern StatusHooks statusHooks;

// The status thread's body (never returns) and one pass of it without the yield.
void statusThread();
void statusPass();

// ---------------------------------------------------------------------------------------------
// Engine thread

// pthread entry; the argument is the EngineState.
void* engineMain(void* engine);
void serviceStartRequest(EngineState* engine, int fillAgain);
void fillDeck(EngineState* engine, int deck, int startMode);
void renderClick(EngineState* engine);
bool behindSchedule(EngineState* engine, int deck);
// Blocks late of the engine: playBlock, + 40 when the device already plays the half last filled.
int engineLateBlocks(EngineState* engine);

// MIDI clock output per prepared half; installed by the MIDI clock, null = off.
extern void (*engineSendMIDIClock)();

// Round-robin scheduling at priority p for the calling thread (0 or the error), and its
// current priority (-1 on error).
int setThreadPriority(int p);
int getThreadPriority();

// ---------------------------------------------------------------------------------------------
// Click track

constexpr const char* kClickFileName = "click.raw";
constexpr int kSynthClickFrames = 2500;
// Whether "click.raw" is used (1 until it fails to load), and the click's length in frames.
extern int clickFromFile;
extern int32_t clickFrames;
// Forgets a loaded click; the next renderClick loads "click.raw" from `folder` ("" = the
// resources folder). Main thread, before the engine thread runs (launchMPThreads calls it).
void resetClick(const char* folder = "");

// ---------------------------------------------------------------------------------------------
// Preemptive threads (start-up and shutdown)

// Creates the engine thread, then the power thread (failures fatal, launchMPThreads).
void launchMPThreads();
// Raises quitEngine and waits for the engine thread to end.
void stopEngineThread();
// Stops the power thread's notification loop and waits for it.
void stopPowerThread();

// Power thread body; sleep and wake handlers (also used directly by tests).
void* powerMain(void*);
void systemWillSleep();
void systemDidWake();
