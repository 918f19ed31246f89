// The progress alert's cooperative loop, its cancel, and the update interval (headless).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

namespace {

void pressCancel()
{
    UiEvent e;
    e.kind = UiEventKind::controlHit;
    e.control = uiFindControl(uiWindowForID(500), kCtlButton, 500);
    uiDeliverWindowEvent(e);
}

TEST(ProgressAlert, CancelButtonIsReportedByTheNextUpdate)
{
    startProgAlert("Generating overview", 1);
    ASSERT_TRUE(progAlertActive());
    EXPECT_TRUE(uiIsControlActive(uiFindControl(uiWindowForID(500), kCtlButton, 500)));
    int cancelled = -1;
    fiberYield();  // the loop shows the window
    progressUpdate(30, 10, &cancelled);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(progAlertBarValue(), 10);
    pressCancel();
    progressUpdate(30, 20, &cancelled);
    EXPECT_EQ(cancelled, 1);  // reported on every call, whatever the interval
    endProgAlert();
    EXPECT_FALSE(progAlertActive());
    EXPECT_FALSE(uiIsWindowVisible(uiWindowForID(500)));
    EXPECT_EQ(fiberCount(), 1);  // the loop's thread has ended
}

TEST(ProgressAlert, CommandPeriodCancels)
{
    startProgAlert("Moving files", 0);
    EXPECT_FALSE(uiIsControlActive(uiFindControl(uiWindowForID(500), kCtlButton, 500)));
    UiEvent key;
    key.kind = UiEventKind::rawKeyDown;
    key.window = uiWindowForID(500);
    key.character = U'.';
    key.keyCode = kKeyPeriod;
    key.modifiers = kModCommand;
    uiDeliverWindowEvent(key);
    int cancelled = 0;
    progressUpdate(20, -1, &cancelled);
    EXPECT_EQ(cancelled, 1);
    endProgAlert();
}

TEST(ProgressAlert, EndBeforeTheLoopRanStillStopsIt)
{
    startProgAlert("Working", 1);
    endProgAlert();  // no yield in between
    EXPECT_FALSE(progAlertActive());
    for (int i = 0; i < 3; ++i) fiberYield();
    EXPECT_EQ(fiberCount(), 1);
}

TEST(ProgressAlert, BarChangesAtMostOncePerInterval)
{
    startProgAlert("Generating overview", 1);
    int changes = 0, last = -1;
    uint32_t start = tickCount();
    for (int percent = 0; tickCount() - start < 62; ++percent) {
        progressUpdate(30, percent % 100, nullptr);
        if (progAlertBarValue() != last) {
            last = progAlertBarValue();
            ++changes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    // About a second of updates every tick with interval 30: the first and at most two more.
    EXPECT_GE(changes, 2);
    EXPECT_LE(changes, 4);
    endProgAlert();
}

TEST(ProgressAlert, NothingHappensWhileInactive)
{
    int cancelled = 7;
    progressUpdate(0, 50, &cancelled);
    EXPECT_EQ(cancelled, 7);
    EXPECT_EQ(progressCallback(), 0);
    endProgAlert();  // harmless
}

}  // namespace
