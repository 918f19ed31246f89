#pragma once
// The state file "brevolta.state" in the preferences folder: how the user left Brevolta
// (windows and panes, column orders, audio and MIDI routing, mixer and recorder settings, the
// master tempo). Big-endian, unpadded; the leading int32 is the version (20 is written), and
// each block's reader uses it to know which fields an older file holds.
//
// Writing goes through a temporary file that is renamed over the old one, so a crash never
// leaves a half-written file. A file that ends inside a block is kept beside as
// "brevolta.state.damaged-<date>-<time>", Brevolta starts with its defaults and says so once.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"

constexpr int32_t kStateFileVersion = 20;
extern const char* const kStateFileName;  // "brevolta.state"

// The version of the file being read; 20 after saveState.
extern int32_t stateVersion;

// Start-up step 9: reads the state file (writing a default one first, and setting freshStart,
// when there is none) and shows the main window.
void loadState();
// Writes the whole file (quit paths, and loadState when the file is missing).
void saveState();

// The whole file image for the current settings.
std::vector<uint8_t> encodeState();
// Checks and applies a file image. Returns 0, or -1 when it ends inside a block (nothing is
// then applied).
int applyStateImage(const std::vector<uint8_t>& data);
// Only the check: 0 when the image holds every block its version asks for, else -1.
int checkStateImage(const uint8_t* data, size_t size);

// The Import pane's settings (bit rate, mode, handling, the queue left aside) of a file image,
// without applying anything: brevolta-tool import uses what the program stored. 0, or -1 when
// the image ends inside a block.
struct ImportPaneBlock;
int readImportSettings(const std::vector<uint8_t>& data, ImportPaneBlock& out);

// The shell's own blocks.
void saveMenuBarState(ByteWriter& file);
void saveMainWindowState(ByteWriter& file);

// Column-order sub-block of a list control ('dbrw' id): read or write one.
void readDataBrowserColOrder(ByteReader& file, int listID);
void writeDataBrowserColOrder(ByteWriter& file, int listID);

// The name the last damaged file was kept under ("" when none).
extern std::string damagedStateFileName;
