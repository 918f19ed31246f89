#pragma once
// Cooperative threads (fibers, on Boost.Context) that share the main OS thread.
//
// The main thread is fiber 0 and exists from the start. Other fibers run only when the
// running one yields; fiberYield switches to the next runnable fiber in round-robin order,
// unless the scheduler hook picks another. Because fibers never run at the same time as each
// other or the interface, their code takes no locks.
//
// Stacks are 1 MiB with a guard page. A fiber whose body returns ends and its stack is freed.
// A stopped fiber is never resumed again; its suspended stack is kept as it is (not unwound)
// until the process ends, so stopping is safe from the fatal-error path on any OS thread.
//
// Threads: everything except fiberStop/fiberStopAllOthers belongs to the main OS thread.
// A fiber that blocks (a network read) blocks them all.

#include <cstddef>
#include <cstdint>
#include <functional>

using FiberID = int32_t;
constexpr FiberID kMainFiber = 0;
constexpr FiberID kNoFiber = -1;
constexpr size_t kFiberStackSize = 1 << 20;

// Creates a runnable fiber that starts at the next yield that selects it. Returns its ID (> 0,
// never reused), or kNoFiber when the stack cannot be allocated.
FiberID fiberCreate(std::function<void()> body, size_t stackSize = kFiberStackSize);

// Lets the other fibers run; returns when this fiber is chosen again. With no other runnable
// fiber it returns at once.
void fiberYield();

// The running fiber (kMainFiber outside any fiber).
FiberID fiberCurrent();

// Puts a fiber into the stopped state: it never runs again. Stopping the running fiber
// switches away from it for good (the call does not return). The main fiber cannot be stopped.
// Returns 0, or -1 for the main fiber or an unknown/ended fiber.
int fiberStop(FiberID id);
// Stops every fiber other than the caller's (quit and fatal-error paths).
void fiberStopAllOthers();

// True while the fiber exists and has neither ended nor been stopped.
bool fiberIsAlive(FiberID id);
// Number of live fibers including the main one.
int fiberCount();

// Scheduler hook: called at each yield with the running fiber and the round-robin choice;
// returns the fiber to run next. A result that is not runnable is ignored (the suggestion
// runs). nullptr removes the hook.
struct FiberSchedulerInfo {
    FiberID current;
    FiberID suggested;
};
using FiberScheduler = FiberID (*)(const FiberSchedulerInfo& info);
void fiberSetScheduler(FiberScheduler hook);
