// Fatal-error reporting and never-failing allocation.

#include "app/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/startup.h"

void reportFatalError(int32_t code, const char* functionName, const char* sourceFile, int line)
{
    (void)functionName;  // kept by call sites for the reader; not printed
    if (code == 0) return;
    if (fatalErrorReported.exchange(1) != 0) return;
    std::fprintf(stderr, "zor: %d %.4s %d\n", int(code), sourceFile ? sourceFile : "", line);
    std::fflush(stderr);
    int32_t notQuitting = 0;
    if (appQuitting.compare_exchange_strong(notQuitting, 1)) runShutdownSteps();
    // Nothing is saved: leave without running exit handlers or destructors.
    _exit(1);
}

void fatalError(int32_t code, const char* functionName, const char* sourceFile, int line)
{
    reportFatalError(code == 0 ? -1 : code, functionName, sourceFile, line);
    // Another thread is already ending the process.
    for (;;) pause();
}

void* myalloc(long size)
{
    void* p = size > 0 ? std::calloc(1, size_t(size)) : nullptr;
    if (!p) fatalError(-1, "myalloc", "mainey", 1778);
    return p;
}
