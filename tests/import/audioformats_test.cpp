// WAV / AIFF / AIFF-C / MP3 recognition, the chunk walk's edge cases, and temporary WAV files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "app/folders.h"
#include "engine/records.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "library/song.h"
#include "platform/files.h"
#include "support/audio_fixtures.h"
#include "support/temp_home.h"

using namespace bvtest;

namespace {

// Feeds generated WAV, AIFF, AIFF-C and MP3 files to the header readers and checks what they
// accept, which Song fields they fill and where they leave the descriptor. The WAV and AIFF tests
// build their files from one shared sine fixture, created on first use, and decode the samples at
// the reader's final position against it. Most tests change a single property of an otherwise good
// file, so a rejection can be traced to that property. The temporary WAV tests cover file
// numbering and a header written after its samples, and the last test checks examineAudioFile and
// the reasons it gives.
const Frames& pcm()
{
    static const Frames f = sineFrames(0.25, 330);
    return f;
}

// Owns a read-only descriptor for one scope. Reading moves its offset, and the tests rely on that:
// after a reader succeeds, the offset should stand at the first byte of audio.
struct Opened {
    int fd;
    explicit Opened(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY)) {}
    ~Opened() { if (fd >= 0) ::close(fd); }
    off_t position() const { return lseek(fd, 0, SEEK_CUR); }
};

// The sample bytes at the reader's position decode to the fixture.
void expectSamplesAtPosition(const Opened& f, bool bigEndian, size_t frames)
{
    // A frame is two channels of 16 bits, so 4 bytes.
    std::vector<uint8_t> b(frames * 4);
    ASSERT_EQ(::read(f.fd, b.data(), b.size()), ssize_t(b.size()));
    for (size_t i = 0; i < 2 * frames; ++i) {
        // The bytes 0x12 0x34 are 0x1234 in big-endian order and 0x3412 in little-endian. The
        // shift is done in int, and the cast to int16_t restores the sign: 0xFFFE becomes -2.
        int16_t v = bigEndian ? int16_t(b[2 * i] << 8 | b[2 * i + 1]) : int16_t(b[2 * i] | b[2 * i + 1] << 8);
        ASSERT_EQ(v, pcm()[i]) << i;
    }
}

}  // namespace

TEST(WavReader, acceptsOnly16BitStereo44100Pcm)
{
    TempDir dir;
    struct Case {
        const char* name;
        WavOptions o;
        bool accepted;
    };
    // Starts from the default options and lets the lambda change one of them, so each case differs
    // from a valid file only in what its name says.
    auto with = [](auto f) {
        WavOptions o;
        f(o);
        return o;
    };
    // The truncation lengths pick the place of the cut: 12 bytes leave just the RIFF header, 30
    // end inside the body of the fmt chunk, which starts at 20, and 44 + 1000 keep the whole
    // header but only the first 1000 bytes of samples.
    const Case cases[] = {
        {"plain", {}, true},
        {"data before fmt", with([](WavOptions& o) { o.dataBeforeFmt = true; }), true},
        {"odd chunk before", with([](WavOptions& o) { o.oddChunkBefore = true; }), true},
        {"mono", with([](WavOptions& o) { o.channels = 1; }), false},
        {"8-bit", with([](WavOptions& o) { o.bits = 8; }), false},
        {"24-bit", with([](WavOptions& o) { o.bits = 24; }), false},
        {"48000 Hz", with([](WavOptions& o) { o.rate = 48000; }), false},
        {"fmt of 18 bytes", with([](WavOptions& o) { o.fmtSize = 18; }), false},
        {"float", with([](WavOptions& o) { o.formatTag = 3; }), false},
        {"truncated data", with([](WavOptions& o) { o.truncateTo = 44 + 1000; }), false},
        {"truncated header", with([](WavOptions& o) { o.truncateTo = 30; }), false},
        {"only RIFF", with([](WavOptions& o) { o.truncateTo = 12; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / "t.wav";
        writeFile(path, wavBytes(pcm(), c.o));
        // Opened anew in every round and closed at its end, because the same path is written again
        // with the next case.
        Opened f(path);
        EXPECT_EQ(readWavHeader(f.fd), c.accepted ? 0 : -1);
        if (c.accepted) {
            // The reason is state shared between calls: it has to be empty after a success and
            // filled after a refusal.
            EXPECT_STREQ(rejectionReason(), "");
            expectSamplesAtPosition(f, false, frameCount(pcm()));
        } else {
            EXPECT_STRNE(rejectionReason(), "");
        }
        // Detection by path must agree with the reader called directly.
        EXPECT_EQ(detectAudioFormatOfPath(path.string()), c.accepted ? int(kFormatWAVE) : -1);
    }
}

TEST(AiffReader, acceptsAiffAndUncompressedAifc)
{
    TempDir dir;
    struct Case {
        const char* name;
        AiffOptions o;
        int format;  // -1 rejected
    };
    auto with = [](auto f) {
        AiffOptions o;
        f(o);
        return o;
    };
    // AIFF samples are big-endian, but "sowt" marks AIFF-C data stored little-endian. Such a file
    // is accepted as kFormatRaw, so that its bytes are not swapped as those of an AIFF would be.
    const Case cases[] = {
        {"AIFF", {}, kFormatAIFF},
        {"AIFF with SSND offset", with([](AiffOptions& o) { o.ssndOffset = 6; }), kFormatAIFF},
        {"AIFF odd chunk before", with([](AiffOptions& o) { o.oddChunkBefore = true; }), kFormatAIFF},
        {"AIFF SSND before COMM", with([](AiffOptions& o) { o.ssndBeforeComm = true; }), kFormatAIFF},
        {"AIFF-C NONE", with([](AiffOptions& o) { o.aifc = true; }), kFormatAIFF},
        {"AIFF-C sowt", with([](AiffOptions& o) { o.aifc = true; o.compression = "sowt"; }), kFormatRaw},
        {"AIFF-C ima4", with([](AiffOptions& o) { o.aifc = true; o.compression = "ima4"; }), -1},
        {"mono", with([](AiffOptions& o) { o.channels = 1; }), -1},
        {"8-bit", with([](AiffOptions& o) { o.bits = 8; }), -1},
        {"24-bit", with([](AiffOptions& o) { o.bits = 24; }), -1},
        {"48000 Hz", with([](AiffOptions& o) { o.rate = 48000; }), -1},
        {"COMM larger than its bound", with([](AiffOptions& o) { o.commSizeOverride = 100000; }), -1},
        {"COMM too small", with([](AiffOptions& o) { o.commSizeOverride = 10; }), -1},
        {"truncated", with([](AiffOptions& o) { o.truncateTo = 200; }), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / "t.aiff";
        writeFile(path, aiffBytes(pcm(), c.o));
        Opened f(path);
        Song s{};
        EXPECT_EQ(readAiffHeader(&s, f.fd), c.format >= 0 ? 0 : -1);
        if (c.format >= 0) {
            EXPECT_EQ(s.format, c.format);
            EXPECT_EQ(s.totalSamples, int32_t(frameCount(pcm())));
            // For AIFF, fileSize counts the sample bytes only, 4 per frame; the WAV and MP3 tests
            // below expect the size of the whole file.
            EXPECT_EQ(s.fileSize, int32_t(frameCount(pcm()) * 4));
            // The byte order follows from the format found: big-endian for kFormatAIFF,
            // little-endian for kFormatRaw.
            expectSamplesAtPosition(f, c.format == kFormatAIFF, frameCount(pcm()));
        }
        EXPECT_EQ(detectAudioFormatOfPath(path.string()), c.format);
    }
}

TEST(AiffReader, frameCountBeyondTheFileIsRejected)
{
    TempDir dir;
    // The byte changed below is the top one of a big-endian 32-bit count, which makes it at least
    // 0x7F000000, over two billion frames. At 4 bytes each the size no longer fits 32 bits, so a
    // check that multiplies in 32 bits could miss it.
    auto bytes = aiffBytes(pcm());
    // COMM body starts at 12 + 8; the frame count is at body offset 2.
    bytes[20 + 2] = 0x7F;
    auto path = dir.path() / "t.aiff";
    writeFile(path, bytes);
    Opened f(path);
    EXPECT_EQ(readAiffHeader(nullptr, f.fd), -1);
}

TEST(Mp3Reader, findsTheFirstVerifiedFrameAndTellsVbr)
{
    TempDir dir;
    Frames music = musicFrames(4.0);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int kbps;        // expected bitrateKbps with full information (0 = VBR)
        int32_t start;   // expected audioStart
    };
    Mp3Options vbr;
    vbr.cbrKbps = 0;
    auto cbr = encodeMp3(music, {});
    auto tag = id3v23Tag({"T", "A", "B"});
    // The third case puts an ID3v2 tag in front of the same CBR data, so the expected start of the
    // audio is exactly the tag's length.
    const Case cases[] = {
        {"CBR", cbr, 128, 0},
        {"VBR", encodeMp3(music, vbr), 0, 0},
        {"after an ID3v2 tag", concat({tag, cbr}), 128, int32_t(tag.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / "t.mp3";
        writeFile(path, c.bytes);
        Opened f(path);
        Song s{};
        // The last argument asks for full information, which the bitrate and the frame map checked
        // below depend on.
        ASSERT_EQ(readMp3Header(&s, f.fd, true), 0);
        EXPECT_EQ(s.format, kFormatMP3);
        EXPECT_EQ(s.audioStart, c.start);
        EXPECT_EQ(f.position(), c.start);
        // The size is that of the whole file, tag included, although the audio starts after the
        // tag.
        EXPECT_EQ(s.fileSize, int32_t(c.bytes.size()));
        EXPECT_EQ(s.bitrateKbps, c.kbps);
        // Only a VBR file gets a map, with one entry for every frame, and the caller has to free
        // it. For CBR the pointer stays null.
        if (c.kbps == 0) {
            EXPECT_EQ(s.vbrFrameCount, int32_t(mp3FrameOffsets(c.bytes).size()));
            freeVBRMap(&s);
        } else {
            EXPECT_EQ(s.vbrMap, nullptr);
        }
        EXPECT_EQ(detectAudioFormatOfPath(path.string()), int(kFormatMP3));
    }
}

TEST(Mp3Reader, rejectsShortFilesAndFilesWithoutFrames)
{
    TempDir dir;
    auto path = dir.path() / "t.mp3";
    auto mp3 = encodeMp3(sineFrames(0.05), {});
    // Makes sure the file is below 4096 bytes. It holds real MP3 frames, so its length is the
    // reason for the refusal.
    ASSERT_LT(mp3.size(), 4096u);
    writeFile(path, mp3);
    {
        // The inner scope closes this descriptor before the file is overwritten.
        Opened f(path);
        EXPECT_EQ(readMp3Header(nullptr, f.fd, false), -1);
    }
    // Long enough this time, but 0x55 repeated never forms the run of set bits that starts a frame
    // header.
    writeFile(path, std::vector<uint8_t>(10000, 0x55));
    Opened f(path);
    EXPECT_EQ(readMp3Header(nullptr, f.fd, false), -1);
    EXPECT_EQ(detectAudioFormatOfPath(path.string()), -1);
    EXPECT_EQ(detectAudioFormatOfPath((dir.path() / "absent").string()), -1);
}

TEST(TempRawFiles, headerDescribesTheSamplesAndTheSongReadsThem)
{
    TempHome home;
    auto audio = home.path() / "Audio Files";
    std::filesystem::create_directories(audio);
    ASSERT_EQ(folderSpecFromPath(audio.string(), audioFilesFolder), 0);
    // The next number is 6 + 1 = 7. After that 8 is taken by the file left over, so the second
    // call moves on to 9, and highestTempRaw ends at the last number used.
    highestTempRaw = 6;
    writeFile(audio / ".tempRaw00008.wav", {});  // left over: its number is skipped

    FileSpec spec;
    uint8_t using_ = 0;
    createTempRawFile(&spec, &using_);
    EXPECT_EQ(using_, 1);
    EXPECT_EQ(specName(spec), ".tempRaw00007.wav");
    FileSpec second;
    createTempRawFile(&second, &using_);
    EXPECT_EQ(specName(second), ".tempRaw00009.wav");
    EXPECT_EQ(highestTempRaw, 9);

    std::string path;
    ASSERT_EQ(specToPath(spec, path), 0);
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Keeps room for the 44-byte header, which can be written only when the amount of sample data
    // is known.
    std::vector<uint8_t> zeros(44, 0);
    ASSERT_EQ(::write(fd, zeros.data(), 44), 44);
    std::vector<uint8_t> samples(pcm().size() * 2);
    std::memcpy(samples.data(), pcm().data(), samples.size());  // little-endian host
    ASSERT_EQ(::write(fd, samples.data(), samples.size()), ssize_t(samples.size()));
    ASSERT_EQ(writeWavHeader(fd), 0);
    // Writing the header leaves the offset at the end of the file, so more samples could be
    // appended without a seek.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(44 + samples.size()));
    ::close(fd);

    auto bytes = readFile(path);
    EXPECT_EQ(readSimpleWav(bytes), pcm());
    // The RIFF size field leaves out its own 8-byte header. Three of its four bytes are enough
    // here, as a quarter of a second of audio stays far below 16 MB.
    EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16, int(bytes.size() - 8));
    EXPECT_EQ(detectAudioFormatOfPath(path), int(kFormatWAVE));

    Song s{};
    ASSERT_EQ(setupSongForTempRaw(&s, spec), 0);
    EXPECT_EQ(s.format, kFormatWAVE);
    EXPECT_EQ(s.audioStart, 44);
    EXPECT_EQ(s.totalSamples, int32_t(frameCount(pcm())));
    // Unlike for AIFF, the size includes the 44 bytes of header.
    EXPECT_EQ(s.fileSize, int32_t(bytes.size()));
}

TEST(TempRawFiles, displayNames)
{
    // The flag selects which argument counts: true builds the name from the track number and
    // ignores the file name, false does the opposite.
    EXPECT_EQ(tempRawDisplayName(true, 7, "ignored"), "Track 7");
    EXPECT_EQ(tempRawDisplayName(false, 7, "Song.aiff"), "Local WAVE of Song.aiff");
}

TEST(ExamineAudioFile, fillsTheImportFieldsOrSaysWhy)
{
    TempDir dir;
    Frames music = musicFrames(3.0);
    Mp3Options vbr;
    vbr.cbrKbps = 0;
    auto cbr = encodeMp3(music, {});
    auto v = encodeMp3(music, vbr);
    auto wav = wavBytes(music);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int format;
        int32_t audioStart, fileSize, totalSamples;
        // A value of 0 means variable bitrate only together with kFormatMP3; a WAV file has 0 as
        // well.
        int kbps;
    } cases[] = {
        // Every frame counted, for CBR as for VBR: the source plays to the last one.
        {"CBR", cbr, kFormatMP3, 0, int32_t(cbr.size()), int32_t(mp3FrameOffsets(cbr).size() * 1152), 128},
        {"VBR", v, kFormatMP3, 0, int32_t(v.size()), int32_t(mp3FrameOffsets(v).size() * 1152), 0},
        {"WAV", wav, kFormatWAVE, 44, int32_t(wav.size()), int32_t(frameCount(music)), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / "f";
        writeFile(path, c.bytes);
        Song s{};
        // Starts with some text, so the check for an empty string shows that a success clears it.
        std::string why = "x";
        ASSERT_EQ(examineAudioFile(path.string(), &s, true, &why), 0);
        EXPECT_EQ(why, "");
        EXPECT_EQ(s.format, c.format);
        EXPECT_EQ(s.audioStart, c.audioStart);
        EXPECT_EQ(s.fileSize, c.fileSize);
        EXPECT_EQ(s.totalSamples, c.totalSamples);
        EXPECT_EQ(s.bitrateKbps, c.kbps);
        // Called for all three formats, also where no map was built.
        freeVBRMap(&s);
    }
    WavOptions mono;
    mono.channels = 1;
    auto path = dir.path() / "mono.wav";
    writeFile(path, wavBytes(music, mono));
    Song s{};
    std::string why;
    EXPECT_EQ(examineAudioFile(path.string(), &s, true, &why), -1);
    // A WAV file is refused as a WAV file, with the WAV reader's reason.
    EXPECT_EQ(why, "WAV: not stereo");

    // What is not a file with something in it says so, rather than what its header lacks.
    writeFile(dir.path() / "empty.wav", {});
    std::filesystem::create_directory(dir.path() / "folder.wav");
    struct NotAudio {
        // The reason expected for each path. The last one ends in the system's own text for the
        // error met on opening.
        std::string path, why;
    } notAudio[] = {
        {(dir.path() / "empty.wav").string(), "is empty"},
        {(dir.path() / "folder.wav").string(), "is a folder"},
        {"/dev/null", "is not a regular file"},
        {(dir.path() / "missing.wav").string(), "cannot be opened: No such file or directory"},
    };
    for (const auto& c : notAudio) {
        SCOPED_TRACE(c.path);
        Song t{};
        EXPECT_EQ(examineAudioFile(c.path, &t, true, &why), -1);
        EXPECT_EQ(why, c.why);
    }
    // Detection by path refuses the folder too and leaves its reason in rejectionReason, since it
    // has no argument to return it through.
    EXPECT_EQ(detectAudioFormatOfPath((dir.path() / "folder.wav").string()), -1);
    EXPECT_EQ(std::string(rejectionReason()), "is a folder");
}
