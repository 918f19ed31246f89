#pragma once
// Property-list values as plain C++ data, and their reading and writing through libplist.
// The rules file, the factory rules, Info.plist and the plist-backed user defaults all pass
// through these types. Reading accepts XML and binary property lists; writing is XML 1.0.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::map<std::string, PlistValue>;

struct PlistData {
    std::vector<uint8_t> bytes;
    bool operator==(const PlistData&) const = default;
};
struct PlistDate {
    double secondsSince2001 = 0;  // the property-list epoch (2001-01-01 00:00 UTC)
    bool operator==(const PlistDate&) const = default;
};

struct PlistValue {
    using Storage = std::variant<bool, int64_t, double, std::string, PlistData, PlistDate, PlistArray, PlistDict>;
    Storage value;

    PlistValue() : value(std::string()) {}
    PlistValue(bool b) : value(b) {}
    PlistValue(int v) : value(int64_t(v)) {}
    PlistValue(int64_t v) : value(v) {}
    PlistValue(double v) : value(v) {}
    PlistValue(const char* s) : value(std::string(s)) {}
    PlistValue(std::string s) : value(std::move(s)) {}
    PlistValue(PlistData d) : value(std::move(d)) {}
    PlistValue(PlistDate d) : value(d) {}
    PlistValue(PlistArray a) : value(std::move(a)) {}
    PlistValue(PlistDict d) : value(std::move(d)) {}

    bool isBool() const { return std::holds_alternative<bool>(value); }
    bool isInteger() const { return std::holds_alternative<int64_t>(value); }
    bool isReal() const { return std::holds_alternative<double>(value); }
    bool isString() const { return std::holds_alternative<std::string>(value); }
    bool isArray() const { return std::holds_alternative<PlistArray>(value); }
    bool isDict() const { return std::holds_alternative<PlistDict>(value); }

    // Null when the value is not of that kind.
    const std::string* string() const { return std::get_if<std::string>(&value); }
    const PlistArray* array() const { return std::get_if<PlistArray>(&value); }
    PlistArray* array() { return std::get_if<PlistArray>(&value); }
    const PlistDict* dict() const { return std::get_if<PlistDict>(&value); }
    PlistDict* dict() { return std::get_if<PlistDict>(&value); }

    // The loose conversions of Foundation's intValue / boolValue: numbers convert, a
    // string is read as a leading decimal number ("3" is 3, "YES"/"true" are true), anything
    // else reads as 0 / false.
    int64_t integerValue() const;
    bool boolValue() const;

    bool operator==(const PlistValue& other) const { return value == other.value; }
};

// The dictionary helpers of the host classes: the stored value's boolean / integer value,
// NO / 0 when the key is absent.
bool boolForKey(const PlistDict& dict, const std::string& key);
int intForKey(const PlistDict& dict, const std::string& key);
// The value under key, or null.
const PlistValue* objectForKey(const PlistDict& dict, const std::string& key);

// Parses XML or binary property-list bytes. Returns nullopt and fills *error when the bytes
// are not a property list.
std::optional<PlistValue> parsePlist(const std::string& bytes, std::string* error = nullptr);
// The same for the plain XML property lists (ASCII text; dictionaries, arrays, strings,
// integers, booleans) read without libplist; nullopt for anything else, which parsePlist hands
// to libplist. Whatever it reads, it reads as libplist does.
std::optional<PlistValue> parsePlainXmlPlist(const std::string& bytes);
// parsePlist through libplist alone.
std::optional<PlistValue> parsePlistWithLibplist(const std::string& bytes, std::string* error = nullptr);
// Serialises as an XML property list, version 1.0. Returns nullopt and fills *error on failure.
std::optional<std::string> toXmlPlist(const PlistValue& value, std::string* error = nullptr);
// The same text for plain values (ASCII strings, integers, booleans, arrays, dictionaries),
// written without libplist; nullopt for anything else, which toXmlPlist hands to libplist.
std::optional<std::string> toPlainXmlPlist(const PlistValue& value);
// toXmlPlist through libplist alone.
std::optional<std::string> toXmlPlistWithLibplist(const PlistValue& value, std::string* error = nullptr);
// Serialises as a binary property list (tests and tools use it to make binary files).
std::optional<std::string> toBinaryPlist(const PlistValue& value, std::string* error = nullptr);

}  // namespace qv
