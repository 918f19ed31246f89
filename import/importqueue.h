#pragma once
// The import queue: the audio files, folders and audio CDs the user has chosen to bring into
// the library. Each entry is an ImportItem; the import worker (a cooperative thread) analyses
// their tempo and puts them into the library one at a time, reporting progress in the Import
// list. The whole queue, with the analysis results, is kept in the state file as the Import
// pane's block.
//
// Items are kept in importList in the order they were added; a folder's children follow it.
// Only the worker frees items (purgeDeletedImportItems): everything else marks them deleted,
// so an item the worker holds while it yields never goes away under it.
//
// A file that cannot be imported still gets a row: a refused item (refusal set) that says why
// in the Name column. It is never queued, analysed or saved, and the user can delete it.
//
// Threads: the main thread and its cooperative threads only; no locks.

#include <cstdint>
#include <string>
#include <vector>

#include "library/song.h"
#include "platform/bytes.h"
#include "platform/file_location.h"

enum ImportState : uint8_t { kImportReady = 0, kImportQueued = 1, kImportAnalyzing = 2, kImportCopying = 3, kImportEncoding = 4 };
enum ImportSourceKind : uint8_t { kImportFile = 0, kImportFolder = 1, kImportAudioCD = 2 };
// What a Queued item waits for (queuedAction).
enum ImportAction : uint8_t { kImportActionAnalyze = 2, kImportActionPutInLibrary = 4 };

struct ImportItem {
    int32_t itemID;
    ImportItem* next;
    ImportItem* parent;  // the folder or CD holding this item; null at top level
    FileSpec srcSpec;
    uint32_t srcNodeID;
    void* icon;  // the row's icon (a UiImage owned by the interface layer); not saved
    FileSpec tempSpec;
    char* displayName;  // owned or null
    uint8_t srcKind;    // ImportSourceKind
    uint8_t impState;   // ImportState
    uint8_t queuedAction;
    uint8_t isOpen;
    uint8_t isAlbum;
    uint8_t usingTempRaw;
    int16_t progress;
    int32_t* peaks;  // owned
    int32_t peakCount;
    int32_t peakCapacity;
    int16_t accuracy;
    Song song;
    char* defAlbum;  // owned or null
    char* defArtist;
    char* defTitle;
    int32_t workTotal;
    int32_t workDone;
    uint8_t peaksFound;
    uint8_t rawExtracted;
    uint8_t prepared;
    uint8_t hasTags;
    uint8_t deleted;
    // Not saved: why the file was refused (owned; null for an importable item).
    char* refusal;
};

// "Ready", "Queued", "Analyzing", "Copying", "Encoding"; "" outside 0 ... 4.
const char* importStateName(int state);

// ---------------------------------------------------------------------------------------------
// Globals of the pane

extern ImportItem* importList;
extern ImportItem* currentImportItem;  // the item being processed, or null
extern int importCancel;               // 1 stops the item being processed; cleared after each item
extern int32_t nextImportID;           // last identifier given
extern int32_t encodeKbps;             // 128, 160, 192, 224, 256 or 320; default 192
extern int32_t encodeMode;             // 0 or 1 (1: the mode popup's first item, joint stereo); default 0
extern int32_t importHandling[5];      // per source class; defaults 2, 2, 3, 2, 3
extern int32_t noMissingInfoWarning;   // 1: no "Missing album information" prompt; default 0
extern int32_t autoCDLookup;           // 1: look a new CD up at once; default 1
extern std::vector<uint32_t> importColumnOrder;  // the list's column order as stored ('dbrw' 190)

constexpr int kEncodeBitRateCount = 6;
extern const int32_t kEncodeBitRates[kEncodeBitRateCount];  // 128 ... 320
bool isEncodeBitRate(int32_t kbps);

// ---------------------------------------------------------------------------------------------
// Links to the parts that build on the queue. Each is installed by its owner; while one is
// null, what needs it is greyed out in the Import pane.

struct ImportHooks {
    // Library insertion: MP3 encoding or copying into the library, then a new library track.
    // 0 when the track entered the library (the item is then marked deleted), -1 otherwise.
    int (*putInLibrary)(ImportItem* item) = nullptr;
    // Audio CDs: whether a folder is an audio CD volume; reading a CD item's contents (and
    // starting a lookup when asked) on the worker; reconciling CD items with the drives before
    // the queue is saved.
    bool (*isAudioCDVolume)(const std::string& folderPath) = nullptr;
    void (*readCDContents)(ImportItem* item) = nullptr;
    void (*reconcileCDItems)() = nullptr;
    // The Record window ('iare').
    void (*openRecordWindow)() = nullptr;
    // The Album Info window over import tracks ('iaai'); completion gets the edited songs.
    void (*doAlbumInfo)(Song** songs, int count, void (*completion)(Song** songs, int count)) = nullptr;
    // Correct BPM ('iacb') and preview ('iapr') of an import item.
    void (*correctBPM)(ImportItem* item) = nullptr;
    void (*preview)(ImportItem* item) = nullptr;
};
extern ImportHooks importHooks;

// Links the queue to the deck driver (the file an item's processor reads), the library (the
// sample files offered for import) and the cooperative threads (the worker). Start-up, and
// brevolta-tool.
void initImportQueue();

// ---------------------------------------------------------------------------------------------
// Items and the list

// A zero-filled item appended to importList with the next identifier ((last + 1) mod 100000,
// 0 skipped).
ImportItem* newImportItem();
ImportItem* findImportItem(int32_t itemID);
// Releases an item's texts and buffers and the item (not its temporary file; not unlinked).
void freeImportItem(ImportItem* item);
// Frees every item (tests, the damaged state file).
void clearImportList();
// The item's children in list order (deleted ones left out).
std::vector<ImportItem*> importChildren(const ImportItem* item);
// The source's file or folder name ("" when the location does not resolve).
std::string importSourceName(const ImportItem* item);
// The file an item reads: its temporary decoded file when it has one, else its source.
std::string importItemAudioPath(const ImportItem* item);
// The item is a file the worker may analyse or put in the library (not refused, not deleted).
bool isImportableFile(const ImportItem* item);

// Accepts the source of a zero item whose srcSpec is set (1) or not (0). Sets srcNodeID,
// srcKind, isAlbum (audio CDs) and song.format / song.trackNum. Rejects duplicates of items not
// marked deleted. why (if given) gets the reason for a refusal the user should see, and stays
// empty for silent ones (duplicates, hidden files, folders without anything to import).
int checkImportSource(ImportItem* item, int checkFolderContents, std::string* why = nullptr);
// Adds an accepted source to the queue under parentItem: a file after readImportFileInfo, a
// folder or CD with every acceptable entry (entries that cannot be imported become refused
// children). 0 when added (queued gets the new item), -1 otherwise (why, if given, says why).
int queueImportFile(ImportItem* item, ImportItem* parentItem, ImportItem** queued = nullptr, std::string* why = nullptr);
// A source of the open dialog, a drop or the sample folder: checked and queued at top level,
// or (showRefusal) shown as a refused row. Returns the new item (null for silent rejects).
ImportItem* addImportSource(const std::string& path, bool showRefusal = true);
// A recording handed to the queue (the Record window): a temporary WAV file (tempRaw: the
// item reads and owns it, named `name`), or a WAV file saved by the user (items already reading
// that file go). Queued at top level with its row. 0, or -1 when it cannot be imported.
int queueRecordingImport(const FileSpec& wav, bool tempRaw, const char* name);
// The file's format facts (fileSize, audioStart, totalSamples, durationSecs, the MP3 fields).
// 0, or -1 with the message in messageOut. Folders return 0.
int readImportFileInfo(ImportItem* item, std::string* messageOut);
// The same for a file given by its path (brevolta-tool).
int readImportFileInfoAt(ImportItem* item, const std::string& path, std::string* messageOut);

// The kind of the file at path (item->song.format, srcKind 0): 0, or -1 with why.
int identifyImportFile(ImportItem* item, const std::string& path, std::string* why);

// Makes an item read its temporary WAV file (usingTempRaw 1): song format fields from it and,
// without a displayName, "Track %d" (a CD track) or "Local WAVE of %s".
void setupImpStructForTempRaw(ImportItem* item);

// Marks the item, its children and (when none of its children is left) its parent deleted, and
// removes their rows.
void markImportItemDeleted(ImportItem* item);
// Deletes the item's temporary file, unlinks and frees it (not in the list: fatal).
void deleteImportItem(ImportItem* item);
void purgeDeletedImportItems();

// Makes title, artist and album non-null and, unless the tags are complete, fills defTitle,
// defArtist, defAlbum (album folders name their tracks together). 0, or -1 when no free
// "[Untitled Album ...]" name is left.
int assignDefaultNames(ImportItem* item);

// ---------------------------------------------------------------------------------------------
// The worker

// One step of the queue for an item (see the worker). With countOnly, the frames of work the
// item stands for.
int32_t processImportItem(ImportItem* item, int action, int countOnly);
// Yields after yieldTicks ticks, updates the item's and its folders' progress (at most once a
// second on screen). 1 when importCancel is set.
int reportImportProgress(uint32_t yieldTicks, ImportItem* item, int32_t position);
// One pass of the worker over the list (without its leading yield), and its body (never
// returns).
void importWorkerPass();
void importWorkerThread();

// The stop button and command-".": every Queued item back to Ready, the running one cancelled.
void stopImportQueue();

// The handling popups: the importHandling value of item n (from 1) of source class 0 ... 4
// (-1: no such item), and the item showing a value (0: none).
int importHandlingForItem(int sourceClass, int n);
int importHandlingItem(int sourceClass, int value);

// Album folder toggle. 0, or -1 after the "Illegal folder" alert.
int toggleImportAlbum(ImportItem* folder);

// ---------------------------------------------------------------------------------------------
// Display (Import list 'dbrw' 190 when the interface has it; nothing otherwise)

void setImportItemState(ImportItem* item, int state, int redraw);
void setImportProgress(ImportItem* item, int percent);
void updateImportCell(ImportItem* item, uint32_t property);  // 0: the whole row
// Adds the row of a top-level item (or refreshes its folder's children).
void addImportRow(ImportItem* item);

// ---------------------------------------------------------------------------------------------
// State file: the Import pane's block
//
//   column order; int32 encodeKbps, encodeMode; 5 x int32 importHandling (version > 11; two
//   ignored int32 before); int32 nextImportID; int32 noMissingInfoWarning (> 12); int32
//   autoCDLookup (> 14); int32 count, then count records (writeImp).

constexpr int16_t kImportRecordVersion = 2;

// One queue record. readImp fills a zero-filled item; parentPos gets the stored 1-based parent
// position. false when the record runs short (the item's buffers are then released).
void writeImp(ByteWriter& file, const ImportItem* item, int32_t parentPos);
bool readImp(ByteReader& file, ImportItem* item, int32_t* parentPos);

struct ImportPaneBlock {
    bool hasColumns = false;
    std::vector<uint32_t> columns;
    int32_t encodeKbps = 192, encodeMode = 0;
    bool hasHandling = false;
    int32_t handling[5] = {2, 2, 3, 2, 3};
    int32_t nextImportID = 0;
    bool hasNoMissingInfoWarning = false, hasAutoCDLookup = false;
    int32_t noMissingInfoWarning = 0, autoCDLookup = 1;
    std::vector<ImportItem*> items;  // owned until applied
    std::vector<int32_t> parents;
};
bool readImportPaneBlock(ByteReader& file, int32_t version, ImportPaneBlock& out);
// Takes the items over: parents resolved, items whose files are gone dropped, rows added, stray
// temporary files deleted, popups set (loadImportPaneState's work after the reading).
void applyImportPaneBlock(ImportPaneBlock& b);
void discardImportPaneBlock(ImportPaneBlock& b);
void saveImportPaneState(ByteWriter& file);
// Every global of the pane back to its default, the list emptied.
void resetImportPaneDefaults();

// The popups and check box from the globals.
void setImportPaneUIFromState();
