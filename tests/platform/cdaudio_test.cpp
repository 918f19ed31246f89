// The audio CD layer on generated CUE/BIN images: the volume folder with its table of contents
// and AIFF tracks, samples read from the image exactly, a removed image, stable volume paths,
// leftovers of earlier runs, and plain "Audio CD" folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "engine/processor.h"
#include "import/audioformats.h"
#include "import/cdtoc.h"
#include "library/song.h"
#include "platform/cdaudio.h"
#include "platform/files.h"
#include "support/audio_fixtures.h"
#include "support/cd_image.h"
#include "support/temp_home.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

// These tests write small CUE/BIN images into a temporary home, start the CD layer on them, and
// look at the result from outside: as folders and files, through the volume queries, and through
// the same examining and processing calls used for audio files. Generated frames are the
// reference, padded to whole sectors before comparing, because a track on a disc is a whole number
// of sectors. The layer is global state, so each test starts it for itself where it needs it and
// the fixture stops it afterwards. Changes to an image on disk show only after an explicit
// refresh.
std::vector<Frames> threeTracks()
{
    return {sineFrames(1.0, 440), noiseFrames(1.5, 9000, 3), sineFrames(0.7, 660, 20000)};
}

// The AIFF samples after the 54-byte header, big-endian.
Frames aiffSamples(const std::vector<uint8_t>& bytes)
{
    // The high byte comes first, and the cast restores the sign: bytes FF FE make 0xFFFE, which
    // becomes -2. The bound i + 1 leaves out a lone last byte instead of reading past the end.
    Frames f;
    for (size_t i = kCDTrackHeaderBytes; i + 1 < bytes.size(); i += 2) f.push_back(int16_t(bytes[i] << 8 | bytes[i + 1]));
    return f;
}

std::vector<uint8_t> readAllThroughLayer(const std::string& path, size_t piece)
{
    // A non-fatal check, since the fatal ones need a function that returns void. After a failed
    // open the loop ends at its first read and the caller's comparison fails too.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> all, buf(piece);
    for (;;) {
        // An error ends the loop just as the end of the file does, so a failed read shows up as
        // content that is too short. Callers must compare the result with the full expected data.
        ssize_t n = readFully(fd, buf.data(), piece);
        if (n <= 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    ::close(fd);
    return all;
}

class CDLayer : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the layer stops while the temporary home
    // still exists. It also runs after tests that have already stopped the layer or never started
    // it, so stopping must tolerate both.
    void TearDown() override { stopCDLayer(); }
    TempHome home;
};

}  // namespace

TEST_F(CDLayer, anImageIsAVolumeWithItsTableOfContentsAndAiffTracks)
{
    // The lengths matter: at the CD rate of 44100 frames a second and 588 frames a sector, 1.0 s
    // fills exactly 75 sectors, while 1.5 s is 112.5 and 0.7 s is 52.5. The last two therefore
    // need padding.
    auto tracks = threeTracks();
    CDImage image = writeCDImage(home.path(), "disc", tracks);
    startCDLayer({image.cue.string()}, false);
    auto volumes = cdVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    const std::string volume = volumes[0].path;
    EXPECT_EQ(fs::path(volume).filename(), "Audio CD disc");
    EXPECT_TRUE(volumes[0].image);
    EXPECT_EQ(volumes[0].trackCount, 3);
    EXPECT_EQ(fs::path(volume).parent_path(), fs::path(cdVolumesFolder()));
    EXPECT_EQ(isAudioCDVolumePath(volume), 1);
    EXPECT_TRUE(cdVolumeOnline(volume));
    EXPECT_TRUE(isOnAudioCDVolume(volume + "/2 Audio Track"));

    CDTOC toc;
    ASSERT_EQ(readCDTOCAt(volume, &toc), 0);
    ASSERT_EQ(toc.trackCount, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(toc.blocks[i], image.startBlocks[size_t(i)]) << i;
    // The entry after the last track holds the lead-out, so the length of each track is the next
    // entry minus its own.
    EXPECT_EQ(toc.blocks[3], image.leadoutBlock);
    // Disc addresses count the standard two-second lead of 75 blocks a second, so a first track
    // without extra pregap starts at 150, not 0.
    EXPECT_EQ(image.startBlocks[0], 150);

    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(t + 1);
        std::string path = volume + "/" + std::to_string(t + 1) + " Audio Track";
        Song song{};
        std::string why;
        ASSERT_EQ(examineAudioFile(path, &song, false, &why), 0) << why;
        EXPECT_EQ(song.format, kFormatAIFF);
        EXPECT_EQ(song.totalSamples, image.trackSectors[size_t(t)] * kCDSectorFrames);
        EXPECT_EQ(song.audioStart, kCDTrackHeaderBytes);

        // Whole reads and odd-sized sequential reads give the image's samples exactly.
        Frames expected = paddedToSectors(tracks[size_t(t)]);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The 100 spare bytes let a file that is too long give itself away: with an exact buffer,
        // a read of such a file would still return the expected count.
        std::vector<uint8_t> whole(size_t(kCDTrackHeaderBytes) + expected.size() * 2 + 100);
        ssize_t n = readFullyAt(fd, whole.data(), whole.size(), 0);
        ::close(fd);
        ASSERT_EQ(n, ssize_t(kCDTrackHeaderBytes + expected.size() * 2));
        whole.resize(size_t(n));
        EXPECT_EQ(aiffSamples(whole), expected);
        // Pieces of 1001 bytes make the second read start at offset 1001, in the middle of a
        // sample, since samples start at even offsets from 54. The layer must thus serve byte
        // ranges that fit neither samples nor sectors.
        EXPECT_EQ(readAllThroughLayer(path, 1001), whole);
    }
}

TEST_F(CDLayer, theOfflineProcessorReadsATrackAsTheImageHoldsIt)
{
    auto tracks = threeTracks();
    CDImage image = writeCDImage(home.path(), "disc", tracks);
    std::string volume;
    // Started with no images, so the volume comes from adding one to a running layer, unlike the
    // other way of naming the image at the start.
    startCDLayer({}, false);
    ASSERT_EQ(addCDImage(image.cue.string(), &volume), 0);
    std::string path = volume + "/2 Audio Track";
    Song song{};
    ASSERT_EQ(examineAudioFile(path, &song, false, nullptr), 0);
    song.bpm = 120;
    ASSERT_EQ(specFromPath(path, song.fileSpec), 0);
    auto p = std::make_unique<SongProcessor>();
    // Matches the block size asked for in the loop below.
    p->capacity = 2048;
    ASSERT_EQ(initProcessor(p.get(), &song), 0);
    Frames got;
    while (!p->endStatus) {
        // Set again each round because the call gets its address and can change it. Only the n
        // frames it reports are kept, two samples each as the buffer is interleaved stereo, so a
        // short last block adds no stale samples.
        int32_t n = 2048;
        loopProcessSong(p.get(), &n);
        got.insert(got.end(), p->sampleBuf, p->sampleBuf + 2 * n);
    }
    finishProcessor(p.get(), 0);
    EXPECT_EQ(got, paddedToSectors(tracks[1]));
}

TEST_F(CDLayer, aRemovedImageTakesItsVolumeAwayAndOpenTracksReadAsErrors)
{
    CDImage image = writeCDImage(home.path(), "disc", threeTracks());
    startCDLayer({image.cue.string()}, false);
    std::string volume = cdVolumes().at(0).path;
    std::string path = volume + "/1 Audio Track";
    // Kept open across the removal, to show that a descriptor obtained earlier loses its data as
    // well as the path.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t buf[4096];
    // This read must succeed first. The same read is repeated after the removal, so that the
    // missing image is the only difference between the two.
    ASSERT_EQ(readFullyAt(fd, buf, sizeof buf, 1000), ssize_t(sizeof buf));

    refreshCDVolumes();
    EXPECT_EQ(cdVolumes().size(), 1u) << "nothing changed yet";
    fs::remove(image.bin);
    refreshCDVolumes();
    EXPECT_TRUE(cdVolumes().empty());
    EXPECT_FALSE(fs::exists(volume));
    EXPECT_FALSE(cdVolumeOnline(volume));
    EXPECT_EQ(readFullyAt(fd, buf, sizeof buf, 1000), -1) << "never silence in place of the disc";
    ::close(fd);

    // A replaced image counts as another disc too.
    CDImage again = writeCDImage(home.path(), "disc", threeTracks());
    ASSERT_EQ(addCDImage(again.cue.string(), &volume), 0);
    EXPECT_EQ(cdVolumes().size(), 1u);
    // Same names, but one track of half a second. The refresh drops the volume instead of showing
    // the new contents under the old path, so the replacement has to be added again to appear.
    writeCDImage(home.path(), "disc", {sineFrames(0.5)});
    refreshCDVolumes();
    EXPECT_TRUE(cdVolumes().empty());
}

TEST_F(CDLayer, theSameImageGetsTheSameVolumeInEveryRunAndLeftoversGo)
{
    CDImage image = writeCDImage(home.path(), "disc", threeTracks());
    startCDLayer({image.cue.string()}, false);
    std::string first = cdVolumes().at(0).path;
    stopCDLayer();
    EXPECT_FALSE(fs::exists(first));

    // A volume folder of a disc that is not here now, with a file the layer did not write.
    fs::path stale = fs::path(cdVolumesFolder()) / "Audio CD old";
    fs::create_directories(stale);
    writeFile(stale / ".TOC.plist", {'x'});
    writeFile(stale / "1 Audio Track", {'x'});
    writeFile(stale / "notes.txt", {'x'});
    startCDLayer({image.cue.string()}, false);
    EXPECT_EQ(cdVolumes().at(0).path, first);
    EXPECT_FALSE(fs::exists(stale / ".TOC.plist"));
    EXPECT_FALSE(fs::exists(stale / "1 Audio Track"));
    EXPECT_TRUE(fs::exists(stale / "notes.txt")) << "only what the layer writes is removed";

    // A folder left with more tracks than the disc that comes back under its name has.
    stopCDLayer();
    // Stopping has just removed this folder, so it is built again by hand, with a track number
    // beyond the three on the disc. Rewriting tracks 1 to 3 alone would leave track 9 behind.
    fs::create_directories(first);
    writeFile(fs::path(first) / "9 Audio Track", {'x'});
    startCDLayer({image.cue.string()}, false);
    EXPECT_FALSE(fs::exists(fs::path(first) / "9 Audio Track"));
    EXPECT_TRUE(fs::exists(fs::path(first) / "3 Audio Track"));

    // Another image of the same name elsewhere: a volume of its own.
    fs::create_directories(home.path() / "other");
    // The volume name comes from the image's base name, which both share, so the one added later
    // gets the number 2 and the first keeps its path.
    CDImage twin = writeCDImage(home.path() / "other", "disc", {sineFrames(0.5)});
    std::string second;
    ASSERT_EQ(addCDImage(twin.cue.string(), &second), 0);
    EXPECT_EQ(fs::path(second).filename(), "Audio CD disc 2");
    EXPECT_EQ(cdVolumes().size(), 2u);
}

TEST_F(CDLayer, aDiscWithExtraPregapStartsAtBlock183)
{
    auto tracks = threeTracks();
    CDImageOptions options;
    options.leadingSectors = 33;
    CDImage image = writeCDImage(home.path(), "pregap", tracks, options);
    startCDLayer({image.cue.string()}, false);
    std::string volume = cdVolumes().at(0).path;
    CDTOC toc;
    ASSERT_EQ(readCDTOCAt(volume, &toc), 0);
    // The usual 150 blocks plus the 33 leading sectors make 183.
    EXPECT_EQ(toc.blocks[0], 183);
    std::vector<uint8_t> bytes = readAllThroughLayer(volume + "/1 Audio Track", 65536);
    EXPECT_EQ(aiffSamples(bytes), paddedToSectors(tracks[0])) << "the track starts after the pregap";
}

TEST_F(CDLayer, imagesLibcdioCannotReadAreRefusedWithAReason)
{
    startCDLayer({}, false);
    std::string why;
    writeFile(home.path() / "notes.cue", {'h', 'i', '\n'});
    EXPECT_EQ(addCDImage((home.path() / "notes.cue").string(), nullptr, &why), -1);
    EXPECT_FALSE(why.empty());
    CDImage image = writeCDImage(home.path(), "nobin", threeTracks());
    fs::remove(image.bin);
    // Cleared so that the text of the first refusal cannot pass for a reason given by the second.
    why.clear();
    EXPECT_EQ(addCDImage(image.cue.string(), nullptr, &why), -1);
    EXPECT_NE(why.find("missing"), std::string::npos) << why;
    EXPECT_EQ(addCDImage((home.path() / "absent.cue").string(), nullptr, &why), -1);
    EXPECT_TRUE(cdVolumes().empty());
}

TEST_F(CDLayer, plainFoldersAreCDsByNameAndTableOfContents)
{
    // The layer is never started in this test, so the answers rest on the folders alone.
    fs::path cd = home.path() / "Audio CD";
    fs::path rips = home.path() / "Audio CD rips";
    fs::create_directories(cd);
    fs::create_directories(rips);
    int64_t starts[] = {150};
    // One track starting at block 150 and a lead-out at 9000 are enough for the folder to count as
    // a disc.
    std::string xml = cdTOCPlistXML(1, starts, 9000);
    writeFile(cd / ".TOC.plist", std::vector<uint8_t>(xml.begin(), xml.end()));
    writeFile(rips / "song.wav", wavBytes(sineFrames(0.1)));

    EXPECT_TRUE(cdVolumeOnline(cd.string()));
    // No such track file was written: the question is settled by the folder the path lies in, not
    // by the file existing.
    EXPECT_TRUE(isOnAudioCDVolume((cd / "1 Audio Track").string()));
    EXPECT_EQ(isAudioCDVolumePath(rips.string()), 1) << "the name alone";
    EXPECT_FALSE(cdVolumeOnline(rips.string())) << "no table of contents: an ordinary folder";
    EXPECT_FALSE(isOnAudioCDVolume((rips / "song.wav").string()));
    EXPECT_EQ(isAudioCDVolumePath("/"), 0);
    // The result has three values: 1 for a matching name, 0 for another name, and -1 for an empty
    // path. The match is at the start of the last component, so "My Audio CD" fails, and a
    // trailing slash makes no difference.
    EXPECT_EQ(isAudioCDVolumePath(""), -1);
    EXPECT_EQ(isAudioCDVolumePath((home.path() / "My Audio CD").string()), 0);
    EXPECT_EQ(isAudioCDVolumePath((cd.string() + "/")), 1);
}

// The drive watcher looks at the machine's drives (none, or no disc, in a test machine) and
// stops when asked; images stay what they are meanwhile.
TEST_F(CDLayer, theDriveWatcherRunsBesideImagesAndStops)
{
    CDImage image = writeCDImage(home.path(), "disc", threeTracks());
    startCDLayer({image.cue.string()}, true);
    refreshCDVolumes();
    auto volumes = cdVolumes();
    // At least one, not exactly one, because a disc in a real drive may add volumes. The count
    // below looks at image volumes only.
    ASSERT_GE(volumes.size(), 1u);
    EXPECT_EQ(std::count_if(volumes.begin(), volumes.end(), [](const CDVolume& v) { return v.image; }), 1);
    stopCDLayer();
    EXPECT_TRUE(cdVolumes().empty());
}
