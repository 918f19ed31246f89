// Beat matching end to end: click tracks rendered offline through the deck source, the
// resampler and the ring land their clicks on the master beats.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/playback.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "library/song.h"
#include "platform/files.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_home.h"

namespace {

// A raw track with a one-sample click at every beat (beat 0 at sample `firstBeat`).
struct ClickTrack {
    std::string path;
    Song song{};
};

void writeClickTrack(ClickTrack& t, const std::string& path, float bpm, int32_t firstBeat, int32_t frames)
{
    bvtest::Frames pcm(size_t(frames) * 2, 0);
    double spb = 2646000.0 / bpm;
    for (int b = 0;; ++b) {
        int32_t at = firstBeat + int32_t(std::lrint(b * spb));
        if (at >= frames) break;
        pcm[2 * size_t(at)] = pcm[2 * size_t(at) + 1] = 20000;
    }
    t.path = path;
    bvtest::writeRawTrack(path, pcm, t.song, bpm, firstBeat);
}

// Output frames where a click peaks: local maxima of the left channel above 30% of the click
// (a click that falls between two output frames at a fast ratio keeps
// about 40% of its height).
std::vector<int32_t> clickPeaks(const std::vector<int16_t>& frames)
{
    std::vector<int32_t> peaks;
    int32_t n = int32_t(frames.size() / 2);
    for (int32_t k = 1; k + 1 < n; ++k) {
        int v = frames[2 * k];
        if (v > 6000 && v >= frames[2 * (k - 1)] && v > frames[2 * (k + 1)]) peaks.push_back(k);
    }
    return peaks;
}

class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0); }
    std::string file(const char* name) { return (home.path() / name).string(); }
    bvtest::TempHome home;
};

// Every click must be within one output frame of the master sample of its beat.
void expectClicksOnMasterBeats(const std::vector<int32_t>& peaks, double masterBPM, int firstBeat, int lastBeat,
                               double* worst)
{
    TempoSegment seg;
    seg.bpm = masterBPM;
    seg.samplesPerBeat = 2646000.0 / masterBPM;
    seg.originSample = 0;
    size_t p = 0;
    for (int b = firstBeat; b <= lastBeat; ++b) {
        int32_t want = masterSampleOf(seg, b);
        while (p < peaks.size() && peaks[p] < want - seg.samplesPerBeat / 2) ++p;
        ASSERT_LT(p, peaks.size()) << "no click near master beat " << b;
        double off = double(peaks[p]) - want;
        *worst = std::max(*worst, std::fabs(off));
        EXPECT_LE(std::fabs(off), 1.0) << "master beat " << b << " at " << want << ", click at " << peaks[p];
    }
}

TEST_F(PlaybackTest, ClickTrackAt120PlaysOnTheBeatsOf126)
{
    ClickTrack t;
    writeClickTrack(t, file("click120.raw"), 120.0f, 1000, 30 * 44100);
    OfflineRenderResult r;
    std::string err;
    // Track beat 0 on master beat 4: the track's sample 0 plays a little before it.
    ASSERT_EQ(renderOffline({{&t.song, 4}}, 126.0, 25 * 44100, r, err), 0) << err;
    auto peaks = clickPeaks(r.frames);
    double worst = 0;
    // 25 s at 126 BPM: master beats 4 ... 52 all hear a click.
    expectClicksOnMasterBeats(peaks, 126.0, 4, 4 + 48, &worst);
    EXPECT_EQ(r.nudges, 0);
    RecordProperty("worstClickOffsetFrames", std::to_string(worst));
}

TEST_F(PlaybackTest, TracksOfDifferentTemposClickTogether)
{
    ClickTrack a, b;
    writeClickTrack(a, file("a.raw"), 120.0f, 0, 40 * 44100);
    writeClickTrack(b, file("b.raw"), 93.5f, 5000, 40 * 44100);
    OfflineRenderResult r;
    std::string err;
    ASSERT_EQ(renderOffline({{&a.song, 0}, {&b.song, 8}}, 126.0, 30 * 44100, r, err, true), 0) << err;
    double worstA = 0, worstB = 0;
    // Deck 1 from master beat 0, deck 2 (entering later, 5000 frames into its file) from beat 8:
    // both on every master beat.
    expectClicksOnMasterBeats(clickPeaks(r.deckFrames[0]), 126.0, 1, 60, &worstA);
    expectClicksOnMasterBeats(clickPeaks(r.deckFrames[1]), 126.0, 8, 60, &worstB);
    EXPECT_EQ(r.nudges, 0);
    RecordProperty("worstClickOffsetFrames", std::to_string(std::max(worstA, worstB)));
}

// Tempo changes during playback: the grid moves at half boundaries, the beat count runs on, and
// the playing decks follow it with every click still on a master beat of the half it sounds in.
TEST_F(PlaybackTest, DecksFollowMasterTempoChanges)
{
    ClickTrack a, b;
    writeClickTrack(a, file("a.raw"), 120.0f, 1000, 40 * 44100);
    writeClickTrack(b, file("b.raw"), 100.0f, 3000, 40 * 44100);
    OfflineRenderResult r;
    std::string err;
    const std::vector<OfflineTempoChange> changes{{10 * 44100, 126.0}, {20 * 44100, 110.5}};
    ASSERT_EQ(renderOffline({{&a.song, 2}, {&b.song, 5}}, 120.0, 30 * 44100, r, err, true, changes), 0) << err;
    ASSERT_EQ(r.segments.size(), size_t((30 * 44100 + kHalfFrames - 1) / kHalfFrames));
    // Each change lands on the first half starting at or after its sample (after the two
    // settling halves of the start); the beat number of a half's first sample is the same under
    // the segment before it and its own.
    for (size_t k = 1; k < r.segments.size(); ++k) {
        int32_t fs = int32_t(k) * kHalfFrames;
        double want = fs < 10 * 44100 ? 120.0 : fs < 20 * 44100 ? 126.0 : 110.5;
        EXPECT_EQ(r.segments[k].bpm, want) << "half " << k;
        EXPECT_NEAR(masterBeatOf(r.segments[k - 1], fs), masterBeatOf(r.segments[k], fs), 1e-4) << "half " << k;
    }
    for (int deck = 0; deck < 2; ++deck) {
        auto peaks = clickPeaks(r.deckFrames[deck]);
        ASSERT_GT(peaks.size(), 40u);
        for (int32_t p : peaks) {
            const TempoSegment& seg = r.segments[size_t(p / kHalfFrames)];
            double beat = std::floor(masterBeatOf(seg, p) + 0.5);
            EXPECT_LE(std::fabs(double(p) - masterSampleOf(seg, beat)), 1.0) << "deck " << deck << " click at " << p;
        }
    }
    EXPECT_EQ(r.nudges, 0);
}

TEST_F(PlaybackTest, TrackEnteringLaterIsSilentUntilItsStartBeat)
{
    ClickTrack t;
    writeClickTrack(t, file("late.raw"), 126.0f, 0, 10 * 44100);
    OfflineRenderResult r;
    std::string err;
    ASSERT_EQ(renderOffline({{&t.song, 20}}, 126.0, 20 * 44100, r, err), 0) << err;
    EXPECT_EQ(r.startSample[0], 20 * 21000);
    auto peaks = clickPeaks(r.frames);
    ASSERT_FALSE(peaks.empty());
    EXPECT_EQ(peaks.front(), 20 * 21000);
    // The source ran out mid-half: silence after, and the end is recorded.
    EXPECT_GT(r.endSample[0], 20 * 21000 + 10 * 44100 - 1);
    for (size_t k = size_t(20 * 21000 + 10 * 44100 + 10); k < r.frames.size() / 2; ++k)
        ASSERT_EQ(r.frames[2 * k], 0) << k;
}

// A track whose tempo changes: 2 kHz pings at 120 BPM for 16 beats, then at 126 BPM. Played
// with its tempo map, each section is read at its own ratio, so every ping lands on the master
// beat of its track beat; played at the track's one tempo, the second section walks off the grid.
TEST_F(PlaybackTest, ATempoMapPlaysEachSectionOnTheMasterBeats)
{
    const double spm = 2646000.0;
    const int32_t first = 4410;
    std::vector<double> beats;
    for (int k = 0; k <= 16; ++k) beats.push_back(first + k * spm / 120.0);
    for (int k = 1; k <= 24; ++k) beats.push_back(beats[16] + k * spm / 126.0);
    const int32_t total = int32_t(beats.back() + 30000);
    bvtest::Frames pcm(size_t(total) * 2, 0);
    for (double at : beats) {
        int32_t start = int32_t(std::lrint(at));
        for (int k = 0; k < 256 && start + k < total; ++k) {
            double v = 20000.0 * std::exp(-k / 40.0) * std::sin(2 * M_PI * 2000.0 * k / 44100.0);
            pcm[size_t(start + k) * 2] = pcm[size_t(start + k) * 2 + 1] = int16_t(std::lrint(v));
        }
    }
    Song song{};
    bvtest::writeRawTrack(file("tempochange.raw"), pcm, song, 120.0f, first);
    TempoNode nodes[2];
    nodes[0] = TempoNode{&nodes[1], 120.0, first, 0.0};
    nodes[1] = TempoNode{nullptr, 126.0, int32_t(std::lrint(beats[16])), 16.0};

    const double masterBPM = 124.0;
    TempoSegment seg;
    seg.bpm = masterBPM;
    seg.samplesPerBeat = spm / masterBPM;
    // Where each ping starts (the first frame above a tenth of its height after a quiet stretch),
    // as master beat and frames from that beat.
    struct Ping {
        double beat;
        int32_t offset;
    };
    auto pingsOf = [&](const std::vector<int16_t>& frames) {
        std::vector<Ping> out;
        int32_t quiet = 4000;
        for (size_t i = 0; i < frames.size() / 2; ++i) {
            if (std::abs(int(frames[2 * i])) > 2000) {
                if (quiet >= 4000) {
                    double b = std::rint(masterBeatOf(seg, double(i)));
                    out.push_back({b, int32_t(i) - masterSampleOf(seg, b)});
                }
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        return out;
    };

    struct Case {
        const char* what;
        int32_t anchorBeat;
        int firstPing;  // the first ping heard
    } cases[] = {
        {"entering before the track's start", 4, 0},
        {"entering in the second section", -20, 20},
    };
    std::string figures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OfflineRenderResult r;
        std::string err;
        OfflineDeck deck{&song, c.anchorBeat, nodes};
        ASSERT_EQ(renderOffline({deck}, masterBPM, 22 * 44100, r, err), 0) << err;
        std::vector<Ping> heard = pingsOf(r.frames);
        ASSERT_EQ(heard.size(), beats.size() - size_t(c.firstPing));
        int32_t lo = heard[0].offset, hi = heard[0].offset;
        for (size_t k = 0; k < heard.size(); ++k) {
            int track = c.firstPing + int(k);
            EXPECT_EQ(heard[k].beat, double(c.anchorBeat + track)) << "ping of track beat " << track;
            EXPECT_LE(std::abs(heard[k].offset - heard[0].offset), 2) << "ping of track beat " << track;
            lo = std::min(lo, heard[k].offset);
            hi = std::max(hi, heard[k].offset);
        }
        EXPECT_LE(std::abs(heard[0].offset), 3);
        // The drift check reads the position through the map too: nothing to correct.
        EXPECT_EQ(r.nudges, 0);
        EXPECT_LT(r.maxDrift, 0.001);
        figures += std::string(c.what) + ": " + std::to_string(lo) + " ... " + std::to_string(hi) + "; ";
    }

    // Without the map the second section is read as if it were at 120 BPM: its pings come early,
    // by more with every beat.
    OfflineRenderResult r;
    std::string err;
    ASSERT_EQ(renderOffline({{&song, 4}}, masterBPM, 22 * 44100, r, err), 0) << err;
    std::vector<Ping> heard = pingsOf(r.frames);
    ASSERT_GE(heard.size(), 30u);
    int32_t worst = 0;
    for (const Ping& p : heard) worst = std::max(worst, std::abs(p.offset));
    EXPECT_GT(worst, 5000);
    figures += "without the map: up to " + std::to_string(worst);
    RecordProperty("pingOffsetsFrames", figures);
}

}  // namespace
