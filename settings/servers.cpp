// The settings file "brevolta.settings": the addresses of the servers Brevolta talks to.

#include "settings/servers.h"

#include <vector>

#include "app/folders.h"
#include "platform/files.h"

// Looks up single values in a small text file of "Key = value" lines, reading it anew for each
// request. An unreadable or oversized file gives the same empty result as an absent key.
const char* const kSettingsFileName = "brevolta.settings";

namespace {

// Longer files are not settings files: nothing is read from them.
constexpr size_t kMaxSettingsBytes = 64 * 1024;

std::string trim(const std::string& s)
{
    // Carriage returns are trimmed too, so files with Windows line ends work.
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

}  // namespace

std::string readSetting(const std::string& key)
{
    std::string folder = folderPath(prefsFolder);
    if (folder.empty()) folder = prefsFolderPath();
    std::vector<uint8_t> data;
    if (readWholeFile(folder + "/" + kSettingsFileName, data) != 0 || data.size() > kMaxSettingsBytes) return {};
    std::string text(data.begin(), data.end());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(at, end - at));
        // Moved on before the tests, so that a skipped line can't be read again.
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        // The first "=" splits the line, so "A = b=c" gives "b=c". Keys are case-sensitive, and
        // the first match wins.
        if (eq == std::string::npos || trim(line.substr(0, eq)) != key) continue;
        return trim(line.substr(eq + 1));
    }
    return {};
}

std::string vendorServerHost() { return readSetting("ServerHost"); }
