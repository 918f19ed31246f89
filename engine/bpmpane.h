#pragma once
// The BPM pane (pane 4 of the main window, controls 160 ... 169): the master tempo display and
// its little arrows, typed tempo and timed ramp, the auto-sync mode buttons and options, the
// input level meter and the beat light; and the tempo commands 'hold', 'asnc', 'fast', 'slow'.
//
// Controls:
//   sttx 160 master tempo ("%.2f", "--.--" while a tapped tempo is on its way), 161 follower's
//        correction ("%.2f ms"), 162 last tempo change ("%.2f"), 163 pitch against the shown
//        tempo ("%+.2f%%"), 164 the shown tempo: measured, else the master tempo ("%.2f")
//   larw 160 tempo up / down by 1 BPM
//   edtx 160 typed tempo (Set, butn 160); edtx 161 ramp target, edtx 162 ramp seconds (Ramp,
//        butn 161)
//   rbtn 160 steady, 161 ramp, 162 listen, 163 tapping (shows the state only), 164 lock
//   ckbx 160 sync controls shown, 161 followTempo, 162 alignToGrid, 163 autoSync,
//        164 lockAfterLearning
//   sldr 160 beat threshold 0 ... 100 (minPeak = value x 327)
//   user 160 input level meter, 161 beat light, 165 the audio input group (a sync control)

#include <cstdint>

#include "engine/autosync.h"
#include "platform/bytes.h"

// The pane's mode buttons by role.
enum BPMModeButton : int {
    kModeSteady = 0,
    kModeSet = 1,  // the typed tempo
    kModeRamp = 2,
    kModeListen = 3,
    kModeTap = 4,
    kModeLock = 5,
};

// Typed tempo and ramp limits.
constexpr double kMinTypedBPM = 1, kMaxTypedBPM = 300;
constexpr double kMinRampSeconds = 1, kMaxRampSeconds = 10000;

// Whether the sync controls (listen / tap / lock buttons, options, the audio input group) show.
extern int32_t syncControlsShown;

// Start-up (initUI step 6): slider range and live tracking, the meter and the beat light, the
// pane's hooks (controls, tempo commands, status refresh), the controls from the settings.
void initBPMPane();

// The controls from the settings (options, threshold, sync controls shown).
void refreshBPMControls();

// The pane's control dispatch: 0 handled, -1 not (part: the little arrows' up or down arrow).
int bpmControlHit(uint32_t signature, int id, int part);

// A mode button chosen (BPMModeButton). 0 when it acted; -1 when refused or ignored (a typed
// tempo or ramp outside its range, listen or lock without an alive input, lock outside mode 0
// or off the master beat); the buttons show the state afterwards either way.
int bpmModeChosen(int button);
// The mode button the engine state stands for: steady, ramp, listen, tap or lock.
int currentModeButton();

// Hides or shows the sync controls; hiding resets auto-sync when it is active.
void setSyncControlsShown(int shown);

// Status thread, each pass while the pane is in front: the meter and beat light at once, the
// texts and mode buttons at most every 300 ms.
void refreshBPMPane();
// The texts and mode buttons now.
void refreshBPMTexts();

// The master tempo in the main window ("BPM: %.2f") and the pane ("%.2f"). Acts when dashes is
// set or 0.2 s have passed since it last showed, and only while no dashes are pending or the
// master tempo has reached targetBPM. dashes shows "BPM: --.--" / "--.--" and leaves them
// pending until the master tempo reaches targetBPM.
void showMasterBPM(bool dashes);
// The same at host time nowNs.
void showMasterBPMAt(bool dashes, double nowNs);
bool masterBPMDashesPending();
// Forgets the last display (tests: the next call acts at once).
void resetMasterBPMDisplay();

// The beat light at sample position `sample` and host time nowMs: it comes on when a master beat
// is 2205 samples (50 ms) away and stays on for 100 ms, so every beat flashes even when the
// status thread looks in only every 50 ms. Returns whether it is lit.
bool beatLightStep(int32_t sample, double nowMs);
void resetBeatLight();

// The tempo commands: 'hold' (tempo following off), 'asnc' (auto-sync: listen to the input),
// 'fast' and 'slow' (the master tempo up or down by 1 BPM).
void holdTempo();
void autoSyncListen();
void tempoUp();
void tempoDown();

// ---------------------------------------------------------------------------------------------
// State block: int32 syncControlsShown (version > 6); int16 minPeak, followTempo, alignToGrid,
// autoSync, lockAfterLearning (version > 7). Loading is read (no side effects; false when the
// bytes run out) then apply (to the engine state and the controls).

struct BPMPaneBlock {
    bool hasShown = false, hasOptions = false;
    int32_t syncControlsShown = 1;
    int16_t minPeak = 0, followTempo = 1, alignToGrid = 0, autoSync = 1, lockAfterLearning = 1;
};
bool readBPMPaneBlock(ByteReader& file, int32_t version, BPMPaneBlock& out);
void applyBPMPaneBlock(const BPMPaneBlock& b);
void saveBPMPaneState(ByteWriter& file);
