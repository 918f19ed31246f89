// 'dbrw' lists over the Qt backend: columns, cells from callbacks, sorting, column order,
// selection, containers; a picture of a filled Songs list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/splash.h"
#include "app/state.h"
#include "app/ui.h"
#include "platform/ui/ui.h"
#include "ui_fixture.h"

namespace {

// One list line. The list knows it only by its address, passed as a UiItem and cast back in the
// callbacks. Tempo is kept in tenths, so 1060 means 106.0 BPM.
struct Row {
    std::string artist, title;
    int bpm10;
    int progress;
    bool picked;
    std::vector<UiItem> kids;
};

// Fills the Songs list with three rows whose text, values and order come from callbacks reading
// the fixture's own rows, so a test can compare what the list returns with the row addresses.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        // Neither the artists nor the tempos are in ascending order here, so a sort has to move
        // rows to pass.
        rows = {{"The Orb", "Little Fluffy Clouds", 1060, 100, true, {}},
                {"Aphex Twin", "Xtal", 1310, 40, false, {}},
                {"Boards of Canada", "Roygbiv", 980, 0, true, {}}};
        list = getCtlFromID(kCtlDataBrowser, 128);
        uiListSetColumns(list, {{fourCC("ckbx"), "", 28, UiListColumn::checkBox, true},
                                {fourCC("arnm"), "Artist", 260},
                                {fourCC("trnm"), "Title", 320},
                                {fourCC("bpm "), "BPM", 80},
                                {fourCC("prog"), "Progress", 140, UiListColumn::progressBar}});
        UiListCallbacks cb;
        // Any property other than artist or title falls through to the tempo format: 1060 / 10.0
        // gives "106.00".
        cb.text = [this](UiItem i, uint32_t p) {
            Row& r = *reinterpret_cast<Row*>(i);
            if (p == fourCC("arnm")) return r.artist;
            if (p == fourCC("trnm")) return r.title;
            char b[16];
            std::snprintf(b, sizeof b, "%.2f", r.bpm10 / 10.0);
            return std::string(b);
        };
        // The check box reads as 0 or 1; any other property gets the progress figure.
        cb.value = [](UiItem i, uint32_t p) {
            Row& r = *reinterpret_cast<Row*>(i);
            return p == fourCC("ckbx") ? int(r.picked) : r.progress;
        };
        cb.setValue = [](UiItem i, uint32_t, int v) { reinterpret_cast<Row*>(i)->picked = v != 0; };
        // Tempo compares as a number; any other column, the title included, sorts by artist.
        cb.less = [](UiItem a, UiItem b, uint32_t p) {
            Row &x = *reinterpret_cast<Row*>(a), &y = *reinterpret_cast<Row*>(b);
            if (p == fourCC("bpm ")) return x.bpm10 < y.bpm10;
            return x.artist < y.artist;
        };
        cb.selectionChanged = [this] { ++selectionChanges; };
        uiListSetCallbacks(list, cb);
        std::vector<UiItem> items;
        // The items are addresses inside the vector, so rows must not grow or be reassigned after
        // this, or the list would hold dangling pointers.
        for (Row& r : rows) items.push_back(UiItem(&r));
        uiListSetItems(list, items);
        selectPane(kPaneSongs);
        uiProcessEvents(0);
    }
    bvtest::TempHome home;
    std::vector<Row> rows;
    UiControl* list = nullptr;
    int selectionChanges = 0;
};

TEST_F(ListTest, SortsByColumnAndKeepsColumnOrder)
{
    // Ascending by tempo gives 980, 1060, 1310: Roygbiv first, Xtal last.
    uiListSetSortColumn(list, fourCC("bpm "), true);
    auto order = uiListItems(list);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(reinterpret_cast<Row*>(order[0])->title, "Roygbiv");
    EXPECT_EQ(reinterpret_cast<Row*>(order[2])->title, "Xtal");
    uiListSetSortColumn(list, fourCC("arnm"), true);
    EXPECT_EQ(reinterpret_cast<Row*>(uiListItems(list)[0])->artist, "Aphex Twin");
    EXPECT_EQ(uiListSortColumn(list), fourCC("arnm"));

    // Column order: moved by property, read back by display position, and written to the
    // state file's column-order sub-block.
    EXPECT_EQ(uiListMoveColumn(list, fourCC("trnm"), 1), 0);
    // Positions count from 0, with the check box column first; moving the title to 1 pushes the
    // artist to 2.
    EXPECT_EQ(uiListColumnAt(list, 1), fourCC("trnm"));
    EXPECT_EQ(uiListColumnAt(list, 2), fourCC("arnm"));
    // A property that no column has is refused with -1.
    EXPECT_EQ(uiListMoveColumn(list, fourCC("zzzz"), 0), -1);
    ByteWriter w;
    writeDataBrowserColOrder(w, 128);
    ByteReader r(w.data());
    int32_t n;
    ASSERT_TRUE(r.be32(n));
    // The block starts with a big-endian column count, here the five columns set in SetUp.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath("main-songs-filled")), 0);
}

TEST_F(ListTest, SelectionIsReportedInDisplayOrder)
{
    uiListSetSortColumn(list, fourCC("arnm"), true);
    // Given with The Orb first, the reverse of the artist sort, so the checks below fail if the
    // list merely echoes this order.
    uiListSetSelection(list, {UiItem(&rows[0]), UiItem(&rows[1])});
    auto sel = uiListSelection(list);
    ASSERT_EQ(sel.size(), 2u);
    EXPECT_EQ(sel[0], UiItem(&rows[1]));  // Aphex Twin shows above The Orb
    EXPECT_EQ(sel[1], UiItem(&rows[0]));
    // At least one report is required; the exact number per selection change is left open.
    EXPECT_GE(selectionChanges, 1);
    UiRect content = uiListContentRect(list);
    EXPECT_GT(content.height(), 100);
    // The first row lies just under the header.
    EXPECT_EQ(uiListItemAt(list, UiPoint{content.left + 100, content.top + 5}), UiItem(&rows[1]));
}

}  // namespace
