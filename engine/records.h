#pragma once
// The playback engine's shared records: the ring buffer of sample blocks, the one EngineState,
// the four decks, the deck end-status codes and the offline track processor.
//
// Threads. The engine thread, the device callbacks and the main side (main thread and its
// cooperative threads) share these records without locks, through single-writer fields. Every
// field that more than one OS thread touches is a std::atomic (relaxed single values; the
// hand-over of a ring half uses release/acquire on fillHalf / playHalf). Fields marked "owner
// thread" are touched by one thread at a time (the engine thread while a deck plays, a
// cooperative thread for a processor) and stay plain.
//
// Records hold atomics and a mutex, so they are neither copied nor memset: clearDeck() and
// resetEngineState() give a zeroed record (every member has a zero default).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "engine/clock.h"
#include "library/song.h"

struct ImportItem;         // import queue entry (import queue)
struct AudioStream;        // audio stream list entry (audio device layer)
struct AudioSlot;          // one of the eight audio slots (audio device layer)
struct hip_global_struct;  // LAME's decoder state (hip_t)

// ---------------------------------------------------------------------------------------------
// Fixed sizes

constexpr int kDeckCount = 4;
constexpr int kSlotCount = 8;  // 0-3 decks, 4 click track, 5 audio input, 6-7 mixer outputs
constexpr int kClickSlot = 4;
constexpr int kInputSlot = 5;
constexpr int kMixerSlotA = 6;
constexpr int kMixerSlotB = 7;
constexpr int kSampleRate = 44100;
constexpr int kBlockFrames = 512;      // EngineState::blockFrames
constexpr int kBlocksPerHalf = 40;
constexpr int kHalfFrames = kBlocksPerHalf * kBlockFrames;  // 20480, about 464 ms

// ---------------------------------------------------------------------------------------------
// Ring buffer
//
// Two halves, ring[0] and ring[1], of 819200 bytes each. Slot s owns bytes
// [s * 320 * blockFrames, (s + 1) * 320 * blockFrames) of each half: a left area of 40 blocks x
// blockFrames cells, then a right area of the same size. A cell is 4 bytes: one signed 16-bit
// sample (host order) in its first two bytes, the last two ignored by every reader. Only slots
// 0-4 (decks and click, written by the engine thread) have regions: 5 x 163840 bytes fill the
// half; slots 5-7 (input, mixer outputs) never go through the ring.

constexpr int kRingCellBytes = 4;
constexpr int kRingSlots = 5;                                               // slots with a region
constexpr size_t kRingSlotBytes = size_t(320) * kBlockFrames;               // 163840
constexpr size_t kRingAreaBytes = size_t(160) * kBlockFrames;               // left or right area
constexpr size_t kRingHalfBytes = 819200;
static_assert(kRingHalfBytes == size_t(kRingSlots) * kRingSlotBytes);
static_assert(kRingAreaBytes == size_t(kBlocksPerHalf) * kBlockFrames * kRingCellBytes);

// Byte offset, inside a half, of the left sample of frame k of block b of slot s (0...4).
constexpr size_t ringLeftOffset(int slot, int block, int frame)
{
    return size_t(80 * slot + block) * 4 * kBlockFrames + size_t(4) * frame;
}
// Byte offset of its right sample (160 x blockFrames bytes further).
constexpr size_t ringRightOffset(int slot, int block, int frame)
{
    return ringLeftOffset(slot, block, frame) + kRingAreaBytes;
}
static_assert(ringLeftOffset(1, 0, 0) == kRingSlotBytes);
static_assert(ringRightOffset(kClickSlot, 39, 511) + 4 == kRingHalfBytes);

// ---------------------------------------------------------------------------------------------
// Deck end status

enum DeckEndStatus : uint8_t {
    kEndNone = 0,
    kEndDecodeFailed = 1,       // MP3 decoding failed or no frame header found
    kEndMovePastEnd = 2,        // a move targeted a point after the playable end
    kEndProcessorNoSource = 3,  // the offline processor's resampler ran out of source
    kEndProcessorNoSamples = 4, // the offline processor got no samples
    kEndPastPlayableEnd = 5,    // the playable end was reached before a read
    kEndShortRead = 6,          // a short file read while refilling the MP3 buffer
    kEndSourceRanOut = 7,       // the source ran out while the engine was filling a half
};

// ---------------------------------------------------------------------------------------------
// Deck

// A pointer the main side sets and the engine thread reads (Deck::song). It reads and writes
// like a plain pointer; stores release and loads acquire, so a track's fields written before it
// is put on a deck are seen by the thread that finds it there.
template <typename T>
class SharedPointer {
public:
    SharedPointer() = default;
    SharedPointer(const SharedPointer&) = delete;
    SharedPointer& operator=(const SharedPointer&) = delete;

    SharedPointer& operator=(T* p)
    {
        ptr_.store(p, std::memory_order_release);
        return *this;
    }
    T* load() const { return ptr_.load(std::memory_order_acquire); }
    operator T*() const { return load(); }
    T* operator->() const { return load(); }

private:
    std::atomic<T*> ptr_{nullptr};
};

// A number one thread writes (the engine thread while the deck plays, the main side while it
// does not) and others may read at any time, as a relaxed atomic that reads and writes like a
// plain number. Updates are a load and a store: only the writer makes them.
template <typename T>
class SharedValue {
public:
    SharedValue() = default;
    SharedValue(const SharedValue&) = delete;
    SharedValue& operator=(const SharedValue&) = delete;

    SharedValue& operator=(T v)
    {
        value_.store(v, std::memory_order_relaxed);
        return *this;
    }
    SharedValue& operator+=(T v) { return *this = T(load() + v); }
    T load() const { return value_.load(std::memory_order_relaxed); }
    operator T() const { return load(); }

private:
    std::atomic<T> value_{0};
};

constexpr int kMp3BufBytes = 4096;
constexpr int kPcmFrames = 1152;         // one decoded MP3 frame
constexpr int kPcmBufBytes = 4612;       // 1152 stereo frames + 4 spare bytes

// Per-channel cache of the resampler's four-at-a-time path.
struct ResamplerVectorCache {
    float positions[4] = {};
    int16_t results[4] = {};
    int16_t used = 4;  // 4 = empty
};

struct Deck {
    SharedPointer<Song> song;           // track on the deck; null = empty
    ImportItem* importItem = nullptr;   // when set, read this item's file instead of the library's
    int fileRef = 0;                    // open audio file (a POSIX descriptor > 0); 0 = closed

    // Sample source (owner thread)
    int16_t frameSampleIndex = 0;       // next frame of pcmBuf to deliver; 1152 = used up
    uint8_t* mp3Buf = nullptr;          // 4096 bytes of raw file data
    SharedValue<int32_t> rawPos;        // frames delivered since the track's playable start (the
                                        // deck driver reads it while the engine plays the deck)
    int16_t* pcmBuf = nullptr;          // 1152 stereo frames of the last decoded MP3 frame
    int32_t mp3BufIndex = 0;            // next unread byte of mp3Buf; 4096 = empty
    int32_t mp3BufEnd = 0;              // end of the bytes of mp3Buf that came from the file (4096
                                        // unless the last refill reached the end of the file)
    uint8_t mp3AtEOF = 0;               // the last refill reached the end of the file: every byte
                                        // still to be decoded is in mp3Buf, up to mp3BufEnd

    std::atomic<int32_t> sourcePos{0};   // source sample under the resampler's read point, per half
    std::atomic<int32_t> anchorBeat{0};  // master beat on which the track's firstBeatSamp plays
    std::atomic<uint8_t> startPending{0};      // the slot must be started by the next slot update
    std::atomic<uint8_t> producing{0};         // the engine renders this deck into its slot
    std::atomic<uint8_t> stopRequest{0};       // asks the engine thread to clear producing
    uint8_t endAction = 0;               // 0 none, 1 Channels pane, 2 BPM preview, 3 Correct-BPM preview
    uint8_t noPlayCount = 0;             // a start does not mark the track played
    std::atomic<uint8_t> endStatus{0};   // DeckEndStatus
    std::atomic<uint8_t> held{0};        // the user drags the deck
    std::atomic<uint8_t> endActionPending{0};  // the end action must run on the main thread
    std::atomic<int32_t> loopStart{0};   // first beat of the loop, in track beats
    std::atomic<int16_t> loopBeats{0};   // loop length in beats; 0 = no loop
    std::atomic<int32_t> endSample{0};   // sampleClock at which the source ran out

    // Resampler block (owner thread); freeResampler zeroes it.
    int16_t* scratch = nullptr;          // 2048 stereo frames: refill buffer
    int16_t* historyLeft = nullptr;      // 2048 samples, inside historyBlock at byte 32
    int16_t* historyRight = nullptr;     // 2048 samples, inside historyBlock at byte 4128
    void* historyBlock = nullptr;        // the 8320-byte allocation
    ResamplerVectorCache vectorCache[2];
    float readPos = 0;                   // 5.0 ... 2042.0 between outputs
    int32_t sourceEnded = 0;
    int32_t resamplerReady = 0;

    hip_global_struct* decoder = nullptr;  // LAME decoder state; every call under decoderLock
    int32_t decoderFed = 0;     // bytes from mp3BufIndex on that the decoder already holds
    uint8_t decoderFresh = 0;   // the decoder has not begun its first audio frame yet (it then
                                // wants a look-ahead past the header, and two calls for it)
    int8_t streamLead = -1;     // frames of the file's start the decoder never synthesises (a
                                // VBR tag frame, a first frame that leans on a reservoir); -1 =
                                // not yet looked at (seeks use it)

    std::atomic<int16_t> pendingJump{0};  // whole beats to jump at the next beat boundary
    std::atomic<int16_t> jumpTotal{0};    // jumps and loop wraps performed (display reads, resets)
    std::atomic<float> phaseNudge{0};     // beats to jump at the next source refill; 0 = none

    // Slew limiter after a position jump (owner thread)
    uint8_t declickPending = 0;
    int16_t lastLeft = 0;
    int16_t lastRight = 0;

    // Overview cache of the deck's overview display (main thread)
    void* overviewImage = nullptr;
    int16_t overviewRect[4] = {};        // top, left, bottom, right

    // Tempo map for Correct-BPM previews (null = constant tempo). The engine thread reads the list
    // while the deck produces; it is changed only while the deck does not.
    TempoNode* tempoNodes = nullptr;
    std::atomic<double> ratioOverride{0};  // when not 0, replaces the resampler's speed ratio

    Deck() = default;
    Deck(const Deck&) = delete;
    Deck& operator=(const Deck&) = delete;
};

// Destroys and re-creates the record with every member zero (no buffer is freed).
void clearDeck(Deck* deck);

// ---------------------------------------------------------------------------------------------
// Offline processor: a private deck with its output buffer and overview builder. Passing a
// SongProcessor* where a Deck* is wanted gives the embedded deck.

struct SongProcessor : Deck {
    ImportItem* presetImportItem = nullptr;  // set by the caller before initProcessor
    int16_t* sampleBuf = nullptr;            // int16 stereo frames
    int32_t capacity = 0;                    // frames of sampleBuf, set by the caller
    int32_t prevPos = 0;
    int32_t pos = 0;                         // source frames consumed
    uint8_t makeOverview = 0;                // set by the caller
    uint8_t* ovwBuf = nullptr;
    int32_t ovwLength = 0;
    int32_t ovwAlloc = 0;
    int32_t ovwPeak = 0;
    double bucketCount = 0;
    int32_t ovwWrite = 0;
    int32_t bucketSum = 0;
    double samplesPerByte = 0;
    TempoNode* sections = nullptr;           // set by the caller; null = the track's own tempo
};

// ---------------------------------------------------------------------------------------------
// EngineState

struct EngineState {
    std::atomic<uint16_t> passToggle{0};   // bit 15 flips on every engine pass while a device runs
    std::atomic<uint16_t> cycleCount{0};   // high byte counts master cycles (and free halves)
    int32_t mainThread = 0;                // the main thread's cooperative thread id (FiberID)
    pthread_t powerThread = 0;             // power-notification thread; 0 = none
    Deck* decks = nullptr;                 // the four decks
    std::atomic<int32_t> sampleClock{0};   // frames played since the engine started
    int16_t* ring[2] = {nullptr, nullptr}; // the two halves (fixed after start-up)
    std::atomic<uint8_t> playHalf{0};      // half being played by the device callback
    std::atomic<uint8_t> fillHalf{0};      // half most recently prepared by the engine thread
    std::atomic<int16_t> playBlock{0};     // block 0...39 of playHalf being played
    std::atomic<int32_t> fillStartSample{0};  // sampleClock at the start of the half last prepared
    std::atomic<int16_t> startRequest{0};  // deck index + 1 the engine must start; 0 = none
    std::atomic<int16_t> quitEngine{0};    // 1 tells the engine thread to end
    SharedTempoSegment segment[2];         // master tempo per half
    std::atomic<double> targetBPM{0};      // master tempo to apply at the next half
    std::atomic<double> rampStep{0};       // tempo ramp step per half
    std::atomic<double> rampTargetBPM{0};  // end tempo of the ramp; 0 = no ramp
    std::atomic<uint8_t> clickOn{0};       // click track audible
    std::atomic<uint8_t> dragQuantum{0};   // beat quantum for positioning decks by hand; 1 at start
    std::atomic<uint8_t> loopLengthBeats{0};  // length given to new loops; 1 at start
    std::atomic<uint8_t> settleHalves{0};  // halves without tempo changes and drift checks
    std::atomic<double> clickPhase{0};     // offset of the click from the master beats, in beats
    pthread_t engineThread = 0;            // the engine thread
    std::mutex ioLock;                     // held by the device callback for its whole run
    std::atomic<int32_t> masterDevice{0};  // device whose callbacks advance sampleClock (AudioDeviceID)
    AudioStream* devices = nullptr;        // the audio stream list
// Qt's keyword macro "slots" (Qt headers included before this one) would empty the field's name.
#pragma push_macro("slots")
#undef slots
    AudioSlot* slots = nullptr;            // the 8 audio slot records
#pragma pop_macro("slots")
    int32_t blockFrames = 0;               // 512 (set before any thread starts)
    int32_t sampleBytes = 0;               // 4, bytes per float sample in device buffers
    std::atomic<int16_t> tapKey{0};        // key code of the last tap key seen by the callback
    std::atomic<int32_t> tapMark{0};       // sampleClock of the last unconsumed tap; 0 = none

    // Auto-sync
    std::atomic<int16_t> syncMode{0};      // 0 off, 1 tapping, 2 listening, 3 learning, 4 locked
    std::atomic<int32_t> syncBeatCount{0};
    std::atomic<int16_t> syncBeatsNeeded{0};
    std::atomic<int32_t> syncFirstBeat{0};
    std::atomic<int32_t> syncNextBeat{0};  // expected sample of the next beat; cleared every half
    std::atomic<int16_t> inputPeak{0};
    std::atomic<double> measuredBPM{0};
    std::atomic<int32_t> windowStart{0};
    std::atomic<int32_t> windowEnd{0};
    std::atomic<int16_t> windowPeak{0};
    std::atomic<int16_t> minPeak{0};
    std::atomic<int32_t> windowPeakPos{0};
    std::atomic<int32_t> beatPeriod{0};
    std::atomic<int16_t> syncLocked{0};
    std::atomic<int16_t> followTempo{0};
    std::atomic<int16_t> alignToGrid{0};
    std::atomic<int16_t> autoSync{0};
    std::atomic<int16_t> lockAfterLearning{0};
    std::atomic<float> tempoCorrection{0};  // last phase error handled by the follower, seconds
    std::atomic<float> lastTempoChange{0};  // last tempo change applied at a half
    std::atomic<int16_t> lockActionArmed{0};
    std::atomic<int16_t> syncLockEvent{0};

    // MIDI clock
    std::atomic<int16_t> midiClockOn{0};
    std::atomic<int16_t> midiResync{0};
    std::atomic<int16_t> midiStartRequest{0};

    // Timing
    std::atomic<uint64_t> lastCycleTime{0};   // host time (ns) of the last master callback
    std::atomic<int32_t> lastCycleClock{0};   // sampleClock at that time
    std::atomic<double> lastDrift{0};         // last beat-phase error measured on a playing deck
    std::atomic<uint64_t> maxCycleGapNs{0};   // longest interval between master callbacks
    std::atomic<int32_t> maxLateBlocks{0};    // largest lateness of the engine thread, in blocks

    EngineState() = default;
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;
};

// The process-wide records: they live for the whole process.
extern EngineState engineState;
extern Deck deckRecords[kDeckCount];

// Re-creates engineState with every member zero (ioLock must not be held). Buffers it points at
// (the ring) are not freed.
void resetEngineState();

// Index 0...3 of one of the four decks, -1 for any other record (an offline processor).
int deckIndexOf(const Deck* deck);

// The ring cell pointers of a slot's block in a half (left; right = left + kRingAreaBytes bytes).
inline int16_t* ringLeftCell(int half, int slot, int block, int frame)
{
    return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(engineState.ring[half]) +
                                      ringLeftOffset(slot, block, frame));
}
inline int16_t* ringRightCell(int half, int slot, int block, int frame)
{
    return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(engineState.ring[half]) +
                                      ringRightOffset(slot, block, frame));
}

// Allocates both ring halves zero-filled into engineState.ring (a failed allocation is fatal,
// reported as myalloc).
void allocateRing();
