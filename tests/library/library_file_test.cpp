// The library file "brevolta.songs": every field round-trips, a file crafted byte by byte from
// the layout loads, damaged files keep their whole records, saving survives being killed, and
// brevolta-tool prints what the program wrote.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/folders.h"
#include "app/utils.h"
#include "library/songs.h"
#include "platform/files.h"
#include "tests/support/library_fixture.h"

namespace fs = std::filesystem;

namespace {

// Builds songs in the global songList, turns them into bytes with saveLibrary or encodeLibrary,
// and checks both the bytes and the songs that come back from them. Tests that reload call
// clearLibrary first, so whatever the list holds afterwards can only have come from the file. The
// fixture gives raw access to that file, which lets a test craft or cut it by hand, and counts the
// list. parseLibrary serves where bytes must be decoded without touching songList. The last two
// tests run the separate tool through the shell and judge its output and exit code.
class LibraryFile : public bvtest::LibraryHome {
protected:
    fs::path libPath() const { return user / "brevolta.songs"; }
    std::vector<uint8_t> libBytes() const
    {
        std::vector<uint8_t> b;
        readWholeFile(libPath().string(), b);
        return b;
    }
    void writeLib(const std::vector<uint8_t>& b) const
    {
        // Opening for output truncates an earlier file, and the unnamed stream closes at the end
        // of the statement, so the bytes are written out before a following loadLibrary or tool
        // run reads them.
        std::ofstream(libPath(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    static int listLength()
    {
        int n = 0;
        for (Song* s = songList; s; s = s->next) ++n;
        return n;
    }
};

// Prints nine significant digits, which is enough to tell any two floats apart. Values such as
// 0.00123f need this because binary cannot hold them exactly; 128.125 is exact, so its expected
// text can be written by hand.
std::string jsonNumber(const char* key, float v)
{
    char b[64];
    std::snprintf(b, sizeof b, "\"%s\": %.9g", key, double(v));
    return b;
}

// A track with every stored field set to a distinct value, and the fields that are not stored.
Song* fullSong(int32_t id, const char* title)
{
    // newSong also links the record at the end of songList, so callers may drop the returned
    // pointer and still find the song when they encode or save the list.
    Song* s = newSong();
    s->trackID = id;
    s->title = copyString(title);
    s->artist = copyString("Ärtist «naïve»");
    s->album = copyString("");
    // Above 127 on purpose: the field is one byte in the file, and a reader that took it as signed
    // would return -6.
    s->trackNum = 250;
    // The top bit is set, so a signed reading would turn negative. The tool test expects the
    // unsigned decimal form, 4275878552.
    s->discID = 0xfedcba98u;
    s->format = kFormatMP3;
    s->fileSpec.vRefNum = -100;
    s->fileSpec.parID = 123456;
    s->fileSpec.setNameField("elsewhere.mp3");
    s->bpm = 128.125f;
    s->bpmError = 0.00123f;
    s->bpmCoverage = -3.5f;
    s->durationSecs = 361;
    s->fileSize = 0x7fffff00;
    s->audioStart = 417;
    s->delStartBytes = 4096;
    s->delStartFrame = 99;  // not stored
    s->totalSamples = 15920100;
    s->delEndSamples = -7;
    s->bitrateKbps = 320;
    s->state = kSongPlayed;  // not stored
    s->firstBeatSamp = -1234;
    s->ovwBPM = 127.75f;
    s->noBPM = 1;
    s->picked = 1;  // not stored
    return s;
}

// Floats are compared exactly because the file holds their bit patterns, and texts by content
// because a loaded song has its own copies. EXPECT rather than ASSERT lets one run report each
// field that differs. Fields the file does not hold are left out and have to be checked by the
// caller.
void expectStoredFieldsEqual(const Song* a, const Song* b)
{
    EXPECT_EQ(a->trackID, b->trackID);
    EXPECT_STREQ(a->title, b->title);
    EXPECT_STREQ(a->artist, b->artist);
    EXPECT_STREQ(a->album, b->album);
    EXPECT_EQ(a->trackNum, b->trackNum);
    EXPECT_EQ(a->discID, b->discID);
    EXPECT_EQ(a->format, b->format);
    EXPECT_TRUE(a->fileSpec == b->fileSpec);
    EXPECT_EQ(a->bpm, b->bpm);
    EXPECT_EQ(a->bpmError, b->bpmError);
    EXPECT_EQ(a->bpmCoverage, b->bpmCoverage);
    EXPECT_EQ(a->durationSecs, b->durationSecs);
    EXPECT_EQ(a->fileSize, b->fileSize);
    EXPECT_EQ(a->audioStart, b->audioStart);
    EXPECT_EQ(a->delStartBytes, b->delStartBytes);
    EXPECT_EQ(a->totalSamples, b->totalSamples);
    EXPECT_EQ(a->delEndSamples, b->delEndSamples);
    EXPECT_EQ(a->bitrateKbps, b->bitrateKbps);
    EXPECT_EQ(a->firstBeatSamp, b->firstBeatSamp);
    EXPECT_EQ(a->ovwBPM, b->ovwBPM);
    EXPECT_EQ(a->noBPM, b->noBPM);
}

TEST_F(LibraryFile, EveryStoredFieldSurvivesSaveAndLoad)
{
    Song* a = fullSong(123456, "Thé Track \"quoted\"\n");
    Song* b = fullSong(100001, "second");
    b->title[0] = 's';
    free(b->album);
    b->album = nullptr;  // a null text is saved as empty
    b->fileSpec = FileSpec{};
    b->noBPM = 0;
    // clearLibrary will free both songs, so the expected values are copied out first. A struct
    // copy still shares the text pointers, which is why they are redirected below to strings this
    // test owns or to literals. Both songs have the same artist, so artistA serves twice.
    Song copyA = *a, copyB = *b;
    std::string titleA = a->title, artistA = a->artist;
    copyA.title = titleA.data();
    copyA.artist = artistA.data();
    copyA.album = const_cast<char*>("");
    copyB.title = const_cast<char*>("second");
    copyB.artist = artistA.data();
    copyB.album = const_cast<char*>("");
    libraryChanged = 1;
    saveLibrary();
    EXPECT_EQ(libraryChanged, 0);
    std::vector<uint8_t> saved = libBytes();
    // The header takes 8 bytes, and each record is its fixed part plus three texts, each with a
    // 4-byte length and no terminator. The 6 is the length of "second"; an empty or null album
    // costs only its length field. Sizes count UTF-8 bytes, not characters.
    EXPECT_EQ(saved.size(), 8 + 2 * kSongRecordFixedSize + (4 + titleA.size() + 4 + artistA.size() + 4) +
                                (4 + 6 + 4 + artistA.size() + 4));

    clearLibrary();
    ASSERT_EQ(loadLibrary(0), 0);
    ASSERT_EQ(listLength(), 2);
    expectStoredFieldsEqual(songList, &copyA);
    expectStoredFieldsEqual(songList->next, &copyB);
    EXPECT_EQ(songList->state, kSongMissing) << "state is not stored";
    EXPECT_EQ(songList->delStartFrame, 0);
    EXPECT_EQ(songList->picked, 0);
    // Loading does not look for the audio files: both songs start as missing and are counted so
    // until a file check finds them.
    EXPECT_EQ(missingSongCount, 2);

    // Saving what was loaded gives the same bytes.
    saveLibrary();
    EXPECT_EQ(libBytes(), saved);
}

TEST_F(LibraryFile, AFileCraftedFromTheLayoutLoads)
{
    std::vector<uint8_t> b = {0, 0, 0, 5, 0, 0, 0, 1};  // version 5, one record
    auto be16 = [&](int v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); };
    auto be32 = [&](uint32_t v) {
        // Shifts of 24, 16, 8 and 0 put the most significant byte first, so 17 becomes 00 00 00 11
        // in hex.
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    };
    // Marks where the record begins, so that its fixed part can be measured without the 8 header
    // bytes.
    size_t start = b.size();
    be16(1);                // record version
    be32(100042);           // trackID
    b.push_back(7);         // trackNum
    b.push_back(0);         // format WAVE
    // Two's complement in 16 bits: 0xff9c is 65436, and 65436 - 65536 = -100.
    be16(0xff9c);           // fileSpec: vRefNum -100
    be32(17);               // parID
    b.push_back(5);         // name length
    for (char c : std::string("x.wav")) b.push_back(uint8_t(c));
    // The field keeps its full width whatever the name: 1 length byte + 5 characters + 58 zeros =
    // 64.
    b.resize(b.size() + 58, 0);  // rest of the 64-byte name field
    be32(44);               // audioStart
    // Floats are stored as their IEEE 754 bits, big-endian. Here the exponent bits hold 134, and 2
    // to the power 134 - 127 is 128.
    be32(0x43000000);       // bpm 128.0
    be32(0x3f000000);       // bpmError 0.5
    be32(0x40400000);       // bpmCoverage 3.0
    be32(300);              // durationSecs
    be32(52920044);         // fileSize
    // Agrees with the fields above: 300 s at 44100 samples per second is 13230000, and at 4 bytes
    // each plus the 44 bytes before the audio that gives the file size 52920044.
    be32(13230000);         // totalSamples
    be16(0);                // bitrateKbps
    be32(0xfffffff6);       // firstBeatSamp -10
    be32(0x42fe0000);       // ovwBPM 127.0
    b.push_back(1);         // noBPM
    be32(8);                // delStartBytes
    be32(16);               // delEndSamples
    be32(0x80000001);       // discID
    // The fields pushed above add up to 129 bytes. A field added, dropped or resized in the layout
    // fails here, before the load can misread everything after it.
    ASSERT_EQ(b.size() - start, kSongRecordFixedSize);
    be32(3), b.insert(b.end(), {'T', 'i', 't'});
    be32(0);                                   // empty artist
    // The length counts bytes: this one character takes two in UTF-8.
    be32(2), b.insert(b.end(), {0xc3, 0xa9});  // album "é"
    b.insert(b.end(), {0xde, 0xad});           // bytes after the last record are ignored
    writeLib(b);

    ASSERT_EQ(loadLibrary(0), 0);
    ASSERT_EQ(listLength(), 1);
    const Song* s = songList;
    EXPECT_EQ(s->trackID, 100042);
    EXPECT_EQ(s->trackNum, 7);
    EXPECT_EQ(s->format, kFormatWAVE);
    EXPECT_EQ(s->fileSpec.vRefNum, -100);
    EXPECT_EQ(s->fileSpec.parID, 17);
    EXPECT_EQ(s->fileSpec.nameField(), "x.wav");
    EXPECT_EQ(s->audioStart, 44);
    EXPECT_EQ(s->bpm, 128.0f);
    EXPECT_EQ(s->bpmError, 0.5f);
    EXPECT_EQ(s->bpmCoverage, 3.0f);
    EXPECT_EQ(s->durationSecs, 300);
    EXPECT_EQ(s->fileSize, 52920044);
    EXPECT_EQ(s->totalSamples, 13230000);
    EXPECT_EQ(s->bitrateKbps, 0);
    EXPECT_EQ(s->firstBeatSamp, -10);
    EXPECT_EQ(s->ovwBPM, 127.0f);
    EXPECT_EQ(s->noBPM, 1);
    EXPECT_EQ(s->delStartBytes, 8);
    EXPECT_EQ(s->delEndSamples, 16);
    EXPECT_EQ(s->discID, 0x80000001u);
    EXPECT_STREQ(s->title, "Tit");
    EXPECT_STREQ(s->artist, "");
    EXPECT_STREQ(s->album, "é");

    // The writer produces the same bytes (without the trailing junk).
    std::vector<uint8_t> again = encodeLibrary(songList);
    EXPECT_EQ(again, std::vector<uint8_t>(b.begin(), b.end() - 2));
}

TEST_F(LibraryFile, AMissingFileBecomesAnEmptyLibrary)
{
    // The return value reports that no songs were loaded, yet the call also writes a fresh file:
    // the next check finds a header with version 5 and count 0.
    EXPECT_EQ(loadLibrary(0), -1);
    EXPECT_EQ(songList, nullptr);
    EXPECT_EQ(libBytes(), (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 0}));
}

TEST_F(LibraryFile, ACountLargerThanTheRecordsLoadsWhatIsThere)
{
    fullSong(1, "one");
    fullSong(2, "two");
    std::vector<uint8_t> b = encodeLibrary(songList);
    clearLibrary();
    // Byte 7 is the lowest byte of the big-endian count in bytes 4 to 7. The data still ends
    // exactly on a record boundary, which is what separates this case from a cut file.
    b[7] = 5;  // count 5, two records
    writeLib(b);
    ASSERT_EQ(loadLibrary(0), 0);
    EXPECT_EQ(listLength(), 2);
    EXPECT_EQ(missingSongCount, 2);
    EXPECT_EQ(libBytes(), b) << "not damaged: left alone";
}

TEST_F(LibraryFile, AFileEndingInsideARecordKeepsTheWholeRecordsAndIsSetAside)
{
    for (int i = 1; i <= 3; ++i) fullSong(i, "track");
    std::vector<uint8_t> whole = encodeLibrary(songList);
    clearLibrary();
    // The three songs differ only in trackID, so their records are equally long and the division
    // is exact. The 8 is the header.
    size_t recordSize = (whole.size() - 8) / 3;
    struct Case {
        size_t cut;
        int expectRecords;
        const char* what;
    } cases[] = {
        {8 + 2 * recordSize + 40, 2, "inside the numbers of the third record"},
        // A record whose numbers are whole is kept, with the text that is there.
        {8 + 2 * recordSize + kSongRecordFixedSize + 2, 3, "inside the title length of the third record"},
        {8 + 3 * recordSize - 3, 3, "inside the artist text of the third record"},
        {5, 0, "inside the header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies set aside by earlier cases would otherwise be counted below, where exactly one is
        // expected.
        for (auto& e : fs::directory_iterator(user))
            if (e.path().filename().string().find(".damaged-") != std::string::npos) fs::remove(e.path());
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(c.cut));
        writeLib(cut);
        int rc = loadLibrary(0);
        // The result follows the number of songs kept, not the damage: a cut file that still
        // yields songs loads with 0.
        EXPECT_EQ(rc, c.expectRecords ? 0 : -1);
        EXPECT_EQ(listLength(), c.expectRecords);
        int kept = 0;
        for (auto& e : fs::directory_iterator(user)) {
            // rfind with position 0 can only match at the start, so this is a prefix test.
            if (e.path().filename().string().rfind("brevolta.songs.damaged-", 0) == 0) {
                ++kept;
                std::vector<uint8_t> k;
                readWholeFile(e.path().string(), k);
                EXPECT_EQ(k, cut) << "the damaged file is kept as it was";
            }
        }
        EXPECT_EQ(kept, 1);
        // What was read is written back whole, so the next start is clean.
        std::vector<Song*> reread;
        std::vector<uint8_t> now = libBytes();
        EXPECT_EQ(parseLibrary(now.data(), now.size(), reread), 0);
        EXPECT_EQ(int(reread.size()), c.expectRecords);
        // parseLibrary hands its songs over in the vector, outside songList, so clearLibrary would
        // not reach them. The texts and buffers go first, then the record itself.
        for (Song* s : reread) freeSongData(s), free(s);
        clearLibrary();
        // The header case leaves an intact file with no records, and loading that also returns -1.
        EXPECT_EQ(loadLibrary(0), c.expectRecords ? 0 : -1);
        clearLibrary();
    }
}

TEST_F(LibraryFile, KillingTheProgramWhileItSavesNeverDamagesTheFile)
{
    for (int i = 0; i < 3000; ++i) fullSong(100001 + i, "a title long enough to make each save take a while");
    saveLibrary();
    const size_t before = libBytes().size();
    std::mt19937 rng(42);
    for (int round = 0; round < 15; ++round) {
        // The child works on its own copy of the song list and shares only the files with the
        // parent. Each round therefore starts again from 3000 songs in memory, whatever the last
        // child had added.
        pid_t pid = fork();
        if (pid == 0) {
            // Alternate between two libraries so that every save changes the file.
            Song* extra = nullptr;
            // The loop has no exit, so the child never returns into the test framework; only the
            // signal ends it.
            for (;;) {
                if (extra) {
                    deleteSong(extra);
                    extra = nullptr;
                } else {
                    extra = fullSong(999999, "extra");
                }
                saveLibrary();
            }
        }
        // Waits between 5 and just under 45 ms, so the kills land at different points of a save.
        // The fixed seed repeats the same delays on each run.
        usleep(useconds_t(5000 + rng() % 40000));
        kill(pid, SIGKILL);
        // Reaps the child and makes sure it is gone, so nothing can still be writing when the file
        // is read.
        waitpid(pid, nullptr, 0);
        std::vector<uint8_t> b = libBytes();
        std::vector<Song*> songs;
        ASSERT_EQ(parseLibrary(b.data(), b.size(), songs), 0) << "round " << round;
        // Either library may be the last one saved completely, with or without the extra song; any
        // other count would mean a mixture of the two.
        EXPECT_TRUE(songs.size() == 3000 || songs.size() == 3001) << songs.size();
        EXPECT_GE(b.size(), before);
        for (Song* s : songs) freeSongData(s), free(s);
    }
    // Temporary files of killed saves are removed at the next load.
    clearLibrary();
    ASSERT_EQ(loadLibrary(0), 0);
    for (auto& e : fs::directory_iterator(user)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(LibraryFile, BrevoltaToolPrintsEveryFieldTheProgramWrote)
{
    std::string tool = std::string(BV_BUILD_DIR) + "/Brevolta/Contents/bin/brevolta-tool";
    ASSERT_TRUE(fs::exists(tool)) << "build brevolta-tool first";
    Song* s = fullSong(123456, "Thé \"Track\"");
    fs::create_directories(home.path() / "elsewhere");
    std::ofstream(home.path() / "elsewhere" / "file.mp3") << "x";
    // Replaces the invented location numbers from fullSong with those of a real folder, which the
    // tool needs to print a path. They differ between machines, so the expected parID and vRefNum
    // are read back from the song.
    ASSERT_EQ(specFromPath((home.path() / "elsewhere" / "file.mp3").string(), s->fileSpec), 0);
    saveLibrary();
    std::string out = (home.path() / "out.json").string();
    std::string cmd = "'" + tool + "' library '" + user.string() + "' > '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    // The braces as second argument keep this from being parsed as a function declaration; they
    // also stand for the end-of-stream iterator.
    std::string json(std::istreambuf_iterator<char>(in), {});
    for (const std::string& want : {
             std::string("\"version\": 5"), std::string("\"count\": 1"), std::string("\"trackID\": 123456"),
             std::string("\"trackNum\": 250"), std::string("\"format\": 2"), std::string("\"audioStart\": 417"),
             std::string("\"bpm\": 128.125"), jsonNumber("bpmError", 0.00123f),
             std::string("\"bpmCoverage\": -3.5"), std::string("\"durationSecs\": 361"),
             std::string("\"fileSize\": 2147483392"), std::string("\"totalSamples\": 15920100"),
             std::string("\"bitrateKbps\": 320"), std::string("\"firstBeatSamp\": -1234"),
             std::string("\"ovwBPM\": 127.75"), std::string("\"noBPM\": 1"), std::string("\"delStartBytes\": 4096"),
             std::string("\"delEndSamples\": -7"), std::string("\"discID\": 4275878552"),
             std::string("\"title\": \"Thé \\\"Track\\\"\""), std::string("\"artist\": \"Ärtist «naïve»\""),
             std::string("\"album\": \"\""), std::string("\"name\": \"file.mp3\""),
             std::string("\"path\": \"" + fs::canonical(home.path() / "elsewhere").string() + "/file.mp3\""),
             std::string("\"parID\": " + std::to_string(s->fileSpec.parID)),
             std::string("\"vRefNum\": " + std::to_string(s->fileSpec.vRefNum))}) {
        EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
    }
}

TEST_F(LibraryFile, BrevoltaToolRefusesMissingAndDamagedFilesClearly)
{
    std::string tool = std::string(BV_BUILD_DIR) + "/Brevolta/Contents/bin/brevolta-tool";
    ASSERT_TRUE(fs::exists(tool)) << "build brevolta-tool first";
    std::string err = (home.path() / "err.txt").string();
    // Drops the normal output, captures the error text and returns it with the exit code. The
    // shell truncates the error file on each run, so messages from an earlier call cannot match.
    auto run = [&](const std::string& folder) {
        std::string cmd = "'" + tool + "' library '" + folder + "' >/dev/null 2>'" + err + "'";
        int status = std::system(cmd.c_str());
        std::ifstream in(err);
        // 99 stands for a process that did not exit normally, so it cannot pass for the expected
        // code 1.
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : 99,
                              std::string(std::istreambuf_iterator<char>(in), {}));
    };
    auto [code, text] = run((home.path() / "nowhere").string());
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("cannot read the library"), std::string::npos) << text;

    fullSong(1, "x");
    std::vector<uint8_t> b = encodeLibrary(songList);
    // One record needs 8 + 129 bytes before its texts, so 60 bytes end inside its numbers.
    b.resize(60);
    writeLib(b);
    std::tie(code, text) = run(user.string());
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("is damaged"), std::string::npos) << text;

    // Three bytes cannot even hold the 8-byte header, and the tool reports that differently from a
    // file cut inside a record.
    writeLib({0, 0, 0});
    std::tie(code, text) = run(user.string());
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("not a library file"), std::string::npos) << text;
}

}  // namespace
