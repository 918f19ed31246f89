// The deck driver: deck operations of the interface, end actions, loops and the status refresh.

#include "engine/deck.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "app/fatal.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/autosync.h"
#include "engine/clock.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "library/songs.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "settings/alerts.h"

// Runs the decks from the interface side: opens files, starts and stops playing, moves and loops
// in beats, and works out the times on display. It talks to the engine thread through shared
// fields: a request is posted in startRequest or stopRequest and waitForEngine watches, with a
// time limit, for the answer. startDeck prepares file, audio slots and resampler before it posts;
// stopDeck ends production before it takes them away. A deck's anchorBeat ties track to master
// grid, as master beat = track beat + anchorBeat, and the moves, restarts and time displays rest
// on it. Hooks in deckHooks reach the interface.
DeckHooks deckHooks;

static const char* const kPlayErrorTitle = "Couldn't play track";

// An index out of range gives null, which the operations below treat as nothing to do.
static Deck* deckAt(int deck) { return (deck >= 0 && deck < kDeckCount) ? &deckRecords[deck] : nullptr; }

// Waits, letting the other cooperative threads run, until done() holds or `seconds` have
// passed by the wall clock. True when done() held.
template <typename Done>
static bool waitForEngine(Done done, double seconds)
{
    double start = nowNanoseconds();
    while (!done()) {
        // Asks once more at the limit, so an answer that came during the last sleep still counts.
        if (nowNanoseconds() - start >= seconds * 1e9) return done();
        // Other fibers run here, so deck and engine state may have changed by the time a wait
        // returns.
        fiberYield();
        sleepMilliseconds(1);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Start-up

void initEngine()
{
    std::srand(unsigned(std::time(nullptr)));
    // Run again (tools, tests), the buffers of the last run are reused rather than lost.
    for (int i = 0; i < kDeckCount; ++i) {
        Deck* d = &deckRecords[i];
        // 0 in fileRef means no open file, hence the test for greater than 0.
        if (d->fileRef > 0) ::close(d->fileRef);
        if (d->decoder) releaseDecoderStream(d);
        freeResampler(d);
        // The pointers are put aside because clearDeck wipes the record; without this the old
        // buffers would be lost on a second run.
        int16_t* pcm = d->pcmBuf;
        uint8_t* mp3 = d->mp3Buf;
        clearDeck(d);
        d->pcmBuf = pcm ? pcm : static_cast<int16_t*>(myalloc(kPcmBufBytes));
        d->mp3Buf = mp3 ? mp3 : static_cast<uint8_t*>(myalloc(kMp3BufBytes));
        std::memset(d->pcmBuf, 0, kPcmBufBytes);
        std::memset(d->mp3Buf, 0, kMp3BufBytes);
    }
    // The same rescue for the ring halves around resetEngineState. On a first run they are null
    // and initEngineBuffers allocates them later.
    int16_t* ring[2] = {engineState.ring[0], engineState.ring[1]};
    resetEngineState();
    for (int h = 0; h < 2; ++h) {
        if (!ring[h]) continue;
        std::memset(ring[h], 0, kRingHalfBytes);
        engineState.ring[h] = ring[h];
    }
    engineState.mainThread = fiberCurrent();
    // This and the defaults below have to follow resetEngineState, which would wipe them.
    initMasterClock(kStartBPM);
    engineState.decks = deckRecords;
    engineState.loopLengthBeats = 1;
    engineState.dragQuantum = 1;
    // Auto-sync options that default to on.
    engineState.followTempo = 1;
    engineState.autoSync = 1;
    engineState.lockAfterLearning = 1;
    // Tap tempo and auto-sync: the tap list cleared, the master clock's sync hooks and the tap keys.
    initAutoSync();
    libraryHooks.deckSong = deckSong;
    libraryHooks.setDeckSong = setDeckSong;
}

Song* deckSong(int deck)
{
    Deck* d = deckAt(deck);
    return d ? d->song.load() : nullptr;
}

void setDeckSong(int deck, Song* song)
{
    Deck* d = deckAt(deck);
    if (!d) return;
    d->song = song;
    if (!song) {
        // The file is only forgotten here, not closed. A deck has to be stopped while its song is
        // still set, because closeDeckFile does nothing without one.
        d->stopRequest = 0;
        d->fileRef = 0;
        d->anchorBeat = 0;
        d->noPlayCount = 0;
    }
}

void initEngineBuffers()
{
    engineState.blockFrames = kBlockFrames;
    engineState.sampleBytes = 4;
    allocateRing();
}

// ---------------------------------------------------------------------------------------------
// Files

int openDeckFile(Deck* d)
{
    Song* s = d->song;
    if (!s) return -1;
    // A file that is already open is kept, and only the decoder stream is set back.
    if (d->fileRef == 0) {
        std::string path;
        // An item being imported gets its path from the hook alone; without the hook the path
        // stays empty and opening fails.
        if (d->importItem) {
            if (deckHooks.importItemAudioPath) path = deckHooks.importItemAudioPath(d->importItem);
        } else if (const FileSpec* spec = songFileSpec(s)) {
            if (specToPath(*spec, path) != 0) path.clear();
        }
        int fd = path.empty() ? -1 : openAudioFile(path);
        // Descriptor 0 is refused as well, since fileRef uses 0 for no file.
        if (fd <= 0) {
            s->loadFailed = 1;
            return -1;
        }
        // Skips what precedes the audio plus the part cut from its start: an audioStart of 4096
        // with delStartBytes 1000 seeks to 5096. The cast comes first so that the sum is formed in
        // off_t.
        if (::lseek(fd, off_t(s->audioStart) + s->delStartBytes, SEEK_SET) < 0) {
            ::close(fd);
            s->loadFailed = 1;
            return -1;
        }
        // Stored only after the seek worked, so a failed open leaves fileRef at 0 and the next
        // call tries again from the beginning.
        d->fileRef = fd;
    }
    resetDecoderStream(d);
    return 0;
}

void closeDeckFile(Deck* d)
{
    // A second call finds fileRef at 0 and does nothing, so the handle is not closed twice.
    if (d->song && d->fileRef) {
        ::close(d->fileRef);
        d->fileRef = 0;
        releaseDecoderStream(d);
    }
}

// ---------------------------------------------------------------------------------------------
// Start and stop

int startDeck(int deck, int endAction)
{
    Deck* d = deckAt(deck);
    if (!d || !d->song) return -1;
    Song* s = d->song;

    if (openDeckFile(d) != 0) {
        doAlert(kPlayErrorTitle, s->state == kSongMissing
                                     ? "This track could not be played because its associated audio file is missing."
                                     : "An unknown error occurred while trying to play this track.");
        return -1;
    }

    d->startPending = 1;
    // On failure the file opened above is closed again, and no alert is shown from here.
    if (updateAudioSlots(1) != 0) {
        closeDeckFile(d);
        return -1;
    }

    // Must be done before the request is posted, because the engine thread may serve it at once.
    initResampler(d);

    // Holds the deck number plus 1, as 0 means no request: deck 2 posts 3. One slot serves all
    // decks, and the engine sets it back to 0 when it has taken the request.
    engineState.startRequest = int16_t(deck + 1);
    if (!waitForEngine([] { return engineState.startRequest.load() == 0; }, kStartWaitSeconds)) {
        // Withdrawn before stopDeck, which would otherwise find the request pending and wait the
        // whole start time again.
        engineState.startRequest = 0;
        stopDeck(deck);
        doAlert(kPlayErrorTitle,
                "An error occurred while trying to play on this deck. You may need to re-initialize this "
                "deck's audio device, or switch to a different device using the Audio Settings window.");
        return -1;
    }

    // The song counts as playing only from here on, once the engine has confirmed the start; the
    // failed paths above do not mark it as played.
    if (s->state != kSongPlaying) setSongState(s, kSongPlaying, 1);
    d->endAction = uint8_t(endAction);
    if (!d->noPlayCount) s->played = 1;
    return 0;
}

// Stops production (up to the 2 s limit). The ring stays the engine thread's: the device plays
// only producing decks, the engine clears a stopped deck's region in every half it prepares,
// and a start clears what is left of the last run in the half it enters.
static void stopProducing(Deck* d)
{
    d->stopRequest = 1;
    // After a timeout the flag is cleared here, so the callers go on in either case.
    if (!waitForEngine([d] { return d->producing.load() == 0; }, kStopWaitSeconds)) d->producing = 0;
}

void silenceDeck(int deck)
{
    if (Deck* d = deckAt(deck)) stopProducing(d);
}

void stopDeck(int deck)
{
    Deck* d = deckAt(deck);
    if (!d) return;
    // A start the engine has not served yet (a move that restarts the deck) must not be served
    // once the deck's buffers are gone: it is waited for as long as a start may take, then
    // dropped.
    if (engineState.startRequest.load() == deck + 1) {
        waitForEngine([deck] { return engineState.startRequest.load() != deck + 1; }, kStartWaitSeconds);
        int16_t pending = int16_t(deck + 1);
        // A compare-exchange and not a plain store: if another deck posted its start during the
        // wait, that request stays in place.
        engineState.startRequest.compare_exchange_strong(pending, int16_t(0));
    }
    // Production has to end before the file is closed and the resampler freed, because the engine
    // thread uses them while the deck produces.
    silenceDeck(deck);
    closeDeckFile(d);
    freeResampler(d);
    updateAudioSlots(0);
    d->endStatus = 0;
    d->endSample = 0;
    if (d->song && d->song->state != kSongCued) setSongState(d->song, kSongCued, 1);
    d->endAction = 0;
}

// ---------------------------------------------------------------------------------------------
// Moving, restarting, loops

void moveDeck(int deck, int beats)
{
    Deck* d = deckAt(deck);
    if (!d || !d->song) return;
    Song* s = d->song;
    bool producing = d->producing.load() != 0;
    // A deck that is not producing has no source position, so its beat comes from the grid: master
    // beat 100 with anchorBeat 64 is track beat 36.
    double cur = producing ? deckSourceBeat(d) : masterBeatNow(sampleClockNow()) - d->anchorBeat.load();
    int32_t target = trackSampleOf(s, double(float(cur) + float(beats)));

    if (target > playableSamples(s)) {
        // Refuses the move: neither the position nor the loop changes, and endStatus records why.
        d->endStatus = kEndMovePastEnd;
        return;
    }
    // A running deck can jump only to a place inside the track. A target before the first sample
    // needs a pause, which the restart below gives by waiting for the deck's place on the grid.
    if (target >= 0 && producing && d->rawPos != 0) {
        d->phaseNudge = float(beats);  // the jump happens at the next source refill
    } else {
        d->endStatus = 0;
        if (producing) stopProducing(d);
        engineState.startRequest = int16_t(deck + 1);  // restarts from anchorBeat; no wait
    }

    if (d->loopBeats.load() != 0) {
        // The loop travels with the deck; if it no longer fits into the track there, checkDeckLoop
        // drops it.
        d->loopStart += beats;
        checkDeckLoop(deck);
    }
}

void restartDeckOnBeat(int deck)
{
    Deck* d = deckAt(deck);
    if (!d || !d->song) return;
    bool anyPlaying = deckHooks.overviewDeckPlaying ? deckHooks.overviewDeckPlaying() != 0
                                                   : countDecks(1 << kSongPlaying) > 0;
    if (!anyPlaying) {
        // With nothing playing there is no beat to join, so only the view moves and anchorBeat
        // stays.
        if (deckHooks.setOverviewViewBeat) deckHooks.setOverviewViewBeat(std::floor(deckStartMasterBeat(d)));
        return;
    }
    double b = masterBeatNow(sampleClockNow()) - deckStartMasterBeat(d);
    // The smallest whole number above b, which puts the start on the next beat still to come and
    // keeps the deck's phase. Started 3.4 beats ago gives k = 4, a start 0.6 beats ahead; exactly
    // 3.0 also gives 4, a full beat ahead; a start 2.5 beats away gives -2 and is drawn in to 0.5.
    int k = int(std::floor(b)) + 1;
    d->anchorBeat += k;  // in place before the engine serves the restart the move asks for
    if (deckIsPlaying(deck)) moveDeck(deck, -k);
}

void runEndAction(int deck)
{
    Deck* d = deckAt(deck);
    if (!d) return;
    int a = d->endAction;
    // An endAction of 0, as stopDeck leaves it, or a hook that is not installed means that nothing
    // happens.
    if (a >= 1 && a <= 3 && deckHooks.endAction[a]) deckHooks.endAction[a](deck);
}

void checkDeckLoop(int deck)
{
    Deck* d = deckAt(deck);
    if (!d || d->loopBeats.load() == 0) return;
    Song* s = d->song;
    double start = d->loopStart.load();
    // The whole loop must lie between the first sample and the last playable one, ends included.
    // The lower limit can be below 0: with the first beat at sample 22050 and 120 BPM, sample 0 is
    // beat -1.
    bool fits = s && start >= trackBeatOf(s, 0) && start + d->loopBeats.load() <= trackBeatOf(s, playableSamples(s));
    if (!fits) {
        // A jump not yet carried out is dropped along with the loop.
        d->phaseNudge = 0.0f;
        d->loopBeats = 0;
        d->loopStart = 0;
        if (deckHooks.redrawDeckLabel) deckHooks.redrawDeckLabel(deck);
    }
}

void snapDeckPhase(int deck, int whole)
{
    Deck* d = deckAt(deck);
    if (!d || !d->song) return;
    // How far the grid is ahead of the track, measured at the half being filled because the nudge
    // takes effect there and not in what is heard now.
    double diff = masterBeatNow(engineState.fillStartSample.load()) - trackBeatOf(d->song, d->sourcePos.load());
    // With whole set, the deck goes back to exactly the place anchorBeat gives it. Otherwise only
    // the fraction counts, always forward and below one beat: 12.25 gives 0.25 and -0.25 gives
    // 0.75.
    d->phaseNudge = float(whole ? diff - d->anchorBeat.load() : diff - std::floor(diff));
}

// ---------------------------------------------------------------------------------------------
// Queries

bool deckIsPlaying(int deck)
{
    Deck* d = deckAt(deck);
    // Goes by the song's state, which startDeck and stopDeck set, and not by whether the engine is
    // producing at this moment.
    return d && d->song && d->song->state == kSongPlaying;
}

int countDecks(int stateMask)
{
    int n = 0;
    for (int i = 0; i < kDeckCount; ++i) {
        const Song* s = deckRecords[i].song;
        // Each bit of the mask stands for one state, as in 1 << kSongPlaying; a mask of 0 counts
        // every deck with a song.
        if (s && (stateMask == 0 || (stateMask & (1 << s->state)))) ++n;
    }
    return n;
}

// The deck must have a song. With anchorBeat 64, the first beat at sample 22050 and 120 BPM,
// sample 0 lies one beat earlier, on master beat 63.
double deckStartMasterBeat(const Deck* d)
{
    const Song* s = d->song;
    return d->anchorBeat.load() + (0.0 - s->firstBeatSamp) / trackSamplesPerBeat(s);
}

double deckEndMasterBeat(const Deck* d)
{
    Song* s = d->song;
    return d->anchorBeat.load() + (double(playableSamples(s)) - s->firstBeatSamp) / trackSamplesPerBeat(s);
}

void formatDeckTime(char* out, size_t size, int32_t seconds)
{
    // The sign is taken off first, since division and remainder would both carry it: -75 gives
    // "-1:15", and -5 keeps its minus as "-0:05".
    int32_t a = seconds < 0 ? -seconds : seconds;
    std::snprintf(out, size, "%s%d:%02d", seconds < 0 ? "-" : "", int(a / 60), int(a % 60));
}

const char* deckTimeText(int deck) { return deckTimeTextAt(deck, sampleClockNow()); }

// The text is in a static buffer that the next call overwrites, so it must be used or copied
// before then. timeCase may be null.
const char* deckTimeTextAt(int deck, int32_t now, int* timeCase)
{
    static char text[32];
    int unused;
    int& c = timeCase ? *timeCase : unused;
    Deck* d = deckAt(deck);
    c = kTimeNoTrack;
    if (!d || !d->song) return "--:--";
    TempoSegment seg = playSegment();
    // Start and end go through the master grid, so the times are those at the current master
    // tempo: 240 track beats at 120 BPM take 120 s, whatever the track's own tempo.
    int32_t start = masterSampleOf(seg, deckStartMasterBeat(d));
    int32_t end = masterSampleOf(seg, deckEndMasterBeat(d));
    int32_t seconds;
    if (d->song->state == kSongPlaying) {
        if (now >= end) {
            c = kTimeEnded;
            return "--:--";
        }
        c = now < start ? kTimeBeforeStart : kTimeLeft;
        // Negative while the start is still ahead: 88200 frames before it gives -2 and shows
        // "-0:02".
        seconds = now < start ? (now - start) / 44100 : (end - now) / 44100;
    } else {
        c = kTimeNotPlaying;
        seconds = (end - start) / 44100;
    }
    formatDeckTime(text, sizeof text, seconds);
    return text;
}

// "%d:%02d" of a span in frames, or "--:--" below one second.
static void spanText(char* out, size_t size, int64_t frames)
{
    if (frames < 44100) {
        std::snprintf(out, size, "--:--");
        return;
    }
    formatDeckTime(out, size, int32_t(frames / 44100));
}

void refreshDeckStatusAt(int32_t now)
{
    TempoSegment seg = playSegment();
    int32_t start[kDeckCount] = {}, end[kDeckCount] = {};
    // Covers every loaded deck, playing or not. With no deck loaded it stays 0, the start of the
    // time line.
    int64_t latestEnd = 0;
    for (int i = 0; i < kDeckCount; ++i) {
        Deck* d = &deckRecords[i];
        if (!d->song) continue;
        start[i] = masterSampleOf(seg, deckStartMasterBeat(d));
        end[i] = masterSampleOf(seg, deckEndMasterBeat(d));
        if (end[i] > latestEnd) latestEnd = end[i];
    }
    int64_t until = now;
    int64_t nextStart = 0;
    // One pass can miss a link, as decks are visited by index and not by time. If deck 1 plays
    // until 100 s and deck 0 from 90 s to 200 s, the first pass reaches 100 and only the second
    // gets to 200.
    for (int pass = 0; pass < 4; ++pass) {  // chains of overlapping decks extend the play time
        for (int i = 0; i < kDeckCount; ++i) {
            Deck* d = &deckRecords[i];
            if (!d->song || d->song->state != kSongPlaying || d->noPlayCount) continue;
            if (start[i] <= until && until < end[i]) until = end[i];
            // Here 0 means that no start has been found yet; the display then shows dashes.
            if (start[i] > now && (nextStart == 0 || start[i] < nextStart)) nextStart = start[i];
        }
    }

    if (deckHooks.refreshBPMDisplay) deckHooks.refreshBPMDisplay();

    if (deckHooks.setStatusLabels) {
        char remaining[32], next[32];
        spanText(remaining, sizeof remaining, until - now);
        if (nextStart == 0) std::snprintf(next, sizeof next, "--:--");
        else spanText(next, sizeof next, nextStart - now);
        char sync[32];
        // Only following (mode 4) counts as on; tapping and listening still show "Off".
        std::snprintf(sync, sizeof sync, "Sync: %s", engineState.syncMode.load() == 4 ? "On" : "Off");
        deckHooks.setStatusLabels(remaining, next, sync);
    }

    // An hour after the last loaded track ended, playing decks get their end action.
    if ((int64_t(now) - latestEnd) / 44100 > 3599) {
        for (int i = 0; i < kDeckCount; ++i)
            if (deckIsPlaying(i)) runEndAction(i);
    }
}

void refreshDeckStatus()
{
    static double last = 0;
    // The limit is here and not in refreshDeckStatusAt, which does its full work on each call.
    if (throttle(&last, 300)) return;
    refreshDeckStatusAt(sampleClockNow());
}
