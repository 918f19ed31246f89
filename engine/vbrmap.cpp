// The VBR map of an MP3 track: byte offset and bit rate of every frame, built at import, kept
// in "%d.vmp" in the audio-files folder and embedded in the import queue file.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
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

int isVBRFile(int fileRef)
{
    struct stat st;
    if (fstat(fileRef, &st) != 0) return 0;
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
