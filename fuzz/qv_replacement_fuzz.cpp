// Fuzzes PCRegExp: a pattern, a subject and a replacement pattern taken from the input
// (separated by NUL bytes) are compiled, searched and expanded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/engine/host.h"
#include "plugin/engine/pc_regexp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (qv::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    if (size > 512) return 0;  // keeps catastrophic backtracking from dominating the run
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t a = in.find('\0');
    size_t b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
    std::string pattern, subject, replacement;
    if (b != std::string::npos) {
        pattern = in.substr(0, a);
        subject = in.substr(a + 1, b - a - 1);
        replacement = in.substr(b + 1);
    } else {
        // One field: a fixed pattern with groups, the input as subject and as replacement.
        pattern = "(a)(b)?(c*)|x*";
        subject = in;
        replacement = in;
    }
    auto re = PCRegExp::initWithString(pattern);
    int index = -1;
    std::string message;
    bool valid = PCRegExp::validatePattern(pattern, &index, &message);
    if (!re) {
        if (valid) __builtin_trap();  // the two compile paths must agree
        return 0;
    }
    if (!valid) __builtin_trap();
    re->matchInString(subject);
    auto out = re->replaceString(subject, replacement);
    if (out && out->size() > subject.size() * (replacement.size() + 4096 * 4 + 1) + replacement.size() + 4096) __builtin_trap();
    return 0;
}
