// The state file.

#include "app/state.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/startup.h"
#include "app/statedefaults.h"
#include "app/ui.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/records.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

// Saves the program's settings and window state to one file and restores them at start-up. Reading
// has two stages: readImage parses the whole file into a StateImage, and applyImage hands the
// blocks to their owners after every one has been read, so no settings are taken from a file that
// ends early. encodeState writes the blocks in the order in which readImage expects them, and the
// two must change together. loadState joins these parts and also handles a missing or damaged
// file.
const char* const kStateFileName = "brevolta.state";
// The version of the state last applied; encodeState sets it back to the current one.
int32_t stateVersion = kStateFileVersion;
std::string damagedStateFileName;

namespace {

// Every block of a file, read before anything is applied.
struct StateImage {
    int32_t version = 0;
    std::vector<uint8_t> audio;  // the audio block's bytes, handed to loadAudioState
    MIDIBlock midi;
    // The has... flags mark values that older versions lack; applyImage leaves the present setting
    // alone where a flag is false.
    bool hasHelpTags = false;
    int32_t helpTags = 1;
    bool hasPane = false, hasTempo = false, hasTip = false;
    int32_t pane = 1;
    float tempo = 130;
    int32_t tip = 0;
    SongsPaneBlock songs;
    BPMPaneBlock bpm;
    ChannelsPaneBlock channels;
    ImportPaneBlock import;
    MixerPaneBlock mixer;
    RecordWindBlock record;
};

double currentMasterTempo();

bool readImage(ByteReader& r, StateImage& im)
{
    if (!r.be32(im.version)) return false;
    // Audio: 8 slot records of 136 bytes (7 up to version 18).
    size_t audioBytes = size_t(im.version <= 18 ? 7 : 8) * kAudioSlotRecordBytes;
    // Version 18 gives 7 x 136 = 952 bytes and version 19 gives 8 x 136 = 1088. A wrong size here
    // would shift every block that follows.
    im.audio.resize(audioBytes);
    if (!r.bytes(im.audio.data(), audioBytes)) return false;
    if (!readMIDIBlock(r, im.midi)) return false;
    // The tests stand in file order, not in order of version: a version 8 file has the pane and
    // the tempo but neither help tags nor tip.
    if (im.version >= 10) {
        im.hasHelpTags = true;
        if (!r.be32(im.helpTags)) return false;
    }
    if (im.version >= 6) {
        im.hasPane = true;
        if (!r.be32(im.pane)) return false;
    }
    if (im.version >= 8) {
        im.hasTempo = true;
        if (!r.f32(im.tempo)) return false;
    }
    if (im.version >= 14) {
        im.hasTip = true;
        if (!r.be32(im.tip)) return false;
    }
    // The first block that can't be read ends the chain, and the ones after it keep their
    // defaults.
    return readSongsPaneBlock(r, im.version, im.songs) && readBPMPaneBlock(r, im.version, im.bpm) &&
           readChannelsPaneBlock(r, im.version, im.channels) && readImportPaneBlock(r, im.version, im.import) &&
           readMixerPaneBlock(r, im.version, im.mixer) && readRecordWindBlock(r, im.version, im.record);
}

void applyImage(StateImage& im)
{
    stateVersion = im.version;
    ByteReader audio(im.audio);
    loadAudioState(audio, im.version);
    applyMIDIBlock(im.midi);
    // Menu bar.
    if (im.hasHelpTags) helpTagsShown = im.helpTags ? 1 : 0;
    // Called even when the file held no value, so the interface takes on the current setting.
    setHelpTagsShown(helpTagsShown);
    // Main window.
    if (im.hasPane) currentPane = (im.pane >= kPaneSongs && im.pane <= kPaneImport) ? im.pane : kPaneSongs;
    if (im.hasTempo && std::isfinite(im.tempo) && im.tempo > 0) setMasterBPM(im.tempo);  // follows tempo off first
    if (im.hasTip) previewTipShown = im.tip;
    applySongsPaneBlock(im.songs);
    applyBPMPaneBlock(im.bpm);
    applyChannelsPaneBlock(im.channels);
    applyImportPaneBlock(im.import);
    applyMixerPaneBlock(im.mixer);
    applyRecordWindBlock(im.record);
    // The panes: all hidden, the tab control's value, the pane in front, then the window.
    if (mainWindow) {
        for (int id = 129; id <= 133; ++id) uiShowControl(uiFindControl(mainWindow, kCtlTabs, id), false);
        // Kept aside because the next line overwrites currentPane before selectPane is given the
        // wanted pane.
        int pane = currentPane;
        currentPane = kPaneSongs;
        uiSetControlValue(uiFindControl(mainWindow, kCtlTabs, 128), pane);
        selectPane(pane);
        showMasterTempo(currentMasterTempo());
        uiShowWindow(mainWindow);
        uiSelectWindow(mainWindow);
    }
}

std::string statePath() { return pathInFolder(prefsFolder, kStateFileName); }

// The master tempo as the engine holds it: the target while one is set, else the tempo of the
// segment playing now.
double currentMasterTempo()
{
    double bpm = engineState.targetBPM.load();
    if (bpm <= 0) bpm = playSegment().bpm;
    // Written as a negation so that NaN, for which every comparison is false, also ends up at
    // kStartBPM.
    if (!(bpm > 0)) bpm = kStartBPM;
    return bpm;
}

}  // namespace

int checkStateImage(const uint8_t* data, size_t size)
{
    ByteReader r(data, size);
    StateImage im;
    bool ok = readImage(r, im);
    // Done on success as well, since a mere check hands the import block to nobody.
    discardImportPaneBlock(im.import);
    return ok ? 0 : -1;
}

int readImportSettings(const std::vector<uint8_t>& data, ImportPaneBlock& out)
{
    ByteReader r(data);
    StateImage im;
    bool ok = readImage(r, im);
    discardImportPaneBlock(im.import);
    if (!ok) return -1;
    out = std::move(im.import);
    // The caller gets the settings alone; the items and parents were given up by the discard above
    // and must not be passed on.
    out.items.clear();
    out.parents.clear();
    return 0;
}

int applyStateImage(const std::vector<uint8_t>& data)
{
    ByteReader r(data);
    StateImage im;
    // The discard belongs to the failure path only: after a complete read, applyImage passes the
    // import block on to applyImportPaneBlock.
    if (!readImage(r, im)) {
        discardImportPaneBlock(im.import);
        return -1;
    }
    applyImage(im);
    return 0;
}

void saveMenuBarState(ByteWriter& w) { w.be32(helpTagsShown); }

void saveMainWindowState(ByteWriter& w)
{
    w.be32(currentPane);
    w.f32(float(currentMasterTempo()));
    w.be32(previewTipShown);
    saveSongsPaneState(w);
    saveBPMPaneState(w);
    saveChannelsPaneState(w);
    saveImportPaneState(w);
    saveMixerPaneState(w);
}

std::vector<uint8_t> encodeState()
{
    ByteWriter w;
    stateVersion = kStateFileVersion;
    w.be32(kStateFileVersion);
    saveAudioState(w);
    saveMIDIState(w);
    saveMenuBarState(w);
    saveMainWindowState(w);
    saveRecordWindState(w);
    return std::move(w.data());
}

void saveState()
{
    std::string path = statePath();
    if (path.empty()) reportFatalError(-1, "saveState", "mainey", 521);
    std::vector<uint8_t> data = encodeState();
    int err = replaceFileAtomically(path, data, kTypeUnknown, kCreatorBrevolta);
    if (err != 0) reportFatalError(err, "saveState", "mainey", 527);
}

void loadState()
{
    std::string path = statePath();
    if (path.empty()) reportFatalError(-1, "loadState", "mainey", 490);
    // On a first run the current settings are written out and then read back below, so a fresh
    // start takes the same path as any other.
    if (!std::filesystem::exists(path)) {
        freshStart = 1;
        saveState();
    }
    std::vector<uint8_t> data;
    int err = readWholeFile(path, data);
    if (err != 0) reportFatalError(err, "loadState", "mainey", 490);
    if (applyStateImage(data) == 0) return;

    // The file ends inside a block: keep it beside, start with the defaults, say so once.
    std::string kept = keepDamagedFile(path);
    damagedStateFileName = kept.empty() ? std::string() : std::filesystem::path(kept).filename().string();
    // The defaults have to be in place before saveState encodes them as the new file.
    resetPaneStateDefaults();
    std::string detail = "Brevolta starts with its default window, pane and audio settings.";
    if (!damagedStateFileName.empty())
        detail += " The damaged file was kept as \"" + damagedStateFileName + "\" in the preferences folder.";
    doAlert("Brevolta's saved settings could not be read completely.", detail.c_str());
    saveState();
    // The new file is read back and applied once; a second failure is fatal, so there is no
    // endless retry.
    if (readWholeFile(path, data) != 0 || applyStateImage(data) != 0) reportFatalError(-1, "loadState", "mainey", 493);
}

void readDataBrowserColOrder(ByteReader& file, int listID)
{
    ColumnOrder order;
    if (!readColumnOrder(file, order)) reportFatalError(-1, "readDataBrowserColOrder", "mainey", 1692);
    UiControl* list = getCtlFromID(kCtlDataBrowser, listID);
    // Places are filled from the left: for the order C, A, B, column C goes to 0, A to 1 and B to
    // 2.
    for (size_t i = 0; i < order.columns.size(); ++i) uiListMoveColumn(list, order.columns[i], int(i));
}

void writeDataBrowserColOrder(ByteWriter& file, int listID)
{
    UiControl* list = getCtlFromID(kCtlDataBrowser, listID);
    int n = uiListColumnCount(list);
    // The count goes first because the column IDs after it have no end mark.
    file.be32(n);
    for (int i = 0; i < n; ++i) file.u32(uiListColumnAt(list, i));
}
