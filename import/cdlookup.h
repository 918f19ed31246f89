#pragma once
// CD lookup: the album's artist, title and track titles from the vendor's lookup server, an
// HTTP endpoint that speaks the CDDB "read" command:
//
//   GET /cgi-bin/brevolta/cdlookup/<version>?cmd=cddb+read+misc+<discid>&hello=<u>+<h>+<c>+<v>&proto=5 HTTP/1.0
//
// The server ("ServerHost" in the settings file, "host" or "host:port", port 80 by default) and
// the four hello words ("CDLookupHello": user name, host name, client name, client version,
// separated by spaces) are settings; without a server there is no lookup. Without hello words
// the client sends "anonymous localhost Brevolta <version>", which says nothing about the user.
//
// The answer is read line by line: every line is cut at 511 bytes (the rest up to the line
// feed is dropped), the whole answer at kMaxCddbAnswerBytes, and the exchange is bounded in
// time (cddbTimeouts), so a stalled, endless or hostile server never hangs the import. Only
// "DTITLE=" and "TTITLEn=" lines are used; a line continued on the next one with the same
// keyword (the CDDB format splits long values) is joined to it. Texts are kept as UTF-8
// (Latin-1 answers are converted); control bytes and backslashes are dropped.
//
// Runs on the import worker (a cooperative thread of the main OS thread): waiting for the
// server yields to the other cooperative threads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "import/cdtoc.h"

constexpr size_t kMaxCddbLine = 511;
constexpr size_t kMaxCddbAnswerBytes = 256 * 1024;
constexpr size_t kMaxCddbValue = 4096;  // a joined DTITLE or TTITLE value
extern const char* const kCDLookupPath;  // "/cgi-bin/brevolta/cdlookup"

struct CddbTimeouts {
    int connectMs = 10000;
    int readMs = 15000;    // each wait for bytes
    int totalMs = 30000;   // the whole exchange
};
extern CddbTimeouts cddbTimeouts;

// The CD information record: one, for the CD last looked at.
struct CDInfo {
    bool used = false;  // holds a disc (false until the first one)
    uint32_t cdDiscID = 0;
    bool hasArtist = false, hasAlbum = false;
    std::string cdArtist, cdAlbum;
    int32_t cdTrackCount = 0;
    int16_t cdSeconds = 0;
    std::string cdTitles[kMaxCDTracks];     // by track index from 0; "" = none
    int32_t trackLengths[kMaxCDTracks] = {};  // seconds, from the table of contents
};
extern CDInfo cdInfo;
void clearCDInfo(CDInfo* info);

// Reads a CDDB answer from its bytes as they arrive.
class CddbAnswerReader {
public:
    explicit CddbAnswerReader(int trackCount) : trackCount_(trackCount) {}
    // The next piece of the answer.
    void feed(const uint8_t* data, size_t size);
    // The end of the answer (a last line without a line feed counts).
    void finish();
    // One line as received, without its line feed.
    void line(const std::string& raw);

    // Artist and album known (a DTITLE line came).
    bool complete() const { return hasTitle_; }
    // The results into an information record: artist, album and the titles of the tracks
    // within its track count.
    void apply(CDInfo* info) const;

    const std::string& artist() const { return artist_; }
    const std::string& album() const { return album_; }
    const std::string& title(int index) const;

private:
    void splitDiscTitle();
    int trackCount_;
    std::string pending_;
    bool overlong_ = false;
    bool hasTitle_ = false;
    std::string discTitle_;  // the joined DTITLE value
    std::string artist_, album_;
    std::string titles_[kMaxCDTracks];
    // The keyword of the last line, so that a continuation can be joined to it.
    std::string lastKey_;
};

// The request text for a disc (what lookupCD sends). Empty when the host is not one that can
// be asked safely.
std::string cddbRequest(uint32_t discID, const std::string& host, int port, const std::string& helloWords);

// Asks the lookup server for the disc of `info` (cdDiscID, cdTrackCount). On success the
// artist, album and titles replace the record's; on failure the record is left as it was.
// 0 when an artist and album were received, else -1.
int lookupCD(CDInfo* info);

// Run after every lookup that reached the server (the survey sends an answer it still owes);
// null: nothing.
extern void (*afterCDLookupHook)();
