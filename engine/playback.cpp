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
#include "library/song.h"

namespace {

void zeroDeckRegion(int half, int deck, int fromFrame)
{
    if (fromFrame >= kHalfFrames) return;
    std::memset(ringLeftCell(half, deck, 0, 0) + 2 * fromFrame, 0, size_t(kHalfFrames - fromFrame) * 4);
    std::memset(ringRightCell(half, deck, 0, 0) + 2 * fromFrame, 0, size_t(kHalfFrames - fromFrame) * 4);
}

// One deck's share of a half, by the engine's fill rules: a start positions the source from
// the master time; afterwards the deck continues where it stopped, entering at its start beat.
void fillDeckOffline(int deck, int half, int32_t fs, bool& startMode)
{
    Deck* d = &deckRecords[deck];
    if (d->endStatus.load() != 0) {
        d->producing = 0;
        zeroDeckRegion(half, deck, 0);
        return;
    }
    Song* s = d->song;
    TempoSegment seg = engineState.segment[half].load();
    int32_t trackZero = masterSampleOf(seg, deckStartMasterBeat(d));
    int32_t offset;
    if (startMode) {
        int32_t at = std::max(trackZero, fs);
        int32_t out = at - trackZero;
        int32_t src = s->noBPM ? out : int32_t(std::rint(double(out) * seg.bpm / s->bpm));
        seekDeck(d, trackBeatOf(s, src));
        d->resamplerReady = 0;
        offset = at - fs;
        startMode = false;
    } else {
        offset = std::max(0, trackZero - fs);
    }
    if (offset < 0 || offset >= kHalfFrames) {
        zeroDeckRegion(half, deck, 0);
        return;
    }
    zeroDeckRegion(half, deck, 0);
    double ratio = s->noBPM ? 1.0 : double(float(seg.bpm / s->bpm));
    // Block by block, as the engine renders a half.
    for (int32_t frame = offset; frame < kHalfFrames;) {
        int n = std::min(kHalfFrames - frame, kBlockFrames - frame % kBlockFrames);
        int written = 0;
        if (resampleBlock(ratio, d, n, ringLeftCell(half, deck, 0, frame), ringRightCell(half, deck, 0, frame),
                          &written)) {
            d->endSample = fs + (kHalfFrames - offset);
            d->endStatus = kEndSourceRanOut;
            zeroDeckRegion(half, deck, frame + written);
            return;
        }
        frame += n;
    }
}

}  // namespace

int renderOffline(const std::vector<OfflineDeck>& decks, double masterBPM, int32_t frames,
                  OfflineRenderResult& result, std::string& error, bool keepDecks)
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
        if (openDeckFile(d) != 0) {
            error = "cannot open the audio file of deck " + std::to_string(i + 1);
            for (size_t j = 0; j <= i; ++j) closeDeckFile(&deckRecords[j]);
            return -1;
        }
        initResampler(d);
        d->producing = 1;
        startMode[i] = true;
        result.startSample[i] = masterSampleOf(engineState.segment[0].load(), deckStartMasterBeat(d));
    }

    result.frames.assign(size_t(frames) * 2, 0);
    for (size_t i = 0; i < decks.size() && keepDecks; ++i) result.deckFrames[i].assign(size_t(frames) * 2, 0);
    std::vector<int32_t> mix(size_t(kHalfFrames) * 2);
    for (int32_t fs = 0, k = 0; fs < frames; fs += kHalfFrames, ++k) {
        int h = k & 1;
        // The device plays the other half; this one is being prepared.
        engineState.playHalf = uint8_t(1 - h);
        engineState.fillHalf = uint8_t(h);
        engineState.playBlock = 0;
        engineState.sampleClock = fs - kHalfFrames;
        bool hadNudge[kDeckCount];
        for (size_t i = 0; i < decks.size(); ++i) hadNudge[i] = deckRecords[i].phaseNudge.load() != 0;
        updateMasterTempo();
        double B = masterBeatOf(engineState.segment[h].load(), fs);
        for (size_t i = 0; i < decks.size(); ++i) {
            Deck* d = &deckRecords[i];
            if (d->producing.load() && d->resamplerReady && !d->song->noBPM) {
                double e = B - trackBeatOf(d->song, d->sourcePos.load());
                e -= std::rint(e);
                result.maxDrift = std::max(result.maxDrift, std::fabs(e));
            }
            if (!hadNudge[i] && d->phaseNudge.load() != 0 && d->resamplerReady) ++result.nudges;
            if (deckRecords[i].producing.load()) fillDeckOffline(int(i), h, fs, startMode[i]);
            else zeroDeckRegion(h, int(i), 0);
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
        for (int32_t f = 0; f < 2 * n; ++f)
            result.frames[size_t(2 * fs) + size_t(f)] = int16_t(std::clamp(mix[f], -32767, 32767));
    }

    for (size_t i = 0; i < decks.size(); ++i) {
        Deck* d = &deckRecords[i];
        result.endSample[i] = d->endSample.load();
        d->producing = 0;
        closeDeckFile(d);
        freeResampler(d);
    }
    return 0;
}
