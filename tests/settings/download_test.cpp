// The sample-song download ('dlsm') against a real HTTP server on 127.0.0.1: the redirect, the
// archive, unpacking and loading, a cancel half way, and every failure with its alert.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/folders.h"
#include "app/startup.h"
#include "engine/deck.h"
#include "engine/records.h"
#include "library/songs.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "settings/http.h"
#include "settings/prefs.h"
#include "settings/samplesongs.h"
#include "settings/servers.h"
#include "settings/welcome.h"
#include "tests/support/http_test_server.h"
#include "tests/support/tar_fixture.h"
#include "tests/support/temp_bundle.h"
#include "views/overview.h"

namespace fs = std::filesystem;
using bvtest::HttpTestReply;
using bvtest::HttpTestServer;

namespace {

// The table test compares alert texts in full, so a change of wording in the program has to be
// repeated here. These three serve several cases; texts used once stand in the table itself.
const char* const kCant = "Can't download sample MP3's";
const char* const kNoConnection =
    "Sorry, you don't appear to have an internet connection right now. Either that or the server is temporarily down.";
const char* const kServerDown = "Sorry! The server seems to be down right now. Please try again later.";

// Returns a fresh vector on each call, so a test can drop a name from its copy without changing
// the set others see.
std::vector<std::string> setNames() { return std::vector<std::string>(kSampleSetNames, kSampleSetNames + kSampleSetFileCount); }

// The archive of the build's own sample set.
const std::string& sampleArchive()
{
    // Built on the first call and kept for the whole run, as each SetUp asks for it. The sample
    // set must already lie in the build folder by then.
    static std::string bytes = bvtest::tarBytes(bvtest::filesAsMembers(std::string(BV_BUILD_DIR) + "/Sample Songs", setNames()));
    return bytes;
}

// The members are public because the lambdas of the failure table reach them through a plain
// Download&, which protected access would not allow from a test's derived class. SetUp and
// TearDown must also bear being run repeatedly on one object, since that table runs them between
// its cases.
class Download : public ::testing::Test {
public:
    void SetUp() override
    {
        reloadLocationTables();
        loadPrefs();
        initFileSystem(bundle.binFolder().string());
        initEngine();
        installOverviewHooks();
        clearLibrary();
        loadLibrary(0);
        uiClearAlertHistory();
        answer(1);
        // Has to be copied before the two assignments below, or TearDown would put the short test
        // values back as if they were the normal ones.
        saved = httpTimeouts;
        httpTimeouts.connectMs = 2000;
        // Bounds how long the stalled-body case waits, yet lies far above the 10 ms between slices
        // in the cancel test, so a slow download is not mistaken for a dead one.
        httpTimeouts.readMs = 600;
        setServer(server.hostPort());
        // The route's key includes the query, so only a request with exactly this version string
        // gets the redirect. The target is on the same server, which therefore records both steps
        // of the download.
        server.route(std::string(kSampleDownloadPath) + "?1.2.3", HttpTestServer::redirect("http://" + server.hostPort() + "/files/sampSongs.tar"));
        server.route("/files/sampSongs.tar", HttpTestServer::file(sampleArchive()));
    }
    void TearDown() override
    {
        // Decks are emptied before the library is cleared, so that no deck record still points at
        // a song while the list is taken down.
        for (int d = 0; d < kDeckCount; ++d) setDeckSong(d, nullptr);
        clearLibrary();
        libraryHooks = LibraryHooks{};
        uiSetTestResponder(nullptr);
        httpTimeouts = saved;
        reloadLocationTables();
    }
    // Prompts are answered with `button`.
    void answer(int button)
    {
        // The button is captured by value because the responder stays installed long after this
        // call returns. Only prompts get it; other alerts are answered with 1.
        uiSetTestResponder([button](const UiAlertRequest& r) {
            UiAlertAnswer a;
            a.button = r.kind == UiAlertRequest::prompt ? button : 1;
            return a;
        });
    }
    void setServer(const std::string& hostPort)
    {
        // Replaces the whole file, and the temporary stream closes at the end of the statement, so
        // the text is on disk before anything reads it. An empty hostPort leaves the key without a
        // value, which is how the "no server set" case is made. The preferences folder must exist
        // already, as a stream makes no folders.
        std::ofstream(home.path() / "Library/Preferences/Brevolta/brevolta.settings") << "# the vendor's server\nServerHost = " << hostPort << "\n";
    }
    fs::path folder() const { return bundle.sampleSongsFolder(); }
    // Looks for both names: the finished archive and the partial file that holds the bytes while
    // they arrive.
    bool archiveLeft() const { return fs::exists(folder() / kSampleArchiveName) || fs::exists(folder() / ".sampSongs.tar.part"); }
    UiAlertRequest lastAlert() const
    {
        // With no alert recorded this gives an empty request, so a comparison fails with readable
        // output instead of calling back() on an empty list.
        auto h = uiAlertHistory();
        return h.empty() ? UiAlertRequest{} : h.back();
    }
    bool samplesLoaded() const { return findSongByID(1) && findSongByID(2) && findSongByID(3) && findSongByID(4); }

    bvtest::TempHome home;
    bvtest::TempBundle bundle{BV_RESOURCES_DIR, ""};
    HttpTestServer server;
    HttpTimeouts saved;
};

TEST_F(Download, FetchesTheArchiveUnpacksItAndLoadsTheSamples)
{
    downloadSampleSongs();
    EXPECT_TRUE(uiAlertHistory().empty()) << lastAlert().message << " / " << lastAlert().detail;
    EXPECT_TRUE(sampleSetComplete(folder().string()));
    EXPECT_FALSE(archiveLeft()) << "the archive goes once the samples are in the library";
    EXPECT_TRUE(samplesLoaded());
    ASSERT_NE(deckRecords[0].song.load(), nullptr);
    ASSERT_NE(deckRecords[1].song.load(), nullptr);
    EXPECT_EQ(deckRecords[0].song.load()->trackID, 2);
    EXPECT_EQ(deckRecords[1].song.load()->trackID, 3);
    // Exactly the two requests, byte for byte.
    std::vector<std::string> requests = server.requests();
    // An assertion rather than an expectation, because the next lines index both elements.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /cgi-bin/brevolta/dlSamps?1.2.3 HTTP/1.0\r\nHost: " + server.hostPort() + "\r\n\r\n");
    EXPECT_EQ(requests[1], "GET /files/sampSongs.tar HTTP/1.0\r\nHost: " + server.hostPort() + "\r\n\r\n");
}

TEST_F(Download, EveryFailureEndsInItsAlert)
{
    struct Case {
        const char* name;
        std::function<void(Download&)> arrange;
        const char* message;
        const char* detail;
        // Tells failures found before the test server is contacted from later ones. "No
        // connection" is false since port 1 is not this server; an unreachable archive server is
        // true, since the redirect was fetched first.
        bool requestsMade;
    };
    // Makes an arrange step that puts another reply on one path, over the route SetUp has just
    // installed. The reply is captured by value, so each case owns its copy.
    auto reply = [](const char* path, HttpTestReply r) { return [path, r](Download& t) { t.server.route(path, r); }; };
    std::string tarPath = "/files/sampSongs.tar";
    HttpTestReply shortBody = HttpTestServer::file(sampleArchive());
    // The reply is built whole and trimmed afterwards, so the transfer ends 5000 bytes early.
    shortBody.bytes.resize(shortBody.bytes.size() - 5000);
    HttpTestReply stall = shortBody;
    // The same missing bytes, but the connection stays open: the client sees no end of stream and
    // has to give up through its read timeout.
    stall.holdOpen = true;
    // From the sample folder, "../../evil" names a file two levels up, which is the path the last
    // check of the loop looks at.
    HttpTestReply hostile = HttpTestServer::file(bvtest::tarBytes({{bvtest::TarMember::file, "../../evil", "x", ""}}));
    std::vector<std::string> ten = setNames();
    // Leaves a well-formed archive with one file missing, so download and unpacking both succeed
    // and only the check for a complete set can object.
    ten.pop_back();
    HttpTestReply incomplete =
        HttpTestServer::file(bvtest::tarBytes(bvtest::filesAsMembers(std::string(BV_BUILD_DIR) + "/Sample Songs", ten)));
    HttpTestReply noLength = HttpTestServer::file(sampleArchive(), false);
    std::vector<Case> cases = {
        {"a sample track in the library",
         [](Download&) {
             Song* s = newSong();
             s->trackID = 3;
         },
         kCant, "Some sample songs are still in the library. If you want to download them again, delete the existing sample songs.",
         false},
        {"a deck playing",
         [](Download&) {
             // A playing deck is refused outright, whereas a cued one leads to the question
             // whether to eject. The track ID lies outside the samples' 1 to 4, so the "still in
             // the library" refusal cannot come first.
             Song* s = newSong();
             s->trackID = 100001;
             s->state = kSongPlaying;
             setDeckSong(2, s);
         },
         kCant, "All decks must be empty during download.", false},
        {"the folder cannot be made", [](Download& t) { std::ofstream(t.folder()) << "a file"; }, kCant,
         "An unexpected error occurred while trying to create the sample song files.", false},
        {"no server set", [](Download& t) { t.setServer(""); }, kCant,
         "No download server is set. Its host name goes after \"ServerHost =\" in the file \"brevolta.settings\" in the "
         "preferences folder (~/Library/Preferences/Brevolta).",
         false},
        {"no connection", [](Download& t) { t.setServer("127.0.0.1:1"); }, kCant, kNoConnection, false},
        {"no Location", reply("/cgi-bin/brevolta/dlSamps?1.2.3", HttpTestServer::file("<html>hello</html>")), kCant, kServerDown, true},
        {"a target without \"/\"", reply("/cgi-bin/brevolta/dlSamps?1.2.3", HttpTestServer::redirect("http://127.0.0.1")), kCant,
         kServerDown, true},
        {"the archive's server unreachable",
         reply("/cgi-bin/brevolta/dlSamps?1.2.3", HttpTestServer::redirect("http://127.0.0.1:1/sampSongs.tar")), kCant, kNoConnection,
         true},
        {"no Content-Length", reply("/files/sampSongs.tar", noLength), kCant, kServerDown, true},
        {"a short body", reply("/files/sampSongs.tar", shortBody), kCant, kServerDown, true},
        {"a stalled body", reply("/files/sampSongs.tar", stall), kCant, kServerDown, true},
        {"a hostile archive", reply("/files/sampSongs.tar", hostile), "Couldn't unpack downloaded archive",
         "An error occurred while trying to unpack the archive that was just downloaded. Perhaps 'tar' is not available on "
         "this machine.",
         true},
        {"an incomplete set", reply("/files/sampSongs.tar", incomplete), "Download failed",
         "An error occurred while trying to unpack the archive that was just downloaded: not all files were extracted. Contact "
         "Tavelique for help.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp before the body, so each round starts by undoing the
        // previous one; the framework's own TearDown then matches the last SetUp.
        TearDown();
        // Clears what the last case left at this path, which may be unpacked files or the plain
        // file that stood in the folder's way.
        fs::remove_all(folder());
        fs::remove(folder());
        SetUp();
        // The server outlives the rounds and its request list keeps growing, so only the
        // difference in size tells about this case.
        size_t before = server.requests().size();
        c.arrange(*this);
        downloadSampleSongs();
        UiAlertRequest a = lastAlert();
        EXPECT_EQ(a.message, c.message);
        EXPECT_EQ(a.detail, c.detail);
        EXPECT_FALSE(archiveLeft()) << "no archive remains";
        EXPECT_FALSE(findSongByID(1));
        EXPECT_EQ(server.requests().size() > before, c.requestsMade);
        EXPECT_FALSE(fs::exists(bundle.sampleSongsFolder().parent_path().parent_path() / "evil"));
    }
}

TEST_F(Download, LoadedDecksAreEjectedOnlyWhenTheUserSaysSo)
{
    Song* s = newSong();
    s->trackID = 100001;
    s->state = kSongCued;
    cueSongOnDeck(s, 1);
    answer(1);  // Cancel
    downloadSampleSongs();
    EXPECT_EQ(lastAlert().message, "Decks must be empty for download");
    EXPECT_EQ(lastAlert().detail, "All decks must be empty during download. Eject all decks now?");
    EXPECT_EQ(deckRecords[1].song.load(), s);
    // The question comes before any network traffic, so declining it leaves the server untouched.
    EXPECT_TRUE(server.requests().empty());

    answer(2);  // Eject
    downloadSampleSongs();
    EXPECT_EQ(s->state, kSongReady);
    EXPECT_TRUE(samplesLoaded());
    EXPECT_EQ(deckRecords[0].song.load()->trackID, 2);
}

TEST_F(Download, AnArchiveAlreadyThereIsUnpackedWithoutDownloading)
{
    fs::create_directories(folder());
    std::ofstream(folder() / kSampleArchiveName, std::ios::binary) << sampleArchive();
    downloadSampleSongs();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(samplesLoaded());
    EXPECT_FALSE(archiveLeft());
}

TEST_F(Download, CancelHalfWayLeavesNoArchive)
{
    HttpTestReply slow = HttpTestServer::file(sampleArchive());
    // 200 slices at 10 ms each make about 2000 ms, long enough to catch the bar between 50 and
    // 100.
    slow.bytesPerSlice = slow.bytes.size() / 200;  // about two seconds in all
    slow.sliceMs = 10;
    server.route("/files/sampSongs.tar", slow);
    int cancelledAt = -1;
    bool sawPartial = false;
    // downloadSampleSongs returns only when it is finished, so the cancel has to come from a
    // second fiber, which runs whenever the download yields.
    fiberCreate([&] {
        // The deadline turns a download that never gets half way into a failed check on
        // cancelledAt instead of an endless wait.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(progAlertActive() && progAlertBarValue() >= 50) && std::chrono::steady_clock::now() < until) fiberYield();
        // Looked up before the cancel is requested, because the partial file is expected to be
        // gone afterwards.
        sawPartial = fs::exists(folder() / ".sampSongs.tar.part");
        cancelledAt = progAlertBarValue();
        progAlertRequestCancel();  // as the Cancel button does
    });
    downloadSampleSongs();
    while (fiberCount() > 1) fiberYield();
    // The loop above lets the watcher fiber end first; it writes to this function's locals by
    // reference, so they must not be read or go out of scope earlier.
    EXPECT_GE(cancelledAt, 50);
    EXPECT_LT(cancelledAt, 100);
    EXPECT_TRUE(sawPartial) << "the bytes were on their way to disk";
    EXPECT_FALSE(archiveLeft());
    EXPECT_FALSE(progAlertActive());
    EXPECT_TRUE(uiAlertHistory().empty()) << "a cancel needs no alert";
    EXPECT_FALSE(samplesLoaded());
}

TEST_F(Download, FirstStartWithoutTheSetShowsTheWelcomeWindowAndWithItLoadsSilently)
{
    freshStart = 1;
    maybeDoWelcomeWindow();
    EXPECT_TRUE(fs::is_directory(folder())) << "the folder is made";
    ASSERT_NE(welcomeWindow(), nullptr);
    EXPECT_TRUE(uiIsWindowVisible(welcomeWindow()));
    // Hidden by hand so that the later visibility checks show what the next calls do, not what
    // this one left.
    uiHideWindow(welcomeWindow());

    // Not a first start: nothing.
    fs::remove_all(folder());
    freshStart = 0;
    maybeDoWelcomeWindow();
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(uiIsWindowVisible(welcomeWindow()));

    // A first start beside the whole set: into the library, no window.
    fs::copy(std::string(BV_BUILD_DIR) + "/Sample Songs", folder());
    freshStart = 1;
    maybeDoWelcomeWindow();
    EXPECT_FALSE(uiIsWindowVisible(welcomeWindow()));
    EXPECT_TRUE(samplesLoaded());
    EXPECT_TRUE(server.requests().empty());
    // Their overviews were copied into the audio-files folder, and they are Ready.
    for (int id = 1; id <= 4; ++id) {
        EXPECT_TRUE(fs::exists(pathInFolder(audioFilesFolder, std::to_string(id) + ".ovw")));
        // Tracks 2 and 3 are cued because they were put on the first two decks; 1 and 4 stay
        // ready.
        EXPECT_EQ(findSongByID(id)->state, id == 2 || id == 3 ? kSongCued : kSongReady) << id;
    }
    EXPECT_EQ(deckRecords[0].song.load(), findSongByID(2));
    EXPECT_EQ(deckRecords[1].song.load(), findSongByID(3));
    // With sample tracks in the library, the next first start leaves everything be.
    maybeDoWelcomeWindow();
    // freshStart is still 1 here, so loading the set a second time would show as more than four
    // songs.
    int count = 0;
    for (Song* s = songList; s; s = s->next) ++count;
    EXPECT_EQ(count, 4);
    // A global that outlives the fixture, so it is put back for the tests that follow.
    freshStart = 0;
}

}  // namespace
