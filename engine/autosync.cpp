// Tap tempo, the beat detector on the audio input and the auto-sync follower.

#include "engine/autosync.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "app/commands.h"
#include "app/fatal.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/records.h"
#include "library/song.h"
#include "platform/audio.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

std::atomic<int32_t> tapTimes[kMaxTaps];
std::atomic<int16_t> tapCount{0};
std::atomic<int16_t> bpmPaneInFront{0};
void (*autoSyncShowDashes)() = nullptr;

namespace {

const char* const kSource = "autosync";
constexpr int32_t kMaxRun = kMaxTaps - 1;  // taps kept before the new one
// Where the second beat of a learning run is looked for after the first: 1/3 s to 0.6 s.
constexpr int32_t kSecondBeatFrom = 14700;
constexpr int32_t kSecondBeatTo = 26460;

// The levels of the last input block (audio thread only).
int16_t levels[kBlockFrames];

// Locked, the beat period is measured over the last eight beats only (the positions of nine
// consecutive beats), so that it follows a drifting tempo instead of averaging the whole run;
// eight beats span whole bars, so a kick and snare pattern that moves the detected peaks does
// not bias the period. The ring belongs to the audio thread; a beat whose number does not follow
// the newest one starts it again.
constexpr int kRecentBeats = 9;
struct RecentBeats {
    int32_t pos[kRecentBeats];
    int32_t newest = -1;  // the beat number of the newest entry
    int count = 0;
} recent;

void noteBeat(int32_t n, int32_t pos)
{
    if (n != recent.newest + 1) recent.count = 0;
    recent.pos[n % kRecentBeats] = pos;
    recent.newest = n;
    if (recent.count < kRecentBeats) ++recent.count;
}

// Locked, a phase error of f beats is taken up over this many seconds: the tempo is the
// measured one less f x 60 / kPhaseSeconds (within the follower's limits).
constexpr double kPhaseSeconds = 1.5;

constexpr auto relaxed = std::memory_order_relaxed;

// Steps 4-5 of a tap: the follower or the measured tempo, then listening after a tempo tap run.
void tapTail(int32_t t, int32_t period, double bpm)
{
    EngineState& es = engineState;
    es.syncLocked.store(0, relaxed);
    if (es.followTempo.load(relaxed)) {
        es.syncNextBeat.store(t + period, relaxed);
        es.targetBPM.store(bpm, relaxed);
        if (autoSyncShowDashes) autoSyncShowDashes();
    } else {
        es.measuredBPM.store(bpm, relaxed);
    }
    if (es.autoSync.load(relaxed) && es.syncMode.load(relaxed) == 1) {
        // A fresh window: nothing an earlier run saw may outweigh its beat.
        es.windowPeak.store(0, relaxed);
        es.windowStart.store(t + period - kBeatWindowHalf, relaxed);
        es.windowEnd.store(t + period + kBeatWindowHalf, relaxed);
        es.syncMode.store(2, relaxed);
        es.syncBeatCount.store(10, relaxed);
        tapCount.store(0, relaxed);
    }
}

// Mode 0 and everything the detector was counting cleared (audio thread).
void resetDetector()
{
    EngineState& es = engineState;
    es.syncMode.store(0, relaxed);
    es.windowStart.store(0, relaxed);
    es.syncNextBeat.store(0, relaxed);
    es.syncBeatCount.store(0, relaxed);
    tapCount.store(0, relaxed);
}

void tapKeyPressed(int keyCode)
{
    char32_t keyChar = 0;
    reportFatalError(uiKeyLayoutCharacter(keyCode, &keyChar), "checkForTap", kSource, __LINE__);
    int32_t t = 0;
    if (!checkForTap(keyChar, &t)) return;
    tapBeat(keyChar == U'\'', t);
}

}  // namespace

int16_t inputLevel(float left, float right, bool stereo)
{
    float x = stereo ? (left + right) * 16384.0f : left * 32768.0f;
    // NaN and anything at or beyond full scale give the top level.
    if (!(std::fabs(x) < 32767.0f)) return 32767;
    return int16_t(std::abs(int32_t(x)));
}

void initAutoSync()
{
    for (auto& t : tapTimes) t.store(0, relaxed);
    tapCount.store(0, relaxed);
    recent.count = 0;
    recent.newest = -1;
    autoSyncReset = resetSync;
    autoSyncFollow = followBeat;
    paneHooks.tapKey = tapKeyPressed;
}

// ---------------------------------------------------------------------------------------------
// Taps (main thread)

bool addTap(int32_t t, double tolerance, double* bpm)
{
    int n = tapCount.load(relaxed);
    if (n > kMaxTaps) n = kMaxTaps;
    int best = 0;
    int32_t bestPeriod = 0;
    for (int k = 1; k <= n && k <= kMaxRun; ++k) {
        int32_t period = (t - tapTimes[n - k].load(relaxed)) / k;
        // A tap at or before the one it follows has no rhythm.
        if (period <= 0) break;
        bool consistent = true;
        for (int m = n - k; m < n && consistent; ++m) {
            int64_t expected = int64_t(t) - int64_t(n - m) * period;
            consistent = std::llabs(expected - tapTimes[m].load(relaxed)) / double(kSampleRate) <= tolerance;
        }
        if (!consistent) break;
        best = k;
        bestPeriod = period;
    }
    for (int i = 0; i < best; ++i) tapTimes[i].store(tapTimes[n - best + i].load(relaxed), relaxed);
    tapTimes[best].store(t, relaxed);
    tapCount.store(int16_t(best + 1), relaxed);
    if (best == 0) return false;
    *bpm = kSamplesPerMinute / bestPeriod;
    return true;
}

bool checkForTap(char32_t keyChar, int32_t* tapSample)
{
    EngineState& es = engineState;
    char32_t tapped = 0;
    // The layout is needed whether or not a device saw the press.
    reportFatalError(uiKeyLayoutCharacter(es.tapKey.load(relaxed), &tapped), "checkForTap", kSource, __LINE__);
    int32_t mark = es.tapMark.exchange(0, relaxed);
    if (mark == 0) {
        *tapSample = sampleClockNow();
        return true;
    }
    *tapSample = mark;
    return tapped == keyChar;
}

void tapBeat(bool isPhaseTap, int32_t t)
{
    EngineState& es = engineState;
    if (isPhaseTap) {
        int32_t reference = es.syncMode.load(relaxed) == 1 ? (tapCount.load(relaxed) > 0 ? tapTimes[0].load(relaxed) : 0)
                                                           : es.syncFirstBeat.load(relaxed);
        if (reference == 0) return;
        double d = double(t) - reference;
        double q = d / playSegment().samplesPerBeat;
        double whole = std::rint(q);
        // Less than a beat after the reference (or before it) marks no whole number of beats.
        if (std::fabs(q - whole) > 0.3 || whole < 1) return;
        int32_t period = int32_t(d / whole);
        resetSync();
        tapTail(t, period, kSamplesPerMinute / period);
        return;
    }

    if (es.autoSync.load(relaxed) && !anyInputAlive()) {
        const std::string detail =
            std::string(kNoInputText) + " Uncheck the \"Auto-sync\" checkbox if you wish to tap out the beat.";
        doAlert(kNoInputTitle, detail.c_str());
        return;
    }
    if (es.syncMode.load(relaxed) == 2 || tapCount.load(relaxed) == 10) return;
    es.syncMode.store(1, relaxed);
    es.windowStart.store(0, relaxed);
    es.windowPeakPos.store(0, relaxed);
    double bpm = 0;
    addTap(t, kTapTolerance, &bpm);
    if (tapCount.load(relaxed) < 10) return;
    int32_t period = int32_t(kSamplesPerMinute / bpm);
    es.syncFirstBeat.store(tapTimes[0].load(relaxed), relaxed);
    tapTail(t, period, bpm);
}

void resetSync()
{
    EngineState& es = engineState;
    es.syncMode.store(0, relaxed);
    tapCount.store(0, relaxed);
    es.rampTargetBPM.store(0, relaxed);
    es.windowPeakPos.store(0, relaxed);
    es.syncNextBeat.store(0, relaxed);
    es.syncBeatCount.store(0, relaxed);
    es.windowStart.store(0, relaxed);
}

// ---------------------------------------------------------------------------------------------
// The beat detector (audio thread)

void beginBeatWindow(int32_t s)
{
    EngineState& es = engineState;
    TempoSegment seg = playSegment();
    double beat = std::floor(masterBeatOf(seg, s));
    int32_t bs = masterSampleOf(seg, beat);
    if (es.syncFirstBeat.load(relaxed) == 0) es.syncFirstBeat.store(bs, relaxed);
    int32_t next = int32_t(bs + seg.samplesPerBeat);
    es.windowStart.store(next - kBeatWindowHalf, relaxed);
    es.windowEnd.store(next + kBeatWindowHalf, relaxed);
    float beats = float(double(next - es.syncFirstBeat.load(relaxed)) / seg.samplesPerBeat);
    es.syncBeatCount.store(int32_t(std::rint(beats)), relaxed);
}

void detectBeat(const AudioBuffer* buffer, const AudioSlot* slot)
{
    EngineState& es = engineState;
    // 1. The block's first sample on the master time line.
    const int32_t s0 = es.lastCycleClock.load(relaxed) - kBlockFrames;
    const int16_t mode = es.syncMode.load(relaxed);

    // 2. Tapping: ends 2 s after the last tap.
    if (mode == 1) {
        int n = tapCount.load(relaxed);
        if (n > 0 && n <= kMaxTaps && s0 - tapTimes[n - 1].load(relaxed) <= kTapTimeout) {
            es.syncBeatsNeeded.store(es.autoSync.load(relaxed) ? 25 : 10, relaxed);
            es.syncBeatCount.store(n, relaxed);
            return;
        }
        resetDetector();
        return;
    }

    // 3. Only whole 512-frame blocks that hold the slot's channels.
    if (!buffer || !slot || !buffer->data) return;
    const int32_t slotMode = slot->mode.load(relaxed);
    if (slotMode == kSlotUnassigned) return;
    const bool stereo = slotMode == kSlotStereo;
    const int channel = slot->channel.load(relaxed);
    const int stride = buffer->numChannels;
    if (channel < 0 || channel + slotWidth(slotMode) > stride || buffer->frames != kBlockFrames) return;

    // 4. A new run opens its first window.
    if (es.windowStart.load(relaxed) == 0) {
        es.windowPeak.store(0, relaxed);
        es.syncBeatsNeeded.store(15, relaxed);
        if (mode == 3) {
            if (es.alignToGrid.load(relaxed)) {
                es.syncFirstBeat.store(0, relaxed);
                beginBeatWindow(s0);
            } else {
                es.windowStart.store(s0, relaxed);
                es.windowEnd.store(s0 + kSampleRate, relaxed);
            }
        } else if (mode == 4) {
            beginBeatWindow(s0);
        }
    }

    // 5. Levels, the block's peak and where it lies.
    const float* x = buffer->data + channel;
    int16_t blockPeak = -1;
    int blockPeakAt = 0;
    for (int k = 0; k < kBlockFrames; ++k) {
        const float* f = x + k * stride;
        int16_t level = inputLevel(f[0], stereo ? f[1] : 0.0f, stereo);
        levels[k] = level;
        if (level > blockPeak) {
            blockPeak = level;
            blockPeakAt = k;
        }
    }
    es.inputPeak.store(blockPeak, relaxed);

    // 6. Nothing to search for, or a window beside this block.
    if (mode == 0) return;
    const int32_t ws = es.windowStart.load(relaxed), we = es.windowEnd.load(relaxed);
    if (ws == 0) return;
    const int32_t last = s0 + kBlockFrames - 1;
    if (ws > last) return;

    // 7. The window's highest level (the first of equal maxima). A window that ended before
    // this block (its last block was never heard: a device restart, the clock moved) ends now
    // with what it saw.
    const int32_t n = es.syncBeatCount.load(relaxed);
    int16_t peak = es.windowPeak.load(relaxed);
    if (we >= s0) {
        const int32_t peakSample = s0 + blockPeakAt;
        if (peakSample >= ws && peakSample <= we && blockPeak > peak) {
            peak = blockPeak;
            es.windowPeakPos.store(peakSample, relaxed);
        } else {
            int from = ws > s0 ? ws - s0 : 0;
            int to = we < last ? we - s0 : kBlockFrames - 1;
            for (int k = from; k <= to; ++k)
                if (levels[k] > peak) {
                    peak = levels[k];
                    es.windowPeakPos.store(s0 + k, relaxed);
                }
        }
        es.windowPeak.store(peak, relaxed);
        // The search for the first beat ends early once no stronger peak came for a third of a
        // second: the window for the second beat starts there and must not have begun already
        // (the first window is a second long, longer than a beat).
        const bool firstTaken = mode == 3 && n == 0 && peak > 0 &&
                                last >= es.windowPeakPos.load(relaxed) + kSecondBeatFrom - kBlockFrames;
        if (we > last && !firstTaken) return;
    }

    // 8. The window is complete.
    if (peak <= 0) {
        // Silence: no beat position to learn from. Looking for the first beat, listen on;
        // otherwise the beat is gone.
        if (mode == 3 && n == 0) {
            es.windowStart.store(0, relaxed);
            return;
        }
        resetDetector();
        return;
    }
    if (mode == 4 && peak < es.minPeak.load(relaxed)) {
        resetDetector();  // the beat was lost
        return;
    }
    es.syncBeatCount.store(n + 1, relaxed);
    int16_t nowMode = mode;
    if (n == es.syncBeatsNeeded.load(relaxed)) {
        es.syncLocked.store(0, relaxed);
        nowMode = es.lockAfterLearning.load(relaxed) ? 4 : 0;
        es.syncMode.store(nowMode, relaxed);
    }
    es.windowStart.store(0, relaxed);
    es.measuredBPM.store(0, relaxed);
    const int32_t peakPos = es.windowPeakPos.load(relaxed);
    if (n == 0 && mode == 3) {
        es.syncFirstBeat.store(peakPos, relaxed);
        // A second beat 1/3 s to 0.6 s later (100-180 BPM).
        es.windowStart.store(peakPos + kSecondBeatFrom, relaxed);
        es.windowEnd.store(peakPos + kSecondBeatTo, relaxed);
    } else if (n > 0) {
        noteBeat(n, peakPos);
        // Learning (and the first beats of a lock begun on the master grid) measures over the
        // whole run; locked, over the last eight beats.
        int32_t period = (peakPos - es.syncFirstBeat.load(relaxed)) / n;
        if (mode == 4 && recent.count == kRecentBeats)
            period = (peakPos - recent.pos[(n + 1) % kRecentBeats]) / (kRecentBeats - 1);
        if (period <= 0) {  // a beat at or before the run's first: nothing consistent to follow
            resetDetector();
            return;
        }
        es.beatPeriod.store(period, relaxed);
        es.measuredBPM.store(double(kSampleRate) / period * 60, relaxed);
        es.windowStart.store(peakPos + period - kBeatWindowHalf, relaxed);
        es.windowEnd.store(peakPos + period + kBeatWindowHalf, relaxed);
        if (nowMode == 4 && es.followTempo.load(relaxed)) {
            es.syncNextBeat.store(peakPos + period, relaxed);
            // Once the grid is aligned the follower owns targetBPM and steers it toward the
            // measured tempo within its limits; a measurement written there would reach the
            // grid unlimited at a half without a detected beat.
            if (!es.syncLocked.load(relaxed)) es.targetBPM.store(kSamplesPerMinute / period, relaxed);
        }
    }
    es.windowPeak.store(0, relaxed);
}

// ---------------------------------------------------------------------------------------------
// The follower (engine thread)

double followBeat(double& beat, double oldBPM, int32_t nextBeat)
{
    EngineState& es = engineState;
    TempoSegment seg = playSegment();
    double b = masterBeatOf(seg, nextBeat);
    double f = b - std::floor(b);
    if (!es.syncLocked.load(relaxed)) {
        // The grid moves so that the expected beat lands on a whole beat of the grid as it runs
        // from this half on, at the learnt tempo (beat is the master beat at the half's start):
        // measured on the old tempo's grid the beat would miss by the tempo's change over the
        // distance to it.
        const double lockBPM = es.targetBPM.load(relaxed);
        if (lockBPM > 0) {
            b = beat + double(nextBeat - es.fillStartSample.load(relaxed)) * lockBPM / kSamplesPerMinute;
            f = b - std::floor(b);
        }
        beat -= f;
        if (es.decks) {
            for (int i = 0; i < kDeckCount; ++i) {
                Deck* d = &es.decks[i];
                const Song* song = d->song;
                if (!song || song->state != kSongPlaying) continue;
                double sourceBeat = deckTrackBeatOf(d, d->sourcePos.load(relaxed));
                // A deck near its start cannot go back before its first sample: it goes forward.
                if (deckTrackSampleOf(d, sourceBeat - f) < 0) f -= 1;
                d->phaseNudge.store(float(-f), relaxed);
            }
        }
        if (es.midiClockOn.load(relaxed)) es.midiResync.store(1, relaxed);
        if (es.lockActionArmed.load(relaxed)) es.syncLockEvent.store(1, relaxed);
        es.syncLocked.store(1, relaxed);
        return es.targetBPM.load(relaxed);
    }
    if (f > 0.5) f -= 1;
    const float correction = float(f / oldBPM * 60);
    es.tempoCorrection.store(correction, relaxed);
    // The measured tempo (the detector's last beat period).
    double target = es.measuredBPM.load(relaxed);
    if (!(target > 0)) target = es.targetBPM.load(relaxed);
    // The phase error is taken up within seconds, on top of the measured tempo: f beats ahead
    // of the input's beat (f > 0, the grid early) slow the grid by f x 60 / kPhaseSeconds BPM.
    target -= f * 60 / kPhaseSeconds;
    const double limit = std::fabs(correction) > 0.03f ? 0.5 : 0.2;
    if (target > oldBPM + limit) target = oldBPM + limit;
    if (target < oldBPM - limit) target = oldBPM - limit;
    es.targetBPM.store(target, relaxed);
    return target;
}
