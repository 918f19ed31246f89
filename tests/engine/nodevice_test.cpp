// Decks on a machine without any audio output device: the slot update explains that once per
// start, with one line on standard error naming the cause; every deck start then fails at once
// and leaves the track cued, while the engine thread keeps the master clock running on its own
// in whole halves. (The 3 s limit of a start that the engine never answers is covered by the
// deck driver's tests.)

#include <gtest/gtest.h>

#include <chrono>
#include <pthread.h>
#include <string>
#include <thread>

#include "engine/audio.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/threads.h"
#include "library/song.h"
#include "platform/audio_virtual.h"
#include "platform/ui/ui.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_home.h"

namespace {

const char* const kChannelsMessage = "One or more chosen audio channels couldn't be initialized.";

class SilentOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
        initEngine();
        initEngineBuffers();
        bvtest::resetAudioSlots();
        setAudioHardware(&hw);
        uiClearAlertHistory();
        uiSetTestResponder([](const UiAlertRequest&) { return UiAlertAnswer{1, {}}; });
        bvtest::writeRawTrack((home.path() / "t.raw").string(), bvtest::Frames(size_t(44100) * 2 * 4, 0), song,
                              120.0f);
    }
    void TearDown() override
    {
        stopEngine();
        uiSetTestResponder(nullptr);
        bvtest::releaseDecks();
        bvtest::shutdownAudioLayer();
    }
    void startEngine()
    {
        engineState.quitEngine = 0;
        ASSERT_EQ(pthread_create(&engine, nullptr, engineMain, &engineState), 0);
        running = true;
    }
    void stopEngine()
    {
        if (!running) return;
        engineState.quitEngine = 1;
        pthread_join(engine, nullptr);
        running = false;
    }

    bvtest::TempHome home;
    VirtualAudioHardware hw;
    Song song{};
    pthread_t engine{};
    bool running = false;
};

// The lines of standard error that name the missing device.
int causeLines(const std::string& err)
{
    int n = 0;
    for (size_t at = err.find("audio: no audio output device"); at != std::string::npos;
         at = err.find("audio: no audio output device", at + 1))
        ++n;
    return n;
}

TEST_F(SilentOutput, WithoutAnyDeviceTheClockRunsFreeAndTheChannelsAreExplainedOncePerStart)
{
    testing::internal::CaptureStderr();
    initMacAudio();
    std::string err = testing::internal::GetCapturedStderr();
    auto alerts = uiAlertHistory();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, kChannelsMessage);
    EXPECT_EQ(causeLines(err), 1) << err;

    startEngine();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    deckRecords[0].song = &song;
    uiClearAlertHistory();
    testing::internal::CaptureStderr();
    EXPECT_EQ(startDeck(0, kEndActionChannels), -1);
    EXPECT_EQ(startDeck(0, kEndActionChannels), -1);
    EXPECT_EQ(updateAudioSlots(1), -1);  // a click-track switch, say
    err = testing::internal::GetCapturedStderr();
    int32_t clock = engineState.sampleClock;
    stopEngine();

    EXPECT_TRUE(uiAlertHistory().empty()) << "said once per start";
    EXPECT_EQ(causeLines(err), 0) << err;
    EXPECT_EQ(song.state, kSongCued);
    EXPECT_EQ(deckRecords[0].startPending, 0);
    EXPECT_GE(clock, 2 * kHalfFrames) << "the master clock runs in whole halves without a device";
    EXPECT_EQ(clock % kHalfFrames, 0);

    // A change of the device list (still nothing that plays) makes the next failure news.
    audioDevicesChanged();
    testing::internal::CaptureStderr();
    EXPECT_EQ(startDeck(0, kEndActionChannels), -1);
    err = testing::internal::GetCapturedStderr();
    alerts = uiAlertHistory();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, kChannelsMessage);
    EXPECT_EQ(causeLines(err), 1) << err;
}

}  // namespace
