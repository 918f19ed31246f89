#pragma once
// Brevolta's main window, panes and command dispatch: building the interface from the
// interface description "Brevolta", the main event handler, the command table, control, mouse
// and key dispatch, pane switching, resizing, cursors, the menu enabling pass and the quit path.

#include <cstdint>
#include <string>

struct UiWindow;
struct UiEvent;
struct UiMenu;

// Panes of the main window (currentPane).
enum Pane : int32_t { kPaneSongs = 1, kPaneChannels = 2, kPaneMixer = 3, kPaneBPM = 4, kPaneImport = 5 };

extern int32_t currentPane;     // pane in front, 1 ... 5
extern int32_t helpTagsShown;   // help tags are shown (menu-bar block of the state file)
extern int32_t previewTipShown; // the preview-shortcut tip has been shown
extern UiWindow* mainWindow;

// The resources folder as a path ("../Resources" from the executable's folder unless set).
std::string uiResourcesPath();
void setUiResourcesPath(const std::string& path);

// Start-up step 6: builds the interface in its fixed order and shows the splash.
void initUI();

// Brings pane n (1 ... 5) to the front.
void selectPane(int n);

// Greys out the main window's controls whose pane handler is not installed (end of initUI).
void deactivateUnwiredControls();
// Shows the master tempo in the main window's tempo line ('sttx' 170, "BPM: %.2f") and the BPM
// pane's display ('sttx' 160, "%.2f").
void showMasterTempo(double bpm);
// The same two texts as dashes ("BPM: --.--", "--.--"); engine/bpmpane.h decides when.
void showMasterTempoDashes();

// The command table. Returns 0 when handled, -1 when not. menu and menuItem: the item it came
// from (none for posted commands).
int handleCommandEvent(uint32_t command, UiMenu* menu = nullptr, int menuItem = 0);
// The main event handler for the main window's events (0 handled, -1 not).
int mainEventHandler(const UiEvent& e);

void setCorrectCursor(int force);
void setClickTrackOn(int on);
void setHelpTagsShown(int on);

// The periodic menu enabling pass (called by the status thread; at most every 500 ms).
void updateMenus();

// The quit path: asks whether the quit may go ahead, writes the state file, saves a changed
// library and ends the main event loop. Returns 0, or -1 when the user cancelled.
int quitApplication();

// SIGTERM and SIGINT post 'quit', so a session logout saves like the Quit command.
void installQuitSignalHandlers();
