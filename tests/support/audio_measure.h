#pragma once
// Measurements on audio for tests and benchmarks.

#include <cstddef>

#include "support/audio_fixtures.h"

namespace bvtest {

// What is left of the left channel of frames [from, from + count) once the least-squares sine
// at `hz` (and any constant offset) is taken away, against that sine, in dB: the THD+N of a
// sine, or for a resampled one everything that is not the tone at its new frequency (the
// images and aliases a converter lets through).
double sineResidueDb(const Frames& frames, double hz, size_t from, size_t count, int rate = 44100);

}  // namespace bvtest
