// The master beat clock: per-half tempo segments, beat/sample conversions and the per-half
// tempo update with its drift check.

#include "engine/clock.h"

#include <cmath>

#include "engine/records.h"
#include "library/song.h"
#include "platform/clock.h"

// Null until something installs it; the code here tests autoSyncReset before each call.
void (*autoSyncReset)() = nullptr;
double (*autoSyncFollow)(double& beat, double oldBPM, int32_t nextBeat) = nullptr;

// The half index is masked to 0 or 1, and the segment comes back by value, so a caller that needs
// several conversions on one grid should keep one copy instead of calling this again.
TempoSegment playSegment() { return engineState.segment[engineState.playHalf.load(std::memory_order_acquire) & 1].load(); }
TempoSegment fillSegment() { return engineState.segment[engineState.fillHalf.load(std::memory_order_acquire) & 1].load(); }

// With origin 1000 and 20000 samples per beat, sample 51000 is beat 2.5; samples before the origin
// give negative beats.
double masterBeatOf(const TempoSegment& seg, double sample) { return (sample - seg.originSample) / seg.samplesPerBeat; }
double masterBeatNow(double sample) { return masterBeatOf(playSegment(), sample); }

int32_t masterSampleOf(const TempoSegment& seg, double beat)
{
    // The cast drops the fraction, so converting a beat to a sample and back can come out slightly
    // below that beat. Code that needs an exact boundary has to compare samples, as
    // firstBeatAtOrAfter does.
    return static_cast<int32_t>(beat * seg.samplesPerBeat + seg.originSample);
}
int32_t masterSampleNow(double beat) { return masterSampleOf(playSegment(), beat); }

double trackSamplesPerBeat(const Song* song)
{
    // A track without a tempo borrows the playing half's, so its beat positions shift whenever the
    // master tempo changes.
    if (song->noBPM) return playSegment().samplesPerBeat;
    return kSamplesPerMinute / song->bpm;
}

double trackBeatOf(const Song* song, double sample) { return (sample - song->firstBeatSamp) / trackSamplesPerBeat(song); }

int32_t trackSampleOf(const Song* song, double beat)
{
    return static_cast<int32_t>(beat * trackSamplesPerBeat(song) + song->firstBeatSamp);
}

// The node whose range holds a source sample: the last with sourceSample <= sample, else the first.
static const TempoNode* nodeForSample(const TempoNode* n, double sample)
{
    // Starting from the first node lets positions ahead of it extrapolate backwards at its tempo.
    // The result is null only for an empty list, which the callers rule out first.
    const TempoNode* found = n;
    for (; n; n = n->next)
        if (n->sourceSample <= sample) found = n;
    return found;
}
static const TempoNode* nodeForBeat(const TempoNode* n, double beat)
{
    const TempoNode* found = n;
    for (; n; n = n->next)
        if (n->beat <= beat) found = n;
    return found;
}

double deckTrackBeatOf(const Deck* deck, double sample)
{
    if (!deck->tempoNodes) return trackBeatOf(deck->song, sample);
    const TempoNode* n = nodeForSample(deck->tempoNodes, sample);
    // A node at beat 8 and sample 100000 with 20000 samples per beat puts sample 130000 at beat
    // 9.5.
    return n->beat + (sample - n->sourceSample) / (kSamplesPerMinute / n->bpm);
}

int32_t deckTrackSampleOf(const Deck* deck, double beat)
{
    if (!deck->tempoNodes) return trackSampleOf(deck->song, beat);
    // Chosen by beat here and by sample in deckTrackBeatOf, so the two undo each other only while
    // both values rise along the list.
    const TempoNode* n = nodeForBeat(deck->tempoNodes, beat);
    return static_cast<int32_t>((beat - n->beat) * (kSamplesPerMinute / n->bpm) + n->sourceSample);
}

int32_t sampleClockAt(uint64_t hostTimeNs)
{
    const EngineState& es = engineState;
    uint64_t last = es.lastCycleTime.load(std::memory_order_relaxed);
    // Before the first cycle there is no time to count from: the clock stands where it is.
    if (last == 0) return es.sampleClock.load(std::memory_order_relaxed);
    int32_t clock = es.lastCycleClock.load(std::memory_order_relaxed);
    // The times are unsigned, so the smaller is always subtracted from the larger and the sign is
    // applied afterwards.
    double seconds = hostTimeNs >= last ? double(hostTimeNs - last) * 1e-9 : -double(last - hostTimeNs) * 1e-9;
    // The last cycle's host time belongs to the end of its block: at exactly that time the result
    // is lastCycleClock plus one block. hostTimeOfSample subtracts the same block.
    return static_cast<int32_t>(double(clock) + es.blockFrames + seconds * kSampleRate);
}

int32_t sampleClockNow() { return sampleClockAt(hostTimeNanos()); }

uint64_t hostTimeOfSample(int32_t sample)
{
    const EngineState& es = engineState;
    uint64_t last = es.lastCycleTime.load(std::memory_order_relaxed);
    int64_t frames = int64_t(sample) - es.lastCycleClock.load(std::memory_order_relaxed) - es.blockFrames;
    // Before the first cycle the clock stands still and its current value is heard now.
    if (last == 0) {
        last = hostTimeNanos();
        frames = int64_t(sample) - es.sampleClock.load(std::memory_order_relaxed);
    }
    double ns = double(frames < 0 ? -frames : frames) / kSampleRate * 1e9;
    uint64_t d = static_cast<uint64_t>(ns);
    if (frames >= 0) return last + d;
    // A sample further back than host time zero clamps to 0 instead of wrapping to a huge time.
    return d > last ? 0 : last - d;
}

int32_t fillStartOf(int half)
{
    const EngineState& es = engineState;
    int32_t clock = es.sampleClock.load(std::memory_order_relaxed);
    int32_t block = es.playBlock.load(std::memory_order_relaxed);
    // playBlock counts blocks into the playing half: with 512-frame blocks, clock 10240 and
    // playBlock 3, that half began at 8704. The other half starts kBlocksPerHalf blocks after
    // that.
    if (half == es.playHalf.load(std::memory_order_acquire)) return clock - block * es.blockFrames;
    return clock + (kBlocksPerHalf - block) * es.blockFrames;
}

static void resetAutoSyncIfActive()
{
    if (engineState.syncMode.load(std::memory_order_relaxed) != 0 && autoSyncReset) autoSyncReset();
}

void setMasterBPM(double bpm)
{
    resetAutoSyncIfActive();
    // Only the request is stored; the segments, and so every beat conversion, keep the old tempo
    // until they are rewritten.
    engineState.targetBPM.store(bpm, std::memory_order_relaxed);
}

void nudgeMasterBPM(double delta)
{
    // Building on the requested tempo lets quick nudges add up: two of 0.5 from 130 ask for 131
    // even while 130 still plays. A target of 0 falls back to the playing tempo.
    double base = engineState.targetBPM.load(std::memory_order_relaxed);
    if (base == 0) base = playSegment().bpm;
    resetAutoSyncIfActive();
    engineState.targetBPM.store(base + delta, std::memory_order_relaxed);
}

void startTempoRamp(double target, double seconds)
{
    // Unlike the setters above, this resets auto-sync whatever syncMode holds.
    if (autoSyncReset) autoSyncReset();
    EngineState& es = engineState;
    // blockFrames can still be 0 before the buffers are set up, and the next line divides by it.
    int32_t blockFrames = es.blockFrames > 0 ? es.blockFrames : kBlockFrames;
    int64_t halves = static_cast<int64_t>(seconds * kSampleRate / (kBlocksPerHalf * blockFrames));
    // A ramp shorter than one half takes one step.
    if (halves < 1) halves = 1;
    // The step is per half: 130 to 134 over 8 halves gives 0.5, and a lower target gives a
    // negative step.
    es.rampStep.store((target - playSegment().bpm) / double(halves), std::memory_order_relaxed);
    es.rampTargetBPM.store(target, std::memory_order_relaxed);
}

void rebaseSampleClock(int32_t origin, int32_t newClock)
{
    EngineState& es = engineState;
    es.segment[0].originSample.store(origin, std::memory_order_relaxed);
    es.segment[1].originSample.store(origin, std::memory_order_relaxed);
    // Moving lastCycleClock by the same distance keeps host-time conversions in line with the new
    // clock. Going from 50000 to 0 turns a lastCycleClock of 49488 into -512, which with a
    // 512-frame block still reads 0 at the last cycle's time.
    int32_t d = es.sampleClock.load(std::memory_order_relaxed) - newClock;
    es.sampleClock.store(newClock, std::memory_order_relaxed);
    es.lastCycleClock.fetch_sub(d, std::memory_order_relaxed);
    es.syncNextBeat.store(0, std::memory_order_relaxed);
    // Drops a tempo request that has not taken effect yet.
    es.targetBPM.store(playSegment().bpm, std::memory_order_relaxed);
}

void initMasterClock(double bpm)
{
    TempoSegment s;
    s.bpm = bpm;
    s.samplesPerBeat = kSamplesPerMinute / bpm;
    s.originSample = 0;
    // Both halves get the same grid, with beat 0 on sample 0, so conversions agree whichever half
    // is playing. bpm must not be 0, since it is a divisor above.
    engineState.segment[0].store(s);
    engineState.segment[1].store(s);
    engineState.targetBPM.store(bpm, std::memory_order_relaxed);
}
