// File locations: paths <-> 70-byte records through the persisted tables, escapes for long
// and UTF-8 names, missing folders, atomic replacement, type and creator codes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// The tests turn paths into fixed-size records and back, dropping the in-memory tables in between
// to stand for a restart, so that only the records and the table file in the temporary home carry
// the information. Others alter that file from a second process or by hand to see what survives.
// The rest check file replacement, type codes, damaged copies and the home folder. The table state
// is global to the process, so the fixture reloads it around each test.
void touch(const fs::path& p, const std::string& text = "x")
{
    std::ofstream(p) << text;
}

std::string slurp(const fs::path& p)
{
    // A file that cannot be opened gives an empty string, so callers see a mismatch rather than an
    // error.
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Files : public ::testing::Test {
protected:
    // The temporary home is a member and exists before this runs, so the reload forgets entries
    // from an earlier test's home and reads from the new one.
    void SetUp() override { reloadLocationTables(); }
    void TearDown() override { reloadLocationTables(); }
    bvtest::TempHome home;
};

TEST_F(Files, LocationsResolveAgainAfterARestart)
{
    fs::path dir = home.path() / "music" / "set one";
    fs::create_directories(dir);
    const std::string names[] = {
        "plain.mp3",
        "Ünïcödé — track ♫.mp3",                                         // UTF-8
        std::string(200, 'L') + ".mp3",                                  // longer than 63 bytes
        std::string(63, 's'),                                            // exactly fits
        "with\nnewline and %percent",                                    // table-text escapes
    };
    // Only the raw bytes are kept. After the reload nothing from the original record objects can
    // help the lookup.
    std::vector<std::array<uint8_t, 70>> stored;
    for (const auto& n : names) {
        touch(dir / n);
        FileSpec spec;
        ASSERT_EQ(specFromPath((dir / n).string(), spec), 0) << n;
        EXPECT_NE(spec.vRefNum, 0);
        EXPECT_NE(spec.parID, 0);
        stored.push_back(spec.toBytes());
    }
    FileSpec folder;
    ASSERT_EQ(folderSpecFromPath(dir.string(), folder), 0);
    EXPECT_FALSE(folder.hasName());

    reloadLocationTables();  // as after a restart: only the files on disk remain

    for (size_t i = 0; i < std::size(names); ++i) {
        FileSpec spec = FileSpec::fromBytes(stored[i].data());
        std::string path;
        ASSERT_EQ(specToPath(spec, path), 0) << names[i];
        // The expected folder is the canonical one because the tables hold resolved paths, which
        // differ from dir if the temporary folder is reached through a symbolic link.
        EXPECT_EQ(path, (fs::canonical(dir) / names[i]).string());
        EXPECT_EQ(specName(spec), names[i]);
        EXPECT_TRUE(specExists(spec));
        EXPECT_EQ(spec.parID, folder.parID) << "files of one folder share its ID";
    }
    // Short ASCII names are stored as they are; the others are escapes.
    EXPECT_EQ(FileSpec::fromBytes(stored[0].data()).nameField(), "plain.mp3");
    EXPECT_EQ(FileSpec::fromBytes(stored[3].data()).nameField(), std::string(63, 's'));
    // An escape starts with a zero byte, which no real file name can contain, so it cannot be
    // confused with a stored name. Names 1, 2 and 4 need one: UTF-8, 204 bytes long, and with a
    // newline.
    for (size_t i : {1, 2, 4}) EXPECT_EQ(FileSpec::fromBytes(stored[i].data()).name[1], 0) << i;

    // Recording the same folder and names again reuses their entries.
    FileSpec again;
    ASSERT_EQ(specFromPath((dir / names[1]).string(), again), 0);
    // All 70 bytes must match, so neither a new folder ID nor a new name entry may be made for
    // something already recorded, even after a reload.
    EXPECT_EQ(again.toBytes(), stored[1]);
}

TEST_F(Files, AMissingFolderDoesNotResolveAndIDsAreNeverReused)
{
    fs::path dir = home.path() / "gone";
    fs::create_directories(dir);
    FileSpec folder, file;
    ASSERT_EQ(folderSpecFromPath(dir.string(), folder), 0);
    ASSERT_EQ(specInFolder(folder, "1.mp3", file), 0);
    std::string path;
    // Resolving needs the folder only. A record can thus name a file that is yet to be created,
    // and specExists is the call that looks for the file itself.
    EXPECT_EQ(specToPath(file, path), 0);
    EXPECT_FALSE(specExists(file)) << "the file itself is not there";

    fs::remove_all(dir);
    EXPECT_EQ(specToPath(file, path), -1);
    EXPECT_EQ(specToPath(folder, path), -1);
    EXPECT_FALSE(specExists(folder));

    fs::create_directories(home.path() / "other");
    FileSpec other;
    ASSERT_EQ(folderSpecFromPath((home.path() / "other").string(), other), 0);
    // If the new folder took over the old ID, records stored for the removed folder would quietly
    // lead into this one.
    EXPECT_NE(other.parID, folder.parID);

    FileSpec unset, unknown;
    // A record that was never filled in gives -2, distinct from the -1 for one that is set but
    // leads nowhere.
    EXPECT_EQ(specToPath(unset, path), -2);
    // A real volume with a folder ID that was not handed out, so the folder lookup is what has to
    // fail.
    unknown.vRefNum = folder.vRefNum;
    unknown.parID = 987654;
    EXPECT_EQ(specToPath(unknown, path), -1);
    EXPECT_EQ(specInFolder(unset, "x", file), -1);
    EXPECT_EQ(specInFolder(folder, "a/b", file), -1);
}

TEST_F(Files, AnUnknownNameEscapeDoesNotResolve)
{
    fs::create_directories(home.path() / "d");
    FileSpec folder;
    ASSERT_EQ(folderSpecFromPath((home.path() / "d").string(), folder), 0);
    FileSpec f = folder;
    // The length is given explicitly because a plain C string would end at the leading zero byte
    // and leave the name empty.
    f.setNameField(std::string("\0#4242", 6));
    std::string path;
    EXPECT_EQ(specToPath(f, path), -1);
    // The name comes back empty, so the raw escape text is not shown as if it were a file name.
    EXPECT_EQ(specName(f), "");
}

TEST_F(Files, TablesWrittenByAnotherProcessAreMergedNotOverwritten)
{
    fs::create_directories(home.path() / "parent");
    fs::create_directories(home.path() / "child");
    FileSpec parentFolder;
    ASSERT_EQ(folderSpecFromPath((home.path() / "parent").string(), parentFolder), 0);

    pid_t pid = fork();
    if (pid == 0) {
        reloadLocationTables();
        FileSpec c;
        // Ends the child at once with _exit, which skips exit handlers and does not flush output
        // buffers copied from the parent. The exit code is the only result passed back.
        _exit(folderSpecFromPath((home.path() / "child").string(), c) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // This process still holds its old tables in memory; adding a name must keep the child's folder.
    FileSpec longName;
    // Eighty bytes exceed the 63 that fit in a record, so this name needs a table entry and makes
    // the parent write the file.
    ASSERT_EQ(specInFolder(parentFolder, std::string(80, 'n'), longName), 0);
    reloadLocationTables();
    std::string text = slurp(prefsFolderPath() + "/brevolta.locations");
    EXPECT_NE(text.find("/child"), std::string::npos) << text;
    EXPECT_NE(text.find("/parent"), std::string::npos) << text;
    EXPECT_EQ(specName(longName), std::string(80, 'n'));
}

TEST_F(Files, ADamagedTableFileIsToleratedLineByLine)
{
    fs::create_directories(prefsFolderPath());
    fs::create_directories(home.path() / "ok");
    FileSpec ok;
    ASSERT_EQ(folderSpecFromPath((home.path() / "ok").string(), ok), 0);
    {
        // Appending keeps the valid entries in front of the bad lines, and the block closes the
        // file so that everything is on disk before the reload.
        std::ofstream out(prefsFolderPath() + "/brevolta.locations", std::ios::app);
        out << "d notanumber -100 x\nv 0 /nowhere\nd 99999999999 -100 y\nn\ngarbage line\n";
    }
    reloadLocationTables();
    std::string path;
    EXPECT_EQ(specToPath(ok, path), 0);
    EXPECT_EQ(path, fs::canonical(home.path() / "ok").string());

    // Opening without append empties the file first, so the good entries are lost as well. The old
    // record no longer resolves, but recording the folder anew must still work.
    std::ofstream(prefsFolderPath() + "/brevolta.locations") << "not a table at all";
    reloadLocationTables();
    EXPECT_EQ(specToPath(ok, path), -1);
    FileSpec fresh;
    EXPECT_EQ(folderSpecFromPath((home.path() / "ok").string(), fresh), 0);
}

TEST_F(Files, ReplaceFileAtomicallyKeepsModeAndLeavesNoTemporaries)
{
    fs::path p = home.path() / "data.bin";
    ASSERT_EQ(replaceFileAtomically(p.string(), "first", 5), 0);
    EXPECT_EQ(slurp(p), "first");
    // An unusual mode, so that keeping it can be told apart from a new file getting default
    // permissions.
    chmod(p.c_str(), 0640);
    ASSERT_EQ(replaceFileAtomically(p.string(), "second!", 7), 0);
    EXPECT_EQ(slurp(p), "second!");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int entries = 0;
    // Each entry other than Library adds 1, as Library is where the preferences live and is not a
    // leftover.
    for (auto& e : fs::directory_iterator(home.path())) entries += e.path().filename() != "Library";
    EXPECT_EQ(entries, 1) << "no temporary file left behind";

    // Failures are returned as errno values, not as -1, so a caller can tell a missing folder from
    // other causes.
    EXPECT_EQ(replaceFileAtomically((home.path() / "no-such-dir" / "f").string(), "x", 1), ENOENT);
    std::vector<uint8_t> back;
    EXPECT_EQ(readWholeFile((home.path() / "missing").string(), back), ENOENT);
    ASSERT_EQ(readWholeFile(p.string(), back), 0);
    EXPECT_EQ(std::string(back.begin(), back.end()), "second!");
}

TEST_F(Files, TypeAndCreatorCodesWhereTheFileSystemHoldsThem)
{
    fs::path p = home.path() / "typed";
    // Must succeed even where the codes cannot be stored: this is asserted before the test finds
    // out whether the file system supports them.
    ASSERT_EQ(replaceFileAtomically(p.string(), "x", 1, makeOSType("crat"), kCreatorBrevolta), 0);
    uint32_t type = 0, creator = 0;
    if (getTypeCreator(p.string(), type, creator) != 0) {
        // No user extended attributes here: setting fails too, and nothing else breaks.
        EXPECT_EQ(setTypeCreator(p.string(), kTypeUnknown, kCreatorBrevolta), -1);
        GTEST_SKIP() << "no user extended attributes on " << home.path();
    }
    EXPECT_EQ(type, makeOSType("crat"));
    EXPECT_EQ(creator, makeOSType("VIDO"));
    ASSERT_EQ(setTypeCreator(p.string(), kTypeUnknown, kCreatorBrevolta), 0);
    ASSERT_EQ(getTypeCreator(p.string(), type, creator), 0);
    EXPECT_EQ(type, makeOSType("????"));
}

TEST_F(Files, KeepDamagedFileRenamesBeside)
{
    fs::path p = home.path() / "lib";
    touch(p, "bad");
    std::string kept = keepDamagedFile(p.string());
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(slurp(kept), "bad");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(kept.rfind(p.string() + ".damaged-", 0), 0u);
    touch(p, "bad again");
    // The second call follows at once for the same path, so the suffix has to differ even when
    // hardly any time has passed.
    std::string second = keepDamagedFile(p.string());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, kept);
    EXPECT_EQ(slurp(kept), "bad") << "an earlier copy is never replaced";
}

TEST_F(Files, HomeComesFromTheEnvironment)
{
    // The temporary home is seen through the environment, which is what keeps all these tests away
    // from the user's real preferences.
    EXPECT_EQ(homeDir(), home.path().string());
    EXPECT_EQ(prefsFolderPath(), home.path().string() + "/Library/Preferences/Brevolta");
    VolumeInfo v;
    ASSERT_EQ(volumeInfoForPath(home.path().string(), v), 0);
    EXPECT_FALSE(v.readOnly);
    EXPECT_GT(v.freeBytes, 0u);
}

}  // namespace
