// Crates in the Songs pane offscreen: the crates popup and its commands, the recent crates,
// a round trip through a restart, and the save question on the quit paths (asked once by
// Quit, never by SIGTERM).

#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <filesystem>
#include <fstream>

#include "app/commands.h"
#include "app/folders.h"
#include "app/state.h"
#include "app/ui.h"
#include "app/utils.h"
#include "library/crates.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/files.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/ui.h"
#include "tests/support/alert_answers.h"
#include "tests/support/generated_library.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

class CratesPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        selectPane(kPaneSongs);
        crates = home.path() / "Library/Audio/Brevolta/Crates";
        answers.install();
        tracks = bvtest::addGeneratedTracks(40, 3);
        libraryHooks.addSongRows(tracks);
        popup = getCtlFromID(kCtlPopup, 131);
        uiProcessEvents(0);
    }

    QMenu* menu() { return popup->popup->menu.data(); }
    // A choice in the crates popup, as the user makes it: the item's action is triggered.
    void choose(int item)
    {
        QList<QAction*> actions = menu()->actions();
        ASSERT_GE(int(actions.size()), item);
        actions[item - 1]->trigger();
        uiProcessEvents(0);
    }
    std::vector<std::string> itemTexts()
    {
        std::vector<std::string> out;
        UiMenu* m = uiGetPopupMenu(popup);
        for (int i = 1; i <= uiMenuItemCount(m); ++i) out.push_back(uiGetMenuItemText(m, i));
        return out;
    }
    std::vector<int32_t> picked() const { return bvtest::pickedTrackIDs(); }
    void pick(std::initializer_list<int> indexes)
    {
        for (int i : indexes) setSongPicked(tracks[size_t(i)], true);
    }
    int prompts() const { return int(answers.of(UiAlertRequest::prompt).size()); }
    // Posted commands (the signal thread's 'quit') are delivered by the main event loop.
    static void runLoopBriefly()
    {
        int timer = uiInstallTimer(0.2, 0, [] { QCoreApplication::exit(0); });
        uiRunEventLoop();
        uiRemoveTimer(timer);
    }
    fs::path statePath() const { return home.path() / "Library/Preferences/Brevolta/brevolta.state"; }

    bvtest::TempHome home;
    fs::path crates;
    std::vector<Song*> tracks;
    UiControl* popup = nullptr;
    bvtest::AlertAnswers answers;
};

TEST_F(CratesPane, ThePopupOffersTheCommandsThenTheRecentCrates)
{
    std::vector<std::string> fixed = {"Crates", "New Crate", "Open Crate...", "Merge Crate...", "", "Save Crate", "Save Crate As..."};
    EXPECT_EQ(itemTexts(), fixed);
    UiMenu* m = uiGetPopupMenu(popup);
    EXPECT_EQ(uiGetMenuItemCommand(m, 2), C("crnw"));
    EXPECT_EQ(uiGetMenuItemCommand(m, 3), C("crld"));
    EXPECT_EQ(uiGetMenuItemCommand(m, 4), C("crme"));
    EXPECT_EQ(uiGetMenuItemCommand(m, 6), C("crsv"));
    EXPECT_EQ(uiGetMenuItemCommand(m, 7), C("crsa"));
    EXPECT_FALSE(uiIsMenuItemEnabled(m, 1));  // the popup's title
    EXPECT_EQ(uiGetControlText(popup), "Crates");

    // Save (untitled: asks for the name), then Save As under two more names, one in a folder of
    // its own inside "Crates" and one elsewhere.
    pick({1, 4, 7});
    answers.dialogPath = (crates / "Friday Night").string();
    choose(6);
    EXPECT_TRUE(fs::exists(crates / "Friday Night"));
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 130)), "Friday Night");
    EXPECT_EQ(uiGetControlValue(popup), 1);
    EXPECT_EQ(uiGetControlText(popup), "Crates");
    fs::create_directories(crates / "Gigs");
    answers.dialogPath = (crates / "Gigs" / "(Warm-up)").string();
    choose(7);
    fs::path outside = home.path() / "Desktop";
    fs::create_directories(outside);
    answers.dialogPath = (outside / "Backup").string();
    choose(7);
    std::vector<std::string> expected = fixed;
    for (std::string t : {std::string(), (outside / "Backup").string(), std::string("Gigs/(Warm-up)"), std::string("Friday Night")})
        expected.push_back(t);
    EXPECT_EQ(itemTexts(), expected);
    EXPECT_EQ(uiGetControlMaximum(popup), 11);

    // A picture of the popup as it drops down.
    menu()->popup(QPoint(240, 120));
    uiProcessEvents(0);
    EXPECT_TRUE(menu()->grab().save(QString::fromStdString(bvtest::screenshotPath("crates-popup"))));
    menu()->hide();

    // Choosing a recent crate opens it (replacing the picks).
    pick({20});
    crateChanged = 0;
    choose(11);  // "Friday Night"
    EXPECT_EQ(picked(), (std::vector<int32_t>{tracks[1]->trackID, tracks[4]->trackID, tracks[7]->trackID}));
    EXPECT_EQ(itemTexts()[8], "Friday Night");  // now the most recent
}

TEST_F(CratesPane, OpenMergeAndNewFromThePopup)
{
    std::ofstream(crates / "A") << tracks[2]->trackID << "\n" << tracks[3]->trackID << "\n";
    std::ofstream(crates / "B") << tracks[3]->trackID << "\n" << tracks[9]->trackID << "\n";
    answers.dialogPath = (crates / "A").string();
    choose(3);
    ASSERT_FALSE(answers.asked.empty());
    EXPECT_EQ(answers.asked.back().kind, UiAlertRequest::openFile);
    EXPECT_EQ(answers.asked.back().defaultFolder, crates.string());  // an untitled crate starts in "Crates"
    ASSERT_TRUE(answers.asked.back().fileFilter);
    EXPECT_TRUE(answers.asked.back().fileFilter((crates / "A").string()));
    EXPECT_EQ(picked(), (std::vector<int32_t>{tracks[2]->trackID, tracks[3]->trackID}));
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 130)), "A");

    answers.dialogPath = (crates / "B").string();
    choose(4);
    EXPECT_EQ(answers.asked.back().defaultFolder, crates.string());
    EXPECT_EQ(answers.asked.back().defaultName, "A");  // a titled crate's dialog starts at its file
    EXPECT_EQ(picked(), (std::vector<int32_t>{tracks[2]->trackID, tracks[3]->trackID, tracks[9]->trackID}));
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 130)), "A");
    EXPECT_EQ(crateChanged, 1);

    // New asks about the merged picks first ("Don't Save"), then starts an empty crate.
    answers.promptAnswer = 3;
    size_t before = answers.asked.size();
    choose(2);
    ASSERT_EQ(answers.asked.size(), before + 1);
    EXPECT_EQ(answers.asked.back().message, "Do you want to save the changes you made to the crate \"A\"?");
    EXPECT_TRUE(picked().empty());
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 130)), "Untitled Crate");
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 131)), "0 songs / 0h 0m / 0.0 MB");
}

TEST_F(CratesPane, ACrateSurvivesARestart)
{
    pick({0, 5, 6, 30});
    answers.dialogPath = (crates / "Set One").string();
    choose(7);
    pick({11});
    answers.dialogPath = (crates / "Set Two").string();
    choose(7);  // Set Two holds the five
    saveState();
    saveLibrary();

    // The next start, as far as crates go: fresh location tables and library from disk, the
    // state file read again, a new untitled crate.
    uiListSetItems(getCtlFromID(kCtlDataBrowser, 128), {});
    clearLibrary();
    recentCrateRefs.clear();
    rebuildCratesMenu();
    reloadLocationTables();
    ASSERT_EQ(loadLibrary(0), 0);
    loadState();
    ASSERT_EQ(newCrate(), 0);
    updateCrateSummary();
    EXPECT_TRUE(picked().empty());
    std::vector<std::string> texts = itemTexts();
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts[8], "Set Two");
    EXPECT_EQ(texts[9], "Set One");

    choose(10);  // Set One
    std::vector<int32_t> one;
    for (int i : {0, 5, 6, 30}) one.push_back(100001 + i);
    EXPECT_EQ(picked(), one);
    EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 130)), "Set One");
    answers.dialogPath = (crates / "Set Two").string();
    choose(4);  // merge Set Two
    std::vector<int32_t> both = {100001, 100006, 100007, 100012, 100031};
    EXPECT_EQ(picked(), both);
    EXPECT_EQ(crateChanged, 1);
}

TEST_F(CratesPane, QuittingWithUnsavedPicksAsksOnce)
{
    pick({2});
    std::vector<uint8_t> before;
    ASSERT_EQ(readWholeFile(statePath().string(), before), 0);

    // Cancel: the program goes on and writes nothing.
    answers.promptAnswer = 2;
    EXPECT_EQ(quitApplication(), -1);
    EXPECT_EQ(prompts(), 1);
    std::vector<uint8_t> after;
    ASSERT_EQ(readWholeFile(statePath().string(), after), 0);
    EXPECT_EQ(after, before);

    // Save: an untitled crate asks for its name; a cancelled name keeps the program running.
    answers.promptAnswer = 1;
    answers.dialogPath.clear();
    EXPECT_EQ(handleCommandEvent(C("quit")), 0);
    EXPECT_EQ(prompts(), 2);
    EXPECT_EQ(answers.asked.back().kind, UiAlertRequest::save);
    ASSERT_EQ(readWholeFile(statePath().string(), after), 0);
    EXPECT_EQ(after, before);

    // Save with a name: the crate is written, the quit goes on; the window's own close that
    // follows asks nothing more.
    answers.dialogPath = (crates / "Kept").string();
    EXPECT_EQ(handleCommandEvent(C("quit")), 0);
    EXPECT_EQ(prompts(), 3);
    EXPECT_TRUE(fs::exists(crates / "Kept"));
    UiEvent close;
    close.kind = UiEventKind::windowClose;
    close.window = mainWindow;
    EXPECT_EQ(uiDeliverWindowEvent(close), -1);
    EXPECT_EQ(prompts(), 3);
    ASSERT_EQ(readWholeFile(statePath().string(), after), 0);
    EXPECT_NE(after, before);
}

TEST_F(CratesPane, SigtermAsksNothingAndKeepsTheUnsavedPicks)
{
    pick({3, 8});
    std::vector<uint8_t> before;
    ASSERT_EQ(readWholeFile(statePath().string(), before), 0);
    raise(SIGTERM);
    runLoopBriefly();
    EXPECT_EQ(prompts(), 0);
    std::vector<uint8_t> data;
    ASSERT_EQ(readWholeFile((crates / "Untitled Crate").string(), data), 0);
    EXPECT_EQ(std::string(data.begin(), data.end()),
              std::to_string(tracks[3]->trackID) + "\n" + std::to_string(tracks[8]->trackID) + "\n");
    // The state file was written, with the kept crate as the most recent one.
    ASSERT_EQ(readWholeFile(statePath().string(), data), 0);
    EXPECT_NE(data, before);
    ASSERT_EQ(recentCrateRefs.size(), 1u);
    FileSpec kept;
    ASSERT_TRUE(crateSpecFromRef(recentCrateRefs[0], kept));
    EXPECT_EQ(specName(kept), "Untitled Crate");
}

}  // namespace
