/*
 * Pins down how PCRegExp compiles, searches and replaces, including what it logs when something
 * fails. Most tests compile a pattern with initWithString, which yields null on a bad pattern, and
 * then call matchInString or replaceString on the result. Failures during a search or a
 * replacement are told apart mainly by their log lines, so those tests hold a LogCapture around
 * the calls. Replacement is table-driven: each ReplaceCase gives the input, the expected text and
 * the expected log line.
 */
#include "plugin/engine/pc_regexp.h"

#include <gtest/gtest.h>

#include "tests/plugin/engine/qv_test_support.h"

namespace {

TEST(PCRegExp, PatternThatDoesNotCompileIsLoggedAndYieldsNull) {
    qvtest::LogCapture log;
    EXPECT_EQ(PCRegExp::initWithString("ab(c"), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    // Only the start of the line is fixed here, since the library's own wording follows it. The
    // offset is 4, the end of "ab(c", where the closing bracket is found to be missing.
    EXPECT_EQ(log.lines[0].rfind("compilation of regex(ab(c) failed at: 4 with ", 0), 0u) << log.lines[0];

    int index = -1;
    std::string message;
    EXPECT_FALSE(PCRegExp::validatePattern("ab(c", &index, &message));
    EXPECT_EQ(index, 4);
    EXPECT_NE(log.lines[0].find(message), std::string::npos);  // the library's own text
    EXPECT_EQ(log.lines.size(), 1u);                           // validation logs nothing
    EXPECT_TRUE(PCRegExp::validatePattern("ab(c)", &index, &message));
}

TEST(PCRegExp, SearchIsUnanchoredAndCaseless) {
    auto re = PCRegExp::initWithString("AD");
    ASSERT_TRUE(re);
    EXPECT_TRUE(re->isValid());
    EXPECT_EQ(re->pattern(), "AD");
    EXPECT_TRUE(re->matchInString("http://x/bad.gif"));
    EXPECT_FALSE(re->matchInString("http://x/b.gif"));
    // The subject's full byte length is searched, past an embedded NUL.
    EXPECT_TRUE(re->matchInString(std::string("x\0ad", 4)));
}

// Patterns that set their own options with a leading "(*...)" are searched as the library's
// full entry searches them: a (*UTF) pattern refuses a subject that is no valid UTF-8 (an
// error, logged, no match), (*NO_JIT) and (*NOTEMPTY) still match as they say.
TEST(PCRegExp, LeadingOptionsOfThePatternAreKept) {
    // matches and logged together separate an ordinary miss (false, false) from a search that
    // failed (false, true). "x*" matches "abc" with an empty match at the start; (*NOTEMPTY)
    // forbids that, so the same subject then needs a real "x".
    struct Case {
        const char* pattern;
        std::string subject;
        bool matches;
        bool logged;
    } cases[] = {
        {"(*UTF)ad", "http://x/ad.gif", true, false},
        {"(*UTF)ad", "http://x/\xff/ad.gif", false, true},
        {"(*UTF)b.d", "http://x/b\xc3\xa9" "d", true, false},
        {"b.d", "http://x/b\xc3\xa9" "d", false, false},  // without UTF "." is one byte
        {"(*NO_JIT)AD", "http://x/bad.gif", true, false},
        {"(*NO_JIT)AD", "http://x/b.gif", false, false},
        {"(*NOTEMPTY)x*", "abc", false, false},
        {"x*", "abc", true, false},
        {"(*NOTEMPTY)x*", "axc", true, false},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps one case's error from counting against the next.
        qvtest::LogCapture log;
        auto re = PCRegExp::initWithString(c.pattern);
        ASSERT_TRUE(re) << c.pattern;
        EXPECT_EQ(re->matchInString(c.subject), c.matches) << c.pattern << " in " << qvtest::printable(c.subject.c_str());
        EXPECT_EQ(!log.lines.empty(), c.logged) << c.pattern << " in " << qvtest::printable(c.subject.c_str());
    }
}

struct ReplaceCase {
    const char* pattern;
    const char* subject;
    const char* replacement;
    // nullopt means the replacement was refused as a whole; an empty string is a valid result, as
    // when "$7" fails on "ab" and the entire match is dropped.
    std::optional<std::string> expected;
    const char* logged;  // a log line that must appear, or ""
};

// GoogleTest finds this overload through the type's namespace, so it must stay beside ReplaceCase.
// Without it a case would be printed as raw bytes.
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << qvtest::printable(c.pattern) << " in " << qvtest::printable(c.subject) << " by " << qvtest::printable(c.replacement); }

class PCRegExpReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(PCRegExpReplace, Expands) {
    const auto& c = GetParam();
    qvtest::LogCapture log;
    auto re = PCRegExp::initWithString(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->replaceString(c.subject, c.replacement), c.expected);
    // An empty string demands a silent log. Otherwise the text may appear anywhere in a line, so
    // "substitution error" accepts any error code.
    if (*c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << (log.lines.empty() ? "(no log)" : log.lines[0]);
    } else {
        // lines[0] is evaluated only when the check fails, and then there is at least one line.
        EXPECT_TRUE(log.lines.empty()) << log.lines[0];
    }
}

const std::string kNoSubstring = qv::format("substitution error %d", -49);  // PCRE2_ERROR_NOSUBSTRING

// A failed reference ends the expansion of that match, keeps what was already written, and the
// replacement goes on. For "<$1$2>" on "ab", the first match sets only group 1, so "$2" fails
// after "<a" and the ">" is lost; in the second match group 1 is unset but lies before group 2, so
// it adds nothing and "<b>" follows. The result is "<a<b>".
INSTANTIATE_TEST_SUITE_P(
    Cases, PCRegExpReplace,
    ::testing::Values(
        ReplaceCase{"a", "banana", "[$0]", "b[a]n[a]n[a]", ""},
        ReplaceCase{"a", "banana", "$&x", "baxnaxnax", ""},
        ReplaceCase{"a", "banana", "$&1", "ba1na1na1", ""},  // the reference ends after "&"
        ReplaceCase{"x*", "abc", "-", "-a-b-c-", ""},        // empty matches step one byte
        ReplaceCase{"", "", "-", "-", ""},
        ReplaceCase{"c$", "abc", "$0$0", "abcc", ""},
        ReplaceCase{"(\\w+)@(\\w+)", "mail bob@host now", "$2 at $1", "mail host at bob now", ""},
        ReplaceCase{"(a)|(b)", "ab", "<$1$2>", "<a<b>", "substitution error"},  // $2 beyond the count for "a"
        ReplaceCase{"(a)?(b)", "b", "[$1|$2]", "[|b]", ""},  // unset group before a set one: nothing
        ReplaceCase{"http", "http://x/", "https$12", "https://x/", "substitution error"},  // one bad expansion
        ReplaceCase{"(a)(b)", "ab", "$7", "", "substitution error -49"},
        ReplaceCase{"b", "abc", "x$", "axc", "badly formed replacement pattern: x$"},  // output so far stays
        ReplaceCase{"b", "abc", "$$", "ac", "badly formed replacement pattern: $$"},
        ReplaceCase{"(a)(b)(c)(d)(e)", "abcde", "x", std::nullopt, "pcre_exec error = 0"},
        ReplaceCase{"(a)(b)(c)(d)", "abcd", "$4$3$2$1", "dcba", ""}));

// Five groups and the whole match need six offset pairs, more than are kept. A plain search needs
// no offsets and still reports the match, whereas a replacement with the same pattern is refused.
TEST(PCRegExp, MoreGroupsThanTheOffsetVectorStillMatch) {
    auto re = PCRegExp::initWithString("(a)(b)(c)(d)(e)");
    ASSERT_TRUE(re);
    EXPECT_TRUE(re->matchInString("xabcdex"));
}

TEST(PCRegExp, GroupLongerThanTheCopyBufferIsAnError) {
    qvtest::LogCapture log;
    auto re = PCRegExp::initWithString("(x+)");
    ASSERT_TRUE(re);
    // The copy buffer also needs room for a terminating zero, so 4095 characters fit and 4096 do
    // not.
    std::string fits(4095, 'x'), tooLong(4096, 'x');
    EXPECT_EQ(re->replaceString(fits, "$1"), fits);
    EXPECT_TRUE(log.lines.empty());
    // The "<" was written before "$1" failed, and the ">" after it is never reached.
    EXPECT_EQ(re->replaceString(tooLong, "<$1>"), "<");
    EXPECT_TRUE(log.contains("substitution error -48"));  // PCRE2_ERROR_NOMEMORY
}

TEST(PCRegExp, SetPatternReplacesTheCompiledPattern) {
    qvtest::LogCapture log;
    PCRegExp re;
    EXPECT_FALSE(re.isValid());
    EXPECT_TRUE(re.setPattern("one"));
    EXPECT_TRUE(re.matchInString("ONE"));
    // A failed setPattern does not fall back to the earlier pattern: the object becomes invalid
    // and matches nothing until a good pattern is set.
    EXPECT_FALSE(re.setPattern("("));
    EXPECT_FALSE(re.isValid());
    EXPECT_FALSE(re.matchInString("one"));
    EXPECT_TRUE(re.setPattern("two"));
    EXPECT_FALSE(re.matchInString("one"));
    EXPECT_TRUE(re.matchInString("two"));
}

}  // namespace
