// The process-wide engine records and the ring buffer.

#include "engine/records.h"

#include <new>

#include "app/fatal.h"

// Defines the shared records and resets them in place, so pointers to them stay valid.
EngineState engineState;
Deck deckRecords[kDeckCount];

void clearDeck(Deck* deck)
{
    deck->~Deck();
    new (deck) Deck();
}

void resetEngineState()
{
    engineState.~EngineState();
    new (&engineState) EngineState();
}

int deckIndexOf(const Deck* deck)
{
    for (int i = 0; i < kDeckCount; ++i)
        if (deck == &deckRecords[i]) return i;
    return -1;
}

void allocateRing()
{
    for (int h = 0; h < 2; ++h) {
        // A half already allocated is kept, so repeat calls are harmless; after resetEngineState
        // both pointers are null and new halves are allocated.
        if (!engineState.ring[h]) engineState.ring[h] = static_cast<int16_t*>(myalloc(long(kRingHalfBytes)));
    }
}
