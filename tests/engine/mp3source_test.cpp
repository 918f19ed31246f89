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
#include "support/temp_home.h"

using namespace bvtest;

namespace {

// A deck reading one file, set up the way a deck opens its file.
struct TestDeck {
    Song song{};
    Deck deck;
    std::vector<uint8_t> mp3Buf = std::vector<uint8_t>(kMp3BufBytes);
    std::vector<int16_t> pcmBuf = std::vector<int16_t>(kPcmBufBytes / 2);

    TestDeck(const std::filesystem::path& path, uint8_t format, int32_t audioStart, int32_t totalSamples, int kbps)
    {
        song.format = format;
        song.audioStart = audioStart;
        song.fileSize = int32_t(std::filesystem::file_size(path));
        song.totalSamples = totalSamples;
        song.bitrateKbps = int16_t(kbps);
        song.bpm = 120;
        deck.song = &song;
        deck.mp3Buf = mp3Buf.data();
        deck.pcmBuf = pcmBuf.data();
        deck.fileRef = openAudioFile(path.string());
        EXPECT_GT(deck.fileRef, 0);
        lseek(deck.fileRef, audioStart, SEEK_SET);
        resetDecoderStream(&deck);
    }
    ~TestDeck()
    {
        releaseDecoderStream(&deck);
        if (deck.fileRef > 0) close(deck.fileRef);
        std::free(song.vbrMap);
    }

    // Reads up to n frames in pieces of `piece` frames; stops at the first short read.
    Frames read(int32_t n, int32_t piece = 1000)
    {
        Frames out;
        std::vector<int16_t> buf(size_t(piece) * 2);
        while (n > 0) {
            int32_t c = std::min(piece, n);
            int r = getMoreSamps(&deck, &c, buf.data());
            out.insert(out.end(), buf.begin(), buf.begin() + 2 * c);
            n -= c;
            if (r != 0) break;
        }
        return out;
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
        {0xFFF39064, 0, true},     // MPEG-2 (rate index 0 = 22.05 kHz) passes the test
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
    // The last refill reaches the end of the file (6); decoding never failed (1).
    EXPECT_EQ(d.deck.endStatus.load(), kEndShortRead);
    ASSERT_EQ(frameCount(got), size_t(total));
    // LAME's Info frame carries no audio: the deck plays it as 1152 frames of silence, the
    // reference skips it. Everything after it is the same, sample for sample.
    for (size_t i = 0; i < 2 * kPcmFrames; ++i) ASSERT_EQ(got[i], 0) << i;
    Frames tail(got.begin() + 2 * kPcmFrames, got.end());
    size_t n = std::min(frameCount(tail), frameCount(reference));
    EXPECT_GT(n, size_t(total - 2 * kPcmFrames));
    EXPECT_TRUE(sameFrames(tail, reference, 0, n));
}

INSTANTIATE_TEST_SUITE_P(Rates, Mp3Decode, ::testing::Values(128, 192, 320, 0),
                         [](const auto& info) { return info.param ? std::to_string(info.param) + "kbps" : std::string("VBR"); });

// Seeking: after the slew limiter's first 100 frames, the frames read from a seek target are the
// frames a read from the start gives at that sample.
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
        // The decoder's synthesis state after a seek may round a few samples differently from
        // a decoder that ran from the start: at most 1 apart, and rarely.
        int worst = 0, differing = 0;
        for (size_t i = 200; i < got.size(); ++i) {
            int diff = std::abs(got[i] - expected[i]);
            worst = std::max(worst, diff);
            differing += diff != 0;
        }
        EXPECT_LE(worst, 1);
        EXPECT_LE(differing, 30);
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
    EXPECT_EQ(n, 10);  // unchanged
    EXPECT_EQ(seekDeck(&d.deck, -50), 0);
    EXPECT_EQ(d.deck.rawPos, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, Mp3Seek, ::testing::Values(128, 320, 0),
                         [](const auto& info) { return info.param ? std::to_string(info.param) + "kbps" : std::string("VBR"); });
