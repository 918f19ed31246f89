#pragma once
// The Import pane of the main window: the Import list ('dbrw' 190) over the import queue, the
// action popup ('pmnu' 190), the bit-rate, mode and five handling popups ('pmnu' 191 ... 197),
// the CD look-up check box ('ckbx' 190) and the stop button ('butn' 190).
//
// The list shows an item per row (folders and CDs open to show their files):
//   'file' File (icon and name), 'frmt' Format, 'name' Name (artist / title, or why a file was
//   refused), 'stts' Status, 'prog' Progress, 'time' Time, 'bpm ' BPM, 'accy' Accuracy.
//
// Without a window (brevolta-tool, core tests) every display call does nothing.

#include <cstdint>
#include <string>

struct ImportItem;
struct Song;
struct UiEvent;

// Start-up (the interface's pane set-up): the list's columns and callbacks, the popups, the
// pane's hooks in the main window's dispatch, and the queue itself (initImportQueue).
void initImportPane();

// The pane's control hits (0 handled, -1 not).
int importPaneControl(const UiEvent& e);
// One command of the action popup: 'iaim' add, 'iare' record, 'iaab' analyse, 'iapl' put in
// library, 'iade' delete, 'iaai' album info, 'iacb' correct BPM, 'iapr' preview, 'iafa' album
// folder. 0 when it ran, -1 when it cannot run now.
int doImportAction(uint32_t command);
// The open dialog ('iaim'): chosen files and folders are queued.
void doImportPaneNavImport();
// Enables the action popup's commands for the selection and the queue's state.
void updateImportMenus();
// The popups' item texts: the bit rate in them follows encodeKbps.
void rewriteImportPopupTexts();

// The Album Info window's completion for import tracks: tracks whose title, artist and album
// are all known count as tagged; their rows and their folders' rows are redrawn.
void importAlbumInfoCompletion(Song** songs, int count);
// The Correct BPM window's completion for an import item: an accepted item's accuracy is
// rated again for its new tempo and its row redrawn.
void importFixBPMCompletion(ImportItem* item, int accepted);

// The text of a cell, and the list's order for a column.
std::string importCellText(const ImportItem* item, uint32_t property);
bool importItemLess(const ImportItem* a, const ImportItem* b, uint32_t property);

// Display helpers of the queue: the row's icon (a file's or folder's own, the album icon for
// album folders), removing rows.
void* importIconFor(const ImportItem* item);
void* importAlbumIcon();
void removeImportRow(ImportItem* item);
// Opens or closes a folder's row (its disclosure triangle).
void setImportRowOpen(ImportItem* item, bool open);
void removeAllImportRows();
