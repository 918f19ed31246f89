// The whole program in-process, offscreen: start-up to the event loop, then quit by command or
// by SIGTERM; the state file is written and restored.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/startup.h"
#include "app/state.h"
#include "app/ui.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"
#include "tests/support/temp_bundle.h"
#include "ui_fixture.h"

namespace {

std::filesystem::path statePath(const bvtest::TempHome& h) { return h.path() / "Library/Preferences/Brevolta/brevolta.state"; }

int runProgram(const std::string& executableFolder = bvtest::executableFolderForTests())
{
    static char name[] = "brevolta";
    static char* argv[] = {name, nullptr};
    bvtest::answerAlertsWithDefaults();
    return runBrevolta(1, argv, executableFolder);
}

struct SavedMainWindow {
    int32_t version = 0, pane = 0;
    float tempo = 0;
};

SavedMainWindow readSaved(const std::filesystem::path& p)
{
    std::vector<uint8_t> data;
    EXPECT_EQ(readWholeFile(p.string(), data), 0);
    ByteReader r(data);
    SavedMainWindow s;
    r.be32(s.version);
    std::vector<uint8_t> skip(8 * 136);
    r.bytes(skip.data(), skip.size());
    int32_t n, helpTags;
    r.be32(n);  // no MIDI names in these files
    r.be32(helpTags);
    r.be32(s.pane);
    r.f32(s.tempo);
    return s;
}

TEST(Startup, QuitCommandWritesTheStateFile)
{
    bvtest::TempHome home;
    // A bundle without the sample set beside it, whose tracks would bring the Channels pane
    // to the front.
    bvtest::TempBundle bundle(BV_RESOURCES_DIR, "");
    // Queued before the loop runs: delivered once it does.
    postCommand(fourCC("quit"));
    EXPECT_EQ(runProgram(bundle.binFolder().string()), 0);
    ASSERT_TRUE(std::filesystem::exists(statePath(home)));
    SavedMainWindow s = readSaved(statePath(home));
    EXPECT_EQ(s.version, 20);
    EXPECT_EQ(s.pane, 1);
    EXPECT_FLOAT_EQ(s.tempo, 130.0f);
}

TEST(Startup, SigtermQuitsLikeTheQuitCommandAndRestores)
{
    bvtest::TempHome home;
    // A saved session: the Mixer pane in front at 126.5 BPM.
    postCommand(fourCC("mxpn"));
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(runProgram(), 0);
    killer.join();
    SavedMainWindow s = readSaved(statePath(home));
    EXPECT_EQ(s.version, 20);
    EXPECT_EQ(s.pane, 3);
}

TEST(Startup, NextStartRestoresPaneAndTempo)
{
    bvtest::TempHome home;
    {
        // Written as a quit would: pane 4 in front, master tempo 126.5.
        std::filesystem::create_directories(statePath(home).parent_path());
        ByteWriter w;
        w.be32(20);
        for (int i = 0; i < 8 * 136; ++i) w.u8(0);
        w.be32(0);       // MIDI names
        w.be32(1);       // help tags
        w.be32(4);       // pane
        w.f32(126.5f);   // tempo
        w.be32(0);       // preview tip
        w.be32(0);       // Songs columns
        w.be32(0);       // noDeleteWarning
        w.be32(0);       // recent crates
        w.be32(1);       // syncControlsShown
        for (int i = 0; i < 5; ++i) w.be16(i == 1 || i == 3 || i == 4 ? 1 : 0);
        w.be32(0); w.u8(1); w.u8(1); w.u8(1);  // Channels
        w.be32(0); w.be32(192); w.be32(0);     // Import: columns, kbps, mode
        for (int h : {2, 2, 3, 2, 3}) w.be32(h);
        w.be32(0); w.be32(0); w.be32(1); w.be32(0);  // next ID, warning, CD lookup, no items
        w.be32(0);                                   // mixer off
        for (int s = 0; s < 2; ++s) for (int i = 0; i < 62; ++i) w.u8(0);  // (zeroed strips are fine)
        for (int i = 0; i < 48 + 8; ++i) w.u8(0);
        w.be32(90); w.be32(1); w.be32(0); w.be32(0);  // record window
        ASSERT_EQ(replaceFileAtomically(statePath(home).string(), w.data()), 0);
    }
    postCommand(fourCC("quit"));
    EXPECT_EQ(runProgram(), 0);
    SavedMainWindow s = readSaved(statePath(home));
    EXPECT_EQ(s.pane, 4);
    EXPECT_FLOAT_EQ(s.tempo, 126.5f);
}

TEST(Startup, SigtermDuringAStartUpAlertStillQuits)
{
    // Start-up shows an alert (no audio device, say) and nobody is there to answer it when the
    // session ends: the alert goes, the rest of start-up shows none, and the loop quits.
    bvtest::TempHome home;
    bvtest::startInterface();
    uiSetTestResponder(nullptr);
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        kill(getpid(), SIGTERM);
    });
    doAlert("One or more chosen audio channels couldn't be initialized.", nullptr);
    killer.join();
    auto t0 = std::chrono::steady_clock::now();
    doAlert("A second alert before the loop runs.", nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(std::filesystem::exists(statePath(home)));
    EXPECT_EQ(uiRunEventLoop(), 0);  // the quit was waiting for it
    EXPECT_TRUE(std::filesystem::exists(statePath(home)));
}

}  // namespace
