#pragma once
// Control, menu, dialog and drawing helpers shared by the panes and windows.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_location.h"
#include "platform/ui/ui.h"

// Text of a static text ('sttx'), edit text ('edtx') or any control by signature and ID. The
// text lives in one buffer shared by every call and replaced by the next. A missing control is
// fatal (getCtlFromID).
const char* getTextCtlText(int id);  // 'sttx', else 'edtx'
const char* getTextCtlText(uint32_t signature, int id);
// Sets the text of a static or edit text (null: empty) and redraws it, only when it differs.
void setTextCtlText(int id, const char* text);
void setTextCtlText(uint32_t signature, int id, const char* text);
void setProgressValue(int id, int32_t value);

void activateCtl(uint32_t signature, int id, bool active);
void showCtl(uint32_t signature, int id, bool shown);
void enableMenuItem(UiMenu* menu, int index, bool enabled);
void enableCommand(uint32_t command, bool enabled);
// Check mark of the first item carrying the command. Returns 0 or -1 (no such item).
int checkCommandItem(uint32_t command, bool checked);
int appendMenuItem(UiMenu* menu, const char* text, uint32_t command = 0);
// Appends an item showing text as it stands (a name beginning with "(" or made of "-" is
// neither a disabled item nor a separator). Returns its index.
int appendMenuItemText(UiMenu* menu, const std::string& text, uint32_t command = 0);
// Places a window's frame centred over another window's (the main window), kept on screen.
void centreWindowOver(UiWindow* w, UiWindow* over);

// Gives the popup button ('pmnu' id) a new menu (the old one is disposed of), its maximum the
// menu's item count, its value when value is not 0; redraws when asked.
void installPopupMenu(int id, UiMenu* menu, int32_t value, bool redraw);
// Clears the check marks of every item of a popup's menu.
void uncheckPopupItems(int id);

// Scroll-bar stepping for a hit in `part`: arrows move by -line / +line, page areas by -page /
// +page, the thumb keeps the user's value. Returns the new value, clamped to the range.
int32_t scrollBarStep(UiControl* bar, int part, int32_t line, int32_t page);

// List geometry: content rectangle (no header, no scroll bars), the row under a window point
// (0: none), and scrolling a row into view with it selected.
UiRect listContentRect(UiControl* list);
UiItem listRowAt(UiControl* list, UiPoint windowPoint);
void revealListRow(UiControl* list, UiItem item);

// Link controls ('link'): underlined, size 11, blue "0000,0000,ffff"; a click opens the text.
void drawLinkControl(int id);
void goToLinkURL(UiControl* link);

// File dialogs. basicSaveNav: 0 with the chosen location, -1 when cancelled or failed (a
// default location that is not a folder is replaced by its folder). basicChooseDirNav: 0 with
// the chosen folder (a folder location), -1 otherwise.
int basicSaveNav(FileSpec* result, const char* defaultName, const FileSpec* defaultLocation, uint32_t fileType,
                 uint32_t creator);
int basicChooseDirNav(FileSpec* result, const FileSpec* defaultLocation);

// 1 when Brevolta is the front application.
int isFrontProcess();

// Draws the PNG file at the location scaled into rect. Returns 0 or -1.
int drawPNGInRect(const FileSpec& location, const UiRect& rect, UiContext& ctx);
// One horizontal line per row, from `from` at the top to `to` at the bottom (each component
// from + (to - from) * (y - top) / (bottom - top), in floating point, truncated).
void gradientFill(UiContext& ctx, const UiRect& rect, UiColor from, UiColor to);
UiColor gradientColor(UiColor from, UiColor to, int y, int top, int bottom);

// The drag image: the window rectangle's picture follows the mouse translucently (blend
// "7777,7777,7777") while the button is down, optionally locked to horizontal or vertical
// movement. After each move `moved` gets the mouse position (screen coordinates); a non-zero
// result ends the drag. Returns the last mouse position.
enum DragLock { kDragFree = 0, kDragHorizontal = 1, kDragVertical = 2 };
UiPoint dragImage(UiWindow* window, const UiRect& rect, DragLock lock, const std::function<int(UiPoint)>& moved);
