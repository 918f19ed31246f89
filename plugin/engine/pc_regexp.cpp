#define PCRE2_CODE_UNIT_WIDTH 8
#include "plugin/engine/pc_regexp.h"

#include <pcre2.h>

#include <cstdint>

#include "plugin/engine/host.h"

namespace {

// A negative result means PCRE2 has no text for the code or the text did not fit, so the bare
// number is reported instead.
std::string errorText(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return qv::format("error %d", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// The pattern is read as a C string, so it ends at its first NUL. No UTF option is passed: unless
// the pattern turns it on itself, matching goes byte by byte.
pcre2_code* compile(const std::string& pattern, int* errorCode, PCRE2_SIZE* errorOffset) {
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                         errorCode, errorOffset, nullptr);
}

}  // namespace

PCRegExp::PCRegExp() = default;

// Both PCRE2 free functions accept null, so an object that never got a pattern needs no test here.
PCRegExp::~PCRegExp() {
    pcre2_match_data_free(matchData_);
    pcre2_code_free(regex_);
}

std::unique_ptr<PCRegExp> PCRegExp::initWithString(const std::string& pattern) {
    auto re = std::make_unique<PCRegExp>();
    if (!re->setPattern(pattern)) return nullptr;
    return re;
}

bool PCRegExp::setPattern(const std::string& pattern) {
    valid_ = false;
    pattern_ = pattern;
    pcre2_code_free(regex_);
    regex_ = nullptr;
    jitCompiled_ = jitDirect_ = false;

    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    regex_ = compile(pattern_, &errorCode, &errorOffset);
    if (!regex_) {
        qv::log(qv::format("compilation of regex(%s) failed at: %d with %s", pattern_.c_str(),
                           static_cast<int>(errorOffset), errorText(errorCode).c_str()));
        return false;
    }
    // Study: JIT compilation. When the JIT is unavailable or fails, matching uses the
    // interpreter, which is no error.
    jitCompiled_ = pcre2_jit_compile(regex_, PCRE2_JIT_COMPLETE) == 0;
    // Searches run the JIT code directly when pcre2_match would only call it after checks that
    // cannot fail here (a subject, an offset within it, no match options): there is JIT code,
    // and the pattern sets no options of its own with a leading "(*...)" (such as (*UTF),
    // whose subjects pcre2_match checks first, or (*NO_JIT)).
    size_t jitSize = 0;
    jitDirect_ = jitCompiled_ && pcre2_pattern_info(regex_, PCRE2_INFO_JITSIZE, &jitSize) == 0 && jitSize > 0 &&
                 pattern_.compare(0, 2, "(*") != 0;
    if (!matchData_) matchData_ = pcre2_match_data_create(kOffsetPairs, nullptr);
    if (!matchData_) {
        qv::log(qv::format("study of regex(%s) failed with %s", pattern_.c_str(), "no memory for match data"));
        return false;
    }
    valid_ = true;
    return true;
}

int PCRegExp::search(const std::string& subject, size_t startOffset) {
    if (!regex_ || !matchData_) return PCRE2_ERROR_NULL;
    const auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    if (jitDirect_) return pcre2_jit_match(regex_, text, subject.size(), startOffset, 0, matchData_, nullptr);
    return pcre2_match(regex_, text, subject.size(), startOffset, 0, matchData_, nullptr);
}

bool PCRegExp::matchInString(const std::string& subject) {
    int rc = search(subject, 0);
    // Zero counts as a match too: it means the text matched but had more groups than the match
    // data can hold.
    if (rc >= 0) return true;
    if (rc != PCRE2_ERROR_NOMATCH) qv::log(qv::format("pcre_exec error = %d", rc));
    return false;
}

std::optional<std::string> PCRegExp::replaceString(const std::string& subject, const std::string& replacement) {
    std::string output;
    output.reserve(256);
    size_t searchStart = 0;
    size_t copiedUpTo = 0;
    // The bound includes subject.size() so that an empty match at the very end is found. With
    // pattern "x*" and replacement "-", "ab" matches emptily at 0, 1 and 2 and becomes "-a-b-".
    while (searchStart <= subject.size()) {
        int rc = search(subject, searchStart);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        // Unlike in matchInString, zero is an error here, because the offsets of some groups are
        // missing.
        if (rc <= 0) {
            qv::log(qv::format("pcre_exec error = %d", rc));
            return std::nullopt;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(matchData_);
        size_t s = ov[0], e = ov[1];
        // \K in a lookbehind can report a start after the end; keep the copy in order.
        if (s < copiedUpTo) s = copiedUpTo;
        if (e < s) e = s;
        output.append(subject, copiedUpTo, s - copiedUpTo);
        copiedUpTo = e;
        substituteFrom(subject, output, replacement, rc);
        if (ov[0] != ov[1]) {
            // The search start must grow on each round or the loop would not end; the +1 covers a
            // match whose end does not lie beyond it.
            searchStart = e > searchStart ? e : searchStart + 1;
        } else {
            // After an empty match the search moves on one byte; the skipped byte is copied with
            // the next unmatched stretch or by the final append.
            if (e >= subject.size()) break;
            searchStart = e + 1;
        }
    }
    if (copiedUpTo < subject.size()) output.append(subject, copiedUpTo, std::string::npos);
    return output;
}

int PCRegExp::substituteFrom(const std::string& subject, std::string& output, const std::string& replacement,
                             int matchCount) {
    (void)subject;  // the groups are copied from the match data, which refers to the subject
    int count = 0;
    // Appends captured substring `group` of the current match; false (logged) on error.
    auto expand = [&](uint64_t group) {
        // matchCount is the highest group that took part, plus one. For "(a)|(b)" matching "a" it
        // is 2, so "$2" is an error; matching "b" it is 3, and "$1" expands to nothing.
        if (matchCount <= 0 || group >= static_cast<uint64_t>(matchCount)) {
            qv::log(qv::format("substitution error %d", PCRE2_ERROR_NOSUBSTRING));
            return false;
        }
        PCRE2_UCHAR buffer[kSubstringBufferSize];
        // Goes in as the buffer size and comes back as the text length. PCRE2 adds a terminating
        // zero, so a group of more than 4095 bytes fails.
        PCRE2_SIZE length = sizeof buffer;
        int rc = pcre2_substring_copy_bynumber(matchData_, static_cast<uint32_t>(group), buffer, &length);
        if (rc == PCRE2_ERROR_UNSET) {
            // A group that took no part in the match, before one that did: nothing.
        } else if (rc < 0) {
            qv::log(qv::format("substitution error %d", rc));
            return false;
        } else {
            output.append(reinterpret_cast<const char*>(buffer), length);
        }
        ++count;
        return true;
    };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t n = replacement.size();
    size_t i = 0;
    while (i < n) {
        char c = replacement[i];
        if (c != '$') {
            output.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < n && replacement[i + 1] == '&') {
            // "$&": the whole match; the reference ends right after the "&", so digits that
            // follow are copied as they stand.
            i += 2;
            if (!expand(0)) return -1;
            continue;
        }
        if (i + 1 < n && isDigit(replacement[i + 1])) {
            uint64_t group = 0;
            for (++i; i < n && isDigit(replacement[i]); ++i) {
                // Further digits are dropped once the number reaches 1000000000, so it cannot
                // overflow and still lies beyond any valid group. All digits belong to the number:
                // "$12" is group 12.
                if (group < 1000000000ull) group = group * 10 + static_cast<uint64_t>(replacement[i] - '0');
            }
            if (!expand(group)) return -1;
            continue;  // the byte that ended the number is handled as any other
        }
        // Reached for a "$" at the end or before any other character, "$$" included. What was
        // expanded before it stays in output.
        qv::log(qv::format("badly formed replacement pattern: %s", replacement.c_str()));
        return -1;
    }
    return count;
}

// Works on a code object of its own, so no PCRegExp is touched. Either output pointer may be null,
// and both targets are left alone on success.
bool PCRegExp::validatePattern(const std::string& pattern, int* errorIndex, std::string* errorMessage) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = compile(pattern, &errorCode, &errorOffset);
    if (!code) {
        if (errorIndex) *errorIndex = static_cast<int>(errorOffset);
        if (errorMessage) *errorMessage = errorText(errorCode);
        return false;
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // a JIT failure is no error
    pcre2_code_free(code);
    return true;
}
