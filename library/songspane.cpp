// The Songs pane: the library list, picking, the picked-only filter, the summary line, the
// action popup (pick, preview, cue, correct BPM, album info, delete), type-to-select and the
// pane's block of the state file.

#include "library/songspane.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/folders.h"
#include "app/ui.h"
#include "app/ui_helpers.h"
#include "app/utils.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "import/albuminfo.h"
#include "library/songs.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "views/overview.h"

// Shows the library's records as rows of a list control and carries out what the user does with
// them. A row's item is the record's own address, so a row has to leave the list before its record
// is freed, and a record's hidden flag says that it has no row. Picks and added rows set stale
// flags, and songsIdle later does the filtering and the summary, which keeps list changes out of
// the list's own callbacks. initSongsPane connects the list's callbacks and fills the hook tables
// through which the library and the main window call in. Correct BPM works on a copy of the
// record, and its completion merges that copy back.
int32_t pickedOnly = 0;
int32_t noDeleteWarning = 0;
// Non-zero while songsAction or deleteMarkedSongs is changing rows. The list's selectionChanged
// callback then leaves the action menu alone.
int32_t songsBusy = 0;
// Holds the order from the state file when that is read before the list has columns; initSongsPane
// then moves the columns into place.
std::vector<uint32_t> songsColumnOrder;

namespace {

constexpr const char* kSource = "songsPane";
constexpr int kSongsListID = 128;
constexpr int kActionPopupID = 130;

constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

// Idle-update flags.
bool filterStale = false, sortChanged = false, summaryStale = true;

UiControl* songsList() { return getCtlFromID(kCtlDataBrowser, kSongsListID); }
// A plain cast with no lookup, so the item is good for just as long as the record exists.
Song* songOf(UiItem i) { return reinterpret_cast<Song*>(i); }
UiItem itemOf(const Song* s) { return UiItem(s); }

// Cued, playing and missing tracks fail this test, so they are not offered for preview, cueing or
// BPM correction.
bool usable(const Song* s) { return s->state == kSongReady || s->state == kSongPlayed; }

// Returns a copy, so callers can change rows or picks while they loop over it.
std::vector<Song*> selectedSongs()
{
    std::vector<Song*> out;
    for (UiItem i : uiListSelection(songsList())) out.push_back(songOf(i));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Sorting

// One text's place in a sort: without its leading article and case, accents set aside first
// and only then deciding ("Elan" before "Élan" before "Emma"). Keys are joined with a zero
// byte, which sorts before every character, so a shorter text sorts before its continuations.
void appendTextKey(std::string& key, const char* text)
{
    const char* t = sortKey(text);
    appendAccentFold(key, t);
    key += '\0';
    appendCaseFold(key, t);
    key += '\0';
}

// The artist key runs on into album and track number, so sorting by artist also groups the albums
// and puts their tracks in order. The album key likewise ends with the track number.
std::string songTextKey(const Song* s, uint32_t property)
{
    std::string key;
    key.reserve(96);
    switch (property) {
    case C("arnm"):
        appendTextKey(key, s->artist);
        appendTextKey(key, s->album);
        // One byte is enough to order tracks: std::string compares bytes as unsigned, so track 200
        // still follows track 100.
        key += char(s->trackNum);
        break;
    case C("alnm"):
        appendTextKey(key, s->album);
        key += char(s->trackNum);
        break;
    default: appendTextKey(key, s->title); break;
    }
    return key;
}

double songNumberKey(const Song* s, uint32_t property)
{
    switch (property) {
    case C("indx"): return s->trackNum;
    case C("pltm"): return s->durationSecs;
    // Tracks without a BPM count as 0 and gather at the low end of the column.
    case C("bpm "): return s->noBPM ? 0.0 : double(s->bpm);
    case C("stts"): return s->state;
    // Format decides first and bitrate second: format value 1 at 320 Kbps gives 65536 + 320 =
    // 65856, below any track of format value 2. This holds while bitrates stay under 65536.
    case C("frmt"): return double(s->format) * 65536.0 + s->bitrateKbps;
    case C("cvrg"): return s->bpmCoverage;
    case C("eror"): return s->bpmError;
    case C("ckbx"): return s->picked;
    }
    // An unknown property gives equal keys, and the stable sort then leaves the rows in their
    // present order.
    return 0;
}

bool isTextColumn(uint32_t p) { return p == C("arnm") || p == C("alnm") || p == C("trnm"); }

// Each key is made once per sort, so a sort of n tracks folds n texts, not n log n.
template <typename Key>
void sortByKeys(std::vector<UiItem>& items, const std::vector<Key>& keys, bool ascending)
{
    // Positions are sorted instead of items, so keys[a] still belongs to items[a] throughout. Keys
    // {3, 1, 2} ascending give the order {1, 2, 0}.
    std::vector<uint32_t> order(items.size());
    std::iota(order.begin(), order.end(), 0u);
    // Descending swaps the comparison instead of reversing the result, so rows with equal keys
    // keep their relative order in both directions.
    if (ascending)
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    else
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[b] < keys[a]; });
    std::vector<UiItem> sorted(items.size());
    for (size_t i = 0; i < order.size(); ++i) sorted[i] = items[order[i]];
    items.swap(sorted);
}

void sortItems(std::vector<UiItem>& items, uint32_t property, bool ascending)
{
    // A column missing from isTextColumn is sorted by songNumberKey, so a new text column has to
    // be added there and in songTextKey.
    if (isTextColumn(property)) {
        std::vector<std::string> keys;
        keys.reserve(items.size());
        for (UiItem i : items) keys.push_back(songTextKey(songOf(i), property));
        sortByKeys(items, keys, ascending);
    } else {
        std::vector<double> keys;
        keys.reserve(items.size());
        for (UiItem i : items) keys.push_back(songNumberKey(songOf(i), property));
        sortByKeys(items, keys, ascending);
    }
}

// ---------------------------------------------------------------------------------------------
// Rows

void addRows(const std::vector<Song*>& songs)
{
    std::vector<UiItem> items;
    items.reserve(songs.size());
    for (Song* s : songs)
        if (!s->hidden) items.push_back(itemOf(s));
    uiListAddItems(songsList(), items);
    // Rows go in whether picked or not; with the filter on, the next songsIdle pass takes the
    // unpicked ones out again.
    if (pickedOnly) filterStale = true;
    summaryStale = true;
}

void removeRow(Song* s)
{
    // A hidden track has no row to remove.
    if (!s->hidden) uiListRemoveItems(songsList(), {itemOf(s)});
}

bool songsPaneShowing() { return currentPane == kPaneSongs && uiFrontWindow() == mainWindow; }

// ---------------------------------------------------------------------------------------------
// The action popup

UiMenu* actionMenu() { return uiGetPopupMenu(getCtlFromID(kCtlPopup, kActionPopupID)); }
// Kept so that updateSongsActionMenu can grey single decks; null until buildActionPopup has run.
UiMenu* deckMenu = nullptr;

void buildActionPopup()
{
    UiMenu* m = uiNewMenu("");
    // The blank disabled items between the groups are separator lines here; they keep their
    // places (and the items after them their numbers).
    const char* items[] = {"Action...", "-",           "Pick track",     "Unpick track", "-", "Preview track",
                           "Cue track", "-",           "Correct BPM",    "Set album info", "-", "Delete track"};
    for (size_t i = 0; i < std::size(items); ++i) {
        // Commands and the kAction constants both follow the 1-based place in this table: "Pick
        // track" is the third entry and sends kSongsActionCommandBase + 3. Moving an entry means
        // changing its constant as well.
        int n = uiAppendMenuItem(m, items[i], kSongsActionCommandBase + uint32_t(i + 1));
        if (int(i + 1) == kActionTitle) uiEnableMenuItem(m, n, false);  // the popup's title
    }
    deckMenu = uiNewMenu("");
    for (int d = 1; d <= 4; ++d) {
        char text[16];
        std::snprintf(text, sizeof text, "Deck %d", d);
        uiAppendMenuItem(deckMenu, text, kSongsDeckCommandBase + uint32_t(d));
    }
    uiSetMenuItemSubmenu(m, kActionCue, deckMenu);
    installPopupMenu(kActionPopupID, m, 1, true);
}

// Item 1 is the "Action..." title, so the popup shows its title again after a choice.
void resetActionPopup() { uiSetControlValue(getCtlFromID(kCtlPopup, kActionPopupID), 1); }

// ---------------------------------------------------------------------------------------------
// Correct BPM: one work item at a time.

ImportItem fixWorkItem;

void releaseFixWorkItem()
{
    // The item's texts are the library record's; its other buffers are its own.
    fixWorkItem.song.title = fixWorkItem.song.artist = fixWorkItem.song.album = nullptr;
    // Runs after the text pointers are cleared, because the library record still uses those texts.
    freeSongBuffers(&fixWorkItem.song);
    std::free(fixWorkItem.displayName);
    std::free(fixWorkItem.defAlbum);
    std::free(fixWorkItem.defArtist);
    std::free(fixWorkItem.defTitle);
    std::free(fixWorkItem.peaks);
    // Clearing the struct drops the freed pointers, so correctBPM can call this again before it
    // fills in the next item.
    fixWorkItem = ImportItem{};
}

void correctBPM(Song* s)
{
    // The Correct BPM window (greyed while it is not installed).
    if (!paneHooks.openFixBPM) return;
    // The window needs the overview, so a record without one has its files prepared first, and a
    // failure there ends the action.
    if (!s->ovwData && prepareSongFiles(s, 1) != 0) return;  // the overview code told the user
    // Has to come before the copy, which would overwrite the only pointers to the previous item's
    // buffers.
    releaseFixWorkItem();
    // A struct copy duplicates pointers and not buffers, so at this moment both records refer to
    // the same overview and VBR map.
    fixWorkItem.song = *s;
    // The library record hands its overview and VBR map over to the copy.
    s->ovwData = nullptr;
    s->ovwLen = 0;
    s->vbrMap = nullptr;
    s->vbrFrameCount = 0;
    // The copy is not a member of the library list, so it must not lead into it.
    fixWorkItem.song.next = nullptr;
    fixWorkItem.itemID = -1;
    fixWorkItem.srcSpec = *songFileSpec(s);
    fixWorkItem.srcKind = 0;
    fixWorkItem.impState = kImportReady;
    fixWorkItem.hasTags = 1;
    fixWorkItem.peaksFound = 1;
    // The item has file scope because its address goes out with the completion, which compares it
    // to know whose buffers to release.
    paneHooks.openFixBPM(&fixWorkItem, songsFixBPMCompletionFn);
}

void albumInfo(Song* s)
{
    // The group comes from the whole library, not from the selection, so tracks of the same album
    // and artist that the filter hides are included.
    std::vector<Song*> group;
    for (Song* t = songList; t; t = t->next)
        if (caseEqual(t->album, s->album) && caseEqual(t->artist, s->artist)) group.push_back(t);
    doAlbumInfo(group.data(), int(group.size()), songsAlbumInfoCompletion);
}

// ---------------------------------------------------------------------------------------------
// Type-to-select

std::string typedPrefix;
// In nanoseconds; 0 means nothing has been typed yet.
double lastTypedAt = 0;

// Typing searches the sorted column when that is album or title. With any other column, BPM for
// example, it searches the artist without its leading article.
const char* typeSelectText(const Song* s, uint32_t sortColumn)
{
    if (sortColumn == C("alnm")) return s->album;
    if (sortColumn == C("trnm")) return s->title;
    return sortKey(s->artist);
}

// ---------------------------------------------------------------------------------------------
// Hooks for the dispatch of the main window

int songsActionHook(int action, int argument)
{
    // Cue's deck items carry their deck; every other item is the action itself.
    return songsAction(action, action == kActionCue ? argument : 0);
}

void togglePickedOnly()
{
    pickedOnly = pickedOnly ? 0 : 1;
    // The check box and the menu command show the same setting, so both are set whichever of them
    // was used.
    uiSetControlValue(getCtlFromID(kCtlCheckBox, 130), pickedOnly);
    uiCheckCommand(C("hdtr"), pickedOnly != 0);
    applyPickedFilter();
    filterStale = false;
}

void pickSelected()
{
    std::vector<Song*> sel = selectedSongs();
    // Flips each track by itself: a selection of one picked and one unpicked track ends with the
    // two swapped. The action popup's Pick and Unpick set them all alike instead.
    for (Song* s : sel) setSongPicked(s, !s->picked);
    if (!sel.empty()) {
        std::vector<UiItem> items;
        for (Song* s : sel) items.push_back(itemOf(s));
        uiListUpdateItems(songsList(), items);
    }
}

void deleteMissing()
{
    for (Song* s = songList; s; s = s->next)
        if (s->state == kSongMissing) s->markDelete = 1;
    // Asks for confirmation as any other deletion does, and clears the marks on Cancel. With no
    // missing tracks it returns before asking.
    deleteMarkedSongs();
    updateSongsActionMenu();
}

int typeAhead(char32_t c)
{
    songsTypeSelect(c);
    return 0;
}

std::vector<Song*> visibleRows()
{
    std::vector<Song*> out;
    for (UiItem i : uiListVisibleItems(songsList())) out.push_back(songOf(i));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cells

std::string songCellText(const Song* s, uint32_t property)
{
    char buf[64];
    switch (property) {
    // The texts may be null, and a std::string must not be built from a null pointer.
    case C("arnm"): return s->artist ? s->artist : "";
    case C("alnm"): return s->album ? s->album : "";
    case C("trnm"): return s->title ? s->title : "";
    case C("indx"): std::snprintf(buf, sizeof buf, "%d", int(s->trackNum)); return buf;
    // Minutes do not roll over into hours: 245 seconds gives "4:05" and 3725 seconds gives
    // "62:05".
    case C("pltm"): std::snprintf(buf, sizeof buf, "%d:%02d", int(s->durationSecs / 60), int(s->durationSecs % 60)); return buf;
    case C("bpm "):
        if (s->noBPM) return "---";
        std::snprintf(buf, sizeof buf, "%.2f", double(s->bpm));
        return buf;
    case C("stts"): return songStateName(s->state);
    case C("frmt"):
        if (s->format == kFormatMP3) {
            // A bitrate of 0 stands for a variable-rate file.
            if (s->bitrateKbps == 0) return "VBR MP3";
            std::snprintf(buf, sizeof buf, "%d Kbps MP3", int(s->bitrateKbps));
            return buf;
        }
        return s->format == kFormatWAVE ? "WAVE" : "AIFF";
    }
    // The check box column ends up here with no text; its state comes from the list's value
    // callback.
    return "";
}

// Gives a plain vector of tracks the same order the list would show, by going through sortItems.
void sortSongs(std::vector<Song*>& songs, uint32_t property, bool ascending)
{
    std::vector<UiItem> items;
    items.reserve(songs.size());
    for (Song* s : songs) items.push_back(itemOf(s));
    sortItems(items, property, ascending);
    for (size_t i = 0; i < items.size(); ++i) songs[i] = songOf(items[i]);
}

std::string crateSummaryText(int32_t count, int64_t seconds, int64_t kilobytes)
{
    char buf[128];
    // n is where the size text continues. The first part is far shorter than the buffer even with
    // the largest numbers, so it is never cut off. One song of 3725 seconds and 5400 kilobytes
    // gives "1 song / 1h 2m / 5.4 MB".
    int n = std::snprintf(buf, sizeof buf, "%d song%s / %dh %dm / ", int(count), count == 1 ? "" : "s", int(seconds / 3600),
                          int(seconds % 3600 / 60));
    // Units are decimal: 1500000 kilobytes gives "1.5 GB".
    if (kilobytes < 1000000)
        std::snprintf(buf + n, sizeof buf - size_t(n), "%.1f MB", double(kilobytes) / 1000.0);
    else
        std::snprintf(buf + n, sizeof buf - size_t(n), "%.1f GB", double(kilobytes) / 1000000.0);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Set-up

void initSongsPane()
{
    UiControl* list = songsList();
    if (!list) reportFatalError(-1, "initSongsPane", kSource, __LINE__);
    uiListSetColumns(list, {
                               {C("ckbx"), "", 28, UiListColumn::checkBox, true},
                               {C("arnm"), "Artist", 230},
                               {C("alnm"), "Album", 230},
                               {C("trnm"), "Title", 320},
                               {C("indx"), "#", 40},
                               {C("pltm"), "Time", 60},
                               {C("bpm "), "BPM", 70},
                               {C("stts"), "State", 72},
                               {C("frmt"), "Format", 110},
                           });
    UiListCallbacks cb;
    cb.text = [](UiItem i, uint32_t p) { return songCellText(songOf(i), p); };
    cb.value = [](UiItem i, uint32_t p) { return p == C("ckbx") ? int(songOf(i)->picked) : 0; };
    // Goes through setSongPicked so that a click on the box also marks the crate as changed and
    // the summary as stale.
    cb.setValue = [](UiItem i, uint32_t p, int v) {
        if (p == C("ckbx")) setSongPicked(songOf(i), v != 0);
    };
    cb.sort = sortItems;
    // Just notes the sort; songsIdle later scrolls the first selected row back into view.
    cb.sorted = [] { sortChanged = true; };
    cb.selectionChanged = [] {
        if (!songsBusy) updateSongsActionMenu();
    };
    // A double click cues the track as Cue Selected Track does (the first empty deck).
    cb.doubleClicked = [](UiItem) {
        if (commandIsWired(C("qcue"))) cueNextSong();
    };
    uiListSetCallbacks(list, cb);
    uiListSetFontSize(list, 10);
    uiListSetSortColumn(list, C("arnm"), true);
    // A column order read before the list had its columns.
    for (size_t i = 0; i < songsColumnOrder.size(); ++i) uiListMoveColumn(list, songsColumnOrder[i], int(i));

    buildActionPopup();
    uiActivateControl(getCtlFromID(kCtlPopup, kActionPopupID), false);
    uiSetControlValue(getCtlFromID(kCtlPopup, 131), 1);
    uiSetControlValue(getCtlFromID(kCtlCheckBox, 130), pickedOnly);
    if (newCrate() != 0) reportFatalError(-1, "initSongsPane", kSource, __LINE__);
    rebuildCratesMenu();

    // The hooks are set after the list and the popup are built, so calls that arrive through them
    // find both in place.
    libraryHooks.addSongRows = [](const std::vector<Song*>& songs) {
        addRows(songs);
        return 0;
    };
    libraryHooks.removeSongRow = removeRow;
    libraryHooks.updateSongStateCell = [](Song* s) { updateSongCell(s, C("stts")); };
    libraryHooks.refreshSongsActionMenu = [] { updateSongsActionMenu(); };
    libraryHooks.visibleSongRows = visibleRows;
    libraryHooks.songsPaneInFront = songsPaneShowing;

    paneHooks.songsAction = songsActionHook;
    paneHooks.songsPopup = crateMenuCommand;
    paneHooks.songsTypeAhead = typeAhead;
    paneHooks.togglePickedOnly = togglePickedOnly;
    paneHooks.pickSelected = pickSelected;
    paneHooks.deleteMissing = deleteMissing;
    paneHooks.songsSelectionChanged = [] { updateSongsActionMenu(); };
    paneHooks.queueCue = cueNextSong;
    paneHooks.mayQuit = crateMayQuit;
    // This is how songsIdle gets called; without it the stale flags would be set but not acted on.
    statusHooks.refreshPane[kPaneSongs] = songsIdle;

    updateCrateSummary();
}

// ---------------------------------------------------------------------------------------------
// Picking

void songsPicksChanged()
{
    crateChanged = 1;
    summaryStale = true;
    // The filter waits for songsIdle because a pick can come from the list's setValue callback,
    // where hiding the row at once would remove it in the middle of the click.
    if (pickedOnly) filterStale = true;
}

void setSongPicked(Song* s, bool picked)
{
    // Setting a pick to what it already is must not mark the crate as changed.
    if (bool(s->picked) == picked) return;
    s->picked = picked ? 1 : 0;
    songsPicksChanged();
}

// ---------------------------------------------------------------------------------------------
// Actions

int songsAction(int item, int deck)
{
    std::vector<Song*> sel = selectedSongs();
    songsBusy = 1;
    switch (item) {
    case kActionPick:
    case kActionUnpick:
        for (Song* s : sel) setSongPicked(s, item == kActionPick);
        break;
    case kActionPreview:
        // The Preview window.
        if (sel.size() == 1 && usable(sel[0]) && paneHooks.previewSong) paneHooks.previewSong(sel[0]);
        break;
    // The menu counts decks from 1 and the hooks count from 0, so Deck 3 is checked and loaded as
    // 2. A deck of 0, meaning none was given, and a deck that already holds a track do nothing.
    case kActionCue:
        // Onto the deck through the Channels pane.
        if (sel.size() == 1 && usable(sel[0]) && deck >= 1 && deck <= 4 && paneHooks.loadSongOnDeck &&
            !(libraryHooks.deckSong && libraryHooks.deckSong(deck - 1)))
            paneHooks.loadSongOnDeck(sel[0], deck - 1);
        break;
    case kActionCorrectBPM:
        if (!sel.empty() && usable(sel[0])) correctBPM(sel[0]);
        break;
    case kActionAlbumInfo:
        if (!sel.empty()) albumInfo(sel[0]);
        break;
    case kActionDelete:
        for (Song* s : sel) s->markDelete = 1;
        // deleteMarkedSongs sets and clears the flag itself, and it can return early on Cancel.
        songsBusy = 0;
        deleteMarkedSongs();
        postCommand(C("schg"));
        break;
    default: break;
    }
    songsBusy = 0;
    // After a deletion the pointers in sel may belong to freed records, so they must not be handed
    // to the list.
    if (!sel.empty() && item != kActionDelete) {
        std::vector<UiItem> items;
        for (Song* s : sel) items.push_back(itemOf(s));
        uiListUpdateItems(songsList(), items);
    }
    resetActionPopup();
    return 0;
}

void deleteMarkedSongs()
{
    int marked = 0;
    for (Song* s = songList; s; s = s->next) marked += s->markDelete ? 1 : 0;
    // Nothing marked means no prompt and no change.
    if (marked == 0) return;
    if (!noDeleteWarning) {
        char title[64];
        if (marked == 1)
            std::snprintf(title, sizeof title, "Really delete this track?");
        else
            std::snprintf(title, sizeof title, "Really delete %d tracks?", marked);
        int answer = doPrompt(title, "Deleting tracks cannot be undone.\n\n", "Delete", "Cancel", "Delete & don't warn", 1);
        // Answers 1 and 3 both delete. Any other answer clears the marks, or the next deletion
        // would take these tracks along.
        if (answer != 1 && answer != 3) {
            for (Song* s = songList; s; s = s->next) s->markDelete = 0;
            return;
        }
        if (answer == 3) noDeleteWarning = 1;
    }
    songsBusy = 1;
    // The selection is emptied before the rows go, so it cannot refer to deleted records.
    uiListSetSelection(songsList(), {});
    std::vector<UiItem> rows;
    std::vector<Song*> doomed;
    for (Song* s = songList; s; s = s->next) {
        if (!s->markDelete) continue;
        if (s->state == kSongPlaying || s->state == kSongPlayed) {
            s->markDelete = 0;  // a track that is or was playing stays
            continue;
        }
        // The deck is asked whether it still holds this very record before it is ejected; a deck
        // must let go of the track before the record is freed.
        if (s->state == kSongCued && libraryHooks.deckSong && libraryHooks.deckSong(s->deck) == s) ejectTrack(s->deck);
        doomed.push_back(s);
        if (!s->hidden) rows.push_back(itemOf(s));
    }
    // The rows go in one change of the list, then the records.
    uiListRemoveItems(songsList(), rows);
    for (Song* s : doomed) {
        if (s->picked) summaryStale = true;
        // A Missing track leaves the count of tracks whose file is not found.
        if (s->state == kSongMissing && missingSongCount > 0) --missingSongCount;
    }
    deleteSongs(doomed);
    // If playing or played tracks were the only ones marked, nothing was deleted and the library
    // is unchanged.
    if (!doomed.empty()) libraryChanged = 1;
    songsBusy = 0;
    // Selection changes were ignored while songsBusy was set, so the menu is brought up to date
    // once here.
    updateSongsActionMenu();
    updateCrateSummary();
}

void applyPickedFilter()
{
    // Compares each record's hidden flag with what the filter wants and moves only the rows that
    // differ, so a second call with no new picks leaves the list untouched.
    UiControl* list = songsList();
    std::vector<UiItem> hide, show;
    for (Song* s = songList; s; s = s->next) {
        bool shouldShow = !pickedOnly || s->picked;
        if (!shouldShow && !s->hidden) {
            s->hidden = 1;
            hide.push_back(itemOf(s));
        } else if (shouldShow && s->hidden) {
            s->hidden = 0;
            show.push_back(itemOf(s));
        }
    }
    if (!hide.empty()) {
        // Taken before the removal, since the place of the last row on screen is needed to judge
        // the scroll position afterwards.
        std::vector<UiItem> visible = uiListVisibleItems(list);
        std::vector<UiItem> before = uiListItems(list);
        size_t lastVisibleIndex = 0;
        if (!visible.empty()) {
            auto it = std::find(before.begin(), before.end(), visible.back());
            if (it != before.end()) lastVisibleIndex = size_t(it - before.begin());
        }
        uiListRemoveItems(list, hide);
        std::vector<UiItem> after = uiListItems(list);
        // If the last visible row was at index 500 and 40 rows remain, the old view lies beyond
        // the end, so the first row is revealed. With 600 rows left the position is not changed
        // here.
        if (after.size() < lastVisibleIndex && !after.empty()) uiListRevealItem(list, after.front());
    }
    if (!show.empty()) uiListAddItems(list, show);
    filterStale = false;
}

void updateSongsActionMenu()
{
    UiControl* popup = getCtlFromID(kCtlPopup, kActionPopupID);
    UiMenu* m = actionMenu();
    std::vector<Song*> sel = selectedSongs();
    if (sel.empty()) {
        uiActivateControl(popup, false);
        // With the whole popup inactive, the state of its items does not matter until something is
        // selected.
        return;
    }
    uiActivateControl(popup, true);
    bool anyUnpicked = false, anyPicked = false;
    // The conditional chooses which flag to set, so a mixed selection sets both and enables Pick
    // as well as Unpick.
    for (Song* s : sel) (s->picked ? anyPicked : anyUnpicked) = true;
    bool one = sel.size() == 1 && usable(sel[0]);
    bool plural = sel.size() > 1;
    uiSetMenuItemText(m, kActionPick, plural ? "Pick tracks" : "Pick track");
    uiSetMenuItemText(m, kActionUnpick, plural ? "Unpick tracks" : "Unpick track");
    uiSetMenuItemText(m, kActionDelete, plural ? "Delete tracks" : "Delete track");
    uiEnableMenuItem(m, kActionPick, anyUnpicked);
    uiEnableMenuItem(m, kActionUnpick, anyPicked);
    // Items whose part is not running yet (preview, decks, Correct BPM) stay greyed.
    uiEnableMenuItem(m, kActionPreview, one && paneHooks.previewSong);
    uiEnableMenuItem(m, kActionCue, one && paneHooks.loadSongOnDeck);
    uiEnableMenuItem(m, kActionCorrectBPM, one && paneHooks.openFixBPM);
    uiEnableMenuItem(m, kActionAlbumInfo, one);
    uiEnableMenuItem(m, kActionDelete, true);
    // A deck's item is enabled when tracks can be loaded and that deck is empty; item d asks about
    // deck d - 1.
    if (deckMenu)
        for (int d = 1; d <= 4; ++d)
            uiEnableMenuItem(deckMenu, d, paneHooks.loadSongOnDeck && !(libraryHooks.deckSong && libraryHooks.deckSong(d - 1)));
}

void updateCrateSummary()
{
    setTextCtlText(kCtlStaticText, 130, crateName().c_str());
    int32_t n = 0;
    int64_t seconds = 0, kilobytes = 0;
    for (Song* s = songList; s; s = s->next) {
        // Counts by pick and not by row, so the totals are the same with the filter on or off.
        if (!s->picked) continue;
        ++n;
        seconds += s->durationSecs;
        // Whole kilobytes are taken per file before adding, so a file of 1999 bytes counts as 1.
        kilobytes += s->fileSize / 1000;
    }
    setTextCtlText(kCtlStaticText, 131, crateSummaryText(n, seconds, kilobytes).c_str());
    summaryStale = false;
}

void updateSongCell(Song* song, uint32_t property)
{
    (void)property;  // the list redraws whole rows
    UiControl* list = songsList();
    if (!song) {
        // Every row: sorted again by the list's column, as texts or picks may have changed;
        // the selection and the scroll position stay.
        uiListSetSortColumn(list, uiListSortColumn(list), uiListSortAscending(list));
        return;
    }
    // A hidden track has no row to redraw; it shows its new values when the filter brings it back.
    if (!song->hidden) uiListUpdateItems(list, {itemOf(song)});
}

void songsTypeSelect(char32_t c)
{
    double now = nowNanoseconds();
    // A pause of one second (1e9 nanoseconds) starts a new prefix.
    if (lastTypedAt == 0 || now - lastTypedAt >= 1e9) typedPrefix.clear();
    lastTypedAt = now;
    // The prefix holds at most 11 lower-case ASCII characters. Other input is not added, but it
    // still restarts the one-second wait and repeats the search.
    if (typedPrefix.size() < 11 && c < 0x80) typedPrefix += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    UiControl* list = songsList();
    uint32_t column = uiListSortColumn(list);
    std::string prefix = accentFold(typedPrefix.c_str());
    for (UiItem i : uiListItems(list)) {
        const Song* s = songOf(i);
        if (s->hidden || s->markDelete) continue;
        // Takes the first row at or after the prefix, not just an exact match. With rows folding
        // to "abba", "moby" and "zappa", typing "mo" lands on "moby", and typing "n" lands on
        // "zappa". If no row qualifies, the list stays where it is.
        if (accentFold(typeSelectText(s, column)).compare(prefix) >= 0) {
            revealListRow(list, i);
            return;
        }
    }
}

void cueNextSong()
{
    if (!paneHooks.loadSongOnDeck) return;  // wired by the Channels pane
    // Cues one track per call: the first usable one in the selection, onto the lowest-numbered
    // empty deck.
    for (Song* s : selectedSongs()) {
        if (!usable(s)) continue;
        for (int d = 0; d < 4; ++d)
            if (!(libraryHooks.deckSong && libraryHooks.deckSong(d))) {
                paneHooks.loadSongOnDeck(s, d);
                return;
            }
        return;  // every deck holds a track
    }
}

void songsIdle()
{
    static double last = 0;
    // While the pane is out of sight the flags stay set, and the work is done on a pass after it
    // returns.
    if (!songsPaneShowing() || throttle(&last, 200)) return;
    if (filterStale) applyPickedFilter();
    if (sortChanged) {
        sortChanged = false;
        std::vector<UiItem> sel = uiListSelection(songsList());
        if (!sel.empty()) uiListRevealItem(songsList(), sel.front());
    }
    if (summaryStale) updateCrateSummary();
}

// ---------------------------------------------------------------------------------------------
// Completions

void songsAlbumInfoCompletion(Song** songs, int count)
{
    // Artist or album may have changed for several tracks, so the whole list is sorted again and
    // not just redrawn.
    updateSongCell(nullptr, 0);
    libraryChanged = 1;
    for (int i = 0; i < count; ++i) {
        Song* s = songs[i];
        if (s->format != kFormatMP3) continue;
        std::string path;
        // A file whose path cannot be resolved is skipped, and the remaining tracks still get
        // their tags.
        if (specToPath(*songFileSpec(s), path) != 0) continue;
        // Only files Brevolta made get new tags. Where the file system keeps no type codes,
        // a file of ours is known by its place and name: "<trackID>.mp3" in the audio-files
        // folder.
        uint32_t type = 0, creator = 0;
        bool ours = getTypeCreator(path, type, creator) == 0 ? creator == kCreatorBrevolta
                                                              : !s->fileSpec.hasName();
        // The genre is read from the file before the tag is written, so the new tag keeps it.
        if (ours) writeID3v1Tag(*songFileSpec(s), s->title, s->artist, s->album, currentID3v1Genre(path), s->trackNum);
    }
}

void songsFixBPMCompletionFn(ImportItem* item, int accepted)
{
    // When the correction is not accepted, the record is left as it is. Its overview went to the
    // copy, so the next Correct BPM prepares the files again.
    if (accepted) {
        // Looked up by track ID, as the item holds a copy and not a pointer to the library record.
        Song* s = findSongByID(item->song.trackID);
        if (!s) reportFatalError(-1, "songsFixBPMCompletionFn", kSource, __LINE__);
        // The whole record comes from the corrected copy; what the library and the list keep
        // about the track itself (its list link, play state, row and pick) stays.
        Song kept = *s;
        float oldOvwBPM = s->ovwBPM;
        // A buffer is freed only if the copy has a different one; when both point to the same
        // buffer, it lives on through the assignment below.
        if (s->ovwData && s->ovwData != item->song.ovwData) std::free(s->ovwData);
        if (s->beatSamps && s->beatSamps != item->song.beatSamps) std::free(s->beatSamps);
        // A map of the file the correction replaced (a VBR track may now be a constant-rate one).
        if (s->vbrMap && s->vbrMap != item->song.vbrMap) freeVBRMap(s);
        // Must be worked out before the assignment, after which both pointers are equal.
        const bool newOverview = item->song.ovwData && item->song.ovwData != s->ovwData;
        *s = item->song;
        // correctBPM cleared the link in the copy, so without this line the library list would end
        // at this track.
        s->next = kept.next;
        s->state = kept.state;
        s->played = kept.played;
        s->deck = kept.deck;
        s->hidden = kept.hidden;
        s->picked = kept.picked;
        s->markDelete = kept.markDelete;
        s->checked = kept.checked;
        // The overview has to be written before the next step lets go of the data in memory.
        if (s->ovwData && (s->ovwBPM != oldOvwBPM || newOverview)) saveOverview(s);
        freeOverviewAndBeats(s);
        updateSongCell(s, 0);
        libraryChanged = 1;
        // The buffers now belong to the library record.
        item->song.ovwData = nullptr;
        item->song.beatSamps = nullptr;
        item->song.vbrMap = nullptr;
    }
    // Runs whether accepted or not. After acceptance the pointers cleared above keep it from
    // freeing buffers that were handed to the library record.
    if (item == &fixWorkItem) releaseFixWorkItem();
}

// ---------------------------------------------------------------------------------------------
// State block

bool readSongsPaneBlock(ByteReader& r, int32_t version, SongsPaneBlock& out)
{
    // The fields carry no tags, so they must be read in the order they were written, and the
    // version tells how many there are: version 8 has the columns, 11 adds the warning setting and
    // 20 adds the crates. On false, out may be partly filled.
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
        // Rejects a count that the remaining bytes cannot hold before anything is read. Dividing
        // avoids the overflow that multiplying a huge count could cause. A negative count simply
        // reads no entries.
        if (n > 0 && size_t(n) > r.remaining() / kRecentCrateRefBytes) return false;
        for (int32_t i = 0; i < n; ++i) {
            CrateRef ref;
            if (!r.bytes(ref.data(), ref.size())) return false;
            // Entries beyond the limit are still read, so the reader stands at the end of the
            // block for whatever follows.
            if (i < kMaxRecentCrates) out.crates.push_back(ref);
        }
    }
    return true;
}

void applySongsPaneBlock(const SongsPaneBlock& b)
{
    // A setting that the file's version did not contain keeps its current value.
    if (b.hasColumns) applyColumnOrder(b.columns, kSongsListID, songsColumnOrder);
    if (b.hasNoDeleteWarning) noDeleteWarning = b.noDeleteWarning;
    if (b.hasCrates) recentCrateRefs = b.crates;
    // The state may be applied before the popup exists; initSongsPane then builds the menu itself.
    if (uiFindControl(uiWindowForID(131), kCtlPopup, 131)) rebuildCratesMenu();
}

void saveSongsPaneState(ByteWriter& w)
{
    // Writes the newest layout, in the order readSongsPaneBlock expects: columns, warning setting,
    // crate count, crate references. A change here needs the same change there and a new version
    // check.
    writeColumnOrder(w, kCtlDataBrowser, kSongsListID, songsColumnOrder);
    w.be32(noDeleteWarning);
    w.be32(int32_t(recentCrateRefs.size()));
    for (auto& ref : recentCrateRefs) w.bytes(ref.data(), ref.size());
}
