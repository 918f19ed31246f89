/*
 * Turns property-list bytes into PlistValue trees and back, and reads numbers and booleans
 * leniently out of such values. Reading and XML writing each try a small hand-written path first
 * and go to libplist when it answers nullopt, so that answer means "not plain" and not "broken".
 * The short path must therefore refuse whatever it might treat differently from libplist. On the
 * libplist path, fromNode and toNode copy between its node tree and PlistValue, and the tree is
 * freed before the result is returned. Binary output has no short path.
 */
#include "plugin/engine/plist_value.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>

namespace qv {

namespace {

// Reads optional space, one optional sign and then digits, and ignores the rest: " -42abc" gives
// -42. Without any digit the result is 0.
int64_t leadingInteger(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        int d = s[i] - '0';
        // Tests before multiplying, so v * 10 + d cannot overflow. With v at 922337203685477580, a
        // next digit of 7 just fits and an 8 returns the limit. The smallest int64_t, whose
        // magnitude does not fit in v, comes out right through this branch as well.
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return negative ? std::numeric_limits<int64_t>::min()
                                                                                : std::numeric_limits<int64_t>::max();
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

// Casting a double outside the int64_t range is undefined, so the ends are cut off first. The
// bounds lie a little inside the real limits, so 9.2e18 already gives the maximum. Other values
// are cut toward zero: -2.7 gives -2.
int64_t clampReal(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// libplist node -> value. Depth-limited so that a hostile file cannot exhaust the stack.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (!node || depth > 512) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PlistValue(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // The bits are kept, so a number above the int64_t maximum turns negative:
        // 18446744073709551615 is read as -1.
        return PlistValue(static_cast<int64_t>(u));
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        // A UID becomes an ordinary integer; the value no longer shows that it was one.
        return PlistValue(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PlistValue(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t len = 0;
        const char* p = plist_get_string_ptr(node, &len);
        // The string pointer call gives null for a key node, so the key is fetched as an allocated
        // copy, which has to be freed here.
        if (!p && plist_get_node_type(node) == PLIST_KEY) {
            char* k = nullptr;
            plist_get_key_val(node, &k);
            std::string s = k ? k : "";
            std::free(k);
            return PlistValue(std::move(s));
        }
        // The length comes from libplist and not from a terminator; a null pointer gives an empty
        // string.
        return PlistValue(std::string(p ? p : "", p ? len : 0));
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        const char* p = plist_get_data_ptr(node, &len);
        PlistData d;
        // A null pointer leaves the data empty, so a data node without content is still a value
        // and no failure.
        if (p) d.bytes.assign(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + len);
        return PlistValue(std::move(d));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Seconds and microseconds are joined into one double: 10 and 500000 give 10.5.
        return PlistValue(PlistDate{sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
        PlistArray a;
        uint32_t n = plist_array_get_size(node);
        a.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            auto v = fromNode(plist_array_get_item(node, i), depth + 1);
            // One element that cannot be converted fails the whole array, and through the callers
            // the whole document; nothing is dropped silently.
            if (!v) return std::nullopt;
            a.push_back(std::move(*v));
        }
        return PlistValue(std::move(a));
    }
    case PLIST_DICT: {
        PlistDict d;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // Without an iterator the dictionary is read as empty.
        if (!it) return PlistValue(std::move(d));
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            // A null value marks the end of the dictionary. The key is an allocated copy that must
            // be freed on each path, while the value still belongs to the tree and must not be
            // freed.
            if (!val) {
                std::free(key);
                break;
            }
            auto v = fromNode(val, depth + 1);
            std::string k = key ? key : "";
            std::free(key);
            if (!v) {
                // The iterator is a plain allocation of its own, so this early return has to
                // release it just as the normal end does.
                std::free(it);
                return std::nullopt;
            }
            // When a key is repeated, the last value handed out by the iterator stays.
            d.insert_or_assign(std::move(k), std::move(*v));
        }
        std::free(it);
        return PlistValue(std::move(d));
    }
    default:
        return std::nullopt;
    }
}

// Builds a libplist tree and hands it to the caller, who frees the root. Children belong to their
// parent once appended or set, so freeing the root releases them too.
plist_t toNode(const PlistValue& v) {
    struct Visitor {
        plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
        plist_t operator()(int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
        plist_t operator()(double d) const { return plist_new_real(d); }
        plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
        plist_t operator()(const PlistData& d) const {
            return plist_new_data(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
        }
        plist_t operator()(const PlistDate& d) const {
            // libplist keeps dates as 32-bit seconds and microseconds: clamp to what it holds.
            double t = std::isfinite(d.secondsSince2001) ? d.secondsSince2001 : 0.0;
            t = std::clamp(t, -2147483648.0, 2147483647.0);
            // Rounds down and not toward zero, so that the microseconds are never negative: -1.25
            // becomes -2 seconds and 750000 microseconds.
            double whole = std::floor(t);
            // The upper bound keeps the fraction below a full second, as the field requires.
            int32_t usec = static_cast<int32_t>(std::clamp((t - whole) * 1e6, 0.0, 999999.0));
            return plist_new_date(static_cast<int32_t>(whole), usec);
        }
        plist_t operator()(const PlistArray& a) const {
            plist_t n = plist_new_array();
            for (const auto& e : a) plist_array_append_item(n, toNode(e));
            return n;
        }
        plist_t operator()(const PlistDict& d) const {
            plist_t n = plist_new_dict();
            for (const auto& [k, e] : d) plist_dict_set_item(n, k.c_str(), toNode(e));
            return n;
        }
    };
    return std::visit(Visitor{}, v.value);
}

// Looks through strings, keys and nested containers. toNode passes text to libplist as C strings,
// which would end at the first NUL, so toXmlPlistWithLibplist calls this first and refuses such a
// value.
bool hasEmbeddedNul(const PlistValue& v) {
    if (auto s = v.string()) return s->find('\0') != std::string::npos;
    if (auto a = v.array()) {
        for (const auto& e : *a)
            if (hasEmbeddedNul(e)) return true;
    }
    if (auto d = v.dict()) {
        for (const auto& [k, e] : *d)
            if (k.find('\0') != std::string::npos || hasEmbeddedNul(e)) return true;
    }
    return false;
}

// Does no bounds check: the caller must make sure that at + width lies within b and that width is
// at most 8. The bytes 01 02 give 258.
uint64_t readBigEndian(const std::string& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Whether a binary property list holds a text object (ASCII, UTF-16 or UTF-8) with a NUL
// character. libplist cannot represent such a dictionary key (it stops the process on one),
// so these files are refused before libplist sees them. Anything malformed is left to libplist.
bool binaryHasNulInText(const std::string& b) {
    const size_t n = b.size();
    // Eight bytes of header and 32 of trailer are the least a binary property list has; without
    // this test the subtraction below could wrap.
    if (n < 8 + 32) return false;
    const size_t trailer = n - 32;
    // In the trailer, byte 6 is the width of an offset-table entry, the eight bytes from 8 on are
    // the number of objects, and the eight from 24 on are the position of the table.
    const size_t offsetSize = static_cast<unsigned char>(b[trailer + 6]);
    const uint64_t objects = readBigEndian(b, trailer + 8, 8);
    const uint64_t tableAt = readBigEndian(b, trailer + 24, 8);
    if (offsetSize == 0 || offsetSize > 8 || tableAt >= trailer) return false;
    // The object count comes from the file and may be far too large, so it is capped at the
    // entries that fit between the table's start and the trailer. With 100 bytes there and 2-byte
    // entries, at most 50 are read.
    const uint64_t fit = (trailer - tableAt) / offsetSize;
    const uint64_t count = objects < fit ? objects : fit;
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t at = readBigEndian(b, static_cast<size_t>(tableAt + k * offsetSize), offsetSize);
        // An offset that points into or past the trailer is skipped, so the marker byte can be
        // read without leaving the buffer.
        if (at >= trailer) continue;
        unsigned marker = static_cast<unsigned char>(b[at]);
        unsigned type = marker >> 4;
        // The high half of the marker is the type: 5 is ASCII, 6 is UTF-16 and 7 is UTF-8. The low
        // half is the length, or 15 when the length is stored separately.
        if (type != 5 && type != 6 && type != 7) continue;
        uint64_t length = marker & 0x0F;
        size_t start = static_cast<size_t>(at) + 1;
        if (length == 0x0F) {  // the length follows as an integer object
            if (start >= trailer) continue;
            unsigned intMarker = static_cast<unsigned char>(b[start]);
            if ((intMarker >> 4) != 1) continue;
            // The low half of the integer marker is a power of two: 0 to 3 mean 1, 2, 4 or 8
            // bytes. The bytes 5F 10 14 thus begin an ASCII text of 20 characters.
            size_t width = size_t(1) << (intMarker & 0x0F);
            if (width > 8 || start + 1 + width > trailer) continue;
            length = readBigEndian(b, start + 1, width);
            start += 1 + width;
        }
        // UTF-16 lengths count 16-bit units and not bytes.
        const uint64_t bytes = type == 6 ? length * 2 : length;
        // The length is tested by itself as well, because doubling a huge one can wrap to a small
        // number: 2^63 units would give 0 bytes. Once it is at most trailer, the sum cannot
        // overflow either.
        if (length > trailer || start + bytes > trailer) continue;
        for (uint64_t i = 0; i < bytes; i += (type == 6 ? 2 : 1)) {
            if (type == 6) {
                // Both bytes of one unit must be zero. A single zero byte is normal in UTF-16,
                // where "A" is 00 41, which is why the loop moves in steps of two. The byte count
                // is even here, so the second index stays in range.
                if (b[start + i] == 0 && b[start + i + 1] == 0) return true;
            } else if (b[start + i] == 0) {
                return true;
            }
        }
    }
    return false;
}

// A reader for the plain XML property lists this program writes (and most others): ASCII
// text, dictionaries, arrays, keys, strings with the five named entities, decimal integers,
// booleans. It answers nullopt for anything else (another element, a comment, a byte outside
// printable ASCII, a repeated key ...), and the caller hands those bytes to libplist, so every
// file reads as libplist reads it; the plain ones only skip libplist's node tree.
class PlainXmlReader {
public:
    // Keeps pointers into the caller's string and no copy, so the string must outlive the reader
    // and stay unchanged.
    explicit PlainXmlReader(const std::string& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Accepts an optional XML declaration, an optional DOCTYPE, the exact opening tag, one value
    // and the closing tag, in that order. The position is not reset after a refusal, so a reader
    // is good for one call.
    std::optional<PlistValue> read() {
        skipSpace();
        if (take("<?xml")) {
            if (!skipPast("?>")) return std::nullopt;
            skipSpace();
        }
        if (take("<!DOCTYPE")) {
            while (p_ < end_ && *p_ != '>') {
                // A "[" opens an internal subset, which could declare entities of its own, so such
                // a document goes to libplist.
                if (*p_ == '[' || *p_ == '<') return std::nullopt;
                ++p_;
            }
            if (!take(">")) return std::nullopt;
            skipSpace();
        }
        if (!take("<plist version=\"1.0\">")) return std::nullopt;
        skipSpace();
        std::optional<PlistValue> v = value(0);
        if (!v) return std::nullopt;
        skipSpace();
        if (!take("</plist>")) return std::nullopt;
        skipSpace();
        // Anything but white space after the closing tag makes the document not plain.
        if (p_ != end_) return std::nullopt;
        return v;
    }

private:
    // Moves on only when the whole token matches and otherwise leaves the position alone. Callers
    // rely on this to try one alternative after another from the same place.
    bool take(const char* s) {
        size_t n = std::strlen(s);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, s, n) != 0) return false;
        p_ += n;
        return true;
    }
    // Applies the same byte limits as text(), so a declaration with a byte outside ASCII is
    // refused too. After a failure the position has moved, and the caller has to give up.
    bool skipPast(const char* s) {
        size_t n = std::strlen(s);
        for (; static_cast<size_t>(end_ - p_) >= n; ++p_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c >= 0x80 || (c < 0x20 && c != '\n' && c != '\t')) return false;
            if (std::memcmp(p_, s, n) == 0) {
                p_ += n;
                return true;
            }
        }
        return false;
    }
    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t')) ++p_;
    }
    // Text up to the next "<", with the named entities decoded.
    bool text(std::string& out) {
        const char* start = p_;
        while (p_ < end_ && *p_ != '<') {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c >= 0x80 || (c < 0x20 && c != '\n' && c != '\t')) return false;
            if (c == '&') {
                // Text is copied in runs and not byte by byte. For "a&amp;b" this appends "a", the
                // entity adds "&", and the run starting after it is appended at the end as "b".
                out.append(start, p_);
                if (take("&amp;")) out.push_back('&');
                else if (take("&lt;")) out.push_back('<');
                else if (take("&gt;")) out.push_back('>');
                else if (take("&quot;")) out.push_back('"');
                else if (take("&apos;")) out.push_back('\'');
                else return false;
                start = p_;
                continue;
            }
            ++p_;
        }
        out.append(start, p_);
        // Reaching the end of the data without a "<" is a failure, since a closing tag has to
        // follow.
        return p_ < end_;
    }
    // Calls itself for the contents of dictionaries and arrays, one level deeper each time. The
    // limit equals the one in fromNode, so this path accepts no deeper nesting than the libplist
    // path and the stack use stays bounded.
    std::optional<PlistValue> value(int depth) {
        if (depth > 512) return std::nullopt;
        if (take("<string>")) {
            std::string s;
            // text() stops at any "<", so an element or comment inside the string fails on the
            // closing tag. White space in the string is kept, as skipSpace() is not called here.
            if (!text(s) || !take("</string>")) return std::nullopt;
            return PlistValue(std::move(s));
        }
        if (take("<string/>")) return PlistValue(std::string());
        if (take("<dict>")) {
            PlistDict d;
            for (;;) {
                skipSpace();
                if (take("</dict>")) return PlistValue(std::move(d));
                std::string key;
                if (!take("<key>") || !text(key) || !take("</key>")) return std::nullopt;
                skipSpace();
                std::optional<PlistValue> v = value(depth + 1);
                // emplace does not replace an entry, so a repeated key shows up as false and the
                // document is refused. libplist then decides how the repetition reads.
                if (!v || !d.emplace(std::move(key), std::move(*v)).second) return std::nullopt;
            }
        }
        if (take("<dict/>")) return PlistValue(PlistDict());
        if (take("<array>")) {
            PlistArray a;
            for (;;) {
                skipSpace();
                if (take("</array>")) return PlistValue(std::move(a));
                std::optional<PlistValue> v = value(depth + 1);
                if (!v) return std::nullopt;
                a.push_back(std::move(*v));
            }
        }
        if (take("<array/>")) return PlistValue(PlistArray());
        if (take("<true/>")) return PlistValue(true);
        if (take("<false/>")) return PlistValue(false);
        if (take("<integer>")) {
            // Only a minus sign is accepted. A plus sign, a hexadecimal number or white space
            // inside the element fails the test below and goes to libplist.
            bool negative = take("-");
            int64_t v = 0;
            int digits = 0;
            // Up to 18 digits, which never overflow; longer numbers are libplist's to read.
            for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
                if (++digits > 18) return std::nullopt;
                v = v * 10 + (*p_ - '0');
            }
            if (digits == 0 || !take("</integer>")) return std::nullopt;
            return PlistValue(negative ? -v : v);
        }
        return std::nullopt;
    }

    const char* p_;
    const char* end_;
};

// The writer that goes with the reader: plain values (dictionaries, arrays, strings and keys of
// printable ASCII, tabs and line feeds, integers, booleans) written byte for byte as libplist
// writes them, without libplist's node tree; nullopt for anything else, which toXmlPlist
// hands to libplist.
bool writePlain(const PlistValue& v, std::string& out, int depth) {
    // On false, out keeps what was written so far, so the caller has to throw it away. The depth
    // limit matches that of the reader.
    if (depth > 512) return false;
    auto indent = [&](int d) { out.append(static_cast<size_t>(d), '\t'); };
    auto text = [&](const std::string& s) {
        for (char c : s) {
            unsigned char u = static_cast<unsigned char>(c);
            // Also refuses the delete character and carriage returns, so a value with one of them
            // is written by libplist.
            if (u >= 0x7f || (u < 0x20 && c != '\t' && c != '\n')) return false;
            // Only these three characters are escaped; quotes are written as they stand, although
            // the reader also decodes their entities.
            if (c == '&') out += "&amp;";
            else if (c == '<') out += "&lt;";
            else if (c == '>') out += "&gt;";
            else out.push_back(c);
        }
        return true;
    };
    // One tab for each level, with the outermost value at depth 0 and so not indented. A key and
    // its value both stand one level deeper than their dictionary.
    indent(depth);
    if (auto s = v.string()) {
        out += "<string>";
        if (!text(*s)) return false;
        out += "</string>\n";
    } else if (v.isBool()) {
        out += std::get<bool>(v.value) ? "<true/>\n" : "<false/>\n";
    } else if (v.isInteger()) {
        out += "<integer>" + std::to_string(std::get<int64_t>(v.value)) + "</integer>\n";
    } else if (auto a = v.array()) {
        // An empty container gets the short tag and no line of its own for a closing tag; the
        // dictionary branch does the same.
        if (a->empty()) {
            out += "<array/>\n";
            return true;
        }
        out += "<array>\n";
        for (const auto& e : *a)
            if (!writePlain(e, out, depth + 1)) return false;
        indent(depth);
        out += "</array>\n";
    } else if (auto d = v.dict()) {
        if (d->empty()) {
            out += "<dict/>\n";
            return true;
        }
        out += "<dict>\n";
        for (const auto& [k, e] : *d) {
            indent(depth + 1);
            out += "<key>";
            if (!text(k)) return false;
            out += "</key>\n";
            if (!writePlain(e, out, depth + 1)) return false;
        }
        indent(depth);
        out += "</dict>\n";
    } else {
        return false;  // data, dates and reals are libplist's to write
    }
    return true;
}

}  // namespace

std::optional<std::string> toPlainXmlPlist(const PlistValue& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
    // The partly written text is dropped here, so a refused value leaves no trace for the caller.
    if (!writePlain(value, out, 0)) return std::nullopt;
    out += "</plist>\n";
    return out;
}

std::optional<PlistValue> parsePlainXmlPlist(const std::string& bytes) { return PlainXmlReader(bytes).read(); }

// Converts by the type held: a string by its leading digits, a real cut toward zero and clamped.
// Data, dates, arrays and dictionaries give 0, so 0 does not tell whether there was a number.
int64_t PlistValue::integerValue() const {
    if (auto b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    if (auto i = std::get_if<int64_t>(&value)) return *i;
    if (auto d = std::get_if<double>(&value)) return clampReal(*d);
    if (auto s = std::get_if<std::string>(&value)) return leadingInteger(*s);
    return 0;
}

// A number is true when it is not zero. For a string, white space, one sign and leading zeros are
// skipped and the next character decides: "007" and " +Yes" are true, while "0", "no" and an empty
// string are false. "0.5" is false as a string, since the point follows the zeros, but 0.5 as a
// real is true.
bool PlistValue::boolValue() const {
    if (auto b = std::get_if<bool>(&value)) return *b;
    if (auto i = std::get_if<int64_t>(&value)) return *i != 0;
    if (auto d = std::get_if<double>(&value)) return *d != 0;
    if (auto s = std::get_if<std::string>(&value)) {
        size_t i = 0;
        while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
        if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
        while (i < s->size() && (*s)[i] == '0') ++i;
        if (i >= s->size()) return false;
        char c = (*s)[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

// The pointer refers into dict, so it holds only as long as the dictionary and that entry do. Null
// means the key is absent.
const PlistValue* objectForKey(const PlistDict& dict, const std::string& key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// A missing key reads the same as a stored false; use objectForKey to tell them apart.
bool boolForKey(const PlistDict& dict, const std::string& key) {
    auto v = objectForKey(dict, key);
    return v && v->boolValue();
}

// A missing key gives 0, just like a stored 0 or a value without a number.
int intForKey(const PlistDict& dict, const std::string& key) {
    auto v = objectForKey(dict, key);
    return v ? static_cast<int>(v->integerValue()) : 0;
}

// The quick reader reports no reason when it refuses, so error is written only if libplist's path
// fails too. On success it is left as it was.
std::optional<PlistValue> parsePlist(const std::string& bytes, std::string* error) {
    if (auto plain = parsePlainXmlPlist(bytes)) return plain;
    return parsePlistWithLibplist(bytes, error);
}

std::optional<PlistValue> parsePlistWithLibplist(const std::string& bytes, std::string* error) {
    // error may be null; callers that only need to know whether parsing worked can leave it out.
    auto fail = [&](const char* why) -> std::optional<PlistValue> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (bytes.empty()) return fail("empty data");
    // libplist takes a 32-bit length, so a larger size would be cut by the cast below.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) return fail("data too large");
    plist_t root = nullptr;
    uint32_t len = static_cast<uint32_t>(bytes.size());
    if (plist_is_binary(bytes.data(), len)) {
        if (binaryHasNulInText(bytes)) return fail("binary property list with a NUL character in a text");
        plist_from_bin(bytes.data(), len, &root);
    } else {
        // The XML reader wants the text to end where the data ends.
        plist_from_xml(bytes.data(), len, &root);
    }
    if (!root) return fail("not a property list (neither XML nor binary)");
    auto v = fromNode(root, 0);
    // fromNode has copied everything by now, so the tree can go. It is freed before the result is
    // tested, so that a failed conversion does not leak it.
    plist_free(root);
    if (!v) return fail("unsupported or too deeply nested property-list content");
    return v;
}

// error is set only by the libplist path; a value that can be written plainly leaves it alone.
std::optional<std::string> toXmlPlist(const PlistValue& value, std::string* error) {
    if (auto plain = toPlainXmlPlist(value)) return plain;
    return toXmlPlistWithLibplist(value, error);
}

std::optional<std::string> toXmlPlistWithLibplist(const PlistValue& value, std::string* error) {
    if (hasEmbeddedNul(value)) {
        if (error) *error = "string with an embedded NUL character";
        return std::nullopt;
    }
    plist_t root = toNode(value);
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root, &xml, &len);
    // The XML text is a separate allocation, so the tree is no longer needed whether or not the
    // conversion worked.
    plist_free(root);
    if (!xml) {
        if (error) *error = "XML serialisation failed";
        return std::nullopt;
    }
    // Copied by length, after which the buffer goes back through libplist's own free function.
    std::string out(xml, len);
    plist_to_xml_free(xml);
    return out;
}

// Every value goes through libplist here, plain or not. The result is binary and may contain zero
// bytes, so it is copied by its length.
std::optional<std::string> toBinaryPlist(const PlistValue& value, std::string* error) {
    plist_t root = toNode(value);
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    plist_free(root);
    if (!bin) {
        if (error) *error = "binary serialisation failed";
        return std::nullopt;
    }
    std::string out(bin, len);
    plist_to_bin_free(bin);
    return out;
}

}  // namespace qv
