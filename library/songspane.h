#pragma once
// The Songs pane: the library as a sortable list ('dbrw' 128), one row per Song, each with a
// pick check box; the action popup ('pmnu' 130), the picked-only filter (check box 130 and
// 'hdtr'), the crate name ('sttx' 130) and the summary of the picked tracks ('sttx' 131).
// The crates themselves (the crates popup 'pmnu' 131) are in library/crates.h.
//
// Columns, left to right by default: 'ckbx' pick, 'arnm' artist, 'alnm' album, 'trnm' title,
// 'indx' track number, 'pltm' time, 'bpm ', 'stts' state, 'frmt' format. Sorting a column
// compares the texts without a leading "a ", "an ", "dj " or "the " and without regard to
// case; ties keep the order the list had.
//
// Main thread only (the file check updates State cells from a cooperative thread, which runs
// only when the main thread yields).

#include <cstdint>
#include <string>
#include <vector>

#include "app/statedefaults.h"
#include "library/crates.h"
#include "library/song.h"
#include "platform/bytes.h"

// Action popup items: the command of item n (1-based) is 0x9600 + n; the deck submenu's items
// are 0x9701 ... 0x9704.
enum SongsAction : int {
    kActionTitle = 1,
    kActionPick = 3,
    kActionUnpick = 4,
    kActionPreview = 6,
    kActionCue = 7,
    kActionCorrectBPM = 9,
    kActionAlbumInfo = 10,
    kActionDelete = 12,
};
constexpr uint32_t kSongsActionCommandBase = 0x9600;
constexpr uint32_t kSongsDeckCommandBase = 0x9700;

// Pane globals.
extern std::vector<uint32_t> songsColumnOrder;  // the list's column order as last read or set
extern int32_t pickedOnly;       // 1: only picked tracks are shown
extern int32_t noDeleteWarning;  // 1: delete without asking
extern int32_t songsBusy;        // 1 while a Songs action runs

// Sets up the list, the action popup and its deck submenu, the crates popup and a new untitled
// crate, and installs the pane's hooks (library, dispatch, status thread). Start-up step 6;
// set-up failures are fatal (initSongsPane).
void initSongsPane();

// Runs action item `item` (kActionPick ...) on the selected tracks; deck (1 ... 4) for Cue.
int songsAction(int item, int deck);
// Deletes the tracks whose markDelete is set, after the confirmation (unless noDeleteWarning).
void deleteMarkedSongs();
// Brings the rows in line with pickedOnly.
void applyPickedFilter();
// Enables the action popup's items for the selection.
void updateSongsActionMenu();
// The crate name and the summary of the picked tracks.
void updateCrateSummary();
// Redraws one cell of a track's row (property 0: the whole row; song null: every row).
void updateSongCell(Song* song, uint32_t property);
// Type-to-select: collects typed characters into a prefix and reveals the first track at or
// after it in the sort column.
void songsTypeSelect(char32_t character);
// 'qcue': the first selected Ready or Played track onto the first deck without a track.
void cueNextSong();
// The periodic update (status thread, Songs pane in front, at most every 200 ms).
void songsIdle();
// Marks the picks changed: the crate is changed, the summary and (with pickedOnly) the filter
// are stale. Every change of a `picked` flag goes through here or through setSongPicked.
void songsPicksChanged();
void setSongPicked(Song* song, bool picked);

// The summary text of field 131 for n tracks of s seconds and k kB ("%d song%s / %dh %dm / "
// then "%.1f MB" or "%.1f GB").
std::string crateSummaryText(int32_t count, int64_t seconds, int64_t kilobytes);
// A cell's text ('arnm' ... 'frmt').
std::string songCellText(const Song* song, uint32_t property);
// Sorts tracks for a column ('arnm' ... 'frmt', 'ckbx', 'cvrg', 'eror'), stably.
void sortSongs(std::vector<Song*>& songs, uint32_t property, bool ascending);

// The Songs pane's state block: column order (version > 7), int32 noDeleteWarning (> 10),
// int32 count and that many 80-byte recent crate references (> 19; at most 5 used).
struct SongsPaneBlock {
    bool hasColumns = false, hasNoDeleteWarning = false, hasCrates = false;
    ColumnOrder columns;
    int32_t noDeleteWarning = 0;
    std::vector<std::array<uint8_t, kRecentCrateRefBytes>> crates;
};
// The block is read whole before anything is applied (a damaged state file changes nothing):
// readSongsPaneBlock parses it (false when the bytes run out), applySongsPaneBlock applies it
// (column order, noDeleteWarning, the recent crates and the crates popup).
bool readSongsPaneBlock(ByteReader& file, int32_t version, SongsPaneBlock& out);
void applySongsPaneBlock(const SongsPaneBlock& b);
void saveSongsPaneState(ByteWriter& file);

// The Album Info window's completion for library tracks: redraws the rows, marks the library
// changed and rewrites the ID3v1 tags of the MP3 files Brevolta made.
void songsAlbumInfoCompletion(Song** songs, int count);
// The Correct BPM window's completion for the pane's work item.
void songsFixBPMCompletionFn(ImportItem* item, int accepted);
