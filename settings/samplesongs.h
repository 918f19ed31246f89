#pragma once
// The sample set: six MP3 tracks ("1.mp3" ... "6.mp3"), the overviews of the first four
// ("1.ovw" ... "4.ovw") and the sample library "brevolta.songs.samp", in the folder
// "Sample Songs" beside the application bundle ("../../../Sample Songs" from the resources
// folder). The downloaded form is one tar archive, "sampSongs.tar", kept in that folder only
// until the samples are installed.
//
// Unpacking is confined to the folder: the archive may hold only the eleven names (optionally
// written "./name") as regular files, and "." itself; absolute names, "..", links, devices,
// other names, oversized members and damaged archives are refused as a whole before anything
// is written.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kSampleSetFileCount = 11;
extern const char* const kSampleSetNames[kSampleSetFileCount];
extern const char* const kSampleArchiveName;  // "sampSongs.tar"
extern const char* const kSampleFolderName;   // "Sample Songs"

// Members larger than this, or archives holding more in all, are refused.
constexpr int64_t kMaxSampleMemberBytes = 64ll << 20;
constexpr int64_t kMaxSampleArchiveBytes = 256ll << 20;

// The "Sample Songs" folder's path (from the resources folder), "" when the resources folder
// does not resolve. The folder need not exist.
std::string sampleSongsFolderPath();
// True when all eleven files of the set are in the folder.
bool sampleSetComplete(const std::string& folder);

// Checks an archive held in memory (the fuzz target and tests): 0 acceptable, -1 refused with
// the reason in *why.
int checkSampleArchive(const void* data, size_t size, std::string* why);

// Unpacks the archive file into the folder: it is checked first, then every member is written
// to a hidden temporary file and renamed into place. 0; -1 refused (nothing written); -2 a file
// could not be written (what was not yet renamed is removed). *why gets the reason.
int unpackSampleArchive(const std::string& archivePath, const std::string& folder, std::string* why);
