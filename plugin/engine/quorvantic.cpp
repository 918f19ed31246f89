// The engine object: start-up, switch, unfiltered reloads, decisions, rewriting, counters,
// rule lists and the blocked file.
#include "plugin/engine/quorvantic.h"

#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace {

// The sum is taken in unsigned arithmetic because signed overflow is undefined. A counter at
// 2147483647 therefore wraps to -2147483648 instead of invoking undefined behaviour.
int32_t increment(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) + 1u); }

// The last label of a host and, when the host has a dot, the label before it.
struct SiteLabels {
    // Both views point into the host text given to siteLabelsOf and own nothing, so that text must
    // outlive this struct.
    std::string_view last, secondLast;
    bool hasSecond;
};

SiteLabels siteLabelsOf(std::string_view host) {
    size_t dot = host.rfind('.');
    if (dot == std::string_view::npos) return {host, {}, false};
    std::string_view before = host.substr(0, dot);
    size_t prev = before.rfind('.');
    return {host.substr(dot + 1), prev == std::string_view::npos ? before : before.substr(prev + 1), true};
}

// Whether two hosts are different sites: their last two labels differ. A missing host is a
// different site. A host with a single label has no second-to-last label: two equal
// single-label hosts are the same site, a single label against a longer host is not.
bool isCrossSite(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return true;
    SiteLabels la = siteLabelsOf(*a), lb = siteLabelsOf(*b);
    if (la.last != lb.last) return true;
    if (!la.hasSecond && !lb.hasSecond) return false;
    // The last labels are equal by now, so this catches a pair such as "com" and "example.com",
    // where just one side has a label left to compare.
    if (la.hasSecond != lb.hasSecond) return true;
    return la.secondLast != lb.secondLast;
}

// A file path as URL text: bytes outside the characters a URL path may hold are
// percent-escaped (a bundle inside a folder with spaces still gives a valid URL).
std::string fileUrlForPath(const std::string& path) {
    // The slash is in the kept set so that folder separators survive. "?", "#" and "%" are not,
    // since in a URL they would start a query, a fragment or an escape.
    return "file://" + percentEscape(path, "-._~/!$&'()*+,;=:@");
}

}  // namespace

Quorvantic::Quorvantic() = default;

// Closes the log when appWillTerminate has not already done so; that method nulls the handle,
// which prevents a second close here.
Quorvantic::~Quorvantic() {
    if (logFileHandle_) {
        std::fclose(logFileHandle_);
        logFileHandle_ = nullptr;
    }
}

Quorvantic& Quorvantic::sharedInstance() {
    static Quorvantic engine;
    return engine;
}

// Defaults come first, so that missing collapse and menu options are stored before loading the
// rules builds the collapse script.
void Quorvantic::startUp() {
    readUserDefaults();
    loadRulesAtStartUp();
}

std::string Quorvantic::version() { return qv::pluginBundle().infoValue("CFBundleShortVersionString").value_or(""); }
std::string Quorvantic::bundleVersion() { return qv::pluginBundle().infoValue("CFBundleVersion").value_or(""); }
std::string Quorvantic::nibName() { return qv::pluginBundle().infoValue("NSMainNibFile").value_or(""); }

// Presence of the key is what counts, since the mapped value is never read. Repeating the call for
// the same page leaves one entry, which stays until finishLoad gets the identical text.
void Quorvantic::startLoadWithoutFilter(const std::string& pageUrl) { reloadUrlsWithoutFilter_[pageUrl] = true; }

bool Quorvantic::shouldLoadWithoutFilter(const std::string& url) const {
    return reloadUrlsWithoutFilter_.count(url) != 0;
}

void Quorvantic::finishLoad(const std::string& pageUrl) { reloadUrlsWithoutFilter_.erase(pageUrl); }

void Quorvantic::appWillTerminate() {
    if (logFileHandle_) {
        // The order matters: fflush hands the stdio buffer to the system, fsync then asks for it
        // to reach the disk, and the descriptor must still be open for both.
        std::fflush(logFileHandle_);
        ::fsync(fileno(logFileHandle_));
        std::fclose(logFileHandle_);
        logFileHandle_ = nullptr;
    }
}

// ---- decisions ---------------------------------------------------------------------------

bool Quorvantic::allowResourceLoad(const qv::Url& url, const std::optional<qv::Url>& referrer) {
    return allowResourceLoad(url, referrer, false, nullptr);
}

bool Quorvantic::allowResourceLoad(const qv::Url& url, const std::optional<qv::Url>& referrer, bool testMode,
                                   std::optional<std::string>* logResults) {
    // The defaults are read per decision (the pane changes them at any time); the keys are
    // made once.
    static const std::string crossSiteKey = kQVBlockCrossSiteContent, loggingKey = kQVEnableLogging;
    totalUrlCount_ = increment(totalUrlCount_);
    if (!enableFiltering_ && !testMode) return true;

    const std::string& urlText = url.absoluteString();
    const std::string* referrerText = referrer ? &referrer->absoluteString() : nullptr;
    if (shouldLoadWithoutFilter(referrerText ? *referrerText : urlText)) return true;

    // A decision that names a rule is recorded in test mode (the description) or with the
    // filter log on; otherwise its record is null and the deciding rule is not looked at.
    auto recorded = [&] { return testMode || qv::userDefaults().boolForKey(loggingKey); };
    auto record = [&](const char* action, const std::optional<std::string>& ref, const std::string& rule) {
        auto line = logAction(action, urlText, ref, rule, std::nullopt, testMode);
        if (logResults) *logResults = std::move(line);
    };
    auto noRecord = [&] {
        if (logResults) *logResults = std::nullopt;
    };

    if (referrer && qv::userDefaults().boolForKey(crossSiteKey) && isCrossSite(referrer->host(), url.host())) {
        blockedUrlCount_ = increment(blockedUrlCount_);
        if (recorded()) record("block", referrer->host(), "cross_site");
        else noRecord();
        return false;
    }

    // The first block rule that matches, then the first allow rule that matches.
    size_t b = firstBlockMatch(url);
    if (b != RuleIndex::npos) {
        size_t a = firstAllowMatch(url);
        const bool logged = recorded();
        const std::optional<std::string> ref =
            logged && referrerText ? std::optional<std::string>(*referrerText) : std::nullopt;
        if (a != RuleIndex::npos) {
            if (logged) record("allow", ref, allAllowRules()[a]->rule());
            else noRecord();
            allowedUrlCount_ = increment(allowedUrlCount_);
            return true;
        }
        if (logged) record("block", ref, allBlockRules()[b]->rule());
        else noRecord();
        blockedUrlCount_ = increment(blockedUrlCount_);
        return false;
    }
    if (logResults) *logResults = std::string();
    return true;
}

std::optional<std::string> Quorvantic::transmogrify(const qv::Url& url) { return transmogrify(url, false, nullptr); }

std::optional<std::string> Quorvantic::transmogrify(const qv::Url& url, bool testMode,
                                                    std::optional<std::string>* logResults) {
    // Test mode skips the filtering switch, the unfiltered set and the transmogrifier option
    // alike, and goes straight to the rules.
    if (!testMode) {
        if (!enableFiltering_ || shouldLoadWithoutFilter(url.absoluteString()) ||
            !qv::userDefaults().boolForKey(kQVEnableTransmogrifier))
            return std::nullopt;
    }
    for (const auto& rule : transmogrificationRules_) {
        auto replace = dynamic_cast<QuorvanticRuleRegexpReplace*>(rule.get());
        if (!replace) continue;  // only replace rules rewrite
        auto result = replace->replace(url);
        // No result means the rule does not apply and the next one is tried. The first rule with a
        // result ends the search, so list order decides and rewrites are never chained.
        if (!result) continue;
        auto record = logAction("transmogrify", url.absoluteString(), std::nullopt, replace->description(), *result,
                                testMode);
        if (logResults) *logResults = std::move(record);
        return result;
    }
    return std::nullopt;
}

qv::Url Quorvantic::blockedFileForUrl(const std::string&) {
    // Kept for the life of the process (per bundle: tests may load several).
    static std::string cachedFor, cachedUrl;
    const qv::PluginBundle& bundle = qv::pluginBundle();
    if (cachedUrl.empty() || cachedFor != bundle.contentsDir()) {
        auto path = bundle.pathForResource("blocked", "");
        if (!path) {
            qv::log(qv::format("blocked file missing from %s", bundle.resourcesDir().c_str()));
            // The answer is still the place where the file would be, so callers always get a URL.
            // It is not cached, and the next call looks again.
            return qv::Url(fileUrlForPath(bundle.resourcesDir() + "/blocked"));
        }
        cachedFor = bundle.contentsDir();
        cachedUrl = fileUrlForPath(*path);
    }
    return qv::Url(cachedUrl);
}

bool Quorvantic::shouldCollapseContentForUrl(const std::string& pageUrl) const {
    if (shouldLoadWithoutFilter(pageUrl)) return false;
    if (!enableFiltering_) return false;
    return qv::userDefaults().boolForKey(kQVCollapseBlockedContent);
}

std::string Quorvantic::rulesTestReport(const qv::Url& url, const RuleList& allowRules, const RuleList& blockRules,
                                        const RuleList& allowDomainRules, const RuleList& blockDomainRules) {
    std::string report;
    bool allowed;
    std::optional<std::string> logText;
    {
        // A separate engine keeps the test away from this engine's lists and counters. It needs no
        // startUp, because filtering is on and the lists are empty from construction.
        Quorvantic fresh;
        fresh.setAllowRules(allowRules);
        fresh.setBlockRules(blockRules);
        fresh.setAllowDomainRules(allowDomainRules);
        fresh.setBlockDomainRules(blockDomainRules);
        // With no referrer passed, the cross-site check cannot fire, so the result rests on the
        // four lists alone.
        allowed = fresh.allowResourceLoad(url, std::nullopt, true, &logText);
        report = allowed ? "overall result: allowed\n" : "overall result: blocked\n";
        // When no block rule matched, logText is an empty string and adds nothing to the report.
        if (logText) report += *logText;
        if (!allowed) report += "blocked file replacement: " + fresh.blockedFileForUrl(url.absoluteString()).absoluteString();
    }
    // Runs on this engine because the fresh one has no rewriting rules. It is the ordinary call,
    // so the line is absent when filtering or the transmogrifier option is off.
    if (auto rewritten = transmogrify(url)) report += "transmogrifier result url: " + *rewritten;
    return report;
}

// ---- counters and defaults ---------------------------------------------------------------

float Quorvantic::blockedPercentage() const {
    // Before the first load the total is 0, and this avoids dividing by it.
    if (totalUrlCount_ == 0) return 0.0f;
    // Multiplying as double avoids the overflow that int32_t would reach above 21474836 blocked
    // loads. With 3 blocked out of 8 the result is 37.5.
    return static_cast<float>(static_cast<double>(blockedUrlCount_) * 100.0 / static_cast<double>(totalUrlCount_));
}

void Quorvantic::readUserDefaults() {
    auto& d = qv::userDefaults();
    totalUrlCount_ = static_cast<int32_t>(d.integerForKey(kQVTotalUrlCount));
    blockedUrlCount_ = static_cast<int32_t>(d.integerForKey(kQVBlockedUrlCount));
    allowedUrlCount_ = static_cast<int32_t>(d.integerForKey(kQVAllowedUrlCount));
    for (const char* key : {kQVCollapseAdSizedImages, kQVEnableContextualMenu, kQVCollapseBlockedContent}) {
        // Only an absent value is filled in, so a stored NO survives.
        if (!d.objectForKey(key)) d.setBool(key, true);
    }
}

void Quorvantic::saveUserDefaults() {
    auto& d = qv::userDefaults();
    d.setInteger(kQVTotalUrlCount, totalUrlCount_);
    d.setInteger(kQVBlockedUrlCount, blockedUrlCount_);
    d.setInteger(kQVAllowedUrlCount, allowedUrlCount_);
    // A failed write is only logged; the counters in memory stay as they are.
    if (!d.synchronize()) qv::log("user defaults could not be written");
}

// ---- rule lists ----------------------------------------------------------------------------

void Quorvantic::setBlockRules(RuleList rules) {
    blockRules_ = std::move(rules);
    // The union and the index built from it must go together: the index answers with positions in
    // the union, and a stale one would point at the wrong rule.
    allBlockRules_.reset();
    blockIndex_.reset();
}
void Quorvantic::setAllowRules(RuleList rules) {
    allowRules_ = std::move(rules);
    allAllowRules_.reset();
    allowIndex_.reset();
}
void Quorvantic::setBlockDomainRules(RuleList rules) {
    blockDomainRules_ = std::move(rules);
    // Domain rules feed the same union as the plain block rules, so the same two caches are
    // dropped.
    allBlockRules_.reset();
    blockIndex_.reset();
}
void Quorvantic::setAllowDomainRules(RuleList rules) {
    allowDomainRules_ = std::move(rules);
    allAllowRules_.reset();
    allowIndex_.reset();
}
// Nothing is cached from this list; transmogrify walks it directly.
void Quorvantic::setTransmogrificationRules(RuleList rules) { transmogrificationRules_ = std::move(rules); }

namespace {
// The domain rules, then the others: the order in which a URL meets them.
RuleList unionOf(const RuleList& domainRules, const RuleList& rules) {
    // With 2 domain rules and 3 others, positions 0 and 1 are domain rules and 2 to 4 the rest.
    // The lowest matching position wins, so a domain rule is the one named in the log when both
    // kinds match.
    RuleList all = domainRules;
    all.insert(all.end(), rules.begin(), rules.end());
    return all;
}
}  // namespace

const RuleList& Quorvantic::allBlockRules() {
    // Built on first use after a reset. The returned reference holds until a block list setter or
    // dropUnions clears the union, so it must not be kept across those calls.
    if (!allBlockRules_) allBlockRules_ = unionOf(blockDomainRules_, blockRules_);
    return *allBlockRules_;
}

const RuleList& Quorvantic::allAllowRules() {
    if (!allAllowRules_) allAllowRules_ = unionOf(allowDomainRules_, allowRules_);
    return *allAllowRules_;
}

void Quorvantic::dropUnions() {
    allBlockRules_.reset();
    allAllowRules_.reset();
    blockIndex_.reset();
    allowIndex_.reset();
}

// The index must be the one that belongs to the given list, as firstBlockMatch and firstAllowMatch
// pair them. Either path returns a position in that list, or npos for no match.
size_t Quorvantic::firstMatchIn(const RuleList& rules, std::optional<RuleIndex>& index, const qv::Url& url) {
    // With the default minimum, 15 rules are scanned in order and 16 go through the index.
    if (!useRuleIndex_ || rules.size() < ruleIndexMinimum_) return RuleIndex::firstMatchLinear(rules, url);
    // Rebuilt after the lists change (the union was dropped) or any rule text changed.
    if (!index || index->generation() != QuorvanticNodeData::textGeneration()) index.emplace(rules);
    return index->firstMatch(url);
}

size_t Quorvantic::firstBlockMatch(const qv::Url& url) { return firstMatchIn(allBlockRules(), blockIndex_, url); }

size_t Quorvantic::firstAllowMatch(const qv::Url& url) { return firstMatchIn(allAllowRules(), allowIndex_, url); }
