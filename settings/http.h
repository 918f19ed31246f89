#pragma once
// A small HTTP/1.0 client over plain TCP, for the few requests Brevolta writes by hand (the
// sample-song download). Every connect, send and read is bounded in time, every line read is
// bounded in length, and every waiting slice yields to the cooperative threads, so a stalled or
// hostile server never hangs the program or its interface.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Time limits in milliseconds: connecting (name lookup aside), and each wait for bytes to send
// or to arrive. Tests shorten them.
struct HttpTimeouts {
    int connectMs = 15000;
    int readMs = 30000;
};
extern HttpTimeouts httpTimeouts;

// The longest line the readers keep (longer lines are cut there, the rest up to the line feed
// is read and dropped), and the most a response's header lines may take in all.
constexpr size_t kHttpMaxLine = 4095;
constexpr size_t kHttpMaxHeaderBytes = 64 * 1024;

// Splits "host" or "host:port" (port 1 ... 65535, default when absent). The host must be a
// name or an IPv4 address of letters, digits, '-', '.' and '_' (or a bracketed IPv6 address),
// so that nothing taken from outside can change the request it is written into.
bool parseHostPort(const std::string& text, int defaultPort, std::string& host, int& port);

// True when the text can stand in a request line as the path: no control bytes, spaces or
// bytes above 0x7e.
bool isSafeRequestPath(const std::string& path);

// Bytes from a connection (or, for tests and fuzzing, from memory), read through a buffer.
class HttpReader {
public:
    // A connected socket; the reader closes it.
    explicit HttpReader(int fd);
    // Fixed bytes: the connection "ends" after them.
    HttpReader(const uint8_t* data, size_t size);
    ~HttpReader();
    HttpReader(const HttpReader&) = delete;
    HttpReader& operator=(const HttpReader&) = delete;

    // Called between waiting slices; returning true gives up the read as cancelled.
    void setCancelCheck(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

    // Reads one line: up to the line feed (not kept), at most kHttpMaxLine bytes kept, a
    // carriage return and what follows it cut off. A last line without a line feed counts.
    // Returns true with a line, false at the end of the connection (or a timeout, an error,
    // a cancel).
    bool readLine(std::string& line);
    // Up to n bytes (at most what one wait brings). > 0 bytes, 0 the end, -1 timeout, error or
    // cancel.
    ssize_t read(void* buf, size_t n);

    // Bytes taken from the connection by the reads and lines so far.
    size_t consumed() const { return consumed_; }
    bool timedOut() const { return timedOut_; }
    bool cancelled() const { return wasCancelled_; }
    void close();

private:
    // Fills the buffer; false at the end.
    bool fill();
    int fd_ = -1;
    const uint8_t* mem_ = nullptr;
    size_t memSize_ = 0, memAt_ = 0;
    uint8_t buf_[4096];
    size_t bufAt_ = 0, bufLen_ = 0, consumed_ = 0;
    bool ended_ = false, timedOut_ = false, wasCancelled_ = false;
    std::function<bool()> cancelled_;
};

// Connects to host:port (every address the name gives, in order), each attempt bounded by
// httpTimeouts.connectMs. The socket (non-blocking, close-on-exec), or -1.
int httpConnect(const std::string& host, int port);
// Sends every byte, each wait bounded by httpTimeouts.readMs. 0 or -1.
int httpSendAll(int fd, const std::string& bytes);

// The two responses of the sample download.
//
// readRedirect reads lines until one begins with "Location: http://" (the header name in any
// case) or the connection ends (or kHttpMaxHeaderBytes went by), and splits the text after it at the first "/" into host (with
// an optional ":port") and path. 0, or -1 when there is no such line, no "/" in it, or the host
// or path is not one that can safely be requested.
int readRedirect(HttpReader& reader, std::string& hostPort, std::string& path);
// readDownloadHeaders reads the status line and the header lines up to the empty line (within
// kHttpMaxHeaderBytes). The
// status must be 2xx; "Content-Length: %d" gives the body's length, which must be 1 ...
// maxLength. 0 with the length, or -1 (no length, a bad status, headers that did not end with
// an empty line).
int readDownloadHeaders(HttpReader& reader, int64_t maxLength, int64_t* length);
