// UrlPattern against the regular-expression library: which texts are of the family, and the
// same answer as PCRE2 for the same text on many subjects (random patterns of the family over
// a small alphabet, so that near misses are common). The rule index must find host rules as
// asking every rule does. The plain XML property-list reader reads what libplist reads.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plugin/engine/pc_regexp.h"
#include "plugin/engine/plist_value.h"
#include "plugin/engine/rule_index.h"
#include "plugin/engine/url_pattern.h"
#include "tests/plugin/engine/qv_test_support.h"

namespace {

TEST(UrlPattern, ReadsOnlyTheImportersFamily) {
    for (const char* text : {"ads", "\\/ads\\/", "^http:\\/\\/x", "a.*b", "x$", "^[\\w.+-]+:\\/\\/([^\\/?#]*[.@])?ex\\.com([^\\w%.\\x80-\\xff-]|$)",
                             "a([^\\w%.\\x80-\\xff-]|$)b", "%20!\"&',-:;<=>@_`~", "\\[\\]\\{\\}\\(\\)\\|\\?\\*\\+\\^\\$\\.\\\\\\#"})
        EXPECT_TRUE(UrlPattern::parse(text)) << text;
    for (const char* text : {"a.b", "ads?", "a*", "(ads)", "[a-z]", "a|b", "\\d", "a$b", "x^", "a b", "\\", "\\a", "ads/", "é",
                             "^[\\w.+-]+:\\/\\/([^\\/?#]*[.@])", "([^\\w%.\\x80-\\xff-]|$"})
        EXPECT_FALSE(UrlPattern::parse(text)) << text;
    auto host = UrlPattern::parse(UrlPattern::hostRuleText("ads.example.com"));
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->isHostRule());
    EXPECT_EQ(host->host(), "ads.example.com");
    EXPECT_FALSE(UrlPattern::parse(std::string(UrlPattern::kHostAnchor) + "ads\\/([^\\w%.\\x80-\\xff-]|$)")->isHostRule());
}

// A random text of the family and a subject made from the same pieces.
struct Generator {
    std::mt19937 rng{20251218u};
    const char* const literals[12] = {"a", "b", "A", ".", "/", "?", "#", "@", "-", "%", ":", "_"};
    std::string pattern() {
        std::string t;
        unsigned start = rng() % 3;
        if (start == 1) t = "^";
        if (start == 2) t = UrlPattern::kHostAnchor;
        for (unsigned n = 1 + rng() % 5; n--;) {
            unsigned k = rng() % 10;
            if (k < 6) {
                std::string c = literals[rng() % 12];
                t += UrlPattern::isEscapedLiteral(c[0]) ? "\\" + c : c;
            } else if (k < 8) {
                t += UrlPattern::kSeparator;
            } else {
                t += UrlPattern::kAny;
            }
        }
        if (rng() % 4 == 0) t += "$";
        return t;
    }
    std::string subject() {
        static const char* const pieces[] = {"http://", "https://", "a", "b", "A", ".", "/", "?", "#", "@", "-", "%", ":", "_", "ab.", "x"};
        std::string s;
        for (unsigned n = rng() % 12; n--;) s += pieces[rng() % 16];
        return s;
    }
};

TEST(UrlPattern, AnswersAsTheLibraryDoes) {
    qvtest::LogCapture quiet;
    Generator g;
    int matched = 0;
    for (int p = 0; p < 3000; ++p) {
        std::string text = g.pattern();
        auto pattern = UrlPattern::parse(text);
        ASSERT_TRUE(pattern) << text;
        auto library = PCRegExp::initWithString(text);
        ASSERT_TRUE(library) << text;
        for (int s = 0; s < 40; ++s) {
            std::string subject = g.subject();
            bool expected = library->matchInString(subject);
            matched += expected;
            ASSERT_EQ(pattern->match(subject), expected) << "pattern " << text << "\nsubject " << subject;
        }
    }
    EXPECT_GT(matched, 10000);  // the generator reaches both answers often
}

TEST(UrlPattern, SubjectsWithALineFeedGoToTheLibrary) {
    qvtest::LogCapture quiet;
    // "$" matches before a final line feed, "." not across one: the rule asks the library.
    QuorvanticRule r = QuorvanticRuleNodeData::ruleDataWithRule("ads$", kRegexMatchType);
    ASSERT_TRUE(r->isValid());
    EXPECT_TRUE(r->matchURL(qv::Url("http://x.com/ads\n", std::nullopt)));
    QuorvanticRule any = QuorvanticRuleNodeData::ruleDataWithRule("a.*b", kRegexMatchType);
    EXPECT_FALSE(any->matchURL(qv::Url("http://x.com/a\nb", std::nullopt)));
    EXPECT_TRUE(any->matchURL(qv::Url("http://x.com/a-b", std::nullopt)));
}

TEST(RuleIndex, FindsHostRulesAsTheScanDoes) {
    qvtest::LogCapture quiet;
    RuleList rules;
    for (const char* h : {"example.com", "ads.example.com", "b.co", "x-y_z.net", "a%20b.org"})
        rules.push_back(QuorvanticRuleNodeData::ruleDataWithRule(UrlPattern::hostRuleText(h), kRegexMatchType));
    rules.push_back(QuorvanticRuleNodeData::ruleDataWithRule("tracker", kRegexMatchType));
    rules.push_back(QuorvanticRuleNodeData::ruleDataWithRule(UrlPattern::hostRuleText("example.com"), kRegexMatchType));
    RuleIndex index(rules);
    for (const char* u : {"http://example.com/", "http://ads.example.com/x", "https://www.ads.example.com:81/", "http://EXAMPLE.COM",
                          "http://u:p@b.co/", "http://b.co.uk/", "http://x-y_z.net?q", "http://a%20b.org/", "http://nope.org/example.com/",
                          "http://example.com@evil.org/", "http://x.org/tracker", "ftp://b.co", "b.co", "http://b.co\n", "http://evil.b.co.@x/"}) {
        qv::Url url(u);
        EXPECT_EQ(index.firstMatch(url), RuleIndex::firstMatchLinear(rules, url)) << u;
    }
}

// Random property lists written as XML (by libplist), and hand-written variants: whatever the
// plain reader reads must equal what libplist reads.
TEST(PlainXmlPlist, ReadsAsLibplistDoes) {
    std::mt19937 rng(7);
    auto text = [&] {
        static const char* const pieces[] = {"a", "&", "<", ">", "\"", "'", " ", "\t", "\n", "x y", "é", "]]>", "\\", "0"};
        std::string s;
        for (unsigned n = rng() % 6; n--;) s += pieces[rng() % 14];
        return s;
    };
    std::function<qv::PlistValue(int)> value = [&](int depth) -> qv::PlistValue {
        switch (rng() % (depth > 3 ? 4 : 6)) {
        case 0: return qv::PlistValue(text());
        case 1: return qv::PlistValue(static_cast<int64_t>(rng() % 2000) - 1000);
        case 2: return qv::PlistValue(rng() % 2 == 0);
        case 3: return qv::PlistValue(rng() % 8 == 0 ? INT64_MIN + static_cast<int64_t>(rng() % 3) : static_cast<int64_t>(rng()) * 1000003);
        case 4: {
            qv::PlistArray a;
            for (unsigned n = rng() % 4; n--;) a.push_back(value(depth + 1));
            return qv::PlistValue(a);
        }
        default: {
            qv::PlistDict d;
            for (unsigned n = rng() % 4; n--;) d[text()] = value(depth + 1);
            return qv::PlistValue(d);
        }
        }
    };
    int plain = 0, writtenPlain = 0;
    for (int i = 0; i < 2000; ++i) {
        qv::PlistValue v = value(0);
        auto xml = qv::toXmlPlist(v);
        ASSERT_TRUE(xml);
        auto fast = qv::parsePlainXmlPlist(*xml);
        const std::string& bytes = *xml;
        auto lib = qv::parsePlistWithLibplist(bytes);
        ASSERT_TRUE(lib);
        if (fast) {
            ++plain;
            EXPECT_EQ(*fast, *lib) << bytes;
            EXPECT_EQ(*fast, v) << bytes;
        }
        // The plain writer writes what libplist writes, byte for byte, or leaves it to libplist.
        if (auto written = qv::toPlainXmlPlist(v)) {
            ++writtenPlain;
            EXPECT_EQ(*written, *qv::toXmlPlistWithLibplist(v)) << *written;
        }
    }
    EXPECT_GT(plain, 1000);
    EXPECT_GT(writtenPlain, 1000);
    // Forms the plain reader leaves to libplist, which still reads them.
    for (const char* doc : {"<plist version=\"1.0\"><dict><key>a</key><string>1</string><key>a</key><string>2</string></dict></plist>",
                            "<plist version=\"1.0\"><string>&#65;</string></plist>", "<plist version=\"1.0\"><!-- c --><true/></plist>",
                            "<plist version=\"1.0\"><integer>0x10</integer></plist>", "<plist version=\"1.0\"><real>1.5</real></plist>"}) {
        EXPECT_FALSE(qv::parsePlainXmlPlist(doc)) << doc;
        EXPECT_TRUE(qv::parsePlistWithLibplist(doc)) << doc;
    }
}

}  // namespace
