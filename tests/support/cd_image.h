#pragma once
// Audio CD fixtures: CUE/BIN images of synthesised tracks (the form libcdio reads for a disc
// image), and the block addresses a drive reports for them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/audio_fixtures.h"

namespace bvtest {

constexpr int kCDSectorFrames = 588;  // stereo frames in one 2352-byte sector

struct CDImageOptions {
    // Silence before the first track's INDEX 01, in sectors: 33 puts the first track at block
    // 183 instead of 150.
    int leadingSectors = 0;
    std::string binName;  // default: <name>.bin
};

struct CDImage {
    std::filesystem::path cue, bin;
    std::vector<int64_t> startBlocks;  // each track's block address (150 for a plain first track)
    int64_t leadoutBlock = 0;
    std::vector<int32_t> trackSectors;  // each track's length in sectors
};

// Writes <folder>/<name>.cue and its BIN file: the tracks one after the other, each padded
// with silence to whole sectors, samples little-endian as CD audio is stored.
CDImage writeCDImage(const std::filesystem::path& folder, const std::string& name, const std::vector<Frames>& tracks,
                     const CDImageOptions& options = {});

// The frames a track of the image holds when read back (the track padded to whole sectors).
Frames paddedToSectors(const Frames& track);

}  // namespace bvtest
