/*
 * Drives sound devices through PortAudio and keeps a device table whose entries and ids outlive
 * PortAudio restarts. The first call that needs the table initialises PortAudio and enumerates.
 * After that a device gets a callback, is started, and its stream calls that callback on a
 * real-time thread until it is stopped. One mutex guards the table and the PortAudio calls, while
 * the real-time callbacks use atomics and fields that are set before the stream starts. Hardware
 * changes and dying streams reach the monitor, which leads to a new enumeration or a pending one,
 * and then to the listener.
 */
#include "platform/audio_portaudio.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/udev_monitor.h"

int64_t audioHostTimeNs() { return int64_t(hostTimeNanos()); }

namespace {

// Errors of this layer's own. PortAudio's codes begin at -10000, so the two kinds stay distinct
// when startDevice returns either of them.
constexpr int kNoSuchDevice = -50;
constexpr int kNoSuchStream = -51;
constexpr int kUnsupported = -52;
// No interface we drive has more channels than this.
constexpr int kMaxChannels = 32;

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// JACK's own messages. Looking for a JACK server that does not run prints half a dozen lines
// ("Cannot connect to server socket ...", "jack server is not running ..."), and a running one
// reports what it does; neither is news for the user. Errors outside the search still show.
std::atomic<bool> probingJack{false};
// The flag is atomic because JACK may report an error from a thread of its own while another
// thread starts or ends a probe.
void jackError(const char* message) {
    if (!probingJack.load()) std::fprintf(stderr, "JACK: %s\n", message);
}
void jackInfo(const char*) {}

// While PortAudio looks at the host's audio systems, ALSA's and JACK's reports of what is not
// there stay quiet.
class QuietProbe {
public:
    // The JACK functions are process-wide and stay installed, so they are set once and the flag
    // decides what gets through. The ALSA handler is swapped for each probe instead.
    QuietProbe() {
        static std::once_flag once;
        std::call_once(once, [] {
            jack_set_error_function(jackError);
            jack_set_info_function(jackInfo);
        });
        probingJack = true;
        snd_lib_error_set_handler(quietAlsa);
    }
    // A null handler gives ALSA its default reporting back, so errors outside a probe reach
    // standard error again.
    ~QuietProbe() {
        snd_lib_error_set_handler(nullptr);
        probingJack = false;
    }
};

// Starting from -1, snd_card_next moves to the next card number and sets -1 after the last.
// Numbers can have gaps: with cards 0 and 2 the loop sees 0, 2, -1 and returns 2.
int soundCardCount() {
    int cards = 0;
    for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) ++cards;
    return cards;
}

// The ALSA card number in a PortAudio ALSA device name such as "HDA Intel: ALC (hw:1,0)";
// -1 when the name carries none.
int alsaCardOf(const std::string& name) {
    // For "(hw:1,0)" the text after the four characters "(hw:" is "1,0", and atoi stops at the
    // comma, giving card 1. The last match is taken because the hardware part ends the name.
    auto p = name.rfind("(hw:");
    if (p == std::string::npos) return -1;
    return std::atoi(name.c_str() + p + 4);
}

// A negative number means the device is not tied to a card, such as a JACK device or an ALSA
// plug-in, so there is nothing that could vanish and it counts as present.
bool alsaCardPresent(int card) {
    if (card < 0) return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/asound/card%d", card);
    struct stat st;
    return stat(path, &st) == 0;
}

// Table entries are marked absent when their device goes away but are not removed, so an id keeps
// its meaning and a Dev keeps its address for the life of the object.
class PortAudioHardware : public AudioHardware {
public:
    // The monitor stops first, and before the lock is taken, because onSoundChange locks the same
    // mutex and uses the table. Streams must be closed before PortAudio is terminated.
    ~PortAudioHardware() override {
        monitor_.stop();
        std::lock_guard lock(mutex_);
        for (auto& d : devices_) closeStream(*d);
        if (initialised_) terminate();
    }

    // When PortAudio cannot start, this still succeeds and the list is empty. noDeviceReason then
    // tells why.
    int getDevices(std::vector<AudioDeviceID>& out) override {
        std::lock_guard lock(mutex_);
        ensureInitialised();
        out.clear();
        for (auto& d : devices_)
            if (d->present) out.push_back(d->id);
        return 0;
    }

    int isDeviceAlive(AudioDeviceID id, int32_t& alive) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(id);
        if (!d) return kNoSuchDevice;
        // Three signs count: the last enumeration found the device, its stream did not end by
        // itself, and its card still exists. The card is looked up at each call, so a pulled card
        // shows even while running streams hold back the enumeration.
        alive = d->present && !d->died && alsaCardPresent(d->alsaCard) ? 1 : 0;
        return 0;
    }

    int getDeviceName(AudioDeviceID id, char* name, size_t size) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(id);
        if (!d || d->name.empty() || size == 0) return kNoSuchDevice;
        std::snprintf(name, size, "%s", d->name.c_str());
        return 0;
    }

    int getStreamConfiguration(AudioDeviceID id, int32_t direction,
                               std::vector<int32_t>& channels) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(id);
        if (!d) return kNoSuchDevice;
        channels.clear();
        // All channels of a direction travel in one interleaved buffer, so the result has at most
        // one entry: a device with 8 outputs gives {8}, not four pairs.
        int n = direction == kAudioOutput ? d->outChannels : d->inChannels;
        if (n > 0) channels.push_back(n);
        return 0;
    }

    int getIndexedStreamID(AudioDeviceID id, int32_t direction, int32_t index,
                           AudioStreamID& stream) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(id);
        if (!d) return kNoSuchDevice;
        int n = direction == kAudioOutput ? d->outChannels : d->inChannels;
        // Each direction has one stream at most, so 0 is the only valid index.
        if (index != 0 || n <= 0) return kNoSuchStream;
        stream = audioStreamIDFor(id, direction, 0);
        return 0;
    }

    int getBufferFrameSizeRange(AudioDeviceID id, int32_t, int32_t& minFrames,
                                int32_t& maxFrames) override {
        std::lock_guard lock(mutex_);
        if (!find(id)) return kNoSuchDevice;
        // PortAudio adapts any host buffer size to the one asked for.
        minFrames = 16;
        maxFrames = 8192;
        return 0;
    }

    int isFormatSupported(AudioStreamID stream, double rate) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(audioDeviceOfStream(stream));
        if (!d) return kNoSuchStream;
        // Undoes audioStreamIDFor. The input stream of device 3 is 3 * 64 + 32 + 0 + 1 = 225; 224
        // / 64 gives device 3 again and 224 % 64 = 32 marks input. Its output stream is 193, with
        // remainder 0.
        bool input = (stream - 1) % 64 >= 32;
        // The answers were worked out by enumerate for 44100 Hz alone, so other rates are refused
        // without asking PortAudio.
        if (rate != 44100.0) return kUnsupported;
        return (input ? d->in44100 : d->out44100) ? 0 : kUnsupported;
    }

    int setBufferFrameSize(AudioDeviceID id, int32_t frames) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(id);
        if (!d) return kNoSuchDevice;
        // Asking for the size already in use succeeds, so a caller may repeat its set-up on a
        // running device.
        if (d->stream && frames != d->frames) return kUnsupported;  // fixed while running
        d->frames = frames;
        return 0;
    }

    int setStreamFormat(AudioStreamID stream, double rate) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(audioDeviceOfStream(stream));
        if (!d) return kNoSuchStream;
        // The rate belongs to the device, so its input and output streams share it. It takes
        // effect when the stream is next opened.
        if (d->stream && rate != d->rate) return kUnsupported;
        d->rate = rate;
        return 0;
    }

    int addIOProc(AudioDeviceID id, AudioIOProc proc, void* client) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(id);
        if (!d) return kNoSuchDevice;
        // Must come before startDevice, which refuses a device without a callback. A second call
        // replaces the first pair.
        d->proc.store(proc);
        d->client.store(client);
        return 0;
    }

    int removeIOProc(AudioDeviceID id) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(id);
        if (!d) return kNoSuchDevice;
        if (d->stream) return kUnsupported;  // stop the device first
        d->proc.store(nullptr);
        d->client.store(nullptr);
        return 0;
    }

    int startDevice(AudioDeviceID id) override {
        std::lock_guard lock(mutex_);
        Dev* d = find(id);
        if (!d || !d->present) return kNoSuchDevice;
        // Starting a running device succeeds and changes nothing. A stream that died also still
        // counts as open here, so stopDevice has to close it before the device can start again.
        if (d->stream) return 0;
        if (!d->proc.load()) return kUnsupported;
        int err = openStream(*d, d->inChannels, d->outChannels);
        // The fallback applies just to devices with both directions, since for the others the
        // first attempt was already one-way. openStream records the channels really opened, and
        // the callback then passes null for the direction left out.
        if (err != paNoError && d->inChannels > 0 && d->outChannels > 0) {
            // Some host APIs refuse full duplex on a device; output matters more than input.
            err = openStream(*d, 0, d->outChannels);
            if (err != paNoError) err = openStream(*d, d->inChannels, 0);
        }
        if (err != paNoError) return err;
        // Both flags are reset before the stream starts, because paFinished may run on another
        // thread as soon as it has started and would read values left from the previous run.
        d->stopping = false;
        d->died = false;
        err = Pa_StartStream(d->stream);
        if (err != paNoError) closeStream(*d);
        return err;
    }

    int stopDevice(AudioDeviceID id) override {
        bool rescan = false;
        {
            std::lock_guard lock(mutex_);
            Dev* d = find(id);
            if (!d) return kNoSuchDevice;
            // The mutex is held while PortAudio waits for the callback in progress, so an
            // AudioIOProc must not call this class: it would wait for the mutex while this thread
            // waits for it.
            closeStream(*d);
            // A change that arrived during playback could not be enumerated then. Closing the last
            // open stream makes it possible, and the kick, sent after the lock is released, starts
            // it.
            rescan = rescanPending_ && openStreams() == 0;
        }
        if (rescan) monitor_.kick();
        return 0;
    }

    int setDeviceListListener(AudioDeviceListListener listener, void* context) override {
        {
            std::lock_guard lock(mutex_);
            listener_.store(listener);
            listenerContext_.store(context);
        }
        // Done outside the lock because onSoundChange takes it: a monitor that waits for a running
        // notification while stopping would otherwise deadlock.
        if (listener)
            monitor_.start(&PortAudioHardware::onSoundChange, this);
        else
            monitor_.stop();
        return 0;
    }

    std::string noDeviceReason() override {
        std::lock_guard lock(mutex_);
        ensureInitialised();
        if (!initialised_) return "the audio library could not start";
        int cards = soundCardCount();
        // A negative index means PortAudio has no active JACK host API. With no cards and no JACK
        // the text reads "no sound card and no JACK server running".
        bool jack = Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0;
        std::string why = cards == 0 ? "no sound card" : "no sound card that plays at 44100 Hz";
        return why + (jack ? ", and the JACK server offers no output" : " and no JACK server running");
    }

    int getDefaultOutputDevice(AudioDeviceID& device) override {
        std::lock_guard lock(mutex_);
        ensureInitialised();
        if (!initialised_) return kNoSuchDevice;
        // PortAudio's index holds just until its next initialisation, so it is translated to the
        // lasting id through the table.
        int index = Pa_GetDefaultOutputDevice();
        for (auto& d : devices_)
            if (d->present && d->paIndex == index && index != paNoDevice) {
                device = d->id;
                return 0;
            }
        return kNoSuchDevice;
    }

private:
    // One device of the table. PortAudio gets a pointer to it as callback data, so it must not
    // move while its stream is open; the table holds it by unique_ptr so that growth of the vector
    // leaves it in place.
    struct Dev {
        AudioDeviceID id = 0;
        std::string key;   // host API name + device name + occurrence: identity across rescans
        std::string name;  // the name shown and stored in the state file
        int paIndex = -1;
        int inChannels = 0, outChannels = 0;
        double inLatency = 0, outLatency = 0;
        bool in44100 = false, out44100 = false;
        bool present = false;
        int alsaCard = -1;
        int32_t frames = 512;
        double rate = 44100.0;
        std::atomic<AudioIOProc> proc{nullptr};
        std::atomic<void*> client{nullptr};
        // Non-null from a successful open until closeStream, even when the stream has died
        // meanwhile.
        PaStream* stream = nullptr;
        // Channels of the open stream, which can be 0 for a direction the device has when duplex
        // was refused.
        int streamIn = 0, streamOut = 0;
        std::atomic<bool> stopping{false};
        std::atomic<bool> died{false};
        PortAudioHardware* owner = nullptr;
        AudioBuffer inBuf{}, outBuf{};
        AudioBufferList inList{}, outList{};
    };

    // Entry for the methods that take an id, hence the lazy initialisation here. It also finds
    // absent devices, so callers that need a present one test that themselves. The caller holds
    // the mutex.
    Dev* find(AudioDeviceID id) {
        ensureInitialised();
        for (auto& d : devices_)
            if (d->id == id) return d.get();
        return nullptr;
    }

    int openStreams() const {
        int n = 0;
        for (auto& d : devices_) n += d->stream != nullptr;
        return n;
    }

    // A failed start leaves the flag false, so the next call tries again. The quiet guard spans
    // enumerate too, whose format checks also probe devices.
    void ensureInitialised() {
        if (initialised_) return;
        // PortAudio probes every ALSA device it can name and asks for a JACK server; ALSA and
        // JACK report each one that is not there on standard error, which says nothing about
        // the devices that work.
        QuietProbe quiet;
        if (Pa_Initialize() == paNoError) {
            initialised_ = true;
            enumerate();
        }
    }

    // PortAudio's device indices and open streams end here, so the callers make sure that no
    // stream is open.
    void terminate() {
        QuietProbe quiet;
        Pa_Terminate();
        initialised_ = false;
    }

    // Rebuilds the device table from PortAudio; ids stay with their devices.
    void enumerate() {
        for (auto& d : devices_) {
            d->present = false;
            d->paIndex = -1;
        }
        int count = Pa_GetDeviceCount();
        std::vector<std::string> seen;
        for (int i = 0; i < count; i++) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info || !info->name) continue;
            const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
            std::string apiName = api && api->name ? api->name : "";
            std::string base = apiName + "\n" + info->name;
            // Two ALSA devices both named "USB Audio" get the keys "ALSA\nUSB Audio\n0" and
            // "ALSA\nUSB Audio\n1" and show as "USB Audio" and "USB Audio 2". The number follows
            // PortAudio's order.
            int occurrence = int(std::count(seen.begin(), seen.end(), base));
            seen.push_back(base);
            std::string key = base + "\n" + std::to_string(occurrence);
            Dev* d = nullptr;
            for (auto& e : devices_)
                if (e->key == key) d = e.get();
            if (!d) {
                devices_.push_back(std::make_unique<Dev>());
                d = devices_.back().get();
                // Ids count up from 1 and are not reused. A device that returns under the same key
                // finds its old entry, with its callback, buffer size and rate.
                d->id = nextID_++;
                d->key = key;
                d->owner = this;
            }
            d->name = info->name;
            if (occurrence > 0) d->name += " " + std::to_string(occurrence + 1);
            d->paIndex = i;
            d->present = true;
            d->died = false;
            d->alsaCard = apiName == "ALSA" ? alsaCardOf(info->name) : -1;
            // ALSA's plug-in devices ("default", "pulse", "pipewire" ...) hand their audio to a
            // sound server that mixes stereo; the channel counts they claim (up to 128) are
            // what their converters accept, not outputs. Cards ("hw:") report their own.
            int cap = apiName == "ALSA" && d->alsaCard < 0 ? 2 : kMaxChannels;
            // With 128 channels claimed, a plug-in device gets 2 and a card gets 32.
            d->inChannels = std::min(info->maxInputChannels, cap);
            d->outChannels = std::min(info->maxOutputChannels, cap);
            d->inLatency = info->defaultLowInputLatency;
            d->outLatency = info->defaultLowOutputLatency;
            // Each direction is tested alone with the channel count openStream will use. Whether
            // both work together shows first in startDevice. A direction without channels is not
            // asked about.
            d->in44100 = d->inChannels > 0 && supports(i, d->inChannels, true, d->inLatency);
            d->out44100 = d->outChannels > 0 && supports(i, d->outChannels, false, d->outLatency);
        }
        // Devices with the same name under two host APIs get the API's name added.
        for (auto& d : devices_) {
            if (!d->present) continue;
            for (auto& e : devices_)
                if (e != d && e->present && e->name == d->name) {
                    const PaDeviceInfo* info = Pa_GetDeviceInfo(d->paIndex);
                    const PaHostApiInfo* api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
                    if (api && api->name) d->name += std::string(" (") + api->name + ")";
                    break;
                }
        }
        rescanPending_ = false;
    }

    static bool supports(int index, int channels, bool input, double latency) {
        PaStreamParameters p{};
        p.device = index;
        p.channelCount = channels;
        p.sampleFormat = paFloat32;
        p.suggestedLatency = latency;
        return Pa_IsFormatSupported(input ? &p : nullptr, input ? nullptr : &p, 44100.0) ==
               paFormatIsSupported;
    }

    // Opens without starting. The buffer descriptions are filled in before the open because the
    // real-time callback uses them without the mutex. On failure d.stream stays null, so
    // startDevice can try another combination with the same Dev.
    int openStream(Dev& d, int in, int out) {
        PaStreamParameters ip{}, op{};
        ip.device = op.device = d.paIndex;
        ip.channelCount = in;
        op.channelCount = out;
        ip.sampleFormat = op.sampleFormat = paFloat32;
        ip.suggestedLatency = d.inLatency;
        op.suggestedLatency = d.outLatency;
        d.streamIn = in;
        d.streamOut = out;
        d.inBuf = {in, int32_t(d.frames), nullptr};
        d.outBuf = {out, int32_t(d.frames), nullptr};
        d.inList = {1, &d.inBuf};
        d.outList = {1, &d.outBuf};
        PaStream* s = nullptr;
        int err = Pa_OpenStream(&s, in > 0 ? &ip : nullptr, out > 0 ? &op : nullptr, d.rate,
                                unsigned(d.frames), paNoFlag, &PortAudioHardware::paCallback, &d);
        if (err != paNoError) return err;
        // PortAudio accepts this callback only on a stream that is not running, so it is set
        // between open and start.
        Pa_SetStreamFinishedCallback(s, &PortAudioHardware::paFinished);
        d.stream = s;
        return paNoError;
    }

    void closeStream(Dev& d) {
        if (!d.stream) return;
        // Set before the stop, because PortAudio calls paFinished for a requested stop as well,
        // and that call must not be taken for a lost device.
        d.stopping = true;
        Pa_StopStream(d.stream);  // waits for the callback in progress
        Pa_CloseStream(d.stream);
        d.stream = nullptr;
    }

    // Runs on the real-time thread and takes no lock. It silences the output, converts the time
    // stamps and passes the buffers to the device's callback; without a callback the stream goes
    // on in silence.
    static int paCallback(const void* input, void* output, unsigned long frames,
                          const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags, void* user) {
        Dev& d = *static_cast<Dev*>(user);
        int64_t now = audioHostTimeNs();
        // PortAudio does not clear the output, and the callback may write just part of it or
        // nothing. For 512 frames of 2 channels this clears 512 * 2 * 4 = 4096 bytes.
        if (output) std::memset(output, 0, frames * d.streamOut * sizeof(float));
        AudioIOProc proc = d.proc.load();
        if (!proc) return paContinue;
        // PortAudio's stamps are on its own stream clock; only their distance from the current
        // time is carried over to the host clock.
        int64_t outTime = now, inTime = now;
        if (time && time->currentTime > 0) {
            double ahead = time->outputBufferDacTime - time->currentTime;
            double behind = time->currentTime - time->inputBufferAdcTime;
            // An output heard 0.01 s from now is stamped now + 10,000,000 ns. Some host APIs give
            // zero or unrelated stamps, so a distance that is negative or a second or more is
            // dropped and the stamp stays at now.
            if (time->outputBufferDacTime > 0 && ahead >= 0 && ahead < 1) outTime = now + int64_t(ahead * 1e9);
            if (time->inputBufferAdcTime > 0 && behind >= 0 && behind < 1) inTime = now - int64_t(behind * 1e9);
        }
        d.inBuf.frames = d.outBuf.frames = int32_t(frames);
        // AudioBuffer has one pointer type for both directions, so the const is cast away. The
        // input remains PortAudio's memory and is to be read only.
        d.inBuf.data = static_cast<float*>(const_cast<void*>(input));
        d.outBuf.data = static_cast<float*>(output);
        proc(d.id, now, input && d.streamIn > 0 ? &d.inList : nullptr, inTime,
             output && d.streamOut > 0 ? &d.outList : nullptr, outTime, d.client.load());
        return paContinue;
    }

    // A stream that ends without being stopped lost its device (a card pulled, the server gone).
    static void paFinished(void* user) {
        Dev& d = *static_cast<Dev*>(user);
        if (d.stopping) return;
        // Set before the kick, so that a listener called because of it already sees the device as
        // not alive. The stream is left for stopDevice to close, as PortAudio does not allow
        // closing it from its own callback.
        d.died = true;
        d.owner->monitor_.kick();
    }

    // Runs for changes of the sound hardware and for kicks from stopDevice and paFinished.
    // Terminating and initialising again is what makes PortAudio see new devices. With a stream
    // open, the pending flag hands the work to the stopDevice call that closes the last one.
    static void onSoundChange(void* context) {
        auto* self = static_cast<PortAudioHardware*>(context);
        {
            std::lock_guard lock(self->mutex_);
            if (self->openStreams() == 0) {
                if (self->initialised_) self->terminate();
                self->ensureInitialised();
            } else {
                self->rescanPending_ = true;  // vanished cards show as not alive meanwhile
            }
        }
        // Called with the mutex released, so that the listener can wait for other threads that use
        // this class. The listener is also told when the enumeration was put off, since a device
        // may have died.
        AudioDeviceListListener listener = self->listener_.load();
        if (listener) listener(self->listenerContext_.load());
    }

    std::recursive_mutex mutex_;  // every PortAudio call and the device table
    bool initialised_ = false;
    bool rescanPending_ = false;
    std::vector<std::unique_ptr<Dev>> devices_;
    AudioDeviceID nextID_ = 1;
    // Atomic because onSoundChange reads them after it has released the mutex.
    std::atomic<AudioDeviceListListener> listener_{nullptr};
    std::atomic<void*> listenerContext_{nullptr};
    SoundDeviceMonitor monitor_;
};

std::atomic<AudioHardware*> installedHardware{nullptr};
std::once_flag defaultOnce;
std::unique_ptr<AudioHardware> defaultHardware;

}  // namespace

std::unique_ptr<AudioHardware> makePortAudioHardware() { return std::make_unique<PortAudioHardware>(); }

AudioHardware& audioHardware() {
    // The installed backend is looked up at each call, so a switch takes effect at the next one.
    // The default is created on the first call that finds none installed, and is kept, so
    // returning to it finds the same device ids.
    if (AudioHardware* hw = installedHardware.load()) return *hw;
    std::call_once(defaultOnce, [] { defaultHardware = makePortAudioHardware(); });
    return *defaultHardware;
}

// Ownership stays with the caller, who must keep the backend alive while it is installed or a
// reference from audioHardware is in use.
void setAudioHardware(AudioHardware* hardware) { installedHardware = hardware; }

