// MIDI clock output: the destinations, the clock of each half, the state block.

#include "engine/midiclock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/commands.h"
#include "engine/clock.h"
#include "engine/threads.h"
#include "platform/ui/ui.h"
#include "settings/prefs.h"

MIDIClientRef midiClient = 0;
MIDIPortRef midiPort = 0;
MIDIDestination* midiDestinations = nullptr;
int32_t midiInitialized = 0;

namespace {

std::atomic<MIDIPortRef> midiPortShared{0};  // midiPort as the engine thread reads it

// The enabled endpoints as the engine thread reads them: a copy under a sequence number that is
// odd while the main side rewrites it.
std::atomic<uint32_t> publishedSeq{0};
std::atomic<int32_t> publishedCount{0};
std::atomic<MIDIEndpointRef> publishedEndpoints[kMIDIMaxEnabledDestinations];

// Set by the service's notification (its own thread), taken by the main side's poll.
std::atomic<int32_t> setupChanged{0};
int pollTimer = 0;

// Names of the state file kept while MIDI is not initialised.
std::vector<std::string> keptNames;

// The clock's position (engine thread).
int32_t midiNextClock = 0;
int32_t midiFirstSend = 1;
int32_t midiTick = 0;
int32_t midiBeatCount = 0;
int64_t midiBeat = 0;  // master beat whose clocks are being sent (while midiTick is not 0)
MIDIMessage packet[kMIDIMaxMessagesPerHalf];

void serviceNotified(void*) { setupChanged.store(1, std::memory_order_release); }

// Appends text to name as far as 255 characters allow.
void appendName(char* name, const char* text)
{
    size_t len = std::strlen(name);
    size_t room = kMIDINameBytes - 1 - len;
    size_t n = std::min(room, std::strlen(text));
    std::memcpy(name + len, text, n);
    name[len + n] = 0;
}

int32_t beatSample(const TempoSegment& seg, int64_t k) { return masterSampleOf(seg, double(k)); }

// The first master beat whose sample is at or after x.
int64_t firstBeatAtOrAfter(const TempoSegment& seg, int32_t x)
{
    int64_t k = int64_t(std::ceil(masterBeatOf(seg, x)));
    while (beatSample(seg, k - 1) >= x) --k;
    while (beatSample(seg, k) < x) ++k;
    return k;
}

void addMessage(int& count, uint8_t byte, int32_t sample)
{
    if (count >= kMIDIMaxMessagesPerHalf) return;
    MIDIMessage& m = packet[count++];
    m.hostTimeNs = hostTimeOfSample(sample);
    m.bytes[0] = byte;
    m.length = 1;
}

// The enabled endpoints, copied without locks.
int enabledEndpoints(MIDIEndpointRef* out)
{
    for (;;) {
        uint32_t s1 = publishedSeq.load(std::memory_order_acquire);
        if (s1 & 1) continue;
        // Acquire loads of the entries keep the second look at the number after them: an entry
        // the main side is rewriting shows as a changed number.
        int n = std::clamp(publishedCount.load(std::memory_order_acquire), 0, kMIDIMaxEnabledDestinations);
        for (int i = 0; i < n; ++i) out[i] = publishedEndpoints[i].load(std::memory_order_acquire);
        if (publishedSeq.load(std::memory_order_relaxed) == s1) return n;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Destinations

MIDIDestination* listMIDIDestinations(int modelOnly)
{
    MIDIService& svc = midiService();
    int count = svc.destinationCount();
    MIDIDestination* head = nullptr;
    MIDIDestination** tail = &head;
    MIDIDestination* previous = nullptr;
    for (int i = 0; i < count; ++i) {
        MIDIEndpointRef ep = svc.destinationAt(i);
        if (ep == 0) continue;
        auto* d = static_cast<MIDIDestination*>(std::calloc(1, sizeof(MIDIDestination)));
        if (!d) break;
        char text[kMIDINameBytes];
        auto property = [&](MIDIProperty p) -> const char* {
            if (svc.destinationProperty(ep, p, text, sizeof text) != 0) text[0] = 0;
            return text;
        };
        appendName(d->name, property(MIDIProperty::manufacturer));
        appendName(d->name, " ");
        appendName(d->name, property(MIDIProperty::model));
        appendName(d->name, " ");
        if (!modelOnly) appendName(d->name, property(MIDIProperty::name));
        if (modelOnly && previous && std::strcmp(previous->name, d->name) == 0) {
            std::free(d);
            continue;
        }
        d->index = i;
        d->endpoint = ep;
        *tail = d;
        tail = &d->next;
        previous = d;
    }
    return head;
}

void freeMIDIDestinations(MIDIDestination* list)
{
    while (list) {
        MIDIDestination* next = list->next;
        std::free(list);
        list = next;
    }
}

void publishMIDIDestinations()
{
    // The number is odd while the entries change; each entry is stored with release, so that an
    // engine thread that sees it also sees the odd number before it.
    uint32_t s = publishedSeq.load(std::memory_order_relaxed);
    publishedSeq.store(s + 1, std::memory_order_relaxed);
    int n = 0;
    for (const MIDIDestination* d = midiDestinations; d && n < kMIDIMaxEnabledDestinations; d = d->next)
        if (d->enabled) publishedEndpoints[n++].store(d->endpoint, std::memory_order_release);
    publishedCount.store(n, std::memory_order_release);
    publishedSeq.store(s + 2, std::memory_order_release);
}

void midiDestinationsChanged()
{
    MIDIDestination* fresh = listMIDIDestinations(0);
    // Flags go over by name, in order: the n-th old entry of a name to the n-th new one.
    std::vector<bool> taken;
    for (MIDIDestination* n = fresh; n; n = n->next) taken.push_back(false);
    for (const MIDIDestination* o = midiDestinations; o; o = o->next) {
        size_t i = 0;
        for (MIDIDestination* n = fresh; n; n = n->next, ++i) {
            if (taken[i] || std::strcmp(n->name, o->name) != 0) continue;
            n->enabled = o->enabled;
            n->editEnabled = o->editEnabled;
            taken[i] = true;
            break;
        }
    }
    MIDIDestination* old = midiDestinations;
    midiDestinations = fresh;
    publishMIDIDestinations();
    // Delivered at once, so that the Audio Settings list takes the new records before anything
    // draws it; the old ones go after that.
    uiSendCommand(fourCC("mdlc"));
    freeMIDIDestinations(old);
}

void pollMIDIDestinationChanges()
{
    if (setupChanged.exchange(0, std::memory_order_acquire)) midiDestinationsChanged();
}

void setMIDIDestinationEnabled(MIDIDestination* d, bool enabled)
{
    if (!d) return;
    d->enabled = enabled ? 1 : 0;
    publishMIDIDestinations();
}

void applyMIDIDestinationEdits()
{
    for (MIDIDestination* d = midiDestinations; d; d = d->next) d->enabled = d->editEnabled;
    publishMIDIDestinations();
}

void beginMIDIDestinationEdits()
{
    for (MIDIDestination* d = midiDestinations; d; d = d->next) d->editEnabled = d->enabled;
}

// ---------------------------------------------------------------------------------------------
// Client

void initMIDI()
{
    if (midiInitialized) return;
    // The engine thread's hook is there from the first call on (it does nothing while MIDI is
    // disabled), so that switching MIDI on later never writes it under the running thread.
    engineSendMIDIClock = [] { sendMIDIClock(&engineState); };
    if (midiDisabled) {
        uiEnableCommand(fourCC("midi"), false);
        uiEnableCommand(fourCC("smsc"), false);
        return;
    }
    MIDIService& svc = midiService();
    midiClient = svc.createClient("Brevolta", serviceNotified, nullptr);
    midiPort = svc.createOutputPort(midiClient, "Output port");
    midiPortShared = midiPort;
    midiDestinations = listMIDIDestinations(0);
    midiInitialized = 1;
    // Names a state file gave before MIDI was running find their destinations now.
    if (!keptNames.empty()) {
        MIDIBlock kept{keptNames};
        keptNames.clear();
        applyMIDIBlock(kept);
    }
    publishMIDIDestinations();

    paneHooks.toggleMIDI = toggleMIDIClock;
    paneHooks.midiOutputOn = [] { return int(engineState.midiClockOn != 0); };
    uiEnableCommand(fourCC("midi"), true);
    uiCheckCommand(fourCC("midi"), engineState.midiClockOn != 0);
    uiEnableCommand(fourCC("smsc"), engineState.midiClockOn != 0);
    if (!pollTimer) pollTimer = uiInstallTimer(0.1, 0.1, pollMIDIDestinationChanges);
}

void closeMIDI()
{
    // The engine thread has ended by now (shutdown and the fatal-error path stop it first).
    engineSendMIDIClock = nullptr;
    if (pollTimer) uiRemoveTimer(pollTimer);
    pollTimer = 0;
    MIDIService& svc = midiService();
    if (midiPort) svc.disposePort(midiPort);
    midiPort = 0;
    midiPortShared = 0;
    if (midiClient) svc.disposeClient(midiClient);
    midiClient = 0;
    freeMIDIDestinations(midiDestinations);
    midiDestinations = nullptr;
    publishMIDIDestinations();
    midiInitialized = 0;
}

int toggleMIDIClock()
{
    int on = engineState.midiClockOn ? 0 : 1;
    engineState.midiClockOn = int16_t(on);
    return on;
}

// ---------------------------------------------------------------------------------------------
// The clock

void resetMIDIClock()
{
    midiNextClock = 0;
    midiFirstSend = 1;
    midiTick = 0;
    midiBeatCount = 0;
    midiBeat = 0;
}

MIDIClockPosition midiClockPosition() { return {midiNextClock, midiFirstSend, midiTick, midiBeatCount, midiBeat}; }

void sendMIDIClock(EngineState* engine)
{
    if (midiDisabled || !engine->midiClockOn) return;
    if (midiFirstSend) {
        engine->midiResync = 1;
        midiFirstSend = 0;
    }
    const int h = engine->fillHalf.load(std::memory_order_acquire);
    const TempoSegment seg = engine->segment[h].load();
    MIDIEndpointRef endpoints[kMIDIMaxEnabledDestinations];
    const int destinations = enabledEndpoints(endpoints);
    if (destinations == 0) return;

    const int32_t start = fillStartOf(h);
    const int32_t end = start + kHalfFrames;
    if (end < midiNextClock) {  // the clock ran backwards
        engine->midiResync = 1;
        midiNextClock = 0;
    }
    // Clock `tick` of master beat k lies at beat k + tick / 24 of the half's grid: the first on
    // the beat's own sample, the others evenly between it and the next beat. A beat begins after
    // the last one had its 24 clocks (at the first beat at or after the half's start), or at a
    // resynchronisation (the rest of the beat in progress is dropped); a beat in progress goes on
    // with its next clock, placed by the new half's grid, so a tempo change moves the remaining
    // clocks with the beat.
    auto clockSample = [&](int64_t k, int tick) {
        return std::max(start, masterSampleOf(seg, double(k) + tick / 24.0));
    };
    if (midiTick == 0 || engine->midiResync) {
        midiTick = 0;
        midiBeat = firstBeatAtOrAfter(seg, start);
    }
    int count = 0;
    int32_t f = clockSample(midiBeat, midiTick);
    while (f < end) {
        if (midiTick == 0) {
            if (engine->midiResync) {
                engine->midiResync = 0;
                engine->midiStartRequest = 1;
                midiBeatCount = 0;
            }
            ++midiBeatCount;
            if (midiBeatCount == 10 || engine->midiStartRequest) {
                const int32_t step = clockSample(midiBeat, 1) - f;
                addMessage(count, kMIDIStart, f - step / 2);  // half a clock before the beat
                engine->midiStartRequest = 0;
            }
        }
        addMessage(count, kMIDITimingClock, f);
        if (++midiTick == 24) {
            midiTick = 0;
            ++midiBeat;
        }
        f = clockSample(midiBeat, midiTick);
    }
    midiNextClock = midiTick != 0 ? f : 0;

    const MIDIPortRef port = midiPortShared.load(std::memory_order_relaxed);
    if (count == 0 || port == 0) return;
    MIDIService& svc = midiService();
    for (int i = 0; i < destinations; ++i) svc.send(port, endpoints[i], packet, count);
}

// ---------------------------------------------------------------------------------------------
// State block

bool readMIDIBlock(ByteReader& r, MIDIBlock& out)
{
    int32_t n;
    if (!r.be32(n)) return false;
    for (int32_t i = 0; i < n; ++i) {
        std::string s;
        if (!r.stringRecord(s)) return false;
        out.names.push_back(s);
    }
    return true;
}

void applyMIDIBlock(const MIDIBlock& b)
{
    if (!midiInitialized) {
        keptNames = b.names;
        return;
    }
    for (MIDIDestination* d = midiDestinations; d; d = d->next) d->enabled = 0;
    for (const std::string& name : b.names)
        for (MIDIDestination* d = midiDestinations; d; d = d->next)
            if (!d->enabled && name == d->name) {
                d->enabled = 1;
                break;
            }
    publishMIDIDestinations();
}

std::vector<std::string> savedMIDIDestinationNames()
{
    if (!midiInitialized) return keptNames;
    std::vector<std::string> names;
    for (const MIDIDestination* d = midiDestinations; d; d = d->next)
        if (d->enabled) names.emplace_back(d->name);
    return names;
}

void saveMIDIState(ByteWriter& w)
{
    std::vector<std::string> names = savedMIDIDestinationNames();
    w.be32(int32_t(names.size()));
    for (const std::string& s : names) w.stringRecord(s.c_str());
}

void resetMIDIDestinationFlags()
{
    for (MIDIDestination* d = midiDestinations; d; d = d->next) d->enabled = d->editEnabled = 0;
    keptNames.clear();
    publishMIDIDestinations();
}
