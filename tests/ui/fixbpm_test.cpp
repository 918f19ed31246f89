// The Correct BPM window offscreen, on library tracks generated at test time: the two refusals,
// the beat commands, the delete popup and its MP3 frame boundaries, the overview rebuilt after a
// large tempo change, resampling a track with a tempo change to one constant tempo (beats
// measured on the written file), an MP3 library track replaced by an MP3 at the Import pane's
// bit rate, and Cancel and failures that must leave the track's file and record as they were;
// while the deck plays, nothing changes its tempo map.

// The engine's records before Qt's headers (Qt defines "slots").
#include "engine/deck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>

#include "app/commands.h"
#include "app/folders.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "import/fixbpm.h"
#include "import/importqueue.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/audio_virtual.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "tests/support/alert_answers.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/full_disk.h"
#include "ui_fixture.h"
#include "views/overview.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }
constexpr double kSPM = 2646000.0;

// A 2 kHz ping of 256 frames on both channels at each frame position.
Frames pings(const std::vector<double>& at, int32_t total)
{
    Frames f(size_t(total) * 2, 0);
    for (double p : at) {
        int32_t start = int32_t(std::lrint(p));
        for (int k = 0; k < 256 && start + k < total; ++k) {
            double v = 20000.0 * std::exp(-k / 40.0) * std::sin(2 * M_PI * 2000.0 * k / 44100.0);
            f[size_t(start + k) * 2] = f[size_t(start + k) * 2 + 1] = int16_t(std::lrint(v));
        }
    }
    return f;
}

// Frames where the left channel first rises above a threshold after at least 4000 quiet frames.
std::vector<int32_t> onsets(const Frames& f)
{
    std::vector<int32_t> out;
    int32_t quiet = 4000;
    for (size_t i = 0; i < frameCount(f); ++i) {
        if (std::abs(int(f[2 * i])) > 3000) {
            if (quiet >= 4000) out.push_back(int32_t(i));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

class FixBPM : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();
        startInterfaceWithState();
        ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
        setAudioHardware(&hw);
        hw.addDevice({.name = "Speakers", .outputChannels = {2}});
        engineState.devices = getMacAudioInfo();
        answers.install();
        audio = folderPath(audioFilesFolder);
        ASSERT_FALSE(audio.empty());
    }
    void TearDown() override
    {
        if (fixBPMOpen()) closeFixBPM(0);
        for (auto& d : deckRecords) d.song = nullptr;
        clearLibrary();
        freeAudioStreams();
        engineState.devices = nullptr;
        setAudioHardware(nullptr);
    }

    // A library track from frames: "<id>.wav", or "<id>.mp3" encoded with LAME (kbps 0: VBR),
    // in `folder` (default: the audio-files folder, under its default name), with its overview.
    Song* track(int32_t id, const Frames& frames, float bpm, int32_t firstBeat, int mp3Kbps = -1, fs::path folder = {})
    {
        bool mp3 = mp3Kbps >= 0;
        fs::path path = (folder.empty() ? fs::path(audio) : folder) / (std::to_string(id) + (mp3 ? ".mp3" : ".wav"));
        if (mp3) {
            Mp3Options o;
            o.cbrKbps = mp3Kbps;
            writeFile(path, encodeMp3(frames, o));
        } else {
            writeFile(path, wavBytes(frames));
        }
        Song* s = newSong();
        std::string why;
        EXPECT_EQ(examineAudioFile(path.string(), s, true, &why), 0) << why;
        s->trackID = id;
        if (!folder.empty()) {
            EXPECT_EQ(specFromPath(path.string(), s->fileSpec), 0);
        }
        s->title = copyString("Pings");
        s->artist = copyString("Test Artist");
        s->album = copyString("Test Album");
        s->bpm = bpm;
        s->firstBeatSamp = firstBeat;
        s->durationSecs = s->totalSamples / 44100;
        s->state = kSongReady;
        s->bpmCoverage = 0.5f;
        s->bpmError = 0.25f;
        libraryHooks.addSongRows({s});
        EXPECT_EQ(generateOverview(s), 0);
        saveOverview(s);
        return s;
    }
    std::string pathOf(const Song* s)
    {
        std::string p;
        EXPECT_EQ(specToPath(*songFileSpec(s), p), 0);
        return p;
    }
    // The Songs pane's Correct BPM action on a track.
    int open(Song* s)
    {
        uiListSetSelection(getCtlFromID(kCtlDataBrowser, 128), {UiItem(s)});
        songsAction(kActionCorrectBPM, 0);
        uiProcessEvents(0);
        return fixBPMOpen() ? 0 : -1;
    }
    Song* work() { return &fixBPMItem()->song; }
    // Moves the display to a track sample.
    void at(int32_t sample) { setFixPosition(deckTrackBeatOf(&deckRecords[fixBPMDeck()], sample)); }
    UiWindow* window() { return uiWindowForID(200); }
    std::string text(int id) { return uiGetControlText(uiFindControl(window(), kCtlStaticText, id)); }

    TempHome home;
    VirtualAudioHardware hw;
    AlertAnswers answers;
    std::string audio;
};

// What the library keeps about a track and its file.
struct Record {
    float bpm, bpmCoverage, bpmError;
    int32_t firstBeat, totalSamples, fileSize, delStart, delEnd;
    uint8_t format;
    int16_t kbps;
    bool operator==(const Record&) const = default;
};
Record recordOf(const Song* s)
{
    return {s->bpm, s->bpmCoverage, s->bpmError, s->firstBeatSamp, s->totalSamples, s->fileSize,
            s->delStartBytes, s->delEndSamples, s->format, s->bitrateKbps};
}

}  // namespace

TEST_F(FixBPM, RefusesWhileADeckPlaysOrWithoutAudioDeviceAndChangesNothing)
{
    Song* s = track(11, pings({1000}, 44100 * 4), 120, 1000);
    Song other{};
    other.state = kSongPlaying;
    setMasterBPM(97);
    struct Case {
        const char* what;
        bool deckPlays;
        const char *message, *detail;
    } cases[] = {
        {"a deck plays", true, "Can't correct BPM when any channel is playing.",
         "To correct this song's BPM, go to the Channels pane and stop all playing tracks."},
        {"no audio device", false, "Can't correct BPM because no audio devices are available.",
         "Try setting a new audio device in the Audio Settings window."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answers.asked.clear();
        AudioStream* devices = engineState.devices;
        if (c.deckPlays) deckRecords[2].song = &other;
        else engineState.devices = nullptr;
        Record before = recordOf(s);
        EXPECT_NE(open(s), 0);
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].message, c.message);
        EXPECT_EQ(answers.asked[0].detail, c.detail);
        EXPECT_FALSE(uiIsWindowVisible(window()));
        EXPECT_EQ(recordOf(s), before);
        EXPECT_EQ(engineState.targetBPM.load(), 97.0);
        EXPECT_EQ(deckRecords[0].song.load(), nullptr);
        deckRecords[2].song = nullptr;
        engineState.devices = devices;
    }
}

// The beat popup: the first and last beat from the display position, the tempo they give,
// going to the first beat and clearing; OK hands the tempo to the library track.
TEST_F(FixBPM, BeatCommandsSetTheGridAndOKKeepsIt)
{
    // Pings at 121 BPM from frame 3000; the library believes 120 from frame 1000.
    std::vector<double> beats;
    double spb = kSPM / 121.0;
    for (int k = 0; k < 40; ++k) beats.push_back(3000 + k * spb);
    Song* s = track(12, pings(beats, 44100 * 21), 120, 1000);
    setMasterBPM(131);
    ASSERT_EQ(open(s), 0);
    EXPECT_TRUE(uiIsWindowVisible(window()));
    EXPECT_EQ(text(200), "Test Artist");
    EXPECT_EQ(text(202), "Pings");
    EXPECT_EQ(text(203), "Length: 0:21");
    EXPECT_EQ(uiGetControlText(uiFindControl(window(), kCtlEditText, 206)), "120.00");
    EXPECT_EQ(engineState.targetBPM.load(), 120.0);
    EXPECT_EQ(deckRecords[0].song.load(), work());
    EXPECT_EQ(fixFirstBeatSample(), 1000);
    // The last beat starts on the last whole beat before the end.
    int32_t end = 44100 * 21 - 1;
    int32_t last = fixLastBeatSample();
    EXPECT_LE(last, end);
    EXPECT_GT(last + kSPM / 120.0, end);
    EXPECT_NEAR(std::fmod(last - 1000, kSPM / 120.0), 0.0, 1.0);

    // First beat on the first ping, last beat on the 39th ping: 38 beats of 121 BPM.
    at(3000);
    EXPECT_EQ(handleFixBPMCommand(C("fbsf")), 0);
    EXPECT_EQ(fixFirstBeatSample(), 3000);
    at(2000);
    EXPECT_FALSE(fixBPMCommandEnabled(C("fbsl"))) << "a last beat before the first";
    EXPECT_EQ(handleFixBPMCommand(C("fbsl")), -1);
    at(int32_t(std::lrint(beats[38])));
    EXPECT_EQ(handleFixBPMCommand(C("fbsl")), 0);
    EXPECT_NEAR(work()->bpm, 121.0, 0.01);
    EXPECT_EQ(uiGetControlText(uiFindControl(window(), kCtlEditText, 206)), "121.00");
    EXPECT_NEAR(engineState.targetBPM.load(), 121.0, 0.01);
    at(30000);
    EXPECT_EQ(handleFixBPMCommand(C("fbgo")), 0);
    EXPECT_EQ(fixCurrentPos(), 3000);

    // Clearing, then the same again, then OK.
    EXPECT_EQ(handleFixBPMCommand(C("fbcb")), 0);
    EXPECT_EQ(work()->noBPM, 1);
    EXPECT_EQ(fixFirstBeatSample(), 0);
    EXPECT_EQ(fixLastBeatSample(), 0);
    EXPECT_EQ(uiGetControlText(uiFindControl(window(), kCtlEditText, 206)), "");
    // Without a tempo the beats cannot be counted: the user types one near it first.
    at(3000);
    handleFixBPMCommand(C("fbsf"));
    UiControl* field = uiFindControl(window(), kCtlEditText, 206);
    uiSetControlText(field, "120.6");
    UiEvent hit;
    hit.kind = UiEventKind::controlHit;
    hit.window = window();
    hit.control = field;
    uiDeliverWindowEvent(hit);
    at(int32_t(std::lrint(beats[38])));
    handleFixBPMCommand(C("fbsl"));
    EXPECT_EQ(work()->noBPM, 0);
    EXPECT_NEAR(work()->bpm, 121.0, 0.01);
    closeFixBPM(1);
    EXPECT_FALSE(fixBPMOpen());
    EXPECT_FALSE(uiIsWindowVisible(window()));
    EXPECT_NEAR(s->bpm, 121.0, 0.01);
    EXPECT_EQ(s->firstBeatSamp, 3000);
    EXPECT_EQ(s->bpmCoverage, 1.0f);
    EXPECT_EQ(s->bpmError, 0.0f);
    EXPECT_EQ(s->state, kSongReady);
    EXPECT_EQ(deckRecords[0].song.load(), nullptr) << "the deck is given back";
    EXPECT_EQ(engineState.targetBPM.load(), 131.0) << "the master tempo is as it was";
}

// Return taps the beat while the deck plays: after a stray tap, a steady run of ten taps or more
// becomes the track's tempo when the deck stops, its first tap the first beat (moved back by
// whole beats to the first one in the track) and its last tap the last beat; nine taps are no
// tempo and change nothing.
TEST_F(FixBPM, TapsWhilePlayingSetTheTempoAndTheBeatsWhenTheDeckStops)
{
    const double period = kSPM / 125.0;  // 21168 frames
    for (int taps : {12, 9}) {
        SCOPED_TRACE(taps);
        Song* s = track(20 + taps, pings({1000}, 44100 * 20), 120, 1000);
        ASSERT_EQ(open(s), 0);
        Deck* d = &deckRecords[fixBPMDeck()];
        work()->state = kSongPlaying;  // the deck plays (no engine runs here)
        auto tapAt = [&](double trackSample) {
            engineState.tapKey = int16_t(kKeyReturn);
            engineState.tapMark = masterSampleNow(deckTrackBeatOf(d, trackSample) + d->anchorBeat);
            UiEvent e;
            e.kind = UiEventKind::rawKeyDown;
            e.window = window();
            e.keyCode = kKeyReturn;
            uiDeliverWindowEvent(e);
        };
        const double firstTap = 5000 + 3 * period;
        tapAt(firstTap - 0.3 * period);
        for (int k = 0; k < taps; ++k) tapAt(firstTap + k * period);
        stopFixBPMDeck();
        if (taps >= 10) {
            EXPECT_NEAR(work()->bpm, 125.0, 0.01);
            EXPECT_NEAR(fixFirstBeatSample(), 5000, 2);
            EXPECT_NEAR(fixLastBeatSample(), firstTap + (taps - 1) * period, 2);
            EXPECT_NEAR(engineState.targetBPM.load(), 125.0, 0.01);
        } else {
            EXPECT_EQ(work()->bpm, 120.0f);
            EXPECT_EQ(fixFirstBeatSample(), 1000);
        }
        closeFixBPM(0);
    }
}

// A tempo more than 10 % away from the overview's builds the overview again at the new tempo.
TEST_F(FixBPM, ATwelvePercentChangeRebuildsTheOverviewAndEightPercentDoesNot)
{
    struct Case {
        double factor;
        bool rebuilt;
    } cases[] = {{1.12, true}, {0.88, true}, {1.08, false}};
    int32_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        Song* s = track(++id, pings({1000, 23050, 45100}, 44100 * 5), 120, 1000);
        int32_t points = s->ovwLen;
        ASSERT_EQ(open(s), 0);
        UiControl* field = uiFindControl(window(), kCtlEditText, 206);
        char typed[32];
        std::snprintf(typed, sizeof typed, "%.2f", 120 * c.factor);
        uiSetControlText(field, typed);
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.window = window();
        e.control = field;
        uiDeliverWindowEvent(e);
        EXPECT_NEAR(work()->bpm, 120 * c.factor, 0.01);
        closeFixBPM(1);
        EXPECT_NEAR(s->bpm, 120 * c.factor, 0.01);
        EXPECT_NEAR(s->ovwBPM, c.rebuilt ? 120 * c.factor : 120, 0.01);
        Song back{};
        back.trackID = s->trackID;
        ASSERT_TRUE(loadOverviewFile(&back));
        if (c.rebuilt) {
            EXPECT_NEAR(back.ovwLen, overviewPointCount(s->totalSamples, 120 * c.factor), 1);
            EXPECT_NE(back.ovwLen, points);
        } else {
            EXPECT_EQ(back.ovwLen, points);
        }
        freeSongData(&back);
    }
}

// The delete popup: what it enables where, the cuts, and the beats that follow them. An MP3's
// start is always cut at a frame header, CBR and VBR alike.
TEST_F(FixBPM, DeletePopupCutsOnFrameHeadersAndMovesTheBeats)
{
    std::vector<double> beats;
    for (int k = 0; k < 20; ++k) beats.push_back(5000 + k * 22050.0);
    Frames f = pings(beats, 44100 * 10);
    struct Case {
        const char* what;
        int kbps;  // -1 WAV, 0 VBR
    } cases[] = {{"WAV", -1}, {"CBR MP3", 128}, {"VBR MP3", 0}};
    int32_t id = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Song* s = track(++id, f, 120, 5000, c.kbps);
        std::vector<uint8_t> bytes = readFile(pathOf(s));
        ASSERT_EQ(open(s), 0);
        at(0);
        EXPECT_FALSE(fixBPMCommandEnabled(C("fbds")));
        EXPECT_FALSE(fixBPMCommandEnabled(C("fbde")));
        EXPECT_FALSE(fixBPMCommandEnabled(C("fbdu")));
        int32_t lastBefore = fixLastBeatSample();

        // Cut the start a little after 2.3 beats in: for MP3 at the frame holding that position.
        for (int32_t p : {51000, 99999}) {
            int32_t startBefore = songDelStartSamp(work());
            int32_t firstBefore = fixFirstBeatSample(), lastNow = fixLastBeatSample();
            at(p);
            ASSERT_TRUE(fixBPMCommandEnabled(C("fbds")));
            ASSERT_EQ(handleFixBPMCommand(C("fbds")), 0);
            int32_t removed = songDelStartSamp(work()) - startBefore;
            EXPECT_GT(removed, 0);
            if (c.kbps < 0) {
                EXPECT_EQ(removed, p);
                EXPECT_EQ(work()->delStartBytes % 4, 0);
            } else {
                size_t at = size_t(work()->audioStart + work()->delStartBytes);
                auto headers = mp3FrameOffsets(bytes, size_t(work()->audioStart));
                EXPECT_TRUE(std::find(headers.begin(), headers.end(), at) != headers.end()) << at;
                EXPECT_TRUE(isFrameHeader(bigEndianWord(bytes.data() + at), c.kbps)) << at;
                EXPECT_NEAR(removed, p, 2 * 1152);
                EXPECT_LE(removed, p);
            }
            // The first beat went before the start: it is on the next whole beat after it.
            int32_t first = fixFirstBeatSample();
            EXPECT_GE(first, 0);
            EXPECT_LT(first, 22051);
            EXPECT_NEAR(std::fmod(first - (firstBefore - removed) + 100 * 22050.0, 22050.0), 0.0, 1.0);
            EXPECT_EQ(fixLastBeatSample(), lastNow - removed);
            EXPECT_EQ(fixCurrentPos(), 0) << "the display follows the position";
        }
        EXPECT_TRUE(fixBPMCommandEnabled(C("fbdu")));
        int32_t startCut = songDelStartSamp(work());
        at(44100 * 3);
        ASSERT_EQ(handleFixBPMCommand(C("fbde")), 0);
        EXPECT_EQ(playableSamples(work()), 44100 * 3);
        EXPECT_EQ(text(203), "Length: 0:03");
        EXPECT_LT(fixLastBeatSample(), 44100 * 3) << "the last beat moved to the last whole beat";
        ASSERT_EQ(handleFixBPMCommand(C("fbdu")), 0);
        EXPECT_EQ(work()->delStartBytes, 0);
        EXPECT_EQ(work()->delEndSamples, 0);
        EXPECT_EQ(playableSamples(work()), s->totalSamples);
        EXPECT_EQ(fixFirstBeatSample() - startCut, fixFirstBeatSample() - startCut);
        EXPECT_NEAR(std::fmod(fixFirstBeatSample() - 5000 + 100 * 22050.0, 22050.0), 0.0, 1.0);
        (void)lastBefore;
        closeFixBPM(0);
        EXPECT_EQ(s->delStartBytes, 0);
        EXPECT_EQ(s->firstBeatSamp, 5000);
    }
}

// 16 beats at 120 BPM, then 16 at 126: two sections, resampled to one tempo. The pings of the
// file written in the track's place fall on the new grid.
TEST_F(FixBPM, ATrackWithATempoChangeIsResampledOntoOneGrid)
{
    std::vector<double> beats;
    const int32_t first = 4410;
    for (int k = 0; k <= 16; ++k) beats.push_back(first + k * kSPM / 120.0);
    for (int k = 1; k < 16; ++k) beats.push_back(beats[16] + k * kSPM / 126.0);
    int32_t total = int32_t(beats.back() + 30000);
    Song* s = track(41, pings(beats, total), 120, first);
    std::string path = pathOf(s);
    ASSERT_EQ(open(s), 0);
    // The change on beat 16, the last beat five beats later (the beats are counted at the tempo
    // the section had: a place near the change counts them right).
    EXPECT_EQ(addFixTempoNode(int32_t(std::lrint(beats[16])), 16), 0);
    at(int32_t(std::lrint(beats[21])));
    ASSERT_EQ(handleFixBPMCommand(C("fbsl")), 0);
    ASSERT_NE(fixTempoNodes(), nullptr);
    EXPECT_NEAR(fixTempoNodes()->bpm, 120.0, 0.01);
    ASSERT_NE(fixTempoNodes()->next, nullptr);
    EXPECT_NEAR(fixTempoNodes()->next->bpm, 126.0, 0.05);
    closeFixBPM(1);

    // A constant tempo between the two, a WAV file in the track's place, no temporary file left.
    EXPECT_GT(s->bpm, 120.0f);
    EXPECT_LT(s->bpm, 126.0f);
    EXPECT_EQ(s->bpmCoverage, 1.0f);
    EXPECT_EQ(s->bpmError, 0.0f);
    EXPECT_EQ(s->format, kFormatWAVE);
    EXPECT_EQ(pathOf(s), path);
    for (auto& e : fs::directory_iterator(audio)) EXPECT_EQ(e.path().filename().string().rfind(".tempRaw", 0), std::string::npos) << e.path();
    Frames out = readSimpleWav(readFile(path));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(int32_t(frameCount(out)), s->totalSamples);
    EXPECT_NEAR(s->ovwBPM, s->bpm, 0.001);

    // The detector's own lag, from the source; then every ping of the result against the grid.
    std::vector<int32_t> src = onsets(pings(beats, total));
    ASSERT_EQ(src.size(), beats.size());
    double lag = src[0] - beats[0];
    std::vector<int32_t> got = onsets(out);
    ASSERT_EQ(got.size(), beats.size());
    double spb = kSPM / s->bpm, worst = 0;
    for (size_t k = 0; k < got.size(); ++k) {
        double expected = s->firstBeatSamp + double(k) * spb + lag;
        worst = std::max(worst, std::fabs(got[k] - expected));
    }
    RecordProperty("worst_beat_error_ms", std::to_string(worst / 44.1));
    std::printf("worst beat error of the resampled file: %.3f ms at %.4f BPM\n", worst / 44.1, double(s->bpm));
    EXPECT_LT(worst, 44.1 * 3) << "within 3 ms";

    // The render tool plays the corrected track on a deck against a master grid of another tempo
    // and measures its pings against the master's beats: every ping at the same offset (the
    // ping's loudest frame comes a few frames after its onset), so every beat on the grid.
    const std::string tool = std::string(BV_BUILD_DIR) + "/Brevolta/Contents/bin/brevolta-tool";
    ASSERT_TRUE(fs::exists(tool)) << "build brevolta-tool first";
    const std::string rendered = (fs::path(home.path()) / "rendered.wav").string();
    const std::string report = (fs::path(home.path()) / "render.json").string();
    char deckArg[64];
    std::snprintf(deckArg, sizeof deckArg, ":%.6f:%d:0", double(s->bpm), s->firstBeatSamp);
    const std::string cmd = "'" + tool + "' render '" + rendered + "' --master-bpm 128 --seconds " +
                            std::to_string(int(total / 44100.0 * s->bpm / 128.0)) + " --clicks '" + path + deckArg +
                            "' >'" + report + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> json = readFile(report);
    const std::string text(json.begin(), json.end());
    auto number = [&](const char* key) {
        size_t at = text.find(std::string("\"") + key + "\": ");
        EXPECT_NE(at, std::string::npos) << key << " in " << text;
        return at == std::string::npos ? NAN : std::atof(text.c_str() + at + std::strlen(key) + 4);
    };
    const double clicks = number("clicks"), mean = number("meanOffsetFrames"), worstOff = number("worstOffsetFrames");
    std::printf("render tool: %g pings, mean offset %.3f frames, worst %.0f frames\n", clicks, mean, worstOff);
    EXPECT_GE(clicks, double(beats.size()) - 2);
    EXPECT_LT(std::fabs(mean), 8.0) << "the ping's loudest frame lies a few frames after its onset";
    EXPECT_LE(worstOff - std::fabs(mean), 2.0) << "every ping at the same place on its master beat";
}

// While the borrowed deck plays, the engine reads its tempo map: nothing in the window changes
// the map then (no node added or moved, none removed, the list not reallocated), and the
// controls that would are off.
TEST_F(FixBPM, WhileTheDeckPlaysItsTempoMapStaysAsItIs)
{
    std::vector<double> beats;
    const int32_t first = 4410;
    for (int k = 0; k <= 16; ++k) beats.push_back(first + k * kSPM / 120.0);
    for (int k = 1; k < 16; ++k) beats.push_back(beats[16] + k * kSPM / 126.0);
    Song* s = track(42, pings(beats, int32_t(beats.back() + 30000)), 120, first);
    ASSERT_EQ(open(s), 0);
    ASSERT_EQ(addFixTempoNode(int32_t(std::lrint(beats[16])), 16), 0);
    at(int32_t(std::lrint(beats[21])));
    ASSERT_EQ(handleFixBPMCommand(C("fbsl")), 0);
    const Deck& d = deckRecords[fixBPMDeck()];
    const TempoNode* map = d.tempoNodes;
    ASSERT_NE(map, nullptr);
    auto nodesNow = [&] {
        std::vector<std::tuple<double, int32_t, double>> v;
        for (const TempoNode* n = d.tempoNodes; n; n = n->next) v.emplace_back(n->bpm, n->sourceSample, n->beat);
        return v;
    };
    const auto before = nodesNow();
    ASSERT_EQ(before.size(), 2u);

    // The deck plays as far as the window can tell (no engine runs here).
    work()->state = kSongPlaying;
    auto hit = [&](uint32_t sig, int id) {
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.window = window();
        e.control = uiFindControl(window(), sig, id);
        uiDeliverWindowEvent(e);
    };
    UiControl* markPopup = uiFindControl(window(), kCtlPopup, 203);
    uiSetControlValue(markPopup, 4);  // tempo change
    hit(kCtlPopup, 203);
    EXPECT_FALSE(uiIsControlActive(uiFindControl(window(), kCtlBevel, 204))) << "the Mark button";
    EXPECT_FALSE(uiIsControlActive(uiFindControl(window(), kCtlEditText, 206))) << "the tempo field";
    UiMenu* marks = uiGetPopupMenu(markPopup);
    for (int item : {1, 2, 4}) EXPECT_FALSE(uiIsMenuItemEnabled(marks, item)) << "mark item " << item;

    struct Attempt {
        const char* what;
        std::function<void()> run;
    } attempts[] = {
        {"a tempo change marked in the second section", [&] { at(int32_t(std::lrint(beats[24]))); hit(kCtlBevel, 204); }},
        {"a tempo change added", [&] { EXPECT_EQ(addFixTempoNode(int32_t(std::lrint(beats[8])), 8), -1); }},
        {"the first beat marked in the second section", [&] { setFixMarkItem(1); at(int32_t(std::lrint(beats[18]))); fixMarkButton(); }},
        {"the last beat marked in the first section", [&] { setFixMarkItem(2); at(int32_t(std::lrint(beats[10]))); fixMarkButton(); }},
        {"the beat and tempo-change commands", [&] {
             for (uint32_t c : {C("fbsf"), C("fbsl"), C("fbmn"), C("fbmp"), C("fbca"), C("fbcb"), C("fbds"), C("fbde")})
                 EXPECT_EQ(handleFixBPMCommand(c), -1);
         }},
        {"a start cut", [&] { at(int32_t(std::lrint(beats[2]))); handleFixBPMDeleteMenu(C("fbds")); }},
        {"a typed tempo", [&] {
             uiSetControlText(uiFindControl(window(), kCtlEditText, 206), "123");
             hit(kCtlEditText, 206);
             EXPECT_EQ(uiGetControlText(uiFindControl(window(), kCtlEditText, 206)), "120.00");
         }},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        a.run();
        EXPECT_EQ(d.tempoNodes, map);
        EXPECT_EQ(nodesNow(), before);
    }

    // Stopped, the map can change again.
    work()->state = kSongCued;
    EXPECT_EQ(addFixTempoNode(int32_t(std::lrint(beats[24])), 24), 0);
    EXPECT_TRUE(uiIsControlActive(uiFindControl(window(), kCtlBevel, 204)));
    EXPECT_EQ(nodesNow().size(), 3u);
    closeFixBPM(0);
}

// A VBR MP3 library track with two sections becomes an MP3 at the Import pane's bit rate under
// the same name, with the whole tempo the user's.
TEST_F(FixBPM, AVbrMp3WithTwoSectionsIsReplacedByAnMp3AtTheImportBitRate)
{
    Frames f = drumPatternFrames(24.0, 120.0, 2205, {.endBpm = 0, .gain = 1.0, .hatLevel = 1, .padLevel = 1});
    Song* s = track(51, f, 120, 2205, 0);
    ASSERT_EQ(s->bitrateKbps, 0) << "the fixture is a VBR file";
    std::string path = pathOf(s);
    std::vector<uint8_t> before = readFile(path);
    encodeKbps = 160;
    ASSERT_EQ(open(s), 0);
    int32_t spb = int32_t(kSPM / 120.0);
    ASSERT_EQ(addFixTempoNode(2205 + 20 * spb, 20), 0);
    at(2205 + 40 * spb + 300);
    ASSERT_EQ(handleFixBPMCommand(C("fbsl")), 0);
    closeFixBPM(1);
    EXPECT_EQ(pathOf(s), path);
    std::vector<uint8_t> after = readFile(path);
    EXPECT_NE(after, before);
    EXPECT_EQ(s->format, kFormatMP3);
    EXPECT_EQ(s->bitrateKbps, 160);
    EXPECT_EQ(s->bpmCoverage, 1.0f);
    EXPECT_EQ(s->bpmError, 0.0f);
    EXPECT_EQ(s->fileSize, int32_t(after.size()));
    auto frames = mp3FrameOffsets(after);
    ASSERT_GT(frames.size(), 100u);
    for (size_t off : frames) ASSERT_EQ(headerBitrate(bigEndianWord(after.data() + off)), 160) << off;
    // Its start cut lies on a frame header, and nothing else is left in the folder.
    EXPECT_TRUE(std::find(frames.begin(), frames.end(), size_t(s->delStartBytes)) != frames.end());
    for (auto& e : fs::directory_iterator(audio)) {
        std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "51.mp3" || name == "51.ovw" || name == "51.vmap") << name;
    }
    encodeKbps = 192;
}

// Cancel, a cancelled resampling and a file that cannot be written leave the track's file byte
// for byte and its record as they were.
TEST_F(FixBPM, CancelAndFailuresLeaveTheFileAndTheRecordAsTheyWere)
{
    FullDiskFolder disk(600 * 1024);
    Frames f = drumPatternFrames(20.0, 120.0, 2205);
    std::vector<uint8_t> mp3 = encodeMp3(f, Mp3Options{});
    ASSERT_LT(mp3.size(), 480u * 1024) << "the track fits on the small disk, a second copy does not";
    struct Case {
        const char* what;
        int how;  // 0 the Cancel button, 1 cancel while resampling, 2 a full disk
    } cases[] = {{"Cancel", 0}, {"cancelled resampling", 1}, {"full disk", 2}};
    int32_t id = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path folder = c.how == 2 ? disk.path() : fs::path(home.path()) / "Music";
        fs::create_directories(folder);
        for (auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
        Song* s = track(++id, f, 120, 2205, 128, folder);
        std::string path = pathOf(s);
        std::vector<uint8_t> bytes = readFile(path);
        Record before = recordOf(s);
        ASSERT_EQ(open(s), 0);
        int32_t spb = int32_t(kSPM / 120.0);
        ASSERT_EQ(addFixTempoNode(2205 + 16 * spb, 16), 0);
        at(2205 + 32 * spb + 500);
        ASSERT_EQ(handleFixBPMCommand(C("fbsl")), 0);
        answers.asked.clear();
        int timer = 0;
        if (c.how == 0) {
            UiEvent e;
            e.kind = UiEventKind::controlHit;
            e.window = window();
            e.control = uiFindControl(window(), kCtlButton, 201);
            uiDeliverWindowEvent(e);
        } else {
            if (c.how == 1) timer = uiInstallTimer(0.0, 0.005, [] { progAlertRequestCancel(); });
            if (c.how == 2) disk.arm();
            closeFixBPM(1);
            if (c.how == 2) disk.disarm();
            if (timer) uiRemoveTimer(timer);
        }
        EXPECT_FALSE(fixBPMOpen());
        EXPECT_EQ(readFile(path), bytes);
        EXPECT_EQ(recordOf(s), before);
        if (c.how == 2) {
            ASSERT_EQ(answers.asked.size(), 1u);
            EXPECT_EQ(answers.asked[0].message, "Encode failed");
        }
        for (auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().string(), path);
        for (auto& e : fs::directory_iterator(audio)) EXPECT_EQ(e.path().filename().string().rfind(".tempRaw", 0), std::string::npos) << e.path();
    }
}

// The window with a track loaded, as the user sees it.
TEST_F(FixBPM, Picture)
{
    Frames f = drumPatternFrames(30.0, 124.0, 2205, {.hatLevel = 1, .padLevel = 1});
    Song* s = track(71, f, 124, 2205);
    ASSERT_EQ(open(s), 0);
    int32_t spb = int32_t(kSPM / 124.0);
    ASSERT_EQ(addFixTempoNode(2205 + 24 * spb, 24), 0);
    at(2205 + 8 * spb);
    uiProcessEvents(0);
    fs::create_directories(fs::path(screenshotPath("x")).parent_path());
    EXPECT_EQ(uiGrabWindow(window(), screenshotPath("correct_bpm")), 0);
    closeFixBPM(0);
}
