// Overview values, the build inside the offline processor, and "%d.ovw" files.

#include "views/overview.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/utils.h"
#include "engine/processor.h"
#include "engine/records.h"
#include "engine/source.h"
#include "library/songs.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "settings/alerts.h"

// Turns a track's left-channel samples into a row of loudness bytes and moves those rows between
// memory and disk. A build keeps its state in the SongProcessor: start allocates the buffer, each
// batch of frames adds points, and finish gives the buffer to the Song or frees it. Reading and
// writing share one record layout, through a byte reader or writer for records in memory and
// through a descriptor for open files. Read failures are returned to the caller, while failed
// writes end in a fatal error. Preparing a track for use loads its points first, then its VBR map.
double overviewFramesPerPoint(double bpm) { return 2646000.0 / bpm / kOverviewPointsPerBeat; }

// The added 1 gives the unfinished stretch at the end its own point. At 120 bpm a point spans
// 157.5 frames, so 441000 frames give 2800 + 1 = 2801 points.
int32_t overviewPointCount(int32_t totalSamples, double bpm)
{
    return int32_t(std::floor(double(totalSamples) / overviewFramesPerPoint(bpm) + 1.0));
}

// Dividing by the fractional span, not by the frames actually summed, keeps one scale for all
// points. A mean level of 1290 gives 1290 / 129 + 1 = 11.
uint8_t overviewPointValue(int64_t sum, double framesPerPoint)
{
    // A point that sums one frame more than its fractional share can pass 255 at full scale;
    // it is held at 255 so that a stored point is never 0.
    double v = std::trunc(double(sum) / framesPerPoint / 129.0 + 1.0);
    if (v >= 255.0) return 255;
    if (v < 1.0) return 1;
    return uint8_t(v);
}

// ---------------------------------------------------------------------------------------------
// Build

int startOverviewBuild(SongProcessor* p)
{
    const Song* s = p->song;
    p->samplesPerByte = overviewFramesPerPoint(s->bpm);
    p->ovwLength = int32_t(std::floor(double(s->totalSamples) / p->samplesPerByte + 1.0));
    // The 100 spare points absorb small differences between the planned and the produced count;
    // addOverviewFrames treats a full buffer as fatal. With sections the room doubles, so 2801
    // planned points get 5802 bytes.
    p->ovwAlloc = p->ovwLength + 100;
    if (p->sections) p->ovwAlloc *= 2;
    p->ovwBuf = p->ovwAlloc > 0 ? static_cast<uint8_t*>(std::calloc(size_t(p->ovwAlloc), 1)) : nullptr;
    if (!p->ovwBuf) {
        doAlert("Out of memory allocating overview", nullptr);
        return -1;
    }
    p->ovwWrite = 0;
    p->bucketCount = 0;
    p->bucketSum = 0;
    p->ovwPeak = 0;
    return 0;
}

// The open bucket's frame count and sum live in the processor between calls, so batch boundaries
// have no effect on the points.
void addOverviewFrames(SongProcessor* p, const int16_t* frames, int32_t count)
{
    const double fpp = p->samplesPerByte;
    double n = p->bucketCount;
    int32_t sum = p->bucketSum;
    for (int32_t k = 0; k < count; ++k) {
        int v = frames[2 * k];
        n += 1.0;
        // The sample was widened to int, so negating -32768 gives 32768 without overflow.
        sum += v < 0 ? -v : v;
        if (n >= fpp) {
            if (p->ovwWrite >= p->ovwAlloc) reportFatalError(-1, "loopProcessSong", "dazeDO", 1013);
            uint8_t b = overviewPointValue(sum, fpp);
            p->ovwBuf[p->ovwWrite++] = b;
            if (b > p->ovwPeak) p->ovwPeak = b;
            // The excess over the fractional span is carried on, which stops the points drifting
            // against the beats. With 157.5 frames per point the first closes after 158 frames and
            // carries 0.5, and the next closes after 157.
            n -= fpp;
            sum = 0;
        }
    }
    p->bucketCount = n;
    p->bucketSum = sum;
    if (p->ovwWrite >= p->ovwAlloc) reportFatalError(-1, "loopProcessSong", "dazeDO", 1013);
}

void finishOverviewBuild(SongProcessor* p, bool success)
{
    // The pointer is cleared at the end, so a second call, or one without a started build, does
    // nothing.
    if (!p->ovwBuf) return;
    if (success && p->song) {
        Song* s = p->song;
        std::free(s->ovwData);
        // Ownership of the buffer passes to the track here, so it must not be freed through the
        // processor afterwards.
        s->ovwData = p->ovwBuf;
        s->ovwLen = p->ovwLength;
        s->ovwBPM = s->bpm;
        s->ovwInfo = p->ovwPeak;
    } else {
        std::free(p->ovwBuf);
    }
    p->ovwBuf = nullptr;
}

int generateOverview(Song* song, ImportItem* item)
{
    SongProcessor* p = new SongProcessor;
    p->presetImportItem = item;
    p->makeOverview = 1;
    p->capacity = 2048;
    bool ok = false;
    if (initProcessor(p, song) == 0) {
        startProgAlert("Generating overview", 1);
        uint32_t lastYield = 0;
        int status = 0;
        for (;;) {
            // A non-zero status from the previous batch ends the loop before another yield or
            // cancel check, so a finished run can no longer be cancelled.
            if (status != 0) {
                ok = true;
                break;
            }
            yieldThrottle(&lastYield, 3);
            int cancelled = 0;
            // The product is taken in 64 bits because a position times 100 overflows 32 bits
            // beyond about 21 million frames.
            int percent = song->totalSamples > 0 ? int(int64_t(p->pos) * 100 / song->totalSamples) : 100;
            progressUpdate(30, percent, &cancelled);
            if (cancelled) break;
            int32_t n = 2048;
            status = loopProcessSong(p, &n);
        }
        endProgAlert();
    }
    // Runs after a failed initProcessor too; ok is still false then, as it is after a cancel.
    finishProcessor(p, ok ? 0 : 1);
    delete p;
    return ok ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Records and files

static void setNoOverview(Song* s)
{
    std::free(s->ovwData);
    s->ovwData = nullptr;
}

int readOverview(ByteReader& in, Song* s)
{
    int32_t count, peak;
    // A short header returns before the track is touched; any later failure has already dropped
    // the old points.
    if (!in.be32(count) || !in.be32(peak)) return -1;
    s->ovwLen = count;
    s->ovwInfo = peak;
    setNoOverview(s);
    if (count == 0) return 0;
    // The sign is tested first, because a negative count cast to size_t would become huge.
    if (count < 0 || size_t(count) > in.remaining()) {
        s->ovwLen = 0;  // no data: nothing may read ovwLen points
        return -1;
    }
    s->ovwData = static_cast<uint8_t*>(myalloc(long(count) + 1));
    if (!in.bytes(s->ovwData, size_t(count))) {
        setNoOverview(s);
        s->ovwLen = 0;
        return -1;
    }
    return 0;
}

static bool readAll(int fd, void* buf, size_t n) { return readFully(fd, buf, n) == ssize_t(n); }

int readOverview(int fd, Song* s)
{
    uint8_t head[8];
    if (!readAll(fd, head, 4) || !readAll(fd, head + 4, 4)) return -1;
    ByteReader hr(head, 8);
    int32_t count, peak;
    hr.be32(count);
    hr.be32(peak);
    s->ovwLen = count;
    s->ovwInfo = peak;
    setNoOverview(s);
    if (count == 0) return 0;
    // A count the file cannot hold is refused before anything is allocated for it.
    struct stat st;
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    // The room is measured from the current offset, since the record may sit inside a larger file.
    // With 3000 bytes left, a count of 5000 is refused. Where the size can't be determined, the
    // short-read check below still applies.
    if (count < 0 || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && off_t(count) > st.st_size - at)) {
        s->ovwLen = 0;
        return -1;
    }
    s->ovwData = static_cast<uint8_t*>(myalloc(long(count) + 1));
    if (!readAll(fd, s->ovwData, size_t(count))) {
        setNoOverview(s);
        s->ovwLen = 0;
        return -1;
    }
    return 0;
}

void writeOverview(ByteWriter& out, const Song* s)
{
    out.be32(s->ovwLen);
    out.be32(s->ovwInfo);
    if (s->ovwLen > 0) out.bytes(s->ovwData, size_t(s->ovwLen));
}

// Continues after partial writes and interrupted calls. A write of 0 bytes counts as a failure, as
// retrying it could loop forever; line only labels the error report.
static void writeFully(int fd, const void* buf, size_t n, int line)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) reportFatalError(r < 0 ? errno : -1, "writeOverview", "ovwFuncts", line);
        p += r;
        n -= size_t(r);
    }
}

void writeOverview(int fd, const Song* s)
{
    uint8_t head[8];
    for (int i = 0; i < 4; ++i) {
        // The highest byte goes first: 2801 is written as 00 00 0A F1. The cast to unsigned keeps
        // the shifts free of sign bits.
        head[i] = uint8_t(uint32_t(s->ovwLen) >> (24 - 8 * i));
        head[4 + i] = uint8_t(uint32_t(s->ovwInfo) >> (24 - 8 * i));
    }
    writeFully(fd, head, 4, 891);
    writeFully(fd, head + 4, 4, 893);
    if (s->ovwLen > 0) writeFully(fd, s->ovwData, size_t(s->ovwLen), 896);
}

std::string overviewPath(const Song* s)
{
    char name[32];
    std::snprintf(name, sizeof name, "%d.ovw", s->trackID);
    return pathInFolder(audioFilesFolder, name);
}

void saveOverview(const Song* s)
{
    std::string path = overviewPath(s);
    if (path.empty()) reportFatalError(-1, "saveOverview", "ovwFuncts", 877);
    // The whole record is built in memory first, so the file is replaced in one step.
    ByteWriter w;
    writeOverview(w, s);
    int err = replaceFileAtomically(path, w.data(), kTypeUnknown, kCreatorBrevolta);
    if (err != 0) reportFatalError(err, "saveOverview", "ovwFuncts", 877);
}

int copySampleOverview(Song* s, const std::string& sampleFolderPath)
{
    std::string path = sampleFolderPath + "/" + std::to_string(s->trackID) + ".ovw";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Reads straight into the track, so a damaged file costs it the points it had, and nothing is
    // saved.
    int r = readOverview(fd, s);
    ::close(fd);
    if (r != 0) return -1;
    saveOverview(s);
    return 0;
}

void installOverviewHooks() { libraryHooks.copySampleOverview = copySampleOverview; }

bool loadOverviewFile(Song* s)
{
    if (s->ovwData) return true;
    std::string path = overviewPath(s);
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The result is ignored, so true means the file could be opened, not that ovwData is set.
    readOverview(fd, s);  // a damaged file leaves the track without points
    ::close(fd);
    return true;
}

int prepareSongFiles(Song* s, int overviewRequired)
{
    bool haveOverview = loadOverviewFile(s);
    // Only the value 1 makes a missing overview an error. A damaged file passes here, because
    // loadOverviewFile returns true for it.
    bool loadable = !(overviewRequired == 1 && !haveOverview);
    if (loadable && loadVBRMap(s) != 0) loadable = false;
    if (!loadable) {
        doAlert("Couldn't load track", "One or more files associated with this track are missing.");
        setSongState(s, kSongMissing, 0);
        return 1;
    }
    return 0;
}
