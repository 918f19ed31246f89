#pragma once
// MP3 encoding of imported tracks: the track is read through the offline processor (the same
// source and cuts as playback) and encoded with LAME at a constant bit rate, with LAME's Info
// frame at the start and an ID3v1.1 tag at the end.
//
// The output is written to a temporary dot-file beside the destination, flushed, and renamed
// over the destination only when it is complete: a full disk, a removed folder, an error or a
// cancel leaves no part of a file behind, and the source is only read.
//
// Runs on the import worker (a cooperative thread); it gives way only inside `progress`.

#include <cstdint>
#include <functional>
#include <string>

struct ImportItem;
struct Song;

// Results of the encoding.
enum Mp3EncodeResult : int {
    kEncodeOK = 0,
    kEncodeCannotOpen = -2,   // the output file could not be created
    kEncodeFailed = -3,       // the processor could not be set up, or the encoder failed
    kEncodeWriteFailed = -4,  // the output could not be written (a full disk, a removed folder)
    kEncodeCancelled = -5,    // progress asked to stop
};

// The texts of the ID3v1 tag (each cut to 30 bytes) and the track number (1 ... 255, else
// none).
struct Mp3TagTexts {
    std::string title, artist, album;
    int trackNum = 0;
};

// Encodes `song` (read as the offline processor reads it, for presetItem when given) into the
// MP3 file at outPath: kbps one of the bit rates, mode 1 joint stereo, 0 plain stereo.
// progress(framesDone) returns nonzero to cancel. On success the song describes the new file:
// audioStart 0, bitrateKbps kbps, format MP3, fileSize, totalSamples the frames encoded, no cuts
// (a track that had cuts gets the overview rebuilt during the pass). A VBR map of the source
// stays with the song for its caller (the new file has a constant bit rate and needs none).
int mp3EncodeSong(Song* song, ImportItem* presetItem, int kbps, int mode, const std::string& outPath,
                  const Mp3TagTexts& tag, const std::function<int(int32_t framesDone)>& progress);

// The import's form: the item's song into the file its fileSpec names, tagged with the item's
// title, artist and album (the default names for empty ones) and track number. progress(item,
// framesDone) returns nonzero to cancel (the import passes reportImportProgress).
using ImportEncodeProgress = int (*)(ImportItem* item, int32_t framesDone);
int mp3EncodeImportItem(ImportItem* item, int kbps, int mode, ImportEncodeProgress progress);

// The tag texts of an import item: its title, artist and album, each replaced by the item's
// default name when empty, and its track number.
Mp3TagTexts importTagTexts(const ImportItem* item);
