// Shared set-up of the engine tests.

#include "tests/support/engine_fixture.h"
#include "tests/support/audio_slots.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/audio.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "library/song.h"
#include "platform/audio.h"
#include "platform/files.h"
#include "platform/ui/ui.h"

namespace bvtest {

void writeRawTrack(const std::string& path, const Frames& frames, Song& song, float bpm, int32_t firstBeat)
{
    std::vector<uint8_t> bytes(frames.size() * 2);
    for (size_t i = 0; i < frames.size(); ++i) {
        bytes[2 * i] = uint8_t(uint16_t(frames[i]) & 0xFF);
        bytes[2 * i + 1] = uint8_t(uint16_t(frames[i]) >> 8);
    }
    writeFile(path, bytes);
    std::memset(static_cast<void*>(&song), 0, sizeof song);
    song.format = kFormatRaw;
    song.bpm = bpm;
    song.firstBeatSamp = firstBeat;
    song.totalSamples = int32_t(frameCount(frames));
    song.fileSize = int32_t(bytes.size());
    song.state = kSongCued;
    ASSERT_EQ(specFromPath(path, song.fileSpec), 0) << path;
}

void resetEngineWithRing(TestRing& ring)
{
    resetEngineState();
    engineState.blockFrames = kBlockFrames;
    engineState.sampleBytes = 4;
    engineState.decks = deckRecords;
    for (auto& d : deckRecords) clearDeck(&d);
    for (int h = 0; h < 2; ++h) {
        ring.half[h].assign(kRingHalfBytes / 2, 0);
        engineState.ring[h] = ring.half[h].data();
    }
}

void resetAudioSlots()
{
    clearAudioSlotTable();
    engineState.devices = nullptr;
}

void shutdownAudioLayer()
{
    shutdownAudio();
    freeAudioStreams();
    setAudioHardware(nullptr);
}

void releaseDecks()
{
    for (auto& d : deckRecords) {
        closeDeckFile(&d);
        freeResampler(&d);
        d.song = nullptr;
    }
}

void runEventLoopBriefly()
{
    int timer = uiInstallTimer(0.02, 1.0, [] { uiQuitEventLoop(); });
    uiRunEventLoop();
    uiRemoveTimer(timer);
}

}  // namespace bvtest
