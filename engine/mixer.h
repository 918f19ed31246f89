#pragma once
// The two-channel mixer: two channel strips (input deck, gain, pan, three-band equaliser with
// kill switches, fader) and two outputs (level, balance, crossfader) rendered block by block in
// the device callback on the deck audio the engine thread wrote into the ring, and played
// through audio slots 6 (output 0) and 7 (output 1). While the mixer is on, the decks chosen as
// strip inputs are heard only through the outputs.
//
// Threads. The settings are written by the main side (the Mixer pane) and read by the callback;
// the peaks are raised by the callback and read and cleared by the pane. Each is a single
// relaxed atomic written whole; a peak lost between a raise and a clear only affects one meter
// reading. The filter history, the de-click state and the work buffer belong to the callback
// (it holds ioLock while it renders), so the two outputs share one rendering of the strips per
// block whichever devices they run on.

#include <cstdint>

#include "engine/records.h"
#include "platform/bytes.h"

constexpr int kMixerStripCount = 2;
constexpr int kMixerOutputCount = 2;
constexpr int32_t kMixerSliderRange = 1000000;  // every slider of the pane: 0 ... 1000000

// Equaliser coefficients (single precision, 44100 Hz).
namespace eq {
constexpr float a0 = 0.000799362606f, a1 = 1.95961595f, a2 = 0.960415006f;   // low-pass
constexpr float b0 = 0.858052671f, b1 = 1.60106003f, b2 = 0.667711973f;      // high-pass
constexpr float m0 = -0.0171933901f, m1 = 1.82633698f, m2 = 0.851029992f;    // band-pass, stage 1
constexpr float q1 = 1.95429301f, q2 = 0.956303000f;                        // band-pass, stage 2
// The EQ laws' k: the high and low bands reach 1 + 2.8, the mid band 1 + 2.2.
constexpr double kHigh = 2.8, kMid = 2.2, kLow = 2.8;
}  // namespace eq

// The equaliser's history values of one channel (the previous two values of each stage).
struct EQHistory {
    float L1 = 0, L2 = 0;  // low band
    float B1 = 0, B2 = 0;  // high band, before its differentiator
    float U1 = 0, U2 = 0;  // mid band, first stage
    float W1 = 0, W2 = 0;  // mid band, second stage
};

// The stored settings of a strip and an output (the state block; also what the pane applies).
struct MixerStripSettings {
    int32_t input = 0;  // deck 0 ... 3
    double gain = 1.0, pan = 0.0;
    int32_t eqOn = 0;
    double eqHigh = 1.0, eqMid = 1.0, eqLow = 1.0;
    int16_t highOn = 1, midOn = 1, lowOn = 1;
    double fader = 1.0;
};
struct MixerOutputSettings {
    double level = 0.0, balance = 0.0, crossfade = 0.0;
};

struct MixerStrip {
    SharedValue<int32_t> input;  // deck 0 ... 3
    SharedValue<double> gain;    // 0 ... 1.5
    SharedValue<double> pan;     // -1 left ... +1 right
    SharedValue<int32_t> eqOn;   // the three EQ gains apply
    SharedValue<double> eqHigh, eqMid, eqLow;     // 0 ... 3.8, 0 ... 3.2, 0 ... 3.8
    SharedValue<int16_t> highOn, midOn, lowOn;    // 0 = band killed
    SharedValue<double> fader;   // 0 ... 1
    // Running maxima since the meters last read them: after gain and pan (both channels), and
    // per channel after EQ and fader.
    SharedValue<double> inPeak;
    SharedValue<double> outPeak[2];
    // Callback only.
    EQHistory filterState[2];
    float lastBandProduct = 0;  // product of the three band gains of the previous block
    float lastOut[2] = {};      // last sample of the previous block, after EQ, before the fader
};

struct MixerOutput {
    SharedValue<double> level;      // 0 ... 1
    SharedValue<double> balance;    // -1 ... +1, left ... right channel
    SharedValue<double> crossfade;  // -1 ... +1, strip 0 ... strip 1
    SharedValue<double> peak[2];    // largest sample sent per channel since the meters read it
};

extern SharedValue<int32_t> mixerOn;
extern MixerStrip mixerStrips[kMixerStripCount];
extern MixerOutput mixerOutputs[kMixerOutputCount];

// The defaults: strip s takes deck s, all gains neutral, EQ off; output 0 at level 0.5, output
// 1 at 0; mixer off. Peaks, filter history and de-click state cleared.
void resetMixer();

MixerStripSettings stripSettings(int strip);
void applyStripSettings(int strip, const MixerStripSettings& s);
MixerOutputSettings outputSettings(int output);
void applyOutputSettings(int output, const MixerOutputSettings& o);

// ---------------------------------------------------------------------------------------------
// Slider laws (v = slider value / 1000000)

// EQ law: g = 2v up to the centre, (2v - 1) k + 1 above it (0 at the bottom, 1 at the centre,
// 1 + k at the top); and its inverse for showing a stored gain.
double eqGainOfSlider(double v, double k);
double eqSliderOfGain(double g, double k);

// Gains of the laws the renderer applies (single precision as it uses them):
// pan: left 1 - max(0, pan), right 1 + min(0, pan); balance the same per output channel;
// crossfader: strip 0 1 - max(0, x), strip 1 1 + min(0, x).
double panLaw(double pan, int channel);
double crossfadeLaw(double crossfade, int strip);

// ---------------------------------------------------------------------------------------------
// Routing (the audio device layer asks)

// slot <= 3, the mixer is on, and the slot's deck is the input of strip 0 or strip 1: the deck's
// own slot is neither started nor played.
bool isRoutedThroughMixer(int slot);
// The mixer is on and a strip's input deck is starting or producing: slots 6 and 7 run.
bool isMixerActive();

// ---------------------------------------------------------------------------------------------
// Rendering (device callback, under ioLock)

// Mixes output (slot 6: output 0, slot 7: output 1) into a device buffer: `out` is the slot's
// first channel in the buffer, `frameStride` the distance between frames in floats, (half,
// block) the ring block the callback plays, mode the slot's mode (kSlotStereo / kSlotMono),
// frames the buffer's frames (at most 512 are mixed). The strips are rendered once per block.
void renderMixer(int slot, float* out, int frameStride, int block, int half, int32_t mode, int frames);
// A callback that found the mixer inactive: the next active one renders the strips afresh.
void mixerIdle();

// The equaliser on n samples of one channel in place (the renderer's own filter).
void filterEQ(EQHistory& history, float* samples, int n, float gLow, float gMid, float gHigh);

// ---------------------------------------------------------------------------------------------
// Mixer pane block of the state file (version >= 18): int32 mixerOn; per strip input, gain,
// pan, eqOn, eqHigh, eqMid, eqLow, highOn, midOn, lowOn, fader (62 bytes); per output level,
// balance, crossfade (24 bytes). 4 + 124 + 48 = 176 bytes, field by field without padding.

constexpr size_t kMixerBlockBytes = 176;
struct MixerPaneBlock {
    bool present = false;
    int32_t mixerOn = 0;
    MixerStripSettings strips[2];
    MixerOutputSettings outputs[2];
};
// Parses the block (no side effects): false when the bytes run out.
bool readMixerPaneBlock(ByteReader& file, int32_t version, MixerPaneBlock& out);
// Applies a parsed block (nothing for an older file) and shows the settings on the pane.
void applyMixerPaneBlock(const MixerPaneBlock& b);
void saveMixerPaneState(ByteWriter& file);

// Shows the settings on the pane's controls; installed by the Mixer pane (null before it is
// set up, as in brevolta-tool and the core tests).
extern void (*mixerControlsRefresh)();
