#pragma once
// The private JACK server the audio tests play through: the one ./test started (BV_JACK_SERVER
// names it, or says why there is none), or, when a test program runs on its own, one it starts
// itself (dummy driver, 44100 Hz, 512-frame periods). JACK_DEFAULT_SERVER is set for PortAudio.

#include <gtest/gtest.h>

#include <string>

namespace bvtest {

// Starts or joins the server. "" when it runs, else why there is none (tests fail with it).
std::string startJackServer();
// Stops the server if this program started it.
void stopJackServer();

// A suite that plays through the server: it is started (or joined) once for the suite, and
// serverProblem says why there is none (each test's SetUp fails with it).
class JackServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { serverProblem = startJackServer(); }
    static void TearDownTestSuite() { stopJackServer(); }
    static inline std::string serverProblem;
};

}  // namespace bvtest
