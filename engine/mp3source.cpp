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
    if (((h >> 19) & 3) == 1) return false;              // reserved version
    if (kbps != 0 && headerBitrate(h) != kbps) return false;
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
    deck->frameSampleIndex = kPcmFrames;
    std::lock_guard<std::mutex> lock(decoderLock);
    if (deck->decoder) hip_decode_exit(deck->decoder);
    deck->decoder = newDecoder();
    deck->decoderBehind = 0;
}

void releaseDecoderStream(Deck* deck)
{
    std::lock_guard<std::mutex> lock(decoderLock);
    if (deck->decoder) hip_decode_exit(deck->decoder);
    deck->decoder = nullptr;
    deck->decoderBehind = 0;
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
    int idx = std::clamp<int32_t>(deck->mp3BufIndex, 0, kMp3BufBytes);
    int unread = kMp3BufBytes - idx;
    std::memmove(deck->mp3Buf, deck->mp3Buf + idx, size_t(unread));
    int want = kMp3BufBytes - unread;
    ssize_t got = deck->fileRef > 0 ? readFully(deck->fileRef, deck->mp3Buf + unread, size_t(want)) : -1;
    deck->mp3BufIndex = 0;
    deck->mp3BufEnd = unread + int(std::max<ssize_t>(got, 0));
    if (got < want) {
        std::memset(deck->mp3Buf + unread + std::max<ssize_t>(got, 0), 0, size_t(want - std::max<ssize_t>(got, 0)));
        deck->endStatus.store(kEndShortRead, std::memory_order_relaxed);
    }
    return got < 0 ? -1 : 0;
}

int decodeMP3Frame(Deck* deck)
{
    int chan = deckIndexOf(deck);
    int idx = deck->mp3BufIndex;
    if (idx < 0 || idx > kMp3BufBytes - 4 || !isFrameHeader(bigEndianWord(deck->mp3Buf + idx), 0)) {
        std::fprintf(stderr, "%d: decode_header() returned an error\n", chan);
        return -1;
    }
    int len = std::min(headerFrameLength(bigEndianWord(deck->mp3Buf + idx)), kMp3BufBytes - idx);
    std::memset(deck->pcmBuf, 0, kPcmFrames * 4);

    short left[kPcmFrames], right[kPcmFrames];
    int ret;
    {
        std::lock_guard<std::mutex> lock(decoderLock);
        if (!deck->decoder) {
            deck->decoder = newDecoder();
            deck->decoderBehind = 0;
        }
        if (!deck->decoder) {
            ret = -1;
        } else {
            ret = hip_decode1(deck->decoder, deck->mp3Buf + idx, size_t(len), left, right);
            // A decoder that has just seen its first header completes that frame on the next
            // call; the frame's bytes are already buffered in it, so nothing is fed twice.
            if (ret == 0) ret = hip_decode1(deck->decoder, deck->mp3Buf + idx, 0, left, right);
            if (ret > 0 && deck->decoderBehind) {
                // Before its first frame the decoder wants 194 bytes after a header (to look for
                // a VBR header), so a short first frame (a quiet VBR frame, a low bit rate) comes
                // out only with the next frame, and every later frame would come one call late.
                // The held-back frame's turn was silent; this frame is complete in the decoder
                // too: take it, so that each frame plays in its own place from here on.
                short left2[kPcmFrames], right2[kPcmFrames];
                int again = hip_decode1(deck->decoder, deck->mp3Buf + idx, 0, left2, right2);
                if (again > 0) {
                    std::memcpy(left, left2, sizeof left);
                    std::memcpy(right, right2, sizeof right);
                    ret = again;
                }
            }
            deck->decoderBehind = ret == 0;
        }
        deck->mp3BufIndex = idx + len;
    }
    if (ret < 0) {
        std::fprintf(stderr, "%d: decodeMP3Frame(): decodeMP3() returned %d\n", chan, ret);
        return -1;
    }
    int n = std::min(ret, kPcmFrames);
    // A mono frame gives its samples in the left output only.
    bool mono = ((bigEndianWord(deck->mp3Buf + idx) >> 6) & 3) == 3;
    int16_t* out = deck->pcmBuf;
    for (int i = 0; i < n; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = mono ? left[i] : right[i];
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

static int getMoreMp3Samps(Deck* deck, int32_t* count, int16_t* buffer)
{
    Song* song = deck->song;
    int chan = deckIndexOf(deck);
    int32_t remaining = *count;
    int16_t* out = buffer;
    bool failed = false;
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

        // The frame is used up: find and decode the next one.
        int need = int(frameBytes(song->bitrateKbps)) + 2;
        if (kMp3BufBytes - deck->mp3BufIndex < need + 4) refillMp3Buf(deck);
        // Only bytes that came from the file are searched, so that the last frame of the file
        // (followed by nothing) is found too.
        int idx = deck->mp3BufIndex;
        int end = std::clamp<int32_t>(deck->mp3BufEnd, idx, kMp3BufBytes);
        int found = findFrameHeader(song->bitrateKbps, deck->mp3Buf + idx, end - idx);
        if (found < 0) {
            if (deck->endStatus.load(std::memory_order_relaxed) == 0)
                std::fprintf(stderr,
                             "getMoreSamps(): couldn't find valid frame header in the middle of "
                             "a playing stream -- bad mp3 file? (chan %d, rawPos %d, song samps %d)\n",
                             chan, deck->rawPos.load(), playableSamples(song));
            failed = true;
            break;
        }
        if (found > 0) {
            std::fprintf(stderr, "getMoreSamps(): advancing mp3BufIndex by %d (chan %d)\n", found, chan);
            deck->mp3BufIndex += found;
        }
        // A frame that runs past the buffer's end is read in whole first.
        if (deck->mp3BufIndex + headerFrameLength(bigEndianWord(deck->mp3Buf + deck->mp3BufIndex)) > kMp3BufBytes)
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
        deck->endStatus.store(kEndDecodeFailed, std::memory_order_relaxed);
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
    return frames == want ? 0 : -1;
}

int getMoreSamps(Deck* deck, int32_t* count, int16_t* buffer)
{
    Song* song = deck->song;
    if (deck->rawPos >= playableSamples(song)) {
        deck->endStatus.store(kEndPastPlayableEnd, std::memory_order_relaxed);
        return -1;
    }
    int result = song->format == kFormatMP3 ? getMoreMp3Samps(deck, count, buffer) : getMorePcmSamps(deck, count, buffer);
    if (buffer && deck->declickPending) slewLimit(deck, buffer, *count);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Seeking

int seekDeckToSample(Deck* deck, int32_t target)
{
    Song* song = deck->song;
    int32_t playable = playableSamples(song);
    target = std::clamp<int32_t>(target, 0, std::max<int32_t>(playable, 0));

    if (song->format != kFormatMP3) {
        off_t at = off_t(song->audioStart) + song->delStartBytes + off_t(target) * 4;
        if (deck->fileRef <= 0 || lseek(deck->fileRef, at, SEEK_SET) < 0) return -1;
        deck->rawPos = target;
        return 0;
    }

    // Decoding starts three frames before the target's frame, so that the decoder's bit
    // reservoir holds what the target frame refers to.
    int32_t del = songDelStartSamp(song);
    int64_t F = (int64_t(target) + del) / kPcmFrames;
    int64_t offset;
    if (song->bitrateKbps != 0) {
        offset = int64_t(std::rint((double(F) - 4 + 0.5) * frameBytes(song->bitrateKbps)));
    } else {
        const VbrMapEntry* e = vbrEntries(song);
        if (!e) return -1;
        if (F - 4 < 0) {
            offset = -1;  // the first frames: decode from the start of the audio data
        } else {
            if (F - 4 >= song->vbrFrameCount) return -1;
            offset = e[F - 4].offset + int64_t(std::rint(0.5 * frameBytes(e[F - 4].kbps)));
        }
    }
    off_t at = off_t(song->audioStart) + std::max<int64_t>(0, offset);
    if (deck->fileRef <= 0 || lseek(deck->fileRef, at, SEEK_SET) < 0) return -1;
    deck->mp3BufIndex = kMp3BufBytes;
    if (refillMp3Buf(deck) != 0) return -1;

    // The first frame header after the position, confirmed by the one after it.
    int valid = std::min<int32_t>(deck->mp3BufEnd, kMp3BufBytes - 1);
    int first = findFrameHeader(song->bitrateKbps, deck->mp3Buf, valid);
    if (first < 0) return -1;
    int L2 = int(2 * frameBytes(headerBitrate(bigEndianWord(deck->mp3Buf + first)))) + 6;
    int probe = first + 4;
    if (probe + L2 > kMp3BufBytes - 1) return -2;
    if (findFrameHeader(song->bitrateKbps, deck->mp3Buf + probe, std::min(L2 - 4, valid - probe)) < 0) return -3;
    deck->frameSampleIndex = kPcmFrames;
    deck->mp3BufIndex = first;

    if (offset < 0) {
        // Restart from the first frame of the audio data with a fresh decoder.
        {
            std::lock_guard<std::mutex> lock(decoderLock);
            if (deck->decoder) hip_decode_exit(deck->decoder);
            deck->decoder = newDecoder();
            deck->decoderBehind = 0;
        }
        deck->rawPos = -del;
    } else {
        deck->rawPos = int32_t((F - 3) * kPcmFrames - del);
    }

    int32_t skip = target - deck->rawPos;
    if (skip > 0) {
        int32_t n = skip;
        if (getMoreSamps(deck, &n, nullptr) != 0) return -1;
    }
    deck->rawPos = target;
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
