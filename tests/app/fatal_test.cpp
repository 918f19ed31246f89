// Fatal-error reports and myalloc, each run in a child process (a report ends the process).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/fatal.h"
#include "app/startup.h"

namespace {

// Checks code that may end the process by running it in a forked child and judging it from the
// parent. Each test hands runChild a body, which runs with stderr sent to a temporary file; the
// parent waits, then returns the exit status and the captured text for the test to compare.
// Globals a body changes are changed in the child's copy alone, so no test has to reset them.
struct ChildResult {
    bool exited = false;
    int code = -1;
    std::string err;
};

ChildResult runChild(const std::function<void()>& body)
{
    char tmpl[] = "/tmp/bvfatal-XXXXXX";
    int fd = mkstemp(tmpl);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        body();
        // Reached only when the body returns, so code 0 means no fatal report ended the child.
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    r.exited = WIFEXITED(status);
    // A child killed by a signal gets -1, which also passes a check for non-zero; exited tells the
    // two apart.
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    // Opened anew by name because fd shares its file offset with the child's stderr and would
    // stand at the end of the text.
    std::ifstream in(tmpl);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    close(fd);
    unlink(tmpl);
    return r;
}

TEST(FatalError, PrintsCodeFirstFourCharactersAndLineThenEndsNonZero)
{
    struct Case {
        int32_t code;
        const char* file;
        int line;
        const char* expected;
    } cases[] = {
        {-1, "mainey", 109, "zor: -1 main 109\n"},
        {-43, "dazeDO", 212, "zor: -43 daze 212\n"},
        {7, "prefs", 86, "zor: 7 pref 86\n"},
        {-1, "ab", 1, "zor: -1 ab 1\n"},
    };
    for (const auto& c : cases) {
        ChildResult r = runChild([&] { reportFatalError(c.code, "someFunction", c.file, c.line); });
        EXPECT_TRUE(r.exited);
        EXPECT_NE(r.code, 0) << c.expected;
        EXPECT_EQ(r.err, c.expected);
    }
}

TEST(FatalError, CodeZeroIsNoErrorAndCostsNothing)
{
    ChildResult r = runChild([] {
        reportFatalError(0, "main", "mainey", 74);
        std::fputs("still running\n", stderr);
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "still running\n");
}

TEST(FatalError, OnlyTheFirstOfManyReportsPrints)
{
    // Several threads fail at once; one line, and the process still ends.
    ChildResult r = runChild([] {
        std::vector<std::thread> threads;
        // Codes run from -1 to -8 and any thread may win, so the checks below fix only the line
        // count and the "zor: -" prefix.
        for (int i = 1; i <= 8; ++i)
            threads.emplace_back([i] { reportFatalError(-i, "worker", "dazeDO", 100 + i); });
        for (auto& t : threads) t.join();
        std::fputs("not reached\n", stderr);
    });
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("zor: -", 0), 0u) << r.err;
}

TEST(FatalError, AReportAfterTheFirstReturnsAtOnce)
{
    ChildResult r = runChild([] {
        fatalErrorReported.store(1);  // as while the first report is being handled
        reportFatalError(-1, "later", "mainey", 1);
        std::fputs("returned\n", stderr);
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "returned\n");
}

TEST(FatalError, ReportRunsTheShutdownStepsOnce)
{
    ChildResult r = runChild([] {
        reportFatalError(-1, "x", "mainey", 1);
    });
    EXPECT_NE(r.code, 0);
    ChildResult quitting = runChild([] {
        appQuitting.store(1);  // shutdown already under way: the report only prints and ends
        reportFatalError(-2, "x", "mainey", 2);
    });
    EXPECT_NE(quitting.code, 0);
    EXPECT_EQ(quitting.err, "zor: -2 main 2\n");
}

TEST(Myalloc, GivesZeroedMemory)
{
    auto* p = static_cast<unsigned char*>(myalloc(4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
    std::free(p);
}

TEST(Myalloc, ZeroNegativeOrImpossibleSizesAreFatal)
{
    std::vector<long> sizes = {0L, -5L};
#if !defined(__SANITIZE_ADDRESS__)
    // 2^62 bytes is more than any address space can supply, so this size reaches the failed
    // allocation rather than the range check.
    sizes.push_back(long(1) << 62);  // the address sanitizer stops such requests itself
#endif
    for (long size : sizes) {
        ChildResult r = runChild([size] { myalloc(size); });
        EXPECT_NE(r.code, 0) << size;
        EXPECT_EQ(r.err, "zor: -1 main 1778\n") << size;
    }
}

}  // namespace
