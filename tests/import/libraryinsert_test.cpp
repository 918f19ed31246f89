// Putting analysed items into the library through the import worker: every source class and
// handling end to end (where the file lands, the library track with its analysis, overview and
// VBR map files), the names of MP3 files made beside their source, a locked volume, and the
// faults (a full disk, a removed folder, a cancel) that must leave nothing half-written.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/folders.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "import/importqueue.h"
#include "import/libraryinsert.h"
#include "library/songs.h"
#include "platform/cdaudio.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "support/audio_fixtures.h"
#include "support/full_disk.h"
#include "support/library_fixture.h"
#include "views/overview.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

// Built on the first call and then shared by reference, so the cases all start from the same
// audio. The clicks lie 22050 frames apart, half a second at 44100 frames per second, which is
// where the tempo of 120 comes from.
const Frames& clicks()
{
    static const Frames f = clickFrames(12.0, 22050);  // 120 BPM
    return f;
}

// A test goes through write(), analysed() and insert() in that order, with importHandling set
// before the insertion. The import settings, the queue and the alert history are globals, so they
// are reset for each test and not just once.
class LibraryInsert : public LibraryHome {
protected:
    void SetUp() override
    {
        LibraryHome::SetUp();
        // The flag is static because a new fixture object is made for each test, while the MP3
        // code is to be set up once per process.
        static bool once = false;
        if (!once) initMP3Code();
        once = true;
        resetImportPaneDefaults();
        initImportQueue();
        highestTempRaw = 0;
        uiClearAlertHistory();
        // Each alert is answered at once with its default button, so the worker never waits for a
        // person. It is kept as "message|detail", the form in which the tests compare it.
        uiSetTestResponder([this](const UiAlertRequest& r) {
            alerts.push_back(r.message + "|" + r.detail);
            UiAlertAnswer a;
            a.button = r.defaultButton;
            return a;
        });
        music = home.path() / "Music";
        fs::create_directories(music);
    }
    void TearDown() override
    {
        resetImportPaneDefaults();
        // The responder holds a pointer to this fixture, so it must be taken out before the object
        // goes away.
        uiSetTestResponder(nullptr);
        LibraryHome::TearDown();
    }

    // The name may contain a folder, as in "Audio CD/1 Audio Track"; the test makes that folder
    // beforehand.
    fs::path write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        fs::path p = music / name;
        writeFile(p, bytes);
        return p;
    }
    // The file queued and analysed on the worker path.
    ImportItem* analysed(const fs::path& path)
    {
        // Two worker passes are needed: the first prepares the new item, and only then is the
        // analysis queued for the second. A failure is reported with EXPECT because ASSERT cannot
        // leave a function that returns a value, so callers check for null themselves.
        ImportItem* item = addImportSource(path.string(), true);
        EXPECT_NE(item, nullptr);
        if (!item) return nullptr;
        importWorkerPass();  // prepared (tags)
        item->queuedAction = kImportActionAnalyze;
        setImportItemState(item, kImportQueued, 0);
        importWorkerPass();
        EXPECT_EQ(item->peaksFound, 1);
        return item;
    }
    // Queued for the library and the worker run once: the new track, or null.
    Song* insert(ImportItem* item)
    {
        // Counted before the pass because the outcome is read from the library list itself. The
        // last song is taken as the new one, which relies on new tracks being added at the end:
        // with 3 songs before and 4 after, the fourth is returned.
        int32_t before = 0;
        for (Song* s = songList; s; s = s->next) ++before;
        item->queuedAction = kImportActionPutInLibrary;
        setImportItemState(item, kImportQueued, 0);
        importWorkerPass();
        Song* last = nullptr;
        int32_t n = 0;
        for (Song* s = songList; s; s = s->next, ++n) last = s;
        // Without the comparison a failed insertion would return the last of the older tracks
        // instead of null.
        return n > before ? last : nullptr;
    }
    static std::string pathOf(const Song* s)
    {
        std::string p;
        EXPECT_EQ(specToPath(*songFileSpec(s), p), 0);
        return p;
    }
    // Everything in a folder except the names given.
    static std::vector<std::string> otherFiles(const fs::path& folder, std::vector<std::string> expected)
    {
        // Names are compared without their folder. An empty list of expected names returns
        // everything there, which the tests use to name a leftover in a failure message.
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(folder)) {
            std::string n = e.path().filename().string();
            if (std::find(expected.begin(), expected.end(), n) == expected.end()) left.push_back(n);
        }
        return left;
    }

    fs::path music;
    std::vector<std::string> alerts;
};

}  // namespace

TEST_F(LibraryInsert, everySourceClassLandsWhereItsHandlingSays)
{
    // The default options give 128 kbit/s. A rate of 0 asks for a variable bit rate, and a track's
    // bitrateKbps uses the same 0 for it.
    Mp3Options cbr128, cbr256, vbr;
    cbr256.cbrKbps = 256;
    vbr.cbrKbps = 0;
    struct Case {
        const char* name;
        std::string file;
        std::vector<uint8_t> bytes;
        int handling;  // for the source's class (-1: the default)
        int sourceClass;
        const char* where;  // "library" (a "%d.<ext>" file there), "beside" or "in place"
        const char* ext;
        int format, kbps;  // of the track's file (kbps -1: any)
    } cases[] = {
        {"128 kbit/s MP3 (class 1), copied", "low.mp3", encodeMp3(clicks(), cbr128), -1, 1, "library", "mp3", kFormatMP3, 128},
        {"256 kbit/s MP3 (class 0), copied", "high.mp3", encodeMp3(clicks(), cbr256), -1, 0, "library", "mp3", kFormatMP3, 256},
        {"VBR MP3 (class 0), copied with its VBR map", "vbr.mp3", encodeMp3(musicFrames(12.0), vbr), -1, 0, "library", "mp3",
         kFormatMP3, 0},
        {"WAV (class 2), encoded into the library", "song.wav", wavBytes(clicks()), -1, 2, "library", "mp3", kFormatMP3, 192},
        {"AIFF (class 2), encoded beside it", "song.aiff", aiffBytes(clicks()), kEncodeBeside, 2, "beside", "mp3", kFormatMP3, 192},
        {"WAV (class 2), used in place", "inplace.wav", wavBytes(clicks()), kUseInPlace, 2, "in place", "wav", kFormatWAVE, -1},
        {"WAV (class 2), copied", "copied.wav", wavBytes(clicks()), kCopyToLibrary, 2, "library", "wav", kFormatWAVE, -1},
        {"256 kbit/s MP3 (class 0), encoded at 192", "reenc.mp3", encodeMp3(clicks(), cbr256), kEncodeToLibrary, 0, "library",
         "mp3", kFormatMP3, 192},
        {"128 kbit/s MP3 (class 1), used in place", "place.mp3", encodeMp3(clicks(), cbr128), kUseInPlace, 1, "in place", "mp3",
         kFormatMP3, 128},
        {"MP3 on a CD (class 3), copied", "Audio CD/1 Audio Track", encodeMp3(clicks(), cbr128), -1, 3, "library", "mp3",
         kFormatMP3, 128},
        {"AIFF on a CD (class 4), encoded into the library", "Audio CD/2 Audio Track", aiffBytes(clicks()), -1, 4, "library",
         "mp3", kFormatMP3, 192},
    };
    // The plain form of an audio CD: a folder "Audio CD" with a table of contents.
    fs::create_directories(music / "Audio CD");
    int64_t starts[] = {150, 1200};
    std::string toc = cdTOCPlistXML(2, starts, 2400);
    // This must be in place before the loop. The two CD cases have no file extension and hold
    // ordinary MP3 and AIFF bytes, so the folder is what sets them apart as classes 3 and 4.
    writeFile(music / "Audio CD" / ".TOC.plist", std::vector<uint8_t>(toc.begin(), toc.end()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetImportPaneDefaults();
        // The table of handlings is indexed by source class. The reset just above keeps one case's
        // choice from reaching the next, and -1 leaves the default to be tested.
        if (c.handling >= 0) importHandling[c.sourceClass] = c.handling;
        fs::path src = write(c.file, c.bytes);
        std::vector<uint8_t> srcBytes = c.bytes;
        ImportItem* item = analysed(src);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(importSourceClass(item), c.sourceClass);
        // Copied out now because a successful insertion takes the item off the queue; after it the
        // item is looked up by its ID and the pointer is not used again.
        float bpm = item->song.bpm;
        int32_t firstBeat = item->song.firstBeatSamp;
        int32_t id = item->itemID;
        Song* s = insert(item);
        ASSERT_NE(s, nullptr) << (alerts.empty() ? "" : alerts.back());
        EXPECT_EQ(findImportItem(id), nullptr) << "the item left the queue";

        std::string path = pathOf(s);
        if (std::string(c.where) == "library") {
            // The library names its files by track ID and keeps the extension of what was stored:
            // for a track with ID 7, a copied WAV is 7.wav and an encoded one 7.mp3.
            EXPECT_EQ(fs::path(path), audio / (std::to_string(s->trackID) + "." + c.ext));
        } else if (std::string(c.where) == "beside") {
            // The fixed name serves the single "beside" case, where song.aiff gives song.mp3. That
            // name is still free, as the earlier song.wav was encoded into the library folder.
            EXPECT_EQ(fs::path(path), music / "song.mp3");
        } else {
            EXPECT_EQ(fs::path(path), src);
        }
        EXPECT_EQ(readFile(src), srcBytes) << "the source is never changed";
        EXPECT_EQ(s->format, c.format);
        if (c.kbps >= 0) {
            EXPECT_EQ(s->bitrateKbps, c.kbps);
        }
        EXPECT_EQ(s->state, kSongReady);
        EXPECT_EQ(s->picked, 1);
        EXPECT_EQ(s->bpm, bpm);
        EXPECT_EQ(s->firstBeatSamp, firstBeat);
        EXPECT_NEAR(s->bpm, 120.0, 0.5) << "the analysis goes with the track";
        EXPECT_STREQ(s->title, fs::path(c.file).filename().string().c_str()) << "the default title is the file's name";
        // Only files on a CD take a number from their name: atoi() stops at the first character
        // that is no digit, so "2 Audio Track" gives 2. For other sources 0 is expected.
        EXPECT_EQ(s->trackNum, c.sourceClass >= 3 ? std::atoi(fs::path(c.file).filename().c_str()) : 0);
        EXPECT_STREQ(s->artist, "[None]");
        EXPECT_STREQ(s->album, "[Untitled]");
        EXPECT_EQ(s->ovwData, nullptr) << "the overview stays in its file";
        EXPECT_TRUE(fs::exists(overviewPath(s)));
        // The map must exist exactly when the track is an MP3 of variable bit rate. Here that is
        // vbr.mp3 alone, and for the other cases the file must be absent.
        EXPECT_EQ(fs::exists(vbrMapPath(s)), s->format == kFormatMP3 && s->bitrateKbps == 0);
        Song check{};
        // The file is examined afresh, so a track whose record is right but whose audio cannot be
        // read fails here. Only MP3 or not MP3 is compared with the record.
        ASSERT_EQ(examineAudioFile(path, &check, true, nullptr), 0);
        EXPECT_EQ(check.format == kFormatMP3, s->format == kFormatMP3);
        freeSongData(&check);
        EXPECT_EQ(libraryChanged, 1);
        // The library file holds it after a save.
        saveLibrary();
        purgeDeletedImportItems();
    }
    // Memory is emptied first, so the count comes from the saved file alone: eleven cases must
    // give eleven tracks.
    clearLibrary();
    ASSERT_EQ(loadLibrary(0), 0);
    int n = 0;
    for (Song* s = songList; s; s = s->next) ++n;
    EXPECT_EQ(n, int(std::size(cases)));
}

TEST_F(LibraryInsert, anMp3MadeBesideItsSourceTakesAnUnusedName)
{
    // WAV files are class 2. With Song.mp3 already taken, the names follow in the order
    // Song-192.mp3, Song_1.mp3, Song_2.mp3, because each round leaves its MP3 in the folder and
    // removes only the WAV.
    importHandling[2] = kEncodeBeside;
    write("Song.mp3", {'x'});
    const char* expected[] = {"Song-192.mp3", "Song_1.mp3", "Song_2.mp3"};
    for (const char* name : expected) {
        fs::path src = music / "Song.wav";
        writeFile(src, wavBytes(sineFrames(1.0)));
        ImportItem* item = analysed(src);
        ASSERT_NE(item, nullptr);
        Song* s = insert(item);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(fs::path(pathOf(s)).filename(), name);
        purgeDeletedImportItems();
        fs::remove(src);
    }
    // When every candidate is taken there is none.
    EXPECT_EQ(unusedMp3Name("T.wav", 192, [](const std::string&, const std::string&) { return true; }, "/"), "");
    // The callback says whether a name is taken. Here all but the last candidate are, which fixes
    // the end of the search at _98.
    EXPECT_EQ(unusedMp3Name("T.wav", 192, [](const std::string&, const std::string& n) { return n != "T_98.mp3"; }, "/"),
              "T_98.mp3");
    // Only the last extension is replaced, so a name without one just gains ".mp3". The bit rate
    // enters the name only when the plain one is taken.
    EXPECT_EQ(unusedMp3Name("noext", 128, [](const std::string&, const std::string&) { return false; }, "/"), "noext.mp3");
    EXPECT_EQ(unusedMp3Name("a.b.aiff", 128, [](const std::string&, const std::string&) { return false; }, "/"), "a.b.mp3");

    // All 100 names taken: the alert, nothing in the library.
    for (int i = 3; i <= 98; ++i) write("Song_" + std::to_string(i) + ".mp3", {'x'});
    // The loop above adds _3 to _98. Together with Song.mp3, Song-192.mp3, Song_1.mp3 and
    // Song_2.mp3 from the rounds before, that makes 1 + 1 + 98 = 100 names.
    fs::path src = write("Song.wav", wavBytes(sineFrames(1.0)));
    ImportItem* item = analysed(src);
    ASSERT_NE(item, nullptr);
    alerts.clear();
    EXPECT_EQ(insert(item), nullptr);
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back(), "Could not encode file|Couldn't find an unused mp3 filename for Song.wav.");
    // The item may still be used here because a failed insertion leaves it in the queue.
    EXPECT_FALSE(item->deleted) << "it stays, with its analysis";
    EXPECT_EQ(item->peaksFound, 1);
}

TEST_F(LibraryInsert, aTrackOnALockedVolumeIsNotUsedInPlaceAndTheQueueStops)
{
    // A read-only file system of our own: a tmpfs in a mount namespace, made read-only.
    fs::path ro = home.path() / "ReadOnly";
    fs::create_directories(ro);
    // The private remount keeps the tmpfs from spreading to the rest of the system. These calls
    // need privileges, so the test is skipped where they are refused.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "this test may not mount a file system";
    Mp3Options cbr128;
    // The file has to be written before the remount below makes the volume read-only.
    writeFile(ro / "locked.mp3", encodeMp3(clicks(), cbr128));
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    // Both handlings would leave the track's file on the source's own volume, in place or beside
    // it, so both must be refused there.
    for (int h : {kUseInPlace, kEncodeBeside}) {
        SCOPED_TRACE(h);
        resetImportPaneDefaults();
        importHandling[1] = h;
        ImportItem* item = analysed(ro / "locked.mp3");
        ASSERT_NE(item, nullptr);
        // A second item is queued behind the first, to show what the worker does with the rest
        // after the refusal.
        ImportItem* other = addImportSource(write("other" + std::to_string(h) + ".wav", wavBytes(sineFrames(1.0))).string());
        ASSERT_NE(other, nullptr);
        other->queuedAction = kImportActionAnalyze;
        setImportItemState(other, kImportQueued, 0);
        alerts.clear();
        EXPECT_EQ(insert(item), nullptr);
        ASSERT_FALSE(alerts.empty());
        EXPECT_EQ(alerts.front(), "Could not encode file|'locked.mp3' is on a locked volume (possibly a CD). You must either "
                                  "enable copying of this file type, or copy the original file to your hard disk.");
        // Ready with no peaks found means that it was taken out of the queue without being
        // analysed.
        EXPECT_EQ(other->impState, kImportReady) << "the rest of the queue stops";
        EXPECT_EQ(other->peaksFound, 0);
        markImportItemDeleted(item);
        markImportItemDeleted(other);
        purgeDeletedImportItems();
    }
    // A lazy unmount detaches the volume even if something on it is still open.
    umount2(ro.c_str(), MNT_DETACH);
}

TEST_F(LibraryInsert, aFullDiskOrARemovedFolderLeavesNothingHalfWritten)
{
    struct Case {
        const char* name;
        int handling;  // of class 2 (WAV)
    } cases[] = {{"copy", kCopyToLibrary}, {"encode", kEncodeToLibrary}};
    for (auto way : {FullDiskFolder::Way::Mount, FullDiskFolder::Way::FileSizeLimit}) {
        for (const auto& c : cases) {
            // Neither result fits in 96 KB: twelve seconds of 16-bit stereo are 12 * 44100 * 4 =
            // 2116800 bytes, and at 192 kbit/s still about 288000. So both the copy and the
            // encoding fail part of the way through.
            FullDiskFolder full(96 * 1024, way);
            SCOPED_TRACE(std::string(c.name) + " on a disk made full by " + full.how());
            resetImportPaneDefaults();
            importHandling[2] = c.handling;
            fs::path src = write(std::string("big-") + c.name + ".wav", wavBytes(clicks()));
            std::vector<uint8_t> srcBytes = readFile(src);
            ImportItem* item = analysed(src);
            ASSERT_NE(item, nullptr);
            // The audio-files folder on the full disk from here on.
            FileSpec saved = audioFilesFolder;
            ASSERT_EQ(folderSpecFromPath(full.path().string(), audioFilesFolder), 0);
            alerts.clear();
            // Armed for the insertion alone; the source is written and analysed before that.
            full.arm();
            Song* s = insert(item);
            full.disarm();
            // Put back before the checks, so that a failing one cannot leave later code with the
            // full disk as its folder.
            audioFilesFolder = saved;
            EXPECT_EQ(s, nullptr);
            EXPECT_FALSE(alerts.empty());
            // The message is evaluated only when the check fails, that is when the folder is not
            // empty, so front() always has an element to return.
            EXPECT_TRUE(fs::is_empty(full.path())) << otherFiles(full.path(), {}).front();
            EXPECT_EQ(readFile(src), srcBytes);
            EXPECT_FALSE(item->deleted);
            // Back in the ready state with its analysis, the item can be queued again.
            EXPECT_EQ(item->impState, kImportReady);
            markImportItemDeleted(item);
            purgeDeletedImportItems();
        }
    }
}

TEST_F(LibraryInsert, aCancelOrAFolderRemovedHalfWayLeavesNothing)
{
    struct Case {
        const char* name;
        int handling;
        bool removeFolder;
    } cases[] = {{"copy cancelled", kCopyToLibrary, false},
                 {"encoding cancelled", kEncodeToLibrary, false},
                 {"folder removed while copying", kCopyToLibrary, true},
                 {"folder removed while encoding", kEncodeToLibrary, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetImportPaneDefaults();
        importHandling[2] = c.handling;
        fs::path src = write("cancel.wav", wavBytes(clicks()));
        ImportItem* item = analysed(src);
        ASSERT_NE(item, nullptr);
        fs::path target = home.path() / "Elsewhere";
        fs::create_directories(target);
        FileSpec saved = audioFilesFolder;
        ASSERT_EQ(folderSpecFromPath(target.string(), audioFilesFolder), 0);
        // Another cooperative thread acts while the worker gives way in its progress reports.
        static int turns;
        // The thread's body captures nothing, so it reaches this round's values through statics,
        // which are set again for each case.
        static bool removeFolder;
        static fs::path* folder;
        turns = 0;
        removeFolder = c.removeFolder;
        folder = &target;
        FiberID actor = fiberCreate([] {
            for (;;) {
                // It acts on its first turn only and then just gives way, until fiberStop() ends
                // it after the insertion.
                if (++turns == 1) {
                    if (removeFolder)
                        fs::remove_all(*folder);
                    else
                        importCancel = 1;
                }
                fiberYield();
            }
        });
        alerts.clear();
        // The worker gives way at its first progress report once a few ticks have passed.
        usleep(150000);
        Song* s = insert(item);
        fiberStop(actor);
        audioFilesFolder = saved;
        EXPECT_EQ(s, nullptr);
        // Shows that the other thread really ran during the insertion; otherwise the case would
        // prove nothing about a cancel or a removed folder.
        EXPECT_GE(turns, 1);
        // In the removal cases the folder may be gone, and is_empty() throws for a path that does
        // not exist.
        if (fs::exists(target)) {
            EXPECT_TRUE(fs::is_empty(target)) << otherFiles(target, {}).front();
        }
        // The usual audio folder is checked too, so a file that went there instead of the chosen
        // folder would be found.
        EXPECT_TRUE(otherFiles(audio, {}).empty()) << otherFiles(audio, {}).front();
        EXPECT_FALSE(item->deleted);
        markImportItemDeleted(item);
        purgeDeletedImportItems();
        fs::remove_all(target);
    }
}

// A disk with room for the track's audio but not for its overview: the audio goes again.
TEST_F(LibraryInsert, aTrackWhoseOverviewDoesNotFitIsTakenBack)
{
    std::vector<uint8_t> wav = wavBytes(clicks());
    // The size is rounded up to whole pages of 4096 bytes, as tmpfs hands out space by the page:
    // 5000 bytes would give 8192. The audio then fills the disk and leaves no page for the
    // overview.
    FullDiskFolder full((wav.size() + 4095) / 4096 * 4096, FullDiskFolder::Way::Mount);
    if (full.how() != "tmpfs") GTEST_SKIP() << "needs a file system of its own, which this test may not mount";
    importHandling[2] = kCopyToLibrary;
    fs::path src = write("fits.wav", wav);
    ImportItem* item = analysed(src);
    ASSERT_NE(item, nullptr);
    FileSpec saved = audioFilesFolder;
    ASSERT_EQ(folderSpecFromPath(full.path().string(), audioFilesFolder), 0);
    alerts.clear();
    Song* s = insert(item);
    audioFilesFolder = saved;
    EXPECT_EQ(s, nullptr);
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back(), "Couldn't put the track in the library|The overview of 'fits.wav' could not be written: No "
                             "space left on device.");
    // The audio had been written in full by then, so an empty folder means it was removed again.
    EXPECT_TRUE(fs::is_empty(full.path()));
    EXPECT_FALSE(item->deleted);
    // The item must still describe its WAV source and not the copy that was taken back.
    EXPECT_EQ(item->song.format, kFormatWAVE);
    EXPECT_EQ(readFile(src), wav);
}
