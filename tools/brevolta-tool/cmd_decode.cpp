// brevolta-tool decode FILE [--from-beat B --bpm X --first-beat S] > out.wav: the frames the
// deck source delivers from a beat of the track's grid (seek, then read to the end), as a
// 44.1 kHz stereo 16-bit WAV on standard output.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

constexpr Usage kUsage{"decode", "decode FILE [--from-beat B --bpm X --first-beat S] > out.wav"};

int runDecode(const std::vector<std::string>& args)
{
    std::string file;
    double fromBeat = 0, bpm = 0, firstBeat = 0;
    bool haveBeat = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        double* target = a == "--from-beat" ? &fromBeat : a == "--bpm" ? &bpm : a == "--first-beat" ? &firstBeat : nullptr;
        if (target) {
            if (!optionNumber(args, i, *target)) return kUsage.error("bad value for " + a);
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
    if (haveBeat && !(bpm > 0)) return kUsage.error("--from-beat needs --bpm");
    if (bpm != 0 && !(bpm >= 1 && bpm <= 1000)) return kUsage.error("--bpm X needs a tempo of 1 ... 1000");
    if (!(firstBeat >= 0 && firstBeat < 2147483647.0)) return kUsage.error("--first-beat S needs a sample number");
    if (std::fabs(fromBeat) > 1e7) return kUsage.error("--from-beat B lies beyond any track");
    if (isatty(STDOUT_FILENO)) return kUsage.error("standard output is a terminal; redirect it to a file");

    Song song{};
    std::string why;
    if (examineAudioFile(file, &song, true, &why) != 0) {
        std::fprintf(stderr, "brevolta-tool decode: %s is not accepted (%s)\n", file.c_str(), why.c_str());
        return 1;
    }
    song.bpm = bpm > 0 ? float(bpm) : 120.0f;
    song.firstBeatSamp = int32_t(firstBeat);

    initMP3Code();
    Deck deck;
    std::vector<uint8_t> mp3Buf(kMp3BufBytes);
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

    std::vector<uint8_t> data;
    if (status == 0) {
        std::vector<int16_t> buf(2 * 4096);
        for (;;) {
            int32_t n = 4096;
            int r = getMoreSamps(&deck, &n, buf.data());
            for (int32_t i = 0; i < 2 * n; ++i) put16(data, uint16_t(buf[size_t(i)]));
            if (r != 0) break;
        }
    }
    int endStatus = deck.endStatus.load();
    releaseDecoderStream(&deck);
    close(deck.fileRef);
    freeVBRMap(&song);
    if (status != 0) return status;

    std::vector<uint8_t> header = wavHeader(uint32_t(data.size()));
    if (std::fwrite(header.data(), 1, header.size(), stdout) != header.size() ||
        std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "brevolta-tool decode: writing the output failed\n");
        return 1;
    }
    std::fprintf(stderr, "brevolta-tool decode: %zu frames (endStatus %d)\n", data.size() / 4, endStatus);
    return 0;
}

}  // namespace

BV_TOOL_COMMAND(decode, "decode FILE [--from-beat B --bpm X --first-beat S]",
                "the deck source's frames from a beat, as a WAV on standard output", runDecode);
