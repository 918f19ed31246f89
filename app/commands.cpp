// The command table of the main window and the application.

#include "app/commands.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/fatal.h"
#include "app/startup.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "library/songs.h"
#include "platform/ui/ui.h"

// Turns four-character command codes into calls on the panes, the windows and the application.
// handleCommandEvent first takes out the Songs-pane actions, then asks commandIsWired whether the
// hooks a command needs are installed, and then runs it; 0 means handled and -1 passes it on.
// disableUnwiredCommands puts the same question for the menus, so a disabled item and a refused
// command agree. The shared state is paneHooks, which is read again on each command, so a hook
// counts from the moment it is installed.
PaneHooks paneHooks;

namespace {

// The bound of 5 admits a literal of four characters plus its terminator, and constexpr lets the
// result stand as a case label.
constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

// The About window (made on first use): the splash picture, "%s version %s", and a link.
UiWindow* aboutWindow = nullptr;

void openAbout()
{
    // The window is built once and kept, since its button just hides it. The help address is
    // therefore read on the first opening and not again.
    if (!aboutWindow) {
        aboutWindow = uiCreateWindow("About");
        if (!aboutWindow) reportFatalError(-1, "openAbout", "mainey", __LINE__);
        uiRegisterWindowForIDs(800, 899, aboutWindow);
        if (UiControl* pic = uiFindControl(aboutWindow, kCtlUserPane, 800))
            uiSetDrawHandler(pic, [](UiControl*, UiContext& ctx, const UiRect& r) { ctx.drawPNG(uiResourcesPath() + "/splash.png", r); });
        char text[128];
        std::snprintf(text, sizeof text, "%s version %s", kProductName, kProductVersion);
        uiSetControlText(uiFindControl(aboutWindow, kCtlStaticText, 800), text);
        const char* address = paneHooks.helpPageAddress ? paneHooks.helpPageAddress() : nullptr;
        UiControl* link = uiFindControl(aboutWindow, kCtlLink, 800);
        uiSetControlText(link, address ? address : "");
        uiSetLinkStyle(link, 11, UiColor{0, 0, 0xffff});
        uiShowControl(link, address && *address);
        uiSetWindowHandler(aboutWindow, [](const UiEvent& e) {
            if (e.kind == UiEventKind::controlHit && uiControlSignature(e.control) == kCtlLink) {
                // The link opens the text it displays, so that text must be the bare address and
                // not a caption.
                std::string t = uiGetControlText(e.control);
                openURL(t.c_str());
                return 0;
            }
            if (e.kind == UiEventKind::controlHit && uiControlSignature(e.control) == kCtlButton) {
                uiHideWindow(aboutWindow);
                return 0;
            }
            return -1;
        });
    }
    uiSelectWindow(aboutWindow);
}

// 'dbug': the engine record is copied aside and printed; with a debugger attached it stops
// in it.
void debugEngine()
{
    // Each value is loaded by itself while the engine may be running, so the printed values need
    // not belong to one moment.
    std::fprintf(stderr, "engine: masterBPM target %.2f, playHalf %d, fillHalf %d, playBlock %d, clickOn %d, syncMode %d\n",
                 engineState.targetBPM.load(), int(engineState.playHalf.load()), int(engineState.fillHalf.load()),
                 int(engineState.playBlock.load()), int(engineState.clickOn.load()), int(engineState.syncMode.load()));
    for (int d = 0; d < kDeckCount; ++d) {
        const Deck& k = deckRecords[d];
        std::fprintf(stderr, "deck %d: track %d, anchorBeat %d, producing %d, loopBeats %d\n", d, k.song ? k.song->trackID : 0,
                     k.anchorBeat.load(), int(k.producing.load()), int(k.loopBeats.load()));
    }
    // On Linux the TracerPid line holds the process ID of an attached debugger, or 0. The label is
    // 10 characters long, so atoi starts behind the colon and skips the blank: "TracerPid: 4242"
    // gives 4242 and traps, while 0 carries on. If the file can't be opened, the loop doesn't run.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0 && std::atoi(line.c_str() + 10) != 0) __builtin_trap();
}

void bringPane(int n)
{
    if (currentPane != n) selectPane(n);
}

}  // namespace

bool commandIsWired(uint32_t c)
{
    const PaneHooks& h = paneHooks;
    switch (c) {
    case C("aslc"): return h.audioDevicesChanged != nullptr;
    case C("mdlc"): return h.midiDestinationsChanged != nullptr;
    // Both hooks are required because the handler calls both without a further test.
    case C("asnc"): return h.holdTempo && h.autoSyncMode;
    case C("hold"): return h.holdTempo != nullptr;
    case C("astg"): return h.openAudioSettings != nullptr;
    case C("dlsm"): return h.downloadSamples != nullptr;
    case C("dmso"): return h.deleteMissing != nullptr;
    case C("fast"): return h.tempoUp != nullptr;
    case C("slow"): return h.tempoDown != nullptr;
    case C("folw"): return h.toggleFollow != nullptr;
    case C("hdtr"): return h.togglePickedOnly != nullptr;
    // Asks for the address itself, so the answer follows the setting: a null or empty address
    // makes the command unwired even with the hook installed.
    case C("help"): return h.helpPageAddress && h.helpPageAddress() && *h.helpPageAddress();
    case C("luat"): return h.lineUpAll != nullptr;
    case C("midi"): return h.toggleMIDI != nullptr;
    case C("smsc"): return h.midiOutputOn != nullptr;
    case C("pick"): return h.pickSelected != nullptr;
    case C("plat"): return h.playDeck != nullptr;
    case C("pref"): return h.openPrefs != nullptr;
    case C("qcue"): return h.queueCue && h.loadSongOnDeck;  // cues through the Channels pane
    case C("schg"): return h.songsSelectionChanged != nullptr;
    // Covers commands that need no hook, such as 'save', but also unknown codes;
    // handleCommandEvent turns those away in its own default case.
    default: return true;
    }
}

void disableUnwiredCommands()
{
    // Must name each code that has a case in commandIsWired. One left out would keep its menu item
    // enabled although the command is refused.
    for (const char* c : {"aslc", "mdlc", "asnc", "hold", "astg", "dlsm", "dmso", "fast", "slow", "folw", "hdtr", "help", "luat",
                          "midi", "smsc", "pick", "plat", "pref", "qcue", "schg"}) {
        uint32_t code = fourCCFromText(c);
        if (!commandIsWired(code)) uiEnableCommand(code, false);
    }
}

int handleCommandEvent(uint32_t command, UiMenu* menu, int menuItem)
{
    // Songs-pane action commands: second byte 150 (action = low byte) or 151 (action 7 with the
    // low byte as its argument).
    uint32_t second = (command >> 8) & 0xff;
    // Tested ahead of the table; the ASCII letters of the table's codes lie below 128 and can't be
    // mistaken for these. With low bytes 0x9603 the second byte is 150 and the call is
    // songsAction(3, 0); with 0x9703 it is 151 and the call is songsAction(7, 3).
    if (second == 150 || second == 151) {
        if (!paneHooks.songsAction) return -1;  // wired by the Songs pane
        int low = int(command & 0xff);
        return second == 150 ? paneHooks.songsAction(low, 0) : paneHooks.songsAction(7, low);
    }
    const PaneHooks& h = paneHooks;
    // The cases below call their hooks without a null check and rely on this line. A new case that
    // uses a hook needs its entry in commandIsWired too.
    if (!commandIsWired(command)) return -1;  // its pane or window is not there yet
    switch (command) {
    case C("abut"): openAbout(); return 0;
    case C("aslc"):
        h.audioDevicesChanged();
        // This hook is optional and not part of the commandIsWired test, hence its own check.
        if (h.surveyHardwareText) h.surveyHardwareText();
        return 0;
    case C("mdlc"):
        h.midiDestinationsChanged();
        if (h.surveyHardwareText) h.surveyHardwareText();
        return 0;
    case C("asnc"):
        h.holdTempo();
        h.autoSyncMode();
        return 0;
    case C("hold"): h.holdTempo(); return 0;
    case C("astg"): h.openAudioSettings(); return 0;
    case C("sopn"): bringPane(kPaneSongs); return 0;
    case C("chpn"): bringPane(kPaneChannels); return 0;
    case C("mxpn"): bringPane(kPaneMixer); return 0;
    case C("bppn"): bringPane(kPaneBPM); return 0;
    case C("impn"): bringPane(kPaneImport); return 0;
    // Steps through the five panes and wraps: 4 gives 5, and 5 gives 1.
    case C("nxpn"): selectPane(currentPane % 5 + 1); return 0;
    case C("clos"):
    case C("quit"): quitApplication(); return 0;
    case C("cltr"): setClickTrackOn(!engineState.clickOn.load()); return 0;
    case C("cprw"): reportFatalError(-2, "handleCommandEvent", "mainey", 1185); return 0;
    case C("dbug"): debugEngine(); return 0;
    case C("dlsm"): h.downloadSamples(); return 0;
    case C("dmso"): h.deleteMissing(); return 0;  // marks, confirms, deletes, refreshes the menu
    case C("fast"): h.tempoUp(); return 0;
    case C("slow"): h.tempoDown(); return 0;
    case C("folw"): h.toggleFollow(); return 0;
    case C("hdtr"): h.togglePickedOnly(); return 0;
    case C("help"): openURL(h.helpPageAddress()); return 0;
    case C("luat"): h.lineUpAll(); return 0;
    case C("midi"): {
        int on = h.toggleMIDI();
        // When the event names the menu item, that item gets the check mark; otherwise the item is
        // found through its command.
        if (menu && menuItem)
            uiCheckMenuItem(menu, menuItem, on != 0);
        else
            uiCheckCommand(C("midi"), on != 0);
        uiEnableCommand(C("smsc"), on != 0);
        return 0;
    }
    case C("pick"): h.pickSelected(); return 0;
    case C("plat"):
        // Empty decks and decks already playing are passed over. The first deck that fails to
        // start ends the loop, so later decks stay as they are, yet the command still counts as
        // handled.
        for (int d = 0; d < kDeckCount; ++d) {
            Song* s = deckRecords[d].song;
            if (!s || s->state == kSongPlaying) continue;
            if (h.playDeck(d) != 0) break;
        }
        return 0;
    case C("pref"): h.openPrefs(); return 0;
    case C("qcue"): h.queueCue(); return 0;
    case C("save"): saveLibrary(); return 0;
    case C("schg"): h.songsSelectionChanged(); return 0;
    case C("shlp"): setHelpTagsShown(!helpTagsShown); return 0;
    case C("smsc"): engineState.midiStartRequest = 1; return 0;
    case C("xstp"):
        // exchange reads and clears the flag in one step, so a pending end action runs once, and a
        // flag raised afterwards is kept for the next 'xstp'.
        for (int d = 0; d < kDeckCount; ++d)
            if (deckRecords[d].endActionPending.exchange(0)) runEndAction(d);
        return 0;
    default: return -1;
    }
}
