#pragma once
// The addresses Brevolta talks to are settings, never built into the program. They are kept in
// the text file "brevolta.settings" in the preferences folder, one "Key = value" per line
// (blank lines and lines starting with "#" are ignored):
//
//   ServerHost = downloads.example.org      the vendor's server: sample download, CD lookup
//
// A server is "host" (port 80) or "host:port". A missing file or key means there is none.

#include <string>

extern const char* const kSettingsFileName;  // "brevolta.settings"

// The value of a key of the settings file, "" when absent. Read afresh on every call (the file
// is small and edited by hand while the program runs).
std::string readSetting(const std::string& key);

// The vendor's server ("ServerHost"), "" when none is set.
std::string vendorServerHost();
