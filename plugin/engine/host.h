#pragma once
// The filter engine's view of its host, kept small and free of any GUI toolkit: a URL value,
// the user defaults (an interface, an in-memory store and a plist-file store), the plug-in
// bundle's resource lookup, the system log and the home folder. The browser host adapts its
// own objects to these; tests and quorvantic-check use them as they stand.

#include <functional>
#include <memory>
#include <optional>
#include <cstdarg>
#include <string>

#include "plugin/engine/plist_value.h"

namespace qv {

// ---- URL ------------------------------------------------------------------------------
// A URL as the browser hands it over: its full text (absolute string) and its host exactly
// as written (case kept, no brackets around IPv6 literals). A URL without an authority part
// ("file:///x", "about:blank", "data:...") has no host.
class Url {
public:
    Url() = default;
    explicit Url(std::string absoluteString);
    // A URL with a host chosen by the caller (hosts whose own parser already split the URL).
    Url(std::string absoluteString, std::optional<std::string> host);

    const std::string& absoluteString() const { return absolute_; }
    const std::optional<std::string>& host() const { return host_; }

    // The host of a URL text as written: after "scheme://", up to the first "/", "?" or "#",
    // without user information and port. Nullopt without "://" or with an empty host.
    static std::optional<std::string> hostOf(const std::string& text);

private:
    std::string absolute_;
    std::optional<std::string> host_;
};

// ---- User defaults -------------------------------------------------------------------
// The host browser's user defaults: a persistent domain and registered (volatile) defaults
// consulted when the persistent domain has no value.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The stored value, else the registered default, else null.
    virtual std::optional<PlistValue> objectForKey(const std::string& key) const = 0;
    virtual void setObject(const std::string& key, PlistValue value) = 0;
    virtual void removeObject(const std::string& key) = 0;
    virtual void registerDefaults(const PlistDict& defaults) = 0;
    // Writes the persistent domain to its store; false when that failed.
    virtual bool synchronize() = 0;

    bool boolForKey(const std::string& key) const;        // NO when absent
    int64_t integerForKey(const std::string& key) const;  // 0 when absent
    void setBool(const std::string& key, bool value) { setObject(key, PlistValue(value)); }
    void setInteger(const std::string& key, int64_t value) { setObject(key, PlistValue(value)); }
};

// Kept in memory only (tests, quorvantic-check without --defaults).
class MemoryUserDefaults : public UserDefaults {
public:
    std::optional<PlistValue> objectForKey(const std::string& key) const override;
    void setObject(const std::string& key, PlistValue value) override;
    void removeObject(const std::string& key) override;
    void registerDefaults(const PlistDict& defaults) override;
    bool synchronize() override { return true; }

    const PlistDict& persistentDomain() const { return values_; }

protected:
    PlistDict values_;
    PlistDict registered_;
};

// The host's domain as a property-list file: read (XML or binary) when made, written as XML
// through a temporary file in the same folder renamed over the old one on synchronize.
// An unreadable or malformed file starts an empty domain and is only replaced by the next
// successful synchronize.
class PlistUserDefaults : public MemoryUserDefaults {
public:
    explicit PlistUserDefaults(std::string path);
    bool synchronize() override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The defaults the engine reads and writes. Starts as a MemoryUserDefaults; the host
// installs its own store before the engine starts.
UserDefaults& userDefaults();
void setUserDefaults(std::shared_ptr<UserDefaults> defaults);

// ---- Plug-in bundle --------------------------------------------------------------------
// The plug-in bundle ("Quorvantic.plugin/Contents"): resources in "Resources", keys in
// "Info.plist".
class PluginBundle {
public:
    explicit PluginBundle(std::string contentsDir = {});
    const std::string& contentsDir() const { return contentsDir_; }
    std::string resourcesDir() const;  // contentsDir + "/Resources"
    // Path of resource name.type (type empty: name alone) when the file exists, else nullopt.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;
    // A string value of Info.plist, or nullopt.
    std::optional<std::string> infoValue(const std::string& key) const;

private:
    std::string contentsDir_;
};

// The bundle the engine reads its resources from (set by the host at load time; empty until).
const PluginBundle& pluginBundle();
void setPluginBundle(PluginBundle bundle);

// ---- System log ------------------------------------------------------------------------
// One line per message on standard error ("Quorvantic: message"), unless a sink is installed.
void log(const std::string& message);
// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);
// Tests capture the log by installing a sink; an empty function restores standard error.
using LogSink = std::function<void(const std::string&)>;
void setLogSink(LogSink sink);

// ---- Files -----------------------------------------------------------------------------
// The user's home folder: $HOME, else the password database's entry.
std::string homeDirectory();
// "~" or "~/..." expanded with homeDirectory(); other paths unchanged.
std::string expandTilde(const std::string& path);
// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Writes bytes to a temporary file in the same folder, flushes it to disk and renames it over
// path. The old file stays untouched when anything fails; returns false then.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace qv
