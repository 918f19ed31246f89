/*
 * Holds a logind delay inhibitor while the machine is awake and calls one handler before sleep and
 * one after waking. A successful open() connects, subscribes and takes the inhibitor; run() then
 * dispatches the bus on its caller's thread, where both handlers run. stop() sets a flag and
 * writes an eventfd that run() polls beside the bus. It does not wait, so run() must have returned
 * before the object is destroyed.
 */
#include "platform/power.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>

namespace {
const char* const kLogin1 = "org.freedesktop.login1";
const char* const kLogin1Path = "/org/freedesktop/login1";
const char* const kManager = "org.freedesktop.login1.Manager";
}  // namespace

PowerMonitor::~PowerMonitor() { close(); }

int PowerMonitor::open(const Handlers& handlers) {
    handlers_ = handlers;
    if (sd_bus_open_system(&bus_) < 0) {
        bus_ = nullptr;
        return -1;
    }
    // The slot is kept so that close() can end the subscription, whose callback holds a pointer to
    // this object.
    int r = sd_bus_match_signal(bus_, &match_, kLogin1, kLogin1Path, kManager, "PrepareForSleep",
                                reinterpret_cast<sd_bus_message_handler_t>(&PowerMonitor::onPrepareForSleep),
                                this);
    if (r < 0) {
        close();
        return -1;
    }
    // Subscribing succeeds even when nobody owns the name, so getting the inhibitor is the real
    // test for logind.
    takeInhibitor();
    if (!holdsInhibitor()) {  // no logind to talk to
        close();
        return -1;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_.load() < 0) {
        close();
        return -1;
    }
    return 0;
}

// Does nothing while an inhibitor is held, so repeated wake signals keep a single descriptor.
// Failure shows only in holdsInhibitor().
void PowerMonitor::takeInhibitor() {
    if (!bus_ || inhibitFd_.load() >= 0) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLogin1, kLogin1Path, kManager, "Inhibit", &error, &reply,
                               "ssss", "sleep", "Brevolta", "Stopping audio devices", "delay");
    int fd = -1;
    // The copy must be made before the unref below closes the original. It is numbered 3 or
    // higher, clear of the standard streams, and is closed on exec.
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
        inhibitFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the reply owns the one it carries
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

// The exchange hands the descriptor to one caller only, so it is closed once.
void PowerMonitor::releaseInhibitor() {
    int fd = inhibitFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// The order matters both ways: willSleep has to return before the inhibitor goes, or the machine
// could sleep with devices running, and on waking the inhibitor is back before didWake starts its
// work.
int PowerMonitor::onPrepareForSleep(sd_bus_message* m, void* userdata, void*) {
    auto* self = static_cast<PowerMonitor*>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    if (sleeping) {
        if (self->handlers_.willSleep) self->handlers_.willSleep(self->handlers_.context);
        self->releaseInhibitor();
    } else {
        self->takeInhibitor();
        if (self->handlers_.didWake) self->handlers_.didWake(self->handlers_.context);
    }
    return 0;
}

// Pending messages are drained before each poll, because those already read into the bus queue no
// longer make its descriptor readable. stopping_ is never cleared, so a run() after stop() returns
// at once.
void PowerMonitor::run() {
    if (!bus_) return;
    while (!stopping_) {
        int r;
        while ((r = sd_bus_process(bus_, nullptr)) > 0 && !stopping_) {
        }
        if (r < 0 || stopping_) break;
        pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {wakeFd_.load(), POLLIN, 0}};
        uint64_t usec = 0;
        int timeout = -1;
        // A pending bus deadline is not converted to a remaining time; the loop just looks again
        // within a second. Without one, poll waits for the bus or stop().
        if (sd_bus_get_timeout(bus_, &usec) > 0 && usec != UINT64_MAX) timeout = 1000;
        poll(fds, 2, timeout);
    }
}

// The flag is set before the write, so the woken thread finds it.
void PowerMonitor::stop() {
    stopping_ = true;
    int fd = wakeFd_.load();
    if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    }
}

// The slot goes before its bus. Every field is reset, so the destructor can run this again after a
// failed open().
void PowerMonitor::close() {
    releaseInhibitor();
    if (match_) sd_bus_slot_unref(match_);
    match_ = nullptr;
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    int fd = wakeFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}
