// The mixer's strips and outputs, rendered in the device callback, and its state block.

#include "engine/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/fatal.h"
#include "engine/audio.h"

// Turns ring samples into the mixer's two outputs. When renderMixer meets a new ring block it
// renders the strips into mixBuf through renderStrip and filterEQ, then adds that shared result to
// the calling slot's buffer with the output's own level, balance and crossfade. Settings reach the
// renderer through the shared records below, which the apply functions fill from the defaults or
// from a parsed state block. Rendering advances the filter and de-click history, so a block must
// pass through the strips once, however many outputs play it.
SharedValue<int32_t> mixerOn;
MixerStrip mixerStrips[kMixerStripCount];
MixerOutput mixerOutputs[kMixerOutputCount];
void (*mixerControlsRefresh)() = nullptr;

namespace {

const char* const kSource = "mixer";

// The strips of the block last rendered, strip-major, left before right (callback only).
float mixBuf[kMixerStripCount][2][kBlockFrames];
int32_t lastMixBlock = -1;  // ring block (half x 40 + block) last rendered into mixBuf; -1 none

void setDefaults();
void clearRenderState();

// Sets the defaults once the records exist (same translation unit: after their definitions).
struct Defaults {
    Defaults()
    {
        setDefaults();
        clearRenderState();
    }
} defaults;

// A ramp of 100 steps of 1/128 covers at most 0.78125 of full scale. The ramp loop also relies on
// a block holding at least this many samples.
constexpr int kDeclickSamples = 100;
constexpr float kDeclickStep = 0.0078125f;  // 1/128 per sample

// The equaliser's histories decay towards zero on silence; values far below the 16-bit floor
// are set to zero at the end of a block so that they never turn into slow subnormal numbers.
constexpr float kHistoryFloor = 1e-15f;
void flushTiny(float& v)
{
    if (std::fabs(v) < kHistoryFloor) v = 0;
}

// A killed band stays at 0 whatever eqOn says, because the EQ gain merely multiplies the switch
// value. With eqGain 2 the result is 2 with the EQ on, 1 with it off, and 0 in both cases once the
// band is killed.
float bandGain(int16_t on, int32_t eqOn, double eqGain)
{
    float g = on ? 1.0f : 0.0f;
    if (eqOn) g *= float(eqGain);
    return g;
}

// The strip's block: input (gain, pan, conversion), equaliser, de-click, fader.
void renderStrip(MixerStrip& st, float (*buf)[kBlockFrames], int deck, int block, int half)
{
    const double pan = st.pan, gain = st.gain;
    double inPeak = st.inPeak;
    for (int ch = 0; ch < 2; ++ch) {
        // One factor combines gain, pan and the conversion from 16-bit integers. With gain 1 and
        // pan 0.5, a cell of 16384 becomes 0.25 on the left and 0.5 on the right.
        const float scale = float(gain * panLaw(pan, ch)) * (1.0f / 32768.0f);
        const int16_t* cell = ch == 0 ? ringLeftCell(half, deck, block, 0) : ringRightCell(half, deck, block, 0);
        float* x = buf[ch];
        float peak = 0;
        for (int k = 0; k < kBlockFrames; ++k) {
            x[k] = float(cell[2 * k]) * scale;
            peak = std::max(peak, std::fabs(x[k]));
        }
        inPeak = std::max(inPeak, double(peak));
    }
    st.inPeak = inPeak;

    const int32_t eqOn = st.eqOn;
    const float gHigh = bandGain(st.highOn, eqOn, st.eqHigh);
    const float gMid = bandGain(st.midOn, eqOn, st.eqMid);
    const float gLow = bandGain(st.lowOn, eqOn, st.eqLow);
    // With all three gains at exactly 1 the samples bypass the filters and stay bit-identical,
    // which the sum of three filtered bands would not give.
    if (!(gHigh == 1.0f && gMid == 1.0f && gLow == 1.0f)) {
        for (int ch = 0; ch < 2; ++ch) filterEQ(st.filterState[ch], buf[ch], kBlockFrames, gLow, gMid, gHigh);
    }

    const float product = gHigh * gMid * gLow;
    // A changed product of the band gains marks a kill or an EQ move that could make the waveform
    // jump at the block boundary. After a reset the stored product is 0, so the first block at
    // neutral gains (product 1) ramps up from silence.
    const bool declick = product != st.lastBandProduct;
    if (declick) st.lastBandProduct = product;
    const float fader = float(double(st.fader));
    for (int ch = 0; ch < 2; ++ch) {
        float* x = buf[ch];
        if (declick) {
            float prev = st.lastOut[ch];
            // Limits the distance between neighbouring samples until the signal is caught up with.
            // From prev 0 towards a steady 0.5, the first 63 samples climb by 1/128 each; the 64th
            // is then within one step and passes unchanged.
            for (int k = 0; k < kDeclickSamples; ++k) {
                if (std::fabs(x[k] - prev) > kDeclickStep) x[k] = x[k] < prev ? prev - kDeclickStep : prev + kDeclickStep;
                prev = x[k];
            }
        }
        // Stored for each rendered block, ramp or not, so that a later ramp starts from the sample
        // that really came before it.
        st.lastOut[ch] = x[kBlockFrames - 1];
        float peak = 0;
        for (int k = 0; k < kBlockFrames; ++k) {
            x[k] *= fader;
            peak = std::max(peak, std::fabs(x[k]));
        }
        if (peak > st.outPeak[ch]) st.outPeak[ch] = peak;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

namespace {

void setDefaults()
{
    mixerOn = 0;
    for (int s = 0; s < kMixerStripCount; ++s) {
        MixerStripSettings d;
        // MixerStripSettings defaults to deck 0, so without this both strips would take the same
        // deck.
        d.input = s;
        applyStripSettings(s, d);
        MixerStrip& st = mixerStrips[s];
        st.inPeak = 0;
        st.outPeak[0] = 0;
        st.outPeak[1] = 0;
    }
    for (int o = 0; o < kMixerOutputCount; ++o) {
        MixerOutputSettings d;
        d.level = o == 0 ? 0.5 : 0.0;
        applyOutputSettings(o, d);
        mixerOutputs[o].peak[0] = 0;
        mixerOutputs[o].peak[1] = 0;
    }
}

// The callback's own state of the strips: filter history, de-click, the block rendered.
void clearRenderState()
{
    for (MixerStrip& st : mixerStrips) {
        st.filterState[0] = st.filterState[1] = EQHistory{};
        st.lastBandProduct = 0;
        st.lastOut[0] = st.lastOut[1] = 0;
    }
    lastMixBlock = -1;
}

}  // namespace

void resetMixer()
{
    setDefaults();
    // The callback owns the rest while it runs (it holds ioLock).
    std::lock_guard io(engineState.ioLock);
    // Runs after the new settings are in place, so a block rendered once the lock is released uses
    // them with empty histories.
    clearRenderState();
}

MixerStripSettings stripSettings(int strip)
{
    const MixerStrip& st = mixerStrips[strip];
    MixerStripSettings s;
    s.input = st.input;
    s.gain = st.gain;
    s.pan = st.pan;
    s.eqOn = st.eqOn;
    s.eqHigh = st.eqHigh;
    s.eqMid = st.eqMid;
    s.eqLow = st.eqLow;
    s.highOn = st.highOn;
    s.midOn = st.midOn;
    s.lowOn = st.lowOn;
    s.fader = st.fader;
    return s;
}

void applyStripSettings(int strip, const MixerStripSettings& s)
{
    MixerStrip& st = mixerStrips[strip];
    // A stored deck outside 0 ... 3 (a damaged file) would make the callback read outside the
    // ring's deck regions: it takes the strip's own deck instead.
    st.input = s.input >= 0 && s.input < kDeckCount ? s.input : strip;
    st.gain = s.gain;
    st.pan = s.pan;
    st.eqOn = s.eqOn;
    st.eqHigh = s.eqHigh;
    st.eqMid = s.eqMid;
    st.eqLow = s.eqLow;
    st.highOn = s.highOn;
    st.midOn = s.midOn;
    st.lowOn = s.lowOn;
    st.fader = s.fader;
}

MixerOutputSettings outputSettings(int output)
{
    const MixerOutput& o = mixerOutputs[output];
    return MixerOutputSettings{o.level, o.balance, o.crossfade};
}

void applyOutputSettings(int output, const MixerOutputSettings& s)
{
    MixerOutput& o = mixerOutputs[output];
    o.level = s.level;
    o.balance = s.balance;
    o.crossfade = s.crossfade;
}

// ---------------------------------------------------------------------------------------------
// Laws

double eqGainOfSlider(double v, double k) { return v <= 0.5 ? 2 * v : (2 * v - 1) * k + 1; }

// Above unity the upper half of the slider spans k, so k must not be 0 there. With k 2.8 a gain of
// 2.4 gives (1 + 1.4 / 2.8) / 2 = 0.75.
double eqSliderOfGain(double g, double k) { return g <= 1 ? g / 2 : (1 + (g - 1) / k) / 2; }

// Turning towards one side lowers the other and never raises a gain above 1. At 0.25 the left
// channel gets 0.75 and the right stays at 1; at the centre both are 1.
double panLaw(double pan, int channel) { return channel == 0 ? 1 - std::max(0.0, pan) : 1 + std::min(0.0, pan); }

// Same shape as panLaw, with strips in place of channels: at the centre both strips play at full
// gain, and at -0.4 strip 1 drops to 0.6 while strip 0 stays at 1.
double crossfadeLaw(double crossfade, int strip)
{
    return strip == 0 ? 1 - std::max(0.0, crossfade) : 1 + std::min(0.0, crossfade);
}

// ---------------------------------------------------------------------------------------------
// Routing

bool isRoutedThroughMixer(int slot)
{
    // The range test comes first so that slots beyond the decks, the mixer's own among them, are
    // never reported as routed.
    if (slot < 0 || slot >= kDeckCount || !mixerOn) return false;
    return mixerStrips[0].input == slot || mixerStrips[1].input == slot;
}

bool isMixerActive()
{
    if (!mixerOn || !engineState.decks) return false;
    for (const MixerStrip& st : mixerStrips) {
        int32_t d = st.input;
        if (d < 0 || d >= kDeckCount) continue;
        const Deck& deck = engineState.decks[d];
        // A deck waiting to start counts too, so the mixer is already active before that deck
        // produces audio.
        if (deck.startPending || deck.producing) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Rendering

void filterEQ(EQHistory& h, float* x, int n, float gLow, float gMid, float gHigh)
{
    using namespace eq;
    // Three filters run side by side on the same input and their outputs are summed with the band
    // gains. A constant input passes the low band at a gain of about 1, while the second
    // differences in H and M cancel it: B - 2B + B is 0.
    for (int i = 0; i < n; ++i) {
        const float in = x[i];
        const float L = a0 * in + a1 * h.L1 - a2 * h.L2;
        const float B = b0 * in + b1 * h.B1 - b2 * h.B2;
        const float H = B - 2.0f * h.B1 + h.B2;
        const float U = m0 * in + m1 * h.U1 - m2 * h.U2;
        const float W = U + q1 * h.W1 - q2 * h.W2;
        const float M = W - 2.0f * h.W1 + h.W2;
        float y = gLow * L + gMid * M;
        y = y + gHigh * H;
        // The older value of each pair must be overwritten first, and only after the differences
        // above have read both; otherwise the two delays would collapse into one.
        h.L2 = h.L1;
        h.L1 = L;
        h.B2 = h.B1;
        h.B1 = B;
        h.U2 = h.U1;
        h.U1 = U;
        h.W2 = h.W1;
        h.W1 = W;
        x[i] = y;
    }
    for (float* v : {&h.L1, &h.L2, &h.B1, &h.B2, &h.U1, &h.U2, &h.W1, &h.W2}) flushTiny(*v);
}

// Block keys repeat as the ring is reused, so after a pause the old key could match a new block
// and replay stale samples. Forgetting it rules that out.
void mixerIdle() { lastMixBlock = -1; }

// Samples are added to the buffer, not stored, so the caller must have put silence or other audio
// there beforehand.
void renderMixer(int slot, float* out, int frameStride, int block, int half, int32_t mode, int frames)
{
    MixerOutput& o = mixerOutputs[slot == kMixerSlotB ? 1 : 0];
    if (!engineState.ring[half] || !engineState.decks) return;
    const int32_t key = half * kBlocksPerHalf + block;
    // The first slot to ask for a block renders it and the second finds the same key, so histories
    // and strip peaks advance once. Half 1, block 3 has the key 43 with 40 blocks per half.
    if (key != lastMixBlock) {
        lastMixBlock = key;
        // A strip skipped below, because its deck is not producing, must contribute silence and
        // not the previous block.
        std::memset(mixBuf, 0, sizeof mixBuf);
        for (int s = 0; s < kMixerStripCount; ++s) {
            int32_t deck = mixerStrips[s].input;
            if (deck < 0 || deck >= kDeckCount || !engineState.decks[deck].producing) continue;
            renderStrip(mixerStrips[s], mixBuf[s], deck, block, half);
        }
    }

    const int n = std::min(frames, kBlockFrames);
    const double level = o.level, balance = o.balance, crossfade = o.crossfade;
    for (int s = 0; s < kMixerStripCount; ++s) {
        const double xf = crossfadeLaw(crossfade, s);
        for (int ch = 0; ch < 2; ++ch) {
            // Level, crossfade and balance multiply: level 0.5 with crossfade 0.5 gives strip 0 a
            // gain of 0.25 on both channels at centre balance.
            const float g = float(level * xf * panLaw(balance, ch));
            const float* x = mixBuf[s][ch];
            float m = 0;
            if (mode == kSlotMono) {
                for (int k = 0; k < n; ++k) {
                    const float v = x[k] * g;
                    // Left and right land on the same sample at half weight, giving (L + R) / 2.
                    // The meter value is taken before the halving, and both meter channels rise
                    // together.
                    out[k * frameStride] += v * 0.5f;
                    m = std::max(m, std::fabs(v));
                }
                if (m > o.peak[0]) {
                    o.peak[0] = m;
                    o.peak[1] = m;
                }
            } else {
                float* dst = out + ch;
                for (int k = 0; k < n; ++k) {
                    const float v = x[k] * g;
                    dst[k * frameStride] += v;
                    m = std::max(m, std::fabs(v));
                }
                if (m > o.peak[ch]) o.peak[ch] = m;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// State block

bool readMixerPaneBlock(ByteReader& r, int32_t version, MixerPaneBlock& out)
{
    // An older file holds no such block: nothing is consumed, present stays false, and applying
    // the result keeps the current settings.
    if (version < 18) return true;
    out.present = true;
    if (!r.be32(out.mixerOn)) return false;
    for (MixerStripSettings& s : out.strips) {
        // The short-circuit chain reads in file order and stops at the first missing field. On
        // false, out may be partly filled and must not be applied.
        if (!r.be32(s.input) || !r.f64(s.gain) || !r.f64(s.pan) || !r.be32(s.eqOn) || !r.f64(s.eqHigh) ||
            !r.f64(s.eqMid) || !r.f64(s.eqLow) || !r.be16(s.highOn) || !r.be16(s.midOn) || !r.be16(s.lowOn) ||
            !r.f64(s.fader))
            return false;
    }
    for (MixerOutputSettings& o : out.outputs)
        if (!r.f64(o.level) || !r.f64(o.balance) || !r.f64(o.crossfade)) return false;
    return true;
}

void applyMixerPaneBlock(const MixerPaneBlock& b)
{
    if (b.present) {
        mixerOn = b.mixerOn;
        for (int i = 0; i < 2; ++i) {
            applyStripSettings(i, b.strips[i]);
            applyOutputSettings(i, b.outputs[i]);
        }
    }
    // The hook runs even without a block, so the pane matches the settings in force either way.
    if (mixerControlsRefresh) mixerControlsRefresh();
}

void saveMixerPaneState(ByteWriter& w)
{
    // The writer may already hold other data, so the block's length is measured from here.
    const size_t start = w.size();
    w.be32(mixerOn);
    for (int i = 0; i < kMixerStripCount; ++i) {
        MixerStripSettings s = stripSettings(i);
        w.be32(s.input);
        w.f64(s.gain);
        w.f64(s.pan);
        w.be32(s.eqOn);
        w.f64(s.eqHigh);
        w.f64(s.eqMid);
        w.f64(s.eqLow);
        w.be16(s.highOn);
        w.be16(s.midOn);
        w.be16(s.lowOn);
        w.f64(s.fader);
    }
    for (int i = 0; i < kMixerOutputCount; ++i) {
        MixerOutputSettings o = outputSettings(i);
        w.f64(o.level);
        w.f64(o.balance);
        w.f64(o.crossfade);
    }
    // Catches a field added or resized here without a matching change to the stored layout, which
    // would shift whatever is read after it.
    if (w.size() - start != kMixerBlockBytes) reportFatalError(-1, "saveMixerPaneState", kSource, __LINE__);
}
