// The list reader: each Adblock Plus line against what the list rule means. A converted rule
// must block exactly the addresses the list rule blocks (checked through the rule as the
// engine asks it, and through the regular-expression library on the same text); a rule the
// model cannot say is skipped with its reason, never converted without its options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/engine/abp_list.h"
#include "plugin/engine/pc_regexp.h"
#include "plugin/engine/quorvantic.h"
#include "tests/plugin/engine/qv_test_support.h"

namespace {

using abp::LineKind;
using abp::SkipReason;

struct Converts {
    const char* line;
    const char* list;                  // the rules-file list it goes to
    std::vector<const char*> blocks;   // addresses the list rule matches
    std::vector<const char*> passes;   // addresses it does not
};

void PrintTo(const Converts& c, std::ostream* os) { *os << c.line; }

class ConvertedRule : public ::testing::TestWithParam<Converts> {};

TEST_P(ConvertedRule, MatchesWhatTheListRuleMeans) {
    qvtest::LogCapture log;
    const Converts& c = GetParam();
    abp::LineResult r = abp::convertLine(c.line);
    ASSERT_EQ(r.kind, LineKind::Rule) << r.detail;
    EXPECT_EQ(r.list, c.list);
    EXPECT_EQ(r.type, kRegexMatchType);
    QuorvanticRule rule = QuorvanticRuleNodeData::ruleDataWithRule(r.text, r.type);
    ASSERT_TRUE(rule && rule->isValid()) << r.text;
    auto library = PCRegExp::initWithString(r.text);
    ASSERT_TRUE(library) << r.text;
    for (const char* u : c.blocks) {
        EXPECT_TRUE(rule->matchURL(qv::Url(u))) << r.text << "\n  should match " << u;
        EXPECT_TRUE(library->matchInString(u)) << r.text << "\n  library, " << u;
    }
    for (const char* u : c.passes) {
        EXPECT_FALSE(rule->matchURL(qv::Url(u))) << r.text << "\n  should not match " << u;
        EXPECT_FALSE(library->matchInString(u)) << r.text << "\n  library, " << u;
    }
    EXPECT_TRUE(log.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertedRule,
    ::testing::Values(
        // ||host^: the host or any host below it, then a separator or the end.
        Converts{"||example.com^", "Block Domains",
                 {"http://example.com/", "https://ads.example.com/x.gif", "http://example.com:8080/a", "http://example.com",
                  "http://EXAMPLE.com/?q", "http://a.b.example.com#f", "ws://example.com/socket"},
                 {"http://badexample.com/", "http://example.com.evil.org/", "http://evil.org/example.com/",
                  "http://example.community/", "http://evil.org/?u=http://example.com/", "example.com"}},
        Converts{"@@||good.example.org^", "Allow Domains", {"https://good.example.org/a", "http://x.good.example.org"},
                 {"http://notgood.example.org/"}},
        // Case in the list does not matter; hosts outside ASCII are their IDNA form.
        Converts{"||ADS.Example.COM^", "Block Domains", {"http://ads.example.com/"}, {"http://example.com/"}},
        Converts{"||пример.рф^", "Block Domains", {"http://xn--e1afmkfd.xn--p1ai/", "https://www.xn--e1afmkfd.xn--p1ai"},
                 {"http://xn--e1afmkfd.xn--p1ai.com/"}},
        Converts{"||xn--80ak6aa92e.com^", "Block Domains", {"http://xn--80ak6aa92e.com/x"}, {"http://80ak6aa92e.com/"}},
        // The host anchor with more after the host.
        Converts{"||ads.example.com/banner/", "Block",
                 {"http://ads.example.com/banner/1.gif", "https://x.ads.example.com/banner/"},
                 {"http://example.com/ads.example.com/banner/", "http://ads.example.com/banners/", "http://badads.example.com/banner/"}},
        Converts{"||cacheserve.*/promodisplay/", "Block", {"http://cacheserve.net/promodisplay/x", "http://a.cacheserve.io/x/promodisplay/"},
                 {"http://mycacheserve.net/promodisplay/"}},
        Converts{"||example.com", "Block", {"http://example.com/", "http://example.community/"}, {"http://badexample.com/"}},
        // "|" anchors at either end.
        Converts{"|http://ads.", "Block", {"http://ads.x.com/", "HTTP://ADS.y.org"},
                 {"https://ads.x.com/", "http://x.org/?http://ads."}},
        Converts{".com/b.js|", "Block", {"http://x.com/b.js", "https://cdn.y.com/b.js"}, {"http://x.com/b.js?v=1", "http://x.org/b.js"}},
        Converts{"|https://ads.example.com/x.js|", "Block", {"https://ads.example.com/x.js"}, {"https://ads.example.com/x.js?"}},
        // "*" is any run, "^" a separator: not a letter, digit, "_", "-", ".", "%", or the end.
        Converts{"/banner/*/ad.", "Block", {"http://x.com/banner/123/ad.gif", "http://x.com/banner//ad."},
                 {"http://x.com/banner/ad.gif", "http://x.com/banner/1/bad.gif"}},
        Converts{"/track^", "Block", {"http://a.com/track?x=1", "http://a.com/track", "http://a.com/track/p", "http://a.com/track:1"},
                 {"http://a.com/tracking", "http://a.com/track_x", "http://a.com/track.gif", "http://a.com/track%20", "http://a.com/track-1"}},
        Converts{"^ad.js", "Block", {"http://x.com/ad.js", "http://x.com/?ad.js"}, {"http://x.com/bad.js"}},
        Converts{"||x.com^*/pixel^", "Block", {"http://x.com/a/b/pixel?1", "http://s.x.com/a/pixel"}, {"http://x.com/a/pixels", "http://x.com/pixel"}},
        Converts{"/adsjs**ads^|", "Block", {"http://x.com/adsjs/ads", "http://x.com/adsjs1ads/"}, {"http://x.com/adsjs/ads1"}},
        Converts{"*/ads/*", "Block", {"http://x.com/ads/", "http://x.com/a/ads/b"}, {"http://x.com/ads"}},
        // Characters that are special to a regular expression are literal in a list.
        Converts{"/ads.php?zone=(1)+[2]{3}\\#", "Block", {"http://x.com/ads.php?zone=(1)+[2]{3}\\#"}, {"http://x.com/adsxphp?zone=1"}},
        Converts{"/addyn|*;adtech;", "Block", {"http://x.com/addyn|3.0|123;adtech;"}, {"http://x.com/addyn;adtech;"}},
        // Text outside ASCII is matched as the browser sends it, percent-escaped UTF-8.
        Converts{"/реклама/*", "Block", {"http://x.ru/%D1%80%D0%B5%D0%BA%D0%BB%D0%B0%D0%BC%D0%B0/1", "http://x.ru/%d1%80%d0%b5%d0%ba%d0%bb%d0%b0%d0%bc%d0%b0/"},
                 {"http://x.ru/reklama/"}},
        // Exceptions go to the allow lists.
        Converts{"@@||elconfidencial.com^*/EventTracker.js", "Allow", {"https://www.elconfidencial.com/js/eventtracker.js"},
                 {"https://elconfidencial.com.x.org/EventTracker.js"}},
        // Regular expressions as they stand.
        Converts{"/(https?:\\/\\/)104\\.154\\..{100,}/", "Block",
                 {"https://104.154.1.2/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                 {"https://104.154.1.2/short"}},
        Converts{"/banner\\d+\\.gif/", "Block", {"http://x.com/BANNER12.gif"}, {"http://x.com/banner.gif"}}));

struct Skips {
    std::string_view line;
    LineKind kind;
    SkipReason reason;
};

void PrintTo(const Skips& c, std::ostream* os) { *os << qvtest::printable(std::string(c.line).c_str()); }

class SkippedLine : public ::testing::TestWithParam<Skips> {};

TEST_P(SkippedLine, IsSkippedForItsReason) {
    qvtest::LogCapture log;
    abp::LineResult r = abp::convertLine(GetParam().line);
    EXPECT_EQ(r.kind, GetParam().kind) << r.text;
    if (GetParam().kind == LineKind::Skipped) {
        EXPECT_EQ(abp::reasonName(r.reason), std::string(abp::reasonName(GetParam().reason))) << r.detail;
        EXPECT_FALSE(r.detail.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkippedLine,
    ::testing::Values(
        Skips{"! a comment", LineKind::Comment, {}}, Skips{"[Adblock Plus 2.0]", LineKind::Comment, {}},
        Skips{"", LineKind::Blank, {}}, Skips{"   \r", LineKind::Blank, {}},
        // Element hiding and its relatives are the page's business.
        Skips{"##.ad-banner", LineKind::Skipped, SkipReason::Cosmetic},
        Skips{"example.com,~foo.example.com##div[id^=\"ad\"]", LineKind::Skipped, SkipReason::Cosmetic},
        Skips{"example.com#@#.ad", LineKind::Skipped, SkipReason::Cosmetic},
        Skips{"example.com#?#div:-abp-has(> .ad)", LineKind::Skipped, SkipReason::Cosmetic},
        Skips{"example.com#$#abort-on-property-read x", LineKind::Skipped, SkipReason::Cosmetic},
        Skips{"example.com##+js(set, x, false)", LineKind::Skipped, SkipReason::Cosmetic},
        // Options the model cannot say: the rule is skipped, never converted without them.
        Skips{"||ads.example.com^$third-party", LineKind::Skipped, SkipReason::ThirdParty},
        Skips{"/oo/cl.js|$~third-party", LineKind::Skipped, SkipReason::ThirdParty},
        Skips{"-ads-manager/$domain=~wordpress.org", LineKind::Skipped, SkipReason::Domain},
        Skips{"-ad-sidebar.$image", LineKind::Skipped, SkipReason::ResourceType},
        Skips{"&refer=http$script", LineKind::Skipped, SkipReason::ResourceType},
        Skips{"-ad-manager/$~stylesheet", LineKind::Skipped, SkipReason::ResourceType},
        Skips{"||a.com^$csp=script-src 'self'", LineKind::Skipped, SkipReason::Csp},
        Skips{"||a.com/x.js$redirect=noopjs", LineKind::Skipped, SkipReason::Redirect},
        Skips{"||a.com/v.mp4$rewrite=abp-resource:blank-mp4,domain=b.com", LineKind::Skipped, SkipReason::Redirect},
        Skips{"||a.com^$important", LineKind::Skipped, SkipReason::OtherOption},
        Skips{"/Ads/$match-case", LineKind::Skipped, SkipReason::OtherOption},
        Skips{"@@||jetzt.de^$generichide", LineKind::Skipped, SkipReason::OtherOption},
        Skips{"@@||youtube.com/get_video_info?$xmlhttprequest,domain=music.youtube.com", LineKind::Skipped, SkipReason::ResourceType},
        Skips{"/(https?:\\/\\/)\\w{30,}\\.me\\/\\w{30,}\\./$script,third-party", LineKind::Skipped, SkipReason::ResourceType},
        // Expressions PCRE2 and a page script would read differently, or that do not compile.
        Skips{"/ads(?i)x/", LineKind::Skipped, SkipReason::RegularExpression},
        Skips{"/a[]]b/", LineKind::Skipped, SkipReason::RegularExpression},
        Skips{"/x\\Qy/", LineKind::Skipped, SkipReason::RegularExpression},
        Skips{"/a++b/", LineKind::Skipped, SkipReason::RegularExpression},
        Skips{"/ads/x/", LineKind::Skipped, SkipReason::RegularExpression},
        Skips{"/ab(c/", LineKind::Skipped, SkipReason::Malformed},
        Skips{std::string_view("/a\0b/", 5), LineKind::Skipped, SkipReason::Malformed},
        Skips{"/реклама/", LineKind::Skipped, SkipReason::RegularExpression},
        // Lines that would match every address, or that are not rules at all.
        Skips{"*", LineKind::Skipped, SkipReason::Malformed}, Skips{"||", LineKind::Skipped, SkipReason::Malformed},
        Skips{"|", LineKind::Skipped, SkipReason::Malformed}, Skips{"@@", LineKind::Skipped, SkipReason::Malformed},
        Skips{"||^", LineKind::Skipped, SkipReason::Malformed}, Skips{"^*^", LineKind::Skipped, SkipReason::Malformed},
        Skips{"/ads/ banner", LineKind::Skipped, SkipReason::Malformed},
        Skips{"/ads/$", LineKind::Skipped, SkipReason::Malformed},
        Skips{"||bad_\xff_host^", LineKind::Skipped, SkipReason::Malformed}));

TEST(Badfilter, NamesTheRuleItCancels) {
    EXPECT_EQ(abp::badfilterTarget("||a.com/x?$badfilter"), "||a.com/x?");
    EXPECT_EQ(abp::badfilterTarget("||a.com^$third-party,badfilter "), "||a.com^$third-party");
    EXPECT_EQ(abp::badfilterTarget("||a.com^$third-party"), std::nullopt);
    EXPECT_EQ(abp::badfilterTarget("||a.com^"), std::nullopt);
}

// Exceptions act as allow rules do: a block rule and an exception for a part of it.
TEST(ImportedRules, ExceptionsAllowWhatTheyCoverInTheEngine) {
    qvtest::FreshDefaults defaults;
    qvtest::LogCapture log;
    Quorvantic engine;
    RuleList lists[4];
    const char* keys[] = {kBlockDomainsKey, kBlockKey, kAllowDomainsKey, kAllowKey};
    for (const char* line : {"||ads.example.com^", "/banner/*", "@@||ads.example.com/ok/", "@@||safe.ads.example.com^"}) {
        abp::LineResult r = abp::convertLine(line);
        ASSERT_EQ(r.kind, LineKind::Rule);
        for (int k = 0; k < 4; ++k)
            if (r.list == keys[k]) lists[k].push_back(QuorvanticRuleNodeData::ruleDataWithRule(r.text, r.type));
    }
    engine.setBlockDomainRules(lists[0]);
    engine.setBlockRules(lists[1]);
    engine.setAllowDomainRules(lists[2]);
    engine.setAllowRules(lists[3]);
    EXPECT_FALSE(engine.allowResourceLoad(qv::Url("http://ads.example.com/x.gif"), std::nullopt));
    EXPECT_TRUE(engine.allowResourceLoad(qv::Url("http://ads.example.com/ok/x.gif"), std::nullopt));
    EXPECT_TRUE(engine.allowResourceLoad(qv::Url("http://safe.ads.example.com/x.gif"), std::nullopt));
    EXPECT_FALSE(engine.allowResourceLoad(qv::Url("http://news.org/banner/1.png"), std::nullopt));
    EXPECT_TRUE(engine.allowResourceLoad(qv::Url("http://news.org/story.html"), std::nullopt));
    EXPECT_EQ(engine.allowedUrlCount(), 2);
}

}  // namespace
