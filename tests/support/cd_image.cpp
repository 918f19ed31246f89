// CUE/BIN image fixtures.

#include "tests/support/cd_image.h"

#include <cstdio>
#include <fstream>

namespace bvtest {

namespace {

// Here "frames" are CD sectors, 75 to the second and 4500 to the minute: 33 gives 00:00:33 and
// 4575 gives 01:01:00.
std::string msf(int64_t frames)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(frames / 4500), int(frames / 75 % 60), int(frames % 75));
    return buf;
}

}  // namespace

Frames paddedToSectors(const Frames& track)
{
    Frames f = track;
    size_t frames = frameCount(f);
    // Rounds up to whole sectors: 589 frames become 1176, while 588 or 0 stay as they are.
    size_t padded = (frames + kCDSectorFrames - 1) / kCDSectorFrames * kCDSectorFrames;
    f.resize(padded * 2, 0);
    return f;
}

CDImage writeCDImage(const std::filesystem::path& folder, const std::string& name, const std::vector<Frames>& tracks,
                     const CDImageOptions& options)
{
    CDImage image;
    std::string binName = options.binName.empty() ? name + ".bin" : options.binName;
    image.cue = folder / (name + ".cue");
    image.bin = folder / binName;

    std::vector<uint8_t> bin;
    bin.resize(size_t(options.leadingSectors) * kCDSectorFrames * 4, 0);
    std::string cue = "FILE \"" + binName + "\" BINARY\n";
    int64_t sector = options.leadingSectors;
    for (size_t t = 0; t < tracks.size(); ++t) {
        Frames f = paddedToSectors(tracks[t]);
        char head[64];
        std::snprintf(head, sizeof head, "  TRACK %02d AUDIO\n", int(t + 1));
        cue += head;
        // INDEX 00 makes the leading silence part of track 1, before its INDEX 01.
        if (t == 0 && options.leadingSectors > 0) cue += "    INDEX 00 00:00:00\n";
        cue += "    INDEX 01 " + msf(sector) + "\n";
        // Cue times count from the start of the BIN file, block addresses from 150 blocks earlier,
        // so sector 33 is block 183.
        image.startBlocks.push_back(sector + 150);
        int32_t sectors = int32_t(frameCount(f) / kCDSectorFrames);
        image.trackSectors.push_back(sectors);
        sector += sectors;
        for (int16_t s : f) {
            // The cast to unsigned keeps the bit pattern of negative samples: -2 is stored as FE
            // FF.
            bin.push_back(uint8_t(uint16_t(s)));
            bin.push_back(uint8_t(uint16_t(s) >> 8));
        }
    }
    image.leadoutBlock = sector + 150;
    writeFile(image.bin, bin);
    // The temporary stream closes at the end of this statement, so the cue is written out before
    // the function returns.
    std::ofstream(image.cue) << cue;
    return image;
}

}  // namespace bvtest
