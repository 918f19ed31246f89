// The Import pane: the Import list, its cells and order, the action popup and its enabling,
// the encoding and handling popups, drops and the open dialog.

#include "import/importpane.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/utils.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "import/albuminfo.h"
#include "import/bpmanalysis.h"
#include "import/importqueue.h"
#include "platform/cdaudio.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

// Presents the import queue's items as rows of a list and turns the user's choices into queued
// work or calls to other windows. A row is an ImportItem's address, so the list callbacks read
// names, states and progress straight from the queue's items and no second model is kept. Popup,
// check box and button events enter through importPaneControl; action commands go on to
// doImportAction, which queues items by setting their action and state or calls a function from
// importHooks. updateImportMenus derives the enabling of commands from the selection, and
// doImportAction consults that enabling, so it has to be refreshed when states change.
// initImportPane must run first, since it fills the list and the popups that the other functions
// address by item number.
static const char* const kSource = "importPane";

namespace {

// Being constexpr, the codes can serve as case labels; the array size of 5 accepts only literals
// of four characters plus the terminator, which is why "bpm " carries a trailing space.
constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

// The control is looked up afresh at each use and no pointer is kept.
UiControl* paneControl(uint32_t signature, int id) { return uiFindControl(uiWindowForID(id), signature, id); }
UiControl* importListControl() { return paneControl(kCtlDataBrowser, 190); }

// The row value is the item's address, so a row has to leave the list before its item is freed.
ImportItem* itemOf(UiItem i) { return reinterpret_cast<ImportItem*>(i); }
UiItem rowOf(const ImportItem* i) { return UiItem(i); }

// Every source kind other than a plain file counts as a folder here, audio CDs included.
bool isFolder(const ImportItem* i) { return i->srcKind != kImportFile; }
bool hasText(const char* s) { return s && *s; }

// The action popup's commands, in menu order (0: a separator).
struct ActionItem {
    const char* text;
    uint32_t command;
};
// The order here sets only the look of the menu: a choice is resolved through the command stored
// with the menu item, not through its position.
const ActionItem kActionItems[] = {
    {"Add Files and Folders...", C("iaim")}, {"Record...", C("iare")},      {"-", 0},
    {"Analyze BPM", C("iaab")},              {"Put in Library", C("iapl")}, {"Delete", C("iade")},
    {"-", 0},                                {"Album Info...", C("iaai")},  {"Correct BPM...", C("iacb")},
    {"Preview", C("iapr")},                  {"Album Folder", C("iafa")},
};
const char* const kActionTitle = "Action";

// Handling popups (193 ... 197 for source classes 0 ... 4): the text of each handling value.
const char* handlingText(int value)
{
    // These are the stored handling values, not popup positions; importHandlingForItem translates
    // a position to a value, as a popup may offer only some of them.
    switch (value) {
    case 0: return "Use where it lies";
    case 1: return "Encode to 192 Kbps MP3 beside it";
    case 2: return "Copy into the library";
    default: return "Encode to 192 Kbps MP3 in the library";
    }
}

// Items marked as deleted are dropped, so no command acts on them. Callers treat element 0 as the
// item meant by the commands that take a single one.
std::vector<ImportItem*> selectedItems()
{
    std::vector<ImportItem*> out;
    for (UiItem i : uiListSelection(importListControl()))
        if (ImportItem* it = itemOf(i); it && !it->deleted) out.push_back(it);
    return out;
}

// Files of a folder (or the file itself), refused ones left out.
void collectFiles(ImportItem* item, std::vector<ImportItem*>& out)
{
    // The test comes before the descent, so a refused or deleted folder hides its whole subtree,
    // even children that are fine themselves.
    if (item->refusal || item->deleted) return;
    if (!isFolder(item)) {
        out.push_back(item);
        return;
    }
    for (ImportItem* c : importChildren(item)) collectFiles(c, out);
}

// One file without peaks is enough, so a partly analysed folder can be sent again. With no usable
// files the answer is false, as any_of is false for an empty range.
bool needsAnalysis(ImportItem* item)
{
    std::vector<ImportItem*> files;
    collectFiles(item, files);
    return std::any_of(files.begin(), files.end(), [](ImportItem* f) { return !f->peaksFound; });
}

// An album goes into the library as a whole, so every usable file must be analysed; a plain folder
// needs just one. With 9 of 10 tracks analysed, an album is not ready but a plain folder is.
bool readyForLibrary(ImportItem* item)
{
    std::vector<ImportItem*> files;
    collectFiles(item, files);
    // Needed because all_of is true for an empty range: an album with nothing usable in it would
    // otherwise count as ready.
    if (files.empty()) return false;
    auto analysed = [](ImportItem* f) { return f->peaksFound != 0; };
    if (isFolder(item) && item->isAlbum) return std::all_of(files.begin(), files.end(), analysed);
    return std::any_of(files.begin(), files.end(), analysed);
}

bool lacksTags(ImportItem* item)
{
    std::vector<ImportItem*> files;
    collectFiles(item, files);
    return std::any_of(files.begin(), files.end(), [](ImportItem* f) { return !f->hasTags; });
}

// Walks up from the item being worked on, so the track itself and each folder above it count as
// busy. With no current item the loop does not run and nothing is busy.
bool isBusy(const ImportItem* item)
{
    for (const ImportItem* a = currentImportItem; a; a = a->parent)
        if (a == item) return true;
    return false;
}

// The Name column: artist / title of a track (the title alone inside an album), the artist and
// album of an album folder's first track that has both.
std::string nameText(const ImportItem* item)
{
    // A refused item shows the reason for its refusal in place of a name.
    if (item->refusal) return item->refusal;
    const Song& s = item->song;
    if (!isFolder(item)) {
        if (item->parent && item->parent->isAlbum) return hasText(s.title) ? s.title : "";
        std::string artist = hasText(s.artist) ? s.artist : "", title = hasText(s.title) ? s.title : "";
        // The separator appears only when both parts exist, so a lone artist or title stands
        // without a stray slash.
        return artist + (!artist.empty() && !title.empty() ? " / " : "") + title;
    }
    if (!item->isAlbum) return "";
    for (ImportItem* c : importChildren(item))
        if (hasText(c->song.artist) && hasText(c->song.album)) return std::string(c->song.artist) + " / " + c->song.album;
    return "";
}

// Icons: the album icon is drawn once (a record on its sleeve).
UiImage* albumIconImage()
{
    // Kept for the life of the program and shared by all album rows, so no caller may free it.
    static UiImage* icon = nullptr;
    if (icon) return icon;
    icon = uiNewImage(16, 16);
    uiDrawIntoImage(icon, [](UiContext& ctx) {
        ctx.clear();
        ctx.setForeColor(UiColor{0x4000, 0x6000, 0xa000});
        ctx.fillRect(UiRect{0, 1, 11, 15});
        for (int y = 1; y < 15; ++y) {
            double dy = y + 0.5 - 8;
            // Half the width of a disc of radius 6.5 (42.25 is its square) centred at x 9, y 8.
            // Row 7 has dy -0.5, giving a root of 6.48 and half 6, so x runs from 3 to 15; row 1
            // has dy -6.5, giving 0 and an empty strip. The max keeps the root's argument from
            // going negative.
            int half = int(std::sqrt(std::max(0.0, 42.25 - dy * dy)));
            ctx.setForeColor(UiColor{0x2000, 0x2000, 0x2000});
            ctx.fillRect(UiRect{9 - half, y, 9 + half, y + 1});
        }
        ctx.setForeColor(UiColor{0xe000, 0x9000, 0x2000});
        ctx.fillRect(UiRect{8, 7, 11, 9});
    });
    return icon;
}

// The popup acts as a menu button, so its title is put back after a choice; otherwise it would go
// on showing the last command.
void resetActionPopup()
{
    UiControl* popup = paneControl(kCtlPopup, 190);
    uiSetControlText(popup, kActionTitle);
}

// The items carry no commands, so these popups are read by position, counted from 1.
UiMenu* menuOf(const std::vector<std::string>& texts)
{
    UiMenu* m = uiNewMenu("");
    for (const std::string& t : texts) uiAppendMenuItem(m, t);
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cells and order

std::string importCellText(const ImportItem* item, uint32_t property)
{
    // Progress and accuracy have no case here and yield an empty text: their columns are bars, fed
    // by the value callback in initImportPane.
    const Song& s = item->song;
    char b[64];
    switch (property) {
    case C("file"): return item->displayName ? item->displayName : importSourceName(item);
    case C("frmt"):
        if (isFolder(item) || item->refusal) return "";
        if (s.format == kFormatWAVE) return "WAVE";
        if (s.format == kFormatAIFF || s.format == kFormatRaw) return "AIFF";
        // Only MP3 reaches this point. A rate of 0 or below means there is no constant rate to
        // show, and the text falls through to the VBR one.
        if (s.bitrateKbps > 0) {
            std::snprintf(b, sizeof b, "%d Kbps MP3", s.bitrateKbps);
            return b;
        }
        return "VBR MP3";
    case C("name"): return nameText(item);
    case C("stts"): return item->refusal ? "Refused" : importStateName(item->impState);
    case C("time"):
        if (s.durationSecs <= 0) return "";
        // Minutes are not split into hours: 245 seconds give 4:05 and 3725 give 62:05.
        std::snprintf(b, sizeof b, "%d:%02d", s.durationSecs / 60, s.durationSecs % 60);
        return b;
    case C("bpm "):
        // Written as a negation so that a NaN tempo is blank too. A track flagged noBPM may still
        // hold a number in bpm, which must not be shown as its tempo.
        if (!(s.bpm > 0) || s.noBPM) return "";
        std::snprintf(b, sizeof b, "%.2f", double(s.bpm));
        return b;
    default: return "";
    }
}

bool importItemLess(const ImportItem* a, const ImportItem* b, uint32_t property)
{
    switch (property) {
    case C("frmt"): {
        int fa = isFolder(a) ? 1000 : a->song.format, fb = isFolder(b) ? 1000 : b->song.format;
        if (fa != fb) return fa < fb;
        return a->song.bitrateKbps < b->song.bitrateKbps;
    }
    case C("name"): return strcasecmp(nameText(a).c_str(), nameText(b).c_str()) < 0;
    case C("stts"): return a->impState < b->impState;
    case C("prog"): return a->progress < b->progress;
    case C("time"): return a->song.durationSecs < b->song.durationSecs;
    case C("bpm "): return a->song.bpm < b->song.bpm;
    case C("accy"): return a->accuracy < b->accuracy;
    default: {
        // The File column and any unknown property end here. Compared as text, "Audio Track 10"
        // would come before "Audio Track 2", hence the numeric comparison below when both names
        // have that form and share one CD.
        std::string na = importCellText(a, C("file")), nb = importCellText(b, C("file"));
        // Tracks of one CD go by their track numbers.
        if (a->parent && a->parent == b->parent && a->parent->srcKind == kImportAudioCD &&
            na.find("Audio Track") != std::string::npos && nb.find("Audio Track") != std::string::npos)
            return a->song.trackNum < b->song.trackNum;
        return strcasecmp(na.c_str(), nb.c_str()) < 0;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// Display

void* importAlbumIcon() { return albumIconImage(); }

// A refused album gets the icon of its path like other items, and an item without an audio path
// gets none.
void* importIconFor(const ImportItem* item)
{
    if (isFolder(item) && item->isAlbum && !item->refusal) return albumIconImage();
    std::string path = importItemAudioPath(item);
    return path.empty() ? nullptr : uiFileIcon(path);
}

// The menus are refreshed even without a redraw, because most commands apply only to items in the
// ready state.
void setImportItemState(ImportItem* item, int state, int redraw)
{
    item->impState = uint8_t(state);
    if (redraw) updateImportCell(item, C("stts"));
    updateImportMenus();
}

void setImportProgress(ImportItem* item, int percent)
{
    // Clamped before narrowing, so out-of-range percentages cannot wrap or overrun the bar.
    item->progress = int16_t(std::clamp(percent, 0, 100));
    updateImportCell(item, C("prog"));
}

// The property is ignored and the item's entire row is updated, which is why some callers pass 0.
void updateImportCell(ImportItem* item, uint32_t)
{
    if (UiControl* list = importListControl()) uiListUpdateItems(list, {rowOf(item)});
}

void addImportRow(ImportItem* item)
{
    UiControl* list = importListControl();
    if (!list || !item) return;
    // A parent value of 0 puts the row at the top level.
    uiListAddItems(list, {rowOf(item)}, item->parent ? rowOf(item->parent) : 0);
    // The parent is redrawn because an album's Name cell is put together from its children and may
    // change with a new one.
    if (item->parent) uiListUpdateItems(list, {rowOf(item->parent)});
}

void removeImportRow(ImportItem* item)
{
    if (UiControl* list = importListControl()) uiListRemoveItems(list, {rowOf(item)});
}

void setImportRowOpen(ImportItem* item, bool open)
{
    if (UiControl* list = importListControl()) uiListSetContainerOpen(list, rowOf(item), open);
}

void removeAllImportRows()
{
    // Only the rows go; the items are not touched here.
    if (UiControl* list = importListControl()) uiListSetItems(list, {});
}

// ---------------------------------------------------------------------------------------------
// Popups

void rewriteImportPopupTexts()
{
    // Works on texts it may have rewritten before, so it searches for any of the known rates and
    // not just the 192 of handlingText. With encodeKbps at 128, "Encode to 192 Kbps MP3 beside it"
    // becomes "Encode to 128 Kbps MP3 beside it". The rate popup itself holds bare numbers without
    // "Kbps", so its items pass through unchanged.
    char rate[32];
    std::snprintf(rate, sizeof rate, "%d Kbps", encodeKbps);
    for (int id = 191; id <= 197; ++id) {
        UiControl* popup = paneControl(kCtlPopup, id);
        UiMenu* m = uiGetPopupMenu(popup);
        // Menu items count from 1. The test of m sits in the loop condition so that a popup
        // without a menu is simply passed over.
        for (int i = 1; m && i <= uiMenuItemCount(m); ++i) {
            std::string t = uiGetMenuItemText(m, i);
            // The first "<n> Kbps" whose n is one of the bit rates.
            size_t at = std::string::npos, len = 0;
            for (int32_t kbps : kEncodeBitRates) {
                std::string r = std::to_string(kbps) + " Kbps";
                size_t p = t.find(r);
                if (p != std::string::npos && p < at) at = p, len = r.size();
            }
            if (at == std::string::npos) continue;
            t.replace(at, len, rate);
            // A result above 255 bytes is dropped and the item keeps its former text.
            if (t.size() <= 255) uiSetMenuItemText(m, i, t);
        }
        // The button shows its chosen item's new text.
        if (popup) uiSetControlValue(popup, uiGetControlValue(popup));
    }
}

void setImportPaneUIFromState()
{
    // Items count from 1, so 0 can stand for "not found". An encodeKbps outside the table has no
    // item to select and is reported as a fatal error.
    int rateItem = 0;
    for (int i = 0; i < kEncodeBitRateCount; ++i)
        if (kEncodeBitRates[i] == encodeKbps) rateItem = i + 1;
    if (rateItem == 0) reportFatalError(-1, "setImportPaneUIFromState", kSource, __LINE__);
    uiSetControlValue(paneControl(kCtlPopup, 191), rateItem);
    // Item 1 is joint stereo, stored as a nonzero encodeMode; importPaneControl makes the same
    // translation in reverse.
    uiSetControlValue(paneControl(kCtlPopup, 192), encodeMode ? 1 : 2);
    // importHandlingItem gives 0 when the popup has no item for the stored value, and that popup
    // is then left as it is.
    for (int c = 0; c < 5; ++c)
        if (int n = importHandlingItem(c, importHandling[c])) uiSetControlValue(paneControl(kCtlPopup, 193 + c), n);
    uiSetControlValue(paneControl(kCtlCheckBox, 190), autoCDLookup);
    rewriteImportPopupTexts();
}

// ---------------------------------------------------------------------------------------------
// Menu enabling

void updateImportMenus()
{
    UiControl* list = importListControl();
    if (!list) return;
    // Two sets are used: the whole selection for the commands that look at its first item, and the
    // ready items for analysis, insertion and deletion. Items already queued or in work therefore
    // do not enable those three.
    std::vector<ImportItem*> sel = selectedItems();
    std::vector<ImportItem*> ready;
    for (ImportItem* i : sel)
        if (i->impState == kImportReady) ready.push_back(i);
    bool any = !sel.empty();
    bool analyse = false, library = false, deletable = false;
    int withOverview = 0;
    for (ImportItem* i : ready) {
        // A refused item can only be deleted; skipping the rest keeps it from enabling analysis or
        // insertion.
        if (i->refusal) {
            deletable = true;
            continue;
        }
        analyse = analyse || needsAnalysis(i);
        library = library || readyForLibrary(i);
        // The item in work, and the folders above it, must not be deleted while the queue is using
        // them.
        deletable = deletable || !isBusy(i);
        if (!isFolder(i) && i->song.ovwData) ++withOverview;
    }
    ImportItem* first = any ? sel[0] : nullptr;
    // False for an empty selection as well, so the conditions built on it never follow a null
    // first.
    bool firstUsable = first && !first->refusal;
    bool singleFolder = sel.size() == 1 && firstUsable && isFolder(first);
    // A plain folder selected alone has no album information to edit; a track or an album has.
    bool albumInfo = firstUsable && !(singleFolder && !first->isAlbum);
    bool previewable = firstUsable && !isFolder(first) && first->impState == kImportReady;
    const ImportHooks& h = importHooks;
    // Each command greyed while the part that carries it out is not there.
    uiEnableCommand(C("iaim"), true);
    uiEnableCommand(C("iare"), h.openRecordWindow != nullptr);
    uiEnableCommand(C("iaab"), analyse);
    uiEnableCommand(C("iapl"), library && h.putInLibrary);
    uiEnableCommand(C("iade"), deletable);
    uiEnableCommand(C("iaai"), albumInfo && h.doAlbumInfo);
    uiEnableCommand(C("iacb"), withOverview == 1 && h.correctBPM);
    uiEnableCommand(C("iapr"), previewable && h.preview);
    uiEnableCommand(C("iafa"), singleFolder);
    // singleFolder is tested first, which guards the access to first when nothing is selected.
    uiCheckCommand(C("iafa"), singleFolder && first->isAlbum);
    // The encoding and handling choices serve the library insertion, the check box the CD
    // look-up: greyed until they are there.
    for (int id = 191; id <= 197; ++id) uiActivateControl(paneControl(kCtlPopup, id), h.putInLibrary != nullptr);
    uiActivateControl(paneControl(kCtlCheckBox, 190), h.readCDContents != nullptr);
}

// ---------------------------------------------------------------------------------------------
// Commands

void doImportPaneNavImport()
{
    UiAlertRequest r;
    r.kind = UiAlertRequest::chooseObjects;
    r.message = "Add Files and Folders";
    r.defaultFolder = homeDir();
    // The audio CDs in the drives and the CD images are volumes of their own: their folder is
    // in the sidebar.
    if (!cdVolumes().empty()) r.places.push_back(cdVolumesFolder());
    // The dialog shows the files the queue would accept (links followed).
    r.fileFilter = [](const std::string& path) {
        // stat follows links, so a link is judged by its target; a path that cannot be read is
        // hidden.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return false;
        // Folders are shown whatever they hold, as the user has to be able to walk through them.
        if (S_ISDIR(st.st_mode)) return true;
        // A zeroed throwaway item, so testing a file for the dialog puts nothing in the queue.
        ImportItem probe{};
        return S_ISREG(st.st_mode) && identifyImportFile(&probe, path, nullptr) == 0;
    };
    bool ok = true;
    UiAlertAnswer a = uiRunAlert(r, &ok);
    if (!ok) reportFatalError(-1, "doImportPaneNavImport", kSource, __LINE__);
    // Each path is added separately.
    for (const std::string& p : a.paths) addImportSource(p);
}

int doImportAction(uint32_t command)
{
    // The enabling doubles as the guard for calls that do not come from the popup, such as the
    // delete hook. Returns 0 for a handled command and -1 for one that is disabled, unknown or
    // cannot be carried out.
    if (!uiIsCommandEnabled(command) && command != C("iaim")) return -1;
    std::vector<ImportItem*> sel = selectedItems();
    ImportItem* first = sel.empty() ? nullptr : sel[0];
    // Evaluated at the call, so it reads the items' states at that moment, whereas the selection
    // was fixed on entry.
    auto readySelected = [&] {
        std::vector<ImportItem*> r;
        for (ImportItem* i : sel)
            if (i->impState == kImportReady && !i->deleted) r.push_back(i);
        return r;
    };
    switch (command) {
    case C("iaim"): doImportPaneNavImport(); break;
    case C("iare"):
        if (!importHooks.openRecordWindow) return -1;
        importHooks.openRecordWindow();
        break;
    case C("iaab"):
        for (ImportItem* i : readySelected()) {
            if (i->refusal) continue;
            // The action is set before the state, so an item is never in the queued state without
            // knowing what to do. Leaving the ready state also keeps a second click from queuing
            // it again.
            i->queuedAction = kImportActionAnalyze;
            setImportItemState(i, kImportQueued, 1);
        }
        break;
    case C("iapl"): {
        if (!importHooks.putInLibrary) return -1;
        std::vector<ImportItem*> r = readySelected();
        // For a folder, one usable file without tags is enough to bring up the question. Refused
        // items are left out, as they are not queued below.
        bool missing = std::any_of(r.begin(), r.end(), [](ImportItem* i) { return !i->refusal && lacksTags(i); });
        if (missing && !noMissingInfoWarning) {
            int b = doPrompt("Missing album information",
                             "One or more items that you have chosen to add to the library are missing an artist, album, "
                             "or track name. Choose \"Ignore\" to put them in the library anyway, with default names, or "
                             "choose \"Cancel\" to set the information manually.\n\n",
                             "Ignore", "Cancel", "Ignore & don't warn", 1);
            // Button 2 is Cancel, and 0 is treated the same way. Nothing has been queued yet, and
            // the command still counts as handled, hence 0 and not -1.
            if (b == 2 || b == 0) return 0;
            // Suppresses the question for later insertions too; plain Ignore covers this one only.
            if (b == 3) noMissingInfoWarning = 1;
        }
        for (ImportItem* i : r) {
            if (i->refusal) continue;
            i->queuedAction = kImportActionPutInLibrary;
            setImportItemState(i, kImportQueued, 1);
        }
        break;
    }
    case C("iade"):
        for (ImportItem* i : readySelected())
            if (!isBusy(i)) markImportItemDeleted(i);
        break;
    case C("iaai"): {
        if (!importHooks.doAlbumInfo || !first || first->refusal) return -1;
        static std::vector<Song*> songs;  // the window keeps them while it is open
        songs.clear();
        // A selected folder supplies its own files, a track inside an album brings in the whole
        // album, and any other track leaves this null and is edited alone.
        ImportItem* album = isFolder(first) ? first : first->parent && first->parent->isAlbum ? first->parent : nullptr;
        std::vector<ImportItem*> files;
        if (album) collectFiles(album, files);
        else files.push_back(first);
        for (ImportItem* f : files) {
            // A single track without a title (none, or none in its tag) starts from its file name.
            if (!album && !hasText(f->song.title)) {
                // The title may be an allocated empty string, so it is released before being
                // replaced; free accepts null as well.
                std::free(f->song.title);
                f->song.title = copyString(importSourceName(f).c_str());
            }
            // The address of the Song inside the item is passed on, and importAlbumInfoCompletion
            // finds the item again by comparing these addresses.
            songs.push_back(&f->song);
        }
        // Happens when every file of the folder is refused or deleted; there would be nothing to
        // edit.
        if (songs.empty()) return -1;
        importHooks.doAlbumInfo(songs.data(), int(songs.size()), importAlbumInfoCompletion);
        break;
    }
    case C("iacb"):
        if (!importHooks.correctBPM || !first || first->impState != kImportReady) return -1;
        importHooks.correctBPM(first);
        break;
    case C("iapr"):
        // Preview (the Preview window wires preview).
        if (!importHooks.preview || !first || first->impState != kImportReady) return -1;
        importHooks.preview(first);
        break;
    case C("iafa"):
        if (!first || !isFolder(first)) return -1;
        toggleImportAlbum(first);
        break;
    default: return -1;
    }
    // Reached by the commands that leave the switch with break, since they may have changed states
    // or marks on which the enabling depends.
    updateImportMenus();
    return 0;
}

void importFixBPMCompletion(ImportItem* item, int accepted)
{
    // After a cancel the item is as it was, so its rating and row need no update.
    if (!accepted || !item) return;
    // The accuracy is worked out again because an accepted correction may have changed the tempo
    // or the beats it was rated by.
    rateBPMAccuracy(item);
    updateImportCell(item, 0);
}

void importAlbumInfoCompletion(Song** songs, int count)
{
    for (int k = 0; k < count; ++k) {
        // The window hands back bare Song pointers, so the owning item is found by address along
        // the list. A song that belongs to no import item matches nothing and is passed over.
        for (ImportItem* i = importList; i; i = i->next) {
            if (&i->song != songs[k]) continue;
            const Song& s = i->song;
            // Set only when title, artist and album are all there; an incomplete edit leaves the
            // flag as it was.
            if (hasText(s.title) && hasText(s.artist) && hasText(s.album)) i->hasTags = 1;
            updateImportCell(i, 0);
            // An album's Name cell takes its artist and album from a child, so the parent's row is
            // redrawn with it.
            if (i->parent) updateImportCell(i->parent, 0);
        }
    }
    updateImportMenus();
}

// Returns 0 when the control belongs to this pane and -1 otherwise, so the caller can tell whether
// the event was used.
int importPaneControl(const UiEvent& e)
{
    UiControl* c = e.control;
    uint32_t sig = uiControlSignature(c);
    int id = uiControlID(c);
    if (sig == kCtlPopup && id >= 190 && id <= 197) {
        int v = uiGetControlValue(c);
        if (id == 190) {
            // The chosen command is read before the popup is reset and run after it, so the button
            // shows its title again while a dialog is open. Separators have command 0 and do
            // nothing.
            uint32_t command = uiGetMenuItemCommand(uiGetPopupMenu(c), v);
            resetActionPopup();
            if (command) doImportAction(command);
        } else if (id == 191) {
            // The value is a position counted from 1, so it is checked against the table before
            // being used as an index. The handling texts name the rate and are rewritten to follow
            // it.
            if (v >= 1 && v <= kEncodeBitRateCount) encodeKbps = kEncodeBitRates[v - 1];
            rewriteImportPopupTexts();
        } else if (id == 192) {
            encodeMode = v == 1 ? 1 : 0;
        } else {
            int h = importHandlingForItem(id - 193, v);
            // A negative result means the position stands for no handling, and the setting is
            // kept.
            if (h >= 0) importHandling[id - 193] = h;
        }
        return 0;
    }
    if (sig == kCtlCheckBox && id == 190) {
        autoCDLookup = uiGetControlValue(c) ? 1 : 0;
        return 0;
    }
    if (sig == kCtlButton && id == 190) {
        stopImportQueue();
        updateImportMenus();
        return 0;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Set-up

void initImportPane()
{
    initImportQueue();
    UiControl* list = importListControl();
    if (!list) reportFatalError(-1, "initImportPane", kSource, __LINE__);
    // The codes tie the columns to importCellText, importItemLess and the value callback; a new
    // column needs its code handled there.
    uiListSetColumns(list, {{C("file"), "File", 250, UiListColumn::iconText},
                            {C("frmt"), "Format", 135},
                            {C("name"), "Name", 335},
                            {C("stts"), "Status", 90},
                            {C("prog"), "Progress", 120, UiListColumn::progressBar},
                            {C("time"), "Time", 60},
                            {C("bpm "), "BPM", 70},
                            {C("accy"), "Accuracy", 110, UiListColumn::progressBar}});
    UiListCallbacks cb;
    cb.text = [](UiItem i, uint32_t p) { return importCellText(itemOf(i), p); };
    cb.value = [](UiItem i, uint32_t p) {
        const ImportItem* it = itemOf(i);
        // The list draws no bar for -1, while 0 would give an empty one.
        if (it->refusal) return -1;  // no bar
        // Accuracy has a meaning only for a single analysed track that has a tempo.
        if (p == C("accy")) return !isFolder(it) && it->peaksFound && !it->song.noBPM ? int(it->accuracy) : -1;
        // Progress shows while there is work under way.
        return it->impState != kImportReady || it->progress > 0 ? int(it->progress) : -1;
    };
    cb.less = [](UiItem a, UiItem b, uint32_t p) { return importItemLess(itemOf(a), itemOf(b), p); };
    cb.children = [](UiItem i) {
        std::vector<UiItem> kids;
        for (ImportItem* c : importChildren(itemOf(i))) kids.push_back(rowOf(c));
        return kids;
    };
    // A refused folder is shown as a plain row that cannot be opened.
    cb.isContainer = [](UiItem i) { return isFolder(itemOf(i)) && !itemOf(i)->refusal; };
    cb.selectionChanged = [] { updateImportMenus(); };
    // The open state is recorded in the item, so it is not held by the list alone.
    cb.containerToggled = [](UiItem i, bool open) { itemOf(i)->isOpen = open ? 1 : 0; };
    cb.filesDropped = [](const std::vector<std::string>& paths) {
        for (const std::string& p : paths) addImportSource(p);
        updateImportMenus();
    };
    cb.filesAcceptable = [](const std::vector<std::string>& paths) {
        // One usable path is enough to accept the drag. A zeroed throwaway item is used for the
        // test, so hovering adds nothing to the queue.
        for (const std::string& p : paths) {
            ImportItem probe{};
            if (specFromPath(p, probe.srcSpec) == 0 && checkImportSource(&probe, 1)) return true;
        }
        return false;
    };
    cb.icon = [](UiItem i) { return static_cast<UiImage*>(itemOf(i)->icon); };
    uiListSetCallbacks(list, cb);
    uiListSetSortColumn(list, C("file"), true);
    if (!importColumnOrder.empty()) {
        // Columns are placed from left to right, so each move leaves the places already filled
        // alone. The copy keeps the loop steady should moving a column change importColumnOrder
        // itself.
        std::vector<uint32_t> order = importColumnOrder;
        for (size_t i = 0; i < order.size(); ++i) uiListMoveColumn(list, order[i], int(i));
    }
    albumIconImage();

    // The action popup and the encoding popups.
    UiMenu* actions = uiNewMenu("");
    for (const ActionItem& a : kActionItems) uiAppendMenuItem(actions, a.text, a.command);
    uiSetPopupMenu(paneControl(kCtlPopup, 190), actions);
    resetActionPopup();
    std::vector<std::string> rates;
    for (int32_t k : kEncodeBitRates) rates.push_back(std::to_string(k));
    uiSetPopupMenu(paneControl(kCtlPopup, 191), menuOf(rates));
    uiSetPopupMenu(paneControl(kCtlPopup, 192), menuOf({"Joint stereo", "Stereo"}));
    for (int c = 0; c < 5; ++c) {
        std::vector<std::string> texts;
        // Positions are tried from 1 until a negative value marks the end, so each source class
        // lists just the handlings it offers, in the order by which importPaneControl reads them
        // back.
        for (int n = 1; importHandlingForItem(c, n) >= 0; ++n) texts.push_back(handlingText(importHandlingForItem(c, n)));
        uiSetPopupMenu(paneControl(kCtlPopup, 193 + c), menuOf(texts));
    }
    // Has to come after the menus are installed, as it selects items by position and rewrites
    // their texts.
    setImportPaneUIFromState();

    // The Album Info window edits import tracks too.
    importHooks.doAlbumInfo = doAlbumInfo;

    // The main window's dispatch.
    paneHooks.importControl = importPaneControl;
    paneHooks.importCancel = stopImportQueue;
    // Goes through doImportAction so that the enabling check and the protection of busy items
    // apply here too.
    paneHooks.importDelete = [] { doImportAction(C("iade")); };
    statusHooks.refreshPane[5] = [] {
        // Static, so the time of the last refresh survives between calls and throttle can skip
        // those that follow too closely.
        static double last = 0;
        if (!throttle(&last, 500)) updateImportMenus();
    };
    // Sets the first enabling, once the hooks assigned above are in place.
    updateImportMenus();
}
