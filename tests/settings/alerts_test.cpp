// Alerts and prompts answered by the test responder (headless backend).

#include <gtest/gtest.h>

#include "platform/ui/ui.h"
#include "settings/alerts.h"

namespace {

// Lives as long as one scope: the history is emptied at the start, so a test counts only its own
// alerts, and the responder is removed at the end, so the next test doesn't inherit the button.
struct Responder {
    explicit Responder(int button)
    {
        uiClearAlertHistory();
        uiSetTestResponder([button](const UiAlertRequest&) {
            UiAlertAnswer a;
            a.button = button;
            return a;
        });
    }
    ~Responder() { uiSetTestResponder(nullptr); }
};

TEST(Alerts, PromptReturnsThePressedButton)
{
    // The result is the number of the pressed button only if that button has a title. Pressing 3
    // with a null third title gives 0, as does pressing 0.
    struct Case {
        int pressed;
        const char* b2;
        const char* b3;
        int expected;
    } cases[] = {
        {2, "Continue", "Continue & don't warn", 2},
        {1, "Continue", "Continue & don't warn", 1},
        {3, "Continue", "Continue & don't warn", 3},
        {3, "Continue", nullptr, 0},  // no third button: anything else is 0
        {2, nullptr, nullptr, 0},
        {0, "Continue", nullptr, 0},
    };
    for (const Case& c : cases) {
        // Made anew for each case, which clears the history; that is why exactly one entry is
        // expected each time round.
        Responder r(c.pressed);
        EXPECT_EQ(doPrompt("Careful", nullptr, "Cancel", c.b2, c.b3, 1), c.expected) << c.pressed;
        auto h = uiAlertHistory();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].kind, UiAlertRequest::prompt);
        EXPECT_EQ(h[0].buttons[0], "Cancel");
        EXPECT_EQ(h[0].defaultButton, 1);
    }
}

TEST(Alerts, PromptWithoutResponderTakesTheDefault)
{
    uiSetTestResponder(nullptr);
    // With nobody to answer, the default button 2, "Cancel", is returned as if pressed.
    EXPECT_EQ(doPrompt("Missing album information", "text", "Ignore", "Cancel", "Ignore & don't warn", 2), 2);
    // A default that names a missing button falls back to button 1.
    EXPECT_EQ(doPrompt("Question", nullptr, "OK", nullptr, nullptr, 3), 1);
}

TEST(Alerts, AlertShowsMessageAndDetail)
{
    Responder r(1);
    doAlert("Couldn't import file", "That was a bad WAV file!");
    doAlert("Couldn't create Crates directory.", nullptr);
    auto h = uiAlertHistory();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].kind, UiAlertRequest::stop);
    EXPECT_EQ(h[0].message, "Couldn't import file");
    EXPECT_EQ(h[0].detail, "That was a bad WAV file!");
    // A null detail is recorded as an empty string.
    EXPECT_EQ(h[1].detail, "");
}

}  // namespace
