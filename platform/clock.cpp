/*
 * Reads CLOCK_MONOTONIC as nanoseconds, from which the ticks are derived, while calendar seconds
 * come from the wall clock; a sleep that a signal interrupts resumes with the time left.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

uint64_t hostTimeNanos()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

double nowNanoseconds() { return double(hostTimeNanos()); }

uint32_t tickCount() { return uint32_t(hostTimeNanos() / 16666667ull); }

uint32_t calendarSeconds() { return uint32_t(time(nullptr)); }

void sleepMilliseconds(int ms)
{
    if (ms <= 0) return;
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
