/*
 * Implements the rule kinds, their loading and saving, and the editor's check of a rule. The
 * factories choose a class by the type string; initialising then sets the text, compiles it where
 * needed and stores the outcome in valid_, which the regular-expression rules consult before
 * matching. Domain rules compare the end of the host, while the others search with a UrlPattern or
 * a PCRegExp. A shared counter rises when a setter changes a name or a replacement, so that a
 * RuleIndex can be recognised as stale. Validity depends on text, pattern and replacement, so
 * validate must run after they change.
 */
#include "plugin/engine/rules.h"

#include <atomic>

namespace {
// Relaxed order suffices for the count itself, but it does not publish the changed rule data to
// other threads.
std::atomic<uint64_t> gTextGeneration{0};
void textChanged() { gTextGeneration.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t QuorvanticNodeData::textGeneration() { return gTextGeneration.load(std::memory_order_relaxed); }

// ---- groups ----------------------------------------------------------------------------

std::shared_ptr<QuorvanticNodeData> QuorvanticNodeData::groupDataWithName(const std::string& name) {
    return std::make_shared<QuorvanticNodeData>(name);
}

void QuorvanticNodeData::setName(const std::string& name) {
    // Setting the same text again leaves existing indexes current.
    if (name != name_) {
        name_ = name;
        textChanged();
    }
}

int QuorvanticNodeData::compare(const TreeNodeData& other) const {
    auto o = dynamic_cast<const QuorvanticNodeData*>(&other);
    // Data of another family sorts after this one. Names are compared by bytes, so Zeta comes
    // before alpha.
    if (!o) return -1;
    int c = name_.compare(o->name_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- rules -----------------------------------------------------------------------------

namespace {

QuorvanticRule makeRuleOfType(const std::string& type) {
    if (type == kDomainMatchType) return std::make_shared<QuorvanticRuleDomainMatch>();
    if (type == kRegexMatchType) return std::make_shared<QuorvanticRuleRegexpMatch>();
    if (type == kRegexDomainMatchType) return std::make_shared<QuorvanticRuleRegexpDomainMatch>();
    if (type == kRegexReplaceType) return std::make_shared<QuorvanticRuleRegexpReplace>();
    return nullptr;
}

std::string stringForKey(const qv::PlistDict& dict, const char* key) {
    auto v = qv::objectForKey(dict, key);
    // A missing key and a value that is not a string both read as empty text, so a rule without a
    // pattern still loads but is invalid.
    return v && v->string() ? *v->string() : std::string();
}

}  // namespace

QuorvanticRule QuorvanticRuleNodeData::ruleDataWithDictionary(const qv::PlistDict& dict) {
    auto type = qv::objectForKey(dict, kRuleTypeKey);
    if (!type || !type->string()) return nullptr;
    QuorvanticRule r = makeRuleOfType(*type->string());
    if (r) r->initWithDictionary(dict);
    return r;
}

QuorvanticRule QuorvanticRuleNodeData::ruleDataWithRule(const std::string& text, const std::string& type) {
    QuorvanticRule r = makeRuleOfType(type);
    if (r) r->initWithRule(text, type);
    return r;
}

void QuorvanticRuleNodeData::initWithRule(const std::string& text, const std::string& type) {
    // Writes the field directly instead of calling setName, so building a rule does not raise the
    // generation.
    name_ = text;
    setType(type);
    validate();
    factoryRule_ = false;
}

void QuorvanticRuleNodeData::initWithDictionary(const qv::PlistDict& dict) {
    initWithRule(stringForKey(dict, kMatchPatternKey), stringForKey(dict, kRuleTypeKey));
    // Must follow initWithRule, which clears the flag.
    setFactoryRule(qv::boolForKey(dict, kFactoryRuleKey));
    readExtraFromDictionary(dict);
    // A replace rule is valid only with a replacement, and that has just been read, after the
    // validation inside initWithRule.
    validate();
}

void QuorvanticRuleNodeData::setRule(const std::string& text) {
    setName(text);
    validate();
}

void QuorvanticRuleNodeData::setType(const std::string& type) {
    if (type != type_) type_ = type;
}

bool QuorvanticRuleNodeData::validate() {
    valid_ = computeValidity();
    return valid_;
}

bool QuorvanticRuleNodeData::computeValidity() const { return !name_.empty(); }

bool QuorvanticRuleNodeData::matchURL(const qv::Url&) { return false; }

qv::PlistDict QuorvanticRuleNodeData::asDictionary() const {
    qv::PlistDict d;
    d[kMatchPatternKey] = qv::PlistValue(name_);
    d[kRuleTypeKey] = qv::PlistValue(type_);
    d[kFactoryRuleKey] = qv::PlistValue(factoryRule_);
    return d;
}

// ---- domain rules ----------------------------------------------------------------------

bool QuorvanticRuleDomainMatch::matchURL(const qv::Url& url) {
    const auto& host = url.host();
    if (!host || name_.empty()) return false;
    // The size test comes first so that the subtraction cannot wrap. For ads.example.com and the
    // rule example.com the comparison starts at 15 - 11 = 4. No label boundary is required, so
    // badexample.com matches as well.
    return host->size() >= name_.size() && host->compare(host->size() - name_.size(), name_.size(), name_) == 0;
}

// ---- regular-expression rules ----------------------------------------------------------

bool QuorvanticRuleRegexpMatch::passesSlashTest(const std::string& text, int* slashIndex) {
    if (text.empty()) {
        if (slashIndex) *slashIndex = 0;
        return false;
    }
    // Scans from the end, so the last unescaped slash is the one reported. In a/b\/c the slash at
    // 4 follows a backslash and passes, and the one at 1 gives false with index 1. On success
    // slashIndex is left as it was.
    for (size_t i = text.size(); i-- > 0;) {
        if (text[i] == '/' && (i == 0 || text[i - 1] != '\\')) {
            if (slashIndex) *slashIndex = static_cast<int>(i);
            return false;
        }
    }
    return true;
}

void QuorvanticRuleRegexpMatch::initWithRule(const std::string& text, const std::string& type) {
    QuorvanticRuleNodeData::initWithRule(text, type);
    // The base call validated before this text had a pattern, so validity is computed again once
    // it is compiled.
    compileText();
    validate();
}

void QuorvanticRuleRegexpMatch::setRule(const std::string& text) {
    QuorvanticRuleNodeData::setRule(text);
    // The base call judged the new text by the old pattern; compiling and validating again puts
    // the two in step.
    compileText();
    validate();
}

void QuorvanticRuleRegexpMatch::compileText() {
    // Both are cleared first, so a text that fails to compile cannot go on matching with the
    // previous pattern.
    matchPattern_.reset();
    urlPattern_.reset();
    // Every text of the family compiles, so it needs no compiling to be known valid.
    if (takesUrlPattern()) urlPattern_ = UrlPattern::parse(name_);
    if (!urlPattern_) matchPattern_ = PCRegExp::initWithString(name_);
}

PCRegExp* QuorvanticRuleRegexpMatch::matchPattern() const {
    // A text that UrlPattern parsed is compiled for the library only when first needed, and then
    // kept. A text that failed in compileText has no urlPattern_ and is not tried again.
    if (!matchPattern_ && urlPattern_) matchPattern_ = PCRegExp::initWithString(name_);
    return matchPattern_.get();
}

bool QuorvanticRuleRegexpMatch::computeValidity() const {
    return passesSlashTest(name_) && (matchPattern_ != nullptr || urlPattern_);
}

bool QuorvanticRuleRegexpMatch::search(const std::string& subject) {
    // The choice depends on the subject, so one rule may use either engine from one URL to the
    // next.
    if (urlPattern_ && !UrlPattern::needsLibrary(subject)) return urlPattern_->match(subject);
    PCRegExp* re = matchPattern();
    return re && re->matchInString(subject);
}

bool QuorvanticRuleRegexpMatch::matchURL(const qv::Url& url) {
    // A text with an unescaped slash may well compile, but it is invalid and must match nothing.
    if (!valid_) return false;
    return search(url.absoluteString());
}

bool QuorvanticRuleRegexpDomainMatch::matchURL(const qv::Url& url) {
    if (!valid_) return false;
    const auto& host = url.host();
    if (!host) return false;
    return search(*host);
}

// ---- replace rules ---------------------------------------------------------------------

std::shared_ptr<QuorvanticRuleRegexpReplace> QuorvanticRuleRegexpReplace::initWithRule(
    const std::string& text, const std::string& type, const std::string& replacement) {
    auto r = std::make_shared<QuorvanticRuleRegexpReplace>();
    r->QuorvanticRuleRegexpMatch::initWithRule(text, type);
    r->setReplacementString(replacement);
    // The setter does not validate, and the earlier validation ran before the replacement was set.
    r->validate();
    return r;
}

void QuorvanticRuleRegexpReplace::setReplacementString(const std::optional<std::string>& replacement) {
    // No replacement and an empty one count as different here, although both leave the rule
    // invalid.
    if (replacement != replacementString_) {
        replacementString_ = replacement;
        textChanged();
    }
}

void QuorvanticRuleRegexpReplace::readExtraFromDictionary(const qv::PlistDict& dict) {
    auto v = qv::objectForKey(dict, kReplacementStringKey);
    setReplacementString(v && v->string() ? std::optional<std::string>(*v->string()) : std::nullopt);
}

bool QuorvanticRuleRegexpReplace::computeValidity() const {
    return QuorvanticRuleRegexpMatch::computeValidity() && replacementString_ && !replacementString_->empty();
}

std::optional<std::string> QuorvanticRuleRegexpReplace::replace(const qv::Url& url) {
    if (!matchURL(url) || !replacementString_) return std::nullopt;
    return matchPattern_->replaceString(url.absoluteString(), *replacementString_);
}

std::string QuorvanticRuleRegexpReplace::description() const {
    return name_ + " --> " + (replacementString_ ? *replacementString_ : std::string("(null)"));
}

qv::PlistDict QuorvanticRuleRegexpReplace::asDictionary() const {
    qv::PlistDict d = QuorvanticRuleNodeData::asDictionary();
    // The key is left out when there is no replacement, so reading the dictionary back gives none
    // again.
    if (replacementString_) d[kReplacementStringKey] = qv::PlistValue(*replacementString_);
    return d;
}

// ---- the editor's validation -----------------------------------------------------------

bool validateRule(const QuorvanticRuleNodeData& rule, int* errorIndex, std::string* errorMessage) {
    const std::string& type = rule.type();
    const std::string& text = rule.rule();
    // Either output pointer may be null. The lambda returns false so that a failed check can
    // report and return in one statement.
    auto fail = [&](int index, std::string message) {
        if (errorIndex) *errorIndex = index;
        if (errorMessage) *errorMessage = std::move(message);
        return false;
    };
    if (type == kRegexMatchType || type == kRegexDomainMatchType) {
        // Tested first because passesSlashTest also fails on empty text and would lead to a
        // message about a slash that is not there.
        if (text.empty()) return fail(0, "empty string");
        int slash = -1;
        if (!QuorvanticRuleRegexpMatch::passesSlashTest(text, &slash))
            return fail(slash, "unescaped / character - replace with \\/");
        return PCRegExp::validatePattern(text, errorIndex, errorMessage);
    }
    if (type == kDomainMatchType) {
        if (text.empty()) return fail(0, "empty string");
        return true;
    }
    return fail(-1, "unknown rule type: " + type);
}
