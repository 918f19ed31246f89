// The main window: building the interface, the main event handler, pane switching, resizing,
// the cursor, the menu enabling pass, the click track and help-tag switches, and the quit path.
// The command table itself is in app/commands.cpp.

#include "app/ui.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/commands.h"
#include "app/fatal.h"
#include "app/folders.h"
#include "app/splash.h"
#include "app/state.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/autosync.h"
#include "engine/bpmpane.h"
#include "engine/mixerpane.h"
#include "engine/preview.h"
#include "engine/recorder.h"
#include "engine/records.h"
#include "engine/threads.h"
#include "import/fixbpm.h"
#include "import/importpane.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/fibers.h"
#include "platform/ui/ui.h"
#include "settings/hooks.h"
#include "views/channels.h"

int32_t currentPane = kPaneSongs;
int32_t helpTagsShown = 1;
int32_t previewTipShown = 0;
UiWindow* mainWindow = nullptr;

namespace {

std::string resourcesPathOverride;
int idleTimer = 0;
UiRect songsListContent, importListContent;

UiControl* mainCtl(uint32_t sig, int id) { return uiFindControl(mainWindow, sig, id); }

bool mainWindowInFront() { return mainWindow && uiFrontWindow() == mainWindow; }

}  // namespace

std::string uiResourcesPath()
{
    if (!resourcesPathOverride.empty()) return resourcesPathOverride;
    std::string p = folderPath(resourcesFolder);
    if (!p.empty()) return p;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "../Resources";
    buf[n] = 0;
    return (std::filesystem::path(buf).parent_path() / ".." / "Resources").lexically_normal().string();
}

void setUiResourcesPath(const std::string& path) { resourcesPathOverride = path; }

// ---------------------------------------------------------------------------------------------
// Building the interface

void initUI()
{
    // 1. The event handlers are installed per window below (step 5).
    // 2. Cursors and colour icons.
    uiResetCursor();
    std::string res = uiResourcesPath();
    if (uiRegisterResourceFile(res + "/brevolta-DF.rsrc") != 0) reportFatalError(-1, "initUI", "mainey", 312);
    if (!uiHasCursor(354)) reportFatalError(-1, "initUI", "mainey", 319);

    // 3. The interface description, the menu bar and the windows made at start-up.
    if (uiOpenDescription(res + "/Brevolta") != 0) reportFatalError(-1, "initUI", "mainey", 322);
    mainWindow = uiCreateWindow("MainWindow");
    if (!mainWindow) reportFatalError(-1, "initUI", "mainey", 325);
    if (uiInstallMenuBar("MainMenu", mainWindow) != 0) reportFatalError(-1, "initUI", "mainey", 324);
    uiRegisterWindowForIDs(0, 199, mainWindow);
    uiRegisterWindowForIDs(1200, 1999, mainWindow);
    struct {
        const char* name;
        int first, last, line;
    } windows[] = {
        {"Preview", 300, 399, 326},       {"Correct BPM", 200, 299, 327},    {"Album Info", 400, 499, 328},
        {"Progress Alert", 500, 599, 329}, {"Audio Settings", 600, 699, 330}, {"Survey", 700, 799, 331},
    };
    for (auto& w : windows) {
        UiWindow* win = uiCreateWindow(w.name);
        if (!win) reportFatalError(-1, "initUI", "mainey", w.line);
        uiRegisterWindowForIDs(w.first, w.last, win);
    }
    UiWindow* splashFromDescription = uiCreateWindow("Splash");
    if (!splashFromDescription) reportFatalError(-1, "initUI", "mainey", 332);

    // 4. The splash overlay.
    showSplashWindow(splashFromDescription);

    // 5. The main event handler: window events of the main window, and commands.
    uiSetWindowHandler(mainWindow, mainEventHandler);
    uiSetCommandHandler([](const UiEvent& e) { return handleCommandEvent(e.command, e.menu, e.menuItem); });
    for (int id : {128, 190}) {
        if (UiControl* list = mainCtl(kCtlDataBrowser, id)) (id == 128 ? songsListContent : importListContent) = uiListContentRect(list);
    }

    // 6. The panes, in this order: Songs, Channels (overview views, help tags, menus 140 and
    //    141), BPM (level slider, meter, beat light), Import, Mixer.
    initSongsPane();
    initChannelsPane();
    initBPMPane();
    initRecorder();  // the Import pane's record command and its queue for recordings
    initImportPane();
    initFixBPM();  // the Correct BPM window
    initMixerPane();
    initPreview();  // the Preview window and the preview actions of the Songs and Import panes

    // 7. Colour icons 133 and 134.
    if (!uiGetColorIcon(133)) reportFatalError(-1, "initUI", "mainey", 358);
    if (!uiGetColorIcon(134)) reportFatalError(-1, "initUI", "mainey", 360);
    // The deck controls of decks 0 ... 3 were updated by initChannelsPane (updateDeckControls).

    // The settings windows (Preferences, Audio Settings, the sample download).
    installSettingsHooks();

    disableUnwiredCommands();
    deactivateUnwiredControls();
    // The library's file check enables 'dmso' when tracks are missing: only once its command
    // has its handler.
    libraryHooks.enableCommand = [](uint32_t command, bool enabled) {
        if (commandIsWired(command)) uiEnableCommand(command, enabled);
    };
    statusHooks.updateMainWindow = [] { updateMenus(); };
    statusHooks.frontPane = [] { return mainWindowInFront() ? int(currentPane) : 0; };

    // SIGTERM and SIGINT post 'quit' from here on; it is handled once the main event loop runs.
    installQuitSignalHandlers();

    // 8. The idle timer: at once, then every 0.05 s: the cursor and the cooperative threads.
    //    (Text insertion points blink by themselves.)
    idleTimer = uiInstallTimer(0, 0.05, [] {
        setCorrectCursor(0);
        // Only the main thread's own loop yields here: the progress alert's loop also handles
        // events (this timer among them) and yields by itself.
        if (fiberCurrent() == kMainFiber) fiberYield();
    });
}

// ---------------------------------------------------------------------------------------------
// Where the main window's control hits go

namespace {

// A group of controls of the main window and the pane code that handles their hits. A control
// that no route reaches, or whose route's handler is not installed yet, is greyed out at start-up
// (deactivateUnwiredControls), so that nothing looks clickable that does nothing: a pane's code
// brings its controls to life by installing its hook, and a new control comes alive only once
// a route below leads to its handler.
struct ControlRoute {
    uint32_t signature;  // 0: any signature
    int first, last;     // IDs
    bool (*wired)();
    int (*handle)(const UiEvent& e);
};

int idOf(const UiEvent& e) { return uiControlID(e.control); }

const ControlRoute controlRoutes[] = {
    // Songs pane: the action popup, the picked-only check box (it posts 'hdtr'). The crates
    // popup 'pmnu' 130 has no route until the crates code gives it one.
    {kCtlPopup, 131, 131, [] { return paneHooks.songsPopup != nullptr; },
     [](const UiEvent& e) {
         paneHooks.songsPopup(e.control);
         return 0;
     }},
    {kCtlCheckBox, 130, 130, [] { return commandIsWired(fourCC("hdtr")); },
     [](const UiEvent&) {
         postCommand(fourCC("hdtr"));
         return 0;
     }},
    // Channels pane: the deck buttons (deck = (ID - 100) / 10, button = the remainder), the
    // drag-quantum and loop-length menus (item n stands for 2^(n-1)).
    {kCtlBevel, 100, 134, [] { return paneHooks.deckButton != nullptr; },
     [](const UiEvent& e) {
         paneHooks.deckButton((idOf(e) - 100) / 10, (idOf(e) - 100) % 10);
         return 0;
     }},
    {kCtlPopup, 140, 141, [] { return paneHooks.channelsMenu != nullptr; },
     [](const UiEvent& e) {
         paneHooks.channelsMenu(idOf(e), 1 << (uiGetControlValue(e.control) - 1));
         return 0;
     }},
    // The Channels pane's overview views: the follow check box, the scroll bar and the zoom
    // slider (the overview code is offered every event first, so it has seen the hit already).
    {kCtlCheckBox, 140, 140, [] { return paneHooks.overviewEvent != nullptr; }, [](const UiEvent& e) { return paneHooks.overviewEvent(e); }},
    {kCtlScrollBar, 140, 140, [] { return paneHooks.overviewEvent != nullptr; }, [](const UiEvent& e) { return paneHooks.overviewEvent(e); }},
    {kCtlSlider, 140, 140, [] { return paneHooks.overviewEvent != nullptr; }, [](const UiEvent& e) { return paneHooks.overviewEvent(e); }},
    // BPM, Import and Mixer panes: every control goes through the pane's handler.
    {0, 160, 169, [] { return paneHooks.bpmControl != nullptr; }, [](const UiEvent& e) { return paneHooks.bpmControl(e); }},
    {0, 190, 199, [] { return paneHooks.importControl != nullptr; }, [](const UiEvent& e) { return paneHooks.importControl(e); }},
    {0, 1200, 1999, [] { return paneHooks.mixerControl != nullptr; }, [](const UiEvent& e) { return paneHooks.mixerControl(e); }},
};

const ControlRoute* routeFor(uint32_t signature, int id)
{
    for (const ControlRoute& r : controlRoutes)
        if ((r.signature == 0 || r.signature == signature) && id >= r.first && id <= r.last) return &r;
    return nullptr;
}

// Controls the user operates (texts, meters, lists, drawn views and the tab control are not).
bool isOperated(uint32_t signature)
{
    for (uint32_t s : {kCtlButton, kCtlBevel, kCtlCheckBox, kCtlPopup, kCtlSlider, kCtlEditText, kCtlScrollBar, kCtlLink,
                       fourCC("rbtn"), fourCC("larw")})
        if (s == signature) return true;
    return false;
}

}  // namespace

void deactivateUnwiredControls()
{
    // Each pane installs its hooks in its set-up (step 6 of initUI), before this runs.
    for (UiControl* c : uiWindowControls(mainWindow)) {
        if (!isOperated(uiControlSignature(c))) continue;
        const ControlRoute* r = routeFor(uiControlSignature(c), uiControlID(c));
        if (!r || !r->wired()) uiActivateControl(c, false);
    }
}

// The main window's tempo line ("BPM: " and the number) and the BPM pane's large display.
static void showTempoTexts(const char* number)
{
    if (UiControl* c = mainCtl(kCtlStaticText, 170)) uiSetControlText(c, std::string("BPM: ") + number);
    if (UiControl* c = mainCtl(kCtlStaticText, 160)) uiSetControlText(c, number);
}

void showMasterTempo(double bpm)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", bpm);
    showTempoTexts(text);
}

// A tapped tempo on its way: the old one is no longer true, the new one not yet in force.
void showMasterTempoDashes() { showTempoTexts("--.--"); }

// ---------------------------------------------------------------------------------------------
// Panes

void selectPane(int n)
{
    if (n < kPaneSongs || n > kPaneImport) return;
    UiControl* tabs = mainCtl(kCtlTabs, 128);
    if (uiGetControlValue(tabs) != n) uiSetControlValue(tabs, n);
    uiShowControl(mainCtl(kCtlTabs, 128 + currentPane), false);
    if (paneHooks.channelsInFront) paneHooks.channelsInFront(n == kPaneChannels);
    bpmPaneInFront = n == kPaneBPM;
    uiSetKeyboardFocus(nullptr);
    uiRedrawControl(tabs);
    uiShowControl(mainCtl(kCtlTabs, 128 + n), true);
    if (n == kPaneSongs) uiSetKeyboardFocus(mainCtl(kCtlDataBrowser, 128));
    currentPane = n;
}

// ---------------------------------------------------------------------------------------------
// Event dispatch

namespace {

int controlDispatch(const UiEvent& e)
{
    UiControl* c = e.control;
    uint32_t sig = uiControlSignature(c);
    int id = uiControlID(c);
    if (sig == kCtlTabs && id == 128) {
        int v = uiGetControlValue(c);
        if (v != currentPane) selectPane(v);
        return 0;
    }
    if (mainWindowInFront() || uiControlWindow(c) == mainWindow) {
        if (currentPane == kPaneImport) return paneHooks.importControl ? paneHooks.importControl(e) : -1;
        if (currentPane == kPaneMixer) return paneHooks.mixerControl ? paneHooks.mixerControl(e) : -1;
    }
    const ControlRoute* r = routeFor(sig, id);
    int result = r && r->wired() ? r->handle(e) : -1;
    // Popups are menus of actions: each shows its first item again, except the Channels
    // pane's two, whose item is a setting.
    if (sig == kCtlPopup && id != 140 && id != 141) uiSetControlValue(c, 1);
    return result;
}

bool inListContent(int listID, UiPoint p)
{
    UiControl* list = mainCtl(kCtlDataBrowser, listID);
    return list && uiListContentRect(list).contains(p);
}

int mouseDispatch(const UiEvent& e)
{
    if (!uiIsFrontProcess()) {
        uiMakeFrontProcess();
        return 0;
    }
    if (!mainWindowInFront() && e.window != mainWindow) return -1;
    if (currentPane == kPaneChannels) return paneHooks.channelsMouseDown ? paneHooks.channelsMouseDown(e) : -1;
    if ((currentPane == kPaneSongs || currentPane == kPaneImport) && (e.modifiers & kModOption) &&
        inListContent(currentPane == kPaneSongs ? 128 : 190, e.where))
        return paneHooks.previewAt ? paneHooks.previewAt(e) : -1;
    return -1;
}

int keyDispatch(const UiEvent& e)
{
    char32_t ch = e.character;
    if (ch >= U'A' && ch <= U'Z') ch = ch - U'A' + U'a';
    if (e.modifiers & kModCommand) {
        if (ch == U'.' && currentPane == kPaneImport) {
            if (!paneHooks.importCancel) return -1;
            paneHooks.importCancel();
            return 0;
        }
        if (ch == U'd' && (e.modifiers & kModShift)) return handleCommandEvent(fourCC("dbug"));
        if (ch == U'e' && !(e.modifiers & kModShift)) return handleCommandEvent(fourCC("qcue"));
        return -1;
    }
    if (currentPane == kPaneSongs && ch >= U'a' && ch <= U'z' && paneHooks.songsTypeAhead) return paneHooks.songsTypeAhead(e.character);
    if (e.keyCode == kKeyReturn || e.keyCode == kKeyQuote) {
        if (!paneHooks.tapKey) return -1;
        paneHooks.tapKey(e.keyCode);
        return 0;
    }
    if (e.keyCode == kKeyBackspace && currentPane == kPaneImport) {
        if (!paneHooks.importDelete) return -1;
        paneHooks.importDelete();
        return 0;
    }
    if (e.keyCode == kKeySpace || e.keyCode == kKeyL || e.keyCode == kKeyTab || e.keyCode == kKeyLeft || e.keyCode == kKeyRight)
        return paneHooks.channelsKey && currentPane == kPaneChannels ? paneHooks.channelsKey(e) : -1;
    return -1;
}

void resizeMainWindow(int dw, int dh)
{
    if (dw == 0 && dh == 0) return;
    // The tab control, its five panes and the two lists follow the window through the main
    // window's layouts; what is kept here is each list's content rectangle for hit testing.
    for (int id : {128, 190})
        if (UiControl* list = mainCtl(kCtlDataBrowser, id)) (id == 128 ? songsListContent : importListContent) = uiListContentRect(list);
    uiRedrawWindow(mainWindow);
}

}  // namespace

int mainEventHandler(const UiEvent& e)
{
    if (paneHooks.overviewEvent && paneHooks.overviewEvent(e) == 0) return 0;
    switch (e.kind) {
    case UiEventKind::command: return handleCommandEvent(e.command, e.menu, e.menuItem);
    case UiEventKind::controlHit: return controlDispatch(e);
    case UiEventKind::mouseDown: return mouseDispatch(e);
    case UiEventKind::rawKeyDown: return keyDispatch(e);
    case UiEventKind::windowBoundsChanging: resizeMainWindow(e.dw, e.dh); return 0;
    case UiEventKind::windowClose:
        // The quit path; not handled, so that the window closes, unless the user cancelled.
        return quitApplication() == 0 ? -1 : 0;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Cursor

void setCorrectCursor(int force)
{
    static double last = 0;
    static int shown = -1;
    if (force != 1 && throttle(&last, 200)) return;
    if (force == 1) last = nowNanoseconds();
    int choice = 0;
    if (mainWindowInFront()) {
        UiPoint p = uiMousePosition(mainWindow);
        if (currentPane == kPaneChannels && paneHooks.channelsCursor) {
            int c = paneHooks.channelsCursor(p.h, p.v);
            if (c == 354) choice = uiMouseButtonDown() ? 355 : 354;
        } else if ((currentPane == kPaneSongs || currentPane == kPaneImport) && (uiModifierKeys() & kModOption)) {
            UiControl* list = mainCtl(kCtlDataBrowser, currentPane == kPaneSongs ? 128 : 190);
            if (list && uiListContentRect(list).contains(p) && uiListItemAt(list, p) != 0) choice = 128;
        }
    }
    if (choice == shown && force != 1) return;
    if (choice != 0 && !uiHasCursor(choice)) reportFatalError(-1, "setCorrectCursor", "mainey", 680);
    uiSetCursor(choice);
    shown = choice;
}

// ---------------------------------------------------------------------------------------------
// Menu enabling

namespace {
void enable(const char* code, bool on)
{
    uint32_t c = fourCCFromText(code);
    if (commandIsWired(c)) uiEnableCommand(c, on);
}
}  // namespace

void updateMenus()
{
    static double last = 0;
    static int mainWasFront = -1;
    if (throttle(&last, 500)) return;
    bool front = mainWindowInFront();
    UiWindow* correctBPM = uiWindowForID(200);
    enable("folw", (front && currentPane == kPaneChannels) || (correctBPM && uiFrontWindow() == correctBPM));
    enable("hold", engineState.syncMode.load() != 0);
    enable("smsc", paneHooks.midiOutputOn && paneHooks.midiOutputOn());
    if (int(front) != mainWasFront) {
        for (const char* c : {"hdtr", "luat", "astg", "sopn", "chpn", "bppn", "impn", "nxpn", "dmso", "qcue", "pick", "folw",
                              "asnc", "save", "abut", "pref", "plat"})
            enable(c, front);
        mainWasFront = front;
    }
    if (!front) return;
    enable("save", libraryChanged != 0);
    bool songs = currentPane == kPaneSongs;
    enable("hdtr", songs);
    enable("dmso", songs && missingSongCount > 0);
    std::vector<UiItem> sel = uiListSelection(mainCtl(kCtlDataBrowser, 128));
    bool readySelected = false;
    for (UiItem i : sel) {
        auto* s = reinterpret_cast<Song*>(i);
        if (s->state == kSongReady || s->state == kSongPlayed) readySelected = true;
    }
    enable("qcue", songs && readySelected);
    enable("pick", songs && !sel.empty());
    bool anyPlaying = false, anyLoaded = false, anyCued = false;
    for (int d = 0; d < kDeckCount; ++d) {
        Song* s = deckRecords[d].song;
        if (!s) continue;
        anyLoaded = true;
        if (s->state == kSongPlaying) anyPlaying = true;
        if (s->state == kSongCued) anyCued = true;
    }
    enable("luat", currentPane == kPaneChannels && !anyPlaying && anyLoaded);
    enable("plat", anyCued);
    enable("asnc", currentPane == kPaneBPM);
}

// ---------------------------------------------------------------------------------------------
// Switches

void setClickTrackOn(int on)
{
    static int32_t savedClickMode = kSlotStereo;  // the click slot's mode when it was last switched off
    on = on ? 1 : 0;
    if (int(engineState.clickOn.load()) == on) return;
    AudioSlot& slot = audioSlots[kClickSlot];
    if (on) {
        if (!slot.stream.load()) slot.mode = savedClickMode;
    } else {
        savedClickMode = slot.mode.load();
    }
    engineState.clickOn = uint8_t(on);
    if (updateAudioSlots(1) != 0) {
        engineState.clickOn = 0;
        return;
    }
    // The click track's source area (the fifth of the five sources) in both ring halves.
    for (int h = 0; h < 2; ++h)
        if (engineState.ring[h]) std::memset(reinterpret_cast<uint8_t*>(engineState.ring[h]) + 655360, 0, 163840);
    if (uiCheckCommand(fourCC("cltr"), on) != 0) reportFatalError(-1, "setClickTrackOn", "mainey", 809);
}

void setHelpTagsShown(int on)
{
    helpTagsShown = on ? 1 : 0;
    uiSetHelpTagsEnabled(helpTagsShown != 0);
    uiCheckCommand(fourCC("shlp"), helpTagsShown != 0);
}

// ---------------------------------------------------------------------------------------------
// Quitting

namespace {
// Set by the signal thread: the quit it posts must ask nothing.
std::atomic<bool> quitFromSignal{false};
}  // namespace

int quitApplication()
{
    static bool quitting = false;
    if (quitting) return 0;
    if (paneHooks.mayQuit && paneHooks.mayQuit(quitFromSignal.load() ? 0 : 1) != 0) return -1;
    quitting = true;
    saveState();
    if (libraryChanged) saveLibrary();
    uiQuitEventLoop();
    return 0;
}

namespace {
int signalPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    char b = 'q';
    ssize_t r = write(signalPipe[1], &b, 1);
    (void)r;
}
}  // namespace

void installQuitSignalHandlers()
{
    if (signalPipe[0] >= 0) return;
    if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
    // The handler only writes a byte; a thread turns it into a 'quit' on the main thread.
    std::thread([] {
        char b;
        while (read(signalPipe[0], &b, 1) == 1) {
            quitFromSignal.store(true);
            postCommand(fourCC("quit"));
            // A start-up alert nobody answers must not keep the quit from the loop.
            uiDismissAlertsBeforeLoop();
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}
