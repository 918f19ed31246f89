// brevolta-tool play: cues a track on deck 0 and plays it through an audio device at the master
// tempo, with the click if asked -- the engine thread, the device layer and the callback exactly
// as the program runs them. At the end it prints the run's timing figures as JSON.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/fatal.h"
#include "app/folders.h"
#include "args.h"
#include "command.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/mixer.h"
#include "engine/recorder.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "import/audioformats.h"
#include "library/song.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Plays one file in real time on one or more decks and measures how well the engine keeps up. The
// options are checked first, then each deck gets its own Song, and the engine is brought up in
// steps: buffers and filter table, master clock, device list, slots, engine thread, decks. The
// decks point into a vector local to runPlay, so they are stopped before it returns. Counters
// shared with the engine and the audio callback are reset or sampled before the measured stretch
// and read right after it; the JSON is printed once everything has stopped.
struct PlayOptions {
    std::string file;
    double bpm = 0;
    double masterBPM = 0;
    double seconds = -1;  // -1: the length of the track
    bool click = false;
    int decks = 1;
    int32_t firstBeat = 0;
    std::string device;  // empty: the default output
    bool mixer = false;  // decks 0 and 1 through the mixer, both strips' EQ on, both outputs
    std::string record;  // record the device's input into this WAV file
};

using namespace bvtool;

constexpr Usage kUsage{"play",
                       "play FILE --bpm X --master-bpm M [--seconds S] [--click]\n"
                       "       [--first-beat SAMPLE] [--decks N] [--device NAME] [--mixer] [--record OUT.wav]"};

// Returns false with the reason in error: each failing return assigns the text, then yields false
// through the comma operator. Range tests are mostly negated so that NaN fails them as well.
bool parse(const std::vector<std::string>& args, PlayOptions& o, std::string& error) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        auto value = [&](double& out) { return optionNumber(args, i, out); };
        double v = 0;
        if (a == "--bpm") {
            if (!value(o.bpm) || !(o.bpm >= 1 && o.bpm <= 1000)) return error = "--bpm needs a tempo of 1 ... 1000", false;
        } else if (a == "--master-bpm") {
            if (!value(o.masterBPM) || !(o.masterBPM >= 1 && o.masterBPM <= 1000))
                return error = "--master-bpm needs a tempo of 1 ... 1000", false;
        } else if (a == "--seconds") {
            if (!value(o.seconds) || !(o.seconds > 0 && o.seconds <= 86400))
                return error = "--seconds needs a duration above 0 (up to a day)", false;
        } else if (a == "--first-beat") {
            // The upper limit is tested along with the rest before the cast below, so that the
            // value fits an int32_t. Comparing with floor refuses fractions such as 100.5.
            if (!value(v) || !(v >= 0 && v < 2147483647.0) || v != std::floor(v))
                return error = "--first-beat needs a sample number", false;
            o.firstBeat = int32_t(v);
        } else if (a == "--decks") {
            if (!value(v) || v < 1 || v > kDeckCount || v != std::floor(v)) return error = "--decks needs 1 to 4", false;
            o.decks = int(v);
        } else if (a == "--device") {
            if (!optionText(args, i, o.device)) return error = "--device needs a name", false;
        } else if (a == "--click") {
            o.click = true;
        } else if (a == "--mixer") {
            o.mixer = true;
        } else if (a == "--record") {
            if (!optionText(args, i, o.record)) return error = "--record needs a file", false;
        } else if (isOption(a)) {
            return error = "unknown option " + a, false;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return error = "more than one file", false;
        }
    }
    if (o.file.empty()) return error = "no file", false;
    // Accepted tempos start at 1, so a value still at 0 means that the option was not given.
    if (o.bpm <= 0) return error = "--bpm is required", false;
    if (o.masterBPM <= 0) return error = "--master-bpm is required", false;
    if (o.mixer && o.decks < 2) return error = "--mixer needs --decks 2 or more (the strips take decks 1 and 2)", false;
    return true;
}

// Fills the file facts of a track from its header: WAV, AIFF / AIFF-C, MP3, or ".raw" (16-bit
// little-endian stereo without header).
bool describeTrack(const std::string& path, Song& song, std::string& error) {
    // All bytes are cleared first, so fields that the chosen format does not fill stay 0. Song
    // fields set by a caller before this call are lost, which is why runPlay sets the tempo and
    // first beat afterwards.
    std::memset(static_cast<void*>(&song), 0, sizeof song);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error = "cannot open " + path + " (" + std::strerror(errno) + ")", false;
    struct stat st;
    // The first test that holds decides the text. The fstat result comes first because the later
    // tests read st, which is only filled when fstat succeeds.
    const char* notAudio = fstat(fd, &st) != 0   ? "cannot be examined"
                           : S_ISDIR(st.st_mode)  ? "is a folder"
                           : !S_ISREG(st.st_mode) ? "is not a regular file"
                           : st.st_size == 0      ? "is empty"
                                                  : nullptr;
    if (notAudio) {
        close(fd);
        return error = path + " " + notAudio, false;
    }
    song.fileSize = int32_t(st.st_size);
    bool ok = true;
    std::string ext = std::filesystem::path(path).extension().string();
    std::string why;
    if (ext == ".raw") {
        song.format = kFormatRaw;
        // A frame is four bytes, two channels of 16 bits: 176400 bytes give 44100 frames, or one
        // second. The integer division drops an incomplete last frame.
        song.totalSamples = int32_t(st.st_size / 4);
    } else if (examineAudioFile(path, &song, true, &why) != 0) {
        error = path + " is not accepted (" + why + ")";
        ok = false;
    }
    close(fd);
    if (!ok) return false;
    // The Song is marked as cued here for both the headerless and the examined formats.
    song.state = kSongCued;
    if (specFromPath(path, song.fileSpec) != 0) return error = "cannot record the location of " + path, false;
    return true;
}

// Finds the Resources folder beside the folder that holds the running executable: for
// /opt/b/bin/tool the result is /opt/b/Resources. If the /proc link cannot be read the result is
// an empty string.
std::string resourcesDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (exe.parent_path() / ".." / "Resources").lexically_normal().string();
}

// Adds user and system time for the whole process, so the engine thread's work is included and not
// just the caller's. For example, 2 s and 250000 microseconds give 2.25.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// With a name, only a live output whose name matches exactly is returned, and null if there is
// none. Without a name, the default device wins as soon as the walk meets it; failing that, the
// live output with the most channels is used. The comparison is strict, so among outputs with 2, 8
// and 8 channels the first with 8 is kept.
AudioStream* chooseOutput(const std::string& wanted) {
    AudioStream* best = nullptr;
    AudioDeviceID def = 0;
    // def is compared with device IDs only if this query succeeded; otherwise its starting 0 could
    // be mistaken for a real ID.
    bool haveDefault = audioHardware().getDefaultOutputDevice(def) == 0;
    for (AudioStream* s = engineState.devices; s; s = s->next) {
        if (s->isInput || !s->alive) continue;
        if (!wanted.empty()) {
            if (wanted == s->name) return s;
            continue;
        }
        if (haveDefault && s->deviceID == def) return s;
        if (!best || s->numChannels > best->numChannels) best = s;
    }
    return wanted.empty() ? best : nullptr;
}

// Usage errors go through kUsage.error, while later failures return 1. Once the engine thread
// runs, the failure paths stop it and shut the audio down before returning, because the thread
// must not go on using songs after the vector is gone.
int runPlay(const std::vector<std::string>& args) {
    PlayOptions o;
    std::string error;
    if (!parse(args, o, error)) return kUsage.error(error);

    // Sized once and never grown, because the decks later hold the addresses of its elements.
    std::vector<Song> songs(size_t(o.decks));
    // The file is described again for each deck, so no two decks share a Song. With --bpm 100 and
    // three decks the tempos come out as 100, 104 and 108.
    for (int d = 0; d < o.decks; d++) {
        if (!describeTrack(o.file, songs[size_t(d)], error)) {
            std::fprintf(stderr, "brevolta-tool play: %s\n", error.c_str());
            return 1;
        }
        // Extra decks take the track as if it had other tempos, so that each resamples differently.
        songs[size_t(d)].bpm = float(o.bpm * (1.0 + 0.04 * d));
        songs[size_t(d)].firstBeatSamp = o.firstBeat;
    }
    // A master tempo above the track's shortens the playing time: 13230000 samples are 300 s, and
    // a 120 BPM track under a 150 BPM master lasts 240 s.
    double trackSeconds = songs[0].totalSamples / 44100.0 * o.bpm / o.masterBPM;
    // The 600 s cap holds only for the default length; an explicit --seconds is used as given.
    double seconds = o.seconds > 0 ? o.seconds : std::min(trackSeconds, 600.0);

    initMP3Code();
    initEngine();
    initEngineBuffers();
    std::string res = resourcesDir();
    if (loadFilterTableFrom(res) != 0) {
        std::fprintf(stderr, "brevolta-tool play: cannot load the resampling filter from %s\n", res.c_str());
        return 1;
    }
    resetClick(res.c_str());
    initMasterClock(o.masterBPM);

    engineState.slots = audioSlots;
    // chooseOutput and the search for an input both walk this list, so it has to be in place
    // before either runs.
    engineState.devices = getMacAudioInfo();
    AudioStream* out = chooseOutput(o.device);
    if (!out) {
        std::fprintf(stderr, "brevolta-tool play: no output device%s%s\n", o.device.empty() ? "" : " named ",
                     o.device.c_str());
        return 1;
    }
    int mode = out->numChannels >= 2 ? kSlotStereo : kSlotMono;
    for (int d = 0; d < o.decks; d++) assignSlot(d, out, mode, 0);
    // The click slot is assigned whether or not --click was given; clickOn decides later whether
    // the click is wanted.
    assignSlot(kClickSlot, out, mode, 0);
    if (o.mixer) {
        // Both strips with a boosted and a killed band, both outputs on the device.
        resetMixer();
        mixerOn = 1;
        mixerOutputs[0].level = 0.8;
        mixerOutputs[1].level = 0.5;
        for (int st = 0; st < 2; st++) {
            mixerStrips[st].eqOn = 1;
            mixerStrips[st].eqHigh = 2.5;
            mixerStrips[st].eqMid = 0.6;
            mixerStrips[st].lowOn = 0;
        }
        assignSlot(kMixerSlotA, out, mode, 0);
        assignSlot(kMixerSlotB, out, mode, 0);
    }
    if (!o.record.empty()) {
        AudioStream* in = nullptr;
        // The first live input with at least two channels is taken, and a later one replaces it
        // only if it has the same device ID as the output. Recording thus prefers the device that
        // is playing.
        for (AudioStream* s = engineState.devices; s; s = s->next)
            if (s->isInput && s->alive && s->numChannels >= 2 && (!in || s->deviceID == out->deviceID)) in = s;
        // The path is made absolute first, because a bare name such as "take.wav" has no parent
        // folder of its own.
        std::string folder = std::filesystem::absolute(o.record).parent_path().string();
        // The null test comes first, so assignSlot is not called without an input.
        if (!in || assignSlot(kInputSlot, in, kSlotStereo, 0) != 0) {
            std::fprintf(stderr, "brevolta-tool play: no stereo input to record\n");
            return 1;
        }
        if (folderSpecFromPath(folder, audioFilesFolder) != 0) {
            std::fprintf(stderr, "brevolta-tool play: cannot record into %s\n", folder.c_str());
            return 1;
        }
        normalizeOn = 0;
        recordWindowOpen = 1;
    }
    // Both tests are needed: the update has to report success, and at least one slot must really
    // be running.
    if (updateAudioSlots(0) != 0 || !anySlotRunning()) {
        std::fprintf(stderr, "brevolta-tool play: the device \"%s\" does not start\n", out->name);
        return 1;
    }
    reportFatalError(pthread_create(&engineState.engineThread, nullptr, engineMain, &engineState), "runPlay",
                     "cmd_play", __LINE__);

    // Enter two beats from now (the clock is known once the device's first buffers have
    // played): the track's first beat on a whole master beat.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The wait ends once the clock has reached four blocks, or after two seconds, so a device
    // whose clock stands still cannot hang the command.
    while (engineState.sampleClock < 4 * kBlockFrames && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Rounding down and adding 2 gives a whole beat that lies more than one and at most two beats
    // ahead: at beat 7.3 the anchor is 9, which is 1.7 beats away.
    int32_t anchor = int32_t(std::floor(masterBeatNow(sampleClockNow()))) + 2;
    // 2646000 is 44100 samples times 60 seconds, so dividing by the tempo gives samples per beat.
    // At 120 BPM a beat is 22050 samples; a first beat at sample 30000 is 1.36 beats into the
    // track, which rounds up to 2. The deck is then anchored two beats after anchor, which leaves
    // room for the audio ahead of the first beat. Decks with other tempos may get different
    // anchors.
    for (int d = 0; d < o.decks; d++) {
        Deck& deck = deckRecords[d];
        deck.song = &songs[size_t(d)];
        deck.anchorBeat = anchor + int32_t(std::ceil(o.firstBeat / (2646000.0 / songs[size_t(d)].bpm)));
    }
    engineState.clickOn = o.click ? 1 : 0;
    // The slots were last updated before clickOn was set, so they are updated again when the click
    // is wanted.
    if (o.click) updateAudioSlots(0);

    int started = 0;
    // Each startDeck that returns 0 adds one. The run goes on if at least one deck has started,
    // and endStatus in the output tells the decks apart.
    for (int d = 0; d < o.decks; d++) started += startDeck(d, kEndActionNone) == 0;
    if (started == 0) {
        stopEngineThread();
        shutdownAudio();
        std::fprintf(stderr, "brevolta-tool play: the deck did not start\n");
        return 1;
    }
    if (!o.record.empty() && startRecording() != 0) {
        stopEngineThread();
        shutdownAudio();
        return 1;
    }
    // The figures cover the steady playback after the starts.
    engineState.maxLateBlocks = 0;
    // Maxima cannot be corrected by subtraction, so this one is reset, while the running totals
    // below are sampled now and subtracted at the end.
    audioCallbackMaxNs = 0;
    uint64_t runs0 = audioCallbackRuns;
    int64_t total0 = audioCallbackTotalNs;
    int32_t clock0 = engineState.sampleClock;
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    // The 50 ms sleep sets both how far the run may overshoot the requested time and how often the
    // recording queue is drained.
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!o.record.empty()) drainRecordQueue();  // the status thread's writer
    }
    // The figures are copied before anything is stopped, so saving the recording and shutting down
    // do not count in them.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    int32_t frames = engineState.sampleClock - clock0;
    int endStatus[kDeckCount] = {};
    // Read before stopDeck, so that the value shows how the deck stood at the end of the measured
    // stretch.
    for (int d = 0; d < o.decks; d++) endStatus[d] = deckRecords[d].endStatus;
    int32_t late = engineState.maxLateBlocks;
    int64_t worstCallback = audioCallbackMaxNs;
    uint64_t runs = audioCallbackRuns - runs0;
    int64_t totalNs = audioCallbackTotalNs - total0;
    uint64_t gap = engineState.maxCycleGapNs;

    int32_t recorded = 0;
    bool recordSaved = true;
    if (!o.record.empty()) {
        stopRecording();
        // Copied once recording has stopped, so the count is final, and before the save. A failed
        // save shows as "saved": false in the JSON and leaves the exit status at 0.
        recorded = recordedFrames;
        recordSaved = saveRecordingToPath(o.record) == 0;
        recordWindowOpen = 0;
    }
    // The decks go first, while the engine thread is still there, then the thread, then the audio.
    // After that nothing started here needs songs any more.
    for (int d = 0; d < o.decks; d++) stopDeck(d);
    stopEngineThread();
    shutdownAudio();

    double audioSeconds = frames / 44100.0;
    std::printf("{\n");
    std::printf("  \"file\": %s,\n", jsonString(o.file).c_str());
    std::printf("  \"device\": %s,\n", jsonString(out->name).c_str());
    std::printf("  \"decks\": %d,\n", o.decks);
    std::printf("  \"masterBPM\": %.3f,\n", o.masterBPM);
    std::printf("  \"click\": %s,\n", o.click ? "true" : "false");
    std::printf("  \"mixer\": %s,\n", o.mixer ? "true" : "false");
    if (!o.record.empty())
        std::printf("  \"recorded\": {\"file\": %s, \"frames\": %d, \"saved\": %s},\n", jsonString(o.record).c_str(),
                    recorded, recordSaved ? "true" : "false");
    std::printf("  \"wallSeconds\": %.3f,\n", wall);
    std::printf("  \"audioSeconds\": %.3f,\n", audioSeconds);
    std::printf("  \"callbacks\": %llu,\n", static_cast<unsigned long long>(runs));
    std::printf("  \"maxLateBlocks\": %d,\n", late);
    std::printf("  \"maxCallbackMs\": %.4f,\n", worstCallback / 1e6);
    // The times are in nanoseconds, so dividing by 1e6 gives milliseconds: 2500000 becomes 2.5.
    // With no callbacks in the stretch the mean is printed as 0 instead of dividing by zero.
    std::printf("  \"meanCallbackMs\": %.4f,\n", runs ? double(totalNs) / double(runs) / 1e6 : 0.0);
    std::printf("  \"maxCycleGapMs\": %.3f,\n", gap / 1e6);
    // The share of one processor core used: 1.5 CPU seconds for 30 seconds of audio give 0.05. The
    // base is the advance of the sample clock, not the wall time.
    std::printf("  \"cpuSecondsPerAudioSecond\": %.4f,\n", audioSeconds > 0 ? cpu / audioSeconds : 0.0);
    std::printf("  \"endStatus\": [");
    for (int d = 0; d < o.decks; d++) std::printf("%s%d", d ? ", " : "", endStatus[d]);
    std::printf("]\n}\n");
    return 0;
}

}  // namespace

BV_TOOL_COMMAND(play, "play FILE --bpm X --master-bpm M [--seconds S] [--click] [--mixer] [--record OUT.wav]",
                "plays a track on deck 0 through the default output at the master tempo", runPlay);
