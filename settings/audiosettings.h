#pragma once
// The Audio Settings window ("Audio Settings", controls 600 ... 699): routes the eight audio
// slots to device streams and channels, and (with MIDI clock output) chooses the MIDI
// destinations. It edits a copy of the slot table; OK ('butn' 600) applies the copy, any other
// button throws it away.
//
// Controls for slot s (0 ... 7): mode popup 'pmnu' 600 + s ("Stereo", "Mono", "Off"; the input
// slot cannot be off), device popup 610 + s, channel popup 620 + s. Popup 630 puts every slot on
// one output device. The MIDI destination list is 'dbrw' 600 (check box column 'ckbx', name
// column 'dest').

#include <cstdint>
#include <vector>

#include "engine/audio.h"

// One slot as the window edits it.
struct EditedSlot {
    AudioStream* stream = nullptr;
    char name[kAudioNameBytes] = {};
    int32_t mode = kSlotUnassigned;
    int32_t channel = 0;
};

// 'astg': opens the window with a fresh copy of the live slot table.
void doAudioStgs();
// Closes the window; apply != 0 copies the edited slots over the live ones that differ and
// restarts the devices.
void closeAudioStgsWind(int apply);
// 'aslc' (the device list changed): refills every menu while the window is open.
void refreshAudioStgs();
// 'mdlc' (the MIDI destination list changed): rebuilds the destination rows while open.
void audioStgsHandleChangedMIDIDestList();
bool audioStgsWindowOpen();

// The edited copy (tests read it while the window is open).
const EditedSlot& editedAudioSlot(int slot);

// The window's rules, on an edited slot table.
//
// The devices the device popup of a slot lists: streams of its direction (input for the input
// slot) with at least 2 channels in stereo, 1 otherwise; streams that are not alive are listed
// too (disabled).
std::vector<AudioStream*> slotDeviceChoices(int slot, int32_t mode);
// Popup 630: the decks go onto `device` (mono when it has fewer than 4 channels, else pairs),
// channels handed out in turn and starting over when they run out; the click and mixer slots go
// onto it in their own mode, keeping their channel when it fits; the input slot goes onto
// `input` (when there is one) at channel 0, stereo when it has two channels, else mono.
void assignEveryDeckTo(EditedSlot* slots, AudioStream* device, AudioStream* input);
// A slot's popup changed: mode item (1 ... 3), the device now chosen (may be null), and the
// channel item when the channel popup was the one changed (0 otherwise).
void changeEditedSlot(EditedSlot& slot, int modeItem, AudioStream* device, int channelItem);
