/*
 * Simulates audio devices in memory behind the AudioHardware interface, with no thread or clock of
 * its own. A device is added first; the client then registers a callback, starts the device, and
 * the test calls runCycle for each buffer it wants processed. Device state and the listener sit
 * behind one recursive mutex, which runCycle also holds during the callback. An unplugged device
 * keeps its record: calls that use find no longer see it, while those that use findAny still do,
 * so clean-up and later checks work.
 */
#include "platform/audio_virtual.h"

#include <cstring>

namespace {
// Errors returned by the AudioHardware methods; 0 is success. A method that returns one of these
// leaves its output parameters as they were.
constexpr int kNoSuchDevice = -50;
constexpr int kNoSuchStream = -51;
constexpr int kUnsupported = -52;
constexpr int kStartFailed = -53;
}  // namespace

VirtualAudioHardware::Device* VirtualAudioHardware::findAny(AudioDeviceID device) {
    // Call with mutex_ held. Unplugging does not erase the entry, and push_back on a deque does
    // not move existing elements, so the returned pointer stays good when devices are added later.
    for (auto& d : devices_)
        if (d.id == device) return &d;
    return nullptr;
}

VirtualAudioHardware::Device* VirtualAudioHardware::find(AudioDeviceID device) {
    Device* d = findAny(device);
    return d && d->present ? d : nullptr;
}

AudioDeviceID VirtualAudioHardware::addDevice(const VirtualAudioDevice& spec) {
    std::lock_guard lock(mutex_);
    Device d;
    d.id = nextID_++;
    d.spec = spec;
    // One slot per stream, outputs first: two output streams and one input stream give slots 0 and
    // 1 for output and slot 2 for input. 0.0 stands for a rate never set.
    d.rates.assign(spec.outputChannels.size() + spec.inputChannels.size(), 0.0);
    devices_.push_back(std::move(d));
    return devices_.back().id;
}

void VirtualAudioHardware::unplugDevice(AudioDeviceID device) {
    {
        std::lock_guard lock(mutex_);
        if (Device* d = find(device)) {
            // The record is marked instead of erased, so stopDevice and removeIOProc still succeed
            // for a client that reacts to the unplugging.
            d->present = false;
            d->running = false;
            d->spec.alive = false;
        }
    }
    // Comes after the block above has released mutex_, so the listener is not run under it and
    // other threads can use the hardware meanwhile.
    notifyDeviceListChanged();
}

void VirtualAudioHardware::setAlive(AudioDeviceID device, bool alive) {
    std::lock_guard lock(mutex_);
    if (Device* d = find(device)) d->spec.alive = alive;
}

void VirtualAudioHardware::setFailStart(AudioDeviceID device, bool fail) {
    std::lock_guard lock(mutex_);
    if (Device* d = find(device)) d->spec.failStart = fail;
}

void VirtualAudioHardware::notifyDeviceListChanged() {
    AudioDeviceListListener listener;
    void* context;
    {
        std::lock_guard lock(mutex_);
        // The function and its context are copied together under the lock, so a concurrent
        // setDeviceListListener cannot pair an old function with a new context.
        listener = listener_;
        context = listenerContext_;
    }
    if (listener) listener(context);
}

bool VirtualAudioHardware::isRunning(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    return d && d->running;
}

int32_t VirtualAudioHardware::bufferFrameSize(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    Device* d = findAny(device);
    return d ? d->frameSize : 0;
}

double VirtualAudioHardware::streamRate(AudioStreamID stream) {
    std::lock_guard lock(mutex_);
    Device* d = findAny(audioDeviceOfStream(stream));
    if (!d) return 0;
    int32_t rel = stream - audioStreamIDFor(d->id, 0, 0);
    // The id's offset from the device's first stream id is read as direction * 32 + index. Input
    // slots follow the outputs, so with two output streams input index 1 is slot 3.
    int32_t dir = rel / 32, index = rel % 32;
    size_t slot = dir == kAudioOutput ? index : d->spec.outputChannels.size() + index;
    return slot < d->rates.size() ? d->rates[slot] : 0;
}

int VirtualAudioHardware::startCount(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    Device* d = findAny(device);
    return d ? d->starts : 0;
}

bool VirtualAudioHardware::runCycle(AudioDeviceID device, int64_t outputTimeNs,
                                    std::vector<std::vector<float>>* output,
                                    const std::vector<std::vector<float>>* input, int32_t frames) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    // removeIOProc leaves `running` as it is, so a running device can be without a callback; such
    // a cycle is refused.
    if (!d || !d->running || !d->proc) return false;

    std::vector<std::vector<float>> outData(d->spec.outputChannels.size());
    std::vector<AudioBuffer> outBufs(outData.size());
    for (size_t i = 0; i < outData.size(); i++) {
        outData[i].assign(size_t(frames) * d->spec.outputChannels[i], 0.0f);
        // The buffer points into outData[i], which must not be resized again before the callback
        // has run.
        outBufs[i] = {d->spec.outputChannels[i], frames, outData[i].data()};
    }
    std::vector<std::vector<float>> inData(d->spec.inputChannels.size());
    std::vector<AudioBuffer> inBufs(inData.size());
    for (size_t i = 0; i < inData.size(); i++) {
        size_t n = size_t(frames) * d->spec.inputChannels[i];
        // Input is taken if its size matches exactly: 512 frames of a 2-channel stream need 1024
        // floats. A missing or differently sized vector becomes silence.
        if (input && i < input->size() && (*input)[i].size() == n)
            inData[i] = (*input)[i];
        else
            inData[i].assign(n, 0.0f);
        inBufs[i] = {d->spec.inputChannels[i], frames, inData[i].data()};
    }
    AudioBufferList outList{int32_t(outBufs.size()), outBufs.data()};
    AudioBufferList inList{int32_t(inBufs.size()), inBufs.data()};
    // Input is stamped two buffers before the output time, at 44100 frames a second: 512 frames
    // give 1024 * 1000000000 / 44100 = 23219954 ns. The int64_t factor comes first so that the
    // product does not overflow 32 bits.
    int64_t inputTimeNs = outputTimeNs - int64_t(2) * frames * 1000000000 / 44100;
    // A direction without streams is passed as a null list, not as a list of zero buffers. The
    // callback may call back into this object on the same thread because the mutex is recursive.
    d->proc(device, outputTimeNs, inBufs.empty() ? nullptr : &inList, inputTimeNs,
            outBufs.empty() ? nullptr : &outList, outputTimeNs, d->client);
    if (output) *output = std::move(outData);
    return true;
}

int VirtualAudioHardware::getDevices(std::vector<AudioDeviceID>& devices) {
    std::lock_guard lock(mutex_);
    devices.clear();
    for (auto& d : devices_)
        if (d.present) devices.push_back(d.id);
    return 0;
}

int VirtualAudioHardware::isDeviceAlive(AudioDeviceID device, int32_t& alive) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    // A failing query is reported like a missing device, which differs from success with alive set
    // to 0.
    if (!d || d->spec.aliveQueryFails) return kNoSuchDevice;
    alive = d->spec.alive ? 1 : 0;
    return 0;
}

int VirtualAudioHardware::getDeviceName(AudioDeviceID device, char* name, size_t size) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    if (!d || d->spec.name.empty() || size == 0) return kNoSuchDevice;
    // strncpy adds no terminator when the name fills the space, hence the next line: a size of 8
    // keeps at most 7 bytes. Size 0 was refused above, so size - 1 cannot wrap.
    std::strncpy(name, d->spec.name.c_str(), size - 1);
    name[size - 1] = 0;
    return 0;
}

int VirtualAudioHardware::getStreamConfiguration(AudioDeviceID device, int32_t direction,
                                                 std::vector<int32_t>& channelsPerBuffer) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    if (!d) return kNoSuchDevice;
    channelsPerBuffer = direction == kAudioOutput ? d->spec.outputChannels : d->spec.inputChannels;
    return 0;
}

int VirtualAudioHardware::getIndexedStreamID(AudioDeviceID device, int32_t direction,
                                             int32_t index, AudioStreamID& stream) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    if (!d) return kNoSuchDevice;
    const auto& ch = direction == kAudioOutput ? d->spec.outputChannels : d->spec.inputChannels;
    if (index < 0 || size_t(index) >= ch.size()) return kNoSuchStream;
    stream = audioStreamIDFor(device, direction, index);
    return 0;
}

int VirtualAudioHardware::getBufferFrameSizeRange(AudioDeviceID device, int32_t, int32_t& minFrames,
                                                  int32_t& maxFrames) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    if (!d) return kNoSuchDevice;
    minFrames = d->spec.minFrames;
    maxFrames = d->spec.maxFrames;
    return 0;
}

int VirtualAudioHardware::isFormatSupported(AudioStreamID stream, double sampleRate) {
    std::lock_guard lock(mutex_);
    Device* d = find(audioDeviceOfStream(stream));
    if (!d) return kNoSuchStream;
    return d->spec.supports44100 && sampleRate == 44100.0 ? 0 : kUnsupported;
}

int VirtualAudioHardware::setBufferFrameSize(AudioDeviceID device, int32_t frames) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    if (!d) return kNoSuchDevice;
    // Both limits are allowed values. A refused size leaves the previous one in force.
    if (frames < d->spec.minFrames || frames > d->spec.maxFrames) return kUnsupported;
    d->frameSize = frames;
    return 0;
}

int VirtualAudioHardware::setStreamFormat(AudioStreamID stream, double sampleRate) {
    std::lock_guard lock(mutex_);
    Device* d = find(audioDeviceOfStream(stream));
    if (!d) return kNoSuchStream;
    if (!d->spec.supports44100 || sampleRate != 44100.0) return kUnsupported;
    int32_t rel = stream - audioStreamIDFor(d->id, 0, 0);
    int32_t dir = rel / 32, index = rel % 32;
    size_t slot = dir == kAudioOutput ? index : d->spec.outputChannels.size() + index;
    if (slot >= d->rates.size()) return kNoSuchStream;
    d->rates[slot] = sampleRate;
    return 0;
}

int VirtualAudioHardware::addIOProc(AudioDeviceID device, AudioIOProc proc, void* client) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    if (!d) return kNoSuchDevice;
    // There is one callback per device, so a second call replaces the first.
    d->proc = proc;
    d->client = client;
    return 0;
}

int VirtualAudioHardware::removeIOProc(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    Device* d = findAny(device);
    if (!d) return kNoSuchDevice;
    // Taking mutex_ waits for a cycle running on another thread, so after the return that callback
    // is over and its client can be destroyed.
    d->proc = nullptr;
    d->client = nullptr;
    return 0;
}

int VirtualAudioHardware::startDevice(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    Device* d = find(device);
    if (!d) return kNoSuchDevice;
    if (d->spec.failStart || !d->proc) return kStartFailed;
    d->running = true;
    // Counts successful calls, including one for a device that is already running.
    d->starts++;
    return 0;
}

int VirtualAudioHardware::stopDevice(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    Device* d = findAny(device);
    if (!d) return kNoSuchDevice;
    d->running = false;
    return 0;
}

int VirtualAudioHardware::setDeviceListListener(AudioDeviceListListener listener, void* context) {
    std::lock_guard lock(mutex_);
    listener_ = listener;
    listenerContext_ = context;
    return 0;
}

int VirtualAudioHardware::getDefaultOutputDevice(AudioDeviceID& device) {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_)
        if (d.present && !d.spec.outputChannels.empty()) {
            device = d.id;
            return 0;
        }
    return kNoSuchDevice;
}
