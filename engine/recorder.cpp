// The recorder: the callback's hand-off, the writer, start, stop, discard, normalise and save.

#include "engine/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/statedefaults.h"
#include "app/ui_helpers.h"
#include "app/utils.h"
#include "engine/records.h"
#include "import/audioformats.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "settings/alerts.h"

// Captures stereo input into a temporary WAV file, then normalises, saves, imports or discards it.
// The device callback converts input into fixed-size buffers and queues them in a ring; the writer
// drains the ring into the file and counts the frames. An open recordFileRef means a recording is
// held, whether or not capture is running, so capture can stop and later go on in the same file.
// Saving and discarding refuse to run while capture is on. The header stays zero until a save
// fills it in, and recordedFrames decides how much audio is valid.
std::atomic<int32_t> recordWindowOpen{0};
// While this is set the callback queues buffers; stopping clears it first and then drains what is
// left.
std::atomic<int32_t> recording{0};
// Zero means no recording is held. Every test is for a value above zero.
int recordFileRef = 0;
FileSpec recordTempSpec;
// Frames already written to the file, header excluded: the valid length in bytes is 44 + 4 *
// recordedFrames.
int32_t recordedFrames = 0;
// Largest absolute sample of the current recording, up to 32768. It is the basis of the
// normalising factor and carries over when capture resumes in the same file.
std::atomic<int32_t> recordingPeak{0};
std::atomic<int32_t> recMeterPeak[2] = {};
int32_t clipTime[2] = {};
int32_t shownPercent = -1;
int32_t normalizePercent = 90;
int32_t normalizeOn = 1;
// 0 saves to a file and imports that file, 1 imports the temporary file directly, 2 only saves to
// a file.
int32_t saveMode = 0;
std::string recordFolderPath;
FileSpec lastSaveFolder;
int (*queueRecordingForImport)(const FileSpec& wav, bool isTempRaw, const char* displayName) = nullptr;

namespace {

const char* const kSource = "recorder";
constexpr int kWavHeaderBytes = 44;
constexpr int kNormalizeChunkFrames = 2048;

// The ring of buffers between the callback (producer) and the writer (consumer).
RecordBuffer recordRing[kRecordQueueBuffers];
// Both counters run on without being reduced to the ring size; only the slot index is taken
// modulo. Their unsigned difference is the number of queued buffers, even across the 32-bit wrap:
// tail 2 and head 4294967295 give 3.
std::atomic<uint32_t> ringHead{0};         // next buffer the writer takes
std::atomic<uint32_t> ringTail{0};         // next buffer the callback fills
// Handed to the next buffer that does get queued, so the writer can put silence exactly where
// input was lost.
std::atomic<uint32_t> pendingGap{0};       // buffers lost since the last one queued
std::atomic<uint32_t> buffersLost{0};      // lost in this recording (diagnostic)

// |x| x 32768 truncated toward zero, for a float sample; full scale and beyond give +-32768
// (they count as clipping), a NaN 0.
inline int32_t sampleOf(float x)
{
    float v = x * 32768.0f;
    if (v >= 32768.0f) return 32768;
    if (v <= -32768.0f) return -32768;
    // A NaN fails both comparisons above and arrives here; it must be caught before the cast,
    // which is undefined for it.
    if (v != v) return 0;
    return int32_t(v);
}

inline void putLE16(uint8_t* p, int32_t v)
{
    // Only the positive side needs limiting: sampleOf can return 32768, which int16_t cannot hold,
    // while -32768 fits.
    int16_t s = int16_t(v > 32767 ? 32767 : v);
    p[0] = uint8_t(uint16_t(s));
    p[1] = uint8_t(uint16_t(s) >> 8);
}

inline int16_t getLE16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

void raisePeak(std::atomic<int32_t>& peak, int32_t v)
{
    // A separate load and store is enough only as long as a single thread raises a given peak;
    // here that is the callback.
    if (v > peak.load(std::memory_order_relaxed)) peak.store(v, std::memory_order_relaxed);
}

// write() until all n bytes are out; `done` gets the count written. 0 or the errno.
int writeAll(int fd, const void* p, size_t n, size_t* done)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    size_t w = 0;
    while (w < n) {
        ssize_t r = ::write(fd, b + w, n - w);
        if (r < 0) {
            // An interrupted write is retried from the same offset, and a short one continues
            // after the bytes already taken.
            if (errno == EINTR) continue;
            if (done) *done = w;
            return errno ? errno : EIO;
        }
        // No progress and no error would otherwise keep this loop going forever.
        if (r == 0) {
            if (done) *done = w;
            return EIO;
        }
        w += size_t(r);
    }
    if (done) *done = w;
    return 0;
}

std::string minutesText(int32_t frames)
{
    // Whole seconds, rounded down: 5512500 frames are 125 seconds and give "2:05".
    int seconds = frames / 44100;
    char t[32];
    std::snprintf(t, sizeof t, "%d:%02d", seconds / 60, seconds % 60);
    return t;
}

// A write failed: capture ends, the file keeps its whole frames, the user is told.
void recordingWriteFailed(int err, size_t partialBytes)
{
    // Cleared before the queue is emptied further down, so that the callback stops adding buffers.
    recording = 0;
    // Only whole frames count: if 1003 bytes got out, 250 frames are added and the three odd bytes
    // are cut off by the truncation.
    recordedFrames += int32_t(partialBytes / 4);
    const off_t keep = kWavHeaderBytes + off_t(recordedFrames) * 4;
    if (ftruncate(recordFileRef, keep) != 0 || lseek(recordFileRef, 0, SEEK_END) != keep) {
        // Shrinking a file needs no space; should even that fail, the frames counted stay valid
        // (the header written at save time covers only them).
    }
    clearRecordQueue();
    std::fprintf(stderr, "recorder: writing the recording failed: %s\n", std::strerror(err));
    std::string detail = "The recording could not be written to its file (" + std::string(std::strerror(err)) +
                         "). The " + minutesText(recordedFrames) +
                         " recorded until then are kept: save them to another disk, or discard them.";
    doAlert("Recording stopped", detail.c_str());
}

std::string folderOfPath(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

void syncFolder(const std::string& folder)
{
    int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        // Flushing the directory itself makes a rename in it last through a crash; flushing the
        // file alone does not cover its name.
        fsync(d);
        ::close(d);
    }
}

// A new file beside `path` for writing its replacement ("<folder>/.<name>.XXXXXX"). -1 on failure.
int createBeside(const std::string& path, std::string& tempPath)
{
    std::filesystem::path p(path);
    // Staying in the target's folder keeps both names on one volume, which the final rename needs.
    tempPath = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
    std::vector<char> buf(tempPath.begin(), tempPath.end());
    buf.push_back(0);
    // mkostemp replaces the X characters in place, hence the writable, null-terminated copy; the
    // name it chose is read back below.
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    tempPath = buf.data();
    // mkostemp creates the file readable by its owner only; the finished recording should have
    // ordinary permissions.
    fchmod(fd, 0644);
    return fd;
}

// Finishes a replacement written beside `path`: flushed, typed, renamed over it. 0 or errno.
int finishBeside(int fd, const std::string& tempPath, const std::string& path)
{
    // The data must be on disk before the rename, or a crash could leave an incomplete file under
    // the final name. The descriptor is closed in either case, and the first error is the one
    // reported.
    int err = fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) {
        setTypeCreator(tempPath, kTypeUnknown, kCreatorBrevolta);
        if (::rename(tempPath.c_str(), path.c_str()) != 0) err = errno;
    }
    if (err) {
        ::unlink(tempPath.c_str());
        return err;
    }
    syncFolder(folderOfPath(path));
    return 0;
}

// Whether the temporary file is still in its folder (a removed folder takes it away while the
// open file goes on working).
bool tempFileLinked()
{
    struct stat a, b;
    std::string path = recordTempPath();
    // A matching path is not enough, as another file could have taken the name. Device and inode
    // must agree with the open descriptor, and a link count of zero means the file was deleted.
    return recordFileRef > 0 && !path.empty() && fstat(recordFileRef, &a) == 0 && a.st_nlink > 0 &&
           ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The recording (header and frames) into `path`: renamed there when it lies on the same volume,
// else copied through the open file and then deleted. 0 or an errno value.
int moveRecordingTo(const std::string& path)
{
    const std::string temp = recordTempPath();
    // Settled before the rename is tried, and used again after a copy to decide whether there is a
    // temporary file to delete.
    const bool linked = tempFileLinked();
    if (fsync(recordFileRef) != 0) return errno;
    // A rename across volumes fails, and that or any other failure leads on to the copy below.
    if (linked && ::rename(temp.c_str(), path.c_str()) == 0) {
        setTypeCreator(path, kTypeUnknown, kCreatorBrevolta);
        syncFolder(folderOfPath(path));
        return 0;
    }
    std::string beside;
    int out = createBeside(path, beside);
    if (out < 0) return errno ? errno : EIO;
    // The length comes from the frame count, so stray bytes after the last counted frame are not
    // copied.
    const off_t total = kWavHeaderBytes + off_t(recordedFrames) * 4;
    static uint8_t chunk[1 << 16];
    for (off_t at = 0; at < total;) {
        size_t n = size_t(std::min<off_t>(total - at, off_t(sizeof chunk)));
        ssize_t r = readFullyAt(recordFileRef, chunk, n, at);
        // A read that comes up short without an error means the file holds less than was counted,
        // and is reported as EIO.
        int err = r == ssize_t(n) ? writeAll(out, chunk, n, nullptr) : (r < 0 ? errno : EIO);
        if (err) {
            ::close(out);
            ::unlink(beside.c_str());
            return err;
        }
        at += off_t(n);
    }
    int err = finishBeside(out, beside, path);
    if (err) return err;
    // The original goes only after the copy has its final name, so a failure before this point
    // leaves the recording intact.
    if (linked) ::unlink(temp.c_str());
    return 0;
}

void closeRecordFile()
{
    // Calling this again after the file is closed does nothing, which saveRecording relies on
    // after writeRecordingTo.
    if (recordFileRef > 0) ::close(recordFileRef);
    recordFileRef = 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device callback

void recordInput(const AudioBuffer& buffer, int channel)
{
    if (!recordWindowOpen.load(std::memory_order_acquire)) return;
    const int n = buffer.numChannels;
    // The pair is `channel` and the one after it, so both must exist. The frame count must match
    // exactly because a ring slot holds just that many.
    if (channel < 0 || channel + 1 >= n || buffer.frames != kRecordBufferFrames || !buffer.data) return;
    const float* left = buffer.data + channel;
    const float* right = left + 1;

    int32_t maxL = 0, maxR = 0;
    RecordBuffer* node = nullptr;
    uint32_t tail = 0;
    if (recording.load(std::memory_order_relaxed)) {
        tail = ringTail.load(std::memory_order_relaxed);
        // The acquire pairs with the writer's release of ringHead, so a slot is refilled only
        // after its contents were written out. When the ring is full the callback drops the buffer
        // and counts the loss instead of waiting.
        if (tail - ringHead.load(std::memory_order_acquire) >= uint32_t(kRecordQueueBuffers)) {
            pendingGap.fetch_add(1, std::memory_order_relaxed);
            buffersLost.fetch_add(1, std::memory_order_relaxed);
        } else {
            node = &recordRing[tail % kRecordQueueBuffers];
        }
    }
    // Runs even without a slot, since the meters need the peaks when capture is off or the ring is
    // full.
    for (int k = 0; k < kRecordBufferFrames; ++k) {
        int32_t l = sampleOf(left[k * n]), r = sampleOf(right[k * n]);
        maxL = std::max(maxL, std::abs(l));
        maxR = std::max(maxR, std::abs(r));
        if (node) {
            putLE16(node->data + 4 * k, l);
            putLE16(node->data + 4 * k + 2, r);
        }
    }
    if (node) {
        node->byteCount = kRecordBufferBytes;
        // Takes the count and zeroes it in one step, so each lost buffer is charged to one queued
        // buffer only.
        node->gapBefore = int32_t(pendingGap.exchange(0, std::memory_order_relaxed));
        // Must come after the slot is completely filled: this release is what lets the writer see
        // its data, byte count and gap.
        ringTail.store(tail + 1, std::memory_order_release);
        raisePeak(recordingPeak, std::max(maxL, maxR));
    } else if (recording.load(std::memory_order_relaxed)) {
        raisePeak(recordingPeak, std::max(maxL, maxR));
    }
    raisePeak(recMeterPeak[0], maxL);
    raisePeak(recMeterPeak[1], maxR);
}

// ---------------------------------------------------------------------------------------------
// The writer

int recordQueueLength()
{
    return int(ringTail.load(std::memory_order_acquire) - ringHead.load(std::memory_order_relaxed));
}

void clearRecordQueue()
{
    // Drops everything queued by moving the head up to the tail. The head belongs to the consumer,
    // so this is for the writer's side, not the callback.
    ringHead.store(ringTail.load(std::memory_order_acquire), std::memory_order_release);
    pendingGap = 0;
}

int drainRecordQueue()
{
    if (recordFileRef <= 0) return 0;
    static const uint8_t silence[kRecordBufferBytes] = {};
    uint32_t head = ringHead.load(std::memory_order_relaxed);
    // Read once, so buffers queued during this pass wait for the next call and the loop has a
    // fixed end.
    const uint32_t tail = ringTail.load(std::memory_order_acquire);
    int32_t lostBefore = 0;
    while (head != tail) {
        const RecordBuffer& b = recordRing[head % kRecordQueueBuffers];
        // Silence goes in ahead of the buffer that follows the gap, one full buffer for each lost
        // one. That keeps later audio at its proper time in the recording.
        for (int32_t g = 0; g < b.gapBefore; ++g) {
            size_t done = 0;
            if (int err = writeAll(recordFileRef, silence, sizeof silence, &done)) {
                recordingWriteFailed(err, done);
                return err;
            }
            recordedFrames += kRecordBufferFrames;
            ++lostBefore;
        }
        size_t done = 0;
        if (int err = writeAll(recordFileRef, b.data, size_t(b.byteCount), &done)) {
            // This also empties the queue, so the local head is out of date afterwards and the
            // function has to return at once.
            recordingWriteFailed(err, done);
            return err;
        }
        recordedFrames += b.byteCount / 4;
        ++head;
        // Published after every buffer, not once at the end, so the callback gets free slots while
        // a long drain is still running.
        ringHead.store(head, std::memory_order_release);
    }
    if (lostBefore)
        std::fprintf(stderr, "recordInput(): %d buffers of input could not be queued in time; silence stands in for them\n",
                     lostBefore);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Buttons

std::string recordTempPath()
{
    // An empty result means that no temporary file is set or that its path cannot be resolved;
    // callers test for it.
    if (specIsUnset(recordTempSpec)) return std::string();
    std::string p;
    return specToPath(recordTempSpec, p) == 0 ? p : std::string();
}

int startRecording()
{
    // With a file already open this is a resume: the frames, peak and file are kept and new audio
    // is appended.
    if (recordFileRef <= 0) {
        // Making the temporary file in a folder that is gone would be fatal: say so instead.
        std::string folder = folderPath(audioFilesFolder);
        std::error_code ec;
        if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
            doAlert("Couldn't start recording",
                    "The audio files folder, where recordings are kept until they are saved, cannot be found. Choose it "
                    "again in the Preferences window.");
            return -1;
        }
        uint8_t usingTemp = 0;
        createTempRawFile(&recordTempSpec, &usingTemp);
        std::string path = recordTempPath();
        // Opened for reading too, because normalising and copying read the recording back through
        // this descriptor.
        int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) reportFatalError(-1, "startRecording", kSource, __LINE__);
        static const uint8_t header[kWavHeaderBytes] = {};
        // Reserves the space for the header, so that audio can be appended right behind it before
        // the length is known.
        if (int err = writeAll(fd, header, sizeof header, nullptr)) {
            ::close(fd);
            ::unlink(path.c_str());
            std::string detail = "The recording's file could not be written (" + std::string(std::strerror(err)) + ").";
            doAlert("Couldn't start recording", detail.c_str());
            return -1;
        }
        recordFileRef = fd;
        recordedFrames = 0;
        recordingPeak = 0;
    }
    // Leftover buffers must not end up in this take, so the queue is emptied before the flag lets
    // the callback add new ones.
    clearRecordQueue();
    buffersLost = 0;
    recording.store(1, std::memory_order_release);
    return 0;
}

void stopRecording()
{
    if (!recording) return;
    recording = 0;
    // A callback that saw the flag still set finishes its buffer under ioLock: after this, no
    // more buffers come.
    { std::lock_guard io(engineState.ioLock); }
    const time_t start = std::time(nullptr);
    // The clock counts whole seconds, so the wait gives up after somewhere between three and four
    // seconds.
    while (recordQueueLength() > 0 && std::time(nullptr) - start < 4) {
        if (drainRecordQueue() != 0) break;
        if (recordQueueLength() > 0) fiberYield();
    }
    if (recordQueueLength() > 0) std::fprintf(stderr, "stopRecording(): not all buffers written\n");
}

void discardRecording()
{
    if (recording || recordFileRef <= 0) return;
    // The path has to be fetched before the spec is reset below, or the file could not be deleted.
    std::string path = recordTempPath();
    closeRecordFile();
    if (!path.empty()) ::unlink(path.c_str());
    recordTempSpec = FileSpec{};
    recordingPeak = 0;
    recordedFrames = 0;
}

// The factor brings the peak to `percent` of 32767: at 90 percent a peak of 16384 gives 29490.3 /
// 16384, about 1.8. Treating peaks under 100 as 100 avoids dividing by zero and limits the boost
// of near silence to about 295 at 90 percent.
double normalizeFactor(int32_t percent, int32_t peak) { return percent * 327.67 / std::max(peak, int32_t(100)); }

int doNormalize(const std::string& destination)
{
    const double bytes = double(recordedFrames) * 4;
    const bool progress = bytes > kRecordProgressBytes;
    if (progress) startProgAlert("Normalizing", 1);
    const std::string recordingPath = recordTempPath();
    std::string target = destination, written;
    int out = -1;
    // An empty destination means normalising in place: the result is written to a second file in
    // the same folder, which then replaces the temporary one.
    if (target.empty()) {
        target = (std::filesystem::path(recordingPath).parent_path() / ".tempNormalize.wav").string();
        written = target;
        ::unlink(written.c_str());
        out = recordingPath.empty() ? -1 : ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) setTypeCreator(written, kTypeUnknown, kCreatorBrevolta);
    } else {
        out = createBeside(target, written);
    }

    int32_t remaining = recordedFrames;
    int cancelled = 0;
    bool ok = out >= 0;
    uint8_t header[kWavHeaderBytes];
    // The header is copied as it stands, so the caller must have written the real one before. It
    // stays correct because normalising does not change the number of frames.
    if (ok) ok = readFullyAt(recordFileRef, header, sizeof header, 0) == ssize_t(sizeof header) &&
                 writeAll(out, header, sizeof header, nullptr) == 0;
    recordingPeak = std::max(recordingPeak.load(), int32_t(100));
    const double factor = normalizeFactor(normalizePercent, recordingPeak);
    static uint8_t chunk[kNormalizeChunkFrames * 4];
    uint32_t tick = 0;
    off_t at = kWavHeaderBytes;
    // Every early exit leaves `remaining` above zero or `cancelled` set, which is how the code
    // after the loop tells a complete file from a partial one.
    while (ok && remaining > 0 && !cancelled) {
        yieldThrottle(&tick, 3);
        const int32_t k = std::min(remaining, int32_t(kNormalizeChunkFrames));
        const size_t n = size_t(k) * 4;
        if (readFullyAt(recordFileRef, chunk, n, at) != ssize_t(n)) break;
        for (size_t i = 0; i < n; i += 2) {
            // Both bytes of the sample are read here before the lines below overwrite them in the
            // same chunk.
            double v = std::nearbyint(getLE16(chunk + i) * factor);  // to nearest, ties to even
            int32_t s = int32_t(std::clamp(v, -32768.0, 32767.0));
            chunk[i] = uint8_t(uint16_t(s));
            chunk[i + 1] = uint8_t(uint16_t(s) >> 8);
        }
        if (writeAll(out, chunk, n, nullptr) != 0) break;
        // The 64-bit product matters: in 32 bits, frames times 100 would overflow after about
        // eight minutes of audio.
        if (progress)
            progressUpdate(15, int((int64_t(recordedFrames) - remaining) * 100 / std::max(recordedFrames, int32_t(1))),
                           &cancelled);
        remaining -= k;
        at += off_t(n);
    }
    if (progress) endProgAlert();

    int err = 0;
    if (ok && remaining == 0 && !cancelled) {
        if (destination.empty()) {
            err = fsync(out) == 0 ? 0 : errno;
            if (::close(out) != 0 && !err) err = errno;
            // The normalised file takes the recording's place.
            if (!err && ::rename(written.c_str(), recordingPath.c_str()) != 0) err = errno;
            if (!err) {
                // The old descriptor still refers to the file that was just replaced, so the path
                // is opened again. The old one is closed only once the new one is open.
                int fd = ::open(recordingPath.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                    err = errno;
                } else {
                    closeRecordFile();
                    recordFileRef = fd;
                    // Capture appends at the current position, so it is moved behind the audio.
                    lseek(fd, 0, SEEK_END);
                }
            }
        } else {
            err = finishBeside(out, written, target);
            if (!err) {
                // Deletes by path only if that path still names this recording, not some other
                // file that has taken the name.
                if (tempFileLinked()) ::unlink(recordingPath.c_str());
                closeRecordFile();
            }
        }
        if (!err) return 0;
        remaining = 1;
        // The finishing step has already closed this descriptor, so the cleanup below must not
        // close it again.
        out = -1;
    }
    if (out >= 0) ::close(out);
    if (!written.empty()) ::unlink(written.c_str());
    // A cancel is the user's own choice and returns without an alert; other failures show one and
    // return -2.
    if (cancelled) return -1;
    doAlert("Normalization error", "Could not normalize because an error occurred. Recorded audio had been left unchanged.");
    return -2;
}

int writeRecordingTo(const std::string& path)
{
    // On success doNormalize has already closed the recording, unlike moveRecordingTo, which
    // leaves that to the call further down.
    if (normalizeOn) return doNormalize(path) == 0 ? 0 : -1;
    if (int err = moveRecordingTo(path)) {
        std::string detail = "\"" + path + "\" could not be written (" + std::string(std::strerror(err)) +
                             "). The recording is kept; try another place.";
        doAlert("Couldn't save recording", detail.c_str());
        return -1;
    }
    closeRecordFile();
    return 0;
}

int saveRecordingToPath(const std::string& path)
{
    if (recording || recordFileRef <= 0) return -1;
    // Must precede writeRecordingTo, as both of its ways carry over the header found in the file.
    if (int err = writeWavHeader(recordFileRef)) {
        std::fprintf(stderr, "recorder: the header could not be written: %s\n", std::strerror(err));
        return -1;
    }
    if (writeRecordingTo(path) != 0) {
        // Goes back to the end so that capture can still append after a failed save.
        if (recordFileRef > 0) lseek(recordFileRef, 0, SEEK_END);
        return -1;
    }
    recordTempSpec = FileSpec{};
    recordedFrames = 0;
    recordingPeak = 0;
    return 0;
}

int effectiveSaveMode()
{
    // Without the import queue (initRecorder links it; brevolta-tool has none) only "Save to a
    // file only" can be done; the stored mode is kept for when it can.
    return queueRecordingForImport ? saveMode : 2;
}

int nextRecordingNumber()
{
    // Picks the lowest free number: with "Recording 1" and "Recording 3" in the import list it
    // returns 2. If all 999 are taken the result is 0.
    for (int n = 1; n <= 999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "Recording %d", n);
        bool taken = false;
        for (const ImportItem* i = importList; i && !taken; i = i->next)
            if (i->displayName && std::strcmp(i->displayName, name) == 0) taken = true;
        if (!taken) return n;
    }
    return 0;
}

int saveRecording()
{
    if (recording || recordFileRef <= 0 || recordedFrames <= 0) return -1;
    auto failed = [] {
        if (recordFileRef > 0) lseek(recordFileRef, 0, SEEK_END);
        return -1;
    };
    if (int err = writeWavHeader(recordFileRef)) {
        std::string detail = "The recording's file could not be written (" + std::string(std::strerror(err)) + ").";
        doAlert("Couldn't save recording", detail.c_str());
        return failed();
    }
    const int mode = effectiveSaveMode();
    if (mode == 1) {
        // The import works from the path, so an open descriptor to a deleted file is not enough
        // here.
        if (!tempFileLinked()) {
            doAlert("Couldn't import recording",
                    "The recording's temporary file was removed from the audio files folder, so it cannot be imported "
                    "from there. Choose \"Save to a file only\" to keep it.");
            return failed();
        }
        // Normalises in place, so recordTempSpec still names the right file when it is queued
        // below.
        if (normalizeOn && doNormalize(std::string()) != 0) return failed();
        int n = nextRecordingNumber();
        if (n == 0) reportFatalError(-1, "saveRecording", kSource, __LINE__);
        char name[32];
        std::snprintf(name, sizeof name, "Recording %d", n);
        if (queueRecordingForImport(recordTempSpec, true, name) != 0) return failed();
        // The import item owns the file from now on.
        closeRecordFile();
        recordTempSpec = FileSpec{};
    } else {
        FileSpec dest;
        const FileSpec* start = specIsUnset(lastSaveFolder) || !specExists(lastSaveFolder) ? nullptr : &lastSaveFolder;
        // Leaving the dialog without a destination ends the save here, with the recording still
        // held.
        if (basicSaveNav(&dest, "Untitled.wav", start, kTypeUnknown, kCreatorBrevolta) != 0) return failed();
        lastSaveFolder = specFolder(dest);
        std::string folder = folderPath(lastSaveFolder);
        if (!folder.empty()) recordFolderPath = folder;
        std::string path;
        if (specToPath(dest, path) != 0 || writeRecordingTo(path) != 0) return failed();
        closeRecordFile();
        recordTempSpec = FileSpec{};
        // The audio is already saved at this point, so a failed import only brings an alert and
        // the save still counts as done.
        if (mode == 0 && queueRecordingForImport(dest, false, nullptr) != 0)
            doAlert("Couldn't import recording",
                    "For some reason, this recording couldn't be imported. However, it was successfully saved to the file "
                    "you specified.");
    }
    recordedFrames = 0;
    recordingPeak = 0;
    return 0;
}

std::string recordTimeText(int32_t frames)
{
    const float x = float(frames) / 44100.0f;
    const int minutes = int(x / 60.0f);
    const int seconds = int(x) % 60;
    char text[96];
    int len = std::snprintf(text, sizeof text, "Record time: %d:%02d", minutes, seconds);
    // Tenths are shown only once something is recorded: 66150 frames read "Record time: 0:01.5,
    // file size: 0.3 MB", while zero frames read "0:00".
    if (frames != 0) len += std::snprintf(text + len, sizeof text - size_t(len), ".%d", int((x - std::floor(x)) * 10.0f));
    std::snprintf(text + len, sizeof text - size_t(len), ", file size: %.1f MB", double(frames) * 4 / 1000000.0);
    return text;
}

// ---------------------------------------------------------------------------------------------
// State block

bool readRecordWindBlock(ByteReader& r, int32_t version, RecordWindBlock& out)
{
    // Older state files have no such block. That is no error: `present` is left alone, and
    // applyRecordWindBlock skips a block that is not present.
    if (version < 16) return true;
    out.present = true;
    // The order of the fields must match what saveRecordWindState writes.
    if (!r.be32(out.normalizePercent) || !r.be32(out.normalizeOn) || !r.be32(out.saveMode)) return false;
    return r.stringRecord(out.folder);
}

void applyRecordWindBlock(const RecordWindBlock& b)
{
    if (!b.present) return;
    normalizePercent = b.normalizePercent;
    normalizeOn = b.normalizeOn;
    // A mode outside 0 to 2 falls back to 0, so the save code meets only the three modes it
    // handles.
    saveMode = b.saveMode >= 0 && b.saveMode <= 2 ? b.saveMode : 0;
    recordFolderPath = b.folder;
}

void saveRecordWindState(ByteWriter& w)
{
    w.be32(normalizePercent);
    w.be32(normalizeOn);
    w.be32(saveMode);
    w.stringRecord(recordFolderPath.c_str());
}

void resetRecordWindSettings()
{
    // The same defaults as in the definitions at the top; change both together.
    normalizePercent = 90;
    normalizeOn = 1;
    saveMode = 0;
    recordFolderPath.clear();
}
