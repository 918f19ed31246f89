#pragma once
// PCRegExp: one compiled regular expression (PCRE2, 8-bit, caseless) used by the
// regular-expression rules: compile and report why a pattern does not compile, search a
// string, and rewrite a string by a replacement pattern with "$&" and "$N" group references.
// Failures go to the system log; nothing here throws.

#include <memory>
#include <optional>
#include <string>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

class PCRegExp {
public:
    // The match data holds five start/end pairs: the whole match and at most four groups.
    // A match with more groups than that yields a count of 0.
    static constexpr int kOffsetPairs = 5;
    static constexpr size_t kSubstringBufferSize = 4096;

    PCRegExp();
    ~PCRegExp();
    PCRegExp(const PCRegExp&) = delete;
    PCRegExp& operator=(const PCRegExp&) = delete;

    // A compiled pattern, or null (logged) when it does not compile.
    static std::unique_ptr<PCRegExp> initWithString(const std::string& pattern);

    // Compiles a new pattern into this object; true on success.
    bool setPattern(const std::string& pattern);
    const std::string& pattern() const { return pattern_; }
    bool isValid() const { return valid_; }

    // Whether the pattern occurs anywhere in the string.
    bool matchInString(const std::string& subject);

    // The subject with every match replaced by the expansion of replacement; nullopt on error.
    std::optional<std::string> replaceString(const std::string& subject, const std::string& replacement);

    // Appends the expansion of replacement for the current match (the last search's offsets)
    // to output. matchCount is the last search's result. Returns the number of group
    // references expanded, or -1 on error.
    int substituteFrom(const std::string& subject, std::string& output, const std::string& replacement, int matchCount);

    // Whether pattern compiles and studies; on failure the library's error offset and error
    // text (offset left alone for a study failure). Logs nothing.
    static bool validatePattern(const std::string& pattern, int* errorIndex, std::string* errorMessage);

private:
    // Runs one search from startOffset; the library's result code.
    int search(const std::string& subject, size_t startOffset);

    std::string pattern_;
    pcre2_real_code_8* regex_ = nullptr;
    bool jitCompiled_ = false;  // the study data: JIT code inside regex_
    bool jitDirect_ = false;    // searches call pcre2_jit_match (see setPattern)
    pcre2_real_match_data_8* matchData_ = nullptr;
    bool valid_ = false;
};
