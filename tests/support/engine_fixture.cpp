// Shared set-up of the engine tests.

#include "tests/support/engine_fixture.h"
#include "tests/support/audio_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include "app/utils.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "library/song.h"
#include "library/songs.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "views/overview.h"

namespace bvtest {

// The caller describes nothing beforehand: the whole record is rewritten here. A failed ASSERT_EQ
// leaves only this function, so a caller goes on with the song as filled so far.
void writeRawTrack(const std::string& path, const Frames& frames, Song& song, float bpm, int32_t firstBeat)
{
    std::vector<uint8_t> bytes(frames.size() * 2);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Going through uint16_t keeps the sign bits out of the shift: -2 becomes 0xFFFE and is
        // stored as FE, FF.
        bytes[2 * i] = uint8_t(uint16_t(frames[i]) & 0xFF);
        bytes[2 * i + 1] = uint8_t(uint16_t(frames[i]) >> 8);
    }
    writeFile(path, bytes);
    // Nothing the record pointed to is freed, so pass one that owns no strings or maps.
    std::memset(static_cast<void*>(&song), 0, sizeof song);
    song.format = kFormatRaw;
    song.bpm = bpm;
    song.firstBeatSamp = firstBeat;
    song.totalSamples = int32_t(frameCount(frames));
    song.fileSize = int32_t(bytes.size());
    song.state = kSongCued;
    ASSERT_EQ(specFromPath(path, song.fileSpec), 0) << path;
}

// engineState keeps raw pointers into the ring's vectors, so the ring must outlive their use and
// its halves must not be resized meanwhile.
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

SourceDeck::~SourceDeck()
{
    releaseDecoderStream(&deck);
    if (deck.fileRef > 0) ::close(deck.fileRef);
    freeVBRMap(&song);
}

// The song must be described first, since audioStart is the seek target. After a failed seek the
// file stays in deck.fileRef, and the destructor closes it.
bool SourceDeck::open(const std::string& path)
{
    deck.song = &song;
    deck.mp3Buf = mp3Buf.data();
    deck.pcmBuf = pcmBuf.data();
    deck.fileRef = openAudioFile(path);
    if (deck.fileRef <= 0 || lseek(deck.fileRef, song.audioStart, SEEK_SET) < 0) return false;
    resetDecoderStream(&deck);
    return true;
}

Frames SourceDeck::read(int64_t n, int32_t piece)
{
    Frames out;
    std::vector<int16_t> buf(size_t(piece) * 2);
    while (n > 0) {
        int32_t c = int32_t(std::min<int64_t>(piece, n));
        // c goes in as the frames wanted and comes back as the frames delivered. With n = 2500 and
        // piece = 1000 the requests are 1000, 1000 and 500; frames that come with a nonzero result
        // are still kept.
        int r = getMoreSamps(&deck, &c, buf.data());
        out.insert(out.end(), buf.begin(), buf.begin() + 2 * c);
        n -= c;
        if (r != 0) break;
    }
    return out;
}

// The device list is only let go here; shutdownAudioLayer is what frees it.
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
    // The timer repeats every second, so left installed it would end a later run of the event
    // loop.
    uiRemoveTimer(timer);
}

void nextHalf(int32_t sampleClock)
{
    // With fillHalf at 1, half 1 becomes the playing one and 1 ^ 1 = 0 the one to fill.
    int play = engineState.fillHalf.load();
    engineState.playHalf = uint8_t(play);
    engineState.fillHalf = uint8_t(play ^ 1);
    engineState.sampleClock = sampleClock;
    engineState.playBlock = 0;
    updateMasterTempo();
}

AudioDeviceID installFourDeckDevice(VirtualAudioHardware& hw)
{
    resetAudioSlots();
    setAudioHardware(&hw);
    const AudioDeviceID device = hw.addDevice({.name = "Out", .outputChannels = {8}, .inputChannels = {}});
    engineState.devices = getMacAudioInfo();
    for (int d = 0; d < kDeckCount; ++d)
        if (assignSlot(d, outputStream("Out"), kSlotStereo, 2 * d) != 0) return 0;
    return device;
}

AudioStream* outputStream(const char* name)
{
    for (AudioStream* s = engineState.devices; s; s = s->next)
        if (!s->isInput && std::strcmp(s->name, name) == 0) return s;
    return nullptr;
}

bool RealtimeEngine::start(VirtualAudioHardware& hw, AudioDeviceID device)
{
    if (running_) return true;
    engineState.quitEngine = 0;
    if (pthread_create(&engine_, nullptr, engineMain, &engineState) != 0) return false;
    running_ = true;
    quit_ = false;
    callbacks_ = std::thread([this, &hw, device] {
        // 512 * 1000000000 / 44100 gives 11609977 ns; the product needs 64 bits.
        constexpr auto kBlock = std::chrono::nanoseconds(int64_t(512) * 1000000000 / 44100);
        auto next = std::chrono::steady_clock::now();
        while (!quit_) {
            // Counted from the previous deadline, not from the wake-up, so late wake-ups don't add
            // up to drift.
            next += kBlock;
            std::this_thread::sleep_until(next);
            hw.runCycle(device, int64_t(hostTimeNanos()));
        }
    });
    return true;
}

// Callbacks are joined before the engine is told to quit, so no cycle runs without it. A second
// call returns at once, which lets the destructor follow tearDown.
void RealtimeEngine::stop()
{
    if (!running_) return;
    quit_ = true;
    callbacks_.join();
    engineState.quitEngine = 1;
    pthread_join(engine_, nullptr);
    running_ = false;
}

void RealtimeEngine::tearDown()
{
    for (int d = 0; d < kDeckCount; ++d)
        if (deckIsPlaying(d)) stopDeck(d);
    stop();
    stopCoopThreads();
    shutdownAudioLayer();
    releaseDecks();
    clearLibrary();
}

Song* addMusicTrack(const std::string& folder, int32_t id, float bpm, double seconds, int32_t firstBeat,
                    const char* artist, const char* title, const char* album)
{
    Song made{};
    const std::string path = folder + "/t" + std::to_string(id) + ".raw";
    writeRawTrack(path, musicFrames(seconds, bpm, uint32_t(id)), made, bpm, firstBeat);
    Song* s = newSong();
    // The assignment below overwrites the whole record, its list link included, so the link is
    // saved and put back.
    Song* next = s->next;
    *s = made;
    s->next = next;
    s->trackID = id;
    s->state = kSongReady;
    s->artist = copyString(artist);
    s->title = copyString(title);
    s->album = copyString(album);
    EXPECT_EQ(generateOverview(s), 0);
    s->ovwBPM = bpm;
    saveOverview(s);
    return s;
}

}  // namespace bvtest
