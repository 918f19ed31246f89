/*
 * Checks the engine's host layer from the outside: taking a URL's host, writing and reading
 * property lists, the defaults store, file helpers, bundle lookups, and the resources that the
 * build produces. Tests that write files do so in a temporary folder or home of their own, while
 * the last test reads QV_RESOURCES_DIR directly. Where the number of log messages matters, a
 * LogCapture must exist before the call under test, because it collects only what is logged during
 * its lifetime.
 */
#include "plugin/engine/host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/plugin/engine/qv_test_support.h"
#include "tests/support/temp_home.h"

namespace {

TEST(Url, HostAsWritten) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
    } cases[] = {
        {"http://Ads.Example.COM/x", "Ads.Example.COM"},
        {"https://user:pw@host.net:8443/p?q#f", "host.net"},
        {"http://host.net?x=/y", "host.net"},
        {"http://[::1]:80/", "::1"},
        {"file:///tmp/x", std::nullopt},
        {"about:blank", std::nullopt},
        {"data:text/plain,http://x.com/", std::nullopt},
        {"not a url", std::nullopt},
        {"://x.com/", std::nullopt},
        // The host comes after the last "@"; port and brackets are read from there on.
        {"http://a@b@c.com/", "c.com"},
        {"http://h.com:80@real.com:8080/", "real.com"},
        {"http://u:p@[::1]:80/", "::1"},
        {"http://[::1]x:80/", "::1"},
        {"http://a]b:1/", "a]b"},
        {"http://x.com#f/y", "x.com"},
        {"HTTP+X.y-z://Host/", "Host"},
        // A scheme holds letters, digits, "+", "-" and "."; the first "://" must end it.
        {"ht_tp://x.com/", std::nullopt},
        {"a:b://x.com/", std::nullopt},
        {"http:/x.com://y.com/", std::nullopt},
        // No host: empty, an unclosed bracket, empty brackets.
        {"http://", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://user@/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http://[]/", std::nullopt},
    };
    for (const auto& c : cases) {
        qv::Url u(c.url);
        EXPECT_EQ(u.host(), c.host) << c.url;
        // The text comes back unchanged for every case, including those without a host such as
        // "not a url".
        EXPECT_EQ(u.absoluteString(), c.url);
    }
}

TEST(PropertyLists, ValuesRoundTripThroughXmlAndBinary) {
    qv::PlistDict d;
    d["b"] = true;
    d["i"] = int64_t(-5);
    // 1099511627776 does not fit in 32 bits, so a narrowing anywhere on the way would show.
    d["big"] = int64_t(1) << 40;
    d["r"] = 2.5;
    // The accented letter takes two UTF-8 bytes, and "<", "&" and ">" must be escaped in XML and
    // restored on reading.
    d["s"] = "t\xC3\xA9xt <&>";
    d["a"] = qv::PlistArray{qv::PlistValue(1), qv::PlistValue("x"), qv::PlistValue(qv::PlistDict{})};
    // Bytes 0 and 255 show that data is carried as bytes and not as text; the XML form has to
    // encode them.
    d["data"] = qv::PlistData{{0, 1, 2, 255}};
    for (bool binary : {false, true}) {
        auto bytes = binary ? qv::toBinaryPlist(qv::PlistValue(d)) : qv::toXmlPlist(qv::PlistValue(d));
        ASSERT_TRUE(bytes);
        if (!binary) {
            // With a start position of 0, rfind can match only at the very beginning, so this is a
            // prefix test.
            EXPECT_EQ(bytes->rfind("<?xml version=\"1.0\"", 0), 0u);
        }
        auto back = qv::parsePlist(*bytes);
        ASSERT_TRUE(back) << binary;
        EXPECT_EQ(*back, qv::PlistValue(d)) << binary;
    }
    std::string error;
    // Empty input and a document cut off inside its dictionary both give no value, not a partly
    // filled one.
    EXPECT_FALSE(qv::parsePlist("", &error));
    EXPECT_FALSE(qv::parsePlist("<plist><dict><key>x</key>", &error));
    EXPECT_FALSE(error.empty());
}

// libplist cannot hold a dictionary key with a NUL in it and stops the process on one; such
// binary files are refused as not a property list.
TEST(PropertyLists, BinaryTextWithNulIsRefused) {
    // The X marks the byte to overwrite. The two lengths, 3 and 41, matter because a binary
    // property list keeps a length below 15 in the marker byte and a longer one in a separate
    // integer, so both forms of the header are covered.
    for (const char* key : {"aXb", "a longer key to need X an extended length"}) {
        qv::PlistDict d{{key, qv::PlistValue(1)}, {"other", qv::PlistValue("v")}};
        std::string bytes = *qv::toBinaryPlist(qv::PlistValue(d));
        size_t at = bytes.find(key);
        ASSERT_NE(at, std::string::npos);
        // The NUL is patched into finished bytes because libplist cannot be given such a key. One
        // byte replaces another, at offset 1 for "aXb", so the stored lengths and the offset table
        // still fit.
        bytes[at + std::string(key).find('X')] = '\0';
        std::string error;
        EXPECT_FALSE(qv::parsePlist(bytes, &error)) << key;
        EXPECT_EQ(error, "binary property list with a NUL character in a text");
    }
    // The counterpart: a binary file without a NUL in its texts still parses, so the refusal is
    // not aimed at the binary format itself.
    qv::PlistDict fine{{"key", qv::PlistValue("value")}};
    EXPECT_TRUE(qv::parsePlist(*qv::toBinaryPlist(qv::PlistValue(fine))));
}

// Dates beyond what libplist holds (32-bit seconds) are written clamped, not wrapped.
TEST(PropertyLists, OutOfRangeDatesAreClamped) {
    // 1e12 must come back as 2147483647 and -1e12 as -2147483648, while 12.25 is within range and
    // is not clamped.
    for (double t : {1e12, -1e12, 12.25}) {
        auto xml = qv::toXmlPlist(qv::PlistValue(qv::PlistDict{{"d", qv::PlistValue(qv::PlistDate{t})}}));
        ASSERT_TRUE(xml);
        auto back = qv::parsePlist(*xml);
        ASSERT_TRUE(back && back->dict());
        double got = std::get<qv::PlistDate>(back->dict()->at("d").value).secondsSince2001;
        // The tolerance of one second leaves room for the fraction, since XML dates hold whole
        // seconds: 12.25 may return as 12.
        EXPECT_NEAR(got, std::clamp(t, -2147483648.0, 2147483647.0), 1.0) << t;
    }
}

// Text is read as far as it looks like a number: leading space and a sign are accepted, "12abc"
// stops at the "a", and text without digits gives 0. A real loses its fraction, so 3.9 becomes 3.
TEST(PropertyLists, LooseIntegerAndBooleanValues) {
    EXPECT_EQ(qv::PlistValue("12abc").integerValue(), 12);
    EXPECT_EQ(qv::PlistValue(" -3").integerValue(), -3);
    EXPECT_EQ(qv::PlistValue("abc").integerValue(), 0);
    EXPECT_EQ(qv::PlistValue(3.9).integerValue(), 3);
    EXPECT_EQ(qv::PlistValue(true).integerValue(), 1);
    EXPECT_TRUE(qv::PlistValue("YES").boolValue());
    EXPECT_TRUE(qv::PlistValue("true").boolValue());
    EXPECT_TRUE(qv::PlistValue("1").boolValue());
    EXPECT_FALSE(qv::PlistValue("NO").boolValue());
    EXPECT_FALSE(qv::PlistValue("0").boolValue());
    qv::PlistDict d{{"n", qv::PlistValue(7)}};
    EXPECT_EQ(qv::intForKey(d, "n"), 7);
    // A missing key reads as 0 or false, so these helpers cannot tell it from a stored 0 or false.
    EXPECT_EQ(qv::intForKey(d, "missing"), 0);
    EXPECT_TRUE(qv::boolForKey(d, "n"));
    EXPECT_FALSE(qv::boolForKey(d, "missing"));
}

TEST(UserDefaults, RegisteredDefaultsAndThePlistStore) {
    bvtest::TempDir dir;
    const std::string path = (dir.path() / "prefs" / "host.plist").string();
    {
        // Nothing in the test creates the "prefs" folder, so saving works only if the store makes
        // it.
        qv::PlistUserDefaults d(path);
        d.registerDefaults({{"QV_CollapseBlockedContent", qv::PlistValue(true)}});
        EXPECT_TRUE(d.boolForKey("QV_CollapseBlockedContent"));
        // An explicit false must win over the registered true, which serves only while no value is
        // set.
        d.setBool("QV_CollapseBlockedContent", false);
        EXPECT_FALSE(d.boolForKey("QV_CollapseBlockedContent"));
        d.setInteger("QV_TotalUrlCount", 12);
        EXPECT_TRUE(d.synchronize());
    }
    // This second store registers no defaults, so what it returns was read from the file.
    qv::PlistUserDefaults again(path);
    EXPECT_EQ(again.integerForKey("QV_TotalUrlCount"), 12);
    EXPECT_FALSE(again.boolForKey("QV_CollapseBlockedContent"));
    // boolForKey gives false for a missing key too; finding the object proves that the false was
    // really saved.
    EXPECT_TRUE(again.objectForKey("QV_CollapseBlockedContent"));
    again.removeObject("QV_TotalUrlCount");
    EXPECT_FALSE(again.objectForKey("QV_TotalUrlCount"));

    // A malformed file starts empty, logged, and is left alone until the next synchronize.
    qvtest::writeText(path, "garbage");
    // The capture comes before the store because the file is read, and the complaint logged, on
    // construction.
    qvtest::LogCapture log;
    qv::PlistUserDefaults broken(path);
    EXPECT_FALSE(broken.objectForKey("QV_TotalUrlCount"));
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(qvtest::readText(path), "garbage");
}

TEST(Files, TildeAndAtomicWrites) {
    bvtest::TempHome home;
    EXPECT_EQ(qv::expandTilde("~/x"), home.path().string() + "/x");
    EXPECT_EQ(qv::expandTilde("~"), home.path().string());
    // Only a leading tilde stands for the home folder; one later in the path stays.
    EXPECT_EQ(qv::expandTilde("/abs/~"), "/abs/~");
    const std::string file = (home.path() / "f.txt").string();
    EXPECT_TRUE(qv::writeFileAtomically(file, "one"));
    EXPECT_TRUE(qv::writeFileAtomically(file, "two"));
    EXPECT_EQ(qv::readFile(file), "two");
    // The write fails because the folder "no" does not exist, and the count below shows that it is
    // not created either.
    EXPECT_FALSE(qv::writeFileAtomically((home.path() / "no" / "f").string(), "x"));
    // The default-constructed iterator marks the end. One entry, f.txt, means that neither the two
    // successful writes nor the failed one left a temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1);
}

TEST(Bundle, ResourcesAndInfoValues) {
    bvtest::TempDir dir;
    qvtest::writeText(dir.path() / "Contents/Resources/blocked", "gif");
    qvtest::writePlist(dir.path() / "Contents/Info.plist", {{"CFBundleShortVersionString", qv::PlistValue("1.2")}});
    // The path is given with a trailing slash, yet the paths built from it must not contain a
    // doubled one.
    qv::PluginBundle b((dir.path() / "Contents/").string());
    EXPECT_EQ(b.pathForResource("blocked", ""), (dir.path() / "Contents/Resources/blocked").string());
    // The extension belongs to the file name: "blocked.gif" does not exist, whatever the content
    // of "blocked" says.
    EXPECT_EQ(b.pathForResource("blocked", "gif"), std::nullopt);
    EXPECT_EQ(b.infoValue("CFBundleShortVersionString"), "1.2");
    EXPECT_EQ(b.infoValue("CFBundleVersion"), std::nullopt);
}

TEST(BuiltResources, BlockedIsATransparentGifAndFactoryRulesLoad) {
    auto gif = qv::readFile(std::string(QV_RESOURCES_DIR) + "/blocked");
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->substr(0, 6), "GIF89a");
    EXPECT_EQ(gif->size(), 43u);
    EXPECT_EQ(static_cast<unsigned char>((*gif)[6]), 1);   // width 1
    EXPECT_EQ(static_cast<unsigned char>((*gif)[8]), 1);   // height 1
    // Offset 19 follows 6 bytes of signature, 7 of screen descriptor and 6 for a two-entry colour
    // table. The length 4 is passed explicitly to compare exactly these bytes.
    EXPECT_EQ(gif->substr(19, 4), std::string("\x21\xF9\x04\x01", 4));  // transparent colour flag
    EXPECT_EQ(gif->back(), ';');

    // Capturing starts before the factory file is parsed, so a complaint about any rule shows up
    // in the final check.
    qvtest::LogCapture log;
    auto factory = qv::parsePlist(*qv::readFile(std::string(QV_RESOURCES_DIR) + "/Quorvantic.plist"));
    ASSERT_TRUE(factory && factory->dict());
    EXPECT_EQ(qv::intForKey(*factory->dict(), "Version"), 1);
    size_t rules = 0;
    for (const char* key : {"Block", "Allow", "Block Domains", "Allow Domains"}) {
        // at() throws when a list is absent, so a factory file lacking one of the four keys fails
        // the test instead of being counted as empty.
        for (const auto& e : *factory->dict()->at(key).array()) {
            auto r = QuorvanticRuleNodeData::ruleDataWithDictionary(*e.dict());
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->isValid()) << r->rule();
            EXPECT_TRUE(r->isFactoryRule());
            ++rules;
        }
    }
    // A lower bound, so that factory rules can be added or dropped without touching the test.
    EXPECT_GT(rules, 40u);
    EXPECT_TRUE(factory->dict()->at("Transmogrifications").array()->empty());
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
