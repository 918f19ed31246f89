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

std::vector<uint32_t> importColumnOrder;
int32_t syncControlsShown = 1;
ImportItem* importList = nullptr;
int32_t nextImportID = 0;
int32_t encodeKbps = 192;
int32_t encodeMode = 0;
int32_t importHandling[5] = {2, 2, 3, 2, 3};
int32_t noMissingInfoWarning = 0;
int32_t autoCDLookup = 1;

namespace {

// A control of a pane or window whose code is not built yet, in the window that owns its ID.
UiControl* paneControl(uint32_t signature, int id) { return uiFindControl(uiWindowForID(id), signature, id); }

// count big-endian int32 values into a new buffer (none for a count of 0 or less); false when
// the count is more than the bytes left or a value is cut short.
bool readInt32List(ByteReader& r, int32_t count, int32_t** out)
{
    if (count <= 0) return true;
    if (size_t(count) > r.remaining() / 4) return false;
    *out = static_cast<int32_t*>(myalloc(long(count) * 4));
    for (int32_t i = 0; i < count; ++i)
        if (!r.be32((*out)[i])) return false;
    return true;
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
// Import pane

void freeImportItem(ImportItem* item)
{
    if (!item) return;
    freeSongData(&item->song);
    std::free(item->displayName);
    std::free(item->defAlbum);
    std::free(item->defArtist);
    std::free(item->defTitle);
    std::free(item->peaks);
    std::free(item);
}

void clearImportList()
{
    while (importList) {
        ImportItem* next = importList->next;
        freeImportItem(importList);
        importList = next;
    }
}

void writeImp(ByteWriter& w, const ImportItem* item, int32_t parentPos)
{
    w.be16(kImportRecordVersion);
    w.be32(parentPos);
    w.fileSpec(item->srcSpec);
    w.u32(item->srcNodeID);
    w.fileSpec(item->tempSpec);
    w.be32(item->displayName ? 1 : 0);
    w.u8(item->srcKind);
    w.u8(item->isAlbum);
    w.u8(item->usingTempRaw);
    w.u8(item->peaksFound);
    w.u8(item->rawExtracted);
    w.u8(item->prepared);
    w.u8(item->hasTags);
    w.be16(item->accuracy);
    if (item->displayName) w.stringRecord(item->displayName);
    writeSong(w, &item->song);
    int16_t beats = item->song.beatSamps ? item->song.beatCount : 0;
    w.be16(beats);
    for (int i = 0; i < beats; ++i) w.be32(item->song.beatSamps[i]);
    int32_t peaks = item->peaks ? item->peakCount : 0;
    w.be32(peaks);
    for (int i = 0; i < peaks; ++i) w.be32(item->peaks[i]);
    writeOverview(w, &item->song);
    writeVBRMap(w, &item->song);
}

bool readImp(ByteReader& r, ImportItem* item, int32_t* parentPos)
{
    int16_t version;
    int32_t hasName;
    *parentPos = 0;
    bool ok = r.be16(version) && r.be32(*parentPos) && r.fileSpec(item->srcSpec) && r.u32(item->srcNodeID) &&
              r.fileSpec(item->tempSpec) && r.be32(hasName) && r.u8(item->srcKind) && r.u8(item->isAlbum) &&
              r.u8(item->usingTempRaw) && r.u8(item->peaksFound) && r.u8(item->rawExtracted) && r.u8(item->prepared) &&
              r.u8(item->hasTags) && r.be16(item->accuracy);
    if (ok && hasName) {
        std::string name;
        ok = r.stringRecord(name);
        if (ok) item->displayName = copyString(name.c_str());
    }
    if (ok) ok = readSong(r, &item->song) == 0;
    // The track record's own buffers are not part of it: the lists follow.
    int16_t beats = 0;
    if (ok) ok = r.be16(beats);
    if (ok) {
        item->song.beatCount = beats > 0 ? beats : 0;
        ok = readInt32List(r, beats, &item->song.beatSamps);
    }
    int32_t peaks = 0;
    if (ok) ok = r.be32(peaks);
    if (ok && peaks > 0) {
        item->peakCount = item->peakCapacity = peaks;
        ok = readInt32List(r, peaks, &item->peaks);
    }
    if (ok) ok = readOverview(r, &item->song) == 0;
    if (ok && version >= 2) {
        // The map reader treats a missing count as fatal; here a short file is a damaged file.
        ok = r.remaining() >= 4 && readVBRMap(r, &item->song) == 0;
    }
    if (!ok) {
        freeSongData(&item->song);
        std::free(item->displayName);
        item->displayName = nullptr;
        std::free(item->peaks);
        item->peaks = nullptr;
        item->peakCount = 0;
    }
    return ok;
}

bool readImportPaneBlock(ByteReader& r, int32_t version, ImportPaneBlock& out)
{
    if (version > 7) {
        out.hasColumns = true;
        if (!readColumnOrder(r, out.columns)) return false;
    }
    if (!r.be32(out.encodeKbps) || !r.be32(out.encodeMode)) return false;
    if (version <= 11) {
        int32_t ignored;
        if (!r.be32(ignored) || !r.be32(ignored)) return false;
    } else {
        out.hasHandling = true;
        for (int i = 0; i < 5; ++i)
            if (!r.be32(out.handling[i])) return false;
    }
    if (!r.be32(out.nextImportID)) return false;
    if (version > 12) {
        out.hasNoMissingInfoWarning = true;
        if (!r.be32(out.noMissingInfoWarning)) return false;
    }
    if (version > 14) {
        out.hasAutoCDLookup = true;
        if (!r.be32(out.autoCDLookup)) return false;
    }
    int32_t count;
    if (!r.be32(count)) return false;
    for (int32_t i = 0; i < count; ++i) {
        auto* item = static_cast<ImportItem*>(myalloc(sizeof(ImportItem)));
        int32_t parent;
        if (!readImp(r, item, &parent)) {
            std::free(item);
            return false;
        }
        out.items.push_back(item);
        out.parents.push_back(parent);
    }
    return true;
}

void discardImportPaneBlock(ImportPaneBlock& b)
{
    for (ImportItem* i : b.items) freeImportItem(i);
    b.items.clear();
    b.parents.clear();
}

void applyImportPaneBlock(ImportPaneBlock& b)
{
    if (b.hasColumns) applyColumnOrder(b.columns, 190, importColumnOrder);
    encodeKbps = b.encodeKbps;
    encodeMode = b.encodeMode;
    if (b.hasHandling) std::memcpy(importHandling, b.handling, sizeof importHandling);
    nextImportID = b.nextImportID;
    if (b.hasNoMissingInfoWarning) noMissingInfoWarning = b.noMissingInfoWarning;
    if (b.hasAutoCDLookup) autoCDLookup = b.autoCDLookup;
    clearImportList();
    ImportItem** tail = &importList;
    for (ImportItem* item : b.items) {
        *tail = item;
        tail = &item->next;
    }
    // Parent positions are 1-based positions in the list; 0, a position outside it, or the item
    // itself mean no parent.
    for (size_t i = 0; i < b.items.size(); ++i) {
        int32_t p = b.parents[i];
        if (p >= 1 && size_t(p) <= b.items.size() && size_t(p) != i + 1) b.items[i]->parent = b.items[p - 1];
        b.items[i]->itemID = int32_t(i + 1);
    }
    b.items.clear();
    b.parents.clear();
    // The checks of the temporary and source files, the rows, the temporary-file scan and the
    // popups (setImportPaneUIFromState) come with the Import pane.
}

void saveImportPaneState(ByteWriter& w)
{
    writeColumnOrder(w, kCtlDataBrowser, 190, importColumnOrder);
    w.be32(encodeKbps);
    w.be32(encodeMode);
    for (int32_t h : importHandling) w.be32(h);
    w.be32(nextImportID);
    w.be32(noMissingInfoWarning);
    w.be32(autoCDLookup);
    std::vector<const ImportItem*> items;
    for (const ImportItem* i = importList; i; i = i->next)
        if (!i->deleted) items.push_back(i);
    w.be32(int32_t(items.size()));
    for (const ImportItem* i : items) {
        int32_t parentPos = 0;
        for (size_t k = 0; k < items.size(); ++k)
            if (items[k] == i->parent) parentPos = int32_t(k + 1);
        writeImp(w, i, parentPos);
    }
}

// ---------------------------------------------------------------------------------------------

void resetPaneStateDefaults()
{
    songsColumnOrder.clear();
    importColumnOrder.clear();
    resetMIDIDestinationFlags();
    noDeleteWarning = 0;
    recentCrateRefs.clear();
    syncControlsShown = 1;
    resetChannelsPaneState();
    clearImportList();
    nextImportID = 0;
    encodeKbps = 192;
    encodeMode = 0;
    int32_t h[5] = {2, 2, 3, 2, 3};
    std::memcpy(importHandling, h, sizeof h);
    noMissingInfoWarning = 0;
    autoCDLookup = 1;
    resetMixer();
    resetRecordWindSettings();
}
