#include "plugin/engine/rule_index.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Escapes of one letter that stand for a class or an assertion and take no operand.
bool isSimpleEscape(char c) { return std::strchr("dDwWsSbBhHvVRXAzZGKnrtfea", c) != nullptr; }

// Length of a well-formed {n}, {n,} or {n,m} quantifier at i, or 0.
size_t quantifierLength(const std::string& p, size_t i) {
    if (i >= p.size() || p[i] != '{') return 0;
    size_t j = i + 1;
    size_t digits = 0;
    while (j < p.size() && isDigit(p[j])) ++j, ++digits;
    if (digits == 0) return 0;
    if (j < p.size() && p[j] == ',') {
        ++j;
        while (j < p.size() && isDigit(p[j])) ++j;
    }
    if (j < p.size() && p[j] == '}') return j - i + 1;
    return 0;
}

// End (one past the "]") of the character class starting at i, or npos.
size_t classEnd(const std::string& p, size_t i) {
    size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a member
    while (j < p.size()) {
        char c = p[j];
        if (c == '\\') {
            j += 2;
            continue;
        }
        if (c == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
            size_t close = p.find(std::string(1, p[j + 1]) + "]", j + 2);
            if (close == std::string::npos) return std::string::npos;
            j = close + 2;
            continue;
        }
        if (c == ']') return j + 1;
        ++j;
    }
    return std::string::npos;
}

// End (one past the ")") of the group starting at i, or npos.
size_t groupEnd(const std::string& p, size_t i) {
    int depth = 0;
    size_t j = i;
    while (j < p.size()) {
        char c = p[j];
        if (c == '\\') {
            j += 2;
            continue;
        }
        if (c == '[') {
            size_t e = classEnd(p, j);
            if (e == std::string::npos) return std::string::npos;
            j = e;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return j + 1;
        ++j;
    }
    return std::string::npos;
}

}  // namespace

std::vector<std::string> RuleIndex::requiredLiterals(const std::string& full) {
    // The pattern is compiled as a C string: it ends at the first NUL.
    const std::string p = full.substr(0, full.find('\0'));
    // Constructs that change how the rest reads, or that this reader does not follow.
    if (p.find("\\Q") != std::string::npos || p.find("\\E") != std::string::npos || p.find("(*") != std::string::npos ||
        p.find("(?#") != std::string::npos)
        return {};
    for (size_t at = p.find("(?"); at != std::string::npos; at = p.find("(?", at + 1)) {
        char c = at + 2 < p.size() ? p[at + 2] : '\0';
        if (isAlnum(c) || c == '^' || c == '-' || c == ')') {
            // (?i) (?x) (?-i) (?^) ... and named forms: accepted only when clearly a named group.
            bool named = c == 'P' && at + 3 < p.size() && (p[at + 3] == '<' || p[at + 3] == '=' || p[at + 3] == '>');
            if (!named) return {};
        }
    }

    std::vector<std::string> runs;
    std::string run;
    auto endRun = [&] {
        if (!run.empty()) runs.push_back(run);
        run.clear();
    };
    size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        // One literal character: ordinary, or a non-alphanumeric escaped one.
        char value = 0;
        size_t width = 1;
        if (c == '\\') {
            if (i + 1 >= p.size()) return {};
            char e = p[i + 1];
            if (isAlnum(e)) {
                if (!isSimpleEscape(e)) return {};
                endRun();
                i += 2;
                continue;
            }
            value = e;
            width = 2;
        } else if (c == '|') {
            return {};  // alternation at the top level
        } else if (c == '[') {
            size_t e = classEnd(p, i);
            if (e == std::string::npos) return {};
            endRun();
            i = e;
            continue;
        } else if (c == '(') {
            size_t e = groupEnd(p, i);
            if (e == std::string::npos) return {};
            endRun();
            i = e;
            continue;
        } else if (c == '{') {
            size_t q = quantifierLength(p, i);
            if (q == 0) return {};  // a literal "{" or a form this reader does not follow
            endRun();
            i += q;
            continue;
        } else if (std::strchr(".^$?*+)", c)) {
            endRun();
            ++i;
            continue;
        } else {
            value = c;
        }
        size_t next = i + width;
        char q = next < p.size() ? p[next] : '\0';
        if (q == '?' || q == '*' || q == '{') {
            // Optional (or possibly repeated zero times): not required, and it ends the run.
            endRun();
            i = next;
            continue;
        }
        run.push_back(lower(value));
        if (q == '+') endRun();  // required once; what follows is not adjacent
        i = next;
    }
    endRun();
    return runs;
}

uint32_t RuleIndex::gramKey(const char* p) {
    uint32_t k;
    std::memcpy(&k, p, 4);
    return k;
}

RuleIndex::RuleIndex(const RuleList& rules) : rules_(rules), generation_(QuorvanticNodeData::textGeneration()) {
    static_assert(kGram == 4, "gram keys are four bytes");
    std::unordered_map<uint32_t, uint32_t> load;  // how many rules each gram keys so far
    for (size_t idx = 0; idx < rules_.size(); ++idx) {
        const auto& r = rules_[idx];
        const uint32_t i = static_cast<uint32_t>(idx);
        if (!r) continue;
        const TreeNodeData& data = *r;
        const std::type_info& t = typeid(data);
        if (t == typeid(QuorvanticRuleDomainMatch)) {
            if (!r->rule().empty()) domainRules_.try_emplace(r->rule(), i);  // keeps the first index
            continue;
        }
        bool onHost = t == typeid(QuorvanticRuleRegexpDomainMatch);
        bool onUrl = t == typeid(QuorvanticRuleRegexpMatch) || t == typeid(QuorvanticRuleRegexpReplace);
        if (!onHost && !onUrl) {
            always_.push_back(i);  // a kind the index does not know: always asked
            continue;
        }
        if (!r->isValid()) continue;  // invalid rules never match
        const UrlPattern* pattern = static_cast<const QuorvanticRuleRegexpMatch&>(data).urlPattern();
        if (pattern && pattern->isHostRule() && t == typeid(QuorvanticRuleRegexpMatch)) {
            hostRules_.try_emplace(pattern->host(), i);  // keeps the first index
            continue;
        }
        // Key the rule by the least used gram of its required literals.
        uint32_t best = 0;
        bool found = false;
        uint32_t bestLoad = UINT32_MAX;
        for (const auto& lit : pattern ? pattern->literals() : requiredLiterals(r->rule())) {
            for (size_t k = 0; k + kGram <= lit.size(); ++k) {
                uint32_t key = gramKey(lit.data() + k);
                auto it = load.find(key);
                uint32_t l = it == load.end() ? 0 : it->second;
                if (l < bestLoad) {
                    bestLoad = l;
                    best = key;
                    found = true;
                }
            }
        }
        if (!found) {
            always_.push_back(i);
            continue;
        }
        ++load[best];
        (onHost ? hostGrams_ : urlGrams_)[best].push_back(i);
    }
    for (auto [grams, filter] : {std::pair{&urlGrams_, &urlFilter_}, std::pair{&hostGrams_, &hostFilter_}}) {
        filter->assign(65536 / 64, 0);
        for (const auto& [key, list] : *grams) {
            uint32_t bit = filterBit(key);
            (*filter)[bit >> 6] |= uint64_t(1) << (bit & 63);
        }
    }
    for (const auto& [text, i] : domainRules_) domainLengths_.push_back(text.size());
    std::sort(domainLengths_.begin(), domainLengths_.end());
    domainLengths_.erase(std::unique(domainLengths_.begin(), domainLengths_.end()), domainLengths_.end());
}

size_t RuleIndex::firstMatchLinear(const RuleList& rules, const qv::Url& url) {
    for (size_t i = 0; i < rules.size(); ++i)
        if (rules[i] && rules[i]->matchURL(url)) return i;
    return npos;
}

size_t RuleIndex::firstMatch(const qv::Url& url) const {
    size_t best = npos;
    const auto& host = url.host();
    // Host-suffix rules: every suffix of the host whose length some rule text has.
    if (host && !domainRules_.empty()) {
        for (size_t len : domainLengths_) {
            if (len > host->size()) break;
            auto it = domainRules_.find(std::string_view(*host).substr(host->size() - len));
            if (it != domainRules_.end() && it->second < best) best = it->second;
        }
    }
    // Host rules: the text from each place the host anchor allows up to the first separator
    // character is the only host a rule starting there can spell.
    if (!hostRules_.empty()) {
        const std::string& s = url.absoluteString();
        UrlPattern::hostAnchorStarts(s, starts_);
        for (size_t p : starts_) {
            size_t q = p;
            while (q < s.size() && !UrlPattern::isSeparatorChar(static_cast<unsigned char>(s[q]))) ++q;
            if (q == p) continue;
            hostKey_.assign(s, p, q - p);
            for (char& c : hostKey_) c = lower(c);
            auto it = hostRules_.find(std::string_view(hostKey_));
            if (it != hostRules_.end() && it->second < best) best = it->second;
        }
    }
    // Candidates: regular-expression rules keyed by a gram that occurs in the URL or host,
    // and the rules that are always asked.
    scratch_.clear();
    auto gather = [&](const std::string& text, const std::unordered_map<uint32_t, std::vector<uint32_t>>& grams,
                      const std::vector<uint64_t>& filter) {
        if (grams.empty() || text.size() < kGram) return;
        lowered_.resize(text.size());
        std::transform(text.begin(), text.end(), lowered_.begin(), lower);
        for (size_t k = 0; k + kGram <= lowered_.size(); ++k) {
            const uint32_t key = gramKey(lowered_.data() + k);
            const uint32_t bit = filterBit(key);
            if (!(filter[bit >> 6] & (uint64_t(1) << (bit & 63)))) continue;
            auto it = grams.find(key);
            if (it == grams.end()) continue;
            for (uint32_t i : it->second)
                if (i < best) scratch_.push_back(i);
        }
    };
    gather(url.absoluteString(), urlGrams_, urlFilter_);
    if (host) gather(*host, hostGrams_, hostFilter_);
    for (uint32_t i : always_) {
        if (i >= best) break;
        scratch_.push_back(i);
    }
    if (scratch_.empty()) return best;
    std::sort(scratch_.begin(), scratch_.end());
    scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
    for (uint32_t i : scratch_) {
        if (i >= best) break;
        if (rules_[i]->matchURL(url)) return i;
    }
    return best;
}
