// brevolta-tool's info, decode and render on generated files: what the source plays reaches
// standard output whole, and every file the readers refuse is refused with its reason and a
// non-zero exit.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/records.h"
#include "support/audio_fixtures.h"
#include "support/temp_home.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int code = -1;
    std::string out, err;
};

class BrevoltaTool : public ::testing::Test {
protected:
    TempDir dir;
    std::string tool = std::string(BV_BUILD_DIR) + "/Brevolta/Contents/bin/brevolta-tool";

    void SetUp() override { ASSERT_TRUE(fs::exists(tool)) << "build brevolta-tool first"; }

    fs::path file(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        fs::path p = dir.path() / name;
        writeFile(p, bytes);
        return p;
    }
    // Runs the tool with standard output and error in files.
    ToolRun run(const std::string& args)
    {
        std::string out = (dir.path() / "stdout").string(), err = (dir.path() / "stderr").string();
        std::string cmd = "'" + tool + "' " + args + " >'" + out + "' 2>'" + err + "'";
        int status = std::system(cmd.c_str());
        ToolRun r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        auto slurp = [](const std::string& p) {
            std::ifstream in(p, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    Frames decodeOutput(const ToolRun& r) { return readSimpleWav(std::vector<uint8_t>(r.out.begin(), r.out.end())); }
};

// Every kind the readers refuse: the format's own reason, never an MP3 found in the samples.
TEST_F(BrevoltaTool, refusedFilesSayWhyAndExitNonZero)
{
    Frames pcm = musicFrames(1.5);
    auto aiff = [&](auto f) {
        AiffOptions o;
        f(o);
        return aiffBytes(pcm, o);
    };
    auto wav = [&](auto f) {
        WavOptions o;
        f(o);
        return wavBytes(pcm, o);
    };
    auto mp3At = [](int rate) {
        Mp3Options o;
        o.rate = rate;
        o.cbrKbps = 64;
        return encodeMp3(sineFrames(3.0, 440, 12000, rate), o);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"aiff24.aiff", aiff([](AiffOptions& o) { o.bits = 24; }), "AIFF: not 16-bit"},
        {"aiff8.aiff", aiff([](AiffOptions& o) { o.bits = 8; }), "AIFF: not 16-bit"},
        {"aiffmono.aiff", aiff([](AiffOptions& o) { o.channels = 1; }), "AIFF: not stereo"},
        {"aiff48k.aiff", aiff([](AiffOptions& o) { o.rate = 48000; }), "AIFF: not 44100 Hz"},
        {"ulaw.aifc", aiff([](AiffOptions& o) {
             o.aifc = true;
             o.compression = "ulaw";
         }),
         "AIFF: compressed AIFF-C"},
        {"cut.aiff", aiff([](AiffOptions& o) { o.truncateTo = 30; }), "AIFF: "},
        {"wav24.wav", wav([](WavOptions& o) { o.bits = 24; }), "WAV: not 16-bit"},
        {"wav8.wav", wav([](WavOptions& o) { o.bits = 8; }), "WAV: not 16-bit"},
        {"wavmono.wav", wav([](WavOptions& o) { o.channels = 1; }), "WAV: not stereo"},
        {"wav48k.wav", wav([](WavOptions& o) { o.rate = 48000; }), "WAV: not 44100 Hz"},
        {"float.wav", wav([](WavOptions& o) { o.formatTag = 3; }), "WAV: not PCM"},
        {"fmt18.wav", wav([](WavOptions& o) { o.fmtSize = 18; }), "WAV: \"fmt \" chunk is not 16 bytes"},
        {"mpeg2.mp3", mp3At(22050), "MPEG-2 layer III at 22050 Hz: only MPEG-1 layer III at 44100 Hz plays"},
        {"mpeg25.mp3", mp3At(11025), "MPEG-2.5 layer III at 11025 Hz: only MPEG-1 layer III at 44100 Hz plays"},
        {"mpeg1at48k.mp3", mp3At(48000), "MPEG-1 layer III at 48000 Hz: only MPEG-1 layer III at 44100 Hz plays"},
        {"noise.mp3", std::vector<uint8_t>(20000, 0x55), "MP3: no MP3 frame header in the first 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = file(c.name, c.bytes);
        for (const char* command : {"info", "decode"}) {
            SCOPED_TRACE(command);
            ToolRun r = run(std::string(command) + " '" + p.string() + "'");
            EXPECT_NE(r.code, 0);
            EXPECT_NE(r.err.find("is not accepted"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            if (fs::path(c.name).extension() != ".mp3") {
                EXPECT_EQ(r.err.find("MP3"), std::string::npos) << "a WAV or AIFF file is no MP3 candidate: " << r.err;
            }
            EXPECT_EQ(r.out.find("\"format\""), std::string::npos);
        }
    }
}

// decode streams every frame the source delivers, no more: a WAV whose end falls on a read
// boundary gives its own frames, an MP3 the decoder's, also from a beat on.
TEST_F(BrevoltaTool, decodeGivesEveryFrameOnce)
{
    Frames pcm = noiseFrames(81920.0 / 44100, 9000);
    ASSERT_EQ(frameCount(pcm), 81920u);
    fs::path w = file("t.wav", wavBytes(pcm));
    ToolRun r = run("decode '" + w.string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(decodeOutput(r), pcm);
    EXPECT_NE(r.err.find("81920 frames"), std::string::npos) << r.err;

    Mp3Options vbr;
    vbr.cbrKbps = 0;
    vbr.vbrQuality = 9;
    std::vector<uint8_t> mp3 = encodeMp3(musicFrames(7.0), vbr);
    fs::path m = file("t.mp3", mp3);
    Frames expected(2 * kPcmFrames, 0);  // the Info frame plays as silence
    Frames lame = decodeMp3WithLame(mp3);
    expected.insert(expected.end(), lame.begin(), lame.end());
    r = run("decode '" + m.string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(decodeOutput(r), expected);

    // From beat 5.5 at 120 BPM with the grid's beat 0 at sample 300.
    r = run("decode '" + m.string() + "' --from-beat 5.5 --bpm 120 --first-beat 300");
    ASSERT_EQ(r.code, 0) << r.err;
    size_t from = size_t(5.5 * 22050 + 300);
    EXPECT_EQ(decodeOutput(r), Frames(expected.begin() + long(2 * from), expected.end()));

    // Through a pipe too (the output is streamed, the header written first).
    std::string piped = (dir.path() / "piped.wav").string();
    std::string cmd = "'" + tool + "' decode '" + m.string() + "' 2>/dev/null | cat > '" + piped + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(readSimpleWav(readFile(piped)), expected);
}

// render plays a deck to its source's last frame and says where it ended.
TEST_F(BrevoltaTool, renderEndsAfterTheLastFrame)
{
    Mp3Options o;
    o.cbrKbps = 48;
    std::vector<uint8_t> mp3 = encodeMp3(musicFrames(3.3), o);
    fs::path m = file("r.mp3", mp3);
    size_t frames = mp3FrameOffsets(mp3).size() * kPcmFrames;
    std::string out = (dir.path() / "mix.wav").string();
    ToolRun r = run("render '" + out + "' --master-bpm 120 --seconds 6 '" + m.string() + ":120:0:2'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"startSample\": 44100, \"endSample\": " + std::to_string(44100 + frames)), std::string::npos)
        << r.out;
    Frames mix = readSimpleWav(readFile(out));
    ASSERT_EQ(frameCount(mix), size_t(6 * 44100));
    // The last frames of the track are heard, and nothing after them.
    Frames lame = decodeMp3WithLame(mp3);
    size_t lastSound = 0;
    for (size_t k = 0; k < frameCount(lame); ++k)
        if (lame[2 * k] > 0) lastSound = k;  // at ratio 1.0 positive samples pass unchanged
    EXPECT_EQ(mix[2 * (44100 + lastSound)], lame[2 * lastSound]);
    for (size_t k = 44100 + frames; k < frameCount(mix); ++k) ASSERT_EQ(mix[2 * k], 0) << k;
}

}  // namespace
