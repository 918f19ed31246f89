// The per-half tempo update of the master beat clock and its drift check (engine thread).

#include <cmath>

#include "engine/clock.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "library/song.h"

void updateMasterTempo()
{
    EngineState& es = engineState;
    int fill = es.fillHalf.load(std::memory_order_relaxed) & 1;
    int play = es.playHalf.load(std::memory_order_acquire) & 1;

    // 1. The fill half starts from the play half's grid.
    TempoSegment seg = es.segment[play].load();
    es.segment[fill].store(seg);
    // The beat the detector expects next is taken (and cleared) at once, so that one it writes
    // while this half is prepared waits for the next half instead of being cleared unseen.
    const int32_t snapshotNextBeat = es.syncNextBeat.exchange(0, std::memory_order_relaxed);
    const uint8_t settle = es.settleHalves.load(std::memory_order_relaxed);
    int32_t fillStart = fillStartOf(fill);
    double B = masterBeatOf(seg, fillStart);
    es.fillStartSample.store(fillStart, std::memory_order_relaxed);

    // 2. Drift check of every producing deck with a tempo (its track beat through its tempo map
    // when it has one, as it is played). A deck that is not producing belongs to the main side
    // (it may be cueing a track, opening its file or resetting its resampler right now), and one
    // whose resampler has not run since its start has no position yet: neither is looked at.
    if (es.decks) {
        for (int i = 0; i < kDeckCount; ++i) {
            Deck* d = &es.decks[i];
            if (!d->producing.load(std::memory_order_acquire) || !d->resamplerReady) continue;
            const Song* song = d->song;
            if (!song) continue;
            int32_t sourcePos = resamplerSourcePos(d);
            d->sourcePos.store(sourcePos, std::memory_order_relaxed);
            if (song->noBPM || settle != 0) continue;
            double e = B - deckTrackBeatOf(d, sourcePos);
            e -= std::rint(e);
            es.lastDrift.store(e, std::memory_order_relaxed);
            if (d->phaseNudge.load(std::memory_order_relaxed) == 0 && std::fabs(e) > 0.001)
                d->phaseNudge.store(float(e), std::memory_order_relaxed);
        }
    }

    // 3. Clear the tempo-change displays.
    es.tempoCorrection.store(0, std::memory_order_relaxed);
    es.lastTempoChange.store(0, std::memory_order_relaxed);

    // 4. Settling after a deck start: keep the tempo.
    if (settle != 0) {
        es.settleHalves.store(uint8_t(settle - 1), std::memory_order_relaxed);
        return;
    }

    // 5. The new tempo.
    const double old = seg.bpm;
    double N;
    double ramp = es.rampTargetBPM.load(std::memory_order_relaxed);
    if (snapshotNextBeat != 0 && autoSyncFollow) {
        N = autoSyncFollow(B, old, snapshotNextBeat);
    } else if (ramp != 0) {
        // The last step lands exactly on the target, so the ramp ends on time: when at most one
        // step remains, or the step no longer leads towards the target (a zero step, or a start
        // tempo that moved once more after the ramp was computed). Rounding in the steps can
        // neither carry the tempo past the target nor add a half.
        const double step = es.rampStep.load(std::memory_order_relaxed);
        const double remaining = ramp - old;
        const bool towards = (step > 0 && remaining > 0) || (step < 0 && remaining < 0);
        if (!towards || std::fabs(remaining) <= std::fabs(step) + 1e-6) {
            N = ramp;
            es.rampTargetBPM.store(0, std::memory_order_relaxed);
        } else {
            N = old + step;
        }
    } else {
        N = es.targetBPM.load(std::memory_order_relaxed);
        if (N == old) return;
    }
    // A tempo of 0 or less (no target set) has no grid: keep the old one.
    if (!(N > 0)) return;

    // 6. Apply so that fillStart keeps beat number B.
    es.targetBPM.store(N, std::memory_order_relaxed);
    TempoSegment next;
    next.bpm = N;
    next.samplesPerBeat = kSampleRate / N * 60;
    es.lastTempoChange.store(float(N - old), std::memory_order_relaxed);
    next.originSample = static_cast<int32_t>(fillStart - B * next.samplesPerBeat);
    es.segment[fill].store(next);
}
