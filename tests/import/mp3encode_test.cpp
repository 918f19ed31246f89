// MP3 encoding through the offline processor: the bit rate and mode of every frame, LAME's
// Info frame and the ID3v1.1 tag, the cuts encoded into the file, and the faults (cancel, a
// full disk, a removed folder, no folder) that must leave nothing behind.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/processor.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "import/mp3encode.h"
#include "library/songs.h"
#include "views/overview.h"
#include "platform/files.h"
#include "support/audio_fixtures.h"
#include "support/full_disk.h"
#include "support/temp_home.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

class Mp3Encode : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = home.path() / "Music";
        fs::create_directories(work);
        source = work / "Song.wav";
        writeFile(source, wavBytes(musicFrames(3.0, 120.0)));
        sourceBytes = readFile(source);
        std::string why;
        ASSERT_EQ(examineAudioFile(source.string(), &song, false, &why), 0) << why;
        ASSERT_EQ(specFromPath(source.string(), song.fileSpec), 0);
        song.bpm = 120;
    }
    void TearDown() override { freeSongData(&song); }

    // Nothing but the source in its folder and nothing in `folder` (no output, no temporary file).
    void expectNothingLeft(const fs::path& folder)
    {
        for (auto& e : fs::directory_iterator(folder))
            EXPECT_TRUE(e.path() == source) << "left behind: " << e.path();
        EXPECT_EQ(readFile(source), sourceBytes) << "the source is only read";
    }

    TempHome home;
    fs::path work, source;
    std::vector<uint8_t> sourceBytes;
    Song song{};
    Mp3TagTexts tag{"A Title", "An Artist", "An Album", 7};
};

}  // namespace

TEST_F(Mp3Encode, everyFrameHasTheBitRateAndModeAskedFor)
{
    struct Case {
        int kbps, mode;
        int channelMode;  // header bits 7-6: 0 stereo, 1 joint stereo
    } cases[] = {{128, 1, 1}, {192, 0, 0}, {192, 1, 1}, {320, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kbps) + (c.mode ? " joint" : " stereo"));
        Song s = song;
        s.title = s.artist = s.album = nullptr;
        fs::path out = home.path() / ("out" + std::to_string(c.kbps) + "-" + std::to_string(c.mode) + ".mp3");
        int32_t last = 0, calls = 0;
        ASSERT_EQ(mp3EncodeSong(&s, nullptr, c.kbps, c.mode, out.string(), tag, [&](int32_t done) {
                      EXPECT_GE(done, last);
                      last = done;
                      ++calls;
                      return 0;
                  }),
                  kEncodeOK);
        EXPECT_EQ(last, song.totalSamples);
        EXPECT_GT(calls, song.totalSamples / 1152 - 1);

        std::vector<uint8_t> bytes = readFile(out);
        EXPECT_EQ(s.format, kFormatMP3);
        EXPECT_EQ(s.bitrateKbps, c.kbps);
        EXPECT_EQ(s.audioStart, 0);
        EXPECT_EQ(s.fileSize, int32_t(bytes.size()));
        EXPECT_EQ(playableSamples(&s), song.totalSamples);

        auto frames = mp3FrameOffsets(bytes);
        ASSERT_GT(frames.size(), size_t(song.totalSamples / 1152));
        for (size_t off : frames) {
            uint32_t h = bigEndianWord(bytes.data() + off);
            ASSERT_EQ(headerBitrate(h), c.kbps) << off;
            ASSERT_EQ(int(h >> 6 & 3), c.channelMode) << off;
        }
        // LAME's Info frame first, the ID3v1.1 tag last.
        std::string first(bytes.begin(), bytes.begin() + long(std::min<size_t>(bytes.size(), 200)));
        EXPECT_NE(first.find("Info"), std::string::npos);
        const uint8_t* t = bytes.data() + bytes.size() - 128;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), 3), "TAG");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 3)), "A Title");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 33)), "An Artist");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 63)), "An Album");
        EXPECT_EQ(t[125], 0);
        EXPECT_EQ(t[126], 7) << "the track number";

        // The file reads back as a constant-bit-rate MP3 of the same length.
        Song back{};
        ASSERT_EQ(examineAudioFile(out.string(), &back, true, nullptr), 0);
        EXPECT_EQ(back.format, kFormatMP3);
        EXPECT_EQ(back.bitrateKbps, c.kbps);
        freeSongData(&back);
        Frames decoded = decodeMp3WithLame(bytes);
        EXPECT_GE(frameCount(decoded), size_t(song.totalSamples));
        uint32_t type = 0, creator = 0;
        if (getTypeCreator(out.string(), type, creator) == 0) {
            EXPECT_EQ(type, kTypeUnknown);
            EXPECT_EQ(creator, kCreatorBrevolta);
        }
    }
}

TEST_F(Mp3Encode, cutsAreEncodedIntoTheFile)
{
    song.delStartBytes = 44100 * 4;  // one second
    song.delEndSamples = 22050;
    fs::path out = home.path() / "cut.mp3";
    ASSERT_EQ(mp3EncodeSong(&song, nullptr, 192, 1, out.string(), tag, nullptr), kEncodeOK);
    EXPECT_EQ(playableSamples(&song), 3 * 44100 - 44100 - 22050);
    EXPECT_EQ(song.delEndSamples, 0);
    ASSERT_NE(song.ovwData, nullptr) << "the overview is rebuilt for the shorter track";
    EXPECT_EQ(song.ovwLen, overviewPointCount(playableSamples(&song), 120));
}

// Played back through the deck source, an encoded track starts where its source starts: the
// Info frame and LAME's delays are cut away, so the beat grid found on the source stays on the
// beats (at every bit rate: the delays do not depend on it).
TEST_F(Mp3Encode, theTrackPlaysInStepWithItsSource)
{
    initMP3Code();
    const Frames original = readSimpleWav(sourceBytes);
    const size_t n = frameCount(original);
    for (int kbps : {128, 192, 320}) {
        SCOPED_TRACE(std::to_string(kbps) + " kbit/s");
        Song s = song;
        s.title = s.artist = s.album = nullptr;
        fs::path out = home.path() / ("step" + std::to_string(kbps) + ".mp3");
        ASSERT_EQ(mp3EncodeSong(&s, nullptr, kbps, 1, out.string(), tag, nullptr), kEncodeOK);
        ASSERT_EQ(specFromPath(out.string(), s.fileSpec), 0);
        ASSERT_EQ(playableSamples(&s), int32_t(n));

        auto p = std::make_unique<SongProcessor>();
        p->capacity = 4096;
        ASSERT_EQ(initProcessor(p.get(), &s), 0);
        Frames got;
        while (!p->endStatus) {
            int32_t k = 4096;
            loopProcessSong(p.get(), &k);
            got.insert(got.end(), p->sampleBuf, p->sampleBuf + 2 * k);
        }
        finishProcessor(p.get(), 1);
        ASSERT_EQ(frameCount(got), n);

        // The lag at which the played track best matches its source (left channel, the middle
        // second, lags of up to 2500 frames either way), and how close it comes there.
        auto match = [&](int lag) {
            double sum = 0;
            for (size_t i = 44100; i < 2 * 44100; ++i) sum += double(got[2 * (i + size_t(lag))]) * original[2 * i];
            return sum;
        };
        int best = -2500;
        for (int lag = -2500; lag <= 2500; ++lag)
            if (match(lag) > match(best)) best = lag;
        EXPECT_EQ(best, 0);
        double err = 0, energy = 0;
        for (size_t i = 0; i < 2 * n; ++i) {
            err += std::pow(double(got[i]) - original[i], 2);
            energy += std::pow(double(original[i]), 2);
        }
        EXPECT_LT(10 * std::log10(err / energy), -12.0) << "the encoded audio is the source's, in place";
    }
}

TEST_F(Mp3Encode, faultsLeaveNoPartOfAFile)
{
    fs::path out = work / "Song.mp3";
    // Cancelled half way.
    int calls = 0;
    EXPECT_EQ(mp3EncodeSong(&song, nullptr, 192, 1, out.string(), tag, [&](int32_t) { return ++calls > 20; }),
              kEncodeCancelled);
    expectNothingLeft(work);

    // The folder of the output removed while it is written.
    fs::path gone = work / "goes away";
    fs::create_directories(gone);
    calls = 0;
    EXPECT_EQ(mp3EncodeSong(&song, nullptr, 192, 1, (gone / "x.mp3").string(), tag,
                            [&](int32_t) {
                                if (++calls == 10) fs::remove_all(gone);
                                return 0;
                            }),
              kEncodeWriteFailed);
    EXPECT_FALSE(fs::exists(gone));
    expectNothingLeft(work);

    // No folder to write into.
    EXPECT_EQ(mp3EncodeSong(&song, nullptr, 192, 1, (work / "absent" / "x.mp3").string(), tag, nullptr),
              kEncodeCannotOpen);
    EXPECT_EQ(song.format, kFormatWAVE) << "a failed encoding leaves the song as it was";
}

TEST_F(Mp3Encode, aFullDiskLeavesNoPartOfAFile)
{
    for (auto way : {FullDiskFolder::Way::Mount, FullDiskFolder::Way::FileSizeLimit}) {
        FullDiskFolder full(64 * 1024, way);
        SCOPED_TRACE(full.how());
        std::printf("full disk by %s\n", full.how().c_str());
        full.arm();
        int result = mp3EncodeSong(&song, nullptr, 192, 1, (full.path() / "x.mp3").string(), tag, nullptr);
        full.disarm();
        EXPECT_EQ(result, kEncodeWriteFailed);
        EXPECT_TRUE(fs::is_empty(full.path()));
        EXPECT_EQ(song.format, kFormatWAVE);
        expectNothingLeft(work);
    }
}
