// The backend-independent parts of the interface layer: four-character codes, the key-down
// set, window ID ranges, the command queue of postCommand, the test responder and the alert log.

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"

std::string fourCCText(uint32_t code)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        char c = char((code >> (24 - 8 * i)) & 0xff);
        s[i] = (c >= 32 && c <= 126) ? c : '?';
    }
    return s;
}

uint32_t fourCCFromText(const std::string& text)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(i < int(text.size()) ? text[i] : ' ');
    return v;
}

// ---------------------------------------------------------------------------------------------
// Key-down set: 128 virtual key codes as four atomic words.

namespace {
std::array<std::atomic<uint32_t>, 4> keyBits{};
std::atomic<uint32_t> heldModifiers{0};
}  // namespace

bool uiKeyIsDown(int keyCode)
{
    if (keyCode < 0 || keyCode >= 128) return false;
    return (keyBits[keyCode >> 5].load(std::memory_order_relaxed) >> (keyCode & 31)) & 1;
}

void uiSetKeyDown(int keyCode, bool down)
{
    if (keyCode < 0 || keyCode >= 128) return;
    uint32_t bit = 1u << (keyCode & 31);
    if (down)
        keyBits[keyCode >> 5].fetch_or(bit, std::memory_order_relaxed);
    else
        keyBits[keyCode >> 5].fetch_and(~bit, std::memory_order_relaxed);
}

void uiClearKeyState()
{
    for (auto& w : keyBits) w.store(0, std::memory_order_relaxed);
}

// The backends keep the held modifiers here so that any thread can read them.
void uiNoteModifiers(uint32_t mods) { heldModifiers.store(mods, std::memory_order_relaxed); }
uint32_t uiNotedModifiers() { return heldModifiers.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Window ID ranges

namespace {
struct IDRange {
    int first, last;
    UiWindow* window;
};
std::vector<IDRange> idRanges;
}  // namespace

void uiRegisterWindowForIDs(int firstID, int lastID, UiWindow* w)
{
    for (auto& r : idRanges)
        if (r.first == firstID && r.last == lastID) {
            r.window = w;
            return;
        }
    idRanges.push_back({firstID, lastID, w});
}

UiWindow* uiWindowForID(int id)
{
    for (auto& r : idRanges)
        if (id >= r.first && id <= r.last) return r.window;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// postCommand: a queue guarded by a mutex (never taken by the audio callback, which posts
// nothing; the engine and signal threads post rarely), drained on the main thread.

namespace {
std::mutex postMutex;
std::deque<uint32_t> postQueue;
std::function<void()> postWake;
std::mutex wakeMutex;
}  // namespace

void uiSetPostWakeup(std::function<void()> wake)
{
    std::lock_guard<std::mutex> g(wakeMutex);
    postWake = std::move(wake);
}

void postCommand(uint32_t command)
{
    {
        std::lock_guard<std::mutex> g(postMutex);
        postQueue.push_back(command);
    }
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> g(wakeMutex);
        wake = postWake;
    }
    if (wake) wake();
}

UiEventHandler& uiCommandHandlerSlot()
{
    static UiEventHandler handler;
    return handler;
}

void uiSetCommandHandler(UiEventHandler h) { uiCommandHandlerSlot() = std::move(h); }

int uiSendCommand(uint32_t command)
{
    if (!uiCommandHandlerSlot()) return -1;
    UiEvent e;
    e.kind = UiEventKind::command;
    e.command = command;
    return uiCommandHandlerSlot()(e);
}

void uiDeliverPostedCommands()
{
    // Commands wait in the queue until the main event loop runs (start-up processes events
    // for the splash before the state is loaded).
    if (!uiEventLoopRunning()) return;
    for (;;) {
        uint32_t cmd;
        {
            std::lock_guard<std::mutex> g(postMutex);
            if (postQueue.empty()) return;
            cmd = postQueue.front();
            postQueue.pop_front();
        }
        uiSendCommand(cmd);
    }
}

// ---------------------------------------------------------------------------------------------
// Test responder and the alert log

namespace {
UiTestResponder responder;
std::vector<UiAlertRequest> alertLog;
}  // namespace

void uiSetTestResponder(UiTestResponder r) { responder = std::move(r); }
bool uiHasTestResponder() { return bool(responder); }
UiAlertAnswer uiAskTestResponder(const UiAlertRequest& r)
{
    if (!responder) return {};
    return responder(r);
}
std::vector<UiAlertRequest> uiAlertHistory() { return alertLog; }
void uiRecordAlert(const UiAlertRequest& r)
{
    if (alertLog.size() >= 256) alertLog.erase(alertLog.begin());
    alertLog.push_back(r);
}
void uiClearAlertHistory() { alertLog.clear(); }

// ---------------------------------------------------------------------------------------------
// getCtlFromID: the window is chosen by the ID's range.

#include "app/fatal.h"

UiControl* getCtlFromID(uint32_t signature, int id)
{
    UiControl* c = uiFindControl(uiWindowForID(id), signature, id);
    if (!c) reportFatalError(-1, "getCtlFromID", "mainey", 1767);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Scripted mouse (tests)

namespace {
std::vector<UiMouseStep> mouseScript;
size_t mouseCalls = 0;  // uiMouseButtonDown calls since the script was installed
}  // namespace

void uiSetTestMouse(const std::vector<UiMouseStep>& steps)
{
    mouseScript = steps;
    mouseCalls = 0;
}

bool uiTestMouseActive() { return !mouseScript.empty(); }

bool uiTestMouseButtonDown(bool* down)
{
    if (mouseScript.empty()) return false;
    ++mouseCalls;
    *down = mouseCalls <= mouseScript.size() && mouseScript[mouseCalls - 1].down;
    return true;
}

bool uiTestMousePosition(UiWindow* w, UiPoint* where)
{
    if (mouseScript.empty()) return false;
    size_t i = mouseCalls == 0 ? 0 : std::min(mouseCalls, mouseScript.size()) - 1;
    UiPoint p = mouseScript[i].where;
    if (w) {
        UiRect b = uiWindowBounds(w);
        p.h -= b.left;
        p.v -= b.top;
    }
    *where = p;
    return true;
}
