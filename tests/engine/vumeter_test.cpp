// The level meter: its bar in both orientations, the peak mark's hold and decay, the clip mark.

#include <gtest/gtest.h>

#include <string>

#include "engine/vumeter.h"
#include "platform/ui/ui.h"

namespace {

constexpr uint32_t kWhite = 0xffffffff, kLight = 0xffbbbbbb, kDark = 0xff999999, kMark = 0xff555555, kRed = 0xffbb3333;
constexpr double kSecond = 1e9;

// Paints the meter at time t into an image of w x h and returns the pixels along its length
// (from the start edge: left, or bottom), one letter per pixel: ' ' white, 'l' light bar,
// 'd' dark bar, 'm' mark, 'r' red mark.
std::string paint(VUMeterState& st, double value, double t, int w = 100, int h = 8)
{
    st.value = int32_t(value * kVUMeterRange);
    UiImage* img = uiNewImage(w, h);
    uiDrawIntoImage(img, [&](UiContext& ctx) { paintVUMeter(st, ctx, UiRect{0, 0, w, h}, t); });
    const bool horizontal = w >= h;
    std::string s;
    for (int i = 0; i < (horizontal ? w : h); ++i) {
        uint32_t p = horizontal ? uiImagePixel(img, i, h / 2) : uiImagePixel(img, w / 2, h - 1 - i);
        s += p == kWhite ? ' ' : p == kLight ? 'l' : p == kDark ? 'd' : p == kMark ? 'm' : p == kRed ? 'r' : '?';
    }
    uiDisposeImage(img);
    return s;
}

TEST(VUMeter, BarFillsToTheValueWithTheDarkPartBeyondSixTenths)
{
    VUMeterState st;
    // 0.2: a light bar over 20 pixels, no mark (below 0.25).
    EXPECT_EQ(paint(st, 0.2, 0), std::string(20, 'l') + std::string(80, ' '));
    // 0.8: light to 60, one pixel gap, dark to 80; the mark over 77 ... 78.
    VUMeterState s2;
    EXPECT_EQ(paint(s2, 0.8, 0), std::string(60, 'l') + " " + std::string(16, 'd') + "mm" + "d" + std::string(20, ' '));
    // Vertical meters fill from the bottom.
    VUMeterState s3;
    EXPECT_EQ(paint(s3, 0.5, 0, 8, 100), std::string(47, 'l') + "mm" + "l" + std::string(50, ' '));
    // A value above full scale shows as full.
    VUMeterState s4;
    s4.value = 0;
    UiImage* img = uiNewImage(10, 2);
    s4.value = 5 * kVUMeterRange;
    uiDrawIntoImage(img, [&](UiContext& ctx) { paintVUMeter(s4, ctx, UiRect{0, 0, 10, 2}, 0); });
    EXPECT_EQ(uiImagePixel(img, 9, 0), kDark);
    uiDisposeImage(img);
}

TEST(VUMeter, PeakHoldsForASecondThenFollowsTheLevel)
{
    VUMeterState st;
    paint(st, 0.9, 0);
    struct Step {
        double value, t;
        int markAt;  // first pixel of the mark, -1 none
    } steps[] = {
        {0.3, 0.05, 87},  // held
        {0.3, 0.50, 87},
        {0.5, 0.999, 87},
        {0.3, 1.00, 27},  // a second after it was set the hold ends: the mark follows the level
        {0.2, 1.50, 27},  // a lower level does not pull the held mark down
        {0.2, 2.00, -1},  // ... until its second is up; below 0.25 no mark is drawn
        {0.6, 2.10, 57},
    };
    for (const Step& s : steps) {
        std::string px = paint(st, s.value, s.t * kSecond);
        EXPECT_EQ(int(px.find('m')), s.markAt) << s.t << ": " << px;
    }
}

TEST(VUMeter, ClipMarkTurnsRedAboveNinetyNinePercentOnlyWhereAsked)
{
    VUMeterState plain, clip;
    clip.clipMark = 1;
    EXPECT_NE(paint(plain, 1.0, 0).find("mm"), std::string::npos);
    EXPECT_NE(paint(clip, 1.0, 0).find("rr"), std::string::npos);
    VUMeterState clip2;
    clip2.clipMark = 1;
    EXPECT_NE(paint(clip2, 0.98, 0).find("mm"), std::string::npos) << "0.98 is not a clip";
}

TEST(VUMeter, SetValueIsScaledAndLimited)
{
    UiWindow* w = uiCreateWindow("Meters");
    UiControl* fake = uiFindControl(w, kCtlUserPane, 1);
    initVUMeter(fake, 1);
    ASSERT_NE(vuMeterState(fake), nullptr);
    EXPECT_EQ(vuMeterState(fake)->clipMark, 1);
    setVUMeter(fake, 0.25);
    EXPECT_EQ(vuMeterState(fake)->value, 250000);
    setVUMeter(fake, 1.7);
    EXPECT_EQ(vuMeterState(fake)->value, kVUMeterRange);
    setVUMeter(fake, -0.5);
    EXPECT_EQ(vuMeterState(fake)->value, 0);
    disposeVUMeter(fake);
    EXPECT_EQ(vuMeterState(fake), nullptr);
    uiDisposeWindow(w);
}

}  // namespace
