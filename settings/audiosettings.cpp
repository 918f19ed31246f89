// The Audio Settings window: slot routing onto the device streams the audio layer lists.

#include "settings/audiosettings.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "app/fatal.h"
#include "app/ui_helpers.h"
#include "engine/deck.h"
#include "engine/midiclock.h"
#include "engine/records.h"
#include "platform/ui/ui.h"

namespace {

// Lets the user reroute the audio slots in a private table, edited, which is loaded from
// audioSlots when the window opens and written back only when it is closed with OK. A popup hit
// changes that table through changeEditedSlot or assignEveryDeckTo, and the menus are then rebuilt
// from it and from the engine's device list. Menu items are turned back into streams by their
// position in listedDevices and allDeckDevices, so menus and lists have to be filled together.
const char* const kSource = "audioStgs";
const char* const kNoChannels = "No channels found";
const char* const kModeItems[3] = {"Stereo", "Mono", "Off"};

UiWindow* window = nullptr;
bool windowOpen = false;
// The handler and the list callbacks are installed at the first opening only, because closing
// hides the window and keeps it.
bool needsInit = true;
EditedSlot edited[kSlotCount];

// What each slot's device popup lists now, item by item, and the output devices of popup 630.
std::vector<AudioStream*> listedDevices[kSlotCount];
std::vector<AudioStream*> allDeckDevices;

UiControl* ctl(uint32_t signature, int id) { return uiFindControl(window, signature, id); }

int32_t width(int32_t mode) { return mode == kSlotStereo ? 2 : 1; }

void copyName(char* dst, const char* src)
{
    std::snprintf(dst, kAudioNameBytes, "%s", src ? src : "");
}

// The device a slot's menus show: its own, else the layer's default for its kind; when that is
// not among the choices, the first alive one. nullptr when there is none.
AudioStream* shownDevice(int slot, const std::vector<AudioStream*>& choices)
{
    // The stored stream is only compared with the choices, so one with too few channels for the
    // mode is passed over: a one-channel device in stereo gives way to the first alive device that
    // has a pair. The replacement is shown but not written to edited; slotPopupChanged stores it
    // with the slot's next change.
    AudioStream* dev = edited[slot].stream ? edited[slot].stream : defaultStreamFor(slot == kInputSlot ? 1 : 0);
    for (AudioStream* c : choices)
        if (c == dev) return c;
    for (AudioStream* c : choices)
        if (c->alive) return c;
    return nullptr;
}

void setPopup(int id, UiMenu* menu, int value)
{
    UiControl* popup = ctl(kCtlPopup, id);
    if (!popup) reportFatalError(-1, "fillSlotMenus", kSource, __LINE__);
    uiSetPopupMenu(popup, menu);
    uiSetControlValue(popup, value);
    uiRedrawControl(popup);
}

// Rebuilds the slot's device and channel menus from its edited entry. Both callers hold
// audioConfigLock, since the device list and its streams are read here.
void fillSlotMenus(int s)
{
    const EditedSlot& e = edited[s];
    uiSetControlValue(ctl(kCtlPopup, 600 + s), e.mode + 1);

    std::vector<AudioStream*> choices = slotDeviceChoices(s, e.mode);
    AudioStream* dev = shownDevice(s, choices);
    UiMenu* devices = uiNewMenu("");
    int selected = 1;
    for (size_t i = 0; i < choices.size(); ++i) {
        int item = uiAppendMenuItem(devices, choices[i]->name);
        if (!choices[i]->alive) uiEnableMenuItem(devices, item, false);
        if (choices[i] == dev) selected = item;
    }
    if (choices.empty()) {
        uiAppendMenuItem(devices, kNoChannels);
        uiEnableMenuItem(devices, 1, false);
    }
    // Same order as the menu, so item n is entry n - 1. With no choices the list is empty, and the
    // disabled text row then stands for no stream.
    listedDevices[s] = choices;
    setPopup(610 + s, devices, selected);

    UiMenu* channels = uiNewMenu("");
    int chosenChannel = 1;
    // Stereo offers whole pairs only: a device with 5 channels gives 2 pairs, and its fifth
    // channel can be chosen in mono only.
    int count = dev ? (e.mode == kSlotStereo ? dev->numChannels / 2 : dev->numChannels) : 0;
    char text[48];
    for (int k = 0; k < count; ++k) {
        if (e.mode == kSlotStereo)
            std::snprintf(text, sizeof text, "Channels %d - %d", 2 * k + 1, 2 * k + 2);
        else
            std::snprintf(text, sizeof text, "Channel %d", k + 1);
        uiAppendMenuItem(channels, text);
    }
    if (count > 0) {
        // The channel is the slot's first one, counted from 0: in stereo, channel 4 is k = 2, item
        // 3, "Channels 5 - 6". A channel outside the device shows item 1 without changing the
        // edited entry.
        int k = e.mode == kSlotStereo ? e.channel / 2 : e.channel;
        chosenChannel = k >= 0 && k < count ? k + 1 : 1;
    } else {
        uiAppendMenuItem(channels, kNoChannels);
        uiEnableMenuItem(channels, 1, false);
    }
    setPopup(620 + s, channels, chosenChannel);
}

// The popup works as a command and not as a setting: its blank, disabled first item is the one
// shown, and the devices start at item 2.
void fillAllDecksMenu()
{
    UiMenu* m = uiNewMenu("");
    uiAppendMenuItem(m, " ");
    uiEnableMenuItem(m, 1, false);
    allDeckDevices.clear();
    for (AudioStream* s = engineState.devices; s; s = s->next) {
        if (s->isInput || s->streamID == -1) continue;
        int item = uiAppendMenuItem(m, s->name);
        if (!s->alive) uiEnableMenuItem(m, item, false);
        allDeckDevices.push_back(s);
    }
    setPopup(630, m, 1);
}

void fillEveryMenu()
{
    std::lock_guard config(audioConfigLock);  // the device list holds still while it is read
    for (int s = 0; s < kSlotCount; ++s) fillSlotMenus(s);
    fillAllDecksMenu();
}

void slotPopupChanged(int id)
{
    // The last digit is the slot in all three groups: 603, 613 and 623 belong to slot 3.
    int s = id % 10;
    AudioStream* dev = nullptr;
    int item = uiGetControlValue(ctl(kCtlPopup, 610 + s));
    if (item >= 1 && size_t(item) <= listedDevices[s].size()) dev = listedDevices[s][size_t(item - 1)];
    // 0 tells changeEditedSlot that no channel was picked, so it keeps the present one where it
    // fits.
    int channelItem = id >= 620 ? uiGetControlValue(ctl(kCtlPopup, id)) : 0;
    int modeItem = uiGetControlValue(ctl(kCtlPopup, 600 + s));
    if (s == kInputSlot && modeItem == 3) modeItem = edited[s].mode + 1;  // the input cannot be off
    changeEditedSlot(edited[s], modeItem, dev, channelItem);
    std::lock_guard config(audioConfigLock);
    // A new mode filters the devices and a new device has other channels, so the slot's menus are
    // all refilled.
    fillSlotMenus(s);
}

void setUpMIDIList()
{
    UiControl* list = ctl(kCtlDataBrowser, 600);
    if (!list) reportFatalError(-1, "initAudioStgsWindow", kSource, 301);
    uiListSetColumns(list, {UiListColumn{fourCC("ckbx"), "", 28, UiListColumn::checkBox, true},
                            UiListColumn{fourCC("dest"), "Destination", 320, UiListColumn::text, false}});
    uiListSetSortColumn(list, fourCC("dest"), true);
    // Rows are MIDI destination records (engine/midiclock.h): the check box shows and edits the
    // edited flag, OK makes it the live one.
    UiListCallbacks cb;
    cb.text = [](UiItem item, uint32_t) { return std::string(reinterpret_cast<const MIDIDestination*>(item)->name); };
    cb.value = [](UiItem item, uint32_t) { return int(reinterpret_cast<const MIDIDestination*>(item)->editEnabled); };
    cb.setValue = [](UiItem item, uint32_t, int v) { reinterpret_cast<MIDIDestination*>(item)->editEnabled = v ? 1 : 0; };
    cb.less = [](UiItem a, UiItem b, uint32_t) {
        return strcasecmp(reinterpret_cast<const MIDIDestination*>(a)->name, reinterpret_cast<const MIDIDestination*>(b)->name) < 0;
    };
    uiListSetCallbacks(list, cb);
    uiSetHelpTag(list, "Check the MIDI destinations that get Brevolta's MIDI clock.");
}

// One row per MIDI destination, sorted by name.
void fillMIDIList()
{
    UiControl* list = ctl(kCtlDataBrowser, 600);
    std::vector<UiItem> rows;
    for (MIDIDestination* d = midiDestinations; d; d = d->next) rows.push_back(reinterpret_cast<UiItem>(d));
    uiListSetItems(list, rows);
    uiListSetSortColumn(list, fourCC("dest"), true);
}

void initWindow()
{
    uiSetWindowHandler(window, [](const UiEvent& e) {
        if (e.kind == UiEventKind::windowClose) {
            closeAudioStgsWind(0);  // as Cancel; the window then closes
            return -1;
        }
        if (e.kind != UiEventKind::controlHit) return -1;
        uint32_t sig = uiControlSignature(e.control);
        int id = uiControlID(e.control);
        if (sig == kCtlButton) {
            closeAudioStgsWind(id == 600);
            return 0;
        }
        if (sig != kCtlPopup) return -1;
        if (id == 630) {
            int item = uiGetControlValue(e.control);
            // Item 1 is the blank row, so item 2 is entry 0; with 3 devices, items 2 to 4 pass.
            if (item >= 2 && size_t(item - 1) <= allDeckDevices.size()) {
                assignEveryDeckTo(edited, allDeckDevices[size_t(item - 2)], defaultStreamFor(1));
                fillEveryMenu();
            }
            uiSetControlValue(e.control, 1);
            return 0;
        }
        if ((id >= 600 && id <= 607) || (id >= 610 && id <= 617) || (id >= 620 && id <= 627)) {
            slotPopupChanged(id);
            return 0;
        }
        return -1;
    });
    setUpMIDIList();
}

// The mode popups' menus, unchecked; the input slot's cannot be switched off.
void fillModeMenus()
{
    for (int s = 0; s < kSlotCount; ++s) {
        UiControl* popup = ctl(kCtlPopup, 600 + s);
        if (!popup) reportFatalError(-1, "initAudioStgsWindow", kSource, 305);
        if (uiMenuItemCount(uiGetPopupMenu(popup)) == 3) continue;
        UiMenu* modes = uiNewMenu("");
        for (const char* t : kModeItems) uiAppendMenuItem(modes, t);
        uiSetPopupMenu(popup, modes);
        uncheckPopupItems(600 + s);
    }
    uiEnableMenuItem(uiGetPopupMenu(ctl(kCtlPopup, 600 + kInputSlot)), 3, false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The rules

std::vector<AudioStream*> slotDeviceChoices(int slot, int32_t mode)
{
    std::vector<AudioStream*> out;
    int32_t isInput = slot == kInputSlot ? 1 : 0;
    for (AudioStream* s = engineState.devices; s; s = s->next)
        if (s->isInput == isInput && s->streamID != -1 && s->numChannels >= (mode == kSlotStereo ? 2 : 1)) out.push_back(s);
    return out;
}

void assignEveryDeckTo(EditedSlot* slots, AudioStream* device, AudioStream* input)
{
    // Without a device nothing changes, the input slot included.
    if (!device) return;
    const int n = device->numChannels;
    // Fewer than 4 channels hold no two separate pairs, so the decks get single channels instead.
    const bool mono = n < 4;
    for (int d = 0; d < kDeckCount; ++d) {
        EditedSlot& e = slots[d];
        e.stream = device;
        copyName(e.name, device->name);
        e.mode = mono ? kSlotMono : kSlotStereo;
        // With 2 channels, d = 0, 1, 2, 3 gives channels 0, 1, 0, 1; with 6 there are 3 pairs and
        // it gives 0, 2, 4, 0. The test for n > 0 avoids a remainder by zero, and in stereo n / 2
        // is at least 2.
        e.channel = mono ? (n > 0 ? d % n : 0) : 2 * (d % (n / 2));
    }
    for (int s : {kClickSlot, kMixerSlotA, kMixerSlotB}) {
        EditedSlot& e = slots[s];
        e.stream = device;
        copyName(e.name, device->name);
        if (e.channel + 2 > n) e.channel = 0;
    }
    if (input) {
        EditedSlot& e = slots[kInputSlot];
        e.stream = input;
        copyName(e.name, input->name);
        // A one-channel input cannot take a pair: it is listened to in mono.
        e.mode = input->numChannels >= 2 ? kSlotStereo : kSlotMono;
        e.channel = 0;
    }
}

void changeEditedSlot(EditedSlot& e, int modeItem, AudioStream* device, int channelItem)
{
    // The mode is set first, because the channel below depends on it. An item outside 1 to 3
    // leaves it as it was.
    if (modeItem >= 1 && modeItem <= 3) e.mode = modeItem - 1;
    e.stream = device;
    copyName(e.name, device ? device->name : "");
    // Channel item 3 is channel 4 in stereo and 2 in mono. Without a pick, a slot turned from mono
    // to stereo on channel 3 moves down to 2, because pairs begin on even channels.
    if (channelItem > 0)
        e.channel = e.mode == kSlotStereo ? (channelItem - 1) * 2 : channelItem - 1;
    else if (e.mode == kSlotStereo && e.channel % 2 == 1)
        e.channel -= 1;
    // A channel that runs past the device goes back to 0: a pair at 4 needs 6 channels, so it does
    // not fit a device with 4. No device also gives 0.
    if (!device || device->numChannels < e.channel + width(e.mode)) e.channel = 0;
}

// ---------------------------------------------------------------------------------------------
// The window

const EditedSlot& editedAudioSlot(int slot) { return edited[slot]; }
bool audioStgsWindowOpen() { return windowOpen; }

void doAudioStgs()
{
    if (!window) window = uiWindowForID(600);
    if (!window) {
        // Made at start-up with the other windows; programs without the main window make it here.
        window = uiCreateWindow("Audio Settings");
        if (!window) reportFatalError(-1, "doAudioStgs", kSource, __LINE__);
        uiRegisterWindowForIDs(600, 699, window);
    }
    if (needsInit) {
        initWindow();
        needsInit = false;
    }
    fillModeMenus();
    {
        // The copy is taken under the lock that closeAudioStgsWind holds when it writes the slots,
        // and the block ends before fillEveryMenu takes that lock itself. Running this while the
        // window is open reloads the live table and drops the edits.
        std::lock_guard config(audioConfigLock);
        for (int s = 0; s < kSlotCount; ++s) {
            AudioSlot& live = audioSlots[s];
            edited[s].stream = live.stream.load();
            std::memcpy(edited[s].name, live.name, kAudioNameBytes);
            edited[s].name[kAudioNameBytes - 1] = 0;
            edited[s].mode = live.mode;
            edited[s].channel = live.channel;
        }
    }
    fillEveryMenu();
    // The click track must not change while its slot is being edited.
    if (!uiHasCommand(fourCC("cltr"))) reportFatalError(-1, "doAudioStgs", kSource, 47);
    uiEnableCommand(fourCC("cltr"), false);
    // The MIDI destinations' rows, each live enabled flag copied into its edited flag.
    beginMIDIDestinationEdits();
    fillMIDIList();
    uiSelectWindow(window);
    windowOpen = true;
}

void closeAudioStgsWind(int apply)
{
    uiHideWindow(window);
    windowOpen = false;
    // The rows are addresses of destination records, and a change of that list is ignored while
    // the window is closed, so no row may stay behind.
    if (UiControl* list = ctl(kCtlDataBrowser, 600)) uiListSetItems(list, {});
    if (!uiHasCommand(fourCC("cltr"))) reportFatalError(-1, "closeAudioStgsWind", kSource, 83);
    uiEnableCommand(fourCC("cltr"), true);
    if (!apply) return;
    for (int s = 0; s < kSlotCount; ++s) {
        AudioSlot& live = audioSlots[s];
        const EditedSlot& e = edited[s];
        // A slot with the same stream, mode and channel is neither stopped nor rewritten.
        if (live.stream.load() == e.stream && live.mode == e.mode && live.channel == e.channel) continue;
        // Stopped before its routing changes, and before either lock is taken.
        stopSlot(s);
        {
            // Both locks are held, so code that holds either of them sees the slot's fields change
            // together.
            std::lock_guard config(audioConfigLock);
            std::lock_guard io(engineState.ioLock);
            live.stream = e.stream;
            std::memcpy(live.name, e.name, kAudioNameBytes);
            live.name[kAudioNameBytes - 1] = 0;
            live.mode = e.mode;
            live.channel = e.channel;
            live.running = 0;
        }
        // A playing deck whose slot was switched off ends its playback.
        if (s < kDeckCount && e.mode == kSlotUnassigned) deckDeviceLost(s);
    }
    updateAudioSlots(1);
    // Each MIDI destination's edited flag becomes its live flag.
    applyMIDIDestinationEdits();
}

void refreshAudioStgs()
{
    // Only the menus are rebuilt; the choices already made stay in edited.
    if (windowOpen) fillEveryMenu();
}

void audioStgsHandleChangedMIDIDestList()
{
    if (windowOpen) fillMIDIList();
}
