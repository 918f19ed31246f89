// WAV, AIFF and AIFF-C recognition by their chunk walk, MP3 recognition, and temporary WAV files.

#include "import/audioformats.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fatal.h"
#include "app/folders.h"
#include "engine/source.h"
#include "library/song.h"
#include "platform/files.h"

// Decides from a file's bytes whether its audio can be used, and fills a Song's format fields.
// containerOfFile picks the reader from the first 12 bytes; the reader checks sizes through
// ChunkFile, then leaves the descriptor at the first sample or frame, where examineAudioFile reads
// audioStart. Readers end in reject or accept, which set the thread's reason, so it must be
// fetched before the next reader runs. Temporary files follow a fixed order: createTempRawFile
// makes an empty one, the samples go in from byte 44, writeWavHeader then derives the sizes from
// the length, and setupSongForTempRaw relies on that layout.
static const char* const kSourceFile = "audioformats.cpp";

int highestTempRaw = 0;

// Only the pointer is kept, so every text passed to reject has to outlive the call: literals, or
// the per-thread buffer of noMp3FrameReason.
static thread_local const char* lastRejection = "";

const char* rejectionReason() { return lastRejection; }

static int reject(const char* why)
{
    lastRejection = why;
    return -1;
}

static int accept()
{
    lastRejection = "";
    return 0;
}

namespace {

// Reads and skips against the file's length, at a tracked position.
struct ChunkFile {
    int fd;
    // Stays 0 when fstat fails, which makes every read of at least one byte fail.
    int64_t size = 0;
    int64_t pos = 0;

    explicit ChunkFile(int f) : fd(f)
    {
        struct stat st;
        if (fstat(fd, &st) == 0) size = st.st_size;
    }
    bool read(void* buf, int64_t n)
    {
        // Comparing n with size - pos, rather than pos + n with size, cannot overflow however
        // large n is, and keeps pos within 0 to size.
        if (n < 0 || n > size - pos) return false;
        if (readFullyAt(fd, buf, size_t(n), off_t(pos)) != ssize_t(n)) return false;
        pos += n;
        return true;
    }
    bool skip(int64_t n)
    {
        if (n < 0 || n > size - pos) return false;
        pos += n;
        return true;
    }
    // Moves the descriptor's own offset, which the tracked pos does not follow. at may equal size,
    // as with an empty data chunk at the end of the file.
    bool positionAt(int64_t at) { return at >= 0 && at <= size && lseek(fd, off_t(at), SEEK_SET) == off_t(at); }
};

// Each byte is widened to unsigned before shifting; a last byte of 0x80 or more would not fit a
// signed int. 44 AC 00 00 gives 0xAC44 = 44100.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The 80-bit extended float of an AIFF sample rate.
double extendedToDouble(const uint8_t* p)
{
    // The low 15 bits are the exponent, biased by 16383, and the mantissa carries its integer bit,
    // hence the further 63. For 40 0E AC 44 and six zero bytes: exponent 16398, mantissa 44100 x
    // 2^48, and 16398 - 16383 - 63 = -48, so the result is exactly 44100, which lets
    // readAiffHeader compare for equality.
    int exponent = (p[0] & 0x7F) << 8 | p[1];
    uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i) mantissa = mantissa << 8 | p[2 + i];
    if (exponent == 0 && mantissa == 0) return 0;
    // Infinities and NaN both become NaN, which is unequal to 44100.0 and so is refused as a wrong
    // rate.
    if (exponent == 0x7FFF) return NAN;
    double v = std::ldexp(double(mantissa), exponent - 16383 - 63);
    return (p[0] & 0x80) ? -v : v;
}

}  // namespace

// Walks the chunks until both "fmt " and "data" have been seen, in either order; chunks with other
// names are skipped.
int readWavHeader(int fileRef)
{
    ChunkFile f(fileRef);
    uint8_t head[12];
    if (!f.read(head, 12)) return reject("shorter than a RIFF header");
    if (std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4)) return reject("not a RIFF WAVE file");
    bool haveFmt = false, haveData = false;
    int64_t dataStart = 0;
    for (;;) {
        uint8_t ch[8];
        if (!f.read(ch, 8)) return reject(haveFmt ? "no \"data\" chunk" : "no \"fmt \" chunk");
        int64_t size = le32(ch + 4);
        int64_t consumed = 0;
        if (!std::memcmp(ch, "data", 4)) {
            dataStart = f.pos;
            haveData = true;
        } else if (!std::memcmp(ch, "fmt ", 4)) {
            // The longer form with an extension size (18 bytes or more) is refused even for plain
            // PCM.
            if (size != 16) return reject("\"fmt \" chunk is not 16 bytes");
            uint8_t fmt[16];
            if (!f.read(fmt, 16)) return reject("\"fmt \" chunk is cut short");
            consumed = 16;
            if (le16(fmt) != 1) return reject("not PCM");
            if (le16(fmt + 2) != 2) return reject("not stereo");
            if (le32(fmt + 4) != 44100) return reject("not 44100 Hz");
            if (le16(fmt + 14) != 16) return reject("not 16-bit");
            haveFmt = true;
        }
        // Chunks start at even offsets: a size of 5 occupies 6 bytes. What the branch above
        // already read is taken off the skip.
        int64_t padded = size + (size & 1);
        if (!f.skip(padded - consumed)) return reject("a chunk runs past the end of the file");
        if (haveFmt && haveData) {
            if (!f.positionAt(dataStart)) return reject("cannot position at the samples");
            return accept();
        }
    }
}

// The same walk with big-endian sizes. song may be null, and it is written only once both chunks
// are accepted, so a rejected file leaves it unchanged.
int readAiffHeader(Song* song, int fileRef)
{
    ChunkFile f(fileRef);
    uint8_t head[12];
    if (!f.read(head, 12)) return reject("shorter than a FORM header");
    if (std::memcmp(head, "FORM", 4)) return reject("not an IFF FORM file");
    bool aifc;
    if (!std::memcmp(head + 8, "AIFF", 4)) aifc = false;
    else if (!std::memcmp(head + 8, "AIFC", 4)) aifc = true;
    else return reject("not an AIFF or AIFF-C file");

    bool haveComm = false, haveSsnd = false;
    int64_t sampleStart = 0;
    uint32_t frames = 0;
    uint8_t format = kFormatAIFF;
    for (;;) {
        uint8_t ch[8];
        if (!f.read(ch, 8)) return reject(haveComm ? "no \"SSND\" chunk" : "no \"COMM\" chunk");
        int64_t size = int64_t(bigEndianWord(ch + 4));
        int64_t consumed = 0;
        if (!std::memcmp(ch, "SSND", 4)) {
            uint8_t s[8];
            // The chunk opens with an offset and a block size of 4 bytes each; only the offset is
            // used.
            if (size < 8 || !f.read(s, 8)) return reject("\"SSND\" chunk is cut short");
            consumed = 8;
            int64_t offset = bigEndianWord(s);
            if (offset > size - 8) return reject("\"SSND\" offset lies outside the chunk");
            // pos already stands after those 8 bytes: with pos 54 and offset 0 the samples start
            // at 54.
            sampleStart = f.pos + offset;
            haveSsnd = true;
        } else if (!std::memcmp(ch, "COMM", 4)) {
            // Has to come before the read, since size is the file's word and comm holds just
            // kMaxCommChunk bytes.
            if (size > kMaxCommChunk) return reject("\"COMM\" chunk too large");
            uint8_t comm[kMaxCommChunk];
            if (!f.read(comm, size)) return reject("\"COMM\" chunk is cut short");
            consumed = size;
            // AIFF-C adds a 4-byte compression type at offset 18, so it needs 22 bytes. Nothing in
            // comm is looked at before this test, as a shorter chunk leaves the rest unset.
            if (size < (aifc ? 22 : 18)) return reject("\"COMM\" chunk too small");
            if (be16(comm) != 2) return reject("not stereo");
            if (be16(comm + 6) != 16) return reject("not 16-bit");
            if (extendedToDouble(comm + 8) != 44100.0) return reject("not 44100 Hz");
            // A frame is two 16-bit samples, 4 bytes: 44100 frames need 176400 bytes. The check
            // below multiplies in 64 bits because four times a 32-bit count can exceed 32 bits.
            frames = bigEndianWord(comm + 2);
            if (aifc) {
                if (!std::memcmp(comm + 18, "NONE", 4)) format = kFormatAIFF;
                else if (!std::memcmp(comm + 18, "sowt", 4)) format = kFormatRaw;
                else return reject("compressed AIFF-C");
            }
            // The samples the chunk announces must fit in the file.
            if (int64_t(frames) * 4 > f.size) return reject("more sample frames than the file holds");
            haveComm = true;
        }
        int64_t padded = size + (size & 1);
        if (!f.skip(padded - consumed)) return reject("a chunk runs past the end of the file");
        if (haveComm && haveSsnd) {
            if (sampleStart > f.size || !f.positionAt(sampleStart)) return reject("cannot position at the samples");
            if (song) {
                song->totalSamples = int32_t(frames);
                song->fileSize = int32_t(frames * 4);
                song->format = format;
            }
            return accept();
        }
    }
}

// The container a file's first 12 bytes announce: a WAV or AIFF file is read as that or not at
// all (its samples are never searched for MP3 frames).
enum class Container { none, wav, aiff };

static Container containerOf(const uint8_t* head, size_t n)
{
    if (n < 12) return Container::none;
    if (!std::memcmp(head, "RIFF", 4) && !std::memcmp(head + 8, "WAVE", 4)) return Container::wav;
    if (!std::memcmp(head, "FORM", 4) && (!std::memcmp(head + 8, "AIFF", 4) || !std::memcmp(head + 8, "AIFC", 4)))
        return Container::aiff;
    return Container::none;
}

static Container containerOfFile(int fd)
{
    uint8_t head[12];
    ssize_t got = readFullyAt(fd, head, sizeof head, 0);
    return containerOf(head, got > 0 ? size_t(got) : 0);
}

// Why a file without an accepted MPEG-1 layer III 44100 Hz frame is refused: other MPEG audio
// (another version, layer or rate: a header confirmed by a second one a frame later) is named.
static const char* noMp3FrameReason(const uint8_t* buf, int n)
{
    static thread_local char text[160];
    for (int j = 0; j + 4 <= n; ++j) {
        if (buf[j] != 0xFF || (buf[j + 1] & 0xE0) != 0xE0) continue;
        MpegHeaderInfo a, b;
        if (!describeMpegAudioHeader(bigEndianWord(buf + j), &a)) continue;
        int next = j + a.frameLength;
        // The second header must lie inside the buffer too: a 417-byte frame at 10 is confirmed at
        // 427.
        if (a.frameLength < 24 || next + 4 > n || !describeMpegAudioHeader(bigEndianWord(buf + next), &b)) continue;
        if (std::strcmp(a.version, b.version) != 0 || a.layer != b.layer || a.sampleRate != b.sampleRate) continue;
        static const char* const kLayers[4] = {"", "I", "II", "III"};
        std::snprintf(text, sizeof text, "%s layer %s at %d Hz: only MPEG-1 layer III at 44100 Hz plays", a.version,
                      kLayers[a.layer], a.sampleRate);
        return text;
    }
    return "no MP3 frame header in the first 4096 bytes";
}

// Looks for a frame only in the first 4096 bytes, and a shorter file is refused even if it holds
// one. song may be null, in which case the header is checked and nothing stored.
int readMp3Header(Song* song, int fileRef, bool fullInfo)
{
    ChunkFile f(fileRef);
    uint8_t buf[4096];
    if (!f.read(buf, sizeof buf)) {
        Container c = containerOfFile(fileRef);
        if (c != Container::none) return reject(c == Container::wav ? "a WAV file, not MP3" : "an AIFF file, not MP3");
        return reject("shorter than 4096 bytes");
    }
    Container c = containerOf(buf, sizeof buf);
    if (c != Container::none) return reject(c == Container::wav ? "a WAV file, not MP3" : "an AIFF file, not MP3");
    int at = findFrameHeader(0, buf, int(sizeof buf));
    if (at < 0) return reject(noMp3FrameReason(buf, int(sizeof buf)));
    // fileSize is 32-bit; testing here, before song is written, keeps the length from wrapping.
    if (f.size > INT32_MAX) return reject("larger than 2 GB");
    if (song) {
        song->format = kFormatMP3;
        song->fileSize = int32_t(f.size);
        song->audioStart = at;
        song->bitrateKbps = int16_t(headerBitrate(bigEndianWord(buf + at)));
        // Without fullInfo a variable-rate file keeps the first frame's bit rate. With it, 0 marks
        // the file as variable, and examineAudioFile then takes the length from the frame count.
        if (fullInfo && isVBRFile(fileRef)) {
            song->bitrateKbps = 0;
            createVBRMap(fileRef, song);
        }
    }
    if (!f.positionAt(at)) return reject("cannot position at the first frame");
    return accept();
}

int detectAudioFormatOfPath(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reject("cannot be opened");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        ::close(fd);
        return reject(folder ? "is a folder" : "is not a regular file");
    }
    int result = -1;
    // A WAV or AIFF file is that or nothing: the reader's reason stands.
    const Container container = containerOfFile(fd);
    if (container == Container::wav) {
        if (readWavHeader(fd) == 0) result = kFormatWAVE;
    } else if (container == Container::aiff) {
        Song s{};
        if (readAiffHeader(&s, fd) == 0) result = s.format;
    } else if (readMp3Header(nullptr, fd, false) == 0) {
        result = kFormatMP3;
    } else {
        // Replaces the MP3 reader's reason, because here the file matched none of the three kinds.
        lastRejection = "not a 16-bit stereo 44100 Hz WAV, AIFF or AIFF-C file, nor an MP3 file";
    }
    ::close(fd);
    return result;
}

int detectAudioFormat(const FileSpec& location)
{
    std::string path;
    if (specToPath(location, path) != 0) return reject("the location does not resolve");
    return detectAudioFormatOfPath(path);
}

// ---------------------------------------------------------------------------------------------

void createTempRawFile(FileSpec* tempSpec, uint8_t* usingTempRaw)
{
    std::string folder = folderPath(audioFilesFolder);
    // Bounded so that a folder full of earlier files ends in the fatal error rather than an
    // endless loop.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        int n = highestTempRaw + 1;
        char name[32];
        std::snprintf(name, sizeof name, ".tempRaw%05d.wav", n);
        highestTempRaw = n;
        std::string path = folder.empty() ? std::string() : folder + "/" + name;
        if (path.empty()) break;
        // O_EXCL makes the open fail on an existing file instead of taking it over.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // left by an earlier run: take the next number
            break;
        }
        ::close(fd);
        setTypeCreator(path, kTypeUnknown, kCreatorBrevolta);
        if (specFromPath(path, *tempSpec) != 0) break;
        *usingTempRaw = 1;
        return;
    }
    reportFatalError(-1, "createTempRawFile", kSourceFile, __LINE__);
}

// Call it once the samples are written behind 44 reserved bytes, as both sizes come from the
// current length: a file of 176444 bytes gets 176436 for RIFF and 176400 for "data", one second.
int writeWavHeader(int fileRef)
{
    struct stat st;
    if (fstat(fileRef, &st) != 0) return errno;
    uint32_t length = uint32_t(st.st_size);
    uint8_t h[44];
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i));
    };
    auto put16 = [&](int at, uint32_t v) {
        h[at] = uint8_t(v);
        h[at + 1] = uint8_t(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    put32(4, length - 8);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, 44100);
    put32(28, 176400);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(40, length - 44);
    // pwrite leaves the descriptor's offset alone. A short write may not set errno, hence EIO: 0
    // would read as success.
    if (::pwrite(fileRef, h, sizeof h, 0) != ssize_t(sizeof h)) return errno ? errno : EIO;
    if (lseek(fileRef, 0, SEEK_END) < 0) return errno;
    return 0;
}

int setupSongForTempRaw(Song* song, const FileSpec& tempSpec)
{
    std::string path;
    struct stat st;
    if (specToPath(tempSpec, path) != 0 || ::stat(path.c_str(), &st) != 0) return -1;
    song->fileSize = int32_t(st.st_size);
    // 44 bytes of header and 4 per frame: 176444 bytes give 44100 frames. A last incomplete frame
    // is dropped by the division.
    song->totalSamples = int32_t((st.st_size - 44) / 4);
    song->audioStart = 44;
    song->format = kFormatWAVE;
    return 0;
}

std::string tempRawDisplayName(bool fromAudioCD, int trackNum, const std::string& sourceName)
{
    char buf[300];
    if (fromAudioCD) std::snprintf(buf, sizeof buf, "Track %d", trackNum);
    else std::snprintf(buf, sizeof buf, "Local WAVE of %s", sourceName.c_str());
    return buf;
}

int examineAudioFile(const std::string& path, Song* song, bool fullInfo, std::string* why)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = std::string("cannot be opened: ") + std::strerror(errno);
        return -1;
    }
    struct stat st;
    const bool stated = fstat(fd, &st) == 0;
    int64_t length = stated ? int64_t(st.st_size) : 0;
    // Folders, devices and pipes open too; only a file with something in it can be audio.
    const char* notAudio = !stated                 ? "cannot be examined"
                           : S_ISDIR(st.st_mode)   ? "is a folder"
                           : !S_ISREG(st.st_mode)  ? "is not a regular file"
                           : length == 0           ? "is empty"
                                                   : nullptr;
    if (notAudio) {
        ::close(fd);
        if (why) *why = notAudio;
        return -1;
    }
    int result = 0;
    std::string reasons;
    // A WAV or AIFF file is read as that or refused with its reader's reason: its samples are
    // never searched for MP3 frames.
    const Container container = containerOfFile(fd);
    if (container == Container::wav) {
        if (readWavHeader(fd) == 0) {
            song->format = kFormatWAVE;
            song->audioStart = int32_t(lseek(fd, 0, SEEK_CUR));
            song->fileSize = int32_t(std::min<int64_t>(length, INT32_MAX));
            song->totalSamples = (song->fileSize - song->audioStart) / 4;
        } else {
            reasons = std::string("WAV: ") + rejectionReason();
            result = -1;
        }
    } else if (container == Container::aiff) {
        if (readAiffHeader(song, fd) == 0) {
            song->audioStart = int32_t(lseek(fd, 0, SEEK_CUR));
        } else {
            reasons = std::string("AIFF: ") + rejectionReason();
            result = -1;
        }
    } else {
        // Neither reader ran, so their reasons are written out here; on success the text is
        // discarded below.
        reasons = "WAV: not a RIFF WAVE file; AIFF: not an IFF FORM file";
        if (readMp3Header(song, fd, fullInfo) == 0) {
            if (song->bitrateKbps == 0) {
                song->totalSamples = song->vbrFrameCount * 1152;
            } else if (fullInfo) {
                // Every frame of the file, counted: the source plays to the last one.
                song->totalSamples = int32_t(std::min<int64_t>(int64_t(countMp3Frames(fd, song->audioStart)) * 1152, INT32_MAX));
            } else {
                // An estimate: 1 kbps is 125 bytes a second, so 4000000 bytes at 128 kbps last 250
                // seconds, or 11025000 samples.
                song->totalSamples = int32_t(double(song->fileSize - song->audioStart) /
                                             (double(song->bitrateKbps) * 125) * 44100);
            }
        } else {
            reasons += std::string("; MP3: ") + rejectionReason();
            result = -1;
        }
    }
    ::close(fd);
    if (why) *why = result == 0 ? std::string() : reasons;
    return result;
}
