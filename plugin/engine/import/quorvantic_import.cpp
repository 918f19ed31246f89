// quorvantic-import: converts filter lists in Adblock Plus syntax into Quorvantic rules and
// merges them into the user's rules file, the way the preferences pane's Save Rules writes it
// (after the plug-in's own start-up: first-run copy, factory upgrade, load). The previous
// rules file is kept first as its next free ".bak.N"; imported rules are user rules
// (FactoryRule NO); a rule already in its list is not added again. A JSON report goes to
// standard output: per list, the rules converted per target list and the lines skipped per
// reason, with a few examples of each.
//
//   quorvantic-import [--home DIR] [--bundle DIR] [--dry-run] LIST.txt...
#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "plugin/engine/abp_list.h"
#include "plugin/engine/quorvantic.h"
#include "plugin/engine/tool_support.h"

namespace {

using qvtool::json;

// The order here is the order of the keys in the report's count objects. The same four keys index
// the rule lists in main.
constexpr const char* kLists[] = {kBlockDomainsKey, kBlockKey, kAllowDomainsKey, kAllowKey};
// Limit per skip reason and per input file.
constexpr size_t kExamples = 3;

void usage() {
    std::fprintf(stderr,
                 "usage: quorvantic-import [--home DIR] [--bundle DIR] [--dry-run] LIST.txt...\n"
                 "  --home DIR    home folder whose rules file receives the rules (default $HOME)\n"
                 "  --bundle DIR  the plug-in bundle's Contents folder (default: next to this program)\n"
                 "  --dry-run     convert and report, write nothing\n");
}

struct Example {
    size_t line;
    std::string text, why;
};

// Tallies for one input file, and also the grand total, whose file and examples stay empty. The
// skipped and examples arrays are indexed by the numeric value of abp::SkipReason. converted
// includes duplicates, while added does not.
struct ListReport {
    std::string file;
    size_t lines = 0, comments = 0, duplicates = 0;
    std::map<std::string, size_t> converted, added;
    size_t skipped[abp::kSkipReasons] = {};
    std::vector<Example> examples[abp::kSkipReasons];
};

std::string counts(const std::map<std::string, size_t>& m) {
    std::string out = "{";
    bool first = true;
    for (const char* list : kLists) {
        // A list without an entry is written as 0, so all four keys appear in every count object.
        auto it = m.find(list);
        out += (first ? "" : ", ") + json(std::string(list)) + ": " + std::to_string(it == m.end() ? 0 : it->second);
        first = false;
    }
    return out + "}";
}

// Reasons with a zero count are left out, and with none left the result is "{}". indent is the
// indentation of the closing brace; entries sit two spaces deeper. The examples key is omitted
// when a reason has none, as in the grand total.
std::string skippedJson(const ListReport& r, const std::string& indent) {
    std::string out = "{";
    bool first = true;
    for (int k = 0; k < abp::kSkipReasons; ++k) {
        if (r.skipped[k] == 0) continue;
        out += std::string(first ? "\n" : ",\n") + indent + "  " + json(std::string(abp::reasonName(static_cast<abp::SkipReason>(k)))) +
               ": {\"count\": " + std::to_string(r.skipped[k]);
        if (!r.examples[k].empty()) {
            out += ", \"examples\": [";
            for (size_t e = 0; e < r.examples[k].size(); ++e) {
                const Example& x = r.examples[k][e];
                out += std::string(e ? ", " : "") + "{\"line\": " + std::to_string(x.line) + ", \"text\": " + json(x.text) +
                       ", \"why\": " + json(x.why) + "}";
            }
            out += "]";
        }
        out += "}";
        first = false;
    }
    return out + (first ? "}" : "\n" + indent + "}");
}

// Identity of a rule for duplicate detection. The same text in another list, or with another type,
// is a different rule. The tabs keep neighbouring parts from running together, as "a" + "bc" and
// "ab" + "c" would.
std::string key(const std::string& list, const std::string& type, const std::string& text) {
    return list + '\t' + type + '\t' + text;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> home, bundleDir;
    bool dryRun = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--home" || a == "--bundle") && i + 1 < argc) {
            (a == "--home" ? home : bundleDir) = std::string(argv[++i]);
        } else if (a == "--dry-run") {
            dryRun = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "quorvantic-import: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        usage();
        return 2;
    }
    // Every list is read before anything is written: a missing list changes nothing.
    std::vector<std::string> texts;
    for (const auto& f : files) {
        auto text = qv::readFile(f);
        if (!text) {
            std::fprintf(stderr, "quorvantic-import: cannot read %s\n", f.c_str());
            return 1;
        }
        texts.push_back(std::move(*text));
    }

    // Set before the engine starts, since the rules file is looked up under this home folder.
    if (home) ::setenv("HOME", home->c_str(), 1);
    // Engine messages go to standard error under the tool's name, which leaves standard output to
    // the JSON report.
    qv::setLogSink([](const std::string& m) { std::fprintf(stderr, "quorvantic-import: %s\n", m.c_str()); });
    qv::setPluginBundle(qv::PluginBundle(bundleDir ? *bundleDir : qvtool::defaultBundleDir()));
    Quorvantic& engine = Quorvantic::sharedInstance();
    try {
        engine.startUp();
        // Working lists that start with the rules loaded at start-up and collect the imported
        // ones. The engine sees the additions only when they are handed back through its setters
        // before saving.
        std::map<std::string, RuleList> lists{{kBlockDomainsKey, engine.blockDomainRules()},
                                              {kBlockKey, engine.blockRules()},
                                              {kAllowDomainsKey, engine.allowDomainRules()},
                                              {kAllowKey, engine.allowRules()}};
        // Seeded with the loaded rules and extended with every rule accepted below, so it catches
        // repeats of rules in the file, within one list and between lists.
        std::unordered_set<std::string> present;
        for (const auto& [list, rules] : lists)
            for (const auto& r : rules) present.insert(key(list, r->type(), r->rule()));

        // Rules that a $badfilter line of any list cancels.
        std::unordered_set<std::string> cancelled;
        // A separate pass over all lists has to come first, because a $badfilter line may stand
        // after the rule it cancels, or in a later file.
        for (const auto& text : texts) {
            for (size_t start = 0; start < text.size();) {
                size_t nl = text.find('\n', start);
                // A view into the text, without the newline. A last line without a newline runs to
                // the end of the text, and start then reaches text.size(), which ends the loop.
                std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
                start = nl == std::string::npos ? text.size() : nl + 1;
                if (auto target = abp::badfilterTarget(line)) cancelled.insert(*target);
            }
        }

        std::vector<ListReport> reports;
        for (size_t f = 0; f < files.size(); ++f) {
            ListReport rep;
            rep.file = files[f];
            const std::string& text = texts[f];
            size_t start = 0;
            while (start < text.size()) {
                size_t nl = text.find('\n', start);
                std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
                start = nl == std::string::npos ? text.size() : nl + 1;
                ++rep.lines;
                abp::LineResult r = abp::convertLine(line);
                // Only a line that converted to a rule can become cancelled; one skipped for
                // another reason keeps that reason. The comparison is on the trimmed source line,
                // not on the converted rule.
                if (r.kind == abp::LineKind::Rule && cancelled.count(std::string(abp::trimmed(line)))) {
                    r.kind = abp::LineKind::Skipped;
                    r.reason = abp::SkipReason::Cancelled;
                    r.detail = "a $badfilter line cancels it";
                }
                switch (r.kind) {
                case abp::LineKind::Blank: break;
                case abp::LineKind::Comment: ++rep.comments; break;
                case abp::LineKind::Skipped: {
                    int k = static_cast<int>(r.reason);
                    ++rep.skipped[k];
                    // Keeps the first few lines of each reason, cut to 160 bytes so that long
                    // filter lines do not swell the report. rep.lines is already the 1-based
                    // number of the current line.
                    if (rep.examples[k].size() < kExamples)
                        rep.examples[k].push_back({rep.lines, std::string(line.substr(0, 160)), r.detail.substr(0, 160)});
                    break;
                }
                case abp::LineKind::Rule: {
                    // Counted before the duplicate check, so for each file the converted total
                    // equals added plus duplicates: ten converted rules of which four are present
                    // give six added.
                    ++rep.converted[r.list];
                    // insert both tests and records the rule, so a second copy further on is found
                    // as a duplicate.
                    if (!present.insert(key(r.list, r.type, r.text)).second) {
                        ++rep.duplicates;
                        break;
                    }
                    QuorvanticRule rule = QuorvanticRuleNodeData::ruleDataWithRule(r.text, r.type);
                    if (!rule || !rule->isValid()) {
                        // The converter only writes valid rules; a rule that is not stays out.
                        std::fprintf(stderr, "quorvantic-import: %s:%zu: converted rule is not valid: %s\n",
                                     rep.file.c_str(), rep.lines, r.text.c_str());
                        // Leaves before the save below, so a failure here stores none of the
                        // imported rules, including those accepted from earlier lists.
                        return 1;
                    }
                    lists[r.list].push_back(std::move(rule));
                    // rep.added is what decides further down whether the file is saved at all.
                    ++rep.added[r.list];
                    break;
                }
                }
            }
            reports.push_back(std::move(rep));
        }

        std::optional<std::string> backup;
        const std::string rulesPath = Quorvantic::rulesFilePath();
        size_t addedTotal = 0;
        for (const auto& rep : reports)
            for (const auto& [list, n] : rep.added) addedTotal += n;
        // With nothing new to add, the file is not rewritten and no backup number is used up.
        if (!dryRun && addedTotal > 0) {
            // All four lists are set before the save, which takes only a path and so works from
            // the engine's own state.
            engine.setBlockDomainRules(lists[kBlockDomainsKey]);
            engine.setBlockRules(lists[kBlockKey]);
            engine.setAllowDomainRules(lists[kAllowDomainsKey]);
            engine.setAllowRules(lists[kAllowKey]);
            // Must come before the save, while the file still holds the previous rules. backup
            // stays empty when nothing is saved.
            backup = Quorvantic::copyToBackupFile(rulesPath);
            engine.saveRulesToFile(rulesPath);
        }

        // Filled in the loop that prints the individual lists, so it is complete when the total is
        // written after it.
        ListReport total;
        std::string out = "{\n  \"rules_file\": " + json(rulesPath) + ",\n  \"dry_run\": " + (dryRun ? "true" : "false") +
                          ",\n  \"backup\": " + json(backup) + ",\n  \"lists\": [";
        for (size_t f = 0; f < reports.size(); ++f) {
            const ListReport& r = reports[f];
            out += std::string(f ? "," : "") + "\n    {\"file\": " + json(r.file) + ", \"lines\": " + std::to_string(r.lines) +
                   ", \"comments\": " + std::to_string(r.comments) + ",\n     \"converted\": " + counts(r.converted) +
                   ",\n     \"added\": " + counts(r.added) + ", \"duplicates\": " + std::to_string(r.duplicates) +
                   ",\n     \"skipped\": " + skippedJson(r, "     ") + "}";
            total.lines += r.lines;
            total.comments += r.comments;
            total.duplicates += r.duplicates;
            for (const auto& [l, n] : r.converted) total.converted[l] += n;
            for (const auto& [l, n] : r.added) total.added[l] += n;
            // Only the counts are summed; the examples stay with the list they came from.
            for (int k = 0; k < abp::kSkipReasons; ++k) total.skipped[k] += r.skipped[k];
        }
        std::map<std::string, size_t> inFile;
        // Sizes of the merged lists, loaded rules included, so a dry run shows what the file would
        // hold after a real import.
        for (const auto& [list, rules] : lists) inFile[list] = rules.size();
        out += "\n  ],\n  \"total\": {\"lines\": " + std::to_string(total.lines) + ", \"comments\": " +
               std::to_string(total.comments) + ",\n    \"converted\": " + counts(total.converted) +
               ",\n    \"added\": " + counts(total.added) + ", \"duplicates\": " + std::to_string(total.duplicates) +
               ",\n    \"skipped\": " + skippedJson(total, "    ") + "},\n  \"rules_in_file\": " + counts(inFile) + "\n}\n";
        // The report is written in one piece after the save, so an engine error on the way leaves
        // standard output empty.
        std::fwrite(out.data(), 1, out.size(), stdout);
    } catch (const QuorvanticError& e) {
        std::fprintf(stderr, "quorvantic-import: %s: %s\n", e.name(), e.reason().c_str());
        // An unreadable list, an invalid converted rule and an engine error give 1; wrong
        // arguments give 2.
        return 1;
    }
    return 0;
}
