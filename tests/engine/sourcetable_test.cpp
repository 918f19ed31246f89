// The sample source over a table of tracks made with LAME: CBR 192 and 48, VBR -V2 and -V9, with
// and without LAME's Info frame, from half a second to minutes, VBR files with a silent head or
// tail. For each track:
// - the source's whole output is LAME's own decoding of the same bytes, frame for frame and to
//   the bit (the Info frame plays as one frame of silence), to the last frame;
// - a seek to each of a spread of positions gives, from there on, exactly what the decode from
//   the start gives at those positions;
// - an offline render at the track's own tempo plays every frame to the source's last one, and
//   the deck's endSample is the master sample just after it;
// - the offline processor reads every frame and ends where the last one ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/playback.h"
#include "engine/processor.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "library/song.h"
#include "platform/files.h"
#include "support/audio_fixtures.h"
#include "support/engine_fixture.h"
#include "support/temp_home.h"

using namespace bvtest;

namespace {

enum class Shape { music, silentHead, silentTail };

struct TrackKind {
    const char* name;
    int cbrKbps;      // 0 = VBR
    int vbrQuality;   // -V
    bool infoTag;     // LAME's Info / Xing frame (untagged = lame -t)
    double seconds;
    Shape shape = Shape::music;
    bool id3 = false;  // an ID3v2 tag before the first frame and an ID3v1 tag after the last
};

std::string describe(const TrackKind& k)
{
    std::string s = k.name;
    s += k.infoTag ? "_tagged_" : "_untagged_";
    char len[32];
    std::snprintf(len, sizeof len, "%gs", k.seconds);
    for (char* c = len; *c; ++c)
        if (*c == '.') *c = 'p';
    s += len;
    if (k.shape == Shape::silentHead) s += "_silentHead";
    if (k.shape == Shape::silentTail) s += "_silentTail";
    if (k.id3) s += "_id3";
    return s;
}

// gtest names a failing case by its parameter.
void PrintTo(const TrackKind& k, std::ostream* os) { *os << describe(k); }

// The table. Every kind at a few short lengths; the long ones fewer, to keep the run short.
std::vector<TrackKind> table()
{
    std::vector<TrackKind> t;
    const TrackKind kinds[] = {
        {"CBR192", 192, 0, true, 0}, {"CBR48", 48, 0, true, 0}, {"V2", 0, 2, true, 0}, {"V9", 0, 9, true, 0}};
    for (const TrackKind& k : kinds) {
        for (bool tagged : {true, false}) {
            // A 0.5 s file at a low rate is shorter than the 4096 bytes an MP3 file needs.
            for (double s : {k.cbrKbps == 192 || k.vbrQuality == 2 ? 0.5 : 1.0, 2.7, 11.0}) {
                TrackKind c = k;
                c.infoTag = tagged;
                c.seconds = s;
                t.push_back(c);
            }
        }
    }
    for (bool tagged : {true, false}) {
        t.push_back({"V2", 0, 2, tagged, 9.0, Shape::silentHead});
        t.push_back({"V9", 0, 9, tagged, 9.0, Shape::silentHead});
        t.push_back({"V2", 0, 2, tagged, 9.0, Shape::silentTail});
        t.push_back({"V9", 0, 9, tagged, 9.0, Shape::silentTail});
    }
    t.push_back({"CBR192", 192, 0, true, 2.7, Shape::music, true});
    t.push_back({"V2", 0, 2, true, 2.7, Shape::music, true});
    t.push_back({"V9", 0, 9, false, 2.7, Shape::music, true});
    t.push_back({"CBR48", 48, 0, false, 60.0});
    t.push_back({"V9", 0, 9, true, 60.0});
    t.push_back({"V2", 0, 2, false, 60.0, Shape::silentTail});
    t.push_back({"CBR192", 192, 0, true, 60.0});
    t.push_back({"V2", 0, 2, true, 300.0});
    return t;
}

Frames material(const TrackKind& k)
{
    Frames music = musicFrames(k.seconds, 124.0, uint32_t(k.seconds * 10) + 3);
    if (k.shape == Shape::music) return music;
    // Three seconds of digital silence at one end: LAME's quietest frames (32 kbit/s, 104 bytes).
    size_t quiet = size_t(2 * 44100 * 3);
    if (k.shape == Shape::silentHead) {
        std::fill(music.begin(), music.begin() + long(quiet), 0);
    } else {
        std::fill(music.end() - long(quiet), music.end(), 0);
    }
    return music;
}

struct Track {
    std::filesystem::path path;
    std::vector<uint8_t> bytes;
    Frames expected;  // what the source must give: LAME's decoding, after one silent Info frame
    bool infoFrame = false;
    size_t frames = 0;  // MP3 frames
};

// Tracks are made once per process and shared by the tests of one kind.
const Track& track(const TrackKind& k)
{
    static TempDir dir;
    static std::map<std::string, std::unique_ptr<Track>> made;
    std::string name = describe(k);
    auto& slot = made[name];
    if (!slot) {
        auto t = std::make_unique<Track>();
        Mp3Options o;
        o.cbrKbps = k.cbrKbps;
        o.vbrQuality = k.vbrQuality;
        o.infoTag = k.infoTag;
        std::vector<uint8_t> audio = encodeMp3(material(k), o);
        t->bytes = k.id3 ? concat({id3v23Tag({"Title", "Artist", "Album"}), audio, id3v1Tag({"Title", "Artist", "Album"})})
                         : audio;
        t->path = dir.path() / (name + ".mp3");
        writeFile(t->path, t->bytes);
        Frames reference = decodeMp3WithLame(audio);
        // LAME writes its Info frame only where it fits (not in a 48 kbit/s frame): the file
        // says whether it has one.
        t->infoFrame = audio.size() > 40 &&
                       (std::memcmp(audio.data() + 36, "Info", 4) == 0 || std::memcmp(audio.data() + 36, "Xing", 4) == 0);
        t->frames = mp3FrameOffsets(audio).size();
        if (k.infoTag && k.cbrKbps != 48) {
            EXPECT_TRUE(t->infoFrame);
        }
        if (t->infoFrame) t->expected.assign(2 * kPcmFrames, 0);
        t->expected.insert(t->expected.end(), reference.begin(), reference.end());
        slot = std::move(t);
    }
    return *slot;
}

// The song as brevolta-tool and an import examine the file.
::testing::AssertionResult examined(const Track& t, Song* song)
{
    std::string why;
    if (examineAudioFile(t.path.string(), song, true, &why) != 0) return ::testing::AssertionFailure() << why;
    if (specFromPath(t.path.string(), song->fileSpec) != 0) return ::testing::AssertionFailure() << "no location";
    song->bpm = 120.0f;
    return ::testing::AssertionSuccess();
}

// A deck on the file.
struct TrackDeck : SourceDeck {
    explicit TrackDeck(const Track& t)
    {
        EXPECT_TRUE(examined(t, &song));
        EXPECT_TRUE(open(t.path.string()));
    }
};

// The first difference of a from b at frames [from, from + n) of b, against a's frames from 0.
::testing::AssertionResult sameFrom(const Frames& got, const Frames& full, size_t from, size_t n, int* worst = nullptr)
{
    if (frameCount(got) != n)
        return ::testing::AssertionFailure() << frameCount(got) << " frames, not " << n;
    int w = 0;
    size_t first = SIZE_MAX;
    for (size_t i = 0; i < 2 * n; ++i) {
        int d = std::abs(int(got[i]) - int(full[2 * from + i]));
        if (d > w) w = d;
        if (d && first == SIZE_MAX) first = i;
    }
    if (worst) *worst = w;
    if (first != SIZE_MAX)
        return ::testing::AssertionFailure() << "frame " << from + first / 2 << " (" << first / 2
                                             << " after the start) differs by up to " << w << ": " << got[first]
                                             << " != " << full[2 * from + first];
    return ::testing::AssertionSuccess();
}

class SourceTable : public ::testing::TestWithParam<TrackKind> {
protected:
    static void SetUpTestSuite() { initMP3Code(); }
};

TEST_P(SourceTable, wholeOutputIsLamesDecodingToTheLastFrame)
{
    const Track& t = track(GetParam());
    TrackDeck d(t);
    ASSERT_EQ(d.song.format, kFormatMP3);
    // A VBR file is known for one, whatever its length.
    EXPECT_EQ(d.song.bitrateKbps, GetParam().cbrKbps);
    EXPECT_EQ(d.song.totalSamples, int32_t(t.frames * kPcmFrames));
    EXPECT_EQ(size_t(d.song.totalSamples), frameCount(t.expected));
    testing::internal::CaptureStderr();
    Frames got = d.read(INT64_MAX, 4096);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(sameFrom(got, t.expected, 0, frameCount(t.expected)));
    // It ends at its playable end, and says so.
    EXPECT_EQ(d.deck.endStatus.load(), kEndPastPlayableEnd);
    EXPECT_EQ(d.deck.rawPos, d.song.totalSamples);

    // Read in other pieces, and with the end known only from the file (the import's estimate
    // of the length may be long): the same frames, and the file's end is said.
    TrackDeck e(t);
    e.song.totalSamples += 10 * kPcmFrames;
    got = e.read(INT64_MAX, 777);
    EXPECT_TRUE(sameFrom(got, t.expected, 0, frameCount(t.expected)));
    EXPECT_EQ(e.deck.endStatus.load(), kEndShortRead);
}

TEST_P(SourceTable, seeksGiveTheFullDecodeFromThere)
{
    const Track& t = track(GetParam());
    TrackDeck d(t);
    const int32_t total = d.song.totalSamples;
    std::vector<int32_t> targets = {0, 1, 1151, 1152, 1153, 2 * 1152 + 17, 5000, 9 * 1152 + 600,
                                    total / 3, total / 2 + 11, total - 2 * 1152 - 5, total - 1152, total - 1, total};
    std::mt19937 g{uint32_t(total)};
    for (int i = 0; i < 8; ++i) targets.push_back(int32_t(g() % uint32_t(total)));
    // Backwards as well as forwards, as a loop wraps and a beat jump goes.
    targets.push_back(total / 4);
    targets.push_back(12);
    int worst = 0;
    for (int32_t target : targets) {
        target = std::clamp(target, 0, total);
        SCOPED_TRACE("target " + std::to_string(target) + " of " + std::to_string(total));
        ASSERT_EQ(seekDeckToSample(&d.deck, target), 0);
        EXPECT_EQ(d.deck.rawPos, target);
        int32_t n = std::min<int32_t>(total - target, 3 * 1152 + 300);
        Frames got = d.read(n, 1000);
        int w = 0;
        EXPECT_TRUE(sameFrom(got, t.expected, size_t(target), size_t(n), &w));
        worst = std::max(worst, w);
    }
    // One seek read on to the very end.
    int32_t target = total / 2 - 333;
    ASSERT_EQ(seekDeckToSample(&d.deck, target), 0);
    Frames got = d.read(INT64_MAX, 4096);
    EXPECT_TRUE(sameFrom(got, t.expected, size_t(target), size_t(total - target)));
    EXPECT_EQ(d.deck.endStatus.load(), kEndPastPlayableEnd);
    RecordProperty("worstSeekDifference", worst);
}

TEST_P(SourceTable, renderPlaysToTheSourcesLastFrame)
{
    if (GetParam().seconds > 60) GTEST_SKIP() << "the render is shown on the shorter tracks";
    ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
    const Track& t = track(GetParam());
    Song song{};
    ASSERT_TRUE(examined(t, &song));
    song.firstBeatSamp = 0;
    song.state = kSongCued;
    const int32_t total = song.totalSamples;
    // At the track's own tempo the resampler passes every frame through (ratio 1.0, the
    // interpolator's rounding: +0.5 and truncation toward zero put negative samples one up).
    OfflineRenderResult r;
    std::string err;
    const int32_t frames = 4 * 22050 + total + kHalfFrames + 1000;  // past the end by more than a half
    ASSERT_EQ(renderOffline({{&song, 4}}, 120.0, frames, r, err, true), 0) << err;
    freeVBRMap(&song);
    const int32_t start = r.startSample[0];
    EXPECT_EQ(start, 4 * 22050);
    EXPECT_EQ(r.endSample[0], start + total) << "the deck ends just after the source's last frame";
    const Frames& out = r.deckFrames[0];
    size_t bad = SIZE_MAX;
    for (size_t k = 0; k < size_t(frames) && bad == SIZE_MAX; ++k) {
        for (int c = 0; c < 2; ++c) {
            int want = 0;
            if (k >= size_t(start) && k < size_t(start + total)) {
                int v = t.expected[2 * (k - size_t(start)) + size_t(c)];
                want = v < 0 ? v + 1 : v;
                if (want < -32767) want = -32767;
            }
            if (out[2 * k + size_t(c)] != want) bad = k;
        }
    }
    EXPECT_EQ(bad, SIZE_MAX) << "master frame " << bad << " (source frame " << int64_t(bad) - start << " of " << total
                             << ")";
}

// The offline processor (analysis, overviews) reads every frame too, and where the track ends
// is where its last frame ends, also when the length it was given is longer (an import's
// estimate from the file size).
TEST_P(SourceTable, processorDeliversEveryFrameAndSaysWhereItEnds)
{
    if (GetParam().seconds > 60) GTEST_SKIP() << "shown on the shorter tracks";
    const Track& t = track(GetParam());
    Song song{};
    ASSERT_TRUE(examined(t, &song));
    song.totalSamples += 5 * kPcmFrames;
    auto p = std::make_unique<SongProcessor>();
    p->capacity = 2048;
    ASSERT_EQ(initProcessor(p.get(), &song), 0);
    Frames got;
    int status = 0;
    while (status == 0) {
        int32_t n = 2048;
        status = loopProcessSong(p.get(), &n);
        got.insert(got.end(), p->sampleBuf, p->sampleBuf + 2 * n);
    }
    EXPECT_EQ(status, kEndShortRead);
    EXPECT_EQ(size_t(p->pos), frameCount(t.expected));
    EXPECT_TRUE(sameFrom(got, t.expected, 0, frameCount(t.expected)));
    finishProcessor(p.get(), 1);
    freeVBRMap(&song);
}

INSTANTIATE_TEST_SUITE_P(Tracks, SourceTable, ::testing::ValuesIn(table()),
                         [](const auto& info) { return describe(info.param); });

}  // namespace
