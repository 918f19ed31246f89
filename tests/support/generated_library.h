#pragma once
// Generated libraries for the interface tests and the benchmarks (compiled into each program
// that uses it, with either interface backend).

#include <cstdint>
#include <vector>

#include "library/song.h"

namespace bvtest {

// Appends `count` generated tracks to songList and returns them: a DJ's library of invented
// artists (some with "The ", "DJ " or "A " in front, some with accented letters), albums of
// 6 to 14 numbered tracks, tempos from 80 to 175 BPM (a few without tempo), lengths of 2 to 10
// minutes, mostly MP3 at 192, 256 or 320 kbit/s or VBR, a few WAVE and AIFF files, Ready.
// The same seed gives the same library; track numbers start at firstTrackID.
std::vector<Song*> addGeneratedTracks(int count, uint32_t seed = 1, int32_t firstTrackID = 100001);

// The track numbers of the picked tracks, in library order.
inline std::vector<int32_t> pickedTrackIDs()
{
    std::vector<int32_t> ids;
    for (const Song* s = songList; s; s = s->next)
        if (s->picked) ids.push_back(s->trackID);
    return ids;
}

}  // namespace bvtest
