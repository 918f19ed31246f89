/*
 * Checks that looking rules up through the index gives the same answers as walking the rule list
 * one by one. The first test pins which literal pieces are taken from a pattern, the second
 * compares both lookups on generated rules and URLs, and the third drives a whole engine while
 * rule texts change under it. A piece wrongly reported as required could hide a rule that does
 * match, so syntax that is hard to judge is expected to give an empty list.
 */
#include "plugin/engine/rule_index.h"

#include <gtest/gtest.h>

#include <random>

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
