// The deck driver against a scripted stand-in for the engine thread (an OS thread that answers
// start and stop requests, or stays silent) on the virtual audio backend.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "library/song.h"
#include "library/songs.h"
#include "platform/audio_virtual.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// The engine side: performs start requests (producing = 1) and stop requests, or ignores both.
class StandInEngine {
public:
    explicit StandInEngine(bool answers) : answers_(answers)
    {
        thread_ = std::thread([this] {
            while (!quit_) {
                if (answers_) {
                    int16_t r = engineState.startRequest.load();
                    if (r > 0) {
                        deckRecords[r - 1].producing = 1;
                        engineState.startRequest = 0;
                        ++starts;
                    }
                    for (auto& d : deckRecords)
                        if (d.stopRequest.load()) {
                            d.stopRequest = 0;
                            d.producing = 0;
                        }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~StandInEngine()
    {
        quit_ = true;
        thread_.join();
    }
    std::atomic<int> starts{0};

private:
    bool answers_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

class DeckDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();
        initEngineBuffers();
        bvtest::resetAudioSlots();
        VirtualAudioDevice dev;
        dev.name = "Speakers";
        dev.outputChannels = {2};
        hw.addDevice(dev);
        setAudioHardware(&hw);
        initMacAudio();
        uiClearAlertHistory();
        uiSetTestResponder([](const UiAlertRequest&) { return UiAlertAnswer{1, {}}; });

        // A 10 s raw track on deck 0, cued.
        path = (home.path() / "t.raw").string();
        bvtest::writeRawTrack(path, bvtest::Frames(size_t(441000) * 2, 0), song, 120.0f);
        ASSERT_FALSE(HasFatalFailure());
        deckRecords[0].song = &song;
    }
    void TearDown() override
    {
        uiSetTestResponder(nullptr);
        for (auto& d : deckRecords) d.producing = 0;
        bvtest::releaseDecks();
        bvtest::shutdownAudioLayer();
    }
    std::string lastAlertDetail()
    {
        auto h = uiAlertHistory();
        return h.empty() ? std::string() : h.back().message + " / " + h.back().detail;
    }

    bvtest::TempHome home;
    VirtualAudioHardware hw;
    std::string path;
    Song song{};
};

TEST_F(DeckDriver, StartIsPerformedByTheEngineAndMarksTheTrackPlaying)
{
    StandInEngine engine(true);
    ASSERT_EQ(startDeck(0, kEndActionChannels), 0) << lastAlertDetail();
    EXPECT_EQ(engine.starts.load(), 1);
    EXPECT_EQ(song.state, kSongPlaying);
    EXPECT_EQ(song.played, 1);
    EXPECT_EQ(deckRecords[0].endAction, kEndActionChannels);
    EXPECT_GT(deckRecords[0].fileRef, 0);
    EXPECT_NE(deckRecords[0].scratch, nullptr);
    EXPECT_TRUE(deckIsPlaying(0));
    EXPECT_EQ(countDecks(1 << kSongPlaying), 1);
    EXPECT_EQ(countDecks(0), 1);

    // Stop: the engine confirms, the file is closed, the track cued again. The ring is left to
    // the engine thread, its only writer.
    std::memset(ringLeftCell(0, 0, 0, 0), 0x11, 64);
    stopDeck(0);
    EXPECT_EQ(deckRecords[0].producing.load(), 0);
    EXPECT_EQ(*ringLeftCell(0, 0, 0, 0), 0x1111);
    EXPECT_EQ(deckRecords[0].fileRef, 0);
    EXPECT_EQ(deckRecords[0].scratch, nullptr);
    EXPECT_EQ(song.state, kSongCued);
    EXPECT_EQ(deckRecords[0].endAction, 0);
}

TEST_F(DeckDriver, AStopWaitsForARestartTheEngineHasNotServedYet)
{
    // A move that restarts a playing deck leaves its start request to the engine; a stop right
    // after it must not free the deck's buffers before the engine has served it.
    StandInEngine engine(true);
    ASSERT_EQ(startDeck(0, kEndActionChannels), 0) << lastAlertDetail();
    engine.starts = 0;
    engineState.startRequest = 1;
    stopDeck(0);
    EXPECT_EQ(engineState.startRequest.load(), 0);
    EXPECT_EQ(engine.starts.load(), 1);  // served before the stop
    EXPECT_EQ(deckRecords[0].producing.load(), 0);
    EXPECT_EQ(deckRecords[0].scratch, nullptr);
    EXPECT_EQ(song.state, kSongCued);
}

TEST_F(DeckDriver, AStartTheEngineNeverAnswersTimesOutAfterThreeSeconds)
{
    StandInEngine engine(false);
    auto t0 = Clock::now();
    EXPECT_EQ(startDeck(0, kEndActionChannels), -1);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The start waits 3 s, then the stop it does waits up to 2 s more for the silent engine.
    EXPECT_GE(s, 3.0);
    EXPECT_LT(s, 6.0);
    EXPECT_EQ(engineState.startRequest.load(), 0);
    EXPECT_EQ(song.state, kSongCued);
    EXPECT_EQ(deckRecords[0].fileRef, 0);
    EXPECT_NE(lastAlertDetail().find("An error occurred while trying to play on this deck."), std::string::npos);
}

TEST_F(DeckDriver, SilenceGivesUpOnASilentEngineAfterTwoSeconds)
{
    StandInEngine engine(false);
    deckRecords[0].producing = 1;
    auto t0 = Clock::now();
    silenceDeck(0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(s, 2.0);
    EXPECT_LT(s, 3.0);
    EXPECT_EQ(deckRecords[0].producing.load(), 0);
}

TEST_F(DeckDriver, MissingFileExplainsItselfAndMarksTheTrack)
{
    std::remove(path.c_str());
    struct Case {
        int16_t state;
        const char* detail;
    } cases[] = {
        {kSongMissing, "This track could not be played because its associated audio file is missing."},
        {kSongCued, "An unknown error occurred while trying to play this track."},
    };
    for (const Case& c : cases) {
        song.state = c.state;
        song.loadFailed = 0;
        uiClearAlertHistory();
        EXPECT_EQ(startDeck(0, 1), -1);
        EXPECT_EQ(lastAlertDetail(), std::string("Couldn't play track / ") + c.detail);
        EXPECT_EQ(song.loadFailed, 1);
    }
    deckRecords[0].song = nullptr;
    EXPECT_EQ(startDeck(0, 1), -1);  // an empty deck is left alone
}

TEST_F(DeckDriver, MoveNudgesAProducingDeckAndRestartsAStoppedOne)
{
    Deck& d = deckRecords[0];
    ASSERT_EQ(openDeckFile(&d), 0);
    ASSERT_EQ(seekDeck(&d, 8.0), 0);  // producing, 8 beats in
    d.producing = 1;
    moveDeck(0, 4);
    EXPECT_EQ(d.phaseNudge.load(), 4.0f);
    EXPECT_EQ(engineState.startRequest.load(), 0);

    d.phaseNudge = 0;
    d.producing = 0;
    engineState.lastCycleTime = hostTimeNanos();  // the master clock stands at sample 0
    moveDeck(0, 4);  // stopped: the engine restarts it from anchorBeat, nobody waits
    EXPECT_EQ(engineState.startRequest.load(), 1);
    EXPECT_EQ(d.phaseNudge.load(), 0.0f);

    engineState.startRequest = 0;
    d.producing = 1;
    moveDeck(0, 100);  // past the playable end (20 beats)
    EXPECT_EQ(d.endStatus.load(), kEndMovePastEnd);
    EXPECT_EQ(d.phaseNudge.load(), 0.0f);
    d.producing = 0;
}

TEST_F(DeckDriver, LibraryCuesAndEjectsThroughTheDecks)
{
    Song other{};
    other.state = kSongReady;
    cueSongOnDeck(&other, 2);
    EXPECT_EQ(deckRecords[2].song, &other);
    EXPECT_EQ(other.state, kSongCued);
    deckRecords[2].anchorBeat = 12;
    deckRecords[2].noPlayCount = 1;
    other.played = 1;
    ejectTrack(2);
    EXPECT_EQ(deckRecords[2].song, nullptr);
    EXPECT_EQ(deckRecords[2].anchorBeat.load(), 0);
    EXPECT_EQ(deckRecords[2].noPlayCount, 0);
    EXPECT_EQ(other.state, kSongPlayed);
}

TEST_F(DeckDriver, RestartOnBeatReanchorsOnTheNextMasterBeat)
{
    StandInEngine engine(true);
    Deck& d = deckRecords[0];
    initMasterClock(120.0);
    // The master clock is 10.3 beats in; the track has played since beat 0.
    engineState.lastCycleClock = int32_t(10.3 * 22050) - kBlockFrames;
    engineState.lastCycleTime = hostTimeNanos();
    song.state = kSongPlaying;
    ASSERT_EQ(openDeckFile(&d), 0);
    ASSERT_EQ(seekDeck(&d, 10.3), 0);
    d.producing = 1;
    restartDeckOnBeat(0);
    EXPECT_EQ(d.anchorBeat.load(), 11);
    // The source would go before the track's start: production stops and the engine restarts
    // the deck from its new anchor.
    EXPECT_TRUE(engineState.startRequest.load() == 1 || engine.starts.load() == 1);
    EXPECT_EQ(d.phaseNudge.load(), 0.0f);
    song.state = kSongCued;
}

TEST_F(DeckDriver, LoopsThatLeaveTheTrackAreRemoved)
{
    Deck& d = deckRecords[0];  // 20 beats long
    struct Case {
        int start, beats, move;
        bool kept;
    } cases[] = {{8, 4, 0, true}, {16, 4, 0, true}, {8, 4, 10, false}, {2, 4, -3, false}, {17, 4, 0, false}};
    for (const Case& c : cases) {
        d.loopStart = c.start;
        d.loopBeats = int16_t(c.beats);
        d.phaseNudge = 0.5f;
        if (c.move) {
            d.producing = 1;
            d.rawPos = 10 * 22050;
            moveDeck(0, c.move);
            d.producing = 0;
        } else {
            checkDeckLoop(0);
        }
        EXPECT_EQ(d.loopBeats.load() != 0, c.kept) << c.start << " " << c.move;
        if (!c.kept) {
            EXPECT_EQ(d.loopStart.load(), 0);
            EXPECT_EQ(d.phaseNudge.load(), 0.0f);
        }
    }
}

TEST_F(DeckDriver, TimeTextCountsInLeftAndLength)
{
    Deck& d = deckRecords[0];
    initMasterClock(120.0);  // the track's own tempo: its length in master time is its own
    // A 200 s track is 3:20 wherever it is anchored.
    song.totalSamples = 200 * 44100;
    song.state = kSongCued;
    EXPECT_STREQ(deckTimeText(0), "3:20");
    // Playing, entering 5.5 s from now.
    song.state = kSongPlaying;
    engineState.lastCycleTime = hostTimeNanos();
    engineState.lastCycleClock = 0;
    int32_t now = sampleClockNow();
    TempoSegment seg = playSegment();
    d.anchorBeat = int32_t(std::ceil(masterBeatOf(seg, now + 5.5 * 44100)));
    song.firstBeatSamp = int32_t((d.anchorBeat - masterBeatOf(seg, now + 5.5 * 44100)) * 2646000.0 / 120.0);
    EXPECT_STREQ(deckTimeText(0), "-0:05");
    deckRecords[1].song = nullptr;
    EXPECT_STREQ(deckTimeText(1), "--:--");

    char buf[16];
    formatDeckTime(buf, sizeof buf, -65);
    EXPECT_STREQ(buf, "-1:05");
    song.state = kSongCued;
}

TEST_F(DeckDriver, StatusLabelsAndTheOneHourRule)
{
    static std::string remaining, next, sync;
    static int ended;
    deckHooks.setStatusLabels = [](const char* r, const char* n, const char* s) {
        remaining = r;
        next = n;
        sync = s;
    };
    deckHooks.endAction[1] = [](int) { ++ended; };
    ended = 0;
    Deck& d = deckRecords[0];
    initMasterClock(120.0);
    song.state = kSongPlaying;
    d.endAction = kEndActionChannels;
    d.anchorBeat = 0;  // plays from master sample 0 to 441000
    refreshDeckStatusAt(44100 * 4);
    EXPECT_EQ(remaining, "0:06");
    EXPECT_EQ(next, "--:--");
    EXPECT_EQ(sync, "Sync: Off");
    EXPECT_EQ(ended, 0);
    refreshDeckStatusAt(441000 + 3600 * 44100);  // 3600 s after the end
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(remaining, "--:--");
    deckHooks = DeckHooks{};
    song.state = kSongCued;
}

}  // namespace
