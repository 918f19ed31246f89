// The HTTP/1.0 client of the sample download: bounded connects, sends, reads and lines.

#include "settings/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/fibers.h"

// Downloads over plain HTTP on non-blocking sockets. httpConnect opens the connection, httpSendAll
// writes a request, and an HttpReader then owns the socket and hands out the answer: readRedirect
// or readDownloadHeaders takes the header lines, after which a body is read from the same reader,
// since its buffer may already hold the first body bytes. Socket waits go through waitFor, which
// yields to the other fibers, and use the limits in httpTimeouts.
HttpTimeouts httpTimeouts;

namespace {

// Waiting happens in short slices with a yield between them, so that the other cooperative
// threads (the progress alert, the interface) keep running while the server is slow.
constexpr int kSliceMs = 20;

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or timeoutMs passed. 1 ready, 0 timed out, -1 error or
// cancelled (*cancelledOut set).
int waitFor(int fd, short events, int timeoutMs, const std::function<bool()>& cancelled, bool* cancelledOut)
{
    // The time counts from this call, so a limit applies to one wait and not to a whole transfer.
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, kSliceMs);
        // Errors and hang-ups also make poll report the socket; the socket call that follows finds
        // out which it was.
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
        if (cancelled && cancelled()) {
            if (cancelledOut) *cancelledOut = true;
            return -1;
        }
        if (Clock::now() >= until) return 0;
        fiberYield();
    }
}

bool hostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool startsWithNoCase(const std::string& s, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

}  // namespace

// Splits "host", "host:port" or "[IPv6]:port"; host and port are written only on success.
bool parseHostPort(const std::string& text, int defaultPort, std::string& host, int& port)
{
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close < 2) return false;
        h = text.substr(1, close - 1);
        for (char c : h)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            p = rest.substr(1);
            if (p.empty()) return false;
        }
    } else {
        // An IPv6 address needs the brackets: without them the text splits at its first colon, and
        // an empty host or a further colon in the port part is refused.
        size_t colon = text.find(':');
        h = text.substr(0, colon);
        if (colon != std::string::npos) {
            p = text.substr(colon + 1);
            if (p.empty()) return false;
        }
        if (h.empty() || h.size() > 253) return false;
        for (char c : h)
            if (!hostChar(c)) return false;
    }
    if (h.empty()) return false;
    int value = defaultPort;
    if (!p.empty()) {
        // Five digits are enough for 65535 and keep value far from overflow; 0 and 65536 to 99999
        // fail the range test below.
        if (p.size() > 5) return false;
        value = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return false;
    }
    host = h;
    port = value;
    return true;
}

// A space or line break would end the path early inside the request line, so only printable ASCII
// without spaces passes. An empty path is accepted.
bool isSafeRequestPath(const std::string& path)
{
    if (path.size() > kHttpMaxLine) return false;
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

HttpReader::HttpReader(int fd) : fd_(fd) {}
// Reads from memory that the reader neither copies nor frees, so it must stay valid as long as the
// reader is in use.
HttpReader::HttpReader(const uint8_t* data, size_t size) : mem_(data), memSize_(size) {}
HttpReader::~HttpReader() { close(); }

void HttpReader::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// True means that at least one unread byte is in the buffer. Once the input has ended, timed out,
// failed or been cancelled, ended_ stays set and nothing more is received.
bool HttpReader::fill()
{
    if (bufAt_ < bufLen_) return true;
    if (ended_) return false;
    bufAt_ = bufLen_ = 0;
    if (mem_ || fd_ < 0) {
        size_t n = std::min(sizeof buf_, memSize_ - memAt_);
        if (n == 0) {
            ended_ = true;
            return false;
        }
        std::memcpy(buf_, mem_ + memAt_, n);
        memAt_ += n;
        bufLen_ = n;
        return true;
    }
    for (;;) {
        ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
        if (r > 0) {
            bufLen_ = size_t(r);
            return true;
        }
        if (r == 0) {
            ended_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ended_ = true;
            return false;
        }
        int w = waitFor(fd_, POLLIN, httpTimeouts.readMs, cancelled_, &wasCancelled_);
        if (w <= 0) {
            if (w == 0) timedOut_ = true;
            ended_ = true;
            return false;
        }
    }
}

bool HttpReader::readLine(std::string& line)
{
    line.clear();
    bool any = false, overlong = false;
    const size_t lineStart = consumed_;
    for (;;) {
        // An endless line is not read to its end: what follows is taken as more lines, which
        // the header readers stop at once their total is over its bound.
        if (consumed_ - lineStart >= kHttpMaxHeaderBytes) break;
        if (!fill()) break;
        any = true;
        const uint8_t* start = buf_ + bufAt_;
        const void* lf = std::memchr(start, '\n', bufLen_ - bufAt_);
        size_t n = lf ? size_t(static_cast<const uint8_t*>(lf) - start) : bufLen_ - bufAt_;
        if (!overlong) {
            // What exceeds kHttpMaxLine is dropped but still consumed up to the line feed, so the
            // next call begins with the following line.
            size_t keep = std::min(n, kHttpMaxLine - line.size());
            line.append(reinterpret_cast<const char*>(start), keep);
            if (keep < n) overlong = true;
        }
        bufAt_ += n + (lf ? 1 : 0);
        consumed_ += n + (lf ? 1 : 0);
        if (lf) break;
    }
    // A last line without a line feed still counts; false means that not one byte was left.
    if (!any) return false;
    // The blank line "\r\n" comes out empty this way, which is how readDownloadHeaders finds the
    // end of the header.
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    return true;
}

// May give fewer than n bytes, since it hands out only what the buffer holds; -1 is a timeout or a
// cancel, which fill marks with their own flags.
ssize_t HttpReader::read(void* out, size_t n)
{
    if (n == 0) return 0;
    if (!fill()) return timedOut_ || wasCancelled_ ? -1 : 0;
    size_t k = std::min(n, bufLen_ - bufAt_);
    std::memcpy(out, buf_ + bufAt_, k);
    bufAt_ += k;
    consumed_ += k;
    return ssize_t(k);
}

// ---------------------------------------------------------------------------------------------
// Connecting and sending

int httpConnect(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) return -1;
    int fd = -1;
    // The addresses are tried in turn, each with its own connectMs, until one connects.
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        int r = connect(s, a->ai_addr, a->ai_addrlen);
        // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
        if (r != 0 && errno == EINPROGRESS && waitFor(s, POLLOUT, httpTimeouts.connectMs, nullptr, nullptr) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            r = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
        }
        if (r == 0)
            fd = s;
        else
            ::close(s);
    }
    freeaddrinfo(list);
    return fd;
}

int httpSendAll(int fd, const std::string& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE, which by
        // default ends the program. send may take only part of the bytes, hence the running
        // offset.
        ssize_t r = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (r > 0) {
            at += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, httpTimeouts.readMs, nullptr, nullptr) == 1)
            continue;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The two responses

int readRedirect(HttpReader& reader, std::string& hostPort, std::string& path)
{
    static const char kLocation[] = "Location: http://";
    std::string line;
    while (reader.consumed() < kHttpMaxHeaderBytes && reader.readLine(line)) {
        if (!startsWithNoCase(line, kLocation)) continue;
        // sizeof counts the closing null byte, hence the - 1. The target "host:8080/a/b" gives
        // hostPort "host:8080" and path "a/b", without the slash between them.
        std::string target = line.substr(sizeof kLocation - 1);
        size_t slash = target.find('/');
        if (slash == std::string::npos) return -1;
        hostPort = target.substr(0, slash);
        path = target.substr(slash + 1);
        std::string host;
        int port;
        // Parsed as a check only: the caller gets hostPort as text. Both outputs may have been
        // changed even when this returns -1.
        if (!parseHostPort(hostPort, 80, host, port) || !isSafeRequestPath(path)) return -1;
        return 0;
    }
    return -1;
}

int readDownloadHeaders(HttpReader& reader, int64_t maxLength, int64_t* length)
{
    static const char kLength[] = "Content-Length: ";
    std::string line;
    if (!reader.readLine(line)) return -1;
    // "HTTP/1.x 2xx ...": anything else is an error page, not the archive.
    size_t sp = line.find(' ');
    auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    // In "HTTP/1.1 200 OK" sp is 8 and the status code stands at 9 to 11; the size test comes
    // before those places are read.
    if (!startsWithNoCase(line, "HTTP/") || sp == std::string::npos || sp + 3 >= line.size() || line[sp + 1] != '2' ||
        !digit(sp + 2) || !digit(sp + 3))
        return -1;
    int64_t found = -1;
    bool ended = false;
    while (reader.consumed() < kHttpMaxHeaderBytes && reader.readLine(line)) {
        if (line.empty()) {
            ended = true;
            break;
        }
        if (!startsWithNoCase(line, kLength)) continue;
        const char* p = line.c_str() + sizeof kLength - 1;
        while (*p == ' ') ++p;
        int64_t v = 0;
        int digits = 0;
        // Twelve digits cannot overflow int64_t; a thirteenth stays at p and fails the test below.
        while (*p >= '0' && *p <= '9' && digits < 12) {
            v = v * 10 + (*p++ - '0');
            ++digits;
        }
        while (*p == ' ' || *p == '\t') ++p;
        if (digits == 0 || *p != 0) return -1;  // not a length
        found = v;
    }
    // Refuses a header cut off before its blank line, one without a length, which leaves found at
    // -1, and a length of 0. On success the reader stands at the first body byte.
    if (!ended || found < 1 || found > maxLength) return -1;
    *length = found;
    return 0;
}
