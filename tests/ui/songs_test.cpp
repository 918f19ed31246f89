// The Songs pane offscreen: sorting by every column both ways, picking, the picked-only filter
// and the summary, the action popup, cueing onto a deck, deleting tracks and their files,
// type-to-select; pictures of the pane with a generated library of hundreds of tracks.

// The engine's records before Qt's headers (Qt defines "slots").
#include "engine/deck.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTreeView>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/folders.h"
#include "app/state.h"
#include "app/ui.h"
#include "app/utils.h"
#include "library/crates.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/files.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/qt/ui_qt_list.h"
#include "platform/ui/ui.h"
#include "tests/support/alert_answers.h"
#include "tests/support/generated_library.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

struct TrackSpec {
    int32_t id;
    const char *artist, *album, *title;
    int trackNum, seconds;
    float bpm;  // < 0: no tempo
    int state, format, kbps;
};

class SongsPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();  // the decks, which the library cues onto and ejects from
        bvtest::startInterfaceWithState();
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        selectPane(kPaneSongs);
        uiProcessEvents(0);
        list = getCtlFromID(kCtlDataBrowser, 128);
        answers.install();
    }

    Song* add(const TrackSpec& t)
    {
        auto* s = static_cast<Song*>(std::calloc(1, sizeof(Song)));
        s->trackID = t.id;
        s->artist = copyString(t.artist);
        s->album = copyString(t.album);
        s->title = copyString(t.title);
        s->trackNum = uint8_t(t.trackNum);
        s->durationSecs = t.seconds;
        s->noBPM = t.bpm < 0;
        s->bpm = t.bpm < 0 ? 0 : t.bpm;
        s->state = int16_t(t.state);
        s->format = uint8_t(t.format);
        s->bitrateKbps = int16_t(t.kbps);
        s->bpmCoverage = float(t.id) / 10.0f;  // a unique key to put the list in a known order
        appendSongs({s});
        libraryHooks.addSongRows({s});
        return s;
    }
    std::vector<int32_t> shown() const
    {
        std::vector<int32_t> ids;
        for (UiItem i : uiListItems(list)) ids.push_back(reinterpret_cast<Song*>(i)->trackID);
        return ids;
    }
    // The periodic update, as the status thread runs it (at most every 200 ms).
    void idle()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(220));
        uiProcessEvents(0);
        songsIdle();
    }
    // A click in the pick box of a track's row, through the list's model as the view does it.
    void clickPick(Song* s)
    {
        ListModel* m = list->model;
        QModelIndex i = m->indexOf(UiItem(s), 0);
        ASSERT_TRUE(i.isValid());
        bool now = m->data(i, Qt::CheckStateRole).toInt() == Qt::Checked;
        ASSERT_TRUE(m->setData(i, now ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole));
    }
    std::string text(int id) { return uiGetControlText(getCtlFromID(kCtlStaticText, id)); }
    // Commands posted by controls are delivered by the main event loop: run it for a moment
    // (ended with exit, which closes no windows, so no quit path runs).
    static void runLoopBriefly()
    {
        int timer = uiInstallTimer(0.05, 0, [] { QCoreApplication::exit(0); });
        uiRunEventLoop();
        uiRemoveTimer(timer);
    }
    UiMenu* actionMenu() { return uiGetPopupMenu(getCtlFromID(kCtlPopup, 130)); }

    bvtest::TempHome home;
    UiControl* list = nullptr;
    bvtest::AlertAnswers answers;
};

// Ties and names with articles, case and accents: each column's order both ways, ties in the
// order the list had (here: by track number 1 ... 6).
TEST_F(SongsPane, SortsByEveryColumnBothWays)
{
    add({1, "The Bellwethers", "Zenith", "Érable", 2, 300, 128.0f, kSongReady, kFormatMP3, 320});
    add({2, "bellwethers", "Alpha", "apple", 1, 200, 90.5f, kSongMissing, kFormatMP3, 192});
    add({3, "Ångström", "Échos", "Zebra", 5, 300, -1, kSongPlayed, kFormatMP3, 0});
    add({4, "DJ Amber", "Échos", "Night", 3, 180, 128.0f, kSongCued, kFormatWAVE, 0});
    add({5, "amber", "echos", "night", 3, 240, -1, kSongReady, kFormatAIFF, 0});
    add({6, "Émile", "Zenith", "Éclat", 1, 420, 174.25f, kSongPlaying, kFormatMP3, 192});
    findSongByID(2)->picked = findSongByID(5)->picked = 1;
    struct {
        uint32_t column;
        std::vector<int32_t> ascending, descending;
    } cases[] = {
        {C("arnm"), {5, 4, 3, 2, 1, 6}, {6, 1, 2, 3, 4, 5}},
        {C("alnm"), {2, 5, 4, 3, 6, 1}, {1, 6, 3, 4, 5, 2}},
        {C("trnm"), {2, 6, 1, 4, 5, 3}, {3, 4, 5, 1, 6, 2}},
        {C("indx"), {2, 6, 1, 4, 5, 3}, {3, 4, 5, 1, 2, 6}},
        {C("pltm"), {4, 2, 5, 1, 3, 6}, {6, 1, 3, 5, 2, 4}},
        {C("bpm "), {3, 5, 2, 1, 4, 6}, {6, 1, 4, 2, 3, 5}},
        {C("stts"), {2, 1, 5, 4, 6, 3}, {3, 6, 4, 1, 5, 2}},
        {C("frmt"), {4, 5, 3, 2, 6, 1}, {1, 2, 6, 3, 5, 4}},
        {C("ckbx"), {1, 3, 4, 6, 2, 5}, {2, 5, 1, 3, 4, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fourCCText(c.column));
        uiListSetSortColumn(list, C("cvrg"), true);
        uiListSetSortColumn(list, c.column, true);
        EXPECT_EQ(shown(), c.ascending);
        uiListSetSortColumn(list, C("cvrg"), true);
        uiListSetSortColumn(list, c.column, false);
        EXPECT_EQ(shown(), c.descending);
    }
    // What the cells show.
    Song* three = findSongByID(3);
    EXPECT_EQ(songCellText(three, C("frmt")), "VBR MP3");
    EXPECT_EQ(songCellText(three, C("bpm ")), "---");
    EXPECT_EQ(songCellText(three, C("pltm")), "5:00");
    EXPECT_EQ(songCellText(three, C("stts")), "Played");
    EXPECT_EQ(songCellText(findSongByID(1), C("frmt")), "320 Kbps MP3");
    EXPECT_EQ(songCellText(findSongByID(4), C("frmt")), "WAVE");
    EXPECT_EQ(songCellText(findSongByID(5), C("frmt")), "AIFF");
    EXPECT_EQ(songCellText(findSongByID(6), C("bpm ")), "174.25");

    // A click on a column header sorts by it, a second click the other way; the selected
    // track is brought into view at the next idle pass.
    auto* view = qobject_cast<QTreeView*>(list->widget.data());
    ASSERT_NE(view, nullptr);
    uiListSetSortColumn(list, C("cvrg"), true);
    uiListSetSelection(list, {UiItem(findSongByID(6))});
    QHeaderView* header = view->header();
    int timeColumn = 5;
    auto clickHeader = [&] {
        QPoint at(header->sectionViewportPosition(timeColumn) + 10, header->height() / 2);
        QMouseEvent press(QEvent::MouseButtonPress, at, header->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, header->viewport()->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(header->viewport(), &press);
        QApplication::sendEvent(header->viewport(), &release);
    };
    clickHeader();
    EXPECT_EQ(uiListSortColumn(list), C("pltm"));
    std::vector<int32_t> first = shown();
    clickHeader();
    std::vector<int32_t> second = shown();
    EXPECT_TRUE((first == std::vector<int32_t>{4, 2, 5, 1, 3, 6} && second == std::vector<int32_t>{6, 1, 3, 5, 2, 4}) ||
                (first == std::vector<int32_t>{6, 1, 3, 5, 2, 4} && second == std::vector<int32_t>{4, 2, 5, 1, 3, 6}));
    EXPECT_EQ(uiListSelection(list), std::vector<UiItem>{UiItem(findSongByID(6))});  // the selection follows its row
}

TEST_F(SongsPane, PicksFilterAndTheSummaryFigures)
{
    Song* a = add({1, "Aa", "X", "One", 1, 180, 120, kSongReady, kFormatMP3, 192});
    Song* b = add({2, "Bb", "X", "Two", 2, 3700, 120, kSongReady, kFormatMP3, 192});
    Song* c = add({3, "Cc", "X", "Three", 3, 59, 120, kSongReady, kFormatMP3, 192});
    a->fileSize = 4800000;
    b->fileSize = 1500000000;
    c->fileSize = 999;  // under 1 kB: counts as 0 kB
    idle();
    EXPECT_EQ(text(131), "0 songs / 0h 0m / 0.0 MB");
    EXPECT_EQ(text(130), "Untitled Crate");

    clickPick(a);
    EXPECT_EQ(a->picked, 1);
    EXPECT_EQ(crateChanged, 1);
    idle();
    EXPECT_EQ(text(131), "1 song / 0h 3m / 4.8 MB");
    clickPick(b);
    clickPick(c);
    idle();
    EXPECT_EQ(text(131), "3 songs / 1h 5m / 1.5 GB");  // 3939 s; 1 504 800 kB

    // The picked-only check box posts 'hdtr': only picked tracks stay.
    clickPick(c);
    UiEvent hit;
    hit.kind = UiEventKind::controlHit;
    hit.control = getCtlFromID(kCtlCheckBox, 130);
    hit.window = mainWindow;
    uiSetControlValue(hit.control, 1);
    EXPECT_EQ(uiDeliverWindowEvent(hit), 0);
    runLoopBriefly();
    EXPECT_EQ(pickedOnly, 1);
    EXPECT_TRUE(uiIsCommandChecked(C("hdtr")));
    EXPECT_EQ(shown(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(c->hidden, 1);

    // Unpicking from the action popup takes the row away at the next idle pass; picking a
    // hidden track (as a crate does) brings it back.
    uiListSetSelection(list, {UiItem(b)});
    EXPECT_EQ(handleCommandEvent(kSongsActionCommandBase + kActionUnpick), 0);
    EXPECT_EQ(b->picked, 0);
    idle();
    EXPECT_EQ(shown(), (std::vector<int32_t>{1}));
    EXPECT_EQ(text(131), "1 song / 0h 3m / 4.8 MB");
    setSongPicked(c, true);
    idle();
    EXPECT_EQ(shown(), (std::vector<int32_t>{1, 3}));

    // 'pick' toggles every selected track; 'hdtr' shows everything again.
    EXPECT_EQ(handleCommandEvent(C("hdtr")), 0);
    EXPECT_EQ(pickedOnly, 0);
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlCheckBox, 130)), 0);
    EXPECT_EQ(shown(), (std::vector<int32_t>{1, 2, 3}));
    uiListSetSelection(list, {UiItem(a), UiItem(b)});
    EXPECT_EQ(handleCommandEvent(C("pick")), 0);
    EXPECT_EQ(a->picked, 0);
    EXPECT_EQ(b->picked, 1);
}

TEST_F(SongsPane, TheActionPopupFollowsTheSelection)
{
    Song* a = add({1, "Aa", "X", "One", 1, 180, 120, kSongReady, kFormatMP3, 192});
    Song* b = add({2, "Bb", "X", "Two", 2, 180, 120, kSongMissing, kFormatMP3, 192});
    UiControl* popup = getCtlFromID(kCtlPopup, 130);
    UiMenu* m = actionMenu();
    ASSERT_EQ(uiMenuItemCount(m), 12);
    EXPECT_EQ(uiGetMenuItemText(m, 1), "Action...");
    EXPECT_EQ(uiGetMenuItemCommand(m, 12), 0x960Cu);
    EXPECT_FALSE(uiIsControlActive(popup));  // nothing selected

    uiListSetSelection(list, {UiItem(a)});
    EXPECT_TRUE(uiIsControlActive(popup));
    EXPECT_TRUE(uiIsMenuItemEnabled(m, kActionPick));
    EXPECT_FALSE(uiIsMenuItemEnabled(m, kActionUnpick));
    EXPECT_TRUE(uiIsMenuItemEnabled(m, kActionAlbumInfo));
    // Cueing goes to the Channels pane, previews to the Preview window, Correct BPM to its window.
    EXPECT_TRUE(uiIsMenuItemEnabled(m, kActionCue));
    EXPECT_TRUE(uiIsCommandEnabled(C("qcue")));
    EXPECT_TRUE(uiIsMenuItemEnabled(m, kActionPreview));
    EXPECT_TRUE(uiIsMenuItemEnabled(m, kActionCorrectBPM));
    EXPECT_EQ(uiGetMenuItemText(m, kActionDelete), "Delete track");

    a->picked = 1;
    uiListSetSelection(list, {UiItem(a), UiItem(b)});
    EXPECT_EQ(uiGetMenuItemText(m, kActionPick), "Pick tracks");
    EXPECT_EQ(uiGetMenuItemText(m, kActionUnpick), "Unpick tracks");
    EXPECT_EQ(uiGetMenuItemText(m, kActionDelete), "Delete tracks");
    EXPECT_TRUE(uiIsMenuItemEnabled(m, kActionPick));
    EXPECT_TRUE(uiIsMenuItemEnabled(m, kActionUnpick));
    EXPECT_FALSE(uiIsMenuItemEnabled(m, kActionAlbumInfo));  // two tracks
    uiListSetSelection(list, {UiItem(b)});
    EXPECT_FALSE(uiIsMenuItemEnabled(m, kActionAlbumInfo));  // a Missing track
}

TEST_F(SongsPane, CuesATrackOntoDeckTwo)
{
    // Through the Channels pane's own loading (installed by the interface's start).
    ASSERT_NE(paneHooks.loadSongOnDeck, nullptr);
    Song* a = add({1, "Aa", "X", "One", 1, 180, 120, kSongReady, kFormatMP3, 192});
    Song* b = add({2, "Bb", "X", "Two", 2, 180, 120, kSongPlayed, kFormatMP3, 192});
    // A deck takes a track with its overview (here already in memory: no files are read).
    for (Song* s : {a, b}) {
        s->ovwLen = 140 * 360;
        s->ovwData = static_cast<uint8_t*>(myalloc(size_t(s->ovwLen)));
        s->ovwBPM = 120;
    }
    uiListSetSelection(list, {UiItem(a)});
    UiMenu* m = actionMenu();
    EXPECT_TRUE(uiIsMenuItemEnabled(m, kActionCue));
    // The Cue item's deck submenu: the deck items carry 0x9701 ... 0x9704.
    EXPECT_EQ(handleCommandEvent(kSongsDeckCommandBase + 2), 0);
    EXPECT_EQ(libraryHooks.deckSong(1), a);
    EXPECT_EQ(a->state, kSongCued);
    EXPECT_EQ(a->deck, 1);
    EXPECT_EQ(songCellText(a, C("stts")), "Cued");
    EXPECT_EQ(uiGetControlValue(getCtlFromID(kCtlPopup, 130)), 1);  // back on its first item

    // 'qcue' (Ctrl+E) takes the first empty deck: deck 1.
    uiListSetSelection(list, {UiItem(b)});
    UiEvent key;
    key.kind = UiEventKind::rawKeyDown;
    key.window = mainWindow;
    key.character = U'e';
    key.keyCode = kKeyE;
    key.modifiers = kModCommand;
    EXPECT_EQ(mainEventHandler(key), 0);
    EXPECT_EQ(libraryHooks.deckSong(0), b);
    EXPECT_EQ(b->state, kSongCued);
    ejectTrack(0);
    ejectTrack(1);
    EXPECT_EQ(a->state, kSongReady);
}

TEST_F(SongsPane, DeletesTracksAndTheirFilesByTheRules)
{
    fs::path audio = folderPath(audioFilesFolder);
    fs::path elsewhere = home.path() / "Music";
    fs::create_directories(elsewhere);
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    Song* ready = add({100001, "Aa", "X", "One", 1, 180, 120, kSongReady, kFormatMP3, 192});
    Song* kept = add({100002, "Bb", "X", "Two", 2, 180, 120, kSongReady, kFormatMP3, 192});
    Song* playing = add({100003, "Cc", "X", "Three", 3, 180, 120, kSongPlaying, kFormatMP3, 192});
    Song* cued = add({100004, "Dd", "X", "Four", 4, 180, 120, kSongReady, kFormatWAVE, 0});
    for (int id : {100001, 100002, 100003, 100004}) {
        touch(audio / (std::to_string(id) + ".ovw"));
        touch(audio / (std::to_string(id) + ".vmp"));
    }
    touch(audio / "100001.mp3");
    touch(audio / "100003.mp3");
    touch(audio / "100004.wav");
    touch(elsewhere / "Two.mp3");  // a file kept where the user had it
    ASSERT_EQ(specFromPath((elsewhere / "Two.mp3").string(), kept->fileSpec), 0);
    cueSongOnDeck(cued, 2);

    // Cancel changes nothing.
    uiListSetSelection(list, {UiItem(ready), UiItem(kept), UiItem(playing), UiItem(cued)});
    answers.promptAnswer = 2;
    EXPECT_EQ(handleCommandEvent(kSongsActionCommandBase + kActionDelete), 0);
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].message, "Really delete 4 tracks?");
    EXPECT_EQ(answers.asked[0].detail, "Deleting tracks cannot be undone.\n\n");
    EXPECT_EQ(answers.asked[0].buttons[2], "Delete & don't warn");
    EXPECT_EQ(shown().size(), 4u);
    for (Song* s = songList; s; s = s->next) EXPECT_EQ(s->markDelete, 0);

    answers.promptAnswer = 1;
    libraryChanged = 0;
    EXPECT_EQ(handleCommandEvent(kSongsActionCommandBase + kActionDelete), 0);
    // The Playing track stays, without a word; the Cued one left its deck first.
    EXPECT_EQ(shown(), (std::vector<int32_t>{100003}));
    EXPECT_EQ(songList, playing);
    EXPECT_EQ(playing->next, nullptr);
    EXPECT_EQ(playing->markDelete, 0);
    EXPECT_EQ(libraryHooks.deckSong(2), nullptr);
    EXPECT_EQ(libraryChanged, 1);
    EXPECT_FALSE(fs::exists(audio / "100001.mp3"));
    EXPECT_FALSE(fs::exists(audio / "100001.ovw"));
    EXPECT_FALSE(fs::exists(audio / "100001.vmp"));
    EXPECT_FALSE(fs::exists(audio / "100004.wav"));
    EXPECT_FALSE(fs::exists(audio / "100002.ovw"));
    EXPECT_TRUE(fs::exists(elsewhere / "Two.mp3"));  // not in the audio-files folder: kept
    EXPECT_TRUE(fs::exists(audio / "100003.mp3"));
    EXPECT_TRUE(fs::exists(audio / "100003.ovw"));
    EXPECT_TRUE(uiListSelection(list).empty());

    // "Delete & don't warn" deletes and asks no more; 'dmso' deletes the Missing tracks.
    Song* missing1 = add({100005, "Ee", "X", "Five", 5, 180, 120, kSongMissing, kFormatMP3, 192});
    add({100006, "Ff", "X", "Six", 6, 180, 120, kSongMissing, kFormatMP3, 192});
    missingSongCount = 2;
    uiListSetSelection(list, {UiItem(missing1)});
    answers.promptAnswer = 3;
    answers.asked.clear();
    EXPECT_EQ(handleCommandEvent(kSongsActionCommandBase + kActionDelete), 0);
    EXPECT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].message, "Really delete this track?");
    EXPECT_EQ(noDeleteWarning, 1);
    EXPECT_EQ(missingSongCount, 1);
    EXPECT_EQ(handleCommandEvent(C("dmso")), 0);
    EXPECT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(shown(), (std::vector<int32_t>{100003}));
    EXPECT_EQ(missingSongCount, 0);
}

TEST_F(SongsPane, TypingSelectsByTheSortColumnWithoutArticles)
{
    add({1, "Aphex Lane", "X", "Kettle", 1, 180, 120, kSongReady, kFormatMP3, 192});
    Song* bell = add({2, "The Bellwethers", "X", "Moss", 1, 180, 120, kSongReady, kFormatMP3, 192});
    add({3, "Beacon", "X", "Ash", 1, 180, 120, kSongReady, kFormatMP3, 192});
    Song* cello = add({4, "Cello Ward", "X", "Zinc", 1, 180, 120, kSongReady, kFormatMP3, 192});
    uiListSetSortColumn(list, C("arnm"), true);
    // Letters reach the pane through the main window's key dispatch.
    for (char32_t c : {U'b', U'e', U'l'}) {
        UiEvent key;
        key.kind = UiEventKind::rawKeyDown;
        key.window = mainWindow;
        key.character = c;
        EXPECT_EQ(mainEventHandler(key), 0);
    }
    EXPECT_EQ(uiListSelection(list), std::vector<UiItem>{UiItem(bell)});
    // After a pause of a second the prefix starts again; past the last track nothing moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    songsTypeSelect(U'c');
    EXPECT_EQ(uiListSelection(list), std::vector<UiItem>{UiItem(cello)});
    uiListSetSortColumn(list, C("trnm"), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    songsTypeSelect(U'm');
    EXPECT_EQ(uiListSelection(list), std::vector<UiItem>{UiItem(bell)});  // "Moss"
}

TEST_F(SongsPane, CorrectBPMWorksOnACopyAndTakesTheResultBack)
{
    // The Correct BPM window, as a test hook that keeps what it was given.
    static ImportItem* given = nullptr;
    static void (*done)(ImportItem*, int) = nullptr;
    paneHooks.openFixBPM = [](ImportItem* item, void (*completion)(ImportItem*, int)) {
        given = item;
        done = completion;
        return 0;
    };
    Song* a = add({100001, "Aa", "X", "One", 1, 180, 120, kSongPlayed, kFormatMP3, 192});
    a->played = 1;
    a->picked = 1;
    a->ovwBPM = 120;
    a->ovwLen = 4;
    a->ovwData = static_cast<uint8_t*>(std::malloc(4));
    std::memset(a->ovwData, 7, 4);
    uint8_t* overview = a->ovwData;
    uiListSetSelection(list, {UiItem(a)});
    EXPECT_TRUE(uiIsMenuItemEnabled(actionMenu(), kActionCorrectBPM));
    EXPECT_EQ(handleCommandEvent(kSongsActionCommandBase + kActionCorrectBPM), 0);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->itemID, -1);
    EXPECT_EQ(given->hasTags, 1);
    EXPECT_EQ(given->peaksFound, 1);
    EXPECT_EQ(given->song.trackID, 100001);
    EXPECT_EQ(given->song.ovwData, overview);  // handed over to the copy
    EXPECT_EQ(a->ovwData, nullptr);

    // Cancel: the library record is as it was (its overview is read again when needed).
    done(given, 0);
    EXPECT_FLOAT_EQ(a->bpm, 120.0f);
    EXPECT_EQ(given->song.title, nullptr);

    // OK with a new tempo: the record takes the copy, keeps its play state and pick, and the
    // overview is written again for the tempo it was built at.
    a->ovwData = static_cast<uint8_t*>(std::malloc(4));
    std::memset(a->ovwData, 9, 4);
    a->ovwLen = 4;
    EXPECT_EQ(handleCommandEvent(kSongsActionCommandBase + kActionCorrectBPM), 0);
    given->song.bpm = 124.5f;
    given->song.ovwBPM = 124.5f;
    given->song.state = kSongReady;
    libraryChanged = 0;
    done(given, 1);
    EXPECT_FLOAT_EQ(a->bpm, 124.5f);
    EXPECT_EQ(a->state, kSongPlayed);
    EXPECT_EQ(a->played, 1);
    EXPECT_EQ(a->picked, 1);
    EXPECT_EQ(a->ovwData, nullptr);
    EXPECT_STREQ(a->title, "One");
    EXPECT_EQ(libraryChanged, 1);
    EXPECT_EQ(songCellText(a, C("bpm ")), "124.50");
    EXPECT_TRUE(fs::exists(fs::path(folderPath(audioFilesFolder)) / "100001.ovw"));
    paneHooks.openFixBPM = nullptr;
}

TEST_F(SongsPane, TheColumnOrderIsKeptInTheStateFile)
{
    ASSERT_EQ(uiListMoveColumn(list, C("trnm"), 1), 0);
    std::vector<uint8_t> image = encodeState();
    ASSERT_EQ(uiListMoveColumn(list, C("arnm"), 1), 0);
    EXPECT_EQ(uiListColumnAt(list, 1), C("arnm"));
    noDeleteWarning = 0;
    ASSERT_EQ(applyStateImage(image), 0);
    EXPECT_EQ(uiListColumnAt(list, 1), C("trnm"));
    EXPECT_EQ(uiListColumnAt(list, 2), C("arnm"));
}

TEST_F(SongsPane, APictureWithAGeneratedLibrary)
{
    std::vector<Song*> tracks = bvtest::addGeneratedTracks(600, 7);
    libraryHooks.addSongRows(tracks);
    for (size_t i = 0; i < tracks.size(); i += 9) tracks[i]->picked = 1;
    for (size_t i = 3; i < tracks.size(); i += 17) tracks[i]->state = kSongMissing;
    tracks[4]->state = kSongCued;
    tracks[12]->state = kSongPlaying;
    tracks[20]->state = kSongPlayed;
    songsPicksChanged();
    uiListSetSelection(list, {UiItem(tracks[40])});
    idle();
    uiProcessEvents(0);
    EXPECT_EQ(shown().size(), 600u);
    // Only the rows in view are asked for.
    std::vector<UiItem> visible = uiListVisibleItems(list);
    EXPECT_GT(visible.size(), 10u);
    EXPECT_LT(visible.size(), 60u);
    EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath("songs-pane-600-tracks")), 0);
    EXPECT_EQ(handleCommandEvent(C("hdtr")), 0);
    idle();
    EXPECT_EQ(shown().size(), 67u);
    EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath("songs-pane-picked-only")), 0);
}

}  // namespace
