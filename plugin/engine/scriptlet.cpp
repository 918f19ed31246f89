// The page's collapse script: the bundle's template filled with the option and the valid
// block and allow rule texts, as regular-expression literals and as a lookup.
#include <algorithm>
#include <map>

#include "plugin/engine/quorvantic.h"
#include "plugin/engine/url_pattern.h"

namespace {

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
    size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
        text.replace(pos, placeholder.size(), value);
        pos += value.size();
    }
}

// Length of the line terminator starting at i (LF, CR, U+2028, U+2029 in UTF-8), or 0.
size_t lineTerminatorAt(const std::string& s, size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == '\n' || s[i] == '\r') return 1;
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        return 3;
    return 0;
}

void appendEscapedTerminator(std::string& out, const std::string& s, size_t i) {
    if (s[i] == '\n') out += "\\n";
    else if (s[i] == '\r') out += "\\r";
    else out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
}

// A JavaScript string literal with the text's value.
std::string jsString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out += qv::format("\\u%04x", c);
        } else if (size_t t = lineTerminatorAt(text, i); t == 3) {
            appendEscapedTerminator(out, text, i);
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string indexList(const std::vector<size_t>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

std::string indexMap(const std::map<std::string, std::vector<size_t>>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, list] : m) {
        out += (first ? "" : ",") + jsString(key) + ":" + indexList(list);
        first = false;
    }
    return out + "}";
}

}  // namespace

std::string Quorvantic::scriptLookup(const RuleList& rules) {
    // The page tests every pattern as a regular expression on an element's address; the
    // lookup gives it the same answers without testing every pattern. Host rules of the
    // importer's family become a sorted list of hosts the page looks the address's host
    // anchor places up in; the other patterns are kept as text (compiled by the page when it
    // first needs them), each filed under the host it starts with, or under one whole token
    // it holds, or in the list always tested.
    std::vector<std::string> hosts;
    std::map<std::string, std::vector<size_t>> lead, tokens;
    std::vector<size_t> always;
    std::string patterns = "[";
    size_t count = 0;
    for (const auto& r : rules) {
        if (!r->isValid()) continue;
        // The page reads every text as a URL pattern, whatever the rule's kind.
        const auto* regex = dynamic_cast<const QuorvanticRuleRegexpMatch*>(r.get());
        std::optional<UrlPattern> parsed;
        const UrlPattern* pattern = regex ? regex->urlPattern() : nullptr;
        if (!pattern && (parsed = UrlPattern::parse(r->rule()))) pattern = &*parsed;
        if (pattern && pattern->isHostRule()) {
            hosts.push_back(pattern->host());
            continue;
        }
        std::string literal = scriptPatternLiteral(r->rule());
        if (count) patterns.push_back(',');
        patterns += jsString(literal.substr(1, literal.size() - 3));
        const size_t index = count++;
        std::string key = pattern ? pattern->leadingHost() : std::string();
        if (!key.empty() && key != "__proto__") {
            lead[key].push_back(index);
            continue;
        }
        std::string token;
        if (pattern)
            for (const auto& t : pattern->tokens())
                if (!RuleIndex::commonInAddresses(t) && t.size() > token.size()) token = t;
        if (!token.empty()) tokens[token].push_back(index);
        else always.push_back(index);
    }
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    std::string hostText;
    size_t length = 0;
    for (const auto& h : hosts) length += h.size() + 1;
    hostText.reserve(length);
    for (const auto& h : hosts) {
        if (!hostText.empty()) hostText.push_back('\n');
        hostText += h;
    }
    return "{hosts:" + jsString(hostText) + ",lead:" + indexMap(lead) + ",tokens:" + indexMap(tokens) +
           ",always:" + indexList(always) + ",patterns:" + patterns + "]}";
}

std::string Quorvantic::scriptPatternLiteral(const std::string& text) {
    // Rule texts come from outside (a rules file, an image's host): nothing in them may end
    // the regular-expression literal and let the rest run as script. A "/" not already
    // escaped becomes "\/", line terminators become their escapes (same meaning in the
    // pattern), a trailing lone "\" becomes "\\" and a leading "*" (which would open a
    // comment) becomes "\*". Escape pairs already in the text are kept as they are.
    std::string out = "/";
    out.reserve(text.size() + 4);
    size_t i = 0;
    if (!text.empty() && text[0] == '*') {
        out += "\\*";
        i = 1;
    }
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                out += "\\\\";
                ++i;
            } else if (lineTerminatorAt(text, i + 1)) {
                ++i;  // "\" + terminator: the escaped terminator alone, below
            } else {
                out.push_back('\\');
                out.push_back(text[i + 1]);
                i += 2;
            }
            continue;
        }
        if (size_t t = lineTerminatorAt(text, i)) {
            appendEscapedTerminator(out, text, i);
            i += t;
            continue;
        }
        if (c == '/') out += "\\/";
        else out.push_back(c);
        ++i;
    }
    out += "/,";
    return out;
}

void Quorvantic::buildContentScriptlet() {
    collapseContentScriptlet_.reset();
    auto path = qv::pluginBundle().pathForResource("CollapseContent", "js");
    std::optional<std::string> script = path ? qv::readFile(*path) : std::nullopt;
    if (!script) return;

    // The pattern lists are only made for a template that holds them.
    std::string blockText, allowText;
    blockText.reserve(1024);
    allowText.reserve(1024);
    if (script->find("${BLOCK_PATTERNS}") != std::string::npos)
        for (const auto& r : allBlockRules())
            if (r->isValid()) blockText += scriptPatternLiteral(r->rule());
    if (script->find("${ALLOW_PATTERNS}") != std::string::npos)
        for (const auto& r : allAllowRules())
            if (r->isValid()) allowText += scriptPatternLiteral(r->rule());
    const std::string option = qv::userDefaults().boolForKey(kQVCollapseAdSizedImages) ? "true" : "false";

    replaceAll(*script, "${COLLAPSE_AD_SIZED_IMAGES}", option);
    replaceAll(*script, "${BLOCK_PATTERNS}", blockText);
    replaceAll(*script, "${ALLOW_PATTERNS}", allowText);
    if (script->find("${BLOCK_LOOKUP}") != std::string::npos) replaceAll(*script, "${BLOCK_LOOKUP}", scriptLookup(allBlockRules()));
    if (script->find("${ALLOW_LOOKUP}") != std::string::npos) replaceAll(*script, "${ALLOW_LOOKUP}", scriptLookup(allAllowRules()));
    collapseContentScriptlet_ = std::move(script);
    ++scriptletGeneration_;
}
