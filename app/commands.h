#pragma once
// Links from the main window's dispatch (commands, controls, mouse, keys, cursor, menu
// enabling) to the panes and windows that handle them. Each is installed by its owner at
// start-up. A command whose hook is still null is unwired: its menu items stay disabled and the
// command is passed on as not handled.

#include <cstdint>

struct UiControl;
struct UiEvent;
struct Song;
struct ImportItem;

struct PaneHooks {
    // Songs pane: action commands (second byte 150: action = low byte; 151: action 7 with the
    // low byte as argument), its popup 'pmnu' 131, type-ahead, the picked-only filter, picking,
    // delete-missing, selection changes, queue-cue (first selected Ready/Played track onto the
    // first empty deck).
    int (*songsAction)(int action, int argument) = nullptr;
    void (*songsPopup)(UiControl* popup) = nullptr;
    int (*songsTypeAhead)(char32_t character) = nullptr;
    void (*togglePickedOnly)() = nullptr;
    void (*pickSelected)() = nullptr;
    void (*deleteMissing)() = nullptr;
    void (*songsSelectionChanged)() = nullptr;
    void (*queueCue)() = nullptr;
    // Crates: 0 when the quit may go ahead (an edited crate offered for saving), -1 cancelled.
    // askUser 0 (a quit from SIGTERM or SIGINT): nothing may be asked and nothing lost.
    int (*mayQuit)(int askUser) = nullptr;
    // The Songs pane's action items that open other parts: the preview of a track (BPM pane)
    // and the Correct BPM window on the pane's work item with its completion.
    int (*previewSong)(Song* song) = nullptr;
    int (*openFixBPM)(ImportItem* item, void (*completion)(ImportItem* item, int accepted)) = nullptr;
    // Channels pane: deck buttons, the two menus, mouse downs, its keys, whether it is in front,
    // play (0 / -1), line up all tracks, the cursor over a point (-1: not over a track,
    // 0: arrow over a marker handle, 354: over the track).
    void (*deckButton)(int deck, int button) = nullptr;
    void (*channelsMenu)(int id, int value) = nullptr;
    int (*channelsMouseDown)(const UiEvent& e) = nullptr;
    int (*channelsKey)(const UiEvent& e) = nullptr;
    void (*channelsInFront)(int inFront) = nullptr;
    int (*playDeck)(int deck) = nullptr;
    void (*lineUpAll)() = nullptr;
    int (*channelsCursor)(int h, int v) = nullptr;
    // Puts a library track on a deck as Cued at the place the pane chooses (0, or the error of
    // preparing the track's files); the Songs pane's deck commands go through it.
    int (*loadSongOnDeck)(Song* song, int deck) = nullptr;
    // Overview views: offered every event first (0 consumed); the follow mode toggle.
    int (*overviewEvent)(const UiEvent& e) = nullptr;
    void (*toggleFollow)() = nullptr;
    // BPM pane and tempo: its controls, tempo keys (Return, quote), hold, auto-sync, up, down.
    int (*bpmControl)(const UiEvent& e) = nullptr;
    void (*tapKey)(int keyCode) = nullptr;
    void (*holdTempo)() = nullptr;
    void (*autoSyncMode)() = nullptr;
    void (*tempoUp)() = nullptr;
    void (*tempoDown)() = nullptr;
    // Preview of the row under an option-click in the Songs or Import list.
    int (*previewAt)(const UiEvent& e) = nullptr;
    // Import pane: its controls, command-"." cancel, backspace delete.
    int (*importControl)(const UiEvent& e) = nullptr;
    void (*importCancel)() = nullptr;
    void (*importDelete)() = nullptr;
    // Mixer pane controls, and its deck labels (refreshed when a deck's track or state changes).
    int (*mixerControl)(const UiEvent& e) = nullptr;
    void (*mixerDeckLabels)() = nullptr;
    // Windows and device changes.
    void (*openAudioSettings)() = nullptr;
    void (*audioDevicesChanged)() = nullptr;  // 'aslc': Audio Settings menus
    void (*midiDestinationsChanged)() = nullptr;  // 'mdlc'
    void (*surveyHardwareText)() = nullptr;   // after 'aslc' and 'mdlc'
    void (*openPrefs)() = nullptr;
    void (*downloadSamples)() = nullptr;
    // MIDI output on or off (returns the new state).
    int (*toggleMIDI)() = nullptr;
    int (*midiOutputOn)() = nullptr;
    // The vendor's help page address (a setting); "" or null: none.
    const char* (*helpPageAddress)() = nullptr;
};
extern PaneHooks paneHooks;

// Whether a command of the table has what it needs to run now (its hook installed).
bool commandIsWired(uint32_t command);
// Disables every unwired command's menu items (start-up).
void disableUnwiredCommands();
