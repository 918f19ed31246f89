#pragma once
// The level meter control: a user pane ('user') drawn as a bar with a peak-hold mark, used by
// the Mixer pane (strips and outputs), the BPM pane's input meter and the Record window.
//
// A meter is horizontal when it is at least as wide as high, else vertical and filled from the
// bottom. Its value (0 ... 1000000) is drawn as a light bar up to 0.6 of the length and a darker
// one beyond; a peak at or above 0.25 is held as a 2-pixel mark for a second, red above 0.99
// on meters with a clip mark. Main thread only.

#include <cstdint>

#include "platform/ui/ui.h"

struct VUMeterState {
    double level = 0;         // value last drawn, 0 ... 1
    double peak = 0;          // peak-hold value
    double peakTime = 0;      // ns, when peak was set
    double lastDrawTime = 0;  // ns
    int32_t clipMark = 0;     // 1: a peak above 0.99 is drawn red
    int32_t value = 0;        // control value, 0 ... 1000000
};

constexpr int32_t kVUMeterRange = 1000000;

// Attaches a zeroed meter state to the control and installs the meter's draw handler.
void initVUMeter(UiControl* control, int clipMark);
// Sets the value (value x 1000000, limited to 0 ... 1000000), redrawing when it changed or when
// the meter was last drawn more than a second ago (so that a held peak decays).
void setVUMeter(UiControl* control, double value);
// The draw handler.
void drawVUMeter(UiControl* control, UiContext& ctx, const UiRect& bounds);
// The meter's state; null for a control that is not a meter.
VUMeterState* vuMeterState(UiControl* control);
// Forgets a meter whose window goes away.
void disposeVUMeter(UiControl* control);

// Draws a meter with this state at the host time nowNs (bounds from 0,0), as the draw handler
// does: the bar, then the peak-hold update and its mark.
void paintVUMeter(VUMeterState& state, UiContext& ctx, const UiRect& bounds, double nowNs);
