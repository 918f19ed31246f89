// The mixer in the device callback: the equaliser's response per band against its filter, kills,
// flat settings passing bit-exact, the pan, balance and crossfader laws, mono outputs, de-click,
// and routing the strips' decks away from their own slots.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "engine/audio.h"
#include "engine/mixer.h"
#include "engine/records.h"
#include "platform/audio_virtual.h"
#include "tests/support/engine_fixture.h"

namespace {

constexpr int kWindowFrames = 20 * kBlockFrames;  // 10240 frames: whole periods of the test tones

class Mixer : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::resetEngineWithRing(ring);
        freshMixer();
        bvtest::resetAudioSlots();
        lastMasterOutputTime = 0;
    }
    void TearDown() override
    {
        bvtest::shutdownAudioLayer();
        resetMixer();
        for (auto& d : deckRecords) clearDeck(&d);
    }

    // The defaults, switched on, output 0 playing both strips at full level (strip 1 is silent
    // unless a test feeds its deck).
    static void freshMixer()
    {
        resetMixer();
        mixerOn = 1;
        mixerOutputs[0].level = 1.0;
    }

    // Deck `deck`'s cells of one block.
    void putBlock(int half, int deck, int block, const std::vector<int16_t>& left, const std::vector<int16_t>& right)
    {
        for (int k = 0; k < kBlockFrames; ++k) {
            *ringLeftCell(half, deck, block, k) = left[size_t(k)];
            *ringRightCell(half, deck, block, k) = right[size_t(k)];
        }
    }

    // Runs `blocks` blocks of a signal (frame index -> value, both channels) through deck 0 and
    // output `slot` (stereo), returning the output's interleaved stereo frames.
    template <typename Signal>
    std::vector<float> render(int blocks, Signal signal, int slot = kMixerSlotA, int32_t mode = kSlotStereo)
    {
        deckRecords[0].producing = 1;
        const int width = mode == kSlotStereo ? 2 : 1;
        std::vector<float> out(size_t(blocks) * kBlockFrames * width, 0.0f);
        std::vector<int16_t> l(kBlockFrames), r(kBlockFrames);
        for (int b = 0; b < blocks; ++b) {
            const int half = (b / kBlocksPerHalf) & 1, block = b % kBlocksPerHalf;
            for (int k = 0; k < kBlockFrames; ++k) {
                int64_t n = int64_t(b) * kBlockFrames + k;
                l[size_t(k)] = signal(n, 0);
                r[size_t(k)] = signal(n, 1);
            }
            putBlock(half, 0, block, l, r);
            renderMixer(slot, out.data() + size_t(b) * kBlockFrames * width, width, block, half, mode, kBlockFrames);
        }
        return out;
    }

    bvtest::TestRing ring;
};

// The equaliser as specified, evaluated in double precision at frequency f: the sum of the
// three bands' transfer functions weighted by their gains.
double eqResponse(double f, double gLow, double gMid, double gHigh)
{
    using C = std::complex<double>;
    using namespace eq;
    const C z1 = std::polar(1.0, -2 * M_PI * f / 44100.0), z2 = z1 * z1;
    const C diff = 1.0 - 2.0 * z1 + z2;
    const C low = double(a0) / (1.0 - double(a1) * z1 + double(a2) * z2);
    const C high = double(b0) * diff / (1.0 - double(b1) * z1 + double(b2) * z2);
    const C mid = double(m0) * diff / ((1.0 - double(m1) * z1 + double(m2) * z2) * (1.0 - double(q1) * z1 + double(q2) * z2));
    return std::abs(gLow * low + gMid * mid + gHigh * high);
}

double rms(const std::vector<float>& stereo, int channel, int fromFrame, int frames)
{
    double s = 0;
    for (int k = fromFrame; k < fromFrame + frames; ++k) s += double(stereo[size_t(2 * k + channel)]) * stereo[size_t(2 * k + channel)];
    return std::sqrt(s / frames);
}

TEST_F(Mixer, EqualiserResponsePerBandMatchesTheFilterAtTheSliderExtremesAndCentre)
{
    // Stepped sine sweep: tones with a whole number of periods in the measuring window.
    std::vector<double> freqs;
    for (int k : {12, 23, 46, 65, 93, 151, 232, 302, 441, 929, 1858, 3483}) freqs.push_back(k * 44100.0 / kWindowFrames);
    struct Band {
        const char* name;
        int index;  // 0 high, 1 mid, 2 low
        double k;
    } bands[] = {{"high", 0, eq::kHigh}, {"mid", 1, eq::kMid}, {"low", 2, eq::kLow}};
    std::ofstream table(std::string(BV_BUILD_DIR) + "/mixer-eq-response.txt");
    table << "# band slider gain | frequency Hz: measured dB / filter dB\n";
    const double amplitude = 16000;
    for (const Band& band : bands) {
        for (double v : {0.0, 0.5, 1.0}) {
            const double g = eqGainOfSlider(v, band.k);
            table << band.name << " v=" << v << " g=" << g << " |";
            for (double f : freqs) {
                SCOPED_TRACE(std::string(band.name) + " slider " + std::to_string(v) + " at " + std::to_string(f) + " Hz");
                freshMixer();
                MixerStrip& st = mixerStrips[0];
                st.eqOn = 1;
                const double gh = band.index == 0 ? g : 1, gm = band.index == 1 ? g : 1, gl = band.index == 2 ? g : 1;
                st.eqHigh = gh;
                st.eqMid = gm;
                st.eqLow = gl;
                std::vector<float> out = render(40, [&](int64_t n, int) {
                    return int16_t(std::lrint(amplitude * std::sin(2 * M_PI * f * double(n) / 44100.0)));
                });
                // After 20 blocks of settling, one whole window.
                const double measured = rms(out, 0, kWindowFrames, kWindowFrames) / (amplitude / 32768.0 / std::sqrt(2.0));
                // All three gains exactly 1 (the slider at its centre): the filter is skipped.
                const double expected = gl == 1 && gm == 1 && gh == 1 ? 1.0 : eqResponse(f, gl, gm, gh);
                EXPECT_NEAR(measured, expected, 0.002 + 0.002 * expected);
                EXPECT_NEAR(rms(out, 1, kWindowFrames, kWindowFrames), rms(out, 0, kWindowFrames, kWindowFrames), 1e-6);
                char cell[64];
                std::snprintf(cell, sizeof cell, " %.0f: %.2f / %.2f", f, 20 * std::log10(std::max(measured, 1e-9)),
                              20 * std::log10(std::max(expected, 1e-9)));
                table << cell;
            }
            table << "\n";
        }
    }
    // The bands' own shapes: low-pass about -3 dB at 200 Hz, high-pass about -3 dB at 1.9 kHz,
    // the mid band peaking near 650 Hz at about 0.90; all three flat together within -0.3 ... +1.1 dB.
    EXPECT_NEAR(eqResponse(0.01, 1, 0, 0), 1.0, 0.01);
    EXPECT_NEAR(20 * std::log10(eqResponse(200, 1, 0, 0)), -3.0, 0.5);
    EXPECT_NEAR(20 * std::log10(eqResponse(1900, 0, 0, 1)), -3.0, 0.6);
    EXPECT_NEAR(eqResponse(650, 0, 1, 0), 0.90, 0.03);
    for (double f = 20; f < 20000; f *= 1.05) {
        double db = 20 * std::log10(eqResponse(f, 1, 1, 1));
        EXPECT_GT(db, -0.35) << f;
        EXPECT_LT(db, 1.15) << f;
    }
}

TEST_F(Mixer, KillsRemoveTheirBandEvenWithTheEqualiserOff)
{
    struct Case {
        int16_t high, mid, low;
        double f;          // where the killed band carries the signal
        double maxGain;    // what is left there
    } cases[] = {
        {0, 1, 1, 12000, 0.06},  // high killed: 12 kHz goes (the other bands' tails remain)
        {1, 1, 0, 40, 0.05},     // low killed: 40 Hz goes
        {1, 0, 1, 650, 0.75},    // mid killed: the dip at the mid band's peak
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        freshMixer();
        mixerStrips[0].eqOn = 0;
        mixerStrips[0].highOn = c.high;
        mixerStrips[0].midOn = c.mid;
        mixerStrips[0].lowOn = c.low;
        const double f = std::round(c.f * kWindowFrames / 44100.0) * 44100.0 / kWindowFrames;
        std::vector<float> out = render(40, [&](int64_t n, int) { return int16_t(std::lrint(16000 * std::sin(2 * M_PI * f * n / 44100.0))); });
        const double measured = rms(out, 0, kWindowFrames, kWindowFrames) / (16000 / 32768.0 / std::sqrt(2.0));
        EXPECT_NEAR(measured, eqResponse(f, c.low, c.mid, c.high), 0.003);
        EXPECT_LT(measured, c.maxGain);
    }
    // All three killed: silence, exactly.
    freshMixer();
    mixerStrips[0].highOn = 0;
    mixerStrips[0].midOn = 0;
    mixerStrips[0].lowOn = 0;
    std::vector<float> out = render(4, [](int64_t n, int) { return int16_t(n % 200 * 100 - 10000); });
    for (size_t i = 2 * kBlockFrames; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST_F(Mixer, FlatSettingsPassTheDeckBitExactAndLeaveTheFilterAlone)
{
    // All band gains exactly 1 (EQ on at the centre, or off): the filter is skipped. After the
    // first block (its de-click ramps in from silence) the output is the deck's own sample / 32768.
    for (int eqOn : {0, 1}) {
        freshMixer();
        mixerStrips[0].eqOn = eqOn;
        auto sig = [](int64_t n, int ch) { return int16_t((n * 7919 + ch * 12345) % 65536 - 32768); };
        std::vector<float> out = render(6, sig);
        for (int64_t n = kBlockFrames; n < 6 * kBlockFrames; ++n)
            for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(out[size_t(2 * n + ch)], float(sig(n, ch)) / 32768.0f) << n << " " << ch;
        const EQHistory& h = mixerStrips[0].filterState[0];
        EXPECT_EQ(h.L1, 0.0f);
        EXPECT_EQ(h.B1, 0.0f);
        EXPECT_EQ(h.W1, 0.0f);
    }
    // Mono: (L + R) / 2, exactly as a deck slot in mono mode plays it.
    freshMixer();
    auto sig = [](int64_t n, int ch) { return int16_t(ch ? -(n % 3000) : n % 5000); };
    std::vector<float> mono = render(3, sig, kMixerSlotA, kSlotMono);
    for (int64_t n = kBlockFrames; n < 3 * kBlockFrames; ++n)
        ASSERT_EQ(mono[size_t(n)], float(int32_t(sig(n, 0)) + int32_t(sig(n, 1))) / 65536.0f) << n;
    EXPECT_EQ(mixerOutputs[0].peak[0].load(), mixerOutputs[0].peak[1].load()) << "a mono output's two meters show one peak";
}

TEST_F(Mixer, PanBalanceAndCrossfaderLaws)
{
    // A constant input of 0.5 on both channels of strip 0 (and strip 1, on deck 1, where asked).
    struct Case {
        const char* what;
        double pan, balance, crossfade, gain, fader, level;
        bool strip1;       // strip 1 takes deck 1, fed with 0.25
        float left, right;
    } cases[] = {
        {"centre", 0, 0, 0, 1, 1, 1, false, 0.5f, 0.5f},
        {"pan hard left", -1, 0, 0, 1, 1, 1, false, 0.5f, 0.0f},
        {"pan half right", 0.5, 0, 0, 1, 1, 1, false, 0.25f, 0.5f},
        {"pan hard right", 1, 0, 0, 1, 1, 1, false, 0.0f, 0.5f},
        {"balance left", 0, -1, 0, 1, 1, 1, false, 0.5f, 0.0f},
        {"balance quarter right", 0, 0.25, 0, 1, 1, 1, false, 0.375f, 0.5f},
        {"crossfader at strip 0 keeps strip 0", 0, 0, -1, 1, 1, 1, true, 0.5f, 0.5f},
        {"crossfader at strip 1 keeps strip 1", 0, 0, 1, 1, 1, 1, true, 0.25f, 0.25f},
        {"crossfader centre sums both at full level", 0, 0, 0, 1, 1, 1, true, 0.75f, 0.75f},
        {"crossfader half towards strip 1", 0, 0, 0.5, 1, 1, 1, true, 0.5f, 0.5f},
        {"gain 1.5", 0, 0, 0, 1.5, 1, 1, false, 0.75f, 0.75f},
        {"fader and level", 0, 0, 0, 1, 0.5, 0.5, false, 0.125f, 0.125f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetMixer();
        mixerOn = 1;
        MixerStrip& s0 = mixerStrips[0];
        s0.pan = c.pan;
        s0.gain = c.gain;
        s0.fader = c.fader;
        mixerOutputs[0].level = c.level;
        mixerOutputs[0].balance = c.balance;
        mixerOutputs[0].crossfade = c.crossfade;
        deckRecords[1].producing = c.strip1;
        std::vector<int16_t> quarter(kBlockFrames, 8192);
        for (int h = 0; h < 2; ++h)
            for (int b = 0; b < kBlocksPerHalf; ++b) putBlock(h, 1, b, quarter, quarter);
        std::vector<float> out = render(3, [](int64_t, int) { return int16_t(16384); });
        // The last block: past the de-click of the first.
        EXPECT_FLOAT_EQ(out[size_t(2 * (3 * kBlockFrames - 1))], c.left);
        EXPECT_FLOAT_EQ(out[size_t(2 * (3 * kBlockFrames - 1) + 1)], c.right);
    }
    // The slider laws: gain 1.5 v, pan and balance and crossfader 2v - 1, the EQ law and its inverse.
    struct Law {
        double v, high, mid;
    } laws[] = {{0, 0, 0}, {0.25, 0.5, 0.5}, {0.5, 1, 1}, {0.75, 2.4, 2.1}, {1, 3.8, 3.2}};
    for (const Law& l : laws) {
        EXPECT_DOUBLE_EQ(eqGainOfSlider(l.v, eq::kHigh), l.high) << l.v;
        EXPECT_DOUBLE_EQ(eqGainOfSlider(l.v, eq::kMid), l.mid) << l.v;
        EXPECT_NEAR(eqSliderOfGain(l.high, eq::kHigh), l.v, 1e-12);
        EXPECT_NEAR(eqSliderOfGain(l.mid, eq::kMid), l.v, 1e-12);
    }
    EXPECT_NEAR(eqSliderOfGain(1.9, eq::kHigh), (1 + 0.9 / 2.8) / 2, 1e-12);  // a stored 1.9 shows at 0.661
}

TEST_F(Mixer, DeclickSlewsOnlyWhenTheBandProductChanges)
{
    mixerStrips[0].eqOn = 1;
    // Block 1: flat. Then the low band goes to 0 (product 0): the next block's first 100
    // samples move at most 1/128 per sample from the previous block's last sample.
    std::vector<float> first = render(2, [](int64_t, int) { return int16_t(20000); });
    EXPECT_FLOAT_EQ(mixerStrips[0].lastOut[0], 20000.0f / 32768);
    mixerStrips[0].eqLow = 0;
    std::vector<float> out = render(1, [](int64_t, int) { return int16_t(20000); });
    float prev = 20000.0f / 32768;
    for (int k = 0; k < 100; ++k) {
        EXPECT_LE(std::fabs(out[size_t(2 * k)] - prev), 0.0078125f + 1e-7f) << k;
        prev = out[size_t(2 * k)];
    }
    EXPECT_NEAR(out[0], 20000.0f / 32768 - 0.0078125f, 1e-6f);
    // Gains that change while their product stays (2 x 1 x 0.5 = 1 after a block at 1): no slew.
    freshMixer();
    mixerStrips[0].eqOn = 1;
    render(2, [](int64_t, int) { return int16_t(0); });
    mixerStrips[0].eqHigh = 2.0;
    mixerStrips[0].eqLow = 0.5;
    out = render(1, [](int64_t n, int) { return int16_t(n % 2 ? 30000 : -30000); });
    bool jumped = false;
    for (int k = 1; k < 100; ++k) jumped = jumped || std::fabs(out[size_t(2 * k)] - out[size_t(2 * k - 2)]) > 0.1f;
    EXPECT_TRUE(jumped) << "an unchanged band product is not slewed";
}

TEST_F(Mixer, AStripWhoseDeckIsNotProducingAddsSilenceAndKeepsItsState)
{
    mixerStrips[0].eqOn = 1;
    mixerStrips[0].eqHigh = 3.0;
    render(3, [](int64_t n, int) { return int16_t(n % 100 * 300); });
    const EQHistory before = mixerStrips[0].filterState[0];
    const float lastOut = mixerStrips[0].lastOut[0];
    mixerStrips[0].inPeak = 0;
    deckRecords[0].producing = 0;
    std::vector<float> out(2 * kBlockFrames, 0.0f);
    renderMixer(kMixerSlotA, out.data(), 2, 5, 0, kSlotStereo, kBlockFrames);
    for (float x : out) ASSERT_EQ(x, 0.0f);
    EXPECT_EQ(std::memcmp(&before, &mixerStrips[0].filterState[0], sizeof before), 0);
    EXPECT_EQ(mixerStrips[0].lastOut[0], lastOut);
    EXPECT_EQ(mixerStrips[0].inPeak.load(), 0.0);

    // Both strips on one deck: each renders it with its own settings; the two outputs share the
    // strips' rendering of a block.
    resetMixer();
    mixerOn = 1;
    mixerStrips[1].input = 0;
    mixerStrips[1].gain = 0.5;
    mixerOutputs[0].level = 1.0;
    mixerOutputs[1].level = 1.0;
    mixerOutputs[1].crossfade = 1.0;  // output 1: strip 1 only
    deckRecords[0].producing = 1;
    std::vector<int16_t> c(kBlockFrames, 16384);
    putBlock(0, 0, 7, c, c);
    std::vector<float> a(2 * kBlockFrames, 0.0f), b(2 * kBlockFrames, 0.0f);
    for (int i = 0; i < 2; ++i) {  // the second pass only mixes: the strips are not rendered again
        std::fill(a.begin(), a.end(), 0.0f);
        renderMixer(kMixerSlotA, a.data(), 2, 7, 0, kSlotStereo, kBlockFrames);
    }
    renderMixer(kMixerSlotB, b.data(), 2, 7, 0, kSlotStereo, kBlockFrames);
    EXPECT_FLOAT_EQ(a[2 * 511], 0.5f + 0.25f);
    EXPECT_FLOAT_EQ(b[2 * 511], 0.25f);
}

class MixerRouting : public Mixer {
protected:
    VirtualAudioHardware hw;
};

TEST_F(MixerRouting, TheStripsDecksAreHeardOnlyThroughTheOutputSlots)
{
    setAudioHardware(&hw);
    // With an input the input slot runs the device, so a deck slot runs only when its deck needs it.
    AudioDeviceID dev = hw.addDevice({.name = "Six", .outputChannels = {6}, .inputChannels = {2}});
    engineState.devices = getMacAudioInfo();
    AudioStream* st = engineState.devices;
    ASSERT_FALSE(st->isInput);
    ASSERT_EQ(assignSlot(0, st, kSlotStereo, 0), 0);        // deck 0 on channels 1-2
    ASSERT_EQ(assignSlot(1, st, kSlotStereo, 0), 0);        // deck 1 too
    ASSERT_EQ(assignSlot(kMixerSlotA, st, kSlotStereo, 2), 0);  // output 1 on channels 3-4
    ASSERT_EQ(assignSlot(kMixerSlotB, st, kSlotMono, 4), 0);    // output 2 on channel 5
    mixerOutputs[1].level = 0.5;
    mixerStrips[1].input = 2;  // deck 2: no slot of its own here

    // The mixer on and deck 0 starting: its own slot is not needed, the two outputs are.
    deckRecords[0].startPending = 1;
    EXPECT_TRUE(isRoutedThroughMixer(0));
    EXPECT_FALSE(isRoutedThroughMixer(1));
    EXPECT_TRUE(isMixerActive());
    ASSERT_EQ(updateAudioSlots(0), 0);
    EXPECT_FALSE(audioSlots[0].running);
    EXPECT_TRUE(audioSlots[kMixerSlotA].running);
    EXPECT_TRUE(audioSlots[kMixerSlotB].running);

    deckRecords[0].producing = 1;
    deckRecords[1].producing = 1;
    ASSERT_EQ(startSlot(1), 0);
    for (int h = 0; h < 2; ++h)
        for (int b = 0; b < kBlocksPerHalf; ++b)
            for (int k = 0; k < kBlockFrames; ++k) {
                *ringLeftCell(h, 0, b, k) = 16384;
                *ringRightCell(h, 0, b, k) = 8192;
                *ringLeftCell(h, 1, b, k) = 4096;
                *ringRightCell(h, 1, b, k) = 4096;
            }
    std::vector<std::vector<float>> out;
    int64_t t = 1000000000;
    for (int i = 0; i < 3; ++i, t += 11609977) ASSERT_TRUE(hw.runCycle(dev, t, &out));
    const float* f = &out[0][6 * 511];
    EXPECT_FLOAT_EQ(f[0], 0.125f) << "deck 1 on its own slot; deck 0 not there";
    EXPECT_FLOAT_EQ(f[1], 0.125f);
    EXPECT_FLOAT_EQ(f[2], 0.5f) << "output 1 carries strip 0 (deck 0)";
    EXPECT_FLOAT_EQ(f[3], 0.25f);
    EXPECT_FLOAT_EQ(f[4], 0.375f * 0.5f * 0.5f * 2) << "output 2 in mono: (L + R) / 2 at level 0.5";

    // Mixer off: deck 0 back on its own slot, the outputs stop.
    mixerOn = 0;
    EXPECT_FALSE(isMixerActive());
    ASSERT_EQ(updateAudioSlots(0), 0);
    EXPECT_TRUE(audioSlots[0].running);
    EXPECT_FALSE(audioSlots[kMixerSlotA].running);
    ASSERT_TRUE(hw.runCycle(dev, t, &out));
    f = &out[0][6 * 511];
    EXPECT_FLOAT_EQ(f[0], 0.5f + 0.125f);
    EXPECT_FLOAT_EQ(f[2], 0.0f);
}

TEST_F(Mixer, StateBlockRoundTripsItsFieldsAndTakesOnlyRealDecks)
{
    mixerOn = 1;
    mixerStrips[0].input = 3;
    mixerStrips[0].eqHigh = 1.9;
    mixerStrips[1].lowOn = 0;
    mixerStrips[1].fader = 0.25;
    mixerOutputs[1].crossfade = -0.5;
    ByteWriter w;
    saveMixerPaneState(w);
    ASSERT_EQ(w.size(), kMixerBlockBytes);
    resetMixer();
    ByteReader r(w.data());
    MixerPaneBlock b;
    ASSERT_TRUE(readMixerPaneBlock(r, 20, b));
    EXPECT_TRUE(r.atEnd());
    applyMixerPaneBlock(b);
    EXPECT_EQ(mixerOn, 1);
    EXPECT_EQ(mixerStrips[0].input, 3);
    EXPECT_DOUBLE_EQ(mixerStrips[0].eqHigh, 1.9);
    EXPECT_EQ(mixerStrips[1].lowOn, 0);
    EXPECT_DOUBLE_EQ(mixerStrips[1].fader, 0.25);
    EXPECT_DOUBLE_EQ(mixerOutputs[1].crossfade, -0.5);
    // Before version 18 the block is not there; a deck number outside 0 ... 3 is not taken.
    MixerPaneBlock old;
    ByteReader none(w.data());
    ASSERT_TRUE(readMixerPaneBlock(none, 17, old));
    EXPECT_EQ(none.position(), 0u);
    b.strips[1].input = 9;
    applyMixerPaneBlock(b);
    EXPECT_EQ(mixerStrips[1].input, 1);
    ByteReader cut(w.data().data(), 100);
    MixerPaneBlock partial;
    EXPECT_FALSE(readMixerPaneBlock(cut, 20, partial));
}

}  // namespace
