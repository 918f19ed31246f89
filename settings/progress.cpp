// The progress alert: a window with a bar and a Cancel button whose event loop runs on a
// cooperative thread, so that long work on other cooperative threads (or on the main one, which
// yields) keeps the window and the rest of the interface alive.

#include <chrono>
#include <thread>

#include "app/fatal.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

namespace {

struct ProgressAlertState {
    int active = 0;
    int cancelRequested = 0;
    int stopRequested = 0;
    uint32_t lastUpdate = 0;
    bool handlerInstalled = false;
    int barValue = 0;
    FiberID loopFiber = kNoFiber;
};
ProgressAlertState prog;

UiWindow* progressWindow()
{
    UiWindow* w = uiWindowForID(500);
    if (!w) {
        // Made at start-up by the interface; programs without it (the command-line tool) get
        // their own on first use.
        w = uiCreateWindow("Progress Alert");
        if (!w) reportFatalError(-1, "startProgAlert", "alerts", 118);
        uiRegisterWindowForIDs(500, 599, w);
    }
    return w;
}

void setBar(int percent)
{
    prog.barValue = percent;
    if (UiControl* bar = uiFindControl(uiWindowForID(500), kCtlProgress, 500)) uiSetControlValue(bar, percent);
}

void alertLoop()
{
    UiWindow* w = progressWindow();
    setBar(0);
    uiShowWindow(w);
    uiSelectWindow(w);
    while (!prog.stopRequested) {
        // Handle what is waiting, then let the work run. The wait for events never blocks the
        // other cooperative threads: with none runnable the loop naps briefly instead.
        uiProcessEvents(0);
        if (prog.stopRequested) break;
        uint32_t before = tickCount();
        fiberYield();
        if (tickCount() == before && fiberCount() <= 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    prog.stopRequested = 0;
}

}  // namespace

void startProgAlert(const char* title, int cancellable)
{
    UiWindow* w = progressWindow();
    if (!prog.handlerInstalled) {
        uiAddWindowFilter(w, [](const UiEvent& e) {
            if (e.kind == UiEventKind::controlHit && uiControlSignature(e.control) == kCtlButton) prog.cancelRequested = 1;
            if (e.kind == UiEventKind::rawKeyDown && (e.modifiers & kModCommand) && (e.character == U'.' || e.keyCode == kKeyPeriod))
                prog.cancelRequested = 1;
            // Closing the window (its close box, Escape) asks to cancel, as the button does;
            // the window itself stays until the work ends.
            if (e.kind == UiEventKind::windowClose) {
                UiControl* cancel = uiFindControl(uiWindowForID(500), kCtlButton, 500);
                if (!cancel || uiIsControlActive(cancel)) prog.cancelRequested = 1;
                return 0;
            }
            return -1;  // passed on
        });
        prog.handlerInstalled = true;
    }
    uiSetWindowTitle(w, title ? title : "");
    if (UiControl* cancel = uiFindControl(w, kCtlButton, 500)) uiActivateControl(cancel, cancellable != 0);
    // The flags are cleared here rather than by the loop itself, so that an endProgAlert that
    // comes before the loop first ran still stops it.
    prog.cancelRequested = 0;
    prog.stopRequested = 0;
    prog.lastUpdate = 0;
    prog.loopFiber = fiberCreate(alertLoop);
    if (prog.loopFiber == kNoFiber) reportFatalError(-1, "startProgAlert", "alerts", 130);
    prog.active = 1;
}

void progressUpdate(int intervalTicks, int percent, int* cancelledOut)
{
    if (!prog.active) return;
    if (cancelledOut) *cancelledOut = prog.cancelRequested;
    uint32_t now = tickCount();
    if (prog.lastUpdate == 0 || now - prog.lastUpdate >= uint32_t(intervalTicks)) {
        prog.lastUpdate = now;
        if (percent >= 0) setBar(percent);
    }
}

void endProgAlert()
{
    if (!prog.active) return;
    prog.stopRequested = 1;
    while (prog.stopRequested && fiberIsAlive(prog.loopFiber)) fiberYield();
    prog.stopRequested = 0;
    prog.loopFiber = kNoFiber;
    uiHideWindow(uiWindowForID(500));
    prog.active = 0;
}

int progressCallback()
{
    static uint32_t lastTime = 0;
    static int cancelled = 0;
    uint32_t now = tickCount();
    if (lastTime == 0 || now - lastTime >= 8) {
        fiberYield();
        lastTime = tickCount();
        cancelled = 0;
        progressUpdate(20, -1, &cancelled);
    }
    return prog.active ? cancelled : 0;
}

bool progAlertActive() { return prog.active != 0; }
int progAlertBarValue() { return prog.barValue; }
void progAlertRequestCancel() { prog.cancelRequested = 1; }
