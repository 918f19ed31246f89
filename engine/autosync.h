#pragma once
// Tap tempo and auto-sync: the tap list and its consistency rule, the tempo and phase taps of
// the Return and quote keys, the beat detector that listens to the audio input slot on the
// audio thread, and the follower that makes the master grid follow the detected beats at each
// half (updateMasterTempo).
//
// Threads. Taps, resetSync and the BPM pane run on the main thread; detectBeat runs on the audio
// thread inside the device callback (under ioLock); followBeat runs on the engine thread. They
// meet only in the auto-sync fields of EngineState and in the tap list, all atomics; each field
// has one writer at a time in practice and a change is seen at the next block or half.
//
// Modes (EngineState::syncMode): 0 off; 1 tapping; 2 listening after ten taps; 3 learning from
// the input; 4 locked (every detected beat feeds the follower).

#include <atomic>
#include <cstdint>

struct AudioBuffer;
struct AudioSlot;

constexpr int kMaxTaps = 100;
constexpr double kTapTolerance = 0.05;  // seconds a tap may stray from the run's rhythm
constexpr int32_t kBeatWindowHalf = 2205;  // +-50 ms around an expected beat
constexpr int32_t kTapTimeout = 88200;     // 2 s without a tap ends tapping

// The alert of auto-sync without an audio input (listening, locking; tapping with auto-sync on
// adds how to tap without it).
constexpr const char* kNoInputTitle = "No audio input device";
constexpr const char* kNoInputText = "Auto-sync cannot be used because this computer has no audio input device.";

// The tap list: sampleClock values of consistent taps, oldest first. The main thread appends;
// the beat detector clears the count when tapping times out.
extern std::atomic<int32_t> tapTimes[kMaxTaps];
extern std::atomic<int16_t> tapCount;

// The BPM pane is the pane in front (the main window sets it): the callback then runs the beat
// detector even with auto-sync off, so that the pane's input meter moves.
extern std::atomic<int16_t> bpmPaneInFront;

// Shows the tempo displays as dashes until the master tempo reaches targetBPM (the BPM pane's
// showMasterBPM with dashes), installed by the BPM pane.
extern void (*autoSyncShowDashes)();

// Installs the master clock's auto-sync hooks (autoSyncReset, autoSyncFollow) and the main
// window's tap-key hook, and clears the tap list. Engine start-up (initEngine).
void initAutoSync();

// Adds tap t to the list: the longest run of the newest taps (at most 99) with whom t keeps a
// steady rhythm within `tolerance` seconds survives, followed by t. With a run of one tap or
// more, bpm is the run's tempo and the result is true; t alone gives false and bpm unchanged.
bool addTap(int32_t t, double tolerance, double* bpm);

// A Return or quote key press: true when it counts as a tap of keyChar ('\r', '\''), with the
// sample of the press (the callback's mark, or the sample heard now when no device saw it). A
// missing keyboard layout is fatal.
bool checkForTap(char32_t keyChar, int32_t* tapSample);

// A tempo tap (isPhaseTap false, the Return key) or a phase tap marking the downbeat (true, the
// quote key) at sample t.
void tapBeat(bool isPhaseTap, int32_t t);

// Auto-sync off: syncMode 0, taps cleared, any tempo ramp off, no window, no expected beat.
void resetSync();

// The beat detector (audio thread, one 512-frame input block; real-time safe: no allocation,
// no lock). buffer null: a master cycle without an input slot, only tapping's timeout runs.
void detectBeat(const AudioBuffer* buffer, const AudioSlot* slot);

// The next search window centred on the master beat after sample s; syncFirstBeat becomes the
// master beat at or before s when it is 0, and syncBeatCount the beats since syncFirstBeat.
void beginBeatWindow(int32_t s);

// The follower (engine thread, from updateMasterTempo when the half's snapshot holds an
// expected beat nextBeat): aligns the grid's phase once, so that nextBeat lands on a whole beat
// of the grid at the learnt tempo (shifting beat, the master beat at the half's start; nudging
// playing decks, restarting the MIDI clock, raising the lock event), then steers the tempo
// toward the measured one less the phase error taken up over 1.5 s, within 0.2 BPM per half
// (0.5 BPM when the phase error exceeds 30 ms). Returns the new tempo.
double followBeat(double& beat, double oldBPM, int32_t nextBeat);

// The level of one input block's frames, as detectBeat forms it: mono |x| x 32768, stereo
// |L + R| x 16384 (the mean of the two channels, so that a full-scale stereo input stays within
// 16 bits), both truncated and held at 32767.
int16_t inputLevel(float left, float right, bool stereo);
