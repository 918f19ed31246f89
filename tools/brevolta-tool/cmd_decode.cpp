// brevolta-tool decode FILE [--from-beat B --bpm X --first-beat S] > out.wav: the frames the
// deck source delivers from a beat of the track's grid (seek, then read to the end), as a
// 44.1 kHz stereo 16-bit WAV on standard output, streamed as they come.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "args.h"
#include "command.h"
#include "engine/clock.h"
#include "engine/records.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "library/song.h"

namespace {

using namespace bvtool;

// Turns one audio file into a WAV stream: the arguments are checked, examineAudioFile fills a
// Song, and a Deck is set up around that Song, two buffers and an open descriptor. After an
// optional seek, getMoreSamps is called block by block until it reports an end. Nothing reaches
// standard output before the seek has succeeded, so a refused request leaves the output empty. The
// Deck holds bare pointers to the Song and the buffers, so these must outlive
// releaseDecoderStream.
constexpr Usage kUsage{"decode", "decode FILE [--from-beat B --bpm X --first-beat S] > out.wav"};

int runDecode(const std::vector<std::string>& args)
{
    std::string file;
    double fromBeat = 0, bpm = 0, firstBeat = 0;
    bool haveBeat = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The option name picks the variable to fill, so the three numeric options share one parse
        // and one error; null means the argument is something else.
        double* target = a == "--from-beat" ? &fromBeat : a == "--bpm" ? &bpm : a == "--first-beat" ? &firstBeat : nullptr;
        if (target) {
            if (!optionNumber(args, i, *target)) return kUsage.error("bad value for " + a);
            // Kept apart from the value because beat 0 is a valid request: --from-beat 0 seeks,
            // leaving the option out does not.
            if (target == &fromBeat) haveBeat = true;
        } else if (isOption(a)) {
            return kUsage.error("unknown option " + a);
        } else if (file.empty()) {
            file = a;
        } else {
            return kUsage.error("more than one file");
        }
    }
    if (file.empty()) return kUsage.error("no file");
    // Written as a negation so that NaN is refused as well; bpm is still 0 when the option was not
    // given.
    if (haveBeat && !(bpm > 0)) return kUsage.error("--from-beat needs --bpm");
    if (bpm != 0 && !(bpm >= 1 && bpm <= 1000)) return kUsage.error("--bpm X needs a tempo of 1 ... 1000");
    // The upper bound keeps the int32_t conversion below in range; a fraction passes here and is
    // cut off there, so 1000.7 becomes 1000.
    if (!(firstBeat >= 0 && firstBeat < 2147483647.0)) return kUsage.error("--first-beat S needs a sample number");
    if (std::fabs(fromBeat) > 1e7) return kUsage.error("--from-beat B lies beyond any track");
    if (isatty(STDOUT_FILENO)) return kUsage.error("standard output is a terminal; redirect it to a file");

    Song song{};
    std::string why;
    if (examineAudioFile(file, &song, true, &why) != 0) {
        std::fprintf(stderr, "brevolta-tool decode: %s is not accepted (%s)\n", file.c_str(), why.c_str());
        return 1;
    }
    // Without --bpm the song gets 120 instead of a zero tempo; no beat is looked up in that case,
    // since --from-beat requires --bpm.
    song.bpm = bpm > 0 ? float(bpm) : 120.0f;
    song.firstBeatSamp = int32_t(firstBeat);

    initMP3Code();
    Deck deck;
    std::vector<uint8_t> mp3Buf(kMp3BufBytes);
    // The constant counts bytes and the vector 16-bit samples, hence the half.
    std::vector<int16_t> pcmBuf(kPcmBufBytes / 2);
    deck.song = &song;
    deck.mp3Buf = mp3Buf.data();
    deck.pcmBuf = pcmBuf.data();
    deck.fileRef = openAudioFile(file);
    if (deck.fileRef <= 0 || lseek(deck.fileRef, song.audioStart + song.delStartBytes, SEEK_SET) < 0) {
        std::fprintf(stderr, "brevolta-tool decode: cannot open %s\n", file.c_str());
        return 1;
    }
    resetDecoderStream(&deck);
    int status = 0;
    // A beat exactly at the playable end still passes; only one beyond it is refused, before
    // seekDeck is tried.
    if (haveBeat && trackSampleOf(&song, fromBeat) > playableSamples(&song)) {
        std::fprintf(stderr, "brevolta-tool decode: beat %g lies after the end of %s (%d frames)\n", fromBeat,
                     file.c_str(), playableSamples(&song));
        status = 1;
    } else if (haveBeat) {
        int r = seekDeck(&deck, fromBeat);
        if (r != 0) {
            std::fprintf(stderr, "brevolta-tool decode: seekDeck to beat %g failed (%d)\n", fromBeat, r);
            status = 1;
        }
    }

    if (status != 0) {
        releaseDecoderStream(&deck);
        close(deck.fileRef);
        freeVBRMap(&song);
        return status;
    }

    // Streamed: the header announces every frame from the position to the playable end, the
    // frames follow as the source delivers them. A source that ends early (damage) is put
    // right: a seekable output gets the true size in its header, a pipe the missing frames as
    // silence (and a word on standard error).
    const int64_t announced = std::max<int64_t>(0, int64_t(playableSamples(&song)) - deck.rawPos);
    // A frame is 4 bytes, two 16-bit channels, so 44100 frames announce 176400 bytes. The cap
    // keeps that size plus 44 within 32 bits.
    std::vector<uint8_t> header = wavHeader(uint32_t(std::min<int64_t>(announced * 4, UINT32_MAX - 44)));
    bool ok = std::fwrite(header.data(), 1, header.size(), stdout) == header.size();
    int64_t written = 0;
    std::vector<int16_t> buf(2 * 16384);
    while (ok) {
        // Set anew on each turn, because n goes in as the room in frames and comes back as the
        // number delivered.
        int32_t n = 16384;
        int r = getMoreSamps(&deck, &n, buf.data());
        // Looked at before r, so that frames handed over together with an end or error result are
        // still written.
        if (n > 0) {
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
            // WAV samples are little-endian, so a big-endian host swaps the block in place.
            for (int32_t i = 0; i < 2 * n; ++i) buf[size_t(i)] = int16_t(__builtin_bswap16(uint16_t(buf[size_t(i)])));
#endif
            ok = std::fwrite(buf.data(), 4, size_t(n), stdout) == size_t(n);
            written += n;
        }
        if (r != 0) break;
    }
    int endStatus = deck.endStatus.load();
    releaseDecoderStream(&deck);
    close(deck.fileRef);
    freeVBRMap(&song);
    if (ok && written < announced) {
        struct stat st;
        // Only a regular file can have its header rewritten in place; other outputs take the
        // silence.
        bool seekable = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        // Bytes still held by stdio must reach the file first, or lseek would report a position
        // short of the real end.
        if (seekable && std::fflush(stdout) == 0) {
            std::vector<uint8_t> fixed = wavHeader(uint32_t(written * 4));
            off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
            // The header's place is counted back from the end, as the output may not start at
            // offset 0: with a 44-byte header and 1000 frames, an end at 4144 puts it at 100.
            ok = at >= 0 && pwrite(STDOUT_FILENO, fixed.data(), fixed.size(), at - off_t(header.size() + written * 4)) ==
                                ssize_t(fixed.size());
        } else {
            std::fprintf(stderr, "brevolta-tool decode: the source ended %lld frames early; padded with silence\n",
                         (long long)(announced - written));
            std::fill(buf.begin(), buf.end(), 0);
            // Goes out in blocks of at most 16384 frames: 40000 missing frames are written as
            // 16384, 16384 and 7232.
            for (int64_t left = announced - written; ok && left > 0;) {
                size_t k = size_t(std::min<int64_t>(left, 16384));
                ok = std::fwrite(buf.data(), 4, k, stdout) == k;
                left -= int64_t(k);
            }
        }
    }
    // The flush brings out write errors that buffering has hidden so far, such as a full disk.
    if (!ok || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "brevolta-tool decode: writing the output failed\n");
        return 1;
    }
    std::fprintf(stderr, "brevolta-tool decode: %lld frames (endStatus %d)\n", (long long)written, endStatus);
    return 0;
}

}  // namespace

BV_TOOL_COMMAND(decode, "decode FILE [--from-beat B --bpm X --first-beat S]",
                "the deck source's frames from a beat, as a WAV on standard output", runDecode);
