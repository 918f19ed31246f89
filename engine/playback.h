#pragma once
// Offline playback: runs up to four decks through the deck source, the resampler and the ring
// exactly as the engine thread fills them for a device -- positioned from anchorBeat on the
// master grid, one ring half at a time, with the per-half tempo update and drift check -- and
// mixes the deck regions into one stereo stream. Used by `brevolta-tool render` to hear and
// measure beat matching without an audio device, and by the tests.
//
// It takes over the process-wide engine records (engineState, deckRecords): never call it while
// the engine thread runs.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/clock.h"

struct Song;

struct OfflineDeck {
    Song* song = nullptr;    // described track (format, sizes, bpm, firstBeatSamp ...)
    int32_t anchorBeat = 0;  // master beat on which the track's firstBeatSamp plays
    TempoNode* tempoNodes = nullptr;  // the deck's tempo map (linked through next); null = constant
};

// A master tempo command: from the first half that starts at or after `fromSample`, the grid
// moves to `bpm` (as setMasterBPM would ask it to).
struct OfflineTempoChange {
    int32_t fromSample = 0;
    double bpm = 0;
};

struct OfflineRenderResult {
    std::vector<int16_t> frames;     // interleaved stereo, the decks summed and clamped
    std::vector<int16_t> deckFrames[4];  // each deck's own output (only with keepDecks)
    int32_t endSample[4] = {};       // master sample at which each deck's source ran out; 0 = never
    int32_t startSample[4] = {};     // master sample at which each deck's sample 0 plays
    double maxDrift = 0;             // largest phase error the drift check measured, in beats
    int nudges = 0;                  // phase corrections the drift check made on playing decks
    std::vector<TempoSegment> segments;  // the master grid of each rendered half, in order
};

// Renders `frames` master frames starting at masterBPM (grid origin at sample 0), applying the
// tempo changes (in increasing fromSample order) at the half boundaries the engine would. The
// decks are filled by the engine thread's own fillDeck. 0, or -1 with a message (more than four
// decks, a file that cannot be opened).
int renderOffline(const std::vector<OfflineDeck>& decks, double masterBPM, int32_t frames,
                  OfflineRenderResult& result, std::string& error, bool keepDecks = false,
                  const std::vector<OfflineTempoChange>& tempoChanges = {});
