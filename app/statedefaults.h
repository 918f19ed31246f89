#pragma once
// The remembered settings of the panes and windows whose own code is not built yet, with the
// defaults of their data models, and their blocks of the state file. Each later pane takes its
// globals (and block code) over from here; the blocks of the panes that have their own code
// now are named below by their owner's header.
//
// Block functions come in three forms: read (parse into a block record, no side effects;
// false when the bytes run out), apply (the record to the globals and controls) and save.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/bpmpane.h"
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

// ---------------------------------------------------------------------------------------------
// MIDI block: engine/midiclock.h (MIDIBlock, readMIDIBlock, applyMIDIBlock, saveMIDIState).

// ---------------------------------------------------------------------------------------------
// BPM pane block: engine/bpmpane.h (BPMPaneBlock, readBPMPaneBlock, applyBPMPaneBlock,
// saveBPMPaneState; syncControlsShown).

// ---------------------------------------------------------------------------------------------
// Import pane: the queue, its globals and its block live with the import queue.

#include "import/importqueue.h"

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
