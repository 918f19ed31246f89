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

int32_t syncControlsShown = 1;

namespace {

// A control of a pane or window whose code is not built yet, in the window that owns its ID.
UiControl* paneControl(uint32_t signature, int id) { return uiFindControl(uiWindowForID(id), signature, id); }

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

void resetPaneStateDefaults()
{
    songsColumnOrder.clear();
    resetMIDIDestinationFlags();
    noDeleteWarning = 0;
    recentCrateRefs.clear();
    syncControlsShown = 1;
    resetChannelsPaneState();
    resetImportPaneDefaults();
    resetMixer();
    resetRecordWindSettings();
}
