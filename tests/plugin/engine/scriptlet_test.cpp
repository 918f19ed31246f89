/*
 * Checks the script the engine builds from its rules to hide blocked elements in a page. One group
 * of tests writes a tiny template of its own, so the filled text can be compared exactly; another
 * uses the bundle's template and runs the result under node. Both take the same path: set the rule
 * lists, call buildContentScriptlet, then read collapseContentScriptlet. The script holds the
 * rules and the option as they were at the last build, so a change needs another build to show.
 * Pattern escaping is tested on its own, because one badly closed literal would break the whole
 * script.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "plugin/engine/abp_list.h"
#include "plugin/engine/quorvantic.h"
#include "tests/plugin/engine/qv_test_support.h"
#include "tests/support/temp_home.h"

namespace {

using qvtest::rule;

class Scriptlet : public ::testing::Test {
protected:
    Scriptlet() : bundle(dir.path(), {}) {
        // Overwrites the template before a test body can build anything. The block placeholder
        // stands in it twice, so filling only its first occurrence would be noticed.
        qvtest::writeText(bundle.contents() / "Resources" / "CollapseContent.js",
                          "B=[${BLOCK_PATTERNS}];A=[${ALLOW_PATTERNS}];S=${COLLAPSE_AD_SIZED_IMAGES};B2=[${BLOCK_PATTERNS}];");
    }
    // Has to be declared before the bundle, whose construction already uses this path.
    bvtest::TempDir dir;
    qvtest::TestBundle bundle;
    qvtest::FreshDefaults defaults;
    qvtest::LogCapture quiet;
    Quorvantic engine;
};

TEST_F(Scriptlet, FillsPatternsInOrderDomainRulesFirst) {
    engine.setBlockRules({rule("banner\\/", "regex_match"), rule("bad/", "regex_match")});  // the second is invalid
    engine.setBlockDomainRules({rule("ads.example.com", "domain_match")});
    engine.buildContentScriptlet();
    // The invalid rule is left out, and the domain rule comes before the expression although it
    // was set later. Each pattern brings its own comma; the one after the last adds no element to
    // a JavaScript array, so B has two entries.
    EXPECT_EQ(engine.collapseContentScriptlet(),
              "B=[/ads.example.com/,/banner\\//,];A=[];S=false;B2=[/ads.example.com/,/banner\\//,];");
}

TEST_F(Scriptlet, OptionFollowsTheKeyOnRebuild) {
    defaults.defaults->setBool(kQVCollapseAdSizedImages, true);
    engine.buildContentScriptlet();
    EXPECT_NE(engine.collapseContentScriptlet()->find("S=true;"), std::string::npos);
    defaults.defaults->setBool(kQVCollapseAdSizedImages, false);
    // The option is written into the text as a constant, so the script shows the new value only
    // after this second build.
    engine.buildContentScriptlet();
    EXPECT_NE(engine.collapseContentScriptlet()->find("S=false;"), std::string::npos);
}

TEST_F(Scriptlet, MissingTemplateLeavesNoScript) {
    std::filesystem::remove(bundle.contents() / "Resources" / "CollapseContent.js");
    engine.buildContentScriptlet();
    // A missing template gives an empty optional, not an empty or half-filled script, so callers
    // have to test for it before use.
    EXPECT_EQ(engine.collapseContentScriptlet(), std::nullopt);
}

struct LiteralCase {
    const char* text;
    const char* literal;
};

void PrintTo(const LiteralCase& c, std::ostream* os) { *os << qvtest::printable(c.text); }

class ScriptLiteral : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(ScriptLiteral, NothingEndsTheLiteral) {
    EXPECT_EQ(Quorvantic::scriptPatternLiteral(GetParam().text), GetParam().literal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLiteral,
    ::testing::Values(LiteralCase{"ads.example.com", "/ads.example.com/,"}, LiteralCase{"banner\\/", "/banner\\//,"},
                      LiteralCase{"a/b", "/a\\/b/,"},  // a domain text with a slash
                      LiteralCase{"x/;alert(1);//", "/x\\/;alert(1);\\/\\//,"},
                      LiteralCase{"a\nb\rc", "/a\\nb\\rc/,"}, LiteralCase{"a\xE2\x80\xA8" "b", "/a\\u2028b/,"},
                      LiteralCase{"tail\\", "/tail\\\\/,"},  // a lone trailing backslash cannot eat the slash
                      LiteralCase{"a\\\nb", "/a\\nb/,"}, LiteralCase{"*x", "/\\*x/,"},
                      LiteralCase{"[/]", "/[\\/]/,"}, LiteralCase{"\\\\/", "/\\\\\\//,"}));

// The shipped template, filled by an engine with rules a test gives, run by node.
class ScriptTemplate : public ::testing::Test {
protected:
    void SetUp() override {
        // The shell returns a non-zero status when node cannot be found. Skipping in SetUp keeps
        // the test body from running at all.
        if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    }
    bvtest::TempDir dir;
    qvtest::TestBundle bundle{dir.path(), {}};
    qvtest::FreshDefaults defaults;
    qvtest::LogCapture quiet;
    Quorvantic engine;
};

// The real template with hostile rule texts still parses as one script in a JavaScript engine
// (when node is installed), and the lookups hold exactly the rules given.
TEST_F(ScriptTemplate, HostileRuleTextsStayInsideTheirLiterals) {
    // Each text tries another way out of its literal: a closing slash, a line break, a trailing
    // backslash that would swallow the closing slash, and comment marks. The number given to
    // globalThis.pwned tells which text got through.
    engine.setBlockDomainRules({rule("evil.com/,globalThis.pwned=1,/", "domain_match"), rule("x\n;globalThis.pwned=2;//", "domain_match"),
                                rule("trail\\", "domain_match"), rule("*/globalThis.pwned=3;/*", "domain_match")});
    engine.setBlockRules({rule("banner\\/", "regex_match")});
    engine.setAllowRules({rule("ok\\/", "regex_match")});
    engine.buildContentScriptlet();
    ASSERT_TRUE(engine.collapseContentScriptlet());
    std::string script = *engine.collapseContentScriptlet();
    // Run only the head of the template: the three filled values.
    size_t end = script.find("var collapseAdSizedImages");
    ASSERT_NE(end, std::string::npos);
    // Moves the end to the close of that line, so the option's own statement is part of the piece.
    // This relies on the template declaring block first and the option last, each with exactly
    // these words.
    end = script.find('\n', end);
    std::string head = script.substr(script.find("var block ="), end - script.find("var block ="));
    // A marker that was set ends the run with status 3, which separates an escaped rule text from
    // a script that fails to parse.
    std::string program = head +
                          "\nif (globalThis.pwned) { console.log('ran ' + globalThis.pwned); process.exit(3); }"
                          "\nconsole.log(block.patterns.length + ' ' + allow.patterns.length + ' ' + collapseAdSizedImages);";
    auto path = dir.path() / "head.js";
    qvtest::writeText(path, program);
    qvtest::CommandRun ran = qvtest::runCommand("node " + path.string());
    EXPECT_EQ(ran.status, 0) << ran.out;
    // Four domain rules and one expression make 5 block patterns, with 1 allow pattern. A text
    // split in two or lost would change the counts.
    EXPECT_EQ(ran.out, "5 1 false\n");

    // The whole filled template is valid script.
    qvtest::writeText(path, "new Function(require('fs').readFileSync(process.argv[2], 'utf8'));");
    qvtest::writeText(dir.path() / "full.js", script);
    EXPECT_EQ(std::system(("node " + path.string() + " " + (dir.path() / "full.js").string()).c_str()), 0);
}

// The shipped script, filled by the engine, run against a small stand-in document in node:
// refused resources and (with the option) ad-sized images are hidden, allowed ones stay.
TEST_F(ScriptTemplate, CollapsesRefusedElementsInAPage) {
    defaults.defaults->setBool(kQVCollapseAdSizedImages, true);
    engine.setBlockDomainRules({rule("ads.example.com", "domain_match")});
    engine.setBlockRules({rule("\\/banner\\/", "regex_match")});
    engine.setAllowRules({rule("\\/banner\\/keep", "regex_match")});
    engine.buildContentScriptlet();
    ASSERT_TRUE(engine.collapseContentScriptlet());
    const std::string page = R"JS(
function El(tag, attrs) {
  this.tagName = tag.toUpperCase(); this.attrs = attrs || {}; this.style = { props: {},
    setProperty: function (k, v) { this.props[k] = v; } };
  this.src = this.attrs.src || ''; this.data = this.attrs.data || '';
  this.width = +(this.attrs.width || 0); this.height = +(this.attrs.height || 0);
}
El.prototype.getAttribute = function (k) { return k in this.attrs ? String(this.attrs[k]) : null; };
El.prototype.setAttribute = function (k, v) { this.attrs[k] = v; };
var els = [
  new El('img', { src: 'http://ADS.example.com/x.gif' }),
  new El('iframe', { src: 'http://site.org/banner/frame.html' }),
  new El('img', { src: 'http://site.org/banner/keep.png' }),
  new El('img', { src: 'http://site.org/photo.jpg', width: 728, height: 90 }),
  new El('img', { src: 'http://site.org/photo2.jpg', width: 640, height: 480 }),
  new El('object', { data: 'http://ads.example.com/movie.swf' }),
  new El('embed', { src: 'http://site.org/ok.swf' })
];
globalThis.document = { querySelectorAll: function () { return els; }, documentElement: null };
globalThis.window = globalThis;
)JS";
    qvtest::writeText(dir.path() / "page.js",
                      page + *engine.collapseContentScriptlet() +
                          "\nconsole.log(els.map(function (e) { return e.style.props.display === 'none' ? 'hidden' : 'shown'; }).join(' '));\n");
    qvtest::CommandRun ran = qvtest::runCommand("node " + (dir.path() / "page.js").string());
    EXPECT_EQ(ran.status, 0) << ran.out;
    // One word per element, in the order of the array. The first is hidden despite its upper-case
    // host, as the page matches without regard to case. The second hits the banner rule, and the
    // third does too but is allowed. The fourth has an ad size of 728 by 90, while 640 by 480 is
    // none. The object is judged by its data attribute, and the embed hits no rule.
    EXPECT_EQ(ran.out, "hidden hidden shown hidden shown hidden shown\n");
}

// The shipped script's lookup decides every address as testing each rule's pattern does (the
// page's regular expressions, without regard to case): importer rules of every shape, the
// kinds of the factory rules, and texts outside the importer's family, against addresses
// built to hit, nearly hit and miss them.
TEST_F(ScriptTemplate, LookupDecidesAsTestingEveryPattern) {
    RuleList block, blockDomains, allow, allowDomains;
    for (const char* line : {"||ads.example.com^", "||tracker.net^", "||x-y_z.io^", "||cdn.example.org^*/ad.js", "||stats.example.com/p^",
                             "/banner/*/ad.", "&ad_type=", ".com/b.js|", "|http://pop.", "/track^", "||ads.example.com/ok/",
                             "@@||ok.tracker.net^", "@@/banner/keep/*", "/ads-[0-9]+x[0-9]+\\./"}) {
        // Converting real filter lines gives the test the very pattern shapes the importer
        // produces. A line that gives no rule stops the test, as a silent gap would shrink what is
        // compared.
        abp::LineResult r = abp::convertLine(line);
        ASSERT_EQ(r.kind, abp::LineKind::Rule) << line << ": " << r.detail;
        // Inside the loop this variable hides the rule() helper, which can be called again after
        // the loop.
        QuorvanticRule rule = QuorvanticRuleNodeData::ruleDataWithRule(r.text, r.type);
        (r.list == kBlockDomainsKey ? blockDomains : r.list == kBlockKey ? block : r.list == kAllowDomainsKey ? allowDomains : allow)
            .push_back(rule);
    }
    // The script uses domain texts as expressions, where the dot stands for any character, so the
    // host doubleclickXnet.org below is hit as well.
    blockDomains.push_back(rule("doubleclick.net", "domain_match"));
    block.push_back(rule("[?&]ad_?(unit|slot)=", "regex_match"));
    block.push_back(rule("ADSERVER", "regex_domain_match"));
    // The word is also a property that JavaScript objects inherit, so a table keyed by words would
    // find an entry for it even when none was stored.
    block.push_back(rule("\\/constructor\\/", "regex_match"));
    allow.push_back(rule("keep=1", "regex_match"));
    engine.setBlockRules(block);
    engine.setBlockDomainRules(blockDomains);
    engine.setAllowRules(allow);
    engine.setAllowDomainRules(allowDomains);
    engine.buildContentScriptlet();
    ASSERT_TRUE(engine.collapseContentScriptlet());

    std::vector<std::string> urls;
    // Beside exact hosts there are near misses: a longer label in front, a foreign domain behind,
    // a user part, a port, a trailing dot, and characters that may or may not end a host name.
    const char* hosts[] = {"ads.example.com", "www.ads.example.com", "badads.example.com", "ads.example.com.evil.org", "tracker.net",
                           "ok.tracker.net", "x-y_z.io", "cdn.example.org", "stats.example.com", "doubleclickXnet.org", "adserver.org",
                           "site.org", "pop.site.org", "u:p@tracker.net", "TRACKER.NET", "tracker.net:8080", "ads.example.com.", "x-y_z.io%2f", "x-y_z.io_"};
    const char* paths[] = {"/", "/a/ad.js", "/ok/x", "/p", "/p?x", "/banner/1/ad.gif", "/banner/keep/1/ad.gif", "/x?a=1&ad_type=2",
                           "/b.js", "/x.com/b.js", "/track", "/tracking", "/x?ad_unit=1", "/ads-300x250.png", "/ok?keep=1",
                           "/constructor/", "/?u=http://tracker.net/"};
    for (const char* scheme : {"http://", "https://"})
        for (const char* h : hosts)
            for (const char* p : paths) urls.push_back(std::string(scheme) + h + p);
    // These two have another scheme or none, so a lookup that expects an http address still has to
    // answer as the patterns do.
    urls.push_back("ftp://tracker.net/");
    urls.push_back("tracker.net/x");

    // The reference takes the valid rules from the engine in their combined order and writes them
    // with the same literal function as the script, so a difference can only come from the lookup.
    std::string refBlock, refAllow, elements;
    for (const auto& r : engine.allBlockRules())
        if (r->isValid()) refBlock += Quorvantic::scriptPatternLiteral(r->rule());
    for (const auto& r : engine.allAllowRules())
        if (r->isValid()) refAllow += Quorvantic::scriptPatternLiteral(r->rule());
    // The addresses go between single quotes unescaped, so none added above may contain a quote or
    // a backslash.
    for (const auto& u : urls) elements += "new El('img', { src: '" + u + "' }),\n";
    // Each element measures 10 by 10 and the size option is not turned on here, so only the
    // patterns can hide one.
    const std::string page = R"JS(
function El(tag, attrs) {
  this.tagName = tag.toUpperCase(); this.attrs = attrs; this.style = { props: {}, setProperty: function (k, v) { this.props[k] = v; } };
  this.src = attrs.src; this.width = 10; this.height = 10;
}
El.prototype.getAttribute = function (k) { return k in this.attrs ? String(this.attrs[k]) : null; };
El.prototype.setAttribute = function (k, v) { this.attrs[k] = v; };
var els = [)JS" + elements + R"JS(];
globalThis.document = { querySelectorAll: function () { return els; }, documentElement: null };
globalThis.window = globalThis;
)JS";
    // The expected answer is worked out the slow way: hidden if some block pattern fits and no
    // allow pattern does. The expressions are rebuilt from their source because the literals carry
    // no flag for ignoring case.
    const std::string check = "\nvar refBlock = [" + refBlock + "], refAllow = [" + refAllow + "];\n" + R"JS(
function any(list, u) { for (var i = 0; i < list.length; i++) if (new RegExp(list[i].source, 'i').test(u)) return true; return false; }
var bad = 0, hidden = 0;
els.forEach(function (e) {
  var expected = any(refBlock, e.src) && !any(refAllow, e.src);
  var got = e.style.props.display === 'none';
  hidden += got;
  if (expected !== got) { bad++; console.log((expected ? 'should hide ' : 'should keep ') + e.src); }
});
console.log(bad + ' ' + hidden + ' ' + els.length);
)JS";
    qvtest::writeText(dir.path() / "lookup.js", page + *engine.collapseContentScriptlet() + check);
    qvtest::CommandRun node = qvtest::runCommand("node " + (dir.path() / "lookup.js").string());
    const std::string& out = node.out;
    EXPECT_EQ(node.status, 0) << out;
    unsigned bad = 1, hidden = 0, total = 0;
    // Starting the search two characters from the end skips the final newline and finds the one
    // before the last line. With a single line rfind returns npos, and adding 1 wraps to 0, the
    // start of the text.
    ASSERT_EQ(std::sscanf(out.substr(out.rfind('\n', out.size() - 2) + 1).c_str(), "%u %u %u", &bad, &hidden, &total), 3) << out;
    EXPECT_EQ(bad, 0u) << out;
    EXPECT_EQ(total, urls.size());
    // The 648 addresses make total / 5 equal to 129, so between 130 and 518 of them have to be
    // hidden. A lookup that gave one answer throughout could not pass.
    EXPECT_GT(hidden, total / 5);  // both answers are common
    EXPECT_LT(hidden, total - total / 5);
}

}  // namespace
