#pragma once
// The preferences file "brevolta.prefs" in the preferences folder (big-endian, unpadded):
//   0  int32 version (written as 2)
//   4  int32 midiDisabled
//   8  70-byte audioFilesFolder location (version 2 and later)

#include <cstdint>
#include <string>

#include "platform/file_location.h"

// 1 = MIDI output is not initialised and its commands are disabled.
extern int32_t midiDisabled;
// The path shown and chosen in the Preferences window.
extern char chosenAudioPath[4096];
// audioFilesFolder is declared in app/folders.h.

// Creates "~/Library/Preferences/Brevolta" (fatal after the alert "Couldn't create preferences
// directory." when it cannot), records prefsFolder, and reads the preferences file. A missing
// file leaves the defaults and clears audioFilesFolder. A damaged file (shorter than its
// version says) keeps what was whole, is kept beside under a new name, and is reported once on
// standard error / an alert; the program starts normally.
void loadPrefs();
// Writes the preferences file (version 2) by atomic replace. Failures are fatal (savePrefs).
void savePrefs();

// Parses preferences bytes (loadPrefs's reader). Returns 0 when whole, -1 when short (the
// fields that were whole are set).
int parsePrefs(const uint8_t* data, size_t size, int32_t* midi, FileSpec* audioFolder);

// The Preferences window ("Prefs", controls 900 ... 999): 'ckbx' 900 MIDI output (checked =
// midiDisabled 0), 'sttx' 900 the chosen audio-files path, 'butn' 900 OK, 901 Cancel, 902
// choose a folder, 903 the default folder. OK applies the MIDI switch, moves the audio-files
// folder when another was chosen (settings/audiofolder.h) and saves the preferences; Cancel
// applies nothing. Opens the window, or brings it to the front (command 'pref').
void doPrefs();
// The test of a folder chosen with the Choose button: refused (after its alert) inside the
// preferences folder, as the user files folder itself, as a "Crates" folder, or on a read-only
// volume.
bool audioFolderChoiceRefused(const std::string& path, bool volumeReadOnly);
