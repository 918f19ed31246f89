#pragma once
// The table of contents of an audio CD and its CDDB (freedb) disc identifier.
//
// An audio CD is a volume (a folder) whose name begins with "Audio CD", holding the hidden
// property list ".TOC.plist" and one "N Audio Track" file per track. The property list (XML or
// binary) holds:
//
//   "Sessions"             array; only its first element, a dictionary, is used
//     "Last Track"         the number of tracks n (1 ... 99)
//     "Leadout Block"      the lead-out's block address (>= 1)
//     "Track Array"        exactly n dictionaries, each with "Start Block" (>= 1)
//
// Block addresses count CD frames (75 a second) from the start of the disc's lead-in area, so
// a first track without extra pregap starts at block 150 (00:02:00).
//
// Core code: no interface, no threads of its own.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cdaudio.h"
#include "platform/file_location.h"

constexpr int kMaxCDTracks = 99;
constexpr int kCDFramesPerSecond = 75;
constexpr int kCDLeadInBlocks = 150;  // the block of a first track without extra pregap
// The largest ".TOC.plist" read; a real one is a few kilobytes.
constexpr size_t kMaxTOCFileBytes = 1 << 20;

// Read errors of the table of contents (readCDTOC, parseCDTOC).
enum CDTOCError : int {
    kTOCNoFile = -1,            // no such file
    kTOCNoURL = -3,             // the volume's location does not resolve to a path
    kTOCUnreadable = -4,        // the file cannot be read (or is larger than kMaxTOCFileBytes)
    kTOCNotPlist = -5,          // not a property list
    kTOCNoSessions = -6,        // no "Sessions" array
    kTOCEmptySessions = -7,     // "Sessions" is empty (or its first element is no dictionary)
    kTOCNoLastTrack = -8,       // no integer "Last Track"
    kTOCBadLastTrack = -9,      // "Last Track" not positive, or more than 99 tracks
    kTOCNoLeadout = -10,        // no integer "Leadout Block"
    kTOCBadLeadout = -11,       // lead-out not positive (or beyond a 32-bit block address)
    kTOCNoTrackArray = -12,     // no "Track Array" array
    kTOCTrackCountDiffers = -13,  // the array's length differs from "Last Track"
    kTOCBadTrackStart = -14,    // a track without a positive integer "Start Block"
};

struct CDMSF {
    int minute = 0;
    int second = 0;
    int frame = 0;
};

// The standard conversion of a block address to minute, second and frame at 75 frames a
// second: minutes above 99 (addresses past 100 minutes, beyond what the MSF fields hold) stay
// at 99, as the drive's own MSF fields do; negative addresses (those of the 90-99 minute range
// stored as negative LBAs by drives) wrap into that range.
CDMSF msfFromBlock(int64_t block);
inline int msfSeconds(const CDMSF& m) { return m.minute * 60 + m.second; }

struct CDTOC {
    int32_t trackCount = 0;                   // n
    int64_t blocks[kMaxCDTracks + 1] = {};    // the n track starts, then the lead-out
    CDMSF msf[kMaxCDTracks + 1];              // the same as minute, second, frame
    // Set by computeDiscID:
    uint32_t discID = 0;
    int32_t discSeconds = 0;                  // lead-out minute x 60 + second
    int32_t trackSeconds[kMaxCDTracks] = {};  // track lengths (0 when the table runs backwards)
};

// Parses the property-list bytes of a ".TOC.plist". 0, or one of the codes from -5 on.
int parseCDTOC(const uint8_t* data, size_t size, CDTOC* toc);
// Reads "<volume>/.TOC.plist". 0, or a code above.
int readCDTOCAt(const std::string& volumePath, CDTOC* toc);
int readCDTOC(const FileSpec& volume, CDTOC* toc);

// The CDDB disc identifier of a table read: (sum over the tracks of the decimal digit sum of
// the start's minute x 60 + second) mod 255 in the top byte, the seconds from the first track
// to the lead-out in the middle 16 bits, the track count in the low byte.
uint32_t cddbDiscID(const CDTOC& toc);
// What computeDiscID does after the reading: the identifier, the disc and track lengths, and
// then every track start moved back by (first start - 150) when that is positive.
void deriveDiscFacts(CDTOC* toc);
// readCDTOC and deriveDiscFacts. 0, or -1 when the table cannot be read.
int computeDiscID(const FileSpec& volume, CDTOC* toc);
int computeDiscIDAt(const std::string& volumePath, CDTOC* toc);
