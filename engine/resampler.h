#pragma once
// Tempo resampling: every deck is read from its source at a speed ratio (source samples per
// output sample) and interpolated with a 10-tap windowed-sinc filter, so it plays at the master
// tempo. The same history refill performs loop wraps, phase nudges and beat-boundary jumps.
//
// A deck's resampler state (scratch, historyBlock, historyLeft/Right, readPos, sourceEnded,
// resamplerReady, vectorCache) lives in its Deck record. One thread at a time uses a deck's
// resampler: the engine thread for playing decks, the owning cooperative thread for processors.

#include <cstdint>
#include <string>

struct Deck;

// Filter table: 4096 values per sample of distance, distances 0 ... 5 (five zero crossings on
// each side). kFilterTable[0] = 1, kFilterTable[20480] = 0; the rest come from the file.
constexpr int kFilterPerCrossing = 4096;
constexpr int kFilterLength = 5 * kFilterPerCrossing + 1;  // 20481
constexpr const char* kFilterFileName = "pitchShiftFilter-5";

extern float filterTable[kFilterLength];
extern bool vectorUnit;  // the processor offers a vector unit: outputs are computed four at a time
                         // (with results identical to one at a time; false forces the latter)

// History of each channel: 2048 samples; the read point stays within [5, 2042] between outputs.
constexpr int kHistoryFrames = 2048;
constexpr int kScratchBytes = kHistoryFrames * 4;  // 2048 stereo frames
constexpr int kHistoryBlockBytes = 8320;
constexpr int kHistoryLeftOffset = 32;
constexpr int kHistoryRightOffset = 4128;

// Loads the filter table from the resources folder. 0, or -1 when the file is missing or a value
// does not scan (start-up treats -1 as fatal).
int loadFilterTable();
// The same from an explicit folder (tests, tools).
int loadFilterTableFrom(const std::string& folder);

// One channel of history interpolated at position p (5.0 <= p <= 2042.0): the sum of the ten
// products in single precision, +0.5, truncated toward zero, clamped to -32767 ... 32767.
int16_t interpolateSample(const int16_t* history, double p);
// The same for four positions at once (the vector unit's path); identical results.
void interpolateFour(const int16_t* history, const double positions[4], int16_t out[4]);

// Allocates the deck's refill buffer and zeroed history; clears sourceEnded and resamplerReady.
void initResampler(Deck* deck);
// Frees the buffers and zeroes the whole resampler block.
void freeResampler(Deck* deck);

// Produces count output frames at `ratio` source samples per output sample (the deck's
// ratioOverride, when not 0, replaces it). With outRight null, frames are written interleaved
// (L, R int16 pairs) at outLeft; otherwise outLeft and outRight each receive one sample per
// 4-byte cell (the ring's layout). Returns 1 when the source ran out during this call: output
// stops once the read point has passed the source's last sample and the remaining frames are
// left unwritten (*written, when given, tells how many were written). Else 0.
int resampleBlock(double ratio, Deck* deck, int count, int16_t* outLeft, int16_t* outRight,
                  int* written = nullptr);

// Fills history indexes [start, start + count) from the deck's source, applying a pending loop
// wrap, phase nudge or beat-boundary jump.
void refillHistory(Deck* deck, int start, int count);

// The source sample under the read point.
int32_t resamplerSourcePos(const Deck* deck);
