// Cooperative threads: round-robin yields, the scheduler hook, stopping, ending, stack size.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fibers.h"

namespace {

// The tests create fibers whose bodies note their progress in static variables, then yield from
// the main fiber and check what ran and in which order. Nothing runs until a yield, and control
// moves only at a yield, a stop or an end, so the expected orders are exact. The fiber list and
// the scheduler hook are shared by the whole process, so each test has to finish or stop its
// fibers and remove its hook before the next begins.
std::vector<std::string> trace;

// Yields until every fiber in ids has ended or been stopped (bounded).
void runUntilDone(const std::vector<FiberID>& ids)
{
    // The limit turns a fiber that never ends into a failure instead of a hang. Liveness is
    // checked before yielding, so no extra round runs once the fibers are gone.
    for (int i = 0; i < 1000; ++i) {
        bool any = false;
        for (FiberID id : ids) any = any || fiberIsAlive(id);
        if (!any) return;
        fiberYield();
    }
    FAIL() << "fibers did not finish";
}

TEST(Fibers, YieldRunsOthersRoundRobinAndEndedFibersGoAway)
{
    trace.clear();
    int before = fiberCount();
    FiberID a = fiberCreate([] {
        for (int i = 0; i < 3; ++i) {
            trace.push_back("a" + std::to_string(i));
            fiberYield();
        }
    });
    FiberID b = fiberCreate([] {
        for (int i = 0; i < 2; ++i) {
            trace.push_back("b" + std::to_string(i));
            fiberYield();
        }
    });
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    EXPECT_EQ(fiberCount(), before + 2);
    EXPECT_TRUE(trace.empty()) << "fibers start only at a yield";
    EXPECT_EQ(fiberCurrent(), kMainFiber);
    runUntilDone({a, b});
    // The first yield gives a0 b0 and the second a1 b1. In the third, a adds a2 while b leaves its
    // loop and ends, and a fourth lets a end.
    EXPECT_EQ(trace, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2"}));
    EXPECT_FALSE(fiberIsAlive(a));
    EXPECT_EQ(fiberCount(), before);
    EXPECT_EQ(fiberStop(a), -1) << "an ended fiber cannot be stopped";
}

TEST(Fibers, YieldWithNoOtherFiberReturnsAtOnce)
{
    // The main fiber counts as one. This also relies on the earlier tests having left no fibers
    // behind.
    EXPECT_EQ(fiberCount(), 1);
    fiberYield();
    EXPECT_EQ(fiberCurrent(), kMainFiber);
}

TEST(Fibers, StoppedFibersNeverRunAgain)
{
    // Static because the fiber bodies capture nothing, and set to zero separately because statics
    // keep their values when a test is repeated.
    static int runsA, runsB;
    runsA = runsB = 0;
    FiberID a = fiberCreate([] {
        for (;;) {
            ++runsA;
            fiberYield();
        }
    });
    FiberID b = fiberCreate([] {
        ++runsB;
        fiberStop(fiberCurrent());  // stopping itself: never comes back
        // A marker: if control ever came back after the stop, runsB would be 1000 instead of 1.
        runsB = 1000;
    });
    fiberYield();
    EXPECT_EQ(runsA, 1);
    EXPECT_EQ(runsB, 1);
    EXPECT_FALSE(fiberIsAlive(b));
    EXPECT_EQ(fiberStop(a), 0);
    EXPECT_FALSE(fiberIsAlive(a));
    // If the stop had no effect, these five rounds would raise runsA to 6.
    for (int i = 0; i < 5; ++i) fiberYield();
    EXPECT_EQ(runsA, 1);
    EXPECT_EQ(runsB, 1);
    EXPECT_EQ(fiberStop(kMainFiber), -1);
    EXPECT_EQ(fiberCount(), 1);
}

TEST(Fibers, StopAllOthersFromAFiberKeepsTheCallerAndTheMainFiber)
{
    static FiberID x, y, z;
    static bool zRanAfter;
    zRanAfter = false;
    x = fiberCreate([] {
        for (;;) fiberYield();
    });
    y = fiberCreate([] {
        fiberStopAllOthers();
        fiberYield();  // back to the main fiber, which was not stopped
    });
    // Created last, so y stops it before its first turn and its body never starts.
    z = fiberCreate([] {
        for (;;) {
            fiberYield();
            zRanAfter = true;
        }
    });
    fiberYield();  // x, y (stops x and z), main
    EXPECT_FALSE(fiberIsAlive(x));
    EXPECT_FALSE(fiberIsAlive(z));
    runUntilDone({y});
    EXPECT_FALSE(zRanAfter);
    EXPECT_EQ(fiberCount(), 1);
}

TEST(Fibers, SchedulerHookChoosesTheNextFiber)
{
    trace.clear();
    static FiberID favourite;
    static std::vector<FiberSchedulerInfo> calls;
    calls.clear();
    FiberID plain = fiberCreate([] {
        for (int i = 0; i < 2; ++i) {
            trace.push_back("plain");
            fiberYield();
        }
    });
    favourite = fiberCreate([] {
        for (int i = 0; i < 2; ++i) {
            trace.push_back("fav");
            fiberYield();
        }
    });
    // Whenever the favourite is not the one running, it goes next; otherwise the suggestion.
    fiberSetScheduler([](const FiberSchedulerInfo& info) -> FiberID {
        calls.push_back(info);
        // Two conditions guard the choice. Without the first, the favourite would name itself at
        // its own yields; without the second, the hook would go on naming a fiber that has ended.
        return info.current != favourite && fiberIsAlive(favourite) ? favourite : info.suggested;
    });
    runUntilDone({plain, favourite});
    // The hook outlives the test body unless removed, and would go on choosing for the fibers of
    // later tests.
    fiberSetScheduler(nullptr);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().current, kMainFiber);
    // Plain was created first, so it is the round-robin suggestion at the first switch, yet the
    // trace starts with "fav" because the hook overrides it.
    EXPECT_EQ(calls.front().suggested, plain);
    EXPECT_EQ(trace.front(), "fav");
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "fav"), 2);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "plain"), 2);
}

TEST(Fibers, HookResultThatCannotRunIsIgnored)
{
    static bool ran;
    ran = false;
    FiberID f = fiberCreate([] { ran = true; });
    // No fiber has this ID, so the scheduler must fall back to its own choice for f to run at all.
    fiberSetScheduler([](const FiberSchedulerInfo&) -> FiberID { return 9999; });
    runUntilDone({f});
    fiberSetScheduler(nullptr);
    EXPECT_TRUE(ran);
}

// Deep enough to need most of a 1 MiB stack (the guard page would stop a smaller one).
int deep(int n, volatile char* prev)
{
    // Volatile keeps the compiler from dropping the array. With n = 700 there are 701 nested
    // frames of at least 1 KiB each, about 701 KiB before any overhead.
    volatile char buf[1024];
    buf[0] = char(n);
    buf[1023] = prev ? prev[0] : 0;
    // The deepest call returns 0 and each of the 700 callers adds 1, giving 700. The addition
    // after the call also keeps every frame in use until the inner one returns.
    return n == 0 ? buf[0] : deep(n - 1, buf) + 1;
}

TEST(Fibers, StacksHoldAMebibyteOfFrames)
{
    static int result;
    result = -1;
    FiberID f = fiberCreate([] { result = deep(700, nullptr); });
    runUntilDone({f});
    EXPECT_EQ(result, 700);
}

TEST(Fibers, FibersCreatedByFibersJoinTheRound)
{
    static std::vector<int> order;
    order.clear();
    FiberID parent = fiberCreate([] {
        order.push_back(1);
        fiberCreate([] { order.push_back(2); });
        fiberYield();
        order.push_back(3);
    });
    runUntilDone({parent});
    // The wait above covers the parent only, so these rounds let the child end too, and would
    // reveal anything running twice.
    for (int i = 0; i < 3; ++i) fiberYield();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
