// An audio CD in the Import pane through the Qt backend: a generated CUE/BIN image queued as a
// CD, named through a local CDDB server, one track analysed, then the image removed (the CD
// becomes "Album 1" with that track) -- with a picture at each step.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/commands.h"
#include "app/ui.h"
#include "engine/source.h"
#include "import/audiocd.h"
#include "import/importpane.h"
#include "import/importqueue.h"
#include "platform/cdaudio.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/servers.h"
#include "support/audio_fixtures.h"
#include "support/cd_image.h"
#include "support/cddb_server.h"
#include "ui_fixture.h"

namespace fs = std::filesystem;
using namespace bvtest;

namespace {

// Takes exactly four characters plus the terminating null, so a shorter column code is padded with
// a space, as in "bpm ", or it does not compile.
constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

class ImportCDTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so the decoder is set up once per process however many tests build this fixture.
        static bool decoder = false;
        if (!decoder) initMP3Code();
        decoder = true;
        fs::create_directories(prefsFolderPath());
        // The server's address is known only at run time, so the setting is written here, ahead of
        // the interface start.
        std::ofstream(prefsFolderPath() + "/" + kSettingsFileName) << "ServerHost = " << server.hostPort() << "\n";
        clearCDInfo(&cdInfo);
        startInterfaceWithState();
        startCDLayer({}, false);
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1240, 720});
        selectPane(kPaneImport);
        uiSelectWindow(mainWindow);
        uiProcessEvents(0);
        list = getCtlFromID(kCtlDataBrowser, 190);
    }
    void TearDown() override
    {
        // The worker stops first, so that it can't resume while the CD layer and the pane's items
        // are torn down.
        if (worker != kNoFiber) fiberStop(worker);
        stopCDLayer();
        resetImportPaneDefaults();
    }
    // Takes turns with the worker on one thread: each pass handles UI events, then yields to the
    // fiber. The fiber is made on the first call and kept for later ones. After 120 seconds the
    // loop gives up, and the last check of done() reports a failure instead of a hang.
    void runWorkerUntil(const std::function<bool()>& done)
    {
        if (worker == kNoFiber) worker = fiberCreate(importWorkerThread);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            uiProcessEvents(0);
            fiberYield();
        }
        EXPECT_TRUE(done());
    }
    void grab(const char* name)
    {
        uiProcessEvents(0);
        EXPECT_EQ(uiGrabWindow(mainWindow, screenshotPath(name)), 0);
    }

    TempHome home;
    CddbTestServer server;
    UiControl* list = nullptr;
    FiberID worker = kNoFiber;
};

}  // namespace

TEST_F(ImportCDTest, aCDImageIsQueuedNamedAndWhatWasReadOutlivesIt)
{
    // The second argument spaces the clicks in frames: at 44100 frames a second, 22050 apart gives
    // 60 * 44100 / 22050 = 120 BPM, the tempo checked below.
    CDImage image = writeCDImage(home.path(), "Friday Mix",
                                 {clickFrames(20.0, 22050), clickFrames(15.0, 20000), clickFrames(25.0, 24000)});
    std::string volume;
    ASSERT_EQ(addCDImage(image.cue.string(), &volume), 0);
    CDTOC toc;
    ASSERT_EQ(computeDiscIDAt(volume, &toc), 0);
    char id[16];
    std::snprintf(id, sizeof id, "%08x", toc.discID);
    // Registered under the image's own computed ID before the worker first runs, so the answer is
    // ready when the lookup comes.
    server.answer(id, CddbTestServer::entry(id, "The Image Band / Songs From A Disc",
                                            {"Morning Groove", "Second Wind", "Last Call"}));

    ImportItem* cd = addImportSource(volume, true);
    ASSERT_NE(cd, nullptr);
    ASSERT_EQ(cd->srcKind, kImportAudioCD);
    uiListSetContainerOpen(list, UiItem(cd), true);
    runWorkerUntil([&] {
        // Fetched anew each turn, as the tracks may appear while the worker runs; the size test
        // guards t[2].
        std::vector<ImportItem*> t = importChildren(cd);
        return cd->prepared && t.size() == 3 && t[2]->hasTags;
    });
    std::vector<ImportItem*> tracks = importChildren(cd);
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(importCellText(tracks[0], C("name")), "Morning Groove");
    EXPECT_EQ(importCellText(cd, C("name")), "The Image Band / Songs From A Disc");
    EXPECT_EQ(importCellText(tracks[1], C("time")), "0:15");
    grab("import-cd-named");

    // One track analysed: read from the image into a temporary WAV file.
    tracks[0]->queuedAction = kImportActionAnalyze;
    setImportItemState(tracks[0], kImportQueued, 1);
    runWorkerUntil([&] { return tracks[0]->peaksFound && tracks[0]->impState == kImportReady; });
    EXPECT_EQ(importCellText(tracks[0], C("bpm ")), "120.00");
    grab("import-cd-analysed");

    // The image goes: the pane's idle check finds the CD offline.
    fs::remove(image.bin);
    checkCDItemsOnline();
    uiProcessEvents(0);
    EXPECT_EQ(importCellText(cd, C("file")), "Album 1");
    // Asked again because the two unanalysed tracks are gone, which leaves the earlier vector out
    // of date.
    ASSERT_EQ(importChildren(cd).size(), 1u);
    grab("import-cd-removed");
}
