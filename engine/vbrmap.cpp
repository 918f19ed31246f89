// The VBR map of an MP3 track: byte offset and bit rate of every frame, built at import, kept
// in "%d.vmp" in the audio-files folder and embedded in the import queue file.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fatal.h"
#include "app/folders.h"
#include "engine/source.h"
#include "library/song.h"
#include "platform/bytes.h"
#include "platform/files.h"

static const char* const kSourceFile = "vbrmap.cpp";
static constexpr uint32_t kTypeVbrMap = makeOSType("vmap");

void freeVBRMap(Song* song)
{
    std::free(song->vbrMap);
    song->vbrMap = nullptr;
    song->vbrFrameCount = 0;
}

void createVBRMap(int fileRef, Song* song)
{
    freeVBRMap(song);
    // Room for a file whose average bit rate is 64 kbit/s or more to begin with. Quiet stretches
    // of a VBR file use 32 kbit/s frames, so a track can average less: the map then grows rather
    // than stopping the program over a file it plays well.
    int64_t capacity = int64_t(double(song->fileSize) / double(frameBytes(64)));
    if (capacity < 16) capacity = 16;
    VbrMapEntry* map = static_cast<VbrMapEntry*>(myalloc(long((capacity + 1) * sizeof(VbrMapEntry))));
    int64_t count = 0;
    off_t pos = song->audioStart;
    uint8_t head[10];
    while (readFullyAt(fileRef, head, sizeof head, pos) == ssize_t(sizeof head)) {
        uint32_t h = bigEndianWord(head);
        if (!isFrameHeader(h, 0)) break;
        if (count >= capacity) {
            int64_t grown = std::min<int64_t>(capacity * 2, INT32_MAX - 1);
            auto* bigger = grown > capacity
                               ? static_cast<VbrMapEntry*>(std::realloc(map, size_t(grown + 1) * sizeof(VbrMapEntry)))
                               : nullptr;
            if (!bigger) {
                std::free(map);
                reportFatalError(-1, "createVBRMap", kSourceFile, __LINE__);
                return;
            }
            map = bigger;
            capacity = grown;
        }
        map[count].kbps = int16_t(headerBitrate(h));
        map[count].zero = 0;
        map[count].offset = int32_t(pos - song->audioStart);
        ++count;
        pos += headerFrameLength(h);
    }
    if (count == 0) {
        std::free(map);
        reportFatalError(-1, "createVBRMap", kSourceFile, __LINE__);
        return;
    }
    map[count] = VbrMapEntry{0, 0, 0};
    song->vbrMap = map;
    song->vbrFrameCount = int32_t(count);
}

int32_t countMp3Frames(int fileRef, int32_t audioStart)
{
    int64_t count = 0;
    off_t pos = audioStart;
    // Read in large pieces: one system call per frame would cost more than the decoding.
    std::vector<uint8_t> buf(1 << 16);
    off_t bufAt = 0;
    ssize_t have = 0;
    for (;;) {
        if (pos < bufAt || pos + 4 > bufAt + have) {
            bufAt = pos;
            have = readFullyAt(fileRef, buf.data(), buf.size(), pos);
            if (have < 4) break;
        }
        uint32_t h = bigEndianWord(buf.data() + (pos - bufAt));
        if (!isFrameHeader(h, 0)) break;
        ++count;
        pos += headerFrameLength(h);
    }
    return int32_t(std::min<int64_t>(count, INT32_MAX));
}

// The bit rates of a file's frames, walked from its first frame header: 1 when they differ,
// 0 when they are all the same, -1 when the walk stopped before the end of the file (damage).
// A first frame with a Xing or Info tag is left out (its rate is the tag's own).
static int walkedBitrates(int fileRef, int64_t length)
{
    uint8_t head[4096];
    ssize_t got = readFullyAt(fileRef, head, sizeof head, 0);
    if (got < 4) return -1;
    int j = findFrameHeader(0, head, int(got));
    if (j < 0) return -1;
    std::vector<uint8_t> buf(1 << 16);
    off_t pos = j, bufAt = 0;
    ssize_t have = 0;
    int first = -1;
    for (int64_t frame = 0;; ++frame) {
        if (pos < bufAt || pos + 40 > bufAt + have) {
            bufAt = pos;
            have = readFullyAt(fileRef, buf.data(), buf.size(), pos);
            if (have < 4) return pos + 128 >= length ? 0 : -1;  // the end (an ID3v1 tag may follow)
        }
        const uint8_t* p = buf.data() + (pos - bufAt);
        uint32_t h = bigEndianWord(p);
        if (!isFrameHeader(h, 0)) return pos + 128 >= length ? 0 : -1;
        int side = ((h >> 6) & 3) == 3 ? 17 : 32;
        bool tag = frame == 0 && pos + 4 + side + 4 <= bufAt + have &&
                   (std::memcmp(p + 4 + side, "Xing", 4) == 0 || std::memcmp(p + 4 + side, "Info", 4) == 0);
        int kbps = headerBitrate(h);
        if (!tag) {
            if (first < 0) first = kbps;
            else if (kbps != first) return 1;
        }
        pos += headerFrameLength(h);
    }
}

int isVBRFile(int fileRef)
{
    struct stat st;
    if (fstat(fileRef, &st) != 0) return 0;
    // A file whose every frame can be looked at is decided by all of them: a variable-rate file
    // taken for a constant one would lose every frame of another rate. Only a damaged file (its
    // walk stops short) is left to the random probes.
    int walked = walkedBitrates(fileRef, int64_t(st.st_size));
    if (walked >= 0) return walked;
    int64_t usable = int64_t(st.st_size) - 0x1100;
    if (usable <= 0) return 0;
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<int64_t> where(0, usable - 1);
    uint8_t buf[4096];
    int previous = -1;
    for (int probe = 0; probe < 30; ++probe) {
        if (readFullyAt(fileRef, buf, sizeof buf, off_t(where(random))) != ssize_t(sizeof buf)) continue;
        int j = findFrameHeader(0, buf, int(sizeof buf));
        if (j < 0) continue;
        int kbps = headerBitrate(bigEndianWord(buf + j));
        if (previous >= 0 && kbps != previous) return 1;
        previous = kbps;
    }
    return 0;
}

void writeVBRMap(ByteWriter& out, const Song* song)
{
    const VbrMapEntry* e = vbrEntries(song);
    int32_t count = e ? song->vbrFrameCount : 0;
    out.be32(count);
    if (count == 0) return;
    for (int32_t i = 0; i <= count; ++i) {
        out.be16(e[i].kbps);
        out.be16(e[i].zero);
        out.be32(e[i].offset);
    }
}

int readVBRMap(ByteReader& in, Song* song)
{
    int32_t count;
    if (!in.be32(count)) {
        reportFatalError(-1, "readVBRMap", kSourceFile, __LINE__);
        return -1;
    }
    freeVBRMap(song);
    if (count == 0) return 0;
    // The entries must be there before anything is allocated for them.
    if (count < 0 || uint64_t(count) + 1 > in.remaining() / sizeof(VbrMapEntry)) {
        return -1;
    }
    VbrMapEntry* map = static_cast<VbrMapEntry*>(std::malloc((size_t(count) + 1) * sizeof(VbrMapEntry)));
    if (!map) return -1;
    for (int32_t i = 0; i <= count; ++i) {
        int16_t kbps, zero;
        int32_t offset;
        if (!in.be16(kbps) || !in.be16(zero) || !in.be32(offset)) {
            std::free(map);
            return -1;
        }
        map[i] = VbrMapEntry{kbps, zero, offset};
    }
    song->vbrMap = map;
    song->vbrFrameCount = count;
    return 0;
}

std::string vbrMapPath(const Song* song)
{
    return pathInFolder(audioFilesFolder, std::to_string(song->trackID) + ".vmp");
}

void saveVBRMap(Song* song)
{
    if (song->format != kFormatMP3 || song->bitrateKbps >= 1) return;
    std::string path = vbrMapPath(song);
    if (path.empty()) {
        reportFatalError(-1, "saveVBRMap", kSourceFile, __LINE__);
        return;
    }
    ByteWriter w;
    writeVBRMap(w, song);
    int err = replaceFileAtomically(path, w.data(), kTypeVbrMap, kCreatorBrevolta);
    if (err != 0) reportFatalError(err, "saveVBRMap", kSourceFile, __LINE__);
}

int loadVBRMap(Song* song)
{
    if (song->format != kFormatMP3 || song->bitrateKbps >= 1 || song->vbrMap) return 0;
    std::string path = vbrMapPath(song);
    std::vector<uint8_t> data;
    if (path.empty() || readWholeFile(path, data) != 0) return -1;
    ByteReader r(data);
    return readVBRMap(r, song);
}
