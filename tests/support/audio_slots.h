#pragma once
// The audio slot table back to nothing: every slot unassigned, stopped, without a stream or a
// name. Header-only, for the core tests and the interface tests alike.

#include <cstring>

#include "engine/audio.h"

namespace bvtest {

inline void clearAudioSlotTable()
{
    for (auto& s : audioSlots) {
        s.stream = nullptr;
        std::memset(s.name, 0, sizeof s.name);
        s.mode = kSlotUnassigned;
        s.channel = 0;
        s.running = 0;
    }
}

}  // namespace bvtest
