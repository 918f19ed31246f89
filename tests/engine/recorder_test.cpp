// The recorder: conversion in the callback's hand-off, the writer, start, stop and continue,
// normalising, saving and importing, and what a full disk, a file-size limit or a removed folder
// leave of a recording.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/statedefaults.h"
#include "app/utils.h"
#include "engine/recorder.h"
#include "import/audioformats.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// The input a test feeds: a distinct value per frame and channel, a quarter step above a whole
// int16 so that the conversion's truncation is exact.
float inputSample(int64_t n, int ch)
{
    // The value repeats only after 60001 frames, so a shifted or swapped buffer shows up. It stays
    // within -30000 to 30000, and with the quarter added it still fits a float exactly. Frame 0
    // gives -30000 on channel 0, fed as -29999.75 and stored as -29999, and 14728 on channel 1.
    int v = int((n * 7919 + ch * 104729) % 60001) - 30000;
    return (float(v) + 0.25f) / 32768.0f;
}
int16_t converted(int64_t n, int ch) { return int16_t(int32_t(inputSample(n, ch) * 32768.0f)); }

// Fixture for the recorder's global state: each test starts from the same settings with an empty
// queue and its own audio folder. Tests feed numbered input frames, let the writer drain the
// queue, then compare file bytes with what converted() gives for the same frame numbers.
class Recorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio = home.path() / "Audio Files";
        fs::create_directories(audio);
        // startRecording puts its temporary file in this folder, so it has to be set before any
        // test records.
        ASSERT_EQ(folderSpecFromPath(audio.string(), audioFilesFolder), 0);
        highestTempRaw = 0;
        uiClearAlertHistory();
        // Stands in for the user. A save dialog is answered with saveAnswer, or cancelled with
        // button 0 when that is empty; a prompt gets its default button and other alerts get
        // button 1.
        uiSetTestResponder([this](const UiAlertRequest& r) {
            UiAlertAnswer a;
            if (r.kind == UiAlertRequest::save) {
                a.button = saveAnswer.empty() ? 0 : 1;
                a.path = saveAnswer;
            } else {
                a.button = r.kind == UiAlertRequest::prompt ? r.defaultButton : 1;
            }
            return a;
        });
        // The reset comes first because the tests rely on the values set after it: no normalising,
        // and mode 2, which only saves to a file.
        resetRecordWindSettings();
        normalizeOn = 0;
        saveMode = 2;
        // recordInput ignores its input while the window is closed, so without this nothing would
        // reach the queue or the meters.
        recordWindowOpen = 1;
        recording = 0;
        recordedFrames = 0;
        recordingPeak = 0;
        recMeterPeak[0] = recMeterPeak[1] = 0;
        clearRecordQueue();
        queueRecordingForImport = nullptr;
    }
    // Runs even when a fatal assertion ended the test in the middle of a recording, so it stops
    // and discards whatever is left before the next test.
    void TearDown() override
    {
        recording = 0;
        discardRecording();
        recordWindowOpen = 0;
        clearRecordQueue();
        queueRecordingForImport = nullptr;
        clearImportList();
        // The responder holds a pointer to this fixture, so it must be removed before the fixture
        // is destroyed.
        uiSetTestResponder(nullptr);
    }

    // Hands `buffers` 512-frame buffers of the test input (from frame `first`) to the recorder.
    void feed(int buffers, int64_t first = -1, int channels = 2, int channel = 0)
    {
        // A negative first frame means going on where the last call ended, so a recording that is
        // stopped and continued still gets one unbroken run of input.
        if (first < 0) first = fed;
        // Channels outside the fed pair stay zero, so recording the wrong pair of a wider stream
        // gives silence instead of the expected values.
        std::vector<float> data(size_t(kRecordBufferFrames) * channels, 0.0f);
        for (int b = 0; b < buffers; ++b) {
            for (int k = 0; k < kRecordBufferFrames; ++k)
                for (int ch = 0; ch < 2; ++ch)
                    data[size_t(k * channels + channel + ch)] = inputSample(first + int64_t(b) * kRecordBufferFrames + k, ch);
            // The same vector is refilled for the next buffer and freed on return, so this relies
            // on recordInput having converted the samples before it comes back.
            recordInput(AudioBuffer{channels, kRecordBufferFrames, data.data()}, channel);
        }
        fed = first + int64_t(buffers) * kRecordBufferFrames;
    }
    // Writes on the test's own thread without stopping the recording, so a test can act on a file
    // that is still growing. A failed assertion here leaves only this helper, not the calling
    // test.
    void feedAndWrite(int buffers)
    {
        feed(buffers);
        ASSERT_EQ(drainRecordQueue(), 0);
    }

    static std::vector<uint8_t> bytesOf(const fs::path& p)
    {
        std::vector<uint8_t> d;
        EXPECT_EQ(readWholeFile(p.string(), d), 0) << p;
        return d;
    }
    // The frames of a WAV file (after its 44-byte header) compared with the input from frame 0.
    static void expectFrames(const std::vector<uint8_t>& wav, int64_t frames, int64_t inputOffset = 0)
    {
        // The size is checked first, and a mismatch returns at once, so the loop below can't read
        // past the end of a short file.
        ASSERT_EQ(wav.size(), size_t(44 + frames * 4));
        for (int64_t n = 0; n < frames; ++n)
            for (int ch = 0; ch < 2; ++ch) {
                // Samples are stored low byte first, left before right, four bytes a frame: frame
                // 2, channel 1 starts at byte 44 + 8 + 2 = 54.
                int16_t v = int16_t(uint16_t(wav[size_t(44 + 4 * n + 2 * ch)] | wav[size_t(45 + 4 * n + 2 * ch)] << 8));
                ASSERT_EQ(v, converted(n + inputOffset, ch)) << "frame " << n << " channel " << ch;
            }
    }
    static uint32_t le32(const std::vector<uint8_t>& d, size_t at)
    {
        // Each byte is widened to unsigned before the shift, because a top byte of 0x80 or more
        // would overflow a signed int.
        return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
    }
    std::vector<std::string> alertMessages()
    {
        std::vector<std::string> m;
        for (const UiAlertRequest& r : uiAlertHistory()) m.push_back(r.message);
        return m;
    }

    bvtest::TempHome home;
    fs::path audio;
    // Path the save dialog returns; empty means the user cancels.
    std::string saveAnswer;
    // Number of the next input frame. It also counts frames the recorder dropped, which keeps file
    // positions and input numbers in step.
    int64_t fed = 0;
};

TEST_F(Recorder, ConversionTruncatesTowardZeroAndLimitsFullScale)
{
    struct Case {
        float x;
        int16_t stored;
        // Wider than the stored sample because a full-scale peak reads 32768: 1.0 is stored as
        // 32767 but metered as 32768, and 1.5 gives the same pair.
        int32_t peak;
    } cases[] = {
        {0.5f, 16384, 16384},     {-0.5f, -16384, 16384}, {0.99999f, 32767, 32767}, {1.0f, 32767, 32768},
        {-1.0f, -32768, 32768},   {1.5f, 32767, 32768},   {-3.0f, -32768, 32768},   {0.00001f, 0, 0},
        {-0.00004f, -1, 1},       {std::nanf(""), 0, 0},
    };
    ASSERT_EQ(startRecording(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        std::vector<float> buf(2 * kRecordBufferFrames, 0.0f);
        // Only the left channel carries the value; the right one stays zero, which is checked in
        // the file below.
        for (int k = 0; k < kRecordBufferFrames; ++k) buf[size_t(2 * k)] = c.x;
        // Both peaks are cleared for each case, so that a loud earlier case can't stand in for a
        // quiet later one.
        recMeterPeak[0] = 0;
        recordingPeak = 0;
        recordInput(AudioBuffer{2, kRecordBufferFrames, buf.data()}, 0);
        EXPECT_EQ(recMeterPeak[0].load(), c.peak);
        EXPECT_EQ(recordingPeak.load(), c.peak);
    }
    ASSERT_EQ(drainRecordQueue(), 0);
    std::vector<uint8_t> raw = bytesOf(recordTempPath());
    ASSERT_EQ(raw.size(), size_t(44 + std::size(cases) * kRecordBufferBytes));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Looks at frame 100 of each case's buffer. With 2048 bytes a buffer, case 1 is read at 44
        // + 2048 + 400 = 2492.
        size_t at = 44 + i * kRecordBufferBytes + 4 * 100;
        EXPECT_EQ(int16_t(uint16_t(raw[at] | raw[at + 1] << 8)), cases[i].stored) << cases[i].x;
        EXPECT_EQ(raw[at + 2] | raw[at + 3], 0);
    }

    // Ignored: buffers not 512 frames long, a stream without the slot's channel pair, input while
    // the window is closed. Not recording: only the meters see it.
    std::vector<float> odd(2 * 256, 0.5f), one(512, 0.5f), full(2 * 512, 0.5f);
    int queued = recordQueueLength();
    recordInput(AudioBuffer{2, 256, odd.data()}, 0);
    recordInput(AudioBuffer{1, 512, one.data()}, 0);
    recordInput(AudioBuffer{2, 512, full.data()}, 1);
    recordWindowOpen = 0;
    recordInput(AudioBuffer{2, 512, full.data()}, 0);
    recordWindowOpen = 1;
    EXPECT_EQ(recordQueueLength(), queued);
    stopRecording();
    recMeterPeak[1] = 0;
    recordInput(AudioBuffer{2, 512, full.data()}, 0);
    EXPECT_EQ(recordQueueLength(), 0);
    EXPECT_EQ(recMeterPeak[1].load(), 16384);
    // A slot on channels 3-4 of a four-channel stream.
    ASSERT_EQ(startRecording(), 0);
    // The restart continues the same file, so the new buffer begins after the ten already written:
    // frame 5120, byte 44 + 20480 = 20524.
    int32_t before = recordedFrames;
    feed(1, 0, 4, 2);
    ASSERT_EQ(drainRecordQueue(), 0);
    stopRecording();
    std::vector<uint8_t> after = bytesOf(recordTempPath());
    size_t at = 44 + size_t(before) * 4;
    // The expected pair is -29999 and 14728. Channels 1-2 of the stream were fed zeros, so taking
    // the wrong pair would fail here.
    EXPECT_EQ(int16_t(uint16_t(after[at] | after[at + 1] << 8)), converted(0, 0));
    EXPECT_EQ(int16_t(uint16_t(after[at + 2] | after[at + 3] << 8)), converted(0, 1));
}

TEST_F(Recorder, RecordStopRecordAgainMakesOneFileAndSaveWritesAWav)
{
    ASSERT_EQ(startRecording(), 0);
    std::string temp = recordTempPath();
    EXPECT_EQ(fs::path(temp).parent_path(), audio);
    feed(10);
    stopRecording();  // the writer empties the queue
    EXPECT_EQ(recordedFrames, 10 * 512);
    ASSERT_EQ(startRecording(), 0);
    EXPECT_EQ(recordTempPath(), temp) << "a stopped recording is continued in the same file";
    feed(5);
    stopRecording();
    EXPECT_EQ(recordedFrames, 15 * 512);

    saveAnswer = (home.path() / "set.wav").string();
    ASSERT_EQ(saveRecording(), 0);
    std::vector<uint8_t> wav = bytesOf(saveAnswer);
    // Both parts are compared as one run of input frames from 0 to 7679, so a frame lost or
    // doubled at the stop would shift everything after it.
    expectFrames(wav, 15 * 512);
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    // The RIFF size leaves out its own 8-byte start: a file of 44 + 30720 = 30764 bytes holds
    // 30756 here, and the data length at offset 40 is 30720.
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(wav, 24), 44100u);
    EXPECT_EQ(le32(wav, 40), uint32_t(15 * 512 * 4));
    int fd = ::open(saveAnswer.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(readWavHeader(fd), 0) << "a WAV the import reads";
    ::close(fd);
    EXPECT_FALSE(fs::exists(temp)) << "the temporary file is gone";
    EXPECT_EQ(recordedFrames, 0);
    EXPECT_EQ(recordFileRef, 0);
    EXPECT_EQ(recordFolderPath, home.path().string());
}

TEST_F(Recorder, TimeTextsAndNormaliseFactors)
{
    // Sizes count 4 bytes a frame in millions of bytes: 125.5 s is 5534550 frames, or 22138200
    // bytes, shown as 22.1 MB. Minutes run on past 59, and an empty recording shows no tenths.
    struct Case {
        int32_t frames;
        const char* text;
    } cases[] = {
        {0, "Record time: 0:00, file size: 0.0 MB"},
        {66150, "Record time: 0:01.5, file size: 0.3 MB"},
        {44100 * 125 + 22050, "Record time: 2:05.5, file size: 22.1 MB"},
        {44100 * 3600, "Record time: 60:00.0, file size: 635.0 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(recordTimeText(c.frames), c.text);
    // The factor is percent / 100 * 32767 / peak, here 0.9 * 32767 / 16384 = 1.79995, hence the
    // tolerance.
    EXPECT_NEAR(normalizeFactor(90, 16384), 1.8, 0.0001);
    EXPECT_DOUBLE_EQ(normalizeFactor(90, 50), normalizeFactor(90, 100)) << "near silence counts as a peak of 100";
}

TEST_F(Recorder, NormalisingScalesToThePercentOfTheLoudestSampleRoundingTiesToEven)
{
    // A recording whose loudest sample is 32767 normalised to 50 %: the factor is 0.5, so odd
    // samples fall on halves and round to even.
    normalizeOn = 1;
    normalizePercent = 50;
    ASSERT_DOUBLE_EQ(normalizeFactor(50, 32767), 0.5);
    ASSERT_EQ(startRecording(), 0);
    std::vector<float> buf(2 * kRecordBufferFrames);
    // Whole sample values divided by 32768 are exact in a float, so the conversion gives back
    // these very numbers and the rounding under test is that of the normalising alone.
    const int16_t values[] = {3, 5, -3, 7, 32767, -7, 1, 0};
    for (int k = 0; k < kRecordBufferFrames; ++k)
        for (int ch = 0; ch < 2; ++ch) buf[size_t(2 * k + ch)] = float(values[(k + ch) % 8]) / 32768.0f;
    recordInput(AudioBuffer{2, kRecordBufferFrames, buf.data()}, 0);
    stopRecording();
    EXPECT_EQ(recordingPeak.load(), 32767);
    saveAnswer = (home.path() / "half.wav").string();
    ASSERT_EQ(saveRecording(), 0);
    std::vector<uint8_t> wav = bytesOf(saveAnswer);
    ASSERT_EQ(wav.size(), size_t(44 + kRecordBufferBytes));
    const int16_t halved[] = {2, 2, -2, 4, 16384, -4, 0, 0};  // 1.5 2.5 -1.5 3.5 16383.5 -3.5 0.5 0
    // i / 2 is the frame and i % 2 the channel. The right channel runs one value ahead of the
    // left, so i = 1 expects halved[1].
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(int16_t(uint16_t(wav[size_t(44 + 2 * i)] | wav[size_t(45 + 2 * i)] << 8)), halved[(i / 2 + i % 2) % 8]) << i;

    // 16384 at 90 %: about 1.8, to 29490 (90 % of full scale).
    normalizePercent = 90;
    ASSERT_EQ(startRecording(), 0);
    for (float& x : buf) x = 16384.0f / 32768.0f;
    recordInput(AudioBuffer{2, kRecordBufferFrames, buf.data()}, 0);
    stopRecording();
    saveAnswer = (home.path() / "ninety.wav").string();
    ASSERT_EQ(saveRecording(), 0);
    wav = bytesOf(saveAnswer);
    // 16384 * 1.79995 is 29490.3, which rounds to 29490.
    EXPECT_EQ(int16_t(uint16_t(wav[44] | wav[45] << 8)), 29490);
}

TEST_F(Recorder, ACancelledSaveKeepsTheRecordingToContinueOrSaveAgain)
{
    ASSERT_EQ(startRecording(), 0);
    feed(4);
    stopRecording();
    // An empty answer makes the responder cancel the save dialog.
    saveAnswer.clear();
    EXPECT_EQ(saveRecording(), -1);
    EXPECT_NE(recordFileRef, 0);
    EXPECT_EQ(recordedFrames, 4 * 512);
    ASSERT_EQ(startRecording(), 0);
    feed(2);
    stopRecording();
    saveAnswer = (home.path() / "again.wav").string();
    ASSERT_EQ(saveRecording(), 0);
    // Four buffers from before the cancelled save and two from after it, in one unbroken run.
    expectFrames(bytesOf(saveAnswer), 6 * 512);
}

TEST_F(Recorder, ImportTakesTheFirstFreeRecordingNumberAndASavedFileIsImportedFromWhereItWasSaved)
{
    for (const char* name : {"Recording 1", "Recording 2", "Recording 4"}) {
        auto* item = static_cast<ImportItem*>(std::calloc(1, sizeof(ImportItem)));
        item->displayName = copyString(name);
        // Items go in at the front, so the list reads 4, 2, 1 and the number search can't count on
        // ascending order.
        item->next = importList;
        importList = item;
    }
    // The gap at 3 is taken, not the number after the highest.
    EXPECT_EQ(nextRecordingNumber(), 3);
    struct Call {
        std::string path, name;
        bool tempRaw;
    };
    // Static so that the hook below can reach it without capturing anything; cleared next because
    // it outlives a single run of the test.
    static std::vector<Call> calls;
    static int answer = 0;
    calls.clear();
    queueRecordingForImport = [](const FileSpec& wav, bool tempRaw, const char* name) {
        std::string p;
        specToPath(wav, p);
        calls.push_back({p, name ? name : "", tempRaw});
        return answer;
    };

    // Import only: the temporary file itself, named "Recording 3", handed over to the queue.
    saveMode = 1;
    ASSERT_EQ(startRecording(), 0);
    std::string temp = recordTempPath();
    feed(3);
    stopRecording();
    ASSERT_EQ(saveRecording(), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, temp);
    EXPECT_EQ(calls[0].name, "Recording 3");
    EXPECT_TRUE(calls[0].tempRaw);
    EXPECT_TRUE(fs::exists(temp)) << "the import item owns it now";
    EXPECT_EQ(recordFileRef, 0);
    expectFrames(bytesOf(temp), 3 * 512);

    // Save and import, the import refused: the file is saved and the user told.
    saveMode = 0;
    answer = -1;
    // The last recording went to the import, so this one starts a new file, and expectFrames
    // compares from input frame 0.
    fed = 0;
    ASSERT_EQ(startRecording(), 0);
    feed(2);
    stopRecording();
    saveAnswer = (home.path() / "kept.wav").string();
    // A refused import doesn't fail the save: the file is already in place, so the result is 0 and
    // only an alert tells of the refusal.
    ASSERT_EQ(saveRecording(), 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].path, saveAnswer);
    EXPECT_FALSE(calls[1].tempRaw);
    expectFrames(bytesOf(saveAnswer), 2 * 512);
    EXPECT_EQ(alertMessages().back(), "Couldn't import recording");

    // Without the import queue only saving to a file is done, whatever the stored mode.
    queueRecordingForImport = nullptr;
    saveMode = 1;
    EXPECT_EQ(effectiveSaveMode(), 2);
}

TEST_F(Recorder, AFailedSaveOrNormalisationLeavesTheRecordingAndTheFileThereAlone)
{
    // The destination is a folder: neither the rename nor the copy can replace it.
    fs::create_directories(home.path() / "taken.wav");
    saveAnswer = (home.path() / "taken.wav").string();
    // The second pass continues the recording that the first pass failed to save, so four buffers
    // are there at the end.
    for (int normalise : {0, 1}) {
        SCOPED_TRACE(normalise);
        normalizeOn = normalise;
        uiClearAlertHistory();
        ASSERT_EQ(startRecording(), 0);
        feed(2);
        stopRecording();
        EXPECT_EQ(saveRecording(), -1);
        EXPECT_EQ(alertMessages().back(), normalise ? "Normalization error" : "Couldn't save recording");
        EXPECT_TRUE(fs::is_directory(saveAnswer));
        EXPECT_NE(recordFileRef, 0);
        EXPECT_TRUE(fs::exists(recordTempPath()));
        // No working file whose name starts with .taken may stay beside the destination after a
        // failure; rfind from position 0 tests just the start of the name.
        for (auto& e : fs::directory_iterator(home.path())) EXPECT_EQ(e.path().filename().string().rfind(".taken", 0), std::string::npos);
    }
    // And it saves fine somewhere else afterwards.
    saveAnswer = (home.path() / "fine.wav").string();
    normalizeOn = 0;
    ASSERT_EQ(saveRecording(), 0);
    // The samples are still the unscaled input, so the failed normalising pass left the recording
    // itself unchanged.
    expectFrames(bytesOf(saveAnswer), 4 * 512);
}

TEST_F(Recorder, AFileSizeLimitMidRecordingKeepsWhatWasWritten)
{
    ASSERT_EQ(startRecording(), 0);
    feedAndWrite(10);
    // Room for one more buffer and 952 bytes of the next: the write that goes beyond fails
    // (EFBIG, with SIGXFSZ ignored as a process that records should be able to).
    struct sigaction ignore {}, old {};
    // The default action of SIGXFSZ ends the process; when it is ignored, the write reports EFBIG
    // instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // Only the soft limit is lowered, to 44 + 22528 + 952 = 23524 bytes, so the process may raise
    // it again afterwards.
    limit.rlim_cur = 44 + 11 * kRecordBufferBytes + 952;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    feed(5);
    int err = drainRecordQueue();
    // Restored before any assertion, since an early return would leave the limit in force for the
    // tests that follow.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(recording.load(), 0) << "the recording stopped";
    EXPECT_EQ(recordQueueLength(), 0);
    // The cut-off buffer counts with the frames that reached the disk: 952 / 4 = 238, so 5632 +
    // 238 = 5870 in all. The buffers queued behind it are dropped.
    EXPECT_EQ(recordedFrames, 11 * 512 + 952 / 4);
    EXPECT_EQ(fs::file_size(recordTempPath()), uintmax_t(44 + recordedFrames * 4));
    ASSERT_FALSE(alertMessages().empty());
    EXPECT_EQ(alertMessages().back(), "Recording stopped");
    // 5870 frames last about 0.13 s, hence 0:00.
    EXPECT_NE(uiAlertHistory().back().detail.find("0:00 recorded until then are kept"), std::string::npos)
        << uiAlertHistory().back().detail;
    saveAnswer = (home.path() / "rescued.wav").string();
    ASSERT_EQ(saveRecording(), 0);
    expectFrames(bytesOf(saveAnswer), 11 * 512 + 238);
}

TEST_F(Recorder, AFullDiskMidRecordingKeepsWhatWasWritten)
{
    // A 64 KiB file system for the audio-files folder (mounting one needs the right to).
    fs::path small = home.path() / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "); the file-size limit test covers the failure";
    // Unmounts on every way out of the test, a failed assertion included. The lazy detach works
    // even while the recorder still holds its file open there, which a plain unmount would refuse.
    struct Unmount {
        fs::path p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    ASSERT_EQ(folderSpecFromPath(small.string(), audioFilesFolder), 0);
    ASSERT_EQ(startRecording(), 0);
    int err = 0;
    // 64 buffers are 128 KiB, twice what the file system holds, so the disk must fill before the
    // loop runs out.
    for (int i = 0; i < 64 && err == 0; ++i) {
        feed(1);
        err = drainRecordQueue();
    }
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(recording.load(), 0);
    EXPECT_GT(recordedFrames, 5 * 512);
    EXPECT_EQ(fs::file_size(recordTempPath()), uintmax_t(44 + recordedFrames * 4));
    EXPECT_EQ(alertMessages().back(), "Recording stopped");
    saveAnswer = (home.path() / "elsewhere.wav").string();
    // Copied because a successful save sets recordedFrames back to 0.
    const int32_t kept = recordedFrames;
    ASSERT_EQ(saveRecording(), 0);
    expectFrames(bytesOf(saveAnswer), kept);
    EXPECT_TRUE(fs::is_empty(small)) << "the temporary file is gone from the full disk";
}

TEST_F(Recorder, ARemovedFolderMidRecordingLosesNothing)
{
    ASSERT_EQ(startRecording(), 0);
    feedAndWrite(3);
    // Removing the folder takes away only the file's name; its data lives on for as long as the
    // recorder keeps the file open.
    fs::remove_all(audio);
    feedAndWrite(3);  // the open file goes on taking what is written
    stopRecording();
    // Import only needs the file in its folder: the user is told and the recording stays.
    queueRecordingForImport = [](const FileSpec&, bool, const char*) { return 0; };
    saveMode = 1;
    EXPECT_EQ(saveRecording(), -1);
    EXPECT_EQ(alertMessages().back(), "Couldn't import recording");
    saveMode = 2;
    saveAnswer = (home.path() / "safe.wav").string();
    // The temporary file has no path any more, so the audio can only come from the open file.
    ASSERT_EQ(saveRecording(), 0);
    expectFrames(bytesOf(saveAnswer), 6 * 512);
    // Recording again without the folder: said, not fatal.
    EXPECT_EQ(startRecording(), -1);
    EXPECT_EQ(alertMessages().back(), "Couldn't start recording");
}

TEST_F(Recorder, InputTheWriterCouldNotKeepUpWithIsReplacedBySilenceOfTheSameLength)
{
    ASSERT_EQ(startRecording(), 0);
    feed(kRecordQueueBuffers + 6);  // six more than the queue holds
    EXPECT_EQ(recordQueueLength(), kRecordQueueBuffers);
    ASSERT_EQ(drainRecordQueue(), 0);
    testing::internal::CaptureStderr();
    // The gap is made up when the next buffer gets through, which is why the message is looked for
    // here and not in the drain before.
    feedAndWrite(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("6 buffers of input could not be queued in time"), std::string::npos) << err;
    // The full queue, six buffers of silence and the one just fed.
    EXPECT_EQ(recordedFrames, (kRecordQueueBuffers + 7) * 512);
    stopRecording();
    std::vector<uint8_t> raw = bytesOf(recordTempPath());
    // The last buffer sits at its own time, after the silence.
    const int64_t last = int64_t(kRecordQueueBuffers + 6) * 512;
    auto at = [&](int64_t frame, int ch) { return int16_t(uint16_t(raw[size_t(44 + 4 * frame + 2 * ch)] | raw[size_t(45 + 4 * frame + 2 * ch)] << 8)); };
    EXPECT_EQ(at(last, 0), converted(last, 0));
    EXPECT_EQ(at(last - 1, 0), 0);
    EXPECT_EQ(at(int64_t(kRecordQueueBuffers) * 512, 1), 0);
    EXPECT_EQ(at(int64_t(kRecordQueueBuffers) * 512 - 1, 1), converted(int64_t(kRecordQueueBuffers) * 512 - 1, 1));
}

TEST_F(Recorder, StateBlockRoundTrips)
{
    normalizePercent = 75;
    normalizeOn = 0;
    saveMode = 1;
    recordFolderPath = "/music/sets";
    ByteWriter w;
    saveRecordWindState(w);
    // Puts the settings back first, so that the values checked below can only come from the
    // written bytes.
    resetRecordWindSettings();
    ByteReader r(w.data());
    RecordWindBlock b;
    ASSERT_TRUE(readRecordWindBlock(r, 20, b));
    applyRecordWindBlock(b);
    EXPECT_EQ(normalizePercent, 75);
    EXPECT_EQ(normalizeOn, 0);
    EXPECT_EQ(saveMode, 1);
    EXPECT_EQ(recordFolderPath, "/music/sets");
    RecordWindBlock old;
    ByteReader none(w.data());
    // With 15 the read still succeeds but marks the block as not present, so a state without this
    // block is no error.
    ASSERT_TRUE(readRecordWindBlock(none, 15, old));
    EXPECT_FALSE(old.present);
    b.saveMode = 7;  // out of range: the default mode
    applyRecordWindBlock(b);
    EXPECT_EQ(saveMode, 0);
}

}  // namespace
