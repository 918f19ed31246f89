// The level meter control.

#include "engine/vumeter.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "app/utils.h"

namespace {

// Keeps one state per control in a map keyed by the control's pointer and paints it as a bar with
// a held peak. initVUMeter makes the entry and installs drawVUMeter; setVUMeter stores the scaled
// value and requests a redraw; the handler then looks the state up and hands it to paintVUMeter.
// The peak is updated only while painting, so a value replaced before the next draw never reaches
// it.
std::map<UiControl*, std::unique_ptr<VUMeterState>> meters;

UiColor color(const char* text)
{
    UiColor c;
    strToRGBColor(text, &c);
    return c;
}

// A span [from, to) along the meter's length as a rectangle across its whole thickness:
// from the left edge of a horizontal meter, from the bottom edge of a vertical one.
UiRect span(const UiRect& b, bool horizontal, int from, int to)
{
    if (horizontal) return UiRect{b.left + from, b.top, b.left + to, b.bottom};
    return UiRect{b.left, b.bottom - to, b.right, b.bottom - from};
}

}  // namespace

void paintVUMeter(VUMeterState& st, UiContext& ctx, const UiRect& b, double now)
{
    static const UiColor background = color("ffff,ffff,ffff"), low = color("bbbb,bbbb,bbbb"),
                         high = color("9999,9999,9999"), mark = color("5555,5555,5555"), clip = color("bbbb,3333,3333");
    const bool horizontal = b.width() >= b.height();
    const double length = horizontal ? b.width() : b.height();
    const double f = std::clamp(st.value, 0, kVUMeterRange) / double(kVUMeterRange);

    ctx.setForeColor(background);
    ctx.fillRect(b);
    ctx.setForeColor(low);
    ctx.fillRect(span(b, horizontal, 0, int(length * std::min(f, 0.6))));
    if (f >= 0.6) {
        ctx.setForeColor(high);
        // The extra pixel leaves a line of background between the parts: at length 200 and f 0.8
        // the light bar covers 0 to 120, the dark one 121 to 160.
        ctx.fillRect(span(b, horizontal, int(length * 0.6) + 1, int(length * f)));
    }

    st.level = f;
    // An expired peak drops to 0 first, so the test below takes the current level as the new peak.
    if (now - st.peakTime >= 1e9) st.peak = st.peakTime = 0;
    if (f > st.peak) {
        st.peak = f;
        st.peakTime = now;
    }
    if (st.peak >= 0.25) {
        ctx.setForeColor(st.clipMark && st.peak > 0.99 ? clip : mark);
        ctx.fillRect(span(b, horizontal, int(length * st.peak - 3), int(length * st.peak - 1)));
    }
    st.lastDrawTime = now;
}

void initVUMeter(UiControl* control, int clipMark)
{
    if (!control) return;
    auto st = std::make_unique<VUMeterState>();
    st->clipMark = clipMark;
    meters[control] = std::move(st);
    uiSetDrawHandler(control, drawVUMeter);
}

VUMeterState* vuMeterState(UiControl* control)
{
    auto it = meters.find(control);
    return it == meters.end() ? nullptr : it->second.get();
}

// The draw handler stays installed, but without a state it paints nothing.
void disposeVUMeter(UiControl* control) { meters.erase(control); }

void drawVUMeter(UiControl* control, UiContext& ctx, const UiRect& bounds)
{
    if (VUMeterState* st = vuMeterState(control)) paintVUMeter(*st, ctx, bounds, nowNanoseconds());
}

void setVUMeter(UiControl* control, double value)
{
    VUMeterState* st = vuMeterState(control);
    if (!st) return;
    double scaled = value * kVUMeterRange;
    // Limits are tested before the conversion, so an oversized value never reaches the cast and
    // NaN becomes 0.
    int32_t v = scaled >= kVUMeterRange ? kVUMeterRange : scaled > 0 ? int32_t(scaled) : 0;
    bool changed = v != st->value;
    st->value = v;
    if (changed || nowNanoseconds() - st->lastDrawTime > 1e9) uiRedrawControl(control);
}
