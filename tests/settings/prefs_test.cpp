// The preferences file: both layouts, the defaults, a damaged file, and what savePrefs writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/folders.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "settings/prefs.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Runs each test against a home folder of its own. The preferences live in globals and the
// location tables outlast a test, so both are reset in SetUp; otherwise one test's values would
// pass for values loaded by the next.
class Prefs : public ::testing::Test {
protected:
    void SetUp() override
    {
        reloadLocationTables();
        char buf[4096];
        // If the current folder cannot be read, the root stands in, so that TearDown still has a
        // folder to return to.
        oldCwd = getcwd(buf, sizeof buf) ? buf : "/";
        midiDisabled = 0;
        audioFilesFolder = FileSpec{};
    }
    void TearDown() override
    {
        // The working directory belongs to the process. It is restored here while home still
        // exists, since the fixture's members are destroyed after TearDown.
        ASSERT_EQ(chdir(oldCwd.c_str()), 0);
        reloadLocationTables();
    }
    fs::path prefsFile() const { return home.path() / "Library/Preferences/Brevolta/brevolta.prefs"; }
    void writePrefs(const std::vector<uint8_t>& b)
    {
        // An output stream does not create missing folders, so the parent must exist before the
        // file is opened.
        fs::create_directories(prefsFile().parent_path());
        std::ofstream(prefsFile(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    bvtest::TempHome home;
    std::string oldCwd;
};

TEST_F(Prefs, NoFileLeavesTheDefaultsAndCreatesThePreferencesFolder)
{
    midiDisabled = 0;
    audioFilesFolder.parID = 99;  // cleared
    loadPrefs();
    EXPECT_TRUE(fs::is_directory(prefsFile().parent_path()));
    EXPECT_EQ(folderPath(prefsFolder), fs::canonical(prefsFile().parent_path()).string());
    EXPECT_EQ(midiDisabled, 0);
    EXPECT_TRUE(specIsUnset(audioFilesFolder));
    EXPECT_FALSE(fs::exists(prefsFile())) << "written only by savePrefs";
}

TEST_F(Prefs, SaveWritesVersionTwoAndLoadReadsItBack)
{
    loadPrefs();
    fs::create_directories(home.path() / "Audio Here");
    ASSERT_EQ(folderSpecFromPath((home.path() / "Audio Here").string(), audioFilesFolder), 0);
    FileSpec chosen = audioFilesFolder;
    midiDisabled = 1;
    savePrefs();
    std::vector<uint8_t> b;
    ASSERT_EQ(readWholeFile(prefsFile().string(), b), 0);
    // 78 bytes are 4 for the version, 4 for midiDisabled and 70 for the location.
    ASSERT_EQ(b.size(), 78u);
    // Both numbers are stored high byte first: version 2, then midiDisabled 1.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8), (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 1}));
    auto spec = chosen.toBytes();
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.end()), std::vector<uint8_t>(spec.begin(), spec.end()));

    midiDisabled = 0;
    audioFilesFolder = FileSpec{};
    // Clearing the globals and the tables imitates a new start, so what is checked next can only
    // have come from the file.
    reloadLocationTables();
    loadPrefs();
    EXPECT_EQ(midiDisabled, 1);
    EXPECT_TRUE(audioFilesFolder == chosen);
    EXPECT_EQ(folderPath(audioFilesFolder), fs::canonical(home.path() / "Audio Here").string());
}

TEST_F(Prefs, AVersionOneFileHasNoAudioFolder)
{
    writePrefs({0, 0, 0, 1, 0, 0, 0, 1});
    loadPrefs();
    EXPECT_EQ(midiDisabled, 1);
    EXPECT_TRUE(specIsUnset(audioFilesFolder));
    std::vector<uint8_t> b;
    ASSERT_EQ(readWholeFile(prefsFile().string(), b), 0);
    EXPECT_EQ(b.size(), 8u) << "a whole version 1 file is left as it is";
}

TEST_F(Prefs, ADamagedFileKeepsWhatIsWholeAndStartsNormally)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t midi;
    } cases[] = {
        {{0, 0, 0, 2, 0, 0, 0, 1, 0xff, 0x9c, 0, 0}, 1},  // ends inside the location
        {{0, 0, 0, 2, 0, 0}, 0},                           // ends inside midiDisabled
        {{}, 0},                                           // empty
    };
    for (const auto& c : cases) {
        // Emptying the home folder removes the damaged copy kept for the previous case, which
        // would otherwise make the count below 2.
        for (auto& e : fs::directory_iterator(home.path())) fs::remove_all(e.path());
        writePrefs(c.bytes);
        // Starting from 0 shows where the value came from: the first case must read 1 from its
        // whole second field, while the other two must leave the default.
        midiDisabled = 0;
        loadPrefs();
        EXPECT_EQ(midiDisabled, c.midi);
        EXPECT_TRUE(specIsUnset(audioFilesFolder));
        int kept = 0;
        for (auto& e : fs::directory_iterator(prefsFile().parent_path()))
            kept += e.path().filename().string().rfind("brevolta.prefs.damaged-", 0) == 0;
        EXPECT_EQ(kept, 1);
        std::vector<uint8_t> b;
        ASSERT_EQ(readWholeFile(prefsFile().string(), b), 0);
        EXPECT_EQ(b.size(), 78u) << "a whole file replaces it";
    }
}

TEST(PrefsParse, Layouts)
{
    // The -1 is neither stored value, so the 0 expected below proves that the parser wrote it.
    int32_t midi = -1;
    FileSpec f;
    const uint8_t v1[] = {0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(parsePrefs(v1, sizeof v1, &midi, &f), 0);
    EXPECT_EQ(midi, 0);
    std::vector<uint8_t> v3 = {0, 0, 0, 3, 0, 0, 0, 1};
    v3.resize(78, 0);
    // The location starts at offset 8, and its byte 5 is the lowest byte of parID, so 42 there
    // with zeros around it reads as 42.
    v3[8 + 5] = 42;  // parID 42
    EXPECT_EQ(parsePrefs(v3.data(), v3.size(), &midi, &f), 0) << "later versions are read like version 2";
    EXPECT_EQ(f.parID, 42);
    // 20 bytes hold both numbers but end inside the location, which is an error even though
    // midiDisabled could be read.
    EXPECT_EQ(parsePrefs(v3.data(), 20, &midi, &f), -1);
}

}  // namespace
