#pragma once
// The remembered settings of the panes and windows whose own code is not built yet, with the
// defaults of their data models, and their blocks of the state file. Each later pane takes its
// globals (and block code) over from here:
//
//   BPM pane              syncControlsShown (+ engineState's minPeak, followTempo,
//                         alignToGrid, autoSync, lockAfterLearning)
//   Import pane           ImportItem, importList, nextImportID, encodeKbps, encodeMode,
//                         importHandling, noMissingInfoWarning, autoCDLookup
//
// Block functions come in three forms: read (parse into a block record, no side effects;
// false when the bytes run out), apply (the record to the globals and controls) and save.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/midiclock.h"
#include "engine/mixer.h"
#include "engine/recorder.h"
#include "library/song.h"
#include "platform/bytes.h"
#include "platform/file_location.h"
#include "views/channels.h"  // the Channels pane's block

// ---------------------------------------------------------------------------------------------
// Column-order sub-block: int32 N, then N column property codes from left to right.

struct ColumnOrder {
    std::vector<uint32_t> columns;
};
bool readColumnOrder(ByteReader& file, ColumnOrder& out);
// A list's column order is written from the list when its columns are set up, else the kept
// order; a read order is kept, and applied to the list when it has its columns (a column the
// list does not have is skipped).
void writeColumnOrder(ByteWriter& file, uint32_t signature, int listID, const std::vector<uint32_t>& kept);
void applyColumnOrder(const ColumnOrder& order, int listID, std::vector<uint32_t>& kept);

// Orders kept for lists whose columns are not set up yet (written back unchanged).
extern std::vector<uint32_t> importColumnOrder;  // 'dbrw' 190

// ---------------------------------------------------------------------------------------------
// MIDI block: engine/midiclock.h (MIDIBlock, readMIDIBlock, applyMIDIBlock, saveMIDIState).

// ---------------------------------------------------------------------------------------------
// BPM pane block: int32 syncControlsShown (version > 6); int16 minPeak, followTempo,
// alignToGrid, autoSync, lockAfterLearning (> 7).

extern int32_t syncControlsShown;
struct BPMPaneBlock {
    bool hasShown = false, hasOptions = false;
    int32_t syncControlsShown = 1;
    int16_t minPeak = 0, followTempo = 1, alignToGrid = 0, autoSync = 1, lockAfterLearning = 1;
};
bool readBPMPaneBlock(ByteReader& file, int32_t version, BPMPaneBlock& out);
void applyBPMPaneBlock(const BPMPaneBlock& b);
void saveBPMPaneState(ByteWriter& file);

// ---------------------------------------------------------------------------------------------
// Import pane: the queue and its block.

enum ImportState : uint8_t { kImportReady = 0, kImportQueued = 1, kImportAnalyzing = 2, kImportCopying = 3, kImportEncoding = 4 };

struct ImportItem {
    int32_t itemID;
    ImportItem* next;
    ImportItem* parent;
    FileSpec srcSpec;
    uint32_t srcNodeID;
    void* icon;  // not saved
    FileSpec tempSpec;
    char* displayName;  // owned or null
    uint8_t srcKind;    // 0 file, 1 folder, 2 audio CD
    uint8_t impState;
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
};

extern ImportItem* importList;
extern int32_t nextImportID;
extern int32_t encodeKbps;          // 128, 160, 192, 224, 256 or 320; default 192
extern int32_t encodeMode;          // default 0
extern int32_t importHandling[5];   // defaults 2, 2, 3, 2, 3
extern int32_t noMissingInfoWarning;  // default 0
extern int32_t autoCDLookup;          // default 1

constexpr int16_t kImportRecordVersion = 2;

// One queue record (writeImp / readImp). readImp fills a zero-filled item; parentPos gets the
// stored parent position. false when the record runs short (the item's buffers are released).
void writeImp(ByteWriter& file, const ImportItem* item, int32_t parentPos);
bool readImp(ByteReader& file, ImportItem* item, int32_t* parentPos);
// Releases an item's texts and buffers and the item.
void freeImportItem(ImportItem* item);
void clearImportList();

struct ImportPaneBlock {
    bool hasColumns = false;
    ColumnOrder columns;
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
void applyImportPaneBlock(ImportPaneBlock& b);  // takes the items over
void discardImportPaneBlock(ImportPaneBlock& b);
void saveImportPaneState(ByteWriter& file);

// ---------------------------------------------------------------------------------------------
// Mixer pane block: engine/mixer.h (MixerPaneBlock, readMixerPaneBlock, applyMixerPaneBlock,
// saveMixerPaneState; the defaults are resetMixer's).

// ---------------------------------------------------------------------------------------------
// Record window block: engine/recorder.h (RecordWindBlock, readRecordWindBlock,
// applyRecordWindBlock, saveRecordWindState; normalizePercent, normalizeOn, saveMode,
// recordFolderPath).

// Every global above back to its default (tests; the damaged-file path).
void resetPaneStateDefaults();

// The blocks of the panes that have their own code now (each includes this header for the
// shared column-order and import records).
#include "library/songspane.h"
