#pragma once
// The remembered settings of the panes and windows whose own code is not built yet, with the
// defaults of their data models, and their blocks of the state file. Each later pane takes its
// globals (and block code) over from here:
//
//   MIDI destinations     savedMIDINames                       (MIDI clock output)
//   BPM pane              syncControlsShown (+ engineState's minPeak, followTempo,
//                         alignToGrid, autoSync, lockAfterLearning)
//   Mixer pane            mixerOn, mixerStrips, mixerOutputs   (stored fields only)
//   Record window         normalizePercent, normalizeOn, saveMode, recordFolderPath
//
// Block functions come in three forms: read (parse into a block record, no side effects;
// false when the bytes run out), apply (the record to the globals and controls) and save.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// MIDI block: int32 N, then N destination names as string records.

extern std::vector<std::string> savedMIDINames;  // enabled destinations, in list order
struct MIDIBlock {
    std::vector<std::string> names;
};
bool readMIDIBlock(ByteReader& file, MIDIBlock& out);
void applyMIDIBlock(const MIDIBlock& b);
void saveMIDIState(ByteWriter& file);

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
// Import pane: the queue, its globals and its block live with the import queue.

#include "import/importqueue.h"

// ---------------------------------------------------------------------------------------------
// Mixer pane block (version >= 18): int32 mixerOn; per strip input, gain, pan, eqOn, eqHigh,
// eqMid, eqLow, highOn, midOn, lowOn, fader; per output level, balance, crossfade.

struct MixerStrip {
    int32_t input;
    double gain = 1.0, pan = 0.0;
    int32_t eqOn = 0;
    double eqHigh = 1.0, eqMid = 1.0, eqLow = 1.0;
    int16_t highOn = 1, midOn = 1, lowOn = 1;
    double fader = 1.0;
};
struct MixerOutput {
    double level, balance = 0.0, crossfade = 0.0;
};
extern int32_t mixerOn;
extern MixerStrip mixerStrips[2];
extern MixerOutput mixerOutputs[2];
void resetMixerSettings();  // the defaults
// The Mixer pane's sliders and check boxes show the settings above.
void showMixerSettings();

constexpr size_t kMixerBlockBytes = 184;
struct MixerPaneBlock {
    bool present = false;
    int32_t mixerOn = 0;
    MixerStrip strips[2];
    MixerOutput outputs[2];
};
bool readMixerPaneBlock(ByteReader& file, int32_t version, MixerPaneBlock& out);
void applyMixerPaneBlock(const MixerPaneBlock& b);
void saveMixerPaneState(ByteWriter& file);

// ---------------------------------------------------------------------------------------------
// Record window block (version >= 16): int32 normalizePercent, normalizeOn, saveMode, then
// recordFolderPath as a string record.

extern int32_t normalizePercent;  // default 90
extern int32_t normalizeOn;       // default 1
extern int32_t saveMode;          // default 0
extern std::string recordFolderPath;  // default none (empty)
struct RecordWindBlock {
    bool present = false;
    int32_t normalizePercent = 90, normalizeOn = 1, saveMode = 0;
    std::string folder;
};
bool readRecordWindBlock(ByteReader& file, int32_t version, RecordWindBlock& out);
void applyRecordWindBlock(const RecordWindBlock& b);
void saveRecordWindState(ByteWriter& file);

// Every global above back to its default (tests; the damaged-file path).
void resetPaneStateDefaults();

// The blocks of the panes that have their own code now (each includes this header for the
// shared column-order and import records).
#include "library/songspane.h"
