// What a user sees of the interface before any pane's own code is there: tool tips readable
// over every control, secondary windows and alerts over the main window, disabled controls that
// look disabled, sliders showing their stored settings, and keys that close secondary windows.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <cmath>

#include "app/commands.h"
#include "app/state.h"
#include "app/statedefaults.h"
#include "app/ui.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "ui_fixture.h"

namespace {

class LookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        uiSetWindowBounds(mainWindow, UiRect{20, 40, 20 + 1240, 40 + 720});
        uiProcessEvents(0);
    }
    void TearDown() override { QToolTip::hideText(); }

    static QWidget* widgetOf(UiControl* c) { return c ? c->widget.data() : nullptr; }
    static QRect frameOf(UiWindow* w) { return w->widget->frameGeometry(); }
    // The distance between the middles of a window and of the main window.
    static int offCentre(const QRect& r)
    {
        QPoint d = r.center() - frameOf(mainWindow).center();
        return std::max(std::abs(d.x()), std::abs(d.y()));
    }
    static QWidget* visibleToolTip()
    {
        for (QWidget* w : QApplication::allWidgets())
            if (w->isVisible() && w->windowType() == Qt::ToolTip) return w;
        return nullptr;
    }
    // Shows the control's tool tip as resting the mouse on it does.
    static QWidget* hoverTip(QWidget* w)
    {
        QPoint local = w->rect().center();
        QHelpEvent he(QEvent::ToolTip, local, w->mapToGlobal(local));
        QApplication::sendEvent(w, &he);
        uiProcessEvents(0);
        return visibleToolTip();
    }
    static QImage picture(QWidget* w) { return w->grab().toImage(); }
    // A picture of the screen with the windows where they are, the first one lowest.
    static void saveScreenPicture(std::initializer_list<QWidget*> windows, const std::string& name)
    {
        QImage screen(QGuiApplication::primaryScreen()->geometry().size(), QImage::Format_RGB32);
        screen.fill(QColor(40, 44, 52));
        QPainter p(&screen);
        for (QWidget* w : windows) p.drawPixmap(w->geometry().topLeft(), w->grab());
        p.end();
        EXPECT_TRUE(screen.save(QString::fromStdString(bvtest::screenshotPath(name))));
    }

    bvtest::TempHome home;
};

TEST_F(LookTest, ToolTipsHaveTheStylesToolTipColoursOverDarkAndLightControls)
{
    QColor base = QToolTip::palette().color(QPalette::Active, QPalette::ToolTipBase);
    QColor text = QToolTip::palette().color(QPalette::Active, QPalette::ToolTipText);
    selectPane(kPaneChannels);
    uiProcessEvents(0);
    // An overview strip (its own style sheet paints it near black) and a plain button.
    for (UiControl* c : {getCtlFromID(kCtlUserPane, 140), getCtlFromID(kCtlBevel, 100)}) {
        QWidget* w = widgetOf(c);
        ASSERT_NE(w, nullptr);
        ASSERT_FALSE(w->toolTip().isEmpty()) << w->objectName().toStdString();
        QWidget* tip = hoverTip(w);
        ASSERT_NE(tip, nullptr) << w->objectName().toStdString();
        QImage img = picture(tip);
        // The tip's background, left of its text, and some pixel of its text.
        EXPECT_EQ(img.pixelColor(2, img.height() / 2).rgb(), base.rgb()) << w->objectName().toStdString();
        bool textDrawn = false;
        for (int x = 0; x < img.width() && !textDrawn; ++x)
            for (int y = 0; y < img.height() && !textDrawn; ++y) {
                QColor p = img.pixelColor(x, y);
                textDrawn = std::abs(p.lightness() - text.lightness()) < 60 && std::abs(p.lightness() - base.lightness()) > 100;
            }
        EXPECT_TRUE(textDrawn) << "the tip's text stands out from its background";
        QToolTip::hideText();
        uiProcessEvents(0);
    }
}

TEST_F(LookTest, NoToolTipShowsWhileHelpTagsAreOff)
{
    setHelpTagsShown(0);
    EXPECT_EQ(hoverTip(widgetOf(getCtlFromID(kCtlUserPane, 140))), nullptr);
    setHelpTagsShown(1);
}

TEST_F(LookTest, SecondaryWindowsAndAlertsOpenCentredOverTheMainWindow)
{
    // The About window, made and shown by its command.
    ASSERT_EQ(handleCommandEvent(fourCC("abut")), 0);
    uiProcessEvents(0);
    UiWindow* about = uiWindowForID(800);
    ASSERT_NE(about, nullptr);
    EXPECT_LE(offCentre(frameOf(about)), 2);
    saveScreenPicture({mainWindow->widget, about->widget}, "screen-about");
    // It opens where it was left the next time.
    uiHideWindow(about);
    uiSetWindowBounds(about, UiRect{10, 10, 10 + 620, 10 + 480});
    uiSelectWindow(about);
    uiProcessEvents(0);
    EXPECT_EQ(frameOf(about).topLeft(), QPoint(10, 10));
    uiHideWindow(about);

    // A list alert, made for each use.
    doListAlert("Missing tracks", "These tracks could not be found:", nullptr, "One.mp3\nTwo.mp3");
    uiProcessEvents(0);
    UiWindow* list = uiWindowForID(1100);
    ASSERT_NE(list, nullptr);
    EXPECT_LE(offCentre(frameOf(list)), 2);

    // A stop alert and a prompt, as the user would get them.
    uiSetTestResponder(nullptr);
    QRect shown;
    auto answerWhenShown = [&shown](const char* picture) {
        QTimer::singleShot(0, [&shown, picture] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            shown = box->frameGeometry();
            // The screen as the user sees it: the alert over the main window.
            saveScreenPicture({mainWindow->widget, box}, picture);
            box->buttons().value(0)->click();
        });
    };
    answerWhenShown("screen-alert");
    doAlert("One or more chosen audio channels couldn't be initialized.", "Try re-initializing your audio hardware.");
    ASSERT_TRUE(shown.isValid());
    EXPECT_LE(offCentre(shown), 2);
    shown = QRect();
    answerWhenShown("screen-prompt");
    doPrompt("Missing album information", nullptr, "Ignore", "Cancel", nullptr, 1);
    ASSERT_TRUE(shown.isValid());
    EXPECT_LE(offCentre(shown), 2);
    bvtest::answerAlertsWithDefaults();
}

TEST_F(LookTest, EscapeAndCloseWindowCloseTheSecondaryWindowInFrontNotTheProgram)
{
    ASSERT_EQ(handleCommandEvent(fourCC("abut")), 0);
    UiWindow* about = uiWindowForID(800);
    ASSERT_NE(about, nullptr);
    int quits = 0;
    static int* quitCount = &quits;
    paneHooks.mayQuit = [](int) {
        ++*quitCount;
        return -1;  // nothing quits in this test
    };
    auto* ok = about->widget->findChild<QWidget*>("butn_800");
    ASSERT_NE(ok, nullptr);
    for (QKeySequence key : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
        uiSelectWindow(about);
        QApplication::setActiveWindow(about->widget);
        uiProcessEvents(0);
        ASSERT_TRUE(uiIsWindowVisible(about));
        // Typed with the OK button focused: Ctrl+W is taken before the menu's shortcut (the
        // quit path) would see it; Escape reaches the window from the button, which has no use
        // for it.
        QTest::keyClick(ok, key[0].key(), key[0].keyboardModifiers());
        uiProcessEvents(0);
        EXPECT_FALSE(uiIsWindowVisible(about)) << key.toString().toStdString();
    }
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(uiIsWindowVisible(mainWindow));
    paneHooks.mayQuit = nullptr;
}

TEST_F(LookTest, DisabledControlsLookDisabled)
{
    // The same slider at the same value, greyed out and then active: the pictures differ.
    for (int id : {160}) {  // the BPM pane's threshold slider
        UiControl* slider = getCtlFromID(kCtlSlider, id);
        selectPane(kPaneBPM);
        uiProcessEvents(0);
        uiActivateControl(slider, false);
        QImage greyed = picture(widgetOf(slider));
        uiActivateControl(slider, true);
        QImage active = picture(widgetOf(slider));
        EXPECT_NE(greyed, active) << id;
    }
}

TEST_F(LookTest, SlidersShowTheirStoredSettingsFromTheStart)
{
    // Balance, crossfader and pan are stored centred (0.0); gain, EQ and fader at their
    // defaults: the Mixer pane's controls show them from its set-up on.
    auto value = [](int id) { return uiGetControlValue(getCtlFromID(kCtlSlider, id)); };
    for (int id : {1211, 1212, 1221, 1222, 1231, 1241}) EXPECT_EQ(value(id), 500000) << id;
    EXPECT_EQ(value(1210), 500000);                                  // output 1 level 0.5
    EXPECT_EQ(value(1220), 0);                                       // output 2 level 0.0
    EXPECT_EQ(value(1230), int(std::lround(1000000 / 1.5)));         // gain 1.0 of 1.5
    for (int id : {1232, 1233, 1234}) EXPECT_EQ(value(id), 500000);  // flat EQ in the middle
    EXPECT_EQ(value(1235), 1000000);                                 // fader up

    // A restored session shows its own settings.
    mixerOutputs[0].balance = -1;
    mixerStrips[1].pan = 0.5;
    mixerStrips[0].eqHigh = 3.8;
    std::vector<uint8_t> image = encodeState();
    resetMixer();
    ASSERT_EQ(applyStateImage(image), 0);
    EXPECT_EQ(value(1211), 0);
    EXPECT_EQ(value(1241), 750000);
    EXPECT_EQ(value(1232), 1000000);
}

TEST_F(LookTest, TheMainWindowHasNoEmptyStripAlongItsBottom)
{
    for (int pane = kPaneSongs; pane <= kPaneImport; ++pane) {
        selectPane(pane);
        uiProcessEvents(0);
        UiRect tabs = uiControlBounds(getCtlFromID(kCtlTabs, 128));
        UiRect window = uiWindowBounds(mainWindow);
        EXPECT_GE(tabs.bottom, window.height() - 10) << pane;
    }
}

}  // namespace
