#pragma once
// The ALSA sequencer backend of the MIDI service. The client and its output port carry the
// names given; destinations are the writable, subscribable ports of the other clients (the
// system client excepted). Their manufacturer is the client's name and their model the port's
// name (ALSA ports have no third name: the name property is empty).
//
// Messages are scheduled on a queue of the client's own running in real time on the
// high-resolution timer; host times are converted to queue times from the queue's position read
// with the host clock at each send. The system's announcement port is subscribed to, and a
// thread of the service's own turns its client and port announcements into the change
// notification. Without /dev/snd/seq (no sequencer in the kernel) the client cannot be made:
// there are no destinations, and one line on standard error says why.

#include <memory>

#include "platform/midi.h"

std::unique_ptr<MIDIService> makeAlsaMIDIService();
// Whether the sequencer device exists (tests that need a real sequencer skip without it).
bool alsaSequencerAvailable();
