#pragma once
// The Mixer pane (pane 3 of the main window, controls 1200 ... 1299): the mixer switch, the two
// strips' and two outputs' controls, their meters and the strips' track texts.
//
// Every slider runs 0 ... 1000000 (v = value / 1000000). Modifier keys while a slider moves:
// command (Ctrl) sets the slider's neutral value, option (Alt) applies the value only when the
// mouse is released, shift glides towards the slider at 1/15 of its range per second while the
// mouse button stays down.

#include <cstdint>

constexpr int kMixerNotHandled = -9874;

// Start-up (initUI), before the state file is read: the defaults, slider ranges and live
// tracking, meters, input popups, the pane's hooks.
void initMixerPane();

// The controls from the settings.
void refreshMixerControls();
void refreshStripControls(int strip);
// The strips' track texts (artist, album, title, state label, time) of their input decks; the
// Channels pane asks for them (paneHooks.mixerDeckLabels) whenever a deck changes.
void refreshStripLabels(int strip);
void refreshMixerLabels();

// The pane's control dispatch: 0 handled, kMixerNotHandled otherwise.
int mixerControlHit(uint32_t signature, int id);
int stripControlChanged(uint32_t signature, int id, int strip);
int outputControlChanged(uint32_t signature, int id, int output);

// The status thread's refresh while the pane is in front (at most every 50 ms): meters, time
// texts, glide.
void updateMixerPane();
// The glide's step after elapsedMs (updateMixerPane's part): the gliding slider moves towards
// where the user holds it by 1/15 of its range per second; a released mouse button ends it.
void advanceMixerGlide(double elapsedMs, bool buttonDown);
// The slider that glides now; 0 none.
int mixerGlidingSlider();
