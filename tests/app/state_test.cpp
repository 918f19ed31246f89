// The state file: every block read by the version rules, written byte for byte, the atomic
// save, and a file that ends inside a block.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/folders.h"
#include "app/startup.h"
#include "app/state.h"
#include "app/statedefaults.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "library/songs.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/prefs.h"
#include "tests/support/temp_home.h"

namespace {

// The fields of a state file of a given version, in file order, as the writer of that version
// put them. Values differ from the defaults so that a field read in the wrong place shows.
// With importSource, one import item reading that file; nextID is the stored nextImportID.
std::vector<uint8_t> buildStateFile(int32_t version, const FileSpec* importSource = nullptr, int32_t nextID = 42)
{
    ByteWriter w;
    w.be32(version);
    // Audio: 7 slots up to version 18, 8 after; slot 0 named "Out", stereo, channel 0.
    int slots = version <= 18 ? 7 : 8;
    for (int s = 0; s < slots; ++s) {
        char name[128] = {};
        if (s == 0) std::strcpy(name, "Out");
        w.bytes(name, 128);
        w.be32(s == 0 ? kSlotStereo : kSlotUnassigned);
        w.be32(0);
    }
    w.be32(1);  // MIDI: one enabled destination
    w.stringRecord("Synth Port 1");
    if (version >= 10) w.be32(0);  // help tags off
    if (version >= 6) w.be32(4);   // BPM pane in front
    if (version >= 8) w.f32(124.0f);
    if (version >= 14) w.be32(1);  // preview tip shown
    // Songs pane
    if (version > 7) {
        w.be32(2);
        w.u32(fourCC("trnm"));
        w.u32(fourCC("arnm"));
    }
    if (version > 10) w.be32(1);
    if (version > 19) {
        w.be32(6);  // six recent crates: five are kept
        for (int i = 0; i < 6; ++i)
            for (int b = 0; b < 80; ++b) w.u8(uint8_t(i));
    }
    // BPM pane
    if (version > 6) w.be32(0);
    if (version > 7) {
        w.be16(5000);
        w.be16(0);
        w.be16(1);
        w.be16(0);
        w.be16(0);
    }
    // Channels pane
    if (version >= 6) {
        w.be32(3);
        w.u8(0);
    }
    if (version >= 9) {
        w.u8(8);
        w.u8(16);
    }
    // Import pane
    if (version > 7) w.be32(0);
    w.be32(320);
    w.be32(1);
    if (version <= 11) {
        w.be32(77);
        w.be32(77);
    } else {
        for (int h : {1, 3, 1, 3, 2}) w.be32(h);  // a value each class's popup has
    }
    w.be32(nextID);
    if (version > 12) w.be32(1);
    if (version > 14) w.be32(0);
    if (!importSource) {
        w.be32(0);
    } else {
        ImportItem item{};
        item.srcSpec = *importSource;
        item.srcKind = 0;
        item.peaksFound = 1;
        item.hasTags = 1;
        item.accuracy = 87;
        item.displayName = copyString("Audio CD track 1");
        item.song.title = copyString("Night Drive");
        item.song.artist = copyString("Lumen");
        item.song.album = copyString("Tides");
        item.song.bpm = 126.0f;
        int32_t beats[3] = {100, 21100, 42100};
        item.song.beatSamps = beats;
        item.song.beatCount = 3;
        int32_t peaks[2] = {5, 9};
        item.peaks = peaks;
        item.peakCount = 2;
        w.be32(1);
        writeImp(w, &item, 0);
        item.song.beatSamps = nullptr;
        item.peaks = nullptr;
        freeSongData(&item.song);
        std::free(item.displayName);
    }
    // Mixer pane
    if (version >= 18) {
        ByteWriter m;
        mixerOn = 1;
        mixerStrips[0].input = 2;
        mixerStrips[0].eqHigh = 1.9;
        mixerOutputs[1].level = 0.75;
        saveMixerPaneState(m);
        resetMixer();
        w.bytes(m.data().data(), m.size());
    }
    // Record window
    if (version >= 16) {
        w.be32(75);
        w.be32(0);
        w.be32(2);
        w.stringRecord("/music/sets");
    }
    return std::move(w.data());
}

class StateFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loadPrefs();
        std::filesystem::path exe = home.path() / "app/bin";
        std::filesystem::create_directories(exe);
        std::filesystem::create_directories(exe.parent_path() / "Resources");
        initFileSystem(exe.string());
        initEngine();
        resetPaneStateDefaults();
        helpTagsShown = 1;
        currentPane = 1;
        previewTipShown = 0;
        uiClearAlertHistory();
        uiSetTestResponder([](const UiAlertRequest&) { return UiAlertAnswer{1, {}}; });
    }
    void TearDown() override
    {
        uiSetTestResponder(nullptr);
        resetPaneStateDefaults();
    }
    std::filesystem::path statePath() const { return home.path() / "Library/Preferences/Brevolta/brevolta.state"; }
    bvtest::TempHome home;
};

TEST_F(StateFileTest, VersionsLoadWithTheirDefaults)
{
    struct Expect {
        int32_t version;
        int32_t helpTags, pane;
        double tempo;
        int32_t tip, noDeleteWarning, syncShown;
        int16_t minPeak;
        int32_t zoom, follow;
        uint8_t dragQuantum, loopBeats;
        int32_t handling0, noMissing, cdLookup, mixerOn, normalize;
    } cases[] = {
        // v5: no fields of the menu bar or main window; the pane blocks still read what v5 has.
        {5, 1, 1, 130.0, 0, 0, 1, 0, 0, 1, 1, 1, 2, 0, 1, 0, 90},
        // v9: pane and tempo, no help tags; channels drag quantum and loop length.
        {9, 1, 4, 124.0, 0, 0, 0, 5000, 3, 0, 8, 16, 2, 0, 1, 0, 90},
        // v11: help tags, noDeleteWarning; the handling bytes are still two ignored ints.
        {11, 0, 4, 124.0, 0, 1, 0, 5000, 3, 0, 8, 16, 2, 0, 1, 0, 90},
        // v18: mixer block, preview tip, record window; 7 audio slots.
        {18, 0, 4, 124.0, 1, 1, 0, 5000, 3, 0, 8, 16, 1, 1, 0, 1, 75},
        {20, 0, 4, 124.0, 1, 1, 0, 5000, 3, 0, 8, 16, 1, 1, 0, 1, 75},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(e.version);
        SetUp();
        std::vector<uint8_t> file = buildStateFile(e.version);
        ASSERT_EQ(checkStateImage(file.data(), file.size()), 0);
        ASSERT_EQ(applyStateImage(file), 0);
        EXPECT_EQ(stateVersion, e.version);
        EXPECT_EQ(helpTagsShown, e.helpTags);
        EXPECT_EQ(currentPane, e.pane);
        EXPECT_DOUBLE_EQ(engineState.targetBPM.load(), e.tempo);
        EXPECT_EQ(previewTipShown, e.tip);
        EXPECT_EQ(noDeleteWarning, e.noDeleteWarning);
        EXPECT_EQ(syncControlsShown, e.syncShown);
        EXPECT_EQ(engineState.minPeak.load(), e.minPeak);
        EXPECT_EQ(channelsViews.zoomLevel, e.zoom);
        EXPECT_EQ(followMode, e.follow);
        EXPECT_EQ(dragQuantum, e.dragQuantum);
        EXPECT_EQ(loopBeats, e.loopBeats);
        EXPECT_EQ(importHandling[0], e.handling0);
        EXPECT_EQ(noMissingInfoWarning, e.noMissing);
        EXPECT_EQ(autoCDLookup, e.cdLookup);
        EXPECT_EQ(encodeKbps, 320);
        EXPECT_EQ(nextImportID, 42);
        EXPECT_EQ(mixerOn, e.mixerOn);
        EXPECT_EQ(normalizePercent, e.normalize);
        EXPECT_EQ(savedMIDIDestinationNames(), std::vector<std::string>{"Synth Port 1"});
        EXPECT_STREQ(audioSlots[0].name, "Out");
        EXPECT_EQ(audioSlots[7].mode.load(), kSlotUnassigned);
        if (e.version >= 18) {
            EXPECT_EQ(mixerStrips[0].input, 2);
            EXPECT_DOUBLE_EQ(mixerStrips[0].eqHigh, 1.9);
            EXPECT_DOUBLE_EQ(mixerOutputs[1].level, 0.75);
            EXPECT_EQ(recordFolderPath, "/music/sets");
        } else {
            EXPECT_DOUBLE_EQ(mixerOutputs[0].level, 0.5);
            EXPECT_EQ(mixerStrips[1].input, 1);
        }
        if (e.version == 20) {
            EXPECT_EQ(recentCrateRefs.size(), 5u);
        }
        if (e.version > 7) {
            EXPECT_EQ(songsColumnOrder, (std::vector<uint32_t>{fourCC("trnm"), fourCC("arnm")}));
        }
    }
}

TEST_F(StateFileTest, Version20IsWrittenBackByteForByte)
{
    // The queued file exists (an item whose file is gone is dropped at loading).
    std::filesystem::path track = home.path() / "Track 01.wav";
    std::fclose(std::fopen(track.c_str(), "w"));
    FileSpec source;
    ASSERT_EQ(specFromPath(track.string(), source), 0);
    std::vector<uint8_t> file = buildStateFile(20, &source);
    ASSERT_EQ(applyStateImage(file), 0);
    ASSERT_NE(importList, nullptr);
    EXPECT_STREQ(importList->displayName, "Audio CD track 1");
    EXPECT_STREQ(importList->song.artist, "Lumen");
    EXPECT_EQ(importList->song.beatCount, 3);
    EXPECT_EQ(importList->peakCount, 2);
    EXPECT_EQ(importList->accuracy, 87);
    // The six stored crate references become five when written again; everything else stays.
    std::vector<uint8_t> again = encodeState();
    // The loaded record took the next item identifier.
    std::vector<uint8_t> expected = buildStateFile(20, &source, 43);
    // Drop the sixth reference from the expectation.
    // version, audio, MIDI (count, "Synth Port 1"), help tags, pane, tempo, tip, two columns,
    // noDeleteWarning, crate count
    size_t cratesAt = 4 + 8 * 136 + (4 + 4 + 12) + 4 + 4 + 4 + 4 + (4 + 8) + 4 + 4;
    ASSERT_EQ(uint32_t(expected[cratesAt - 1]), 6u);
    expected[cratesAt - 1] = 5;
    expected.erase(expected.begin() + cratesAt + 5 * 80, expected.begin() + cratesAt + 6 * 80);
    EXPECT_EQ(again, expected);
}

TEST_F(StateFileTest, NoFileWritesDefaultsAndSetsFreshStart)
{
    freshStart = 0;
    loadState();
    EXPECT_EQ(freshStart, 1);
    std::vector<uint8_t> data;
    ASSERT_EQ(readWholeFile(statePath().string(), data), 0);
    ASSERT_GE(data.size(), 4u);
    EXPECT_EQ(data[3], 20);
    EXPECT_EQ(data, encodeState());
    // A shorter state replaces a longer file exactly (nothing of the old one remains).
    std::vector<uint8_t> longer = data;
    longer.resize(data.size() + 500, 0xee);
    ASSERT_EQ(replaceFileAtomically(statePath().string(), longer), 0);
    saveState();
    ASSERT_EQ(readWholeFile(statePath().string(), data), 0);
    EXPECT_EQ(data, encodeState());
}

TEST_F(StateFileTest, FileEndingInsideABlockIsKeptAsideAndDefaultsUsed)
{
    FileSpec source;
    ASSERT_EQ(specFromPath((home.path() / "Track 01.wav").string(), source), 0);
    std::vector<uint8_t> whole = buildStateFile(20, &source);
    // Cut inside the audio block, the main window block, the import record and the last string.
    for (size_t cut : {size_t(2), size_t(300), size_t(4 + 8 * 136 + 10), whole.size() / 2 + 40, whole.size() - 3}) {
        SCOPED_TRACE(cut);
        SetUp();
        for (auto& e : std::filesystem::directory_iterator(statePath().parent_path()))
            if (e.path().filename().string().rfind("brevolta.state", 0) == 0) std::filesystem::remove(e.path());
        std::vector<uint8_t> cutFile(whole.begin(), whole.begin() + cut);
        ASSERT_EQ(replaceFileAtomically(statePath().string(), cutFile), 0);
        EXPECT_EQ(checkStateImage(cutFile.data(), cutFile.size()), -1);
        freshStart = 0;
        loadState();
        // Told once.
        auto alerts = uiAlertHistory();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, "Brevolta's saved settings could not be read completely.");
        EXPECT_NE(alerts[0].detail.find(damagedStateFileName), std::string::npos);
        // Defaults, nothing of the damaged file applied; not a first start.
        EXPECT_EQ(currentPane, 1);
        EXPECT_EQ(encodeKbps, 192);
        EXPECT_EQ(importList, nullptr);
        EXPECT_EQ(freshStart, 0);
        // The damaged bytes are kept beside, and a whole default file replaces them.
        std::vector<uint8_t> kept, fresh;
        ASSERT_EQ(readWholeFile((statePath().parent_path() / damagedStateFileName).string(), kept), 0);
        EXPECT_EQ(kept, cutFile);
        ASSERT_EQ(readWholeFile(statePath().string(), fresh), 0);
        EXPECT_EQ(checkStateImage(fresh.data(), fresh.size()), 0);
        // The next start reads the new file without a word.
        uiClearAlertHistory();
        loadState();
        EXPECT_TRUE(uiAlertHistory().empty());
    }
}

TEST_F(StateFileTest, ColumnOrderOfCountZeroReadsNothingMore)
{
    std::vector<uint8_t> b = {0, 0, 0, 0, 0xaa};
    ByteReader r(b);
    ColumnOrder o;
    ASSERT_TRUE(readColumnOrder(r, o));
    EXPECT_TRUE(o.columns.empty());
    EXPECT_EQ(r.position(), 4u);
    // A count larger than what follows is a short block.
    std::vector<uint8_t> big = {0, 0, 0, 9, 1, 2, 3, 4};
    ByteReader r2(big);
    EXPECT_FALSE(readColumnOrder(r2, o));
}

}  // namespace
