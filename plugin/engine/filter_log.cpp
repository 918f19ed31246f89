#include "plugin/engine/filter_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "plugin/engine/host.h"

namespace {
std::string vformat(const char* fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}
}  // namespace

void DLogImpl(int level, const char* fmt, ...) {
    if (level > 1) {
        va_list ap;
        va_start(ap, fmt);
        qv::log(vformat(fmt, ap));
        va_end(ap);
    } else {
        qv::log(qv::format("Skipping,!( %d > %d)", level, 1));
    }
}

void DLogTwig(int flag, const char* fmt, ...) {
    if (flag != 0) return;
    va_list ap;
    va_start(ap, fmt);
    qv::log(vformat(fmt, ap));
    va_end(ap);
}
