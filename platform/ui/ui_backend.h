#pragma once
// Internals shared by the two interface backends (not for callers of platform/ui/ui.h).

#include <cstdint>

// Modifier keys as last seen by the backend's event filter, readable from any thread.
void uiNoteModifiers(uint32_t mods);
uint32_t uiNotedModifiers();
