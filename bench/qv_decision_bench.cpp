// Filter decisions per second for a mix of blocked, allowed and untouched URLs against rule
// sets of 100 to 50 000 rules (generated with a fixed seed: host-suffix rules, URL patterns
// and a few allow rules), and the cost of building the collapse script for each size.
#include <benchmark/benchmark.h>

#include <limits.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/engine/quorvantic.h"
#include "plugin/engine/rule_index.h"
#include "tests/support/temp_home.h"

namespace {

const char* kWords[] = {"media", "cdn", "static", "track", "pixel", "serve", "promo", "click", "count", "stats",
                        "beacon", "img", "banner", "sponsor", "partner", "metric", "view", "tag", "sync", "bid"};
const char* kTlds[] = {"com", "net", "org", "io", "co.uk", "de", "info", "biz"};

struct RuleSet {
    // blockedHosts holds one host for each rule in blockDomains, and blockedPaths one matching
    // path for each pattern in block, both in rule order. makeUrls draws from them to build URLs
    // that are known to hit a rule.
    RuleList blockDomains, block, allowDomains, allow;
    std::vector<std::string> blockedHosts, blockedPaths;
};

std::string word(std::mt19937& rng) { return kWords[rng() % std::size(kWords)]; }

// The seed depends on count, so benchmarks that ask for the same size work on the same rules,
// while a smaller set is not simply the start of a larger one. The result holds count + 1 rules,
// because one allow pattern is added after the loop.
RuleSet makeRules(size_t count) {
    std::mt19937 rng(1234567u + static_cast<unsigned>(count));
    RuleSet s;
    for (size_t i = 0; i < count; ++i) {
        unsigned kind = rng() % 100;
        // The thresholds split the rules into about 60% blocked hosts, 35% blocked patterns, 2%
        // allowed hosts and 3% allowed patterns.
        if (kind < 60) {  // host-suffix rule
            // The loop index keeps the hosts distinct although the word list is short: i = 17 can
            // give "cdn17.track-ads.co.uk".
            std::string host = word(rng) + std::to_string(i) + "." + word(rng) + "-ads." + kTlds[rng() % std::size(kTlds)];
            s.blockDomains.push_back(QuorvanticRuleNodeData::ruleDataWithRule(host, "domain_match"));
            s.blockedHosts.push_back(host);
        } else if (kind < 95) {  // URL pattern
            std::string w = word(rng) + std::to_string(i);
            std::string pattern, path;
            // Each case pairs a pattern with a path it matches, and the two must be changed
            // together. With w = "promo42" the first pattern accepts "/promo42/ads/x.gif". The
            // last one ends in $, so its path must stay at the very end of the URL.
            switch (rng() % 3) {
            case 0: pattern = "\\/" + w + "\\/ads?\\/"; path = "/" + w + "/ads/x.gif"; break;
            case 1: pattern = "[?&]" + w + "_id=\\d+"; path = "/p?" + w + "_id=42"; break;
            default: pattern = "\\/" + w + "[_-]\\d+x\\d+\\.(gif|png|jpe?g)$"; path = "/" + w + "-468x60.png"; break;
            }
            s.block.push_back(QuorvanticRuleNodeData::ruleDataWithRule(pattern, "regex_match"));
            s.blockedPaths.push_back(path);
        } else if (kind < 97) {
            s.allowDomains.push_back(QuorvanticRuleNodeData::ruleDataWithRule("ok" + std::to_string(i) + ".example.org", "domain_match"));
        } else {
            s.allow.push_back(QuorvanticRuleNodeData::ruleDataWithRule("\\/keep" + std::to_string(i) + "\\/", "regex_match"));
        }
    }
    // An allow rule that overrides some of the blocks below.
    s.allow.push_back(QuorvanticRuleNodeData::ruleDataWithRule("[?&]allow=1", "regex_match"));
    return s;
}

// 40% blocked (half by host, half by pattern), 10% blocked-then-allowed, 50% untouched.
std::vector<qv::Url> makeUrls(const RuleSet& s, size_t n) {
    std::mt19937 rng(99u);
    std::vector<qv::Url> urls;
    for (size_t i = 0; i < n; ++i) {
        unsigned kind = rng() % 100;
        std::string u;
        // The empty checks guard the modulo below against a zero divisor. When a list is empty,
        // the draw falls through to a later branch, in the end to an untouched URL.
        if (kind < 20 && !s.blockedHosts.empty()) {
            // The extra "x." label makes the request go to a subdomain, so the rule has to match
            // as a host suffix and not as the whole host.
            u = "http://x." + s.blockedHosts[rng() % s.blockedHosts.size()] + "/img/a.gif";
        } else if (kind < 40 && !s.blockedPaths.empty()) {
            u = "http://www." + word(rng) + ".com" + s.blockedPaths[rng() % s.blockedPaths.size()];
        } else if (kind < 50 && !s.blockedHosts.empty()) {
            // "?allow=1" matches the allow pattern that makeRules adds last. It is attached to
            // host hits only, since a query would stop the patterns anchored at the end from
            // matching.
            u = "http://x." + s.blockedHosts[rng() % s.blockedHosts.size()] + "/img/a.gif?allow=1";
        } else {
            // These hosts end in example.com, whereas the allowed hosts end in example.org and the
            // blocked ones in "-ads." plus a top-level domain, so no generated rule applies.
            u = "https://www." + word(rng) + std::to_string(rng() % 1000) + ".example.com/articles/" +
                std::to_string(rng() % 100000) + "/story.html?ref=home";
        }
        // The Url objects are constructed here, ahead of the timed loop, so their construction is
        // not part of a decision's time.
        urls.emplace_back(u);
    }
    return urls;
}

void loadInto(Quorvantic& e, const RuleSet& s) {
    e.setBlockDomainRules(s.blockDomains);
    e.setBlockRules(s.block);
    e.setAllowDomainRules(s.allowDomains);
    e.setAllowRules(s.allow);
}

// range(1): 1 with the rule index (the engine's default), 0 asking every rule in order.
void BM_Decision(benchmark::State& state) {
    // The sink drops its messages, which keeps log output out of the timing. It is replaced by an
    // empty one at the end so that it does not stay for later benchmarks.
    qv::setLogSink([](const std::string&) {});
    RuleSet rules = makeRules(static_cast<size_t>(state.range(0)));
    auto urls = makeUrls(rules, 1024);
    Quorvantic engine;
    loadInto(engine, rules);
    engine.setUseRuleIndex(state.range(1) != 0);
    size_t i = 0, blocked = 0;
    for (auto _ : state) {
        // The mask wraps the index because makeUrls was asked for 1024 URLs, a power of two: i =
        // 1024 reads entry 0 again. Another URL count needs another mask.
        const qv::Url& u = urls[i++ & 1023];
        bool allowed = engine.allowResourceLoad(u, std::nullopt);
        blocked += !allowed;
        benchmark::DoNotOptimize(allowed);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["blocked%"] = engine.blockedPercentage();
    qv::setLogSink({});
}
BENCHMARK(BM_Decision)->ArgsProduct({{100, 1000, 10000, 50000}, {0, 1}})->ArgNames({"rules", "index"})->Unit(benchmark::kMicrosecond);

// Decisions for untouched URLs only (every rule is tried): the worst case of the scan.
void BM_DecisionUntouched(benchmark::State& state) {
    RuleSet rules = makeRules(static_cast<size_t>(state.range(0)));
    Quorvantic engine;
    loadInto(engine, rules);
    engine.setUseRuleIndex(state.range(1) != 0);
    qv::Url u("https://www.news.example.com/articles/1234/story.html?ref=home");
    for (auto _ : state) benchmark::DoNotOptimize(engine.allowResourceLoad(u, std::nullopt));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecisionUntouched)->ArgsProduct({{100, 1000, 10000, 50000}, {0, 1}})->ArgNames({"rules", "index"})->Unit(benchmark::kMicrosecond);

// Building the index for a rule set (after loading or any edit of a rule text).
void BM_BuildRuleIndex(benchmark::State& state) {
    RuleSet rules = makeRules(static_cast<size_t>(state.range(0)));
    // Both block lists go into one list, copied before the timing starts; the allow rules are left
    // out.
    RuleList all = rules.blockDomains;
    all.insert(all.end(), rules.block.begin(), rules.block.end());
    for (auto _ : state) {
        RuleIndex index(all);
        // The index is destroyed at the end of each iteration, so the figure covers its
        // destruction as well as its construction.
        benchmark::DoNotOptimize(&index);
    }
}
BENCHMARK(BM_BuildRuleIndex)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// Resolves the bundle from the program's own location, not the working directory: a program at
// /b/bench/prog gives /b/bench/../Quorvantic.plugin/Contents. readlink adds no terminating zero,
// hence the string is built with the length n. If the link can't be read, the path starts from
// ".".
std::string bundleNextToProgram() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : ".";
    p = p.substr(0, p.rfind('/'));
    return p + "/../Quorvantic.plugin/Contents";
}

void BM_BuildScriptlet(benchmark::State& state) {
    qv::setPluginBundle(qv::PluginBundle(bundleNextToProgram()));
    if (!qv::pluginBundle().pathForResource("CollapseContent", "js")) {
        state.SkipWithError("CollapseContent.js not found next to the program");
        return;
    }
    RuleSet rules = makeRules(static_cast<size_t>(state.range(0)));
    Quorvantic engine;
    loadInto(engine, rules);
    size_t bytes = 0;
    for (auto _ : state) {
        engine.buildContentScriptlet();
        // The script is dereferenced right after it is built, and its size from the last iteration
        // becomes the counter.
        bytes = engine.collapseContentScriptlet()->size();
    }
    state.counters["script_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildScriptlet)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
