#include "plugin/engine/rule_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <typeinfo>

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes in ASCII lower case, and whether a byte is an ASCII letter or digit, by table.
constexpr auto kLowered = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
}();
constexpr auto kAlnum = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return t;
}();

// Escapes of one letter that stand for a class or an assertion and take no operand.
bool isSimpleEscape(char c) { return std::strchr("dDwWsSbBhHvVRXAzZGKnrtfea", c) != nullptr; }

// Length of a well-formed {n}, {n,} or {n,m} quantifier at i, or 0.
size_t quantifierLength(const std::string& p, size_t i) {
    // A form without a leading digit, such as {,3}, gives 0, and requiredLiterals then gives up on
    // the pattern. For {2,5} the scan stops at the closing brace at i + 4 and returns 5.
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
            // The escaped character is skipped as well, so \] does not close the class. A lone
            // backslash at the end moves j past the size, which ends the loop with npos.
            j += 2;
            continue;
        }
        if (c == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
            // An item such as [:alpha:] has its own ], which must not end the class. In
            // [[:alpha:]] the search finds :] at offset 8, scanning resumes at 10 and the class
            // ends at 11.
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
    // Counts open parentheses; the group ends where the count returns to 0. For (a(b)c) the inner
    // ) only brings it back to 1, and the result is i + 7.
    int depth = 0;
    size_t j = i;
    while (j < p.size()) {
        char c = p[j];
        if (c == '\\') {
            j += 2;
            continue;
        }
        if (c == '[') {
            // Parentheses inside a class are plain characters and must not change the depth.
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

bool RuleIndex::commonInAddresses(const std::string& token) {
    static const char* const common[] = {"http", "https", "www", "com", "net", "org", "de", "uk", "co", "io", "js", "css",
                                         "png", "jpg", "jpeg", "gif", "svg", "webp", "ico", "woff", "woff2", "html", "htm",
                                         "php", "asp", "aspx", "json", "xml", "txt", "id", "api", "cdn", "img", "static",
                                         "assets", "min", "ajax", "jquery", "data", "wp", "content", "uploads", "images",
                                         "image", "css2", "fonts", "font", "v1", "v2", "v3", "lang", "en", "index", "page",
                                         "type", "src", "ref", "utm", "source", "medium", "campaign", "q", "s", "t", "v"};
    // firstMatch relies on this refusal when it skips URL tokens of one or two characters without
    // a lookup.
    if (token.size() <= 2) return true;
    bool digits = true;
    for (char c : token) digits = digits && c >= '0' && c <= '9';
    // 2024 counts as common, while 12345 may still key a rule.
    if (digits && token.size() <= 4) return true;
    for (const char* c : common)
        if (token == c) return true;
    return false;
}

// Joins adjacent literal characters into runs and cuts the run at anything that may match other
// text. An empty result is no error: the constructor then finds no gram and puts the rule in
// always_. Leaving out a literal only costs speed, but reporting one that a match can lack would
// lose matches. For ab+c?\.js the runs are ab and .js.
std::vector<std::string> RuleIndex::requiredLiterals(const std::string& full) {
    // The pattern is compiled as a C string: it ends at the first NUL.
    const std::string p = full.substr(0, full.find('\0'));
    // Constructs that change how the rest reads, or that this reader does not follow.
    if (p.find("\\Q") != std::string::npos || p.find("\\E") != std::string::npos || p.find("(*") != std::string::npos ||
        p.find("(?#") != std::string::npos)
        return {};
    for (size_t at = p.find("(?"); at != std::string::npos; at = p.find("(?", at + 1)) {
        char c = at + 2 < p.size() ? p[at + 2] : '\0';
        // Groups opened by (?:, (?=, (?! or (?< pass this test; the main loop later skips them
        // whole.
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
                // Escapes such as \x41 or \1 may read further characters, so taking them as a
                // single item would misread the rest.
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
            // The group is dropped with any alternation inside it, so (a|b)cd gives only cd. A
            // quantifier after the group is met by the next turn of the loop.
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
        // The quantifier is looked at before the character is kept, because it binds to that
        // character alone: abc* gives ab, not abc.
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

// The number depends on the machine's byte order, which does no harm because keys are both built
// and looked up here. p must have four readable bytes; memcpy puts no alignment demand on it.
uint32_t RuleIndex::gramKey(const char* p) {
    uint32_t k;
    std::memcpy(&k, p, 4);
    return k;
}

RuleIndex::RuleIndex(const RuleList& rules) : rules_(rules), generation_(QuorvanticNodeData::textGeneration()) {
    static_assert(kGram == 4, "gram keys are four bytes");
    struct Keyed {
        uint32_t index;
        bool onHost;
        std::vector<std::string> literals;
    };
    std::vector<Keyed> keyed;
    pairMasks_.assign(rules_.size(), PairMask{});
    std::vector<std::pair<uint32_t, std::vector<std::string>>> byToken;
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
            hostRules_.insert(pattern->host(), i);
            continue;
        }
        if (pattern && t == typeid(QuorvanticRuleRegexpMatch)) {
            std::string host = pattern->leadingHost();
            for (const auto& lit : pattern->literals()) addPairs(pairMasks_[i], lit);
            if (!host.empty()) {
                leadingHosts_.add(host, i);
                continue;
            }
            std::vector<std::string> tokens = pattern->tokens();
            tokens.erase(std::remove_if(tokens.begin(), tokens.end(), &RuleIndex::commonInAddresses), tokens.end());
            if (!tokens.empty()) {
                byToken.push_back({i, std::move(tokens)});
                continue;
            }
        }
        keyed.push_back({i, onHost, pattern ? pattern->literals() : requiredLiterals(r->rule())});
        if (!onHost)
            for (const auto& lit : keyed.back().literals) addPairs(pairMasks_[i], lit);
    }
    // Tokens that many rules share ("ad", "js") are common in addresses too: each rule is keyed
    // by its token that the fewest rules hold, the longer one of equals.
    std::unordered_map<std::string, uint32_t> tokenShare;
    for (auto& [index, tokens] : byToken) {
        std::sort(tokens.begin(), tokens.end());
        tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
        for (const auto& t : tokens) ++tokenShare[t];
    }
    for (const auto& [index, tokens] : byToken) {
        const std::string* best = &tokens.front();
        for (const auto& t : tokens) {
            uint32_t a = tokenShare[t], b = tokenShare[*best];
            if (a < b || (a == b && t.size() > best->size())) best = &t;
        }
        tokens_.add(*best, index);
    }
    // Each rule is keyed by one gram of its literals: the one fewest rules hold (grams many rules
    // share, like ".com" or "/ad", are common in addresses too), then the least loaded so far.
    // Grams every address holds are never chosen while there is another.
    std::unordered_map<uint32_t, uint32_t> shared;
    for (const Keyed& k : keyed) {
        std::vector<uint32_t> grams;
        for (const auto& lit : k.literals)
            for (size_t g = 0; g + kGram <= lit.size(); ++g) grams.push_back(gramKey(lit.data() + g));
        std::sort(grams.begin(), grams.end());
        grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
        for (uint32_t g : grams) ++shared[g];
    }
    static const char* const everywhere[] = {"http", "ttp:", "tp:/", "p://", "ttps", "tps:", "ps:/", "s://", "://w", "//ww", "/www", "www."};
    std::unordered_map<uint32_t, uint32_t> load;  // how many rules each gram keys so far
    for (const Keyed& k : keyed) {
        uint32_t best = 0;
        bool found = false;
        uint64_t bestCost = UINT64_MAX;
        for (const auto& lit : k.literals) {
            for (size_t g = 0; g + kGram <= lit.size(); ++g) {
                uint32_t key = gramKey(lit.data() + g);
                uint64_t cost = (uint64_t(shared[key]) << 20) + load[key];
                for (const char* e : everywhere)
                    if (key == gramKey(e)) cost += uint64_t(1) << 50;
                if (cost < bestCost) {
                    bestCost = cost;
                    best = key;
                    found = true;
                }
            }
        }
        if (!found) {
            always_.push_back(k.index);
            continue;
        }
        ++load[best];
        (k.onHost ? hostGrams_ : urlGrams_)[best].push_back(k.index);
    }
    std::sort(always_.begin(), always_.end());
    for (auto [grams, filter] : {std::pair{&urlGrams_, &urlFilter_}, std::pair{&hostGrams_, &hostFilter_}}) {
        filter->assign((size_t(1) << kFilterBits) / 64, 0);
        for (const auto& [key, list] : *grams) {
            uint32_t bit = filterBit(key);
            (*filter)[bit >> 6] |= uint64_t(1) << (bit & 63);
        }
    }
    domainFilter_.assign((size_t(1) << kDomainFilterBits) / 64, 0);
    for (const auto& [text, i] : domainRules_) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (size_t k = text.size(); k-- > 0;) h = suffixStep(h, text[k]);
        domainBySuffixHash_[h].push_back(i);
        const uint32_t bit = domainFilterBit(h);
        domainFilter_[bit >> 6] |= uint64_t(1) << (bit & 63);
        if (domainLengthUsed_.size() <= text.size()) domainLengthUsed_.resize(text.size() + 1, 0);
        domainLengthUsed_[text.size()] = 1;
    }
}

uint64_t RuleIndex::HostTable::hashOf(std::string_view text, bool isLower) {
    uint64_t h = kSeed;
    for (size_t k = text.size(); k-- > 0;) h = hashStep(h, isLower ? text[k] : lower(text[k]));
    return hashEnd(h);
}

void RuleIndex::HostTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& e : old) {
        if (e.index == UINT32_MAX) continue;
        size_t at = e.hash & mask;
        while (slots_[at].index != UINT32_MAX) at = (at + 1) & mask;
        slots_[at] = e;
    }
    // About 16 filter bits per host.
    bloom_.assign(slots_.size() * 8 / 64, 0);
    bloomMask_ = bloom_.size() - 1;
    for (const Slot& e : slots_)
        if (e.index != UINT32_MAX) bloomSet(e.hash);
}

void RuleIndex::HostTable::insert(std::string_view host, uint32_t index) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const uint64_t h = hashOf(host);
    const size_t mask = slots_.size() - 1;
    size_t at = h & mask;
    for (; slots_[at].index != UINT32_MAX; at = (at + 1) & mask) {
        const Slot& e = slots_[at];
        if (e.hash == h && std::string_view(text_).substr(e.offset, e.length) == host) return;
    }
    slots_[at] = Slot{h, index, static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(host.size())};
    text_.append(host);
    ++count_;
    bloomSet(h);
}

size_t RuleIndex::HostTable::findHashed(std::string_view text, uint64_t h, bool isLower) const {
    if (count_ == 0 || !bloomHas(h)) return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask; slots_[at].index != UINT32_MAX; at = (at + 1) & mask) {
        const Slot& e = slots_[at];
        if (e.hash != h || e.length != text.size()) continue;
        bool same = true;
        for (size_t k = 0; k < text.size() && same; ++k) same = text_[e.offset + k] == (isLower ? text[k] : lower(text[k]));
        if (same) return e.index;
    }
    return npos;
}

void RuleIndex::addPairs(PairMask& mask, std::string_view lowered) {
    for (size_t k = 0; k + 1 < lowered.size(); ++k) {
        const uint32_t bit = pairBit(static_cast<unsigned char>(lowered[k]), static_cast<unsigned char>(lowered[k + 1]));
        mask[bit >> 6] |= uint64_t(1) << (bit & 63);
    }
}

// The number stored in the table is a position in lists, not a rule index. Rules must be added in
// ascending order, because firstMatch stops early within a token bucket.
void RuleIndex::TextBuckets::add(std::string_view text, uint32_t index) {
    size_t slot = table.find(text);
    if (slot == npos) {
        slot = lists.size();
        table.insert(text, static_cast<uint32_t>(slot));
        lists.emplace_back();
    }
    lists[slot].push_back(index);
}

const std::vector<uint32_t>* RuleIndex::TextBuckets::find(std::string_view text, bool isLower) const {
    const size_t slot = table.find(text, isLower);
    return slot == npos ? nullptr : &lists[slot];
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
        const std::string& h = *host;
        const size_t longest = std::min(h.size(), domainLengthUsed_.size() - 1);
        uint64_t hash = 0xcbf29ce484222325ull;
        for (size_t len = 1; len <= longest; ++len) {
            hash = suffixStep(hash, h[h.size() - len]);
            if (!domainLengthUsed_[len]) continue;
            const uint32_t bit = domainFilterBit(hash);
            if (!(domainFilter_[bit >> 6] >> (bit & 63) & 1)) continue;
            auto it = domainBySuffixHash_.find(hash);
            if (it == domainBySuffixHash_.end()) continue;
            const std::string_view suffix = std::string_view(h).substr(h.size() - len);
            for (uint32_t i : it->second)
                if (i < best && rules_[i]->rule() == suffix) best = i;
        }
    }
    scratch_.clear();
    // The URL in lower case, in one pass from its end that also reads what the index looks up
    // in it: each whole token (no rule is keyed by a token of two characters or fewer, see
    // commonInAddresses), hashed as it is read, asks the token rules keyed by it; each gram
    // (a rolling key of the last four characters read) that the filter holds asks the rules
    // keyed by it; and each character pair sets its bit of the URL's pair signature.
    const std::string& s = url.absoluteString();
    const size_t n = s.size();
    loweredUrl_.resize(n);
    char* const out = loweredUrl_.data();
    const std::string_view lowered = loweredUrl_;
    {
        const bool tokens = !tokens_.empty(), grams = !urlGrams_.empty();
        uint64_t hash = HostTable::kSeed;
        size_t tokenEnd = npos;  // one past the end of the token being read
        auto tokenAt = [&](size_t from) {
            if (tokenEnd - from <= 2) return;
            if (const auto* list = tokens_.findHashed(lowered.substr(from, tokenEnd - from), HostTable::hashEnd(hash)))
                for (uint32_t r : *list) {
                    if (r >= best) break;
                    scratch_.push_back(r);
                }
        };
        PairMask pairs{};
        uint32_t key = 0;  // lowered[k, k + 4) as gramKey reads it
        unsigned char next = 0;
        for (size_t k = n; k-- > 0;) {
            const unsigned char c = kLowered[static_cast<unsigned char>(s[k])];
            out[k] = static_cast<char>(c);
            key = (key << 8) | c;
            if (k + 1 < n) {
                const uint32_t bit = pairBit(c, next);
                pairs[bit >> 6] |= uint64_t(1) << (bit & 63);
            }
            next = c;
            if (grams && k + kGram <= n) {
                const uint32_t bit = filterBit(key);
                if (urlFilter_[bit >> 6] & (uint64_t(1) << (bit & 63))) {
                    auto it = urlGrams_.find(key);
                    if (it != urlGrams_.end())
                        for (uint32_t i : it->second)
                            if (i < best) scratch_.push_back(i);
                }
            }
            if (!tokens) continue;
            if (kAlnum[c]) {
                if (tokenEnd == npos) {
                    tokenEnd = k + 1;
                    hash = HostTable::kSeed;
                }
                hash = HostTable::hashStep(hash, static_cast<char>(c));
            } else if (tokenEnd != npos) {
                tokenAt(k + 1);
                tokenEnd = npos;
            }
        }
        if (tokenEnd != npos) tokenAt(0);
        urlPairs_ = pairs;
    }
    // Host rules: the text from each place the host anchor allows up to the first separator
    // character is the only host a rule starting there can spell. The places between two
    // separators end at the same character, so their texts are suffixes of one another and
    // are hashed in one pass back from that end.
    if (!hostRules_.empty() || !leadingHosts_.empty()) {
        UrlPattern::hostAnchorStarts(s, starts_);
        const size_t count = starts_.size();
        ends_.resize(count);
        for (size_t i = 0, q = 0; i < count; ++i) {
            const size_t p = starts_[i];
            if (q < p) {
                q = p;
                while (q < n && !UrlPattern::isSeparatorChar(static_cast<unsigned char>(lowered[q]))) ++q;
            }
            ends_[i] = q;
        }
        uint64_t hash = HostTable::kSeed;
        size_t at = npos, end = npos;  // hash is of lowered[at, end)
        for (size_t i = count; i-- > 0;) {
            const size_t p = starts_[i], e = ends_[i];
            if (e == p) continue;
            if (e != end) {
                end = at = e;
                hash = HostTable::kSeed;
            }
            while (at > p) hash = HostTable::hashStep(hash, lowered[--at]);
            const std::string_view key = lowered.substr(p, e - p);
            const uint64_t h = HostTable::hashEnd(hash);
            size_t r = hostRules_.findHashed(key, h);
            if (r < best) best = r;
            if (const auto* list = leadingHosts_.findHashed(key, h))
                for (uint32_t c : *list) scratch_.push_back(c);
        }
    }
    // Candidates: regular-expression rules keyed by a gram that occurs in the host (those of
    // the URL are gathered above), and the rules that are always asked.
    if (host && !hostGrams_.empty() && host->size() >= kGram) {
        lowered_.resize(host->size());
        std::transform(host->begin(), host->end(), lowered_.begin(), lower);
        for (size_t k = 0; k + kGram <= lowered_.size(); ++k) {
            const uint32_t key = gramKey(lowered_.data() + k);
            const uint32_t bit = filterBit(key);
            if (!(hostFilter_[bit >> 6] & (uint64_t(1) << (bit & 63)))) continue;
            auto it = hostGrams_.find(key);
            if (it == hostGrams_.end()) continue;
            for (uint32_t i : it->second)
                if (i < best) scratch_.push_back(i);
        }
    }
    for (uint32_t i : always_) {
        if (i >= best) break;
        scratch_.push_back(i);
    }
    // Only candidates before the best rule found so far whose literals' pairs the URL holds
    // can decide; the rest are dropped before the candidates are put in order.
    size_t kept = 0;
    for (uint32_t i : scratch_) {
        if (i >= best) continue;
        const PairMask& need = pairMasks_[i];
        if ((need[0] & ~urlPairs_[0]) | (need[1] & ~urlPairs_[1]) | (need[2] & ~urlPairs_[2]) | (need[3] & ~urlPairs_[3]))
            continue;
        scratch_[kept++] = i;
    }
    scratch_.resize(kept);
    std::sort(scratch_.begin(), scratch_.end());
    scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
    for (uint32_t i : scratch_) {
        if (i >= best) break;
        if (rules_[i]->matchURL(url)) return i;
    }
    return best;
}
