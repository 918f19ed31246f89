// The Album Info window: artist and album of a group of tracks with sound-alike suggestions
// from the library, each track's number and title in a list.

#include "import/albuminfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "app/fatal.h"
#include "app/ui.h"
#include "app/ui_helpers.h"
#include "app/utils.h"
#include "engine/threads.h"
#include "library/song.h"
#include "platform/ui/ui.h"

namespace {

constexpr const char* kSource = "albumInfo";
// The same number serves several controls because every lookup passes a signature as well. An edit
// field and its popup share an ID on purpose: chooseMatch uses the popup's ID to find the field to
// fill.
constexpr int kArtistID = 400, kAlbumID = 401, kListID = 400, kOKButton = 400;
constexpr int kNumberColumnWidth = 56;
constexpr size_t kMaxSoundexLength = 510;

constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

// The code is worked out once when the tables are built, so a change in a field costs only prefix
// comparisons.
struct NameEntry {
    std::string text;
    std::string code;  // of the text without its leading article
};

// Null until the first doAlbumInfo; closing only hides the window, so it is set up once and
// reused.
UiWindow* window = nullptr;
// Borrowed pointers to the caller's tracks. The list's row items are these same pointers, cast.
std::vector<Song*> aiSongs;
// Doubles as the open flag: above zero means a group is being edited, and the open, update and
// close functions all test it.
int aiCount = 0;
// Records as they were before the window replaced any text. They hold the original string
// pointers, so closeAlbumInfo must either free those originals or put them back, never both.
std::vector<Song> aiBackup;
AlbumInfoCompletion aiCompletion = nullptr;
std::vector<NameEntry> artistTable, albumTable;

// The idle update's memory: the field followed, the text last seen in it, the library track
// whose artist the artist field names, and whether a list edit ended.
UiControl* followedField = nullptr;
std::string lastSeenText;
// While set, the album popup lists this artist's albums instead of sound-alikes.
const Song* foundArtistSong = nullptr;
// Set by the list's setText callback and used up by updateAlbumInfoWind, which puts off the
// re-sort until no cell is being edited.
bool listEditEnded = false;

UiControl* ctl(uint32_t sig, int id) { return getCtlFromID(sig, id); }
Song* songOf(UiItem i) { return reinterpret_cast<Song*>(i); }

char soundexDigit(char letter)
{
    static const char table[] = "01230120022455012623010202";
    return letter >= 'a' && letter <= 'z' ? table[letter - 'a'] : '0';
}

// Takes one pass over the library, keeping the first of each exactly equal name in library order;
// a missing name counts as empty. Runs at each opening, so names that change later are not offered
// until the next one.
void buildNameTables()
{
    artistTable.clear();
    albumTable.clear();
    std::unordered_set<std::string> artists, albums;
    for (const Song* s = songList; s; s = s->next) {
        const char* a = s->artist ? s->artist : "";
        const char* b = s->album ? s->album : "";
        if (artists.insert(a).second) artistTable.push_back({a, soundexCode(sortKey(a))});
        if (albums.insert(b).second) albumTable.push_back({b, soundexCode(sortKey(b))});
    }
}

void setField(int id, const std::string& text) { uiSetControlText(ctl(kCtlEditText, id), text); }
std::string fieldText(int id) { return uiGetControlText(ctl(kCtlEditText, id)); }

void fillSoundexPopup(bool isArtist, const std::string& text, int popupID)
{
    std::vector<std::string> list;
    int count = 0, selected = -1;
    setAlbumInfoSoundexList(isArtist, text.c_str(), list, &count, &selected);
    fillMatchPopup(count, list, selected, popupID);
}

// The albums of one artist (exact comparison), in library order, preselecting the first that
// begins with the album field's text.
void fillAlbumsOfArtist(const char* artist)
{
    std::vector<std::string> albums;
    std::unordered_set<std::string> seen;
    for (const Song* s = songList; s; s = s->next)
        if (std::strcmp(s->artist ? s->artist : "", artist) == 0 && seen.insert(s->album ? s->album : "").second)
            albums.push_back(s->album ? s->album : "");
    std::string typed = fieldText(kAlbumID);
    // An index into the unsorted albums; fillMatchPopup translates it to the item's place after
    // sorting.
    int selected = -1;
    for (size_t i = 0; i < albums.size() && selected < 0; ++i)
        if (caseBeginsWith(albums[i].c_str(), typed.c_str())) selected = int(i);
    fillMatchPopup(int(albums.size()), albums, selected, kAlbumID);
}

// Moves the selection in the menu as it stands, without rebuilding it. If no album begins with the
// text, the selection stays where it was.
void selectAlbumItemBeginning(const std::string& text)
{
    UiControl* popup = ctl(kCtlPopup, kAlbumID);
    UiMenu* m = uiGetPopupMenu(popup);
    for (int i = 1; i <= uiMenuItemCount(m); ++i)
        if (uiGetMenuItemCommand(m, i) != C("dflt") && caseBeginsWith(uiGetMenuItemText(m, i).c_str(), text.c_str())) {
            uiSetControlValue(popup, i);
            return;
        }
}

// List editing: the number or title cell of a row; Tab moves the title edit to the next row.
void editCell(UiItem row, uint32_t property)
{
    UiControl* list = ctl(kCtlDataBrowser, kListID);
    uiListSetSelection(list, {row});
    uiListEditCell(list, row, property);
}

void moveTitleEdit(UiItem from, int step)
{
    std::vector<UiItem> rows = uiListItems(ctl(kCtlDataBrowser, kListID));
    auto it = std::find(rows.begin(), rows.end(), from);
    // A row that is no longer in the list has no neighbour, so nothing happens.
    if (it == rows.end() || rows.empty()) return;
    long n = long(rows.size()), k = long(it - rows.begin());
    // Adding n before the second remainder keeps the index from going negative. With 5 rows,
    // Shift-Tab on row 0 gives (-1 % 5 + 5) % 5 = 4, the last row.
    editCell(rows[size_t(((k + step) % n + n) % n)], C("name"));
}

void chooseMatch(UiControl* popup)
{
    UiMenu* m = uiGetPopupMenu(popup);
    int item = uiGetControlValue(popup);
    // The placeholder item is not a name and must not end up in the field.
    if (uiGetMenuItemCommand(m, item) == C("dflt")) return;
    setField(uiControlID(popup), uiGetMenuItemText(m, item));
}

// Returns 0 for an event dealt with here and -1 to let it go on to its usual handling.
int albumInfoHandler(const UiEvent& e)
{
    UiControl* list = ctl(kCtlDataBrowser, kListID);
    switch (e.kind) {
    case UiEventKind::controlHit: {
        uint32_t sig = uiControlSignature(e.control);
        int id = uiControlID(e.control);
        if (sig == kCtlButton) {
            closeAlbumInfo(id == kOKButton ? 1 : 0);
            return 0;
        }
        if (sig == kCtlPopup && (id == kArtistID || id == kAlbumID)) {
            chooseMatch(e.control);
            return 0;
        }
        return -1;
    }
    case UiEventKind::mouseDown: {
        if (e.control != list) return -1;
        UiItem row = uiListItemAt(list, e.where);
        if (!row) return -1;
        UiRect content = uiListContentRect(list);
        // The cell is told from the distance to the list's left edge: 30 opens the number, 56 or
        // more opens the title.
        editCell(row, e.where.h - content.left < kNumberColumnWidth ? C("indx") : C("name"));
        return 0;
    }
    case UiEventKind::rawKeyDown: {
        uint32_t property = 0;
        UiItem editing = uiListEditingItem(list, &property);
        // Only a title edit takes Tab; in a number cell the key falls through to the cell editor
        // below.
        if (e.keyCode == kKeyTab && editing && property == C("name")) {
            moveTitleEdit(editing, (e.modifiers & kModShift) ? -1 : 1);
            return 0;
        }
        if (editing) return -1;  // the cell editor takes Return and Escape itself
        if (e.keyCode == kKeyReturn) {
            closeAlbumInfo(1);
            return 0;
        }
        if (e.keyCode == kKeyEscape) {
            closeAlbumInfo(0);
            return 0;
        }
        return -1;
    }
    case UiEventKind::windowClose:
        // Closing the window cancels; the close goes ahead (a quit closes every window).
        closeAlbumInfo(0);
        return -1;
    default: return -1;
    }
}

void initAlbumInfoWindow()
{
    window = uiWindowForID(400);
    if (!window) reportFatalError(-1, "initAlbumInfoWindow", kSource, __LINE__);
    UiControl* list = getCtlFromID(kCtlDataBrowser, kListID);
    // The two property codes tie the columns to the callbacks below and to the edits started by
    // the handler.
    uiListSetColumns(list, {{C("indx"), "#", kNumberColumnWidth, UiListColumn::text, true},
                            {C("name"), "Title", 420, UiListColumn::text, true}});
    UiListCallbacks cb;
    cb.text = [](UiItem i, uint32_t p) -> std::string {
        const Song* s = songOf(i);
        if (p == C("indx")) return std::to_string(int(s->trackNum));
        return s->title ? s->title : "";
    };
    // Writes straight into the track while the window is open; Cancel undoes it from aiBackup.
    cb.setText = [](UiItem i, uint32_t p, const std::string& text) {
        Song* s = songOf(i);
        if (p == C("indx")) {
            // Whole numbers from 1 to 99; anything else leaves the number as it was.
            char* end = nullptr;
            long n = std::strtol(text.c_str(), &end, 10);
            while (end && (*end == ' ' || *end == '\t')) ++end;
            // "7 " is taken, while "7a" stops at the letter and "100" is out of range. Text of
            // blanks alone converts to 0 and fails the lower limit.
            if (!text.empty() && end && *end == 0 && n >= 1 && n <= 99) s->trackNum = uint8_t(n);
        } else {
            // May be freed because doAlbumInfo gave each track its own copy of the title; the
            // original pointer is still in aiBackup.
            std::free(s->title);
            s->title = copyString(text.c_str());
        }
        // Set even when the number was refused; the only result is one more sort.
        listEditEnded = true;
    };
    // Orders by track number whichever column is asked for. Descending swaps the operands, so
    // tracks with equal numbers keep their relative order in both directions.
    cb.sort = [](std::vector<UiItem>& items, uint32_t, bool ascending) {
        std::stable_sort(items.begin(), items.end(), [ascending](UiItem a, UiItem b) {
            return ascending ? songOf(a)->trackNum < songOf(b)->trackNum : songOf(b)->trackNum < songOf(a)->trackNum;
        });
    };
    uiListSetCallbacks(list, cb);
    uiListSetFontSize(list, 9);
    uiListSetSortColumn(list, C("indx"), true);
    uiSetWindowHandler(window, albumInfoHandler);
    statusHooks.updateAlbumInfo = updateAlbumInfoWind;
    fillMatchPopup(0, {}, -1, kArtistID);
    fillMatchPopup(0, {}, -1, kAlbumID);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string soundexCode(const char* text)
{
    // Null or blank text gives an empty code, which callers must not use as a prefix, since it
    // would match every name.
    if (!text) return "";
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
    if (!*text) return "";
    std::string code = firstLetterUpper(text);
    // The rest of the text after the first character, with accented Latin letters as their
    // base letters; what is then not a letter a-z is skipped.
    size_t firstLength = 1;
    while (text[firstLength] && (uint8_t(text[firstLength]) & 0xC0) == 0x80) ++firstLength;
    std::string first = accentFold(std::string(text, firstLength).c_str());
    // The first letter's digit counts as already written, so a following letter of the same digit
    // is dropped: "pfister" gives P236, with nothing for the f.
    char last = first.empty() ? '0' : soundexDigit(first[0]);
    std::string rest = accentFold(text + firstLength);
    for (char c : rest) {
        if (code.size() >= kMaxSoundexLength) break;
        if (c < 'a' || c > 'z') continue;
        char d = soundexDigit(c);
        // Since the last digit is kept across skipped letters, "banana" gives B5 and not B55. The
        // code is not padded either, which lets the code of a half-typed name be a prefix of the
        // full one.
        if (d == '0') continue;  // not written, and no separator either
        if (d != last) code += d;
        last = d;
    }
    return code;
}

// Fills in only the tracks numbered 0, each continuing from the track before it and passing over
// numbers used anywhere in the group. For example 0, 0, 5, 0, 2 becomes 1, 3, 5, 6, 2.
void numberAlbumTracks(Song** songs, int count)
{
    // Marked for the whole group first, so that a number held by a later track is not given out
    // early.
    std::vector<bool> used(256, false);
    for (int i = 0; i < count; ++i) used[songs[i]->trackNum] = true;
    int n = 1;
    for (int i = 0; i < count; ++i) {
        Song* s = songs[i];
        if (s->trackNum != 0) {
            // Can go past 99; the search below tests that limit before it indexes the table.
            n = s->trackNum + 1;
            continue;
        }
        int k = n;
        while (k <= 99 && used[size_t(k)]) ++k;
        if (k > 99) continue;  // no number left: the track keeps 0
        s->trackNum = uint8_t(k);
        used[size_t(k)] = true;
        n = k + 1;
    }
}

void doAlbumInfo(Song** songs, int count, AlbumInfoCompletion completion)
{
    if (count <= 0 || !songs) return;
    if (!window) initAlbumInfoWindow();
    // The second request is dropped, and its completion is not called.
    if (aiCount > 0) {  // already open on another group
        uiSelectWindow(window);
        return;
    }
    aiSongs.assign(songs, songs + count);
    aiCount = count;
    aiCompletion = completion;
    aiBackup.clear();
    aiBackup.reserve(size_t(count));
    // Must come before any text or number below is changed, or Cancel would restore the changed
    // values.
    for (Song* s : aiSongs) aiBackup.push_back(*s);

    // The window works on copies of the texts, so that Cancel can put the originals back.
    Song* first = aiSongs[0];
    // Only the first track gets copies of artist and album, as it alone supplies the two fields.
    // The others keep their own strings until OK, and closeAlbumInfo relies on this difference
    // when freeing.
    first->artist = copyString(first->artist ? first->artist : "");
    first->album = copyString(first->album ? first->album : "");
    // Every track gets its own title copy, because any row may be edited and setText frees the old
    // title.
    for (Song* s : aiSongs) s->title = copyString(s->title && *s->title ? s->title : "Untitled");
    numberAlbumTracks(aiSongs.data(), count);

    setField(kArtistID, first->artist);
    setField(kAlbumID, first->album);
    UiControl* list = ctl(kCtlDataBrowser, kListID);
    std::vector<UiItem> rows;
    for (Song* s : aiSongs) rows.push_back(UiItem(s));
    uiListSetItems(list, rows);
    buildNameTables();
    // Forgetting the followed field and its text makes the next idle update treat a filled artist
    // field as newly typed and build its suggestions.
    followedField = nullptr;
    lastSeenText.clear();
    foundArtistSong = nullptr;
    listEditEnded = false;
    fillMatchPopup(0, {}, -1, kArtistID);
    fillMatchPopup(0, {}, -1, kAlbumID);
    centreWindowOver(window, mainWindow);
    uiSelectWindow(window);
    uiSetKeyboardFocus(ctl(kCtlEditText, kArtistID));
}

bool albumInfoOpen() { return aiCount > 0; }

void updateAlbumInfoWind()
{
    static double last = 0;
    // The open test comes first, so the throttle is not touched while the window is closed.
    if (aiCount == 0 || throttle(&last, 300)) return;
    UiControl* list = ctl(kCtlDataBrowser, kListID);
    if (listEditEnded && !uiListEditingItem(list)) {
        listEditEnded = false;
        // Setting the same column again sorts the rows by their new numbers and keeps the user's
        // direction.
        uiListSetSortColumn(list, C("indx"), uiListSortAscending(list));
    }
    UiControl* focus = uiKeyboardFocus(window);
    if (focus != followedField) {
        followedField = focus;
        // Makes any text in the newly focused field count as changed, so its popup is brought up
        // to date.
        lastSeenText.clear();
    }
    if (!focus || uiControlSignature(focus) != kCtlEditText) return;
    std::string text = uiGetControlText(focus);
    if (text == lastSeenText) return;
    lastSeenText = text;

    if (uiControlID(focus) == kArtistID) {
        const Song* found = nullptr;
        if (!text.empty())
            for (const Song* s = songList; s && !found; s = s->next)
                if (caseEqual(s->artist, text.c_str())) found = s;
        // The album popup is rebuilt only when the matched track changes. More typing that still
        // matches none leaves it alone, while the artist suggestions are refreshed at every
        // change.
        if (found != foundArtistSong) {
            foundArtistSong = found;
            if (found)
                fillAlbumsOfArtist(found->artist ? found->artist : "");
            else
                fillSoundexPopup(false, fieldText(kAlbumID), kAlbumID);
        }
        fillSoundexPopup(true, text, kArtistID);
    } else if (uiControlID(focus) == kAlbumID) {
        // The popup already holds all albums of the known artist, so only the selection has to
        // follow the typing.
        if (foundArtistSong)
            selectAlbumItemBeginning(text);
        else
            fillSoundexPopup(false, text, kAlbumID);
    }
}

// Expects buildNameTables to have run. The results are in library order, and selectedOut is an
// index into listOut, or -1 when no match begins with the typed text.
void setAlbumInfoSoundexList(bool isArtist, const char* text, std::vector<std::string>& listOut, int* countOut, int* selectedOut)
{
    listOut.clear();
    *selectedOut = -1;
    *countOut = 0;
    const char* stripped = sortKey(text ? text : "");
    if (!*stripped) return;
    std::string code = soundexCode(stripped), lastWordCode;
    if (isArtist) {
        // "John Smyth" also finds "Smith": the code of the last word.
        const char* space = std::strrchr(stripped + 1, ' ');
        // Needs a space with something after it, so a single word or a trailing space gives no
        // second code.
        if (std::strchr(stripped + 1, ' ') && space && space[1]) lastWordCode = soundexCode(space + 1);
    }
    for (const NameEntry& e : isArtist ? artistTable : albumTable) {
        // Prefix matching lets suggestions appear during typing: "smi" codes to S5, which finds
        // "smith" at S53. The empty tests matter because an empty code is a prefix of everything.
        bool match = (!code.empty() && e.code.compare(0, code.size(), code) == 0) ||
                     (!lastWordCode.empty() && e.code.compare(0, lastWordCode.size(), lastWordCode) == 0);
        if (!match) continue;
        // Compared both with and without the leading article. The index is taken before the push,
        // so it is the place this entry is about to get.
        if (*selectedOut < 0 && (caseBeginsWith(e.text.c_str(), text) || caseBeginsWith(sortKey(e.text.c_str()), stripped)))
            *selectedOut = int(listOut.size());
        listOut.push_back(e.text);
    }
    *countOut = int(listOut.size());
}

void fillMatchPopup(int count, const std::vector<std::string>& texts, int selected, int popupID)
{
    UiControl* popup = ctl(kCtlPopup, popupID);
    if (count <= 0 || texts.empty()) {
        UiMenu* m = uiGetPopupMenu(popup);
        // The placeholder is already showing, so the menu need not be replaced.
        if (uiMenuItemCount(m) == 1 && uiGetMenuItemCommand(m, 1) == C("dflt")) return;
        UiMenu* fresh = uiNewMenu("");
        appendMenuItemText(fresh, "Best matches...", C("dflt"));
        installPopupMenu(popupID, fresh, 1, true);
        return;
    }
    // Sorts indices rather than texts, so that the caller's selected index can still be recognised
    // afterwards. With "Blue", "Abbey" and selected 0, the order is 1, 0 and "Blue" is preselected
    // as the second item.
    std::vector<size_t> order(std::min(size_t(count), texts.size()));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::strcmp(sortKey(texts[a].c_str()), sortKey(texts[b].c_str())) < 0;
    });
    UiMenu* m = uiNewMenu("");
    // Without a selected text the first item in sorted order is shown.
    int value = 1;
    for (size_t i = 0; i < order.size(); ++i) {
        int n = appendMenuItemText(m, texts[order[i]]);
        if (int(order[i]) == selected) value = n;
    }
    installPopupMenu(popupID, m, value, true);
}

void closeAlbumInfo(int accept)
{
    // Makes a second call harmless, such as a window close arriving after OK or Cancel.
    if (aiCount == 0) return;
    UiControl* list = ctl(kCtlDataBrowser, kListID);
    // An edit still open in the list ends with what was typed.
    uiListEditCell(list, 0, 0);
    uiHideWindow(window);
    // The rows point at the tracks, so they are removed before the titles they show are freed.
    uiListSetItems(list, {});
    if (accept) {
        std::string artist = fieldText(kArtistID), album = fieldText(kAlbumID);
        for (int k = 0; k < aiCount; ++k) {
            Song* s = aiSongs[size_t(k)];
            // For the first track this frees the window's copies, for the others their originals.
            // Each track then gets its own strings, so that they can be freed separately later.
            std::free(s->artist);
            std::free(s->album);
            s->artist = copyString(artist.c_str());
            s->album = copyString(album.c_str());
            std::free(aiBackup[size_t(k)].title);  // the original title: the copy stays
        }
        // The loop freed only the first track's copies, so its originals are still held by the
        // backup alone.
        std::free(aiBackup[0].artist);  // the first track's originals (it had copies)
        std::free(aiBackup[0].album);
    } else {
        // Only the first track had copies of these. For the others the backup holds the very
        // pointers they still use, so freeing those would leave them dangling.
        Song* first = aiSongs[0];
        std::free(first->artist);
        std::free(first->album);
        // The edited fields go back; everything else of the record (its place in the library,
        // its state) may have moved on while the window was open.
        for (int k = 0; k < aiCount; ++k) {
            Song* s = aiSongs[size_t(k)];
            const Song& b = aiBackup[size_t(k)];
            // Frees the window's copy, edited or not, before the original pointer goes back.
            std::free(s->title);
            s->title = b.title;
            s->artist = b.artist;
            s->album = b.album;
            s->trackNum = b.trackNum;
        }
    }
    // The group is moved to locals and the shared state cleared before the completion runs, so the
    // window already counts as closed and the completion may open it on another group.
    std::vector<Song*> songs = std::move(aiSongs);
    int count = aiCount;
    AlbumInfoCompletion completion = aiCompletion;
    aiSongs.clear();
    aiCount = 0;
    aiCompletion = nullptr;
    aiBackup.clear();
    artistTable.clear();
    albumTable.clear();
    foundArtistSong = nullptr;
    // Called only on OK; the array lasts just for the call, so a completion that needs it later
    // must copy it.
    if (accept && completion) completion(songs.data(), count);
}
