// Control, menu, dialog and drawing helpers.

#include "app/ui_helpers.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "app/fatal.h"
#include "app/utils.h"
#include "platform/files.h"

namespace {
// Both getTextCtlText overloads hand out a pointer into this one string, so a result holds only
// until the next call of either. A caller that needs two texts at once has to copy the first.
// setTextCtlText reads control text without going through it.
std::string sharedText;  // the buffer getTextCtlText hands out
}

const char* getTextCtlText(uint32_t signature, int id)
{
    sharedText = uiGetControlText(getCtlFromID(signature, id));
    return sharedText.c_str();
}

// Static texts are searched first. Only when none has this ID does it go through getCtlFromID,
// which treats a missing edit text as fatal, so uiFindControl's null result is an ordinary outcome
// here.
const char* getTextCtlText(int id)
{
    UiWindow* w = uiWindowForID(id);
    UiControl* c = uiFindControl(w, kCtlStaticText, id);
    if (!c) c = getCtlFromID(kCtlEditText, id);
    sharedText = uiGetControlText(c);
    return sharedText.c_str();
}

void setTextCtlText(uint32_t signature, int id, const char* text)
{
    UiControl* c = getCtlFromID(signature, id);
    std::string t = text ? text : "";
    // Setting the text already shown ends here, so callers may repeat the same value often without
    // causing a redraw.
    if (uiGetControlText(c) == t) return;
    uiSetControlText(c, t);
    uiRedrawControl(c);
}

void setTextCtlText(int id, const char* text)
{
    // This only decides which signature applies. The other overload looks the control up again and
    // fails there if neither kind exists.
    UiControl* c = uiFindControl(uiWindowForID(id), kCtlStaticText, id);
    setTextCtlText(c ? kCtlStaticText : kCtlEditText, id, text);
}

void setProgressValue(int id, int32_t value) { uiSetControlValue(getCtlFromID(kCtlProgress, id), value); }

void activateCtl(uint32_t signature, int id, bool active) { uiActivateControl(getCtlFromID(signature, id), active); }
void showCtl(uint32_t signature, int id, bool shown) { uiShowControl(getCtlFromID(signature, id), shown); }
void enableMenuItem(UiMenu* menu, int index, bool enabled) { uiEnableMenuItem(menu, index, enabled); }
void enableCommand(uint32_t command, bool enabled) { uiEnableCommand(command, enabled); }
int checkCommandItem(uint32_t command, bool checked) { return uiCheckCommand(command, checked); }
int appendMenuItem(UiMenu* menu, const char* text, uint32_t command) { return uiAppendMenuItem(menu, text ? text : "", command); }

int appendMenuItemText(UiMenu* menu, const std::string& text, uint32_t command)
{
    // The item is created with a harmless placeholder and renamed afterwards, because text given
    // while appending can be read as menu markup, such as a leading "(" for a disabled item.
    int n = uiAppendMenuItem(menu, "item", command);
    uiSetMenuItemText(menu, n, text);
    return n;
}

void centreWindowOver(UiWindow* w, UiWindow* over)
{
    if (!w || !over) return;
    UiRect o = uiWindowBounds(over), r = uiWindowBounds(w);
    int width = r.width(), height = r.height();
    // Half the difference in size goes on each side: a window 400 wide over one at left 100 and
    // 800 wide gets left 100 + (800 - 400) / 2 = 300. If the window is the larger one, the
    // difference is negative and it sticks out evenly.
    int left = o.left + (o.width() - width) / 2, top = o.top + (o.height() - height) / 2;
    // Only left and top are held at 0 or above, and the size is kept. A computed left of -100
    // becomes 0 and the right edge becomes the width.
    uiSetWindowBounds(w, UiRect{std::max(0, left), std::max(0, top), std::max(0, left) + width, std::max(0, top) + height});
}

void installPopupMenu(int id, UiMenu* menu, int32_t value, bool redraw)
{
    UiControl* popup = getCtlFromID(kCtlPopup, id);
    uiSetPopupMenu(popup, menu);  // the old menu is disposed of
    // The value is set after the menu, since the popup's maximum comes from the new menu's item
    // count. A value of 0 means that no value is set here.
    if (value != 0) uiSetControlValue(popup, value);
    if (redraw) uiRedrawControl(popup);
}

void uncheckPopupItems(int id)
{
    UiMenu* m = uiGetPopupMenu(getCtlFromID(kCtlPopup, id));
    // Menu items count from 1, so the last index is the item count itself.
    for (int i = 1; i <= uiMenuItemCount(m); ++i) uiCheckMenuItem(m, i, false);
}

int32_t scrollBarStep(UiControl* bar, int part, int32_t line, int32_t page)
{
    int32_t v = uiGetControlValue(bar);
    switch (part) {
    case kPartUpArrow: v -= line; break;
    case kPartDownArrow: v += line; break;
    case kPartPageUp: v -= page; break;
    case kPartPageDown: v += page; break;
    default: return v;  // the thumb: the user's value
    }
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow; such a bar stays at its minimum. With a maximum of 100, a page of 10 from 95
    // gives 105 and is cut to 100.
    v = std::clamp(v, uiGetControlMinimum(bar), std::max(uiGetControlMinimum(bar), uiGetControlMaximum(bar)));
    uiSetControlValue(bar, v);
    return v;
}

UiRect listContentRect(UiControl* list) { return uiListContentRect(list); }
UiItem listRowAt(UiControl* list, UiPoint p) { return uiListItemAt(list, p); }
void revealListRow(UiControl* list, UiItem item)
{
    // The selection is replaced by this single row, so rows selected before are dropped.
    uiListSetSelection(list, {item});
    uiListRevealItem(list, item);
}

void drawLinkControl(int id)
{
    UiControl* link = getCtlFromID(kCtlLink, id);
    UiColor blue;
    strToRGBColor("0000,0000,ffff", &blue);
    uiSetLinkStyle(link, 11, blue);
}

void goToLinkURL(UiControl* link)
{
    if (!link) reportFatalError(-1, "goToLinkURL", "mainey", 1634);
    std::string text = uiGetControlText(link);
    openURL(text.c_str());
}

int basicSaveNav(FileSpec* result, const char* defaultName, const FileSpec* defaultLocation, uint32_t fileType, uint32_t creator)
{
    UiAlertRequest r;
    r.kind = UiAlertRequest::save;
    r.message = "Save";
    r.defaultName = defaultName ? defaultName : "";
    if (defaultLocation) {
        std::string p;
        // A location without a path leaves the default folder unset, and the dialog still opens.
        if (specToPath(*defaultLocation, p) == 0) {
            // A location that is not a folder stands for its folder.
            std::error_code ec;
            // The error_code form does not throw. A path that does not exist also counts as "not a
            // folder", so "/a/b.txt" opens the dialog in "/a" whether or not the file is there.
            if (!std::filesystem::is_directory(p, ec)) p = std::filesystem::path(p).parent_path().string();
            r.defaultFolder = p;
        }
    }
    UiAlertAnswer a = uiRunAlert(r);
    if (a.button == 0 || a.path.empty()) return -1;
    if (specFromPath(a.path, *result) != 0) return -1;
    (void)fileType;  // the caller creates the file with its type and creator
    (void)creator;
    return 0;
}

int basicChooseDirNav(FileSpec* result, const FileSpec* defaultLocation)
{
    UiAlertRequest r;
    r.kind = UiAlertRequest::chooseFolder;
    r.message = "Choose a folder";
    if (defaultLocation) {
        std::string p;
        // Unlike basicSaveNav, the path is handed over as it is, without replacing a file by its
        // folder.
        if (specToPath(*defaultLocation, p) == 0) r.defaultFolder = p;
    }
    UiAlertAnswer a = uiRunAlert(r);
    if (a.button == 0 || a.path.empty()) return -1;
    return folderSpecFromPath(a.path, *result) == 0 ? 0 : -1;
}

int isFrontProcess() { return uiIsFrontProcess() ? 1 : 0; }

int drawPNGInRect(const FileSpec& location, const UiRect& rect, UiContext& ctx)
{
    std::string p;
    if (specToPath(location, p) != 0) return -1;
    return ctx.drawPNG(p, rect);
}

UiColor gradientColor(UiColor from, UiColor to, int y, int top, int bottom)
{
    // A range without height would divide by zero below, so it takes the starting colour.
    if (bottom == top) return from;
    double f = double(y - top) / double(bottom - top);
    // The difference is taken in double because it is negative when a component falls. From 65535
    // to 0, one row down out of four gives 65535 - 65535 * 0.25 = 49151.25, stored as 49151.
    auto mix = [f](uint16_t a, uint16_t b) { return uint16_t(a + (double(b) - double(a)) * f); };
    return UiColor{mix(from.red, to.red), mix(from.green, to.green), mix(from.blue, to.blue)};
}

void gradientFill(UiContext& ctx, const UiRect& rect, UiColor from, UiColor to)
{
    // The last row is bottom - 1, where the fraction is still below 1, so `to` is approached but
    // not quite reached. An empty rectangle draws nothing.
    for (int y = rect.top; y < rect.bottom; ++y) {
        ctx.setForeColor(gradientColor(from, to, y, rect.top, rect.bottom));
        ctx.moveTo(rect.left, y);
        ctx.lineTo(rect.right - 1, y);
    }
}

UiPoint dragImage(UiWindow* window, const UiRect& rect, DragLock lock, const std::function<int(UiPoint)>& moved)
{
    // The start point is the reference for the whole drag: locked axes and the picture's position
    // are both measured from it.
    UiPoint start = uiMousePosition(nullptr), last = start;
    UiImage* img = uiGrabWindowRect(window, rect);
    UiRect wb = uiWindowBounds(window);
    // The rectangle is relative to the window, while the picture floats on the screen, so the
    // window's origin is added.
    UiRect at{wb.left + rect.left, wb.top + rect.top, wb.left + rect.right, wb.top + rect.bottom};
    // Blend colour "7777,7777,7777": about 47 % of the picture over what lies below.
    UiWindow* ghost = img ? uiCreateImageWindow(img, at, float(0x7777) / 0xffff) : nullptr;
    while (uiMouseButtonDown()) {
        UiPoint p = uiMousePosition(nullptr);
        // The locked coordinate is pinned before the comparison with the last point, so moving
        // only along the locked axis neither shifts the picture nor calls `moved`.
        if (lock == kDragHorizontal) p.v = start.v;
        if (lock == kDragVertical) p.h = start.h;
        if (p.h != last.h || p.v != last.v) {
            last = p;
            // The offset is taken from the start rather than added up step by step, so no error
            // can build up. Without a picture the drag goes on and `moved` is still called.
            if (ghost)
                uiSetWindowBounds(ghost, UiRect{at.left + p.h - start.h, at.top + p.v - start.v, at.right + p.h - start.h,
                                                at.bottom + p.v - start.v});
            // `last` is already updated, so the position that made the callback stop is the one
            // returned.
            if (moved && moved(p) != 0) break;
        }
        // Events are processed inside the loop, so other handlers may run before the drag returns.
        uiProcessEvents(10);
    }
    // The floating window goes first, because it was made from the image released next.
    if (ghost) uiDisposeWindow(ghost);
    uiDisposeImage(img);
    return last;
}
