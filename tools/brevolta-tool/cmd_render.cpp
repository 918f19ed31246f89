// brevolta-tool render OUT.wav --master-bpm M --seconds S [--clicks] [--tempo-change T:BPM]... DECK...
//   DECK = FILE:BPM:FIRSTBEAT:ANCHORBEAT (FIRSTBEAT the sample of the track's beat 0, ANCHORBEAT
//   the master beat it plays on). Up to four decks. A tempo change asks for a new master tempo
//   at T seconds; the grid takes it at the next half boundary, as in playback.
// Runs the decks through the deck source, the resampler and the ring as playback fills them,
// offline, and writes the mixed master output as a 44.1 kHz stereo WAV. Prints a JSON summary;
// with --clicks it also finds each deck's click peaks and reports how far they fall from the
// master beats (the beat-matching measurement).

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "engine/clock.h"
#include "engine/playback.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "library/song.h"
#include "platform/files.h"

namespace {

using namespace bvtool;

// Takes the first plain word as the output path and each later one as a deck, builds a Song per
// deck, and hands them with the tempo changes, sorted by time, to renderOffline. The result holds
// the mixed frames, the tempo segments and the decks' own frames, which are read only for
// --clicks: clickPeaks finds the peaks there, and the segments turn them into distances from the
// nearest master beat. The WAV is written before the summary, so JSON on stdout means that the
// file was saved.
constexpr Usage kUsage{"render",
                       "render OUT.wav --master-bpm M --seconds S [--clicks] [--tempo-change T:BPM]...\n"
                       "       FILE:BPM:FIRSTBEAT:ANCHORBEAT..."};

// The numbers stay as parsed; parseDeck checks that they fit before runRender casts them to
// int32_t. anchorBeat has to be whole, while a fraction in firstBeat is cut off by the cast.
struct DeckArg {
    std::string file;
    double bpm = 0, firstBeat = 0, anchorBeat = 0;
};

// FILE may itself hold ':'; the last three fields are the numbers.
bool parseDeck(const std::string& text, DeckArg& d)
{
    // The fields are split from the right: "a:b.wav:120:500:8" gives the file "a:b.wav", tempo
    // 120, first beat 500 and anchor 8. A colon at position 0 is refused, because the next search
    // would start at position -1, which wraps round, or the file name would be empty.
    size_t c3 = text.rfind(':');
    if (c3 == std::string::npos || c3 == 0) return false;
    size_t c2 = text.rfind(':', c3 - 1);
    if (c2 == std::string::npos || c2 == 0) return false;
    size_t c1 = text.rfind(':', c2 - 1);
    if (c1 == std::string::npos || c1 == 0) return false;
    d.file = text.substr(0, c1);
    // A failure can leave d partly filled, so its contents count only when the result is true.
    return parseNumber(text.substr(c1 + 1, c2 - c1 - 1), d.bpm) &&
           parseNumber(text.substr(c2 + 1, c3 - c2 - 1), d.firstBeat) &&
           parseNumber(text.substr(c3 + 1), d.anchorBeat) && d.bpm >= 1 && d.bpm <= 1000 &&
           d.firstBeat >= 0 && d.firstBeat < 2147483647.0 && std::fabs(d.anchorBeat) < 1e6 &&
           d.anchorBeat == std::floor(d.anchorBeat);
}

std::vector<uint8_t> wavImage(const std::vector<int16_t>& frames)
{
    // The vector holds single 16-bit samples, left and right in turn, so the byte count is twice
    // its size: one second is 88200 values, or 176400 bytes.
    std::vector<uint8_t> b = wavHeader(uint32_t(frames.size() * 2));
    for (int16_t v : frames) put16(b, uint16_t(v));
    return b;
}

// Click onsets of one deck's output: local maxima of |left| above 30% of the loudest peak, at
// least a quarter beat apart (the first of a run of equal values).
std::vector<int32_t> clickPeaks(const std::vector<int16_t>& frames, double minGap)
{
    // n counts stereo frames, and the left sample of frame k is at index 2 * k.
    int32_t n = int32_t(frames.size() / 2);
    int top = 0;
    for (int32_t k = 0; k < n; ++k) top = std::max(top, std::abs(int(frames[2 * size_t(k)])));
    std::vector<int32_t> peaks;
    if (top == 0) return peaks;
    int threshold = top * 3 / 10;
    // The first and last frames are left out, since each lacks a neighbour to compare with.
    for (int32_t k = 1; k + 1 < n; ++k) {
        int v = std::abs(int(frames[2 * size_t(k)]));
        // The strict test is on the right-hand neighbour, so for the values 5, 9, 9, 3 the second
        // 9 is taken.
        if (v < threshold || v < std::abs(int(frames[2 * size_t(k - 1)])) || v <= std::abs(int(frames[2 * size_t(k + 1)])))
            continue;
        // Within minGap of the last peak only the louder of the two is kept, and on a tie the
        // earlier one. With a gap of 5512.5, a peak of 9000 at frame 1000 is replaced by one of
        // 12000 at frame 3000, and the gap is then measured from 3000.
        if (!peaks.empty() && k - peaks.back() < minGap) {
            if (v > std::abs(int(frames[2 * size_t(peaks.back())]))) peaks.back() = k;
            continue;
        }
        peaks.push_back(k);
    }
    return peaks;
}

int runRender(const std::vector<std::string>& args)
{
    std::string out;
    double masterBPM = 0, seconds = 0;
    bool clicks = false;
    std::vector<DeckArg> decks;
    std::vector<OfflineTempoChange> changes;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--master-bpm" || a == "--seconds") {
            if (!optionNumber(args, i, a == "--master-bpm" ? masterBPM : seconds))
                return kUsage.error("bad value for " + a);
        } else if (a == "--tempo-change") {
            // The following word is read only if there is one; npos covers both a missing word and
            // a missing colon.
            size_t colon = i + 1 < args.size() ? args[i + 1].find(':') : std::string::npos;
            double at = 0, bpm = 0;
            if (colon == std::string::npos || !parseNumber(args[i + 1].substr(0, colon), at) ||
                !parseNumber(args[i + 1].substr(colon + 1), bpm) || !(at >= 0 && at <= 3600) ||
                !(bpm >= 1 && bpm <= 1000))
                return kUsage.error("a tempo change is SECONDS:BPM (0 ... 3600, 1 ... 1000)");
            // Times are turned into master samples: "1.5:128" becomes sample 66150 at 128 BPM.
            changes.push_back({int32_t(std::lrint(at * 44100)), bpm});
            // Steps over the SECONDS:BPM word, which would otherwise be read as the output path or
            // a deck.
            ++i;
        } else if (a == "--clicks") {
            clicks = true;
        } else if (isOption(a)) {
            return kUsage.error("unknown option " + a);
        } else if (out.empty()) {
            out = a;
        } else {
            DeckArg d;
            if (!parseDeck(a, d)) return kUsage.error("a deck is FILE:BPM:FIRSTBEAT:ANCHORBEAT, not \"" + a + "\"");
            decks.push_back(d);
        }
    }
    if (out.empty()) return kUsage.error("no output file");
    if (decks.empty()) return kUsage.error("no deck");
    if (decks.size() > 4) return kUsage.error("at most four decks");
    if (!(masterBPM >= 1 && masterBPM <= 1000)) return kUsage.error("--master-bpm M (1 ... 1000) is needed");
    // The limit of 3600 s keeps the frame count at 158760000 at most, well inside int32_t.
    if (!(seconds > 0 && seconds <= 3600)) return kUsage.error("--seconds S (up to 3600) is needed");

    if (loadFilterTable() != 0) {
        std::fprintf(stderr, "brevolta-tool render: the resampling filter \"%s\" is missing or damaged\n",
                     kFilterFileName);
        return 1;
    }
    initMP3Code();

    std::vector<std::unique_ptr<Song>> songs;
    std::vector<OfflineDeck> offline;
    for (const DeckArg& d : decks) {
        auto s = std::make_unique<Song>();
        std::string why;
        if (examineAudioFile(d.file, s.get(), true, &why) != 0) {
            std::fprintf(stderr, "brevolta-tool render: %s is not accepted (%s)\n", d.file.c_str(), why.c_str());
            return 1;
        }
        if (specFromPath(d.file, s->fileSpec) != 0) {
            std::fprintf(stderr, "brevolta-tool render: cannot record the location of %s\n", d.file.c_str());
            return 1;
        }
        s->bpm = float(d.bpm);
        s->firstBeatSamp = int32_t(d.firstBeat);
        s->state = kSongCued;
        // The raw pointer is taken before the unique_ptr is moved. The Song itself stays where it
        // is on the heap, so the pointer still holds when songs grows.
        offline.push_back({s.get(), int32_t(d.anchorBeat)});
        songs.push_back(std::move(s));
    }

    OfflineRenderResult r;
    std::string err;
    int32_t frames = int32_t(std::lrint(seconds * 44100));
    // The sort is stable, so changes given for the same sample keep their command-line order.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const OfflineTempoChange& x, const OfflineTempoChange& y) { return x.fromSample < y.fromSample; });
    if (renderOffline(offline, masterBPM, frames, r, err, clicks, changes) != 0) {
        std::fprintf(stderr, "brevolta-tool render: %s\n", err.c_str());
        return 1;
    }
    int werr = replaceFileAtomically(out, wavImage(r.frames));
    if (werr != 0) {
        std::fprintf(stderr, "brevolta-tool render: cannot write %s (%s)\n", out.c_str(), std::strerror(werr));
        return 1;
    }

    std::printf("{\n  \"output\": %s,\n  \"frames\": %d,\n  \"masterBPM\": %g,\n", jsonString(out).c_str(), frames,
                masterBPM);
    std::printf("  \"tempoChanges\": %zu,\n  \"finalBPM\": %g,\n", changes.size(),
                r.segments.empty() ? masterBPM : r.segments.back().bpm);
    std::printf("  \"phaseCorrections\": %d,\n  \"maxDriftBeats\": %.6f,\n  \"decks\": [", r.nudges, r.maxDrift);
    for (size_t i = 0; i < decks.size(); ++i) {
        std::printf("%s\n    {\"file\": %s, \"bpm\": %g, \"firstBeatSamp\": %d, \"anchorBeat\": %d, "
                    "\"ratio\": %.6f, \"startSample\": %d, \"endSample\": %d",
                    i ? "," : "", jsonString(decks[i].file).c_str(), decks[i].bpm, songs[i]->firstBeatSamp,
                    offline[i].anchorBeat, masterBPM / decks[i].bpm, r.startSample[i], r.endSample[i]);
        if (clicks) {
            // The fastest tempo has the shortest beat, so a quarter of it is no longer than a
            // quarter beat at any tempo asked for. With a master of 120 and a change to 150, the
            // gap is 2646000 / 150 / 4 = 4410 frames.
            double fastest = masterBPM;
            for (const OfflineTempoChange& c : changes) fastest = std::max(fastest, c.bpm);
            auto peaks = clickPeaks(r.deckFrames[i], 2646000.0 / fastest / 4);
            double worst = 0, sum = 0;
            int onBeat = 0;
            for (int32_t k : peaks) {
                // Measured against the grid of the half the click sounds in.
                const TempoSegment& seg = r.segments[size_t(k / kHalfFrames)];
                // Adding 0.5 and rounding down picks the nearest beat: 11.998 gives 12. off is
                // then positive if the peak comes after that beat and negative if it comes before.
                double b = std::floor(masterBeatOf(seg, k) + 0.5);
                double off = double(k) - masterSampleOf(seg, b);
                worst = std::max(worst, std::fabs(off));
                sum += off;
                // The comparison adds 1 or 0, so a peak exactly one frame away still counts.
                onBeat += std::fabs(off) <= 1.0;
            }
            std::printf(", \"clicks\": %zu, \"clicksWithinOneFrame\": %d, \"meanOffsetFrames\": %.3f, "
                        "\"worstOffsetFrames\": %.0f",
                        peaks.size(), onBeat, peaks.empty() ? 0.0 : sum / double(peaks.size()), worst);
        }
        std::printf("}");
    }
    std::printf("\n  ]\n}\n");
    for (auto& s : songs) freeVBRMap(s.get());
    return 0;
}

}  // namespace

BV_TOOL_COMMAND(render, kUsage.synopsis,
                "the decks played offline at the master tempo, mixed into a WAV", runRender);
