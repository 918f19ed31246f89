// Overview values and size rule through the offline processor, and the "%d.ovw" record.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/folders.h"
#include "engine/processor.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "library/song.h"
#include "library/songs.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "tests/support/temp_home.h"
#include "views/overview.h"

namespace {

// Each processor test writes a raw stereo track into a temporary home directory, points the shared
// song at it, runs it through a SongProcessor and compares the resulting overview bytes with
// values worked out by hand. The record tests fill the song's overview by hand instead and send it
// through memory buffers or real files. The song owns its overview buffer across a test, so a test
// that installs one must allocate it with malloc or calloc, because TearDown releases it with
// free.
class OverviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
        uiSetTestResponder([](const UiAlertRequest&) { return UiAlertAnswer{1, {}}; });
        // SaveAndPrepare reads the last entry of this history, so alerts left by an earlier test
        // must not be there.
        uiClearAlertHistory();
    }
    void TearDown() override
    {
        uiSetTestResponder(nullptr);
        std::free(song.ovwData);
        song.ovwData = nullptr;
    }

    // A raw track of n frames whose left and right samples come from the functions.
    void makeTrack(int32_t n, float bpm, const std::function<int16_t(int32_t)>& left,
                   const std::function<int16_t(int32_t)>& right = [](int32_t) { return int16_t(0); })
    {
        std::string path = (home.path() / "t.raw").string();
        // Four bytes per frame: a 16-bit left sample, then a 16-bit right one, low byte first. A
        // left sample of -1290 is 0xFAF6 and is stored as F6 FA.
        std::vector<uint8_t> bytes(size_t(n) * 4);
        for (int32_t i = 0; i < n; ++i) {
            uint16_t l = uint16_t(left(i)), r = uint16_t(right(i));
            bytes[4 * i] = uint8_t(l);
            bytes[4 * i + 1] = uint8_t(l >> 8);
            bytes[4 * i + 2] = uint8_t(r);
            bytes[4 * i + 3] = uint8_t(r >> 8);
        }
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // The free must come before the memset, which would otherwise wipe the only pointer to the
        // old points. The memset clears every field, so a test sets its own song fields after
        // calling makeTrack.
        std::free(song.ovwData);
        std::memset(static_cast<void*>(&song), 0, sizeof song);
        song.format = kFormatRaw;
        song.bpm = bpm;
        song.totalSamples = n;
        song.fileSize = n * 4;
        song.state = kSongReady;
        song.trackID = 100123;
        // A failed ASSERT returns from makeTrack only; the calling test carries on.
        ASSERT_EQ(specFromPath(path, song.fileSpec), 0);
    }

    // Builds the overview through the processor in batches of `batch` frames.
    std::vector<uint8_t> build(int batch)
    {
        SongProcessor* p = new SongProcessor;
        p->makeOverview = 1;
        p->capacity = batch;
        // EXPECT rather than ASSERT, since a fatal assertion needs a void function and this one
        // returns a vector.
        EXPECT_EQ(initProcessor(p, &song), 0);
        int status = 0;
        int64_t frames = 0;
        while (status == 0) {
            // The count goes in as the frames wanted and comes back as the frames produced, so it
            // is reset on each pass. The pass that ends the loop is counted too.
            int32_t n = batch;
            status = loopProcessSong(p, &n);
            frames += n;
        }
        EXPECT_EQ(frames, song.totalSamples);
        finishProcessor(p, 0);
        delete p;
        // A copy, so that results of several builds can be compared after the song's own buffer
        // has been replaced.
        return std::vector<uint8_t>(song.ovwData, song.ovwData + song.ovwLen);
    }

    bvtest::TempHome home;
    // Value initialisation leaves ovwData null, which makes the first free in makeTrack or
    // TearDown harmless.
    Song song{};
};

TEST(OverviewValues, SizeRule)
{
    // Both tempos here fit 18900 / bpm: 18900 / 126 = 150 and 18900 / 120 = 157.5.
    EXPECT_DOUBLE_EQ(overviewFramesPerPoint(126.0), 150.0);
    // 1323000 / 150 = 8820, plus one extra point. The same extra point gives an empty track a
    // count of 1.
    EXPECT_EQ(overviewPointCount(1323000, 126.0), 8821);
    EXPECT_DOUBLE_EQ(overviewFramesPerPoint(120.0), 157.5);  // 140 points per 22050 frames
    EXPECT_EQ(overviewPointCount(22050, 120.0), 141);
    EXPECT_EQ(overviewPointCount(0, 120.0), 1);
}

// A value is the mean level divided by 129, plus 1, truncated and capped at 255. Without the cap
// the last case would give about 256.3, which does not fit a byte.
TEST(OverviewValues, PointValue)
{
    EXPECT_EQ(overviewPointValue(0, 150.0), 1);
    EXPECT_EQ(overviewPointValue(int64_t(32767) * 150, 150.0), 255);
    EXPECT_EQ(overviewPointValue(int64_t(32768) * 150, 150.0), 255);
    EXPECT_EQ(overviewPointValue(int64_t(1000) * 150, 150.0), 8);  // 1000 / 129 + 1 = 8.75
    // A point that summed one frame more than its share at full scale stays 255, never wraps to 0.
    EXPECT_EQ(overviewPointValue(int64_t(32767) * 101, 100.5), 255);
}

TEST_F(OverviewTest, ThirtySecondsAt126)
{
    // The signs alternate, so a plain sum would cancel to zero; getting 11 shows that magnitudes
    // are summed.
    makeTrack(1323000, 126.0f, [](int32_t i) { return int16_t(i % 2 ? 1290 : -1290); });
    auto pts = build(2048);
    EXPECT_EQ(song.ovwLen, 8821);
    EXPECT_FLOAT_EQ(song.ovwBPM, 126.0f);
    EXPECT_EQ(pts.size(), 8821u);
    // 1323000 / 150 = 8820 whole points carry the value; the last planned point stays unwritten.
    for (int k = 0; k < 8820; ++k) ASSERT_EQ(pts[k], 11) << k;  // 1290 / 129 + 1
    // Silence is written as 1, so 0 can only mean a point that was not written.
    EXPECT_EQ(pts[8820], 0);
    EXPECT_EQ(song.ovwInfo, 11);
}

TEST_F(OverviewTest, SignalCases)
{
    struct Case {
        const char* name;
        std::function<int16_t(int32_t)> left, right;
        uint8_t value;
    } cases[] = {
        {"silence", [](int32_t) { return int16_t(0); }, [](int32_t) { return int16_t(0); }, 1},
        {"full-scale square", [](int32_t i) { return int16_t((i / 50) % 2 ? 32767 : -32767); },
         [](int32_t) { return int16_t(0); }, 255},
        {"-32768 throughout", [](int32_t) { return int16_t(-32768); }, [](int32_t) { return int16_t(0); }, 255},
        {"right channel only", [](int32_t) { return int16_t(0); }, [](int32_t) { return int16_t(30000); }, 1},
    };
    // -32768 has no positive counterpart in 16 bits, so its magnitude needs a wider type. The
    // right-only case must read as silence because only the left channel counts.
    for (const Case& c : cases) {
        makeTrack(44100, 126.0f, c.left, c.right);
        auto pts = build(2048);
        ASSERT_EQ(pts.size(), 295u) << c.name;  // trunc(44100 / 150 + 1)
        for (size_t k = 0; k < 294; ++k) ASSERT_EQ(pts[k], c.value) << c.name << " " << k;
        EXPECT_EQ(song.ovwInfo, c.value) << c.name;
    }
}

TEST_F(OverviewTest, BatchSizeDoesNotChangeTheResult)
{
    // At 123.4 BPM a point covers about 153.16 frames, so points straddle batch edges and the
    // partial sum has to carry over between calls. With batches of one frame, each point spans
    // over 150 calls.
    makeTrack(100000, 123.4f, [](int32_t i) { return int16_t((i * 7919) % 60001 - 30000); });
    auto big = build(2048);
    auto one = build(1);
    auto odd = build(777);
    EXPECT_EQ(big, one);
    EXPECT_EQ(big, odd);
}

TEST_F(OverviewTest, ProcessorWithSectionsPlaysEachSectionAtTheTrackTempo)
{
    // 10 s at 120 BPM with a middle section at 100 BPM: the processor stretches it to 120.
    makeTrack(441000, 120.0f, [](int32_t i) { return int16_t(1 + i % 20000); });
    // Declared before the first node, which links to it. Frame 220500 is 5 s in, and 5 s at 120
    // BPM is 10 beats, matching the last value.
    TempoNode second{nullptr, 100.0, 220500, 10.0};
    TempoNode first{&second, 120.0, 0, 0.0};
    SongProcessor* p = new SongProcessor;
    p->capacity = 4096;
    p->sections = &first;
    ASSERT_EQ(initProcessor(p, &song), 0);
    // The expected total is 220500 + 183750 = 404250 frames, give or take 10.
    int64_t produced = 0;
    int status = 0;
    while (status == 0) {
        int32_t n = 4096;
        status = loopProcessSong(p, &n);
        produced += n;
    }
    EXPECT_EQ(status, kEndProcessorNoSource);
    // 220500 frames unchanged, then 220500 source frames played 1.2 times faster.
    EXPECT_NEAR(double(produced), 220500 + 220500 / 1.2, 10.0);
    // The processor object must survive this call, as it is passed again and then deleted here.
    finishProcessor(p, 1);
    finishProcessor(p, 1);  // harmless twice
    delete p;
}

TEST_F(OverviewTest, RecordRoundTripAndDamagedInput)
{
    song.ovwLen = 5;
    song.ovwInfo = 200;
    song.ovwData = static_cast<uint8_t*>(std::malloc(6));
    std::memcpy(song.ovwData, "\x01\x02\xc8\x04\x05", 5);
    ByteWriter w;
    writeOverview(w, &song);
    // Four bytes of count, four of ovwInfo, then five points. Both numbers are stored high byte
    // first.
    ASSERT_EQ(w.size(), 13u);
    EXPECT_EQ(std::vector<uint8_t>(w.data().begin(), w.data().begin() + 8),
              (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 200}));

    Song back{};
    ByteReader r(w.data());
    ASSERT_EQ(readOverview(r, &back), 0);
    EXPECT_EQ(back.ovwLen, 5);
    EXPECT_EQ(back.ovwInfo, 200);
    EXPECT_EQ(std::memcmp(back.ovwData, song.ovwData, 5), 0);

    // Count 0: no data, success.
    std::vector<uint8_t> empty{0, 0, 0, 0, 0, 0, 0, 0};
    ByteReader re(empty);
    ASSERT_EQ(readOverview(re, &back), 0);
    EXPECT_EQ(back.ovwLen, 0);
    EXPECT_EQ(back.ovwData, nullptr);

    // Truncated points, a huge count, a short header: -1 and no data.
    std::vector<std::vector<uint8_t>> bad = {
        {0, 0, 0, 9, 0, 0, 0, 3, 1, 2}, {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1}, {0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 1},
        {0, 0, 0}};
    // In order: nine points promised but two present, a count of 2147483647 with no points, a
    // count that is -2 when read as signed, and three of the eight header bytes.
    for (auto& b : bad) {
        ByteReader rb(b);
        EXPECT_EQ(readOverview(rb, &back), -1);
        EXPECT_EQ(back.ovwData, nullptr);
    }
    std::free(back.ovwData);
}

TEST_F(OverviewTest, SaveAndPrepare)
{
    initFileSystem((std::filesystem::path(BV_RESOURCES_DIR).parent_path() / "bin").string());
    song.trackID = 100777;
    song.format = kFormatRaw;
    song.state = kSongCued;
    song.ovwLen = 3;
    song.ovwInfo = 9;
    song.ovwData = static_cast<uint8_t*>(std::malloc(4));
    std::memcpy(song.ovwData, "\x07\x08\x09", 3);
    saveOverview(&song);
    auto bytes = std::vector<uint8_t>{};
    ASSERT_EQ(readWholeFile(overviewPath(&song), bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 3, 0, 0, 0, 9, 7, 8, 9}));

    // Loading it back from the file descriptor, as a track going onto a deck does.
    std::free(song.ovwData);
    // With the pointer null, the points checked below can only have come from the saved file.
    song.ovwData = nullptr;
    ASSERT_EQ(prepareSongFiles(&song, 1), 0);
    ASSERT_NE(song.ovwData, nullptr);
    EXPECT_EQ(song.ovwLen, 3);
    EXPECT_EQ(song.ovwData[2], 9);

    // No file: required -> alert and Missing; not required -> fine.
    std::remove(overviewPath(&song).c_str());
    std::free(song.ovwData);
    song.ovwData = nullptr;
    EXPECT_EQ(prepareSongFiles(&song, 0), 0);
    EXPECT_NE(prepareSongFiles(&song, 1), 0);
    EXPECT_EQ(song.state, kSongMissing);
    auto h = uiAlertHistory();
    // Fatal, because calling back() on an empty history is undefined.
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().message, "Couldn't load track");
    EXPECT_EQ(h.back().detail, "One or more files associated with this track are missing.");
}

TEST_F(OverviewTest, SampleOverviewsAreCopiedIntoTheAudioFilesFolder)
{
    initFileSystem((std::filesystem::path(BV_RESOURCES_DIR).parent_path() / "bin").string());
    installOverviewHooks();
    auto samples = home.path() / "Sample Songs";
    std::filesystem::create_directories(samples);
    FILE* f = std::fopen((samples / "2.ovw").c_str(), "wb");
    // The length is given explicitly because the data contains zero bytes, which would end a C
    // string.
    std::fwrite("\0\0\0\2\0\0\0\x30\x10\x30", 1, 10, f);
    std::fclose(f);
    song.trackID = 2;
    ASSERT_EQ(libraryHooks.copySampleOverview(&song, samples.string()), 0);
    std::vector<uint8_t> copied;
    ASSERT_EQ(readWholeFile(overviewPath(&song), copied), 0);
    EXPECT_EQ(copied, (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 0x30, 0x10, 0x30}));
    song.trackID = 3;  // no such sample overview
    EXPECT_EQ(copySampleOverview(&song, samples.string()), -1);
    // The hook table is global, so the pointer is cleared to keep it from reaching later tests.
    libraryHooks.copySampleOverview = nullptr;
}

TEST_F(OverviewTest, GenerateOverviewReplacesTheOldOne)
{
    makeTrack(44100, 126.0f, [](int32_t) { return int16_t(12900); });
    // Four stale zero bytes: had they been kept, the length would stay 4 instead of 295 and the
    // first point would be 0 instead of 101.
    song.ovwData = static_cast<uint8_t*>(std::calloc(4, 1));
    song.ovwLen = 4;
    ASSERT_EQ(generateOverview(&song), 0);
    EXPECT_EQ(song.ovwLen, overviewPointCount(44100, 126.0));
    EXPECT_EQ(song.ovwData[0], 101);  // 12900 / 129 + 1
    EXPECT_EQ(song.ovwInfo, 101);
}

}  // namespace
