#pragma once
// The master beat clock: one time line (EngineState::sampleClock, frames at 44100 Hz, advanced by
// the master device callback) with a beat grid laid over it per ring half, and the conversions
// between samples, master beats, track beats and host time that the engine uses.
//
// Samples per beat = 2646000 / bpm. The grid changes only at half boundaries (updateMasterTempo
// on the engine thread), except rebaseSampleClock, which moves the whole time line.

#include <atomic>
#include <cstdint>

struct Song;
struct Deck;

constexpr double kSamplesPerMinute = 2646000.0;  // 44100 x 60
constexpr double kStartBPM = 130.0;

// Master tempo of one half.
struct TempoSegment {
    double bpm = 0;
    double samplesPerBeat = 0;  // 2646000 / bpm
    int32_t originSample = 0;   // sampleClock value of master beat 0 under this segment
};

// The form EngineState keeps per half: the engine thread writes the fill half's while the
// device callback and the main side read the play half's. Fields read and write like plain
// numbers (seg.bpm, seg.samplesPerBeat = x); load()/store() move the whole segment.
struct SharedTempoSegment {
    std::atomic<double> bpm{0};
    std::atomic<double> samplesPerBeat{0};
    std::atomic<int32_t> originSample{0};

    TempoSegment load() const
    {
        TempoSegment s;
        s.bpm = bpm.load(std::memory_order_relaxed);
        s.samplesPerBeat = samplesPerBeat.load(std::memory_order_relaxed);
        s.originSample = originSample.load(std::memory_order_relaxed);
        return s;
    }
    void store(const TempoSegment& s)
    {
        bpm.store(s.bpm, std::memory_order_relaxed);
        samplesPerBeat.store(s.samplesPerBeat, std::memory_order_relaxed);
        originSample.store(s.originSample, std::memory_order_relaxed);
    }
};

// A tempo map section (owned by the tempo-correction code): the tempo from sourceSample on, and
// the track beat at sourceSample. Nodes are in increasing sourceSample and beat order.
struct TempoNode {
    TempoNode* next = nullptr;
    double bpm = 0;
    int32_t sourceSample = 0;
    double beat = 0;
};

// The segment of the half being played / being prepared.
TempoSegment playSegment();
TempoSegment fillSegment();

// ---------------------------------------------------------------------------------------------
// Conversions (pure functions of their arguments and the engine state named)

// (sample - originSample) / samplesPerBeat.
double masterBeatOf(const TempoSegment& seg, double sample);
double masterBeatNow(double sample);  // with the play-half segment
// Integer part of (beat x samplesPerBeat + originSample).
int32_t masterSampleOf(const TempoSegment& seg, double beat);
int32_t masterSampleNow(double beat);

// 2646000 / bpm, or the play segment's samplesPerBeat for a track without tempo (noBPM).
double trackSamplesPerBeat(const Song* song);
// (sample - firstBeatSamp) / trackSamplesPerBeat.
double trackBeatOf(const Song* song, double sample);
// Integer part of (beat x trackSamplesPerBeat + firstBeatSamp).
int32_t trackSampleOf(const Song* song, double beat);

// As trackBeatOf / trackSampleOf, through the deck's tempo map when it has one.
double deckTrackBeatOf(const Deck* deck, double sample);
int32_t deckTrackSampleOf(const Deck* deck, double beat);

// Position of the sample being heard now: lastCycleClock + blockFrames + (now - lastCycleTime)
// x 44100, truncated. Before the first master cycle (lastCycleTime 0) it is sampleClock.
int32_t sampleClockNow();
// The same from an explicit host time in ns (tests, and callers that already read the clock).
int32_t sampleClockAt(uint64_t hostTimeNs);
// Host time (ns) at which a sample is heard: lastCycleTime + (sample - lastCycleClock -
// blockFrames) / 44100 s. Before the first master cycle: now + (sample - sampleClock) / 44100 s.
uint64_t hostTimeOfSample(int32_t sample);
// sampleClock at the first frame of a half: the play half started playBlock blocks ago, the
// other starts when the play half ends.
int32_t fillStartOf(int half);

// ---------------------------------------------------------------------------------------------
// Commands (main thread)

void setMasterBPM(double bpm);
// base = targetBPM (the play segment's bpm when targetBPM is 0) + delta.
void nudgeMasterBPM(double delta);
// Ramp from the play segment's tempo to target in `seconds`, one step per half.
void startTempoRamp(double target, double seconds);
// Moves the time line: both origins = origin, sampleClock = newClock.
void rebaseSampleClock(int32_t origin, int32_t newClock);

// Sets both segments to `bpm` with origin 0 and targetBPM = bpm (engine start).
void initMasterClock(double bpm = kStartBPM);

// ---------------------------------------------------------------------------------------------
// Per-half update (engine thread, right after it switched fillHalf and before it renders the
// half): the fill half's segment from the play half's, tempo commands, ramps and the auto-sync
// follower, and the drift check of every producing deck.
void updateMasterTempo();

// Auto-sync hooks, installed at engine start-up by the tap-tempo / auto-sync code (initAutoSync).
//   autoSyncReset: resets auto-sync (syncMode 0, taps cleared, ramp off).
//   autoSyncFollow: computes the new tempo while the follower is active (the half's snapshot of
//   syncNextBeat, nextBeat, is not 0); may shift beat (B) and set deck nudges. Receives the old
//   tempo.
extern void (*autoSyncReset)();
extern double (*autoSyncFollow)(double& beat, double oldBPM, int32_t nextBeat);
