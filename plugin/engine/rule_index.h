#pragma once
// RuleIndex: finds the first rule of a list that matches a URL, with exactly the answer of
// asking every rule in order, without asking every rule. Host-suffix rules are looked up by
// the host's suffixes, the importer's host rules by the host's label-boundary suffixes; regular-expression rules are asked only when a literal text their
// pattern requires occurs (caselessly) in the URL or host; rules the index cannot reason
// about are always asked. The index holds the list it was built from; it is stale once any
// rule text changes (see QuorvanticRuleNodeData::textGeneration) and must then be rebuilt.

#include <array>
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
    // Tokens most addresses hold (schemes, common host labels and file types, one or two
    // characters, short numbers): keying a rule by one would ask it for most addresses.
    static bool commonInAddresses(const std::string& token);

private:
    static uint32_t gramKey(const char* p);
    static constexpr int kFilterBits = 20;  // the gram filters hold 2^20 bits (128 KiB each)
    static uint32_t filterBit(uint32_t key) { return (key * 2654435761u) >> (32 - kFilterBits); }

    // Hashes a rule text and a piece of a host alike, so that a host's suffix is looked up
    // without copying it.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    RuleList rules_;
    uint64_t generation_ = 0;
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> domainRules_;  // text -> first index
    // Host text -> index of the first rule with that host, in one flat open-addressing table
    // (a lookup costs one probe where a node-based map costs several cache misses), behind a
    // two-bit Bloom filter that rejects most absent hosts without touching the table.
    class HostTable {
    public:
        void insert(std::string_view host, uint32_t index);  // keeps the first index of a host
        // The index for the host spelled by text lower-cased, or npos; lower says the text is
        // in lower case already.
        size_t find(std::string_view text, bool lower = false) const {
            return count_ == 0 ? npos : findHashed(text, hashOf(text, lower), lower);
        }
        // The same with the text's hash (hashOf) known.
        size_t findHashed(std::string_view text, uint64_t hash, bool lower = true) const;
        bool empty() const { return count_ == 0; }

        // The hash of a text's lower-cased form, read from the text's end, so that the hashes
        // of every suffix of a text come out of one pass: start from kSeed, take hashStep with
        // each lower-case character from the last one back, and hashEnd of the running value
        // is the hash of the suffix read so far.
        static constexpr uint64_t kSeed = 1469598103934665603ull;  // FNV-1a
        static uint64_t hashStep(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 1099511628211ull; }
        static uint64_t hashEnd(uint64_t h) { return h ^ (h >> 29); }
        static uint64_t hashOf(std::string_view text, bool lower = false);

    private:
        struct Slot {
            uint64_t hash = 0;
            uint32_t index = UINT32_MAX;  // empty
            uint32_t offset = 0;          // the host in text_
            uint32_t length = 0;
        };
        void grow();
        // The filter's two bits of hash h, both in one word (one memory access per test).
        uint64_t bloomBits(uint64_t h) const { return (uint64_t(1) << ((h >> 32) & 63)) | (uint64_t(1) << ((h >> 48) & 63)); }
        void bloomSet(uint64_t h) { bloom_[h & bloomMask_] |= bloomBits(h); }
        bool bloomHas(uint64_t h) const {
            const uint64_t bits = bloomBits(h);
            return (bloom_[h & bloomMask_] & bits) == bits;
        }
        std::vector<Slot> slots_;
        std::string text_;
        std::vector<uint64_t> bloom_;
        size_t bloomMask_ = 0;  // the filter's word count less one (a power of two less one)
        size_t count_ = 0;
    };
    // URL rules that are UrlPattern host rules. A URL is looked up by each place the host anchor
    // allows, up to the first separator character after it.
    HostTable hostRules_;
    // Rules asked as candidates when a text occurs: text -> rule indices (ascending).
    struct TextBuckets {
        void add(std::string_view text, uint32_t index);
        const std::vector<uint32_t>* find(std::string_view text, bool lower = false) const;
        const std::vector<uint32_t>* findHashed(std::string_view text, uint64_t hash) const {
            size_t slot = table.findHashed(text, hash);
            return slot == npos ? nullptr : &lists[slot];
        }
        bool empty() const { return lists.empty(); }
        HostTable table;
        std::vector<std::vector<uint32_t>> lists;
    };
    // URL rules that start with a host and a separator and go on (||host^*/path): keyed by
    // that host, looked up as the host rules are.
    TextBuckets leadingHosts_;
    // Other URL rules of the UrlPattern family keyed by one whole token they hold (the one the
    // fewest rules share); a URL asks the rules of each of its tokens.
    TextBuckets tokens_;
    mutable std::vector<size_t> starts_, ends_;
    // The same texts by a hash of the text read from its end, so that every suffix of a host
    // is hashed in one pass from the host's end: hash -> first index of each text.
    static uint64_t suffixStep(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull; }
    std::unordered_map<uint64_t, std::vector<uint32_t>> domainBySuffixHash_;
    std::vector<char> domainLengthUsed_;  // by length
    // One bit per hashed suffix hash above: most suffixes are rejected without a map lookup.
    static constexpr int kDomainFilterBits = 12;
    static uint32_t domainFilterBit(uint64_t h) { return static_cast<uint32_t>((h * 0x9e3779b97f4a7c15ull) >> (64 - kDomainFilterBits)); }
    std::vector<uint64_t> domainFilter_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> urlGrams_, hostGrams_;
    // One bit per hashed gram present in the maps above: most grams of a URL are rejected
    // without a map lookup.
    std::vector<uint64_t> urlFilter_, hostFilter_;
    std::vector<uint32_t> always_;  // ascending
    mutable std::vector<uint32_t> scratch_;
    // A signature of the character pairs a URL rule's literals hold (one bit per hashed pair,
    // lower case): a candidate whose pairs the URL lacks cannot match and is not asked.
    using PairMask = std::array<uint64_t, 4>;
    static void addPairs(PairMask& mask, std::string_view lowered);
    // The signature bit (0 .. 255) of the pair a b.
    static uint32_t pairBit(unsigned char a, unsigned char b) { return ((a * 256u + b) * 2654435761u) >> 24; }
    std::vector<PairMask> pairMasks_;  // by rule index; all zero for rules not checked this way
    mutable PairMask urlPairs_{};  // of the URL being decided
    mutable std::string lowered_;
    mutable std::string loweredUrl_;  // the URL being decided, in lower case
};
