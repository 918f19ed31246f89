#pragma once
// Watches the kernel's sound subsystem through udev and reports arrivals and removals of sound
// devices. Events that come in a burst (a card brings several device nodes) are reported once,
// after the burst has been quiet for a moment. The report runs on the monitor's own thread.

#include <atomic>
#include <thread>

class SoundDeviceMonitor {
public:
    using Handler = void (*)(void* context);

    SoundDeviceMonitor() = default;
    ~SoundDeviceMonitor();
    SoundDeviceMonitor(const SoundDeviceMonitor&) = delete;
    SoundDeviceMonitor& operator=(const SoundDeviceMonitor&) = delete;

    // Starts watching; false when udev cannot be reached (no netlink socket, as in some
    // containers), in which case only kick() reports changes.
    bool start(Handler handler, void* context);
    // Asks for a report as if the device list had changed (a stream that died on its own).
    void kick();
    // Ends the thread; returns after the last report has finished.
    void stop();
    bool watchingUdev() const { return udevFd_ >= 0; }

private:
    void run();

    Handler handler_ = nullptr;
    void* context_ = nullptr;
    struct udev* udev_ = nullptr;
    struct udev_monitor* monitor_ = nullptr;
    int udevFd_ = -1;
    int wakeFd_ = -1;  // eventfd: kicks and stop
    std::atomic<bool> stopping_{false};
    std::atomic<bool> kicked_{false};
    std::thread thread_;
};
