#pragma once
// Recognition of the audio files Brevolta plays and imports: 16-bit stereo 44100 Hz WAV, AIFF
// and AIFF-C ("NONE" big-endian, "sowt" little-endian), and MP3 (a verified frame header in the
// first 4096 bytes). Also the temporary WAV files of the import steps and their 44-byte header.
//
// The readers take an open file (a POSIX descriptor) and leave it at the first sample byte (for
// MP3: the first frame header) when they accept it. Every size read from a file is checked
// against the file before it is used. A rejected file sets a short reason (rejectionReason).

#include <cstdint>
#include <string>

#include "platform/file_location.h"

struct Song;

// WAV: 0 positioned at the first sample byte, or -1.
int readWavHeader(int fileRef);
// AIFF / AIFF-C: 0 positioned at the first sample byte, or -1. With a song: totalSamples = the
// COMM frame count, fileSize = frames x 4, format 1 (AIFF, AIFF-C "NONE") or 3 ("sowt").
int readAiffHeader(Song* song, int fileRef);
// MP3: 0 positioned at the first frame header, or -1. With a song: format 2, fileSize = file
// length, audioStart = first header's offset, bitrateKbps = its bit rate; with fullInfo and a
// variable bit rate, bitrateKbps 0 and the VBR map built.
int readMp3Header(Song* song, int fileRef, bool fullInfo);

// Tries WAV, then AIFF / AIFF-C, then MP3. The SongFormat, or -1.
int detectAudioFormat(const FileSpec& location);
int detectAudioFormatOfPath(const std::string& path);

// Why the last reader on this thread rejected its file ("" after an acceptance).
const char* rejectionReason();

// The largest COMM chunk read (a compression name is at most 255 bytes).
constexpr int kMaxCommChunk = 512;

// ---------------------------------------------------------------------------------------------
// Temporary WAV files (".tempRaw%05d.wav" in the audio-files folder)

// The highest number of an existing temporary file; the import queue sets it when it scans the
// audio-files folder.
extern int highestTempRaw;

// Creates a new empty temporary file numbered one above highestTempRaw (which is raised) and
// stores its location in tempSpec; usingTempRaw = 1. A failure is fatal (createTempRawFile).
void createTempRawFile(FileSpec* tempSpec, uint8_t* usingTempRaw);
// Writes the 44-byte WAV header for the file's current length at its start and leaves the file
// positioned at its end. 0, or an errno value.
int writeWavHeader(int fileRef);
// The song fields for reading its temporary file: fileSize = its length, totalSamples =
// (length - 44) / 4, audioStart 44, format WAVE. 0, or -1 when the file cannot be examined.
int setupSongForTempRaw(Song* song, const FileSpec& tempSpec);
// The name an import item without one shows once it reads its temporary file: "Track %d" with
// the track number for a track of an audio CD, else "Local WAVE of %s" with the source's name.
std::string tempRawDisplayName(bool fromAudioCD, int trackNum, const std::string& sourceName);

// ---------------------------------------------------------------------------------------------
// Whole-file examination (command-line tools, tests)

// Recognises the file like detectAudioFormat and fills the song's format fields as an import
// does: format, audioStart, fileSize, totalSamples, bitrateKbps (0 with the VBR map built when
// fullInfo finds a variable bit rate). For WAV files fileSize is the file's length and
// totalSamples the frames after audioStart. 0, or -1 with the reason of each reader in `why`.
int examineAudioFile(const std::string& path, Song* song, bool fullInfo, std::string* why);
