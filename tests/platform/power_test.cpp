// Sleep and wake through logind, against a private message bus (dbus-daemon started by the
// test) on which the test itself plays logind: it hands out delay inhibitors and announces
// PrepareForSleep.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/power.h"

// Two threads and a child process work together here: the daemon carries the messages, one thread
// answers as logind, and another runs the monitor under test, while the test body makes
// announcements and waits for their effects. The inhibitor is the write end of a pipe, so its
// release can be observed at the read end. Order matters: the bus must be up before the fake
// service, and the service before the monitor opens. On failure to start, the bus leaves its
// address empty and the service reports not ok.
extern char** environ;

namespace {

// A private bus: dbus-daemon with the session configuration, its address read from a pipe.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The daemon's standard output becomes the pipe, which is the descriptor that
        // --print-address=1 names.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // With --nofork the daemon stays the process that was spawned, so the destructor's signal
        // and wait reach it.
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        // After a failed spawn the value of pid_ cannot be relied on, and zero keeps the
        // destructor from signalling some process.
        if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's write end closed, a daemon that dies early gives an end of file
        // instead of a wait until the timeout.
        close(out[1]);
        char buf[512];
        ssize_t n = 0, got;
        pollfd p{out[0], POLLIN, 0};
        // The line may arrive in pieces, so reading goes on until a newline, end of file, a full
        // buffer or five seconds without data. One byte stays free for the terminator.
        while (n < ssize_t(sizeof buf) - 1 && poll(&p, 1, 5000) > 0 && (got = read(out[0], buf + n, sizeof buf - 1 - n)) > 0) {
            n += got;
            if (buf[n - 1] == '\n') break;
        }
        close(out[0]);
        buf[n > 0 ? n : 0] = 0;
        address_ = buf;
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Collects the exit status so that no zombie process remains.
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = 0;
    std::string address_;
};

// The part of logind the power layer uses: Inhibit and the PrepareForSleep signal.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        // Needed because the reply to Inhibit carries a file descriptor. Like the other settings,
        // it must be made before the connection starts.
        sd_bus_negotiate_fds(bus_, 1);
        // The object is registered before the name is requested, so whoever finds the name also
        // finds the method. The first failure skips the remaining steps, and the thread then never
        // starts.
        ok_ = sd_bus_start(bus_) >= 0 &&
              sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       vtable, this) >= 0 &&
              sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
        if (ok_) thread_ = std::thread([this] { loop(); });
    }
    ~FakeLogind() {
        // The loop thread uses the bus, so it must have ended before the connection is closed. It
        // notices the flag within about 20 ms, the longest it waits.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (inhibitRead_ >= 0) close(inhibitRead_);
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }
    int inhibits() const { return inhibits_; }
    // Only leaves a note, 1 for sleep and 2 for wake, and the loop thread sends the signal, since
    // one bus connection must not be used by two threads at once. There is one slot: a second call
    // made before the first is picked up would replace it.
    void announceSleep(bool sleeping) { pending_ = sleeping ? 1 : 2; }
    // True once every holder of the last inhibitor handed out has closed it.
    bool inhibitorReleased() {
        int fd = inhibitRead_.load();
        if (fd < 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A pipe's read end reports a hang-up once the last write end is closed. The zero timeout
        // makes this a look at the present state, not a wait.
        return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    }

private:
    static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        EXPECT_STREQ(what, "sleep");
        EXPECT_STREQ(mode, "delay");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
        // Only the latest inhibitor is watched, and the read end of the one before is closed here.
        int old = self->inhibitRead_.exchange(fds[0]);
        if (old >= 0) close(old);
        self->inhibits_++;
        int r = sd_bus_reply_method_return(m, "h", fds[1]);  // the message carries its own copy
        // While this write end stayed open the pipe would never report a hang-up, even after the
        // monitor had let go.
        close(fds[1]);
        return r;
    }
    void loop() {
        while (!stop_) {
            // Takes the note and clears it in one step, so each announcement is sent once.
            int p = pending_.exchange(0);
            if (p)
                sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", "b", p == 1 ? 1 : 0);
            // Each call handles a limited amount of work, so it is repeated until nothing is left
            // before waiting again.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 20000);
        }
    }
    static const sd_bus_vtable vtable[];

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> pending_{0};
    std::atomic<int> inhibits_{0};
    std::atomic<int> inhibitRead_{-1};
    std::thread thread_;
};

const sd_bus_vtable FakeLogind::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

template <class F>
bool waitFor(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asked once more, so a condition that came true during the last pause still counts.
    return done();
}

// Globals, because the handlers are plain functions without captures. They are atomic since the
// runner thread writes them while the test reads.
std::atomic<int> sleeps{0}, wakes{0};
std::atomic<bool> inhibitorHeldDuringSleepHandler{false};
PowerMonitor* monitorForHandler = nullptr;

TEST(PowerMonitor, SleepRunsTheHandlerThenReleasesTheInhibitorAndWakeTakesItAgain) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    // Declared before the monitor and after the bus, so destruction goes the other way: monitor,
    // service, then daemon.
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok());

    PowerMonitor monitor;
    monitorForHandler = &monitor;
    PowerMonitor::Handlers handlers{
        [](void*) {
            // Recorded before the counter goes up, so once the test sees sleeps at 1 this value is
            // already set.
            inhibitorHeldDuringSleepHandler = monitorForHandler->holdsInhibitor();
            sleeps++;
        },
        [](void*) { wakes++; }, nullptr};
    ASSERT_EQ(monitor.open(handlers), 0);
    EXPECT_TRUE(monitor.holdsInhibitor());
    EXPECT_EQ(logind.inhibits(), 1);
    std::thread runner([&] { monitor.run(); });

    logind.announceSleep(true);
    EXPECT_TRUE(waitFor([] { return sleeps.load() == 1; }));
    EXPECT_TRUE(inhibitorHeldDuringSleepHandler) << "sleep waits for the handler";
    EXPECT_TRUE(waitFor([&] { return logind.inhibitorReleased(); })) << "then sleep may go ahead";

    logind.announceSleep(false);
    EXPECT_TRUE(waitFor([] { return wakes.load() == 1; }));
    // Checked without waiting, so the monitor must have taken the new inhibitor before it calls
    // the wake handler.
    EXPECT_EQ(logind.inhibits(), 2) << "awake again, the next sleep is delayed too";
    EXPECT_TRUE(monitor.holdsInhibitor());

    // The runner returns from run only after this, so the join has to come second.
    monitor.stop();
    runner.join();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(PowerMonitor, WithoutASystemBusOpenFails) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brevolta-test-bus", 1);
    PowerMonitor monitor;
    EXPECT_EQ(monitor.open({nullptr, nullptr, nullptr}), -1);
    EXPECT_FALSE(monitor.holdsInhibitor());
    // Both calls must be harmless on a monitor that failed to open. If run waited for events here,
    // the test would hang.
    monitor.stop();
    monitor.run();  // returns at once
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
