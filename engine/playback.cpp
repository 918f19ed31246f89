// Offline playback through the engine's own source, resampler and ring layout.

#include "engine/playback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "library/song.h"

namespace {

// Renders decks without a device by playing both roles, the device that consumes ring halves and
// the thread that fills them. Each pass of the main loop handles one half: it points the shared
// engineState at that half, applies due tempo changes, updates the master grid, fills each deck's
// ring region, then sums the regions into the result. The two view helpers must run before the
// engine calls that depend on them, because the loop passes the half's position through
// engineState. The deck state lives in deckRecords, set up before the loop and released after it.
void zeroDeckRegion(int half, int deck)
{
    std::memset(ringLeftCell(half, deck, 0, 0), 0, size_t(kHalfFrames) * 4);
    std::memset(ringRightCell(half, deck, 0, 0), 0, size_t(kHalfFrames) * 4);
}

// The engine's view while it prepares the half starting at fs: the device plays the other half.
void setFillingHalf(int half, int32_t fs)
{
    engineState.playBlock = 0;
    engineState.playHalf = uint8_t(1 - half);
    engineState.fillHalf = uint8_t(half);
    engineState.sampleClock = fs - kHalfFrames;
}

// The engine's view while it performs a start in the half starting at fs, which the device has
// just entered: a start renders into the half being played.
void setPlayingHalf(int half, int32_t fs)
{
    engineState.playBlock = 0;
    engineState.playHalf = uint8_t(half);
    engineState.fillHalf = uint8_t(1 - half);
    engineState.sampleClock = fs;
}

}  // namespace

// Pass a fresh result: maxDrift and nudges build on the values already in it, and startSample and
// endSample are written only for decks in use.
int renderOffline(const std::vector<OfflineDeck>& decks, double masterBPM, int32_t frames,
                  OfflineRenderResult& result, std::string& error, bool keepDecks,
                  const std::vector<OfflineTempoChange>& tempoChanges)
{
    if (decks.size() > size_t(kDeckCount)) {
        error = "at most four decks";
        return -1;
    }
    initEngine();
    initEngineBuffers();
    initMasterClock(masterBPM);
    engineState.settleHalves = 2;  // as after a deck start

    bool startMode[kDeckCount] = {};
    for (size_t i = 0; i < decks.size(); ++i) {
        Deck* d = &deckRecords[i];
        d->song = decks[i].song;
        d->anchorBeat = decks[i].anchorBeat;
        d->tempoNodes = decks[i].tempoNodes;
        if (openDeckFile(d) != 0) {
            error = "cannot open the audio file of deck " + std::to_string(i + 1);
            for (size_t j = 0; j <= i; ++j) {
                closeDeckFile(&deckRecords[j]);
                deckRecords[j].tempoNodes = nullptr;
            }
            return -1;
        }
        initResampler(d);
        startMode[i] = true;
        // Worked out on the starting grid, so later tempo changes do not alter it.
        result.startSample[i] = masterSampleOf(engineState.segment[0].load(), deckStartMasterBeat(d));
    }

    result.frames.assign(size_t(frames) * 2, 0);
    result.segments.clear();
    for (size_t i = 0; i < decks.size() && keepDecks; ++i) result.deckFrames[i].assign(size_t(frames) * 2, 0);
    // Wider than the samples, since four 16-bit values can add up to about 131000.
    std::vector<int32_t> mix(size_t(kHalfFrames) * 2);
    size_t nextChange = 0;
    for (int32_t fs = 0, k = 0; fs < frames; fs += kHalfFrames, ++k) {
        int h = k & 1;
        setFillingHalf(h, fs);
        // Stops at the first change not yet due, which is why the list must be sorted; if several
        // are due at once, the last one wins.
        while (nextChange < tempoChanges.size() && tempoChanges[nextChange].fromSample <= fs)
            engineState.targetBPM = tempoChanges[nextChange++].bpm;
        bool hadNudge[kDeckCount];
        // Taken before updateMasterTempo, so a correction still pending from an earlier half is
        // not counted again.
        for (size_t i = 0; i < decks.size(); ++i) hadNudge[i] = deckRecords[i].phaseNudge.load() != 0;
        updateMasterTempo();
        TempoSegment seg = engineState.segment[h].load();
        result.segments.push_back(seg);
        double B = masterBeatOf(seg, fs);
        for (size_t i = 0; i < decks.size(); ++i) {
            Deck* d = &deckRecords[i];
            if (d->producing.load() && d->resamplerReady && !d->song->noBPM) {
                double e = B - deckTrackBeatOf(d, d->sourcePos.load());
                // Drops whole beats and leaves the distance to the nearest one, at most half a
                // beat: 12.98 becomes -0.02.
                e -= std::rint(e);
                result.maxDrift = std::max(result.maxDrift, std::fabs(e));
            }
            if (!hadNudge[i] && d->phaseNudge.load() != 0 && d->resamplerReady) ++result.nudges;
            if (startMode[i]) {
                // The start request, serviced as the device enters this half.
                startMode[i] = false;
                d->phaseNudge = 0;
                // The other decks in this half still need the filling view, so it is put back
                // right after the start fill.
                setPlayingHalf(h, fs);
                fillDeck(&engineState, int(i), 1);
                setFillingHalf(h, fs);
                d->producing = 1;
            } else if (d->producing.load()) {
                fillDeck(&engineState, int(i), 0);
            }
            // Tested after the fill; otherwise a silent deck would repeat the samples left from
            // the last use of this half.
            if (!d->producing.load()) zeroDeckRegion(h, int(i));
        }
        std::fill(mix.begin(), mix.end(), 0);
        for (size_t i = 0; i < decks.size(); ++i) {
            const int16_t* l = ringLeftCell(h, int(i), 0, 0);
            const int16_t* r = ringRightCell(h, int(i), 0, 0);
            for (int f = 0; f < kHalfFrames; ++f) {
                mix[2 * f] += l[2 * f];
                mix[2 * f + 1] += r[2 * f];
            }
        }
        // The decks always fill a whole half, but the last one may be cut: with kHalfFrames + 10
        // frames asked for, the second pass copies 10.
        int32_t n = std::min<int32_t>(kHalfFrames, frames - fs);
        for (size_t i = 0; i < decks.size() && keepDecks; ++i) {
            const int16_t* l = ringLeftCell(h, int(i), 0, 0);
            const int16_t* r = ringRightCell(h, int(i), 0, 0);
            int16_t* out = result.deckFrames[i].data() + size_t(2 * fs);
            for (int32_t f = 0; f < n; ++f) {
                out[2 * f] = l[2 * f];
                out[2 * f + 1] = r[2 * f];
            }
        }
        // Clamped only after summing, so 30000 + 10000 gives 32767 instead of wrapping, while
        // 30000 + 10000 - 15000 stays exact at 25000.
        for (int32_t f = 0; f < 2 * n; ++f)
            result.frames[size_t(2 * fs) + size_t(f)] = int16_t(std::clamp(mix[f], -32767, 32767));
    }

    for (size_t i = 0; i < decks.size(); ++i) {
        Deck* d = &deckRecords[i];
        result.endSample[i] = d->endSample.load();
        d->producing = 0;
        // The nodes came from the caller, so the record, which outlives this call, must not keep
        // pointing at them.
        d->tempoNodes = nullptr;
        closeDeckFile(d);
        freeResampler(d);
    }
    return 0;
}
