// The sound-device monitor reports a burst of changes once, on its own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/udev_monitor.h"

namespace {

std::atomic<int> reports{0};
std::atomic<bool> onOtherThread{false};
std::thread::id testThread;

void onChange(void*) {
    reports++;
    onOtherThread = std::this_thread::get_id() != testThread;
}

TEST(SoundDeviceMonitor, ABurstOfChangesIsReportedOnceOffTheCallersThread) {
    testThread = std::this_thread::get_id();
    SoundDeviceMonitor monitor;
    monitor.start(onChange, nullptr);  // without udev (containers) only kicks report
    for (int i = 0; i < 5; i++) {
        monitor.kick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (reports == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(onOtherThread);
    monitor.kick();
    monitor.stop();  // returns with the thread gone; a pending report is dropped
    int after = reports;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(reports, after);
}

}  // namespace
