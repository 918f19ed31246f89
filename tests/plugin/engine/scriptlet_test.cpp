#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "plugin/engine/quorvantic.h"
#include "tests/plugin/engine/qv_test_support.h"
#include "tests/support/temp_home.h"

namespace {

using qvtest::rule;

class Scriptlet : public ::testing::Test {
protected:
    Scriptlet() : bundle(dir.path(), {}) {
        qvtest::writeText(bundle.contents() / "Resources" / "CollapseContent.js",
                          "B=[${BLOCK_PATTERNS}];A=[${ALLOW_PATTERNS}];S=${COLLAPSE_AD_SIZED_IMAGES};B2=[${BLOCK_PATTERNS}];");
    }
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
    EXPECT_EQ(engine.collapseContentScriptlet(),
              "B=[/ads.example.com/,/banner\\//,];A=[];S=false;B2=[/ads.example.com/,/banner\\//,];");
}

TEST_F(Scriptlet, OptionFollowsTheKeyOnRebuild) {
    defaults.defaults->setBool(kQVCollapseAdSizedImages, true);
    engine.buildContentScriptlet();
    EXPECT_NE(engine.collapseContentScriptlet()->find("S=true;"), std::string::npos);
    defaults.defaults->setBool(kQVCollapseAdSizedImages, false);
    engine.buildContentScriptlet();
    EXPECT_NE(engine.collapseContentScriptlet()->find("S=false;"), std::string::npos);
}

TEST_F(Scriptlet, MissingTemplateLeavesNoScript) {
    std::filesystem::remove(bundle.contents() / "Resources" / "CollapseContent.js");
    engine.buildContentScriptlet();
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

// The real template with hostile rule texts still parses as one script in a JavaScript engine
// (when node is installed), and the pattern arrays hold exactly the rules given.
TEST(ScriptTemplate, HostileRuleTextsStayInsideTheirLiterals) {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    bvtest::TempDir dir;
    qvtest::TestBundle bundle(dir.path(), {});
    qvtest::FreshDefaults defaults;
    qvtest::LogCapture quiet;
    Quorvantic engine;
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
    end = script.find('\n', end);
    std::string head = script.substr(script.find("var blockPatterns"), end - script.find("var blockPatterns"));
    std::string program = head +
                          "\nif (globalThis.pwned) { console.log('ran ' + globalThis.pwned); process.exit(3); }"
                          "\nconsole.log(blockPatterns.length + ' ' + allowPatterns.length + ' ' + collapseAdSizedImages);";
    auto path = dir.path() / "head.js";
    qvtest::writeText(path, program);
    FILE* p = ::popen(("node " + path.string() + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    char buf[512] = {};
    std::string out;
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "5 1 false\n");

    // The whole filled template is valid script.
    qvtest::writeText(path, "new Function(require('fs').readFileSync(process.argv[2], 'utf8'));");
    qvtest::writeText(dir.path() / "full.js", script);
    EXPECT_EQ(std::system(("node " + path.string() + " " + (dir.path() / "full.js").string()).c_str()), 0);
}

// The shipped script, filled by the engine, run against a small stand-in document in node:
// refused resources and (with the option) ad-sized images are hidden, allowed ones stay.
TEST(ScriptTemplate, CollapsesRefusedElementsInAPage) {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    bvtest::TempDir dir;
    qvtest::TestBundle bundle(dir.path(), {});
    qvtest::FreshDefaults defaults;
    defaults.defaults->setBool(kQVCollapseAdSizedImages, true);
    Quorvantic engine;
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
    FILE* p = ::popen(("node " + (dir.path() / "page.js").string() + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    char buf[512];
    std::string out;
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_EQ(out, "hidden hidden shown hidden shown hidden shown\n");
}

}  // namespace
