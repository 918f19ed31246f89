#pragma once
// RuleIndex: finds the first rule of a list that matches a URL, with exactly the answer of
// asking every rule in order, without asking every rule. Host-suffix rules are looked up by
// the host's suffixes, the importer's host rules by the host's label-boundary suffixes; regular-expression rules are asked only when a literal text their
// pattern requires occurs (caselessly) in the URL or host; rules the index cannot reason
// about are always asked. The index holds the list it was built from; it is stale once any
// rule text changes (see QuorvanticRuleNodeData::textGeneration) and must then be rebuilt.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/engine/rules.h"

class RuleIndex {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);
    static constexpr size_t kGram = 4;  // length of the literal pieces the regular expressions are keyed by

    explicit RuleIndex(const RuleList& rules);

    // Index in the list of the first rule whose matchURL answers YES, or npos.
    size_t firstMatch(const qv::Url& url) const;
    // The same by asking every rule in order (the reference the index must agree with).
    static size_t firstMatchLinear(const RuleList& rules, const qv::Url& url);

    // The rule-text generation the index was built at.
    uint64_t generation() const { return generation_; }
    const RuleList& rules() const { return rules_; }

    // Literal runs (ASCII-lowercased) every match of pattern must contain, as PCRE2 reads it
    // with the caseless option only. Empty when the pattern uses anything the reader does not
    // reason about (alternation at the top level, \Q, comments, inline options, ...).
    static std::vector<std::string> requiredLiterals(const std::string& pattern);

private:
    static uint32_t gramKey(const char* p);
    static uint32_t filterBit(uint32_t key) { return (key * 2654435761u) >> 16; }  // 0 .. 65535

    // Hashes a rule text and a piece of a host alike, so that a host's suffix is looked up
    // without copying it.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    RuleList rules_;
    uint64_t generation_ = 0;
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> domainRules_;  // text -> first index
    // URL rules that are UrlPattern host rules: host -> first index. A URL is looked up by each
    // place the host anchor allows, up to the first separator character after it.
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> hostRules_;
    mutable std::vector<size_t> starts_;
    mutable std::string hostKey_;
    std::vector<size_t> domainLengths_;                       // distinct text lengths
    std::unordered_map<uint32_t, std::vector<uint32_t>> urlGrams_, hostGrams_;
    // One bit per hashed gram present in the maps above: most grams of a URL are rejected
    // without a map lookup.
    std::vector<uint64_t> urlFilter_, hostFilter_;
    std::vector<uint32_t> always_;  // ascending
    mutable std::vector<uint32_t> scratch_;
    mutable std::string lowered_;
};
