// The settings windows in the Qt interface (offscreen): the Preferences and Audio Settings
// windows as pictured, and a first start without the sample set -- the Welcome window, its
// Download button, the progress alert's Cancel half way, then the whole download from a local
// server into the library and onto the decks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/folders.h"
#include "app/splash.h"
#include "app/startup.h"
#include "app/state.h"
#include "app/ui.h"
#include "engine/audio.h"
#include "engine/deck.h"
#include "engine/playback.h"
#include "engine/records.h"
#include "library/songs.h"
#include "platform/audio_virtual.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "settings/audiosettings.h"
#include "settings/http.h"
#include "settings/prefs.h"
#include "settings/samplesongs.h"
#include "settings/welcome.h"
#include "tests/support/http_test_server.h"
#include "tests/support/tar_fixture.h"
#include "tests/support/temp_bundle.h"
#include "ui_fixture.h"
#include "views/overview.h"

namespace fs = std::filesystem;

namespace {

// Delivers a click straight to the window's handler, without the event loop. A missing control
// fails the test, but ASSERT only leaves this function: the calling test goes on.
void press(UiWindow* w, uint32_t sig, int id)
{
    UiEvent e;
    e.kind = UiEventKind::controlHit;
    e.window = w;
    e.control = uiFindControl(w, sig, id);
    ASSERT_NE(e.control, nullptr) << fourCCText(sig) << " " << id;
    uiDeliverWindowEvent(e);
}

// Runs the main event loop until done() holds or the time is up; check() runs every 20 ms.
bool runLoopUntil(const std::function<bool()>& done, double seconds, const std::function<void()>& check = {})
{
    // A steady clock keeps the limit right even if the system time is changed during the run.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool reached = false;
    // check() runs before done() in each tick, so a state that it brings about is noticed at once.
    // On a timeout the loop is ended with reached still false, which is what the caller gets.
    int timer = uiInstallTimer(0.02, 0.02, [&] {
        if (check) check();
        if (done()) reached = true;
        if (reached || std::chrono::steady_clock::now() > until) uiQuitEventLoop();
    });
    uiRunEventLoop();
    // The timer's function refers to locals of this call, so it must be gone before they are.
    uiRemoveTimer(timer);
    return reached;
}

// Runs the settings windows against three invented sound devices, so that the texts and defaults
// do not depend on the machine. The slot table and device list are globals, hence the resetting by
// hand before the audio layer starts.
class SettingsWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        initEngine();
        // Slots remember a device by name as well as by pointer. Both are cleared, so that the
        // choice made at start-up is the default for these devices and not one carried over from
        // an earlier test.
        for (auto& s : audioSlots) {
            s.stream = nullptr;
            std::memset(s.name, 0, sizeof s.name);
            s.mode = kSlotUnassigned;
            s.running = 0;
        }
        engineState.devices = nullptr;
        setAudioHardware(&hw);
        // The numbers are output and input channels: a stereo device, one with eight each way, and
        // one with two outputs and no input.
        hw.addDevice({"HDA Intel PCH: ALC892 Analog (hw:0,0)", {2}, {2}});
        hw.addDevice({"Scarlett 18i8 USB (hw:1,0)", {8}, {8}});
        hw.addDevice({"HDMI 0 (hw:0,3)", {2}, {}});
        // Comes after the devices are added, since this is the call that has to find them.
        initMacAudio();
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1240, 720});
    }
    void TearDown() override
    {
        // A test that stopped early leaves the window open; it is closed while the streams that it
        // lists still exist.
        if (audioStgsWindowOpen()) closeAudioStgsWind(0);
        shutdownAudio();
        freeAudioStreams();
        setAudioHardware(nullptr);
    }
    bvtest::TempHome home;
    VirtualAudioHardware hw;
};

TEST_F(SettingsWindows, PreferencesWindow)
{
    midiDisabled = 0;
    doPrefs();
    UiWindow* w = uiWindowForID(900);
    ASSERT_NE(w, nullptr);
    uiProcessEvents(0);
    EXPECT_TRUE(uiIsWindowVisible(w));
    // The check box says the opposite of the variable: midiDisabled at 0 shows as checked.
    EXPECT_EQ(uiGetControlValue(uiFindControl(w, kCtlCheckBox, 900)), 1);
    EXPECT_EQ(uiGetControlText(uiFindControl(w, kCtlStaticText, 900)), folderPath(audioFilesFolder));
    for (int id = 900; id <= 903; ++id) EXPECT_TRUE(uiIsControlActive(uiFindControl(w, kCtlButton, id))) << id;
    EXPECT_EQ(uiGrabWindow(w, bvtest::screenshotPath("preferences")), 0);
    press(w, kCtlButton, 901);
    // Closing hides the window, and w is still used here to ask about it.
    EXPECT_FALSE(uiIsWindowVisible(w));
}

TEST_F(SettingsWindows, AudioSettingsWindow)
{
    // Offscreen the program may not count as the front process, in which case a disabled command
    // is accepted too. The command itself is sent either way.
    EXPECT_TRUE(uiIsCommandEnabled(fourCC("astg")) || !uiIsFrontProcess());
    EXPECT_EQ(handleCommandEvent(fourCC("astg")), 0);
    UiWindow* w = uiWindowForID(600);
    ASSERT_TRUE(audioStgsWindowOpen());
    uiProcessEvents(0);
    // A popup's value is the number of its menu item, so the text is looked up in the menu. It is
    // read anew at each call and follows later changes.
    auto shown = [w](int id) {
        UiControl* p = uiFindControl(w, kCtlPopup, id);
        return uiGetMenuItemText(uiGetPopupMenu(p), uiGetControlValue(p));
    };
    // Four decks in stereo need eight outputs, and only this device has them. The fourth deck
    // therefore lands on channels 7 and 8.
    EXPECT_EQ(shown(610), "Scarlett 18i8 USB (hw:1,0)");
    EXPECT_EQ(shown(623), "Channels 7 - 8");
    EXPECT_EQ(uiGetControlText(uiFindControl(w, kCtlPopup, 610)), "Scarlett 18i8 USB (hw:1,0)") << "the button shows its item";
    EXPECT_TRUE(uiIsControlActive(uiFindControl(w, kCtlDataBrowser, 600))) << "the MIDI destinations' list";
    EXPECT_EQ(uiGrabWindow(w, bvtest::screenshotPath("audio-settings")), 0);
    // Every deck onto the built-in output, then OK: the live table follows.
    UiControl* all = uiFindControl(w, kCtlPopup, 630);
    uiSetControlValue(all, 2);
    // Setting the value alone changes nothing else; the hit makes the window pass the choice on to
    // the decks' own popups. With only two outputs, the first two decks get one channel each.
    press(w, kCtlPopup, 630);
    EXPECT_EQ(shown(620), "Channel 1");
    EXPECT_EQ(shown(621), "Channel 2");
    EXPECT_EQ(uiGrabWindow(w, bvtest::screenshotPath("audio-settings-one-device")), 0);
    press(w, kCtlButton, 600);
    EXPECT_FALSE(audioStgsWindowOpen());
    // The live slots are read only after OK: until then the choices exist in the window alone.
    EXPECT_STREQ(audioSlots[0].name, "HDA Intel PCH: ALC892 Analog (hw:0,0)");
    EXPECT_EQ(audioSlots[1].mode.load(), kSlotMono);
}

std::vector<std::string> setNames() { return std::vector<std::string>(kSampleSetNames, kSampleSetNames + kSampleSetFileCount); }

// Uses no fixture, because the start-up sequence itself is under test: the steps of a first start
// are called one by one up to the Welcome window, and the same process then goes through a
// cancelled and a complete download.
TEST(FirstStart, WelcomeWindowDownloadsTheSamplesAndCancelLeavesNoArchive)
{
    bvtest::TempHome home;
    bvtest::TempBundle bundle(BV_RESOURCES_DIR, "");
    bvtest::HttpTestServer server;
    std::string archive = bvtest::tarBytes(bvtest::filesAsMembers(std::string(BV_BUILD_DIR) + "/Sample Songs", setNames()));
    // The first address only redirects to the archive, so the download also has to follow a
    // redirect.
    server.route("/cgi-bin/brevolta/dlSamps?1.2.3", bvtest::HttpTestServer::redirect("http://" + server.hostPort() + "/s/sampSongs.tar"));
    bvtest::HttpTestReply slow = bvtest::HttpTestServer::file(archive);
    // At this pace the second half of the bar lasts over half a second, many times the 20 ms
    // between looks, so Cancel cannot miss it.
    slow.bytesPerSlice = slow.bytes.size() / 150;  // a second and a half
    server.route("/s/sampSongs.tar", slow);
    fs::create_directories(home.path() / "Library/Preferences/Brevolta");
    // Has to be written before loadPrefs() reads it: this line sends the download to the local
    // server.
    std::ofstream(home.path() / "Library/Preferences/Brevolta/brevolta.settings") << "ServerHost = " << server.hostPort() << "\n";

    // Start-up as far as the welcome step, beside a bundle without the sample set.
    static int argc = 1;
    static char name[] = "brevolta";
    static char* argv[] = {name, nullptr};
    reloadLocationTables();
    loadPrefs();
    initFileSystem(bundle.binFolder().string());
    uiInitApplication(argc, argv);
    bvtest::answerAlertsWithDefaults();
    initUI();
    disposeSplashWindow();
    loadState();
    // The temporary home holds no saved state, which is what makes this count as a first start;
    // the Welcome step depends on it.
    ASSERT_EQ(freshStart, 1);
    initEngine();
    installOverviewHooks();
    clearLibrary();
    loadLibrary(0);
    maybeDoWelcomeWindow();

    UiWindow* welcome = welcomeWindow();
    ASSERT_NE(welcome, nullptr);
    EXPECT_TRUE(fs::is_directory(bundle.sampleSongsFolder()));
    uiProcessEvents(0);
    EXPECT_TRUE(uiIsWindowVisible(welcome));
    EXPECT_EQ(uiGrabWindow(welcome, bvtest::screenshotPath("welcome")), 0);

    // Download, then Cancel once the bar shows half.
    press(welcome, kCtlButton, 2001);
    EXPECT_FALSE(uiIsWindowVisible(welcome));
    // -1 stands for "not cancelled yet"; afterwards it holds the bar's value at the moment of the
    // click.
    int cancelledAt = -1;
    bool pictured = false;
    runLoopUntil([&] { return cancelledAt >= 0 && !progAlertActive(); }, 20, [&] {
        // Once Cancel has been pressed this returns early, so the button is pressed only once even
        // if the alert takes a few more ticks to go.
        if (!progAlertActive() || cancelledAt >= 0 || progAlertBarValue() < 50) return;
        cancelledAt = progAlertBarValue();
        // The picture comes before the click, as the alert may be gone after it.
        if (!pictured) pictured = uiGrabWindow(uiWindowForID(500), bvtest::screenshotPath("download-progress")) == 0;
        press(uiWindowForID(500), kCtlButton, 500);
    });
    EXPECT_GE(cancelledAt, 50);
    EXPECT_TRUE(pictured);
    EXPECT_FALSE(fs::exists(bundle.sampleSongsFolder() / kSampleArchiveName));
    // Neither the finished archive nor the partial file may remain, or a later start could take it
    // for a download.
    EXPECT_FALSE(fs::exists(bundle.sampleSongsFolder() / ".sampSongs.tar.part"));
    EXPECT_FALSE(findSongByID(2));

    // The whole download, from the menu command this time.
    server.route("/s/sampSongs.tar", bvtest::HttpTestServer::file(archive));
    // The command is only queued here and runs inside the loop below.
    postCommand(fourCC("dlsm"));
    EXPECT_TRUE(runLoopUntil([] { return findSongByID(2) != nullptr; }, 20));
    EXPECT_TRUE(sampleSetComplete(bundle.sampleSongsFolder().string()));
    EXPECT_FALSE(fs::exists(bundle.sampleSongsFolder() / kSampleArchiveName));
    ASSERT_NE(deckRecords[0].song.load(), nullptr);
    EXPECT_EQ(deckRecords[0].song.load()->trackID, 2);
    EXPECT_EQ(deckRecords[1].song.load()->trackID, 3);
    EXPECT_EQ(currentPane, kPaneChannels) << "the cued samples bring the Channels pane forward";
    EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath("first-start-after-download")), 0);
    // The decks point at library songs, so they are emptied before the library frees them.
    for (int d = 0; d < kDeckCount; ++d) setDeckSong(d, nullptr);
    clearLibrary();
}

TEST(FirstStart, BesideTheSampleSetTracks2And3AreOnDecksAndPlay)
{
    bvtest::TempHome home;
    bvtest::TempBundle bundle(BV_RESOURCES_DIR, std::string(BV_BUILD_DIR) + "/Sample Songs");
    static char name[] = "brevolta";
    static char* argv[] = {name, nullptr};
    bvtest::answerAlertsWithDefaults();
    // Queued before the program starts: start-up runs to its end, then the main loop finds the
    // command and returns, so the whole run needs no user.
    postCommand(fourCC("quit"));
    ASSERT_EQ(runBrevolta(1, argv, bundle.binFolder().string()), 0);
    EXPECT_EQ(welcomeWindow(), nullptr) << "no Welcome window";
    for (int id = 1; id <= 4; ++id) EXPECT_NE(findSongByID(id), nullptr) << id;
    Song* a = deckRecords[0].song.load();
    Song* b = deckRecords[1].song.load();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->trackID, 2);
    EXPECT_EQ(b->trackID, 3);
    EXPECT_EQ(a->state, kSongCued);

    // Both play through the engine's deck source and resampler, beat-matched at 130 BPM.
    OfflineRenderResult out;
    std::string error;
    // Five seconds at 44100 frames a second, with both tracks from their start.
    ASSERT_EQ(renderOffline({{a, 0}, {b, 0}}, 130.0, 5 * 44100, out, error, true), 0) << error;
    for (int d = 0; d < 2; ++d) {
        // 64 bits are needed: 220500 samples near full scale already add up to some 7 billion.
        // Negating a sample is done as int, so -32768 does not overflow.
        int64_t energy = 0;
        for (int16_t v : out.deckFrames[d]) energy += v < 0 ? -v : v;
        // The mean absolute sample must exceed 1000, about 3% of full scale. The added 1 keeps an
        // empty result from dividing by zero, so that it fails the check instead.
        EXPECT_GT(energy / int64_t(out.deckFrames[d].size() + 1), 1000) << "deck " << d << " is heard";
    }
    for (int d = 0; d < kDeckCount; ++d) setDeckSong(d, nullptr);
    clearLibrary();
}

}  // namespace
