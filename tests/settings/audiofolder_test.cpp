// Moving the audio-files folder: the checks before, the move across file systems (the home on
// the root file system, the new folder on /dev/shm) cancelled half way and completed, the same
// file system, a failure the user goes past, a start after a crash, and the Preferences window.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/folders.h"
#include "app/utils.h"
#include "engine/processor.h"
#include "engine/records.h"
#include "engine/source.h"
#include "library/songs.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "settings/audiofolder.h"
#include "settings/prefs.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Each track gets two files, so a complete folder holds 100 track files, the 2 * kTracks of the
// checks below.
constexpr int kTracks = 50;
// Track ids run from 100001 to 100050 and name the files, so tests can write names such as
// 100007.mp3 directly, and 99.mp3 can't belong to a track.
constexpr int kFirstID = 100001;

// A folder on another file system than the home: /dev/shm (a tmpfs), removed afterwards.
class OtherVolumeDir {
public:
    OtherVolumeDir()
    {
        // mkdtemp writes the unique name into this array, so it must be writable. If it fails,
        // path stays empty and the tests that need a second file system skip themselves.
        char tmpl[] = "/dev/shm/bvmove-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~OtherVolumeDir()
    {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

bool sameFileSystem(const fs::path& a, const fs::path& b)
{
    struct stat sa, sb;
    // Compares device numbers. The result is also false if either path can't be examined, so false
    // means two file systems only when both folders exist.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Sorted, because a directory is listed in no particular order and the tests compare whole lists.
// Hidden names, such as the temporary files of a move, are left out unless asked for.
std::vector<std::string> names(const fs::path& folder, bool hiddenToo = false)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string n = e.path().filename();
        if (hiddenToo || n[0] != '.') out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Decodes the first second of the track from wherever the library says its file is.
bool plays(Song* s)
{
    auto* p = new SongProcessor;
    p->capacity = 4096;
    bool ok = initProcessor(p, s) == 0;
    int64_t energy = 0;
    // Ten blocks of 4096 frames are 40960 frames, about 0.93 seconds at 44100 Hz. A nonzero result
    // ends the loop only when no frames came with it; frames delivered with such a result still
    // count.
    for (int k = 0; ok && k < 10; ++k) {
        int32_t n = 4096;
        if (loopProcessSong(p, &n) != 0 && n == 0) break;
        // Adds up the magnitude of one channel of the interleaved pairs. A track that decodes to
        // pure silence leaves the sum at zero and counts as not playing.
        for (int32_t i = 0; i < n; ++i) energy += std::abs(p->sampleBuf[2 * i]);
    }
    finishProcessor(p, 1);
    delete p;
    return ok && energy > 0;
}

// Each test starts with a full library in the default folder of a fresh home. The code under test
// keeps its state in globals, so SetUp and TearDown have to bring these back to a known state;
// otherwise one test's folder, hook or songs would leak into the next.
class AudioFolderMove : public ::testing::Test {
protected:
    void SetUp() override
    {
        reloadLocationTables();
        // Emptied before the preferences are loaded, so that a folder left by an earlier test
        // can't pass for the one of this home.
        audioFilesFolder = FileSpec{};
        loadPrefs();
        initFileSystem(std::string(BV_RESOURCES_DIR) + "/../bin");
        initMP3Code();
        clearLibrary();
        // Read only now, because the audio folder is settled by the two steps above, loading the
        // preferences and setting up the file system.
        oldFolder = folderPath(audioFilesFolder);
        uiClearAlertHistory();
        answerPrompts(1);
        // Fifty tracks, each with its MP3 and overview; and a file that belongs to no track.
        static const std::vector<uint8_t> mp3 = bvtest::encodeMp3(bvtest::sineFrames(1.0, 330.0));
        // The encoded sound is made once per process and written out for every track, so all the
        // MP3 files have the same content and size and only their names tell them apart.
        for (int i = 0; i < kTracks; ++i) {
            Song* s = newSong();
            s->trackID = kFirstID + i;
            s->format = kFormatMP3;
            s->bitrateKbps = 128;
            s->bpm = 120;
            s->title = copyString(("Track " + std::to_string(i + 1)).c_str());
            s->artist = copyString("The Testers");
            s->album = copyString("");
            s->state = kSongReady;
            bvtest::writeFile(fs::path(oldFolder) / (std::to_string(s->trackID) + ".mp3"), mp3);
            bvtest::writeFile(fs::path(oldFolder) / (std::to_string(s->trackID) + ".ovw"), {0, 0, 0, 2, 0, 0, 0, 9, 9, 1});
            // Takes the size from the file just written; expectEveryTrackInOnePlace() later
            // compares it with the moved file to notice a truncated copy.
            recordFileSize(fs::path(oldFolder) / (std::to_string(s->trackID) + ".mp3"), s);
        }
        // No song has this id, so a move must leave the file where it is, and trackFilesIn()
        // doesn't count it.
        bvtest::writeFile(fs::path(oldFolder) / "99.mp3", mp3);
        audioMoveEntryDone = nullptr;
    }
    void TearDown() override
    {
        // Cleared first: a test's hook may refer to that test's local variables, which no longer
        // exist by now.
        audioMoveEntryDone = nullptr;
        // The file check works through the songs, so it is given time to end before the library is
        // cleared.
        settleFileCheck();
        clearLibrary();
        uiSetTestResponder(nullptr);
        reloadLocationTables();
    }
    // Returns void because ASSERT_EQ needs it. The 44100 samples match the one second of sound in
    // the file.
    static void recordFileSize(const fs::path& p, Song* s)
    {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        s->fileSize = int32_t(st.st_size);
        s->totalSamples = 44100;
    }
    void answerPrompts(int button)
    {
        uiSetTestResponder([button](const UiAlertRequest& r) {
            UiAlertAnswer a;
            // The chosen button applies to prompts only; alerts of other kinds are answered with
            // button 1.
            a.button = r.kind == UiAlertRequest::prompt ? button : 1;
            return a;
        });
    }
    // Sets the path that maybeMoveAudioDir() acts on. It stays set, so a test can repeat a move
    // without choosing again.
    void choose(const fs::path& p) { std::snprintf(chosenAudioPath, sizeof chosenAudioPath, "%s", p.c_str()); }
    static void settleFileCheck()
    {
        // Lets the other fibers run until the check reports idle. The count is bounded, so a check
        // that never ends makes the test fail later instead of hanging.
        for (int i = 0; i < 100000 && !songCheckIdle; ++i) fiberYield();
    }
    int trackFilesIn(const fs::path& folder)
    {
        int n = 0;
        // Hidden names are included, so a temporary file left behind by a move changes the count.
        for (const std::string& name : names(folder, true))
            if (name != "99.mp3") ++n;
        return n;
    }
    // Every track's file is whole in exactly one place, and that place is where the library
    // points.
    void expectEveryTrackInOnePlace(const fs::path& a, const fs::path& b)
    {
        for (Song* s = songList; s; s = s->next) {
            std::string where;
            ASSERT_EQ(specToPath(*songFileSpec(s), where), 0);
            std::string name = std::to_string(s->trackID) + ".mp3";
            // Zero copies would mean a lost file and two an unfinished move. The checks that
            // follow make sure that the single copy is the one the library names and that it has
            // its full size.
            int copies = fs::exists(a / name) + fs::exists(b / name);
            EXPECT_EQ(copies, 1) << name;
            EXPECT_TRUE(fs::exists(where)) << where;
            EXPECT_EQ(fs::file_size(where), size_t(s->fileSize)) << where;
        }
    }

    // Whether the fixture's /dev/shm folder lies on another file system than the home.
    bool otherFileSystem() { return !other.path.empty() && !sameFileSystem(other.path, oldFolder); }

    // Declared first, so it is built before SetUp loads any preferences and destroyed after the
    // other members.
    bvtest::TempHome home;
    std::string oldFolder;
    OtherVolumeDir other;
};

TEST_F(AudioFolderMove, ToAnotherFileSystemCancelledHalfWayThenCompletedAndAfterARestart)
{
    if (!otherFileSystem()) GTEST_SKIP() << "no second file system: /dev/shm is missing or on the same one as " << oldFolder;
    fs::path target = other.path / "Audio Files";
    fs::create_directories(target);

    // Cancelled half way through the files.
    int seen = 0;
    audioMoveEntryDone = [&](int done, int total) {
        seen = done;
        // If each of the 100 files is one entry, the cancel is asked for at 50. The bounds below,
        // 31 to 59, leave room for entries that finish before the request takes effect.
        if (done == total / 2) progAlertRequestCancel();  // as the Cancel button does
    };
    choose(target);
    maybeMoveAudioDir();
    EXPECT_GT(seen, 30) << "more than 20 entries: the progress alert ran and took the cancel";
    EXPECT_LT(seen, 60);
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(oldFolder).string());
    EXPECT_TRUE(names(target, true).empty()) << "every copy, finished or not, is gone";
    // Checked after the cancel: all 100 track files must be in the old folder, including those
    // already copied when the cancel came.
    EXPECT_EQ(trackFilesIn(oldFolder), 2 * kTracks);
    expectEveryTrackInOnePlace(oldFolder, target);
    for (Song* s = songList; s; s = s->next) EXPECT_TRUE(plays(s)) << s->trackID;
    EXPECT_FALSE(progAlertActive());

    // Completed.
    audioMoveEntryDone = nullptr;
    // chosenAudioPath still names the target, so this is the same move again, now without a
    // cancel. It also shows that the cancelled attempt left nothing that blocks a second one.
    maybeMoveAudioDir();
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(target).string());
    EXPECT_EQ(names(oldFolder, true), std::vector<std::string>{"99.mp3"}) << "only what belongs to no track stays";
    EXPECT_EQ(trackFilesIn(target), 2 * kTracks);
    // Song states are settled by the check that runs while this fiber yields, so they are read
    // only after it is idle.
    settleFileCheck();
    for (Song* s = songList; s; s = s->next) EXPECT_EQ(s->state, kSongReady) << s->trackID;
    expectEveryTrackInOnePlace(oldFolder, target);
    EXPECT_FALSE(fs::exists(home.path() / "Library/Preferences/Brevolta/brevolta.move")) << "the journal is gone";

    // After a restart: the preferences name the new folder and the tracks are found there.
    saveLibrary();
    // Imitates a new process: songs, location tables and the folder are dropped from memory, so
    // what is found afterwards must come from the saved library and preferences.
    clearLibrary();
    reloadLocationTables();
    audioFilesFolder = FileSpec{};
    loadPrefs();
    initFileSystem(std::string(BV_RESOURCES_DIR) + "/../bin");
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(target).string());
    EXPECT_FALSE(fs::exists(fs::path(oldFolder).parent_path() / "Audio Files" / "100001.mp3"));
    ASSERT_EQ(loadLibrary(0), 0);
    // Marks the check as pending and runs the library thread's function directly, so
    // missingSongCount is up to date when the next line reads it.
    songCheckIdle = 0;
    libraryThread();
    EXPECT_EQ(missingSongCount, 0);
    for (Song* s = songList; s; s = s->next) EXPECT_TRUE(plays(s)) << s->trackID;
}

TEST_F(AudioFolderMove, OnTheSameFileSystemTheFilesKeepTheirIdentity)
{
    fs::path target = home.path() / "Music" / "Brevolta Audio";
    fs::create_directories(target);
    // The inode number identifies the file itself, whatever its name. A move within a file system
    // keeps it, while a copy would get a new one.
    struct stat before;
    ASSERT_EQ(stat((fs::path(oldFolder) / "100007.mp3").c_str(), &before), 0);
    choose(target);
    maybeMoveAudioDir();
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(target).string());
    struct stat after;
    ASSERT_EQ(stat((target / "100007.mp3").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "moved, not copied";
    // A link count of 2 would mean that the file still has another name, such as the old one.
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(names(oldFolder), std::vector<std::string>{"99.mp3"});
    // The preferences were saved with the new folder at the moment of the switch.
    FileSpec saved;
    std::vector<uint8_t> prefs;
    // Reads the preferences back from disk, because audioFilesFolder in memory would look right
    // even if nothing had been saved.
    ASSERT_EQ(readWholeFile((home.path() / "Library/Preferences/Brevolta/brevolta.prefs").string(), prefs), 0);
    int32_t midi;
    ASSERT_EQ(parsePrefs(prefs.data(), prefs.size(), &midi, &saved), 0);
    EXPECT_TRUE(sameFolder(saved, audioFilesFolder));
}

TEST_F(AudioFolderMove, TheChecksBeforeAnythingMoves)
{
    fs::path target = home.path() / "New Place";
    fs::create_directories(target);
    std::ofstream(target / "readme.txt") << "mine";
    std::ofstream(target / ".DS_Store") << "";
    std::ofstream(target / "1234.ovw") << "";
    std::ofstream(target / "5.vmp") << "";
    fs::create_directories(target / "Pictures");
    // Of the five entries only two are foreign: names of the audio folder's own kind, such as
    // 1234.ovw and 5.vmp, and .DS_Store are accepted. "Pictures" comes first because capitals sort
    // before small letters.
    EXPECT_EQ(foreignAudioFolderFiles(target.string()), (std::vector<std::string>{"Pictures", "readme.txt"}));
    choose(target);
    maybeMoveAudioDir();
    UiAlertRequest a = uiAlertHistory().back();
    EXPECT_EQ(a.message, "Illegal Files: Couldn't change Audio Files location");
    EXPECT_EQ(a.detail, "Pictures\nreadme.txt");
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(oldFolder).string());
    EXPECT_EQ(trackFilesIn(oldFolder), 2 * kTracks);

    // Takes away the reason for the first refusal, so that the next one can only come from the
    // duplicates.
    fs::remove(target / "readme.txt");
    fs::remove(target / "Pictures");
    std::ofstream(target / "100003.mp3") << "another copy";
    std::ofstream(target / "99.mp3") << "";
    // Names alone decide: both files differ in content from those in the old folder, and 99.mp3
    // counts although no track uses it.
    EXPECT_EQ(duplicateAudioFolderFiles(oldFolder, target.string()), (std::vector<std::string>{"100003.mp3", "99.mp3"}));
    maybeMoveAudioDir();
    a = uiAlertHistory().back();
    EXPECT_EQ(a.message, "Duplicate Files: Couldn't change Audio Files location");
    EXPECT_EQ(a.detail, "100003.mp3\n99.mp3");
    // The refused move must leave the target as it was, duplicates included.
    EXPECT_EQ(names(target), (std::vector<std::string>{"100003.mp3", "1234.ovw", "5.vmp", "99.mp3"}));
}

TEST_F(AudioFolderMove, NotEnoughRoomOnTheOtherFileSystem)
{
    if (!otherFileSystem()) GTEST_SKIP() << "no second file system: /dev/shm is missing or on the same one as " << oldFolder;
    // A sparse file larger than the tmpfs holds.
    VolumeInfo v;
    ASSERT_EQ(volumeInfoForPath(other.path.string(), v), 0);
    // Growing the file this way sets its length without writing data. With 2 GiB free the file
    // becomes 3 GiB long, so the need exceeds the room whatever the machine has.
    fs::resize_file(fs::path(oldFolder) / "100001.mp3", v.freeBytes + (1ull << 30));
    choose(other.path);
    maybeMoveAudioDir();
    UiAlertRequest a = uiAlertHistory().back();
    EXPECT_EQ(a.message, "Insufficient disk space");
    // The amounts depend on the machine, so only their form is checked.
    EXPECT_TRUE(std::regex_match(a.detail, std::regex("The volume you have chosen for the Audio Files folder doesn't have "
                                                      "enough space for it: [0-9]+ MB required, [0-9]+ MB available\\.")))
        << a.detail;
    // The refusal has to come before any copying, so not even a hidden temporary file may be
    // there.
    EXPECT_TRUE(names(other.path, true).empty());
}

TEST_F(AudioFolderMove, AFailedFileCanBeGonePastOrUndoesEverything)
{
    if (!otherFileSystem()) GTEST_SKIP() << "no second file system: /dev/shm is missing or on the same one as " << oldFolder;
    fs::path target = other.path / "Audio";
    fs::create_directories(target);
    // Something in the way of the copy of one track's file.
    fs::create_directories(target / ".tempMove-100003.mp3");

    answerPrompts(1);  // Cancel: everything is undone
    choose(target);
    maybeMoveAudioDir();
    UiAlertRequest a = uiAlertHistory().back();
    EXPECT_EQ(a.message, "Error moving file");
    EXPECT_EQ(a.detail, "An error occurred while moving 100003.mp3 to the new folder (associated track is \"Track 3 / The Testers\").");
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(oldFolder).string());
    // Only visible names are compared. The hidden directory in the way is still there, and the
    // second attempt needs it to fail on the same track again.
    EXPECT_EQ(names(target), std::vector<std::string>{});
    EXPECT_EQ(trackFilesIn(oldFolder), 2 * kTracks);

    answerPrompts(2);  // Continue: the rest moves; that track keeps playing from the old folder
    maybeMoveAudioDir();
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(target).string());
    // Only the MP3 of track 100003 was blocked; its overview file moved with the rest, so one
    // track now has files in both folders.
    EXPECT_EQ(names(oldFolder), (std::vector<std::string>{"100003.mp3", "99.mp3"}));
    Song* s = findSongByID(100003);
    std::string where;
    ASSERT_EQ(specToPath(*songFileSpec(s), where), 0);
    // The library must follow each track by itself: this one resolves to the old folder although
    // audioFilesFolder already names the new one.
    EXPECT_EQ(where, fs::canonical(oldFolder).string() + "/100003.mp3");
    settleFileCheck();
    EXPECT_EQ(s->state, kSongReady);
    EXPECT_TRUE(plays(s));
    expectEveryTrackInOnePlace(oldFolder, target);
}

TEST_F(AudioFolderMove, AMoveCutShortIsSettledAtTheNextStart)
{
    fs::path target = home.path() / "Half";
    fs::create_directories(target);
    fs::path journal = home.path() / "Library/Preferences/Brevolta/brevolta.move";
    // Writes the journal as a move would have left it: a line for the old folder, one for the new,
    // then one per file, each with a tab after the keyword, such as "file", tab, "100001.mp3".
    auto writeJournal = [&](const std::vector<std::string>& files) {
        std::ofstream j(journal);
        j << "old\t" << fs::canonical(oldFolder).string() << "\nnew\t" << fs::canonical(target).string() << "\n";
        for (const std::string& f : files) j << "file\t" << f << "\n";
    };
    // Cut short before the switch: the placed names in the new folder go, the old folder stays.
    fs::create_hard_link(fs::path(oldFolder) / "100001.mp3", target / "100001.mp3");
    // A placed file can be a second name for the old one, as 100001.mp3 is, or a separate copy
    // with the same content, as here. Both must be recognised and removed.
    fs::copy_file(fs::path(oldFolder) / "100002.mp3", target / "100002.mp3");
    std::ofstream(target / "100004.mp3") << "not the same file";  // not what the journal placed
    // The last entry isn't a plain file name; the journal must still be settled and removed with
    // it in the list.
    writeJournal({"100001.mp3", "100002.mp3", "100004.mp3", "../escape"});
    finishInterruptedAudioMove();
    EXPECT_EQ(names(target), std::vector<std::string>{"100004.mp3"});
    EXPECT_EQ(trackFilesIn(oldFolder), 2 * kTracks);
    EXPECT_FALSE(fs::exists(journal));

    // Cut short after the switch: the old names go.
    fs::remove(target / "100004.mp3");
    for (const char* f : {"100001.mp3", "100001.ovw"}) fs::create_hard_link(fs::path(oldFolder) / f, target / f);
    writeJournal({"100001.mp3", "100001.ovw"});
    // The current folder decides which way the journal is settled. It was the old folder above, so
    // the move was undone; now it is the new one, so the move is finished.
    ASSERT_EQ(folderSpecFromPath(target.string(), audioFilesFolder), 0);
    finishInterruptedAudioMove();
    EXPECT_FALSE(fs::exists(fs::path(oldFolder) / "100001.mp3"));
    EXPECT_TRUE(fs::exists(target / "100001.mp3"));
    // This track isn't in the second journal, so its file in the old folder must not be touched.
    EXPECT_TRUE(fs::exists(fs::path(oldFolder) / "100002.mp3"));
}

TEST_F(AudioFolderMove, ThePreferencesWindow)
{
    // The check box shows the opposite of this variable: 1 here means the box starts at 0, and
    // ticking it turns MIDI on.
    midiDisabled = 1;
    doPrefs();
    UiWindow* w = uiWindowForID(900);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(uiGetControlValue(uiFindControl(w, kCtlCheckBox, 900)), 0);
    EXPECT_EQ(uiGetControlText(uiFindControl(w, kCtlStaticText, 900)), fs::canonical(oldFolder).string());
    // Delivers the click straight to the window. Control numbers are unique only within a kind:
    // 900 is a check box, a text and a button here, so the kind always goes with the number.
    auto press = [w](int id) {
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.window = w;
        e.control = uiFindControl(w, kCtlButton, id);
        uiDeliverWindowEvent(e);
    };

    // Places that are refused keep the path shown.
    fs::path crates = home.path() / "Library/Audio/Brevolta/Crates";
    std::string chosen = crates.string();
    // chosen is captured by reference, so assigning to it later changes what the folder chooser
    // returns without installing another responder.
    uiSetTestResponder([&chosen](const UiAlertRequest& r) {
        UiAlertAnswer a;
        a.button = 1;
        if (r.kind == UiAlertRequest::chooseFolder) a.path = chosen;
        return a;
    });
    press(902);
    EXPECT_EQ(uiAlertHistory().back().message, "Illegal location");
    EXPECT_EQ(uiAlertHistory().back().detail, "Sorry, that's not a very good place for the Audio Files folder. Please try again.");
    EXPECT_EQ(std::string(chosenAudioPath), fs::canonical(oldFolder).string());
    // These paths need not exist; the decision follows from the path text, and the second argument
    // says whether the volume is read-only.
    for (const char* bad : {"/x/Library/Preferences/y", "/h/Library/Audio/Brevolta", "/somewhere/Crates"})
        EXPECT_TRUE(audioFolderChoiceRefused(bad, false)) << bad;
    EXPECT_TRUE(audioFolderChoiceRefused("/media/cd", true));
    EXPECT_EQ(uiAlertHistory().back().message, "Illegal volume");
    EXPECT_EQ(uiAlertHistory().back().detail, "The volume you have chosen is read-only. Please try again.");
    EXPECT_FALSE(audioFolderChoiceRefused((home.path() / "Music").string(), false));

    // A good place, then Cancel: nothing applied.
    fs::path music = home.path() / "Music";
    fs::create_directories(music);
    chosen = music.string();
    press(902);
    EXPECT_EQ(uiGetControlText(uiFindControl(w, kCtlStaticText, 900)), fs::canonical(music).string());
    // Ticked and then cancelled, to show that neither the box nor the chosen folder takes effect
    // before OK.
    uiSetControlValue(uiFindControl(w, kCtlCheckBox, 900), 1);
    press(901);
    EXPECT_FALSE(uiIsWindowVisible(w));
    EXPECT_EQ(midiDisabled, 1);
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(oldFolder).string());

    // Again, then OK: MIDI on, the files moved, the preferences saved.
    doPrefs();
    press(902);
    uiSetControlValue(uiFindControl(w, kCtlCheckBox, 900), 1);
    // OK runs the whole move, so files, folder and MIDI setting can all be checked as soon as
    // press() returns.
    press(900);
    EXPECT_FALSE(uiIsWindowVisible(w));
    EXPECT_EQ(midiDisabled, 0);
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(music).string());
    EXPECT_EQ(trackFilesIn(music), 2 * kTracks);

    // "Use Default" shows the default folder; OK moves everything back there.
    doPrefs();
    // Only fills in the path; the files stay in the Music folder until OK is pressed.
    press(903);
    EXPECT_EQ(std::string(chosenAudioPath), folderPath(userFilesFolder) + "/Audio Files");
    press(900);
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(oldFolder).string());
    EXPECT_EQ(trackFilesIn(music), 0);
    std::vector<uint8_t> prefs;
    ASSERT_EQ(readWholeFile((home.path() / "Library/Preferences/Brevolta/brevolta.prefs").string(), prefs), 0);
    // Pins the exact length of the saved file, so a change to the preferences layout shows up
    // here.
    EXPECT_EQ(prefs.size(), 78u);
}

}  // namespace
