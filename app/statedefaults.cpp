// Pane and window settings kept in the state file, for the panes whose own code comes later.

#include "app/statedefaults.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "app/utils.h"
#include "engine/records.h"
#include "engine/source.h"
#include "library/songs.h"
#include "platform/ui/ui.h"
#include "views/overview.h"

std::vector<std::string> savedMIDINames;
int32_t syncControlsShown = 1;
int32_t mixerOn = 0;
MixerStrip mixerStrips[2] = {{0}, {1}};
MixerOutput mixerOutputs[2] = {{0.5}, {0.0}};
int32_t normalizePercent = 90;
int32_t normalizeOn = 1;
int32_t saveMode = 0;
std::string recordFolderPath;

namespace {

// A control of a pane or window whose code is not built yet, in the window that owns its ID.
UiControl* paneControl(uint32_t signature, int id) { return uiFindControl(uiWindowForID(id), signature, id); }

bool readDouble(ByteReader& r, double& v)
{
    uint32_t hi, lo;
    if (!r.u32(hi) || !r.u32(lo)) return false;
    uint64_t u = uint64_t(hi) << 32 | lo;
    std::memcpy(&v, &u, 8);
    return true;
}

void writeDouble(ByteWriter& w, double v)
{
    uint64_t u;
    std::memcpy(&u, &v, 8);
    w.u32(uint32_t(u >> 32));
    w.u32(uint32_t(u));
}

}  // namespace

bool readColumnOrder(ByteReader& r, ColumnOrder& out)
{
    int32_t n;
    if (!r.be32(n)) return false;
    out.columns.clear();
    if (n <= 0) return true;
    if (size_t(n) > r.remaining() / 4) return false;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t c;
        if (!r.u32(c)) return false;
        out.columns.push_back(c);
    }
    return true;
}

// A list's column order: from the list when its columns are set up, else the kept order.
void writeColumnOrder(ByteWriter& w, uint32_t sig, int id, const std::vector<uint32_t>& kept)
{
    UiControl* list = uiFindControl(uiWindowForID(id), sig, id);
    int n = uiListColumnCount(list);
    if (n > 0) {
        w.be32(n);
        for (int i = 0; i < n; ++i) w.u32(uiListColumnAt(list, i));
        return;
    }
    w.be32(int32_t(kept.size()));
    for (uint32_t c : kept) w.u32(c);
}

void applyColumnOrder(const ColumnOrder& order, int id, std::vector<uint32_t>& kept)
{
    kept = order.columns;
    UiControl* list = uiFindControl(uiWindowForID(id), kCtlDataBrowser, id);
    if (uiListColumnCount(list) == 0) return;  // kept until the list gets its columns
    // A column the list does not have (an older interface) is skipped.
    for (size_t i = 0; i < order.columns.size(); ++i) uiListMoveColumn(list, order.columns[i], int(i));
}

// ---------------------------------------------------------------------------------------------
// MIDI

bool readMIDIBlock(ByteReader& r, MIDIBlock& out)
{
    int32_t n;
    if (!r.be32(n)) return false;
    for (int32_t i = 0; i < n; ++i) {
        std::string s;
        if (!r.stringRecord(s)) return false;
        out.names.push_back(s);
    }
    return true;
}

void applyMIDIBlock(const MIDIBlock& b) { savedMIDINames = b.names; }

void saveMIDIState(ByteWriter& w)
{
    w.be32(int32_t(savedMIDINames.size()));
    for (auto& s : savedMIDINames) w.stringRecord(s.c_str());
}

// ---------------------------------------------------------------------------------------------
// BPM pane

bool readBPMPaneBlock(ByteReader& r, int32_t version, BPMPaneBlock& out)
{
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
    if (b.hasShown) syncControlsShown = b.syncControlsShown;
    if (b.hasOptions) {
        engineState.minPeak = b.minPeak;
        engineState.followTempo = b.followTempo;
        engineState.alignToGrid = b.alignToGrid;
        engineState.autoSync = b.autoSync;
        engineState.lockAfterLearning = b.lockAfterLearning;
    }
    // The pane's controls show the options from the start, before its code is there to
    // handle them: the check boxes, and the threshold slider (0 ... 100, minPeak / 327).
    const int options[5] = {syncControlsShown, engineState.followTempo.load(), engineState.alignToGrid.load(),
                            engineState.autoSync.load(), engineState.lockAfterLearning.load()};
    for (int i = 0; i < 5; ++i)
        if (UiControl* c = paneControl(kCtlCheckBox, 160 + i)) uiSetControlValue(c, options[i] != 0);
    if (UiControl* c = paneControl(kCtlSlider, 160)) {
        uiSetControlRange(c, 0, 100);
        uiSetControlValue(c, std::clamp(int(engineState.minPeak.load()) / 327, 0, 100));
    }
}

void saveBPMPaneState(ByteWriter& w)
{
    w.be32(syncControlsShown);
    w.be16(engineState.minPeak.load());
    w.be16(engineState.followTempo.load());
    w.be16(engineState.alignToGrid.load());
    w.be16(engineState.autoSync.load());
    w.be16(engineState.lockAfterLearning.load());
}

// ---------------------------------------------------------------------------------------------
// Mixer pane

void resetMixerSettings()
{
    mixerOn = 0;
    mixerStrips[0] = MixerStrip{0};
    mixerStrips[1] = MixerStrip{1};
    mixerOutputs[0] = MixerOutput{0.5};
    mixerOutputs[1] = MixerOutput{0.0};
}

bool readMixerPaneBlock(ByteReader& r, int32_t version, MixerPaneBlock& out)
{
    if (version < 18) return true;
    out.present = true;
    if (!r.be32(out.mixerOn)) return false;
    for (MixerStrip& s : out.strips) {
        if (!r.be32(s.input) || !readDouble(r, s.gain) || !readDouble(r, s.pan) || !r.be32(s.eqOn) ||
            !readDouble(r, s.eqHigh) || !readDouble(r, s.eqMid) || !readDouble(r, s.eqLow) || !r.be16(s.highOn) ||
            !r.be16(s.midOn) || !r.be16(s.lowOn) || !readDouble(r, s.fader))
            return false;
    }
    for (MixerOutput& o : out.outputs)
        if (!readDouble(r, o.level) || !readDouble(r, o.balance) || !readDouble(r, o.crossfade)) return false;
    return true;
}

namespace {

// Slider value of a stored setting: v of 0 ... 1 over the range 0 ... 1000000 of the pane's
// sliders, and the inverse of the equaliser's law (centre 1.0, top 1 + k).
void showMixerSlider(int id, double v)
{
    UiControl* c = paneControl(kCtlSlider, id);
    if (!c) return;
    uiSetControlRange(c, 0, 1000000);
    uiSetControlValue(c, int32_t(std::lround(std::clamp(v, 0.0, 1.0) * 1000000)));
}
double eqSliderPosition(double gain, double k) { return gain <= 1 ? gain / 2 : (1 + (gain - 1) / k) / 2; }

}  // namespace

void showMixerSettings()
{
    if (UiControl* c = paneControl(kCtlCheckBox, 1200)) uiSetControlValue(c, mixerOn != 0);
    for (int o = 0; o < 2; ++o) {
        const MixerOutput& out = mixerOutputs[o];
        showMixerSlider(1210 + 10 * o, out.level);
        showMixerSlider(1211 + 10 * o, (out.balance + 1) / 2);
        showMixerSlider(1212 + 10 * o, (out.crossfade + 1) / 2);
    }
    for (int st = 0; st < 2; ++st) {
        const MixerStrip& s = mixerStrips[st];
        int base = 1230 + 10 * st;
        showMixerSlider(base, s.gain / 1.5);
        showMixerSlider(base + 1, (s.pan + 1) / 2);
        showMixerSlider(base + 2, eqSliderPosition(s.eqHigh, 2.8));
        showMixerSlider(base + 3, eqSliderPosition(s.eqMid, 2.2));
        showMixerSlider(base + 4, eqSliderPosition(s.eqLow, 2.8));
        showMixerSlider(base + 5, s.fader);
        const int32_t boxes[4] = {s.eqOn, s.highOn, s.midOn, s.lowOn};
        for (int i = 0; i < 4; ++i)
            if (UiControl* c = paneControl(kCtlCheckBox, base + i)) uiSetControlValue(c, boxes[i] != 0);
    }
}

void applyMixerPaneBlock(const MixerPaneBlock& b)
{
    if (b.present) {
        mixerOn = b.mixerOn;
        for (int i = 0; i < 2; ++i) {
            mixerStrips[i] = b.strips[i];
            mixerOutputs[i] = b.outputs[i];
        }
    }
    // The pane's controls show the settings from the start, before its code is there to
    // handle them (that code then refreshes them itself: refreshMixerControls).
    showMixerSettings();
}

void saveMixerPaneState(ByteWriter& w)
{
    w.be32(mixerOn);
    for (const MixerStrip& s : mixerStrips) {
        w.be32(s.input);
        writeDouble(w, s.gain);
        writeDouble(w, s.pan);
        w.be32(s.eqOn);
        writeDouble(w, s.eqHigh);
        writeDouble(w, s.eqMid);
        writeDouble(w, s.eqLow);
        w.be16(s.highOn);
        w.be16(s.midOn);
        w.be16(s.lowOn);
        writeDouble(w, s.fader);
    }
    for (const MixerOutput& o : mixerOutputs) {
        writeDouble(w, o.level);
        writeDouble(w, o.balance);
        writeDouble(w, o.crossfade);
    }
}

// ---------------------------------------------------------------------------------------------
// Record window

bool readRecordWindBlock(ByteReader& r, int32_t version, RecordWindBlock& out)
{
    if (version < 16) return true;
    out.present = true;
    if (!r.be32(out.normalizePercent) || !r.be32(out.normalizeOn) || !r.be32(out.saveMode)) return false;
    return r.stringRecord(out.folder);
}

void applyRecordWindBlock(const RecordWindBlock& b)
{
    if (!b.present) return;
    normalizePercent = b.normalizePercent;
    normalizeOn = b.normalizeOn;
    saveMode = b.saveMode;
    recordFolderPath = b.folder;
}

void saveRecordWindState(ByteWriter& w)
{
    w.be32(normalizePercent);
    w.be32(normalizeOn);
    w.be32(saveMode);
    w.stringRecord(recordFolderPath.c_str());
}

// ---------------------------------------------------------------------------------------------

void resetPaneStateDefaults()
{
    songsColumnOrder.clear();
    savedMIDINames.clear();
    noDeleteWarning = 0;
    recentCrateRefs.clear();
    syncControlsShown = 1;
    resetChannelsPaneState();
    resetImportPaneDefaults();
    resetMixerSettings();
    normalizePercent = 90;
    normalizeOn = 1;
    saveMode = 0;
    recordFolderPath.clear();
}
