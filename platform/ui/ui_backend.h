#pragma once
// Internals shared by the two interface backends (not for callers of platform/ui/ui.h).

#include <cstdint>

#include "platform/ui/ui.h"

// Modifier keys as last seen by the backend's event filter, readable from any thread.
void uiNoteModifiers(uint32_t mods);
uint32_t uiNotedModifiers();

// The handler that uiSetCommandHandler installed (empty when none).
UiEventHandler& uiCommandHandlerSlot();
