#pragma once
// MIDI output service: the destinations (other programs' and devices' input ports) with their
// manufacturer, model and name, one client with a change notification and one output port, and
// time-stamped delivery: each message is sent with the host time (CLOCK_MONOTONIC, ns) at which
// it must arrive, and the service holds it until then.
//
// Two backends implement it: the ALSA sequencer (the real one, installed by default; without
// /dev/snd/seq it has no destinations) and a virtual one for tests (platform/midi_virtual.h).
//
// Threads. Listing and client/port creation belong to the main side. send() is called by the
// engine thread: it neither allocates nor blocks (a message the service cannot take is
// dropped). The change notification arrives on a thread of the service's own.

#include <cstddef>
#include <cstdint>

using MIDIEndpointRef = uint32_t;  // 0 = none
using MIDIClientRef = uint32_t;    // 0 = none
using MIDIPortRef = uint32_t;      // 0 = none

enum class MIDIProperty { manufacturer, model, name };

// One time-stamped message of at most 3 bytes (Timing Clock 0xF8, Start 0xFA ...).
struct MIDIMessage {
    uint64_t hostTimeNs = 0;
    uint8_t bytes[3] = {};
    uint8_t length = 0;
};

// Called by the service after the set of destinations (or their properties) changed.
using MIDINotifyProc = void (*)(void* context);

class MIDIService {
public:
    virtual ~MIDIService() = default;

    // Destinations in the service's order. destinationAt gives 0 for an index out of range.
    virtual int destinationCount() = 0;
    virtual MIDIEndpointRef destinationAt(int index) = 0;
    // The property as NUL-terminated text in out[size]. 0, or -1 when it cannot be read.
    virtual int destinationProperty(MIDIEndpointRef endpoint, MIDIProperty property, char* out, size_t size) = 0;

    // One client (named) with its change notification, and one output port on it.
    virtual MIDIClientRef createClient(const char* name, MIDINotifyProc notify, void* context) = 0;
    virtual MIDIPortRef createOutputPort(MIDIClientRef client, const char* name) = 0;
    virtual void disposePort(MIDIPortRef port) = 0;
    virtual void disposeClient(MIDIClientRef client) = 0;

    // Sends count messages through the port to one destination, each delivered at its host time
    // (a time in the past: at once). Returns the number of messages accepted.
    virtual int send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIMessage* messages, int count) = 0;
};

// The installed service: the ALSA sequencer unless a test installed another.
MIDIService& midiService();
// Installs a service (not owned); null returns to the ALSA one.
void setMIDIService(MIDIService* service);
