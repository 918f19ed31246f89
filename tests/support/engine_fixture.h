#pragma once
// What the engine tests set up alike: raw tracks described as cued songs, the audio slots and
// device layer reset between tests, decks released, and a short run of the event loop.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/records.h"
#include "library/song.h"
#include "platform/audio_virtual.h"
#include "tests/support/audio_fixtures.h"

namespace bvtest {

// A deck of its own (none of the four) reading one file through the sample source. Describe the
// file in `song` (format, audioStart, sizes, bit rate), then open it: the deck is set up as a
// deck opens its file. The file, the decoder and the VBR map go with the deck.
struct SourceDeck {
    Song song{};
    Deck deck;
    std::vector<uint8_t> mp3Buf = std::vector<uint8_t>(kMp3BufBytes);
    std::vector<int16_t> pcmBuf = std::vector<int16_t>(kPcmBufBytes / 2);

    SourceDeck() = default;
    SourceDeck(const SourceDeck&) = delete;
    SourceDeck& operator=(const SourceDeck&) = delete;
    ~SourceDeck();
    // Opens the file positioned at audioStart with a fresh decoder; false when it cannot.
    bool open(const std::string& path);
    // Reads up to n frames in pieces of `piece` frames; stops after the first short read.
    Frames read(int64_t n, int32_t piece = 1000);
};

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
// The engine's half switch: the callback played the half last prepared, the engine now prepares
// the other (its master tempo updated), at sampleClock.
void nextHalf(int32_t sampleClock);

// A virtual device "Out" with eight output channels installed as the audio hardware, the engine's
// device list read from it and decks 0 ... 3 on its four stereo pairs. The device, or 0 when a
// deck's slot could not be assigned.
AudioDeviceID installFourDeckDevice(VirtualAudioHardware& hw);

// The output stream of that name in the engine's device list, or null.
AudioStream* outputStream(const char* name);
// Runs the main event loop for about 20 ms, so that what was posted is delivered.
void runEventLoopBriefly();

// The engine thread, and a thread that runs one virtual device's callbacks in real time (a
// 512-frame cycle every 11.6 ms, at the host clock's time).
class RealtimeEngine {
public:
    RealtimeEngine() = default;
    RealtimeEngine(const RealtimeEngine&) = delete;
    RealtimeEngine& operator=(const RealtimeEngine&) = delete;
    ~RealtimeEngine() { stop(); }
    // False when the engine thread could not be started.
    bool start(VirtualAudioHardware& hw, AudioDeviceID device);
    void stop();
    // The end of a test that played: every playing deck stopped, the engine and the cooperative
    // threads stopped, the audio layer shut down, the decks released and the library cleared.
    void tearDown();

private:
    pthread_t engine_{};
    bool running_ = false;
    std::atomic<bool> quit_{false};
    std::thread callbacks_;
};

// A library track of generated music at a tempo: the raw file "t<id>.raw" in `folder`, described
// in a new library record (Ready, with the names given) whose overview is built and saved beside
// the other tracks' files, as the import leaves it.
Song* addMusicTrack(const std::string& folder, int32_t id, float bpm, double seconds, int32_t firstBeat,
                    const char* artist, const char* title, const char* album);

}  // namespace bvtest
