#pragma once
// Helpers for the filter engine tests: a log capture, rule dictionaries and a private plug-in
// bundle whose factory rules a test chooses.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/engine/host.h"
#include "plugin/engine/plist_value.h"
#include "plugin/engine/quorvantic.h"

namespace qvtest {

// Collects the system log for its lifetime.
class LogCapture {
public:
    LogCapture() {
        qv::setLogSink([this](const std::string& m) { lines.push_back(m); });
    }
    ~LogCapture() { qv::setLogSink({}); }
    bool contains(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

inline qv::PlistValue ruleDict(const std::string& pattern, const std::string& type, bool factory = false) {
    qv::PlistDict d;
    d["MatchPattern"] = pattern;
    d["RuleType"] = type;
    d["FactoryRule"] = factory;
    return d;
}

inline qv::PlistValue replaceDict(const std::string& pattern, const std::string& replacement) {
    qv::PlistValue v = ruleDict(pattern, "regex_replace");
    v.dict()->insert_or_assign("ReplacementString", qv::PlistValue(replacement));
    return v;
}

// A shell command's exit status (-1 when it did not exit) and its output, standard error
// included.
struct CommandRun {
    int status = -1;
    std::string out;
};

inline CommandRun runCommand(const std::string& command) {
    CommandRun r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string readText(const std::filesystem::path& p) {
    return qv::readFile(p.string()).value_or("");
}

inline void writePlist(const std::filesystem::path& p, const qv::PlistDict& d) {
    writeText(p, *qv::toXmlPlist(qv::PlistValue(d)));
}

// A bundle "Contents" folder under dir with the given factory rules and the real script
// template and blocked file of the build; installed as the engine's bundle while alive.
class TestBundle {
public:
    TestBundle(const std::filesystem::path& dir, const qv::PlistDict& factory) : contents_(dir / "Contents") {
        std::filesystem::create_directories(contents_ / "Resources");
        writePlist(contents_ / "Resources" / "Quorvantic.plist", factory);
        for (const char* f : {"CollapseContent.js", "blocked"}) {
            std::filesystem::copy_file(std::filesystem::path(QV_RESOURCES_DIR) / f, contents_ / "Resources" / f,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        previous_ = qv::pluginBundle();
        qv::setPluginBundle(qv::PluginBundle(contents_.string()));
    }
    ~TestBundle() { qv::setPluginBundle(previous_); }
    const std::filesystem::path& contents() const { return contents_; }

private:
    std::filesystem::path contents_;
    qv::PluginBundle previous_;
};

// Fresh in-memory user defaults for one test.
class FreshDefaults {
public:
    FreshDefaults() : defaults(std::make_shared<qv::MemoryUserDefaults>()) { qv::setUserDefaults(defaults); }
    ~FreshDefaults() { qv::setUserDefaults(nullptr); }
    std::shared_ptr<qv::MemoryUserDefaults> defaults;
};

inline QuorvanticRule rule(const std::string& text, const std::string& type) {
    return QuorvanticRuleNodeData::ruleDataWithRule(text, type);
}

inline QuorvanticRule replaceRule(const std::string& pattern, const std::string& replacement) {
    return QuorvanticRuleRegexpReplace::initWithRule(pattern, "regex_replace", replacement);
}

// A table case's text as it appears in a test's name: printable ASCII as it stands, anything
// else as \xNN (table cases print themselves with this instead of as raw bytes).
inline std::string printable(const char* text)
{
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) {
        // ctest reads test names through CMake lists and comments: ';', '#' and '\\' are escaped too.
        if (*p >= 0x20 && *p < 0x7f && *p != '#' && *p != ';' && *p != '\\') {
            out += char(*p);
        } else {
            out += "\\x";
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

}  // namespace qvtest
