#pragma once
// System sleep and wake through logind on the system bus: the PrepareForSleep signal, with a
// delay inhibitor held while awake so that the program can stop its audio devices before the
// machine sleeps. PrepareForSleep(true) reports the coming sleep; the handler's return releases
// the inhibitor ("allow the power change"). PrepareForSleep(false) is the wake; the inhibitor
// is then taken again.

#include <atomic>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

class PowerMonitor {
public:
    struct Handlers {
        void (*willSleep)(void* context);  // returns when sleep may go ahead
        void (*didWake)(void* context);
        void* context;
    };

    PowerMonitor() = default;
    ~PowerMonitor();
    PowerMonitor(const PowerMonitor&) = delete;
    PowerMonitor& operator=(const PowerMonitor&) = delete;

    // Connects to the system bus and subscribes; -1 when there is no system bus or logind.
    int open(const Handlers& handlers);
    // Dispatches notifications on the calling thread until stop() is called.
    void run();
    // Safe from any thread; run() returns soon after.
    void stop();
    bool holdsInhibitor() const { return inhibitFd_.load() >= 0; }

private:
    static int onPrepareForSleep(sd_bus_message* m, void* userdata, void* error);
    void takeInhibitor();
    void releaseInhibitor();
    void close();

    Handlers handlers_{};
    sd_bus* bus_ = nullptr;
    sd_bus_slot* match_ = nullptr;
    std::atomic<int> inhibitFd_{-1};
    std::atomic<int> wakeFd_{-1};
    std::atomic<bool> stopping_{false};
};
