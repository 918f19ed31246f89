// Tempo analysis: the decoding pass with its peak picking, the window search, the refinement,
// the grid fit and the rating.

#include "import/bpmanalysis.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/fatal.h"
#include "engine/processor.h"
#include "engine/records.h"
#include "engine/source.h"
#include "import/audioformats.h"
#include "import/importqueue.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "views/overview.h"

static const char* const kSource = "importBPM";

// ---------------------------------------------------------------------------------------------
// The decoding pass

void recordPeak(ImportItem* item, int32_t position)
{
    if (item->peakCount >= item->peakCapacity) {
        int32_t capacity = item->peakCapacity > 0 ? item->peakCapacity * 2 : 1024;
        auto* grown = static_cast<int32_t*>(std::calloc(size_t(capacity), sizeof(int32_t)));
        if (!grown) {
            if (!item->peaks) reportFatalError(-1, "recordPeak", kSource, __LINE__);
            return;  // the list stays as it is
        }
        if (item->peaks) std::memcpy(grown, item->peaks, size_t(item->peakCount) * sizeof(int32_t));
        std::free(item->peaks);
        item->peaks = grown;
        item->peakCapacity = capacity;
    }
    item->peaks[item->peakCount++] = position;
}

namespace {

// The most frames the pass may read: the source is followed to its last frame, and its length
// from the file's header is only an estimate for MP3 (the frames a file of this size can hold
// at its bit rate, or its mapped frames, with room to spare).
int32_t passLengthBound(const Song& s)
{
    int64_t bound = s.totalSamples;
    if (s.format == kFormatMP3) {
        int64_t frames = s.bitrateKbps > 0 ? int64_t(s.fileSize - s.audioStart) / std::max(1, int(frameBytes(s.bitrateKbps))) + 2
                                           : int64_t(s.vbrFrameCount) + 2;
        bound = std::max<int64_t>(bound, frames * kPcmFrames);
    }
    return int32_t(std::clamp<int64_t>(bound, 0, INT32_MAX - 2 * kAnalysisBlockFrames));
}

bool writeAll(int fd, const void* data, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

int findPeaks(ImportItem* item)
{
    Song& s = item->song;
    item->peakCount = 0;  // a pass that was cancelled left nothing to keep

    // 1. A CD track's decoded audio also goes into a temporary WAV file.
    int tempFd = -1;
    if (item->parent && item->parent->srcKind == kImportAudioCD && !item->rawExtracted) {
        if (!item->usingTempRaw) createTempRawFile(&item->tempSpec, &item->usingTempRaw);
        item->usingTempRaw = 0;  // the pass reads the CD itself
        std::string path;
        if (specToPath(item->tempSpec, path) == 0) tempFd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
        if (tempFd < 0) reportFatalError(-1, "findPeaks", kSource, __LINE__);
        static const uint8_t room[44] = {};
        if (!writeAll(tempFd, room, sizeof room)) reportFatalError(-1, "findPeaks", kSource, __LINE__);
    }

    // 2. The processor, building the overview at the tempo assumed now.
    const int32_t estimate = s.totalSamples;
    s.totalSamples = passLengthBound(s);
    auto* p = new SongProcessor;
    p->presetImportItem = item;
    p->capacity = kAnalysisBlockFrames;
    p->makeOverview = 1;
    bool ok = initProcessor(p, &s) == 0;
    bool started = ok;

    if (ok && p->endStatus.load() != 0) {
        // 3. Nothing to read.
        s.totalSamples = 0;
        s.durationSecs = 1;
    } else if (ok) {
        // 4. Peak picking: each frame's left magnitude against the mean of the last 2500.
        int32_t magnitudes[kMagnitudeWindow] = {};
        int i = 0;
        int32_t sum = 0, maxValue = 0, maxPos = 0;
        for (;;) {
            if (reportImportProgress(6, item, p->pos)) {
                ok = false;
                break;
            }
            int32_t n = kAnalysisBlockFrames;
            int status = loopProcessSong(p, &n);
            int32_t position = p->prevPos;
            int16_t* frames = p->sampleBuf;
            for (int32_t k = 0; k < n; ++k, ++position) {
                int32_t e = frames[2 * k];
                if (e < 0) e = -e;  // -32768 is 32768
                magnitudes[i] = e;
                if (++i == kMagnitudeWindow) i = 0;
                sum = sum + e - magnitudes[i];
                int32_t f = e - sum / kMagnitudeWindow;
                if (f > maxValue) {
                    maxValue = f;
                    maxPos = position;
                }
                if (position - maxPos > kPeakHoldFrames && maxValue != 0) {
                    recordPeak(item, maxPos);
                    maxValue = 0;
                    maxPos = 0;
                }
            }
            // 5. The block into the temporary file, little-endian.
            if (tempFd >= 0) {
                for (int32_t k = 0; k < 2 * n; ++k) frames[k] = int16_t(htole16(uint16_t(frames[k])));
                if (!writeAll(tempFd, frames, size_t(n) * 4)) {
                    ok = false;
                    break;
                }
            }
            // The source has delivered its last frame when a block comes back short or it
            // reports an end (other than having read the last bytes of the file, after which
            // its buffered frames still come).
            if (n < kAnalysisBlockFrames || (status != kEndNone && status != kEndShortRead)) {
                s.totalSamples = position;
                s.durationSecs = position / 44100 + 1;
                break;
            }
        }
    }

    // 6. The overview goes to the track (its length from the track's real length).
    if (started) finishProcessor(p, ok ? 0 : 1);
    delete p;
    if (ok) {
        if (s.ovwData) s.ovwLen = std::min(s.ovwLen, overviewPointCount(s.totalSamples, s.ovwBPM));
    } else {
        s.totalSamples = estimate;
    }
    setImportProgress(item, 0);

    // 7. The temporary file: kept and read from now on, or gone.
    if (tempFd >= 0) {
        if (ok && writeWavHeader(tempFd) != 0) ok = false;
        if (::close(tempFd) != 0) ok = false;
        if (!ok) {
            std::string path;
            if (specToPath(item->tempSpec, path) == 0) ::unlink(path.c_str());
            item->usingTempRaw = 0;
            item->tempSpec = FileSpec{};
        } else {
            item->usingTempRaw = 1;
            setupImpStructForTempRaw(item);
            item->rawExtracted = 1;
        }
    }
    return ok ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// The window search

int beatChain(int32_t mean, const int32_t* list, int32_t first, int32_t last, int idx, int depth, int count,
              int32_t minP, int32_t maxP, int skips, int32_t* periodOut)
{
    int64_t latest = last;
    for (;;) {
        // 1. Where the next beat may lie.
        int64_t lo = std::max<int64_t>(first + int64_t(depth) * minP, latest + minP);
        int64_t hi = std::min<int64_t>(first + int64_t(depth) * maxP, latest + maxP);
        // 2.
        if (idx >= count) return 1;
        // 3.
        bool assumedBeat = false;
        for (int i = idx; i < count; ++i) {
            int32_t v = list[i];
            if (v > hi) {
                if (skips == 0) return 0;
                // A beat without a peak: assume one and look again from idx.
                int32_t step = (minP <= mean && mean <= maxP) ? mean : (minP + maxP) / 2;
                latest += step;
                depth += 1;
                skips -= 1;
                assumedBeat = true;
                break;
            }
            if (v < lo) continue;
            int32_t period = int32_t((int64_t(v) - first) / depth);
            int32_t newMin = std::max(minP, period * 85 / 100);
            int32_t newMax = std::min(maxP, period * 115 / 100);
            *periodOut = period;
            if (beatChain(mean, list, first, v, i + 1, depth + 1, count, newMin, newMax, skips, periodOut) == 1) return 1;
        }
        // 4. Every later peak has been looked at.
        if (!assumedBeat) return 1;
    }
}

int beatSearch(ImportItem* item, int maxSkip, int keep)
{
    Song& s = item->song;
    // 1.
    int32_t slots = std::max(s.durationSecs, 0) / 5 + 2;
    auto* windowStart = static_cast<int32_t*>(myalloc(long(slots) * 4));
    auto* windowPeriod = static_cast<int32_t*>(myalloc(long(slots) * 4));
    int32_t meanPeriod = 0;
    int64_t sum = 0;
    int32_t n = 0;
    int32_t k = 0;
    int64_t w = 0;
    // 2. Window by window.
    for (;;) {
        int32_t list[kMaxWindowPeaks];
        int count = 0;
        while (k < item->peakCount && item->peaks[k] < w + kBeatWindowFrames) {
            if (item->peaks[k] >= w && count < kMaxWindowPeaks) list[count++] = item->peaks[k];
            ++k;
        }
        if (count == 0) {
            if (k >= item->peakCount) break;
            w += kBeatWindowFrames;
            continue;
        }
        // 3. A chain from each peak near the window's start, with 0 ... maxSkip assumed beats.
        int32_t period = 0, start = 0;
        bool ended = false;
        for (int m = 0; m <= maxSkip && !ended; ++m) {
            for (int b = 0; b < count && list[b] <= w + kLongestBeatPeriod; ++b) {
                period = 0;
                if (beatChain(meanPeriod, list, list[b], list[b], b + 1, 1, count, kShortestBeatPeriod, kLongestBeatPeriod, m,
                              &period) == 1) {
                    start = list[b];
                    ended = true;
                    break;
                }
                period = 0;
            }
        }
        // 4.
        if (ended && period != 0 && n < slots) {
            windowStart[n] = start;
            windowPeriod[n] = period;
            ++n;
            sum += period;
            meanPeriod = int32_t(sum / n);
        }
        // 5.
        w += kBeatWindowFrames;
    }
    // 6. The windows that agree with the mean within 5 %.
    int result = -1;
    int64_t total = 0;
    int32_t kept = 0;
    if (n > 0) {
        for (int32_t i = 0; i < slots && windowPeriod[i] != 0; ++i) {
            float q = float(windowPeriod[i]) / float(meanPeriod);
            if (std::fabs(1.0f - q) < 0.05) {
                total += windowPeriod[i];
                ++kept;
            } else {
                windowStart[i] = 0;
                windowPeriod[i] = 0;
            }
        }
    }
    if (kept > 0) {
        // 7.
        s.beatCount = int16_t(std::min<int32_t>(kept, INT16_MAX));
        s.bpm = float(2646000.0 / double(total) * kept);
        // 8.
        if (keep) {
            std::free(s.beatSamps);
            s.beatSamps = static_cast<int32_t*>(myalloc(long(kept) * 4));
            int32_t j = 0;
            for (int32_t i = 0; i < n && j < kept; ++i)
                if (windowPeriod[i] != 0) s.beatSamps[j++] = windowStart[i];
            s.beatCount = int16_t(std::min<int32_t>(j, INT16_MAX));
        }
        result = 0;
    }
    std::free(windowStart);
    std::free(windowPeriod);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Refinement

namespace {

// The distance in seconds and the whole beats it holds at a tempo, in single precision.
struct BeatDistance {
    float seconds, beat, beats;
};
BeatDistance beatDistance(int32_t a, int32_t b, float bpm)
{
    BeatDistance d;
    d.seconds = float(std::llabs(int64_t(a) - int64_t(b))) / 44100.0f;
    d.beat = 60.0f / bpm;
    d.beats = std::floor(d.seconds / d.beat + 0.5f);
    return d;
}

}  // namespace

int beatsBetween(int32_t a, int32_t b, float bpm)
{
    BeatDistance d = beatDistance(a, b, bpm);
    if (d.seconds > 30) return 0;
    float tolerance = d.seconds > 5 ? 0.025f : 0.005f * d.seconds;
    return std::fabs(d.beats * d.beat - d.seconds) <= tolerance ? int(d.beats) : 0;
}

int beatWalk(ImportItem* item, int32_t* indexInOut, int dir, float bpm, float* bpmOut, int32_t* beatsOut)
{
    const int32_t j = *indexInOut;
    const int32_t start = item->peaks[j];
    int32_t cur = start, lastIndex = j, lastKept = 0;
    int kept = 0;
    int64_t beats = 0;
    for (int64_t i = int64_t(j) + dir; i >= 0 && i < item->peakCount; i += dir) {
        int32_t v = item->peaks[i];
        BeatDistance d = beatDistance(v, cur, bpm);
        if (d.seconds > 30) break;
        if (beatsBetween(v, cur, bpm) != 0) {
            cur = v;
            beats += int64_t(d.beats);
            lastIndex = int32_t(i);
            if (lastKept == 0 || int64_t(v) - lastKept >= kBeatWindowFrames) {
                lastKept = v;
                if (beatsOut) beatsOut[kept] = v;
                ++kept;
            }
        }
    }
    if (beatsOut) beatsOut[kept] = 0;
    // beats x 2646000 passes 32 bits after 811 beats: worked out in double.
    if (bpmOut && beats != 0) *bpmOut = float(double(beats) * 2646000.0 / std::fabs(double(cur) - double(start)));
    *indexInOut = lastIndex;
    return kept;
}

int fineTuneBPM(ImportItem* item)
{
    Song& s = item->song;
    float bpmF = s.bpm;
    const int n = s.beatCount;
    const int32_t* b = s.beatSamps;
    // 1. The longest run of window beats each a whole number of beats after the one before.
    int bestStart = 0, bestLinks = 0;
    for (int k = 0; k < n; ++k) {
        int links = 0;
        for (int j = k + 1; j < n && beatsBetween(b[j], b[j - 1], bpmF) != 0; ++j) ++links;
        if (links > bestLinks) {
            bestLinks = links;
            bestStart = k;
        }
        if (k + links == n - 1) break;  // this run reached the last entry
    }
    if (bestLinks == 0) return -1;
    // 2. Its middle beat among the peaks.
    int32_t mid = b[bestStart + bestLinks / 2];
    int32_t j = -1;
    for (int32_t i = 0; i < item->peakCount && j < 0; ++i)
        if (item->peaks[i] == mid) j = i;
    if (j < 0) reportFatalError(-1, "fineTuneBPM", kSource, __LINE__);
    // 3. Backward from it: the tempo over the walk, and the earliest peak reached.
    beatWalk(item, &j, -1, bpmF, &bpmF, nullptr);
    // 4. Forward from there.
    int32_t j2 = j;
    int count = beatWalk(item, &j2, +1, bpmF, nullptr, nullptr);
    float coverage2 = float(5 * count) / float(s.durationSecs);
    // 5.
    if (coverage2 > 0.4 && coverage2 / s.bpmCoverage > 0.75) {
        auto* beats = static_cast<int32_t*>(myalloc(long(count + 1) * 4));
        int walked = beatWalk(item, &j, +1, bpmF, nullptr, beats);
        std::free(s.beatSamps);
        s.beatSamps = beats;
        s.bpmCoverage = coverage2;
        s.beatCount = int16_t(std::min(walked, int(INT16_MAX)));
        s.bpm = bpmF;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Grid

double gridError(ImportItem* item, double scale, double offset)
{
    const Song& s = item->song;
    double total = 0;
    for (int i = 0; i < s.beatCount; ++i) {
        double x = scale * (double(s.beatSamps[i]) - double(s.beatSamps[0]) - offset) / 44100 * (double(s.bpm) / 60);
        total += std::fabs(x - std::rint(x));
    }
    return s.beatCount > 0 ? total / s.beatCount : 0;
}

void gridSearch(ImportItem* item, double* scaleInOut, double scaleRange, double* offsetInOut, double offsetRange)
{
    double best = 100000, bestScale = *scaleInOut, bestOffset = *offsetInOut;
    const double scale = *scaleInOut, offset = *offsetInOut;
    auto offsets = [&](double sc) {
        for (double oc = offset - offsetRange; oc < offset + offsetRange; oc += offsetRange / 10) {
            double e = gridError(item, sc, oc);
            if (e < best) {
                best = e;
                bestScale = sc;
                bestOffset = oc;
            }
        }
    };
    // With a single beat there is no spacing to fit (its error only shrinks with the scale):
    // the scale stays, the offset is still searched.
    if (item->song.beatCount < 2)
        offsets(scale);
    else
        for (double sc = scale - scaleRange; sc < scale + scaleRange; sc += scaleRange / 10) offsets(sc);
    *scaleInOut = bestScale;
    *offsetInOut = bestOffset;
}

void gridFit(ImportItem* item)
{
    Song& s = item->song;
    if (s.beatCount <= 0) return;
    double spb = 2646000.0 / s.bpm;
    double scale = 1.0, offset = 0.0;
    gridSearch(item, &scale, 0.01, &offset, spb * 0.5);
    gridSearch(item, &scale, 0.001, &offset, spb / 20);
    gridSearch(item, &scale, 0.0001, &offset, spb / 200);
    s.bpmError = float(gridError(item, scale, offset));
    s.beatSamps[0] = int32_t(std::trunc(s.beatSamps[0] + offset));
    s.bpm = float(s.bpm * scale);
}

void rateBPMAccuracy(ImportItem* item)
{
    Song& s = item->song;
    item->accuracy = 0;
    if (s.bpmError < 0.5 && s.bpmCoverage > 0 && s.noBPM == 0) {
        double k = s.bpmError == 0 ? 1.0 : -(std::log(double(s.bpmError)) / 6 * (double(s.bpmError) + 1) + 0.15);
        double a = std::trunc(double(s.bpmCoverage) * k * 100);
        // The rating is a percentage: a near-perfect grid would otherwise rate in the thousands.
        item->accuracy = int16_t(a >= 100 ? 100 : a > 0 ? a : 0);
    }
    updateImportCell(item, fourCC("accy"));
}

// ---------------------------------------------------------------------------------------------

int analyzeBPM(ImportItem* item)
{
    Song& s = item->song;
    // 1.
    if (item->srcKind != kImportFile) return -1;
    // 2.
    setImportItemState(item, kImportAnalyzing, 1);
    s.firstBeatSamp = 0;
    s.noBPM = 1;
    s.bpm = kAssumedBPM;
    // 3.
    if (!item->peaksFound) {
        if (findPeaks(item) != 0) return -1;
        item->peaksFound = 1;
    }
    // 4., 5.
    if (beatSearch(item, 1, 0) != 0) return -1;
    float coverageA = float(5 * s.beatCount) / float(s.durationSecs);
    float coverageB = beatSearch(item, 0, 0) == 0 ? float(5 * s.beatCount) / float(s.durationSecs) : 0.0f;
    // 6., 7.
    int maxSkip = (coverageB < 0.4 || coverageA > coverageB + 0.1) ? 1 : 0;
    if (beatSearch(item, maxSkip, 1) != 0) reportFatalError(-1, "analyzeBPM", kSource, __LINE__);
    // 8.
    s.bpmCoverage = float(5 * s.beatCount) / float(s.durationSecs);
    // 9.
    fineTuneBPM(item);
    gridFit(item);
    // 10.
    s.noBPM = 0;
    s.firstBeatSamp = s.beatSamps[0];
    // 11.
    rateBPMAccuracy(item);
    return 0;
}
