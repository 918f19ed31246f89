#pragma once
// Moving the audio-files folder to the place chosen in the Preferences window.
//
// Before anything moves, the new folder must hold only files Brevolta makes ("Illegal Files")
// and no name that is also in the old folder ("Duplicate Files"); across file systems the new
// one must have room for the old folder's files ("Insufficient disk space"). Then each library
// track's file of the old folder ("<trackID>.mp3", ".ovw", ".vmp" ...) gets its place in the new
// folder: on the same file system as a second name of the same file (a hard link), across file
// systems as a copy written under a hidden name, flushed and renamed into place. The old folder
// keeps every file until the move is complete, and only then does audioFilesFolder switch (the
// preferences are saved at that moment) and the old names go. A cancel or a failure removes the
// new names again. So at every moment each track's audio is whole in the one folder the library
// and the preferences point to, and the old folder is empty of track files once it is done.
//
// A journal "brevolta.move" in the preferences folder lists what was placed; a move cut short by
// a crash is finished or undone at the next start (finishInterruptedAudioMove), removing only
// names whose twin is in the folder in use.

#include <functional>
#include <string>
#include <vector>

// Applies a changed chosenAudioPath (a folder that exists and is not the current one). Shows
// the alerts and prompts of the checks and failures itself; runs on the main thread and yields
// to the cooperative threads, with the progress alert "Moving files" when there are many files.
void maybeMoveAudioDir();

// The checks, each a sorted list of names. Foreign files: the visible entries of the new folder
// whose names are not of the kinds Brevolta writes there (extended regular expression
// "^([0-9]*|.temp[^.]*).(mp3|ovw|vmp|aiff|wav|raw)$", and ".DS_Store" files).
std::vector<std::string> foreignAudioFolderFiles(const std::string& folder);
// Visible names in both folders (".DS_Store" files aside).
std::vector<std::string> duplicateAudioFolderFiles(const std::string& oldFolder, const std::string& newFolder);

// Start-up, once the preferences are read: a move that was cut short is completed (the
// preferences name the new folder) or undone (they do not). Nothing happens without a journal.
void finishInterruptedAudioMove();

// Called after each entry of the old folder the move looked at, with the count so far and the
// number of entries (tests watch a move's progress through it; null: nothing).
extern std::function<void(int done, int total)> audioMoveEntryDone;
