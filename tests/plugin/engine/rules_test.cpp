/*
 * Pins how single rules behave: which texts each type accepts, what they match, how replace rules
 * rewrite, how rules pass to and from dictionaries, and what the editor's check reports. Much of
 * it is tables of cases run through parameterized tests, which make a rule from a text and a type
 * and then question it. An invalid rule is still an object that can be kept and edited, but it
 * matches and rewrites nothing, whereas an unknown type gives no object at all. Hence the null
 * check before a rule is used.
 */
#include "plugin/engine/rules.h"

#include <gtest/gtest.h>

#include "tests/plugin/engine/qv_test_support.h"

namespace {

using qvtest::rule;

struct ValidityCase {
    const char* text;
    const char* type;
    bool valid;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it, the struct would be printed as raw bytes, including pointer values
// that can change from run to run.
void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.type << " " << qvtest::printable(c.text); }

class RuleValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(RuleValidity, FollowsTheKindsTests) {
    qvtest::LogCapture quiet;
    const auto& c = GetParam();
    auto r = rule(c.text, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->isValid(), c.valid) << c.text << " " << c.type;
}

// A slash passes when a backslash stands directly before it, which is why the text with two
// backslashes before the slash is valid. In "/ads" nothing stands before the slash, so it counts
// as unescaped. Host expressions get the same slash test although a host holds no slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleValidity,
    ::testing::Values(ValidityCase{"example.com", "domain_match", true}, ValidityCase{"", "domain_match", false},
                      ValidityCase{"a/b", "domain_match", true},  // domain texts are not slash-tested
                      ValidityCase{"ads\\/banner", "regex_match", true}, ValidityCase{"ads/banner", "regex_match", false},
                      ValidityCase{"/ads", "regex_match", false}, ValidityCase{"ads\\\\/x", "regex_match", true},
                      ValidityCase{"", "regex_match", false}, ValidityCase{"ab(c", "regex_match", false},
                      ValidityCase{"^ads\\.", "regex_domain_match", true},
                      ValidityCase{"x/", "regex_domain_match", false}));

// The type alone decides whether an object is made. Null is the answer for an unknown type, an
// empty one and a dictionary without one, so callers have to test for it.
TEST(Rules, UnknownTypesYieldNoRule) {
    EXPECT_EQ(rule("x", "string_match"), nullptr);
    EXPECT_EQ(rule("x", ""), nullptr);
    EXPECT_EQ(QuorvanticRuleNodeData::ruleDataWithDictionary(*qvtest::ruleDict("x", "string_match").dict()), nullptr);
    EXPECT_EQ(QuorvanticRuleNodeData::ruleDataWithDictionary({}), nullptr);
}

struct MatchCase {
    const char* text;
    const char* type;
    const char* url;
    bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.type << " " << qvtest::printable(c.text) << " on " << qvtest::printable(c.url); }

class RuleMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RuleMatching, Matches) {
    qvtest::LogCapture quiet;
    const auto& c = GetParam();
    auto r = rule(c.text, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->matchURL(qv::Url(c.url)), c.matches) << c.text << " on " << c.url;
}

// In the row with a user name and a port, both are cut off before the suffix is compared. A file
// URL with three slashes has an empty host, so the name in its path does not count, and
// about:blank gives a host expression nothing to search. The text "uploads.gif" contains "ads" but
// no slash after it, hence no match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleMatching,
    ::testing::Values(
        // Plain, case-sensitive host suffix without a label boundary; never the path.
        MatchCase{"example.com", "domain_match", "http://example.com/", true},
        MatchCase{"example.com", "domain_match", "http://ads.example.com/x", true},
        MatchCase{"example.com", "domain_match", "http://badexample.com/x", true},
        MatchCase{"example.com", "domain_match", "http://EXAMPLE.COM/", false},
        MatchCase{"example.com", "domain_match", "http://other.net/example.com", false},
        MatchCase{"example.com", "domain_match", "file:///example.com", false},
        MatchCase{"example.com", "domain_match", "http://user@example.com:8080/", true},
        // URL expressions search the whole text, caselessly.
        MatchCase{"ADSERVER", "regex_match", "http://x.com/adserver/1.gif", true},
        MatchCase{"ads\\/", "regex_match", "http://x.com/ads/1.gif", true},
        MatchCase{"ads\\/", "regex_match", "http://x.com/uploads.gif", false},
        MatchCase{"ads/", "regex_match", "http://x.com/ads/1.gif", false},  // invalid: never matches
        // Host expressions search only the host.
        MatchCase{"^ads\\.", "regex_domain_match", "http://ads.x.com/", true},
        MatchCase{"^ads\\.", "regex_domain_match", "http://x.com/ads.x", false},
        MatchCase{"x", "regex_domain_match", "about:blank", false},
        // A replace rule made without replacement is invalid and never matches.
        MatchCase{"track", "regex_replace", "http://track.me/", false}));

TEST(Rules, ReplaceRulesRewriteWithTheirPattern) {
    auto r = qvtest::replaceRule("^http:\\/\\/(www\\.)?example\\.com\\/", "https://example.org/");
    EXPECT_TRUE(r->isValid());
    // The helper returns the general rule type, while replace() exists only on this subclass, so
    // the cast is needed to call it.
    auto rep = std::dynamic_pointer_cast<QuorvanticRuleRegexpReplace>(r);
    EXPECT_EQ(rep->replace(qv::Url("http://www.example.com/a?b")), "https://example.org/a?b");
    // No match gives an empty optional, not the unchanged URL, so a caller can tell that no
    // rewrite took place.
    EXPECT_EQ(rep->replace(qv::Url("http://other.com/")), std::nullopt);
    EXPECT_EQ(r->description(), "^http:\\/\\/(www\\.)?example\\.com\\/ --> https://example.org/");
    // The slash test holds for replace rules too.
    EXPECT_FALSE(qvtest::replaceRule("^http://x", "y")->isValid());
}

TEST(Rules, ReplaceRuleWithoutReplacementIsInvalidAndRewritesNothing) {
    // An absent replacement and an empty one are treated alike, so a replace rule cannot be used
    // to delete the matched text.
    for (const auto& dict : {qvtest::ruleDict("a", "regex_replace"), qvtest::replaceDict("a", "")}) {
        auto r = std::dynamic_pointer_cast<QuorvanticRuleRegexpReplace>(
            QuorvanticRuleNodeData::ruleDataWithDictionary(*dict.dict()));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->isValid());
        EXPECT_EQ(r->replace(qv::Url("http://a/")), std::nullopt);
    }
    auto made = std::dynamic_pointer_cast<QuorvanticRuleRegexpReplace>(rule("a", "regex_replace"));
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->isValid());
}

TEST(Rules, DictionaryFormRoundTrips) {
    qv::PlistDict noFactoryKey = *qvtest::ruleDict("ads\\/", "regex_match").dict();
    // A dictionary without this key loads as a user rule, and the key is then written out as an
    // explicit false. One round trip therefore adds it to older entries.
    noFactoryKey.erase("FactoryRule");
    auto r = QuorvanticRuleNodeData::ruleDataWithDictionary(noFactoryKey);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->isFactoryRule());
    qv::PlistDict d = r->asDictionary();
    EXPECT_EQ(d.at("FactoryRule"), qv::PlistValue(false));
    EXPECT_EQ(d.at("MatchPattern"), qv::PlistValue("ads\\/"));
    EXPECT_EQ(d.at("RuleType"), qv::PlistValue("regex_match"));
    // The replacement key appears only for rules that have one.
    EXPECT_EQ(d.count("ReplacementString"), 0u);

    auto factory = QuorvanticRuleNodeData::ruleDataWithDictionary(*qvtest::ruleDict("x.com", "domain_match", true).dict());
    EXPECT_TRUE(factory->isFactoryRule());
    EXPECT_EQ(factory->asDictionary().at("FactoryRule"), qv::PlistValue(true));

    auto rep = QuorvanticRuleNodeData::ruleDataWithDictionary(*qvtest::replaceDict("a", "b").dict());
    EXPECT_TRUE(rep->isValid());
    EXPECT_EQ(rep->asDictionary().at("ReplacementString"), qv::PlistValue("b"));
}

TEST(Rules, SetRuleRecompilesAndRevalidates) {
    qvtest::LogCapture quiet;
    auto r = rule("ads/", "regex_match");
    EXPECT_FALSE(r->isValid());
    // Editing the text has to renew both the compiled pattern and the validity. A stale pattern
    // would keep matching the old text after the next edit.
    r->setRule("ads\\/");
    EXPECT_TRUE(r->isValid());
    EXPECT_TRUE(r->matchURL(qv::Url("http://x/ads/")));
    r->setRule("banner");
    EXPECT_FALSE(r->matchURL(qv::Url("http://x/ads/")));
    EXPECT_TRUE(r->matchURL(qv::Url("http://x/BANNER")));
    // A broken text switches the rule off and does not leave the earlier pattern in force. The URL
    // below contains the parenthesis itself, so matching it as plain text would show up as well.
    r->setRule("(");
    EXPECT_FALSE(r->isValid());
    EXPECT_FALSE(r->matchURL(qv::Url("http://x/(")));
    // Changing the type changes neither the kind nor the validity.
    r->setType("domain_match");
    EXPECT_EQ(r->type(), "domain_match");
    EXPECT_FALSE(r->isValid());
}

TEST(Rules, GroupsCompareNamesCaseSensitively) {
    auto a = QuorvanticNodeData::groupDataWithName("a");
    auto B = QuorvanticNodeData::groupDataWithName("B");
    // By byte value B (66) comes before a (97). A comparison without regard to case would give the
    // opposite order.
    EXPECT_LT(B->compare(*a), 0);
    EXPECT_GT(a->compare(*B), 0);
    EXPECT_EQ(a->compare(*QuorvanticNodeData::groupDataWithName("a")), 0);
    // A plain node compared with a group gives -1, so it sorts in front.
    EXPECT_EQ(TreeNodeData().compare(*a), -1);
    EXPECT_EQ(a->description(), "a");
}

// An index of -1 stands for no reported position, because the test presets that value before the
// call.
struct EditorCase {
    const char* text;
    const char* type;
    bool ok;
    int index;
    const char* message;  // exact, or "" for the library's own text
};

void PrintTo(const EditorCase& c, std::ostream* os) { *os << c.type << " " << qvtest::printable(c.text); }

class EditorValidation : public ::testing::TestWithParam<EditorCase> {};

TEST_P(EditorValidation, ReportsIndexAndMessage) {
    qvtest::LogCapture quiet;
    const auto& c = GetParam();
    auto r = rule(c.text, c.type);
    ASSERT_TRUE(r);
    int index = -1;
    std::string message;
    EXPECT_EQ(validateRule(*r, &index, &message), c.ok);
    EXPECT_EQ(index, c.index);
    // An empty expected message relaxes the check: a failing rule then only has to produce some
    // text, since the regular expression library's wording is not fixed here.
    if (*c.message) {
        EXPECT_EQ(message, c.message);
    } else if (!c.ok) {
        EXPECT_FALSE(message.empty());
    }
}

// Positions count from 0. In "a/b/c" the slashes are at 1 and 3, and 3 is expected, so the last
// unescaped slash is the one reported. In "ab(c" the position is 4, the end of the text, where the
// closing parenthesis is found missing. Replace rules are not handled by this check and come back
// as an unknown type without a position.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorValidation,
    ::testing::Values(EditorCase{"", "regex_match", false, 0, "empty string"},
                      EditorCase{"ads/x", "regex_match", false, 3, "unescaped / character - replace with \\/"},
                      EditorCase{"a/b/c", "regex_domain_match", false, 3, "unescaped / character - replace with \\/"},
                      EditorCase{"ab(c", "regex_match", false, 4, ""},
                      EditorCase{"ads\\/x", "regex_match", true, -1, ""},
                      EditorCase{"", "domain_match", false, 0, "empty string"},
                      EditorCase{"x.com", "domain_match", true, -1, ""},
                      EditorCase{"a", "regex_replace", false, -1, "unknown rule type: regex_replace"}));

}  // namespace
