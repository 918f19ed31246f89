// The page's collapse script: the bundle's template filled with the option and the valid
// block and allow rule texts.
#include "plugin/engine/quorvantic.h"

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

}  // namespace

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

    std::string blockText, allowText;
    blockText.reserve(1024);
    allowText.reserve(1024);
    for (const auto& r : allBlockRules())
        if (r->isValid()) blockText += scriptPatternLiteral(r->rule());
    for (const auto& r : allAllowRules())
        if (r->isValid()) allowText += scriptPatternLiteral(r->rule());
    const std::string option = qv::userDefaults().boolForKey(kQVCollapseAdSizedImages) ? "true" : "false";

    replaceAll(*script, "${COLLAPSE_AD_SIZED_IMAGES}", option);
    replaceAll(*script, "${BLOCK_PATTERNS}", blockText);
    replaceAll(*script, "${ALLOW_PATTERNS}", allowText);
    collapseContentScriptlet_ = std::move(script);
}
