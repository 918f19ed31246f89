// Shared helpers: string records, formatting, sort keys, throttles, folders and locations,
// colour text, opening addresses.

#include "app/utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/fatal.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/files.h"

// Works as a set of free functions that keep no state of their own: time stamps and buffers belong
// to the caller, while changeDirCreating and enterLocation change the current folder of the whole
// process. Text folding is one chain: nextCodePoint decodes, latinBase or lowerCodePoint maps,
// appendCodePoint encodes. foldedMatch compares through the same lowerCodePoint, so caseEqual
// agrees with comparing two caseFold results. The location functions first turn a FileSpec into a
// path with specToPath and report failure through their return value.
extern char** environ;

// ---------------------------------------------------------------------------------------------
// String records

void writeString(FILE* f, const char* text)
{
    uint32_t n = text ? uint32_t(std::strlen(text)) : 0;
    // The length goes out high byte first whatever the machine's byte order: 258 bytes of text
    // give 00 00 01 02. Null and "" both write four zero bytes, so they read back alike.
    uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    std::fwrite(len, 1, 4, f);
    if (n) std::fwrite(text, 1, n, f);
}

void writeString(ByteWriter& w, const char* text) { w.stringRecord(text); }

static char* emptyString() { return static_cast<char*>(std::calloc(1, 1)); }

// Hands back a malloc block the caller frees, also for a missing, zero or negative length, where
// it is a one-byte empty string.
char* readString(FILE* f)
{
    uint8_t len[4];
    if (std::fread(len, 1, 4, f) != 4) return emptyString();
    int32_t n = int32_t(uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3]);
    if (n <= 0) return emptyString();
    char* s = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!s) return emptyString();
    size_t got = std::fread(s, 1, size_t(n), f);
    // Terminates at what was really read: a record that promises 10 bytes in a file with 4 left
    // gives a 4-character string.
    s[got] = 0;
    return s;
}

char* readString(ByteReader& r)
{
    std::string s;
    r.stringRecord(s);
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return emptyString();
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return out;
}

char* copyString(const char* text)
{
    if (!text) text = "";
    size_t n = std::strlen(text);
    // The copy below moves n bytes without the terminator, so the closing zero has to come from
    // myalloc handing out zeroed memory.
    char* s = static_cast<char*>(myalloc(long(n + 1)));
    std::memcpy(s, text, n);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Formatting

char* formatNew(size_t size, const char* format, ...)
{
    // size is the ceiling for the result including its terminator; longer output is cut there
    // without notice.
    if (size < 1) return nullptr;
    char* buf = static_cast<char*>(std::malloc(size));
    if (!buf) return nullptr;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n < 0) buf[0] = 0;
    size_t len = std::strlen(buf);
    // Trims the block to the text: size 100 and the result "42" leave 3 bytes. If realloc fails,
    // the larger block is still valid and is returned instead.
    if (char* shrunk = static_cast<char*>(std::realloc(buf, len + 1))) buf = shrunk;
    return buf;
}

// Appends in place and returns the same buffer, never a new one. With bufferSize 8 and "abcde"
// inside, two more characters fit before the terminator. The arguments must not point into the
// buffer, since vsnprintf does not allow overlap.
char* formatAppend(char* buffer, size_t bufferSize, const char* format, ...)
{
    if (!buffer || bufferSize == 0) return buffer;
    size_t len = strnlen(buffer, bufferSize);
    // No terminator within the buffer means no room either: the last byte becomes the terminator
    // and nothing is appended.
    if (len >= bufferSize) {
        buffer[bufferSize - 1] = 0;
        return buffer;
    }
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buffer + len, bufferSize - len, format, ap);
    va_end(ap);
    if (n < 0) buffer[len] = 0;
    return buffer;
}

// The result points into text (or is a constant for null), so it lives only as long as text and
// must not be freed. Just one article is skipped: "The A Team" gives "A Team". The space belongs
// to the match, so "Theory" stays whole.
const char* sortKey(const char* text)
{
    if (!text) return "";
    // Every article begins with a, d or t: most names are settled by their first letter.
    char first = char(text[0] | 0x20);
    if (first != 'a' && first != 'd' && first != 't') return text;
    static const struct {
        const char* article;
        size_t n;
    } articles[] = {{"a ", 2}, {"an ", 3}, {"dj ", 3}, {"the ", 4}};
    for (const auto& a : articles)
        if (strncasecmp(text, a.article, a.n) == 0) return text + a.n;
    return text;
}

// ---------------------------------------------------------------------------------------------
// Case and accent folding

namespace {

// One UTF-8 sequence at *p (advancing it). Bytes that do not start a valid sequence come back
// as themselves, marked with bit 31, so they survive folding unchanged.
char32_t nextCodePoint(const unsigned char*& p)
{
    unsigned char c = *p;
    // n is the number of continuation bytes, -1 for a byte that cannot lead. For C3 A9, n is 1,
    // the mask 0x3F >> 1 keeps 3 from the lead byte, and 3 << 6 | 0x29 gives 0xE9.
    int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (n < 0) return ++p, 0x80000000u | c;
    char32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (int i = 1; i <= n; ++i) {
        // The string's terminator fails this test too, so a sequence cut off at the end never
        // reads past it. Only one byte is consumed, and the bytes after it are decoded afresh.
        if ((p[i] & 0xC0) != 0x80) return ++p, 0x80000000u | c;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Over-long forms and surrogates are not characters either.
    static const char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ++p, 0x80000000u | c;
    p += n + 1;
    return cp;
}

void appendCodePoint(std::string& out, char32_t cp)
{
    // Undoes the marking of nextCodePoint: the low byte goes out raw, so malformed input keeps its
    // bytes.
    if (cp & 0x80000000u) {
        out += char(cp & 0xFF);
    } else if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Maps one character to one character, and returns anything outside the listed Latin, Greek and
// Cyrillic ranges unchanged, marked bytes included. The final sigma 0x3C2 stays as it is, so it
// does not match a capital sigma, which becomes 0x3C3.
char32_t lowerCodePoint(char32_t c)
{
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    // 0xD7 is the multiplication sign, sitting among the capitals without a lower-case partner.
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130) return 'i';
        if (c == 0x178) return 0xFF;
        // Capitals and small letters alternate here, but which of them is odd changes between
        // runs: 0x141 goes to 0x142, while 0x160 goes to 0x161. 0x138, 0x149 and 0x17F lie in
        // neither set and stay.
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        bool evenUpper = (c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177);
        if (oddUpper) return c % 2 ? c + 1 : c;
        if (evenUpper) return c % 2 ? c : c + 1;
        return c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;  // Greek
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x400 && c <= 0x40F) return c + 80;  // Cyrillic
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    return c;
}

// Base letters of U+00C0 ... U+017F (lower case; "" keeps the character).
const char* latinBase(char32_t c)
{
    // Indexed by c - 0xC0, capitals in the first two rows and small letters in the last two. The
    // two empty entries are the multiplication and division signs.
    static const char* const latin1[64] = {
        "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",  //
        "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "ss",
        "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
        "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y"};
    // U+0100 ... U+017F as runs of one base letter.
    static const struct {
        char32_t last;
        const char* base;
    } extendedA[] = {{0x105, "a"},  {0x10D, "c"}, {0x111, "d"}, {0x11B, "e"}, {0x123, "g"}, {0x127, "h"},
                     {0x131, "i"},  {0x133, "ij"}, {0x135, "j"}, {0x138, "k"}, {0x142, "l"}, {0x14B, "n"},
                     {0x151, "o"},  {0x153, "oe"}, {0x159, "r"}, {0x161, "s"}, {0x167, "t"}, {0x173, "u"},
                     {0x175, "w"},  {0x178, "y"}, {0x17E, "z"}, {0x17F, "s"}};
    if (c >= 0xC0 && c <= 0xFF) return latin1[c - 0xC0];
    // The first run whose last is not below c wins, so the table must stay in ascending order:
    // 0x142 passes the run ending at 0x138 and gets "l".
    if (c >= 0x100 && c <= 0x17F)
        for (const auto& r : extendedA)
            if (c <= r.last) return r.base;
    return "";
}

// Appends to out without clearing it; null adds nothing. With accents set, the base letters
// replace the character and are already lower case, so the length can change: a sharp s becomes
// "ss". An accent stored as a separate combining character is kept.
void appendFolded(std::string& out, const char* text, bool accents)
{
    if (!text) return;
    auto p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        if (*p < 0x80) {  // the common case, without decoding
            out += char(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
            ++p;
            continue;
        }
        char32_t cp = nextCodePoint(p);
        const char* base = accents ? latinBase(cp) : "";
        if (*base)
            out += base;
        else
            appendCodePoint(out, lowerCodePoint(cp));
    }
}

// Compares caseFold(a) with caseFold(b) character by character; with prefixOnly, a text that
// runs out first still matches. true when equal (or b is a prefix of a).
bool foldedMatch(const char* a, const char* b, bool prefixOnly)
{
    // Null counts as empty, so an empty or null prefix matches every text.
    if (!a) a = "";
    if (!b) b = "";
    auto p = reinterpret_cast<const unsigned char*>(a);
    auto q = reinterpret_cast<const unsigned char*>(b);
    while (*p && *q) {
        char32_t x = *p < 0x80 ? *p++ : nextCodePoint(p);
        char32_t y = *q < 0x80 ? *q++ : nextCodePoint(q);
        if (lowerCodePoint(x) != lowerCodePoint(y)) return false;
    }
    // b must be used up in both modes. "Abba Gold" against "abba" stops at the space: a match with
    // prefixOnly, none without.
    return *q == 0 && (prefixOnly || *p == 0);
}

}  // namespace

std::string caseFold(const char* text)
{
    std::string out;
    appendFolded(out, text, false);
    return out;
}
std::string accentFold(const char* text)
{
    std::string out;
    appendFolded(out, text, true);
    return out;
}
void appendCaseFold(std::string& out, const char* text) { appendFolded(out, text, false); }
void appendAccentFold(std::string& out, const char* text) { appendFolded(out, text, true); }
bool caseEqual(const char* a, const char* b) { return foldedMatch(a, b, false); }
bool caseBeginsWith(const char* text, const char* prefix) { return foldedMatch(text, prefix, true); }

// Gives a single upper-case character, or "" for empty text. Latin accents are dropped and only
// the first base letter counts, so "élan" gives "E" and a leading "æ" gives "A"; a digit comes
// back as it is.
std::string firstLetterUpper(const char* text)
{
    std::string out;
    if (!text || !*text) return out;
    auto p = reinterpret_cast<const unsigned char*>(text);
    char32_t cp = nextCodePoint(p);
    const char* base = latinBase(cp);
    if (*base) return std::string(1, char(*base - 32));
    if (cp < 0x80) return std::string(1, char(cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
    // The upper-case partner of a letter caseFold lower-cases, where there is one.
    for (char32_t u = cp > 0x80 ? cp - 80 : 0; u <= cp; ++u)
        if (u != cp && lowerCodePoint(u) == cp) {
            // The search starts 80 below cp because that is the largest upward step lowerCodePoint
            // takes: 0x457 finds 0x407 at once, 0x434 finds 0x414. Enlarging a step there means
            // widening this window.
            appendCodePoint(out, u);
            return out;
        }
    appendCodePoint(out, cp);
    return out;
}

// out needs up to 256 bytes: a length byte and at most 255 bytes of text, the rest being cut. No
// terminator is written.
void cToPString(const char* text, uint8_t* out)
{
    size_t n = text ? std::min<size_t>(std::strlen(text), 255) : 0;
    out[0] = uint8_t(n);
    if (n) std::memcpy(out + 1, text, n);
}

void pToCString(const uint8_t* p, char* out)
{
    size_t n = p[0];
    // The length is read beforehand and memmove allows overlap, so out may be p itself for a
    // conversion in place.
    std::memmove(out, p + 1, n);
    out[n] = 0;
}

void copyPString(uint8_t* dst, const uint8_t* src) { std::memmove(dst, src, size_t(src[0]) + 1); }

// ---------------------------------------------------------------------------------------------
// Time

int throttle(double* timestamp, int ms)
{
    double now = nowNanoseconds();
    // 1 means too soon, 0 means go ahead. A zero time stamp lets the first call through. A refused
    // call leaves the stamp alone, so frequent calls do not push the next turn back: with ms 500,
    // a call after 499 ms is refused and one after 500 ms passes.
    if (*timestamp != 0 && now - *timestamp < double(ms) * 1e6) return 1;
    *timestamp = now;
    return 0;
}

void yieldThrottle(uint32_t* lastTick, uint32_t ticks)
{
    uint32_t now = tickCount();
    // Unsigned subtraction keeps the distance right when the tick counter wraps around.
    if (*lastTick != 0 && now - *lastTick <= ticks) return;
    // The clock is read again after the yield, so time spent in other fibers does not count
    // towards the next interval.
    fiberYield();
    *lastTick = tickCount();
    if (*lastTick == 0) *lastTick = 1;  // zero means "never yielded"
}

// ---------------------------------------------------------------------------------------------
// Folders and locations

int changeDirCreating(const char* path)
{
    if (!path) return -3;
    // An open descriptor leads back even if the former folder is renamed meanwhile, which a saved
    // path would not.
    int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved < 0) return -1;

    // Components: "/" separates, a backslash makes the next character literal, "~" is home.
    std::vector<std::string> parts;
    bool fromRoot = path[0] == '/';
    std::string cur;
    bool escaped = false, curEscaped = false;
    auto endPart = [&] {
        // Empty components vanish, so "a//b/" is the same as "a/b". An escaped "\~" stays a folder
        // name instead of becoming home.
        if (!cur.empty()) parts.push_back(!curEscaped && cur == "~" ? homeDir() : cur);
        cur.clear();
        curEscaped = false;
    };
    for (const char* p = path; *p; ++p) {
        if (escaped) {
            cur += *p;
            escaped = false;
            curEscaped = true;
        } else if (*p == '\\') {
            escaped = true;
        } else if (*p == '/') {
            endPart();
        } else {
            cur += *p;
        }
    }
    endPart();

    std::string whole = fromRoot ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) whole += (i ? "/" : "") + parts[i];
    // An existing path is entered in one step; only otherwise does the loop below walk it and
    // create what is missing. An empty path skips this, finds no components and succeeds in the
    // current folder.
    if (!whole.empty() && chdir(whole.c_str()) == 0) {
        close(saved);
        return 0;
    }

    bool ok = !fromRoot || chdir("/") == 0;
    for (size_t i = 0; ok && i < parts.size(); ++i) {
        const std::string& c = parts[i];
        if (chdir(c.c_str()) == 0) continue;
        // EEXIST is let through because another process may have made the folder in between. If a
        // plain file has the name, the chdir that follows fails and ends the walk.
        if (mkdir(c.c_str(), 0777) != 0 && errno != EEXIST) ok = false;
        else if (chdir(c.c_str()) != 0) ok = false;
    }
    if (!ok) {
        if (fchdir(saved) != 0) {
            close(saved);
            return -2;
        }
        close(saved);
        return -3;
    }
    close(saved);
    return 0;
}

int recordCurrentDir(FileSpec* location)
{
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return -1;
    return folderSpecFromPath(buf, *location) == 0 ? 0 : -1;
}

int enterLocation(const FileSpec& location)
{
    std::string p;
    if (specToPath(specFolder(location), p) != 0) return -1;
    return chdir(p.c_str()) == 0 ? 0 : -2;
}

int locationExists(const FileSpec& location) { return specExists(location) ? 1 : 0; }

int fileInfo(const FileSpec& location, FileInfo* info)
{
    std::string p;
    struct stat st;
    // stat follows symbolic links, so the target is described. On failure info is left untouched.
    if (specToPath(location, p) != 0 || stat(p.c_str(), &st) != 0) return -1;
    *info = FileInfo{};
    info->isFolder = S_ISDIR(st.st_mode);
    info->dataSize = info->isFolder ? 0 : int64_t(st.st_size);
    getTypeCreator(p, info->type, info->creator);
    return 0;
}

std::string locationPath(const FileSpec& location)
{
    std::string p;
    return specToPath(location, p) == 0 ? p : std::string();
}

int pathLocation(const std::string& path, FileSpec* location)
{
    struct stat st;
    // Only an existing folder becomes a folder location; a file, or a path where nothing exists
    // yet, goes through specFromPath.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && folderSpecFromPath(path, *location) == 0) return 0;
    return specFromPath(path, *location);
}

int moveItem(const FileSpec& from, const FileSpec& toFolder, const std::string& newName)
{
    std::string src, dstFolder;
    if (specToPath(from, src) != 0 || specToPath(specFolder(toFolder), dstFolder) != 0) return -1;
    std::string name = newName.empty() ? specName(from) : newName;
    // A "/" in the name would move the item into some other folder.
    if (name.empty() || name.find('/') != std::string::npos) return -1;
    std::string dst = dstFolder + "/" + name;
    // The kernel refuses a taken name in the same step as the rename. Other errors end the move,
    // including a target on another file system, as nothing is copied here.
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without no-replace renames.
    struct stat st;
    // lstat, so a symbolic link whose target is gone still counts as a taken name.
    if (lstat(dst.c_str(), &st) == 0) return -1;
    return rename(src.c_str(), dst.c_str()) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Colour text

int parseColorText(const char* text, UiColor* color)
{
    unsigned short r, g, b;
    // Three hexadecimal components of 16 bits: "0000,0000,ffff" gives blue 65535. color is written
    // only when all three were read.
    if (!text || std::sscanf(text, "%hx,%hx,%hx", &r, &g, &b) < 3) return -1;
    color->red = r;
    color->green = g;
    color->blue = b;
    return 0;
}

void strToRGBColor(const char* text, UiColor* color)
{
    if (parseColorText(text, color) != 0) fatalError(-1, "strToRGBColor", "utils", 1514);
}

// ---------------------------------------------------------------------------------------------
// Addresses

int openURL(const char* text)
{
    if (!text || !*text) return -1;
    // An "@" anywhere makes the text a mail address.
    std::string url = std::strchr(text, '@') ? std::string("mailto:") + text : std::string(text);
    // The handler may run as long as the browser does, so it is started from a child that
    // ends at once (the handler is then nobody's child to wait for).
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        setsid();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
        pid_t handler;
        int rc = posix_spawnp(&handler, "xdg-open", &fa, nullptr, argv, environ);
        // _exit keeps the child from running the parent's exit handlers or flushing its copied
        // output buffers. The status says only whether the handler could be started, not whether
        // it opened the address.
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno == EINTR) continue;
        // ECHILD means the child was already collected, as happens when SIGCHLD is ignored; its
        // status is lost, and the start counts as done.
        return errno == ECHILD ? 0 : -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

bool parseNumber(const std::string& text, double& value)
{
    const char* s = text.c_str();
    char* end = nullptr;
    // strtod sets errno only on a range error and never clears it, so an older ERANGE would reject
    // a good number.
    errno = 0;
    value = std::strtod(s, &end);
    // Refuses text without a number, "inf", "nan" and values out of range such as "1e999". value
    // has been overwritten by then, so callers must go by the result.
    if (end == s || errno == ERANGE || !std::isfinite(value)) return false;
    while (*end == ' ' || *end == '\t') ++end;
    // Only spaces and tabs may follow: "128 " is accepted, "128 bpm" is not.
    return *end == 0;
}
