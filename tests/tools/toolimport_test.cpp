// brevolta-tool import as a DJ runs it on a collection: files of every kind, a folder, a
// damaged file and a CUE/BIN image named through a local CDDB server, into a private home;
// the records, the library the tool wrote, the stored handling, the tracks playing on a deck
// (render), and the same library from --jobs 3.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/state.h"
#include "import/audioformats.h"
#include "import/importqueue.h"
#include "library/songs.h"
#include "support/audio_fixtures.h"
#include "support/cd_disc_id.h"
#include "support/cd_image.h"
#include "support/cddb_server.h"
#include "support/temp_home.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

// One finished run of the tool. `lines` is `out` split at newlines, and import prints one record
// per line in argument order, so the tests address a record by its position.
struct ToolRun {
    int code = -1;
    std::string out, err;
    std::vector<std::string> lines;
};

// gtest builds a new fixture for each test, so every test has its own directory and CDDB server,
// while the homes made within one test share a single collection. makeHome() and collection() must
// both have run before an import, since the first writes the server's address and the second
// registers the disc's answer.
class ToolImport : public ::testing::Test {
protected:
    TempDir dir;
    CddbTestServer server;
    std::string tool = std::string(BV_BUILD_DIR) + "/Brevolta/Contents/bin/brevolta-tool";

    void SetUp() override { ASSERT_TRUE(fs::exists(tool)) << "build brevolta-tool first"; }

    // Blocks until the tool exits. Each run overwrites the same two output files, which is
    // harmless because they are read back before returning. The arguments pass through a shell, so
    // callers put paths in single quotes.
    ToolRun run(const std::string& args)
    {
        std::string out = (dir.path() / "stdout").string(), err = (dir.path() / "stderr").string();
        std::string cmd = "'" + tool + "' " + args + " >'" + out + "' 2>'" + err + "'";
        int status = std::system(cmd.c_str());
        ToolRun r;
        // system() returns a wait status, not an exit code. A run ended by a signal becomes 99,
        // which differs from the 0, 1 and 2 the tests expect.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        auto slurp = [](const std::string& p) {
            std::ifstream in(p, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        r.out = slurp(out);
        r.err = slurp(err);
        std::istringstream lines(r.out);
        for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
        return r;
    }
    // A home with the lookup server's setting.
    fs::path makeHome(const std::string& name)
    {
        fs::path home = dir.path() / name;
        fs::create_directories(home / "Library/Preferences/Brevolta");
        // The temporary stream is closed at the end of this statement, so the setting is on disk
        // before the tool starts.
        std::ofstream(home / "Library/Preferences/Brevolta/brevolta.settings") << "ServerHost = " << server.hostPort() << "\n";
        return home;
    }
    // The collection: one of each kind, a folder, a damaged file, a CD image.
    std::vector<fs::path> collection()
    {
        fs::path c = dir.path() / "Collection";
        // A second call within a test returns the paths the first one stored, instead of writing
        // the files again.
        if (fs::exists(c)) return paths;
        fs::create_directories(c / "Set");
        Mp3Options cbr128, vbr;
        vbr.cbrKbps = 0;
        // A click every 22050 frames at 44100 Hz is one each half second, or 120 BPM, the tempo
        // the import test expects back.
        writeFile(c / "wave.wav", wavBytes(clickFrames(10.0, 22050)));
        writeFile(c / "low.mp3", encodeMp3(clickFrames(10.0, 22050), cbr128));
        writeFile(c / "vbr.mp3", encodeMp3(musicFrames(10.0, 120.0), vbr));
        writeFile(c / "Set/a.aiff", aiffBytes(clickFrames(8.0, 22050)));
        writeFile(c / "Set/b.wav", wavBytes(clickFrames(8.0, 22050)));
        WavOptions cut;
        // A RIFF header of 12 bytes and a 24-byte "fmt " chunk leave only 4 bytes here, so the
        // 8-byte header of a following chunk is cut in half.
        cut.truncateTo = 40;
        writeFile(c / "broken.wav", wavBytes(sineFrames(1.0), cut));
        CDImage image = writeCDImage(c, "disc", {clickFrames(6.0, 22050), clickFrames(7.0, 22050)});
        // The ID is computed from the image just written, so the server's entry matches what a
        // lookup of this disc asks for.
        std::string id = hexDiscID(cdImageDiscID(image));
        server.answer(id, CddbTestServer::entry(id, "Disc Artist / Disc Album", {"First", "Second"}));
        // This order fixes the order of the records: the folder yields two files and the CUE sheet
        // two tracks, so six arguments give eight records.
        paths = {c / "wave.wav", c / "low.mp3", c / "vbr.mp3", c / "Set", c / "broken.wav", image.cue};
        return paths;
    }
    // Takes a value out of a record by pattern, without a JSON parser. Group 2 matches only for a
    // quoted value, so `"title": "First"` gives First and `"bpm": 120.5` gives 120.5 through group
    // 1. A missing field and an empty string both come back empty.
    static std::string field(const std::string& record, const std::string& name)
    {
        std::smatch m;
        std::regex re("\"" + name + "\": (\"([^\"]*)\"|[-0-9.e]+)");
        if (!std::regex_search(record, m, re)) return {};
        return m[2].matched ? m[2].str() : m[1].str();
    }
    // Each path brings its own leading space, so the result can be appended directly to the
    // options.
    std::string args(const std::vector<fs::path>& ps)
    {
        std::string s;
        for (const auto& p : ps) s += " '" + p.string() + "'";
        return s;
    }
    std::vector<fs::path> paths;
};

}  // namespace

TEST_F(ToolImport, aCollectionComesInAndPlays)
{
    fs::path home = makeHome("home");
    ToolRun r = run("import --home '" + home.string() + "'" + args(collection()));
    EXPECT_EQ(r.code, 1) << "one file is refused\n" << r.err;
    // Fatal on a mismatch, because the code below indexes the records by position.
    ASSERT_EQ(r.lines.size(), 8u) << r.out << r.err;
    struct Expect {
        const char* file;
        const char* handling;  // "" for a refusal
        const char* ext;
        const char* title;
    } expected[] = {
        {"wave.wav", "encode into library", "mp3", "wave.wav"},
        {"low.mp3", "copy", "mp3", "low.mp3"},
        {"vbr.mp3", "copy", "mp3", "vbr.mp3"},
        {"a.aiff", "encode into library", "mp3", "a.aiff"},
        {"b.wav", "encode into library", "mp3", "b.wav"},
        {"broken.wav", "", "", ""},
        {"1 Audio Track", "encode into library", "mp3", "First"},
        {"2 Audio Track", "encode into library", "mp3", "Second"},
    };
    fs::path audio = home / "Library/Audio/Brevolta/Audio Files";
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(r.lines[i]);
        const Expect& e = expected[i];
        EXPECT_EQ(fs::path(field(r.lines[i], "file")).filename(), e.file);
        // An empty handling marks the refused file. Only its error is checked, as the checks below
        // need a track ID and a tempo.
        if (!*e.handling) {
            EXPECT_NE(field(r.lines[i], "error").find("That was a bad WAV file!"), std::string::npos);
            continue;
        }
        EXPECT_EQ(field(r.lines[i], "handling"), e.handling);
        EXPECT_EQ(field(r.lines[i], "title"), e.title);
        std::string trackID = field(r.lines[i], "trackID");
        EXPECT_EQ(fs::path(field(r.lines[i], "destination")), audio / (trackID + "." + e.ext));
        EXPECT_TRUE(fs::exists(audio / (trackID + ".ovw")));
        EXPECT_NEAR(std::stod(field(r.lines[i], "bpm")), 120.0, 0.6);
    }
    EXPECT_EQ(field(r.lines[2], "format"), "mp3");
    EXPECT_TRUE(fs::exists(audio / (field(r.lines[2], "trackID") + ".vmp"))) << "the VBR MP3's map";
    EXPECT_EQ(field(r.lines[6], "artist"), "Disc Artist");
    EXPECT_EQ(field(r.lines[6], "trackNum"), "1");

    // The library holds the seven tracks in the order of the arguments.
    ToolRun lib = run("library '" + (home / "Library/Audio/Brevolta").string() + "'");
    ASSERT_EQ(lib.code, 0) << lib.err;
    EXPECT_NE(lib.out.find("\"count\": 7"), std::string::npos) << lib.out;
    size_t at = 0;
    for (const char* t : {"wave.wav", "low.mp3", "vbr.mp3", "a.aiff", "b.wav", "First", "Second"}) {
        // Each search starts where the previous title was found, so a title that is present but
        // out of order fails too.
        size_t next = lib.out.find("\"title\": \"" + std::string(t) + "\"", at);
        EXPECT_NE(next, std::string::npos) << t;
        at = next;
    }

    // Each kind plays on a deck: the encoded WAV, the copied CBR and VBR MP3s, a CD track.
    for (size_t i : {size_t(0), size_t(1), size_t(2), size_t(6)}) {
        SCOPED_TRACE(r.lines[i]);
        std::string mix = (dir.path() / "mix.wav").string();
        // The deck argument takes the file and tempo straight from the import record, so this also
        // shows that the reported destination can be played.
        ToolRun p = run("render '" + mix + "' --master-bpm 120 --seconds 4 '" + field(r.lines[i], "destination") + ":" +
                        field(r.lines[i], "bpm") + ":0:0'");
        ASSERT_EQ(p.code, 0) << p.err;
        Frames f = readSimpleWav(readFile(mix));
        int peak = 0;
        // Widening to int first lets -32768 become 32768, which an int16_t can't hold.
        for (int16_t v : f) peak = std::max(peak, std::abs(int(v)));
        EXPECT_GT(peak, 5000);
    }
}

// The handling and bit rate come from the Import pane's block of the state file.
TEST_F(ToolImport, theStoredHandlingAndBitRateAreUsed)
{
    fs::path home = makeHome("stored");
    resetImportPaneDefaults();
    importHandling[2] = 0;  // WAV and AIFF: used in place
    importHandling[0] = 3;  // MP3 above the bit rate: encoded into the library
    encodeKbps = 128;
    // The settings are globals of the test process, and the tool sees them only through this file.
    // They must be encoded before the reset below, which keeps them from leaking into later tests.
    std::vector<uint8_t> state = encodeState();
    resetImportPaneDefaults();
    writeFile(home / "Library/Preferences/Brevolta/brevolta.state", state);
    std::vector<fs::path> c = collection();
    ToolRun r = run("import --home '" + home.string() + "' '" + c[0].string() + "' '" + c[2].string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 2u) << r.out;
    EXPECT_EQ(field(r.lines[0], "handling"), "use in place");
    // Used in place means the library refers to the source file itself, with no copy in the home.
    EXPECT_EQ(fs::path(field(r.lines[0], "destination")), c[0]);
    EXPECT_EQ(field(r.lines[1], "handling"), "encode into library");
    Song back{};
    // Reads the encoded file itself, so the bit rate is confirmed from the audio and not from the
    // tool's report.
    ASSERT_EQ(examineAudioFile(field(r.lines[1], "destination"), &back, false, nullptr), 0);
    EXPECT_EQ(back.bitrateKbps, 128);
    freeSongData(&back);
}

// Imports the same files into two homes, once with the default jobs and once with three, then
// compares the records pairwise and the library listings as text.
TEST_F(ToolImport, jobsGiveTheSameLibraryInTheSameOrder)
{
    fs::path one = makeHome("one"), many = makeHome("many");
    std::vector<fs::path> c = collection();
    ToolRun a = run("import --home '" + one.string() + "'" + args(c));
    ToolRun b = run("import --home '" + many.string() + "' --jobs 3" + args(c));
    ASSERT_EQ(a.lines.size(), b.lines.size()) << a.out << "\n---\n" << b.out << b.err;
    for (size_t i = 0; i < a.lines.size(); ++i) {
        SCOPED_TRACE(a.lines[i]);
        // The destination is left out because it contains the home's name, which differs between
        // the runs.
        for (const char* f : {"trackID", "trackNum", "bpm", "handling", "title", "artist", "album", "error"})
            EXPECT_EQ(field(a.lines[i], f), field(b.lines[i], f)) << f;
    }
    ToolRun la = run("library '" + (one / "Library/Audio/Brevolta").string() + "'");
    ToolRun lb = run("library '" + (many / "Library/Audio/Brevolta").string() + "'");
    auto strip = [](std::string s) {
        // Paths differ by home; everything else must not.
        return std::regex_replace(s, std::regex("\"(path|file)\": \"[^\"]*\""), "");
    };
    EXPECT_EQ(strip(la.out), strip(lb.out));
}

// Usage errors exit with 2, distinct from the 1 of an import that refused a file: no files, a job
// count of zero, an unknown option, and an option lacking its value.
TEST_F(ToolImport, badArguments)
{
    EXPECT_EQ(run("import").code, 2);
    EXPECT_EQ(run("import --jobs 0 x").code, 2);
    EXPECT_EQ(run("import --frobnicate x").code, 2);
    EXPECT_EQ(run("import --home").code, 2);
}
