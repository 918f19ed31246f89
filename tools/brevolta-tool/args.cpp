// Options, usage messages, JSON strings and WAV headers of brevolta-tool's sub-commands.

#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bvtool {

// Turns command-line words into checked values, and values into output text or bytes. The option
// readers work on the caller's index, leaving it on the value so that the caller's own loop steps
// past it. Both JSON functions share the same escaping helpers and differ only in how they treat
// bytes from 0x80 up. The WAV header is assembled from the little-endian writers, and no state is
// kept between calls.
int Usage::error(const std::string& what) const
{
    std::fprintf(stderr, "brevolta-tool %s: %s\n", command, what.c_str());
    std::fprintf(stderr, "usage: brevolta-tool %s\n", synopsis);
    return 2;
}

bool parseNumber(const std::string& text, double& out)
{
    // For an empty string strtod leaves end on the terminating zero, so without this test it would
    // pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Trailing text, as in "12x", leaves end short of the terminating zero. isfinite is needed as
    // well as errno because strtod accepts "inf" and "nan" without an error.
    if (errno != 0 || !end || *end != 0 || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool optionNumber(const std::vector<std::string>& args, size_t& i, double& out)
{
    // The value may itself start with '-', so a -3 after an option is read as its number.
    if (i + 1 >= args.size() || !parseNumber(args[i + 1], out)) return false;
    ++i;
    return true;
}

bool optionText(const std::vector<std::string>& args, size_t& i, std::string& out)
{
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    return true;
}

bool isOption(const std::string& word) { return !word.empty() && word[0] == '-'; }

namespace {

void appendEscape(std::string& out, unsigned c)
{
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        out += b;
    }
    }
}

bool needsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c == 0x7f; }

}  // namespace

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (needsEscape(c)) {
            appendEscape(out, c), ++i;
        } else if (c < 0x80) {
            out += char(c), ++i;
        } else {
            // The lead byte gives the sequence length: 0xc3 gives 2, while a stray continuation
            // byte such as 0x80 gives 0 and is escaped.
            size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
            bool ok = len > 0 && i + len <= s.size();
            for (size_t k = 1; ok && k < len; ++k) ok = (uint8_t(s[i + k]) & 0xc0) == 0x80;
            if (ok) {
                out.append(s, i, len);
                i += len;
            } else {
                appendEscape(out, c), ++i;
            }
        }
    }
    return out + "\"";
}

std::string jsonLatin1String(const char* text)
{
    std::string out = "\"";
    // A null pointer gives the empty literal "".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        if (needsEscape(*p) || *p >= 0x80) appendEscape(out, *p);
        else out += char(*p);
    }
    return out + "\"";
}

void put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v)
{
    // Low half first: 176400 is 0x0002b110 and is stored as 10 b1 02 00.
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

std::vector<uint8_t> wavHeader(uint32_t dataBytes)
{
    std::vector<uint8_t> b;
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    put32(b, 36 + dataBytes);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(b, 16);
    put16(b, 1);       // PCM
    put16(b, 2);       // stereo
    put32(b, 44100);
    put32(b, 176400);  // bytes per second
    put16(b, 4);       // bytes per frame
    put16(b, 16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, dataBytes);
    return b;
}

}  // namespace bvtool
