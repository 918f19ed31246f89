// The virtual MIDI service of the tests.

#include "platform/midi_virtual.h"

#include <algorithm>
#include <cstring>

// The reservation holds for good: send() stops at capacity_ messages, and clearing a vector keeps
// its storage.
VirtualMIDIService::VirtualMIDIService(size_t capacity) : capacity_(capacity) { sent_.reserve(capacity); }

// References count up from 1 and are not used again, so 0 can mean "no endpoint" and a removed
// reference stays unknown. The inner block gives the lock back before announce(), which takes the
// same mutex and would otherwise deadlock.
MIDIEndpointRef VirtualMIDIService::addDestination(const VirtualMIDIDestination& d, bool doAnnounce)
{
    MIDIEndpointRef ref;
    {
        std::lock_guard lock(mutex_);
        ref = nextRef_++;
        dests_.push_back({ref, d});
    }
    if (doAnnounce) announce();
    return ref;
}

// An unknown endpoint removes nothing, but the announcement still goes out.
void VirtualMIDIService::removeDestination(MIDIEndpointRef endpoint, bool doAnnounce)
{
    {
        std::lock_guard lock(mutex_);
        dests_.erase(std::remove_if(dests_.begin(), dests_.end(), [&](const Dest& d) { return d.ref == endpoint; }),
                     dests_.end());
    }
    if (doAnnounce) announce();
}

// Copies the callback under the lock and calls it after the lock is gone, so that the notification
// may itself ask for destinations. Without a client nothing is called.
void VirtualMIDIService::announce()
{
    MIDINotifyProc notify;
    void* context;
    {
        std::lock_guard lock(mutex_);
        notify = client_ ? notify_ : nullptr;
        context = context_;
    }
    if (notify) notify(context);
}

std::vector<VirtualMIDIService::Sent> VirtualMIDIService::sent()
{
    std::lock_guard lock(mutex_);
    return sent_;
}

// The call count restarts together with the messages, so that both describe the same stretch of a
// test.
void VirtualMIDIService::clearSent()
{
    std::lock_guard lock(mutex_);
    sent_.clear();
    sendCalls_ = 0;
}

int VirtualMIDIService::sendCalls()
{
    std::lock_guard lock(mutex_);
    return sendCalls_;
}

bool VirtualMIDIService::clientExists()
{
    std::lock_guard lock(mutex_);
    return client_ != 0;
}

bool VirtualMIDIService::portExists()
{
    std::lock_guard lock(mutex_);
    return port_ != 0;
}

std::string VirtualMIDIService::clientName()
{
    std::lock_guard lock(mutex_);
    return clientName_;
}

std::string VirtualMIDIService::portName()
{
    std::lock_guard lock(mutex_);
    return portName_;
}

int VirtualMIDIService::destinationCount()
{
    std::lock_guard lock(mutex_);
    return int(dests_.size());
}

MIDIEndpointRef VirtualMIDIService::destinationAt(int index)
{
    std::lock_guard lock(mutex_);
    return index >= 0 && size_t(index) < dests_.size() ? dests_[size_t(index)].ref : 0;
}

// Copies as much of the text as fits and ends it with a zero: "Synth" into 4 bytes gives "Syn". A
// size of 0 is refused first, because size - 1 would wrap around. An unknown endpoint gives -1, as
// an unreadable one does.
int VirtualMIDIService::destinationProperty(MIDIEndpointRef endpoint, MIDIProperty property, char* out, size_t size)
{
    std::lock_guard lock(mutex_);
    for (const Dest& d : dests_) {
        if (d.ref != endpoint) continue;
        if (d.spec.unreadable || size == 0) return -1;
        const std::string& text = property == MIDIProperty::manufacturer ? d.spec.manufacturer
                                  : property == MIDIProperty::model      ? d.spec.model
                                                                         : d.spec.name;
        size_t n = std::min(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = 0;
        return 0;
    }
    return -1;
}

// There is one client at a time and its reference is 1; a second call replaces the name and the
// callback of the first.
MIDIClientRef VirtualMIDIService::createClient(const char* name, MIDINotifyProc notify, void* context)
{
    std::lock_guard lock(mutex_);
    client_ = 1;
    clientName_ = name ? name : "";
    notify_ = notify;
    context_ = context;
    return client_;
}

// Only the current client may make a port, so this follows createClient(). A second call renames
// the one port.
MIDIPortRef VirtualMIDIService::createOutputPort(MIDIClientRef client, const char* name)
{
    std::lock_guard lock(mutex_);
    if (client == 0 || client != client_) return 0;
    port_ = 1;
    portName_ = name ? name : "";
    return port_;
}

void VirtualMIDIService::disposePort(MIDIPortRef port)
{
    std::lock_guard lock(mutex_);
    if (port == port_) port_ = 0;
}

// Dropping the client silences announce(). The port is left for disposePort().
void VirtualMIDIService::disposeClient(MIDIClientRef client)
{
    std::lock_guard lock(mutex_);
    if (client == client_) {
        client_ = 0;
        notify_ = nullptr;
    }
}

// The call is counted even when the port or the destination is refused. The result is the number
// of messages recorded, which falls short when the room runs out: with capacity 4 and 3 messages
// stored, a count of 2 returns 1.
int VirtualMIDIService::send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIMessage* messages, int count)
{
    std::lock_guard lock(mutex_);
    ++sendCalls_;
    if (port == 0 || port != port_) return 0;
    bool known = false;
    for (const Dest& d : dests_) known = known || d.ref == destination;
    if (!known) return 0;
    int accepted = 0;
    for (int i = 0; i < count && sent_.size() < capacity_; ++i, ++accepted) {
        Sent s{destination, port, messages[i].hostTimeNs, {}, messages[i].length};
        // Three bytes are copied whatever the length; the length field tells how many of them
        // count.
        std::memcpy(s.bytes, messages[i].bytes, 3);
        sent_.push_back(s);
    }
    return accepted;
}
