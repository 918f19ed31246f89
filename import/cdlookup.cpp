// CD lookup over the CDDB "read" command.

#include "import/cdlookup.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "app/startup.h"
#include "settings/http.h"
#include "settings/servers.h"

// Asks a server for a disc's artist, album and track titles and stores them in a CDInfo. lookupCD
// builds the request with cddbRequest, sends it and passes the received blocks to a
// CddbAnswerReader, which cuts them into lines, joins continued values and keeps the titles as raw
// bytes. finish must follow the last feed, as it handles a last line without a newline, and apply
// comes after both. The CDInfo is written only by that last step, so a failed lookup leaves it as
// it was.
const char* const kCDLookupPath = "/cgi-bin/brevolta/cdlookup";
CddbTimeouts cddbTimeouts;
CDInfo cdInfo;
void (*afterCDLookupHook)() = nullptr;

void clearCDInfo(CDInfo* info) { *info = CDInfo{}; }

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool isUTF8(const std::string& s)
{
    // Smallest code point allowed for each count of continuation bytes. C0 80 decodes to 0, below
    // 0x80, and is rejected as overlong.
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its continuation bytes must all lie within the string, so a sequence
        // cut off at the end fails here before any read past it.
        if (n - i <= size_t(extra)) return false;
        for (int k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + size_t(k)]);
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += size_t(extra) + 1;
    }
    return true;
}

// A value of the answer as stored text: UTF-8 kept, anything else read as Latin-1 (what
// protocol level 5 sends), control bytes dropped.
std::string cleanText(const std::string& raw)
{
    std::string text;
    if (isUTF8(raw)) {
        text = raw;
    } else {
        for (unsigned char c : raw) {
            if (c < 0x80) {
                text += char(c);
            } else {
                // Two bytes carry one Latin-1 character: E9 gives C0 | 3 = C3, then 80 | 29 = A9.
                text += char(0xc0 | c >> 6);
                text += char(0x80 | (c & 0x3f));
            }
        }
    }
    std::string out;
    out.reserve(text.size());
    // Filtering after the conversion cannot split a character, since the bytes of a multi-byte
    // sequence are all 0x80 or above.
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) out += char(c);
    return out;
}

// "TTITLEn=" with n of one to three digits: the track index, else -1.
int trackIndexOf(const std::string& key)
{
    // The caller has already matched the six-letter prefix. The length limit keeps n at 999 or
    // less, so it cannot overflow; "TTITLE12" gives 12.
    if (key.size() <= 6 || key.size() > 9) return -1;
    int n = 0;
    for (size_t i = 6; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return -1;
        n = n * 10 + (key[i] - '0');
    }
    return n;
}

void appendBounded(std::string& to, const std::string& more)
{
    // append takes fewer bytes when more is shorter than the room left, so the value stops growing
    // at kMaxCddbValue.
    if (to.size() < kMaxCddbValue) to.append(more, 0, kMaxCddbValue - to.size());
}

// One hello word as it may stand in the query: unreserved characters kept, the rest escaped.
std::string queryWord(const std::string& word)
{
    std::string out;
    for (unsigned char c : word) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += char(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating zero; the unsigned
            // loop variable keeps the value to two digits.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The answer

void CddbAnswerReader::feed(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size;) {
        const void* lf = std::memchr(data + i, '\n', size - i);
        size_t end = lf ? size_t(static_cast<const uint8_t*>(lf) - data) : size;
        // A line may arrive over several calls and gathers in pending_. Once it exceeds
        // kMaxCddbLine its start is kept and the rest skipped up to the newline, so pending_ never
        // outgrows the limit and room cannot wrap below zero.
        if (!overlong_) {
            size_t room = kMaxCddbLine - pending_.size();
            size_t take = end - i;
            if (take > room) {
                take = room;
                overlong_ = true;
            }
            pending_.append(reinterpret_cast<const char*>(data + i), take);
        }
        if (!lf) break;
        line(pending_);
        pending_.clear();
        overlong_ = false;
        i = end + 1;
    }
}

void CddbAnswerReader::finish()
{
    // Only a newline makes feed hand over a line, so a last line that ends with the data is still
    // waiting here.
    if (!pending_.empty()) line(pending_);
    pending_.clear();
    overlong_ = false;
}

void CddbAnswerReader::line(const std::string& raw)
{
    std::string text = raw.substr(0, std::min(raw.size(), kMaxCddbLine));
    size_t cr = text.find('\r');
    if (cr != std::string::npos) text.resize(cr);
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\\') clean += c;

    size_t eq = clean.find('=');
    std::string key = eq == std::string::npos ? std::string() : clean.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : clean.substr(eq + 1);
    bool continued = !key.empty() && key == lastKey_;
    // Only directly consecutive lines with the same key are joined. Clearing the key here lets any
    // other line, even an ignored one, end the run; a later line with the old key then starts its
    // value afresh.
    lastKey_.clear();

    if (key == "DTITLE") {
        if (continued)
            appendBounded(discTitle_, value);
        else
            discTitle_ = value.substr(0, std::min(value.size(), kMaxCddbValue));
        hasTitle_ = true;
        // Split again after every piece, from the whole joined title, because the separator or a
        // multi-byte character may straddle two lines.
        splitDiscTitle();
        lastKey_ = key;
    } else if (startsWith(key, "TTITLE")) {
        int index = trackIndexOf(key);
        // Also keeps the index inside titles_, whatever number the server sends.
        if (index < 0 || index >= trackCount_ || index >= kMaxCDTracks) return;
        if (continued)
            appendBounded(titles_[index], value);
        else
            titles_[index] = value.substr(0, std::min(value.size(), kMaxCddbValue));
        lastKey_ = key;
    }
}

void CddbAnswerReader::splitDiscTitle()
{
    // The first separator decides: "A / B / C" gives artist "A" and album "B / C".
    size_t sep = discTitle_.find(" / ");
    if (sep == std::string::npos) {
        artist_ = "Various";
        album_ = cleanText(discTitle_);
    } else {
        artist_ = cleanText(discTitle_.substr(0, sep));
        album_ = cleanText(discTitle_.substr(sep + 3));
    }
}

const std::string& CddbAnswerReader::title(int index) const
{
    // A static string, so that the returned reference stays valid for an index out of range.
    static const std::string none;
    return index >= 0 && index < kMaxCDTracks ? titles_[index] : none;
}

void CddbAnswerReader::apply(CDInfo* info) const
{
    info->cdArtist = artist_;
    info->cdAlbum = album_;
    info->hasArtist = info->hasAlbum = hasTitle_;
    int n = std::min(info->cdTrackCount, int32_t(kMaxCDTracks));
    // Cleaned only now, when all pieces are joined: a UTF-8 character split between two lines
    // would fail the check piece by piece and be read as Latin-1. A track the answer did not name
    // gets an empty title.
    for (int i = 0; i < n; ++i) info->cdTitles[i] = cleanText(titles_[i]);
}

// ---------------------------------------------------------------------------------------------
// The exchange

std::string cddbRequest(uint32_t discID, const std::string& host, int port, const std::string& helloWords)
{
    std::string h;
    int p = 0;
    if (!parseHostPort(host, 80, h, p)) return {};
    std::vector<std::string> words;
    std::istringstream in(helloWords);
    for (std::string w; in >> w;) words.push_back(w);
    // The hello field needs exactly four words; any other number, none included, selects the
    // defaults.
    if (words.size() != 4) words = {"anonymous", "localhost", kProductName, kProductVersion};
    std::string hello;
    // A plus inside a word is escaped as %2B, so the bare ones can only be separators.
    for (size_t i = 0; i < words.size(); ++i) hello += (i ? "+" : "") + queryWord(words[i]);

    char id[16];
    std::snprintf(id, sizeof id, "%08x", discID);
    // A colon left in the host after parsing means an IPv6 address, which needs brackets to stand
    // apart from the port.
    std::string hostField = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    if (p != 80) hostField += ":" + std::to_string(p);
    return std::string("GET ") + kCDLookupPath + "/" + kProductVersion + "?cmd=cddb+read+misc+" + id + "&hello=" +
           hello + "&proto=5 HTTP/1.0\r\nHost: " + hostField + "\r\n\r\n";
}

int lookupCD(CDInfo* info)
{
    std::string server = vendorServerHost();
    std::string host;
    int port = 0;
    if (server.empty() || !parseHostPort(server, 80, host, port)) return -1;
    std::string request = cddbRequest(info->cdDiscID, server, port, readSetting("CDLookupHello"));
    if (request.empty()) return -1;

    using Clock = std::chrono::steady_clock;
    // Taken before connecting, so the time spent on connecting and sending counts towards the
    // total.
    auto deadline = Clock::now() + std::chrono::milliseconds(cddbTimeouts.totalMs);
    // httpTimeouts is shared with other HTTP code, so both ways out from here must put the saved
    // values back.
    HttpTimeouts saved = httpTimeouts;
    httpTimeouts.connectMs = cddbTimeouts.connectMs;
    httpTimeouts.readMs = cddbTimeouts.readMs;
    int fd = httpConnect(host, port);
    if (fd < 0 || httpSendAll(fd, request) != 0) {
        httpTimeouts = saved;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    CddbAnswerReader answer(info->cdTrackCount);
    bool whole = false;
    {
        HttpReader reader(fd);
        reader.setCancelCheck([&] { return Clock::now() >= deadline; });
        uint8_t buf[2048];
        size_t total = 0;
        for (;;) {
            ssize_t n = reader.read(buf, sizeof buf);
            if (n == 0) {
                whole = true;  // the server closed the connection: the answer is complete
                break;
            }
            // The total is checked after each block too: a server that trickles bytes could
            // satisfy the read timeout every time and still hold the lookup for long.
            if (n < 0 || Clock::now() >= deadline) break;
            total += size_t(n);
            // Leaves whole false, so an answer that is too large is dropped entirely rather than
            // used in part.
            if (total > kMaxCddbAnswerBytes) break;
            answer.feed(buf, size_t(n));
        }
    }
    httpTimeouts = saved;
    // A survey answer that is still to be delivered goes out after a lookup (null until the
    // survey window wires it).
    if (afterCDLookupHook) afterCDLookupHook();
    if (!whole) return -1;
    answer.finish();
    if (!answer.complete()) return -1;
    answer.apply(info);
    return 0;
}
