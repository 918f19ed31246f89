#pragma once
// A virtual audio backend for tests: the test describes the devices (names, channels per
// stream, aliveness, buffer-size range, 44100 support, whether starting fails) and drives each
// running device's callback itself with explicit host times.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio.h"

struct VirtualAudioDevice {
    std::string name{};                     // empty: a device without a name
    std::vector<int32_t> outputChannels{};  // channels of each output stream
    std::vector<int32_t> inputChannels{};   // channels of each input stream
    bool alive = true;
    int32_t minFrames = 14;
    int32_t maxFrames = 4096;
    bool supports44100 = true;
    bool failStart = false;  // startDevice reports an error
    bool aliveQueryFails = false;
};

class VirtualAudioHardware : public AudioHardware {
public:
    // Adds a device (not yet announced: call notifyDeviceListChanged for a hot-plug).
    AudioDeviceID addDevice(const VirtualAudioDevice& device);
    // Unplugs a device: it leaves the list, its callback stops; the listener is told.
    void unplugDevice(AudioDeviceID device);
    void setAlive(AudioDeviceID device, bool alive);
    void setFailStart(AudioDeviceID device, bool fail);
    void notifyDeviceListChanged();

    bool isRunning(AudioDeviceID device);
    int32_t bufferFrameSize(AudioDeviceID device);  // last value set, 0 = never set
    double streamRate(AudioStreamID stream);        // last value set, 0 = never set
    int startCount(AudioDeviceID device);

    // Runs one callback of a running device: output streams get zeroed buffers of `frames`
    // frames; input streams get `input` (one vector per input stream, frames × channels; zeros
    // when absent). Returns false when the device is not running. `output` receives the
    // buffers after the callback.
    bool runCycle(AudioDeviceID device, int64_t outputTimeNs,
                  std::vector<std::vector<float>>* output = nullptr,
                  const std::vector<std::vector<float>>* input = nullptr, int32_t frames = 512);

    // AudioHardware
    int getDevices(std::vector<AudioDeviceID>& devices) override;
    int isDeviceAlive(AudioDeviceID device, int32_t& alive) override;
    int getDeviceName(AudioDeviceID device, char* name, size_t size) override;
    int getStreamConfiguration(AudioDeviceID device, int32_t direction,
                               std::vector<int32_t>& channelsPerBuffer) override;
    int getIndexedStreamID(AudioDeviceID device, int32_t direction, int32_t index,
                           AudioStreamID& stream) override;
    int getBufferFrameSizeRange(AudioDeviceID device, int32_t direction, int32_t& minFrames,
                                int32_t& maxFrames) override;
    int isFormatSupported(AudioStreamID stream, double sampleRate) override;
    int setBufferFrameSize(AudioDeviceID device, int32_t frames) override;
    int setStreamFormat(AudioStreamID stream, double sampleRate) override;
    int addIOProc(AudioDeviceID device, AudioIOProc proc, void* client) override;
    int removeIOProc(AudioDeviceID device) override;
    int startDevice(AudioDeviceID device) override;
    int stopDevice(AudioDeviceID device) override;
    int setDeviceListListener(AudioDeviceListListener listener, void* context) override;
    // The first present device with an output stream.
    int getDefaultOutputDevice(AudioDeviceID& device) override;

private:
    struct Device {
        AudioDeviceID id;
        VirtualAudioDevice spec;
        bool present = true;
        bool running = false;
        int starts = 0;
        int32_t frameSize = 0;
        std::vector<double> rates;  // per stream id slot: outputs then inputs
        AudioIOProc proc = nullptr;
        void* client = nullptr;
    };
    Device* find(AudioDeviceID device);  // present devices only
    Device* findAny(AudioDeviceID device);

    std::recursive_mutex mutex_;  // held for each callback run, so stopDevice waits for it
    std::deque<Device> devices_;
    AudioDeviceID nextID_ = 1;
    AudioDeviceListListener listener_ = nullptr;
    void* listenerContext_ = nullptr;
};
