#pragma once
// Audio hardware layer: a list of devices, each with an output stream and an input stream when
// it has channels in that direction; per-device buffer callbacks stamped with host time
// (CLOCK_MONOTONIC, ns); start and stop; a listener for changes of the device list.
//
// Two backends implement it: PortAudio (the real one, installed by default) and a virtual one
// whose devices and callbacks are driven by tests (platform/audio_virtual.h).
//
// Every operation returns a status: 0 success, anything else an error (callers pass it to
// reportFatalError or treat it as the failure of that device).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using AudioDeviceID = int32_t;  // > 0, stable for as long as the process sees the device
using AudioStreamID = int32_t;  // > 0, stable with its device

enum AudioDirection : int32_t { kAudioOutput = 0, kAudioInput = 1 };

// Stream ids are derived from the device id, so that a stream can be traced to its device.
inline AudioStreamID audioStreamIDFor(AudioDeviceID device, int32_t direction, int32_t index) {
    return device * 64 + direction * 32 + index + 1;
}
inline AudioDeviceID audioDeviceOfStream(AudioStreamID stream) { return (stream - 1) / 64; }

// One stream's buffer for one callback: frames × numChannels floats, interleaved.
struct AudioBuffer {
    int32_t numChannels;
    int32_t frames;
    float* data;
};
struct AudioBufferList {
    int32_t count;
    AudioBuffer* buffers;
};

// Runs on the device's real-time thread once per buffer. input may be null (no input stream);
// output buffers arrive zeroed. nowNs is the host time of the call, the other two the host times
// at which the input was captured and the output will be heard. The result is ignored.
using AudioIOProc = int (*)(AudioDeviceID device, int64_t nowNs, const AudioBufferList* input,
                            int64_t inputTimeNs, AudioBufferList* output, int64_t outputTimeNs,
                            void* client);

// Called (on a thread of the layer's own, never the real-time one) after the device list or a
// device's aliveness changed.
using AudioDeviceListListener = void (*)(void* context);

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual int getDevices(std::vector<AudioDeviceID>& devices) = 0;
    virtual int isDeviceAlive(AudioDeviceID device, int32_t& alive) = 0;
    // NUL-terminated into name[size]; an error for a device without a name.
    virtual int getDeviceName(AudioDeviceID device, char* name, size_t size) = 0;
    // Channels of each buffer (stream) of the direction; empty when it has none.
    virtual int getStreamConfiguration(AudioDeviceID device, int32_t direction,
                                       std::vector<int32_t>& channelsPerBuffer) = 0;
    virtual int getIndexedStreamID(AudioDeviceID device, int32_t direction, int32_t index,
                                   AudioStreamID& stream) = 0;
    virtual int getBufferFrameSizeRange(AudioDeviceID device, int32_t direction, int32_t& minFrames,
                                        int32_t& maxFrames) = 0;
    // 0 when the stream can run at sampleRate with 32-bit float samples.
    virtual int isFormatSupported(AudioStreamID stream, double sampleRate) = 0;
    virtual int setBufferFrameSize(AudioDeviceID device, int32_t frames) = 0;
    virtual int setStreamFormat(AudioStreamID stream, double sampleRate) = 0;

    // One callback per device.
    virtual int addIOProc(AudioDeviceID device, AudioIOProc proc, void* client) = 0;
    virtual int removeIOProc(AudioDeviceID device) = 0;
    // stopDevice returns after the last callback of the device has finished.
    virtual int startDevice(AudioDeviceID device) = 0;
    virtual int stopDevice(AudioDeviceID device) = 0;

    // The system's default output device (what a user means by "the speakers").
    virtual int getDefaultOutputDevice(AudioDeviceID& device) = 0;

    // One listener; a null listener removes it.
    virtual int setDeviceListListener(AudioDeviceListListener listener, void* context) = 0;

    // Why there is no output device, in a few words for a diagnostic line ("no sound card
    // and no JACK server running"); empty when the backend cannot tell.
    virtual std::string noDeviceReason() { return {}; }
};

// The installed backend: the PortAudio one unless a test installed another.
AudioHardware& audioHardware();
// Installs a backend (not owned); null returns to the PortAudio one.
void setAudioHardware(AudioHardware* hardware);

// The host clock the time stamps are given in.
int64_t audioHostTimeNs();
