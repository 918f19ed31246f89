// Fuzzes rules-file loading: the input is parsed as a property list (XML or binary), loaded
// into an engine, merged with a factory rule set, saved back to property-list text and read
// again, and a few URLs are decided against the loaded rules. Input that is no property list
// is read as lines describing rules (list, kind, text), written as an XML or binary rules
// file and loaded from that, so that runs without a seed corpus reach the loader too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/engine/quorvantic.h"

namespace {

qv::PlistDict factory() {
    auto rule = [](const char* p, const char* t) {
        return qv::PlistValue(qv::PlistDict{{"MatchPattern", qv::PlistValue(p)}, {"RuleType", qv::PlistValue(t)},
                                            {"FactoryRule", qv::PlistValue(true)}});
    };
    qv::PlistDict d;
    d["Version"] = 9;
    d["Block"] = qv::PlistArray{rule("ads\\/", "regex_match")};
    d["Block Domains"] = qv::PlistArray{rule("doubleclick.net", "domain_match")};
    d["Allow"] = qv::PlistArray{};
    d["Allow Domains"] = qv::PlistArray{rule("ok.org", "domain_match")};
    d["Transmogrifications"] = qv::PlistArray{};
    return d;
}

// Lines: list letter, kind letter, rule text; the first byte picks XML or binary.
std::string rulesFileFromLines(const std::string& in) {
    const char* lists[] = {"Block", "Allow", "Block Domains", "Allow Domains", "Transmogrifications", "Version"};
    const char* types[] = {"domain_match", "regex_match", "regex_domain_match", "regex_replace", "string_match"};
    qv::PlistDict d;
    size_t start = 0;
    while (start < in.size()) {
        size_t nl = in.find('\n', start);
        std::string line = in.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? in.size() : nl + 1;
        if (line.size() < 2) continue;
        const char* list = lists[static_cast<unsigned char>(line[0]) % 6];
        if (std::string(list) == "Version") {
            d[list] = qv::PlistValue(line.substr(1));  // any text: read as its integer value
            continue;
        }
        unsigned char kind = static_cast<unsigned char>(line[1]);
        qv::PlistDict rule{{"MatchPattern", qv::PlistValue(line.substr(2))},
                           {"RuleType", qv::PlistValue(types[kind % 5])}};
        if (kind & 8) rule["FactoryRule"] = qv::PlistValue(true);
        if (kind & 16) rule["ReplacementString"] = qv::PlistValue(line.substr(2, 8));
        auto& arr = d[list];
        if (!arr.array()) arr = qv::PlistValue(qv::PlistArray{});
        arr.array()->push_back(qv::PlistValue(rule));
    }
    auto bytes = (!in.empty() && (in[0] & 1)) ? qv::toBinaryPlist(qv::PlistValue(d)) : qv::toXmlPlist(qv::PlistValue(d));
    return bytes.value_or("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (qv::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    if (size > 64 * 1024) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto value = qv::parsePlist(bytes);
    if (!value) value = qv::parsePlist(rulesFileFromLines(bytes));
    if (!value || !value->dict()) return 0;
    const qv::PlistDict& user = *value->dict();

    Quorvantic engine;
    engine.loadRulesFromDictionary(user);
    engine.setTransmogrificationRules(engine.transmogrificationRules());
    for (const char* u : {"http://ads.doubleclick.net/ads/x.gif", "https://ok.org/", "about:blank", "http://[::1]:8/x?y#z"}) {
        qv::Url url(u);
        std::optional<std::string> log;
        engine.allowResourceLoad(url, qv::Url("http://page.example.com/"), true, &log);
        engine.transmogrify(url, true, &log);
    }
    for (const auto* list : {&engine.blockRules(), &engine.allowRules(), &engine.blockDomainRules(),
                             &engine.allowDomainRules(), &engine.transmogrificationRules()}) {
        for (const auto& r : *list) {
            Quorvantic::scriptPatternLiteral(r->rule());
            int index = 0;
            std::string message;
            validateRule(*r, &index, &message);
        }
    }

    qv::PlistDict merged = Quorvantic::mergeFactoryPlist(factory(), user);
    auto xml = qv::toXmlPlist(qv::PlistValue(merged));
    if (xml) {
        auto back = qv::parsePlist(*xml);
        if (!back || !back->dict()) __builtin_trap();  // what we write must read back
    }
    auto userXml = qv::toXmlPlist(*value);
    if (userXml) {
        auto back = qv::parsePlist(*userXml);
        if (!back) __builtin_trap();
    }
    return 0;
}
