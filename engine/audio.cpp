/*
 * Carries sound between the engine and the audio devices. Devices appear as AudioStream nodes in
 * engineState.devices, and a fixed table of slots (decks, click track, mixer outputs, input)
 * points into that list. updateAudioSlots works out which slots have to run, startSlot and
 * stopSlot switch the devices behind them, and audioCallback then adds blocks of the engine's ring
 * to the device buffers and moves the master clock on. Code here that needs both locks takes
 * audioConfigLock first and engineState.ioLock second; the callback holds ioLock while it works. A
 * saved assignment takes effect when loadAudioState runs before initMacAudio, which matches saved
 * names to streams.
 */
#include "engine/audio.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/fatal.h"
#include "engine/autosync.h"
#include "engine/deck.h"
#include "engine/mixer.h"
#include "engine/recorder.h"
#include "platform/fibers.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

AudioSlot audioSlots[kSlotCount];
// Recursive because the configuration calls nest on one thread: updateAudioSlots holds it while
// startSlot and, below that, assignSlot take it again.
std::recursive_mutex audioConfigLock;
// Output time of the master device's latest buffer. The callbacks of other devices compare their
// own time with it to choose which ring block to play.
std::atomic<int64_t> lastMasterOutputTime{0};
std::atomic<uint32_t> ringPublishCount{0};
std::atomic<uint64_t> audioCallbackRuns{0};
// Worst and total time spent in audioCallback, waiting for ioLock included.
std::atomic<int64_t> audioCallbackMaxNs{0};
std::atomic<int64_t> audioCallbackTotalNs{0};

namespace {

const char* const kSource = "audio";

// The OS thread the process started on: the one the main cooperative thread runs on.
const std::thread::id mainOSThread = std::this_thread::get_id();

bool onMainThread() {
    // Both tests are needed: the OS thread alone would also let through another cooperative thread
    // that runs on it.
    return std::this_thread::get_id() == mainOSThread && fiberCurrent() == engineState.mainThread;
}

// Tap-key state of the callback (only touched under ioLock).
bool tapKeysReleased = true;

void copyName(char* dst, const char* src) {
    // Cuts the name to kAudioNameBytes - 1 bytes, so the terminator has room even when src has
    // none within that length.
    size_t n = strnlen(src, kAudioNameBytes - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

bool deviceListed(AudioDeviceID device) {
    std::vector<AudioDeviceID> devs;
    // A failed query counts as "not listed", so getMacAudioInfo then drops the device quietly
    // instead of reporting a fatal error.
    if (audioHardware().getDevices(devs) != 0) return false;
    for (AudioDeviceID d : devs)
        if (d == device) return true;
    return false;
}

// The alive stream of a direction with the most channels (the first one on a tie).
AudioStream* widestStream(int32_t isInput) {
    // Callers hold audioConfigLock for the walk. A streamID of -1 is the mark for a used-up entry
    // and is passed over; null comes back when nothing fits.
    AudioStream* best = nullptr;
    for (AudioStream* s = engineState.devices; s; s = s->next)
        if (s->isInput == isInput && s->alive && s->streamID != -1 && (!best || s->numChannels > best->numChannels))
            best = s;
    return best;
}

bool slotUsesDevice(int slot, AudioDeviceID device) {
    // The pointer is loaded once, so the null test and the read of deviceID concern the same
    // stream even if the slot changes in between.
    AudioStream* s = audioSlots[slot].stream.load();
    return s && s->deviceID == device;
}

void deviceListChanged(void*) { audioDevicesChanged(); }
// Set as the last step of initMacAudio. shutdownAudio swaps it back to false, so the listener is
// taken off once, and not at all if setup did not get that far.
std::atomic<bool> listenerInstalled{false};

// The channels alert is said once per start: a machine without a sound card would otherwise
// show it again at every deck start and click-track switch. A change of the device list makes
// a new failure news again.
std::atomic<bool> channelsAlertSaid{false};

// One line on standard error with the alert, naming the cause when no output device is there
// at all (a device that would not start has said so already: "smac: device %d no longer active").
void sayWhyNoChannels(bool anyOutput) {
    if (anyOutput) return;
    std::string why = audioHardware().noDeviceReason();
    std::fprintf(stderr, "audio: no audio output device%s%s\n", why.empty() ? "" : ": ", why.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream list

int configureStream(AudioStream* stream, int probe) {
    // With probe set, only asks whether the stream can do 512 frames at 44100 Hz and changes
    // nothing; with probe 0, applies both settings to the device. Zero means success, and callers
    // here test only for nonzero.
    AudioHardware& hw = audioHardware();
    AudioDeviceID dev = stream->deviceID;
    if (probe) {
        int32_t lo = 0, hi = 0;
        int err = hw.getBufferFrameSizeRange(dev, stream->isInput, lo, hi);
        // 512 has to lie within the range: 64 - 1024 passes, 1024 - 4096 fails because its lower
        // end is too high.
        if (err != 0 || lo > 512 || hi < 512) {
            std::fprintf(stderr, "bfr frame size range: %d - %d\n", lo, hi);
            return -1;
        }
        if (hw.isFormatSupported(stream->streamID, 44100.0) != 0) {
            std::fprintf(stderr, "44100 not supported\n");
            return -2;
        }
        return 0;
    }
    if (hw.setBufferFrameSize(dev, 512) != 0) {
        std::fprintf(stderr, "couldn't set frame size for devID %d\n", dev);
        return -1;
    }
    if (hw.setStreamFormat(stream->streamID, 44100.0) != 0) {
        std::fprintf(stderr, "couldn't set sample rate for devID %d, stream id %d \n", dev,
                     int(stream->streamID));
        return -1;
    }
    return 0;
}

AudioStream* getMacAudioInfo() {
    // Builds a new list that the caller owns and leaves engineState.devices alone, so
    // audioDevicesChanged can compare the two. A stream that fails the probe is left out, but the
    // others keep the index the device gave them, which the callback later uses to find their
    // buffer.
    AudioHardware& hw = audioHardware();
    std::vector<AudioDeviceID> devs;
    reportFatalError(hw.getDevices(devs), "getMacAudioInfo", kSource, __LINE__);
    AudioStream* head = nullptr;
    // Points at the link to fill next, so the first node needs no special case and the list keeps
    // the device order.
    AudioStream** tail = &head;
    for (AudioDeviceID dev : devs) {
        int32_t alive = 1;
        // A device that does not answer the question is taken as alive; a real failure shows when
        // startSlot tries to start it.
        if (hw.isDeviceAlive(dev, alive) != 0) alive = 1;
        std::fprintf(stderr, "devID %d\nactive = %d\n", dev, alive);
        char name[kAudioNameBytes] = {};
        if (hw.getDeviceName(dev, name, sizeof name) != 0 || !name[0]) continue;
        name[kAudioNameBytes - 1] = 0;
        std::fprintf(stderr, "name = %s\n", name);
        for (int32_t dir = kAudioOutput; dir <= kAudioInput; dir++) {
            std::vector<int32_t> config;
            if (hw.getStreamConfiguration(dev, dir, config) != 0) continue;
            for (size_t i = 0; i < config.size(); i++) {
                AudioStreamID sid = 0;
                int err = hw.getIndexedStreamID(dev, dir, int32_t(i), sid);
                if (err != 0) {
                    // A device unplugged while it is being looked at is simply gone.
                    if (!deviceListed(dev)) break;
                    reportFatalError(err, "getIndexedStreamID", kSource, __LINE__);
                }
                std::fprintf(stderr, "input = %d, streamIndex = %d, numChannels = %d, id = %d\n", dir,
                             int(i), config[i], sid);
                auto* s = new AudioStream;
                s->deviceID = dev;
                s->streamIndex = int32_t(i);
                s->streamID = sid;
                s->isInput = dir;
                s->numChannels = config[i];
                s->alive = alive;
                copyName(s->name, name);
                if (configureStream(s, 1) != 0) {
                    delete s;
                    continue;
                }
                std::fprintf(stderr, "configured successfully\n");
                // Slots are restored by name, so the streams of one device need different names:
                // with two streams they end in " stream 1" and " stream 2". A device with a single
                // stream keeps its plain name.
                if (config.size() > 1) {
                    size_t len = std::strlen(s->name);
                    std::snprintf(s->name + len, kAudioNameBytes - len, " stream %d", int(i) + 1);
                }
                *tail = s;
                tail = &s->next;
            }
        }
    }
    return head;
}

void freeAudioStreams() {
    // The slots should be stopped before this: stopSlot finds the device through the stream
    // pointer that is cleared here, and returns early without it.
    std::lock_guard config(audioConfigLock);
    AudioStream* s = engineState.devices;
    {
        // The pointers are cleared under ioLock, which the callback holds while it uses a stream.
        // Once the lock is free again, no callback can reach the nodes, and they can be deleted
        // outside it.
        std::lock_guard io(engineState.ioLock);
        engineState.devices = nullptr;
        for (auto& slot : audioSlots) slot.stream = nullptr;
    }
    while (s) {
        AudioStream* next = s->next;
        delete s;
        s = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Slots

int assignSlot(int slot, AudioStream* stream, int32_t mode, int32_t channel) {
    // On -1 the slot is unchanged. The whole width must fit: a slot two channels wide at channel 2
    // fits a 4-channel stream (2 + 2 = 4), at channel 3 it does not (5).
    std::lock_guard config(audioConfigLock);
    if (slot < 0 || slot >= kSlotCount || !stream || !stream->alive || channel < 0 ||
        channel + slotWidth(mode) > stream->numChannels)
        return -1;
    // Stream, mode and channel change together under ioLock, so the callback cannot pair a new
    // stream with an old channel.
    std::lock_guard io(engineState.ioLock);
    AudioSlot& s = audioSlots[slot];
    s.stream = stream;
    copyName(s.name, stream->name);
    s.mode = mode;
    s.channel = channel;
    return 0;
}

void initMacAudio() {
    std::lock_guard config(audioConfigLock);
    channelsAlertSaid = false;
    engineState.slots = audioSlots;
    engineState.devices = getMacAudioInfo();

    // Restore the saved assignment by stream name.
    bool anyStream = false;
    for (int slot = 0; slot < kSlotCount; slot++) {
        AudioSlot& sl = audioSlots[slot];
        sl.stream = nullptr;
        sl.running = 0;
        // An empty name means that nothing was saved for this slot. For the others the first alive
        // stream of that name and direction is the only one tried, even if assignSlot refuses it.
        if (!sl.name[0]) continue;
        int32_t wantInput = slot == kInputSlot ? 1 : 0;
        for (AudioStream* s = engineState.devices; s; s = s->next)
            if (s->alive && s->isInput == wantInput && std::strcmp(s->name, sl.name) == 0) {
                if (assignSlot(slot, s, sl.mode, sl.channel) == 0) anyStream = true;
                break;
            }
    }

    // Nothing restored: the decks go to the widest output.
    AudioStream* chosen = nullptr;
    if (!anyStream) {
        chosen = widestStream(0);
        if (chosen) {
            // Decks take neighbouring channels until one no longer fits. With 4 channels deck 0
            // gets 0 and 1, deck 1 gets 2 and 3, and a deck starting at 4 is refused, which ends
            // the loop. With 2 channels the decks are mono, on channels 0 and 1.
            bool mono = chosen->numChannels < 4;
            for (int d = 0; d < kDeckCount; d++)
                if (assignSlot(d, chosen, mono ? kSlotMono : kSlotStereo, mono ? d : 2 * d) != 0) break;
        }
    }

    // The input: the one that goes with the chosen output, else the widest.
    if (!audioSlots[kInputSlot].stream.load()) {
        // After a default output was chosen there are three tries: same name, same device, then
        // the first alive input. The second catches a device with one output and two input
        // streams, where "X" does not equal "X stream 1".
        AudioStream* in = nullptr;
        if (chosen) {
            for (AudioStream* s = engineState.devices; s && !in; s = s->next)
                if (s->isInput && s->alive && std::strcmp(s->name, chosen->name) == 0) in = s;
            if (!in)
                for (AudioStream* s = engineState.devices; s; s = s->next)
                    if (s->isInput && s->alive && s->deviceID == chosen->deviceID) in = s;  // the last
            if (!in)
                for (AudioStream* s = engineState.devices; s && !in; s = s->next)
                    if (s->isInput && s->alive) in = s;
        } else {
            in = widestStream(1);
        }
        if (in) assignSlot(kInputSlot, in, in->numChannels == 1 ? kSlotMono : kSlotStereo, 0);
    }

    for (int slot = 0; slot < kSlotCount; slot++)
        std::fprintf(stderr, "ima: 3 %d %d\n", slot, audioSlots[slot].stream.load() ? 1 : 0);
    updateAudioSlots(1);
    // The listener comes last, so a change of devices is reported only once the list and the slots
    // it works on are in place.
    reportFatalError(audioHardware().setDeviceListListener(deviceListChanged, nullptr), "initMacAudio",
                     kSource, __LINE__);
    listenerInstalled = true;
}

int updateAudioSlots(int showAlert) {
    // Compares each slot's need with its running flag and starts or stops it. Returns -1 if any
    // needed slot failed to start, even when a later one succeeded.
    int result = 0;
    bool anyOutput = false;
    {
        std::lock_guard config(audioConfigLock);
        // The input slot runs whenever an input is alive. With none, slots 0 to 3 count as needed
        // in turn, idle or not, until one runs; after that each slot is judged by its own use.
        bool inputAlive = anyInputAlive();
        bool deckRunning = false;
        for (int s = 0; s < kSlotCount; s++) {
            AudioSlot& sl = audioSlots[s];
            bool needed;
            if (s == kInputSlot) {
                needed = inputAlive;
            } else if (inputAlive || deckRunning || s > 3) {
                if (sl.mode == kSlotUnassigned)
                    needed = false;
                else if (s < kDeckCount)
                    needed = (engineState.decks && (engineState.decks[s].startPending || engineState.decks[s].producing)) &&
                             !isRoutedThroughMixer(s);
                else if (s == kClickSlot)
                    needed = engineState.clickOn != 0;
                else
                    needed = isMixerActive();
            } else {
                needed = true;  // one output device runs so that the master clock advances
            }
            if (!needed && sl.running) {
                stopSlot(s);
            } else if (needed && !sl.running) {
                // A failure does not end the loop. Without an input, a deck 0 that cannot start
                // leaves deckRunning false, so deck 1 is tried next.
                if (startSlot(s) != 0) result = -1;
            }
            // running is read again here because startSlot may just have set it; a failed start
            // leaves it at 0.
            if (needed && sl.running && s < kDeckCount) deckRunning = true;
        }
        // startPending asks for one pass only. It is cleared for every deck, whether or not its
        // slot started, and from then on producing keeps the slot needed.
        if (engineState.decks)
            for (int d = 0; d < kDeckCount; d++) engineState.decks[d].startPending = 0;
        for (AudioStream* st = engineState.devices; st; st = st->next)
            if (st->alive && !st->isInput) anyOutput = true;
    }
    // The alert comes after the block above, when this function has given up audioConfigLock. The
    // exchange stands last so that a call without showAlert does not use up the one alert.
    if (result == -1 && showAlert && !channelsAlertSaid.exchange(true)) {
        sayWhyNoChannels(anyOutput);
        doAlert("One or more chosen audio channels couldn't be initialized.",
                "Try re-initializing your audio hardware, or go to the Audio Settings window to choose "
                "another device.");
    }
    return result;
}

int startSlot(int slot) {
    std::lock_guard config(audioConfigLock);
    AudioHardware& hw = audioHardware();
    AudioSlot& sl = audioSlots[slot];
    AudioStream* st = sl.stream;
    // A slot without a stream gets the widest one of its direction, from channel 0, and assignSlot
    // then stores that stream's name in it too.
    if (!st) {
        st = widestStream(slot == kInputSlot ? 1 : 0);
        if (!st || slotWidth(sl.mode) > st->numChannels) return -1;
        if (assignSlot(slot, st, sl.mode, 0) != 0) return -1;
    }
    AudioDeviceID dev = st->deviceID;

    // A device is started once, however many slots use it. If another running slot is on it
    // already, the hardware calls are skipped and only this slot's flag is set.
    bool shared = false;
    for (int s = 0; s < kSlotCount; s++)
        if (s != slot && audioSlots[s].running && slotUsesDevice(s, dev)) shared = true;

    bool running = shared;
    if (!shared) {
        int32_t alive = 1;
        if (hw.isDeviceAlive(dev, alive) != 0) alive = 1;
        st->alive = alive;
        // The format is set before the callback is attached, and the callback is attached before
        // the device starts. If the start fails, the callback is taken off again, so nothing stays
        // registered for a device that does not run.
        if (alive && configureStream(st, 0) == 0 && hw.addIOProc(dev, audioCallback, &engineState) == 0) {
            if (hw.startDevice(dev) == 0)
                running = true;
            else
                hw.removeIOProc(dev);
        }
    }

    if (!running) {
        std::fprintf(stderr, "smac: device %d no longer active\n", dev);
        // The failure concerns the whole device: all its streams are marked dead, so widestStream
        // passes over them, and every slot that used it loses its stream.
        for (AudioStream* s = engineState.devices; s; s = s->next)
            if (s->deviceID == dev) s->alive = 0;
        for (int s = 0; s < kSlotCount; s++) {
            if (!slotUsesDevice(s, dev)) continue;
            if (s < kDeckCount) deckDeviceLost(s);
            std::lock_guard io(engineState.ioLock);
            audioSlots[s].stream = nullptr;
            audioSlots[s].running = 0;
        }
        // The retry picks another input, since the stream is cleared and the mode kept. It comes
        // to an end because each failure marks a further device dead, and with no alive input left
        // startSlot returns -1.
        if (slot == kInputSlot) return startSlot(kInputSlot);  // the failed input is no longer alive
        // An output slot is not moved to another device by itself; it becomes unassigned.
        std::lock_guard io(engineState.ioLock);
        sl.stream = nullptr;
        sl.mode = kSlotUnassigned;
        return -1;
    }
    sl.running = 1;
    engineState.masterDevice = dev;  // the device started last drives the clock
    return 0;
}

void stopSlot(int slot) {
    std::lock_guard config(audioConfigLock);
    AudioSlot& sl = audioSlots[slot];
    AudioStream* st = sl.stream;
    if (!st || !sl.running) return;
    AudioDeviceID dev = st->deviceID;
    bool shared = false;
    for (int s = 0; s < kSlotCount; s++)
        if (s != slot && audioSlots[s].running && slotUsesDevice(s, dev)) shared = true;
    // The device stops only with its last running slot. The slot keeps its stream pointer, so
    // startSlot can start it again on the same stream.
    if (!shared) {
        // The clock goes to another running device before this one stops, because only the
        // master's callback advances it. With no other device running, masterDevice becomes 0.
        if (engineState.masterDevice == dev) {
            AudioDeviceID next = 0;
            for (int s = 0; s < kSlotCount && !next; s++) {
                AudioStream* o = audioSlots[s].stream;
                if (s != slot && audioSlots[s].running && o && o->deviceID != dev) next = o->deviceID;
            }
            engineState.masterDevice = next;
        }
        audioHardware().stopDevice(dev);
        audioHardware().removeIOProc(dev);
    }
    sl.running = 0;
}

void stopAllSlots() {
    std::lock_guard config(audioConfigLock);
    // One by one is enough for shared devices: if slots 0 and 1 are on the same device, stopping 0
    // only clears its flag, and stopping 1 stops the device.
    for (int s = 0; s < kSlotCount; s++) stopSlot(s);
}

void deckDeviceLost(int deck) {
    // Only a playing deck has an end action to run. On the main cooperative thread it runs at
    // once; elsewhere the deck is flagged first and the command posted after, so the flag is
    // already set when the command is handled.
    if (!deckIsPlaying(deck)) return;
    if (onMainThread()) {
        runEndAction(deck);
    } else {
        engineState.decks[deck].endActionPending = 1;
        postCommand(fourCC("xstp"));
    }
}

void audioDevicesChanged() {
    {
        std::lock_guard config(audioConfigLock);
        // Merges the fresh list into the old one instead of replacing it, because slots hold
        // pointers to the old nodes.
        AudioStream* fresh = getMacAudioInfo();
        AudioStream* tail = nullptr;
        for (AudioStream* old = engineState.devices; old; old = old->next) {
            tail = old;
            AudioStream* match = nullptr;
            for (AudioStream* f = fresh; f && !match; f = f->next) {
                if (f->streamID == -1) continue;
                // Matches by IDs, or by name, direction and index. The second way recognizes a
                // device that was unplugged and came back with new IDs, so its old node is revived
                // instead of doubled.
                if ((f->streamID == old->streamID && f->deviceID == old->deviceID) ||
                    (std::strcmp(f->name, old->name) == 0 && f->isInput == old->isInput &&
                     f->streamIndex == old->streamIndex))
                    match = f;
            }
            if (match && match->alive) {
                std::lock_guard io(engineState.ioLock);
                old->deviceID = match->deviceID.load();
                old->streamID = match->streamID.load();
                old->streamIndex = match->streamIndex.load();
                old->alive = 1;
                // The mark keeps a second old node from claiming the same entry, and tells the
                // last loop to delete it.
                match->streamID = -1;  // consumed
                continue;
            }
            // The order matters: stopSlot needs the stream pointer to find the device, so the
            // pointer is cleared only afterwards.
            for (int s = 0; s < kSlotCount; s++) {
                if (audioSlots[s].stream.load() != old) continue;
                if (s < kDeckCount) deckDeviceLost(s);
                stopSlot(s);
                std::lock_guard io(engineState.ioLock);
                audioSlots[s].stream = nullptr;
                audioSlots[s].mode = kSlotUnassigned;
            }
            // The node stays in the list, marked dead, so that a later change can match it and
            // bring it back.
            old->alive = 0;
        }
        // New streams join the list; consumed ones are done with.
        while (fresh) {
            // next is saved and the link cut before the node joins the list; otherwise the list
            // would run on into entries not yet sorted into new and consumed.
            AudioStream* next = fresh->next;
            fresh->next = nullptr;
            if (fresh->streamID == -1) {
                delete fresh;
            } else {
                std::lock_guard io(engineState.ioLock);
                if (tail)
                    tail->next = fresh;
                else
                    engineState.devices = fresh;
                tail = fresh;
            }
            fresh = next;
        }
    }
    channelsAlertSaid = false;
    // No slot is started here. The command is posted after the lock is given up.
    postCommand(fourCC("aslc"));
}

void shutdownAudio() {
    std::lock_guard config(audioConfigLock);
    // The listener goes first, so that no new report of a device change sets to work on the slots
    // while they are being stopped.
    if (listenerInstalled.exchange(false)) audioHardware().setDeviceListListener(nullptr, nullptr);
    for (int s = 0; s < kSlotCount; s++) stopSlot(s);
}

// ---------------------------------------------------------------------------------------------
// State block

void loadAudioState(ByteReader& file, int32_t version) {
    std::lock_guard config(audioConfigLock);
    {
        // Clears the slots without stopping any device, so they should be stopped beforehand.
        // Streams stay null until initMacAudio finds them by name.
        std::lock_guard io(engineState.ioLock);
        for (auto& s : audioSlots) {
            s.stream = nullptr;
            std::memset(s.name, 0, sizeof s.name);
            s.mode = 0;
            s.channel = 0;
            s.running = 0;
        }
    }
    // State blocks up to version 18 hold seven slots. For those, the second mixer slot is set to
    // unassigned below.
    int count = version <= 18 ? 7 : 8;
    for (int i = 0; i < count; i++) {
        AudioSlot& s = audioSlots[i];
        char name[kAudioNameBytes];
        int32_t mode = 0, channel = 0;
        if (!file.bytes(name, sizeof name)) reportFatalError(-1, "loadAudioState", kSource, __LINE__);
        if (!file.be32(mode)) reportFatalError(-1, "loadAudioState", kSource, __LINE__);
        if (!file.be32(channel)) reportFatalError(-1, "loadAudioState", kSource, __LINE__);
        // The name field has a fixed size and may come from the file without a terminator.
        name[kAudioNameBytes - 1] = 0;
        std::memcpy(s.name, name, sizeof name);
        s.mode = mode;
        s.channel = channel;
    }
    if (count == 7) audioSlots[kMixerSlotB].mode = kSlotUnassigned;
}

void saveAudioState(ByteWriter& file) {
    // Writes name, mode and channel in the order loadAudioState reads them. Stream and running
    // state are left out, since they hold only for this process.
    std::lock_guard config(audioConfigLock);
    for (auto& s : audioSlots) {
        char name[kAudioNameBytes];
        std::memcpy(name, s.name, sizeof name);
        name[kAudioNameBytes - 1] = 0;
        file.bytes(name, sizeof name);
        file.be32(s.mode);
        file.be32(s.channel);
    }
}

// ---------------------------------------------------------------------------------------------
// Queries

AudioStream* defaultStreamFor(int32_t isInput) {
    std::lock_guard config(audioConfigLock);
    // The pointer stays valid after the lock is released, until freeAudioStreams: a change of
    // devices marks old nodes dead but does not delete them.
    return widestStream(isInput);
}

// Looks at the mode alone, so a slot whose stream was not found can still count as assigned.
bool slotAssigned(int slot) { return audioSlots[slot].mode != kSlotUnassigned; }

bool anyDeckSlotAssigned() {
    for (int s = 0; s < kDeckCount; s++)
        if (slotAssigned(s)) return true;
    return false;
}

bool anyInputAlive() {
    std::lock_guard config(audioConfigLock);
    for (AudioStream* s = engineState.devices; s; s = s->next)
        if (s->isInput && s->alive && s->streamID != -1) return true;
    return false;
}

bool anySlotRunning() {
    for (auto& s : audioSlots)
        if (s.running) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The device callback

int audioCallback(AudioDeviceID device, int64_t now, const AudioBufferList* inputData, int64_t,
                  AudioBufferList* outputData, int64_t outputTime, void* engine) {
    // Taken before the lock, so the timings below include the wait for ioLock.
    const int64_t entered = audioHostTimeNs();
    // Each started device calls this with its own ID. The slots of other devices are passed over,
    // and only the master's call moves the clock.
    EngineState& e = *static_cast<EngineState*>(engine);
    std::unique_lock io(e.ioLock);
    // Everything the engine thread wrote into the ring before its last publication is visible.
    ringPublishCount.load(std::memory_order_acquire);
    const int64_t t = outputTime;

    // Tap keys: Return, else the quote key. A bounce within 0.1 s of an unconsumed tap cancels it.
    int16_t key = uiKeyIsDown(kKeyReturn) ? int16_t(kKeyReturn) : uiKeyIsDown(kKeyQuote) ? int16_t(kKeyQuote) : 0;
    // A held key counts once, since tapKeysReleased stays false until both keys are up. A tapMark
    // of 0 means no tap. With a mark at 10000, a press at 13000 is only 3000 samples later, under
    // 4411, and resets the mark to 0; a press at 20000 sets it to 20000.
    if (!key) {
        tapKeysReleased = true;
    } else if (key != e.tapKey || tapKeysReleased) {
        e.tapKey = key;
        tapKeysReleased = false;
        int32_t clock = e.lastCycleClock;
        e.tapMark = clock - e.tapMark < 4411 ? 0 : clock;
    }

    // Input slot.
    AudioSlot& in = audioSlots[kInputSlot];
    AudioStream* ins = in.stream.load();
    if (ins && ins->alive && in.mode != kSlotUnassigned && inputData && ins->deviceID == device &&
        ins->streamIndex < inputData->count) {
        ins->lastIOTime = double(t);
        // The beat detector, when auto-sync is active or the BPM pane (with its input meter) is
        // in front; then the recorder.
        if (e.syncMode != 0 || bpmPaneInFront.load(std::memory_order_relaxed))
            detectBeat(&inputData->buffers[ins->streamIndex], &in);
        recordInput(inputData->buffers[ins->streamIndex], in.channel);
    }

    // Block choice: a buffer heard more than half a block after the master's plays the next block.
    int half = e.playHalf.load(std::memory_order_acquire);
    // block and half are local copies: a late device looks one block ahead without moving the
    // shared position. From the last block of a half it goes to block 0 of the other half. With
    // 512 frames the limit is about 5.8 ms.
    int block = e.playBlock;
    const int64_t halfBlockNs = int64_t(e.blockFrames) * 1000000000 / 44100 / 2;
    if (t - lastMasterOutputTime.load() > halfBlockNs) {
        if (++block == kBlocksPerHalf) {
            block = 0;
            half ^= 1;
        }
    }

    // Asked once, so that all slots of this pass go by the same answer.
    const bool mixerActive = isMixerActive();
    if (!mixerActive) mixerIdle();
    if (outputData && e.ring[half]) {
        for (int s = 0; s < kSlotCount; s++) {
            if (s == kInputSlot) continue;
            AudioSlot& sl = audioSlots[s];
            AudioStream* st = sl.stream.load();
            int32_t mode = sl.mode;
            if (!st || !st->alive || mode == kSlotUnassigned || st->deviceID != device || !sl.running) continue;
            int32_t index = st->streamIndex;
            if (index < 0 || index >= outputData->count) continue;
            st->lastIOTime = double(t);
            AudioBuffer& buf = outputData->buffers[index];
            const int stride = buf.numChannels;
            const int channel = sl.channel;
            // Checked against the channel count of the buffer at hand, not the one stored in the
            // stream, so that no sample is written outside a frame.
            if (!buf.data || channel < 0 || channel + slotWidth(mode) > stride) continue;
            float* out = buf.data + channel;
            // The smaller of the two counts, so neither the ring block nor the device buffer is
            // overrun.
            const int frames = buf.frames < e.blockFrames ? buf.frames : e.blockFrames;
            if (s >= kMixerSlotA) {
                if (mixerActive) renderMixer(s, out, stride, block, half, mode, frames);
                continue;
            }
            // A routed deck is left to the mixer slots; adding it here too would play it twice.
            if (isRoutedThroughMixer(s)) continue;
            bool audible = s < kDeckCount ? (e.decks && e.decks[s].producing) : e.clickOn != 0;
            if (!audible) continue;
            const int16_t* left = ringLeftCell(half, s, block, 0);
            const int16_t* right = ringRightCell(half, s, block, 0);
            if (mode == kSlotMono) {
                // Half the sum of both sides, so mono is as loud as stereo: 16384 left and right
                // gives 32768 / 65536 = 0.5, the same as 16384 / 32768 below. Samples are added,
                // not stored, so slots that share a channel are mixed.
                for (int k = 0; k < frames; k++)
                    out[k * stride] += float(int32_t(left[2 * k]) + int32_t(right[2 * k])) / 65536.0f;
            } else {
                for (int k = 0; k < frames; k++) {
                    out[k * stride] += float(left[2 * k]) / 32768.0f;
                    out[k * stride + 1] += float(right[2 * k]) / 32768.0f;
                }
            }
        }
    }

    if (device == e.masterDevice) {
        // Without a usable input the beat detector still ends tapping after its pause.
        AudioStream* input = in.stream.load();
        if (!input || !input->alive || in.mode == kSlotUnassigned) detectBeat(nullptr, nullptr);
        // One block per master buffer. Were every device to do this, two devices would run the
        // clock at double speed.
        int32_t clock = e.sampleClock.load() + e.blockFrames;
        e.sampleClock = clock;
        lastMasterOutputTime = t;
        int pb = e.playBlock + 1;
        if (pb == kBlocksPerHalf) {
            pb = 0;
            // playBlock is reset before the release store of playHalf, so a thread that reads the
            // new half with acquire sees block 0 with it.
            e.playBlock = 0;
            e.playHalf.store(e.playHalf.load() ^ 1, std::memory_order_release);
        } else {
            e.playBlock = int16_t(pb);
        }
        // The first cycle has no predecessor and is skipped. The test that now is later than last
        // keeps the unsigned difference from wrapping to a huge gap.
        uint64_t last = e.lastCycleTime;
        if (last != 0 && uint64_t(now) > last && uint64_t(now) - last > e.maxCycleGapNs)
            e.maxCycleGapNs = uint64_t(now) - last;
        e.lastCycleTime = uint64_t(now);
        e.lastCycleClock = clock;
        // Counts in the upper byte and leaves the lower one alone; after 256 cycles it wraps, as
        // 0xFF00 + 0x100 becomes 0 in 16 bits.
        e.cycleCount = uint16_t(e.cycleCount + 0x100);
    }
    // The statistics are atomic and need no lock, so ioLock is released before them.
    io.unlock();
    audioCallbackRuns.fetch_add(1, std::memory_order_relaxed);
    int64_t took = audioHostTimeNs() - entered, worst = audioCallbackMaxNs.load(std::memory_order_relaxed);
    audioCallbackTotalNs.fetch_add(took, std::memory_order_relaxed);
    // Raises the maximum without a lock: a failed exchange reloads worst, and the loop ends once
    // the stored value is at least took.
    while (took > worst && !audioCallbackMaxNs.compare_exchange_weak(worst, took, std::memory_order_relaxed)) {
    }
    return 0;
}
