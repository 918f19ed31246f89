#pragma once
// A virtual MIDI service for tests: the test adds and removes destinations (manufacturer,
// model, name; a property can be made unreadable), announces the changes as the real service
// would, and reads back every message sent, with its destination and time stamp.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi.h"

struct VirtualMIDIDestination {
    std::string manufacturer, model, name;
    bool unreadable = false;  // every property read fails
};

class VirtualMIDIService : public MIDIService {
public:
    // Room for this many messages is kept, so that send() never allocates on the engine thread.
    explicit VirtualMIDIService(size_t capacity = 1 << 16);

    // Adds or removes a destination; with announce, the client's notification runs (on the
    // calling thread, as the real service's own thread would call it).
    MIDIEndpointRef addDestination(const VirtualMIDIDestination& d, bool announce = true);
    void removeDestination(MIDIEndpointRef endpoint, bool announce = true);
    void announce();

    struct Sent {
        MIDIEndpointRef destination;
        MIDIPortRef port;
        uint64_t hostTimeNs;
        uint8_t bytes[3];
        uint8_t length;
    };
    std::vector<Sent> sent();  // copy, in send order
    void clearSent();
    int sendCalls();          // calls of send(), one per destination and half
    bool clientExists();
    bool portExists();
    std::string clientName();
    std::string portName();

    // MIDIService
    int destinationCount() override;
    MIDIEndpointRef destinationAt(int index) override;
    int destinationProperty(MIDIEndpointRef endpoint, MIDIProperty property, char* out, size_t size) override;
    MIDIClientRef createClient(const char* name, MIDINotifyProc notify, void* context) override;
    MIDIPortRef createOutputPort(MIDIClientRef client, const char* name) override;
    void disposePort(MIDIPortRef port) override;
    void disposeClient(MIDIClientRef client) override;
    int send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIMessage* messages, int count) override;

private:
    struct Dest {
        MIDIEndpointRef ref;
        VirtualMIDIDestination spec;
    };
    std::mutex mutex_;
    std::vector<Dest> dests_;
    MIDIEndpointRef nextRef_ = 1;
    MIDIClientRef client_ = 0;
    MIDIPortRef port_ = 0;
    std::string clientName_, portName_;
    MIDINotifyProc notify_ = nullptr;
    void* context_ = nullptr;
    std::vector<Sent> sent_;
    size_t capacity_;
    int sendCalls_ = 0;
};
