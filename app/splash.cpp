// The fading splash overlay.

#include "app/splash.h"

#include <chrono>
#include <thread>

#include "app/fatal.h"
#include "app/ui.h"
#include "platform/ui/ui.h"

namespace {
// Null before the overlay is made and again once it is disposed of; the functions below test it
// and do nothing then.
UiWindow* splash = nullptr;
}

void showSplashWindow(UiWindow* fromDescription)
{
    if (!fromDescription) reportFatalError(-1, "showSplashWindow", "mainey", 393);
    // The bounds have to be read before the window is disposed of.
    UiRect bounds = uiWindowBounds(fromDescription);
    uiDisposeWindow(fromDescription);
    splash = uiCreateOverlayWindow(bounds, uiResourcesPath() + "/splash.png");
    if (!splash) reportFatalError(-1, "showSplashWindow", "mainey", 399);
    uiSetWindowOpacity(splash, 0);
    uiShowWindow(splash);
    // Opacity runs from 0.1 to 0.9, about 270 ms in all; full opacity follows the loop.
    for (int i = 1; i <= 9; ++i) {
        uiSetWindowOpacity(splash, i / 10.0f);
        uiProcessEvents(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    uiSetWindowOpacity(splash, 1);
    uiProcessEvents(0);
}

void setSplashWindowProgress(float fraction)
{
    if (!splash) return;
    uiSetWindowOpacity(splash, 1 - fraction);
    uiProcessEvents(0);
}

void disposeSplashWindow()
{
    if (!splash) return;
    UiWindow* w = splash;
    // Cleared first, so nothing that runs during the disposal finds a dying window.
    splash = nullptr;
    uiHideWindow(w);
    uiDisposeWindow(w);
}

UiWindow* splashWindow() { return splash; }
