#pragma once
// Host time: CLOCK_MONOTONIC. Ticks are 1/60 s of it (the unit yields and short waits count in).

#include <cstdint>

// Monotonic up-time in nanoseconds.
uint64_t hostTimeNanos();
// The same as a double (the form periodic work and the beat clock compute with).
double nowNanoseconds();
// Ticks of 1/60 s since boot (wraps after about 2.2 years of up-time).
uint32_t tickCount();
// Calendar time in seconds (time()), as stored in stateTime.
uint32_t calendarSeconds();
// Sleeps the calling OS thread.
void sleepMilliseconds(int ms);

constexpr double kNanosPerTick = 1e9 / 60.0;
