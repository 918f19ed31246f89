// The headless interface backend's event loop (brevolta-tool and the core tests run on it).

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ui/ui.h"

namespace {

TEST(HeadlessEventLoop, CommandsPostedBeforeTheLoopRunInOrderAndAQuitAmongThemEndsIt)
{
    std::vector<uint32_t> seen;
    uiSetCommandHandler([&](const UiEvent& e) {
        seen.push_back(e.command);
        if (e.command == fourCC("quit")) uiQuitEventLoop();
        return 0;
    });
    postCommand(fourCC("save"));
    postCommand(fourCC("quit"));
    EXPECT_EQ(uiRunEventLoop(), 0);  // returns instead of waiting for ever
    EXPECT_EQ(seen, (std::vector<uint32_t>{fourCC("save"), fourCC("quit")}));

    // A command posted from another thread while the loop runs wakes it.
    seen.clear();
    std::thread poster([] { postCommand(fourCC("quit")); });
    EXPECT_EQ(uiRunEventLoop(), 0);
    poster.join();
    EXPECT_EQ(seen, (std::vector<uint32_t>{fourCC("quit")}));
    uiSetCommandHandler(nullptr);
}

}  // namespace
