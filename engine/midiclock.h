#pragma once
// MIDI clock output: 24 Timing Clock messages (0xF8) per master beat and Start messages (0xFA)
// to the MIDI destinations the user enabled, produced by the engine thread for each ring half
// while it prepares that half and time-stamped with the host time at which the half's samples
// will be heard. Also the list of destinations (shown and edited by the Audio Settings window)
// and the MIDI block of the state file.
//
// The destination list. `midiDestinations` is a singly linked list in the service's order that
// belongs to the main thread (and its cooperative threads): the Audio Settings window reads
// `name` and edits `editEnabled` there, and applies its edits with applyMIDIDestinationEdits.
// When the service announces a change (on its own thread) the list is rebuilt on the main
// thread at the next pass of a 0.1 s timer: the flags go over to the new entries of the same
// name (in order, so identical names keep theirs one by one), the old records are freed, and
// the command 'mdlc' is delivered at once (paneHooks.midiDestinationsChanged refreshes the
// Audio Settings list, which must drop every pointer into the old list there). The engine thread
// never reads the list: it reads a table of the enabled endpoints that every change of a flag
// or of the list republishes (a sequence-numbered copy, read without locks).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/records.h"
#include "platform/bytes.h"
#include "platform/midi.h"

constexpr int kMIDINameBytes = 256;
constexpr int kMIDIMaxMessagesPerHalf = 391;  // 4308-byte packet lists of one-byte packets
constexpr int kMIDIMaxEnabledDestinations = 64;
constexpr uint8_t kMIDITimingClock = 0xF8;
constexpr uint8_t kMIDIStart = 0xFA;

struct MIDIDestination {
    char name[kMIDINameBytes];  // manufacturer " " model " " name, at most 255 characters
    int32_t index;              // position in the service's destination list
    uint8_t enabled;            // messages are sent to it
    uint8_t editEnabled;        // the Audio Settings window's edited copy of enabled
    MIDIEndpointRef endpoint;
    MIDIDestination* next;
};

extern MIDIClientRef midiClient;
extern MIDIPortRef midiPort;
extern MIDIDestination* midiDestinations;
extern int32_t midiInitialized;

// Start-up step 7 (and after the Preferences window switches MIDI on): the client "Brevolta"
// with its output port "Output port" and the destination list; installs the 'midi' and 'smsc'
// hooks and the engine thread's clock. With MIDI disabled in the preferences it disables the
// two menu commands instead.
void initMIDI();
// Shutdown and the fatal-error path: the output port, then the client (the destination list
// goes with them; a later initMIDI starts afresh).
void closeMIDI();

// A new list of the service's destinations (modelOnly: without the destinations' own names,
// and an entry equal to the one before it is left out). Free it with freeMIDIDestinations.
MIDIDestination* listMIDIDestinations(int modelOnly);
void freeMIDIDestinations(MIDIDestination* list);

// The change handler's work (main thread): the new list with the old flags, then 'mdlc'.
void midiDestinationsChanged();
// Runs midiDestinationsChanged when the service announced a change since the last call.
void pollMIDIDestinationChanges();

// Flags (main thread). Each publishes the enabled endpoints to the engine thread.
void setMIDIDestinationEnabled(MIDIDestination* d, bool enabled);
void applyMIDIDestinationEdits();  // every editEnabled becomes enabled
void beginMIDIDestinationEdits();  // every enabled is copied into editEnabled
void publishMIDIDestinations();

// 'midi': switches the clock output on or off; the new state (1 on).
int toggleMIDIClock();

// Engine thread, once per prepared half right after updateMasterTempo.
void sendMIDIClock(EngineState* engine);
// The clock's position back to its start-up values (midiFirstSend 1, nothing pending).
void resetMIDIClock();

// The clock's position (engine thread; tests read it between halves).
struct MIDIClockPosition {
    int32_t nextClock;  // sample of the next clock when a beat's 24 clocks span two halves; 0 none
    int32_t firstSend;  // 1 until the clock first runs
    int32_t tick;       // clocks already sent in the current beat, 0 ... 23
    int32_t beatCount;  // beats since the last resynchronisation
    int64_t beat;       // master beat whose clocks are being sent
};
MIDIClockPosition midiClockPosition();

// ---------------------------------------------------------------------------------------------
// MIDI block of the state file: int32 N, then the names of the N enabled destinations as string
// records, in list order.

struct MIDIBlock {
    std::vector<std::string> names;
};
// Parses the block (no side effects): false when the bytes run out.
bool readMIDIBlock(ByteReader& file, MIDIBlock& out);
// Enables the destination of each name (the first one of that name not yet enabled; a name
// without a destination is dropped). While MIDI is not initialised (disabled in the
// preferences) the names are kept as they are and written back unchanged.
void applyMIDIBlock(const MIDIBlock& b);
void saveMIDIState(ByteWriter& file);
// The names the next save writes.
std::vector<std::string> savedMIDIDestinationNames();
// No destination enabled and no names kept (the damaged-file path).
void resetMIDIDestinationFlags();
