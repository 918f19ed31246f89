// The Preferences window: the MIDI switch and the choice of the audio-files folder.

#include <cstdio>
#include <string>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/ui_helpers.h"
#include "app/utils.h"
#include "engine/midiclock.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "settings/audiofolder.h"
#include "settings/prefs.h"

namespace {

// Keeps one Preferences window that is built once and then hidden and shown again. The folder
// picked so far lives in chosenAudioPath, apart from audioFilesFolder, and initPrefsWindow refills
// it and the MIDI box from the current settings at each reopening, so Cancel only has to hide the
// window. prefsHandler sends the buttons to their actions, and applyPrefs alone puts the choices
// into effect.
UiWindow* prefsWindow = nullptr;

UiControl* prefsCtl(uint32_t signature, int id) { return uiFindControl(prefsWindow, signature, id); }

// Paths are UTF-8 here, the encoding the interface shows, so they are shown as they stand.
void showChosenPath() { uiSetControlText(prefsCtl(kCtlStaticText, 900), chosenAudioPath); }

// A path longer than 4095 bytes is cut to fit, and the terminating null is always written.
void setChosenPath(const std::string& path) { std::snprintf(chosenAudioPath, sizeof chosenAudioPath, "%s", path.c_str()); }

bool endsWith(const std::string& s, const std::string& tail)
{
    // The length test comes first because the unsigned subtraction would wrap for a path shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void closePrefsWindow() { uiHideWindow(prefsWindow); }

}  // namespace

bool audioFolderChoiceRefused(const std::string& path, bool volumeReadOnly)
{
    // The first test matches anywhere in the path, the other two only at its end: "/Music/Crates"
    // is refused, "/Music/Crates/Old" is not.
    if (path.find("/Library/Preferences") != std::string::npos || endsWith(path, "/Audio/Brevolta") || endsWith(path, "Crates")) {
        doAlert("Illegal location", "Sorry, that's not a very good place for the Audio Files folder. Please try again.");
        return true;
    }
    if (volumeReadOnly) {
        doAlert("Illegal volume", "The volume you have chosen is read-only. Please try again.");
        return true;
    }
    return false;
}

namespace {

void chooseFolder()
{
    FileSpec start, chosen;
    bool haveStart = pathLocation(chosenAudioPath, &start) == 0;
    if (basicChooseDirNav(&chosen, haveStart ? &start : nullptr) != 0) return;
    std::string path = folderPath(chosen);
    VolumeInfo volume;
    // A volume whose details can't be read counts as writable here. A refusal leaves the earlier
    // choice in place.
    if (path.empty() || audioFolderChoiceRefused(path, volumeInfoForPath(path, volume) == 0 && volume.readOnly)) return;
    setChosenPath(path);
    showChosenPath();
}

void applyPrefs()
{
    // The box says "MIDI on" while the setting says "disabled", so the value is inverted here and
    // again in initPrefsWindow.
    midiDisabled = uiGetControlValue(prefsCtl(kCtlCheckBox, 900)) ? 0 : 1;
    // MIDI output starts now (nothing happens when it runs already); it brings the 'midi'
    // command to life.
    if (!midiDisabled) initMIDI();
    // The buttons stay greyed while the files move: the window keeps being drawn meanwhile.
    for (int id = 900; id <= 903; ++id) uiActivateControl(prefsCtl(kCtlButton, id), false);
    maybeMoveAudioDir();
    // This writes audioFilesFolder, so it has to follow the move step to record the location that
    // step leaves.
    savePrefs();
    for (int id = 900; id <= 903; ++id) uiActivateControl(prefsCtl(kCtlButton, id), true);
    closePrefsWindow();
}

int prefsHandler(const UiEvent& e)
{
    if (e.kind == UiEventKind::windowClose) return -1;  // closes as Cancel does
    if (e.kind != UiEventKind::controlHit || uiControlSignature(e.control) != kCtlButton) return -1;
    switch (uiControlID(e.control)) {
    case 900: applyPrefs(); return 0;
    case 901: closePrefsWindow(); return 0;
    case 902: chooseFolder(); return 0;
    case 903:
        // Only the pending choice changes here; no files move until OK.
        setChosenPath(folderPath(userFilesFolder) + "/Audio Files");
        showChosenPath();
        return 0;
    default: return -1;
    }
}

void initPrefsWindow()
{
    uiSetWindowHandler(prefsWindow, prefsHandler);
    uiSetControlValue(prefsCtl(kCtlCheckBox, 900), midiDisabled ? 0 : 1);
    std::string path = folderPath(audioFilesFolder);
    if (path.empty()) reportFatalError(-1, "initPrefsWindow", "prefs", 154);
    setChosenPath(path);
    showChosenPath();
}

}  // namespace

void doPrefs()
{
    // A visible window is not filled in again, which would throw away a choice not yet confirmed.
    if (prefsWindow && uiIsWindowVisible(prefsWindow)) {
        uiSelectWindow(prefsWindow);
        return;
    }
    if (!prefsWindow) {
        prefsWindow = uiCreateWindow("Prefs");
        if (!prefsWindow) reportFatalError(-1, "doPrefs", "prefs", 35);
        uiRegisterWindowForIDs(900, 999, prefsWindow);
    }
    // The window stays transparent until its controls are filled, so values from its last use
    // don't flash up.
    uiSetWindowOpacity(prefsWindow, 0);
    uiSelectWindow(prefsWindow);
    uiShowWindow(prefsWindow);
    initPrefsWindow();
    uiSetWindowOpacity(prefsWindow, 1);
}
