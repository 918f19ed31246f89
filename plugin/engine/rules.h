#pragma once
// The rule model: group payloads and the four kinds of filter rule (host suffix, URL regular
// expression, host regular expression, URL rewrite), their dictionary form in the rules file,
// their validation and matching, and the rules editor's validation with a message.
// Rules are shared by reference (std::shared_ptr) between the engine's lists and the editor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/engine/host.h"
#include "plugin/engine/pc_regexp.h"
#include "plugin/engine/plist_value.h"
#include "plugin/engine/tree_node.h"
#include "plugin/engine/url_pattern.h"

// A group's payload (the group title); also the base of every rule, whose text is the name.
class QuorvanticNodeData : public TreeNodeData {
public:
    explicit QuorvanticNodeData(std::string name = {}) : name_(std::move(name)) {}
    static std::shared_ptr<QuorvanticNodeData> groupDataWithName(const std::string& name);

    const std::string& name() const { return name_; }
    virtual void setName(const std::string& name);

    // Counts every change of a name or replacement anywhere in the process, so that indexes
    // over rule texts (RuleIndex) know when they are stale.
    static uint64_t textGeneration();
    std::string description() const override { return name_; }
    // Names compared case-sensitively (byte order); -1 against a payload without a name.
    int compare(const TreeNodeData& other) const override;

protected:
    std::string name_;
};

class QuorvanticRuleNodeData;
using QuorvanticRule = std::shared_ptr<QuorvanticRuleNodeData>;
using RuleList = std::vector<QuorvanticRule>;

// Type strings and dictionary keys.
inline constexpr const char* kDomainMatchType = "domain_match";
inline constexpr const char* kRegexMatchType = "regex_match";
inline constexpr const char* kRegexDomainMatchType = "regex_domain_match";
inline constexpr const char* kRegexReplaceType = "regex_replace";
inline constexpr const char* kMatchPatternKey = "MatchPattern";
inline constexpr const char* kRuleTypeKey = "RuleType";
inline constexpr const char* kFactoryRuleKey = "FactoryRule";
inline constexpr const char* kReplacementStringKey = "ReplacementString";

// Abstract rule: text (the name), type string, factory flag, validity flag.
class QuorvanticRuleNodeData : public QuorvanticNodeData {
public:
    // A rule of the class its "RuleType" selects; null for an unrecognised type.
    static QuorvanticRule ruleDataWithDictionary(const qv::PlistDict& dict);
    // A rule of the class the type selects, not a factory rule; null for an unrecognised type.
    static QuorvanticRule ruleDataWithRule(const std::string& text, const std::string& type);

    const std::string& rule() const { return name_; }
    // Stores the text (as setName) and revalidates.
    virtual void setRule(const std::string& text);
    const std::string& type() const { return type_; }
    void setType(const std::string& type);  // does not revalidate nor change the kind
    bool isFactoryRule() const { return factoryRule_; }
    void setFactoryRule(bool factory) { factoryRule_ = factory; }
    bool isValid() const { return valid_; }
    // Recomputes, stores and returns the validity flag.
    bool validate();

    virtual bool matchURL(const qv::Url& url);
    virtual qv::PlistDict asDictionary() const;

protected:
    QuorvanticRuleNodeData() = default;
    // initWithRule:andType: — subclasses construct, then call init().
    virtual void initWithRule(const std::string& text, const std::string& type);
    void initWithDictionary(const qv::PlistDict& dict);
    virtual bool computeValidity() const;
    virtual void readExtraFromDictionary(const qv::PlistDict&) {}

    std::string type_;
    bool factoryRule_ = false;
    bool valid_ = false;
};

// Common base of the concrete kinds; never matches.
class QuorvanticRuleStringMatch : public QuorvanticRuleNodeData {};

// Host suffix, compared case-sensitively, no label boundary.
class QuorvanticRuleDomainMatch : public QuorvanticRuleStringMatch {
public:
    bool matchURL(const qv::Url& url) override;
};

// Regular expression searched in the URL's full text. A text of the list importer's family
// (UrlPattern) is matched without the regular-expression library, with the same answers; its
// compiled expression is only made when asked for (matchPattern) or for a subject that only
// the library answers.
class QuorvanticRuleRegexpMatch : public QuorvanticRuleStringMatch {
public:
    void setRule(const std::string& text) override;
    bool matchURL(const qv::Url& url) override;
    PCRegExp* matchPattern() const;
    // The importer-family pattern the text spells, or null.
    const UrlPattern* urlPattern() const { return urlPattern_ ? &*urlPattern_ : nullptr; }

    // The slash test of the regular-expression kinds: false for an empty text or a "/" not
    // directly preceded by "\" (a "/" at index 0 included). *slashIndex gets the last
    // offending slash (or 0 for an empty text).
    static bool passesSlashTest(const std::string& text, int* slashIndex = nullptr);

protected:
    void initWithRule(const std::string& text, const std::string& type) override;
    bool computeValidity() const override;
    // Replace rules need the library's groups: they always compile.
    virtual bool takesUrlPattern() const { return true; }
    // Reads the text as a UrlPattern, or compiles it.
    void compileText();
    // Whether the pattern occurs in subject.
    bool search(const std::string& subject);

    mutable std::unique_ptr<PCRegExp> matchPattern_;
    std::optional<UrlPattern> urlPattern_;
};

// Regular expression searched in the host.
class QuorvanticRuleRegexpDomainMatch : public QuorvanticRuleRegexpMatch {
public:
    bool matchURL(const qv::Url& url) override;
};

// Regular expression plus replacement pattern; rewrites URLs.
class QuorvanticRuleRegexpReplace : public QuorvanticRuleRegexpMatch {
public:
    static std::shared_ptr<QuorvanticRuleRegexpReplace> initWithRule(const std::string& text, const std::string& type,
                                                                     const std::string& replacement);
    const std::optional<std::string>& replacementString() const { return replacementString_; }
    void setReplacementString(const std::optional<std::string>& replacement);  // does not validate
    // The rewritten URL text, or nullopt when the rule does not match.
    std::optional<std::string> replace(const qv::Url& url);
    std::string description() const override;  // "pattern --> replacement"
    qv::PlistDict asDictionary() const override;

protected:
    using QuorvanticRuleRegexpMatch::initWithRule;
    bool computeValidity() const override;
    bool takesUrlPattern() const override { return false; }
    void readExtraFromDictionary(const qv::PlistDict& dict) override;
    std::optional<std::string> replacementString_;
};

// The rules editor's validation with a message: "empty string", "unescaped / character -
// replace with \/", the library's compile error, or "unknown rule type: <type>" (index -1)
// for any type other than the three match kinds.
bool validateRule(const QuorvanticRuleNodeData& rule, int* errorIndex, std::string* errorMessage);
