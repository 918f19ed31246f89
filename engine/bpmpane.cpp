// The BPM pane: master tempo display, typed tempo and ramp, auto-sync modes and options, the
// input meter and the beat light; the tempo commands.

#include "engine/bpmpane.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/commands.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/autosync.h"
#include "engine/clock.h"
#include "engine/records.h"
#include "engine/threads.h"
#include "engine/vumeter.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

// Turns clicks and typed values in the BPM pane into changes of engineState, and engineState back
// into texts, radio buttons, an input meter and a beat light. Hits arrive in bpmControlHit, which
// hands mode choices to bpmModeChosen; that one checks its input before it resets auto-sync and
// sets the new mode. The way back is polled: refreshBPMPane and showMasterBPM read the play
// segment and engineState, each with its own time limit. The radio buttons are only a view, since
// currentModeButton derives the mode from syncMode and rampTargetBPM. initBPMPane connects all
// this to the rest of the program through hooks.
int32_t syncControlsShown = 1;

namespace {

constexpr uint32_t kCtlRadio = fourCC("rbtn");
constexpr uint32_t kCtlLittleArrows = fourCC("larw");

// Ids are unique only within one control type, so 160 can be a text, a field, a button and a
// slider at once; ctl needs the signature as well as the id.
constexpr int kMasterText = 160, kCorrectionText = 161, kChangeText = 162, kPitchText = 163, kShownText = 164;
constexpr int kTempoField = 160, kRampTargetField = 161, kRampSecondsField = 162;
constexpr int kSetButton = 160, kRampButton = 161;
constexpr int kShowSyncBox = 160;  // check boxes 161 ... 164: the options
constexpr int kThresholdSlider = 160;
constexpr int kMeter = 160, kBeatLight = 161, kInputGroup = 165;
// minPeak units per slider step. The top of the slider gives 100 x 327 = 32700, which still fits
// the int16 of minPeak.
constexpr int16_t kThresholdScale = 327;

// Radio buttons 160 ... 164 by the mode button they stand for.
constexpr int kRadioOfMode[6] = {160, -1, 161, 162, 163, 164};

double lastTextRefresh = 0;  // ns, for the 300 ms throttle
double lastTempoShown = 0;   // ns, showMasterBPM's 0.2 s
// Set while "--.--" stands for a tempo still on its way; showMasterBPMAt then holds back numbers
// until the master tempo arrives.
bool dashesPending = false;

// The beat light.
bool beatLightStarted = false;
// Compared only for inequality, so it works as the mark of the last flash and not as a count.
int64_t beatLightBeat = 0;  // the beat whose flash started last
double beatLightUntil = 0;  // ms
bool beatLightOn = false;

UiControl* ctl(uint32_t sig, int id) { return uiFindControl(uiWindowForID(id), sig, id); }

void setText(int id, const char* text)
{
    // Writes only a changed text, since the refresh comes round several times a second with mostly
    // equal values.
    UiControl* c = ctl(kCtlStaticText, id);
    if (c && uiGetControlText(c) != text) uiSetControlText(c, text);
}

// The hook may be null, in which case nothing is reset; callers therefore set syncMode themselves
// afterwards instead of relying on it.
void resetAutoSync()
{
    // The tap-tempo code's reset (syncMode 0, taps and windows cleared, ramp off).
    if (autoSyncReset) autoSyncReset();
}

bool fieldNumber(int id, double& v) { return parseNumber(uiGetControlText(ctl(kCtlEditText, id)), v); }

// Both ends are included. A NaN fails both comparisons and so counts as out of range.
bool inRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

void refuse()
{
    uiBeep();
}

// Callers must tell a false from here apart from other refusals, because the user has already seen
// an alert.
bool inputOrAlert()
{
    if (anyInputAlive()) return true;
    doAlert(kNoInputTitle, kNoInputText);
    return false;
}

void showModeButtons()
{
    // currentModeButton does not return kModeSet, the one entry of kRadioOfMode without a radio
    // button (-1).
    const int mode = currentModeButton();
    if (UiControl* r = ctl(kCtlRadio, kRadioOfMode[mode])) uiSetControlValue(r, 1);
}

// The listen, tap and lock buttons, the options and the audio input group, with the check box
// that shows them.
void showSyncControls(bool shown)
{
    // Only the listen, tap and lock buttons are hidden; steady and ramp (160 and 161) work without
    // auto-sync and stay visible.
    for (int id : {162, 163, 164}) uiShowControl(ctl(kCtlRadio, id), shown);
    for (int id = 161; id <= 164; ++id) uiShowControl(ctl(kCtlCheckBox, id), shown);
    uiShowControl(ctl(kCtlUserPane, kInputGroup), shown);
    if (UiControl* c = ctl(kCtlCheckBox, kShowSyncBox)) uiSetControlValue(c, shown);
    showModeButtons();
}

// The beat light: lit colour by the follower's state, dark when off.
UiColor beatLightColor()
{
    // Looked up at drawing time, so a change of syncMode shows its colour with the next redraw of
    // the lamp.
    switch (engineState.syncMode.load(std::memory_order_relaxed)) {
    case 4: return UiColor{0x2e00, 0xd800, 0x5a00};   // following
    case 1:
    case 2:
    case 3: return UiColor{0xf500, 0xb000, 0x2000};   // tapping, listening, learning
    default: return UiColor{0x8800, 0xb800, 0xff00};  // the master grid alone
    }
}

void drawBeatLight(UiControl*, UiContext& ctx, const UiRect& r)
{
    const UiRect lamp{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3};
    ctx.setForeColor(UiColor{0x1800, 0x1a00, 0x2200});
    ctx.fillRect(r);
    ctx.setForeColor(beatLightOn ? beatLightColor() : UiColor{0x3000, 0x3300, 0x3d00});
    ctx.fillRect(lamp);
    ctx.setForeColor(UiColor{0x5500, 0x5900, 0x6600});
    ctx.frameRect(lamp);
}

void updateIndicators()
{
    // With the input slot stopped the meter is forced to 0, so that the last inputPeak does not
    // stay on display. While it runs, a peak of 16384 gives 16384 / 32768 = 0.5.
    const bool inputRuns = audioSlots[kInputSlot].running.load(std::memory_order_relaxed) != 0;
    const double level = inputRuns ? engineState.inputPeak.load(std::memory_order_relaxed) / 32768.0 : 0.0;
    setVUMeter(ctl(kCtlUserPane, kMeter), level);
    const bool was = beatLightOn;
    // The audio position decides when a beat begins, host time in ms how long the lamp stays lit.
    // Only a flip between lit and dark causes a redraw.
    beatLightOn = beatLightStep(sampleClockNow(), nowNanoseconds() / 1e6);
    if (beatLightOn != was) uiRedrawControl(ctl(kCtlUserPane, kBeatLight));
}

void applyOption(int id, int16_t on)
{
    EngineState& es = engineState;
    switch (id) {
    case 161: es.followTempo = on; break;
    case 162: es.alignToGrid = on; break;
    case 163: es.autoSync = on; break;
    case 164: es.lockAfterLearning = on; break;
    default: break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Modes

int currentModeButton()
{
    // rampTargetBPM counts only in the default case: a sync mode from 1 to 4 wins over a ramp
    // target that is still set.
    switch (engineState.syncMode.load(std::memory_order_relaxed)) {
    case 1: return kModeTap;
    case 2:
    case 3: return kModeListen;
    case 4: return kModeLock;
    default: return engineState.rampTargetBPM.load(std::memory_order_relaxed) != 0 ? kModeRamp : kModeSteady;
    }
}

// Result is 0 when the mode was taken, -1 for a refusal that beeps and -2 for one an alert has
// explained; callers see both refusals as -1. Each case checks everything before its first write,
// so a refused choice leaves a running ramp or sync mode as it was.
int bpmModeChosen(int button)
{
    EngineState& es = engineState;
    int result = -1;
    switch (button) {
    case kModeSteady:
        resetAutoSync();
        es.syncMode = 0;
        es.rampTargetBPM = 0;  // steady: a running ramp stops where it is
        result = 0;
        break;
    case kModeSet: {
        double v;
        if (!fieldNumber(kTempoField, v) || !inRange(v, kMinTypedBPM, kMaxTypedBPM)) break;
        resetAutoSync();
        es.syncMode = 0;
        es.rampTargetBPM = 0;  // a typed tempo replaces a running ramp
        // Only the target is written here. The texts read the play segment, so they can show the
        // old tempo until the engine has taken up the new one.
        es.targetBPM = v;
        result = 0;
        break;
    }
    case kModeRamp: {
        double target, seconds;
        if (!fieldNumber(kRampTargetField, target) || !inRange(target, kMinTypedBPM, kMaxTypedBPM)) break;
        if (!fieldNumber(kRampSecondsField, seconds) || !inRange(seconds, kMinRampSeconds, kMaxRampSeconds)) break;
        // resetAutoSync is not called in this case, because the reset also ends a ramp and would
        // undo this one. Clearing syncMode is enough to leave the sync modes.
        startTempoRamp(target, seconds);
        es.syncMode = 0;
        result = 0;
        break;
    }
    case kModeListen:
        if (!inputOrAlert()) {
            result = -2;
            break;
        }
        resetAutoSync();
        es.syncMode = 3;
        result = 0;
        break;
    case kModeLock: {
        // Lock can be entered only from mode 0; from tapping, listening or following it is refused
        // with a beep.
        if (es.syncMode.load() != 0) break;
        if (!inputOrAlert()) {
            result = -2;
            break;
        }
        // Only when the learnt first beat sits on the master grid.
        const double beat = masterBeatNow(es.syncFirstBeat.load());
        // The distance to the nearest whole beat decides: a first beat at 8.07 is 0.07 off and
        // passes, one at 8.40 is 0.40 off and is refused. The test comes before the reset, so it
        // does not depend on what the reset clears.
        if (std::fabs(beat - std::rint(beat)) > 0.1) break;
        resetAutoSync();
        es.syncMode = 4;
        result = 0;
        break;
    }
    default:  // tapping is the Return key's; its button only shows the state
        break;
    }
    // A refusal the user already had explained by an alert needs no beep.
    if (result == -1) refuse();
    // Runs after refusals too: the click may have moved the radio button, and this puts it back on
    // the mode the engine is really in.
    showModeButtons();
    if (result == 0) refreshBPMTexts();
    return result == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Tempo commands

void holdTempo()
{
    // Unlike kModeSteady this leaves rampTargetBPM to the reset and does not write it itself.
    resetAutoSync();
    engineState.syncMode = 0;
    showModeButtons();
}

void autoSyncListen() { bpmModeChosen(kModeListen); }

void tempoUp() { nudgeMasterBPM(1.0); }
void tempoDown() { nudgeMasterBPM(-1.0); }

// ---------------------------------------------------------------------------------------------
// Controls

void setSyncControlsShown(int shown)
{
    // Any nonzero value is stored as 1, the form that saveBPMPaneState writes.
    syncControlsShown = shown ? 1 : 0;
    if (!syncControlsShown && engineState.syncMode.load() != 0) {
        // Hidden controls must not leave a sync mode running that the user can no longer see or
        // switch off here.
        resetAutoSync();
        engineState.syncMode = 0;
    }
    showSyncControls(syncControlsShown != 0);
}

void refreshBPMControls()
{
    const EngineState& es = engineState;
    const int16_t options[4] = {es.followTempo.load(), es.alignToGrid.load(), es.autoSync.load(), es.lockAfterLearning.load()};
    for (int i = 0; i < 4; ++i)
        if (UiControl* c = ctl(kCtlCheckBox, 161 + i)) uiSetControlValue(c, options[i] != 0);
    if (UiControl* s = ctl(kCtlSlider, kThresholdSlider)) {
        uiSetControlRange(s, 0, 100);
        // The division drops the remainder: a stored 10000 shows as 30, although 30 x 327 is 9810.
        // minPeak itself changes only when the slider is moved.
        uiSetControlValue(s, std::clamp(int(es.minPeak.load()) / kThresholdScale, 0, 100));
    }
    // Shown or hidden without resetting anything: only the user's hiding stops auto-sync.
    showSyncControls(syncControlsShown != 0);
}

// The result tells whether the control belongs to this pane, not whether the action succeeded: a
// refused tempo or mode still returns 0.
int bpmControlHit(uint32_t sig, int id, int part)
{
    UiControl* c = ctl(sig, id);
    if (!c) return -1;
    if (sig == kCtlRadio) {
        // Indexed by radio id minus 160 and the inverse of kRadioOfMode; the two tables have to be
        // changed together.
        static const int modeOfRadio[5] = {kModeSteady, kModeRamp, kModeListen, kModeTap, kModeLock};
        if (id < 160 || id > 164) return -1;
        bpmModeChosen(modeOfRadio[id - 160]);
        return 0;
    }
    if (sig == kCtlButton && (id == kSetButton || id == kRampButton)) {
        bpmModeChosen(id == kSetButton ? kModeSet : kModeRamp);
        return 0;
    }
    if (sig == kCtlEditText) {  // Return in a field
        if (id == kTempoField) bpmModeChosen(kModeSet);
        else if (id == kRampTargetField || id == kRampSecondsField) bpmModeChosen(kModeRamp);
        else return -1;
        return 0;
    }
    if (sig == kCtlLittleArrows && id == 160) {
        if (part == kPartUpArrow) tempoUp();
        else if (part == kPartDownArrow) tempoDown();
        else return -1;
        return 0;
    }
    if (sig == kCtlCheckBox) {
        // The box's value is read after the click and taken as the new state; nothing is toggled
        // here.
        const int16_t on = uiGetControlValue(c) != 0 ? 1 : 0;
        if (id == kShowSyncBox) {
            setSyncControlsShown(on);
            return 0;
        }
        if (id < 161 || id > 164) return -1;
        applyOption(id, on);
        return 0;
    }
    if (sig == kCtlSlider && id == kThresholdSlider) {
        // Clamping before the multiplication keeps the product within 0 to 32700, so the cast to
        // int16 cannot overflow.
        engineState.minPeak = int16_t(std::clamp(uiGetControlValue(c), 0, 100) * kThresholdScale);
        return 0;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Display

void showMasterBPM(bool dashes) { showMasterBPMAt(dashes, nowNanoseconds()); }

// Two gates: numbers wait 0.2 s after the last display, which dashes skip, and pending dashes
// block every call, further dashes included, until the target is reached. With a target of 128.00,
// a master tempo of 127.90 is held back and one of 127.997 is shown. A target of 0 counts as
// reached, so dashes cannot hang without one.
void showMasterBPMAt(bool dashes, double now)
{
    if (!dashes && lastTempoShown != 0 && now - lastTempoShown < 200e6) return;
    const double master = playSegment().bpm;
    const double target = engineState.targetBPM.load(std::memory_order_relaxed);
    // Reached when the two agree in what the display shows.
    const bool reached = !(target > 0) || std::fabs(master - target) < 0.005;
    if (dashesPending && !reached) return;
    // Stamped only when something is displayed; a call held back by pending dashes does not push
    // the next one further away.
    lastTempoShown = now;
    dashesPending = dashes;
    if (dashes)
        showMasterTempoDashes();
    else
        showMasterTempo(master);
}

bool masterBPMDashesPending() { return dashesPending; }

void resetMasterBPMDisplay()
{
    // 0 stands for never shown and switches the 0.2 s limit off for the next call.
    lastTempoShown = 0;
    dashesPending = false;
}

// Keeps its state between calls, so it needs one caller with a steadily advancing clock. At 120
// BPM with origin 0 a beat has 22050 samples: at sample 19845 the lead-in makes exactly 22050,
// beat 1 begins and the lamp is lit for 100 ms.
bool beatLightStep(int32_t sample, double nowMs)
{
    const TempoSegment seg = playSegment();
    // Written as a negated comparison so that a NaN is turned away along with zero; masterBeatOf
    // divides by this value.
    if (!(seg.samplesPerBeat > 0)) return false;
    // The beat whose 50 ms lead-in has begun.
    const int64_t beat = int64_t(std::floor(masterBeatOf(seg, double(sample) + 2205)));
    if (!beatLightStarted) {
        beatLightStarted = true;
        beatLightBeat = beat;
        // Already inside a beat's zone: lit for what remains of it.
        const double intoZone = (masterBeatOf(seg, double(sample) + 2205) - double(beat)) * seg.samplesPerBeat;
        // A zone is 4410 samples, 100 ms, long. A first call at sample 21000 in the example above
        // is 1155 samples into it, so (4410 - 1155) / 44.1 leaves about 74 ms.
        if (intoZone <= 4410) beatLightUntil = nowMs + (4410 - intoZone) / 44.1;
    } else if (beat != beatLightBeat) {
        // Any change of beat starts a flash, also a jump backwards after the time line moved;
        // beats skipped between two calls give one flash together.
        beatLightBeat = beat;
        beatLightUntil = nowMs + 100;
    }
    return nowMs < beatLightUntil;
}

void resetBeatLight()
{
    // Clearing this flag sends the next step down the first-call path, which does not take the
    // current beat for a new one.
    beatLightStarted = false;
    beatLightBeat = 0;
    beatLightUntil = 0;
    beatLightOn = false;
}

void refreshBPMTexts()
{
    EngineState& es = engineState;
    const int mode = es.syncMode.load();
    const double master = playSegment().bpm;
    // Following with auto-sync off: a measured tempo has done its work.
    if (es.followTempo.load() && mode == 0) es.measuredBPM = 0;
    const double measured = es.measuredBPM.load();
    // A measured tempo of 0 means there is none, and the master tempo stands in; the pitch then
    // reads +0.00%. With 120 measured and a master tempo of 126 it is (126 / 120 - 1) x 100 =
    // +5.00%.
    const double shown = measured != 0 ? measured : master;
    char text[48];
    std::snprintf(text, sizeof text, "%.2f", shown);
    setText(kShownText, text);
    // tempoCorrection is held in seconds and shown in milliseconds.
    std::snprintf(text, sizeof text, "%.2f ms", double(es.tempoCorrection.load()) * 1000);
    setText(kCorrectionText, text);
    std::snprintf(text, sizeof text, "%.2f", double(es.lastTempoChange.load()));
    setText(kChangeText, text);
    std::snprintf(text, sizeof text, "%+.2f%%", shown > 0 ? (master / shown - 1) * 100 : 0.0);
    setText(kPitchText, text);
    showModeButtons();
}

void refreshBPMPane()
{
    if (currentPane != kPaneBPM) return;
    // Ahead of the throttle on purpose: a flash lasts only 100 ms and would often be missed at the
    // 300 ms pace of the texts.
    updateIndicators();
    if (throttle(&lastTextRefresh, 300)) return;
    refreshBPMTexts();
}

// ---------------------------------------------------------------------------------------------
// State block

bool readBPMPaneBlock(ByteReader& r, int32_t version, BPMPaneBlock& out)
{
    // Version 7 carries only the shown flag, version 8 and up the options too; older data leaves
    // both has flags false. They are set before the bytes are read, so after a false result the
    // block must not be applied.
    if (version > 6) {
        out.hasShown = true;
        if (!r.be32(out.syncControlsShown)) return false;
    }
    if (version > 7) {
        out.hasOptions = true;
        if (!r.be16(out.minPeak) || !r.be16(out.followTempo) || !r.be16(out.alignToGrid) || !r.be16(out.autoSync) ||
            !r.be16(out.lockAfterLearning))
            return false;
    }
    return true;
}

void applyBPMPaneBlock(const BPMPaneBlock& b)
{
    // Parts the block does not have keep their current settings. Flags are brought to 0 or 1 and
    // minPeak to the slider's range, so odd stored values do not reach the engine.
    if (b.hasShown) syncControlsShown = b.syncControlsShown ? 1 : 0;
    if (b.hasOptions) {
        EngineState& es = engineState;
        es.minPeak = int16_t(std::clamp<int>(b.minPeak, 0, 100 * kThresholdScale));
        es.followTempo = b.followTempo ? 1 : 0;
        es.alignToGrid = b.alignToGrid ? 1 : 0;
        es.autoSync = b.autoSync ? 1 : 0;
        es.lockAfterLearning = b.lockAfterLearning ? 1 : 0;
    }
    refreshBPMControls();
}

// Order and widths have to match readBPMPaneBlock. Both parts are written unconditionally, so the
// result must be stored under a version above 7.
void saveBPMPaneState(ByteWriter& w)
{
    const EngineState& es = engineState;
    w.be32(syncControlsShown);
    w.be16(es.minPeak.load());
    w.be16(es.followTempo.load());
    w.be16(es.alignToGrid.load());
    w.be16(es.autoSync.load());
    w.be16(es.lockAfterLearning.load());
}

// ---------------------------------------------------------------------------------------------
// Set-up

void initBPMPane()
{
    if (UiControl* s = ctl(kCtlSlider, kThresholdSlider)) {
        uiSetControlRange(s, 0, 100);
        // The threshold follows the thumb while it moves.
        uiSetSliderAction(s, [](UiControl* c) { bpmControlHit(kCtlSlider, uiControlID(c), 0); });
    }
    if (UiControl* m = ctl(kCtlUserPane, kMeter)) initVUMeter(m, 1);
    if (UiControl* l = ctl(kCtlUserPane, kBeatLight)) uiSetDrawHandler(l, drawBeatLight);
    // The tapping button shows the state; taps are the Return key's.
    uiActivateControl(ctl(kCtlRadio, 163), false);
    resetBeatLight();
    resetMasterBPMDisplay();

    paneHooks.bpmControl = [](const UiEvent& e) {
        return bpmControlHit(uiControlSignature(e.control), uiControlID(e.control), e.part);
    };
    paneHooks.holdTempo = holdTempo;
    paneHooks.autoSyncMode = autoSyncListen;
    paneHooks.tempoUp = tempoUp;
    paneHooks.tempoDown = tempoDown;
    statusHooks.refreshPane[kPaneBPM] = refreshBPMPane;
    // May be called as often as the status code likes, since showMasterBPMAt does its own
    // limiting.
    statusHooks.updateBPMTaps = [] { showMasterBPM(false); };
    autoSyncShowDashes = [] { showMasterBPM(true); };
    // Comes after the ranges are set, so that the slider value is placed on its final 0 to 100
    // scale.
    refreshBPMControls();
}
