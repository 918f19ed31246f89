#include "engine/threads.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/fatal.h"
#include "app/folders.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "library/songs.h"
#include "platform/clock.h"
#include "platform/power.h"

namespace {
const char* const kSource = "engine";

// Sleeps in slices so that a quit request ends a long wait early.
void sleepMicros(int64_t us, const EngineState* engine) {
    while (us > 0 && !engine->quitEngine) {
        int64_t slice = std::min<int64_t>(us, 50000);
        timespec ts{time_t(slice / 1000000), long(slice % 1000000) * 1000};
        while (nanosleep(&ts, &ts) != 0) {
        }
        us -= slice;
    }
}

void publishRing() { ringPublishCount.fetch_add(1, std::memory_order_release); }

uint8_t* slotArea(EngineState* engine, int half, int slot) {
    return reinterpret_cast<uint8_t*>(engine->ring[half]) + ringLeftOffset(slot, 0, 0);
}

// Zeroes frames [from, to) of a slot's left and right areas in a half.
void zeroFrames(EngineState* engine, int half, int slot, int from, int to) {
    if (to <= from) return;
    uint8_t* left = slotArea(engine, half, slot);
    std::memset(left + size_t(from) * 4, 0, size_t(to - from) * 4);
    std::memset(left + kRingAreaBytes + size_t(from) * 4, 0, size_t(to - from) * 4);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Cooperative threads

void (*coopThreadEntries[kCoopThreadCount])() = {
    nullptr,        // the import worker: installed by the import queue
    libraryThread,  // the library's file-check pass
    nullptr,        // the overview thread: installed by the overview display
    statusThread,
};
FiberID* coopThreadIDs = nullptr;
int (*overviewDisplayState)() = nullptr;
StatusHooks statusHooks;

namespace {
FiberID overviewFiber = kNoFiber;
bool overviewRanThisRound = false;
bool schedulerFirstCall = true;
}  // namespace

void launchCoopThreads() {
    int count = kCoopThreadCount;
    coopThreadIDs = static_cast<FiberID*>(myalloc(long(sizeof(FiberID)) * count));
    for (int i = 0; i < count; i++) {
        coopThreadIDs[i] = kNoFiber;
        if (!coopThreadEntries[i]) continue;
        coopThreadIDs[i] = fiberCreate(coopThreadEntries[i], kFiberStackSize);
        if (coopThreadIDs[i] == kNoFiber) reportFatalError(-1, "launchCoopThreads", kSource, __LINE__);
    }
    schedulerFirstCall = true;
    fiberSetScheduler(coopScheduler);
}

FiberID coopScheduler(const FiberSchedulerInfo& info) {
    if (schedulerFirstCall) {
        schedulerFirstCall = false;
        overviewFiber = coopThreadIDs ? coopThreadIDs[2] : kNoFiber;
    }
    // While the overview scrolls it goes first -- once in each round from the main thread back to
    // it: forcing it after every other thread would pass the turn between it and the next thread
    // for ever and never give it back to the main thread.
    FiberID next = info.suggested;
    if (overviewFiber != kNoFiber && overviewDisplayState && overviewDisplayState() == 2 &&
        info.current != overviewFiber && !overviewRanThisRound)
        next = overviewFiber;
    if (next == overviewFiber) overviewRanThisRound = true;
    if (next == kMainFiber) overviewRanThisRound = false;
    return next;
}

void stopCoopThreads() {
    if (!coopThreadIDs) return;
    fiberStopAllOthers();
}

void statusPass() {
    if (statusHooks.updateMainWindow) statusHooks.updateMainWindow();
    refreshDeckStatus();
    if (statusHooks.updateBPMTaps) statusHooks.updateBPMTaps();
    if (statusHooks.updateOverview) statusHooks.updateOverview();
    if (statusHooks.updateAlbumInfo) statusHooks.updateAlbumInfo();
    if (statusHooks.updateRecordWindow) statusHooks.updateRecordWindow();
    if (statusHooks.updatePreview) statusHooks.updatePreview();
    int pane = statusHooks.frontPane ? statusHooks.frontPane() : 0;
    if (pane >= 1 && pane <= 5 && statusHooks.refreshPane[pane]) statusHooks.refreshPane[pane]();
}

void statusThread() {
    for (;;) {
        statusPass();
        fiberYield();
    }
}

// ---------------------------------------------------------------------------------------------
// Priorities

int setThreadPriority(int p) {
    sched_param param{};
    param.sched_priority = p;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

int getThreadPriority() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return -1;
    return param.sched_priority;
}

// ---------------------------------------------------------------------------------------------
// Engine thread

void (*engineSendMIDIClock)() = nullptr;

int engineLateBlocks(EngineState* engine) {
    int late = engine->playBlock;
    if (engine->playHalf.load(std::memory_order_acquire) == engine->fillHalf) late += kBlocksPerHalf;
    return late;
}

bool behindSchedule(EngineState* engine, int deck) {
    if (engine->startRequest != 0) return true;
    return engineLateBlocks(engine) > 10 * deck + 10;
}

// The end statuses after which a deck produces no more: the source ran out in an earlier fill
// (7), a move aimed past the playable end (2). What the source reports as it reads ahead (1, 5,
// 6) ends nothing by itself: the resampler plays out every frame the source delivered and then
// reports the end, which makes it 7.
static bool deckHasEnded(uint8_t status) {
    return status != kEndNone && status != kEndDecodeFailed && status != kEndPastPlayableEnd &&
           status != kEndShortRead;
}

// Renders count frames of a deck that plays a tempo map: the frames are split where the source
// crosses into its next section, and each part is read at the ratio that plays its section at
// the master tempo. As resampleBlock: 1 when the source ran out, *written frames written.
static int resampleSections(const TempoNode* map, double masterBPM, Deck* deck, int count, int16_t* l,
                            int16_t* r, int* written) {
    *written = 0;
    // The history first, so that the read point is where the source is.
    if (!deck->resamplerReady && resampleBlock(1.0, deck, 0, l, r) != 0) return 1;
    int32_t cur = resamplerSourcePos(deck);
    const TempoNode* sec = map;
    for (const TempoNode* n = map; n; n = n->next)
        if (n->sourceSample <= cur) sec = n;
    while (*written < count) {
        int want = count - *written;
        if (sec->next) {
            int64_t limit = int64_t(double(sec->next->sourceSample - cur) * sec->bpm / masterBPM);
            if (limit < want) want = int(std::max<int64_t>(limit, 0));
        }
        if (want > 0) {
            int got = 0;
            int ended = resampleBlock(double(float(masterBPM / sec->bpm)), deck, want, l + 2 * *written,
                                      r + 2 * *written, &got);
            *written += got;
            if (ended) return 1;
        }
        cur = resamplerSourcePos(deck);
        if (sec->next) sec = sec->next;
    }
    return 0;
}

void fillDeck(EngineState* engine, int d, int startMode) {
    Deck& deck = engine->decks[d];
    if (deckHasEnded(deck.endStatus)) {
        deck.producing = 0;
        return;
    }
    Song* song = deck.song;
    if (!song) {
        deck.producing = 0;
        return;
    }
    // A snapshot of the state this fill works from.
    const int h = startMode ? engine->playHalf.load(std::memory_order_acquire) : engine->fillHalf.load();
    const int32_t fs = fillStartOf(h);
    const TempoSegment seg = engine->segment[h].load();
    const int32_t trackZero = masterSampleOf(seg, deckStartMasterBeat(&deck));
    const int32_t halfCells = kBlocksPerHalf * engine->blockFrames;  // 20480 frames
    // A tempo map (the Correct BPM window's) plays each section at its own tempo.
    const TempoNode* map = song->noBPM ? nullptr : deck.tempoNodes;

    int64_t offsetBytes;  // into the half's areas; wide, as a start beat may lie far ahead
    if (startMode) {
        int32_t at = std::max(trackZero, fs);
        if (map) {
            // The track beat the grid has reached at the entry, and its source sample through the map.
            seekDeckToSample(&deck, deckTrackSampleOf(&deck, masterBeatOf(seg, at) - deck.anchorBeat.load()));
        } else {
            double offset = double(at) - double(trackZero);
            if (!song->noBPM) offset = std::rint(offset * seg.bpm / song->bpm);
            seekDeck(&deck, trackBeatOf(song, offset));
        }
        if (engine->playHalf.load(std::memory_order_acquire) == engine->fillHalf) return;  // the half switched
        deck.resamplerReady = 0;
        offsetBytes = (int64_t(at) - fs) * 4;
        // What lies in this half before the entry may still be the deck's last run (a stop or a
        // move within the half): silence it. The device leaves the deck alone until it produces.
        zeroFrames(engine, h, d, 0, int32_t(std::clamp<int64_t>(offsetBytes / 4, 0, halfCells)));
        publishRing();
    } else {
        if (deck.held && deck.rawPos == 0) return;
        offsetBytes = std::max<int64_t>(0, (int64_t(trackZero) - fs) * 4);
        // Frames before the track enters are silent.
        zeroFrames(engine, h, d, 0, int32_t(std::min<int64_t>(offsetBytes / 4, halfCells)));
    }
    if (offsetBytes < 0 || offsetBytes >= 160 * engine->blockFrames) return;

    const float ratio = song->noBPM ? 1.0f : float(seg.bpm / song->bpm);
    uint8_t* left = slotArea(engine, h, d);
    int32_t frame = int32_t(offsetBytes / 4);
    // Block by block: each block is cleared just before it is rendered, so frames the source
    // could not fill are silent, and in start mode the device never meets a half-written block.
    while (frame < halfCells) {
        int32_t n = std::min(halfCells - frame, engine->blockFrames - frame % engine->blockFrames);
        zeroFrames(engine, h, d, frame, frame + n);
        int16_t* l = reinterpret_cast<int16_t*>(left + size_t(frame) * 4);
        int16_t* r = reinterpret_cast<int16_t*>(left + kRingAreaBytes + size_t(frame) * 4);
        int written = 0;
        int ended = map ? resampleSections(map, seg.bpm, &deck, n, l, r, &written)
                        : resampleBlock(ratio, &deck, n, l, r, &written);
        publishRing();
        if (ended) {
            // The master sample just after the deck's last frame: where its source ran out.
            deck.endSample = fs + frame + written;
            deck.endStatus = kEndSourceRanOut;
            zeroFrames(engine, h, d, frame + written, halfCells);
            publishRing();
            return;
        }
        frame += n;
    }
}

void serviceStartRequest(EngineState* engine, int fillAgain) {
    int16_t request = engine->startRequest;
    if (request == 0 || engine->playHalf.load(std::memory_order_acquire) == engine->fillHalf) return;
    int d = request - 1;
    if (d < 0 || d >= kDeckCount) return;
    Deck& deck = engine->decks[d];
    if (deck.held) return;
    deck.phaseNudge = 0;
    engine->settleHalves = 2;
    fillDeck(engine, d, 1);
    if (engine->playHalf.load(std::memory_order_acquire) != engine->fillHalf) {
        deck.producing = 1;
        if (fillAgain) fillDeck(engine, d, 0);
        engine->startRequest = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Click track

int clickFromFile = 1;
int32_t clickFrames = kSynthClickFrames;

namespace {
int16_t* clickBuffer = nullptr;  // clickFrames left cells, then clickFrames right cells (4 bytes each)
// Where "click.raw" is read from: worked out on the main thread (resetClick), read once by the
// engine thread.
std::string clickPath;

// Loads "click.raw" (little-endian 16-bit stereo) into the split layout. false on any failure.
bool loadClick() {
    const std::string& path = clickPath;
    if (path.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = false;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        std::rewind(f);
        int32_t frames = int32_t(size / 4);
        if (size > 0 && frames > 0) {
            auto* raw = static_cast<uint8_t*>(std::malloc(size_t(size)));
            auto* cells = static_cast<int16_t*>(std::calloc(size_t(frames) * 2, 4));
            if (raw && cells && std::fread(raw, 1, size_t(size), f) == size_t(size)) {
                for (int32_t i = 0; i < frames; i++) {
                    cells[2 * i] = int16_t(raw[4 * i] | raw[4 * i + 1] << 8);
                    cells[2 * (frames + i)] = int16_t(raw[4 * i + 2] | raw[4 * i + 3] << 8);
                }
                clickBuffer = cells;
                cells = nullptr;
                clickFrames = frames;
                ok = true;
            }
            std::free(raw);
            std::free(cells);
        }
    }
    std::fclose(f);
    return ok;
}
}  // namespace

void resetClick(const char* folder) {
    std::free(clickBuffer);
    clickBuffer = nullptr;
    clickFromFile = 1;
    clickFrames = kSynthClickFrames;
    clickPath = folder && *folder ? std::string(folder) + "/" + kClickFileName
                                  : pathInFolder(resourcesFolder, kClickFileName);
}

void renderClick(EngineState* engine) {
    if (clickFromFile && !clickBuffer) {
        if (!loadClick()) {
            clickFromFile = 0;
            engine->clickOn = 0;
        }
    }
    if (!clickFromFile) clickFrames = kSynthClickFrames;

    const int h = engine->fillHalf;
    const int32_t fs = fillStartOf(h);
    const int32_t span = kBlocksPerHalf * engine->blockFrames;
    const TempoSegment seg = engine->segment[h].load();
    zeroFrames(engine, h, kClickSlot, 0, span);
    double phase = engine->clickPhase;
    const double frac = phase - std::floor(phase);
    const bool fromFile = clickFromFile && clickBuffer;
    uint8_t* left = slotArea(engine, h, kClickSlot);

    double s = std::trunc(double(fs) - clickFrames - seg.samplesPerBeat);
    while (s < double(fs) + span + clickFrames) {
        double b = std::floor(masterBeatOf(seg, s)) + 1;
        int32_t beatSample = masterSampleOf(seg, b);
        int32_t start = int32_t(frac * seg.samplesPerBeat + beatSample) - fs - (fromFile ? 1300 : 0);
        int32_t from = std::max(start, 0), to = std::min(start + clickFrames, span);
        for (int32_t i = from; i < to; i++) {
            int16_t lv, rv;
            if (fromFile) {
                lv = clickBuffer[2 * (i - start)];
                rv = clickBuffer[2 * (clickFrames + i - start)];
            } else {
                lv = rv = ((fs + i) & 64) ? int16_t(0x4444) : int16_t(0);
            }
            *reinterpret_cast<int16_t*>(left + size_t(i) * 4) = lv;
            *reinterpret_cast<int16_t*>(left + kRingAreaBytes + size_t(i) * 4) = rv;
        }
        s = double(beatSample) + clickFrames;
    }
    publishRing();
}

// ---------------------------------------------------------------------------------------------
// The engine thread

void* engineMain(void* arg) {
    EngineState* engine = static_cast<EngineState*>(arg);
    const int base = (sched_get_priority_min(SCHED_RR) + sched_get_priority_max(SCHED_RR)) / 2;
    const int top = sched_get_priority_max(SCHED_RR);
    int current = base;
    // Round-robin priorities need the permission to use them; without it the thread runs at
    // normal priority and says so once.
    bool realtime = setThreadPriority(base) == 0;
    if (!realtime) std::fprintf(stderr, "engine: round-robin priority not permitted, running at normal priority\n");
    auto setPriority = [&](int p) {
        if (realtime) setThreadPriority(p);
    };
    const int32_t halfFrames = kBlocksPerHalf * engine->blockFrames;
    int late = 0;

    while (!engine->quitEngine) {
        if (!anySlotRunning()) {
            // No device drives the clock: run it free, one half at a time, rendering nothing.
            if (current != base) {
                current = base;
                setPriority(base);
            }
            engine->fillHalf = uint8_t(engine->fillHalf ^ 1);
            updateMasterTempo();
            if (engineSendMIDIClock) engineSendMIDIClock();
            sleepMicros(int64_t(halfFrames) * 1000000 / 44100, engine);
            if (engine->quitEngine) break;
            if (!anySlotRunning()) {  // a device that started meanwhile drives the clock itself
                engine->playBlock = 0;
                int32_t clock = engine->sampleClock + halfFrames;
                engine->sampleClock = clock;
                engine->playHalf.store(uint8_t(engine->playHalf ^ 1), std::memory_order_release);
                engine->lastCycleTime = hostTimeNanos();
                engine->lastCycleClock = clock;
                engine->cycleCount = uint16_t(engine->cycleCount + 0x100);
            }
            continue;
        }

        serviceStartRequest(engine, 1);
        engine->passToggle = uint16_t(engine->passToggle ^ 0x8000);
        while (engine->playHalf.load(std::memory_order_acquire) == engine->fillHalf && !engine->quitEngine) {
            engine->fillHalf.store(uint8_t(engine->fillHalf ^ 1), std::memory_order_release);
            updateMasterTempo();
            if (engineSendMIDIClock) engineSendMIDIClock();
            for (int d = 0; d < kDeckCount; d++) {
                if (behindSchedule(engine, d)) setPriority(top);
                serviceStartRequest(engine, d > engine->startRequest - 1);
                Deck& deck = engine->decks[d];
                if (deck.stopRequest) {
                    deck.stopRequest = 0;
                    deck.producing = 0;
                }
                if (deck.producing) {
                    fillDeck(engine, d, 0);
                    if (!behindSchedule(engine, d)) sleepMicros(20000, engine);
                }
                if (!deck.producing) {
                    zeroFrames(engine, engine->fillHalf, d, 0, halfFrames);
                    publishRing();
                }
            }
            renderClick(engine);
            late = engineLateBlocks(engine);
            int32_t worst = engine->maxLateBlocks;
            while (late > worst && !engine->maxLateBlocks.compare_exchange_weak(worst, late)) {
            }
            if (late > 39)
                current = top;
            else if (late > 32)
                current = std::min(current + 1, top);
            else if (late < 24)
                current = std::max(current - 1, base);
            if (realtime && getThreadPriority() != current) setThreadPriority(current);
        }
        sleepMicros(int64_t(40 - late) * engine->blockFrames * 1000000 / 44100, engine);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Power thread

namespace {
// The power thread's connection; it lives as long as the process, so that stopping it from the
// main thread never meets a monitor that is going away.
PowerMonitor powerMonitorObject;
std::atomic<PowerMonitor*> powerMonitor{nullptr};
std::atomic<bool> powerQuit{false};
}  // namespace

void systemWillSleep() { stopAllSlots(); }

void systemDidWake() {
    audioDevicesChanged();
    updateAudioSlots(0);
}

void* powerMain(void*) {
    PowerMonitor& monitor = powerMonitorObject;
    PowerMonitor::Handlers handlers{[](void*) { systemWillSleep(); }, [](void*) { systemDidWake(); }, nullptr};
    if (monitor.open(handlers) != 0) {
        std::fprintf(stderr, "IORegisterForSystemPower failed\n");
        return nullptr;
    }
    powerMonitor = &monitor;
    if (!powerQuit) monitor.run();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown

void launchMPThreads() {
    resetClick();  // the click file in the resources folder
    engineState.engineThread = 0;
    engineState.powerThread = 0;
    powerQuit = false;
    pthread_attr_t attr;
    reportFatalError(pthread_attr_init(&attr), "launchMPThreads", "mainey", 212);
    reportFatalError(pthread_create(&engineState.engineThread, &attr, engineMain, &engineState),
                     "launchMPThreads", "mainey", 213);
    reportFatalError(pthread_attr_destroy(&attr), "launchMPThreads", "mainey", 214);
    reportFatalError(pthread_attr_init(&attr), "launchMPThreads", "mainey", 217);
    reportFatalError(pthread_create(&engineState.powerThread, &attr, powerMain, &engineState),
                     "launchMPThreads", "mainey", 219);
    reportFatalError(pthread_attr_destroy(&attr), "launchMPThreads", "mainey", 220);
}

void stopEngineThread() {
    engineState.quitEngine = 1;
    if (engineState.engineThread) {
        if (!pthread_equal(engineState.engineThread, pthread_self())) pthread_join(engineState.engineThread, nullptr);
        engineState.engineThread = 0;
    }
}

void stopPowerThread() {
    if (!engineState.powerThread) return;
    powerQuit = true;
    if (PowerMonitor* m = powerMonitor.load()) m->stop();
    if (!pthread_equal(engineState.powerThread, pthread_self())) {
        // The loop notices the stop at once; a thread still connecting finishes its attempt.
        pthread_join(engineState.powerThread, nullptr);
    }
    engineState.powerThread = 0;
}
