/*
 * Drives the engine's decision and rewrite calls and checks the record they leave in the log file
 * on disk. A logged line has six tab-separated fields, and a caller may pass a string to receive
 * the same line back. Writing needs two things: the logging setting must be on and the log must be
 * open. The tests open it either with checkFiles, after turning the setting on, or with
 * truncateLogFile followed by loadLogFile. The last test covers the separate debug log macros,
 * which go to the system log instead.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "plugin/engine/filter_log.h"
#include "plugin/engine/quorvantic.h"
#include "tests/plugin/engine/qv_test_support.h"
#include "tests/support/temp_home.h"

namespace {

using qvtest::rule;

// Keeps empty pieces, so n separators give n + 1 pieces: "a\nb\n" yields "a", "b" and "". The line
// counts below rely on that last empty piece, and an empty string gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// Members are built in the order declared and destroyed in reverse, so the engine starts after the
// home folder and the defaults are in place and goes away before them. Keep it last.
class FilterLog : public ::testing::Test {
protected:
    FilterLog() {
        std::filesystem::create_directories(std::filesystem::path(Quorvantic::logFilePath()).parent_path());
        engine.setBlockRules({rule("ad\\/", "regex_match")});
    }
    std::string logText() const { return qvtest::readText(Quorvantic::logFilePath()); }
    bvtest::TempHome home;
    qvtest::FreshDefaults defaults;
    Quorvantic engine;
};

TEST_F(FilterLog, RefusalWritesOneTabSeparatedLine) {
    defaults.defaults->setBool(kQVEnableLogging, true);
    engine.checkFiles();  // creates and opens the log
    ASSERT_TRUE(engine.isLogFileOpen());
    std::optional<std::string> line;
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_FALSE(engine.allowResourceLoad(qv::Url("http://x.com/ad/1.gif"), qv::Url("http://page.com/"), false, &line));
    ASSERT_TRUE(line);
    // The file was empty before the call, so equality shows that one line was written and that the
    // returned text includes its newline.
    EXPECT_EQ(logText(), *line);
    auto fields = split(*line, '\t');
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[0], "block");
    EXPECT_EQ(fields[1], "ad\\/");
    EXPECT_EQ(fields[2], "http://x.com/ad/1.gif");
    EXPECT_EQ(fields[3], "http://page.com/");
    EXPECT_EQ(fields[4], "");
    EXPECT_EQ(fields[5].back(), '\n');
    // Splitting on tabs leaves the newline on the last field; stoul stops there and reads just the
    // seconds.
    uint32_t t = static_cast<uint32_t>(std::stoul(fields[5]));
    EXPECT_GE(t, before);
    EXPECT_LE(t, before + 5);
}

TEST_F(FilterLog, CrossSiteAndRewriteLines) {
    defaults.defaults->setBool(kQVEnableLogging, true);
    defaults.defaults->setBool(kQVBlockCrossSiteContent, true);
    defaults.defaults->setBool(kQVEnableTransmogrifier, true);
    engine.checkFiles();
    // Neither address contains "ad/", so the block rule cannot fire and the cross-site check has
    // to refuse the load. The fourth field then holds the page's host, not its full address as in
    // a rule's refusal.
    engine.allowResourceLoad(qv::Url("http://img.other.net/a.png"), qv::Url("http://news.example.com/story"));
    engine.setTransmogrificationRules({qvtest::replaceRule("^http:", "https:")});
    engine.transmogrify(qv::Url("http://a.org/"));
    auto lines = split(logText(), '\n');
    ASSERT_EQ(lines.size(), 3u);  // two lines and the empty rest
    auto cross = split(lines[0], '\t');
    EXPECT_EQ(std::vector<std::string>(cross.begin(), cross.begin() + 5),
              (std::vector<std::string>{"block", "cross_site", "http://img.other.net/a.png", "news.example.com", ""}));
    auto rewrite = split(lines[1], '\t');
    // For a rewrite the second field joins pattern and replacement, the third is the address
    // before and the fifth the address after; the fourth stays empty.
    EXPECT_EQ(std::vector<std::string>(rewrite.begin(), rewrite.begin() + 5),
              (std::vector<std::string>{"transmogrify", "^http: --> https:", "http://a.org/", "", "https://a.org/"}));
}

TEST_F(FilterLog, TestModeAndLoggingOffWriteNothing) {
    defaults.defaults->setBool(kQVEnableLogging, true);
    engine.checkFiles();
    std::optional<std::string> text;
    // With true as third argument the caller gets a readable three-line report in place of the
    // tabbed line, and the file stays empty even though logging is on and the log is open.
    engine.allowResourceLoad(qv::Url("http://x.com/ad/1"), std::nullopt, true, &text);
    EXPECT_EQ(text, "action: block\nrule: ad\\/\nresult: none\n");
    EXPECT_EQ(logText(), "");
    defaults.defaults->setBool(kQVEnableLogging, false);
    // A value set beforehand proves that the call resets the string when logging is off, rather
    // than leaving it alone. The changed setting takes effect without another checkFiles.
    text = "untouched";
    engine.allowResourceLoad(qv::Url("http://x.com/ad/1"), std::nullopt, false, &text);
    EXPECT_EQ(text, std::nullopt);
    EXPECT_EQ(logText(), "");
}

TEST_F(FilterLog, LoggingTurnedOnLaterWritesOnlyAfterTruncation) {
    engine.checkFiles();  // logging off: no log opened
    EXPECT_FALSE(engine.isLogFileOpen());
    defaults.defaults->setBool(kQVEnableLogging, true);
    std::optional<std::string> line;
    engine.allowResourceLoad(qv::Url("http://x.com/ad/1"), std::nullopt, false, &line);
    EXPECT_TRUE(line);  // the line is made, but there is nowhere to write it
    EXPECT_FALSE(std::filesystem::exists(Quorvantic::logFilePath()));

    engine.truncateLogFile();
    EXPECT_TRUE(std::filesystem::exists(Quorvantic::logFilePath()));
    EXPECT_EQ(logText(), "");
    engine.loadLogFile();
    engine.allowResourceLoad(qv::Url("http://x.com/ad/2"), std::nullopt);
    EXPECT_NE(logText().find("http://x.com/ad/2"), std::string::npos);

    // Truncating again empties the file; new lines are appended after it.
    engine.truncateLogFile();
    EXPECT_EQ(logText(), "");
    engine.loadLogFile();
    engine.allowResourceLoad(qv::Url("http://x.com/ad/3"), std::nullopt);
    engine.allowResourceLoad(qv::Url("http://x.com/ad/4"), std::nullopt);
    // Two newline-ended lines split into three pieces. The line for ad/2 is not among them, since
    // it went with the truncation.
    EXPECT_EQ(split(logText(), '\n').size(), 3u);
    engine.appWillTerminate();
    EXPECT_FALSE(engine.isLogFileOpen());
}

// The fixture has already made the folder, so what is missing is the file itself: loadLogFile
// opens an existing log and does not create one.
TEST_F(FilterLog, OpeningAMissingLogRaises) {
    try {
        engine.loadLogFile();
        FAIL() << "no exception";
    } catch (const QuorvanticError& e) {
        EXPECT_STREQ(e.name(), "Quorvantic Error");
        EXPECT_EQ(e.reason(), "Can't open file " + Quorvantic::logFilePath() + " for writing");
    }
}

// DLogImpl at level 1 leaves a "Skipping" line in place of its message, while DLogTwig with flag 0
// prints and with flag 1 leaves nothing. Four calls therefore give three lines.
TEST(DebugLog, LevelsAndFlags) {
    qvtest::LogCapture log;
    DLogImpl(2, "value %d", 7);
    DLogImpl(1, "hidden %d", 7);
    DLogTwig(0, "twig %s", "on");
    DLogTwig(1, "twig %s", "off");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"value 7", "Skipping,!( 1 > 1)", "twig on"}));
}

}  // namespace
