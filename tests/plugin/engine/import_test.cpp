// Runs the built quorvantic-import: the excerpt of EasyList and EasyPrivacy kept beside this
// test, and the full lists when they are present (../shared/data/filterlists). The report,
// the rules file written as Save Rules writes it with the old one kept as a backup, every
// imported rule valid and loading, no duplicates on a second import, nothing written on a
// dry run or for a list that cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "plugin/engine/quorvantic.h"
#include "tests/plugin/engine/qv_test_support.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

qvtest::CommandRun run(const std::string& args) { return qvtest::runCommand(std::string(QV_IMPORT_PROGRAM) + " " + args); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
fs::path rulesFile(const fs::path& home) { return home / "Library/Application Support/Quorvantic/Quorvantic.plist"; }
const fs::path kExcerpt = fs::path(BV_SOURCE_DIR) / "tests/plugin/engine/data/easylist_excerpt.txt";

// The full lists' folder, or empty when this checkout has none beside it.
fs::path fullLists() {
    std::vector<fs::path> candidates;
    if (const char* d = std::getenv("QV_LISTS_DIR")) candidates.emplace_back(d);
    candidates.push_back(fs::path(BV_SOURCE_DIR) / "../shared/data/filterlists");
    candidates.push_back(fs::path(BV_SOURCE_DIR) / "../../shared/data/filterlists");
    for (const auto& c : candidates)
        if (fs::exists(c / "easylist.txt") && fs::exists(c / "easyprivacy.txt")) return c;
    return {};
}

// A number that follows key in the report's text, after from.
long numberAfter(const std::string& text, const std::string& key, size_t from = 0) {
    size_t at = text.find(key, from);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size());
}

// The rules of a rules file, as the plug-in loads them, per list.
struct Loaded {
    std::map<std::string, RuleList> lists;
    size_t invalid = 0, factory = 0, total = 0;
};

Loaded load(const fs::path& file) {
    qvtest::LogCapture quiet;
    Quorvantic engine;
    engine.loadRulesFromDictionary(Quorvantic::readRulesFromFile(file.string(), false));
    Loaded l;
    l.lists = {{kBlockDomainsKey, engine.blockDomainRules()}, {kBlockKey, engine.blockRules()},
               {kAllowDomainsKey, engine.allowDomainRules()}, {kAllowKey, engine.allowRules()}};
    for (const auto& [key, rules] : l.lists)
        for (const auto& r : rules) {
            ++l.total;
            l.invalid += !r->isValid();
            l.factory += r->isFactoryRule();
        }
    return l;
}

size_t factoryRuleCount() {
    qv::PlistDict f = Quorvantic::readRulesFromFile(std::string(QV_RESOURCES_DIR) + "/Quorvantic.plist", false);
    size_t n = 0;
    for (const char* k : {kBlockDomainsKey, kBlockKey, kAllowDomainsKey, kAllowKey})
        if (auto a = qv::objectForKey(f, k); a && a->array()) n += a->array()->size();
    return n;
}

TEST(QuorvanticImport, ExcerptMergesIntoTheRulesFileWithABackupAndNoDuplicates) {
    bvtest::TempDir home;
    qvtest::CommandRun r = run("--home " + quoted(home.path()) + " " + quoted(kExcerpt));
    ASSERT_EQ(r.status, 0) << r.out;
    // The first run copies the factory rules, which become the backup.
    fs::path backup = rulesFile(home.path()).string() + ".bak.1";
    ASSERT_TRUE(fs::exists(backup)) << r.out;
    EXPECT_EQ(qvtest::readText(backup), qvtest::readText(std::string(QV_RESOURCES_DIR) + "/Quorvantic.plist"));
    EXPECT_NE(r.out.find("\"backup\": \"" + backup.string() + "\""), std::string::npos) << r.out;
    // The excerpt's 14 host rules, 5 address rules and an expression, 3 exceptions for hosts;
    // the skipped lines by the reason of their first option.
    EXPECT_NE(r.out.find("\"converted\": {\"Block Domains\": 14, \"Block\": 6, \"Allow Domains\": 3, \"Allow\": 0}"), std::string::npos)
        << r.out;
    for (const char* reason : {"\"cosmetic\": {\"count\": 3", "\"option $third-party\": {\"count\": 4", "\"option $domain\": {\"count\": 3",
                               "\"option resource type\": {\"count\": 12", "\"option other\": {\"count\": 1"})
        EXPECT_NE(r.out.find(reason), std::string::npos) << reason << "\n" << r.out;
    EXPECT_NE(r.out.find("{\"line\": 21, \"text\": \"&rb=&uuid=$third-party\", \"why\": \"$third-party\"}"), std::string::npos) << r.out;

    Loaded l = load(rulesFile(home.path()));
    EXPECT_EQ(l.invalid, 0u);
    EXPECT_EQ(l.factory, factoryRuleCount());  // the imported rules are the user's
    EXPECT_EQ(l.total, factoryRuleCount() + 23);
    // Imported rules come after the factory rules of their list.
    EXPECT_EQ(l.lists[kBlockDomainsKey].back()->rule(), UrlPattern::hostRuleText("2cnt.net"));

    // Again: every converted rule is there already; nothing is written, no backup made.
    std::string before = qvtest::readText(rulesFile(home.path()));
    qvtest::CommandRun again = run("--home " + quoted(home.path()) + " " + quoted(kExcerpt));
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(numberAfter(again.out, "\"duplicates\": "), 23) << again.out;
    EXPECT_NE(again.out.find("\"backup\": null"), std::string::npos);
    EXPECT_EQ(qvtest::readText(rulesFile(home.path())), before);
    EXPECT_FALSE(fs::exists(rulesFile(home.path()).string() + ".bak.2"));
}

TEST(QuorvanticImport, DryRunAndUnreadableListsWriteNothing) {
    bvtest::TempDir home;
    ASSERT_EQ(run("--home " + quoted(home.path()) + " /nonexistent/list.txt " + quoted(kExcerpt)).status, 1);
    EXPECT_FALSE(fs::exists(rulesFile(home.path())));
    qvtest::CommandRun dry = run("--home " + quoted(home.path()) + " --dry-run " + quoted(kExcerpt));
    ASSERT_EQ(dry.status, 0) << dry.out;
    EXPECT_NE(dry.out.find("\"dry_run\": true"), std::string::npos);
    EXPECT_NE(dry.out.find("\"added\": {\"Block Domains\": 14"), std::string::npos) << dry.out;
    // The first-run copy of the factory rules is the start-up's, as for the plug-in.
    EXPECT_EQ(qvtest::readText(rulesFile(home.path())), qvtest::readText(std::string(QV_RESOURCES_DIR) + "/Quorvantic.plist"));
    EXPECT_EQ(run("--home " + quoted(home.path()) + " --bogus x").status, 2);
    EXPECT_EQ(run("--home " + quoted(home.path())).status, 2);
}

TEST(QuorvanticImport, FullListsImportLoadAndEveryRuleIsValid) {
    fs::path lists = fullLists();
    if (lists.empty()) GTEST_SKIP() << "EasyList and EasyPrivacy are not beside this checkout: only the excerpt is imported";
    bvtest::TempDir home;
    qvtest::CommandRun r = run("--home " + quoted(home.path()) + " " + quoted(lists / "easylist.txt") + " " + quoted(lists / "easyprivacy.txt"));
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
    size_t total = r.out.find("\"total\"");
    ASSERT_NE(total, std::string::npos);
    long hosts = numberAfter(r.out, "\"Block Domains\": ", r.out.find("\"added\"", total));
    long lines = numberAfter(r.out, "\"lines\": ", total);
    EXPECT_GT(hosts, 80000) << r.out.substr(total);
    EXPECT_GT(lines, 130000);
    EXPECT_EQ(r.out.find("\"malformed\""), std::string::npos) << r.out.substr(total);

    Loaded l = load(rulesFile(home.path()));
    EXPECT_EQ(l.invalid, 0u);
    EXPECT_EQ(l.factory, factoryRuleCount());
    long inFile = numberAfter(r.out, "\"Block Domains\": ", r.out.find("\"rules_in_file\""));
    EXPECT_EQ(static_cast<long>(l.lists[kBlockDomainsKey].size()), inFile);
    std::set<std::string> seen;
    for (const auto& rule : l.lists[kBlockDomainsKey]) EXPECT_TRUE(seen.insert(rule->rule()).second) << rule->rule();
}

}  // namespace
