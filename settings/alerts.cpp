// Stop alerts, prompts and list alerts over the interface layer's standard alert.

#include "settings/alerts.h"

#include <string>

#include "app/fatal.h"
#include "app/splash.h"
#include "platform/ui/ui.h"

// Turns message strings that may be null into requests to the interface layer. doAlert and
// doPrompt run an alert and deal with its answer, while doListAlert fills a window of its own and
// returns with it still open. A failure to show is reported as fatal in all three. Only the list
// window leaves state behind: lastListAlert and the registration for IDs 1100 to 1199, which its
// button handler clears.
void doAlert(const char* message, const char* detail)
{
    disposeSplashWindow();
    UiAlertRequest r;
    r.kind = UiAlertRequest::stop;
    r.message = message ? message : "";
    r.detail = detail ? detail : "";
    r.buttons[0] = "OK";
    bool ok = true;
    uiRunAlert(r, &ok);
    if (!ok) reportFatalError(-1, "doAlert", "alerts", 277);
}

int doPrompt(const char* message, const char* detail, const char* button1, const char* button2,
             const char* button3, int defaultButton)
{
    UiAlertRequest r;
    r.kind = UiAlertRequest::prompt;
    r.message = message ? message : "";
    r.detail = detail ? detail : "";
    r.buttons[0] = button1 ? button1 : "OK";
    r.buttons[1] = button2 ? button2 : "";
    r.buttons[2] = button3 ? button3 : "";
    // The range test comes first because it guards the array index. A default of 3 with no third
    // label falls back to 1.
    if (defaultButton < 1 || defaultButton > 3 || r.buttons[defaultButton - 1].empty()) defaultButton = 1;
    r.defaultButton = defaultButton;
    bool ok = true;
    UiAlertAnswer a = uiRunAlert(r, &ok);
    if (!ok) reportFatalError(-1, "doPrompt", "alerts", 323);
    // An answer counts only if that button has a label; callers must be ready for 0.
    if (a.button < 1 || a.button > 3 || r.buttons[a.button - 1].empty()) return 0;
    return a.button;
}

namespace {
UiWindow* lastListAlert = nullptr;
}

void doListAlert(const char* title, const char* message, const char* explanation, const char* list)
{
    UiWindow* w = uiCreateWindow("List Alert");
    if (!w) reportFatalError(-1, "doListAlert", "alerts", 348);
    // The window stays transparent until its texts are set, so it is not seen half filled.
    uiSetWindowOpacity(w, 0);
    uiSelectWindow(w);
    uiShowWindow(w);
    uiSetWindowHandler(w, [w](const UiEvent& e) {
        if (e.kind == UiEventKind::controlHit && uiControlSignature(e.control) == kCtlButton && uiControlID(e.control) == 1100) {
            // A newer list window may have taken over the pointer and the ID range; closing an
            // older one must leave both alone.
            if (lastListAlert == w) {
                lastListAlert = nullptr;
                uiRegisterWindowForIDs(1100, 1199, nullptr);
            }
            uiHideWindow(w);
            uiDisposeWindow(w);
            return 0;
        }
        return -1;
    });
    uiSetWindowTitle(w, title ? title : "");
    uiSetControlText(uiFindControl(w, kCtlStaticText, 1100), message ? message : "");
    uiSetControlText(uiFindControl(w, kCtlStaticText, 1101), explanation ? explanation : "");
    uiSetControlText(uiFindControl(w, kCtlEditText, 1100), list ? list : "");
    uiSetWindowOpacity(w, 1);
    lastListAlert = w;
    uiRegisterWindowForIDs(1100, 1199, w);
    // Shown on standard error too, so that headless runs keep the list.
    UiAlertRequest r;
    r.kind = UiAlertRequest::stop;
    r.message = std::string(title ? title : "") + ": " + (message ? message : "");
    r.detail = list ? list : "";
    uiRecordAlert(r);
}
