// Quorvantic's side of the side-by-side benchmark with a peer engine (bench/qv_peer_bench.sh):
// loads the rules file that quorvantic-import wrote, as the plug-in loads it, and decides a
// request corpus. Prints one JSON object: load time (median of the runs, with its parts),
// time per decision (median and 99th percentile over the corpus; with the request's URL objects
// made in the timed call, as the peer makes its own, and without), blocked count and the
// process's maximum resident set size. With --decisions it writes, per request, the decision
// and the list lines (from --lists) of the deciding block and allow rules; with --converted the
// list lines that became rules.
//
//   qv_list_bench --home DIR --corpus FILE [--repeat N] [--passes N] [--lists LIST...] [--decisions OUT] [--converted OUT]
//
// --passes N decides the corpus N more times before the timed pass (so that a profiler sees
// mostly decisions).
//
// The corpus has one request per line: type, URL and referrer (may be empty), tab-separated.
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plugin/engine/abp_list.h"
#include "plugin/engine/quorvantic.h"
#include "plugin/engine/rule_index.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

std::string bundleNextToProgram() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : ".";
    return p.substr(0, p.rfind('/')) + "/../Quorvantic.plugin/Contents";
}

struct Request {
    std::string type, url, referrer;
};

struct LoadTimes {
    double read = 0, parse = 0, rules = 0, script = 0, index = 0, total = 0;
};

// The plug-in's load of the rules file, step by step: the file, the property list, the rule
// lists with the collapse script (loadRulesFromDictionary), and the index (built by the first
// decision). The script's own share is timed by building it once more.
LoadTimes load(Quorvantic& engine) {
    LoadTimes t;
    auto t0 = Clock::now();
    auto bytes = qv::readFile(Quorvantic::rulesFilePath());
    auto t1 = Clock::now();
    if (!bytes) throw QuorvanticError("no rules file");
    auto value = qv::parsePlist(*bytes);
    bytes.reset();
    if (!value || !value->dict()) throw QuorvanticError("the rules file is no property list");
    auto t2 = Clock::now();
    engine.loadRulesFromDictionary(*value->dict());
    value.reset();
    auto t3 = Clock::now();
    engine.allowResourceLoad(qv::Url("http://warm.invalid/"), std::nullopt);
    auto t4 = Clock::now();
    engine.buildContentScriptlet();
    auto t5 = Clock::now();
    t.read = ms(t0, t1);
    t.parse = ms(t1, t2);
    t.script = ms(t4, t5);
    t.rules = ms(t2, t3) - t.script;
    t.index = ms(t3, t4);
    t.total = ms(t0, t4);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home, corpusPath, decisionsPath, convertedPath;
    std::vector<std::string> lists;
    int repeat = 1, passes = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--home") home = next();
        else if (a == "--corpus") corpusPath = next();
        else if (a == "--repeat") repeat = std::max(1, std::atoi(next().c_str()));
        else if (a == "--passes") passes = std::max(0, std::atoi(next().c_str()));
        else if (a == "--decisions") decisionsPath = next();
        else if (a == "--converted") convertedPath = next();
        else if (a == "--lists") {
            while (i + 1 < argc && argv[i + 1][0] != '-') lists.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: qv_list_bench --home DIR --corpus FILE [--repeat N] [--passes N] [--lists LIST...] [--decisions OUT] [--converted OUT]\n");
            return 2;
        }
    }
    if (home.empty() || corpusPath.empty()) return 2;
    ::setenv("HOME", home.c_str(), 1);
    qv::setPluginBundle(qv::PluginBundle(bundleNextToProgram()));
    qv::setLogSink([](const std::string&) {});

    std::vector<Request> corpus;
    {
        std::ifstream in(corpusPath);
        std::string line;
        while (std::getline(in, line)) {
            size_t a = line.find('\t'), b = line.find('\t', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            corpus.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
        }
    }

    try {
        std::vector<double> totals;
        std::vector<LoadTimes> runs;
        for (int r = 0; r + 1 < repeat; ++r) {
            Quorvantic scratch;
            runs.push_back(load(scratch));
            totals.push_back(runs.back().total);
        }
        Quorvantic engine;
        runs.push_back(load(engine));
        totals.push_back(runs.back().total);
        auto partMedian = [&](double LoadTimes::*part) {
            std::vector<double> v;
            for (const auto& t : runs) v.push_back(t.*part);
            return median(v);
        };

        // One pass to warm up (the peer's runtime compiles its code on the first calls), one timed.
        // The request's URL objects are made inside the timed call, as the peer makes its own.
        std::vector<char> blocked(corpus.size());
        for (size_t i = 0; i < corpus.size(); ++i) {
            const Request& q = corpus[i];
            std::optional<qv::Url> ref;
            if (!q.referrer.empty()) ref.emplace(q.referrer);
            blocked[i] = !engine.allowResourceLoad(qv::Url(q.url), ref);
        }
        for (int p = 0; p < passes; ++p)
            for (const Request& q : corpus) {
                std::optional<qv::Url> ref;
                if (!q.referrer.empty()) ref.emplace(q.referrer);
                engine.allowResourceLoad(qv::Url(q.url), ref);
            }
        std::vector<double> ns(corpus.size());
        size_t blockedCount = 0;
        for (size_t i = 0; i < corpus.size(); ++i) {
            const Request& q = corpus[i];
            auto t0 = Clock::now();
            std::optional<qv::Url> ref;
            if (!q.referrer.empty()) ref.emplace(q.referrer);
            bool allowed = engine.allowResourceLoad(qv::Url(q.url), ref);
            auto t1 = Clock::now();
            ns[i] = std::chrono::duration<double, std::nano>(t1 - t0).count();
            blockedCount += !allowed;
        }
        // The decision alone, with the URL objects made beforehand.
        std::vector<qv::Url> urls;
        std::vector<std::optional<qv::Url>> referrers;
        for (const Request& q : corpus) {
            urls.emplace_back(q.url);
            referrers.emplace_back(q.referrer.empty() ? std::nullopt : std::optional<qv::Url>(q.referrer));
        }
        std::vector<double> decisionOnly(corpus.size());
        for (size_t i = 0; i < corpus.size(); ++i) {
            auto t0 = Clock::now();
            bool allowed = engine.allowResourceLoad(urls[i], referrers[i]);
            auto t1 = Clock::now();
            decisionOnly[i] = std::chrono::duration<double, std::nano>(t1 - t0).count();
            (void)allowed;
        }
        std::sort(decisionOnly.begin(), decisionOnly.end());
        std::sort(ns.begin(), ns.end());
        double mean = 0;
        for (double v : ns) mean += v;
        mean /= static_cast<double>(std::max<size_t>(1, ns.size()));

        if (!decisionsPath.empty() || !convertedPath.empty()) {
            // Rule text -> the first list line that gave it.
            std::unordered_map<std::string, std::string> origin;
            std::ofstream converted;
            if (!convertedPath.empty()) converted.open(convertedPath);
            for (const auto& l : lists) {
                std::ifstream in(l);
                std::string line;
                while (std::getline(in, line)) {
                    abp::LineResult r = abp::convertLine(line);
                    if (r.kind != abp::LineKind::Rule) continue;
                    origin.try_emplace(r.list + '\t' + r.text, std::string(abp::trimmed(line)));
                    if (converted.is_open()) converted << abp::trimmed(line) << '\n';
                }
            }
            std::map<const QuorvanticRuleNodeData*, std::string> listOf;
            for (const auto& [key, rules] : {std::pair{kBlockDomainsKey, &engine.blockDomainRules()}, std::pair{kBlockKey, &engine.blockRules()},
                                             std::pair{kAllowDomainsKey, &engine.allowDomainRules()}, std::pair{kAllowKey, &engine.allowRules()}})
                for (const auto& r : *rules) listOf[r.get()] = key;
            auto lineOf = [&](const QuorvanticRule& r) {
                auto it = origin.find(listOf[r.get()] + '\t' + r->rule());
                return it == origin.end() ? "(own rule) " + r->rule() : it->second;
            };
            RuleIndex blockIndex(engine.allBlockRules()), allowIndex(engine.allAllowRules());
            std::ofstream out(decisionsPath);
            for (size_t i = 0; i < corpus.size(); ++i) {
                qv::Url u(corpus[i].url);
                size_t b = blockIndex.firstMatch(u), a = b == RuleIndex::npos ? RuleIndex::npos : allowIndex.firstMatch(u);
                out << i << '\t' << int(blocked[i]) << '\t' << (b == RuleIndex::npos ? "" : lineOf(engine.allBlockRules()[b])) << '\t'
                    << (a == RuleIndex::npos ? "" : lineOf(engine.allAllowRules()[a])) << '\n';
            }
        }

        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        size_t rules = engine.blockRules().size() + engine.blockDomainRules().size() + engine.allowRules().size() +
                       engine.allowDomainRules().size();
        std::printf(
            "{\"engine\": \"quorvantic\", \"rules\": %zu, \"requests\": %zu, \"blocked\": %zu, "
            " \"load_ms\": %.1f, \"load_runs\": %zu, \"load_parts_ms\": {\"read\": %.1f, \"parse\": %.1f, \"rules\": %.1f, "
            "\"script\": %.1f, \"index\": %.1f}, "
            " \"decision_ns\": {\"median\": %.0f, \"p99\": %.0f, \"mean\": %.0f, \"max\": %.0f}, "
            "\"decision_only_ns\": {\"median\": %.0f, \"p99\": %.0f}, \"script_bytes\": %zu, \"maxrss_kb\": %ld}\n",
            rules, corpus.size(), blockedCount, median(totals), totals.size(), partMedian(&LoadTimes::read),
            partMedian(&LoadTimes::parse), partMedian(&LoadTimes::rules), partMedian(&LoadTimes::script),
            partMedian(&LoadTimes::index), percentile(ns, 0.5), percentile(ns, 0.99), mean, ns.empty() ? 0 : ns.back(), percentile(decisionOnly, 0.5),
            percentile(decisionOnly, 0.99),
            engine.collapseContentScriptlet() ? engine.collapseContentScriptlet()->size() : 0, ru.ru_maxrss);
    } catch (const QuorvanticError& e) {
        std::fprintf(stderr, "qv_list_bench: %s\n", e.reason().c_str());
        return 1;
    }
    return 0;
}
