// The Audio Settings window against the real device list: PortAudio with the private JACK
// server ./test starts (or this program starts when run on its own). Cancel leaves the live
// routing as it was; OK moves the decks onto the server's device, which then runs the clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/audio.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "platform/audio_portaudio.h"
#include "platform/ui/ui.h"
#include "settings/audiosettings.h"
#include "audiosettings_window.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/jack_server.h"

namespace {


UiControl* popup(int id) { return bvtest::audioSettingsPopup(id); }
std::vector<std::string> items(int id) { return bvtest::popupItems(id); }
void hit(uint32_t sig, int id) { bvtest::hitAudioSettings(sig, id); }

class AudioSettingsJack : public bvtest::JackServerTest {
protected:
    void SetUp() override
    {
        if (!serverProblem.empty()) GTEST_FAIL() << serverProblem;
        initEngine();
        initEngineBuffers();
        uiInstallMenuBar("MainMenu", nullptr);
        bvtest::resetAudioSlots();
        portAudio = makePortAudioHardware();
        setAudioHardware(portAudio.get());
        testing::internal::CaptureStderr();
        initMacAudio();
        log = testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        if (audioStgsWindowOpen()) closeAudioStgsWind(0);
        bvtest::releaseAudioSettingsMenus();
        bvtest::shutdownAudioLayer();
        portAudio.reset();
    }
    // The JACK server's output ("system" under PortAudio's JACK host API) in popup 630.
    int serverItem()
    {
        std::vector<std::string> it = items(630);
        for (size_t i = 1; i < it.size(); ++i)
            if (it[i].rfind("system", 0) == 0) return int(i) + 1;
        return 0;
    }
    std::unique_ptr<AudioHardware> portAudio;
    std::string log;
};

TEST_F(AudioSettingsJack, CancelThenOKOnTheServersDevice)
{
    doAudioStgs();
    int item = serverItem();
    ASSERT_GT(item, 0) << "PortAudio lists no JACK device:\n" << log;
    AudioStream* server = nullptr;
    for (AudioStream* s = engineState.devices; s; s = s->next)
        if (!s->isInput && std::strncmp(s->name, "system", 6) == 0) server = s;
    ASSERT_NE(server, nullptr);
    // Every deck's device popup lists it too, with its channels.
    bool listed = false;
    for (const std::string& name : items(610)) listed = listed || name.rfind("system", 0) == 0;
    EXPECT_TRUE(listed);

    // Route everything to it, then Cancel: the live table is as it was.
    AudioSlot before[kSlotCount];
    for (int s = 0; s < kSlotCount; ++s) {
        before[s].stream = audioSlots[s].stream.load();
        before[s].mode = audioSlots[s].mode.load();
        before[s].channel = audioSlots[s].channel.load();
    }
    uiSetControlValue(popup(630), item);
    hit(kCtlPopup, 630);
    EXPECT_EQ(editedAudioSlot(0).stream, server);
    hit(kCtlButton, 601);
    for (int s = 0; s < kSlotCount; ++s) {
        EXPECT_EQ(audioSlots[s].stream.load(), before[s].stream.load()) << s;
        EXPECT_EQ(audioSlots[s].mode.load(), before[s].mode.load()) << s;
        EXPECT_EQ(audioSlots[s].channel.load(), before[s].channel.load()) << s;
    }

    // Again, with deck 1 made mono on the second channel by hand, then OK.
    doAudioStgs();
    uiSetControlValue(popup(630), serverItem());
    hit(kCtlPopup, 630);
    uiSetControlValue(popup(600), 2);
    hit(kCtlPopup, 600);
    if (server->numChannels >= 2) {
        uiSetControlValue(popup(620), 2);
        hit(kCtlPopup, 620);
    }
    hit(kCtlButton, 600);
    EXPECT_FALSE(audioStgsWindowOpen());
    for (int d = 0; d < kDeckCount; ++d) {
        EXPECT_EQ(audioSlots[d].stream.load(), server) << d;
        EXPECT_STREQ(audioSlots[d].name, server->name) << d;
    }
    EXPECT_EQ(audioSlots[0].mode.load(), kSlotMono);
    EXPECT_EQ(audioSlots[0].channel.load(), server->numChannels >= 2 ? 1 : 0);
    // The restarted devices run: the server's callbacks advance the master clock.
    ASSERT_TRUE(anySlotRunning());
    int32_t c0 = engineState.sampleClock;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(engineState.sampleClock - c0, 512 * 5);
}

}  // namespace
