// Crate files: what the reader accepts and skips, opening and merging against the library,
// saving, untitled names, and the order of the recent crates.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/utils.h"
#include "library/crates.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "tests/support/alert_answers.h"
#include "tests/support/generated_library.h"
#include "tests/support/library_fixture.h"

namespace fs = std::filesystem;

namespace {

// Each test starts with ten tracks, IDs 100001 to 100010 in that order, and a new untitled crate.
// The picks live in the songs themselves, so a test picks tracks, calls a crate function and then
// compares picked(), the crate globals and the questions recorded in answers.
class Crates : public bvtest::LibraryHome {
protected:
    void SetUp() override
    {
        LibraryHome::SetUp();
        // A fatal failure in the base class returns only from its own SetUp(), so without this
        // check the set-up would go on without a usable home.
        if (HasFatalFailure()) return;
        crates = user / "Crates";
        fs::create_directories(crates);
        recentCrateRefs.clear();
        uiClearAlertHistory();
        answers.install();
        for (int32_t id = 100001; id <= 100010; ++id) {
            Song* s = newSong();
            s->trackID = id;
            s->title = copyString("t");
            s->artist = copyString("a");
            s->album = copyString("b");
        }
        // Comes last, after the tracks are made, so every test begins with an unchanged, untitled
        // crate.
        ASSERT_EQ(newCrate(), 0);
    }
    void TearDown() override
    {
        recentCrateRefs.clear();
        LibraryHome::TearDown();
    }
    std::vector<int32_t> picked() const { return bvtest::pickedTrackIDs(); }
    // The IDs must be among the ten made in SetUp(), as the result of the lookup is passed on
    // unchecked.
    void pick(std::initializer_list<int32_t> ids)
    {
        for (int32_t id : ids) setSongPicked(findSongByID(id), true);
    }
    // Binary mode keeps the bytes exactly as given, including carriage returns and malformed
    // UTF-8. No type code is set, so such a file can be known as a crate only by its text.
    FileSpec write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(crates / name, std::ios::binary) << bytes;
        FileSpec f;
        EXPECT_EQ(specFromPath((crates / name).string(), f), 0);
        return f;
    }
    // Only the stop alerts; save dialogs and other questions are recorded in answers.asked too but
    // are left out here.
    std::vector<UiAlertRequest> alerts() const { return answers.of(UiAlertRequest::stop); }

    fs::path crates;
    bvtest::AlertAnswers answers;
};

TEST(CrateReader, TakesNumbersAndCountsWhatItSkips)
{
    struct Case {
        const char* name;
        // Some literals are split so that an escape does not swallow the digits after it: "\xBF"
        // "42" and "\0" "01". The NUL case also passes its length of 9, since a string made from
        // the bare literal would end at the NUL.
        std::string bytes;
        std::vector<int32_t> ids;
        // Whole words are counted, not bytes or lines: "12a4", "abc", "--1" and "+" make 4, while
        // the three bad bytes in a row make 1. A number outside 32 bits counts as damaged as well,
        // but leading zeros do no harm.
        int damaged;
    } cases[] = {
        {"one per line", "100001\n100002\n", {100001, 100002}, 0},
        {"any white space, no final newline", " 7\t8\r\n\n9\v10\f11", {7, 8, 9, 10, 11}, 0},
        {"signs", "+5 -6", {5, -6}, 0},
        {"byte order mark", "\xEF\xBB\xBF" "42\n", {42}, 0},
        {"damaged words", "12a4\nabc\n13\n--1\n+\n", {13}, 4},
        {"out of range", "2147483647 2147483648 -2147483648 -2147483649 00000000001", {2147483647, -2147483648, 1}, 2},
        {"not UTF-8", "100001\n\xff\xfe\x80\n100003\n", {100001, 100003}, 1},
        {"NUL inside a line", std::string("100\0" "01\n5\n", 9), {5}, 1},
        {"empty", "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrateContents got = parseCrate(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(got.trackIDs, c.ids);
        EXPECT_EQ(got.damaged, c.damaged);
        EXPECT_FALSE(got.truncated);
    }
}

TEST(CrateReader, AHugeFileIsReadUpToItsLimit)
{
    std::string big;
    while (big.size() <= kMaxCrateFileBytes + 100) big += "1234567\n";
    CrateContents got = parseCrate(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    EXPECT_TRUE(got.truncated);
    EXPECT_EQ(got.damaged, 0);  // the number cut at the limit is neither taken nor counted
    // Each line takes 8 bytes, seven digits and the newline, so the limit divided by 8 is the
    // number of whole lines before the cut.
    EXPECT_EQ(got.trackIDs.size(), kMaxCrateFileBytes / 8);
}

TEST_F(Crates, SaveWritesPickedTracksInLibraryOrderAtomically)
{
    // Picked out of order on purpose: the file must follow the library's order, not the order of
    // picking.
    pick({100007, 100002, 100005});
    answers.dialogPath = (crates / "Friday").string();
    ASSERT_EQ(saveCrate(0), 0);  // untitled: the name is asked for even by Save
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].kind, UiAlertRequest::save);
    EXPECT_EQ(answers.asked[0].defaultName, "Untitled Crate");
    EXPECT_EQ(answers.asked[0].defaultFolder, crates.string());
    std::vector<uint8_t> data;
    ASSERT_EQ(readWholeFile((crates / "Friday").string(), data), 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), "100002\n100005\n100007\n");
    uint32_t type = 0, creator = 0;
    // Type codes are checked only where the file system can hold them; elsewhere the call fails
    // and the check is passed over.
    if (getTypeCreator((crates / "Friday").string(), type, creator) == 0) {
        EXPECT_EQ(type, makeOSType("crat"));
        EXPECT_EQ(creator, kCreatorBrevolta);
    }
    EXPECT_EQ(crateName(), "Friday");
    EXPECT_EQ(crateUntitled, 0);
    EXPECT_EQ(crateChanged, 0);
    ASSERT_EQ(recentCrateRefs.size(), 1u);

    // A titled crate saves without asking; no temporary file is left beside it.
    pick({100001});
    // The earlier save dialog is cleared from the record, so that an empty list proves this save
    // asked nothing.
    answers.asked.clear();
    ASSERT_EQ(saveCrate(0), 0);
    EXPECT_TRUE(answers.asked.empty());
    ASSERT_EQ(readWholeFile((crates / "Friday").string(), data), 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), "100001\n100002\n100005\n100007\n");
    // Searching backwards from position 0 can match only at the start, so this looks for names
    // that begin with a dot: ".Friday" would give 0, "Friday" gives npos.
    for (auto& e : fs::directory_iterator(crates)) EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos);
}

TEST_F(Crates, AFailedSaveSaysSoAndKeepsThePicksUnsaved)
{
    pick({100003});
    // A folder of the same name makes the write fail whatever the user's permissions are.
    fs::create_directories(crates / "Set");  // a folder where the file should go
    answers.dialogPath = (crates / "Set").string();
    EXPECT_EQ(saveCrate(1), -1);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].message, "The crate \"Set\" could not be saved.");
    // Name, flags and recent list may change only once the file is written, so after a failure the
    // crate is still untitled and still counts as changed.
    EXPECT_EQ(crateChanged, 1);
    EXPECT_EQ(crateUntitled, 1);
    EXPECT_EQ(crateName(), "Untitled Crate");
    EXPECT_TRUE(recentCrateRefs.empty());
}

TEST_F(Crates, OpenReplacesPicksAndMergeAddsToThem)
{
    FileSpec a = write("A", "100001\n100002\n");
    FileSpec b = write("B", "100002\n100009\n");
    pick({100005});
    answers.promptAnswer = 3;  // don't save the changed untitled crate
    // The first argument chooses between replacing the picks (0) and adding to them (1).
    ASSERT_EQ(openCrate(0, &a), 0);
    EXPECT_EQ(picked(), (std::vector<int32_t>{100001, 100002}));
    EXPECT_EQ(crateName(), "A");
    EXPECT_EQ(crateChanged, 0);
    ASSERT_EQ(openCrate(1, &b), 0);
    // 100002 is in both crates and stays picked once; 100009 is what the merge adds. 100005 went
    // when A was opened.
    EXPECT_EQ(picked(), (std::vector<int32_t>{100001, 100002, 100009}));
    EXPECT_EQ(crateName(), "A");  // merging keeps the current crate
    EXPECT_EQ(crateChanged, 1);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(Crates, AnOpenThatIsCancelledAtTheQuestionChangesNothing)
{
    FileSpec a = write("A", "100001\n");
    pick({100004});
    answers.promptAnswer = 2;  // Cancel
    // The answer has to come before anything is loaded, or the old pick of 100004 would already be
    // lost.
    EXPECT_EQ(openCrate(0, &a), -1);
    EXPECT_EQ(picked(), (std::vector<int32_t>{100004}));
    EXPECT_EQ(crateUntitled, 1);
}

TEST_F(Crates, DamagedCratesOpenWhatTheyCanAndSaySoOnce)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int32_t> picked;
        // Two kinds of loss are worded differently: 999999 and 555 are proper numbers without a
        // track in the library, while "x" and "10000%" are not numbers at all. The last case
        // covers the singular form.
        std::string detail;
    } cases[] = {
        {"gone tracks", "100001\n999999\n100003\n555\n", {100001, 100003},
         "2 tracks of the crate are no longer in the library. The other tracks were picked."},
        {"damaged lines", "100001\nx\n100004\n10000%\n", {100001, 100004},
         "2 entries were not track numbers and were skipped. The other tracks were picked."},
        {"not UTF-8", "100002\n\xc3\x28\n", {100002}, "1 entry was not a track number and was skipped. The other tracks were picked."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared in each round, because exactly one alert is expected per crate.
        answers.asked.clear();
        FileSpec f = write(c.name, c.bytes);
        ASSERT_EQ(loadCrateAux(f, 0), 0);
        EXPECT_EQ(picked(), c.picked);
        ASSERT_EQ(alerts().size(), 1u);
        EXPECT_EQ(alerts()[0].message, std::string("Not everything in the crate \"") + c.name + "\" could be picked.");
        EXPECT_EQ(alerts()[0].detail, c.detail);
    }
}

TEST_F(Crates, AHugeCrateOpensItsFirstPartAndSaysTheRestWasNotRead)
{
    std::string big = "100006\n";
    while (big.size() <= kMaxCrateFileBytes) big += "100007 ";
    big += "100008\n";
    FileSpec f = write("Huge", big);
    ASSERT_EQ(loadCrateAux(f, 0), 0);
    // 100007 stands in the file over two million times and is still picked only once.
    EXPECT_EQ(picked(), (std::vector<int32_t>{100006, 100007}));  // 100008 lies past the limit
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_NE(alerts()[0].detail.find("only its first 16 MB were read"), std::string::npos);
}

TEST_F(Crates, AFileWithNoTrackNumbersIsNotACrateAndThePicksStay)
{
    FileSpec f = write("Photo", "\x89PNG\r\n\x1a\n binary data");
    pick({100010});
    crateChanged = 0;
    // The file holds words but not one number, so it is refused before the picks are touched.
    EXPECT_EQ(loadCrateAux(f, 0), -1);
    EXPECT_EQ(picked(), (std::vector<int32_t>{100010}));
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].message, "\"Photo\" is not a crate.");
    // An empty file is an empty crate.
    FileSpec empty = write("Empty", "");
    // An empty file has no damaged words either, which sets it apart from the photo: it opens, and
    // opening it clears the picks.
    EXPECT_EQ(loadCrateAux(empty, 0), 0);
    EXPECT_TRUE(picked().empty());
}

TEST_F(Crates, NewCratesTakeTheFirstFreeUntitledName)
{
    // The free name is found by looking at the files in the crates folder, so two empty files are
    // enough to push the new crate on to number 2.
    write("Untitled Crate", "");
    write("Untitled Crate 1", "");
    pick({100001});
    ASSERT_EQ(newCrate(), 0);
    EXPECT_EQ(crateName(), "Untitled Crate 2");
    EXPECT_EQ(crateUntitled, 1);
    EXPECT_EQ(crateChanged, 0);
    EXPECT_TRUE(picked().empty());
}

TEST_F(Crates, RecentCratesAreMostRecentFirstWithoutDuplicatesAndAtMostFive)
{
    std::vector<FileSpec> f;
    for (int i = 0; i < 6; ++i) f.push_back(write("C" + std::to_string(i), "100001\n"));
    // The references are resolved back to files before their names are compared, so one that no
    // longer leads to its crate fails as well.
    auto names = [] {
        std::vector<std::string> out;
        for (const CrateRef& r : recentCrateRefs) {
            FileSpec s;
            EXPECT_TRUE(crateSpecFromRef(r, s));
            out.push_back(specName(s));
        }
        return out;
    };
    // Opened from C0 to C4, so the list reads in the reverse order.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(loadCrateAux(f[size_t(i)], 0), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"C4", "C3", "C2", "C1", "C0"}));
    ASSERT_EQ(loadCrateAux(f[4], 0), 0);  // already first: unchanged
    EXPECT_EQ(names(), (std::vector<std::string>{"C4", "C3", "C2", "C1", "C0"}));
    ASSERT_EQ(loadCrateAux(f[1], 0), 0);  // moves to the front
    EXPECT_EQ(names(), (std::vector<std::string>{"C1", "C4", "C3", "C2", "C0"}));
    ASSERT_EQ(loadCrateAux(f[5], 0), 0);  // a sixth drops the oldest
    EXPECT_EQ(names(), (std::vector<std::string>{"C5", "C1", "C4", "C3", "C2"}));
    // An untitled crate has no file yet and is not remembered.
    ASSERT_EQ(newCrate(), 0);
    rememberRecentCrate(crateSpec);
    EXPECT_EQ(recentCrateRefs.size(), 5u);
}

TEST_F(Crates, ASignalQuitKeepsUnsavedPicksWithoutAskingAndLeavesTheCrateFile)
{
    FileSpec a = write("Set", "100001\n");
    ASSERT_EQ(loadCrateAux(a, 0), 0);
    pick({100002});
    answers.asked.clear();
    // With 0 nothing is asked, and the result 0 lets the quit go ahead. The changed picks go to a
    // file of their own, "Set (unsaved)", so the crate itself keeps what was last saved.
    EXPECT_EQ(crateMayQuit(0), 0);
    EXPECT_TRUE(answers.asked.empty());
    std::vector<uint8_t> data;
    ASSERT_EQ(readWholeFile((crates / "Set").string(), data), 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), "100001\n");
    ASSERT_EQ(readWholeFile((crates / "Set (unsaved)").string(), data), 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), "100001\n100002\n");
    FileSpec first;
    // The rescued copy must head the recent crates, where it is easily found again.
    ASSERT_TRUE(crateSpecFromRef(recentCrateRefs.front(), first));
    EXPECT_EQ(specName(first), "Set (unsaved)");
    // A second one takes the next free name; an unchanged crate writes nothing.
    EXPECT_EQ(crateMayQuit(0), 0);
    EXPECT_TRUE(fs::exists(crates / "Set (unsaved) 1"));
    crateChanged = 0;
    EXPECT_EQ(crateMayQuit(0), 0);
    EXPECT_FALSE(fs::exists(crates / "Set (unsaved) 2"));
}

TEST_F(Crates, CrateFilesAreKnownByTypeOrByTheirText)
{
    pick({100001});
    answers.dialogPath = (crates / "Saved").string();
    ASSERT_EQ(saveCrate(1), 0);
    // This file went through saveCrate(), which sets the type code, unlike the ones made with
    // write() below.
    EXPECT_TRUE(isCrateFile((crates / "Saved").string()));
    write("Plain", "100001\n100002\n");  // no type codes: known by its text
    EXPECT_TRUE(isCrateFile((crates / "Plain").string()));
    write("Notes.txt", "Friday night\n");
    EXPECT_FALSE(isCrateFile((crates / "Notes.txt").string()));
    // A file of another program is not offered, even when its text looks like a crate.
    if (setTypeCreator((crates / "Plain").string(), makeOSType("TEXT"), makeOSType("ttxt")) == 0) {
        EXPECT_FALSE(isCrateFile((crates / "Plain").string()));
    }
}

}  // namespace
