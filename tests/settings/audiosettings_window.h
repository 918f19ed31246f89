#pragma once
// Driving the Audio Settings window in tests: its controls, what a popup lists and shows, and
// control hits as the toolkit delivers them.

#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace bvtest {

inline UiWindow* audioSettingsWindow() { return uiWindowForID(600); }
inline UiControl* audioSettingsPopup(int id) { return uiFindControl(audioSettingsWindow(), kCtlPopup, id); }

inline std::vector<std::string> popupItems(int id)
{
    std::vector<std::string> out;
    UiMenu* m = uiGetPopupMenu(audioSettingsPopup(id));
    for (int i = 1; i <= uiMenuItemCount(m); ++i) out.push_back(uiGetMenuItemText(m, i));
    return out;
}

// The item a popup shows.
inline std::string popupShown(int id)
{
    UiControl* p = audioSettingsPopup(id);
    return uiGetMenuItemText(uiGetPopupMenu(p), uiGetControlValue(p));
}

inline void hitAudioSettings(uint32_t signature, int id)
{
    UiEvent e;
    e.kind = UiEventKind::controlHit;
    e.window = audioSettingsWindow();
    e.control = uiFindControl(audioSettingsWindow(), signature, id);
    uiDeliverWindowEvent(e);
}

// Chooses an item of a popup, as the user does.
inline void choosePopupItem(int id, int item)
{
    uiSetControlValue(audioSettingsPopup(id), item);
    hitAudioSettings(kCtlPopup, id);
}

// Gives back the menus the window's popups hold (the window itself lives as long as the
// program; its menus are made again when it next opens).
inline void releaseAudioSettingsMenus()
{
    for (int id = 600; id <= 630; ++id)
        if (UiControl* p = audioSettingsPopup(id)) uiSetPopupMenu(p, nullptr);
}

}  // namespace bvtest
