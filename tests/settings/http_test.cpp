// The download's HTTP reading: host and port settings, bounded lines, the redirect and the
// archive's headers, over fixed bytes and over a real connection to a local server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "settings/http.h"
#include "tests/support/http_test_server.h"

namespace {

// The reader reads the string in place: it must outlive the reader.
HttpReader fromText(const std::string& s) { return HttpReader(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A refused text must fail as a whole: a port outside 1 to 65535, an empty port or trailing
// characters such as 80x are errors, not reasons to fall back on the default. Only a text with no
// colon part takes the 80 passed in. Square brackets let an IPv6 host carry colons of its own, so
// [::1]:81 gives host ::1 and port 81.
TEST(Http, HostAndPortSettings)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"downloads.example.org", true, "downloads.example.org", 80},
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"[::1]:81", true, "::1", 81},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:", false, "", 0},
        {"", false, "", 0},
        {"evil.example\r\nX-Injected: 1", false, "", 0},
        {"a b", false, "", 0},
        {"user@host", false, "", 0},
        {"host:80x", false, "", 0},
    };
    // The outputs are compared only for accepted texts. What parseHostPort leaves in host and port
    // after a refusal is not fixed by this test.
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(parseHostPort(c.text, 80, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    EXPECT_TRUE(isSafeRequestPath("files/samp%20Songs.tar?v=1"));
    EXPECT_FALSE(isSafeRequestPath("a b"));
    EXPECT_FALSE(isSafeRequestPath("a\tb"));
    // DEL (0x7f) lies above the space, so a check for bytes up to 0x20 alone would let it through.
    EXPECT_FALSE(isSafeRequestPath(std::string("a\x7f", 2)));
}

TEST(Http, LinesEndAtTheLineFeedAreCutAtTheCarriageReturnAndBounded)
{
    // The 10000 characters exceed kHttpMaxLine, so the fourth line comes back cut to that length.
    // The next call must then start at "last", which shows that the reader skipped to the line
    // feed. "last" has no line feed and still counts as a line, and only the call after it reports
    // the end.
    const std::string text = "one\r\ntwo\r junk\nthree\n" + std::string(10000, 'x') + "\nlast";
    HttpReader r = fromText(text);
    std::string line;
    ASSERT_TRUE(r.readLine(line));
    EXPECT_EQ(line, "one");
    ASSERT_TRUE(r.readLine(line));
    EXPECT_EQ(line, "two");
    ASSERT_TRUE(r.readLine(line));
    EXPECT_EQ(line, "three");
    ASSERT_TRUE(r.readLine(line));
    EXPECT_EQ(line.size(), kHttpMaxLine) << "the rest of an over-long line is dropped, not read as more lines";
    ASSERT_TRUE(r.readLine(line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(r.readLine(line));
}

TEST(Http, TheRedirectAndItsFaults)
{
    struct Case {
        const char* name;
        std::string reply;
        int result;
        const char* host;
        const char* path;
    } cases[] = {
        {"plain", "HTTP/1.0 302 Found\r\nLocation: http://dl.example.org/samples/sampSongs.tar\r\n\r\n", 0, "dl.example.org",
         "samples/sampSongs.tar"},
        {"with port, header name in lower case", "HTTP/1.1 302 Found\r\nlocation: http://127.0.0.1:9000/x.tar\r\n", 0,
         "127.0.0.1:9000", "x.tar"},
        {"no Location", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", -1, "", ""},
        {"target without a slash", "HTTP/1.0 302 Found\r\nLocation: http://dl.example.org\r\n\r\n", -1, "", ""},
        {"https is not followed", "HTTP/1.0 302 Found\r\nLocation: https://dl.example.org/x.tar\r\n\r\n", -1, "", ""},
        {"a host that is not one", "HTTP/1.0 302 Found\r\nLocation: http://a b/x.tar\r\n\r\n", -1, "", ""},
        {"a path with a space", "HTTP/1.0 302 Found\r\nLocation: http://h/x y\r\n\r\n", -1, "", ""},
        {"nothing at all", "", -1, "", ""},
        {"a Location after endless headers",
         "HTTP/1.0 302 Found\r\n" + std::string(70000, 'x') + "\r\nLocation: http://h/x.tar\r\n\r\n", -1, "", ""},
    };
    for (const Case& c : cases) {
        HttpReader r = fromText(c.reply);
        std::string host, path;
        EXPECT_EQ(readRedirect(r, host, path), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(host, c.host) << c.name;
            EXPECT_EQ(path, c.path) << c.name;
        }
    }
}

// A length is accepted only if it is a whole positive number within the limit and the blank line
// that ends the headers is reached. A good Content-Length followed by the end of input is
// therefore still a failure.
TEST(Http, TheArchiveHeadersNeedAStatus2xxALengthAndTheirEnd)
{
    struct Case {
        const char* name;
        std::string reply;
        int result;
        int64_t length;
    } cases[] = {
        {"whole", "HTTP/1.0 200 OK\r\nServer: x\r\nContent-Length: 1234\r\n\r\nbody", 0, 1234},
        {"no Content-Length", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody", -1, 0},
        {"headers cut short", "HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n", -1, 0},
        {"an error page", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", -1, 0},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", -1, 0},
        {"a length that is not a number", "HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n", -1, 0},
        {"a negative length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", -1, 0},
        {"zero", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", -1, 0},
        {"more than allowed", "HTTP/1.0 200 OK\r\nContent-Length: 999999999999\r\n\r\n", -1, 0},
        {"headers without end", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n" + std::string(100000, 'h'), -1, 0},
    };
    for (const Case& c : cases) {
        HttpReader r = fromText(c.reply);
        int64_t length = 0;
        // The limit is 1 << 20, or 1048576 bytes: 1234 fits and 999999999999 does not.
        EXPECT_EQ(readDownloadHeaders(r, 1 << 20, &length), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(length, c.length);
            char b[8] = {};
            // Eight bytes are asked for and four are left, so the header reader must have stopped
            // right after the blank line without losing body bytes it had already buffered. The
            // zero-filled array keeps b terminated for the string comparison.
            EXPECT_EQ(r.read(b, sizeof b), 4);
            EXPECT_STREQ(b, "body");
        }
    }
}

TEST(Http, AStalledServerTimesOutInsteadOfHanging)
{
    bvtest::HttpTestServer server;
    bvtest::HttpTestReply stall;
    stall.bytes = "HTTP/1.0 200 OK\r\n";
    stall.holdOpen = true;
    server.route("/stall", stall);
    // httpTimeouts is shared by the whole process, so the old values are kept here and put back
    // below for the tests that follow.
    HttpTimeouts saved = httpTimeouts;
    // Set before connecting, so that the short limit is in force whichever step picks it up.
    httpTimeouts.readMs = 400;
    int fd = httpConnect("127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(httpSendAll(fd, "GET /stall HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"), 0);
    HttpReader r(fd);
    auto start = std::chrono::steady_clock::now();
    int64_t length = 0;
    // The status line arrives but the headers do not end. The result is the same -1 as for
    // malformed headers, and timedOut() is what tells the two apart.
    EXPECT_EQ(readDownloadHeaders(r, 1 << 20, &length), -1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.timedOut());
    // The wait should be near 0.4 seconds; the wide margin keeps a busy machine from failing the
    // test.
    EXPECT_LT(waited, 5.0);
    httpTimeouts = saved;

    // Nobody listening: the connection is refused at once.
    EXPECT_EQ(httpConnect("127.0.0.1", 1), -1);
}

}  // namespace
