// The deck sample source: frame headers, MP3 decoding through LAME's decoder compared with
// LAME's own decoding, seeking, damaged streams, PCM reads and the slew limiter.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "engine/records.h"
#include "engine/source.h"
#include "library/song.h"
#include "support/audio_fixtures.h"
#include "support/engine_fixture.h"
#include "support/temp_home.h"

using namespace bvtest;

namespace {

// A deck reading one file, set up the way a deck opens its file.
struct TestDeck : SourceDeck {
    TestDeck(const std::filesystem::path& path, uint8_t format, int32_t audioStart, int32_t totalSamples, int kbps)
    {
        song.format = format;
        song.audioStart = audioStart;
        song.fileSize = int32_t(std::filesystem::file_size(path));
        song.totalSamples = totalSamples;
        song.bitrateKbps = int16_t(kbps);
        song.bpm = 120;
        EXPECT_TRUE(open(path.string()));
    }
};

struct Mp3File {
    std::filesystem::path path;
    std::vector<uint8_t> bytes;
    std::vector<size_t> frames;
};

Mp3File makeMp3(const TempDir& dir, const std::string& name, const Frames& pcm, const Mp3Options& o)
{
    Mp3File f;
    f.path = dir.path() / name;
    f.bytes = encodeMp3(pcm, o);
    writeFile(f.path, f.bytes);
    f.frames = mp3FrameOffsets(f.bytes);
    return f;
}

// Frames of a in [from, from + n) equal to those of b at the same place.
::testing::AssertionResult sameFrames(const Frames& a, const Frames& b, size_t from, size_t n)
{
    for (size_t i = 2 * from; i < 2 * (from + n); ++i) {
        if (i >= a.size() || i >= b.size()) return ::testing::AssertionFailure() << "short at frame " << i / 2;
        if (a[i] != b[i])
            return ::testing::AssertionFailure() << "frame " << i / 2 << " channel " << i % 2 << ": " << a[i]
                                                 << " != " << b[i];
    }
    return ::testing::AssertionSuccess();
}

// Frames of a and b agree from `from` on, allowing the one-step rounding differences of a
// decoder whose synthesis state went another way (after a seek or a skipped frame): at most 1
// apart, in at most 1 % of the samples.
::testing::AssertionResult nearlySameFrames(const Frames& a, const Frames& b, size_t from, size_t n)
{
    size_t differing = 0;
    for (size_t i = 2 * from; i < 2 * (from + n); ++i) {
        if (i >= a.size() || i >= b.size()) return ::testing::AssertionFailure() << "short at frame " << i / 2;
        int d = std::abs(a[i] - b[i]);
        if (d > 1) return ::testing::AssertionFailure() << "frame " << i / 2 << ": " << a[i] << " != " << b[i];
        differing += d != 0;
    }
    if (differing > n / 50) return ::testing::AssertionFailure() << differing << " samples differ";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Mp3Header, acceptsOnlyLayer3At44100WithTheGivenRate)
{
    struct Case {
        uint32_t header;
        int kbps;
        bool accepted;
    } cases[] = {
        {0xFFFB9064, 0, true},     // MPEG-1 layer III 128 kbit/s 44.1 kHz
        {0xFFFB9064, 128, true},
        {0xFFFB9064, 192, false},  // another rate than asked
        {0xFFFBB064, 192, true},
        {0xFFFBE064, 320, true},
        {0xFFFB9464, 0, false},    // 48 kHz
        {0xFFFB9864, 0, false},    // 32 kHz
        {0xFFFD9064, 0, false},    // layer II
        {0xFFFB9066, 0, false},    // emphasis 2
        {0xFFEB9064, 0, false},    // reserved version
        {0xFFF39064, 0, false},    // MPEG-2 (rate index 0 = 22.05 kHz): refused
        {0xFFE39064, 0, false},    // MPEG-2.5 (11.025 kHz): refused
        {0x7FFB9064, 0, false},    // no sync
    };
    for (const auto& c : cases) EXPECT_EQ(isFrameHeader(c.header, c.kbps), c.accepted) << std::hex << c.header;
    EXPECT_EQ(headerBitrate(0xFFFB9064), 128);
    EXPECT_EQ(headerBitrate(0xFFF39064), 80);  // MPEG-2 row
    EXPECT_FLOAT_EQ(frameBytes(128), float(128 * 144000.0 / 44100));
    EXPECT_FLOAT_EQ(frameBytes(0), frameBytes(512));
    EXPECT_EQ(headerFrameLength(0xFFFB9064), 417);
    EXPECT_EQ(headerFrameLength(0xFFFB9264), 418);  // padding
}

TEST(Mp3Header, searchNeedsASecondHeaderOneFrameLater)
{
    std::vector<uint8_t> b(3000, 0);
    auto put = [&](size_t at, uint32_t h) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(h >> (24 - 8 * i));
    };
    put(10, 0xFFFB9064);    // lone header: nothing one frame later
    put(500, 0xFFFB9064);   // followed by one at 917
    put(917, 0xFFFB9064);
    EXPECT_EQ(findFrameHeader(0, b.data(), int(b.size())), 500);
    EXPECT_EQ(findFrameHeader(192, b.data(), int(b.size())), -1);
    // Near the end the second test is left out.
    EXPECT_EQ(findFrameHeader(0, b.data() + 917, 400), 0);
    EXPECT_EQ(findFrameHeader(0, b.data(), 4), -1);
}

class Mp3Decode : public ::testing::TestWithParam<int> {};

TEST_P(Mp3Decode, givesLameDecodersAudio)
{
    TempDir dir;
    Mp3Options o;
    o.cbrKbps = GetParam();
    Mp3File f = makeMp3(dir, "t.mp3", musicFrames(6.0), o);
    Frames reference = decodeMp3WithLame(f.bytes);
    ASSERT_GT(reference.size(), 0u);
    int32_t total = int32_t(f.frames.size() * kPcmFrames);
    TestDeck d(f.path, kFormatMP3, 0, total, o.cbrKbps);
    if (o.cbrKbps == 0) createVBRMap(d.deck.fileRef, &d.song);
    Frames got = d.read(total, 777);
    // Every frame came, and nothing ended: the source says it has ended only when a read meets
    // the end (the playable end here, 5).
    EXPECT_EQ(d.deck.endStatus.load(), kEndNone);
    ASSERT_EQ(frameCount(got), size_t(total));
    int32_t more = 10;
    int16_t spare[20];
    EXPECT_EQ(getMoreSamps(&d.deck, &more, spare), -1);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(d.deck.endStatus.load(), kEndPastPlayableEnd);
    // LAME's Info frame carries no audio: the deck plays it as 1152 frames of silence, the
    // reference skips it. Everything after it is the same, sample for sample.
    for (size_t i = 0; i < 2 * kPcmFrames; ++i) ASSERT_EQ(got[i], 0) << i;
    Frames tail(got.begin() + 2 * kPcmFrames, got.end());
    size_t n = std::min(frameCount(tail), frameCount(reference));
    EXPECT_GT(n, size_t(total - 2 * kPcmFrames));
    EXPECT_TRUE(sameFrames(tail, reference, 0, n));
}

// A VBR file that starts quietly: its first audio frames are 32 kbit/s frames (104 bytes), shorter
// than the decoder's look-ahead before it starts. From the second audio frame on, every frame
// plays in its own place (not one frame late), and the stream is delivered to its last frame.
TEST(Mp3DecodeQuietStart, everyFramePlaysInItsOwnPlace)
{
    TempDir dir;
    Mp3Options o;
    o.cbrKbps = 0;
    Frames pcm(2 * 44100, 0);
    Frames music = musicFrames(4.0);
    pcm.insert(pcm.end(), music.begin(), music.end());
    Mp3File f = makeMp3(dir, "q.mp3", pcm, o);
    ASSERT_LT(f.frames[2] - f.frames[1], 194u) << "the first audio frame must be a short one";
    Frames reference = decodeMp3WithLame(f.bytes);
    int32_t total = int32_t(f.frames.size() * kPcmFrames);
    TestDeck d(f.path, kFormatMP3, 0, total, 0);
    createVBRMap(d.deck.fileRef, &d.song);
    Frames got = d.read(total, 1000);
    EXPECT_EQ(d.deck.endStatus.load(), kEndNone);
    ASSERT_EQ(frameCount(got), size_t(total));
    // The VBR header frame plays as silence; the reference starts with the first audio frame.
    size_t n = frameCount(reference) - kPcmFrames;
    EXPECT_TRUE(sameFrames(Frames(got.begin() + 2 * 2 * kPcmFrames, got.end()),
                           Frames(reference.begin() + 2 * kPcmFrames, reference.end()), 0, n));
}

INSTANTIATE_TEST_SUITE_P(Rates, Mp3Decode, ::testing::Values(128, 192, 320, 0),
                         [](const auto& info) { return info.param ? std::to_string(info.param) + "kbps" : std::string("VBR"); });

// Seeking: after the slew limiter's first 100 frames, the frames read from a seek target are the
// frames a read from the start gives at that sample (the table of tracks in sourcetable_test
// shows it on every kind of file, without the limiter).
class Mp3Seek : public ::testing::TestWithParam<int> {};

TEST_P(Mp3Seek, landsOnTheSampleALinearReadReaches)
{
    TempDir dir;
    Mp3Options o;
    o.cbrKbps = GetParam();
    Mp3File f = makeMp3(dir, "t.mp3", musicFrames(8.0), o);
    int32_t total = int32_t(f.frames.size() * kPcmFrames);
    TestDeck linear(f.path, kFormatMP3, 0, total, o.cbrKbps);
    if (o.cbrKbps == 0) createVBRMap(linear.deck.fileRef, &linear.song);
    Frames all = linear.read(total);

    TestDeck d(f.path, kFormatMP3, 0, total, o.cbrKbps);
    if (o.cbrKbps == 0) createVBRMap(d.deck.fileRef, &d.song);
    d.song.firstBeatSamp = 1000;
    const double beats[] = {0.0, 0.1, 1.0, 7.25, 13.5, 12.0, 2.0, 0.3};  // forward, back, first frames
    for (double beat : beats) {
        SCOPED_TRACE(beat);
        int32_t target = int32_t(beat * (2646000.0 / 120) + 1000);
        ASSERT_EQ(seekDeck(&d.deck, beat), 0);
        EXPECT_EQ(d.deck.rawPos, target);
        d.deck.declickPending = 1;
        d.deck.lastLeft = d.deck.lastRight = 0;
        Frames got = d.read(3000);
        ASSERT_EQ(frameCount(got), 3000u);
        // The first 100 frames move by at most 512 per sample.
        int prev[2] = {0, 0};
        for (size_t i = 0; i < 100; ++i)
            for (int c = 0; c < 2; ++c) {
                EXPECT_LE(std::abs(got[2 * i + size_t(c)] - prev[c]), 512);
                prev[c] = got[2 * i + size_t(c)];
            }
        Frames expected(all.begin() + 2 * target, all.begin() + 2 * (target + 3000));
        // Past the slew limiter, the very frames of the read from the start.
        EXPECT_TRUE(sameFrames(got, expected, 100, 2900));
    }
}

TEST_P(Mp3Seek, toTheEndAndBeyondClampsToThePlayableEnd)
{
    TempDir dir;
    Mp3Options o;
    o.cbrKbps = GetParam();
    Mp3File f = makeMp3(dir, "t.mp3", musicFrames(3.0), o);
    int32_t total = int32_t(f.frames.size() * kPcmFrames);
    TestDeck d(f.path, kFormatMP3, 0, total, o.cbrKbps);
    if (o.cbrKbps == 0) createVBRMap(d.deck.fileRef, &d.song);
    EXPECT_EQ(seekDeck(&d.deck, 1e6), 0);
    EXPECT_EQ(d.deck.rawPos, total);
    int32_t n = 10;
    int16_t buf[20];
    EXPECT_EQ(getMoreSamps(&d.deck, &n, buf), -1);
    EXPECT_EQ(d.deck.endStatus.load(), kEndPastPlayableEnd);
    EXPECT_EQ(n, 0);  // nothing delivered
    EXPECT_EQ(seekDeck(&d.deck, -50), 0);
    EXPECT_EQ(d.deck.rawPos, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, Mp3Seek, ::testing::Values(128, 320, 0),
                         [](const auto& info) { return info.param ? std::to_string(info.param) + "kbps" : std::string("VBR"); });

// Damaged streams: a stray sync word with another bit rate in a CBR file is stepped over;
// garbage in the middle ends the read with endStatus 1 and never crashes.
TEST(Mp3Damage, strayHeaderOfAnotherRateIsSkipped)
{
    TempDir dir;
    Mp3File f = makeMp3(dir, "clean.mp3", musicFrames(3.0), {});
    ASSERT_GT(f.frames.size(), 60u);
    // Four bytes between frames 40 and 41 that look like a 320 kbit/s header. Frame 40 fails the
    // verified search (what follows it is no 128 kbit/s header), so the search goes on to 41.
    std::vector<uint8_t> bytes = f.bytes;
    const uint8_t stray[4] = {0xFF, 0xFB, 0xE0, 0x64};
    bytes.insert(bytes.begin() + long(f.frames[41]), stray, stray + 4);
    auto path = dir.path() / "stray.mp3";
    writeFile(path, bytes);
    int32_t total = int32_t(f.frames.size() * kPcmFrames);
    TestDeck d(path, kFormatMP3, 0, total, 128);
    testing::internal::CaptureStderr();
    Frames got = d.read(total);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frameCount(got), size_t(total - kPcmFrames));
    int frame40 = int(f.frames[41] - f.frames[40]);
    EXPECT_EQ(err, "getMoreSamps(): advancing mp3BufIndex by " + std::to_string(frame40 + 4) + " (chan -1)\n");
    // Up to frame 40 and from two frames after the gap on, the audio is the clean file's.
    TestDeck clean(f.path, kFormatMP3, 0, total, 128);
    Frames ref = clean.read(total);
    EXPECT_TRUE(sameFrames(got, ref, 0, 40 * kPcmFrames));
    Frames refAfter(ref.begin() + 2 * kPcmFrames, ref.end());
    size_t from = 43 * kPcmFrames;
    EXPECT_TRUE(nearlySameFrames(got, refAfter, from, frameCount(got) - from));
}

TEST(Mp3Damage, garbageMidStreamSetsEndStatus1)
{
    TempDir dir;
    Mp3File f = makeMp3(dir, "clean.mp3", musicFrames(4.0), {});
    int32_t total = int32_t(f.frames.size() * kPcmFrames);
    struct Case {
        const char* name;
        uint8_t fill;
        bool random;
    } cases[] = {{"zeros", 0, false}, {"0xFF", 0xFF, false}, {"noise", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = f.bytes;
        uint32_t x = 12345;
        for (size_t i = f.frames[50]; i < f.frames[50] + 9000; ++i) {
            x = x * 1103515245 + 12345;
            bytes[i] = c.random ? uint8_t(x >> 16) : c.fill;
        }
        auto path = dir.path() / "bad.mp3";
        writeFile(path, bytes);
        TestDeck d(path, kFormatMP3, 0, total, 128);
        testing::internal::CaptureStderr();
        Frames got = d.read(total, 4096);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.deck.endStatus.load(), kEndDecodeFailed);
        EXPECT_LT(frameCount(got), size_t(total));
        EXPECT_GE(frameCount(got), 48 * size_t(kPcmFrames));
        EXPECT_NE(err.find("couldn't find valid frame header in the middle of a playing stream"), std::string::npos);
    }
}

TEST(Mp3Damage, truncatedAndEmptyFilesEndQuietly)
{
    TempDir dir;
    Mp3File f = makeMp3(dir, "clean.mp3", musicFrames(2.0), {});
    int32_t total = int32_t(f.frames.size() * kPcmFrames);
    for (size_t cut : {size_t(0), size_t(3), size_t(500), f.bytes.size() / 2}) {
        SCOPED_TRACE(cut);
        auto path = dir.path() / "cut.mp3";
        writeFile(path, std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + long(cut)));
        TestDeck d(path, kFormatMP3, 0, total, 128);
        Frames got = d.read(total);
        EXPECT_LT(frameCount(got), size_t(total));
        EXPECT_NE(d.deck.endStatus.load(), 0);
        if (cut < 500) {
            EXPECT_NE(seekDeck(&d.deck, 2.0), 0);
        }
    }
}

// PCM files are read directly, in host order, with seeking by file position.
TEST(PcmSource, readsWavAiffAndSowtInHostOrder)
{
    TempDir dir;
    Frames pcm = noiseFrames(1.0, 20000);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint8_t format;
        int32_t audioStart;
    };
    AiffOptions sowt;
    sowt.aifc = true;
    sowt.compression = "sowt";
    auto aiff = aiffBytes(pcm);
    auto raw = aiffBytes(pcm, sowt);
    auto wav = wavBytes(pcm);
    // The sample data sits at the end of each file.
    auto start = [&](const std::vector<uint8_t>& b) { return int32_t(b.size() - pcm.size() * 2); };
    const Case cases[] = {
        {"WAVE", wav, kFormatWAVE, start(wav)},
        {"AIFF", aiff, kFormatAIFF, start(aiff)},
        {"AIFF-C sowt", raw, kFormatRaw, start(raw)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / "t.pcm";
        writeFile(path, c.bytes);
        int32_t total = int32_t(frameCount(pcm));
        TestDeck d(path, c.format, c.audioStart, total, 0);
        Frames got = d.read(total + 10, 3000);
        EXPECT_EQ(got, pcm);
        // Seek: beat 1.5 at 120 BPM with the grid anchored at 100.
        d.song.firstBeatSamp = 100;
        ASSERT_EQ(seekDeck(&d.deck, 1.5), 0);
        int32_t target = int32_t(1.5 * 22050 + 100);
        EXPECT_EQ(d.deck.rawPos, target);
        EXPECT_DOUBLE_EQ(deckSourceBeat(&d.deck), 1.5);
        Frames part = d.read(500);
        EXPECT_TRUE(sameFrames(part, Frames(pcm.begin() + 2 * target, pcm.end()), 0, 500));
        // With part of the start cut.
        d.song.delStartBytes = 4000;
        EXPECT_EQ(songDelStartSamp(&d.song), 1000);
        EXPECT_EQ(playableSamples(&d.song), total - 1000);
        ASSERT_EQ(seekDeckToSample(&d.deck, 0), 0);
        part = d.read(10);
        EXPECT_TRUE(sameFrames(part, Frames(pcm.begin() + 2000, pcm.end()), 0, 10));
        EXPECT_EQ(fileOffsetOfSample(&d.song, 10), c.audioStart + 4000 + 40);
        EXPECT_EQ(sampleOfFileOffset(&d.song, c.audioStart + 4000 + 40), 10);
    }
}

TEST(PcmSource, slewLimiterFollowsAJumpAtMost512PerFrame)
{
    TempDir dir;
    Frames loud(2 * 400, 30000);
    auto path = dir.path() / "t.wav";
    auto wav = wavBytes(loud);
    writeFile(path, wav);
    TestDeck d(path, kFormatWAVE, int32_t(wav.size() - loud.size() * 2), 400, 0);
    d.deck.declickPending = 1;
    d.deck.lastLeft = 0;
    d.deck.lastRight = -1000;
    Frames got = d.read(200, 200);
    EXPECT_EQ(got[0], 512);
    EXPECT_EQ(got[1], -488);
    EXPECT_EQ(got[2 * 10], 11 * 512);
    EXPECT_EQ(got[2 * 99], std::min(30000, 100 * 512));
    EXPECT_EQ(got[2 * 100], 30000);  // past the first 100 frames
    EXPECT_EQ(d.deck.declickPending, 0);
    EXPECT_EQ(d.deck.lastLeft, got[2 * 99]);
}
