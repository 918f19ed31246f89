// The Audio Settings window on virtual devices: what its popups list, the rules of popup 630 and
// of each slot's popups, OK and Cancel, and the refresh when the device list changes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "app/commands.h"
#include "app/ui.h"
#include "engine/audio.h"
#include "engine/midiclock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "platform/audio_virtual.h"
#include "platform/midi_virtual.h"
#include "platform/ui/ui.h"
#include "settings/audiosettings.h"
#include "settings/hooks.h"
#include "settings/prefs.h"
#include "audiosettings_window.h"
#include "tests/support/engine_fixture.h"

namespace {

using bvtest::audioSettingsPopup;
using bvtest::popupItems;
using bvtest::popupShown;

UiWindow* window() { return bvtest::audioSettingsWindow(); }
UiControl* popup(int id) { return audioSettingsPopup(id); }
std::vector<std::string> items(int id) { return popupItems(id); }
std::string shown(int id) { return popupShown(id); }
void choose(int id, int item) { bvtest::choosePopupItem(id, item); }
void press(int id) { bvtest::hitAudioSettings(kCtlButton, id); }

class AudioSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();
        uiInstallMenuBar("MainMenu", nullptr);  // the menu bar holds 'cltr'
        bvtest::resetAudioSlots();
        setAudioHardware(&hw);
        builtIn = hw.addDevice({"Built-in Audio", {2}, {2}});
        interface8 = hw.addDevice({"Studio Interface 8", {8}, {1}});
        mono = hw.addDevice({"Mono Speaker", {1}, {}});
        testing::internal::CaptureStderr();
        initMacAudio();
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        if (audioStgsWindowOpen()) closeAudioStgsWind(0);
        bvtest::releaseAudioSettingsMenus();
        bvtest::shutdownAudioLayer();
    }
    AudioStream* stream(const char* name, int isInput)
    {
        for (AudioStream* s = engineState.devices; s; s = s->next)
            if (s->isInput == isInput && std::strcmp(s->name, name) == 0) return s;
        return nullptr;
    }
    int deviceItem(int id, const char* name)
    {
        std::vector<std::string> it = items(id);
        for (size_t i = 0; i < it.size(); ++i)
            if (it[i] == name) return int(i) + 1;
        return 0;
    }

    VirtualAudioHardware hw;
    AudioDeviceID builtIn = 0, interface8 = 0, mono = 0;
};

TEST_F(AudioSettings, ThePopupsListTheDevicesOfEachSlotsKindAndWidth)
{
    doAudioStgs();
    ASSERT_TRUE(audioStgsWindowOpen());
    EXPECT_FALSE(uiIsCommandEnabled(fourCC("cltr"))) << "the click track holds still while its slot is edited";
    // With nothing saved, the decks went to the widest output, in pairs.
    EXPECT_EQ(shown(610), "Studio Interface 8");
    EXPECT_EQ(items(600), (std::vector<std::string>{"Stereo", "Mono", "Off"}));
    EXPECT_EQ(uiGetControlValue(popup(600)), 1);
    EXPECT_EQ(items(610), (std::vector<std::string>{"Built-in Audio", "Studio Interface 8"})) << "stereo: two channels or more";
    EXPECT_EQ(items(621), (std::vector<std::string>{"Channels 1 - 2", "Channels 3 - 4", "Channels 5 - 6", "Channels 7 - 8"}));
    EXPECT_EQ(uiGetControlValue(popup(621)), 2);
    // The input slot lists inputs, and cannot be switched off.
    EXPECT_EQ(items(615), (std::vector<std::string>{"Built-in Audio", "Studio Interface 8"}));
    EXPECT_FALSE(uiIsMenuItemEnabled(uiGetPopupMenu(popup(605)), 3));
    EXPECT_TRUE(uiIsMenuItemEnabled(uiGetPopupMenu(popup(600)), 3));
    // Mono lists every output, one channel an item.
    choose(604, 2);
    EXPECT_EQ(items(614), (std::vector<std::string>{"Built-in Audio", "Studio Interface 8", "Mono Speaker"}));
    // Popup 630: a blank first item and every output.
    EXPECT_EQ(items(630), (std::vector<std::string>{" ", "Built-in Audio", "Studio Interface 8", "Mono Speaker"}));
    EXPECT_FALSE(uiIsMenuItemEnabled(uiGetPopupMenu(popup(630)), 1));
    closeAudioStgsWind(0);
    EXPECT_TRUE(uiIsCommandEnabled(fourCC("cltr")));
}

TEST_F(AudioSettings, OneDeviceForEverySlot)
{
    doAudioStgs();
    // Two channels: the decks in mono on channels 1, 2, 1, 2.
    choose(630, deviceItem(630, "Built-in Audio"));
    EXPECT_EQ(uiGetControlValue(popup(630)), 1) << "back to the blank item";
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(editedAudioSlot(d).stream, stream("Built-in Audio", 0));
        EXPECT_EQ(editedAudioSlot(d).mode, kSlotMono);
        EXPECT_EQ(editedAudioSlot(d).channel, d % 2);
        EXPECT_EQ(shown(620 + d), d % 2 ? "Channel 2" : "Channel 1");
    }
    EXPECT_EQ(editedAudioSlot(kInputSlot).stream, stream("Built-in Audio", 1)) << "the default input: the widest";
    EXPECT_EQ(editedAudioSlot(kInputSlot).mode, kSlotStereo);
    EXPECT_EQ(editedAudioSlot(kInputSlot).channel, 0);
    // Eight channels: pairs 1-2, 3-4, 5-6, 7-8.
    choose(630, deviceItem(630, "Studio Interface 8"));
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(editedAudioSlot(d).mode, kSlotStereo);
        EXPECT_EQ(editedAudioSlot(d).channel, 2 * d);
    }
    EXPECT_EQ(editedAudioSlot(kClickSlot).stream, stream("Studio Interface 8", 0));
    // One channel: every deck on channel 1; the click keeps its mode, at channel 0 when its own no longer fits.
    choose(630, deviceItem(630, "Mono Speaker"));
    for (int d = 0; d < 4; ++d) EXPECT_EQ(editedAudioSlot(d).channel, 0);

    // A one-channel input cannot take a pair: it is listened to in mono.
    EditedSlot slots[kSlotCount];
    assignEveryDeckTo(slots, stream("Built-in Audio", 0), stream("Studio Interface 8", 1));
    EXPECT_EQ(slots[kInputSlot].mode, kSlotMono);
    // Six channels: the pairs start over for the fourth deck.
    AudioStream s6;
    s6.numChannels = 6;
    std::snprintf(s6.name, sizeof s6.name, "Six");
    assignEveryDeckTo(slots, &s6, nullptr);
    EXPECT_EQ(slots[3].channel, 0);
    EXPECT_EQ(slots[2].channel, 4);
    EXPECT_EQ(slots[kInputSlot].stream, stream("Studio Interface 8", 1)) << "no input: the input slot stays";
}

TEST_F(AudioSettings, ASlotsPopups)
{
    doAudioStgs();
    // Deck 1 in mono on the fourth channel, then stereo: the pair of the third and fourth.
    choose(600, 2);
    choose(620, 4);
    EXPECT_EQ(editedAudioSlot(0).mode, kSlotMono);
    EXPECT_EQ(editedAudioSlot(0).channel, 3);
    choose(600, 1);
    EXPECT_EQ(editedAudioSlot(0).mode, kSlotStereo);
    EXPECT_EQ(editedAudioSlot(0).channel, 2);
    EXPECT_EQ(shown(620), "Channels 3 - 4");
    // A device too narrow for the channel: channel 0.
    choose(610, deviceItem(610, "Built-in Audio"));
    EXPECT_EQ(editedAudioSlot(0).stream, stream("Built-in Audio", 0));
    EXPECT_EQ(editedAudioSlot(0).channel, 0);
    EXPECT_STREQ(editedAudioSlot(0).name, "Built-in Audio");
    // Off.
    choose(602, 3);
    EXPECT_EQ(editedAudioSlot(2).mode, kSlotUnassigned);
}

TEST_F(AudioSettings, CancelKeepsTheLiveRoutingAndOKAppliesIt)
{
    AudioStream* live0 = audioSlots[0].stream;
    int32_t liveChannel1 = audioSlots[1].channel;
    doAudioStgs();
    choose(630, deviceItem(630, "Built-in Audio"));
    press(601);  // Cancel
    EXPECT_FALSE(audioStgsWindowOpen());
    EXPECT_FALSE(uiIsWindowVisible(window()));
    EXPECT_EQ(audioSlots[0].stream.load(), live0);
    EXPECT_EQ(audioSlots[1].channel.load(), liveChannel1);

    doAudioStgs();
    EXPECT_EQ(editedAudioSlot(0).stream, live0) << "a fresh copy of the live table";
    choose(630, deviceItem(630, "Built-in Audio"));
    choose(603, 3);  // deck 4 off
    press(600);      // OK
    EXPECT_EQ(audioSlots[0].stream.load(), stream("Built-in Audio", 0));
    EXPECT_EQ(audioSlots[1].mode.load(), kSlotMono);
    EXPECT_EQ(audioSlots[1].channel.load(), 1);
    EXPECT_STREQ(audioSlots[1].name, "Built-in Audio");
    EXPECT_EQ(audioSlots[3].mode.load(), kSlotUnassigned);
    // The devices were restarted for the new routing: one output runs the clock.
    EXPECT_TRUE(anySlotRunning());
    EXPECT_TRUE(hw.isRunning(builtIn));
}

TEST_F(AudioSettings, ANewDeviceAppearsInTheOpenWindow)
{
    doAudioStgs();
    AudioDeviceID usb = hw.addDevice({"USB Headset", {2}, {}});
    (void)usb;
    testing::internal::CaptureStderr();
    audioDevicesChanged();  // the listener, as a hot-plug runs it
    testing::internal::GetCapturedStderr();
    refreshAudioStgs();  // 'aslc'
    EXPECT_EQ(items(610), (std::vector<std::string>{"Built-in Audio", "Studio Interface 8", "USB Headset"}));
    EXPECT_EQ(items(630).back(), "USB Headset");
    // Unplugged: listed, but not to be chosen.
    testing::internal::CaptureStderr();
    hw.unplugDevice(builtIn);
    audioDevicesChanged();
    testing::internal::GetCapturedStderr();
    refreshAudioStgs();
    int item = deviceItem(610, "Built-in Audio");
    ASSERT_GT(item, 0);
    EXPECT_FALSE(uiIsMenuItemEnabled(uiGetPopupMenu(popup(610)), item));
}

TEST_F(AudioSettings, NoDeviceAtAll)
{
    bvtest::shutdownAudioLayer();
    VirtualAudioHardware none;
    setAudioHardware(&none);
    testing::internal::CaptureStderr();
    initMacAudio();
    testing::internal::GetCapturedStderr();
    doAudioStgs();
    EXPECT_EQ(items(610), std::vector<std::string>{"No channels found"});
    EXPECT_EQ(items(620), std::vector<std::string>{"No channels found"});
    press(600);
    bvtest::shutdownAudioLayer();
    setAudioHardware(&hw);
}


TEST_F(AudioSettings, MIDIDestinationRowsEditTheirFlagsAndFollowTheList)
{
    VirtualMIDIService midi;
    setMIDIService(&midi);
    midiDisabled = 0;
    uiSetCommandHandler([&](const UiEvent& e) { return handleCommandEvent(e.command); });
    installSettingsHooks();
    midi.addDestination({"Roland", "UM-ONE", "Port 1"}, false);
    midi.addDestination({"Acme", "Drums", "In"}, false);
    initMIDI();
    MIDIDestination* roland = midiDestinations;
    MIDIDestination* acme = roland->next;
    setMIDIDestinationEnabled(roland, true);

    doAudioStgs();
    UiControl* list = uiFindControl(window(), kCtlDataBrowser, 600);
    auto names = [&] {
        std::vector<std::string> n;
        for (UiItem i : uiListItems(list)) n.push_back(reinterpret_cast<MIDIDestination*>(i)->name);
        return n;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Acme Drums In", "Roland UM-ONE Port 1"})) << "sorted by name";
    EXPECT_EQ(roland->editEnabled, 1) << "the live flag copied for editing";
    // The check boxes edit the edited flags; Cancel keeps the live ones.
    roland->editEnabled = 0;
    acme->editEnabled = 1;
    press(601);
    EXPECT_EQ(roland->enabled, 1);
    EXPECT_EQ(acme->enabled, 0);
    EXPECT_TRUE(uiListItems(list).empty()) << "the rows go with the window";

    // A destination appearing while the window is open gets its row ('mdlc'); OK applies.
    doAudioStgs();
    acme->editEnabled = 1;
    midi.addDestination({"Korg", "volca", "In"});
    pollMIDIDestinationChanges();
    EXPECT_EQ(names(), (std::vector<std::string>{"Acme Drums In", "Korg volca In", "Roland UM-ONE Port 1"}));
    press(600);
    EXPECT_EQ(savedMIDIDestinationNames(), (std::vector<std::string>{"Roland UM-ONE Port 1", "Acme Drums In"}));

    closeMIDI();
    setMIDIService(nullptr);
    uiSetCommandHandler(nullptr);
}

}  // namespace
