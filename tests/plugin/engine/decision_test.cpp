/*
 * Checks how the engine decides whether an address may load, and how it rewrites, counts and
 * reports. The fixture fills an engine with small fixed rule lists on fresh defaults, and its
 * parameter picks the plain scan or the index, so both paths must give the same answers. Most
 * tests ask through decide, a thin wrapper over allowResourceLoad. Rules, counters and the
 * filtering switch live in the engine, while features such as cross-site blocking and rewriting
 * are switched by keys in the defaults, which the tests change between calls.
 */
#include <gtest/gtest.h>

#include "plugin/engine/quorvantic.h"
#include "tests/plugin/engine/qv_test_support.h"
#include "tests/support/temp_home.h"

namespace {

using qvtest::rule;

// Every case runs twice: scanning the rules, and through the rule index.
class Decision : public ::testing::TestWithParam<bool> {
protected:
    Decision() {
        // The parameter becomes a size threshold: 0 lets even the smallest list use the index,
        // while SIZE_MAX is more than a list can reach and forces the scan.
        engine.setRuleIndexMinimum(GetParam() ? 0 : SIZE_MAX);
        engine.setBlockDomainRules({rule("ads.example.com", "domain_match"), rule("tracker.net", "domain_match")});
        engine.setBlockRules({rule("banner\\/", "regex_match"), rule("\\.gif$", "regex_match")});
        engine.setAllowRules({rule("banner\\/keep", "regex_match"), rule("\\/ok\\/", "regex_match")});
    }
    bool decide(const std::string& url, const char* referrer = nullptr, std::optional<std::string>* log = nullptr,
                bool testMode = false) {
        // A null referrer stays an absent value, not an empty address. The difference matters,
        // because an address without a host counts as a different site while an absent referrer
        // skips that test.
        std::optional<qv::Url> ref;
        if (referrer) ref = qv::Url(referrer);
        return engine.allowResourceLoad(qv::Url(url), ref, testMode, log);
    }
    // Declared before the engine, so the defaults are in place when the engine is built and
    // outlive it on destruction.
    qvtest::FreshDefaults defaults;
    Quorvantic engine;
};

TEST_P(Decision, FirstMatchingBlockRuleIsNamedDomainRulesFirst) {
    std::optional<std::string> log;
    // Three block rules match this address: the domain, banner\/ and \.gif$. The domain list is
    // searched first, so its rule is the one named.
    EXPECT_FALSE(decide("http://ads.example.com/banner/x.gif", nullptr, &log, true));
    EXPECT_EQ(log, "action: block\nrule: ads.example.com\nresult: none\n");
    EXPECT_FALSE(decide("http://site.com/banner/x.png", nullptr, &log, true));
    EXPECT_EQ(log, "action: block\nrule: banner\\/\nresult: none\n");
    // Decisions made in test mode are counted like the others.
    EXPECT_EQ(engine.blockedUrlCount(), 2);
    EXPECT_EQ(engine.totalUrlCount(), 2);
}

TEST_P(Decision, AllowRuleOverridesBlockAndIsCounted) {
    std::optional<std::string> log;
    // The address matches both the block rule banner\/ and the allow rule banner\/keep. It counts
    // as allowed and not as blocked.
    EXPECT_TRUE(decide("http://site.com/banner/keep.png", nullptr, &log, true));
    EXPECT_EQ(log, "action: allow\nrule: banner\\/keep\nresult: none\n");
    EXPECT_EQ(engine.allowedUrlCount(), 1);
    EXPECT_EQ(engine.blockedUrlCount(), 0);
}

TEST_P(Decision, AllowRuleAloneIsSilentAndUncounted) {
    std::optional<std::string> log;
    // Only the allow rule \/ok\/ matches. With no block to override, the log is set to an empty
    // string and just the total goes up.
    EXPECT_TRUE(decide("http://site.com/ok/page.html", nullptr, &log, true));
    EXPECT_EQ(log, "");
    EXPECT_EQ(engine.allowedUrlCount(), 0);
    EXPECT_EQ(engine.totalUrlCount(), 1);
}

TEST_P(Decision, FilteringOffAllowsEverythingButStillCounts) {
    engine.toggleContentFiltering();
    // The preset text shows whether the engine writes to the log at all; an empty log would not
    // tell "cleared" from "left alone".
    std::optional<std::string> log = "untouched";
    EXPECT_TRUE(decide("http://ads.example.com/", nullptr, &log));
    EXPECT_EQ(log, "untouched");
    EXPECT_EQ(engine.totalUrlCount(), 1);
    // Test mode applies the rules with filtering off.
    EXPECT_FALSE(decide("http://ads.example.com/", nullptr, &log, true));
    engine.toggleContentFiltering();
    EXPECT_TRUE(engine.enableFiltering());
}

TEST_P(Decision, CrossSiteOnTheLastTwoLabels) {
    defaults.defaults->setBool(kQVBlockCrossSiteContent, true);
    // This rule matches the address tested next, so the refusal shows that the cross-site test
    // outranks allow rules.
    engine.setAllowRules({rule("img", "regex_match")});
    std::optional<std::string> log;
    // Refused even though an allow rule matches; the log names only the page's host.
    EXPECT_FALSE(decide("http://img.example.net/a.png", "http://news.example.com/story", &log, true));
    EXPECT_EQ(log, "action: block\nrule: cross_site\nresult: none\n");
    // Only the last two labels are compared. Both hosts end in co.uk, so they count as one site
    // and the load passes.
    EXPECT_TRUE(decide("http://ads.other.co.uk/x.png", "http://news.example.co.uk/", &log, true));
    struct Case {
        const char* url;
        const char* referrer;
        bool allowed;
    } cases[] = {
        {"http://cdn.example.com/x.js", "http://www.example.com/", true},
        {"http://example.com/x.js", "http://www.example.com/", true},
        {"http://example.org/x.js", "http://www.example.com/", false},
        {"http://intranet/x.js", "http://intranet/", true},          // equal single-label hosts
        {"http://a.intranet/x.js", "http://intranet/", false},       // single label against two
        {"file:///tmp/x.js", "http://www.example.com/", false},      // no host: a different site
        {"http://www.example.com/x.js", "about:blank", false},
    };
    // None of these addresses matches a block rule, so each result comes from the cross-site test
    // alone.
    for (const auto& c : cases) EXPECT_EQ(decide(c.url, c.referrer), c.allowed) << c.url << " from " << c.referrer;
    // Without a referrer there is no cross-site test.
    EXPECT_TRUE(decide("http://img.example.net/a.png"));
}

TEST_P(Decision, UnfilteredPageAndItsResourcesPass) {
    // The exemption covers the page's own address and any request that names it as referrer. Both
    // addresses below would otherwise be blocked by domain rules.
    engine.startLoadWithoutFilter("http://ads.example.com/page");
    std::optional<std::string> log = "untouched";
    EXPECT_TRUE(decide("http://ads.example.com/page", nullptr, &log));
    EXPECT_TRUE(decide("http://tracker.net/x.gif", "http://ads.example.com/page", &log));
    EXPECT_EQ(log, "untouched");
    EXPECT_FALSE(engine.shouldCollapseContentForUrl("http://ads.example.com/page"));
    // Ending the load lifts the exemption, and the same two requests are refused again.
    engine.finishLoad("http://ads.example.com/page");
    EXPECT_FALSE(decide("http://tracker.net/x.gif", "http://ads.example.com/page", &log));
    EXPECT_FALSE(decide("http://ads.example.com/page"));
}

TEST_P(Decision, UnionsFollowTheSetters) {
    // Two domain rules and two expression rules make four, with the domain rules in front.
    EXPECT_EQ(engine.allBlockRules().size(), 4u);
    EXPECT_EQ(engine.allBlockRules()[0]->rule(), "ads.example.com");
    engine.setBlockDomainRules({});
    EXPECT_EQ(engine.allBlockRules().size(), 2u);
    // Neither remaining expression matches this address, so only the removed domain rule could
    // have blocked it.
    EXPECT_TRUE(decide("http://ads.example.com/"));
    engine.setAllowDomainRules({rule("site.com", "domain_match")});
    EXPECT_EQ(engine.allAllowRules()[0]->rule(), "site.com");
    EXPECT_TRUE(decide("http://site.com/banner/x.png"));
}

TEST_P(Decision, EditedRuleTextFiltersAtOnce) {
    // The engine and this pointer share one rule object, so the edit takes effect without calling
    // a setter again. In the index run, the index has to follow the new text too.
    auto r = engine.blockRules()[0];
    r->setRule("poster\\/");
    EXPECT_FALSE(decide("http://site.com/poster/x.png"));
    EXPECT_TRUE(decide("http://site.com/banner/x.png"));
}

TEST_P(Decision, TransmogrifyFirstRuleWinsOnlyWhenEnabled) {
    engine.setTransmogrificationRules({qvtest::replaceRule("^http:", "https:"), qvtest::replaceRule("example", "elsewhere"),
                                       rule("never", "regex_match")});
    qv::Url url("http://example.com/a");
    EXPECT_EQ(engine.transmogrify(url), std::nullopt);  // the key is off
    std::optional<std::string> log;
    // Test mode applies the rewrite rules although the key is off, and fills the log.
    EXPECT_EQ(engine.transmogrify(url, true, &log), "https://example.com/a");
    EXPECT_EQ(log, "action: transmogrify\nrule: ^http: --> https:\nresult: https://example.com/a\n");

    defaults.defaults->setBool(kQVEnableTransmogrifier, true);
    EXPECT_EQ(engine.transmogrify(url), "https://example.com/a");
    // The ftp address fails ^http: and falls through to the second rule. The next one matches no
    // rule and gives no value, which callers can tell from a rewrite.
    EXPECT_EQ(engine.transmogrify(qv::Url("ftp://example.com/")), "ftp://elsewhere.com/");
    EXPECT_EQ(engine.transmogrify(qv::Url("ftp://other/")), std::nullopt);
    // An unfiltered load suppresses rewriting just as it suppresses blocking, and so does
    // switching filtering off below.
    engine.startLoadWithoutFilter("http://example.com/a");
    EXPECT_EQ(engine.transmogrify(url), std::nullopt);
    engine.finishLoad("http://example.com/a");
    engine.toggleContentFiltering();
    EXPECT_EQ(engine.transmogrify(url), std::nullopt);
}

TEST_P(Decision, PercentageAndDefaults) {
    // Nothing has been counted yet, so the share must come out as 0 instead of a division by zero.
    EXPECT_EQ(engine.blockedPercentage(), 0.0f);
    for (int i = 0; i < 3; ++i) decide("http://tracker.net/x");
    for (int i = 0; i < 5; ++i) decide("http://fine.org/x");
    // Three blocked of eight in total is 3 / 8 = 37.5 percent.
    EXPECT_FLOAT_EQ(engine.blockedPercentage(), 37.5f);

    engine.saveUserDefaults();
    EXPECT_EQ(defaults.defaults->integerForKey(kQVTotalUrlCount), 8);
    EXPECT_EQ(defaults.defaults->integerForKey(kQVBlockedUrlCount), 3);

    // Stored before the second engine reads the defaults, so the checks below can tell a kept NO
    // from a key that had no value.
    defaults.defaults->setBool(kQVCollapseAdSizedImages, false);
    Quorvantic next;
    next.readUserDefaults();
    EXPECT_EQ(next.totalUrlCount(), 8);
    EXPECT_EQ(next.blockedUrlCount(), 3);
    EXPECT_EQ(next.allowedUrlCount(), 0);
    // Keys with no value get YES; a stored NO stays.
    EXPECT_FALSE(defaults.defaults->boolForKey(kQVCollapseAdSizedImages));
    EXPECT_TRUE(defaults.defaults->boolForKey(kQVEnableContextualMenu));
    EXPECT_TRUE(defaults.defaults->boolForKey(kQVCollapseBlockedContent));
}

TEST_P(Decision, CollapseTest) {
    // The key has no value in fresh defaults and reads as NO. Collapsing needs both the key and
    // filtering switched on.
    EXPECT_FALSE(engine.shouldCollapseContentForUrl("http://a/"));
    defaults.defaults->setBool(kQVCollapseBlockedContent, true);
    EXPECT_TRUE(engine.shouldCollapseContentForUrl("http://a/"));
    engine.toggleContentFiltering();
    EXPECT_FALSE(engine.shouldCollapseContentForUrl("http://a/"));
}

TEST_P(Decision, RulesTestReport) {
    bvtest::TempDir dir;
    // The replacement file's address is built from the bundle's Resources folder, so the bundle
    // has to stay alive for the whole test.
    qvtest::TestBundle bundle(dir.path(), {});
    Quorvantic& shared = engine;
    std::string blocked = shared.rulesTestReport(qv::Url("http://site.com/banner/a.png"), {}, {rule("banner\\/", "regex_match")},
                                                 {}, {});
    std::string fileUrl = "file://" + (bundle.contents() / "Resources" / "blocked").string();
    EXPECT_EQ(blocked, "overall result: blocked\naction: block\nrule: banner\\/\nresult: none\nblocked file replacement: " + fileUrl);
    EXPECT_EQ(engine.blockedFileForUrl("anything").absoluteString(), fileUrl);

    // The report's decision leaves this engine's counters alone; its rewrite step is this engine's.
    defaults.defaults->setBool(kQVEnableTransmogrifier, true);
    engine.setTransmogrificationRules({qvtest::replaceRule("^http:", "https:")});
    // With all four lists empty nothing can block the address, so the report goes on to the
    // rewrite step.
    std::string allowed = engine.rulesTestReport(qv::Url("http://site.com/a.png"), {}, {}, {}, {});
    EXPECT_EQ(allowed, "overall result: allowed\ntransmogrifier result url: https://site.com/a.png");
    EXPECT_EQ(engine.totalUrlCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(ScanAndIndex, Decision, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "index" : "scan"; });

}  // namespace
