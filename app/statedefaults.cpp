// Pane and window settings kept in the state file, for the panes whose own code comes later.

#include "app/statedefaults.h"

#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "app/utils.h"
#include "engine/records.h"
#include "engine/source.h"
#include "library/songs.h"
#include "platform/ui/ui.h"
#include "views/overview.h"

std::vector<uint32_t> songsColumnOrder;
std::vector<std::string> savedMIDINames;
int32_t noDeleteWarning = 0;
std::vector<std::array<uint8_t, kRecentCrateRefBytes>> recentCrateRefs;
int32_t syncControlsShown = 1;
int32_t channelsZoomLevel = 0;
int32_t followMode = 1;
uint8_t dragQuantum = 1;
uint8_t loopBeats = 1;
int32_t mixerOn = 0;
MixerStrip mixerStrips[2] = {{0}, {1}};
MixerOutput mixerOutputs[2] = {{0.5}, {0.0}};
int32_t normalizePercent = 90;
int32_t normalizeOn = 1;
int32_t saveMode = 0;
std::string recordFolderPath;

namespace {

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

void writeColumnOrder(ByteWriter& w, int listID, const std::vector<uint32_t>& kept)
{
    UiControl* list = uiFindControl(uiWindowForID(listID), kCtlDataBrowser, listID);
    int n = uiListColumnCount(list);
    if (n > 0) {
        w.be32(n);
        for (int i = 0; i < n; ++i) w.u32(uiListColumnAt(list, i));
        return;
    }
    w.be32(int32_t(kept.size()));
    for (uint32_t c : kept) w.u32(c);
}

void applyColumnOrder(const std::vector<uint32_t>& order, int listID, std::vector<uint32_t>& kept)
{
    kept = order;
    UiControl* list = uiFindControl(uiWindowForID(listID), kCtlDataBrowser, listID);
    if (uiListColumnCount(list) == 0) return;  // kept until the list gets its columns
    for (size_t i = 0; i < order.size(); ++i) uiListMoveColumn(list, order[i], int(i));
}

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
// Songs pane

bool readSongsPaneBlock(ByteReader& r, int32_t version, SongsPaneBlock& out)
{
    if (version > 7) {
        out.hasColumns = true;
        if (!readColumnOrder(r, out.columns)) return false;
    }
    if (version > 10) {
        out.hasNoDeleteWarning = true;
        if (!r.be32(out.noDeleteWarning)) return false;
    }
    if (version > 19) {
        out.hasCrates = true;
        int32_t n;
        if (!r.be32(n)) return false;
        for (int32_t i = 0; i < n; ++i) {
            std::array<uint8_t, kRecentCrateRefBytes> ref;
            if (!r.bytes(ref.data(), ref.size())) return false;
            if (i < kMaxRecentCrates) out.crates.push_back(ref);
        }
    }
    return true;
}

void applySongsPaneBlock(const SongsPaneBlock& b)
{
    if (b.hasColumns) applyColumnOrder(b.columns.columns, 128, songsColumnOrder);
    if (b.hasNoDeleteWarning) noDeleteWarning = b.noDeleteWarning;
    if (b.hasCrates) recentCrateRefs = b.crates;
    // The crates popup is rebuilt from recentCrateRefs by the crates code when it lands.
}

void saveSongsPaneState(ByteWriter& w)
{
    writeColumnOrder(w, 128, songsColumnOrder);
    w.be32(noDeleteWarning);
    w.be32(int32_t(recentCrateRefs.size()));
    for (auto& ref : recentCrateRefs) w.bytes(ref.data(), ref.size());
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
// Channels pane

bool readChannelsPaneBlock(ByteReader& r, int32_t version, ChannelsPaneBlock& out)
{
    if (version >= 6) {
        out.hasView = true;
        if (!r.be32(out.zoom) || !r.u8(out.follow)) return false;
    }
    if (version >= 9) {
        out.hasBeats = true;
        if (!r.u8(out.dragQuantum) || !r.u8(out.loopBeats)) return false;
    }
    return true;
}

void applyChannelsPaneBlock(const ChannelsPaneBlock& b)
{
    if (b.hasView) {
        channelsZoomLevel = b.zoom;
        followMode = b.follow;
    }
    if (b.hasBeats) {
        dragQuantum = b.dragQuantum;
        loopBeats = b.loopBeats;
    }
    engineState.dragQuantum = dragQuantum;
    // Each menu shows the item n whose value 2^(n-1) equals the byte; other bytes leave it.
    auto setMenu = [](int id, uint8_t v) {
        for (int n = 1; n <= 8; ++n)
            if (v == (1u << (n - 1))) uiSetControlValue(uiFindControl(uiWindowForID(id), kCtlPopup, id), n);
    };
    setMenu(140, dragQuantum);
    setMenu(141, loopBeats);
}

void saveChannelsPaneState(ByteWriter& w)
{
    w.be32(channelsZoomLevel);
    w.u8(uint8_t(followMode));
    w.u8(dragQuantum);
    w.u8(loopBeats);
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

void applyMixerPaneBlock(const MixerPaneBlock& b)
{
    if (!b.present) return;
    mixerOn = b.mixerOn;
    for (int i = 0; i < 2; ++i) {
        mixerStrips[i] = b.strips[i];
        mixerOutputs[i] = b.outputs[i];
    }
    // The controls show these when the Mixer pane lands (refreshMixerControls).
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
    importColumnOrder.clear();
    savedMIDINames.clear();
    noDeleteWarning = 0;
    recentCrateRefs.clear();
    syncControlsShown = 1;
    channelsZoomLevel = 0;
    followMode = 1;
    dragQuantum = 1;
    loopBeats = 1;
    resetImportPaneDefaults();
    resetMixerSettings();
    normalizePercent = 90;
    normalizeOn = 1;
    saveMode = 0;
    recordFolderPath.clear();
}
