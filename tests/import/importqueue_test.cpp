// The import queue without a window: sources and their refusals, the worker, progress and
// cancel, deletion and purge, default names, the album toggle, identifiers, and the Import
// pane's block of the state file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/statedefaults.h"
#include "app/utils.h"
#include "engine/deck.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "import/bpmanalysis.h"
#include "import/importpane.h"
#include "import/importqueue.h"
#include "library/songs.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "support/audio_fixtures.h"
#include "support/library_fixture.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

class ImportQueue : public LibraryHome {
protected:
    void SetUp() override
    {
        LibraryHome::SetUp();
        static bool once = false;
        if (!once) initMP3Code();
        once = true;
        resetImportPaneDefaults();
        initImportQueue();
        highestTempRaw = 0;
        uiClearAlertHistory();
        uiSetTestResponder([](const UiAlertRequest& r) {
            UiAlertAnswer a;
            a.button = r.kind == UiAlertRequest::prompt ? r.defaultButton : 1;
            return a;
        });
    }
    void TearDown() override
    {
        resetImportPaneDefaults();
        uiSetTestResponder(nullptr);
        LibraryHome::TearDown();
    }
    fs::path write(const fs::path& path, const std::vector<uint8_t>& bytes)
    {
        fs::create_directories(path.parent_path());
        writeFile(path, bytes);
        return path;
    }
    static std::vector<ImportItem*> items()
    {
        std::vector<ImportItem*> v;
        for (ImportItem* i = importList; i; i = i->next) v.push_back(i);
        return v;
    }
    static ImportItem* named(const std::string& name)
    {
        for (ImportItem* i : items())
            if (importSourceName(i) == name) return i;
        return nullptr;
    }
};

std::vector<uint8_t> drumsWav(double seconds = 20, double bpm = 128) { return wavBytes(drumPatternFrames(seconds, bpm, 1000)); }

// ---------------------------------------------------------------------------------------------
// Sources

TEST_F(ImportQueue, AFolderQueuesWhatItCanAndSaysWhyForTheRest)
{
    fs::path set = home.path() / "Set";
    write(set / "01 Kick.wav", drumsWav());
    Mp3Options cbr;
    cbr.cbrKbps = 192;
    write(set / "02 Snare.mp3", encodeMp3(drumPatternFrames(20, 140, 0), cbr));
    WavOptions cut;
    cut.truncateTo = 30;
    write(set / "03 Broken.wav", wavBytes(sineFrames(1), cut));
    write(set / "cover.txt", {'h', 'i'});
    write(set / ".DS_Store", {0, 1, 2});  // hidden: not looked at

    ImportItem* folder = addImportSource(set.string());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->srcKind, kImportFolder);
    EXPECT_EQ(folder->refusal, nullptr);
    // The folder comes first, its entries follow it by name.
    std::vector<ImportItem*> all = items();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], folder);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i]->parent, folder);
    ImportItem* wav = named("01 Kick.wav");
    ImportItem* mp3 = named("02 Snare.mp3");
    ASSERT_TRUE(wav && mp3);
    EXPECT_EQ(wav->song.format, kFormatWAVE);
    EXPECT_EQ(wav->song.totalSamples, 20 * 44100);
    EXPECT_EQ(wav->song.durationSecs, 20);
    EXPECT_EQ(wav->song.audioStart, 44);
    EXPECT_FLOAT_EQ(wav->song.bpm, 130.0f);
    EXPECT_EQ(wav->song.noBPM, 1);
    EXPECT_EQ(mp3->song.format, kFormatMP3);
    EXPECT_EQ(mp3->song.bitrateKbps, 192);
    EXPECT_NEAR(mp3->song.totalSamples, 20 * 44100, 5000);
    EXPECT_EQ(importChildren(folder).size(), 4u);
    ImportItem* broken = named("03 Broken.wav");
    ASSERT_NE(broken, nullptr);
    ASSERT_NE(broken->refusal, nullptr);
    EXPECT_EQ(std::string(broken->refusal).rfind("That was a bad WAV file!", 0), 0u) << broken->refusal;
    ASSERT_NE(named("cover.txt"), nullptr);
    EXPECT_STREQ(named("cover.txt")->refusal, "Not a WAV, AIFF or MP3 file.");
    EXPECT_FALSE(isImportableFile(broken));
    EXPECT_TRUE(isImportableFile(wav));
    // The refusals are rows, not alerts.
    EXPECT_TRUE(uiAlertHistory().empty());

    // The same folder, or one of its files, again: nothing new, nothing said.
    EXPECT_EQ(addImportSource(set.string()), nullptr);
    EXPECT_EQ(addImportSource((set / "01 Kick.wav").string()), nullptr);
    EXPECT_EQ(items().size(), 5u);
}

TEST_F(ImportQueue, FilesThatCannotBeImportedGetTheirReason)
{
    fs::path d = home.path() / "in";
    WavOptions rate48;
    rate48.rate = 48000;
    WavOptions mono;
    mono.channels = 1;
    AiffOptions aiff24;
    aiff24.bits = 24;
    std::vector<uint8_t> shortMp3 = encodeMp3(sineFrames(0.02));
    struct {
        std::string name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"notes.wav", {'t', 'e', 'x', 't', ' ', 'n', 'o', 't', 'e', 's'}, "That was a bad WAV file!"},
        {"empty.mp3", {}, "The file is empty."},
        {"48k.wav", wavBytes(sineFrames(1, 440, 12000, 48000), rate48), "That was a bad WAV file! (not 44100 Hz)"},
        {"mono.wav", wavBytes(sineFrames(1), mono), "That was a bad WAV file! (not stereo)"},
        {"24bit.aiff", aiffBytes(sineFrames(1), aiff24), "That was a bad AIFF file! (not 16-bit)"},
        {"tiny.mp3", shortMp3, "That was a bad MP3 file!"},
        {"picture.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'}, "Not a WAV, AIFF or MP3 file."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImportItem* r = addImportSource(write(d / c.name, c.bytes).string());
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->refusal, nullptr);
        EXPECT_EQ(std::string(r->refusal).rfind(c.message, 0), 0u) << r->refusal;
        EXPECT_EQ(r->parent, nullptr);
        EXPECT_EQ(r->impState, kImportReady);
    }
    // A file without read permission (root reads everything: only for other users).
    if (geteuid() != 0) {
        fs::path locked = write(d / "locked.wav", wavBytes(sineFrames(1)));
        ::chmod(locked.c_str(), 0);
        ImportItem* l = addImportSource(locked.string());
        ASSERT_NE(l, nullptr);
        EXPECT_STREQ(l->refusal, "Couldn't read the file: Permission denied.");
    }
    // A link to nothing cannot be read.
    fs::create_symlink(d / "gone.wav", d / "link.wav");
    ImportItem* r = addImportSource((d / "link.wav").string());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->refusal, "Couldn't read it: No such file or directory.");
    // A folder with nothing to import is a refused row of its own.
    fs::create_directories(home.path() / "Empty");
    write(home.path() / "Empty/readme.txt", {'x'});
    ImportItem* f = addImportSource((home.path() / "Empty").string());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->refusal, "Nothing in this folder can be imported.");
    EXPECT_EQ(f->srcKind, kImportFolder);
    EXPECT_TRUE(importChildren(f).empty());
    // None of them is ever queued or saved.
    for (ImportItem* i : items()) {
        i->queuedAction = kImportActionAnalyze;
        i->impState = kImportQueued;
    }
    importWorkerPass();
    for (ImportItem* i : items()) EXPECT_EQ(i->peaksFound, 0);
    ByteWriter w;
    saveImportPaneState(w);
    ImportPaneBlock b;
    ByteReader rd(w.data());
    ASSERT_TRUE(readImportPaneBlock(rd, 20, b));
    EXPECT_TRUE(b.items.empty());
    discardImportPaneBlock(b);
}

TEST_F(ImportQueue, FoldersInsideFoldersAndTheAlbumToggle)
{
    fs::path outer = home.path() / "Outer";
    write(outer / "a.wav", drumsWav(3));
    write(outer / "Inner/b.wav", drumsWav(4));
    ImportItem* folder = addImportSource(outer.string());
    ASSERT_NE(folder, nullptr);
    ImportItem* inner = named("Inner");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->parent, folder);
    EXPECT_EQ(named("b.wav")->parent, inner);
    // An album folder may not hold folders.
    EXPECT_EQ(toggleImportAlbum(folder), -1);
    ASSERT_EQ(uiAlertHistory().size(), 1u);
    EXPECT_EQ(uiAlertHistory()[0].message, "Illegal folder");
    EXPECT_EQ(uiAlertHistory()[0].detail, "An album folder may not contain sub-folders.");
    EXPECT_EQ(folder->isAlbum, 0);
    // The inner one may become an album: its length is its tracks' length, and back.
    EXPECT_EQ(toggleImportAlbum(inner), 0);
    EXPECT_EQ(inner->isAlbum, 1);
    EXPECT_EQ(inner->song.durationSecs, 4);
    EXPECT_EQ(toggleImportAlbum(inner), 0);
    EXPECT_EQ(inner->isAlbum, 0);
    EXPECT_EQ(inner->song.durationSecs, 0);
}

TEST_F(ImportQueue, IdentifiersWrapAfter99999)
{
    nextImportID = 99998;
    EXPECT_EQ(newImportItem()->itemID, 99999);
    EXPECT_EQ(newImportItem()->itemID, 1);
    EXPECT_EQ(findImportItem(1), importList->next);
    EXPECT_EQ(findImportItem(5), nullptr);
}

TEST_F(ImportQueue, TheSampleFilesAreOfferedThroughTheLibrary)
{
    fs::path sample = write(home.path() / "Sample Songs/5.mp3", encodeMp3(drumPatternFrames(5, 128, 0)));
    ASSERT_NE(libraryHooks.queueSampleImport, nullptr);
    libraryHooks.queueSampleImport(sample.string());
    libraryHooks.queueSampleImport((home.path() / "Sample Songs/6.mp3").string());  // missing: nothing
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(importSourceName(importList), "5.mp3");
    EXPECT_EQ(importList->refusal, nullptr);
}

TEST_F(ImportQueue, TheWorkerReadsTagsAndTheCellsShowThem)
{
    fs::path album = home.path() / "Tides";
    Id3Text full{"Night Drive", "Lumen", "Tides"};
    Mp3Options vbr;
    vbr.cbrKbps = 0;
    write(album / "1.mp3", concat({id3v23Tag(full), encodeMp3(drumPatternFrames(4, 128, 0), vbr)}));
    write(album / "2.mp3", concat({id3v23Tag({"Undertow", "", ""}), encodeMp3(drumPatternFrames(65, 128, 0))}));
    write(album / "3.aiff", aiffBytes(sineFrames(2)));
    ImportItem* folder = addImportSource(album.string());
    ASSERT_NE(folder, nullptr);
    importWorkerPass();
    ImportItem *one = named("1.mp3"), *two = named("2.mp3"), *three = named("3.aiff");
    EXPECT_EQ(one->prepared, 1);
    EXPECT_EQ(one->hasTags, 1);
    EXPECT_EQ(two->hasTags, 0);  // no artist, no album
    EXPECT_STREQ(two->song.title, "Undertow");
    EXPECT_EQ(three->prepared, 1);

    constexpr uint32_t file = fourCC("file"), frmt = fourCC("frmt"), name = fourCC("name"), time = fourCC("time"),
                       bpm = fourCC("bpm "), stts = fourCC("stts");
    EXPECT_EQ(importCellText(one, frmt), "VBR MP3");
    EXPECT_EQ(importCellText(two, frmt), "128 Kbps MP3");
    EXPECT_EQ(importCellText(three, frmt), "AIFF");
    EXPECT_EQ(importCellText(folder, frmt), "");
    EXPECT_EQ(importCellText(one, name), "Lumen / Night Drive");
    EXPECT_EQ(importCellText(two, name), "Undertow");
    EXPECT_EQ(importCellText(folder, name), "");
    EXPECT_EQ(importCellText(two, time), "1:05");
    EXPECT_EQ(importCellText(one, bpm), "");
    EXPECT_EQ(importCellText(folder, stts), "Ready");
    EXPECT_EQ(importCellText(one, file), "1.mp3");
    // Inside an album the tracks show their titles; the album shows its first named track's
    // artist and album.
    ASSERT_EQ(toggleImportAlbum(folder), 0);
    EXPECT_EQ(importCellText(one, name), "Night Drive");
    EXPECT_EQ(importCellText(folder, name), "Lumen / Tides");
    one->song.bpm = 127.999f;
    one->song.noBPM = 0;
    EXPECT_EQ(importCellText(one, bpm), "128.00");
    // Order: names without case; formats with folders after files and by bit rate.
    EXPECT_TRUE(importItemLess(one, two, file));
    EXPECT_TRUE(importItemLess(one, two, frmt));   // VBR (0) before 128
    EXPECT_TRUE(importItemLess(two, folder, frmt));
    EXPECT_TRUE(importItemLess(three, two, time));
    // The tracks of one CD go by their numbers.
    folder->srcKind = kImportAudioCD;
    one->displayName = copyString("10 Audio Track");
    two->displayName = copyString("9 Audio Track");
    one->song.trackNum = 10;
    two->song.trackNum = 9;
    EXPECT_TRUE(importItemLess(two, one, file));
    folder->srcKind = kImportFolder;
    EXPECT_TRUE(importItemLess(one, two, file));
}

TEST_F(ImportQueue, RecordingsJoinTheQueue)
{
    // Import only: the recorder's temporary file, read and owned by the item.
    FileSpec temp;
    uint8_t using_ = 0;
    createTempRawFile(&temp, &using_);
    std::string tempPath;
    ASSERT_EQ(specToPath(temp, tempPath), 0);
    writeFile(tempPath, drumsWav(5));
    ASSERT_EQ(queueRecordingImport(temp, true, "Recording 3"), 0);
    ASSERT_NE(importList, nullptr);
    EXPECT_STREQ(importList->displayName, "Recording 3");
    EXPECT_EQ(importList->usingTempRaw, 1);
    EXPECT_EQ(importList->song.format, kFormatWAVE);
    EXPECT_EQ(importList->song.totalSamples, 5 * 44100);
    EXPECT_EQ(importItemAudioPath(importList), tempPath);
    // Saved to a file and imported from there; imported again, the older item goes.
    fs::path saved = write(home.path() / "Set 1.wav", drumsWav(4));
    FileSpec spec;
    ASSERT_EQ(specFromPath(saved.string(), spec), 0);
    ASSERT_EQ(queueRecordingImport(spec, false, nullptr), 0);
    ImportItem* first = named("Set 1.wav");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(queueRecordingImport(spec, false, nullptr), 0);
    EXPECT_EQ(first->deleted, 1);
    int live = 0;
    for (ImportItem* i : items()) live += importSourceName(i) == "Set 1.wav" && !i->deleted;
    EXPECT_EQ(live, 1);
    // What cannot be imported is refused.
    FileSpec bad;
    ASSERT_EQ(specFromPath(write(home.path() / "bad.wav", {'x'}).string(), bad), 0);
    EXPECT_EQ(queueRecordingImport(bad, false, nullptr), -1);
    // Deleting the recording's item deletes its file.
    markImportItemDeleted(importList);
    purgeDeletedImportItems();
    EXPECT_FALSE(fs::exists(tempPath));
}

// ---------------------------------------------------------------------------------------------
// The worker

TEST_F(ImportQueue, TheWorkerAnalysesQueuedItemsAndTheirFolders)
{
    fs::path set = home.path() / "Set";
    write(set / "a.wav", drumsWav(12, 124));
    write(set / "b.wav", drumsWav(9, 150));
    WavOptions cut;
    cut.truncateTo = 20;
    write(set / "c.wav", wavBytes(sineFrames(1), cut));
    ImportItem* folder = addImportSource(set.string());
    ImportItem* single = addImportSource(write(home.path() / "single.wav", drumsWav(8, 175)).string());
    ASSERT_TRUE(folder && single);
    ImportItem *a = named("a.wav"), *b = named("b.wav");
    // The folder stands for its files' frames.
    EXPECT_EQ(processImportItem(folder, kImportActionAnalyze, 1), 21 * 44100);
    folder->workTotal = 0;

    folder->queuedAction = kImportActionAnalyze;
    folder->impState = kImportQueued;
    importWorkerPass();
    EXPECT_EQ(a->peaksFound, 1);
    EXPECT_EQ(b->peaksFound, 1);
    EXPECT_NEAR(a->song.bpm, 124, 0.02);
    EXPECT_NEAR(b->song.bpm, 150, 0.02);
    EXPECT_EQ(single->peaksFound, 0);  // not queued
    for (ImportItem* i : {folder, a, b}) {
        EXPECT_EQ(i->impState, kImportReady);
        EXPECT_EQ(i->progress, 0);
        EXPECT_EQ(i->workTotal, 0);
    }
    // The folder's own count went up as its files were read.
    EXPECT_GT(folder->workDone, 12 * 44100);
    EXPECT_EQ(currentImportItem, nullptr);

    // Queued again, an analysed item is left as it is; the other one is analysed.
    float before = a->song.bpm;
    for (ImportItem* i : {a, single}) {
        i->queuedAction = kImportActionAnalyze;
        i->impState = kImportQueued;
    }
    importWorkerPass();
    EXPECT_FLOAT_EQ(a->song.bpm, before);
    EXPECT_NEAR(single->song.bpm, 175, 0.02);
}

TEST_F(ImportQueue, StopPutsQueuedItemsBackAndCancelsTheRunningOne)
{
    ImportItem* x = addImportSource(write(home.path() / "x.wav", drumsWav(6)).string());
    ImportItem* y = addImportSource(write(home.path() / "y.wav", drumsWav(6)).string());
    for (ImportItem* i : {x, y}) {
        i->queuedAction = kImportActionAnalyze;
        i->impState = kImportQueued;
    }
    stopImportQueue();
    EXPECT_EQ(x->impState, kImportReady);
    EXPECT_EQ(y->impState, kImportReady);
    EXPECT_EQ(importCancel, 1);
    // The running item sees the cancel at its next progress report and stays unanalysed.
    currentImportItem = x;
    EXPECT_EQ(processImportItem(x, kImportActionAnalyze, 0), 0);
    EXPECT_EQ(x->peaksFound, 0);
    currentImportItem = nullptr;
    importWorkerPass();  // clears the cancel
    EXPECT_EQ(importCancel, 0);
    EXPECT_EQ(reportImportProgress(6, y, 1000), 0);
    EXPECT_EQ(y->workDone, 1000);
}

TEST_F(ImportQueue, ACDTracksPassWritesATemporaryWAVAndACancelRemovesIt)
{
    // A track of an audio CD (a folder item standing for the disc) is copied to a temporary WAV
    // file during its pass, and read from it afterwards.
    ImportItem* cd = newImportItem();
    cd->srcKind = kImportAudioCD;
    cd->isAlbum = 1;
    ImportItem* track = newImportItem();
    fs::path src = write(home.path() / "CD/1 Audio Track", drumsWav(7, 126));
    ASSERT_EQ(specFromPath(src.string(), track->srcSpec), 0);
    std::string why;
    ASSERT_EQ(identifyImportFile(track, src.string(), &why), 0);
    ASSERT_EQ(readImportFileInfo(track, &why), 0);
    track->parent = cd;
    track->song.trackNum = 1;
    track->song.bpm = 130;

    importCancel = 1;
    EXPECT_EQ(analyzeBPM(track), -1);
    EXPECT_EQ(track->usingTempRaw, 0);
    EXPECT_EQ(track->rawExtracted, 0);
    auto tempFiles = [&] {
        int n = 0;
        for (auto& e : fs::directory_iterator(audio))
            if (e.path().filename().string().rfind(".tempRaw", 0) == 0) ++n;
        return n;
    };
    EXPECT_EQ(tempFiles(), 0);
    importCancel = 0;

    ASSERT_EQ(analyzeBPM(track), 0);
    EXPECT_EQ(track->usingTempRaw, 1);
    EXPECT_EQ(track->rawExtracted, 1);
    EXPECT_EQ(tempFiles(), 1);
    EXPECT_STREQ(track->displayName, "Track 1");
    EXPECT_EQ(track->song.audioStart, 44);
    EXPECT_EQ(track->song.totalSamples, 7 * 44100);
    std::vector<uint8_t> copy = readFile(importItemAudioPath(track));
    std::vector<uint8_t> original = drumsWav(7, 126);
    EXPECT_EQ(copy, original);  // the same 44-byte header and samples
    EXPECT_NEAR(track->song.bpm, 126, 0.02);
    // Deleting the item deletes its temporary file.
    markImportItemDeleted(track);
    purgeDeletedImportItems();
    EXPECT_EQ(tempFiles(), 0);
}

// ---------------------------------------------------------------------------------------------
// Deletion and names

TEST_F(ImportQueue, DeletingTheLastFileOfAFolderTakesTheFolder)
{
    fs::path set = home.path() / "Set";
    write(set / "a.wav", drumsWav(2));
    write(set / "b.wav", drumsWav(2));
    write(set / "z.txt", {'z'});
    ImportItem* folder = addImportSource(set.string());
    ImportItem *a = named("a.wav"), *b = named("b.wav");
    markImportItemDeleted(a);
    EXPECT_EQ(a->deleted, 1);
    EXPECT_EQ(folder->deleted, 0);
    markImportItemDeleted(b);  // only the refused text file is left
    EXPECT_EQ(folder->deleted, 1);
    EXPECT_EQ(named("z.txt")->deleted, 1);
    purgeDeletedImportItems();
    EXPECT_EQ(importList, nullptr);
}

TEST_F(ImportQueue, DefaultNamesForTracksAndAlbums)
{
    fs::path set = home.path() / "Album";
    write(set / "01 First.wav", drumsWav(2));
    write(set / "02 Second.wav", drumsWav(2));
    ImportItem* album = addImportSource(set.string());
    ImportItem* single = addImportSource(write(home.path() / "Loose Track.wav", drumsWav(2)).string());
    ASSERT_EQ(toggleImportAlbum(album), 0);

    ASSERT_EQ(assignDefaultNames(single), 0);
    EXPECT_STREQ(single->song.title, "");
    EXPECT_STREQ(single->defTitle, "Loose Track.wav");
    EXPECT_STREQ(single->defArtist, "[None]");
    EXPECT_STREQ(single->defAlbum, "[Untitled]");

    // An album without names gets one for the day; a taken one gets a number.
    char date[16];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    std::strftime(date, sizeof date, "%g%m%d", &tmv);
    std::string base = std::string("[Untitled Album ") + date;
    Song* library = newSong();
    library->album = copyString((base + "]").c_str());
    ImportItem* first = named("01 First.wav");
    ASSERT_EQ(assignDefaultNames(first), 0);
    EXPECT_EQ(std::string(album->defAlbum), base + "-1]");
    EXPECT_STREQ(album->defArtist, "[None]");
    for (ImportItem* t : importChildren(album)) EXPECT_EQ(std::string(t->defAlbum), base + "-1]");
    EXPECT_STREQ(first->defTitle, "01 First.wav");

    // A track with tags gives the album its names; complete tags need no defaults.
    ImportItem* second = named("02 Second.wav");
    std::free(album->defAlbum);
    album->defAlbum = nullptr;
    second->song.artist = copyString("Lumen");
    second->song.album = copyString("Tides");
    ASSERT_EQ(assignDefaultNames(album), 0);
    EXPECT_STREQ(album->defAlbum, "Tides");
    EXPECT_STREQ(first->defArtist, "Lumen");
    ImportItem tagged{};
    tagged.hasTags = 1;
    ASSERT_EQ(assignDefaultNames(&tagged), 0);
    EXPECT_NE(tagged.song.title, nullptr);
    EXPECT_EQ(tagged.defTitle, nullptr);
    freeSongData(&tagged.song);
}

// ---------------------------------------------------------------------------------------------
// The state block

// The records of a saved block: everything after the column order (count 0 without a list),
// the ten int32 settings and the item count.
std::vector<uint8_t> recordsOf(const std::vector<uint8_t>& block)
{
    const long records = 4 + 4 * 10 + 4;
    return std::vector<uint8_t>(block.begin() + records, block.end());
}

TEST_F(ImportQueue, AnalysedItemsSurviveARestartByteForByte)
{
    fs::path set = home.path() / "Set";
    write(set / "a.wav", drumsWav(12, 124));
    Mp3Options vbr;
    vbr.cbrKbps = 0;
    write(set / "b.mp3", encodeMp3(drumPatternFrames(12, 133, 500), vbr));
    ImportItem* folder = addImportSource(set.string());
    ASSERT_NE(folder, nullptr);
    toggleImportAlbum(folder);
    folder->queuedAction = kImportActionAnalyze;
    folder->impState = kImportQueued;
    importWorkerPass();
    ImportItem* b = named("b.mp3");
    ASSERT_EQ(b->peaksFound, 1);
    ASSERT_EQ(b->song.bitrateKbps, 0);
    ASSERT_GT(b->song.vbrFrameCount, 0);
    ASSERT_NE(b->song.ovwData, nullptr);
    encodeKbps = 256;
    importHandling[2] = 0;
    nextImportID = 17;

    ByteWriter w;
    saveImportPaneState(w);
    resetImportPaneDefaults();
    ImportPaneBlock block;
    ByteReader r(w.data());
    ASSERT_TRUE(readImportPaneBlock(r, 20, block));
    EXPECT_TRUE(r.atEnd());
    applyImportPaneBlock(block);
    EXPECT_EQ(encodeKbps, 256);
    EXPECT_EQ(importHandling[2], 0);
    // The records took new identifiers after the stored one.
    EXPECT_EQ(nextImportID, 17 + 3);
    ASSERT_EQ(items().size(), 3u);
    EXPECT_EQ(importList->isAlbum, 1);
    EXPECT_EQ(named("a.wav")->parent, importList);
    EXPECT_NEAR(named("a.wav")->song.bpm, 124, 0.02);
    ByteWriter again;
    saveImportPaneState(again);
    EXPECT_EQ(recordsOf(again.data()), recordsOf(w.data()));
}

TEST_F(ImportQueue, LoadingDropsWhatIsGoneAndStrayTemporaryFiles)
{
    fs::path set = home.path() / "Set";
    fs::path a = write(set / "a.wav", drumsWav(2)), b = write(set / "b.wav", drumsWav(2));
    fs::path lone = write(home.path() / "lone.wav", drumsWav(2));
    ASSERT_NE(addImportSource(set.string()), nullptr);
    ASSERT_NE(addImportSource(lone.string()), nullptr);
    // One item reads a temporary file that is still there.
    ImportItem* kept = named("lone.wav");
    createTempRawFile(&kept->tempSpec, &kept->usingTempRaw);  // .tempRaw00001.wav
    write(audio / ".tempRaw00007.wav", {0});                 // nobody's
    ByteWriter w;
    saveImportPaneState(w);
    resetImportPaneDefaults();
    // The folder's files go, and with them the folder; the lone file's source goes, its
    // temporary file stays and keeps it.
    fs::remove(a);
    fs::remove(b);
    fs::remove(lone);
    ImportPaneBlock block;
    ByteReader r(w.data());
    ASSERT_TRUE(readImportPaneBlock(r, 20, block));
    applyImportPaneBlock(block);
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(importSourceName(importList), "lone.wav");
    EXPECT_EQ(importList->usingTempRaw, 1);
    EXPECT_TRUE(fs::exists(audio / ".tempRaw00001.wav"));
    EXPECT_FALSE(fs::exists(audio / ".tempRaw00007.wav"));
    EXPECT_EQ(highestTempRaw, 1);
}

TEST_F(ImportQueue, OlderBlocksAndValuesWithoutAPopupItem)
{
    // Version 11: two ignored int32 where the handling choices are; no warning flag, no CD
    // look-up flag. A bit rate outside the table and handling values the popups do not have
    // fall back to the defaults.
    ByteWriter w;
    w.be32(0);    // columns
    w.be32(96);   // encodeKbps
    w.be32(1);    // encodeMode
    w.be32(5);
    w.be32(5);
    w.be32(300);  // nextImportID
    w.be32(0);    // items
    ImportPaneBlock b;
    ByteReader r(w.data());
    ASSERT_TRUE(readImportPaneBlock(r, 11, b));
    EXPECT_TRUE(r.atEnd());
    applyImportPaneBlock(b);
    EXPECT_EQ(encodeKbps, 192);
    EXPECT_EQ(encodeMode, 1);
    EXPECT_EQ(nextImportID, 300);
    const int defaults[5] = {2, 2, 3, 2, 3};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(importHandling[c], defaults[c]);

    ByteWriter v20;
    v20.be32(0);
    v20.be32(320);
    v20.be32(0);
    for (int h : {3, 1, 0, 3, 1}) v20.be32(h);  // class 1 has no 1, class 4 no 1
    for (int x : {0, 1, 0, 0}) v20.be32(x);
    ImportPaneBlock c;
    ByteReader r2(v20.data());
    ASSERT_TRUE(readImportPaneBlock(r2, 20, c));
    applyImportPaneBlock(c);
    const int expected[5] = {3, 2, 0, 3, 3};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(importHandling[k], expected[k]) << k;
    EXPECT_EQ(noMissingInfoWarning, 1);
    EXPECT_EQ(autoCDLookup, 0);
    // The popups' item mapping.
    EXPECT_EQ(importHandlingForItem(1, 2), 2);
    EXPECT_EQ(importHandlingForItem(3, 1), 2);
    EXPECT_EQ(importHandlingForItem(4, 3), -1);
    EXPECT_EQ(importHandlingItem(0, 3), 4);
}

TEST_F(ImportQueue, ParentsThatLoopAreCut)
{
    ImportItem one{}, two{};
    one.srcKind = two.srcKind = kImportFolder;
    ByteWriter w;
    w.be32(0);
    for (int x : {192, 0, 2, 2, 3, 2, 3, 0, 0, 1}) w.be32(x);
    w.be32(2);
    writeImp(w, &one, 2);
    writeImp(w, &two, 1);
    ImportPaneBlock b;
    ByteReader r(w.data());
    ASSERT_TRUE(readImportPaneBlock(r, 20, b));
    ASSERT_EQ(b.items.size(), 2u);
    // The folders do not exist: both dropped, and nothing loops on the way.
    applyImportPaneBlock(b);
    EXPECT_EQ(importList, nullptr);
}

}  // namespace
