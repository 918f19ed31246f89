// The main window offscreen: panes, the command table, resizing, alerts; pictures of each.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QTabWidget>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "app/commands.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "app/splash.h"
#include "app/state.h"
#include "app/ui.h"
#include "engine/clock.h"
#include "library/songs.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "ui_fixture.h"

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        uiProcessEvents(0);
    }
    bvtest::TempHome home;
};

TEST_F(MainWindowTest, EveryPaneShowsAndIsPictured)
{
    const char* names[] = {"", "songs", "channels", "mixer", "bpm", "import"};
    for (int n = 1; n <= 5; ++n) {
        selectPane(n);
        uiProcessEvents(0);
        EXPECT_EQ(currentPane, n);
        EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlTabs, 128)), n);
        EXPECT_TRUE(uiIsControlVisible(getCtlFromID(kCtlTabs, 128 + n)));
        EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath(std::string("main-") + names[n])), 0);
    }
}

TEST_F(MainWindowTest, PaneCommands)
{
    selectPane(kPaneImport);
    EXPECT_EQ(handleCommandEvent(fourCC("nxpn")), 0);
    EXPECT_EQ(currentPane, kPaneSongs);  // after pane 5 comes pane 1
    EXPECT_EQ(handleCommandEvent(fourCC("nxpn")), 0);
    EXPECT_EQ(currentPane, kPaneChannels);

    // 'chpn' with the Channels pane in front changes nothing: the pane is not switched again.
    int switches = 0;
    paneHooks.channelsInFront = [](int) {};
    static int* counter = &switches;
    paneHooks.channelsInFront = [](int) { ++*counter; };
    EXPECT_EQ(handleCommandEvent(fourCC("chpn")), 0);
    EXPECT_EQ(currentPane, kPaneChannels);
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(handleCommandEvent(fourCC("mxpn")), 0);
    EXPECT_EQ(currentPane, kPaneMixer);
    EXPECT_EQ(switches, 1);
    paneHooks.channelsInFront = nullptr;

    struct {
        const char* code;
        int pane;
    } table[] = {{"sopn", 1}, {"chpn", 2}, {"mxpn", 3}, {"bppn", 4}, {"impn", 5}};
    for (auto& c : table) {
        EXPECT_EQ(handleCommandEvent(fourCCFromText(c.code)), 0);
        EXPECT_EQ(currentPane, c.pane) << c.code;
    }
    // The same through the menu bar's items.
    EXPECT_EQ(uiSendCommand(fourCC("sopn")), 0);
    EXPECT_EQ(currentPane, kPaneSongs);
}

TEST_F(MainWindowTest, APageChangedByTheToolkitSwitchesThePane)
{
    // The wheel over the tabs or Ctrl+PageDown change the page without a click on a tab.
    selectPane(kPaneSongs);
    uiProcessEvents(0);
    auto* tabs = qobject_cast<QTabWidget*>(getCtlFromID(kCtlTabs, 128)->widget.data());
    ASSERT_NE(tabs, nullptr);
    tabs->setCurrentIndex(2);
    uiProcessEvents(0);
    EXPECT_EQ(currentPane, kPaneMixer);
    EXPECT_TRUE(uiIsControlVisible(getCtlFromID(kCtlTabs, 131)));
    EXPECT_FALSE(uiIsControlVisible(getCtlFromID(kCtlTabs, 129)));
}

TEST_F(MainWindowTest, SongsActionCommandsReachTheSongsPane)
{
    static int gotAction = -1, gotArg = -1;
    paneHooks.songsAction = [](int action, int arg) {
        gotAction = action;
        gotArg = arg;
        return 0;
    };
    EXPECT_EQ(handleCommandEvent(0x00009703), 0);  // second byte 151, low byte 3
    EXPECT_EQ(gotAction, 7);
    EXPECT_EQ(gotArg, 3);
    EXPECT_EQ(handleCommandEvent(0x00009605), 0);  // second byte 150: action 5
    EXPECT_EQ(gotAction, 5);
    EXPECT_EQ(gotArg, 0);
    paneHooks.songsAction = nullptr;
    // Without the Songs pane the command is passed on.
    EXPECT_EQ(handleCommandEvent(0x00009703), -1);
}

TEST_F(MainWindowTest, UnwiredCommandsAreDisabledAndPassedOn)
{
    // A menu command whose handler is not installed yet (which ones are left changes as the
    // parts land).
    uint32_t unwired = 0;
    for (const char* c : {"luat", "midi", "smsc", "hold", "folw", "plat", "qcue", "pick", "hdtr", "dmso"})
        if (!commandIsWired(fourCCFromText(c))) {
            unwired = fourCCFromText(c);
            break;
        }
    if (!unwired) GTEST_SKIP() << "every menu command has its handler";
    EXPECT_FALSE(uiIsCommandEnabled(unwired));
    EXPECT_EQ(handleCommandEvent(unwired), -1);
    EXPECT_EQ(handleCommandEvent(fourCC("zzzz")), -1);
    EXPECT_TRUE(uiIsCommandEnabled(fourCC("quit")));
}

TEST_F(MainWindowTest, MissingTracksEnableDeleteMissingOnlyWithItsHandler)
{
    // The end of a file check with missing tracks enables 'dmso'; without the Songs pane's
    // delete command behind it the item stays greyed out.
    ASSERT_NE(libraryHooks.enableCommand, nullptr);
    ASSERT_NE(paneHooks.deleteMissing, nullptr);  // the Songs pane's
    auto songsPanes = paneHooks.deleteMissing;
    libraryHooks.enableCommand(fourCC("dmso"), false);
    paneHooks.deleteMissing = nullptr;
    libraryHooks.enableCommand(fourCC("dmso"), true);
    EXPECT_FALSE(uiIsCommandEnabled(fourCC("dmso")));
    paneHooks.deleteMissing = songsPanes;
    libraryHooks.enableCommand(fourCC("dmso"), true);
    EXPECT_TRUE(uiIsCommandEnabled(fourCC("dmso")));
}

TEST_F(MainWindowTest, HelpTagsCommandTogglesAndChecks)
{
    setHelpTagsShown(1);
    EXPECT_EQ(handleCommandEvent(fourCC("shlp")), 0);
    EXPECT_EQ(helpTagsShown, 0);
    EXPECT_FALSE(uiIsCommandChecked(fourCC("shlp")));
    EXPECT_EQ(handleCommandEvent(fourCC("shlp")), 0);
    EXPECT_EQ(helpTagsShown, 1);
    EXPECT_TRUE(uiIsCommandChecked(fourCC("shlp")));
}

TEST_F(MainWindowTest, ResizeWidensBothLists)
{
    for (int pane : {kPaneSongs, kPaneImport}) {
        selectPane(pane);
        uiProcessEvents(0);
        UiControl* list = getCtlFromID(kCtlDataBrowser, pane == kPaneSongs ? 128 : 190);
        UiRect before = uiControlBounds(list);
        UiRect w = uiWindowBounds(mainWindow);
        uiSetWindowBounds(mainWindow, UiRect{w.left, w.top, w.right + 40, w.bottom});
        uiProcessEvents(0);
        UiRect after = uiControlBounds(list);
        EXPECT_EQ(after.width(), before.width() + 40) << pane;
        EXPECT_EQ(after.height(), before.height()) << pane;
        uiSetWindowBounds(mainWindow, w);
        uiProcessEvents(0);
    }
}

TEST_F(MainWindowTest, FitsAScreenOf1280By800WithRoomForTheFrameAndAPanel)
{
    // A 1280 x 800 screen less a title bar and a desktop panel: every pane still lays out.
    QSize least = mainWindow->widget->minimumSizeHint().expandedTo(mainWindow->widget->minimumSize());
    EXPECT_LE(least.width(), 1240);
    EXPECT_LE(least.height(), 720);
    uiSetWindowBounds(mainWindow, UiRect{0, 0, 1240, 720});
    const char* names[] = {"", "songs", "channels", "mixer", "bpm", "import"};
    for (int n : {kPaneChannels, kPaneMixer}) {
        selectPane(n);
        uiProcessEvents(0);
        EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath(std::string("main-small-") + names[n])), 0);
    }
}

TEST_F(MainWindowTest, ControlsAreFoundByIDRange)
{
    EXPECT_NE(getCtlFromID(kCtlTabs, 128), nullptr);
    EXPECT_NE(getCtlFromID(kCtlSlider, 1210), nullptr);  // Mixer pane range
    EXPECT_NE(getCtlFromID(kCtlButton, 500), nullptr);   // Progress Alert
    EXPECT_EQ(uiControlWindow(getCtlFromID(kCtlButton, 500)), uiWindowForID(550));
    EXPECT_NE(uiWindowForID(600), mainWindow);
    for (int d = 0; d < 4; ++d)
        for (int j = 0; j < 5; ++j) EXPECT_NE(getCtlFromID(kCtlBevel, 100 + 10 * d + j), nullptr);
}

TEST_F(MainWindowTest, DeckButtonsGoToTheChannelsPane)
{
    static int deck = -1, button = -1;
    paneHooks.deckButton = [](int d, int b) {
        deck = d;
        button = b;
    };
    selectPane(kPaneChannels);
    UiEvent e;
    e.kind = UiEventKind::controlHit;
    e.control = getCtlFromID(kCtlBevel, 123);
    EXPECT_EQ(uiDeliverWindowEvent(e), 0);
    EXPECT_EQ(deck, 2);
    EXPECT_EQ(button, 3);
    paneHooks.deckButton = nullptr;
}

TEST_F(MainWindowTest, AlertsArePictured)
{
    UiAlertRequest r;
    r.kind = UiAlertRequest::prompt;
    r.message = "Missing album information";
    r.detail = "One or more items that you have chosen to add to the library are missing an artist, album, or track name.";
    r.buttons[0] = "Ignore";
    r.buttons[1] = "Cancel";
    r.buttons[2] = "Ignore & don't warn";
    r.defaultButton = 1;
    EXPECT_EQ(uiGrabAlertPicture(r, bvtest::screenshotPath("alert-prompt")), 0);
    doListAlert("Missing tracks", "These tracks could not be found:", nullptr, "One.mp3\nTwo.mp3\nThree.mp3");
    EXPECT_EQ(uiGrabWindow(uiWindowForID(1100), bvtest::screenshotPath("list-alert")), 0);
    UiEvent close;
    close.kind = UiEventKind::controlHit;
    close.control = getCtlFromID(kCtlButton, 1100);
    EXPECT_EQ(uiDeliverWindowEvent(close), 0);
    EXPECT_EQ(uiWindowForID(1100), nullptr);
}

TEST_F(MainWindowTest, ClosingWithACancelledCrateSaveKeepsRunningAndWritesNothing)
{
    std::string path = (home.path() / "Library/Preferences/Brevolta/brevolta.state").string();
    std::vector<uint8_t> before, after;
    ASSERT_EQ(readWholeFile(path, before), 0);
    selectPane(kPaneMixer);
    paneHooks.mayQuit = [](int) { return -1; };  // the user cancelled the crate's save prompt
    UiEvent close;
    close.kind = UiEventKind::windowClose;
    close.window = mainWindow;
    EXPECT_EQ(uiDeliverWindowEvent(close), 0);  // handled: the window stays
    ASSERT_EQ(readWholeFile(path, after), 0);
    EXPECT_EQ(after, before);
    paneHooks.mayQuit = [](int) { return 0; };
    EXPECT_EQ(uiDeliverWindowEvent(close), -1);  // the quit goes ahead; the window may close
    ASSERT_EQ(readWholeFile(path, after), 0);
    EXPECT_NE(after, before);  // the Mixer pane is now the one in front
    paneHooks.mayQuit = nullptr;
}

TEST_F(MainWindowTest, AboutAndProgressWindowsArePictured)
{
    EXPECT_EQ(handleCommandEvent(fourCC("abut")), 0);
    UiWindow* about = uiWindowForID(800);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 800)), "Brevolta version 1.2.3");
    uiProcessEvents(0);
    EXPECT_EQ(uiGrabWindow(about, bvtest::screenshotPath("about")), 0);

    startProgAlert("Generating overview", 1);
    fiberYield();
    int cancelled = 0;
    progressUpdate(0, 40, &cancelled);
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlProgress, 500)), 40);
    EXPECT_EQ(uiGrabWindow(uiWindowForID(500), bvtest::screenshotPath("progress-alert")), 0);
    // Closing the window (its close box, Escape) asks to cancel; the window stays for the work.
    UiEvent close;
    close.kind = UiEventKind::windowClose;
    close.window = uiWindowForID(500);
    EXPECT_EQ(uiDeliverWindowEvent(close), 0);
    progressUpdate(0, 45, &cancelled);
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(uiIsWindowVisible(uiWindowForID(500)));
    endProgAlert();
    startProgAlert("Generating overview", 1);
    fiberYield();
    progressUpdate(0, 40, &cancelled);
    EXPECT_EQ(cancelled, 0);
    // The real Cancel button.
    UiControl* cancel = getCtlFromID(kCtlButton, 500);
    UiEvent hit;
    hit.kind = UiEventKind::controlHit;
    hit.control = cancel;
    uiDeliverWindowEvent(hit);
    progressUpdate(0, 50, &cancelled);
    EXPECT_EQ(cancelled, 1);
    endProgAlert();
    EXPECT_FALSE(uiIsWindowVisible(uiWindowForID(500)));
}

TEST_F(MainWindowTest, ControlsReportHitsBeforeTheirOwnerLooksThemUp)
{
    // The About window's OK button is never looked up by its code; a real click still closes it.
    EXPECT_EQ(handleCommandEvent(fourCC("abut")), 0);
    UiWindow* about = uiWindowForID(800);
    ASSERT_NE(about, nullptr);
    uiProcessEvents(0);
    ASSERT_TRUE(uiIsWindowVisible(about));
    auto* ok = about->widget->findChild<QAbstractButton*>("butn_800");
    ASSERT_NE(ok, nullptr);
    ok->click();
    uiProcessEvents(0);
    EXPECT_FALSE(uiIsWindowVisible(about));
}

TEST_F(MainWindowTest, ACheckableMenuItemShowsWhatItsCommandDid)
{
    auto actionFor = [](const char* code) -> QAction* {
        for (QAction* a : mainWindow->widget->actions())
            if (a->property("bvCommand").toUInt() == fourCCFromText(code)) return a;
        return nullptr;
    };
    // Help tags: the command sets the mark itself.
    setHelpTagsShown(1);
    QAction* shlp = actionFor("shlp");
    ASSERT_NE(shlp, nullptr);
    shlp->trigger();
    EXPECT_EQ(helpTagsShown, 0);
    EXPECT_FALSE(shlp->isChecked());
    shlp->trigger();
    EXPECT_TRUE(shlp->isChecked());
    // A command that is not handled (nothing behind it) leaves its mark as it was.
    QAction* midi = actionFor("midi");
    ASSERT_NE(midi, nullptr);
    midi->setEnabled(true);
    bool before = midi->isChecked();
    midi->trigger();
    EXPECT_EQ(midi->isChecked(), before);
}

TEST_F(MainWindowTest, ControlsOfPanesWithoutTheirHandlerAreGreyedOut)
{
    // The Songs, Channels, BPM, Import and Mixer panes have their handlers here; nothing else
    // may look clickable. The crates popup and the picked-only box have IDs among the deck buttons'.
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlPopup, 131)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlCheckBox, 130)));
    // The Import pane is wired: its stop button works.
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlButton, 190)));
    // The BPM pane is wired: its tempo arrows, Set button, tempo field and options work; its
    // tapping button only shows the state (taps are the Return key's).
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlCheckBox, 160)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(fourCC("larw"), 160)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlButton, 160)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlEditText, 160)));
    EXPECT_FALSE(uiIsControlActive(getCtlFromID(fourCC("rbtn"), 163)));
    // The crates popup: no code reaches it yet.
    EXPECT_FALSE(uiIsControlActive(getCtlFromID(kCtlPopup, 130)));
    // The lists, the tabs and the texts stay as they are.
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlTabs, 128)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlDataBrowser, 128)));
    // A pane whose handler is there keeps its controls, and their hits reach it.
    static int bpmHits = 0;
    PaneHooks saved = paneHooks;
    paneHooks.bpmControl = [](const UiEvent&) { return ++bpmHits, 0; };
    for (UiControl* c : uiWindowControls(mainWindow)) uiActivateControl(c, true);
    deactivateUnwiredControls();
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlPopup, 140)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlPopup, 141)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlBevel, 100)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlSlider, 140)));  // the overview zoom
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlSlider, 1210)));  // the Mixer pane's, set up with it
    EXPECT_FALSE(uiIsControlActive(getCtlFromID(kCtlPopup, 130)));
    selectPane(kPaneBPM);
    for (UiControl* c : {getCtlFromID(fourCC("larw"), 160), getCtlFromID(kCtlButton, 160), getCtlFromID(kCtlEditText, 160),
                         getCtlFromID(kCtlSlider, 160)}) {
        EXPECT_TRUE(uiIsControlActive(c)) << fourCCText(uiControlSignature(c));
        UiEvent hit;
        hit.kind = UiEventKind::controlHit;
        hit.control = c;
        int before = bpmHits;
        EXPECT_EQ(uiDeliverWindowEvent(hit), 0);
        EXPECT_EQ(bpmHits, before + 1) << fourCCText(uiControlSignature(c));
    }
    paneHooks = saved;
}

TEST_F(MainWindowTest, TheRestoredMasterTempoIsShown)
{
    setMasterBPM(126.5);
    std::vector<uint8_t> image = encodeState();
    setMasterBPM(130);
    ASSERT_EQ(applyStateImage(image), 0);
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 170)), "BPM: 126.50");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 160)), "126.50");
}

TEST(InterfaceDescription, NoTwoControlsOfAWindowShareSignatureAndID)
{
    // getCtlFromID finds one control per signature and ID; a second one of the same name would
    // never be reached.
    std::filesystem::path folder = std::filesystem::path(BV_RESOURCES_DIR) / "Brevolta";
    int windows = 0;
    for (auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".ui") continue;
        ++windows;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::string ui = text.str();
        std::map<std::string, int> seen;
        static const std::regex name("name=\"([a-z]{4}_[0-9]+)\"");
        for (auto it = std::sregex_iterator(ui.begin(), ui.end(), name); it != std::sregex_iterator(); ++it)
            ++seen[(*it)[1].str()];
        for (auto& [n, count] : seen) EXPECT_EQ(count, 1) << entry.path().filename() << ": " << n;
    }
    EXPECT_GE(windows, 14);
}

TEST(Splash, FadesInAndIsPictured)
{
    bvtest::TempHome home;
    bvtest::startInterface();
    UiWindow* s = splashWindow();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(uiIsWindowVisible(s));
    EXPECT_EQ(uiGrabWindow(s, bvtest::screenshotPath("splash")), 0);
    // An alert during start-up takes the splash away first.
    doAlert("Couldn't create Crates directory.", nullptr);
    EXPECT_EQ(splashWindow(), nullptr);
}

}  // namespace
