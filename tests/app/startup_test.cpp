// The start-up sequence's own steps, run in a child process with a private HOME: the start-up
// line, the folders, the empty library on a first start, the audio-files location from the
// preferences, and the alerts and fatal reports when a folder cannot be made.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/folders.h"
#include "app/startup.h"
#include "library/songs.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "support/temp_bundle.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

struct ChildResult {
    int code = -1;
    std::string err;
};

ChildResult runChild(const std::function<int()>& body)
{
    char tmpl[] = "/tmp/bvstart-XXXXXX";
    int fd = mkstemp(tmpl);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        alarm(120);  // never hang the suite
        reloadLocationTables();
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(tmpl);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    close(fd);
    unlink(tmpl);
    return r;
}

const std::string kBinDir = std::string(BV_RESOURCES_DIR) + "/../bin";

ChildResult startBrevolta(const std::string& exeFolder = kBinDir)
{
    return runChild([exeFolder] {
        std::string exe = exeFolder + "/brevolta";
        char* argv[] = {exe.data(), nullptr};
        // Quit once the main event loop runs, as the Quit command does (the quit path saves and
        // ends the loop); asked again until it takes.
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (uiEventLoopRunning()) postCommand(fourCC("quit"));
            }
        }).detach();
        return runBrevolta(1, argv, exeFolder);
    });
}

void writePrefs(const fs::path& home, int32_t version, int32_t midi, const FileSpec* audio)
{
    fs::create_directories(home / "Library/Preferences/Brevolta");
    ByteWriter w;
    w.be32(version);
    w.be32(midi);
    if (audio) w.fileSpec(*audio);
    std::ofstream(home / "Library/Preferences/Brevolta/brevolta.prefs", std::ios::binary)
        .write(reinterpret_cast<const char*>(w.data().data()), std::streamsize(w.size()));
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        reloadLocationTables();
        // Builds without the Qt tools (BV_UI off) do not generate the interface resources,
        // without which the program cannot start.
        if (!fs::exists(std::string(BV_RESOURCES_DIR) + "/brevolta-DF.rsrc"))
            GTEST_SKIP() << "no brevolta-DF.rsrc in " << BV_RESOURCES_DIR << " (built with BV_UI on only)";
    }
    void TearDown() override { reloadLocationTables(); }
    bvtest::TempHome home;
};

TEST_F(Startup, FirstStartCreatesTheFoldersAndAnEmptyLibrary)
{
    // No sample set beside this bundle: the library stays empty (the Welcome window offers
    // the download).
    bvtest::TempBundle bundle(BV_RESOURCES_DIR, "");
    std::string bin = bundle.binFolder().string();
    ChildResult r = startBrevolta(bin);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("Brevolta 1.2.3 -- startup from " + bin + "/brevolta\n", 0), 0u) << r.err;
    EXPECT_TRUE(fs::is_directory(bundle.sampleSongsFolder())) << "the sample folder is made for the download";
    const fs::path& h = home.path();
    EXPECT_TRUE(fs::is_directory(h / "Library/Preferences/Brevolta"));
    EXPECT_TRUE(fs::is_directory(h / "Library/Audio/Brevolta/Crates"));
    EXPECT_TRUE(fs::is_directory(h / "Library/Audio/Brevolta/Audio Files"));
    std::vector<uint8_t> lib;
    ASSERT_EQ(readWholeFile((h / "Library/Audio/Brevolta/brevolta.songs").string(), lib), 0);
    EXPECT_EQ(lib, (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 0}));

    // A second start finds everything in place and changes nothing.
    ChildResult again = startBrevolta(bin);
    EXPECT_EQ(again.code, 0) << again.err;
    ASSERT_EQ(readWholeFile((h / "Library/Audio/Brevolta/brevolta.songs").string(), lib), 0);
    EXPECT_EQ(lib.size(), 8u);
}

TEST_F(Startup, AFirstStartBesideTheSampleSetAddsItOnce)
{
    ChildResult r = startBrevolta();  // the build's bundle, with "Sample Songs" beside it
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path user = home.path() / "Library/Audio/Brevolta";
    auto trackIDs = [&] {
        std::vector<uint8_t> lib;
        EXPECT_EQ(readWholeFile((user / "brevolta.songs").string(), lib), 0);
        std::vector<Song*> songs;
        parseLibrary(lib.data(), lib.size(), songs);
        std::vector<int32_t> ids;
        for (Song* s : songs) {
            ids.push_back(s->trackID);
            freeSongData(s);
            std::free(s);
        }
        return ids;
    };
    EXPECT_EQ(trackIDs(), (std::vector<int32_t>{1, 2, 3, 4}));
    for (int id = 1; id <= 4; ++id) EXPECT_TRUE(fs::exists(user / "Audio Files" / (std::to_string(id) + ".ovw"))) << id;
    // The next start is no first start: the samples are not added again.
    ChildResult again = startBrevolta();
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(trackIDs(), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(Startup, AnAudioFilesFolderFromThePreferencesIsUsedWhereverItLies)
{
    fs::path elsewhere = home.path() / "Music" / "My Tracks";
    fs::create_directories(elsewhere);
    FileSpec spec;
    ASSERT_EQ(folderSpecFromPath(elsewhere.string(), spec), 0);
    writePrefs(home.path(), 2, 0, &spec);
    ChildResult r = startBrevolta();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(home.path() / "Library/Audio/Brevolta/Audio Files"));
}

TEST_F(Startup, ADeletedAudioFilesFolderFallsBackToTheDefault)
{
    fs::path gone = home.path() / "Gone";
    fs::create_directories(gone);
    FileSpec spec;
    ASSERT_EQ(folderSpecFromPath(gone.string(), spec), 0);
    fs::remove(gone);
    writePrefs(home.path(), 2, 1, &spec);
    ChildResult r = startBrevolta();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(home.path() / "Library/Audio/Brevolta/Audio Files"));
}

TEST_F(Startup, FoldersThatCannotBeMadeAreAlertedThenFatal)
{
    struct Case {
        const char* blocker;  // a plain file where a folder must go
        const char* alert;
        const char* report;
    } cases[] = {
        {"Library/Preferences", "Couldn't create preferences directory.", "zor: -1 pref 86\n"},
        {"Library/Audio", "Couldn't create user files directory.", "zor: -1 main 109\n"},
        {"Library/Audio/Brevolta/Crates", "Couldn't create Crates directory.", "zor: -1 main 117\n"},
        {"Library/Audio/Brevolta/Audio Files", "Couldn't create Audio Files directory.", "zor: -1 main 127\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(home.path() / "Library");
        fs::path blocker = home.path() / c.blocker;
        fs::create_directories(blocker.parent_path());
        std::ofstream(blocker) << "not a folder";
        ChildResult r = startBrevolta();
        EXPECT_NE(r.code, 0) << c.blocker;
        EXPECT_NE(r.err.find(c.alert), std::string::npos) << r.err;
        ASSERT_GE(r.err.size(), std::strlen(c.report));
        EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(c.report)), c.report) << r.err;
        EXPECT_LT(r.err.find(c.alert), r.err.find("zor:")) << "the alert comes first";
    }
}

TEST_F(Startup, AMissingResourcesFolderIsFatalWithoutAlert)
{
    bvtest::TempDir exe;  // no "../Resources" beside this folder
    fs::create_directories(exe.path() / "bin");
    ChildResult r = startBrevolta((exe.path() / "bin").string());
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("zor: -2 main 134\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Couldn't"), std::string::npos);
}

TEST_F(Startup, InitFileSystemLeavesTheWorkingDirectoryInResources)
{
    ChildResult r = runChild([] {
        std::string prefs = prefsFolderPath();
        fs::create_directories(prefs);
        initFileSystem(kBinDir);
        char buf[4096];
        std::string cwd = getcwd(buf, sizeof buf) ? buf : "";
        return cwd == fs::canonical(BV_RESOURCES_DIR).string() && folderPath(resourcesFolder) == cwd ? 0 : 3;
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
