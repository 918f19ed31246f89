// CD lookup: the CDDB answer reader's rules, the request, and lookups against a real local
// CDDB-over-HTTP server with good, malformed, oversized, stalled and endless answers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "import/cdlookup.h"
#include "platform/files.h"
#include "settings/servers.h"
#include "support/cddb_server.h"
#include "support/temp_home.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

// Tests the CDDB answer reader on text in memory, the wording of the HTTP request, and whole
// lookups against a server on the loopback address. The reader tests feed bytes, finish, and apply
// the result to a CDInfo. The lookup tests write a settings file, pass a pre-filled record to
// lookupCD and compare it afterwards. Each lookup uses the settings file as last written, so
// writeSettings has to come before the lookup that depends on it.
CddbAnswerReader readAnswer(const std::string& text, int tracks)
{
    CddbAnswerReader r(tracks);
    r.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    r.finish();
    return r;
}

// Opening the stream truncates the file, so each call replaces all earlier settings. The temporary
// stream closes at the end of its statement, which puts the text on disk before a following
// lookup.
void writeSettings(const std::string& text)
{
    fs::create_directories(prefsFolderPath());
    std::ofstream(prefsFolderPath() + "/" + kSettingsFileName) << text;
}

// An information record that a failed lookup must leave exactly as it is.
CDInfo sentinelInfo(uint32_t discID, int tracks)
{
    CDInfo info;
    info.used = true;
    info.cdDiscID = discID;
    info.cdTrackCount = tracks;
    info.cdArtist = "old artist";
    info.cdAlbum = "old album";
    info.hasArtist = info.hasAlbum = true;
    for (int i = 0; i < tracks; ++i) info.cdTitles[i] = "old " + std::to_string(i);
    return info;
}

// The count must not exceed the one given to sentinelInfo, because titles beyond it were never set
// to "old N".
void expectUnchanged(const CDInfo& info, int tracks)
{
    EXPECT_EQ(info.cdArtist, "old artist");
    EXPECT_EQ(info.cdAlbum, "old album");
    for (int i = 0; i < tracks; ++i) EXPECT_EQ(info.cdTitles[i], "old " + std::to_string(i));
}

class CDLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The timeouts are global, so the old values are kept here and put back in TearDown, which
        // GoogleTest also runs after a failed ASSERT.
        saved = cddbTimeouts;
        cddbTimeouts.readMs = 400;
        cddbTimeouts.totalMs = 1500;
        writeSettings("# the lookup server of the tests\nServerHost = " + server.hostPort() + "\n");
    }
    void TearDown() override { cddbTimeouts = saved; }

    // Members are built in this order before SetUp runs, so the server's address is known when the
    // settings are written. They are destroyed in reverse.
    TempHome home;
    CddbTestServer server{fs::path(BV_SOURCE_DIR) / "tests/import/cddb"};
    CddbTimeouts saved;
};

}  // namespace

TEST(CddbAnswer, readsDiscAndTrackTitlesByTheirRules)
{
    // Titles lists only the indexes to check. A repeated key joins only when it directly follows
    // itself: "par" and "t" give "part", but after a TTITLE1 line "new" replaces it. A backslash
    // goes without being decoded, so the two characters \n leave an n. The control-byte text
    // passes its length, 17, because a plain literal would end at the embedded NUL, and its C
    // stands in a separate literal because \x7fC would be read as one escape.
    struct Case {
        const char* name;
        std::string text;
        int tracks;
        bool complete;
        std::string artist, album;
        std::vector<std::pair<int, std::string>> titles;
    } cases[] = {
        {"artist and album", "DTITLE=A / B / C\n", 1, true, "A", "B / C", {}},
        {"no separator: Various", "DTITLE=Greatest Hits\n", 1, true, "Various", "Greatest Hits", {}},
        {"no DTITLE", "TTITLE0=x\n", 1, false, "", "", {{0, "x"}}},
        {"TTITLE at and past the count", "DTITLE=a / b\nTTITLE2=in\nTTITLE3=out\nTTITLE99=far\n", 3, true, "a", "b",
         {{2, "in"}, {0, ""}}},
        {"malformed numbers", "DTITLE=a / b\nTTITLEx=no\nTTITLE=none\nTTITLE-1=neg\nTTITLE0001=four digits\n", 3, true,
         "a", "b", {{0, ""}, {1, ""}}},
        {"backslashes go", "DTITLE=A\\\\B / C\\nD\nTTITLE0=Th\\\\ird\n", 1, true, "AB", "CnD", {{0, "Third"}}},
        {"cut at the carriage return", "DTITLE=A / B\rjunk after\r\nTTITLE0=t\r\n", 1, true, "A", "B", {{0, "t"}}},
        {"continued lines join", "DTITLE=Art / Alb\nDTITLE=um\nTTITLE0=par\nTTITLE0=t\nTTITLE1=x\nTTITLE0=new\n", 2,
         true, "Art", "Album", {{0, "new"}, {1, "x"}}},
        {"Latin-1 becomes UTF-8", "DTITLE=Caf\xe9 / \xc5sa\nTTITLE0=Gr\xfc\xdf\n", 1, true, "Caf\xc3\xa9",
         "\xc3\x85sa", {{0, "Gr\xc3\xbc\xc3\x9f"}}},
        {"UTF-8 kept", "DTITLE=Caf\xc3\xa9 / x\n", 1, true, "Caf\xc3\xa9", "x", {}},
        {"control bytes dropped", std::string("DTITLE=A\x01\x02 / B\x00\x7f", 17) + "C\n", 1, true, "A", "BC", {}},
        {"last line without a line feed", "DTITLE=A / B", 1, true, "A", "B", {}},
        {"other lines ignored", "HTTP/1.0 200 OK\nDISCID=1\nEXTD=DTITLE=x / y\n# DTITLE=z / w\n", 1, false, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CddbAnswerReader r = readAnswer(c.text, c.tracks);
        EXPECT_EQ(r.complete(), c.complete);
        if (c.complete) {
            EXPECT_EQ(r.artist(), c.artist);
            EXPECT_EQ(r.album(), c.album);
        }
        CDInfo info;
        info.cdTrackCount = c.tracks;
        // Titles are applied even when the answer is incomplete, as the case without DTITLE shows.
        // Leaving a record untouched after a failed lookup therefore cannot rest on apply alone.
        r.apply(&info);
        for (const auto& [index, title] : c.titles) EXPECT_EQ(info.cdTitles[index], title) << index;
    }
}

TEST(CddbAnswer, linesAreCutAt511BytesAndTheirTailsAreNotLines)
{
    std::string longTitle(700, 'a');
    // No line feed follows the 700 letters, so the first DTITLE still belongs to the TTITLE0 line,
    // which is 730 bytes long.
    std::string text = "TTITLE0=" + longTitle + "DTITLE=Injected / Tail\nDTITLE=Real / One\n";
    // Delivered in pieces of every size, the result is the same.
    for (size_t piece : {size_t(1), size_t(7), size_t(511), size_t(4096)}) {
        SCOPED_TRACE(piece);
        CddbAnswerReader r(1);
        // The whole text is 749 bytes: pieces of 1 and 7 split keys and values, while 4096
        // delivers everything in one call.
        for (size_t at = 0; at < text.size(); at += piece)
            r.feed(reinterpret_cast<const uint8_t*>(text.data()) + at, std::min(piece, text.size() - at));
        r.finish();
        EXPECT_EQ(r.artist(), "Real");
        CDInfo info;
        info.cdTrackCount = 1;
        r.apply(&info);
        // The key "TTITLE0=" counts towards the line limit: 511 - 8 leaves 503 letters.
        EXPECT_EQ(info.cdTitles[0], std::string(kMaxCddbLine - 8, 'a'));
    }
}

TEST(CddbAnswer, theRequestIsTheReadCommandWithEscapedHelloWords)
{
    // The disc ID is written as eight lower-case hex digits, so 0xab01 in the next request becomes
    // 0000ab01. An empty hello setting gives the default four words.
    EXPECT_EQ(cddbRequest(0x6808d20a, "cddb.example.org", 80, ""),
              "GET /cgi-bin/brevolta/cdlookup/1.2.3?cmd=cddb+read+misc+6808d20a&hello=anonymous+localhost+Brevolta+1.2.3"
              "&proto=5 HTTP/1.0\r\nHost: cddb.example.org\r\n\r\n");
    // Each hello word is escaped before the words are joined with +, so an &, + or % inside a word
    // cannot be taken for query syntax. The host already carries its port, which is not added
    // again.
    EXPECT_EQ(cddbRequest(0x0000ab01, "127.0.0.1:8080", 8080, "dj& studio+1 My%Client 2.0"),
              "GET /cgi-bin/brevolta/cdlookup/1.2.3?cmd=cddb+read+misc+0000ab01&hello=dj%26+studio%2B1+My%25Client+2.0"
              "&proto=5 HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n\r\n");
    EXPECT_NE(cddbRequest(1, "h", 80, "too few words").find("hello=anonymous+localhost+Brevolta+1.2.3"), std::string::npos);
    EXPECT_EQ(cddbRequest(1, "evil host\r\nX: y", 80, ""), "") << "a host that could change the request";
    EXPECT_EQ(cddbRequest(1, "", 80, ""), "");
}

TEST_F(CDLookup, answersFromTheServerFillTheRecord)
{
    // The last byte of a CDDB disc ID is the track count: 0x0a here means 10 tracks, and the IDs
    // ending in 03 go with 3.
    CDInfo info = sentinelInfo(0x6808d20a, 10);
    ASSERT_EQ(lookupCD(&info), 0);
    EXPECT_EQ(info.cdArtist, "The Test Artist");
    EXPECT_EQ(info.cdAlbum, "An Album of Tests");
    EXPECT_EQ(info.cdTitles[0], "Opening");
    EXPECT_EQ(info.cdTitles[2], "Third");
    EXPECT_EQ(info.cdTitles[9], "A very long title that the server split over two lines");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "GET /cgi-bin/brevolta/cdlookup/1.2.3?cmd=cddb+read+misc+6808d20a&hello=anonymous+localhost+Brevolta+1.2.3"
              "&proto=5 HTTP/1.0\r\nHost: " +
                  server.hostPort());

    writeSettings("ServerHost = " + server.hostPort() + "\nCDLookupHello = dj booth Brevolta 1.2.3\n");
    info = sentinelInfo(0x02000003, 3);
    ASSERT_EQ(lookupCD(&info), 0);
    EXPECT_EQ(info.cdArtist, "Various");
    EXPECT_EQ(info.cdAlbum, "Greatest Hits");
    EXPECT_EQ(info.cdTitles[0], "First");
    // The record held "old 1" before, so a successful lookup also clears titles that the answer
    // leaves out.
    EXPECT_EQ(info.cdTitles[1], "") << "a track the answer does not name";
    EXPECT_EQ(info.cdTitles[2], "Third");
    EXPECT_NE(server.requests().back().find("hello=dj+booth+Brevolta+1.2.3&"), std::string::npos);

    info = sentinelInfo(0x03000003, 3);
    ASSERT_EQ(lookupCD(&info), 0) << "long lines are cut, the rest of the answer still counts";
    EXPECT_EQ(info.cdArtist, "Long Lines");
    EXPECT_EQ(info.cdAlbum, "Still Read");
    EXPECT_EQ(info.cdTitles[0], std::string(kMaxCddbLine - 8, 'a'));
    EXPECT_EQ(info.cdTitles[2], "Kept");

    info = sentinelInfo(0x06000003, 3);
    ASSERT_EQ(lookupCD(&info), 0) << "lines other than the two kinds are ignored, a header too";
    EXPECT_EQ(info.cdArtist, "Headless");
    EXPECT_EQ(info.cdTitles[1], "Middle");
}

TEST_F(CDLookup, failedLookupsLeaveTheRecordAsItWasAndAreBounded)
{
    std::string junk;
    // 7919 is odd, so its multiples modulo 256 run through every byte value, line feeds and
    // carriage returns included. Zero is replaced by 1.
    for (int i = 0; i < 20000; ++i) junk += char((i * 7919) % 256 ? (i * 7919) % 256 : 1);
    server.answer("0a000003", junk, CddbTestServer::Form::Raw);
    server.answer("0b000003", std::string(300000, 'z'), CddbTestServer::Form::Cddb);
    struct Case {
        const char* name;
        uint32_t disc;
    } cases[] = {
        {"no DTITLE", 0x01000003},
        {"no entry (401)", 0x0c000003},
        {"stalls after a DTITLE", 0x04000003},
        {"endless answer", 0x05000003},
        {"binary junk", 0x0a000003},
        {"more than the answer limit", 0x0b000003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDInfo info = sentinelInfo(c.disc, 3);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lookupCD(&info), -1);
        auto took = std::chrono::steady_clock::now() - start;
        expectUnchanged(info, 3);
        // The limit is 1500 + 2000 = 3500 ms, which an answer that stalls or never ends would
        // overrun if lookupCD waited for its end.
        EXPECT_LT(took, std::chrono::milliseconds(cddbTimeouts.totalMs + 2000));
    }
}

TEST_F(CDLookup, withoutAUsableServerNothingIsAsked)
{
    int before = server.connections();
    // In turn: no setting at all, an empty value, a name with blanks, and a port above 65535.
    for (const char* settings : {"", "ServerHost =\n", "ServerHost = bad host name\n", "ServerHost = host:99999\n"}) {
        SCOPED_TRACE(settings);
        writeSettings(settings);
        CDInfo info = sentinelInfo(0x6808d20a, 10);
        EXPECT_EQ(lookupCD(&info), -1);
        expectUnchanged(info, 3);
    }
    EXPECT_EQ(server.connections(), before);

    // A port nobody listens on.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind choose a free one. getsockname
    // then tells which, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int closedPort = ntohs(a.sin_port);
    ::close(s);
    writeSettings("ServerHost = 127.0.0.1:" + std::to_string(closedPort) + "\n");
    CDInfo info = sentinelInfo(0x6808d20a, 10);
    EXPECT_EQ(lookupCD(&info), -1);
    expectUnchanged(info, 10);
}
