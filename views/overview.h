#pragma once
// Track overviews: a loudness profile with 140 points per beat at the tempo ovwBPM. A point is
// the mean absolute left sample over 18900 / ovwBPM frames, / 129, + 1 (1 ... 255). Built
// inside the offline processor, kept in the Song (ovwData, ovwLen, ovwInfo, ovwBPM) and stored
// as "%d.ovw" in the audio-files folder:
//
//   int32 ovwLen (point count, 0 allowed), int32 ovwInfo (largest point), ovwLen point bytes
//
// big-endian and unpadded; bytes after the points are ignored. The same record is embedded in
// other files (the import queue) through writeOverview / readOverview.

#include <cstdint>
#include <string>

struct Song;
struct SongProcessor;
struct ImportItem;
class ByteWriter;
class ByteReader;

constexpr int kOverviewPointsPerBeat = 140;

// Frames per point at a tempo: 2646000 / bpm / 140 (fractional).
double overviewFramesPerPoint(double bpm);
// Points of a track of totalSamples frames: trunc(totalSamples / framesPerPoint + 1).
int32_t overviewPointCount(int32_t totalSamples, double bpm);
// trunc(sum / framesPerPoint / 129 + 1), at most 255.
uint8_t overviewPointValue(int64_t sumOfAbsLeft, double framesPerPoint);

// The build inside the processor (its ovwBuf ... samplesPerByte fields). start: -1 after the
// alert "Out of memory allocating overview". add: after each batch of stereo frames, in order.
// finish: success hands the points to the track (ovwLen = the planned count); otherwise the
// buffer is released and the track keeps its old overview.
int startOverviewBuild(SongProcessor* proc);
void addOverviewFrames(SongProcessor* proc, const int16_t* frames, int32_t count);
void finishOverviewBuild(SongProcessor* proc, bool success);

// Rebuilds a track's overview from its audio (2048-frame batches, "Generating overview"
// progress alert with Cancel). 0, or -1 (processor failed or cancelled: the old overview stays).
// With an import item, the audio is the item's (its temporary decoded file or its source).
int generateOverview(Song* song, ImportItem* item = nullptr);

// One header-plus-points record. read: 0, or -1 (short; a short point read leaves no data).
int readOverview(ByteReader& in, Song* song);
int readOverview(int fileRef, Song* song);
void writeOverview(ByteWriter& out, const Song* song);
// Writes the record to an open file; a failed write is fatal (writeOverview).
void writeOverview(int fileRef, const Song* song);
// Saves "%d.ovw" in the audio-files folder (replaced atomically; type "????", creator "VIDO").
// A failure is fatal (saveOverview).
void saveOverview(const Song* song);
// The track's "%d.ovw" path ("" when the audio-files folder does not resolve).
std::string overviewPath(const Song* song);

// A sample track's overview: reads "%d.ovw" from the sample folder into the track and saves it
// into the audio-files folder. 0, or -1 when the sample's file is missing or damaged.
int copySampleOverview(Song* song, const std::string& sampleFolderPath);
// Links the track library to the overview files (libraryHooks.copySampleOverview); start-up.
void installOverviewHooks();

// Reads the track's "%d.ovw" when its overview is not in memory. True when the track has an
// overview now (a damaged file leaves it without points).
bool loadOverviewFile(Song* song);
// Makes a track ready for a deck or preview: its overview (from "%d.ovw" when not in memory)
// and its VBR map. 0; non-zero after the alert "Couldn't load track" (the track becomes
// Missing) when the overview is missing and required, or the map cannot be loaded.
int prepareSongFiles(Song* song, int overviewRequired);
