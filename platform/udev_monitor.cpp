/*
 * Turns bursts of sound device events into single handler calls on a thread of its own. start()
 * opens a udev monitor and an eventfd and launches run(), which polls both; kick() and stop() each
 * set their flag and then write the eventfd. stop() joins the thread before it frees what run()
 * uses, so the handler must not call it.
 */
#include "platform/udev_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace {
constexpr int kSettleMs = 250;  // a burst of events is one change
}

SoundDeviceMonitor::~SoundDeviceMonitor() { stop(); }

// While the thread runs, another call keeps the first handler and just reports whether udev is
// watched.
bool SoundDeviceMonitor::start(Handler handler, void* context) {
    if (thread_.joinable()) return udevFd_ >= 0;
    handler_ = handler;
    context_ = context;
    stopping_ = false;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    udev_ = udev_new();
    // The "udev" group delivers events after the udev daemon has processed them, not straight from
    // the kernel.
    if (udev_) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "sound", nullptr) == 0 &&
        udev_monitor_enable_receiving(monitor_) == 0) {
        udevFd_ = udev_monitor_get_fd(monitor_);
    } else {
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
    // The thread starts without udev too, since kick() needs only the eventfd.
    if (wakeFd_ >= 0) thread_ = std::thread([this] { run(); });
    return udevFd_ >= 0;
}

// Before start() there is no eventfd, and the kick is dropped.
void SoundDeviceMonitor::kick() {
    if (wakeFd_ < 0) return;
    kicked_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void SoundDeviceMonitor::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (monitor_) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    udevFd_ = -1;
    if (udev_) udev_unref(udev_);
    udev_ = nullptr;
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
}

// While a report is pending, each new event starts the quiet time again: events at 0, 100 and 300
// ms give one report at about 550 ms. With nothing pending, poll waits without limit.
void SoundDeviceMonitor::run() {
    bool pending = false;
    while (!stopping_) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {udevFd_, POLLIN, 0}};
        int n = poll(fds, udevFd_ >= 0 ? 2 : 1, pending ? kSettleMs : -1);
        if (stopping_) break;
        if (n < 0) continue;
        if (n == 0) {  // the burst has settled
            pending = false;
            handler_(context_);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            // Reading resets the eventfd; left unread, it would make every later poll return at
            // once and the burst would never settle.
            [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
            if (kicked_.exchange(false)) pending = true;
        }
        if (udevFd_ >= 0 && (fds[1].revents & POLLIN)) {
            // Which device changed is not looked at. Emptying the queue keeps one burst from
            // waking the loop for each event.
            while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
                udev_device_unref(dev);
                pending = true;
            }
        }
    }
}
