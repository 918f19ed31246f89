#pragma once
// Putting analysed import items into the library: the item's source class decides, through
// importHandling, whether its file is used where it lies, copied into the audio-files folder, or
// encoded to MP3 (beside the source or into the audio-files folder); the track's overview and
// VBR map files are written and a new Song joins the library and the Songs list.
//
// Source classes:
//   0  MP3 on a fixed volume, variable bit rate or a constant one above encodeKbps
//   1  MP3 on a fixed volume at or below encodeKbps
//   2  WAV or AIFF on a fixed volume
//   3  MP3 on an ejectable volume (an audio CD), or a temporary file
//   4  WAV or AIFF on an ejectable volume, or a temporary file (CD tracks read by the analysis)
// Handling: 0 use in place, 1 encode to MP3 beside the source, 2 copy into the audio-files
// folder, 3 encode to MP3 into the audio-files folder.
//
// Files appear under their names only when complete (written out of sight and renamed): a full
// disk, a removed folder or a cancel leaves nothing half-written in the library or the
// audio-files folder, and the source is never changed.
//
// Runs on the import worker (a cooperative thread); it gives way only in the progress reports.

#include <cstdint>
#include <string>

struct ImportItem;

enum ImportHandling : int32_t { kUseInPlace = 0, kEncodeBeside = 1, kCopyToLibrary = 2, kEncodeToLibrary = 3 };

// The item's source class (0 ... 4).
int importSourceClass(const ImportItem* item);
// The handling used for a class: importHandling[class], where a value the class cannot take
// (a temporary file or a CD track used in place or encoded beside itself would be lost with
// the queue item, a value outside 0 ... 3) is replaced by the class's default.
int importHandlingFor(int sourceClass);
// The texts of a handling ("use in place", "encode beside", "copy", "encode into library").
const char* importHandlingName(int handling);

// "Song.wav" -> "Song.mp3", "Song-192.mp3" when that exists, then "Song_1.mp3" ... "Song_98.mp3".
// "" when all are taken. exists(name) says whether a name is taken in the source's folder.
std::string unusedMp3Name(const std::string& sourceName, int kbps, bool (*exists)(const std::string& folder, const std::string& name),
                          const std::string& folder);

// The track number putInLibrary takes for an item (newUniqueTrackID unless a caller hands them
// out itself, as brevolta-tool import does for parallel work).
extern int32_t (*importTrackIDFor)(ImportItem* item);

// 0 when the track entered the library (the item is then marked deleted), -1 otherwise.
int putInLibrary(ImportItem* item);

// What putInLibrary did last, for reports: the handling and the file the track now plays from.
struct InsertReport {
    int handling = -1;
    int sourceClass = -1;
    std::string destination;
};
extern InsertReport lastInsertReport;

// Links the import queue to the library insertion (importHooks.putInLibrary). Start-up and
// brevolta-tool.
void installLibraryInsertHooks();
