// The Album Info window offscreen, opened from the Songs pane: sound-alike popups from the
// library, OK for every track of the group (with new ID3 tags), Cancel, the track list's
// editing; a picture of the window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/folders.h"
#include "app/ui.h"
#include "app/utils.h"
#include "import/albuminfo.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/files.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/ui.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

class AlbumInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        selectPane(kPaneSongs);
        songsList = getCtlFromID(kCtlDataBrowser, 128);
        // The library: two spellings of one artist, others that sound alike, and a group of
        // three tracks of one album (one with its artist in other letter case).
        add(1, "The Smith", "Meat", "Knife", 1);
        add(2, "The Smith", "Strangeways", "Girlfriend", 2);
        add(3, "Smithers", "Kings Road", "Ace", 1);
        add(4, "Robert Lane", "Harbour", "Gull", 1);
        add(5, "Rupert Lone", "Dunes", "Sand", 1);
        g1 = add(10, "Nova Twins", "Orbit", "", 0);
        g2 = add(11, "nova twins", "ORBIT", "Second", 3);
        g3 = add(12, "Nova Twins", "Orbit", "Third", 0);
        add(13, "Nova Twins", "Other Album", "Elsewhere", 1);
    }

    Song* add(int32_t id, const char* artist, const char* album, const char* title, int trackNum)
    {
        auto* s = static_cast<Song*>(std::calloc(1, sizeof(Song)));
        s->trackID = 100000 + id;
        s->artist = copyString(artist);
        s->album = copyString(album);
        s->title = copyString(title);
        s->trackNum = uint8_t(trackNum);
        s->format = kFormatMP3;
        s->bitrateKbps = 192;
        s->state = kSongReady;
        appendSongs({s});
        libraryHooks.addSongRows({s});
        return s;
    }
    UiWindow* window() { return uiWindowForID(400); }
    UiControl* field(int id) { return getCtlFromID(kCtlEditText, id); }
    UiControl* albumList() { return getCtlFromID(kCtlDataBrowser, 400); }
    std::vector<std::string> popupItems(int id)
    {
        std::vector<std::string> out;
        UiMenu* m = uiGetPopupMenu(getCtlFromID(kCtlPopup, id));
        for (int i = 1; i <= uiMenuItemCount(m); ++i) out.push_back(uiGetMenuItemText(m, i));
        return out;
    }
    std::string popupShown(int id) { return uiGetControlText(getCtlFromID(kCtlPopup, id)); }
    // The user types into a field: focus and text; the window's idle update follows.
    void type(int id, const char* text)
    {
        uiSetKeyboardFocus(field(id));
        uiSetControlText(field(id), text);
        idle();
    }
    void idle()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(320));
        uiProcessEvents(0);
        updateAlbumInfoWind();
    }
    void openOnGroup()
    {
        uiListSetSelection(songsList, {UiItem(g3)});
        ASSERT_EQ(songsAction(kActionAlbumInfo, 0), 0);
        ASSERT_TRUE(albumInfoOpen());
        uiProcessEvents(0);
    }
    void click(int buttonID)
    {
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.control = getCtlFromID(kCtlButton, buttonID);
        e.window = window();
        EXPECT_EQ(uiDeliverWindowEvent(e), 0);
    }
    std::vector<int> rowNumbers()
    {
        std::vector<int> out;
        for (UiItem i : uiListItems(albumList())) out.push_back(reinterpret_cast<Song*>(i)->trackNum);
        return out;
    }

    bvtest::TempHome home;
    UiControl* songsList = nullptr;
    Song *g1 = nullptr, *g2 = nullptr, *g3 = nullptr;
};

TEST_F(AlbumInfo, OpensOnTheWholeAlbumWithNumbersAndTitles)
{
    openOnGroup();
    EXPECT_TRUE(uiIsWindowVisible(window()));
    // The three tracks whose artist and album match, whatever their letter case, in library
    // order; the numbers 0, 3, 0 become 1, 3, 4; an empty title reads "Untitled".
    std::vector<UiItem> rows = uiListItems(albumList());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], UiItem(g1));
    EXPECT_EQ(rowNumbers(), (std::vector<int>{1, 3, 4}));
    EXPECT_STREQ(g1->title, "Untitled");
    EXPECT_EQ(uiGetControlText(field(400)), "Nova Twins");
    EXPECT_EQ(uiGetControlText(field(401)), "Orbit");
    EXPECT_EQ(popupItems(400), std::vector<std::string>{"Best matches..."});
    // The window is centred over the main window.
    UiRect w = uiWindowBounds(window()), m = uiWindowBounds(mainWindow);
    EXPECT_NEAR((w.left + w.right) / 2, (m.left + m.right) / 2, 2);
    EXPECT_NEAR((w.top + w.bottom) / 2, (m.top + m.bottom) / 2, 2);
    click(401);  // Cancel
}

TEST_F(AlbumInfo, PopupsOfferTheLibrarysSoundAlikeNames)
{
    openOnGroup();
    // "Smyth" sounds like "The Smith" (S53, the article set aside) and begins "Smithers"' S536.
    type(400, "Smyth");
    EXPECT_EQ(popupItems(400), (std::vector<std::string>{"The Smith", "Smithers"}));
    // Several words: the last one is matched too.
    type(400, "Johnny Smyth");
    EXPECT_EQ(popupItems(400), (std::vector<std::string>{"The Smith", "Smithers"}));
    type(400, "Rupurt");
    EXPECT_EQ(popupItems(400), (std::vector<std::string>{"Robert Lane", "Rupert Lone"}));
    EXPECT_EQ(popupShown(400), "Robert Lane");  // nothing begins with "Rupurt": the first
    type(400, "Rup");
    EXPECT_EQ(popupShown(400), "Rupert Lone");  // preselected: it begins with what was typed
    type(400, "Qqqq");
    EXPECT_EQ(popupItems(400), std::vector<std::string>{"Best matches..."});

    // A library artist (any letter case): the album popup offers that artist's albums.
    uiSetControlText(field(401), "str");
    type(400, "the smith");
    EXPECT_EQ(popupItems(401), (std::vector<std::string>{"Meat", "Strangeways"}));
    EXPECT_EQ(popupShown(401), "Strangeways");
    EXPECT_EQ(uiGrabWindow(window(), bvtest::screenshotPath("album-info")), 0);
    type(401, "me");
    EXPECT_EQ(popupShown(401), "Meat");

    // Choosing an item puts its text into the field.
    UiControl* artists = getCtlFromID(kCtlPopup, 400);
    type(400, "Smyth");
    uiSetControlValue(artists, 2);
    UiEvent e;
    e.kind = UiEventKind::controlHit;
    e.control = artists;
    e.window = window();
    EXPECT_EQ(uiDeliverWindowEvent(e), 0);
    EXPECT_EQ(uiGetControlText(field(400)), "Smithers");
    // The artist popup as it drops down.
    QMenu* matches = artists->popup->menu.data();
    matches->popup(QPoint(300, 200));
    uiProcessEvents(0);
    EXPECT_TRUE(matches->grab().save(QString::fromStdString(bvtest::screenshotPath("album-info-artist-matches"))));
    matches->hide();
    // Albums of an unknown artist: by sound among all albums ("Stranjways" ~ "Strangeways").
    type(400, "Nobody Known");
    type(401, "Stranjways");
    EXPECT_EQ(popupItems(401), std::vector<std::string>{"Strangeways"});

    click(401);
}

TEST_F(AlbumInfo, OkAppliesToEveryTrackOfTheGroupAndRetagsBrevoltasFiles)
{
    // The group's files: Brevolta's own MP3s (type codes where the file system keeps them).
    fs::path audio = folderPath(audioFilesFolder);
    for (Song* s : {g1, g2, g3}) {
        fs::path p = audio / (std::to_string(s->trackID) + ".mp3");
        std::ofstream(p, std::ios::binary) << std::string(400, '\x55');
        setTypeCreator(p.string(), makeOSType("MPG3"), kCreatorBrevolta);
    }
    openOnGroup();
    uiSetControlText(field(400), "Nova Twins & Friends");
    uiSetControlText(field(401), "Orbit (Deluxe)");
    libraryChanged = 0;
    click(400);  // OK
    EXPECT_FALSE(albumInfoOpen());
    EXPECT_FALSE(uiIsWindowVisible(window()));
    for (Song* s : {g1, g2, g3}) {
        EXPECT_STREQ(s->artist, "Nova Twins & Friends");
        EXPECT_STREQ(s->album, "Orbit (Deluxe)");
    }
    EXPECT_STREQ(g1->title, "Untitled");
    EXPECT_EQ(g1->trackNum, 1);
    EXPECT_EQ(g3->trackNum, 4);
    EXPECT_STREQ(findSongByID(100013)->album, "Other Album");  // not of the group
    EXPECT_EQ(libraryChanged, 1);
    // The rows show the new texts.
    EXPECT_EQ(songCellText(g2, C("arnm")), "Nova Twins & Friends");
    // ID3v1.1 tags: title, artist, album and the track number.
    std::vector<uint8_t> data;
    ASSERT_EQ(readWholeFile((audio / "100012.mp3").string(), data), 0);
    ASSERT_EQ(data.size(), 400u + 128u);
    const uint8_t* tag = data.data() + 400;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag), 3), "TAG");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 3)), "Third");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 33)), "Nova Twins & Friends");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 63)), "Orbit (Deluxe)");
    EXPECT_EQ(tag[125], 0);
    EXPECT_EQ(tag[126], 4);
}

TEST_F(AlbumInfo, CancelPutsEverythingBack)
{
    char* title = g2->title;
    openOnGroup();
    uiSetControlText(field(400), "Changed");
    uiListEditCell(albumList(), UiItem(g2), C("name"));
    uiProcessEvents(0);
    EXPECT_EQ(uiListEditingItem(albumList()), UiItem(g2));
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (editor) editor->setText("Edited");
    click(401);
    EXPECT_STREQ(g1->artist, "Nova Twins");
    EXPECT_STREQ(g2->artist, "nova twins");
    EXPECT_STREQ(g2->album, "ORBIT");
    EXPECT_EQ(g2->title, title);  // the very text it had
    EXPECT_STREQ(g1->title, "");
    EXPECT_EQ(g1->trackNum, 0);
    EXPECT_EQ(g3->trackNum, 0);
}

TEST_F(AlbumInfo, TheTrackListEditsNumbersAndTitles)
{
    openOnGroup();
    UiControl* list = albumList();
    // A click in the number column edits the number; anywhere else the title.
    UiRect content = uiListContentRect(list);
    UiEvent down;
    down.kind = UiEventKind::mouseDown;
    down.window = window();
    down.control = list;
    down.where = {content.left + 10, content.top + 5};
    EXPECT_EQ(uiDeliverWindowEvent(down), 0);
    uint32_t property = 0;
    EXPECT_EQ(uiListEditingItem(list, &property), UiItem(g1));
    EXPECT_EQ(property, C("indx"));
    // Numbers from 1 to 99 are taken; others leave the number; the list sorts by number.
    auto commit = [&](const char* text) {
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_NE(editor, nullptr);
        editor->setText(text);
        uiListEditCell(list, 0, 0);
        idle();
    };
    commit("7");
    EXPECT_EQ(g1->trackNum, 7);
    EXPECT_EQ(rowNumbers(), (std::vector<int>{3, 4, 7}));
    for (const char* bad : {"0", "100", "x", "-3", ""}) {
        uiListEditCell(list, UiItem(g1), C("indx"));
        commit(bad);
        EXPECT_EQ(g1->trackNum, 7) << bad;
    }
    down.where = {content.left + 200, content.top + 5};  // the first row is now g2's
    EXPECT_EQ(uiDeliverWindowEvent(down), 0);
    EXPECT_EQ(uiListEditingItem(list, &property), UiItem(g2));
    EXPECT_EQ(property, C("name"));
    // Tab takes the title edit to the next row, Shift-Tab back, both wrapping around.
    UiEvent tab;
    tab.kind = UiEventKind::rawKeyDown;
    tab.window = window();
    tab.keyCode = kKeyTab;
    EXPECT_EQ(uiDeliverWindowEvent(tab), 0);
    EXPECT_EQ(uiListEditingItem(list), UiItem(g3));
    EXPECT_EQ(uiDeliverWindowEvent(tab), 0);
    EXPECT_EQ(uiListEditingItem(list), UiItem(g1));  // wrapped
    tab.modifiers = kModShift;
    EXPECT_EQ(uiDeliverWindowEvent(tab), 0);
    EXPECT_EQ(uiListEditingItem(list), UiItem(g3));
    commit("Third, remastered");
    EXPECT_STREQ(g3->title, "Third, remastered");
    click(400);
    EXPECT_STREQ(g3->title, "Third, remastered");
    EXPECT_EQ(g1->trackNum, 7);
}

}  // namespace
