// Keyboard input through the Qt backend: the key-down set the audio callback reads, and raw key
// downs reaching the main window's key dispatch.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "app/commands.h"
#include "app/splash.h"
#include "app/state.h"
#include "app/ui.h"
#include "platform/ui/ui.h"
#include "ui_fixture.h"

namespace {

int tapped = -1;
// Running total that SetUp does not reset, so a further test that raises it should compare with
// the value it started from.
int cancelled = 0;

class InputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        paneHooks.tapKey = [](int key) { tapped = key; };
        paneHooks.importCancel = [] { ++cancelled; };
    }
    // Empties the whole hook table, not just the two entries set in SetUp.
    void TearDown() override { paneHooks = PaneHooks{}; }
    static void key(QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {})
    {
        // Without a focused widget the event goes to the active window, and failing that to the
        // first top-level widget.
        QWidget* target = QApplication::focusWidget();
        if (!target) target = QApplication::activeWindow();
        if (!target) target = QApplication::topLevelWidgets().value(0);
        QKeyEvent e(type, qtKey, mods, text);
        // sendEvent delivers before it returns, so callers can check the key set and hooks at once
        // without running the event loop.
        QApplication::sendEvent(target, &e);
    }
    bvtest::TempHome home;
};

TEST_F(InputTest, ReturnAndQuoteAreTapKeysAndShowInTheKeySet)
{
    selectPane(kPaneBPM);
    uiSelectWindow(mainWindow);
    key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    EXPECT_TRUE(uiKeyIsDown(kKeyReturn));
    EXPECT_EQ(tapped, kKeyReturn);
    key(QEvent::KeyRelease, Qt::Key_Return);
    EXPECT_FALSE(uiKeyIsDown(kKeyReturn));
    key(QEvent::KeyPress, Qt::Key_Apostrophe, Qt::NoModifier, "'");
    EXPECT_TRUE(uiKeyIsDown(kKeyQuote));
    // tapped still held kKeyReturn until this press, so a match proves the hook ran again.
    EXPECT_EQ(tapped, kKeyQuote);
    key(QEvent::KeyRelease, Qt::Key_Apostrophe);
    EXPECT_FALSE(uiKeyIsDown(kKeyQuote));
}

TEST_F(InputTest, TapKeyCodesTranslateThroughTheKeyboardLayout)
{
    struct Case {
        int keyCode;
        char32_t character;
    };
    for (Case c : {Case{kKeyReturn, U'\r'}, Case{kKeyQuote, U'\''}, Case{kKeyA, U'a'}, Case{kKeyLeft, 0}}) {
        // Starts at 1 so that the 0 expected for the left arrow must have been written by the
        // call.
        char32_t got = 1;
        EXPECT_EQ(uiKeyLayoutCharacter(c.keyCode, &got), 0);
        EXPECT_EQ(got, c.character) << c.keyCode;
    }
}

TEST_F(InputTest, CommandPeriodCancelsTheImportOnlyOnTheImportPane)
{
    uiSelectWindow(mainWindow);
    selectPane(kPaneSongs);
    // Qt maps ControlModifier to the Command key on macOS and to Ctrl elsewhere.
    key(QEvent::KeyPress, Qt::Key_Period, Qt::ControlModifier);
    EXPECT_EQ(cancelled, 0);
    selectPane(kPaneImport);
    key(QEvent::KeyPress, Qt::Key_Period, Qt::ControlModifier);
    EXPECT_EQ(cancelled, 1);
}

}  // namespace
