// Fuzzes the Adblock Plus list reader: the input is a list (lines). Every converted rule must
// be a valid rule of its type, of the UrlPattern family unless it is a list's own regular
// expression, and answer as the regular-expression library does on addresses built from the
// input (where the library gives an answer); the converted rules, written as a rules file and
// read back, load into the engine as the same valid rules, and the plain XML reader and writer
// read and write that file as libplist does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/engine/abp_list.h"
#include "plugin/engine/pc_regexp.h"
#include "plugin/engine/quorvantic.h"
#include "plugin/engine/url_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A search the library gives up on (its match limit, on patterns with many ".*") answers NO
    // with a logged error; UrlPattern answers what the text means there, so those are not compared.
    static bool libraryFailed = false;
    static bool quiet = (qv::setLogSink([](const std::string& m) {
                             if (m.rfind("pcre_exec error", 0) == 0) libraryFailed = true;
                         }),
                         true);
    (void)quiet;
    if (size > 16 * 1024) return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (size_t start = 0; start <= in.size();) {
        size_t nl = in.find('\n', start);
        lines.push_back(in.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // Subjects: each line as an address, and inside common address shapes.
    std::vector<std::string> subjects;
    for (const auto& l : lines) {
        if (subjects.size() >= 24) break;
        subjects.push_back(l);
        subjects.push_back("http://" + l + "/");
        subjects.push_back("https://www.example.com/" + l + "?x=1");
    }

    qv::PlistDict file;
    size_t converted = 0;
    for (const auto& line : lines) {
        abp::LineResult r = abp::convertLine(line);
        if (r.kind != abp::LineKind::Rule) continue;
        ++converted;
        QuorvanticRule rule = QuorvanticRuleNodeData::ruleDataWithRule(r.text, r.type);
        if (!rule || !rule->isValid()) __builtin_trap();
        // Only a list's own /expression/ may be outside the family.
        std::string t = line;
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
        size_t first = t.find_first_not_of(" \t\r");
        t = first == std::string::npos ? std::string() : t.substr(first);
        if (t.rfind("@@", 0) == 0) t.erase(0, 2);
        bool listRegex = t.size() > 2 && t.front() == '/' && t.back() == '/';
        if (!UrlPattern::parse(r.text) && !listRegex) __builtin_trap();
        auto library = PCRegExp::initWithString(r.text);
        if (!library) __builtin_trap();
        for (const auto& s : subjects) {
            libraryFailed = false;
            bool expected = library->matchInString(s);
            if (!libraryFailed && rule->matchURL(qv::Url(s)) != expected) __builtin_trap();
        }
        auto& list = file[r.list];
        if (!list.array()) list = qv::PlistValue(qv::PlistArray{});
        list.array()->push_back(qv::PlistValue(rule->asDictionary()));
    }
    auto xml = qv::toXmlPlist(qv::PlistValue(file));
    if (!xml) __builtin_trap();
    // The plain writer writes what libplist writes.
    if (auto plainXml = qv::toPlainXmlPlist(qv::PlistValue(file)))
        if (*plainXml != qv::toXmlPlistWithLibplist(qv::PlistValue(file)).value_or("")) __builtin_trap();
    auto plain = qv::parsePlainXmlPlist(*xml);
    auto lib = qv::parsePlistWithLibplist(*xml);
    if (!lib || !lib->dict() || (plain && !(*plain == *lib))) __builtin_trap();
    Quorvantic engine;
    engine.loadRulesFromDictionary(*lib->dict());
    size_t loaded = 0;
    for (const auto* list : {&engine.blockRules(), &engine.allowRules(), &engine.blockDomainRules(), &engine.allowDomainRules()})
        for (const auto& r : *list) {
            if (!r->isValid()) __builtin_trap();
            ++loaded;
        }
    if (loaded != converted) __builtin_trap();
    return 0;
}
