// Runs the built quorvantic-check against a fresh home folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "tests/plugin/engine/qv_test_support.h"
#include "tests/support/temp_home.h"

namespace {

using Run = qvtest::CommandRun;

// Each call writes its input to a new temporary file and redirects the program's standard input
// from it, so the default empty input means an immediate end of file instead of a wait on the
// terminal. The arguments go into the shell command as they stand, so callers quote any path
// themselves.
Run run(const std::string& args, const std::string& input = "") {
    bvtest::TempDir io;
    auto in = io.path() / "in";
    qvtest::writeText(in, input);
    return qvtest::runCommand(std::string(QV_CHECK_PROGRAM) + " " + args + " <" + in.string());
}

// Single quotes keep a path with spaces together as one shell argument. The path must not contain
// a single quote itself.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

TEST(QuorvanticCheck, FreshHomeGetsTheFactoryRulesAndDecidesByThem) {
    bvtest::TempDir home;
    // With no address among the arguments, the addresses come from standard input, one a line. A
    // tab separates an address from its referrer, as in the third line.
    auto r = run("--home " + quoted(home.path()),
                 "http://ad.doubleclick.net/ad/x.gif\n"
                 "http://www.example.com/news/story.html\n"
                 "http://cdn.example.com/ads/banner.gif\thttp://www.example.com/\n"
                 "https://en.wikipedia.org/wiki/Ads/Overview\n");
    ASSERT_EQ(r.status, 0) << r.out;
    auto rules = home.path() / "Library/Application Support/Quorvantic/Quorvantic.plist";
    ASSERT_TRUE(std::filesystem::exists(rules));
    EXPECT_EQ(qvtest::readText(rules), qvtest::readText(std::string(QV_RESOURCES_DIR) + "/Quorvantic.plist"));

    std::vector<std::string> lines;
    size_t start = 0;
    // Only text ended by a newline counts as a line, so a stray message or a missing final newline
    // changes the count checked below.
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(r.out.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_NE(lines[0].find("\"decision\":\"blocked\",\"action\":\"block\",\"rule\":\"doubleclick.net\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"blocked_file\":\"file://"), std::string::npos);
    EXPECT_NE(lines[1].find("\"decision\":\"allowed\",\"action\":null,\"rule\":null"), std::string::npos) << lines[1];
    // The rule text \/ads\/ is escaped twice: the program doubles each backslash in its output,
    // and the string literal here doubles them again, which makes four.
    EXPECT_NE(lines[2].find("\"referrer\":\"http://www.example.com/\",\"decision\":\"blocked\",\"action\":\"block\",\"rule\":\"\\\\/ads\\\\/\""),
              std::string::npos)
        << lines[2];
    // The path holds /Ads/, so a block rule matches first and the allow rule is named for
    // overriding it. The plain page in the second line matched no block rule and reports null.
    EXPECT_NE(lines[3].find("\"decision\":\"allowed\",\"action\":\"allow\",\"rule\":\"wikipedia.org\""), std::string::npos) << lines[3];

    // A second run finds the rules file and leaves it alone.
    auto again = run("--home " + quoted(home.path()) + " http://googlesyndication.com/x.js");
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("\"rule\":\"googlesyndication.com\""), std::string::npos) << again.out;
    EXPECT_FALSE(std::filesystem::exists(rules.string() + ".bak.1"));
}

TEST(QuorvanticCheck, TestReportLoggingAndRewrites) {
    bvtest::TempDir home;
    auto report = run("--home " + quoted(home.path()) + " --test http://ad.doubleclick.net/x.gif");
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out.rfind("overall result: blocked\naction: block\nrule: doubleclick.net\nresult: none\n"
                               "blocked file replacement: file://",
                               0),
              0u)
        << report.out;

    // A user rules file with a rewrite rule, logging and the transmogrifier on.
    auto rules = home.path() / "Library/Application Support/Quorvantic/Quorvantic.plist";
    // The run above already created the rules file, so this edit keeps the factory rules and
    // replaces just the rewrite list.
    qv::PlistDict d = Quorvantic::readRulesFromFile(rules.string(), true);
    d["Transmogrifications"] = qv::PlistArray{qvtest::replaceDict("^http:\\/\\/example\\.com\\/", "https://example.com/")};
    qvtest::writePlist(rules, d);
    auto defaults = home.path() / "defaults.plist";
    qvtest::writePlist(defaults, {{"QV_EnableLogging", qv::PlistValue(true)}, {"QV_EnableTransmogrifier", qv::PlistValue(true)}});
    auto r = run("--home " + quoted(home.path()) + " --defaults " + quoted(defaults) + " http://example.com/page");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"rewrite\":\"https://example.com/page\""), std::string::npos) << r.out;
    auto log = qvtest::readText(home.path() / "Library/Application Support/Quorvantic/Quorvantic.log");
    // Fields are separated by tabs, and the two tabs in a row hold an empty field between the
    // address and its result. Only the start of the log is compared.
    EXPECT_EQ(log.rfind("transmogrify\t^http:\\/\\/example\\.com\\/ --> https://example.com/\thttp://example.com/page\t\thttps://example.com/page\t", 0), 0u)
        << log;
    // The defaults file now holds the YES values registered at start-up.
    auto stored = qv::parsePlist(qvtest::readText(defaults));
    ASSERT_TRUE(stored && stored->dict());
    // This key was not in the defaults file written above, so the run itself must have added it
    // and saved the file.
    EXPECT_TRUE(qv::boolForKey(*stored->dict(), "QV_CollapseBlockedContent"));
}

TEST(QuorvanticCheck, ErrorsPrintTheReasonAndFail) {
    bvtest::TempDir home;
    auto rules = home.path() / "Library/Application Support/Quorvantic/Quorvantic.plist";
    qvtest::writeText(rules, "not a property list");
    auto r = run("--home " + quoted(home.path()) + " http://x/");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Quorvantic Error: Failed deserializing plist: "), std::string::npos) << r.out;
    // Status 2 marks bad arguments, here an unknown option and an option without its value, and
    // stays distinct from the 1 of an unreadable rules file.
    EXPECT_EQ(run("--bogus").status, 2);
    EXPECT_EQ(run("--home").status, 2);
}

}  // namespace
