#pragma once
// Crates: the current crate is the set of picked tracks (Song::picked); crate files keep such
// sets as text, one track number per line ("%d\n", library order), in UTF-8 plain text, by
// default in the "Crates" folder of the user files folder (Mac type "crat", creator "VIDO").
// Every save replaces the file atomically. Reading accepts any decimal integers separated by
// white space; numbers of tracks that are no longer in the library are skipped, and so are
// words that are not numbers; the user is told once what was skipped.
//
// The crates popup ('pmnu' 131): the first seven items come from the interface description and
// carry 'crnw' (new), 'crld' (open), 'crme' (merge), 'crsv' (save) and 'crsa' (save as); then,
// with recent crates, a separator and the five most recently used crate files.
//
// Main thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_location.h"

struct UiControl;

constexpr int kRecentCrateRefBytes = 80;
constexpr int kMaxRecentCrates = 5;
constexpr int kCratesMenuFixedItems = 7;
// A crate file is read up to this size; the rest of a larger file is skipped (a crate of a
// whole 100 000-track library is under 1 MB).
constexpr size_t kMaxCrateFileBytes = 16u << 20;

extern const char* const kCratesFolderName;     // "Crates"
extern const char* const kUntitledCrateName;    // "Untitled Crate"

// The current crate.
extern FileSpec crateSpec;     // its file; untitled: the "Crates" folder with the untitled name
extern int32_t crateUntitled;  // 1 while it was never saved or opened
extern int32_t crateChanged;   // 1 when the picks differ from what was last saved or opened

// Recent crates, most recent first, as stored in the state file (80-byte references; ones this
// program cannot resolve are kept as they are and not offered).
using CrateRef = std::array<uint8_t, kRecentCrateRefBytes>;
extern std::vector<CrateRef> recentCrateRefs;

// The reference of a location ('bvcr', then the 70-byte location, then zeros), and the
// location of a reference. false when the reference is not one of ours.
CrateRef crateRefFromSpec(const FileSpec& location);
bool crateSpecFromRef(const CrateRef& ref, FileSpec& location);

// What a crate file holds: its track numbers in order, the words that were not numbers
// (damaged, non-UTF-8 or out-of-range entries) and whether the file went beyond
// kMaxCrateFileBytes (only that much is read).
struct CrateContents {
    std::vector<int32_t> trackIDs;
    int32_t damaged = 0;
    bool truncated = false;
};
CrateContents parseCrate(const uint8_t* data, size_t size);
// The file text for the picked tracks, in library order.
std::string crateText();
// The crate's name (the name part of crateSpec).
std::string crateName();
// A file a crate dialog offers: type "crat" and creator "VIDO"; or, on a file system that keeps
// no type codes (or for a file copied without them), a file that begins like a crate.
bool isCrateFile(const std::string& path);

// 0, or -1 when "Untitled Crate" and "Untitled Crate 1" ... "Untitled Crate 999" all exist.
int newCrate();
// Open (merge 0: replaces the picks, after offering to save changed ones) or merge a crate;
// location null asks for the file. 0 or -1.
int openCrate(int merge, const FileSpec* location);
int loadCrateAux(const FileSpec& location, int merge);
// Saves the picks into the crate's file; askName 1 (or an untitled crate) asks for the name.
// 0 or -1 (cancelled, or the file could not be written: the user is told).
int saveCrate(int askName);
// The open dialog for crate files, starting at *location. 0 with the chosen file, or -1.
int chooseCrateNav(FileSpec* location);
// The question whether to save the changed crate: 1 save, 2 cancel, 3 do not save.
int askSaveCrateChanges();
// 0 to go on (saved, not changed, or not to be saved), -1 cancelled.
int maybeSaveCrate();
// The quit path's question. askUser 0 (SIGTERM, SIGINT): nothing is asked; changed picks are
// kept in a new crate file in the "Crates" folder ("<name> (unsaved)", numbered when taken),
// which becomes the most recent crate; the crate's own file is left as it was.
int crateMayQuit(int askUser);
// Makes the "Crates" folder the working directory (creating it; failure: fatal).
void chdirToCrateFileDir();
void rememberRecentCrate(const FileSpec& location);
void rebuildCratesMenu();
// A choice in the crates popup.
void crateMenuCommand(UiControl* popup);
// The file a recent-crates item (9 or later) stands for; false when none.
bool recentCrateForItem(int item, FileSpec& location);
