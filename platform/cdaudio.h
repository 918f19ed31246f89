#pragma once
// Audio CDs as volumes.
//
// Brevolta sees an audio CD as a volume (a folder) whose name begins with "Audio CD", holding
// the table of contents ".TOC.plist" and one "N Audio Track" file per audio track: 16-bit
// stereo AIFF at 44100 frames per second. This layer presents every audio disc that libcdio
// finds in a drive, and every CUE/BIN image the user names, as such a folder:
//
//   ~/Library/Caches/Brevolta/CD Volumes/Audio CD[ <image name>][ <n>]/
//       .TOC.plist           the disc's table of contents (block addresses from 150 on)
//       1 Audio Track ...    AIFF files whose header is on disk and whose samples are sparse:
//                            reads through platform/files (readFully, readFullyAt) come from
//                            the disc (images directly, drives through libcdio-paranoia)
//
// A drive's disc is "Audio CD", an image "Audio CD <its .cue file's name>"; a second volume of
// the same name gets " 2" and so on. The same image has the same volume in every run, so the
// locations of its tracks stay valid. A volume whose disc leaves (the drive opens, the
// image's files are removed or replaced) loses its folder; an open track then reads as an
// error, never as silence. A plain folder named "Audio CD ..." holding those files is a CD as
// well and needs nothing from this layer.
//
// Threads: any thread may read track files; the volume list is guarded by a mutex. Drives are
// watched on a thread of the layer's own (opening a drive can take seconds).

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kAudioCDName = "Audio CD";  // the names of CD volumes begin with it
constexpr const char* kCDTOCFileName = ".TOC.plist";

struct CDVolume {
    std::string path;    // the "Audio CD ..." folder
    std::string source;  // the image's .cue file, or the drive's device
    bool image = false;
    int trackCount = 0;  // tracks in the table of contents (audio and data)
};

// "~/Library/Caches/Brevolta/CD Volumes".
std::string cdVolumesFolder();

// Starts the layer: libcdio's own messages off, the file-content supplier installed, the given
// images added, leftover folders of discs no longer present removed, and (watchDrives) the
// drive watcher started. Safe to call again (tests: a fresh home each time).
void startCDLayer(const std::vector<std::string>& imagePaths, bool watchDrives);
// Stops the watcher, removes every volume folder and the supplier.
void stopCDLayer();

// Presents a CUE/BIN image as a volume. 0 with its folder in volumePath, or -1 (libcdio cannot
// read it, or it has no audio track) with a reason in why.
int addCDImage(const std::string& cuePath, std::string* volumePath = nullptr, std::string* why = nullptr);

// In a child process after fork: every disc opened again, so that the child's reads do not
// share file positions with its parent's and siblings' (the watcher thread is not there).
void cdLayerAfterFork();

// Checks every image volume (and, when the watcher does not run, every drive): a volume whose
// disc is gone loses its folder. Called by the idle check of the Import pane and by the
// watcher.
void refreshCDVolumes();

// The volumes present now.
std::vector<CDVolume> cdVolumes();

// 1 when the last component of the folder's path begins with "Audio CD" and the folder is not
// the root; 0 otherwise; -1 when the path is empty.
int isAudioCDVolumePath(const std::string& folderPath);
// True while the path names an existing audio CD folder whose disc is present.
bool cdVolumeOnline(const std::string& folderPath);
// True when the path lies inside an audio CD volume (a layer volume or a plain "Audio CD"
// folder): such files are read-only and on removable media.
bool isOnAudioCDVolume(const std::string& path);

// The table of contents as ".TOC.plist" XML: trackCount starts (block addresses) and the
// lead-out. Used for disc volumes and by tests.
std::string cdTOCPlistXML(int trackCount, const int64_t* startBlocks, int64_t leadoutBlock);

// The 54-byte header of an AIFF file of `frames` 16-bit stereo frames at 44100 Hz (FORM, COMM,
// SSND with offset 0); the samples follow it big-endian.
constexpr int kCDTrackHeaderBytes = 54;
void cdTrackAiffHeader(uint32_t frames, uint8_t out[kCDTrackHeaderBytes]);
