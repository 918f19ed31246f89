// The Mixer pane: its controls, meters and track texts.

#include "engine/mixerpane.h"

#include <cmath>
#include <mutex>
#include <string>

#include "app/commands.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/deck.h"
#include "engine/mixer.h"
#include "engine/threads.h"
#include "engine/vumeter.h"
#include "platform/ui/ui.h"
#include "views/channels.h"

namespace {

// Connects the pane's controls to the mixer's shared settings in both directions. A hit goes
// through mixerControlHit to the strip or output handler, which converts the slider value and
// stores it; the refresh functions apply the inverse conversions to show stored settings.
// updateMixerPane runs periodically to feed the meters, follow the deck texts and advance a
// Shift-drag glide, which applies its steps through the same hit path. initMixerPane must come
// first, since it sets the slider ranges and installs the hooks.
constexpr int kFirstID = 1200, kLastID = 1299;
constexpr int kSwitchID = 1200;
// Outputs start at 1210 and 1220, strips at 1230 and 1240. Controls of different kinds share an
// ID, so the signature is needed to tell a strip's popup, first slider and first check box apart.
constexpr int kOutputBase = 1210, kStripBase = 1230, kGroupStep = 10;

int32_t glideControl = 0;  // ID of the slider that glides; 0 = none
// Both are slider fractions from 0 to 1: the target is where the mouse holds the thumb, the
// position is the value applied so far.
double glideTarget = 0, glidePos = 0;
double lastMeterUpdate = 0;  // ms

UiControl* ctl(uint32_t sig, int id) { return uiFindControl(uiWindowForID(id), sig, id); }

double sliderValue(UiControl* c) { return uiGetControlValue(c) / double(kMixerSliderRange); }

void setSlider(int id, double v)
{
    // Stored settings may lie outside the slider's range; a gain of 3 gives 2 and shows as full.
    // The inner fmax also turns a NaN into 0 before the conversion to an integer.
    v = std::fmin(std::fmax(v, 0.0), 1.0);
    if (UiControl* c = ctl(kCtlSlider, id)) uiSetControlValue(c, int32_t(std::lrint(v * kMixerSliderRange)));
}

void setText(int id, const char* text)
{
    UiControl* c = ctl(kCtlStaticText, id);
    // Comparing first avoids setting an unchanged text on each periodic refresh.
    if (c && uiGetControlText(c) != text) uiSetControlText(c, text);
}

bool commandHeld() { return (uiModifierKeys() & kModCommand) != 0; }

// The EQ laws' k of the strip sliders at offsets 2 (high), 3 (mid), 4 (low).
double eqK(int offset) { return offset == 3 ? eq::kMid : eq::kHigh; }

// Switching the mixer on with neither output slot routed anywhere gives output 1 the default
// output (as a click track without a device gets one), so that the mixer is heard at once.
void routeOutputOnFirstUse()
{
    std::lock_guard config(audioConfigLock);
    AudioSlot& a = audioSlots[kMixerSlotA];
    AudioSlot& b = audioSlots[kMixerSlotB];
    // An assigned mode or an existing stream on either slot is left alone, so the user's own
    // routing is not overridden.
    if (a.mode == kSlotUnassigned && b.mode == kSlotUnassigned && !a.stream.load() && !b.stream.load()) a.mode = kSlotStereo;
}

// A control of the group that a glide or a live slider applies (the control hit's group rules).
int applySlider(int id) { return mixerControlHit(kCtlSlider, id); }

void mixerSliderAction(UiControl* c)
{
    const uint32_t mods = uiModifierKeys();
    if (mods & kModOption) return;  // applied when the mouse is released
    const int id = uiControlID(c);
    // The drag moves the target, and the thumb is put back to the glide position, because
    // applySlider reads the value from the control. The first call starts the glide at the thumb's
    // current place; advanceMixerGlide then moves it towards later targets.
    if (mods & kModShift) {
        glideTarget = sliderValue(c);
        if (glideControl == 0) {
            glidePos = glideTarget;
            glideControl = id;
        }
        uiSetControlValue(c, int32_t(std::lrint(glidePos * kMixerSliderRange)));
    }
    applySlider(id);
}

void setMeter(int id, SharedValue<double>& peak)
{
    setVUMeter(ctl(kCtlUserPane, id), peak);
    // Cleared after the meter has taken the value, so the next reading covers a fresh interval.
    peak = 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Showing the settings

void refreshStripLabels(int s)
{
    const int base = kStripBase + kGroupStep * s;
    // Safe as an index because both the popup handler and applyStripSettings store decks within
    // range.
    const int deck = mixerStrips[s].input;
    const Song* song = deckRecords[deck].song;
    auto text = [](const char* t) { return t ? t : ""; };
    setText(base, song ? text(song->artist) : "");
    setText(base + 1, song ? text(song->album) : "");
    setText(base + 2, song ? text(song->title) : "");
    // Stays in use if deckButtonPattern does not set a label.
    const char* label = "[empty]";
    deckButtonPattern(deck, &label);  // the Channels pane's label of the deck
    setText(base + 3, label);
    setText(base + 4, deckTimeText(deck));
}

void refreshMixerLabels()
{
    for (int s = 0; s < kMixerStripCount; ++s) refreshStripLabels(s);
}

void refreshStripControls(int s)
{
    const int base = kStripBase + kGroupStep * s;
    const MixerStrip& st = mixerStrips[s];
    // Menu items count from 1, decks from 0.
    if (UiControl* p = ctl(kCtlPopup, base)) uiSetControlValue(p, st.input + 1);
    refreshStripLabels(s);
    // Inverse of the conversions in stripControlChanged; the two must change together. A gain of 1
    // shows at 1 / 1.5, which is slider value 666667.
    setSlider(base, st.gain / 1.5);
    setSlider(base + 1, (st.pan + 1) / 2);
    setSlider(base + 2, eqSliderOfGain(st.eqHigh, eq::kHigh));
    setSlider(base + 3, eqSliderOfGain(st.eqMid, eq::kMid));
    setSlider(base + 4, eqSliderOfGain(st.eqLow, eq::kLow));
    setSlider(base + 5, st.fader);
    // The order must match the check box offsets handled in stripControlChanged.
    const int32_t boxes[4] = {st.eqOn, st.highOn, st.midOn, st.lowOn};
    for (int i = 0; i < 4; ++i)
        if (UiControl* c = ctl(kCtlCheckBox, base + i)) uiSetControlValue(c, boxes[i] != 0);
}

void refreshMixerControls()
{
    if (UiControl* c = ctl(kCtlCheckBox, kSwitchID)) uiSetControlValue(c, mixerOn != 0);
    for (int s = 0; s < kMixerStripCount; ++s) refreshStripControls(s);
    for (int o = 0; o < kMixerOutputCount; ++o) {
        const int base = kOutputBase + kGroupStep * o;
        const MixerOutput& out = mixerOutputs[o];
        setSlider(base, out.level);
        setSlider(base + 1, (out.balance + 1) / 2);
        setSlider(base + 2, (out.crossfade + 1) / 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Applying controls

int stripControlChanged(uint32_t sig, int id, int s)
{
    const int offset = id - (kStripBase + kGroupStep * s);
    MixerStrip& st = mixerStrips[s];
    UiControl* c = ctl(sig, id);
    if (sig == kCtlPopup) {
        int item = uiGetControlValue(c);
        // An item outside the deck list leaves the input as it was.
        if (item >= 1 && item <= kDeckCount) st.input = item - 1;
        refreshMixerLabels();
        // A deck that leaves the mixer plays through its own slot again (and one that joins it
        // no longer does): the slots follow at once.
        updateAudioSlots(1);
        return 0;
    }
    if (sig == kCtlCheckBox) {
        const int16_t on = uiGetControlValue(c) != 0 ? 1 : 0;
        switch (offset) {
        case 0: st.eqOn = on; return 0;
        case 1: st.highOn = on; return 0;
        case 2: st.midOn = on; return 0;
        case 3: st.lowOn = on; return 0;
        default: return kMixerNotHandled;
        }
    }
    if (sig == kCtlButton) {
        // Resets the three gains but neither the EQ switch nor the kill switches; the refresh then
        // moves the sliders to the centre.
        st.eqHigh = 1.0;
        st.eqMid = 1.0;
        st.eqLow = 1.0;
        refreshStripControls(s);
        return 0;
    }
    if (sig == kCtlSlider && offset >= 0 && offset <= 5) {
        double v = sliderValue(c);
        if (commandHeld()) {
            // Slider fractions at which each setting does nothing: 1.5 x 2/3 is gain 1, 0.5 is
            // centre pan or unity EQ gain, and 1 is a full fader. The thumb is moved as well, so
            // control and setting agree.
            static const double neutral[6] = {2.0 / 3.0, 0.5, 0.5, 0.5, 0.5, 1.0};
            v = neutral[offset];
            setSlider(id, v);
        }
        switch (offset) {
        case 0: st.gain = 1.5 * v; break;
        case 1: st.pan = 2 * v - 1; break;
        case 2: st.eqHigh = eqGainOfSlider(v, eqK(offset)); break;
        case 3: st.eqMid = eqGainOfSlider(v, eqK(offset)); break;
        case 4: st.eqLow = eqGainOfSlider(v, eqK(offset)); break;
        case 5: st.fader = v; break;
        }
        return 0;
    }
    return kMixerNotHandled;
}

int outputControlChanged(uint32_t sig, int id, int o)
{
    if (sig != kCtlSlider) return kMixerNotHandled;
    const int offset = id - (kOutputBase + kGroupStep * o);
    if (offset < 0 || offset > 2) return kMixerNotHandled;
    MixerOutput& out = mixerOutputs[o];
    double v = sliderValue(ctl(sig, id));
    const bool command = commandHeld();
    if (offset == 0) {
        out.level = v;  // no neutral value
    } else {
        // The centre maps to 0, which is neutral for both balance and crossfade.
        if (command) v = 0.5;
        (offset == 1 ? out.balance : out.crossfade) = 2 * v - 1;
    }
    if (command) setSlider(id, v);
    return 0;
}

int mixerControlHit(uint32_t sig, int id)
{
    // Tested from the highest base down, so each comparison needs just a lower bound. ID 1243 goes
    // to strip 1 with offset 3, and what falls through all four is the mixer switch.
    if (id >= kStripBase + kGroupStep) return stripControlChanged(sig, id, 1);
    if (id >= kStripBase) return stripControlChanged(sig, id, 0);
    if (id >= kOutputBase + kGroupStep) return outputControlChanged(sig, id, 1);
    if (id >= kOutputBase) return outputControlChanged(sig, id, 0);
    if (sig != kCtlCheckBox) return kMixerNotHandled;
    mixerOn = uiGetControlValue(ctl(sig, id)) != 0 ? 1 : 0;
    // The route is chosen before updateAudioSlots, so that the update already sees the assigned
    // slot.
    if (mixerOn) routeOutputOnFirstUse();
    updateAudioSlots(1);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Periodic refresh

void updateMixerPane()
{
    // While another pane is shown the peaks are not cleared, so the first update afterwards shows
    // the maximum of the whole absence.
    if (currentPane != kPaneMixer) return;
    const double now = nowNanoseconds() / 1e6;
    // Limits the work to about 20 updates a second however often the hook is called.
    if (now - lastMeterUpdate < 50) return;
    for (int s = 0; s < kMixerStripCount; ++s) {
        MixerStrip& st = mixerStrips[s];
        const int base = kStripBase + kGroupStep * s;
        setMeter(base, st.inPeak);
        setMeter(base + 2, st.outPeak[0]);
        setMeter(base + 3, st.outPeak[1]);
        // Outputs share the strip index here, which relies on both counts being equal.
        MixerOutput& out = mixerOutputs[s];
        const int obase = kOutputBase + kGroupStep * s;
        setMeter(obase, out.peak[0]);
        setMeter(obase + 1, out.peak[1]);
    }
    // The texts follow the decks (the Channels pane also asks when a deck changes); each is
    // replaced only when it differs.
    refreshMixerLabels();

    advanceMixerGlide(now - lastMeterUpdate, uiMouseButtonDown());
    lastMeterUpdate = now;
}

void advanceMixerGlide(double elapsedMs, bool buttonDown)
{
    // Releasing the button ends the glide where it stands, short of the target if need be.
    if (!buttonDown) glideControl = 0;
    if (glideControl == 0) return;
    // The whole range in 15 seconds.
    const double d = glideTarget - glidePos;
    // An update after 50 ms moves at most 50 / 15 / 1000, about 0.0033 of the range. The limit to
    // the remaining distance prevents overshoot, also after a long gap between updates.
    const double step = std::fmin(elapsedMs / 15 / 1000, std::fabs(d));
    glidePos += d < 0 ? -step : step;
    // The slider must move first, since applySlider takes its value from the control.
    setSlider(glideControl, glidePos);
    applySlider(glideControl);
}

int mixerGlidingSlider() { return glideControl; }

// ---------------------------------------------------------------------------------------------
// Set-up

void initMixerPane()
{
    resetMixer();
    // Tries each ID of the pane's range; those without a slider or meter are skipped.
    for (int id = kFirstID; id <= kLastID; ++id) {
        if (UiControl* s = ctl(kCtlSlider, id)) {
            uiSetControlRange(s, 0, kMixerSliderRange);
            uiSetSliderAction(s, mixerSliderAction);
        }
        if (UiControl* u = ctl(kCtlUserPane, id)) initVUMeter(u, id < kStripBase ? 1 : 0);
    }
    for (int s = 0; s < kMixerStripCount; ++s) {
        UiControl* popup = ctl(kCtlPopup, kStripBase + kGroupStep * s);
        if (!popup) continue;
        UiMenu* m = uiNewMenu("");
        // Appending in deck order makes item number minus 1 the deck index that the popup handler
        // stores.
        for (int d = 1; d <= kDeckCount; ++d) uiAppendMenuItem(m, "Deck " + std::to_string(d));
        uiSetPopupMenu(popup, m);
    }
    paneHooks.mixerDeckLabels = refreshMixerLabels;
    paneHooks.mixerControl = [](const UiEvent& e) {
        return mixerControlHit(uiControlSignature(e.control), uiControlID(e.control)) == 0 ? 0 : -1;
    };
    statusHooks.refreshPane[kPaneMixer] = updateMixerPane;
    // Lets applyMixerPaneBlock update the controls after a state file is loaded.
    mixerControlsRefresh = refreshMixerControls;
    // Comes last because the values need the slider ranges and popup menus set above.
    refreshMixerControls();
}
