// Cooperative threads on Boost.Context. Fiber 0 is the main OS thread's own context; the
// others run on their own stacks and switch only inside fiberYield.

#include "platform/fibers.h"

#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace ctx = boost::context;

namespace {

enum FiberState : int { kRunnable = 0, kStopped = 1, kEnded = 2 };

struct Fiber {
    FiberID id = kNoFiber;
    std::atomic<int> state{kRunnable};
    ctx::fiber context;  // where to resume it; empty while it runs
    std::function<void()> body;
};

// Fibers by ID: IDs are indices and never reused. Ended fibers keep their small entry. The
// table is never destroyed: a stopped fiber's suspended stack must not be unwound at exit.
std::mutex gTableMutex;  // guards the vector itself (fiberStop may come from another thread)
std::vector<Fiber*>& table()
{
    static std::vector<Fiber*>* t = [] {
        auto* v = new std::vector<Fiber*>;
        auto* main = new Fiber;
        main->id = kMainFiber;
        v->push_back(main);
        return v;
    }();
    return *t;
}

std::atomic<FiberID> gCurrent{kMainFiber};
std::atomic<FiberScheduler> gScheduler{nullptr};

Fiber* fiberAt(FiberID id)
{
    std::lock_guard<std::mutex> lock(gTableMutex);
    auto& t = table();
    if (id < 0 || size_t(id) >= t.size()) return nullptr;
    return t[size_t(id)];
}

bool runnable(FiberID id)
{
    Fiber* f = fiberAt(id);
    return f && f->state.load(std::memory_order_relaxed) == kRunnable;
}

size_t fiberTableSize()
{
    std::lock_guard<std::mutex> lock(gTableMutex);
    return table().size();
}

// The next runnable fiber after `from` in ID order, wrapping around. The main fiber always
// qualifies, so there is always one.
FiberID roundRobinAfter(FiberID from)
{
    size_t n = fiberTableSize();
    for (size_t k = 1; k <= n; ++k) {
        FiberID id = FiberID((size_t(from) + k) % n);
        if (runnable(id)) return id;
    }
    return kMainFiber;
}

// currentMayRun false: the running fiber is leaving for good (ended or stopped).
FiberID chooseNext(bool currentMayRun)
{
    FiberID cur = gCurrent.load();
    FiberID suggested = roundRobinAfter(cur);
    if (!currentMayRun && suggested == cur) suggested = kMainFiber;
    FiberID next = suggested;
    if (FiberScheduler hook = gScheduler.load()) {
        FiberID pick = hook(FiberSchedulerInfo{cur, suggested});
        if (pick != kNoFiber && runnable(pick) && (currentMayRun || pick != cur)) next = pick;
    }
    return next;
}

// Switches from the running fiber to `to`; returns when the running fiber is resumed.
void switchTo(Fiber* to)
{
    Fiber* from = fiberAt(gCurrent.load());
    gCurrent.store(to->id);
    std::move(to->context).resume_with([from](ctx::fiber&& f) -> ctx::fiber {
        from->context = std::move(f);
        return ctx::fiber{};
    });
}

}  // namespace

FiberID fiberCreate(std::function<void()> body, size_t stackSize)
{
    if (stackSize < 64 * 1024) stackSize = 64 * 1024;
    auto* f = new Fiber;
    f->body = std::move(body);
    try {
        f->context = ctx::fiber(std::allocator_arg, ctx::protected_fixedsize_stack(stackSize),
                                [f](ctx::fiber&& caller) -> ctx::fiber {
                                    (void)caller;  // empty: switchTo stored the caller itself
                                    f->body();
                                    f->body = nullptr;
                                    f->state.store(kEnded);
                                    Fiber* to = fiberAt(chooseNext(false));
                                    gCurrent.store(to->id);
                                    // Resuming the next fiber ends this one and frees its stack.
                                    return std::move(to->context);
                                });
    } catch (const std::exception&) {
        delete f;
        return kNoFiber;
    }
    std::lock_guard<std::mutex> lock(gTableMutex);
    f->id = FiberID(table().size());
    table().push_back(f);
    return f->id;
}

void fiberYield()
{
    FiberID next = chooseNext(true);
    if (next == gCurrent.load()) return;
    switchTo(fiberAt(next));
}

FiberID fiberCurrent() { return gCurrent.load(); }

int fiberStop(FiberID id)
{
    if (id == kMainFiber) return -1;
    Fiber* f = fiberAt(id);
    if (!f) return -1;
    int expected = kRunnable;
    if (!f->state.compare_exchange_strong(expected, kStopped)) return -1;
    if (id == gCurrent.load()) {
        // Leave for good: this context is kept but never resumed.
        switchTo(fiberAt(chooseNext(false)));
    }
    return 0;
}

void fiberStopAllOthers()
{
    FiberID cur = gCurrent.load();
    size_t n = fiberTableSize();
    for (size_t i = 1; i < n; ++i) {
        if (FiberID(i) == cur) continue;
        if (Fiber* f = fiberAt(FiberID(i))) {
            int expected = kRunnable;
            f->state.compare_exchange_strong(expected, kStopped);
        }
    }
}

bool fiberIsAlive(FiberID id) { return runnable(id); }

int fiberCount()
{
    int n = 0;
    size_t size = fiberTableSize();
    for (size_t i = 0; i < size; ++i)
        if (runnable(FiberID(i))) ++n;
    return n;
}

void fiberSetScheduler(FiberScheduler hook) { gScheduler.store(hook); }
