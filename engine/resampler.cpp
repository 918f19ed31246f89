// Tempo resampling with a 10-tap windowed-sinc interpolator over a per-deck history.

#include "engine/resampler.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/fatal.h"
#include "app/folders.h"
#include "engine/records.h"
#include "engine/source.h"
#include "platform/files.h"

float filterTable[kFilterLength];
bool vectorUnit = false;

int loadFilterTableFrom(const std::string& folder)
{
    std::memset(filterTable, 0, sizeof filterTable);
    filterTable[0] = 1.0f;
    std::string path = folder.empty() ? std::string(kFilterFileName) : folder + "/" + kFilterFileName;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    for (int j = 1; j < kFilterLength - 1; ++j) {
        if (std::fscanf(f, "%f\n", &filterTable[j]) != 1) {
            std::fclose(f);
            return -1;
        }
    }
    std::fclose(f);
    filterTable[kFilterLength - 1] = 0.0f;
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__ALTIVEC__)
    vectorUnit = true;
#else
    vectorUnit = false;
#endif
    return 0;
}

int loadFilterTable()
{
    // The resources folder of the bundle; before the folders are set up, "../Resources" beside
    // the executable's folder.
    std::string folder = folderPath(resourcesFolder);
    if (folder.empty()) folder = executableFolder() + "/../Resources";
    return loadFilterTableFrom(folder);
}

int16_t interpolateSample(const int16_t* h, double p)
{
    int i = static_cast<int>(p);
    int f = static_cast<int>((p - static_cast<double>(i)) * 4096.0);
    const float* c = filterTable;
    float acc = 0.0f;
    for (int k = 0; k < 5; ++k) {
        acc += static_cast<float>(h[i - k]) * c[4096 * k + f];
        acc += static_cast<float>(h[i + 1 + k]) * c[4096 * k + 4096 - f];
    }
    acc += 0.5f;
    if (!(acc < 32767.0f)) return acc >= 32767.0f ? 32767 : 0;
    if (acc <= -32767.0f) return -32767;
    return static_cast<int16_t>(static_cast<int>(acc));
}

void interpolateFour(const int16_t* h, const double p[4], int16_t out[4])
{
#if defined(__SSE2__)
    // Four outputs side by side, one per lane; every lane does the scalar path's operations in
    // the scalar path's order, so the results are the same to the bit.
    int i[4], f[4];
    for (int j = 0; j < 4; ++j) {
        i[j] = static_cast<int>(p[j]);
        f[j] = static_cast<int>((p[j] - static_cast<double>(i[j])) * 4096.0);
    }
    const float* c = filterTable;
    __m128 acc = _mm_setzero_ps();
    for (int k = 0; k < 5; ++k) {
        __m128 a = _mm_cvtepi32_ps(_mm_set_epi32(h[i[3] - k], h[i[2] - k], h[i[1] - k], h[i[0] - k]));
        __m128 ca = _mm_set_ps(c[4096 * k + f[3]], c[4096 * k + f[2]], c[4096 * k + f[1]], c[4096 * k + f[0]]);
        acc = _mm_add_ps(acc, _mm_mul_ps(a, ca));
        __m128 b = _mm_cvtepi32_ps(_mm_set_epi32(h[i[3] + 1 + k], h[i[2] + 1 + k], h[i[1] + 1 + k], h[i[0] + 1 + k]));
        __m128 cb = _mm_set_ps(c[4096 * k + 4096 - f[3]], c[4096 * k + 4096 - f[2]], c[4096 * k + 4096 - f[1]],
                               c[4096 * k + 4096 - f[0]]);
        acc = _mm_add_ps(acc, _mm_mul_ps(b, cb));
    }
    acc = _mm_add_ps(acc, _mm_set1_ps(0.5f));
    acc = _mm_min_ps(_mm_max_ps(acc, _mm_set1_ps(-32767.0f)), _mm_set1_ps(32767.0f));
    alignas(16) int32_t v[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_cvttps_epi32(acc));
    for (int j = 0; j < 4; ++j) out[j] = static_cast<int16_t>(v[j]);
#else
    for (int j = 0; j < 4; ++j) out[j] = interpolateSample(h, p[j]);
#endif
}

// ---------------------------------------------------------------------------------------------
// Per-deck resampler

void initResampler(Deck* d)
{
    d->sourceEnded = 0;
    d->resamplerReady = 0;
    if (!d->scratch) d->scratch = static_cast<int16_t*>(myalloc(kScratchBytes));
    if (!d->historyBlock) d->historyBlock = myalloc(kHistoryBlockBytes);
    else std::memset(d->historyBlock, 0, kHistoryBlockBytes);
    uint8_t* block = static_cast<uint8_t*>(d->historyBlock);
    d->historyLeft = reinterpret_cast<int16_t*>(block + kHistoryLeftOffset);
    d->historyRight = reinterpret_cast<int16_t*>(block + kHistoryRightOffset);
    d->readPos = 0;
    // Outputs are computed one at a time, so the four-at-a-time caches stay empty.
    for (auto& c : d->vectorCache) c = ResamplerVectorCache{};
}

void freeResampler(Deck* d)
{
    std::free(d->scratch);
    std::free(d->historyBlock);
    d->scratch = nullptr;
    d->historyLeft = nullptr;
    d->historyRight = nullptr;
    d->historyBlock = nullptr;
    for (auto& c : d->vectorCache) {
        c = ResamplerVectorCache{};
        c.used = 0;
    }
    d->readPos = 0;
    d->sourceEnded = 0;
    d->resamplerReady = 0;
}

// Reads up to n frames into buf; n becomes the frames actually delivered (a source already at
// its end reports failure without touching the count, so the position tells). False when fewer
// came than asked.
static bool readSource(Deck* d, int16_t* buf, int32_t& n)
{
    if (n <= 0) return true;
    int32_t asked = n;
    int32_t before = d->rawPos;
    int r = getMoreSamps(d, &n, buf);
    if (r != 0) {
        int32_t moved = d->rawPos - before;
        if (moved >= 0 && moved < n) n = moved;
    }
    if (n > asked) n = asked;
    if (n < 0) n = 0;
    return r == 0 && n == asked;
}

// sourceEnded, when not 0, is 1 + the history index just past the last sample the source
// delivered: output goes on up to that sample, so the end of a track is played out.
static void markSourceEnd(Deck* d, int historyEnd) { d->sourceEnded = 1 + historyEnd; }

void refillHistory(Deck* d, int start, int count)
{
    if (count <= 0) return;
    std::memset(d->scratch, 0, size_t(count) * 4);
    double b = deckSourceBeat(d);
    int32_t done = 0;  // frames of this refill already in scratch
    bool ended = false;

    float nudge = d->phaseNudge.load(std::memory_order_relaxed);
    if (!d->resamplerReady && nudge != 0.0f) {
        // Priming: the source has just been positioned from the master time (a start, or a deck
        // entering on its start beat). A nudge measured before the history existed compares the
        // grid with a read point that was not there; applying it would put the deck off the beat.
        nudge = 0.0f;
        d->phaseNudge.store(0.0f, std::memory_order_relaxed);
    }

    // Loop wrap: once the loop's last beat is reached, jump back by whole beats.
    int loopBeats = d->loopBeats.load(std::memory_order_relaxed);
    if (loopBeats != 0 && std::fabs(nudge) < 1.0f) {
        int n = int(std::floor(b) - double(d->loopStart.load(std::memory_order_relaxed)) + 1.0);
        if (n >= loopBeats) {
            d->jumpTotal.fetch_sub(int16_t(n), std::memory_order_relaxed);
            nudge = float(-n);
            d->phaseNudge.store(nudge, std::memory_order_relaxed);
        }
    }

    int16_t jump = d->pendingJump.load(std::memory_order_relaxed);
    if (nudge != 0.0f) {
        seekDeck(d, b + double(nudge));
        d->declickPending = 1;
        d->phaseNudge.store(0.0f, std::memory_order_relaxed);
    } else if (jump != 0) {
        const Song* s = d->song;
        if (s->noBPM) {
            seekDeck(d, b + jump);
            d->declickPending = 1;
            d->jumpTotal.fetch_add(jump, std::memory_order_relaxed);
            d->pendingJump.store(0, std::memory_order_relaxed);
        } else {
            // Frames up to the next beat boundary: the jump lands on the beat grid.
            int32_t t = int32_t((std::floor(b) + 1.0 - b) / double(s->bpm) * 60.0 * 44100.0);
            if (t < count) {
                if (t > 0) {
                    int32_t got = t;
                    ended = !readSource(d, d->scratch, got);
                    done = got;
                    if (got > 0) {
                        d->lastLeft = d->scratch[2 * (got - 1)];
                        d->lastRight = d->scratch[2 * (got - 1) + 1];
                    }
                }
                if (!ended) {  // a source that ends before the boundary has nothing to jump to
                    seekDeck(d, std::floor(b) + 1.0 + jump);
                    d->declickPending = 1;
                    d->jumpTotal.fetch_add(jump, std::memory_order_relaxed);
                    d->pendingJump.store(0, std::memory_order_relaxed);
                }
            }
        }
    }

    if (!ended) {
        int32_t got = count - done;
        ended = !readSource(d, d->scratch + 2 * done, got);
        done += got;
    }
    if (ended) markSourceEnd(d, start + done);

    int16_t* hl = d->historyLeft + start;
    int16_t* hr = d->historyRight + start;
    const int16_t* sc = d->scratch;
    for (int x = 0; x < count; ++x) {
        hl[x] = sc[2 * x];
        hr[x] = sc[2 * x + 1];
    }
    d->lastLeft = hl[count - 1];
    d->lastRight = hr[count - 1];
}

// Speed ratios outside this range cannot be served by one history refill per output.
static constexpr double kMinRatio = 1.0 / 256.0;
static constexpr double kMaxRatio = 8.0;

int resampleBlock(double ratio, Deck* d, int count, int16_t* outLeft, int16_t* outRight, int* written)
{
    double over = d->ratioOverride.load(std::memory_order_relaxed);
    double r = over != 0.0 ? over : ratio;
    if (!(r >= kMinRatio)) r = kMinRatio;  // also catches NaN
    if (r > kMaxRatio) r = kMaxRatio;

    if (!d->resamplerReady) {
        d->sourceEnded = 0;
        refillHistory(d, 5, kHistoryFrames - 5);
        d->readPos = 5.0f;
        d->resamplerReady = 1;
    }

    int16_t* hl = d->historyLeft;
    int16_t* hr = d->historyRight;
    // The read point advances in double precision within a call: a single-precision sum drifts
    // by a frame every few seconds (its rounding has the same sign at every step), which would
    // pull a deck off the master beats until the drift check notices. readPos keeps it between
    // calls.
    double pos = d->readPos;
    // Interleaved frames are 2 samples apart; split cells (4 bytes) too.
    int16_t* l = outLeft;
    int16_t* rr = outRight ? outRight : outLeft + 1;
    int n = 0;
    bool ended = false;
    // Past index 2042 the history moves down and is refilled behind the samples it keeps.
    auto refillIfPast = [&] {
        if (pos <= 2042.0) return;
        int i = int(pos);
        int keep = 2053 - i;
        std::memmove(hl, hl + (i - 5), size_t(keep) * 2);
        std::memmove(hr, hr + (i - 5), size_t(keep) * 2);
        pos -= double(i - 5);
        if (!d->sourceEnded) {
            refillHistory(d, keep, i - 5);
        } else {
            std::memset(hl + keep, 0, size_t(i - 5) * 2);
            std::memset(hr + keep, 0, size_t(i - 5) * 2);
            d->sourceEnded -= i - 5;
            if (d->sourceEnded < 1) d->sourceEnded = 1;
        }
    };
    while (n < count) {
        // Four at a time while no refill falls between them: the same positions and results.
        if (vectorUnit && !d->sourceEnded && count - n >= 4 && pos + 3.0 * r <= 2042.0) {
            double p[4];
            p[0] = pos;
            for (int j = 1; j < 4; ++j) p[j] = p[j - 1] + r;
            int16_t vl[4], vr[4];
            interpolateFour(hl, p, vl);
            interpolateFour(hr, p, vr);
            for (int j = 0; j < 4; ++j) {
                l[2 * j] = vl[j];
                rr[2 * j] = vr[j];
            }
            l += 8;
            rr += 8;
            n += 4;
            pos = p[3] + r;
            refillIfPast();
            continue;
        }
        if (d->sourceEnded && pos > double(d->sourceEnded - 2)) {
            ended = true;  // the read point has passed the last sample of the source
            break;
        }
        *l = interpolateSample(hl, pos);
        *rr = interpolateSample(hr, pos);
        l += 2;
        rr += 2;
        ++n;
        pos += r;
        refillIfPast();
    }
    if (!ended && d->sourceEnded && pos > double(d->sourceEnded - 2)) ended = true;
    d->readPos = float(pos);
    if (written) *written = n;

    if (ended) {
        d->sourceEnded = 0;
        d->resamplerReady = 0;
        return 1;
    }
    return 0;
}

int32_t resamplerSourcePos(const Deck* d)
{
    return int32_t(float(d->rawPos - kHistoryFrames) + d->readPos - 5.0f);
}
