/*
 * Settles which JACK server to use from BV_JACK_SERVER, launches a jackd when none is named, and
 * waits until it answers. The process id kept between start and stop tells whether there is a
 * server of our own to end.
 */
#include "jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace bvtest {

namespace {
pid_t ownServer = 0;
}

std::string startJackServer()
{
    const char* given = std::getenv("BV_JACK_SERVER");
    if (given && std::strncmp(given, "failed:", 7) == 0) return std::string("no JACK server for the audio tests: ") + (given + 7);
    std::string name = given && *given ? given : "brevolta-audio-test-" + std::to_string(getpid());
    // A repeated call finds the server already started and only waits for it.
    if ((!given || !*given) && ownServer == 0) {
        const char* argv[] = {"jackd", "-n", name.c_str(), "-d", "dummy", "-r", "44100", "-p", "512", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int err = posix_spawnp(&ownServer, "jackd", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (err != 0) {
            // A failed spawn may leave the id undefined, and stopJackServer must not signal it.
            ownServer = 0;
            return "jackd could not be run: " + std::string(std::strerror(err));
        }
    }
    std::string wait = "jack_wait -s '" + name + "' -w -t 10 >/dev/null 2>&1";
    if (std::system(wait.c_str()) != 0) return "the JACK server \"" + name + "\" did not come up within 10 s";
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    return {};
}

void stopJackServer()
{
    if (ownServer > 0) {
        kill(ownServer, SIGTERM);
        // Waiting reaps the child, so the server is gone when this returns.
        waitpid(ownServer, nullptr, 0);
        ownServer = 0;
    }
}

}  // namespace bvtest
