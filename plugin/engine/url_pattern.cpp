#define PCRE2_CODE_UNIT_WIDTH 8
#include "plugin/engine/url_pattern.h"

#include <pcre2.h>

#include <cstring>

namespace {

constexpr size_t npos = std::string_view::npos;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "." stops only at a line feed and "$" matches only at the end or before a final line feed
// when the library's newline is LF (its default build); with any other newline convention the
// family is left to the library.
bool libraryNewlineIsLf() {
    static const bool lf = [] {
        uint32_t nl = 0;
        return pcre2_config(PCRE2_CONFIG_NEWLINE, &nl) >= 0 && nl == PCRE2_NEWLINE_LF;
    }();
    return lf;
}

// Where the host anchor's "^[\w.+-]+:\/\/" leaves off in s, or npos. The scheme's class holds
// no ":", so the run before the first character outside it must be followed by "://".
size_t afterScheme(std::string_view s) {
    size_t c = 0;
    while (c < s.size() && (isAlnum(s[c]) || s[c] == '_' || s[c] == '.' || s[c] == '+' || s[c] == '-')) ++c;
    if (c == 0 || s.size() - c < 3 || s.compare(c, 3, "://") != 0) return npos;
    return c + 3;
}

bool startsWith(std::string_view s, size_t at, std::string_view prefix) {
    return s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

bool UrlPattern::isPlainLiteral(char c) { return isAlnum(c) || (c != 0 && std::strchr("!\"%&',-:;<=>@_`~", c)); }

bool UrlPattern::isEscapedLiteral(char c) { return c != 0 && std::strchr("\\^$.|?*+()[]{}/#", c); }

bool UrlPattern::isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '%';
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
    if (!libraryNewlineIsLf()) return std::nullopt;
    UrlPattern p;
    size_t i = 0;
    if (startsWith(text, 0, kHostAnchor)) {
        p.start_ = Start::HostAnchor;
        i = kHostAnchor.size();
    } else if (startsWith(text, 0, "^")) {
        p.start_ = Start::SubjectStart;
        i = 1;
    }
    const size_t n = text.size();
    while (i < n) {
        if (startsWith(text, i, kSeparator)) {
            p.program_.push_back(kSepToken);
            i += kSeparator.size();
            continue;
        }
        if (startsWith(text, i, kAny)) {
            p.program_.push_back(kAnyToken);
            i += kAny.size();
            continue;
        }
        char c = text[i];
        if (c == '$' && i + 1 == n) {
            p.endAnchor_ = true;
            ++i;
        } else if (c == '\\' && i + 1 < n && isEscapedLiteral(text[i + 1])) {
            p.program_.push_back(text[i + 1]);
            i += 2;
        } else if (isPlainLiteral(c)) {
            p.program_.push_back(lower(c));
            ++i;
        } else {
            return std::nullopt;
        }
    }
    size_t any = p.program_.find(kAnyToken);
    p.firstAny_ = static_cast<uint32_t>(any == std::string::npos ? p.program_.size() : any);
    if (p.start_ == Start::HostAnchor && !p.endAnchor_ && p.program_.size() >= 2 && p.program_.back() == kSepToken) {
        p.hostRule_ = true;
        for (size_t k = 0; k + 1 < p.program_.size(); ++k)
            if (!isHostChar(p.program_[k])) p.hostRule_ = false;
    }
    return p;
}

std::string UrlPattern::host() const { return hostRule_ ? program_.substr(0, program_.size() - 1) : std::string(); }

std::string UrlPattern::leadingHost() const {
    if (start_ != Start::HostAnchor) return {};
    size_t k = 0;
    while (k < program_.size() && isHostChar(program_[k])) ++k;
    if (k == 0 || k >= program_.size() || program_[k] != kSepToken) return {};
    return program_.substr(0, k);
}

std::vector<std::string> UrlPattern::literals() const {
    std::vector<std::string> runs;
    if (start_ == Start::HostAnchor) runs.emplace_back("://");
    std::string run;
    for (char t : program_) {
        if (t == kAnyToken || t == kSepToken) {
            if (!run.empty()) runs.push_back(std::move(run));
            run.clear();
        } else {
            run.push_back(t);
        }
    }
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

std::vector<std::string> UrlPattern::tokens() const {
    std::vector<std::string> out;
    const size_t n = program_.size();
    auto boundary = [&](size_t i) {  // program_[i] bounds a token (i < n)
        char t = program_[i];
        return t == kSepToken || (t != kAnyToken && !isAlnum(t));
    };
    for (size_t a = 0; a < n;) {
        if (!isAlnum(program_[a])) {
            ++a;
            continue;
        }
        size_t b = a;
        while (b < n && isAlnum(program_[b])) ++b;
        bool left = a > 0 ? boundary(a - 1) : start_ != Start::Anywhere;
        bool right = b < n ? boundary(b) : endAnchor_;
        if (left && right) out.push_back(program_.substr(a, b - a));
        a = b;
    }
    return out;
}

std::string UrlPattern::hostRuleText(std::string_view host) {
    std::string text(kHostAnchor);
    for (char c : host) {
        if (c == '.') text += "\\.";
        else text.push_back(c);
    }
    text += kSeparator;
    return text;
}

void UrlPattern::hostAnchorStarts(std::string_view s, std::vector<size_t>& starts) {
    starts.clear();
    const size_t k = afterScheme(s);
    if (k == npos) return;
    starts.push_back(k);
    for (size_t i = k; i < s.size() && s[i] != '/' && s[i] != '?' && s[i] != '#'; ++i)
        if (s[i] == '.' || s[i] == '@') starts.push_back(i + 1);
}

size_t UrlPattern::segmentAt(std::string_view s, size_t pos, size_t from, size_t to) const {
    for (size_t t = from; t < to; ++t) {
        const char token = program_[t];
        if (token == kSepToken) {
            if (pos == s.size()) continue;  // the end of the subject, consuming nothing
            if (!isSeparatorChar(static_cast<unsigned char>(s[pos]))) return npos;
            ++pos;
            continue;
        }
        if (pos == s.size() || lower(s[pos]) != token) return npos;
        ++pos;
    }
    return pos;
}

// The segments after the first ".*": each is taken at its leftmost place from cur on (a later
// place never helps, as ".*" takes any run); the last one, with "$", must end the subject.
bool UrlPattern::matchFrom(std::string_view s, size_t cur) const {
    const size_t n = program_.size();
    size_t t = firstAny_;
    for (;;) {
        while (t < n && program_[t] == kAnyToken) ++t;
        size_t end = program_.find(kAnyToken, t);
        if (end == std::string::npos) end = n;
        const bool last = end == n;
        if (last && endAnchor_) {
            for (size_t q = cur; q <= s.size(); ++q)
                if (segmentAt(s, q, t, end) == s.size()) return true;
            return false;
        }
        size_t found = npos;
        for (size_t q = cur; q <= s.size() && found == npos; ++q) found = segmentAt(s, q, t, end);
        if (found == npos) return false;
        if (last) return true;
        cur = found;
        t = end;
    }
}

bool UrlPattern::match(std::string_view s) const {
    const size_t head = firstAny_;
    const bool noAny = head == program_.size();
    // The first segment at start p: without ".*" it decides alone; with one, the first p where
    // it fits leaves the most room for the rest, so only that p is followed.
    auto at = [&](size_t p, bool& decided) {
        size_t e = segmentAt(s, p, 0, head);
        if (e == npos) return false;
        if (noAny) return !endAnchor_ || e == s.size();
        decided = true;
        return matchFrom(s, e);
    };
    bool decided = false;
    switch (start_) {
    case Start::SubjectStart:
        return at(0, decided);
    case Start::Anywhere: {
        // Places where the first token cannot match are passed over without a call.
        const char first = head > 0 ? program_[0] : kAnyToken;
        const bool literalFirst = first != kAnyToken && first != kSepToken;
        for (size_t p = 0; p <= s.size(); ++p) {
            if (literalFirst && (p == s.size() || lower(s[p]) != first)) continue;
            if (at(p, decided)) return true;
            if (decided) return false;
        }
        return false;
    }
    case Start::HostAnchor: {
        const size_t k = afterScheme(s);
        if (k == npos) return false;
        if (at(k, decided)) return true;
        if (decided) return false;
        for (size_t i = k; i < s.size() && s[i] != '/' && s[i] != '?' && s[i] != '#'; ++i) {
            if (s[i] != '.' && s[i] != '@') continue;
            if (at(i + 1, decided)) return true;
            if (decided) return false;
        }
        return false;
    }
    }
    return false;
}
