#pragma once
// Brevolta's interface services, free of any toolkit. Windows come from the interface
// description (a folder of .ui files), controls are found by signature and ID, menu items and
// commands carry four-character codes, and events reach the handlers installed here.
//
// Two backends implement this header, each its own library: platform/ui/qt (Qt6 Widgets, the
// program and the interface tests) and platform/ui/headless (no windows: alerts and prompts go
// to standard error and take their default or the test responder's answer; brevolta-tool, the
// fuzzers and the core tests). The shared, backend-independent parts (four-character codes,
// the key-state set, the window ID ranges, the test responder, postCommand's queue) live in
// platform/ui/*.cpp.
//
// Threads: everything here is for the main thread (and the cooperative threads that share it),
// except postCommand, uiKeyIsDown/uiSetKeyDown and uiModifierKeys, which any thread may call.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Four-character codes ('tabs', 'quit'): the first character is the most significant byte.

constexpr uint32_t fourCC(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}
std::string fourCCText(uint32_t code);            // "tabs"; bytes outside 32..126 become '?'
uint32_t fourCCFromText(const std::string& text);  // first four bytes, padded with spaces

// ---------------------------------------------------------------------------------------------
// Geometry and colour

struct UiPoint {
    int h = 0, v = 0;
};
struct UiRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool contains(UiPoint p) const { return p.h >= left && p.h < right && p.v >= top && p.v < bottom; }
};
struct UiColor {  // 16-bit components, as in colour text "%hx,%hx,%hx"
    uint16_t red = 0, green = 0, blue = 0;
};

// ---------------------------------------------------------------------------------------------
// Opaque objects

struct UiWindow;
struct UiControl;
struct UiMenu;
struct UiImage;

// ---------------------------------------------------------------------------------------------
// Start-up and the event loop

// Creates the application object (Qt backend); headless: nothing. Call once, before anything else.
void uiInitApplication(int& argc, char** argv);
bool uiIsHeadless();

// Runs the main event loop until uiQuitEventLoop. Returns 0.
int uiRunEventLoop();
void uiQuitEventLoop();
bool uiEventLoopRunning();
// Any thread: a quit was asked for before the main event loop runs. The alert that is open and
// every alert shown until the loop runs are answered at once (button 0, nothing chosen), so
// that start-up reaches the loop, where the quit is handled.
void uiDismissAlertsBeforeLoop();

// Handles the events that are waiting, waiting up to maxWaitMs for the first one (0: do not
// wait). Returns 0, or 1 when the wait timed out with nothing to handle.
int uiProcessEvents(int maxWaitMs);

// Registers a resource file (the rcc binary "brevolta-DF.rsrc") holding cursors and colour
// icons. Returns 0, or -1 when the file is missing or not a resource file.
int uiRegisterResourceFile(const std::string& path);

// Opens the interface description: a folder holding one "<name>.ui" per window and the menu
// bar "MainMenu.ui". Returns 0 or -1 (folder missing).
int uiOpenDescription(const std::string& folder);
void uiCloseDescription();

// ---------------------------------------------------------------------------------------------
// Windows

// Makes the named window of the interface description, hidden. nullptr when it cannot be made.
UiWindow* uiCreateWindow(const std::string& name);
void uiDisposeWindow(UiWindow* w);
std::string uiWindowName(UiWindow* w);
void uiShowWindow(UiWindow* w);
void uiHideWindow(UiWindow* w);
bool uiIsWindowVisible(UiWindow* w);
void uiSelectWindow(UiWindow* w);  // bring to the front and activate
UiWindow* uiFrontWindow();         // the active window, or nullptr
void uiSetWindowTitle(UiWindow* w, const std::string& title);
UiRect uiWindowBounds(UiWindow* w);  // content area in screen coordinates
void uiSetWindowBounds(UiWindow* w, const UiRect& r);
void uiSetWindowOpacity(UiWindow* w, float alpha);  // 0 transparent ... 1 opaque
void uiRedrawWindow(UiWindow* w);
// Saves a picture of the window (as drawn now) as PNG. Returns 0 or -1. Headless: -1.
int uiGrabWindow(UiWindow* w, const std::string& pngPath);

// Splash overlay: a borderless, shadowless window that never becomes active, showing the PNG
// file scaled into bounds. nullptr on failure.
UiWindow* uiCreateOverlayWindow(const UiRect& bounds, const std::string& pngPath);

// A floating, translucent picture that never becomes active (the drag image); moved with
// uiSetWindowBounds. nullptr headless.
UiWindow* uiCreateImageWindow(UiImage* img, const UiRect& bounds, float alpha);

// Control ID ranges: getCtlFromID looks for a control in the window registered for its ID.
void uiRegisterWindowForIDs(int firstID, int lastID, UiWindow* w);
UiWindow* uiWindowForID(int id);

// ---------------------------------------------------------------------------------------------
// Controls: found by signature ('sldr') and ID; named sig_ID in the .ui files.

constexpr uint32_t kCtlTabs = fourCC("tabs");
constexpr uint32_t kCtlDataBrowser = fourCC("dbrw");
constexpr uint32_t kCtlPopup = fourCC("pmnu");
constexpr uint32_t kCtlBevel = fourCC("bevl");
constexpr uint32_t kCtlButton = fourCC("butn");
constexpr uint32_t kCtlCheckBox = fourCC("ckbx");
constexpr uint32_t kCtlSlider = fourCC("sldr");
constexpr uint32_t kCtlStaticText = fourCC("sttx");
constexpr uint32_t kCtlEditText = fourCC("edtx");
constexpr uint32_t kCtlProgress = fourCC("prog");
constexpr uint32_t kCtlScrollBar = fourCC("scrl");
constexpr uint32_t kCtlUserPane = fourCC("user");
constexpr uint32_t kCtlLink = fourCC("link");

UiControl* uiFindControl(UiWindow* w, uint32_t signature, int id);  // nullptr when missing
// Every control of the window named by signature and ID (Qt: all of its description's; headless:
// those looked up so far), in no particular order.
std::vector<UiControl*> uiWindowControls(UiWindow* w);
// The control with this signature and ID in the window that owns the ID's range; a missing
// control is a fatal error (getCtlFromID, line 1767).
UiControl* getCtlFromID(uint32_t signature, int id);
uint32_t uiControlSignature(UiControl* c);
int uiControlID(UiControl* c);
UiWindow* uiControlWindow(UiControl* c);

int32_t uiGetControlValue(UiControl* c);
void uiSetControlValue(UiControl* c, int32_t v);
int32_t uiGetControlMinimum(UiControl* c);
int32_t uiGetControlMaximum(UiControl* c);
void uiSetControlRange(UiControl* c, int32_t minimum, int32_t maximum);
std::string uiGetControlText(UiControl* c);
void uiSetControlText(UiControl* c, const std::string& text);
void uiActivateControl(UiControl* c, bool active);  // enabled / greyed out
bool uiIsControlActive(UiControl* c);
void uiShowControl(UiControl* c, bool shown);
bool uiIsControlVisible(UiControl* c);
UiRect uiControlBounds(UiControl* c);  // in window coordinates
void uiSetControlBounds(UiControl* c, const UiRect& r);
void uiRedrawControl(UiControl* c);
void uiSetKeyboardFocus(UiControl* c);  // nullptr clears the window's focus
// The control of the window that has the keyboard focus (inside it, for a list's cell editor);
// nullptr when none.
UiControl* uiKeyboardFocus(UiWindow* w);
void uiSetHelpTag(UiControl* c, const std::string& text);
void uiSetHelpTagsEnabled(bool shown);  // help tags are shown or not, application-wide
bool uiHelpTagsEnabled();
// Link controls: underlined text of the given point size and colour.
void uiSetLinkStyle(UiControl* c, int pointSize, UiColor color);
// Sliders: live tracking calls the action while the thumb moves (value already updated).
void uiSetSliderAction(UiControl* c, std::function<void(UiControl*)> action);
// Scroll bars: line and page steps.
void uiSetScrollSteps(UiControl* c, int32_t line, int32_t page);

// ---------------------------------------------------------------------------------------------
// Drawing. A context draws into a window's user pane or an off-screen image.


class UiContext {
public:
    virtual ~UiContext() = default;
    virtual void setForeColor(UiColor c) = 0;
    virtual void setAlpha(float a) = 0;  // 0 ... 1 for the following operations
    virtual void fillRect(const UiRect& r) = 0;
    virtual void frameRect(const UiRect& r) = 0;
    virtual void moveTo(int h, int v) = 0;
    virtual void lineTo(int h, int v) = 0;
    virtual void drawText(int h, int baselineV, const std::string& text, int pointSize, bool bold) = 0;
    virtual int textWidth(const std::string& text, int pointSize, bool bold) = 0;
    // Copies part of an image; blend (if given) weighs the source by blend/0xffff per component.
    virtual void drawImage(UiImage* img, const UiRect& src, const UiRect& dst, const UiColor* blend) = 0;
    // Draws a PNG file scaled into r. Returns 0 or -1 (missing or unreadable file).
    virtual int drawPNG(const std::string& path, const UiRect& r) = 0;
    virtual void drawFocusRing(const UiRect& r) = 0;
    virtual void clear() = 0;  // to transparent
};

// User panes ('user'): the handler draws the control's whole area (bounds from 0,0).
void uiSetDrawHandler(UiControl* c, std::function<void(UiControl*, UiContext&, const UiRect&)> draw);

// Off-screen images (ARGB, 32 bits a pixel).
UiImage* uiNewImage(int width, int height);
void uiDisposeImage(UiImage* img);
int uiImageWidth(UiImage* img);
int uiImageHeight(UiImage* img);
// Draws into the image. The context lives until the callback returns.
void uiDrawIntoImage(UiImage* img, const std::function<void(UiContext&)>& draw);
uint32_t uiImagePixel(UiImage* img, int x, int y);  // 0xAARRGGBB
// Vertical lines one pixel wide, written straight into the image in an opaque colour (not while
// a drawing into it is going on): column h, rows top ... bottom - 1. For many lines at once
// (a line per pixel column of a waveform), where a painter call per line costs more than the
// pixels it sets.
struct UiVLine {
    int h = 0, top = 0, bottom = 0;
};
void uiImageFillVLines(UiImage* img, UiColor color, const UiVLine* lines, int count);
int uiSaveImagePNG(UiImage* img, const std::string& path);
// Copies a window area (window coordinates) into a new image; nullptr headless.
UiImage* uiGrabWindowRect(UiWindow* w, const UiRect& r);

// The desktop's icon for a file or folder (by its kind), owned by the layer; nullptr headless.
UiImage* uiFileIcon(const std::string& path);

// Colour icons and cursors from the registered resource file.
UiImage* uiGetColorIcon(int id);  // owned by the layer; nullptr when missing
bool uiHasCursor(int id);
void uiSetCursor(int id);  // 0: the arrow; an unknown id is ignored
void uiResetCursor();

// ---------------------------------------------------------------------------------------------
// Menus. Items carry command codes; "MainMenu" is the menu bar.

int uiInstallMenuBar(const std::string& name, UiWindow* w);  // 0 or -1
UiMenu* uiMenuBarMenu(int index);                           // 0-based, nullptr outside
int uiMenuBarMenuCount();
UiMenu* uiNewMenu(const std::string& title);
void uiDisposeMenu(UiMenu* m);
int uiMenuItemCount(UiMenu* m);
// Appends an item; text "-" is a separator, "(" starts a disabled item. Returns its index (1-based).
int uiAppendMenuItem(UiMenu* m, const std::string& text, uint32_t command = 0);
void uiSetMenuItemSubmenu(UiMenu* m, int index, UiMenu* sub);
// Removes item `from` (1-based) and every item after it.
void uiRemoveMenuItems(UiMenu* m, int from);
std::string uiGetMenuItemText(UiMenu* m, int index);
void uiSetMenuItemText(UiMenu* m, int index, const std::string& text);
uint32_t uiGetMenuItemCommand(UiMenu* m, int index);
void uiEnableMenuItem(UiMenu* m, int index, bool enabled);
bool uiIsMenuItemEnabled(UiMenu* m, int index);
void uiCheckMenuItem(UiMenu* m, int index, bool checked);
bool uiIsMenuItemChecked(UiMenu* m, int index);
// Every item carrying the command, in every menu (menu bar, popups, submenus).
void uiEnableCommand(uint32_t command, bool enabled);
bool uiIsCommandEnabled(uint32_t command);  // first item found; false when none
// Sets the check mark of the first item carrying the command. Returns 0, or -1 when none.
int uiCheckCommand(uint32_t command, bool checked);
bool uiIsCommandChecked(uint32_t command);
bool uiHasCommand(uint32_t command);
// Popup buttons ('pmnu'): their menu; setting one disposes of the old one.
UiMenu* uiGetPopupMenu(UiControl* popup);
void uiSetPopupMenu(UiControl* popup, UiMenu* m);

// ---------------------------------------------------------------------------------------------
// Events

enum class UiEventKind {
    command,          // command code in command; menu and item when it came from a menu
    controlHit,       // control; part in part (for scroll bars)
    mouseDown,        // where (window coordinates), clickCount
    rawKeyDown,       // keyCode (platform virtual key code), character, modifiers
    windowClose,      // the user asked to close the window
    windowBoundsChanging,  // dw, dh: change of width and height
};

// Scroll-bar parts of a control hit.
enum UiScrollPart { kPartNone = 0, kPartUpArrow = 20, kPartDownArrow = 21, kPartPageUp = 22, kPartPageDown = 23, kPartThumb = 129 };

// Modifier bits.
enum UiModifier : uint32_t { kModCommand = 1, kModShift = 2, kModOption = 4, kModControl = 8 };

struct UiEvent {
    UiEventKind kind = UiEventKind::command;
    UiWindow* window = nullptr;
    uint32_t command = 0;
    UiMenu* menu = nullptr;
    int menuItem = 0;
    UiControl* control = nullptr;
    int part = 0;
    UiPoint where;
    int clickCount = 0;
    int keyCode = -1;
    char32_t character = 0;
    uint32_t modifiers = 0;
    int dw = 0, dh = 0;
};

// A handler returns 0 when it handled the event, anything else (-1) to pass it on.
using UiEventHandler = std::function<int(const UiEvent&)>;
// Window events (control hits, mouse downs, raw keys, close, bounds changing) of one window.
void uiSetWindowHandler(UiWindow* w, UiEventHandler h);
// Extra handlers run before the window's own one (the progress alert's cancel handler).
void uiAddWindowFilter(UiWindow* w, UiEventHandler h);
// Commands from menus, keyboard equivalents and postCommand.
void uiSetCommandHandler(UiEventHandler h);
// Delivers a command to the command handler now (as if chosen from a menu). Returns the
// handler's result, -1 without handler.
int uiSendCommand(uint32_t command);

// Queues a command for the main thread's event loop. Safe from any thread (engine thread,
// device callbacks, signal-handling thread): the command is delivered on the main thread.
void postCommand(uint32_t command);
// Delivers the commands postCommand queued (the backends call it from their event loop).
void uiDeliverPostedCommands();
// Backends install the function that wakes their event loop when a command is queued.
void uiSetPostWakeup(std::function<void()> wake);

// Test hooks: deliver a synthetic event to a window's handlers as the toolkit would.
int uiDeliverWindowEvent(const UiEvent& e);

// ---------------------------------------------------------------------------------------------
// Timers on the main event loop

int uiInstallTimer(double firstSeconds, double intervalSeconds, std::function<void()> fire);  // id > 0
void uiRemoveTimer(int id);

// ---------------------------------------------------------------------------------------------
// Keyboard and mouse state

// Modifier keys held now (kModCommand ...). Any thread.
uint32_t uiModifierKeys();
// Mouse button held now.
bool uiMouseButtonDown();
// Mouse position in the window's coordinates (screen coordinates when w is null).
UiPoint uiMousePosition(UiWindow* w);

// Test hook: a scripted mouse for code that follows the mouse while its button is held (drags).
// While a script is installed, uiMouseButtonDown and uiMousePosition answer from it instead of
// the toolkit: each uiMouseButtonDown call moves to the next step (screen coordinates, button
// held or not); after the last step the button is up where the last step left the mouse. An
// empty script gives the real mouse back.
struct UiMouseStep {
    UiPoint where;
    bool down = true;
};
void uiSetTestMouse(const std::vector<UiMouseStep>& steps);
bool uiTestMouseActive();
// The backends ask these first (false: no script installed).
bool uiTestMouseButtonDown(bool* down);
bool uiTestMousePosition(UiWindow* w, UiPoint* where);

// Platform virtual key codes (the values the tap keys and key dispatch use).
enum UiKeyCode : int {
    kKeyA = 0x00, kKeyD = 0x02, kKeyE = 0x0E, kKeyL = 0x25, kKeyReturn = 0x24, kKeyQuote = 0x27,
    kKeyPeriod = 0x2F, kKeyTab = 0x30, kKeySpace = 0x31, kKeyBackspace = 0x33, kKeyEscape = 0x35,
    kKeyLeft = 0x7B, kKeyRight = 0x7C, kKeyDown = 0x7D, kKeyUp = 0x7E,
};
// The application-wide key-down set (kept by an event filter of the Qt backend; tests may set
// it). Lock-free; the audio callback reads it.
bool uiKeyIsDown(int keyCode);
void uiSetKeyDown(int keyCode, bool down);
void uiClearKeyState();
// The character a virtual key code gives in the current keyboard layout without modifiers:
// '\r' for Return, '\'' for the quote key, letters in lower case, 0 for a key without one.
// Returns 0, or -1 when no keyboard layout is known (no interface yet).
int uiKeyLayoutCharacter(int keyCode, char32_t* character);

// ---------------------------------------------------------------------------------------------
// Process

bool uiIsFrontProcess();  // a window of this application is active
void uiMakeFrontProcess();
int uiOpenURL(const std::string& url);  // the system's default handler; 0 or -1
void uiBeep();

// ---------------------------------------------------------------------------------------------
// Standard alerts, file dialogs (settings/alerts.h and app/ui_helpers.h build on these)

struct UiAlertRequest {
    // openFile: an open dialog for one file; chooseObjects: one in which several files and
    // folders can be chosen.
    enum Kind { stop, prompt, save, chooseFolder, openFile, chooseObjects } kind = stop;
    std::string message;
    std::string detail;
    std::string buttons[3];  // empty: no such button (button 1 is always present)
    int defaultButton = 1;
    std::string defaultName;    // save and open dialogs
    std::string defaultFolder;  // save, open and folder dialogs
    // Open dialogs: which files are offered (folders are always shown; null offers every file)
    // and what they are called in the dialog ("Crates").
    std::function<bool(const std::string& path)> fileFilter;
    std::string fileKind;
    // Open dialogs: folders offered beside the usual places of the dialog's sidebar (the audio
    // CD volumes).
    std::vector<std::string> places = {};
};
struct UiAlertAnswer {
    int button = 0;    // 1 ... 3; 0 = dismissed / cancelled
    std::string path;  // save, open and folder dialogs
    std::vector<std::string> paths = {};  // chooseObjects: what was chosen
};

// Shows the alert modally (Qt) or prints it to standard error and takes the default (headless).
// The test responder, when installed, answers instead of the user. Returns the answer; a
// failure to show it gives button 0 and ok false.
UiAlertAnswer uiRunAlert(const UiAlertRequest& r, bool* ok = nullptr);

// Test responder: answers every alert, prompt and dialog (its argument is the request). The
// backends consult it before showing anything; nullptr removes it.
using UiTestResponder = std::function<UiAlertAnswer(const UiAlertRequest&)>;
void uiSetTestResponder(UiTestResponder r);
bool uiHasTestResponder();
UiAlertAnswer uiAskTestResponder(const UiAlertRequest& r);
// Saves a picture of the alert as it would be shown (Qt: the real alert window, shown without
// waiting for an answer). Returns 0 or -1 (headless: -1).
int uiGrabAlertPicture(const UiAlertRequest& r, const std::string& pngPath);
// What the alerts showed most recently (tests read it): kind, message and detail.
std::vector<UiAlertRequest> uiAlertHistory();
void uiRecordAlert(const UiAlertRequest& r);
void uiClearAlertHistory();

// ---------------------------------------------------------------------------------------------
// Lists ('dbrw'): a view over records that the owner keeps. Items are the owner's identifiers
// (a record's address); the layer asks for cell contents through the callbacks.

using UiItem = uintptr_t;

struct UiListColumn {
    uint32_t property = 0;  // four-character code naming the column
    std::string title;
    int width = 100;
    enum Kind { text, checkBox, progressBar, iconText } kind = text;
    bool editable = false;  // check boxes and text cells the user may change
};

struct UiListCallbacks {
    // Text of a cell (text and iconText columns).
    std::function<std::string(UiItem, uint32_t property)> text;
    // Value of a check box (0/1) or progress bar (0...100; negative: no bar) cell.
    std::function<int(UiItem, uint32_t property)> value;
    // The user changed a check box cell.
    std::function<void(UiItem, uint32_t property, int value)> setValue;
    // The user ended an edit of a text cell with this text (editable text columns).
    std::function<void(UiItem, uint32_t property, const std::string& text)> setText;
    // Sort: true when a sorts before b for the column.
    std::function<bool(UiItem a, UiItem b, uint32_t property)> less;
    // Sorting a whole list at once (optional; used instead of less when set): sorts items in
    // place for the column and direction, stably (ties keep their order).
    std::function<void(std::vector<UiItem>& items, uint32_t property, bool ascending)> sort;
    // The user sorted the list (a click on a column header).
    std::function<void()> sorted;
    // Containers (the Import list): children in order; empty for plain rows.
    std::function<std::vector<UiItem>(UiItem)> children;
    std::function<bool(UiItem)> isContainer;
    // Notifications: selection changed, double click, container opened or closed.
    std::function<void()> selectionChanged;
    std::function<void(UiItem)> doubleClicked;
    std::function<void(UiItem, bool open)> containerToggled;
    // Files dropped on the list (paths), and whether a drag of these may be dropped (null: any).
    std::function<void(const std::vector<std::string>&)> filesDropped;
    std::function<bool(const std::vector<std::string>&)> filesAcceptable;
    // The icon before the text of iconText cells (null: none).
    std::function<UiImage*(UiItem)> icon;
};

void uiListSetColumns(UiControl* list, const std::vector<UiListColumn>& columns);
void uiListSetCallbacks(UiControl* list, UiListCallbacks cb);
void uiListSetItems(UiControl* list, const std::vector<UiItem>& topLevel);  // replaces all rows
void uiListAddItems(UiControl* list, const std::vector<UiItem>& items, UiItem parent = 0);
void uiListRemoveItems(UiControl* list, const std::vector<UiItem>& items);
void uiListUpdateItems(UiControl* list, const std::vector<UiItem>& items);  // redraw rows (empty: all)
std::vector<UiItem> uiListItems(UiControl* list);                           // displayed order, top level
std::vector<UiItem> uiListSelection(UiControl* list);                       // displayed order
void uiListSetSelection(UiControl* list, const std::vector<UiItem>& items);
void uiListRevealItem(UiControl* list, UiItem item);  // scroll into view
int uiListColumnCount(UiControl* list);
uint32_t uiListColumnAt(UiControl* list, int position);  // 0-based display position
// Moves the column with this property to the display position. Returns 0, or -1 when unknown.
int uiListMoveColumn(UiControl* list, uint32_t property, int position);
void uiListSetSortColumn(UiControl* list, uint32_t property, bool ascending);
uint32_t uiListSortColumn(UiControl* list);
bool uiListSortAscending(UiControl* list);
// The top-level rows shown in the list's viewport now, top to bottom (headless: none).
std::vector<UiItem> uiListVisibleItems(UiControl* list);
// Starts editing a cell of an editable text column (an edit under way elsewhere is ended and
// kept first); the edit ends through the setText callback. Item 0 only ends (and keeps) the
// edit under way.
void uiListEditCell(UiControl* list, UiItem item, uint32_t property);
// The item whose cell is being edited and its column; 0 when no edit is under way.
UiItem uiListEditingItem(UiControl* list, uint32_t* property = nullptr);
void uiListSetFontSize(UiControl* list, int pointSize);
// Content rectangle without header and scroll bars, in window coordinates.
UiRect uiListContentRect(UiControl* list);
// The row item under a window point, 0 for none.
UiItem uiListItemAt(UiControl* list, UiPoint windowPoint);
void uiListSetContainerOpen(UiControl* list, UiItem item, bool open);
