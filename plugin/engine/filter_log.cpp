/*
 * Formats printf-style debug messages and hands them to the system log, so an installed log sink
 * receives them too; an integer argument decides whether the message is used.
 */
#include "plugin/engine/filter_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "plugin/engine/host.h"

void DLogImpl(int level, const char* fmt, ...) {
    if (level > 1) {
        va_list ap;
        va_start(ap, fmt);
        qv::log(qv::vformat(fmt, ap));
        va_end(ap);
    } else {
        qv::log(qv::format("Skipping,!( %d > %d)", level, 1));
    }
}

void DLogTwig(int flag, const char* fmt, ...) {
    if (flag != 0) return;
    va_list ap;
    va_start(ap, fmt);
    qv::log(qv::vformat(fmt, ap));
    va_end(ap);
}
