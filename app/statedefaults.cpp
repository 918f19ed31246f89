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
