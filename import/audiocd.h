#pragma once
// Audio CDs in the import queue: a CD item's table of contents, disc ID and lookup
// (prepareCDItem), the CD information applied to its tracks (applyCDInfo), and what is left of
// it when the disc goes (cdGone): the tracks already copied to temporary WAV files stay, as an
// album folder "Album N".
//
// Runs on the main thread and the import worker (cooperative threads: no locks).

#include <string>
#include <vector>

#include "import/cdlookup.h"

struct ImportItem;

// 1 when the folder is an audio CD volume: its name begins with "Audio CD" and it holds a
// ".TOC.plist" (a disc or image of the CD layer, or a plain folder laid out the same way).
bool isAudioCDVolume(const std::string& folderPath);

// The worker's preparation of a CD item: the disc ID from its table of contents, the CD
// information record cleared for another disc (and then looked up when autoCDLookup is on),
// and the record applied to the item. 0, or -1 when the table of contents cannot be read (the
// tracks keep the names of their files).
int prepareCDItem(ImportItem* item);
// The record's disc length and ID to the CD item, its track lengths and (where the record has
// a title) artist, album, title, track number and disc ID to the tracks directly inside it.
void applyCDInfo(ImportItem* item, const CDInfo& info);
// The CD of the item is gone (or the queue is being saved): its tracks without extracted audio
// are deleted; when none is left the CD item goes too, else it becomes the album folder
// "Album N" of the tracks' temporary WAV files.
void cdGone(ImportItem* item);
// cdGone for every CD item (before the Import pane's state is saved).
void reconcileCDItems();
// The idle check of the Import pane: the CD layer's volumes brought up to date, then cdGone for
// every CD item whose volume is no longer online.
void checkCDItemsOnline();

// The CD images named on the command line: "--cd-image FILE.cue" or "--cd-image=FILE.cue".
std::vector<std::string> cdImageArguments(int argc, char** argv);
// Starts the CD layer with those images and the one of the "CDImage" setting (watchDrives: the
// drive watcher too).
void startAudioCDs(const std::vector<std::string>& images, bool watchDrives);
// Links the import queue to the CD code (importHooks) and the Import pane's idle check.
void installAudioCDHooks();
