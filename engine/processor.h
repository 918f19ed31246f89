#pragma once
// The offline track processor: a private deck with which import, tempo analysis, encoding,
// tempo correction and overview building read a whole track through the same source and
// resampler as playback, one batch at a time, on the cooperative thread that owns it.
//
//   SongProcessor* p = new SongProcessor;
//   p->capacity = 2048; p->makeOverview = 1;        // and presetImportItem, sections
//   if (initProcessor(p, song) == 0) {
//       int status = 0;
//       while (status == 0) { int32_t n = 2048; status = loopProcessSong(p, &n); ... p->sampleBuf ... }
//   }
//   finishProcessor(p, 0);

#include <cstdint>

#include "engine/records.h"

// Sets the processor up for a track: source buffers, resampler, output buffer of `capacity`
// frames, the file opened and positioned at the track's sample 0, and (makeOverview) the
// overview build. 0, or -1 (file missing, or no memory for the overview after its alert); on
// failure everything set up here is released again.
int initProcessor(SongProcessor* proc, Song* song);
// Delivers the next *count (<= capacity) frames into sampleBuf: straight from the source, or,
// with sections, resampled section by section to the track's tempo. *count becomes the frames
// delivered: fewer at the end of the track, and pos is then the position after its last frame.
// Returns endStatus (0 while the track goes on; set once a batch has met the end).
int loopProcessSong(SongProcessor* proc, int32_t* count);
// Hands the built overview to the track (unless discard) and releases everything. Safe to call
// more than once.
void finishProcessor(SongProcessor* proc, int discard);
