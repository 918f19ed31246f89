// quorvantic-check: runs the filter engine's start-up on a home folder's rules file (first-run
// copy, factory upgrade, backups, load, exactly as the plug-in does), then decides URLs and
// prints one JSON record per URL; --test prints the rules-test report instead.
//
//   quorvantic-check [--home DIR] [--defaults FILE] [--bundle DIR] [--set KEY=VALUE]... [--test]
//                    [URL [REFERRER]]
//
// Without a URL argument the URLs are read from standard input, one per line, with an
// optional referrer after a tab.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "plugin/engine/quorvantic.h"
#include "plugin/engine/tool_support.h"

namespace {

using qvtool::defaultBundleDir;
using qvtool::json;

// Printed to standard error, so a usage message never mixes with the JSON records on standard
// output.
void usage() {
    std::fprintf(stderr,
                 "usage: quorvantic-check [--home DIR] [--defaults FILE] [--bundle DIR] [--set KEY=VALUE]... "
                 "[--test] [URL [REFERRER]]\n"
                 "  --home DIR       home folder whose rules file is used (default $HOME)\n"
                 "  --defaults FILE  user defaults as a property-list file (default: in memory)\n"
                 "  --bundle DIR     the plug-in bundle's Contents folder (default: next to this program)\n"
                 "  --set KEY=VALUE  a user default for this run (YES/NO, a number, or text)\n"
                 "  --test           print the rules-test report for each URL\n"
                 "Without URL, URLs are read from standard input, one per line, REFERRER after a tab.\n");
}

// Picks the type of a --set value from its spelling. YES and true become a boolean, "-5" becomes
// the integer -5, and "1.5" stays text because the dot is not among the accepted characters. An
// empty value and a lone "-" stay text as well.
qv::PlistValue parseSetting(const std::string& v) {
    if (v == "YES" || v == "true") return qv::PlistValue(true);
    if (v == "NO" || v == "false") return qv::PlistValue(false);
    // The digits go through strtoll, so a number beyond the 64-bit range is clamped to its nearest
    // limit.
    if (!v.empty() && v.find_first_not_of("-0123456789") == std::string::npos && v != "-")
        return qv::PlistValue(static_cast<int64_t>(std::strtoll(v.c_str(), nullptr, 10)));
    return qv::PlistValue(v);
}

// The rule a decision names, from the test-mode description of the same lists.
std::optional<std::string> ruleOf(const std::optional<std::string>& description) {
    if (!description || description->empty()) return std::nullopt;
    const std::string& d = *description;
    // The rule text lies between the first "\nrule: " and the last "\nresult: ", so a rule that
    // itself contains the second marker is still returned whole. With "action: x\nrule:
    // abc\nresult: y", a is 9 and b is 19, which gives substr(16, 3), "abc". Both markers start
    // with a newline and the first holds no other, so b is at least a + 7 once it is past a.
    size_t a = d.find("\nrule: ");
    size_t b = d.rfind("\nresult: ");
    if (a == std::string::npos || b == std::string::npos || b < a) return std::nullopt;
    return d.substr(a + 7, b - a - 7);
}

std::optional<std::string> actionOf(const std::optional<std::string>& description) {
    // The prefix "action: " is 8 characters long, and the action runs from there to the end of the
    // first line. Without a newline the count becomes very large, and substr then stops at the end
    // of the text.
    if (!description || description->rfind("action: ", 0) != 0) return std::nullopt;
    return description->substr(8, description->find('\n') - 8);
}

// scratch holds the same lists as engine and answers in test mode which rule decided.
void decide(Quorvantic& engine, Quorvantic& scratch, const std::string& urlText,
            const std::optional<std::string>& referrerText) {
    qv::Url url(urlText);
    std::optional<qv::Url> referrer;
    if (referrerText) referrer = qv::Url(*referrerText);

    std::optional<std::string> logText;
    // The real decision comes from engine with test mode off; the scratch answer below explains it
    // and never changes it.
    bool allowed = engine.allowResourceLoad(url, referrer, false, &logText);

    std::optional<std::string> description;
    // When filtering is off, or the page is one the engine loads without the filter, no rule
    // decided. The scratch engine is then not asked and description stays empty, so action and
    // rule have no value either. The page is the referrer when there is one, otherwise the URL
    // itself.
    if (engine.enableFiltering() && !engine.shouldLoadWithoutFilter(referrerText ? *referrerText : urlText))
        scratch.allowResourceLoad(url, referrer, true, &description);

    std::string out = "{\"url\":" + json(urlText) + ",\"referrer\":" + json(referrerText) +
                      ",\"decision\":" + json(std::string(allowed ? "allowed" : "blocked")) +
                      ",\"action\":" + json(actionOf(description)) + ",\"rule\":" + json(ruleOf(description)) +
                      ",\"log\":" + json(logText) + ",\"description\":" + json(description);
    // The replacement file is looked up for blocked URLs only, so an allowed record has no such
    // key.
    if (!allowed) out += ",\"blocked_file\":" + json(engine.blockedFileForUrl(urlText).absoluteString());
    if (qv::userDefaults().boolForKey(kQVEnableTransmogrifier)) {
        std::optional<std::string> rewriteLog;
        auto rewrite = engine.transmogrify(url, false, &rewriteLog);
        out += ",\"rewrite\":" + json(rewrite);
        // The log of a rewrite is added only when transmogrify returned a result; "rewrite" itself
        // is present whenever the default is on.
        if (rewrite) out += ",\"rewrite_log\":" + json(rewriteLog);
    }
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> home, defaultsFile, bundleDir;
    std::vector<std::pair<std::string, qv::PlistValue>> settings;
    bool testReport = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument by advancing the loop's own i, so the value is not parsed
        // again as an option or a URL. At the end of the arguments it returns nothing and leaves i
        // alone.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--home" || a == "--defaults" || a == "--bundle" || a == "--set") {
            auto v = value();
            if (!v) {
                std::fprintf(stderr, "quorvantic-check: %s needs a value\n", a.c_str());
                usage();
                return 2;
            }
            if (a == "--home") home = v;
            else if (a == "--defaults") defaultsFile = v;
            else if (a == "--bundle") bundleDir = v;
            else {
                // Splits at the first '=', so "A=b=c" sets A to "b=c". An empty key is refused,
                // while an empty value is accepted.
                size_t eq = v->find('=');
                if (eq == std::string::npos || eq == 0) {
                    std::fprintf(stderr, "quorvantic-check: --set wants KEY=VALUE, not '%s'\n", v->c_str());
                    return 2;
                }
                settings.emplace_back(v->substr(0, eq), parseSetting(v->substr(eq + 1)));
            }
        } else if (a == "--test") {
            testReport = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "quorvantic-check: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() > 2) {
        usage();
        return 2;
    }

    // HOME must be set before startUp, because homeDirectory reads it from the environment at
    // every call.
    if (home) ::setenv("HOME", home->c_str(), 1);
    if (defaultsFile) qv::setUserDefaults(std::make_shared<qv::PlistUserDefaults>(*defaultsFile));
    // Applied after the store is installed; set earlier, the values would land in the in-memory
    // store that --defaults replaces. This also makes the order of the two options on the command
    // line irrelevant.
    for (const auto& [k, v] : settings) qv::userDefaults().setObject(k, v);
    qv::setPluginBundle(qv::PluginBundle(bundleDir ? *bundleDir : defaultBundleDir()));

    Quorvantic& engine = Quorvantic::sharedInstance();
    try {
        engine.startUp();
        engine.setLoaded(true);

        std::vector<std::pair<std::string, std::optional<std::string>>> work;
        if (!positional.empty()) {
            work.emplace_back(positional[0], positional.size() > 1 ? std::optional<std::string>(positional[1]) : std::nullopt);
        } else {
            std::string line;
            while (std::getline(std::cin, line)) {
                // Input with CRLF line ends would otherwise leave a '\r' at the end of the URL or
                // referrer.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                size_t tab = line.find('\t');
                // A line ending in a tab yields an empty referrer, which decide treats as given,
                // unlike a line with no tab.
                if (tab == std::string::npos) work.emplace_back(line, std::nullopt);
                else work.emplace_back(line.substr(0, tab), line.substr(tab + 1));
            }
        }
        // The same lists in test mode, on a scratch engine, say which rule decided.
        Quorvantic scratch;
        // Filled after startUp, when the engine's lists are loaded. All four lists are needed for
        // the scratch engine to reach its answer from the same rules.
        scratch.setBlockRules(engine.blockRules());
        scratch.setAllowRules(engine.allowRules());
        scratch.setBlockDomainRules(engine.blockDomainRules());
        scratch.setAllowDomainRules(engine.allowDomainRules());
        for (const auto& [url, referrer] : work) {
            if (testReport) {
                // The report takes the URL and the lists; a referrer on the line plays no part
                // here.
                std::string report = engine.rulesTestReport(qv::Url(url), engine.allowRules(), engine.blockRules(),
                                                            engine.allowDomainRules(), engine.blockDomainRules());
                std::printf("%s\n", report.c_str());
            } else {
                decide(engine, scratch, url, referrer);
            }
        }
        engine.appWillTerminate();
        // Runs after appWillTerminate, so defaults changed during shutdown are written too. A
        // failed write is reported but leaves the exit status at 0.
        if (defaultsFile && !qv::userDefaults().synchronize())
            std::fprintf(stderr, "quorvantic-check: could not write %s\n", defaultsFile->c_str());
    } catch (const QuorvanticError& e) {
        // Status 1 means the engine raised an error; a mistake on the command line gives 2.
        std::fprintf(stderr, "quorvantic-check: %s: %s\n", e.name(), e.reason().c_str());
        return 1;
    }
    return 0;
}
