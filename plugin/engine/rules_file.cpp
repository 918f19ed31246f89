// The rules file: first-run copy of the factory rules, the upgrade with its merge and
// numbered backups, loading into the engine's lists and saving them back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "plugin/engine/quorvantic.h"

namespace {

// Keeps the rule set on disk and in the engine's lists in step. At start-up the file is put in
// place if absent, then read together with the bundled copy; a lower version number in the user's
// file leads to a backup, a merge and a save before the lists are filled. Saving goes the other
// way, turning the five rule lists back into dictionaries inside the plist read from disk.
// Failures to read, write, parse or rename surface as QuorvanticError, while a single unusable
// rule is only logged and skipped. Loading appends to the lists, so a reload has to empty them
// first.
bool pathExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a dangling link counts as absent, as does a path that can't
    // be examined.
    return ::stat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".". Both "/" and "." are their own
// parent, which is what ends the recursion in createDirectoryAtPath.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The integer value of a text as Foundation reads it: leading spaces, a sign, digits;
// 0 when there are none; clamped to the 32-bit range.
int32_t intValueOf(const std::string& s) {
    int64_t v = qv::PlistValue(s).integerValue();
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A short readable form of a dictionary for the log: {key = value; ...}.
std::string describe(const qv::PlistValue& v) {
    if (auto s = v.string()) return *s;
    if (v.isBool()) return std::get<bool>(v.value) ? "1" : "0";
    if (v.isInteger()) return std::to_string(std::get<int64_t>(v.value));
    if (v.isReal()) return std::to_string(std::get<double>(v.value));
    if (auto a = v.array()) {
        std::string out = "(";
        for (size_t i = 0; i < a->size(); ++i) out += (i ? ", " : "") + describe((*a)[i]);
        return out + ")";
    }
    if (auto d = v.dict()) {
        std::string out = "{";
        // Each entry carries its own "; ", the last one included, so a single pair reads "{a = 1;
        // }".
        for (const auto& [k, e] : *d) out += k + " = " + describe(e) + "; ";
        return out + "}";
    }
    return "<data>";
}

}  // namespace

std::string Quorvantic::rulesFilePath() {
    return qv::expandTilde("~/Library/Application Support/Quorvantic/Quorvantic.plist");
}

std::string Quorvantic::logFilePath() { return qv::expandTilde("~/Library/Application Support/Quorvantic/Quorvantic.log"); }

std::optional<std::string> Quorvantic::factoryRulesPath() { return qv::pluginBundle().pathForResource("Quorvantic", "plist"); }

void Quorvantic::checkFiles() {
    const std::string rulesPath = rulesFilePath();
    // An existing file is left alone here, whatever its version; the upgrade is decided later in
    // loadRulesAtStartUp.
    if (!pathExists(rulesPath)) {
        if (auto factory = factoryRulesPath()) {
            createDirectoryAtPath(parentOf(rulesPath));
            auto bytes = qv::readFile(*factory);
            if (!bytes || !qv::writeFileAtomically(rulesPath, *bytes))
                throw QuorvanticError(
                    qv::format("Failed copying default rule set %s to %s", factory->c_str(), rulesPath.c_str()));
        }
    }
    if (qv::userDefaults().boolForKey(kQVEnableLogging)) {
        const std::string logPath = logFilePath();
        if (!pathExists(logPath)) {
            // O_EXCL makes creation fail with EEXIST if the file appeared after the check above.
            // That counts as success, and the existing log isn't truncated.
            int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 && errno != EEXIST) throw QuorvanticError(qv::format("Failed creating log file %s", logPath.c_str()));
            if (fd >= 0) ::close(fd);
        }
        loadLogFile();
    }
}

void Quorvantic::createDirectoryAtPath(const std::string& path) {
    if (path.empty() || pathExists(path)) return;
    std::string parent = parentOf(path);
    // Missing ancestors are created from the top down, since mkdir makes only one level.
    if (parent != path && !pathExists(parent)) createDirectoryAtPath(parent);
    // EEXIST is accepted because something else may create the folder between the check and this
    // call.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw QuorvanticError(qv::format("Failed creating directory %s", path.c_str()));
}

// Either returns a top-level dictionary or throws, so callers need no check for a missing or
// malformed file.
qv::PlistDict Quorvantic::readRulesFromFile(const std::string& path, bool /*asMutable: C++ values are always mutable*/) {
    auto bytes = qv::readFile(path);
    if (!bytes) throw QuorvanticError(qv::format("Failed loading data from %s", path.c_str()));
    std::string error;
    auto value = qv::parsePlist(*bytes, &error);
    if (!value) throw QuorvanticError(qv::format("Failed deserializing plist: %s", error.c_str()));
    if (!value->dict()) throw QuorvanticError("Failed deserializing plist: the top level is not a dictionary");
    return std::move(*value->dict());
}

void Quorvantic::loadRulesAtStartUp() {
    checkFiles();
    const std::string rulesPath = rulesFilePath();
    qv::PlistDict user = readRulesFromFile(rulesPath, false);
    auto factoryPath = factoryRulesPath();
    qv::PlistDict factory =
        readRulesFromFile(factoryPath ? *factoryPath : qv::pluginBundle().resourcesDir() + "/Quorvantic.plist", false);
    // Only a strictly lower user version triggers the upgrade. The merged plist takes the
    // factory's version, so the next start with the same bundle goes straight to loading.
    if (qv::intForKey(user, kRulesVersionKey) < qv::intForKey(factory, kRulesVersionKey)) {
        // This renames the rules file away, so the user's rules must already be in memory, and the
        // save below has to put a new file at the same path.
        makeBackupFile(rulesPath);
        qv::PlistDict merged = mergeFactoryPlist(factory, user);
        saveRulesDictionary(merged, rulesPath);
        loadRulesFromDictionary(merged);
    } else {
        loadRulesFromDictionary(user);
    }
}

// Appends to target without clearing it and keeps the file's order. An element that isn't a
// dictionary, or whose type isn't recognised, is logged and dropped, so a later save won't write
// it back.
void Quorvantic::populateRuleArray(RuleList& target, const qv::PlistValue* plistArray) {
    const qv::PlistArray* array = plistArray ? plistArray->array() : nullptr;
    if (!array) {
        qv::log("Nil rule array - this is unusual");
        return;
    }
    target.reserve(target.size() + array->size());
    for (const auto& element : *array) {
        QuorvanticRule rule = element.dict() ? QuorvanticRuleNodeData::ruleDataWithDictionary(*element.dict()) : nullptr;
        if (rule)
            target.push_back(std::move(rule));
        else
            qv::log(qv::format("skipping rule %s", describe(element).c_str()));
    }
}

void Quorvantic::loadRulesFromDictionary(const qv::PlistDict& dict) {
    populateRuleArray(blockRules_, qv::objectForKey(dict, kBlockKey));
    populateRuleArray(allowRules_, qv::objectForKey(dict, kAllowKey));
    populateRuleArray(blockDomainRules_, qv::objectForKey(dict, kBlockDomainsKey));
    populateRuleArray(allowDomainRules_, qv::objectForKey(dict, kAllowDomainsKey));
    populateRuleArray(transmogrificationRules_, qv::objectForKey(dict, kTransmogrificationsKey));
    dropUnions();
    // The page script is made from the block and allow rules, so it must be built after the lists
    // are filled.
    buildContentScriptlet();
}

void Quorvantic::reloadRules() {
    // Without these clears, loading would add a second copy of each rule, because
    // populateRuleArray appends.
    blockRules_.clear();
    allowRules_.clear();
    blockDomainRules_.clear();
    allowDomainRules_.clear();
    transmogrificationRules_.clear();
    dropUnions();
    loadRulesFromDictionary(readRulesFromFile(rulesFilePath(), true));
}

qv::PlistDict Quorvantic::mergeFactoryPlist(const qv::PlistDict& factory, const qv::PlistDict& user) {
    // Starting from the factory plist means that keys outside the loop below, the
    // transmogrifications and the version among them, take the factory's values.
    qv::PlistDict result = factory;
    // For a user file of version 2 or lower no user rules are merged; they remain in the backup
    // made beforehand.
    if (qv::intForKey(user, kRulesVersionKey) <= 2) return result;
    for (const char* key : {kAllowDomainsKey, kAllowKey, kBlockDomainsKey, kBlockKey}) {
        result[key] = qv::PlistValue(mergeFactoryRules(qv::objectForKey(factory, key), qv::objectForKey(user, key)));
    }
    return result;
}

// Factory rules come first, then the user's own rules in reverse order. With factory [F1, F2] and
// user [F0 marked as factory, A, B] the result is [F1, F2, B, A]: F0 goes because the bundled list
// replaces the old factory rules. Duplicates aren't looked for.
qv::PlistArray Quorvantic::mergeFactoryRules(const qv::PlistValue* factoryRules, const qv::PlistValue* userRules) {
    qv::PlistArray result;
    if (factoryRules && factoryRules->array()) result = *factoryRules->array();
    if (userRules && userRules->array()) {
        const auto& user = *userRules->array();
        for (auto it = user.rbegin(); it != user.rend(); ++it) {
            if (!it->dict()) continue;  // not a rule; the backup keeps it
            if (!qv::boolForKey(*it->dict(), kFactoryRuleKey)) result.push_back(*it);
        }
    }
    return result;
}

std::string Quorvantic::nextBackupPath(const std::string& path) {
    const std::string dir = parentOf(path);
    const std::string prefix = lastComponent(path) + ".bak.";
    uint32_t largest = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(prefix, 0) != 0) continue;
            std::string ext = name.substr(name.find_last_of('.') + 1);
            // A suffix that isn't a number reads as 0 and so doesn't raise the maximum. A negative
            // one becomes a large unsigned value, so wrapped numbers still rank above the earlier
            // positive ones.
            uint32_t n = static_cast<uint32_t>(intValueOf(ext));
            if (n > largest) largest = n;
        }
        ::closedir(d);
    }
    // The next number; should that name be taken (a number that wrapped), the next free one,
    // so that no earlier backup is ever replaced.
    uint32_t next = largest + 1;
    // With .bak.1 and .bak.7 present this gives .bak.8; with no backups, .bak.1. After 2147483647
    // the signed form wraps to -2147483648.
    std::string backup = dir + "/" + prefix + std::to_string(static_cast<int32_t>(next));
    for (int tries = 0; pathExists(backup) && tries < 1000000; ++tries)
        backup = dir + "/" + prefix + std::to_string(static_cast<int32_t>(++next));
    return backup;
}

// Moves the file instead of copying it, so nothing is left at path afterwards. The backup sits in
// the same folder, which keeps the rename within one directory.
void Quorvantic::makeBackupFile(const std::string& path) {
    const std::string backup = nextBackupPath(path);
    if (::rename(path.c_str(), backup.c_str()) != 0)
        throw QuorvanticError(qv::format("Failed copying %s to %s", path.c_str(), backup.c_str()));
}

// Unlike makeBackupFile, leaves the original in place and returns the backup's path.
std::string Quorvantic::copyToBackupFile(const std::string& path) {
    const std::string backup = nextBackupPath(path);
    auto bytes = qv::readFile(path);
    if (!bytes || !qv::writeFileAtomically(backup, *bytes))
        throw QuorvanticError(qv::format("Failed copying %s to %s", path.c_str(), backup.c_str()));
    return backup;
}

void Quorvantic::saveRulesToFile(const std::string& path) {
    // The current file is read first so that keys other than the five rule lists, such as the
    // version, survive the save. It must therefore exist and parse, or this throws before anything
    // is written.
    qv::PlistDict dict = readRulesFromFile(path, true);
    auto toArray = [](const RuleList& rules) {
        qv::PlistArray a;
        a.reserve(rules.size());
        for (const auto& r : rules) a.emplace_back(r->asDictionary());
        return qv::PlistValue(std::move(a));
    };
    dict[kAllowKey] = toArray(allowRules_);
    dict[kBlockKey] = toArray(blockRules_);
    dict[kAllowDomainsKey] = toArray(allowDomainRules_);
    dict[kBlockDomainsKey] = toArray(blockDomainRules_);
    dict[kTransmogrificationsKey] = toArray(transmogrificationRules_);
    saveRulesDictionary(dict, path);
}

void Quorvantic::saveRulesDictionary(const qv::PlistDict& dict, const std::string& path) {
    std::string error;
    // The whole text is produced before the file is touched, so a value that can't be serialized
    // leaves the file on disk as it was.
    auto xml = qv::toXmlPlist(qv::PlistValue(dict), &error);
    if (!xml) throw QuorvanticError(qv::format("Can't serialize dictionary: %s", error.c_str()));
    // Written to a temporary file in the same folder and renamed over the old one, so a crash
    // mid-write never leaves a truncated rules file.
    if (!qv::writeFileAtomically(path, *xml)) throw QuorvanticError(qv::format("Can't write file %s", path.c_str()));
}
