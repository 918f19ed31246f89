// Shared helpers: string records, formatting, sort keys, throttles, changeDirCreating,
// locations, colour text and openURL.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/utils.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

TEST(SortKey, SkipsOneLeadingArticleCaseInsensitively)
{
    // An article is dropped only when a space and more text follow it. "The" and "A" alone
    // therefore stay, "Another" and "Djembe" merely begin with the same letters, and "the the
    // band" loses just its first word. "DJ" counts as an article too.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"The Beatles", "Beatles"}, {"tHe end", "end"},    {"A Tribe", "Tribe"},  {"an Album", "Album"},
        {"DJ Shadow", "Shadow"},   {"Another", "Another"}, {"A", "A"},            {"The", "The"},
        {"the the band", "the band"}, {"", ""},            {"Anthem", "Anthem"},  {"Djembe", "Djembe"},
    };
    for (const auto& c : cases) EXPECT_STREQ(sortKey(c.in), c.out) << c.in;
}

TEST(Folding, CaseAndAccentsOfNamesAsReadersSortThem)
{
    // Accent folding includes case folding and may change the length, as in ß to "ss" and Œ to
    // "oe". It works on Latin letters only: Greek ί and Cyrillic ё keep their marks. × and ÷ lie
    // 0x20 apart among the accented Latin letters, just like a capital and its small letter, yet
    // must not be folded into each other. Ÿ breaks that distance, as its small form ÿ lies in
    // another block.
    struct {
        const char* in;
        const char* caseFolded;
        const char* accentFolded;
    } cases[] = {
        {"The Orb", "the orb", "the orb"},
        {"Émile ÅSTRÖM", "émile åström", "emile astrom"},
        {"Straße", "straße", "strasse"},
        {"ŁÓDŹ Œuvre", "łódź œuvre", "lodz oeuvre"},
        {"ÿŸ İı", "ÿÿ iı", "yy ii"},
        {"Σίγμα ΑΒΓ", "σίγμα αβγ", "σίγμα αβγ"},
        {"Жанна ЁЖ", "жанна ёж", "жанна ёж"},
        {"日本 ×÷", "日本 ×÷", "日本 ×÷"},
        // Bytes that are not UTF-8 stay as they are.
        {"A\xff\xc3(b", "a\xff\xc3(b", "a\xff\xc3(b"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caseFold(c.in), c.caseFolded) << c.in;
        EXPECT_EQ(accentFold(c.in), c.accentFolded) << c.in;
    }
    EXPECT_TRUE(caseEqual("Björk", "BJÖRK"));
    EXPECT_FALSE(caseEqual("Björk", "Bjork"));  // equal ignores case, not accents
    // A shared beginning is not enough for equality; both texts must end together.
    EXPECT_FALSE(caseEqual("Björk", "Björ"));
    EXPECT_TRUE(caseBeginsWith("Émile Zola", "éMI"));
    EXPECT_TRUE(caseBeginsWith("anything", ""));
    // A prefix longer than the text never matches, even when the text runs out without a
    // difference.
    EXPECT_FALSE(caseBeginsWith("Em", "Emile"));
    struct {
        const char* in;
        const char* out;
    } firsts[] = {{"émile", "E"}, {"smith", "S"}, {"ßx", "S"}, {"жанна", "Ж"}, {"ά", "Ά"}, {"4 Hero", "4"}, {"", ""}};
    // The letter is stripped of its accent and then raised, so é gives "E" and ß gives "S". Greek
    // ά keeps its accent, in line with accentFold, and a digit passes through unchanged.
    for (const auto& f : firsts) EXPECT_EQ(firstLetterUpper(f.in), f.out) << f.in;
}

TEST(StringRecords, RoundTripAndShortRecords)
{
    // A record is a four-byte length, high byte first, followed by the characters without a
    // terminator. A null pointer is written as an empty string, so it comes back as "" and not as
    // null.
    ByteWriter w;
    writeString(w, "hello");
    writeString(w, nullptr);
    writeString(w, "");
    ByteReader r(w.data());
    char* a = readString(r);
    char* b = readString(r);
    char* c = readString(r);
    EXPECT_STREQ(a, "hello");
    EXPECT_STREQ(b, "");
    EXPECT_STREQ(c, "");
    EXPECT_NE(b, c) << "each empty string is its own allocation";
    // Reading past the last record still returns an allocated empty string, so callers can free
    // every result without a check.
    char* d = readString(r);  // nothing left
    EXPECT_STREQ(d, "");
    for (char* p : {a, b, c, d}) std::free(p);

    // A record that claims more bytes than are there gives what is there.
    const uint8_t shortRec[] = {0, 0, 0, 10, 'a', 'b', 'c'};
    ByteReader s(shortRec, sizeof shortRec);
    char* e = readString(s);
    EXPECT_STREQ(e, "abc");
    std::free(e);
    // The length is read as signed: four 0xff bytes mean -1, which gives an empty string and not
    // the "x" that follows.
    const uint8_t negative[] = {0xff, 0xff, 0xff, 0xff, 'x'};
    ByteReader n(negative, sizeof negative);
    char* f = readString(n);
    EXPECT_STREQ(f, "");
    std::free(f);

    // The FILE* forms write and read the same bytes.
    FILE* tmp = std::tmpfile();
    writeString(tmp, "hello");
    writeString(tmp, nullptr);
    // C requires a repositioning call between writing to a stream and reading from it, and the
    // reads have to start at the first record anyway.
    std::rewind(tmp);
    uint8_t bytes[13] = {};
    // 13 bytes are 4 + 5 for "hello" and 4 for the null string.
    ASSERT_EQ(std::fread(bytes, 1, sizeof bytes, tmp), 13u);
    // The writer also holds a third record, for "", which was not written to the file, so only its
    // first 13 bytes are compared.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 13), std::vector<uint8_t>(w.data().begin(), w.data().begin() + 13));
    std::rewind(tmp);
    char* g = readString(tmp);
    char* h = readString(tmp);
    // The file holds two records, so this third read meets the end of the file and behaves like
    // the exhausted ByteReader.
    char* i = readString(tmp);
    EXPECT_STREQ(g, "hello");
    EXPECT_STREQ(h, "");
    EXPECT_STREQ(i, "");
    for (char* p : {g, h, i}) std::free(p);
    std::fclose(tmp);
}

TEST(Formatting, FormatNewShrinksAndFormatAppendNeverOverruns)
{
    char* s = formatNew(256, "%d.%s", 100001, "mp3");
    EXPECT_STREQ(s, "100001.mp3");
    std::free(s);
    // The size counts the terminator, so 4 leaves room for three characters. A size of 0 has no
    // room even for that and gives null.
    char* cut = formatNew(4, "%s", "abcdef");
    EXPECT_STREQ(cut, "abc");
    std::free(cut);
    EXPECT_EQ(formatNew(0, "x"), nullptr);

    char buf[12] = "abc";
    formatAppend(buf, sizeof buf, "-%d", 42);
    EXPECT_STREQ(buf, "abc-42");
    // Six of the twelve bytes are taken by "abc-42" and one is kept for the terminator, so only
    // "01234" of the ten digits fits. The size passed is that of the whole buffer, not of the
    // space left.
    formatAppend(buf, sizeof buf, "%s", "0123456789");
    EXPECT_STREQ(buf, "abc-4201234");
    EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
}

TEST(PascalStrings, ConvertAndCopy)
{
    uint8_t p[256], q[256];
    char c[256];
    cToPString("track", p);
    EXPECT_EQ(p[0], 5);
    copyPString(q, p);
    pToCString(q, c);
    EXPECT_STREQ(c, "track");
    std::string longText(300, 'x');
    // Byte 0 holds the length, so a Pascal string ends at 255 characters and the other 45 are cut.
    // This is also why the buffers have 256 bytes.
    cToPString(longText.c_str(), p);
    EXPECT_EQ(p[0], 255);
}

TEST(Throttle, PassesOncePerIntervalAndAlwaysFromZero)
{
    double stamp = 0;
    // The return value is 0 when the call may go ahead and 1 when it is to be skipped. Only a call
    // that passes stores the current time in the stamp.
    EXPECT_EQ(throttle(&stamp, 200), 0) << "a zero timestamp always passes";
    EXPECT_NE(stamp, 0);
    double stored = stamp;
    EXPECT_EQ(throttle(&stamp, 200), 1);
    EXPECT_EQ(stamp, stored) << "a skipped call leaves the time alone";
    // The stamp is in nanoseconds while the interval is in milliseconds. Setting the stamp back
    // imitates elapsed time without sleeping: 150 ms is under the limit of 200, 250 ms is over it.
    stamp = nowNanoseconds() - 150e6;  // 150 ms ago
    EXPECT_EQ(throttle(&stamp, 200), 1);
    stamp = nowNanoseconds() - 250e6;  // 250 ms ago
    EXPECT_EQ(throttle(&stamp, 200), 0);
    // The passing call replaced the old stamp with the present time, so the next interval counts
    // from here.
    EXPECT_GT(stamp, nowNanoseconds() - 50e6);
}

TEST(YieldThrottle, YieldsWhenEnoughTicksPassed)
{
    // Static, so that the lambda can reach it without a capture. It is set to 0 separately because
    // a static keeps its value if the test is repeated in one process.
    static int runs;
    runs = 0;
    // The fiber adds one each time it gets control and then hands control back, so runs counts the
    // yields that really happened. Without its own fiberYield the loop would never return to the
    // test.
    FiberID f = fiberCreate([] {
        for (;;) {
            ++runs;
            fiberYield();
        }
    });
    uint32_t last = 0;
    yieldThrottle(&last, 6);  // zero: always yields
    EXPECT_EQ(runs, 1);
    EXPECT_NE(last, 0u);
    yieldThrottle(&last, 6);  // just yielded: no
    EXPECT_EQ(runs, 1);
    // Seven ticks ago is more than the six asked for, so this call yields and the fiber runs a
    // second time.
    last = tickCount() - 7;
    yieldThrottle(&last, 6);
    EXPECT_EQ(runs, 2);
    // The fiber never ends by itself and would otherwise go on running in later tests that yield.
    fiberStop(f);
}

// The working directory belongs to the whole process, so the fixture notes it and returns to it
// after each test. The temporary home is a member and therefore exists before SetUp reloads the
// location tables.
class Dirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        reloadLocationTables();
        char buf[4096];
        ASSERT_TRUE(getcwd(buf, sizeof buf));
        oldCwd = buf;
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(oldCwd.c_str()), 0);
        reloadLocationTables();
    }
    static std::string cwd()
    {
        char buf[4096];
        return getcwd(buf, sizeof buf) ? buf : "";
    }
    bvtest::TempHome home;
    std::string oldCwd;
};

TEST_F(Dirs, ChangeDirCreatingMakesWhatIsMissing)
{
    fs::create_directories(home.path() / "Library");
    ASSERT_EQ(changeDirCreating("~/Library/Audio/Brevolta"), 0);
    // getcwd reports a path without symbolic links, so the expected path has to be made canonical
    // before the two can be compared.
    EXPECT_EQ(cwd(), fs::canonical(home.path() / "Library/Audio/Brevolta").string());
    // Relative to the working directory, with escapes: "\~" is a folder named "~".
    ASSERT_EQ(changeDirCreating("Crates/\\~/a\\\\b"), 0);
    // Without the C++ escaping the argument is Crates/\~/a\\b. A backslash makes the next
    // character literal, which gives the folders "~" and "a\b".
    EXPECT_TRUE(fs::is_directory(home.path() / "Library/Audio/Brevolta/Crates/~/a\\b"));
    // Entering an existing path creates nothing.
    ASSERT_EQ(changeDirCreating("~/Library"), 0);
    EXPECT_EQ(cwd(), fs::canonical(home.path() / "Library").string());
}

TEST_F(Dirs, ChangeDirCreatingFailsBackToWhereItWas)
{
    std::ofstream(home.path() / "plainfile") << "x";
    ASSERT_EQ(chdir(home.path().c_str()), 0);
    std::string before = cwd();
    // A plain file cannot hold a folder, so the path fails partway. The process must then be back
    // where it started, not in the last folder that could be entered.
    EXPECT_EQ(changeDirCreating("~/plainfile/sub"), -3);
    EXPECT_EQ(cwd(), before);
    EXPECT_EQ(changeDirCreating(nullptr), -3);
}

TEST_F(Dirs, LocationHelpers)
{
    fs::create_directories(home.path() / "a");
    fs::create_directories(home.path() / "b");
    std::ofstream(home.path() / "a" / "1.mp3") << "12345";
    ASSERT_EQ(chdir((home.path() / "a").c_str()), 0);
    FileSpec a, b, file;
    ASSERT_EQ(recordCurrentDir(&a), 0);
    ASSERT_EQ(pathLocation((home.path() / "b").string(), &b), 0);
    EXPECT_FALSE(b.hasName()) << "a folder path gives a folder location";
    ASSERT_EQ(pathLocation((home.path() / "a" / "1.mp3").string(), &file), 0);
    EXPECT_EQ(locationPath(file), (fs::canonical(home.path() / "a") / "1.mp3").string());
    // This helper answers 1 for present and 0 for absent, unlike its neighbours, where 0 means
    // success.
    EXPECT_EQ(locationExists(file), 1);
    FileInfo info;
    ASSERT_EQ(fileInfo(file, &info), 0);
    EXPECT_FALSE(info.isFolder);
    EXPECT_EQ(info.dataSize, 5);

    ASSERT_EQ(enterLocation(b), 0);
    EXPECT_EQ(cwd(), fs::canonical(home.path() / "b").string());
    ASSERT_EQ(enterLocation(file), 0) << "a file location enters its folder";
    EXPECT_EQ(cwd(), fs::canonical(home.path() / "a").string());

    // The move also renames, and the old location stays a usable value that now names nothing.
    ASSERT_EQ(moveItem(file, b, "2.mp3"), 0);
    EXPECT_TRUE(fs::exists(home.path() / "b" / "2.mp3"));
    EXPECT_EQ(locationExists(file), 0);
    // A new source file is needed here: without one the second move would fail for lack of a
    // source and prove nothing about the occupied target name.
    std::ofstream(home.path() / "a" / "1.mp3") << "new";
    FileSpec moved;
    ASSERT_EQ(specInFolder(b, "2.mp3", moved), 0);
    EXPECT_EQ(moveItem(file, b, "2.mp3"), -1) << "never replaces";
    EXPECT_EQ(locationExists(file), 1);

    // Locations outlive what they name. After the removal, entering the folder fails, and the file
    // inside it counts as absent rather than as an error.
    fs::remove_all(home.path() / "b");
    EXPECT_EQ(enterLocation(b), -1);
    EXPECT_EQ(locationExists(moved), 0);
}

TEST(ColorText, ParsesThreeHexComponents)
{
    UiColor c;
    // Each component is a 16-bit hexadecimal number, in the order red, green, blue.
    ASSERT_EQ(parseColorText("0000,0000,ffff", &c), 0);
    EXPECT_EQ(c.red, 0);
    EXPECT_EQ(c.blue, 0xffff);
    strToRGBColor("7777,8888,9999", &c);
    EXPECT_EQ(c.green, 0x8888);
    EXPECT_EQ(parseColorText("ffff,ffff", &c), -1);
    EXPECT_EQ(parseColorText(nullptr, &c), -1);
}

TEST(ColorTextDeathTest, FewerThanThreeComponentsIsFatal)
{
    UiColor c;
    // The statement runs in a child process, since strToRGBColor ends the program where
    // parseColorText returns -1. The exit code and the text on standard error must both match.
    EXPECT_EXIT(strToRGBColor("ffff,ffff", &c), ::testing::ExitedWithCode(1), "zor: -1 util 1514");
}

class OpenURL : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::path bin = dir.path() / "bin";
        fs::create_directories(bin);
        log = dir.path() / "args";
        // A stand-in for the desktop's handler that records its arguments, one per line.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                                        << log.string() << "'\n";
        // The PATH search accepts only executable files, so the script needs this permission
        // before it can be found.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The script's folder goes in front of the old PATH, so it hides a real xdg-open while the
        // script can still find sh and other tools.
        setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }
    // The handler may still be running when openURL returns, so the log is polled for up to 200 ×
    // 20 ms, about 4 seconds. Counting line ends avoids returning a half-written line. On a
    // timeout the result is empty, which fails the caller's comparison.
    std::string waitForLog(size_t lines)
    {
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(log);
            std::string text(std::istreambuf_iterator<char>(in), {});
            if (size_t(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    bvtest::TempDir dir;
    fs::path log;
    std::string oldPath;
};

TEST_F(OpenURL, PassesTheAddressAsOneArgumentAndMailAddressesAsMailto)
{
    ASSERT_EQ(openURL("http://example.com/a b;$(touch pwned)"), 0);
    // One argument makes one line, so an address split at its space would show up as two. The
    // script appends, which is why the second call waits for two lines and sees both addresses.
    EXPECT_EQ(waitForLog(1), "http://example.com/a b;$(touch pwned)\n");
    ASSERT_EQ(openURL("dj@example.com"), 0);
    EXPECT_EQ(waitForLog(2), "http://example.com/a b;$(touch pwned)\nmailto:dj@example.com\n");
    // This file would appear in the working directory if a shell had evaluated the text of the
    // address.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_EQ(openURL(""), -1);
}

TEST_F(OpenURL, NoHandlerIsAFailure)
{
    // With this PATH neither the script nor an installed handler can be found. TearDown puts the
    // old value back.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(openURL("http://example.com"), -1);
}

}  // namespace
