/*
 * Gives the plug-in its contact with the host system: finding the host in an address, keeping user
 * defaults, looking up bundle resources, logging, and reading and writing files. Defaults, bundle
 * and log sink each sit in a function-local static slot, which is built on first use and replaced
 * by the matching setter. Saved defaults are parsed from a property list at construction, changed
 * in memory, and reach the disk only through synchronize, which ends in writeFileAtomically. Most
 * failures come back as an empty optional or false, so callers must test the result.
 */
#include "plugin/engine/host.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>

namespace qv {

// ---- URL ------------------------------------------------------------------------------

Url::Url(std::string absoluteString) : absolute_(std::move(absoluteString)), host_(hostOf(absolute_)) {}

// Takes the host as given, even when it is nullopt; hostOf is not run, so the two parts need not
// agree.
Url::Url(std::string absoluteString, std::optional<std::string> host)
    : absolute_(std::move(absoluteString)), host_(std::move(host)) {}

namespace {
// A character of a scheme: a letter, digit, "+", "-" or ".". Bytes outside ASCII are asked of
// the C library, as the locale may class them.
bool isSchemeChar(unsigned char c) {
    if (c >= 0x80) return std::isalnum(c) != 0;
    // Setting bit 0x20 folds upper case to lower, so one range test covers both: 'A' (0x41)
    // becomes 'a' (0x61).
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '+' || c == '-' || c == '.';
}
}  // namespace

std::optional<std::string> Url::hostOf(const std::string& text) {
    // The scheme runs up to the first character outside its class, which must start the
    // first "://" (any later "://" has that character before it).
    const size_t n = text.size();
    size_t sep = 0;
    while (sep < n && isSchemeChar(static_cast<unsigned char>(text[sep]))) ++sep;
    // The loop above keeps sep at or below n, so the unsigned subtraction cannot wrap. An empty
    // scheme, as in "://x", has no host.
    if (sep == 0 || n - sep < 3 || text.compare(sep, 3, "://") != 0) return std::nullopt;
    // The authority, read once: where the host starts (after the last "@") and, after that
    // start, the first ":" and the first "]".
    const size_t start = sep + 3;
    size_t hostStart = start, colon = std::string::npos, close = std::string::npos;
    size_t end = start;
    for (; end < n; ++end) {
        const char c = text[end];
        if (c == '/' || c == '?' || c == '#') break;
        if (c == '@') {
            hostStart = end + 1;
            colon = close = std::string::npos;
        } else if (c == ':') {
            if (colon == std::string::npos) colon = end;
        } else if (c == ']') {
            if (close == std::string::npos) close = end;
        }
    }
    size_t from = hostStart, to;
    // In brackets the colons are part of the address, so only the "]" ends the host; a bracket
    // left open gives no host.
    if (hostStart < end && text[hostStart] == '[') {
        if (close == std::string::npos) return std::nullopt;
        from = hostStart + 1;
        to = close;
    } else {
        to = colon == std::string::npos ? end : colon;
    }
    if (to <= from) return std::nullopt;
    return std::string(text, from, to - from);
}

// ---- User defaults -------------------------------------------------------------------

bool UserDefaults::boolForKey(const std::string& key) const {
    auto v = objectForKey(key);
    return v && v->boolValue();
}

int64_t UserDefaults::integerForKey(const std::string& key) const {
    auto v = objectForKey(key);
    return v ? v->integerValue() : 0;
}

// Set values hide registered ones with the same key, so the order of the two lookups matters.
std::optional<PlistValue> MemoryUserDefaults::objectForKey(const std::string& key) const {
    if (auto v = qv::objectForKey(values_, key)) return *v;
    if (auto v = qv::objectForKey(registered_, key)) return *v;
    return std::nullopt;
}

void MemoryUserDefaults::setObject(const std::string& key, PlistValue value) {
    values_.insert_or_assign(key, std::move(value));
}

// Erases only the set value; a registered default for the key shows through again.
void MemoryUserDefaults::removeObject(const std::string& key) { values_.erase(key); }

// Registering again overwrites earlier registered values key by key and leaves values_ alone.
void MemoryUserDefaults::registerDefaults(const PlistDict& defaults) {
    for (const auto& [k, v] : defaults) registered_.insert_or_assign(k, v);
}

// A file that cannot be read leaves the defaults empty without a log line; one that reads but is
// not a property list dictionary is logged as well.
PlistUserDefaults::PlistUserDefaults(std::string path) : path_(std::move(path)) {
    auto bytes = readFile(path_);
    if (!bytes) return;
    std::string error;
    auto v = parsePlist(*bytes, &error);
    if (v && v->dict()) {
        values_ = *v->dict();
    } else {
        log(format("user defaults %s unreadable (%s); starting empty", path_.c_str(),
                   v ? "not a dictionary" : error.c_str()));
    }
}

// Writes values_ only, so registered defaults never get into the file.
bool PlistUserDefaults::synchronize() {
    auto xml = toXmlPlist(PlistValue(values_));
    if (!xml) return false;
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path_.substr(0, slash);
        // Create the folder chain when missing.
        for (size_t p = 1; p <= dir.size(); ++p) {
            // For "/a/b" this makes "/a", then "/a/b". Results are ignored because a folder that
            // exists also reports an error; a folder that is really missing makes the write below
            // fail.
            if (p == dir.size() || dir[p] == '/') ::mkdir(dir.substr(0, p).c_str(), 0755);
        }
    }
    return writeFileAtomically(path_, *xml);
}

namespace {
std::shared_ptr<UserDefaults>& defaultsSlot() {
    static std::shared_ptr<UserDefaults> slot = std::make_shared<MemoryUserDefaults>();
    return slot;
}
PluginBundle& bundleSlot() {
    static PluginBundle bundle;
    return bundle;
}
LogSink& sinkSlot() {
    static LogSink sink;
    return sink;
}
}  // namespace

// The reference is good only while the slot holds this object, so fetch it again after
// setUserDefaults.
UserDefaults& userDefaults() { return *defaultsSlot(); }

void setUserDefaults(std::shared_ptr<UserDefaults> defaults) {
    // Null installs a fresh empty store, which keeps the slot non-null for userDefaults.
    defaultsSlot() = defaults ? std::move(defaults) : std::make_shared<MemoryUserDefaults>();
}

// ---- Plug-in bundle --------------------------------------------------------------------

PluginBundle::PluginBundle(std::string contentsDir) : contentsDir_(std::move(contentsDir)) {
    while (contentsDir_.size() > 1 && contentsDir_.back() == '/') contentsDir_.pop_back();
}

std::string PluginBundle::resourcesDir() const { return contentsDir_ + "/Resources"; }

std::optional<std::string> PluginBundle::pathForResource(const std::string& name, const std::string& type) const {
    if (contentsDir_.empty() || name.empty()) return std::nullopt;
    std::string path = resourcesDir() + "/" + name;
    if (!type.empty()) path += "." + type;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

// Reads and parses Info.plist on each call, so nothing is cached. A value that is not a string
// counts as absent.
std::optional<std::string> PluginBundle::infoValue(const std::string& key) const {
    if (contentsDir_.empty()) return std::nullopt;
    auto bytes = readFile(contentsDir_ + "/Info.plist");
    if (!bytes) return std::nullopt;
    auto v = parsePlist(*bytes);
    if (!v || !v->dict()) return std::nullopt;
    auto e = qv::objectForKey(*v->dict(), key);
    if (!e || !e->string()) return std::nullopt;
    return *e->string();
}

const PluginBundle& pluginBundle() { return bundleSlot(); }
void setPluginBundle(PluginBundle bundle) { bundleSlot() = std::move(bundle); }

// ---- System log ------------------------------------------------------------------------

void log(const std::string& message) {
    // A sink gets the bare message, without the prefix and line end added for stderr.
    if (sinkSlot()) {
        sinkSlot()(message);
        return;
    }
    std::string line = "Quorvantic: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string vformat(const char* fmt, va_list ap) {
    va_list ap2;
    // The measuring pass uses up ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string out;
    if (n > 0) {
        // The extra byte is for the terminating null, cut off again below: "%d" with 42 gives n =
        // 2, a buffer of 3 and a string of 2.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

void setLogSink(LogSink sink) { sinkSlot() = std::move(sink); }

// ---- Files -----------------------------------------------------------------------------

std::string homeDirectory() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string expandTilde(const std::string& path) {
    if (path == "~") return homeDirectory();
    // Only the caller's own "~" is expanded; "~name/x" is returned unchanged.
    if (path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
    return path;
}

std::optional<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    // Sized from the file's length when it has one (one read for a rules file), grown otherwise.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        size_t room = bytes.capacity() - bytes.size();
        if (room > 0) {
            size_t at = bytes.size();
            // Growing to the present capacity does not reallocate, so read fills the string
            // directly; the size is then cut back to what arrived.
            bytes.resize(bytes.capacity());
            ssize_t n = ::read(fd, bytes.data() + at, room);
            if (n < 0 && errno == EINTR) {
                bytes.resize(at);
                continue;
            }
            bytes.resize(at + static_cast<size_t>(n > 0 ? n : 0));
            if (n < 0) {
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            continue;
        }
        // With the string full, reading into the stack buffer finds the end of the file without
        // growing the string first.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file shares the target's folder because rename cannot cross file systems.
    std::string tmpl = dir + "/." + name + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    // Keep the old file's permissions when there is one.
    struct stat st {};
    ::fchmod(fd, ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    const char* p = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // A write may take only part of the data, so the loop carries on from the first unwritten
        // byte.
        p += w;
        left -= static_cast<size_t>(w);
    }
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (ok && ::fsync(fd) != 0) ok = false;
    // Runs even after a failure so the descriptor is released, and a late write error reported
    // here still stops the rename.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace qv
