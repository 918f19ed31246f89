#pragma once
// Builds Brevolta's interface offscreen in a private home, as start-up steps 2, 3, 6 and 9 do.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/folders.h"
#include "app/splash.h"
#include "app/state.h"
#include "app/ui.h"
#include "platform/ui/ui.h"
#include "settings/prefs.h"
#include "tests/support/temp_home.h"

namespace bvtest {

inline std::string screenshotPath(const std::string& name) { return std::string(BV_BUILD_DIR) + "/screenshots/" + name + ".png"; }

inline std::string executableFolderForTests()
{
    return (std::filesystem::path(BV_RESOURCES_DIR).parent_path() / "bin").string();
}

// Answers every alert with its default button, so that nothing waits for a user.
inline void answerAlertsWithDefaults()
{
    uiSetTestResponder([](const UiAlertRequest& r) {
        UiAlertAnswer a;
        a.button = r.kind == UiAlertRequest::prompt ? r.defaultButton : 1;
        return a;
    });
}

inline void startInterface()
{
    static int argc = 1;
    static char name[] = "brevolta";
    static char* argv[] = {name, nullptr};
    loadPrefs();
    std::filesystem::create_directories(executableFolderForTests());
    initFileSystem(executableFolderForTests());
    uiInitApplication(argc, argv);
    answerAlertsWithDefaults();
    initUI();
}

// The interface as start-up leaves it for the event loop: splash gone, state file loaded.
inline void startInterfaceWithState()
{
    startInterface();
    disposeSplashWindow();
    loadState();
}

}  // namespace bvtest
