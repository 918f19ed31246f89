// VBR maps: building one from the frames, positions through it, "%d.vmp" files, VBR detection.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "app/folders.h"
#include "engine/source.h"
#include "library/song.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "support/audio_fixtures.h"
#include "support/temp_home.h"

using namespace bvtest;

namespace {

// Checks the table of MP3 frame offsets and bitrates that createVBRMap builds from an open
// descriptor and hangs on a Song. A VbrFile writes a variable-bitrate MP3 and lists its frame
// offsets with mp3FrameOffsets as the expected values, while an Fd holds the descriptor the engine
// reads from. The tests compare the two lists, turn file positions into frames and samples, and
// send the map through a file and a ByteWriter. Saving and loading go through the global audio
// folder, so that has to be set first.
struct Fd {
    int fd;
    explicit Fd(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY)) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
};

// path is initialised from dir, so dir must stay declared before it. The destructor frees the map
// even when a failed ASSERT leaves the test early.
struct VbrFile {
    TempDir dir;
    std::filesystem::path path = dir.path() / "v.mp3";
    std::vector<uint8_t> bytes;
    std::vector<size_t> frames;
    Song song{};
    explicit VbrFile(double seconds = 5.0)
    {
        Mp3Options o;
        // A CBR rate of 0 asks the encoder for variable bitrate; bitrateKbps = 0 below marks the
        // Song the same way.
        o.cbrKbps = 0;
        bytes = encodeMp3(musicFrames(seconds), o);
        writeFile(path, bytes);
        frames = mp3FrameOffsets(bytes);
        song.format = kFormatMP3;
        song.fileSize = int32_t(bytes.size());
        song.bitrateKbps = 0;
    }
    ~VbrFile() { freeVBRMap(&song); }
};

}  // namespace

TEST(VbrMap, recordsEveryFrameAndFindsPositions)
{
    VbrFile v;
    Fd f(v.path);
    createVBRMap(f.fd, &v.song);
    ASSERT_EQ(v.song.vbrFrameCount, int32_t(v.frames.size()));
    const VbrMapEntry* e = vbrEntries(&v.song);
    for (size_t i = 0; i < v.frames.size(); ++i) {
        ASSERT_EQ(e[i].offset, int32_t(v.frames[i]));
        ASSERT_EQ(e[i].zero, 0);
        ASSERT_GT(e[i].kbps, 0);
    }
    EXPECT_EQ(e[v.frames.size()].kbps, 0);  // terminator
    EXPECT_EQ(e[v.frames.size()].offset, 0);

    double fraction = -1;
    EXPECT_EQ(frameForFilePos(&v.song, int32_t(v.frames[17]), &fraction), 17);
    EXPECT_DOUBLE_EQ(fraction, 0.0);
    // A position inside frame 30 yields index 30 plus the share of that frame's bytes lying before
    // it: 200 bytes into a frame of 400 would be 0.5.
    size_t mid = (v.frames[30] + v.frames[31]) / 2;
    EXPECT_EQ(frameForFilePos(&v.song, int32_t(mid), &fraction), 30);
    EXPECT_NEAR(fraction, double(mid - v.frames[30]) / double(v.frames[31] - v.frames[30]), 1e-12);
    EXPECT_EQ(frameForFilePos(&v.song, 0, &fraction), 0);
    EXPECT_EQ(frameForFilePos(&v.song, int32_t(v.frames.back()), &fraction), int32_t(v.frames.size() - 1));
    EXPECT_EQ(frameForFilePos(&v.song, -1, &fraction), -1);
    EXPECT_EQ(frameForFilePos(&v.song, v.song.fileSize + 1, &fraction), -1);

    // The start cut: frame F + rounded fraction + 1, cached.
    v.song.delStartBytes = int32_t(v.frames[10] + (v.frames[11] - v.frames[10]) * 3 / 4);
    // The cut lies three quarters into frame 10, which rounds up to 1, so delStartFrame becomes 10
    // + 1 + 1 = 12. That is one more than the index of the first frame kept: 11 frames of 1152
    // samples are cut, and sample 0 is found at the offset of frame 11.
    EXPECT_EQ(songDelStartSamp(&v.song), 11 * 1152);
    EXPECT_EQ(v.song.delStartFrame, 12);
    EXPECT_EQ(fileOffsetOfSample(&v.song, 0), int64_t(v.frames[11]));
}

TEST(VbrMap, tellsVbrFromCbr)
{
    VbrFile v(20.0);
    Fd vf(v.path);
    EXPECT_EQ(isVBRFile(vf.fd), 1);
    auto cbrPath = v.dir.path() / "c.mp3";
    writeFile(cbrPath, encodeMp3(musicFrames(20.0), {}));
    Fd cf(cbrPath);
    EXPECT_EQ(isVBRFile(cf.fd), 0);
    auto tiny = v.dir.path() / "tiny.mp3";
    // Bytes of 0xFF carry the sync bits of a frame header but an invalid bitrate index, so there
    // is no frame here; the answer is 0, not an error.
    writeFile(tiny, std::vector<uint8_t>(100, 0xFF));
    Fd tf(tiny);
    EXPECT_EQ(isVBRFile(tf.fd), 0);
}

TEST(VbrMap, mapsFilesAveragingBelow64Kbps)
{
    // Silence encoded at 32 kbit/s: more frames than fileSize / 208.98, the room a 64 kbit/s
    // average needs. Every frame is mapped.
    Frames quiet(2 * 44100 * 4, 0);
    Mp3Options o;
    o.cbrKbps = 32;
    TempDir dir;
    auto path = dir.path() / "low.mp3";
    auto bytes = encodeMp3(quiet, o);
    writeFile(path, bytes);
    auto frames = mp3FrameOffsets(bytes);
    // Guards the premise. Four seconds make about 153 frames of 104.49 bytes, some 16,000 bytes,
    // and dividing those by 208.98 gives only about 77 entries.
    ASSERT_GT(double(frames.size()), double(bytes.size()) / frameBytes(64));
    Song s{};
    s.format = kFormatMP3;
    s.fileSize = int32_t(bytes.size());
    Fd f(path);
    createVBRMap(f.fd, &s);
    ASSERT_EQ(s.vbrFrameCount, int32_t(frames.size()));
    const auto* e = static_cast<const VbrMapEntry*>(s.vbrMap);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(e[i].offset, int32_t(frames[i])) << i;
        ASSERT_EQ(e[i].kbps, 32) << i;
    }
    EXPECT_EQ(e[frames.size()].kbps, 0);
    freeVBRMap(&s);
}

TEST(VbrMap, fileRoundTripsAndRejectsShortEntries)
{
    TempHome home;
    auto audio = home.path() / "Audio Files";
    std::filesystem::create_directories(audio);
    ASSERT_EQ(folderSpecFromPath(audio.string(), audioFilesFolder), 0);

    VbrFile v;
    v.song.trackID = 100042;
    Fd f(v.path);
    createVBRMap(f.fd, &v.song);
    saveVBRMap(&v.song);
    auto bytes = readFile(audio / "100042.vmp");
    // A big-endian count of 4 bytes, then 8 bytes per entry with the terminator included but not
    // counted: 200 frames would take 4 + 8 * 201 = 1612 bytes.
    ASSERT_EQ(bytes.size(), 4 + 8 * (v.frames.size() + 1));
    EXPECT_EQ(int(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]), int(v.frames.size()));
    uint32_t type = 0, creator = 0;
    // The type is compared only where it can be read back; otherwise the check is skipped.
    if (getTypeCreator((audio / "100042.vmp").string(), type, creator) == 0) {
        EXPECT_EQ(type, makeOSType("vmap"));
    }

    Song loaded{};
    loaded.trackID = 100042;
    loaded.format = kFormatMP3;
    ASSERT_EQ(loadVBRMap(&loaded), 0);
    ASSERT_EQ(loaded.vbrFrameCount, v.song.vbrFrameCount);
    EXPECT_EQ(std::memcmp(loaded.vbrMap, v.song.vbrMap, size_t(loaded.vbrFrameCount + 1) * 8), 0);
    freeVBRMap(&loaded);

    // Count 0: a track without map. Entries cut short or a count beyond the data: -1, no map.
    struct Case {
        // The second case loses the last byte of the terminator. The third claims 0x7FFFFFFF
        // entries, whose size in bytes does not fit 32 bits, and the fourth is -2 when read as a
        // signed count.
        std::vector<uint8_t> data;
        int result;
    } cases[] = {
        {{0, 0, 0, 0}, 0},
        {std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), -1},
        {{0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, -1},
        {{0xFF, 0xFF, 0xFF, 0xFE}, -1},
    };
    for (const auto& c : cases) {
        Song s{};
        s.trackID = 100043;
        s.format = kFormatMP3;
        writeFile(audio / "100043.vmp", c.data);
        EXPECT_EQ(loadVBRMap(&s), c.result);
        EXPECT_EQ(s.vbrMap, nullptr);
        EXPECT_EQ(s.vbrFrameCount, 0);
    }
    Song missing{};
    missing.trackID = 1;
    missing.format = kFormatMP3;
    EXPECT_EQ(loadVBRMap(&missing), -1);

    // The embedded form is the same block.
    ByteWriter w;
    writeVBRMap(w, &v.song);
    EXPECT_EQ(w.data(), bytes);
    // A Song without a map is written as a bare count of 0, the same four bytes that load with
    // result 0 above.
    Song none{};
    ByteWriter w0;
    writeVBRMap(w0, &none);
    EXPECT_EQ(w0.data(), std::vector<uint8_t>({0, 0, 0, 0}));
}
