// The headless interface backend. Windows are plain records whose controls come into being when
// first looked up (so pane code runs unchanged without a display); nothing is drawn on screen.
// Alerts and prompts print to standard error and take the test responder's answer or the
// default button. The event loop delivers posted commands and fires timers.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"

// Item positions are counted from 1 in the functions that take an index; menuItem turns them into
// vector indexes. uiNewMenu enters each menu in allMenus, where the command functions search, so a
// menu has to be made and freed through uiNewMenu and uiDisposeMenu.
struct UiMenu {
    struct Item {
        std::string text;
        uint32_t command = 0;
        bool enabled = true;
        bool checked = false;
        // Not owned: disposing a menu leaves the submenus of its items alone.
        UiMenu* submenu = nullptr;
    };
    std::string title;
    std::vector<Item> items;
};

// Pixels lie row by row without padding, pixel (x, y) at y * width + x, as 0xAARRGGBB. Zero is a
// cleared pixel.
struct UiImage {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

// One record serves for every kind of control; fields that do not apply keep their defaults. Only
// the popup signature gets special treatment when the record is made.
struct UiControl {
    uint32_t signature = 0;
    int id = 0;
    UiWindow* window = nullptr;
    int32_t value = 0, minimum = 0, maximum = 100;
    std::string text;
    bool active = true, visible = true;
    UiRect bounds;
    // Owned by the control but held as a raw pointer, so uiDisposeWindow and uiSetPopupMenu must
    // dispose of it; destroying the control alone does not free it.
    UiMenu* popup = nullptr;
    std::function<void(UiControl*)> sliderAction;
    std::function<void(UiControl*, UiContext&, const UiRect&)> draw;
    // Lists
    std::vector<UiListColumn> columns;  // display order
    UiListCallbacks callbacks;
    // The rows stay in the order they were added; uiListItems sorts a copy.
    std::vector<UiItem> items, selection;
    // 0 means unsorted.
    uint32_t sortColumn = 0;
    bool ascending = true;
    UiItem editingItem = 0;  // the cell an edit was started in (nothing is edited here)
    uint32_t editingProperty = 0;
};

struct UiWindow {
    std::string name, title;
    bool visible = false;
    float opacity = 1;
    UiRect bounds{0, 0, 1280, 800};
    // Keyed by signature and ID, which makes a control unique within its window. The window owns
    // its controls, so UiControl pointers are valid until the window is disposed of.
    std::map<std::pair<uint32_t, int>, std::unique_ptr<UiControl>> controls;
    UiEventHandler handler;
    // Run in the order they were added, before the handler.
    std::vector<UiEventHandler> filters;
    UiControl* focus = nullptr;
};

namespace {

std::string descriptionFolder;
// Held by pointer so that the UiWindow addresses given to callers survive when the vector grows or
// shrinks.
std::vector<std::unique_ptr<UiWindow>> windows;
// Not owned. Cleared when that window is hidden or disposed of, so it does not dangle; no other
// window moves up in its place.
UiWindow* front = nullptr;
bool helpTags = true;
bool menuBarInstalled = false;
std::vector<UiMenu*> menuBar;
// Each living menu, whether or not a control or another menu uses it. This is what lets a command
// be found by number alone.
std::vector<UiMenu*> allMenus;
// Commands of the menu bar: headless has no menu description, so a command comes into being
// (enabled, unchecked) when first used.
std::map<uint32_t, std::pair<bool, bool>> commandStates;

std::mutex loopMutex;
std::condition_variable loopWake;
// Guarded by loopMutex. It stays set until a uiProcessEvents call consumes it, so a wake that
// comes before the wait starts is not lost.
bool wakePending = false;
bool loopRunning = false;
bool quitRequested = false;

struct Timer {
    int id;
    double interval;
    std::chrono::steady_clock::time_point next;
    std::function<void()> fire;
};
std::vector<Timer> timers;
int nextTimerID = 1;

// Installed as the hook for posted commands and also used by uiQuitEventLoop. It takes loopMutex,
// so it must not be called with that mutex held.
void wakeLoop()
{
    std::lock_guard<std::mutex> g(loopMutex);
    wakePending = true;
    loopWake.notify_all();
}

// Runs each due timer once. The IDs are collected first because callbacks may add or remove
// timers, which would invalidate an iteration over the vector. The result is true when a timer was
// due, even if an earlier callback removed it before its turn.
bool fireDueTimers()
{
    auto now = std::chrono::steady_clock::now();
    std::vector<int> due;
    for (auto& t : timers)
        if (t.next <= now) due.push_back(t.id);
    for (int id : due) {
        // A callback may remove timers (its own included).
        auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.id == id; });
        if (it == timers.end()) continue;
        // The next time counts from now, not from the missed due time, so a late timer does not
        // fire several times to catch up: with a 0.1 s interval, due at 1.00 and run at 1.35, it
        // is next due at 1.45. It is set before the callback because the callback may invalidate
        // the iterator.
        it->next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(it->interval));
        // A copy, because the callback may remove its own timer or make the vector grow, which
        // would destroy or move the function while it runs.
        auto fire = it->fire;
        fire();
    }
    return !due.empty();
}

// Draws fills, lines and image copies into the given image, clipped to its edges and without
// blending. With a null image only the pen and the colour change. Text and alpha have no effect on
// pixels.
class NullContext : public UiContext {
public:
    explicit NullContext(UiImage* img) : img_(img) {}
    // Keeps the high byte of each 16-bit component and makes the colour opaque: red 0xFFFF, green
    // 0x8000, blue 0 gives 0xFFFF8000.
    void setForeColor(UiColor c) override { color_ = 0xff000000u | (c.red >> 8) << 16 | (c.green >> 8) << 8 | (c.blue >> 8); }
    void setAlpha(float) override {}
    void fillRect(const UiRect& r) override
    {
        if (!img_) return;
        // Right and bottom are exclusive. Clipping the loop bounds keeps the pixel index inside
        // the buffer.
        for (int y = std::max(0, r.top); y < std::min(img_->height, r.bottom); ++y)
            for (int x = std::max(0, r.left); x < std::min(img_->width, r.right); ++x) img_->pixels[y * img_->width + x] = color_;
    }
    void frameRect(const UiRect& r) override
    {
        moveTo(r.left, r.top);
        // The frame lies inside the rectangle, because right and bottom are exclusive: for left 0,
        // top 0, right 10, bottom 5 the corners are (0,0), (9,0), (9,4) and (0,4).
        lineTo(r.right - 1, r.top);
        lineTo(r.right - 1, r.bottom - 1);
        lineTo(r.left, r.bottom - 1);
        lineTo(r.left, r.top);
    }
    void moveTo(int h, int v) override { pen_ = {h, v}; }
    void lineTo(int h, int v) override
    {
        if (img_) {
            // Bresenham's line with integers only; dy is kept negative so that one error term
            // serves both axes. From (0,0) to (2,1), dx is 2, dy is -1 and err starts at 1; the
            // pixels set are (0,0), (1,1) and (2,1).
            int x0 = pen_.h, y0 = pen_.v, dx = std::abs(h - x0), dy = -std::abs(v - y0);
            int sx = x0 < h ? 1 : -1, sy = y0 < v ? 1 : -1, err = dx + dy;
            for (;;) {
                // Each pixel is tested rather than the end points clipped, so a line that is
                // partly outside keeps its exact course inside.
                if (x0 >= 0 && y0 >= 0 && x0 < img_->width && y0 < img_->height) img_->pixels[y0 * img_->width + x0] = color_;
                // Tested after drawing, so the end point is included and a line of zero length
                // sets one pixel.
                if (x0 == h && y0 == v) break;
                int e2 = 2 * err;
                if (e2 >= dy) err += dy, x0 += sx;
                if (e2 <= dx) err += dx, y0 += sy;
            }
        }
        // Also done without an image, so that a chain of lineTo calls continues from the right
        // place.
        pen_ = {h, v};
    }
    void drawText(int, int, const std::string&, int, bool) override {}
    // An estimate of 0.6 of the point size per byte, rounded down: 4 bytes at 10 points give 24.
    // Characters of several UTF-8 bytes count once per byte.
    int textWidth(const std::string& text, int pointSize, bool) override { return int(text.size()) * pointSize * 6 / 10; }
    void drawImage(UiImage* src, const UiRect& s, const UiRect& d, const UiColor*) override
    {
        // An empty source rectangle has no pixel to sample, so nothing is drawn.
        if (!img_ || !src || s.width() <= 0 || s.height() <= 0) return;
        for (int y = std::max(0, d.top); y < std::min(img_->height, d.bottom); ++y)
            for (int x = std::max(0, d.left); x < std::min(img_->width, d.right); ++x) {
                // Nearest-pixel scaling: each destination pixel is mapped back to one source
                // pixel. With a source 4 wide and a destination 8 wide, both starting at 0, x = 5
                // reads column 5 * 4 / 8 = 2.
                int sx = s.left + (x - d.left) * s.width() / std::max(1, d.width());
                int sy = s.top + (y - d.top) * s.height() / std::max(1, d.height());
                // Destination pixels whose source falls outside the image keep their old value.
                // Others are overwritten, alpha included.
                if (sx >= 0 && sy >= 0 && sx < src->width && sy < src->height) img_->pixels[y * img_->width + x] = src->pixels[sy * src->width + sx];
            }
    }
    // Only the file's existence decides the result; the file is not decoded and no pixels change.
    int drawPNG(const std::string& path, const UiRect&) override { return std::filesystem::exists(path) ? 0 : -1; }
    void drawFocusRing(const UiRect& r) override { frameRect(r); }
    void clear() override
    {
        if (img_) std::fill(img_->pixels.begin(), img_->pixels.end(), 0u);
    }

private:
    UiImage* img_;
    uint32_t color_ = 0xff000000u;
    UiPoint pen_;
};

// The label printed before the message in uiRunAlert. The return after the switch serves values
// outside the listed kinds.
const char* kindName(UiAlertRequest::Kind k)
{
    switch (k) {
    case UiAlertRequest::stop: return "alert";
    case UiAlertRequest::prompt: return "prompt";
    case UiAlertRequest::save: return "save dialog";
    case UiAlertRequest::chooseFolder: return "folder dialog";
    case UiAlertRequest::openFile:
    case UiAlertRequest::chooseObjects: return "open dialog";
    }
    return "alert";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void uiInitApplication(int&, char**) { uiSetPostWakeup(wakeLoop); }
bool uiIsHeadless() { return true; }

// One pass of the loop: posted commands, then due timers, then a wait if no timer fired, then both
// again. Returns 0 when a timer fired or a wake was pending, 1 when the wait ran out with nothing
// to do.
int uiProcessEvents(int maxWaitMs)
{
    uiDeliverPostedCommands();
    bool fired = fireDueTimers();
    // A wake that is pending here is left for the next call.
    if (fired) return 0;
    std::unique_lock<std::mutex> lk(loopMutex);
    // The predicate ignores spurious wake-ups. With maxWaitMs at 0 or below the call only polls.
    if (!wakePending && maxWaitMs > 0) loopWake.wait_for(lk, std::chrono::milliseconds(maxWaitMs), [] { return wakePending; });
    bool woke = wakePending;
    wakePending = false;
    // Released before commands and timers run: one that calls uiQuitEventLoop reaches wakeLoop,
    // which locks the same mutex and would deadlock.
    lk.unlock();
    uiDeliverPostedCommands();
    fired = fireDueTimers();
    return (woke || fired) ? 0 : 1;
}

int uiRunEventLoop()
{
    // Set here as well, so that the wake-up works even if uiInitApplication was not called.
    uiSetPostWakeup(wakeLoop);
    loopRunning = true;
    quitRequested = false;  // before the waiting commands, which may hold the quit
    uiDeliverPostedCommands();
    while (!quitRequested) {
        // Sleep until the next timer is due (at most 50 ms) or a command arrives.
        int waitMs = 50;
        auto now = std::chrono::steady_clock::now();
        // The wait is cut to whole milliseconds: a timer due in 12.7 ms gives 12, and an overdue
        // one gives 0 instead of a negative wait.
        for (auto& t : timers)
            waitMs = std::min<int>(waitMs, int(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t.next - now).count())));
        uiProcessEvents(waitMs);
    }
    loopRunning = false;
    return 0;
}

// The flag is set before the wake so that a sleeping loop sees it at once instead of after its
// wait. The pass in progress is still finished.
void uiQuitEventLoop()
{
    quitRequested = true;
    wakeLoop();
}
bool uiEventLoopRunning() { return loopRunning; }
void uiDismissAlertsBeforeLoop() {}  // headless alerts answer themselves

// Checks only that a regular file is there; nothing is read from it.
int uiRegisterResourceFile(const std::string& path) { return std::filesystem::is_regular_file(path) ? 0 : -1; }

// While a folder is open, uiCreateWindow and uiInstallMenuBar accept only names with a "<name>.ui"
// file in it. With no folder open they accept any name. A failed call keeps the earlier folder.
int uiOpenDescription(const std::string& folder)
{
    if (!std::filesystem::is_directory(folder)) return -1;
    descriptionFolder = folder;
    return 0;
}
void uiCloseDescription() { descriptionFolder.clear(); }

UiWindow* uiCreateWindow(const std::string& name)
{
    if (!descriptionFolder.empty() && !std::filesystem::exists(descriptionFolder + "/" + name + ".ui")) return nullptr;
    auto w = std::make_unique<UiWindow>();
    w->name = name;
    w->title = name;
    windows.push_back(std::move(w));
    return windows.back().get();
}

// Frees the window with its controls, so pointers to them are invalid afterwards.
void uiDisposeWindow(UiWindow* w)
{
    if (!w) return;
    if (front == w) front = nullptr;
    // Must come before the erase below, which destroys the controls and with them the only owning
    // pointers to these menus.
    for (auto& [key, control] : w->controls)  // a popup owns its menu
        if (control->popup) uiDisposeMenu(control->popup);
    windows.erase(std::remove_if(windows.begin(), windows.end(), [&](auto& p) { return p.get() == w; }), windows.end());
}

std::string uiWindowName(UiWindow* w) { return w ? w->name : std::string(); }
void uiShowWindow(UiWindow* w)
{
    if (!w) return;
    w->visible = true;
    // Showing does not take the front place from another window; uiSelectWindow does that.
    if (!front) front = w;
}
void uiHideWindow(UiWindow* w)
{
    if (!w) return;
    w->visible = false;
    if (front == w) front = nullptr;
}
bool uiIsWindowVisible(UiWindow* w) { return w && w->visible; }
void uiSelectWindow(UiWindow* w)
{
    if (!w) return;
    w->visible = true;
    front = w;
}
UiWindow* uiFrontWindow() { return front; }
void uiSetWindowTitle(UiWindow* w, const std::string& t)
{
    if (w) w->title = t;
}
UiRect uiWindowBounds(UiWindow* w) { return w ? w->bounds : UiRect{}; }
void uiSetWindowBounds(UiWindow* w, const UiRect& r)
{
    if (w) w->bounds = r;
}
void uiSetWindowOpacity(UiWindow* w, float a)
{
    if (w) w->opacity = a;
}
void uiRedrawWindow(UiWindow*) {}
int uiGrabWindow(UiWindow*, const std::string&) { return -1; }
// Needs no description file, and the picture path is ignored. The window starts hidden, so the
// caller still has to show it.
UiWindow* uiCreateOverlayWindow(const UiRect& bounds, const std::string& pngPath)
{
    auto w = std::make_unique<UiWindow>();
    w->name = "Splash";
    w->bounds = bounds;
    windows.push_back(std::move(w));
    return windows.back().get();
}

// ---------------------------------------------------------------------------------------------
// Controls

std::vector<UiControl*> uiWindowControls(UiWindow* w)
{
    // Lists only the controls that have been looked up so far, ordered by signature and then ID.
    std::vector<UiControl*> out;
    if (!w) return out;
    for (auto& [key, c] : w->controls) out.push_back(c.get());
    return out;
}

// For a non-null window this does not fail: an unknown signature and ID create a control. The
// result therefore cannot tell whether a description really has that control.
UiControl* uiFindControl(UiWindow* w, uint32_t signature, int id)
{
    if (!w) return nullptr;
    // Indexing inserts an empty slot on the first lookup; later lookups find the same control with
    // its state.
    auto& slot = w->controls[{signature, id}];
    if (!slot) {
        slot = std::make_unique<UiControl>();
        slot->signature = signature;
        slot->id = id;
        slot->window = w;
        // A popup's value is the number of the chosen item, counted from 1, so a new popup starts
        // on its first item, although its menu is still empty.
        if (signature == kCtlPopup) {
            slot->popup = uiNewMenu("");
            slot->value = 1;
        }
    }
    return slot.get();
}

uint32_t uiControlSignature(UiControl* c) { return c ? c->signature : 0; }
int uiControlID(UiControl* c) { return c ? c->id : 0; }
UiWindow* uiControlWindow(UiControl* c) { return c ? c->window : nullptr; }
int32_t uiGetControlValue(UiControl* c) { return c ? c->value : 0; }
void uiSetControlValue(UiControl* c, int32_t v)
{
    // The inner max keeps the upper bound from falling below the lower one, for which std::clamp
    // is undefined. With minimum 5 and maximum 0 the value becomes 5. The slider action is not
    // run.
    if (c) c->value = std::clamp(v, c->minimum, std::max(c->minimum, c->maximum));
}
int32_t uiGetControlMinimum(UiControl* c) { return c ? c->minimum : 0; }
int32_t uiGetControlMaximum(UiControl* c) { return c ? c->maximum : 0; }
void uiSetControlRange(UiControl* c, int32_t mn, int32_t mx)
{
    if (!c) return;
    c->minimum = mn;
    c->maximum = mx;
    // The old value is pulled into the new range: 80 becomes 50 when the range changes to 0 to 50.
    c->value = std::clamp(c->value, mn, std::max(mn, mx));
}
std::string uiGetControlText(UiControl* c) { return c ? c->text : std::string(); }
void uiSetControlText(UiControl* c, const std::string& t)
{
    if (c) c->text = t;
}
void uiActivateControl(UiControl* c, bool a)
{
    if (c) c->active = a;
}
bool uiIsControlActive(UiControl* c) { return c && c->active; }
void uiShowControl(UiControl* c, bool s)
{
    if (c) c->visible = s;
}
bool uiIsControlVisible(UiControl* c) { return c && c->visible; }
UiRect uiControlBounds(UiControl* c) { return c ? c->bounds : UiRect{}; }
void uiSetControlBounds(UiControl* c, const UiRect& r)
{
    if (c) c->bounds = r;
}
void uiRedrawControl(UiControl*) {}
void uiSetKeyboardFocus(UiControl* c)
{
    // Each window remembers its own focus; setting it here leaves other windows as they are.
    if (c && c->window) c->window->focus = c;
}
UiControl* uiKeyboardFocus(UiWindow* w) { return w ? w->focus : nullptr; }
void uiSetHelpTag(UiControl*, const std::string&) {}
void uiSetHelpTagsEnabled(bool shown) { helpTags = shown; }
bool uiHelpTagsEnabled() { return helpTags; }
void uiSetLinkStyle(UiControl*, int, UiColor) {}
void uiSetSliderAction(UiControl* c, std::function<void(UiControl*)> action)
{
    if (c) c->sliderAction = std::move(action);
}
void uiSetScrollSteps(UiControl*, int32_t, int32_t) {}
void uiSetDrawHandler(UiControl* c, std::function<void(UiControl*, UiContext&, const UiRect&)> draw)
{
    if (c) c->draw = std::move(draw);
}

// ---------------------------------------------------------------------------------------------
// Images

UiImage* uiNewImage(int width, int height)
{
    auto* img = new UiImage;
    img->width = std::max(0, width);
    img->height = std::max(0, height);
    img->pixels.assign(size_t(img->width) * img->height, 0u);
    return img;
}
void uiDisposeImage(UiImage* img) { delete img; }
int uiImageWidth(UiImage* img) { return img ? img->width : 0; }
int uiImageHeight(UiImage* img) { return img ? img->height : 0; }
void uiDrawIntoImage(UiImage* img, const std::function<void(UiContext&)>& draw)
{
    // The context lives only for this call, so the callback must not keep a reference to it. A
    // null image still runs the callback.
    NullContext ctx(img);
    draw(ctx);
}
uint32_t uiImagePixel(UiImage* img, int x, int y)
{
    // Outside the image the result is 0, the same as for a cleared pixel.
    if (!img || x < 0 || y < 0 || x >= img->width || y >= img->height) return 0;
    return img->pixels[size_t(y) * img->width + x];
}
// Draws opaque vertical lines, one column each, with the bottom row exclusive. A line from top -3
// to bottom 2 sets rows 0 and 1; columns outside the image are skipped.
void uiImageFillVLines(UiImage* img, UiColor c, const UiVLine* lines, int count)
{
    if (!img) return;
    const uint32_t px = 0xff000000u | uint32_t(c.red >> 8) << 16 | uint32_t(c.green >> 8) << 8 | uint32_t(c.blue >> 8);
    for (int i = 0; i < count; ++i) {
        const UiVLine& l = lines[i];
        if (l.h < 0 || l.h >= img->width) continue;
        for (int y = std::max(0, l.top); y < std::min(img->height, l.bottom); ++y) img->pixels[size_t(y) * img->width + l.h] = px;
    }
}
int uiSaveImagePNG(UiImage*, const std::string&) { return -1; }
UiImage* uiGrabWindowRect(UiWindow*, const UiRect&) { return nullptr; }

UiImage* uiFileIcon(const std::string&) { return nullptr; }

UiImage* uiGetColorIcon(int id)
{
    // The icons are made on first use and belong to this map until the process ends, so callers
    // must not pass them to uiDisposeImage.
    static std::map<int, std::unique_ptr<UiImage>> icons;
    if (id != 133 && id != 134) return nullptr;
    auto& i = icons[id];
    if (!i) i.reset(uiNewImage(16, 16));
    return i.get();
}
bool uiHasCursor(int id) { return id == 128 || id == 354 || id == 355; }
void uiSetCursor(int) {}
void uiResetCursor() {}

// ---------------------------------------------------------------------------------------------
// Menus

int uiInstallMenuBar(const std::string& name, UiWindow*)
{
    if (!descriptionFolder.empty() && !std::filesystem::exists(descriptionFolder + "/" + name + ".ui")) return -1;
    // From now on a command found in no menu counts as present and enabled, and commandStates
    // keeps its state.
    menuBarInstalled = true;
    return 0;
}
UiMenu* uiMenuBarMenu(int index) { return index >= 0 && index < int(menuBar.size()) ? menuBar[index] : nullptr; }
int uiMenuBarMenuCount() { return int(menuBar.size()); }
UiMenu* uiNewMenu(const std::string& title)
{
    auto* m = new UiMenu;
    m->title = title;
    allMenus.push_back(m);
    return m;
}
// The menu leaves allMenus before it is deleted, because the command functions follow each pointer
// there. Null is accepted.
void uiDisposeMenu(UiMenu* m)
{
    allMenus.erase(std::remove(allMenus.begin(), allMenus.end(), m), allMenus.end());
    delete m;
}
int uiMenuItemCount(UiMenu* m) { return m ? int(m->items.size()) : 0; }
void uiRemoveMenuItems(UiMenu* m, int from)
{
    // Removes the items from position `from` to the end: with 5 items and from = 3, two remain.
    // Positions outside the menu change nothing.
    if (m && from >= 1 && size_t(from) <= m->items.size()) m->items.resize(size_t(from - 1));
}
// Returns the new item's position counted from 1, or 0 for a null menu.
int uiAppendMenuItem(UiMenu* m, const std::string& text, uint32_t command)
{
    if (!m) return 0;
    UiMenu::Item it;
    it.text = text;
    it.command = command;
    // A leading "(" marks a disabled item and is not part of the text: "(Undo" becomes a disabled
    // "Undo".
    if (!text.empty() && text[0] == '(') {
        it.enabled = false;
        it.text = text.substr(1);
    }
    if (text == "-") it.enabled = false;
    m->items.push_back(it);
    return int(m->items.size());
}
// Maps a position counted from 1 to the item, or null when it is out of range. The pointer holds
// only until items are added to or removed from the menu.
static UiMenu::Item* menuItem(UiMenu* m, int index)
{
    if (!m || index < 1 || index > int(m->items.size())) return nullptr;
    return &m->items[index - 1];
}
void uiSetMenuItemSubmenu(UiMenu* m, int index, UiMenu* sub)
{
    if (auto* it = menuItem(m, index)) it->submenu = sub;
}
std::string uiGetMenuItemText(UiMenu* m, int index)
{
    auto* it = menuItem(m, index);
    return it ? it->text : std::string();
}
void uiSetMenuItemText(UiMenu* m, int index, const std::string& text)
{
    if (auto* it = menuItem(m, index)) it->text = text;
}
uint32_t uiGetMenuItemCommand(UiMenu* m, int index)
{
    auto* it = menuItem(m, index);
    return it ? it->command : 0;
}
void uiEnableMenuItem(UiMenu* m, int index, bool e)
{
    if (auto* it = menuItem(m, index)) it->enabled = e;
}
bool uiIsMenuItemEnabled(UiMenu* m, int index)
{
    auto* it = menuItem(m, index);
    return it && it->enabled;
}
void uiCheckMenuItem(UiMenu* m, int index, bool c)
{
    if (auto* it = menuItem(m, index)) it->checked = c;
}
bool uiIsMenuItemChecked(UiMenu* m, int index)
{
    auto* it = menuItem(m, index);
    return it && it->checked;
}
// Changes each menu item that carries the command, and the separate menu bar state once a bar is
// installed.
void uiEnableCommand(uint32_t command, bool enabled)
{
    for (auto* m : allMenus)
        for (auto& it : m->items)
            if (it.command == command) it.enabled = enabled;
    if (menuBarInstalled) commandStates[command].first = enabled;
}
// A state recorded for the menu bar comes first, then the first menu item with the command. A
// command found in neither place is enabled exactly when a menu bar is installed.
bool uiIsCommandEnabled(uint32_t command)
{
    auto it = commandStates.find(command);
    if (it != commandStates.end()) return it->second.first;
    for (auto* m : allMenus)
        for (auto& i : m->items)
            if (i.command == command) return i.enabled;
    return menuBarInstalled;
}
// Marks the first item that carries the command, the same one uiIsCommandChecked reads. Menu bar
// state is used only when no menu has the command; without a bar that gives -1.
int uiCheckCommand(uint32_t command, bool checked)
{
    for (auto* m : allMenus)
        for (auto& it : m->items)
            if (it.command == command) {
                it.checked = checked;
                return 0;
            }
    if (!menuBarInstalled) return -1;
    // An existing entry keeps its enabled flag. A new one starts enabled, whereas plain indexing
    // would create it disabled.
    commandStates.try_emplace(command, true, false).first->second.second = checked;
    return 0;
}
bool uiIsCommandChecked(uint32_t command)
{
    for (auto* m : allMenus)
        for (auto& it : m->items)
            if (it.command == command) return it.checked;
    auto it = commandStates.find(command);
    return it != commandStates.end() && it->second.second;
}
bool uiHasCommand(uint32_t command)
{
    for (auto* m : allMenus)
        for (auto& it : m->items)
            if (it.command == command) return true;
    return menuBarInstalled;
}
UiMenu* uiGetPopupMenu(UiControl* p) { return p ? p->popup : nullptr; }
// The control takes ownership of the new menu.
void uiSetPopupMenu(UiControl* p, UiMenu* m)
{
    if (!p) return;
    // Setting the same menu again must not dispose of it, or the control would keep a pointer to
    // freed memory.
    if (p->popup && p->popup != m) uiDisposeMenu(p->popup);
    p->popup = m;
}

// ---------------------------------------------------------------------------------------------
// Events

void uiSetWindowHandler(UiWindow* w, UiEventHandler h)
{
    if (w) w->handler = std::move(h);
}
void uiAddWindowFilter(UiWindow* w, UiEventHandler h)
{
    if (w) w->filters.push_back(std::move(h));
}

// An event without a window goes to the window of its control. Filters come first, and one that
// returns 0 ends the delivery; otherwise the handler's result is returned. -1 means that there was
// no window or no handler.
int uiDeliverWindowEvent(const UiEvent& e)
{
    UiWindow* w = e.window;
    if (!w && e.control) w = e.control->window;
    if (!w) return -1;
    for (auto& f : w->filters)
        if (f(e) == 0) return 0;
    return w->handler ? w->handler(e) : -1;
}

// Timers repeat until removed and fire only from uiProcessEvents, on the thread that calls it. A
// first delay of 0 fires at the next pass.
int uiInstallTimer(double firstSeconds, double intervalSeconds, std::function<void()> fire)
{
    Timer t;
    t.id = nextTimerID++;
    // The least interval is 1 ms. With 0 the timer would be due again at once and the loop would
    // not sleep.
    t.interval = std::max(0.001, intervalSeconds);
    t.next = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>(firstSeconds));
    t.fire = std::move(fire);
    timers.push_back(std::move(t));
    return timers.back().id;
}
// May be called from a timer callback, the timer's own included, because fireDueTimers looks each
// ID up again and runs a copy. Unknown IDs are ignored.
void uiRemoveTimer(int id)
{
    timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.id == id; }), timers.end());
}

uint32_t uiModifierKeys() { return uiNotedModifiers(); }
bool uiMouseButtonDown()
{
    bool down = false;
    uiTestMouseButtonDown(&down);
    return down;
}
UiPoint uiMousePosition(UiWindow* w)
{
    UiPoint p;
    uiTestMousePosition(w, &p);
    return p;
}

bool uiIsFrontProcess() { return true; }

int uiKeyLayoutCharacter(int keyCode, char32_t* character)
{
    // Without a window system there are no key events of a layout: the US layout of the key
    // positions the virtual key codes name.
    static const char32_t us[0x34] = {
        U'a', U's', U'd', U'f', U'h', U'g', U'z', U'x', U'c', U'v', 0, U'b', U'q', U'w', U'e', U'r',
        U'y', U't', U'1', U'2', U'3', U'4', U'6', U'5', U'=', U'9', U'7', U'-', U'8', U'0', U']', U'o',
        U'u', U'[', U'i', U'p', U'\r', U'l', U'j', U'\'', U'k', U';', U'\\', U',', U'/', U'n', U'm', U'.',
        U'\t', U' ', U'`', U'\b',
    };
    *character = keyCode >= 0 && keyCode < 0x34 ? us[keyCode] : keyCode == 0x35 ? U'\x1b' : keyCode == 0x75 ? U'\x7f' : 0;
    // Unknown keys also return 0, with the character set to 0, so callers must look at the
    // character. Code 12 gives 'q', and code 0x34 gives 0.
    return 0;
}
void uiMakeFrontProcess() {}
int uiOpenURL(const std::string& url)
{
    std::fprintf(stderr, "open: %s\n", url.c_str());
    return 0;
}
void uiBeep() {}

// ---------------------------------------------------------------------------------------------
// Alerts

UiAlertAnswer uiRunAlert(const UiAlertRequest& r, bool* ok)
{
    if (ok) *ok = true;
    // Recorded and printed before the answer is decided, so both happen for test responder answers
    // as well.
    uiRecordAlert(r);
    std::fprintf(stderr, "%s: %s%s%s\n", kindName(r.kind), r.message.c_str(), r.detail.empty() ? "" : " -- ", r.detail.c_str());
    // An installed responder decides for each kind of request; the defaults below apply only
    // without one.
    if (uiHasTestResponder()) return uiAskTestResponder(r);
    UiAlertAnswer a;
    switch (r.kind) {
    case UiAlertRequest::stop: a.button = 1; break;
    case UiAlertRequest::prompt: a.button = r.defaultButton; break;
    case UiAlertRequest::save:
    case UiAlertRequest::chooseFolder:
    case UiAlertRequest::openFile:
    case UiAlertRequest::chooseObjects: a.button = 0; break;  // no one to choose: cancelled
    }
    return a;
}

// ---------------------------------------------------------------------------------------------
// Lists: the rows and column order are kept; nothing is shown.

void uiListSetColumns(UiControl* l, const std::vector<UiListColumn>& cols)
{
    if (l) l->columns = cols;
}
void uiListSetCallbacks(UiControl* l, UiListCallbacks cb)
{
    if (l) l->callbacks = std::move(cb);
}
// Replaces the rows and empties the selection without calling selectionChanged.
void uiListSetItems(UiControl* l, const std::vector<UiItem>& items)
{
    if (!l) return;
    l->items = items;
    l->selection.clear();
}
void uiListAddItems(UiControl* l, const std::vector<UiItem>& items, UiItem parent)
{
    // Only top-level rows are kept; items added under a parent are ignored.
    if (l && parent == 0) l->items.insert(l->items.end(), items.begin(), items.end());
}
// Takes the items out of the selection too, so that it does not name removed rows.
// selectionChanged is not called.
void uiListRemoveItems(UiControl* l, const std::vector<UiItem>& items)
{
    if (!l) return;
    std::unordered_set<UiItem> set(items.begin(), items.end());
    auto gone = [&](UiItem i) { return set.count(i) != 0; };
    l->items.erase(std::remove_if(l->items.begin(), l->items.end(), gone), l->items.end());
    l->selection.erase(std::remove_if(l->selection.begin(), l->selection.end(), gone), l->selection.end());
}
void uiListUpdateItems(UiControl*, const std::vector<UiItem>&) {}
// Gives the rows in display order. The sort callback, which receives the whole list, is preferred
// to the comparison callback; with neither, the rows keep their stored order.
std::vector<UiItem> uiListItems(UiControl* l)
{
    if (!l) return {};
    auto v = l->items;
    uint32_t p = l->sortColumn;
    if (!p) return v;
    // Descending order swaps the arguments of the comparison instead of reversing the result, so
    // equal rows keep their stored order. Rows A=2, B=1, C=2 give B, A, C ascending and A, C, B
    // descending.
    if (l->callbacks.sort)
        l->callbacks.sort(v, p, l->ascending);
    else if (l->callbacks.less && l->ascending)
        std::stable_sort(v.begin(), v.end(), [&](UiItem a, UiItem b) { return l->callbacks.less(a, b, p); });
    else if (l->callbacks.less)
        std::stable_sort(v.begin(), v.end(), [&](UiItem a, UiItem b) { return l->callbacks.less(b, a, p); });
    return v;
}
std::vector<UiItem> uiListSelection(UiControl* l) { return l ? l->selection : std::vector<UiItem>{}; }
void uiListSetSelection(UiControl* l, const std::vector<UiItem>& items)
{
    if (!l) return;
    l->selection = items;
    // Runs on each call, even when the selection is the same as before, so a callback that sets
    // the selection re-enters this function.
    if (l->callbacks.selectionChanged) l->callbacks.selectionChanged();
}
void uiListRevealItem(UiControl*, UiItem) {}
int uiListColumnCount(UiControl* l) { return l ? int(l->columns.size()) : 0; }
uint32_t uiListColumnAt(UiControl* l, int pos)
{
    if (!l || pos < 0 || pos >= int(l->columns.size())) return 0;
    return l->columns[pos].property;
}
// The position is the column's final place: moving A to 2 in A, B, C, D gives B, C, A, D. Returns
// -1, with the order unchanged, for an unknown property or a position out of range.
int uiListMoveColumn(UiControl* l, uint32_t property, int position)
{
    if (!l) return -1;
    auto it = std::find_if(l->columns.begin(), l->columns.end(), [&](auto& c) { return c.property == property; });
    if (it == l->columns.end() || position < 0 || position >= int(l->columns.size())) return -1;
    // Copied before the erase, which invalidates the iterator. After the erase the highest allowed
    // position is the end of the vector, where insert is still valid.
    UiListColumn c = *it;
    l->columns.erase(it);
    l->columns.insert(l->columns.begin() + position, c);
    return 0;
}
void uiListSetSortColumn(UiControl* l, uint32_t property, bool ascending)
{
    if (!l) return;
    l->sortColumn = property;
    l->ascending = ascending;
}
uint32_t uiListSortColumn(UiControl* l) { return l ? l->sortColumn : 0; }
bool uiListSortAscending(UiControl* l) { return !l || l->ascending; }
std::vector<UiItem> uiListVisibleItems(UiControl*) { return {}; }
// Only records the cell. Item 0 ends the edit and clears the property.
void uiListEditCell(UiControl* l, UiItem item, uint32_t property)
{
    if (!l) return;
    l->editingItem = item;
    l->editingProperty = item ? property : 0;
}
// When no edit is recorded, it returns 0 and leaves *property untouched.
UiItem uiListEditingItem(UiControl* l, uint32_t* property)
{
    if (!l || !l->editingItem) return 0;
    if (property) *property = l->editingProperty;
    return l->editingItem;
}
void uiListSetFontSize(UiControl*, int) {}
UiRect uiListContentRect(UiControl* l) { return l ? l->bounds : UiRect{}; }
UiItem uiListItemAt(UiControl*, UiPoint) { return 0; }
void uiListSetContainerOpen(UiControl*, UiItem, bool) {}
int uiGrabAlertPicture(const UiAlertRequest&, const std::string&) { return -1; }
UiWindow* uiCreateImageWindow(UiImage*, const UiRect&, float) { return nullptr; }
