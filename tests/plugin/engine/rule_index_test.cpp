#include "plugin/engine/rule_index.h"

#include <gtest/gtest.h>

#include <random>

#include "plugin/engine/abp_list.h"
#include "plugin/engine/quorvantic.h"
#include "tests/plugin/engine/qv_test_support.h"

namespace {

using qvtest::rule;
using Lits = std::vector<std::string>;

// Pieces come out in lower case and in pattern order. In "ab+cd" the b stays, because + needs at
// least one, but the run ends there since more b's may follow before the c. In "ads?\/x" the ?
// takes the s back out, which leaves "ad", and the escaped slash then starts the new piece "/x".
TEST(RuleIndex, RequiredLiteralsOfPatterns) {
    struct Case {
        std::string pattern;
        Lits literals;
    } cases[] = {
        {"\\/ads\\/", {"/ads/"}},
        {"AdServer", {"adserver"}},
        {"ads?\\/x", {"ad", "/x"}},           // an optional character is not required
        {"ab+cd", {"ab", "cd"}},
        {"ab{2}cd", {"a", "cd"}},             // a counted character is treated as optional
        {"a(bc)?de[fg]hi", {"a", "de", "hi"}},
        {"\\d+banner\\.gif$", {"banner.gif"}},
        {"^https?:\\/\\/[^\\/]+\\/$", {"http", "://", "/"}},
        {"foo|barbaz", {}},                    // alternation at the top level
        {"\\Qa.b\\E", {}},
        {"(?i)abcd", {}},
        {"(?x)a b c d", {}},
        {"ab\\x41cd", {}},
        {"ab\\cXcd", {}},
        {"x{,3}yyyy", {}},
        {"(?:ab|cd)efgh", {"efgh"}},
        {"(?#comment)abcd", {}},
        {std::string("abcd\0efgh", 9), {"abcd"}},  // the pattern ends at a NUL
    };
    for (const auto& c : cases) EXPECT_EQ(RuleIndex::requiredLiterals(c.pattern), c.literals) << c.pattern;
}

// The index and the plain scan agree on generated rule sets and URLs, including rules of
// every kind, invalid rules, duplicates and case variants.
TEST(RuleIndex, AgreesWithTheScan) {
    qvtest::LogCapture quiet;
    // The fixed seed gives a build the same rules and URLs on each run, so a reported failure can
    // be reproduced.
    std::mt19937 rng(7);
    // Six of these pieces also occur in the host list below, so random rules hit random hosts
    // often enough to compare real matches and not only misses.
    const char* pieces[] = {"ads", "Ads", "banner", "track", "/", "\\/", ".", "\\.", "?", "+", "*", "(", ")", "[a-c]",
                            "|", "x", "media", "^", "$", "\\d", "{2}", "com", "net", "-", "_id=", "(?:ab|cd)", "\\w+"};
    const char* hostsPieces[] = {"ads", "media", "cdn", "track", "example", "com", "net", "co", "uk", "x"};
    auto randomPattern = [&] {
        std::string p;
        int n = 1 + rng() % 5;
        for (int i = 0; i < n; ++i) p += pieces[rng() % std::size(pieces)];
        return p;
    };
    auto randomHost = [&] {
        std::string h;
        int n = 1 + rng() % 4;
        for (int i = 0; i < n; ++i) h += std::string(i ? "." : "") + hostsPieces[rng() % std::size(hostsPieces)];
        return h;
    };
    const char* types[] = {"domain_match", "regex_match", "regex_domain_match", "regex_replace"};
    for (int round = 0; round < 300; ++round) {
        RuleList rules;
        int n = 1 + rng() % 60;
        for (int i = 0; i < n; ++i) {
            const char* type = types[rng() % 4];
            std::string text = std::string(type) == "domain_match" ? randomHost() : randomPattern();
            if (std::string(type) == "regex_replace")
                rules.push_back(qvtest::replaceRule(text, "r"));
            else
                rules.push_back(rule(text, type));
        }
        rules.push_back(std::make_shared<QuorvanticRuleStringMatch>());  // a kind that never matches
        RuleIndex index(rules);
        for (int u = 0; u < 200; ++u) {
            std::string url = (rng() % 2 ? "http://" : "HTTPS://") + randomHost() + (rng() % 2 ? "" : ":8080") + "/" +
                              randomPattern() + randomPattern();
            // Overwrites about one URL in ten with a form that has another scheme and no regular
            // host and port.
            if (rng() % 10 == 0) url = "about:" + randomPattern();
            qv::Url parsed(url);
            // Comparing the first match makes rule order count: when several rules fit a URL, the
            // index has to settle on the one the scan reaches first.
            ASSERT_EQ(index.firstMatch(parsed), RuleIndex::firstMatchLinear(rules, parsed)) << url;
        }
    }
}

// Imported rules of each kind the index keys differently (host rules, rules led by a host,
// rules keyed by a token, by a gram, a library expression) are found wherever they can
// match: at every label boundary, after a user part, before a port or the URL's end, in any
// case, with tokens and grams at either end of the URL. Each URL names the list line of its
// first matching rule, or nothing.
TEST(RuleIndex, ImportedRulesAreFoundWhereverTheyMatch) {
    qvtest::LogCapture quiet;
    const char* lines[] = {
        "||ads.example.com^",             // host rule
        "||tracker.net^*/pixel",          // led by a host
        "/analytics/collect",             // keyed by a token
        "adframe",                        // keyed by a gram (no bounded token)
        "/\\.swf\\?clicktag=/",       // a library expression
        "|https://cdn.host.org/ads.js|",  // anchored at both ends
        "|beacon/hit",                    // keyed by a token that starts the URL
    };
    RuleList rules;
    for (const char* line : lines) {
        abp::LineResult r = abp::convertLine(line);
        ASSERT_EQ(r.kind, abp::LineKind::Rule) << line;
        rules.push_back(rule(r.text, r.type));
        ASSERT_TRUE(rules.back()->isValid()) << line;
    }
    struct Case {
        const char* url;
        int rule;  // index in lines, or -1
    } cases[] = {
        {"http://ads.example.com/x.gif", 0},
        {"http://ADS.Example.com:8080/", 0},
        {"http://a.b.ads.example.com", 0},
        {"http://user@ads.example.com/", 0},
        {"http://evil.net@ads.example.com/", 0},
        {"http://ads.example.com@evil.net/", 0},  // the host anchor reads up to the first "/"
        {"http://badads.example.com/", -1},
        {"http://ads.example.com.evil.org/", -1},
        {"http://ads.example.com/analytics/collect", 0},  // the first rule that matches
        {"https://x.tracker.net/a/pixel?1", 1},
        {"https://tracker.net:443/x/pixel", 1},
        {"https://tracker.net/analytics/collect/pixel", 1},
        {"https://nottracker.net/pixel", -1},
        {"http://site.com/analytics/collect?x", 2},
        {"http://site.com/ANALYTICS/Collect", 2},
        {"analytics/collect", -1},  // no "/" before the token
        {"/analytics/collect", 2},  // the URL's first token
        {"http://site.com/xanalytics/collect", -1},
        {"http://site.com/p?adframe", 3},  // the URL's last grams
        {"adframe", 3},
        {"adfr", -1},
        {"abc", -1},
        {"", -1},
        {"http://x.com/a.swf?clickTAG=1", 4},
        {"https://cdn.host.org/ads.js", 5},
        {"HTTPS://CDN.HOST.ORG/ADS.JS", 5},
        {"https://cdn.host.org/ads.js?x", -1},
        {"beacon/hit", 6},
        {"Beacon/HIT?x", 6},
        {"xbeacon/hit", -1},
    };
    RuleIndex index(rules);
    for (const auto& c : cases) {
        const size_t expected = c.rule < 0 ? RuleIndex::npos : static_cast<size_t>(c.rule);
        qv::Url url(c.url);
        EXPECT_EQ(index.firstMatch(url), expected) << c.url;
        EXPECT_EQ(RuleIndex::firstMatchLinear(rules, url), expected) << c.url;
    }
}

// With lists long enough for the engine to use its index, edits of rule texts and new lists
// take effect at once.
TEST(RuleIndex, EngineRebuildsAfterARuleTextChanges) {
    qvtest::FreshDefaults defaults;
    // None of the filler texts occurs in the banner URL, so the rule appended last decides each
    // answer.
    RuleList filler;
    for (int i = 0; i < 300; ++i) filler.push_back(rule("filler" + std::to_string(i) + "\\/", "regex_match"));
    for (bool index : {true, false}) {
        Quorvantic engine;
        engine.setUseRuleIndex(index);
        auto r = rule("poster\\/", "regex_match");
        RuleList block = filler;
        block.push_back(r);
        engine.setBlockRules(block);
        qv::Url banner("http://x.com/banner/1.gif");
        EXPECT_TRUE(engine.allowResourceLoad(banner, std::nullopt));
        // The engine's list shares this rule object, so the edit happens behind its back. No
        // setter is called afterwards, and the next lookup must still see the new text.
        r->setRule("banner\\/");
        EXPECT_FALSE(engine.allowResourceLoad(banner, std::nullopt));
        auto d = rule("x.com", "domain_match");
        RuleList allow = filler;
        allow.push_back(d);
        engine.setAllowDomainRules(allow);
        EXPECT_TRUE(engine.allowResourceLoad(banner, std::nullopt));
        // The host x.com does not end with y.com, so the allow rule stops applying and the block
        // rule decides again.
        d->setRule("y.com");
        EXPECT_FALSE(engine.allowResourceLoad(banner, std::nullopt));
        engine.setBlockDomainRules({rule("x.com", "domain_match")});
        std::optional<std::string> log;
        EXPECT_FALSE(engine.allowResourceLoad(banner, std::nullopt, true, &log));
        EXPECT_EQ(log, "action: block\nrule: x.com\nresult: none\n");  // domain rules first
        r->setRule("nothing");
        engine.setBlockDomainRules({});
        EXPECT_TRUE(engine.allowResourceLoad(banner, std::nullopt));
    }
}

}  // namespace
