// Fuzzes the rule index against the plain scan: rules (type letter, text) and a URL taken from
// the input (lines); the first matching rule must be the same both ways. A fifth type reads the
// text as an Adblock Plus line and takes the rule the list importer makes of it, so that host
// rules, host-led rules and token-keyed rules reach the index.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/engine/abp_list.h"
#include "plugin/engine/host.h"
#include "plugin/engine/rule_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (qv::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    if (size > 2048) return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = in.find('\n', start);
        lines.push_back(in.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (lines.size() < 2) return 0;
    // The first line is the URL; the others are rules: a type letter and the text.
    const char* types[] = {"domain_match", "regex_match", "regex_domain_match", "regex_replace"};
    RuleList rules;
    for (size_t i = 1; i < lines.size() && rules.size() < 32; ++i) {
        if (lines[i].empty()) continue;
        unsigned pick = static_cast<unsigned char>(lines[i][0]) % 5;
        std::string text = lines[i].substr(1);
        if (pick == 4) {
            abp::LineResult converted = abp::convertLine(text);
            if (converted.kind != abp::LineKind::Rule) continue;
            rules.push_back(QuorvanticRuleNodeData::ruleDataWithRule(converted.text, converted.type));
            continue;
        }
        const char* type = types[pick];
        QuorvanticRule r = std::string(type) == "regex_replace"
                               ? QuorvanticRuleRegexpReplace::initWithRule(text, type, "x")
                               : QuorvanticRuleNodeData::ruleDataWithRule(text, type);
        if (r) rules.push_back(r);
    }
    RuleIndex index(rules);
    for (const qv::Url& url : {qv::Url(lines[0]), qv::Url("http://" + lines[0] + "/p"), qv::Url(lines[0], lines[0])}) {
        if (index.firstMatch(url) != RuleIndex::firstMatchLinear(rules, url)) __builtin_trap();
    }
    return 0;
}
