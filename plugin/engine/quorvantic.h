#pragma once
// Quorvantic: the filter engine. One shared instance decides for every load whether it is
// rewritten, loaded or refused (replaced by the bundle's "blocked" file), keeps the counters,
// writes the filter log, builds the page's collapse script, and owns the rule lists read from
// and saved to the rules file (with the first-run copy, factory upgrade and backups).
// Everything is called on one thread (the browser's main thread); nothing is locked.
// Failures of files and folders raise QuorvanticError.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "plugin/engine/host.h"
#include "plugin/engine/plist_value.h"
#include "plugin/engine/quorvantic_error.h"
#include "plugin/engine/rule_index.h"
#include "plugin/engine/rules.h"

// User-defaults keys.
inline constexpr const char* kQVBlockCrossSiteContent = "QV_BlockCrossSiteContent";
inline constexpr const char* kQVEnableTransmogrifier = "QV_EnableTransmogrifier";
inline constexpr const char* kQVCollapseBlockedContent = "QV_CollapseBlockedContent";
inline constexpr const char* kQVCollapseAdSizedImages = "QV_CollapseAdSizedImages";
inline constexpr const char* kQVEnableContextualMenu = "QV_EnableContextualMenu";
inline constexpr const char* kQVEnableLogging = "QV_EnableLogging";
inline constexpr const char* kQVTotalUrlCount = "QV_TotalUrlCount";
inline constexpr const char* kQVBlockedUrlCount = "QV_BlockedUrlCount";
inline constexpr const char* kQVAllowedUrlCount = "QV_AllowedUrlCount";
inline constexpr const char* kQVRulesOutlineViewFontSize = "QV_RulesOutlineViewFontSize";

// Rules-file keys.
inline constexpr const char* kRulesVersionKey = "Version";
inline constexpr const char* kBlockKey = "Block";
inline constexpr const char* kAllowKey = "Allow";
inline constexpr const char* kBlockDomainsKey = "Block Domains";
inline constexpr const char* kAllowDomainsKey = "Allow Domains";
inline constexpr const char* kTransmogrificationsKey = "Transmogrifications";

class Quorvantic {
public:
    // init: filtering on, counters 0, no script, empty lists and unfiltered set, not loaded.
    // Reads no defaults and no files.
    Quorvantic();
    ~Quorvantic();
    Quorvantic(const Quorvantic&) = delete;
    Quorvantic& operator=(const Quorvantic&) = delete;

    // The process-wide engine, made on first call.
    static Quorvantic& sharedInstance();

    // ---- start-up, switch, unfiltered reloads ----------------------------------------
    // The engine's share of the plug-in's start-up: readUserDefaults, then the rules
    // (checkFiles, read rules and factory files, upgrade when the factory "Version" is
    // higher, load; loading builds the collapse script). Raises QuorvanticError.
    void startUp();
    // Only the rules part of startUp (checkFiles, read, upgrade, load).
    void loadRulesAtStartUp();

    bool isLoaded() const { return loaded_; }
    void setLoaded(bool loaded) { loaded_ = loaded; }
    // Info.plist values of the plug-in bundle ("CFBundleShortVersionString",
    // "CFBundleVersion", "NSMainNibFile"); empty when missing.
    static std::string version();
    static std::string bundleVersion();
    static std::string nibName();

    bool enableFiltering() const { return enableFiltering_; }
    void toggleContentFiltering() { enableFiltering_ = !enableFiltering_; }

    // The unfiltered set of page URL texts. (Reloading the front page itself is the host's:
    // startLoadWithoutFilter with its URL text, drop its cache, reload.)
    void startLoadWithoutFilter(const std::string& pageUrl);
    bool shouldLoadWithoutFilter(const std::string& url) const;
    void finishLoad(const std::string& pageUrl);

    // Before the browser quits: flush and close the filter log.
    void appWillTerminate();

    // ---- decisions -------------------------------------------------------------------
    // YES: load as asked. logResults (may be null) receives the log line / test description,
    // "" when no block rule matched, and is left untouched where nothing is recorded.
    bool allowResourceLoad(const qv::Url& url, const std::optional<qv::Url>& referrer);
    bool allowResourceLoad(const qv::Url& url, const std::optional<qv::Url>& referrer, bool testMode,
                           std::optional<std::string>* logResults);
    // The rewritten URL text, or nullopt to leave the URL as asked.
    std::optional<std::string> transmogrify(const qv::Url& url);
    std::optional<std::string> transmogrify(const qv::Url& url, bool testMode, std::optional<std::string>* logResults);
    // The replacement for every refused load: "file://" + the path of the bundle's "blocked".
    qv::Url blockedFileForUrl(const std::string& url);
    bool shouldCollapseContentForUrl(const std::string& pageUrl) const;

    // The rules test: a fresh engine with these four lists decides url in test mode; the
    // report adds the blocked-file URL for a refusal and this engine's transmogrify result.
    std::string rulesTestReport(const qv::Url& url, const RuleList& allowRules, const RuleList& blockRules,
                                const RuleList& allowDomainRules, const RuleList& blockDomainRules);

    // ---- counters and defaults -------------------------------------------------------
    int32_t totalUrlCount() const { return totalUrlCount_; }
    int32_t blockedUrlCount() const { return blockedUrlCount_; }
    int32_t allowedUrlCount() const { return allowedUrlCount_; }
    float blockedPercentage() const;
    // Counters from the defaults; YES stored for the three collapse/menu keys with no value.
    void readUserDefaults();
    // Counters into the defaults, then flush.
    void saveUserDefaults();

    // ---- rule lists ------------------------------------------------------------------
    const RuleList& blockRules() const { return blockRules_; }
    const RuleList& allowRules() const { return allowRules_; }
    const RuleList& blockDomainRules() const { return blockDomainRules_; }
    const RuleList& allowDomainRules() const { return allowDomainRules_; }
    const RuleList& transmogrificationRules() const { return transmogrificationRules_; }
    void setBlockRules(RuleList rules);
    void setAllowRules(RuleList rules);
    void setBlockDomainRules(RuleList rules);
    void setAllowDomainRules(RuleList rules);
    void setTransmogrificationRules(RuleList rules);
    // Block domain rules then block rules / allow domain rules then allow rules; cached.
    const RuleList& allBlockRules();
    const RuleList& allAllowRules();
    // The decision finds the first matching rule of each union through a RuleIndex, which
    // answers exactly as asking every rule in order; off asks every rule (comparison runs).
    void setUseRuleIndex(bool on) { useRuleIndex_ = on; }
    // Unions shorter than this are scanned directly, which is as quick (default 16).
    void setRuleIndexMinimum(size_t rules) { ruleIndexMinimum_ = rules; }

    // ---- collapse script -------------------------------------------------------------
    // Refills the bundle's "CollapseContent.js" template with the option and the valid
    // block and allow rule texts (each escaped so it stays one regular-expression literal).
    void buildContentScriptlet();
    // Null when the template was missing or unreadable.
    const std::optional<std::string>& collapseContentScriptlet() const { return collapseContentScriptlet_; }
    // "/text/," with every character that would end the literal escaped.
    static std::string scriptPatternLiteral(const std::string& ruleText);
    // The valid rules as the template's "${BLOCK_LOOKUP}" / "${ALLOW_LOOKUP}": a JavaScript
    // object with which the page answers as testing every rule's pattern would, through
    // look-ups (see CollapseContent.js).
    static std::string scriptLookup(const RuleList& rules);
    // Counts the script's rebuilds (hosts keep a converted copy of the text per build).
    uint64_t scriptletGeneration() const { return scriptletGeneration_; }

    // ---- filter log ------------------------------------------------------------------
    // The test description in test mode; else nullopt when logging is off; else the line
    // (written when the log is open).
    std::optional<std::string> logAction(const std::string& action, const std::string& url,
                                         const std::optional<std::string>& referrer, const std::string& rule,
                                         const std::optional<std::string>& result, bool testMode);
    void loadLogFile();
    void truncateLogFile();
    bool isLogFileOpen() const { return logFileHandle_ != nullptr; }

    // ---- rules file ------------------------------------------------------------------
    static std::string rulesFilePath();  // "~/Library/Application Support/Quorvantic/Quorvantic.plist", expanded
    static std::string logFilePath();    // the same folder, "Quorvantic.log"
    static std::optional<std::string> factoryRulesPath();  // bundle resource "Quorvantic.plist"

    void checkFiles();
    static void createDirectoryAtPath(const std::string& path);
    static qv::PlistDict readRulesFromFile(const std::string& path, bool asMutable);
    void loadRulesFromDictionary(const qv::PlistDict& dict);
    static void populateRuleArray(RuleList& target, const qv::PlistValue* plistArray);
    void reloadRules();
    static qv::PlistDict mergeFactoryPlist(const qv::PlistDict& factory, const qv::PlistDict& user);
    static qv::PlistArray mergeFactoryRules(const qv::PlistValue* factoryRules, const qv::PlistValue* userRules);
    static void makeBackupFile(const std::string& path);
    // The next free backup name of path (".bak." and one more than the largest number there).
    static std::string nextBackupPath(const std::string& path);
    // Copies the file to its next backup name and answers that name; the file stays.
    static std::string copyToBackupFile(const std::string& path);
    void saveRulesToFile(const std::string& path);
    static void saveRulesDictionary(const qv::PlistDict& dict, const std::string& path);

private:
    void dropUnions();
    // Index in allBlockRules / allAllowRules of the first rule matching url, or RuleIndex::npos.
    size_t firstBlockMatch(const qv::Url& url);
    size_t firstAllowMatch(const qv::Url& url);
    // The first match in rules, through index (built or rebuilt here when it is stale) once the
    // list is long enough for it.
    size_t firstMatchIn(const RuleList& rules, std::optional<RuleIndex>& index, const qv::Url& url);

    bool enableFiltering_ = true;
    RuleList blockRules_, allowRules_, blockDomainRules_, allowDomainRules_, transmogrificationRules_;
    std::optional<RuleList> allBlockRules_, allAllowRules_;
    std::optional<RuleIndex> blockIndex_, allowIndex_;
    bool useRuleIndex_ = true;
    size_t ruleIndexMinimum_ = 16;
    std::optional<std::string> collapseContentScriptlet_;
    uint64_t scriptletGeneration_ = 0;
    std::map<std::string, bool> reloadUrlsWithoutFilter_;
    int32_t totalUrlCount_ = 0;
    int32_t blockedUrlCount_ = 0;
    int32_t allowedUrlCount_ = 0;
    std::FILE* logFileHandle_ = nullptr;
    bool loaded_ = false;
};
