#pragma once
// What the engine tests set up alike: raw tracks described as cued songs, the audio slots and
// device layer reset between tests, decks released, and a short run of the event loop.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/audio_fixtures.h"

struct Song;

namespace bvtest {

// Writes frames as a headerless 16-bit little-endian stereo file (the "AIFF-C sowt" layout the
// deck source reads as kFormatRaw) and describes it in song: zeroed, then format, bpm,
// firstBeatSamp, totalSamples, fileSize, state cued and the file location.
void writeRawTrack(const std::string& path, const Frames& frames, Song& song, float bpm, int32_t firstBeat = 0);

// A zeroed engine record (512-frame blocks, 4-byte samples, the four decks cleared) over a
// ring of the test's own, as the device callback tests start from.
struct TestRing {
    std::vector<int16_t> half[2];
};
void resetEngineWithRing(TestRing& ring);

// Every audio slot unassigned, stopped and without a stream; no device list.
void resetAudioSlots();
// Stops every device, frees the device list and uninstalls the audio backend.
void shutdownAudioLayer();
// Closes each deck's file, frees its resampler and takes its track off.
void releaseDecks();
// Runs the main event loop for about 20 ms, so that what was posted is delivered.
void runEventLoopBriefly();

}  // namespace bvtest
