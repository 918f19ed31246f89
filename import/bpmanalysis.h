#pragma once
// Tempo analysis of an import item. One decoding pass through the offline processor picks
// amplitude peaks of the left channel (and builds the overview at the same time); then every
// 5-second window looks for a chain of peaks with a regular spacing, the windows that agree
// give the tempo, long walks over the peaks refine it, a beat grid is fitted and the result is
// rated. The results go into the item's Song: bpm, bpmError, bpmCoverage, firstBeatSamp,
// noBPM, beatCount, beatSamps, durationSecs, totalSamples and the overview; the item keeps its
// peak list (peaks, peakCount) and its rating (accuracy).
//
// Positions are sample frames at 44100 frames per second; 2646000 = 60 x 44100 turns a beat
// period in frames into beats per minute. Beat periods between 13230 and 24054 frames
// (200 ... 110 BPM) are searched.
//
// Runs on the import worker and yields only inside reportImportProgress, during the pass.

#include <cstdint>

struct ImportItem;

constexpr float kAssumedBPM = 130.0f;         // while analysing, and kept when no tempo is found
constexpr int kAnalysisBlockFrames = 2048;    // frames per decoded block
constexpr int kMagnitudeWindow = 2500;        // moving average of sample magnitudes
constexpr int kPeakHoldFrames = 7000;         // a peak stands once this many frames pass it
constexpr int32_t kBeatWindowFrames = 220500; // 5 s
constexpr int32_t kShortestBeatPeriod = 13230;  // 200 BPM
constexpr int32_t kLongestBeatPeriod = 24054;   // 110 BPM
constexpr int kMaxWindowPeaks = 32;           // peaks at least 7002 frames apart in 5 s

// 0: tempo found and stored. -1: not a single file, the pass failed or was cancelled, or no
// tempo was found (bpm 130 and noBPM 1 stay).
int analyzeBPM(ImportItem* item);
// The decoding pass, to the source's last frame: peaks, overview, totalSamples and
// durationSecs (a CD track's audio also goes into a temporary WAV file). 0, or -1 (the source
// could not be set up, or cancelled: the item keeps what it had).
int findPeaks(ImportItem* item);
// Appends a peak position (room for 1024 at first, doubling).
void recordPeak(ImportItem* item, int32_t position);
// One pass over the peaks in 5-second windows, bridging at most maxSkip missing beats per
// window. 0 when at least one window agreed (bpm and beatCount set; with keep, beatSamps =
// the windows' first beats), -1 when none.
int beatSearch(ImportItem* item, int maxSkip, int keep);
// The chain from `first` (its latest beat `last`) through windowPeaks[nextIndex ...], depth
// beats from first to the beat looked for, periods within minPeriod ... maxPeriod. 1: chain
// accepted (periodOut: the last candidate's period), 0: broken.
int beatChain(int32_t meanPeriod, const int32_t* windowPeaks, int32_t first, int32_t last, int nextIndex, int depth,
              int windowCount, int32_t minPeriod, int32_t maxPeriod, int skipsLeft, int32_t* periodOut);
// Whole beats between two positions at a tempo (single precision), 0 when they are not a
// whole number of beats apart (0.5 % of the distance, at most 25 ms) or more than 30 s apart.
int beatsBetween(int32_t positionA, int32_t positionB, float bpm);
// Refines the tempo over the longest run of window beats a whole number of beats apart.
// 0, or -1 when no two window beats are (nothing changed).
int fineTuneBPM(ImportItem* item);
// Walks the peaks from index *indexInOut in `direction` (+1, -1), following peaks a whole
// number of beats apart; keeps one every 5 s (forward) into beatsOut (0-terminated) and gives
// the tempo of the whole walk in *bpmOut. *indexInOut becomes the last peak reached. Returns
// the beats kept.
int beatWalk(ImportItem* item, int32_t* indexInOut, int direction, float bpm, float* bpmOut, int32_t* beatsOut);
// Fits a beat grid (scale and offset) to beatSamps: bpmError, beatSamps[0] and bpm.
void gridFit(ImportItem* item);
void gridSearch(ImportItem* item, double* scaleInOut, double scaleRange, double* offsetInOut, double offsetRange);
// Mean distance of the kept beats from the grid, as a fraction of a beat.
double gridError(ImportItem* item, double scale, double offset);
// accuracy 0 ... 100 from bpmError and bpmCoverage.
void rateBPMAccuracy(ImportItem* item);
