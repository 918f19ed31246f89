#pragma once
// The audio device layer: the list of device streams, the eight audio slots (four decks, the
// click track, the audio input, two mixer outputs) mapped onto streams and channels, starting
// and stopping devices as slots become needed, and the device callback that mixes the ring
// buffer into the output buffers and advances the master sample clock.
//
// Threads. Configuration (slot assignment, start, stop, rescans) may run on the main thread, the
// power thread and the device-list listener's thread; audioConfigLock serialises it. Fields the
// callback reads are atomics, and changes that must look whole to it are made under ioLock,
// which the callback holds for its entire run. Devices are never started or stopped with ioLock
// held (stopping waits for the callback in progress).

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/records.h"
#include "platform/audio.h"
#include "platform/bytes.h"

constexpr int kSlotStereo = 0;
constexpr int kSlotMono = 1;
constexpr int kSlotUnassigned = 2;
constexpr int kAudioNameBytes = 128;
constexpr int kAudioSlotRecordBytes = 136;  // name, mode, channel in the state block

// One stream of one device and direction.
struct AudioStream {
    std::atomic<AudioDeviceID> deviceID{0};
    std::atomic<int32_t> streamIndex{0};   // buffer index in the callback's buffer list
    std::atomic<AudioStreamID> streamID{0};  // -1 marks a record consumed during a rescan
    int32_t isInput = 0;
    int32_t numChannels = 0;
    char name[kAudioNameBytes] = {};  // device name, + " stream %d" when it has several
    std::atomic<int32_t> alive{0};
    std::atomic<double> lastIOTime{0};  // output time (ns) of the last callback that used it
    AudioStream* next = nullptr;
};

struct AudioSlot {
    std::atomic<AudioStream*> stream{nullptr};  // null = none
    char name[kAudioNameBytes] = {};  // name of the assigned stream, kept when it is absent
    std::atomic<int32_t> mode{kSlotUnassigned};  // 0 stereo, 1 mono, 2 unassigned
    std::atomic<int32_t> channel{0};             // first channel used
    std::atomic<int32_t> running{0};
};

// The slot table (engineState.slots points at it) and the configuration lock.
extern AudioSlot audioSlots[kSlotCount];
extern std::recursive_mutex audioConfigLock;

// Width of a slot: 2 stereo, 1 otherwise.
inline int slotWidth(int32_t mode) { return mode == kSlotStereo ? 2 : 1; }

// Builds a new stream list from the hardware, writing the diagnostic lines to standard error.
AudioStream* getMacAudioInfo();
// probe != 0: checks that 512-frame buffers and 44100 Hz are possible (0, -1 buffer size, -2
// rate); probe == 0: sets them (0 / -1).
int configureStream(AudioStream* stream, int probe);

// Start-up: after the engine state, the ring and the state file; enumerates, restores slots by
// name, assigns defaults, starts the needed slots and installs the device-list listener.
void initMacAudio();
int assignSlot(int slot, AudioStream* stream, int32_t mode, int32_t channel);
int updateAudioSlots(int showAlert);
int startSlot(int slot);
void stopSlot(int slot);
void stopAllSlots();
// The device-list listener (also run after the system wakes).
void audioDevicesChanged();
// Remove the listener, stop every slot, release the lock.
void shutdownAudio();

// A playing deck lost its device: its end action now on the main thread, else flagged and
// 'xstp' posted.
void deckDeviceLost(int deck);

// The audio state block: 8 records (7 when version <= 18) of name[128], mode, channel.
void loadAudioState(ByteReader& file, int32_t version);
void saveAudioState(ByteWriter& file);

// Queries
// The stream a slot without one gets (startSlot): the alive stream of the direction with the
// most channels, the first one on a tie; nullptr when there is none.
AudioStream* defaultStreamFor(int32_t isInput);
bool slotAssigned(int slot);
bool anyDeckSlotAssigned();
bool anyInputAlive();
bool anySlotRunning();

// The device callback (installed with &engineState as client data).
int audioCallback(AudioDeviceID device, int64_t now, const AudioBufferList* inputData,
                  int64_t inputTime, AudioBufferList* outputData, int64_t outputTime, void* engine);

// The stream list (engineState.devices); frees every record (tests; shutdown leaves it).
void freeAudioStreams();
// Output time of the last master callback (block choice of the other devices).
extern std::atomic<int64_t> lastMasterOutputTime;
// Diagnostics of the callback: its runs, the longest one and all of them together in ns
// (measured from entry to return on the host clock).
extern std::atomic<uint64_t> audioCallbackRuns;
extern std::atomic<int64_t> audioCallbackMaxNs;
extern std::atomic<int64_t> audioCallbackTotalNs;
// The engine thread bumps this (release) after each write into the ring; the callback acquires
// it before reading, so the samples it plays are the ones written.
extern std::atomic<uint32_t> ringPublishCount;
