#pragma once
// The PortAudio backend of the audio hardware layer. Each PortAudio device is one device with
// one output stream and one input stream when it has channels in that direction. A running
// device is one PaStream (full duplex when the device has both directions and the host API
// accepts it) at the rate and buffer size set on it, 32-bit float interleaved.
//
// PortAudio only learns of new devices when it is initialised again, which would close every
// open stream; so a change of the device list re-enumerates at once only while no stream is
// open, and otherwise marks vanished cards as not alive and re-enumerates as soon as the last
// stream has closed. A udev monitor of the sound subsystem drives the device-list listener.

#include <memory>

#include "platform/audio.h"

std::unique_ptr<AudioHardware> makePortAudioHardware();
