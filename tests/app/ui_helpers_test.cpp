// Control, menu and colour helpers over the headless interface layer.

#include <gtest/gtest.h>

#include "app/ui_helpers.h"
#include "platform/ui/ui.h"

namespace {

// Each test makes its own window and claims IDs 0 to 199 for it, the range that holds the control
// IDs used below (10, 11, 20 and 140).
struct Window {
    Window()
    {
        w = uiCreateWindow("Test");
        uiRegisterWindowForIDs(0, 199, w);
    }
    ~Window()
    {
        // The ID range is given up while the window still exists, so no ID is left pointing at a
        // disposed window for the next test.
        uiRegisterWindowForIDs(0, 199, nullptr);
        uiDisposeWindow(w);
    }
    UiWindow* w;
};

TEST(UiHelpers, TextOfStaticAndEditTextsSharesOneBuffer)
{
    Window win;
    setTextCtlText(kCtlStaticText, 10, "Deck 1");
    setTextCtlText(kCtlEditText, 11, nullptr);
    // The text has to be checked before the second call, because that call overwrites what this
    // pointer refers to.
    const char* a = getTextCtlText(kCtlStaticText, 10);
    EXPECT_STREQ(a, "Deck 1");
    const char* b = getTextCtlText(kCtlEditText, 11);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(a, b);  // the same buffer, replaced by the next call
}

TEST(UiHelpers, ScrollBarStepping)
{
    Window win;
    UiControl* bar = getCtlFromID(kCtlScrollBar, 20);
    uiSetControlRange(bar, 0, 100);
    struct {
        int start, part, expected;
    } cases[] = {
        {50, kPartUpArrow, 49}, {50, kPartDownArrow, 51}, {50, kPartPageUp, 40}, {50, kPartPageDown, 60},
        {5, kPartPageUp, 0},    {95, kPartPageDown, 100}, {37, kPartThumb, 37},
    };
    // The last two arguments are the line step and the page step, and the result stays inside the
    // control's range: 5 - 10 gives 0 and 95 + 10 gives 100. A thumb part leaves the value at 37.
    for (auto& c : cases) {
        uiSetControlValue(bar, c.start);
        EXPECT_EQ(scrollBarStep(bar, c.part, 1, 10), c.expected) << c.start << " " << c.part;
        EXPECT_EQ(uiGetControlValue(bar), c.expected);
    }
}

TEST(UiHelpers, PopupMenusAreReplacedAndUnchecked)
{
    Window win;
    UiMenu* m = uiNewMenu("");
    for (const char* t : {"1 beat", "2 beats", "4 beats"}) uiAppendMenuItem(m, t);
    uiCheckMenuItem(m, 2, true);
    installPopupMenu(140, m, 3, true);
    UiControl* popup = getCtlFromID(kCtlPopup, 140);
    EXPECT_EQ(uiGetPopupMenu(popup), m);
    uncheckPopupItems(140);
    EXPECT_FALSE(uiIsMenuItemChecked(m, 2));
}

TEST(UiHelpers, GradientRowsRunFromTopColourToBottomColour)
{
    UiColor black{0, 0, 0}, white{0xffff, 0xffff, 0xffff};
    EXPECT_EQ(gradientColor(black, white, 0, 0, 10).red, 0);
    EXPECT_EQ(gradientColor(black, white, 5, 0, 10).red, 0x7fff);  // truncated, not rounded
    // Row 9 of 10 is 0.9 of the way, so the last row stops just short of the bottom colour: 65535
    // - 58981.5 truncates to 6553.
    EXPECT_EQ(gradientColor(white, black, 9, 0, 10).green, uint16_t(0xffff - 0xffff * 0.9));
    UiImage* img = uiNewImage(4, 10);
    uiDrawIntoImage(img, [&](UiContext& ctx) { gradientFill(ctx, UiRect{0, 0, 4, 10}, black, white); });
    EXPECT_EQ(uiImagePixel(img, 0, 0) & 0xffffff, 0u);
    // A pixel keeps the high byte of each 16-bit component, so 0x7fff in row 5 becomes 0x7f.
    EXPECT_EQ(uiImagePixel(img, 3, 5) & 0xff, 0x7fu);
    uiDisposeImage(img);
}

}  // namespace
