#pragma once
// What the engine's command-line tools (quorvantic-check, quorvantic-import) share: JSON text
// of a string, and the plug-in bundle next to the program. Each tool defines
// QV_DEFAULT_BUNDLE_DIR, the bundle of its build, for when it runs from elsewhere.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "plugin/engine/host.h"

namespace qvtool {

// The text as a JSON string, or null.
inline std::string json(const std::optional<std::string>& s) {
    if (!s) return "null";
    std::string out = "\"";
    for (unsigned char c : *s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) out += qv::format("\\u%04x", c);
            else out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

inline std::string executableDir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

inline std::string defaultBundleDir() {
    std::string next = executableDir() + "/../Quorvantic.plugin/Contents";
    if (::access((next + "/Resources").c_str(), F_OK) == 0) {
        char real[PATH_MAX];
        return ::realpath(next.c_str(), real) ? std::string(real) : next;
    }
#ifdef QV_DEFAULT_BUNDLE_DIR
    return QV_DEFAULT_BUNDLE_DIR;
#else
    return next;
#endif
}

}  // namespace qvtool
