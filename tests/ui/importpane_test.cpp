// The Import pane through the Qt backend: a folder dropped onto the list through Qt's drop
// events, its analysis on the import worker with progress in the list (pictures during and
// after), the action popup and its enabling, the encoding popups, the open dialog, sorting,
// deleting, and the queue across a quit and a restart.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/commands.h"
#include "app/utils.h"
#include "app/state.h"
#include "app/statedefaults.h"
#include "app/ui.h"
#include "engine/source.h"
#include "import/importpane.h"
#include "import/importqueue.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/ui.h"
#include "support/audio_fixtures.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;
using namespace bvtest;

namespace {

constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

class ImportPaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool decoder = false;
        if (!decoder) initMP3Code();
        decoder = true;
        startInterfaceWithState();
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1240, 720});
        selectPane(kPaneImport);
        uiSelectWindow(mainWindow);
        uiProcessEvents(0);
        list = getCtlFromID(kCtlDataBrowser, 190);
    }
    void TearDown() override
    {
        if (worker != kNoFiber) fiberStop(worker);
        resetImportPaneDefaults();
        importHooks = ImportHooks{};
    }

    // A control's widget in this test's main window (earlier tests' windows live on).
    static QWidget* widget(const char* name) { return mainWindow->widget->findChild<QWidget*>(name); }
    // Drags the paths onto the Import list as a file manager would: enter, move, drop. Returns
    // whether the list took the drop.
    bool drop(const std::vector<fs::path>& paths, bool* enterAccepted = nullptr)
    {
        auto* view = qobject_cast<QTreeView*>(widget("dbrw_190"));
        EXPECT_NE(view, nullptr);
        QWidget* target = view->viewport();
        QMimeData mime;
        QList<QUrl> urls;
        for (const fs::path& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        mime.setUrls(urls);
        QPoint at(40, 40);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (enterAccepted) *enterAccepted = enter.isAccepted();
        if (!enter.isAccepted()) return false;
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        uiProcessEvents(0);
        return dropped.isAccepted();
    }
    // Chooses an item of a popup button's menu, as a click would.
    static void choose(const char* popup, const QString& text)
    {
        auto* button = qobject_cast<QToolButton*>(widget(popup));
        ASSERT_NE(button, nullptr);
        ASSERT_NE(button->menu(), nullptr);
        for (QAction* a : button->menu()->actions())
            if (a->text() == text) {
                ASSERT_TRUE(a->isEnabled()) << text.toStdString();
                a->trigger();
                uiProcessEvents(0);
                return;
            }
        FAIL() << "no item " << text.toStdString();
    }
    static ImportItem* named(const std::string& name)
    {
        for (ImportItem* i = importList; i; i = i->next)
            if (importSourceName(i) == name && !i->deleted) return i;
        return nullptr;
    }
    void grab(const char* name)
    {
        uiProcessEvents(0);
        EXPECT_EQ(uiGrabWindow(mainWindow, screenshotPath(name)), 0);
    }
    // Runs the import worker on its fiber (as the program does) until done() holds.
    void runWorkerUntil(const std::function<bool()>& done, const std::function<void()>& eachTurn = {})
    {
        if (worker == kNoFiber) worker = fiberCreate(importWorkerThread);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            uiProcessEvents(0);
            fiberYield();
            if (eachTurn) eachTurn();
        }
        EXPECT_TRUE(done());
    }

    TempHome home;
    UiControl* list = nullptr;
    FiberID worker = kNoFiber;
};

fs::path makeSetFolder(const fs::path& where)
{
    fs::path set = where / "Friday Set";
    fs::create_directories(set);
    // A long MP3, so that the analysis is seen under way, and a WAV; the third is cut inside
    // its header.
    Mp3Options cbr;
    cbr.cbrKbps = 128;
    writeFile(set / "01 Opening.mp3", encodeMp3(drumPatternFrames(360.0, 124.0, 3000), cbr));
    writeFile(set / "02 Peak Time.wav", wavBytes(drumPatternFrames(90.0, 140.0, 0)));
    WavOptions cut;
    cut.truncateTo = 40;
    writeFile(set / "03 Damaged.wav", wavBytes(sineFrames(2.0), cut));
    return set;
}

TEST_F(ImportPaneTest, ADroppedFolderIsAnalysedAndTheUnreadableTrackSaysWhy)
{
    fs::path set = makeSetFolder(home.path());
    ASSERT_TRUE(drop({set}));
    ImportItem* folder = named("Friday Set");
    ASSERT_NE(folder, nullptr);
    ImportItem *opening = named("01 Opening.mp3"), *peak = named("02 Peak Time.wav"), *damaged = named("03 Damaged.wav");
    ASSERT_TRUE(opening && peak && damaged);
    // One row at the top; it opens onto the three tracks.
    EXPECT_EQ(uiListItems(list), std::vector<UiItem>{UiItem(folder)});
    uiListSetContainerOpen(list, UiItem(folder), true);
    EXPECT_EQ(folder->isOpen, 1);
    EXPECT_EQ(importCellText(opening, C("frmt")), "128 Kbps MP3");
    EXPECT_EQ(importCellText(peak, C("frmt")), "WAVE");
    EXPECT_EQ(importCellText(peak, C("time")), "1:30");
    EXPECT_EQ(importCellText(peak, C("stts")), "Ready");
    EXPECT_EQ(importCellText(peak, C("bpm ")), "");  // not analysed yet
    EXPECT_EQ(importCellText(damaged, C("stts")), "Refused");
    EXPECT_EQ(importCellText(damaged, C("name")).rfind("That was a bad WAV file!", 0), 0u);
    grab("import-dropped");

    // Analyse the folder from the action popup.
    uiListSetSelection(list, {UiItem(folder)});
    uiProcessEvents(0);
    EXPECT_TRUE(uiIsCommandEnabled(C("iaab")));
    choose("pmnu_190", "Analyze BPM");
    EXPECT_EQ(folder->impState, kImportQueued);
    EXPECT_EQ(importCellText(folder, C("stts")), "Queued");

    // While it runs: once the long track is under way, wait past the list's once-a-second
    // progress update and take the picture.
    bool slept = false, pictured = false;
    runWorkerUntil([&] { return opening->peaksFound && peak->peaksFound && folder->impState == kImportReady; },
                   [&] {
                       if (pictured || opening->impState != kImportAnalyzing) return;
                       if (!slept) {
                           if (opening->workDone == 0) return;  // the worker reports a later position next
                           sleepMilliseconds(1100);
                           slept = true;
                       } else if (opening->progress > 0) {
                           EXPECT_EQ(importCellText(opening, C("stts")), "Analyzing");
                           EXPECT_GT(folder->progress, 0);
                           grab("import-analyzing");
                           pictured = true;
                       }
                   });
    EXPECT_TRUE(pictured);
    EXPECT_EQ(importCellText(opening, C("bpm ")), "124.00");
    EXPECT_EQ(importCellText(peak, C("bpm ")), "140.00");
    EXPECT_EQ(importCellText(opening, C("stts")), "Ready");
    EXPECT_EQ(importCellText(opening, C("time")), "6:01");  // whole seconds + 1 once the length is known
    EXPECT_GE(opening->accuracy, 70);
    EXPECT_EQ(damaged->peaksFound, 0);
    EXPECT_EQ(folder->progress, 0);
    uiListSetSelection(list, {});
    grab("import-analysed");
}

TEST_F(ImportPaneTest, ADragOfNothingImportableIsRefused)
{
    fs::path text = home.path() / "notes.txt";
    writeFile(text, {'n', 'o'});
    bool entered = true;
    EXPECT_FALSE(drop({text}, &entered));
    EXPECT_FALSE(entered);
    EXPECT_EQ(importList, nullptr);
}

TEST_F(ImportPaneTest, TheActionPopupFollowsTheSelection)
{
    fs::path a = home.path() / "a.wav", b = home.path() / "b.wav";
    writeFile(a, wavBytes(drumPatternFrames(5, 128, 0)));
    writeFile(b, wavBytes(drumPatternFrames(5, 130, 0)));
    ASSERT_TRUE(drop({a, b}));
    ImportItem *ia = named("a.wav"), *ib = named("b.wav");
    // Nothing selected: only adding works; what another part carries out stays greyed.
    updateImportMenus();
    EXPECT_TRUE(uiIsCommandEnabled(C("iaim")));
    EXPECT_TRUE(uiIsCommandEnabled(C("iare"))) << "the Record window";
    for (const char* c : {"iaab", "iapl", "iade", "iaai", "iacb", "iapr", "iafa"})
        EXPECT_FALSE(uiIsCommandEnabled(fourCCFromText(c))) << c;
    uiListSetSelection(list, {UiItem(ia)});
    uiProcessEvents(0);
    EXPECT_TRUE(uiIsCommandEnabled(C("iaab")));
    EXPECT_TRUE(uiIsCommandEnabled(C("iade")));
    EXPECT_FALSE(uiIsCommandEnabled(C("iafa")));  // not a folder
    EXPECT_FALSE(uiIsCommandEnabled(C("iapl")));  // nobody puts tracks in the library yet
    EXPECT_TRUE(uiIsCommandEnabled(C("iapr")));   // the Preview window previews them
    // With the parts there, their commands come alive for the selection.
    static ImportItem* previewed = nullptr;
    importHooks.preview = [](ImportItem* i) { previewed = i; };
    importHooks.putInLibrary = [](ImportItem*) { return -1; };
    updateImportMenus();
    EXPECT_TRUE(uiIsCommandEnabled(C("iapr")));
    EXPECT_FALSE(uiIsCommandEnabled(C("iapl")));  // not analysed
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlPopup, 195)));
    choose("pmnu_190", "Preview");
    EXPECT_EQ(previewed, ia);
    // Backspace deletes the selection.
    uiListSetSelection(list, {UiItem(ib)});
    uiProcessEvents(0);
    ASSERT_NE(paneHooks.importDelete, nullptr);
    paneHooks.importDelete();
    EXPECT_EQ(named("b.wav"), nullptr);
    EXPECT_EQ(uiListItems(list), std::vector<UiItem>{UiItem(ia)});
}

TEST_F(ImportPaneTest, TheEncodingPopupsFollowTheBitRate)
{
    // Alive: the library insertion and the CD lookup they serve are there; greyed without them.
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlPopup, 191)));
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlCheckBox, 190)));
    ImportHooks installed = importHooks;
    importHooks.putInLibrary = nullptr;
    importHooks.readCDContents = nullptr;
    updateImportMenus();
    EXPECT_FALSE(uiIsControlActive(getCtlFromID(kCtlPopup, 191)));
    EXPECT_FALSE(uiIsControlActive(getCtlFromID(kCtlCheckBox, 190)));
    importHooks = installed;
    updateImportMenus();
    EXPECT_TRUE(uiIsControlActive(getCtlFromID(kCtlPopup, 191)));
    auto* wav = qobject_cast<QToolButton*>(widget("pmnu_195"));
    ASSERT_NE(wav, nullptr);
    EXPECT_EQ(wav->text().toStdString(), "Encode to 192 Kbps MP3 in the library");  // the default, 3
    choose("pmnu_191", "256");
    EXPECT_EQ(encodeKbps, 256);
    EXPECT_EQ(wav->text().toStdString(), "Encode to 256 Kbps MP3 in the library");
    QStringList texts;
    for (QAction* a : wav->menu()->actions()) texts << a->text();
    EXPECT_EQ(texts.join("|").toStdString(),
              "Use where it lies|Encode to 256 Kbps MP3 beside it|Copy into the library|"
              "Encode to 256 Kbps MP3 in the library");
    choose("pmnu_195", "Copy into the library");
    EXPECT_EQ(importHandling[2], 2);
    choose("pmnu_194", "Encode to 256 Kbps MP3 in the library");
    EXPECT_EQ(importHandling[1], 3);  // class 1: item 3 is value 3
    choose("pmnu_196", "Copy into the library");
    EXPECT_EQ(importHandling[3], 2);
    choose("pmnu_192", "Joint stereo");
    EXPECT_EQ(encodeMode, 1);
    grab("import-encoding-choices");
}

TEST_F(ImportPaneTest, TheOpenDialogQueuesWhatIsChosen)
{
    fs::path a = home.path() / "picked.wav";
    writeFile(a, wavBytes(drumPatternFrames(3, 128, 0)));
    fs::path text = home.path() / "notes.txt";
    writeFile(text, {'n'});
    static std::vector<std::string> offered;
    static bool acceptsWav = false, acceptsText = true;
    uiSetTestResponder([a, text](const UiAlertRequest& r) {
        UiAlertAnswer ans;
        if (r.kind == UiAlertRequest::chooseObjects) {
            acceptsWav = r.fileFilter && r.fileFilter(a.string());
            acceptsText = r.fileFilter && r.fileFilter(text.string());
            ans.button = 1;
            ans.paths = {a.string()};
        }
        return ans;
    });
    choose("pmnu_190", "Add Files and Folders...");
    EXPECT_TRUE(acceptsWav);
    EXPECT_FALSE(acceptsText);
    ASSERT_NE(named("picked.wav"), nullptr);
    EXPECT_EQ(uiListItems(list).size(), 1u);
    answerAlertsWithDefaults();
}

TEST_F(ImportPaneTest, PuttingInTheLibraryAsksAboutMissingNames)
{
    fs::path a = home.path() / "untagged.wav";
    writeFile(a, wavBytes(drumPatternFrames(4, 128, 0)));
    ImportItem* item = addImportSource(a.string());
    ASSERT_NE(item, nullptr);
    item->queuedAction = kImportActionAnalyze;
    item->impState = kImportQueued;
    runWorkerUntil([&] { return item->peaksFound && item->impState == kImportReady; });
    // A stand-in for the library insertion: it sees the item once its default names are set.
    static std::string insertedTitle;
    importHooks.putInLibrary = [](ImportItem* i) {
        insertedTitle = i->defTitle ? i->defTitle : "";
        return -1;
    };
    static std::vector<std::string> prompts;
    static int answer = 2;
    uiSetTestResponder([](const UiAlertRequest& r) {
        UiAlertAnswer ans;
        if (r.kind == UiAlertRequest::prompt) prompts.push_back(r.message), ans.button = answer;
        return ans;
    });
    uiListSetSelection(list, {UiItem(item)});
    uiProcessEvents(0);
    choose("pmnu_190", "Put in Library");  // Cancel: nothing queued
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], "Missing album information");
    EXPECT_EQ(item->impState, kImportReady);
    answer = 3;  // Ignore & don't warn
    choose("pmnu_190", "Put in Library");
    EXPECT_EQ(noMissingInfoWarning, 1);
    EXPECT_EQ(item->impState, kImportQueued);
    EXPECT_EQ(item->queuedAction, kImportActionPutInLibrary);
    runWorkerUntil([&] { return item->impState == kImportReady; });
    EXPECT_EQ(insertedTitle, "untagged.wav");
    EXPECT_FALSE(item->deleted);  // it did not go in: it stays, analysed
    // Asked no more.
    item->impState = kImportReady;
    choose("pmnu_190", "Put in Library");
    EXPECT_EQ(prompts.size(), 2u);
    answerAlertsWithDefaults();
}

TEST_F(ImportPaneTest, AlbumInfoEditsAnAlbumFoldersTracks)
{
    fs::path album = home.path() / "Album";
    fs::create_directories(album);
    writeFile(album / "a.wav", wavBytes(drumPatternFrames(3, 128, 0)));
    writeFile(album / "b.wav", wavBytes(drumPatternFrames(3, 128, 0)));
    ImportItem* folder = addImportSource(album.string());
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(toggleImportAlbum(folder), 0);
    // A stand-in for the Album Info window: the user names the album and the artist.
    static std::vector<Song*> edited;
    static void (*completion)(Song**, int) = nullptr;
    importHooks.doAlbumInfo = [](Song** songs, int count, void (*done)(Song**, int)) {
        edited.assign(songs, songs + count);
        completion = done;
    };
    ImportItem* a = named("a.wav");
    uiListSetContainerOpen(list, UiItem(folder), true);
    uiListSetSelection(list, {UiItem(a)});
    uiProcessEvents(0);
    choose("pmnu_190", "Album Info...");
    ASSERT_EQ(edited.size(), 2u);  // the whole album, from one of its tracks
    EXPECT_EQ(edited[0], &a->song);
    for (Song* s : edited) {
        std::free(s->title);
        s->title = copyString("Side");
        s->artist = copyString("Lumen");
        s->album = copyString("Tides");
    }
    std::free(edited[1]->title);
    edited[1]->title = copyString("");
    completion(edited.data(), int(edited.size()));
    EXPECT_EQ(a->hasTags, 1);
    EXPECT_EQ(named("b.wav")->hasTags, 0);  // its title is empty
    EXPECT_EQ(importCellText(folder, C("name")), "Lumen / Tides");
    // A plain folder alone has no album to edit; one of its tracks is edited alone, starting
    // from its file name when it has no title.
    ASSERT_EQ(toggleImportAlbum(folder), 0);
    ImportItem* b = named("b.wav");
    uiListSetSelection(list, {UiItem(b)});
    uiProcessEvents(0);
    choose("pmnu_190", "Album Info...");
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0], &b->song);
    EXPECT_STREQ(b->song.title, "b.wav");
    uiListSetSelection(list, {UiItem(folder)});
    uiProcessEvents(0);
    EXPECT_FALSE(uiIsCommandEnabled(C("iaai")));
    EXPECT_TRUE(uiIsCommandEnabled(C("iafa")));
    choose("pmnu_190", "Album Folder");
    EXPECT_EQ(folder->isAlbum, 1);
    EXPECT_TRUE(uiIsCommandChecked(C("iafa")));
}

TEST_F(ImportPaneTest, ColumnsSortAndTheQueueSurvivesAQuit)
{
    for (auto [name, bpm, secs] : {std::tuple{"b.wav", 150.0, 4.0}, {"a.wav", 125.0, 9.0}, {"c.wav", 171.0, 6.0}}) {
        writeFile(home.path() / name, wavBytes(drumPatternFrames(secs, bpm, 0)));
        ASSERT_NE(addImportSource((home.path() / name).string()), nullptr);
    }
    for (ImportItem* i = importList; i; i = i->next) {
        i->queuedAction = kImportActionAnalyze;
        i->impState = kImportQueued;
    }
    runWorkerUntil([] {
        for (ImportItem* i = importList; i; i = i->next)
            if (!i->peaksFound || i->impState != kImportReady) return false;
        return true;
    });
    auto order = [&] {
        std::string s;
        for (UiItem i : uiListItems(list)) s += importSourceName(reinterpret_cast<ImportItem*>(i)).substr(0, 1);
        return s;
    };
    EXPECT_EQ(order(), "abc");  // by name, the default
    uiListSetSortColumn(list, C("time"), true);
    EXPECT_EQ(order(), "bca");
    uiListSetSortColumn(list, C("bpm "), false);
    EXPECT_EQ(order(), "cba");
    uiListMoveColumn(list, C("bpm "), 1);

    // Quit, then start again: the queue, its results and the column order come back.
    std::vector<uint8_t> before;
    {
        ByteWriter w;
        saveImportPaneState(w);
        before = w.data();
    }
    saveState();
    resetPaneStateDefaults();
    EXPECT_TRUE(uiListItems(list).empty());
    loadState();
    ASSERT_EQ(uiListItems(list).size(), 3u);
    EXPECT_EQ(uiListColumnAt(list, 1), C("bpm "));
    ImportItem* c = named("c.wav");
    ASSERT_NE(c, nullptr);
    EXPECT_NEAR(c->song.bpm, 171.0, 0.02);
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.2f", double(c->song.bpm));
    EXPECT_EQ(importCellText(c, C("bpm ")), shown);
    ByteWriter after;
    saveImportPaneState(after);
    // Everything after the settings is the same (the records took new row identifiers).
    size_t skip = 4 + 4 * 8 + 4 * 10 + 4;
    ASSERT_EQ(after.data().size(), before.size());
    EXPECT_TRUE(std::equal(before.begin() + long(skip), before.end(), after.data().begin() + long(skip)));
}

}  // namespace
