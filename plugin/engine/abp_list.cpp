/*
 * Turns one line of an ad filter list into a rule with its list, type and text, or into a refusal
 * with a reason. convertLine tests the trimmed line in a fixed order (blank, comment, element
 * hiding, options, expression, address) and the first match decides. An expression keeps its text
 * once isPortableRegex accepts it, while addressRule rebuilds an address as a regular expression
 * or a host rule. badfilterTarget stands beside this path and shares its option grammar through
 * isOptionList. No state is kept between lines, so applying a cancellation to another line is left
 * to the caller.
 */
#include "plugin/engine/abp_list.h"

#include <idn2.h>

#include <cstdlib>
#include <cstring>

#include "plugin/engine/pc_regexp.h"
#include "plugin/engine/quorvantic.h"
#include "plugin/engine/rules.h"
#include "plugin/engine/url_pattern.h"

namespace abp {
namespace {

// Plain ASCII ranges do not depend on the locale, and the bytes of UTF-8 text, negative where char
// is signed, simply give false.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

LineResult skipped(SkipReason reason, std::string detail) {
    LineResult r;
    r.kind = LineKind::Skipped;
    r.reason = reason;
    r.detail = std::move(detail);
    return r;
}

// Element hiding, its exceptions, extended selectors, snippets and HTML filters: a domain list
// (no "/") before one of the cosmetic separators.
bool isCosmetic(std::string_view line) {
    static const char* const separators[] = {"##", "#@#", "#?#", "#@?#", "#$#", "#@$#", "#%#", "#@%#", "#$?#", "#@$?#", "$$", "$@$"};
    for (const char* sep : separators) {
        size_t at = line.find(sep);
        // Looking at the first occurrence is enough: the prefix before a later one contains this
        // prefix, and so any "/" in it. "a.com##.ad" is cosmetic, "a.com/x##y" is not.
        if (at != std::string_view::npos && line.substr(0, at).find('/') == std::string_view::npos) return true;
    }
    return false;
}

// "$opt,opt=value,~opt": names made of letters, digits, "-" and "_", each maybe with "~" and
// a value.
bool isOptionList(std::string_view s) {
    if (s.empty()) return false;
    size_t start = 0;
    // The "<=" lets a trailing comma produce one last empty item, so "script," is refused by the
    // empty name test.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string_view item = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!item.empty() && item[0] == '~') item.remove_prefix(1);
        size_t eq = item.find('=');
        // Only the name is checked, so "domain=a.com|b.com" passes. A comma inside a value still
        // splits it, and the part after the comma must then look like an option too.
        std::string_view name = item.substr(0, eq);
        if (name.empty()) return false;
        for (char c : name)
            if (!isAlnum(c) && c != '-' && c != '_') return false;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

// Negation, value and letter case do not affect the reason: "~Third-Party" and "third-party" give
// the same one. A name in none of the tables, such as "badfilter", ends as OtherOption.
SkipReason reasonForOption(std::string_view option) {
    if (!option.empty() && option[0] == '~') option.remove_prefix(1);
    std::string name(option.substr(0, option.find('=')));
    for (char& c : name) c = lower(c);
    static const char* const thirdParty[] = {"third-party", "3p", "first-party", "1p", "strict1p", "strict3p"};
    static const char* const domain[] = {"domain", "from", "to"};
    static const char* const types[] = {"script", "image", "stylesheet", "css", "object", "object-subrequest",
                                        "xmlhttprequest", "xhr", "subdocument", "frame", "ping", "beacon", "media",
                                        "font", "websocket", "webrtc", "other", "document", "doc", "popup",
                                        "inline-script", "inline-font", "all"};
    static const char* const redirect[] = {"redirect", "redirect-rule", "rewrite"};
    for (const char* n : thirdParty)
        if (name == n) return SkipReason::ThirdParty;
    for (const char* n : domain)
        if (name == n) return SkipReason::Domain;
    for (const char* n : types)
        if (name == n) return SkipReason::ResourceType;
    for (const char* n : redirect)
        if (name == n) return SkipReason::Redirect;
    if (name == "csp") return SkipReason::Csp;
    return SkipReason::OtherOption;
}

// Whether PCRE2 (caseless) and a JavaScript page script read an expression alike: escapes of
// punctuation or \d \D \w \W \s \S \b \B, groups that capture or are (?: (?= (?! (?<= (?<!,
// classes that neither start empty ("[]", "[^]") nor name POSIX classes, counted repeats
// {n} {n,} {n,m} only, and no possessive repeats.
bool isPortableRegex(std::string_view re) {
    // "}" counts as a repeat so that a "+" after it is refused. This also turns down a literal "}"
    // followed by "+".
    auto repeat = [](char c) { return c == '*' || c == '+' || c == '?' || c == '}'; };
    bool inClass = false;
    for (size_t i = 0; i < re.size(); ++i) {
        char c = re[i];
        // Escapes come before the class test because they apply inside classes too. Skipping the
        // escaped character keeps "\[" from opening a class and "\]" from closing one. Letters and
        // digits outside the short list, as in "\1" or "\x", are refused.
        if (c == '\\') {
            if (i + 1 >= re.size()) return false;
            char e = re[i + 1];
            if (isAlnum(e) && !std::strchr("dDwWsSbB", e)) return false;
            ++i;
            continue;
        }
        if (inClass) {
            if (c == '[' && i + 1 < re.size() && (re[i + 1] == ':' || re[i + 1] == '.' || re[i + 1] == '=')) return false;
            if (c == ']') inClass = false;
            continue;
        }
        if (c == '[') {
            // PCRE2 takes a "]" in first place as a member of the class, while JavaScript closes
            // an empty class there.
            if (i + 1 < re.size() && re[i + 1] == ']') return false;
            if (i + 2 < re.size() && re[i + 1] == '^' && re[i + 2] == ']') return false;
            inClass = true;
            if (i + 1 < re.size() && re[i + 1] == '^') ++i;
            continue;
        }
        if (c == '(' && i + 1 < re.size() && re[i + 1] == '?') {
            std::string_view rest = re.substr(i + 2);
            // Named groups, atomic groups and inline flags such as "(?i)" match none of these
            // prefixes and are refused.
            if (!(rest.rfind(":", 0) == 0 || rest.rfind("=", 0) == 0 || rest.rfind("!", 0) == 0 ||
                  rest.rfind("<=", 0) == 0 || rest.rfind("<!", 0) == 0))
                return false;
            continue;
        }
        if (c == '{') {
            size_t j = i + 1, digits = 0;
            while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j, ++digits;
            if (digits == 0) return false;
            if (j < re.size() && re[j] == ',') {
                ++j;
                while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j;
            }
            if (j >= re.size() || re[j] != '}') return false;
            // Moves to the closing brace while c still holds "{", which is why the test below
            // names "{" as well. In "a{2,3}+" it then sees the "+" and refuses the possessive
            // repeat.
            i = j;
        }
        if (repeat(c) || c == '{') {
            if (i + 1 < re.size() && re[i + 1] == '+') return false;
        }
    }
    return !inClass;
}

// The leading host of an address pattern after "||", in IDNA form when it is not ASCII.
bool asciiHost(std::string& host) {
    bool ascii = true;
    for (char c : host)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) {
        for (char& c : host) c = lower(c);
        return true;
    }
    char* out = nullptr;
    // Non-transitional processing keeps characters such as "ß" instead of mapping them to "ss".
    // "bücher.de" becomes "xn--bcher-kva.de". The library allocates the result, so it is copied
    // into host before idn2_free.
    int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !out) {
        if (out) idn2_free(out);
        return false;
    }
    host = out;
    idn2_free(out);
    for (char& c : host) c = lower(c);
    return true;
}

// Expects a pattern already freed of "@@" and options. Anchors are taken off first, then the host
// is normalised, stars are reduced, and what is left is translated byte by byte. "||Example.com^"
// leaves "example.com^", which becomes a host rule for "example.com".
LineResult addressRule(std::string_view pattern, bool exception) {
    LineResult r;
    r.kind = LineKind::Rule;
    r.type = kRegexMatchType;
    bool hostAnchor = false, startAnchor = false, endAnchor = false;
    std::string rest(pattern);
    // "||" must be tested before "|", or a host anchor would be taken for a start anchor with a
    // stray "|" after it.
    if (rest.rfind("||", 0) == 0) {
        hostAnchor = true;
        rest.erase(0, 2);
    } else if (rest.rfind("|", 0) == 0) {
        startAnchor = true;
        rest.erase(0, 1);
    }
    if (!rest.empty() && rest.back() == '|') {
        endAnchor = true;
        rest.pop_back();
    }
    if (hostAnchor) {
        // The host ends at the first of these characters, so in "||ads.*.com" only "ads." is
        // normalised. The remainder keeps its letter case.
        size_t end = rest.find_first_of("/^*|:?=&$");
        std::string host = rest.substr(0, end);
        if (!asciiHost(host)) return skipped(SkipReason::Malformed, "host is not a valid international domain name");
        rest = host + (end == std::string::npos ? std::string() : rest.substr(end));
    }
    // Runs of "*" are one; a "*" next to an end that is not anchored adds nothing (the search
    // is not anchored there either), and one next to an anchor undoes it.
    std::string collapsed;
    for (char c : rest)
        if (c != '*' || collapsed.empty() || collapsed.back() != '*') collapsed.push_back(c);
    rest = collapsed;
    // After the host anchor a leading "*" has a meaning of its own and stays. Otherwise "|*ad"
    // becomes a plain search for "ad".
    if (!rest.empty() && rest.front() == '*' && !hostAnchor) {
        rest.erase(0, 1);
        startAnchor = false;
    }
    // One removal is enough because runs were collapsed above. "||a.com^*" loses its star here and
    // can still become a host rule below.
    if (!rest.empty() && rest.back() == '*') {
        rest.pop_back();
        endAnchor = false;
    }
    bool literal = false;
    for (char c : rest)
        if (c != '*' && c != '^') literal = true;
    if (!literal) return skipped(SkipReason::Malformed, "the pattern matches every address");

    std::string text = hostAnchor ? std::string(UrlPattern::kHostAnchor) : startAnchor ? "^" : "";
    static const char hex[] = "0123456789ABCDEF";
    for (char c : rest) {
        unsigned char u = static_cast<unsigned char>(c);
        // The unsigned copy keeps the shift and the table index in range: the UTF-8 bytes C3 A9 of
        // "é" become "%C3%A9".
        if (c == '*') text += UrlPattern::kAny;
        else if (c == '^') text += UrlPattern::kSeparator;
        else if (u >= 0x80) {
            text.push_back('%');
            text.push_back(hex[u >> 4]);
            text.push_back(hex[u & 15]);
        } else if (UrlPattern::isPlainLiteral(c)) text.push_back(c);
        else if (UrlPattern::isEscapedLiteral(c)) {
            text.push_back('\\');
            text.push_back(c);
        } else {
            return skipped(SkipReason::Malformed, "a space or control character in the pattern");
        }
    }
    if (endAnchor) text.push_back('$');

    // ||host^ is a host rule.
    bool hostRule = hostAnchor && !endAnchor && rest.size() >= 2 && rest.back() == '^';
    // Every character before the final "^" must be a host character, otherwise the expression
    // built above stands. The size test has already ruled out an empty host.
    for (size_t i = 0; hostRule && i + 1 < rest.size(); ++i)
        if (!UrlPattern::isHostChar(rest[i])) hostRule = false;
    if (hostRule) text = UrlPattern::hostRuleText(rest.substr(0, rest.size() - 1));
    r.list = exception ? (hostRule ? kAllowDomainsKey : kAllowKey) : (hostRule ? kBlockDomainsKey : kBlockKey);
    r.text = std::move(text);
    return r;
}

}  // namespace

// The result is a view into the caller's buffer and is valid no longer than it. A line feed is not
// removed.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A new reason needs a case here as well as a change to the enum and to kSkipReasons. The return
// after the switch covers values outside the enum.
const char* reasonName(SkipReason reason) {
    switch (reason) {
    case SkipReason::Cosmetic: return "cosmetic";
    case SkipReason::ThirdParty: return "option $third-party";
    case SkipReason::Domain: return "option $domain";
    case SkipReason::ResourceType: return "option resource type";
    case SkipReason::Csp: return "option $csp";
    case SkipReason::Redirect: return "option $redirect";
    case SkipReason::OtherOption: return "option other";
    case SkipReason::RegularExpression: return "regular expression";
    case SkipReason::Malformed: return "malformed";
    case SkipReason::Cancelled: return "cancelled by $badfilter";
    }
    return "malformed";
}

// "||a.com^$script,badfilter" gives "||a.com^$script", and "||a.com^$badfilter" gives "||a.com^"
// without the "$". The other options keep their order and spelling.
std::optional<std::string> badfilterTarget(std::string_view raw) {
    std::string_view line = trimmed(raw);
    size_t dollar = line.rfind('$');
    if (dollar == std::string_view::npos || !isOptionList(line.substr(dollar + 1))) return std::nullopt;
    std::string_view options = line.substr(dollar + 1);
    std::string kept;
    bool found = false;
    for (size_t start = 0; start <= options.size();) {
        size_t comma = options.find(',', start);
        std::string_view item = options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // The comparison is exact, so case counts and "~badfilter" is kept as an ordinary option.
        if (item == "badfilter") found = true;
        else kept += (kept.empty() ? "" : ",") + std::string(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!found) return std::nullopt;
    return std::string(line.substr(0, dollar)) + (kept.empty() ? "" : "$" + kept);
}

LineResult convertLine(std::string_view raw) {
    std::string_view line = trimmed(raw);
    if (line.empty()) return {};
    if (line[0] == '!' || line[0] == '[') {
        LineResult r;
        r.kind = LineKind::Comment;
        return r;
    }
    // This must come before the option test: in "a.com$$script" the text after the last "$" would
    // otherwise read as a resource type.
    if (isCosmetic(line)) return skipped(SkipReason::Cosmetic, "element hiding is done by the page, not by the filter");

    bool exception = line.rfind("@@", 0) == 0;
    std::string_view pattern = exception ? line.substr(2) : line;
    // A leading "/" alone does not make an expression. "/ads/banner" fails the closing slash test
    // below and is handled as an address.
    bool regex = pattern.size() > 2 && pattern.front() == '/';
    // Options follow the last "$", when what follows reads as options (a "$" inside an
    // expression is the expression's).
    size_t dollar = pattern.rfind('$');
    // In "/ad$/" the text after "$" is "/", which is no option name, so the "$" stays in the
    // expression.
    if (dollar != std::string_view::npos && isOptionList(pattern.substr(dollar + 1))) {
        std::string_view options = pattern.substr(dollar + 1);
        std::string_view first = options.substr(0, options.find(','));
        // The first option that the model cannot say names the reason.
        SkipReason reason = reasonForOption(first);
        return skipped(reason, "$" + std::string(options));
    }
    if (pattern.empty()) return skipped(SkipReason::Malformed, "no pattern");

    if (regex && pattern.size() > 2 && pattern.back() == '/') {
        std::string body(pattern.substr(1, pattern.size() - 2));
        for (char c : body) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) return skipped(SkipReason::Malformed, "a control character in the expression");
            if (u >= 0x80) return skipped(SkipReason::RegularExpression, "text outside ASCII, which PCRE2 and JavaScript count differently");
        }
        int index = 0;
        std::string message;
        if (!QuorvanticRuleRegexpMatch::passesSlashTest(body))
            return skipped(SkipReason::RegularExpression, "an unescaped \"/\" in the expression");
        // Compiling comes before the portability check so that an unclosed class is reported as
        // malformed, with the compiler's message, rather than as a portability problem.
        if (!PCRegExp::validatePattern(body, &index, &message))
            return skipped(SkipReason::Malformed, "the expression does not compile: " + message);
        if (!isPortableRegex(body))
            return skipped(SkipReason::RegularExpression, "a construct PCRE2 and JavaScript read differently");
        LineResult r;
        r.kind = LineKind::Rule;
        r.type = kRegexMatchType;
        r.list = exception ? kAllowKey : kBlockKey;
        r.text = std::move(body);
        return r;
    }
    // An address with a "$" that starts no valid options, such as "a.com/x$y/z", is refused rather
    // than matched literally.
    if (dollar != std::string_view::npos) return skipped(SkipReason::Malformed, "a \"$\" without options");
    return addressRule(pattern, exception);
}

}  // namespace abp
