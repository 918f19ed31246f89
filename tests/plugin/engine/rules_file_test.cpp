/*
 * Follows the rules file through its life on disk: first copy from the bundle, merge or
 * replacement on upgrade, numbered backups, saving, reloading, and the errors raised on failure.
 * The fixture supplies a temporary home and, on request, a bundle whose factory rules carry a
 * chosen version. What startUp does depends on that version and the one in the user's file, so
 * tests prepare the files first and start the engine afterwards. Results are checked in the
 * engine's lists, in the file itself, or in both.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "plugin/engine/quorvantic.h"
#include "tests/plugin/engine/qv_test_support.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

using qvtest::ruleDict;

// The Allow Domains list is empty, so an entry found there after a merge came from the user's
// file. FactoryOnlyKey belongs to no rule list and shows whether other keys survive merging and
// saving.
qv::PlistDict factoryV(int version) {
    qv::PlistDict d;
    d["Version"] = version;
    d["Block"] = qv::PlistArray{ruleDict("fb1\\/", "regex_match", true), ruleDict("fb2\\/", "regex_match", true)};
    d["Allow"] = qv::PlistArray{ruleDict("fa1", "regex_match", true)};
    d["Block Domains"] = qv::PlistArray{ruleDict("factory-ads.com", "domain_match", true)};
    d["Allow Domains"] = qv::PlistArray{};
    d["Transmogrifications"] = qv::PlistArray{qvtest::replaceDict("^http:", "https:")};
    d["FactoryOnlyKey"] = "f";
    return d;
}

// Keeps list order, so comparing the result checks the order of the rules as well as their texts.
std::vector<std::string> texts(const RuleList& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r->rule());
    return out;
}

// Needs a key that is present and holds an array whose entries are dictionaries with a string
// MatchPattern. A missing key throws from at().
std::vector<std::string> patterns(const qv::PlistDict& d, const char* key) {
    std::vector<std::string> out;
    for (const auto& e : *d.at(key).array()) out.push_back(*e.dict()->at("MatchPattern").string());
    return out;
}

// Members are built in the order declared and destroyed in reverse, so the temporary directories
// outlive the bundle made inside one of them. The bundle stays null until a test calls makeBundle.
class RulesFile : public ::testing::Test {
protected:
    // Has to run before startUp in tests that need factory rules, because startUp reads them from
    // the bundle.
    void makeBundle(int version) { bundle = std::make_unique<qvtest::TestBundle>(dir.path(), factoryV(version)); }
    fs::path rulesPath() const { return Quorvantic::rulesFilePath(); }
    fs::path folder() const { return rulesPath().parent_path(); }

    bvtest::TempHome home;
    bvtest::TempDir dir;
    std::unique_ptr<qvtest::TestBundle> bundle;
    qvtest::FreshDefaults defaults;
    qvtest::LogCapture log;
};

TEST_F(RulesFile, FirstRunCopiesTheFactoryRules) {
    makeBundle(4);
    Quorvantic engine;
    engine.startUp();
    EXPECT_EQ(rulesPath(), home.path() / "Library/Application Support/Quorvantic/Quorvantic.plist");
    // Comparing the raw text shows that the first run yields a file identical to the factory one,
    // not a reformatted version of it.
    EXPECT_EQ(qvtest::readText(rulesPath()), qvtest::readText(bundle->contents() / "Resources/Quorvantic.plist"));
    EXPECT_EQ(texts(engine.blockRules()), (std::vector<std::string>{"fb1\\/", "fb2\\/"}));
    EXPECT_EQ(texts(engine.blockDomainRules()), std::vector<std::string>{"factory-ads.com"});
    EXPECT_EQ(engine.transmogrificationRules().size(), 1u);
    // Starting up also builds the content script; no separate call to buildContentScriptlet is
    // made here.
    EXPECT_TRUE(engine.collapseContentScriptlet());
    EXPECT_FALSE(fs::exists(folder() / "Quorvantic.plist.bak.1"));
}

TEST_F(RulesFile, UpgradeMergesFactoryThenUserRulesReversedAndKeepsABackup) {
    makeBundle(4);
    qv::PlistDict user;
    user["Version"] = 3;
    // One entry carries the factory flag and three do not. The merge tells them apart by that
    // flag, not by comparing texts with the new factory list.
    user["Block"] = qv::PlistArray{ruleDict("old-factory\\/", "regex_match", true), ruleDict("u1", "regex_match"),
                                   ruleDict("u2", "regex_match"), ruleDict("u3", "regex_match")};
    user["Allow Domains"] = qv::PlistArray{ruleDict("mine.org", "domain_match")};
    user["Transmogrifications"] = qv::PlistArray{qvtest::replaceDict("mine", "yours")};
    user["UserOnlyKey"] = "u";
    qvtest::writePlist(rulesPath(), user);
    // Read before startUp, which rewrites the file at this path.
    const std::string original = qvtest::readText(rulesPath());

    Quorvantic engine;
    engine.startUp();
    EXPECT_EQ(qvtest::readText(folder() / "Quorvantic.plist.bak.1"), original);
    qv::PlistDict merged = Quorvantic::readRulesFromFile(rulesPath(), false);
    EXPECT_EQ(merged.at("Version").integerValue(), 4);
    // The flagged user entry is dropped, and the user's own u1, u2, u3 follow the factory rules in
    // reverse as u3, u2, u1.
    EXPECT_EQ(patterns(merged, "Block"), (std::vector<std::string>{"fb1\\/", "fb2\\/", "u3", "u2", "u1"}));
    EXPECT_EQ(patterns(merged, "Allow Domains"), std::vector<std::string>{"mine.org"});
    EXPECT_EQ(patterns(merged, "Allow"), std::vector<std::string>{"fa1"});
    // The user's rewrite rule is not carried over: after the merge this list holds the factory
    // entry alone.
    EXPECT_EQ(patterns(merged, "Transmogrifications"), std::vector<std::string>{"^http:"});
    // Keys outside the rule lists come from the factory dictionary, so the user's extra key
    // disappears and the factory's stays.
    EXPECT_EQ(merged.count("UserOnlyKey"), 0u);
    EXPECT_EQ(merged.count("FactoryOnlyKey"), 1u);
    EXPECT_EQ(texts(engine.blockRules()), (std::vector<std::string>{"fb1\\/", "fb2\\/", "u3", "u2", "u1"}));
}

TEST_F(RulesFile, OldOrUnversionedUserFileIsReplacedByTheFactoryRules) {
    makeBundle(4);
    // With factory version 4, a version 3 file is merged in the test above, but version 2 or no
    // version at all loses its rules from the live file. A backup is made even so.
    for (std::optional<int> version : {std::optional<int>(2), std::optional<int>()}) {
        // Empties the folder between rounds. Otherwise the backup left by the first round would
        // satisfy the check in the second.
        fs::remove_all(folder());
        qv::PlistDict user;
        if (version) user["Version"] = *version;
        user["Block"] = qv::PlistArray{ruleDict("u1", "regex_match")};
        qvtest::writePlist(rulesPath(), user);
        Quorvantic engine;
        engine.startUp();
        EXPECT_EQ(Quorvantic::readRulesFromFile(rulesPath(), false), factoryV(4));
        EXPECT_TRUE(fs::exists(folder() / "Quorvantic.plist.bak.1"));
    }
}

TEST_F(RulesFile, SameVersionLoadsTheUserFileAsItIs) {
    makeBundle(4);
    qv::PlistDict user = factoryV(4);
    // Leaves out the factory's fb1 and fb2 to show that an equal version does not bring them back.
    // The second entry has a type that yields no rule, so it is skipped with one log line while
    // the rest still loads.
    user["Block"] = qv::PlistArray{ruleDict("only-mine", "regex_match"), ruleDict("x", "string_match")};
    qvtest::writePlist(rulesPath(), user);
    Quorvantic engine;
    engine.startUp();
    EXPECT_EQ(texts(engine.blockRules()), std::vector<std::string>{"only-mine"});
    // Calling rfind with position 0 can match only at the start of the line, so this counts lines
    // beginning with the prefix.
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const std::string& l) { return l.rfind("skipping rule ", 0) == 0; }),
              1);
    EXPECT_TRUE(log.contains("string_match"));
    EXPECT_FALSE(fs::exists(folder() / "Quorvantic.plist.bak.1"));
}

TEST_F(RulesFile, BackupTakesTheNextNumberAfterTheLargest) {
    fs::create_directories(folder());
    // Only .1 and .7 count. The others have a suffix that is no number, another file's name, or no
    // number at all. The largest is 7, so the next backup is 8: the gap from 2 to 6 is not filled,
    // and the 30 of the other file does not lead to 31.
    for (const char* name : {"Quorvantic.plist.bak.1", "Quorvantic.plist.bak.7", "Quorvantic.plist.bak.x",
                             "Other.plist.bak.30", "Quorvantic.plist.bak"}) {
        qvtest::writeText(folder() / name, name);
    }
    qvtest::writeText(rulesPath(), "current");
    Quorvantic::makeBackupFile(rulesPath());
    // The backup takes the file away from its old place, so a caller has to write a new one there
    // afterwards.
    EXPECT_FALSE(fs::exists(rulesPath()));
    EXPECT_EQ(qvtest::readText(folder() / "Quorvantic.plist.bak.8"), "current");
    EXPECT_EQ(qvtest::readText(folder() / "Quorvantic.plist.bak.7"), "Quorvantic.plist.bak.7");
    // The file is gone now, so a second backup has nothing to work on. The number 8 is taken,
    // hence the message names .9. FAIL is reached only if nothing was thrown.
    try {
        Quorvantic::makeBackupFile(rulesPath());
        FAIL();
    } catch (const QuorvanticError& e) {
        EXPECT_EQ(e.reason(), "Failed copying " + rulesPath().string() + " to " + (folder() / "Quorvantic.plist.bak.9").string());
    }
}

TEST_F(RulesFile, MergeRulesEdgeCases) {
    qv::PlistValue factory = qv::PlistArray{ruleDict("f", "regex_match", true)};
    // The flagged entry sits between two unflagged ones, so the expected result f, b, a shows both
    // the filtering and the reversal.
    qv::PlistValue user = qv::PlistArray{ruleDict("a", "regex_match"), ruleDict("old", "regex_match", true), ruleDict("b", "regex_match")};
    auto merged = Quorvantic::mergeFactoryRules(&factory, &user);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(*merged[1].dict()->at("MatchPattern").string(), "b");
    EXPECT_EQ(*merged[2].dict()->at("MatchPattern").string(), "a");
    EXPECT_EQ(Quorvantic::mergeFactoryRules(&factory, nullptr).size(), 1u);
    // Either side may be null. Without factory rules, the flagged user entry is still dropped,
    // which leaves 2 of the 3.
    EXPECT_EQ(Quorvantic::mergeFactoryRules(nullptr, &user).size(), 2u);
}

TEST_F(RulesFile, SavingWritesEveryListAndKeepsOtherKeys) {
    makeBundle(1);
    Quorvantic engine;
    engine.startUp();
    auto mine = QuorvanticRuleNodeData::ruleDataWithRule("mine\\/", "regex_match");
    engine.setAllowRules({});
    // Reuses the first loaded rule object and leaves out fb2, so the saved list has to reflect the
    // engine's memory and not the factory's.
    engine.setBlockRules({engine.blockRules()[0], mine});
    // Saving first reads the file already at this path, which is how Version and FactoryOnlyKey
    // stay in it. A path with no file makes the save fail.
    engine.saveRulesToFile(rulesPath());
    qv::PlistDict saved = Quorvantic::readRulesFromFile(rulesPath(), true);
    // An empty list is written as an empty array, not left out. A missing key would be logged as
    // unusual on the next load.
    ASSERT_TRUE(saved.at("Allow").array());
    EXPECT_TRUE(saved.at("Allow").array()->empty());
    EXPECT_EQ(patterns(saved, "Block"), (std::vector<std::string>{"fb1\\/", "mine\\/"}));
    EXPECT_EQ(saved.at("FactoryOnlyKey"), qv::PlistValue("f"));
    EXPECT_EQ(saved.at("Version").integerValue(), 1);
    EXPECT_EQ(saved.at("Block").array()->at(1).dict()->at("FactoryRule"), qv::PlistValue(false));
    // Written through a temporary file: no stray files are left in the folder.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // Changes memory only. The reload then brings back the two saved rules once each, so it
    // replaces the lists where loadRulesFromDictionary would append to them.
    engine.setBlockRules({});
    engine.reloadRules();
    EXPECT_EQ(texts(engine.blockRules()), (std::vector<std::string>{"fb1\\/", "mine\\/"}));
    EXPECT_TRUE(engine.allowRules().empty());
}

// A write that fails midway (here: the file-size limit is hit) leaves the old rules file whole.
TEST_F(RulesFile, FailedWriteLeavesTheOldFileIntact) {
    fs::create_directories(folder());
    qv::PlistDict small;
    small["Version"] = 1;
    // Written before the limit is lowered, so that a complete old file exists to be preserved.
    Quorvantic::saveRulesDictionary(small, rulesPath());
    const std::string before = qvtest::readText(rulesPath());

    qv::PlistDict big = small;
    qv::PlistArray many;
    for (int i = 0; i < 2000; ++i) many.push_back(ruleDict("rule" + std::to_string(i), "regex_match"));
    big["Block"] = many;

    // Writing past the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write call returns an error instead, and the engine's own error path can
    // run.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limited = old;
    // Lowers only the soft limit. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    limited.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    // The outcome is kept in a flag and checked later, so that the limit and the handler are
    // restored whether or not the save throws.
    bool threw = false;
    try {
        Quorvantic::saveRulesDictionary(big, rulesPath());
    } catch (const QuorvanticError& e) {
        threw = true;
        // The message names the final path, not the temporary file in which the write failed.
        EXPECT_EQ(e.reason(), "Can't write file " + rulesPath().string());
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Both settings hold for the whole process, so they are put back before the remaining checks
    // and before later tests write files.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(qvtest::readText(rulesPath()), before);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(RulesFile, ReadsBinaryPropertyLists) {
    makeBundle(1);
    qv::PlistDict user = factoryV(1);
    user["Block"] = qv::PlistArray{ruleDict("binary\\/", "regex_match")};
    // Nothing tells the engine which format to expect; it has to recognize the binary form from
    // the content. The versions are equal, so the file is loaded without a merge.
    qvtest::writeText(rulesPath(), *qv::toBinaryPlist(qv::PlistValue(user)));
    Quorvantic engine;
    engine.startUp();
    EXPECT_EQ(texts(engine.blockRules()), std::vector<std::string>{"binary\\/"});
}

TEST_F(RulesFile, FailuresRaiseWithTheirReasons) {
    // Turns the outcome into a string, so each failure can be checked in one line. Other exception
    // types are not caught and would fail the test, and a call that does not throw gives a text
    // that matches no expected reason.
    auto reasonOf = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const QuorvanticError& e) {
            return e.reason();
        }
        return "(no exception)";
    };
    const std::string missing = (dir.path() / "missing.plist").string();
    EXPECT_EQ(reasonOf([&] { Quorvantic::readRulesFromFile(missing, false); }), "Failed loading data from " + missing);
    qvtest::writeText(dir.path() / "junk.plist", "this is not a plist");
    // Only the start of the message is compared, so the rest may differ with the parser's own
    // wording.
    EXPECT_EQ(reasonOf([&] { Quorvantic::readRulesFromFile((dir.path() / "junk.plist").string(), false); })
                  .rfind("Failed deserializing plist: ", 0),
              0u);
    EXPECT_EQ(reasonOf([&] { Quorvantic().saveRulesToFile(missing); }), "Failed loading data from " + missing);
    qvtest::writeText(dir.path() / "file", "x");
    // The parent of this path is a regular file, so creating the directory fails whatever rights
    // the user running the test has.
    const std::string blockedDir = (dir.path() / "file" / "sub").string();
    EXPECT_EQ(reasonOf([&] { Quorvantic::createDirectoryAtPath(blockedDir); }), "Failed creating directory " + blockedDir);
    qv::PlistDict nul;
    // The explicit length keeps the NUL inside the string; built from the bare literal, it would
    // end after the a.
    nul["Version"] = std::string("a\0b", 3);
    EXPECT_EQ(reasonOf([&] { Quorvantic::saveRulesDictionary(nul, (dir.path() / "x.plist").string()); })
                  .rfind("Can't serialize dictionary: ", 0),
              0u);
    // No factory file and no rules file: start-up fails reading the rules file.
    makeBundle(1);
    fs::remove(bundle->contents() / "Resources/Quorvantic.plist");
    // Without a rules file to fall back on, the error names the rules file and not the absent
    // factory file.
    EXPECT_EQ(reasonOf([&] { Quorvantic().startUp(); }), "Failed loading data from " + rulesPath().string());
    // A rules file but no factory file.
    qvtest::writePlist(rulesPath(), factoryV(1));
    // A readable rules file is not enough: startUp also reads the factory file and does not
    // quietly go on with the user's rules alone.
    EXPECT_EQ(reasonOf([&] { Quorvantic().startUp(); }),
              "Failed loading data from " + (bundle->contents() / "Resources/Quorvantic.plist").string());
}

TEST_F(RulesFile, MissingListsAreLoggedAndLoadingAppends) {
    Quorvantic engine;
    qv::PlistDict d;
    d["Block"] = qv::PlistArray{ruleDict("a", "regex_match")};
    engine.loadRulesFromDictionary(d);
    engine.loadRulesFromDictionary(d);
    // Loading the same dictionary twice doubles the list, so a caller who wants to replace rules
    // has to clear the lists first.
    EXPECT_EQ(engine.blockRules().size(), 2u);
    // There are five rule lists and this dictionary has one, so each load logs four missing lists,
    // and two loads log eight.
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Nil rule array - this is unusual"), 8);
}

}  // namespace
