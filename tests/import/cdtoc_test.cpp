// The audio CD table of contents: block to MSF, the CDDB disc ID against published IDs, the
// moved-back starts of a disc with extra pregap, and every read error code.

#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "import/cdtoc.h"
#include "platform/cdaudio.h"
#include "platform/files.h"
#include "support/audio_fixtures.h"
#include "support/temp_home.h"

using namespace bvtest;

namespace {

// A table of contents from starts and a lead-out, as parseCDTOC would fill it.
CDTOC tocOf(const std::vector<int64_t>& starts, int64_t leadout)
{
    // The track count handed to the fixture is the number of starts, so the Last Track entry and
    // the track list agree. A failed parse is reported with EXPECT because gtest's ASSERT macros
    // need a function returning void.
    std::string xml = cdTOCPlistXML(int(starts.size()), starts.data(), leadout);
    CDTOC toc;
    EXPECT_EQ(parseCDTOC(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), &toc), 0);
    return toc;
}

// Returns the parser's code and drops the parsed table, which is enough for the refusal cases.
int parseText(const std::string& text)
{
    CDTOC toc;
    return parseCDTOC(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &toc);
}

// A property list around a session dictionary's body.
std::string plistWith(const std::string& sessions)
{
    // The argument goes straight into the top dictionary, key included, so a caller can leave
    // Sessions out or give it the wrong type.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + sessions + "</dict></plist>\n";
}
std::string session(const std::string& body) { return "<key>Sessions</key><array><dict>" + body + "</dict></array>"; }
std::string integer(const char* key, long long v)
{
    // The value is a long long so that a case can write a number wider than 32 bits, such as 1LL
    // << 40.
    return std::string("<key>") + key + "</key><integer>" + std::to_string(v) + "</integer>";
}
std::string tracks(const std::vector<std::string>& entries)
{
    std::string s = "<key>Track Array</key><array>";
    // An entry is the inside of one track's dictionary, so a track can be built with other keys
    // and no Start Block.
    for (const auto& e : entries) s += "<dict>" + e + "</dict>";
    return s + "</array>";
}

}  // namespace

TEST(CDTOC, blockToMinuteSecondFrame)
{
    // A second has 75 frames and a minute 4500, with no 150-block offset added: 183 = 2 * 75 + 33
    // gives 0:02:33. Negative blocks count back from 90 minutes: -1 + 405000 = 404999, which is
    // 89:59:74. At 450000 the division gives minute 100, which is held at 99 while second and
    // frame stay 0.
    struct Case {
        int64_t block;
        int m, s, f;
    } cases[] = {
        {0, 0, 0, 0},          {150, 0, 2, 0},        {183, 0, 2, 33},      {4499, 0, 59, 74},
        {4500, 1, 0, 0},       {449999, 99, 59, 74},  // the last address MSF can hold
        {450000, 99, 0, 0},    // beyond 100 minutes the minute stays at 99
        {-1, 89, 59, 74},      // negative addresses are those of the 90-minute range
        {-45000, 80, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        CDMSF m = msfFromBlock(c.block);
        EXPECT_EQ(m.minute, c.m);
        EXPECT_EQ(m.second, c.s);
        EXPECT_EQ(m.frame, c.f);
    }
}

// Published CDDB entries: their "Track frame offsets" and "Disc length" with the disc ID the
// database files them under.
TEST(CDTOC, discIDMatchesPublishedEntries)
{
    // The ID packs three numbers. In 0x6808d20a the low byte 0x0a is the ten tracks, the middle
    // 0x08d2 is 2258, the 2260 seconds less the 2 before the first track, and the top 0x68 is 104,
    // the digit sum of all start seconds modulo 255.
    struct Case {
        const char* name;
        std::vector<int64_t> offsets;
        int discLengthSeconds;
        uint32_t discID;
    } cases[] = {
        {"ten tracks, 2260 s",
         {150, 15095, 28530, 40556, 60479, 81952, 100762, 112675, 128656, 145954},
         2260,
         0x6808d20a},
        {"sixteen tracks, 3342 s",
         {150, 20972, 36331, 50117, 69524, 86255, 101371, 112896, 131608, 138844, 157390, 174137, 193697, 208667,
          224774, 238280},
         3342,
         0xf00d0c10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra 40 frames put the lead-out inside a second, so the test also needs the
        // remainder dropped: 169540 / 75 still gives 2260.
        CDTOC toc = tocOf(c.offsets, int64_t(c.discLengthSeconds) * 75 + 40);
        deriveDiscFacts(&toc);
        EXPECT_EQ(toc.discID, c.discID) << std::hex << toc.discID;
        EXPECT_EQ(toc.discSeconds, c.discLengthSeconds);
        // Track lengths from whole seconds of the starts.
        EXPECT_EQ(toc.trackSeconds[0], int(c.offsets[1] / 75 - c.offsets[0] / 75));
        // The last track has no following start, so its length runs to the end of the disc: 2260 -
        // 145954 / 75 = 2260 - 1946 = 314 seconds for the first entry.
        EXPECT_EQ(toc.trackSeconds[c.offsets.size() - 1], c.discLengthSeconds - int(c.offsets.back() / 75));
    }
}

TEST(CDTOC, firstTrackAtBlock183ComputesTheIDFromTheStartsAsReadThenMovesThemBack)
{
    // The first start lies 33 blocks past 150, and that difference is what later comes off the
    // track starts.
    std::vector<int64_t> starts = {183, 20000, 40033};
    CDTOC asRead = tocOf(starts, 60000);
    // Computed before deriveDiscFacts runs, because that call rewrites the starts in the table it
    // is given.
    uint32_t expected = cddbDiscID(asRead);
    // Digit sums of 2, 266 and 533 seconds; 800 - 2 seconds from the first track to the end.
    EXPECT_EQ(expected, uint32_t((2 + 14 + 11) % 255) << 24 | uint32_t(800 - 2) << 8 | 3u);

    // Work on a copy, so asRead keeps the starts as parsed.
    CDTOC toc = asRead;
    deriveDiscFacts(&toc);
    EXPECT_EQ(toc.discID, expected);
    EXPECT_EQ(toc.blocks[0], 150);
    EXPECT_EQ(toc.blocks[1], 20000 - 33);
    EXPECT_EQ(toc.blocks[2], 40033 - 33);
    // The entry after the last track holds the lead-out, here index 3 for three tracks.
    EXPECT_EQ(toc.blocks[3], 60000) << "the lead-out stays";
    EXPECT_EQ(toc.msf[0].second, 2);
    // The frame shows that the MSF address follows the moved start: block 183 would give frame 33,
    // block 150 gives 0.
    EXPECT_EQ(toc.msf[0].frame, 0);
    EXPECT_EQ(toc.trackSeconds[0], 266 - 2) << "lengths come from the starts as read";

    // A disc that starts at 150 (or earlier) is not moved.
    CDTOC plain = tocOf({150, 20000}, 40000);
    deriveDiscFacts(&plain);
    EXPECT_EQ(plain.blocks[0], 150);
    EXPECT_EQ(plain.blocks[1], 20000);
}

TEST(CDTOC, lengthsOfATableThatRunsBackwardsAreZero)
{
    // The parser accepts starts out of order, and the lengths have to cope. Track 2 would last 266
    // - 533 = -267 seconds and is held at 0, while track 1 gets 533 - 2 = 531 and track 3 gets 400
    // - 266 = 134.
    CDTOC toc = tocOf({150, 40000, 20000}, 30000);
    deriveDiscFacts(&toc);
    EXPECT_GT(toc.trackSeconds[0], 0);
    EXPECT_EQ(toc.trackSeconds[1], 0);
    EXPECT_GT(toc.trackSeconds[2], 0);
}

TEST(CDTOC, everyMalformedTableIsRefusedWithItsCode)
{
    // Two valid tracks to go with a Last Track of 2. Cases that change Last Track keep them, so 0,
    // -3 and 100 also disagree with the track count, yet the range code is expected: the range
    // check has to win over the count check.
    const std::string goodTracks = tracks({integer("Start Block", 150), integer("Start Block", 9000)});
    const std::string lead = integer("Leadout Block", 20000);
    struct Case {
        const char* name;
        std::string text;
        int code;
    } cases[] = {
        {"well formed", plistWith(session(integer("Last Track", 2) + lead + goodTracks)), 0},
        {"not a property list", "this is not a plist", kTOCNotPlist},
        {"binary junk", std::string("bplist00\xff\xfe\x01\x02\x03", 13), kTOCNotPlist},
        {"an array at the top", "<plist version=\"1.0\"><array/></plist>", kTOCNotPlist},
        {"no Sessions", plistWith(integer("Last Track", 2)), kTOCNoSessions},
        {"Sessions not an array", plistWith("<key>Sessions</key><string>x</string>"), kTOCNoSessions},
        {"empty Sessions", plistWith("<key>Sessions</key><array/>"), kTOCEmptySessions},
        {"a session that is no dictionary", plistWith("<key>Sessions</key><array><string/></array>"), kTOCEmptySessions},
        {"no Last Track", plistWith(session(lead + goodTracks)), kTOCNoLastTrack},
        {"Last Track as text", plistWith(session("<key>Last Track</key><string>2</string>" + lead + goodTracks)),
         kTOCNoLastTrack},
        {"Last Track 0", plistWith(session(integer("Last Track", 0) + lead + goodTracks)), kTOCBadLastTrack},
        {"Last Track negative", plistWith(session(integer("Last Track", -3) + lead + goodTracks)), kTOCBadLastTrack},
        {"Last Track above 99", plistWith(session(integer("Last Track", 100) + lead + goodTracks)), kTOCBadLastTrack},
        {"no Leadout Block", plistWith(session(integer("Last Track", 2) + goodTracks)), kTOCNoLeadout},
        {"lead-out 0", plistWith(session(integer("Last Track", 2) + integer("Leadout Block", 0) + goodTracks)),
         kTOCBadLeadout},
        {"lead-out beyond 32 bits",
         plistWith(session(integer("Last Track", 2) + integer("Leadout Block", 1LL << 40) + goodTracks)),
         kTOCBadLeadout},
        {"no Track Array", plistWith(session(integer("Last Track", 2) + lead)), kTOCNoTrackArray},
        {"Track Array a dictionary",
         plistWith(session(integer("Last Track", 2) + lead + "<key>Track Array</key><dict/>")), kTOCNoTrackArray},
        {"fewer tracks than Last Track", plistWith(session(integer("Last Track", 3) + lead + goodTracks)),
         kTOCTrackCountDiffers},
        {"more tracks than Last Track", plistWith(session(integer("Last Track", 1) + lead + goodTracks)),
         kTOCTrackCountDiffers},
        {"a track without Start Block",
         plistWith(session(integer("Last Track", 2) + lead + tracks({integer("Start Block", 150), integer("Point", 2)}))),
         kTOCBadTrackStart},
        {"a Start Block of 0",
         plistWith(session(integer("Last Track", 2) + lead + tracks({integer("Start Block", 150), integer("Start Block", 0)}))),
         kTOCBadTrackStart},
        {"a negative Start Block",
         plistWith(session(integer("Last Track", 2) + lead + tracks({integer("Start Block", -150), integer("Start Block", 9)}))),
         kTOCBadTrackStart},
        {"a track that is no dictionary",
         plistWith(session(integer("Last Track", 1) + lead + "<key>Track Array</key><array><integer>150</integer></array>")),
         kTOCBadTrackStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // parseText starts from a new table on each call, so no case sees what an earlier one left
        // behind.
        EXPECT_EQ(parseText(c.text), c.code);
    }
}

TEST(CDTOC, fileErrorsOfTheVolume)
{
    TempHome home;
    // An ordinary folder stands in for the mounted disc; the reader looks for .TOC.plist directly
    // inside it.
    auto volume = home.path() / "Audio CD";
    std::filesystem::create_directories(volume);
    // One table serves all the calls below. Its contents are checked after the final successful
    // read, not after the refusals.
    CDTOC toc;
    EXPECT_EQ(readCDTOCAt((volume).string(), &toc), kTOCNoFile);
    EXPECT_EQ(readCDTOCAt((home.path() / "missing folder").string(), &toc), kTOCNoFile);
    EXPECT_EQ(readCDTOCAt("", &toc), kTOCNoURL);
    EXPECT_EQ(readCDTOC(FileSpec{}, &toc), kTOCNoURL) << "a location that names nothing";

    // A folder where the file should be cannot be read, nor can a file of more than 1 MiB.
    std::filesystem::create_directories(volume / ".TOC.plist");
    EXPECT_EQ(readCDTOCAt(volume.string(), &toc), kTOCUnreadable);
    // The folder has to go first, since a file cannot be written under a name that a directory
    // holds.
    std::filesystem::remove(volume / ".TOC.plist");
    // One byte over the limit. Spaces are no property list either, so getting kTOCUnreadable
    // instead of kTOCNotPlist shows that the size is checked before parsing.
    writeFile(volume / ".TOC.plist", std::vector<uint8_t>(kMaxTOCFileBytes + 1, ' '));
    EXPECT_EQ(readCDTOCAt(volume.string(), &toc), kTOCUnreadable);

    // A binary property list reads like the XML one; computeDiscID reads and derives.
    int64_t starts[] = {150, 15095, 28530, 40556, 60479, 81952, 100762, 112675, 128656, 145954};
    std::string xml = cdTOCPlistXML(10, starts, 2260 * 75);
    plist_t p = nullptr;
    plist_from_memory(xml.data(), uint32_t(xml.size()), &p);
    // Stops here if the XML did not parse, as p then stays null and the conversion below needs a
    // real tree.
    ASSERT_NE(p, nullptr);
    char* bin = nullptr;
    uint32_t binLength = 0;
    plist_to_bin(p, &bin, &binLength);
    plist_free(p);
    // Checks the signature so that the read below is known to meet the binary format, not XML
    // again.
    ASSERT_EQ(std::string(bin, 8), "bplist00");
    // Replaces the oversized file. The vector holds its own copy of the bytes, and the library's
    // buffer is released afterwards with its matching free call.
    writeFile(volume / ".TOC.plist", std::vector<uint8_t>(bin, bin + binLength));
    plist_to_bin_free(bin);
    FileSpec spec;
    ASSERT_EQ(folderSpecFromPath(volume.string(), spec), 0);
    ASSERT_EQ(computeDiscID(spec, &toc), 0);
    // The lead-out of 2260 * 75 and the ten starts are those of the first published entry, so the
    // same ID must come out through the file.
    EXPECT_EQ(toc.discID, 0x6808d20au);
    EXPECT_EQ(toc.trackCount, 10);
}
