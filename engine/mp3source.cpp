// The deck sample source: PCM reads, MP3 frame decoding with LAME's decoder, seeking, and the
// conversions between samples, beats, frames and file offsets.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <lame/lame.h>
#include <unistd.h>

#include "app/fatal.h"
#include "engine/clock.h"
#include "engine/records.h"
#include "engine/source.h"
#include "library/song.h"
#include "library/songs.h"
#include "platform/files.h"

static const char* const kSourceFile = "mp3source.cpp";

std::mutex decoderLock;

// ---------------------------------------------------------------------------------------------
// Frame headers

static const int16_t kLayer3Kbps[2][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},      // MPEG-2, 2.5
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},  // MPEG-1
};

int headerBitrate(uint32_t h)
{
    int row = ((h >> 19) & 3) == 3 ? 1 : 0;
    return kLayer3Kbps[row][(h >> 12) & 15];
}

bool isFrameHeader(uint32_t h, int kbps)
{
    if ((h & 0xFFE60000u) != 0xFFE20000u) return false;  // sync and layer III
    if ((h & 0x00000C00u) != 0) return false;            // sampling-rate index 0
    if ((h & 3) == 2) return false;                      // emphasis
    // MPEG-1 only: MPEG-2 and 2.5 (whose rate index 0 means 22050 and 11025 Hz) do not play.
    if (((h >> 19) & 3) != 3) return false;
    if (kbps != 0 && headerBitrate(h) != kbps) return false;
    return true;
}

bool describeMpegAudioHeader(uint32_t h, MpegHeaderInfo* info)
{
    if ((h & 0xFFE00000u) != 0xFFE00000u) return false;  // 11 sync bits
    int version = (h >> 19) & 3;                          // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    int layerBits = (h >> 17) & 3;                        // 1 layer III, 2 layer II, 3 layer I
    int rateIndex = (h >> 10) & 3;
    int kbpsIndex = (h >> 12) & 15;
    if (version == 1 || layerBits == 0 || rateIndex == 3 || kbpsIndex == 15 || kbpsIndex == 0 || (h & 3) == 2)
        return false;
    static const int kRates[3] = {44100, 48000, 32000};
    static const int16_t kKbps[2][3][16] = {
        {// MPEG-1: layers I, II, III
         {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
        {// MPEG-2 and 2.5: layers I, II, III
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
    };
    int layer = 4 - layerBits;
    bool mpeg1 = version == 3;
    int rate = kRates[rateIndex] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
    int kbps = kKbps[mpeg1 ? 0 : 1][layer - 1][kbpsIndex];
    int pad = (h >> 9) & 1;
    int length;
    if (layer == 1) length = (12000 * kbps / rate + pad) * 4;
    else if (layer == 3 && !mpeg1) length = 72000 * kbps / rate + pad;
    else length = 144000 * kbps / rate + pad;
    if (info) {
        info->version = version == 3 ? "MPEG-1" : version == 2 ? "MPEG-2" : "MPEG-2.5";
        info->layer = layer;
        info->sampleRate = rate;
        info->kbps = kbps;
        info->frameLength = length;
    }
    return true;
}

float frameBytes(int kbps)
{
    if (kbps == 0) kbps = 512;
    return float(double(kbps) * 144 * 1000 / 44100);
}

int headerFrameLength(uint32_t h)
{
    return int(frameBytes(headerBitrate(h))) + ((h & 0x200) ? 1 : 0);
}

int findFrameHeader(int kbps, const uint8_t* bytes, int n)
{
    for (int j = 0; j < n - 4; ++j) {
        if (bytes[j] != 0xFF || (bytes[j + 1] & 0xE0) != 0xE0) continue;
        uint32_t h = bigEndianWord(bytes + j);
        if (!isFrameHeader(h, kbps)) continue;
        int L = headerFrameLength(h);
        if (j + L + 4 > n) return j;
        if (bytes[j + L] == 0xFF && (bytes[j + L + 1] & 0xE0) == 0xE0 && isFrameHeader(bigEndianWord(bytes + j + L), kbps))
            return j;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Track positions

const VbrMapEntry* vbrEntries(const Song* song) { return static_cast<const VbrMapEntry*>(song->vbrMap); }

int32_t frameForFilePos(Song* song, int32_t pos, double* fraction)
{
    if (song->bitrateKbps != 0) {
        double q = double(pos) / frameBytes(song->bitrateKbps);
        double f = std::floor(q);
        if (fraction) *fraction = q - f;
        return int32_t(f);
    }
    const VbrMapEntry* e = vbrEntries(song);
    int32_t n = song->vbrFrameCount;
    if (!e || n <= 0 || pos < 0 || int64_t(pos) + song->audioStart > song->fileSize) return -1;
    // The end of frame i: the next frame's offset, or for the last one its offset + 1 + its length.
    auto frameEnd = [&](int32_t i) -> double {
        if (i + 1 < n) return e[i + 1].offset;
        return e[i].offset + 1 + double(frameBytes(e[i].kbps));
    };
    if (pos < e[0].offset || pos >= frameEnd(n - 1)) return -1;
    // The last entry whose offset <= pos.
    int32_t lo = 0, hi = n - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        if (e[mid].offset <= pos)
            lo = mid;
        else
            hi = mid - 1;
    }
    double start = e[lo].offset, end = frameEnd(lo);
    if (!(pos < end) || end <= start) return -1;
    if (fraction) *fraction = (pos - start) / (end - start);
    return lo;
}

int32_t songDelStartSamp(Song* song)
{
    if (song->format != kFormatMP3) return song->delStartBytes / 4;
    if (song->delStartBytes == 0) return 0;
    if (song->delStartFrame == 0) {
        if (song->bitrateKbps == 0 && !song->vbrMap) reportFatalError(-1, "songDelStartSamp", kSourceFile, __LINE__);
        double r = 0;
        int32_t F = frameForFilePos(song, song->delStartBytes, &r);
        if (F < 0) reportFatalError(-1, "songDelStartSamp", kSourceFile, __LINE__);
        song->delStartFrame = F + int32_t(std::rint(r)) + 1;
    }
    return (song->delStartFrame - 1) * kPcmFrames;
}

int32_t playableSamples(Song* song) { return song->totalSamples - song->delEndSamples - songDelStartSamp(song); }

int64_t fileOffsetOfSample(Song* song, int32_t sample)
{
    if (song->format != kFormatMP3) return int64_t(song->audioStart) + song->delStartBytes + int64_t(sample) * 4;
    int64_t frame = (int64_t(sample) + songDelStartSamp(song)) / kPcmFrames;
    if (song->bitrateKbps != 0) return song->audioStart + int64_t(std::rint(double(frame) * frameBytes(song->bitrateKbps)));
    const VbrMapEntry* e = vbrEntries(song);
    if (!e || frame < 0 || frame >= song->vbrFrameCount) return -1;
    return int64_t(song->audioStart) + e[frame].offset;
}

int32_t sampleOfFileOffset(Song* song, int64_t offset)
{
    if (song->format != kFormatMP3) return int32_t((offset - song->audioStart - song->delStartBytes) / 4);
    double fraction = 0;
    int64_t rel = offset - song->audioStart;
    if (rel < 0 || rel > INT32_MAX) return -1;
    int32_t frame = frameForFilePos(song, int32_t(rel), &fraction);
    if (frame < 0) return -1;
    return int32_t((frame + fraction) * kPcmFrames) - songDelStartSamp(song);
}

double deckSourceBeat(Deck* deck)
{
    Song* song = deck->song;
    if (song->format == kFormatMP3) return trackBeatOf(song, deck->rawPos);
    off_t at = deck->fileRef > 0 ? lseek(deck->fileRef, 0, SEEK_CUR) : -1;
    if (at < 0) return trackBeatOf(song, deck->rawPos);
    return trackBeatOf(song, double((int64_t(at) - song->audioStart - song->delStartBytes) / 4));
}

// ---------------------------------------------------------------------------------------------
// Decoder state

static void quietReport(const char*, va_list) {}

static hip_t newDecoder()
{
    hip_t h = hip_decode_init();
    if (h) {
        // The decoder's own complaints about damaged data would flood standard error; the
        // source reports what matters itself.
        hip_set_errorf(h, quietReport);
        hip_set_debugf(h, quietReport);
        hip_set_msgf(h, quietReport);
    }
    return h;
}

// A new decoder state in place of the old one (decoderLock is taken here).
static void restartDecoder(Deck* deck)
{
    std::lock_guard<std::mutex> lock(decoderLock);
    if (deck->decoder) hip_decode_exit(deck->decoder);
    deck->decoder = newDecoder();
    deck->decoderFed = 0;
    deck->decoderFresh = 1;
}

void initMP3Code()
{
    {
        std::lock_guard<std::mutex> lock(decoderLock);
        hip_t h = newDecoder();
        if (!h) reportFatalError(-1, "initMP3Code", kSourceFile, __LINE__);
        hip_decode_exit(h);
    }
    libraryHooks.freeVBRMap = freeVBRMap;
}

void resetDecoderStream(Deck* deck)
{
    deck->rawPos = 0;
    deck->mp3BufIndex = kMp3BufBytes;
    deck->mp3BufEnd = kMp3BufBytes;
    deck->mp3AtEOF = 0;
    deck->frameSampleIndex = kPcmFrames;
    deck->streamLead = -1;
    restartDecoder(deck);
}

void releaseDecoderStream(Deck* deck)
{
    std::lock_guard<std::mutex> lock(decoderLock);
    if (deck->decoder) hip_decode_exit(deck->decoder);
    deck->decoder = nullptr;
    deck->decoderFed = 0;
    deck->decoderFresh = 0;
}

int openAudioFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == 0) {
        // 0 means "closed" in a deck: move the descriptor off it.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        fd = moved;
    }
    return fd < 0 ? -1 : fd;
}

int refillMp3Buf(Deck* deck)
{
    // Only what came from the file is kept: after a short read the tail of the buffer is zero
    // fill, not data.
    int end = std::clamp<int32_t>(deck->mp3BufEnd, 0, kMp3BufBytes);
    int idx = std::clamp<int32_t>(deck->mp3BufIndex, 0, end);
    int unread = end - idx;
    std::memmove(deck->mp3Buf, deck->mp3Buf + idx, size_t(unread));
    int want = kMp3BufBytes - unread;
    ssize_t got = deck->fileRef > 0 ? readFully(deck->fileRef, deck->mp3Buf + unread, size_t(want)) : -1;
    ssize_t have = std::max<ssize_t>(got, 0);
    deck->mp3BufIndex = 0;
    deck->mp3BufEnd = unread + int(have);
    if (got < want) {
        std::memset(deck->mp3Buf + unread + have, 0, size_t(want - have));
        // The end of the file is in the buffer now. The frames before it are still to be
        // played: the source says it ran out (endStatus 6) when it has delivered the last one.
        deck->mp3AtEOF = 1;
    }
    return got < 0 ? -1 : 0;
}

// Bytes a decoder wants after the header of its first audio frame before it will look at it
// (LAME's decoder first checks for a VBR tag, XING_HEADER_SIZE).
static constexpr int kDecoderLookahead = 194;

// The side information of a frame at p (n bytes there): its main_data_begin, the bytes of the
// bit reservoir before the frame that its audio data starts in, and the frame's own data bytes
// (everything after the header, the CRC and the side information). False when p holds too little.
struct FrameShape {
    int length = 0;         // the whole frame
    int dataBytes = 0;      // after header, CRC and side information
    int reservoirBack = 0;  // main_data_begin
    bool vbrTag = false;    // a Xing / Info frame: the decoder skips it, playing nothing
};

static bool frameShape(const uint8_t* p, int n, FrameShape* shape)
{
    if (n < 4) return false;
    uint32_t h = bigEndianWord(p);
    if (!isFrameHeader(h, 0)) return false;
    int side = ((h >> 6) & 3) == 3 ? 17 : 32;
    int crc = (h & 0x10000) ? 0 : 2;
    int at = 4 + crc;
    if (n < at + 2) return false;
    shape->length = headerFrameLength(h);
    shape->dataBytes = shape->length - at - side;
    shape->reservoirBack = (p[at] << 1) | (p[at + 1] >> 7);
    // The decoder's own test (GetVbrTag): the tag right after the side information.
    int tag = 4 + side;
    shape->vbrTag = n >= tag + 4 && (std::memcmp(p + tag, "Xing", 4) == 0 || std::memcmp(p + tag, "Info", 4) == 0);
    return true;
}

int decodeMP3Frame(Deck* deck)
{
    int chan = deckIndexOf(deck);
    int idx = deck->mp3BufIndex;
    int end = std::clamp<int32_t>(deck->mp3BufEnd, 0, kMp3BufBytes);
    if (idx < 0 || idx > end - 4 || !isFrameHeader(bigEndianWord(deck->mp3Buf + idx), 0)) {
        std::fprintf(stderr, "%d: decode_header() returned an error\n", chan);
        return -1;
    }
    uint32_t header = bigEndianWord(deck->mp3Buf + idx);
    int len = std::min(headerFrameLength(header), end - idx);

    short left[kPcmFrames], right[kPcmFrames];
    int ret;
    {
        std::lock_guard<std::mutex> lock(decoderLock);
        if (!deck->decoder) {
            deck->decoder = newDecoder();
            deck->decoderFed = 0;
            deck->decoderFresh = 1;
        }
        // The decoder takes the stream's bytes once each, in order: what it already holds of
        // this frame (the look-ahead of an earlier call) is not fed again. Before its first
        // audio frame it also wants kDecoderLookahead bytes past the header (a frame shorter
        // than that would otherwise come out only with the next one).
        int fedTo = std::min(idx + std::max<int32_t>(deck->decoderFed, 0), end);
        int feedEnd = idx + len;
        if (deck->decoderFresh) feedEnd = std::min(std::max(feedEnd, idx + kDecoderLookahead), end);
        feedEnd = std::max(feedEnd, fedTo);
        FrameShape shape;
        bool vbrTag = deck->decoderFresh && frameShape(deck->mp3Buf + idx, end - idx, &shape) && shape.vbrTag;
        if (!deck->decoder) {
            ret = -1;
        } else {
            ret = hip_decode1(deck->decoder, deck->mp3Buf + fedTo, size_t(feedEnd - fedTo), left, right);
            // A fresh decoder stops after the header of its first audio frame: the second call
            // decodes that frame. Later frames take one call each; a second call there would
            // begin the next frame.
            if (ret == 0 && deck->decoderFresh) ret = hip_decode1(deck->decoder, deck->mp3Buf + idx, 0, left, right);
            // A VBR tag frame is skipped by the decoder, which then waits for its first audio
            // frame still.
            if (!vbrTag) deck->decoderFresh = 0;
        }
        deck->decoderFed = feedEnd - (idx + len);
        deck->mp3BufIndex = idx + len;
    }
    int n = std::clamp(ret, 0, kPcmFrames);
    // A mono frame gives its samples in the left output only. What the frame did not give is
    // silence.
    bool mono = ((header >> 6) & 3) == 3;
    int16_t* out = deck->pcmBuf;
    for (int i = 0; i < n; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = mono ? left[i] : right[i];
    }
    std::memset(out + 2 * n, 0, size_t(kPcmFrames - n) * 4);
    if (ret < 0) {
        std::fprintf(stderr, "%d: decodeMP3Frame(): decodeMP3() returned %d\n", chan, ret);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

static void slewLimit(Deck* deck, int16_t* buffer, int32_t frames)
{
    int n = std::min<int32_t>(100, frames);
    int prev[2] = {deck->lastLeft, deck->lastRight};
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 2; ++c) {
            int v = buffer[2 * i + c];
            if (v > prev[c] + 512) v = prev[c] + 512;
            else if (v < prev[c] - 512) v = prev[c] - 512;
            buffer[2 * i + c] = int16_t(v);
            prev[c] = v;
        }
    }
    deck->lastLeft = int16_t(prev[0]);
    deck->lastRight = int16_t(prev[1]);
    deck->declickPending = 0;
}

// Moves mp3BufIndex to the next frame to decode and gives the number of bytes skipped to get
// there, or -1 when there is none. A frame must be confirmed by a header one frame later; where
// that lies beyond the bytes at hand in the middle of the file, the buffer is refilled from the
// candidate on and it is tested again. At the end of the file (every byte left is in the buffer)
// the stream's last frame has nothing after it to confirm it: it is taken when it is wholly
// there and it is the frame expected next (where the last one ended), or it ends the file, or
// an ID3v1 tag follows it.
static int findNextFrame(Deck* deck)
{
    const int kbps = deck->song->bitrateKbps;
    int skipped = 0;
    for (int rounds = 0; rounds < 8; ++rounds) {
        const int idx = deck->mp3BufIndex;
        const int n = std::clamp<int32_t>(deck->mp3BufEnd, idx, kMp3BufBytes) - idx;
        const uint8_t* b = deck->mp3Buf + idx;
        int found = -1;
        bool unsure = false;
        for (int j = 0; j + 4 <= n && found < 0; ++j) {
            if (b[j] != 0xFF || (b[j + 1] & 0xE0) != 0xE0) continue;
            uint32_t h = bigEndianWord(b + j);
            if (!isFrameHeader(h, kbps)) continue;
            int L = headerFrameLength(h);
            if (j + L + 4 <= n) {
                bool confirmed = b[j + L] == 0xFF && (b[j + L + 1] & 0xE0) == 0xE0 &&
                                 isFrameHeader(bigEndianWord(b + j + L), kbps);
                // At the end of the file, what follows the expected frame may be a tag or
                // other trailing bytes; elsewhere an ID3v1 tag may follow the last frame.
                bool last = deck->mp3AtEOF && (j == 0 || (j + L + 128 == n && std::memcmp(b + j + L, "TAG", 3) == 0));
                if (confirmed || last) found = j;
            } else if (deck->mp3AtEOF) {
                if (j + L <= n && (j == 0 || j + L == n)) found = j;
            } else {
                found = j;
                unsure = true;
            }
        }
        if (found < 0) return -1;
        deck->mp3BufIndex += found;
        deck->decoderFed = std::max<int32_t>(0, deck->decoderFed - found);
        skipped += found;
        // A candidate at the front of a full buffer is as sure as it can be made.
        if (!unsure || (deck->mp3BufIndex == 0 && deck->mp3BufEnd >= kMp3BufBytes)) return skipped;
        if (refillMp3Buf(deck) != 0) return -1;
    }
    return -1;
}

static int getMoreMp3Samps(Deck* deck, int32_t* count, int16_t* buffer)
{
    Song* song = deck->song;
    int chan = deckIndexOf(deck);
    int32_t remaining = *count;
    int16_t* out = buffer;
    bool failed = false;
    bool ranOut = false;
    while (remaining > 0) {
        int fsi = std::clamp<int>(deck->frameSampleIndex, 0, kPcmFrames);
        int n = std::min(remaining, kPcmFrames - fsi);
        if (n > 0) {
            if (out) {
                std::memcpy(out, deck->pcmBuf + 2 * fsi, size_t(n) * 4);
                out += 2 * n;
            }
            deck->rawPos += n;
            fsi += n;
            deck->frameSampleIndex = int16_t(fsi);
            remaining -= n;
        }
        if (remaining == 0) break;

        // The frame is used up: find and decode the next one. The buffer holds at least the
        // largest frame and the next header, unless the end of the file is in it already.
        int need = int(frameBytes(song->bitrateKbps)) + 2;
        if (!deck->mp3AtEOF && deck->mp3BufEnd - deck->mp3BufIndex < need + 4) refillMp3Buf(deck);
        int skipped = findNextFrame(deck);
        if (skipped < 0) {
            // With the end of the file in the buffer, the stream has simply run out: its last
            // frame has been delivered (a short read, 6). Elsewhere the data is damaged (1).
            ranOut = deck->mp3AtEOF != 0;
            if (!ranOut && deck->endStatus.load(std::memory_order_relaxed) == 0)
                std::fprintf(stderr,
                             "getMoreSamps(): couldn't find valid frame header in the middle of "
                             "a playing stream -- bad mp3 file? (chan %d, rawPos %d, song samps %d)\n",
                             chan, deck->rawPos.load(), playableSamples(song));
            failed = true;
            break;
        }
        if (skipped > 0) std::fprintf(stderr, "getMoreSamps(): advancing mp3BufIndex by %d (chan %d)\n", skipped, chan);
        // A frame that runs past the buffer's end is read in whole first.
        if (!deck->mp3AtEOF &&
            deck->mp3BufIndex + headerFrameLength(bigEndianWord(deck->mp3Buf + deck->mp3BufIndex)) > deck->mp3BufEnd)
            refillMp3Buf(deck);
        if (decodeMP3Frame(deck) != 0) {
            std::fprintf(stderr, "getMoreSamps(): decodeMP3Frame() failed!! (chan %d)\n", chan);
            failed = true;
            break;
        }
        deck->frameSampleIndex = 0;
    }
    if (failed || remaining > 0) {
        *count -= remaining;
        deck->endStatus.store(ranOut ? kEndShortRead : kEndDecodeFailed, std::memory_order_relaxed);
        return -1;
    }
    return 0;
}

static int getMorePcmSamps(Deck* deck, int32_t* count, int16_t* buffer)
{
    if (!buffer) reportFatalError(-1, "getMoreSamps", kSourceFile, __LINE__);
    int32_t want = std::max<int32_t>(*count, 0);
    ssize_t got = deck->fileRef > 0 ? readFully(deck->fileRef, buffer, size_t(want) * 4) : -1;
    int32_t frames = got > 0 ? int32_t(got / 4) : 0;
    // Samples are delivered in host order: WAVE and raw data are little-endian, AIFF big-endian.
    bool bigEndian = deck->song->format == kFormatAIFF;
    for (int32_t i = 0; i < 2 * frames; ++i) {
        uint16_t v = uint16_t(buffer[i]);
        buffer[i] = int16_t(bigEndian ? be16toh(v) : le16toh(v));
    }
    *count = frames;
    deck->rawPos += frames;
    if (frames == want) return 0;
    deck->endStatus.store(kEndShortRead, std::memory_order_relaxed);  // the file ended first
    return -1;
}

int getMoreSamps(Deck* deck, int32_t* count, int16_t* buffer)
{
    Song* song = deck->song;
    int32_t left = playableSamples(song) - deck->rawPos;
    if (left <= 0) {
        deck->endStatus.store(kEndPastPlayableEnd, std::memory_order_relaxed);
        *count = 0;  // nothing delivered (a caller must not take its buffer for frames)
        return -1;
    }
    // A read never runs past the playable end: the track ends there (its end cut, or the last
    // frame of the file), and says so.
    int32_t asked = std::max<int32_t>(*count, 0);
    bool atEnd = asked > left;
    if (atEnd) *count = left;
    int result = song->format == kFormatMP3 ? getMoreMp3Samps(deck, count, buffer) : getMorePcmSamps(deck, count, buffer);
    if (buffer && deck->declickPending) slewLimit(deck, buffer, *count);
    if (result == 0 && atEnd) {
        deck->endStatus.store(kEndPastPlayableEnd, std::memory_order_relaxed);
        result = -1;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Seeking
//
// LAME's decoder carries two things from frame to frame: the bit reservoir (a frame's audio data
// may begin up to 511 bytes back, in the data of the frames before it) and the state of its
// filter banks (the overlap of the previous granule, the synthesis history of the last 16
// sub-band slots). A frame decoded from a complete reservoir leaves exactly the state a decode
// from the start of the file leaves, so the frame after it comes out exactly as there.
//
// A seek therefore starts a fresh decoder at the frame F - 1 before the target's frame F and
// first hands it a made-up frame: silent (no audio data at all) and carrying, at its end, the
// bytes of the file's reservoir before F - 1. F - 1 is then decoded from a complete reservoir
// and leaves the state F needs; its output, and F's before the target, is thrown away. The
// synthesis filter keeps its history in a ring of 16 slots whose position moves by 4 with each
// frame synthesised, and its sums run in the ring's order: the made-up frame is given one to
// four times, so that the ring stands where a decode from the start leaves it, which makes the
// output from the target on the same to the bit. (A made-up frame costs little: with no audio
// data the decoder skips most of its transforms.)

namespace {

constexpr int kMaxReservoir = 511;     // main_data_begin has 9 bits
constexpr int kSideAndHeaderMax = 38;  // 4 header + 2 CRC + 32 side information
constexpr int kMadeUpKbpsIndex = 14;   // 320 kbit/s: 1044 bytes, room for any reservoir
constexpr int kMaxPrimeFrames = 24;    // frames read for the reservoir (511 bytes in 66-byte frames, and room)

}  // namespace

// Frames of the file's start that a decode from the start never synthesises: a VBR tag frame
// first (the decoder skips it whole), and a first audio frame whose data would lean on a bit
// reservoir a fresh decoder does not have. Read once per open file.
static int streamLeadFrames(Deck* deck)
{
    if (deck->streamLead >= 0) return deck->streamLead;
    Song* song = deck->song;
    uint8_t head[2048];
    ssize_t got = readFullyAt(deck->fileRef, head, sizeof head, off_t(song->audioStart));
    int lead = 0;
    FrameShape shape;
    if (got > 0 && frameShape(head, int(got), &shape)) {
        int second = shape.length;
        if (shape.vbrTag) {
            lead = 1;
            FrameShape next;
            if (second < got && frameShape(head + second, int(got - second), &next) && next.reservoirBack > 0) lead = 2;
        } else if (shape.reservoirBack > 0) {
            lead = 1;
        }
    }
    deck->streamLead = int8_t(lead);
    return lead;
}

// What the source met while reading (1, 5, 6) belongs to the old position: a seek that worked
// leaves the source ready to read again. The statuses of the deck driver stay.
static void clearSourceStatus(Deck* deck)
{
    uint8_t status = deck->endStatus.load(std::memory_order_relaxed);
    if (status == kEndDecodeFailed || status == kEndPastPlayableEnd || status == kEndShortRead)
        deck->endStatus.store(kEndNone, std::memory_order_relaxed);
}

// Positions the buffer at the file's audio start with a fresh decoder: a decode from the start.
static int restartFromTheTop(Deck* deck, int32_t del)
{
    Song* song = deck->song;
    if (lseek(deck->fileRef, off_t(song->audioStart), SEEK_SET) < 0) return -1;
    deck->mp3BufIndex = kMp3BufBytes;
    deck->mp3BufEnd = kMp3BufBytes;
    deck->mp3AtEOF = 0;
    if (refillMp3Buf(deck) != 0) return -1;
    restartDecoder(deck);
    deck->frameSampleIndex = kPcmFrames;
    deck->rawPos = -del;
    return 0;
}

// Feeds a fresh decoder the made-up frame `times` times: frame S's header at 320 kbit/s without
// CRC, zero side information (no audio data: silent granules) and the reservoir bytes at its
// end. True when the decoder took each as a whole frame.
static bool primeReservoir(Deck* deck, uint32_t headerS, const uint8_t* reservoir, int bytes, int times)
{
    uint32_t h = (headerS & ~0x0000F200u) | (uint32_t(kMadeUpKbpsIndex) << 12) | 0x10000u;  // no padding, no CRC
    int length = headerFrameLength(h);
    uint8_t frame[1100] = {};
    if (length > int(sizeof frame) || bytes > kMaxReservoir) return false;
    frame[0] = uint8_t(h >> 24);
    frame[1] = uint8_t(h >> 16);
    frame[2] = uint8_t(h >> 8);
    frame[3] = uint8_t(h);
    std::memcpy(frame + length - bytes, reservoir, size_t(bytes));
    short left[kPcmFrames], right[kPcmFrames];
    std::lock_guard<std::mutex> lock(decoderLock);
    if (!deck->decoder) return false;
    bool whole = true;
    for (int i = 0; i < times; ++i) {
        int ret = hip_decode1(deck->decoder, frame, size_t(length), left, right);
        // The first frame of a fresh decoder takes a second call.
        if (ret == 0 && i == 0) ret = hip_decode1(deck->decoder, frame, 0, left, right);
        whole = whole && ret == kPcmFrames;
    }
    deck->decoderFresh = 0;
    deck->decoderFed = 0;
    return whole;
}

int seekDeckToSample(Deck* deck, int32_t target)
{
    Song* song = deck->song;
    int32_t playable = playableSamples(song);
    target = std::clamp<int32_t>(target, 0, std::max<int32_t>(playable, 0));

    if (song->format != kFormatMP3) {
        off_t at = off_t(song->audioStart) + song->delStartBytes + off_t(target) * 4;
        if (deck->fileRef <= 0 || lseek(deck->fileRef, at, SEEK_SET) < 0) return -1;
        deck->rawPos = target;
        clearSourceStatus(deck);
        return 0;
    }
    if (deck->fileRef <= 0) return -1;

    const int32_t del = songDelStartSamp(song);
    const int64_t F = (int64_t(target) + del) / kPcmFrames;  // the frame that holds the target
    const bool cbr = song->bitrateKbps != 0;
    const VbrMapEntry* e = vbrEntries(song);
    const int64_t frames = cbr ? INT64_MAX : song->vbrFrameCount;
    if (!cbr && (!e || F > frames)) return -1;
    const double cbrBytes = cbr ? double(frameBytes(song->bitrateKbps)) : 0;
    auto mapLength = [&](int64_t k) -> int32_t {
        if (cbr) return int32_t(cbrBytes);
        if (k + 1 < frames) return e[k + 1].offset - e[k].offset;
        return int32_t(frameBytes(e[k].kbps));
    };

    const int lead = streamLeadFrames(deck);
    // S = F - 1 is decoded from a complete reservoir; with the made-up frames before it, as many
    // frames are synthesised, modulo 4, as a decode from the start synthesises before F.
    const int64_t S = F - 1;
    const int madeUp = 1 + int((F - lead - 2) & 3);
    // The frames whose data make up the reservoir before S (a lower bound of their data bytes
    // until they are read): K of them.
    int64_t K = 0;
    for (int32_t bytes = 0; S - K > lead && bytes < kMaxReservoir && K < kMaxPrimeFrames;)
        bytes += std::max(0, mapLength(S - ++K) - kSideAndHeaderMax);
    if (S - K <= lead || F <= lead + 4) {
        // Near the start: a decode from the start costs no more, and is the reference itself.
        if (restartFromTheTop(deck, del) != 0) return -1;
    } else {
        // Read from frame S - K on (CBR: from half a frame before where it should lie, then find
        // it) and walk the headers up to S.
        const int64_t first = S - K;
        int64_t offset = cbr ? int64_t(std::rint((double(first) - 0.5) * cbrBytes)) : e[first].offset;
        if (lseek(deck->fileRef, off_t(song->audioStart + offset), SEEK_SET) < 0) return -1;
        deck->mp3BufIndex = kMp3BufBytes;
        deck->mp3BufEnd = kMp3BufBytes;
        deck->mp3AtEOF = 0;
        if (refillMp3Buf(deck) != 0) return -1;
        const int n = std::min<int32_t>(deck->mp3BufEnd, kMp3BufBytes);
        int at = cbr ? findFrameHeader(song->bitrateKbps, deck->mp3Buf, n) : 0;
        if (at < 0) return -3;
        // The data of frames S - K ... S - 1, in stream order (at most 511 bytes are needed:
        // the last ones).
        uint8_t reservoir[kMaxReservoir];
        int have = 0;
        for (int64_t k = first; k < S; ++k) {
            FrameShape shape;
            if (!frameShape(deck->mp3Buf + at, n - at, &shape) || at + shape.length > n) return -3;
            const uint8_t* data = deck->mp3Buf + at + shape.length - shape.dataBytes;
            int take = std::min(shape.dataBytes, kMaxReservoir);
            int keep = std::min(have, kMaxReservoir - take);
            std::memmove(reservoir, reservoir + have - keep, size_t(keep));
            std::memcpy(reservoir + keep, data + shape.dataBytes - take, size_t(take));
            have = keep + take;
            at += shape.length;
        }
        FrameShape shapeS;
        if (!frameShape(deck->mp3Buf + at, n - at, &shapeS)) return -3;
        // A reservoir reaching further back than the frames read (only a damaged file) gets
        // what there is: one frame may come out wrong, and the seek still costs what it should.
        int back = std::min(shapeS.reservoirBack, have);
        restartDecoder(deck);
        primeReservoir(deck, bigEndianWord(deck->mp3Buf + at), reservoir + have - back, back, madeUp);
        deck->mp3BufIndex = at;
        deck->frameSampleIndex = kPcmFrames;
        deck->rawPos = int32_t(S * kPcmFrames - del);
    }

    int32_t skip = target - deck->rawPos;
    if (skip > 0) {
        int32_t got = skip;
        if (getMoreSamps(deck, &got, nullptr) != 0 && got < skip) return -1;
    }
    deck->rawPos = target;
    clearSourceStatus(deck);
    return 0;
}

int seekDeck(Deck* deck, double beat)
{
    Song* song = deck->song;
    double s = beat * trackSamplesPerBeat(song) + song->firstBeatSamp;
    double playable = playableSamples(song);
    if (!(s > 0)) s = 0;
    if (s > playable) s = playable;
    return seekDeckToSample(deck, int32_t(s));
}
