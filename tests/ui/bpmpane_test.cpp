// The BPM pane offscreen: typed tempo and ramp (through to the engine's halves), the mode buttons
// and their refusals, the texts and the dashes of the master tempo, the sync controls, the
// options and the state block, the tempo commands, the beat light; a picture while following.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// The engine's records before Qt's headers, whose keyword macros ("slots") they would meet.
#include "engine/audio.h"
#include "engine/records.h"

#include <QAbstractButton>
#include <QSpinBox>

#include "app/commands.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/autosync.h"
#include "engine/bpmpane.h"
#include "engine/clock.h"
#include "platform/bytes.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/ui.h"
#include "tests/support/audio_slots.h"
#include "tests/support/engine_fixture.h"
#include "ui_fixture.h"

namespace {

using bvtest::nextHalf;

constexpr uint32_t kRadio = fourCC("rbtn");
constexpr uint32_t kArrows = fourCC("larw");

// Stands in for the tap-tempo code's reset: counts the calls and leaves what it would leave.
int resetCalls = 0;
void countingReset()
{
    ++resetCalls;
    engineState.syncMode = 0;
    engineState.rampTargetBPM = 0;
    engineState.syncNextBeat = 0;
}

class BPMPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        selectPane(kPaneBPM);
        uiProcessEvents(0);
        engineState.blockFrames = kBlockFrames;
        initMasterClock(120.0);
        engineState.syncMode = 0;
        engineState.rampTargetBPM = 0;
        engineState.measuredBPM = 0;
        engineState.followTempo = 1;
        engineState.autoSync = 1;
        engineState.lockAfterLearning = 1;
        engineState.alignToGrid = 0;
        engineState.minPeak = 0;
        refreshBPMControls();
        savedReset = autoSyncReset;
        autoSyncReset = countingReset;
        resetCalls = 0;
        resetMasterBPMDisplay();
        uiClearAlertHistory();
    }
    void TearDown() override
    {
        autoSyncReset = savedReset;
        engineState.devices = nullptr;
        bvtest::clearAudioSlotTable();
        engineState.syncMode = 0;
        engineState.rampTargetBPM = 0;
        syncControlsShown = 1;
        refreshBPMControls();
    }

    UiControl* c(uint32_t sig, int id) { return getCtlFromID(sig, id); }
    // A hit on a control as the toolkit reports it.
    int hit(uint32_t sig, int id, int part = 0)
    {
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.window = mainWindow;
        e.control = c(sig, id);
        e.part = part;
        return uiDeliverWindowEvent(e);
    }
    void type(int field, const std::string& text) { uiSetControlText(c(kCtlEditText, field), text); }
    std::string text(int id) { return uiGetControlText(c(kCtlStaticText, id)); }
    // The radio button that shows as chosen (160 ... 164), 0 when none.
    int checkedRadio()
    {
        int found = 0;
        for (int id = 160; id <= 164; ++id)
            if (uiGetControlValue(c(kRadio, id)) != 0) found = found ? -1 : id;
        return found;
    }
    // An alive audio input.
    void plugInput()
    {
        input.isInput = 1;
        input.numChannels = 2;
        input.alive = 1;
        input.streamID = 7;
        engineState.devices = &input;
    }
    double fillBPM() { return engineState.segment[engineState.fillHalf.load()].load().bpm; }

    AudioStream input;
    void (*savedReset)() = nullptr;
    bvtest::TempHome home;
};

}  // namespace

TEST_F(BPMPane, TypedTempoInsideOneTo300IsSetOutsideIgnored)
{
    struct Case {
        const char* typed;
        bool taken;
        double bpm;
    } cases[] = {
        {"128", true, 128},     {"1", true, 1},       {"300", true, 300},  {" 99.5 ", true, 99.5},
        {"0.99", false, 0},     {"300.01", false, 0}, {"-120", false, 0},  {"0", false, 0},
        {"", false, 0},         {"abc", false, 0},    {"120x", false, 0},  {"nan", false, 0},
        {"1e400", false, 0},
    };
    for (const Case& k : cases) {
        for (int viaReturn = 0; viaReturn < 2; ++viaReturn) {
            engineState.targetBPM = 130;
            engineState.syncMode = 4;  // following: a taken tempo ends it
            resetCalls = 0;
            type(160, k.typed);
            // The Set button, or Return in the field.
            EXPECT_EQ(viaReturn ? hit(kCtlEditText, 160) : hit(kCtlButton, 160), 0);
            EXPECT_DOUBLE_EQ(engineState.targetBPM, k.taken ? k.bpm : 130) << k.typed;
            EXPECT_EQ(engineState.syncMode, k.taken ? 0 : 4) << k.typed;
            EXPECT_EQ(resetCalls, k.taken ? 1 : 0) << k.typed;
        }
    }
    // A typed tempo replaces a running ramp (which would otherwise overrule it at every half).
    engineState.syncMode = 0;
    engineState.rampTargetBPM = 140;
    autoSyncReset = nullptr;  // even before the tap-tempo code is there
    type(160, "110");
    hit(kCtlButton, 160);
    EXPECT_EQ(engineState.rampTargetBPM, 0);
    nextHalf(20480);
    EXPECT_DOUBLE_EQ(fillBPM(), 110);
}

TEST_F(BPMPane, RampFieldsAreCheckedAndTheRampEndsOnItsTargetAtItsEndTime)
{
    struct Case {
        const char* target;
        const char* seconds;
        bool taken;
        int halves;  // integer part of (seconds x 44100 / 20480)
    } cases[] = {
        {"126", "10", true, 21},      {"100", "3", true, 6},        {"120.05", "100", true, 215},  // steps below 0.01
        {"300", "1", true, 2},        {"1", "10000", true, 21533},  {"126", "0.5", false, 0},
        {"126", "10001", false, 0},   {"0", "10", false, 0},        {"301", "10", false, 0},
        {"126", "", false, 0},        {"", "10", false, 0},         {"12x", "10", false, 0},
    };
    for (const Case& k : cases) {
        initMasterClock(120.0);
        engineState.rampTargetBPM = 0;
        engineState.syncMode = 3;
        type(161, k.target);
        type(162, k.seconds);
        EXPECT_EQ(hit(kCtlButton, 161), 0);
        if (!k.taken) {
            EXPECT_EQ(engineState.rampTargetBPM, 0) << k.target << " " << k.seconds;
            EXPECT_EQ(engineState.syncMode, 3) << k.target << " " << k.seconds;
            EXPECT_EQ(checkedRadio(), 162);
            continue;
        }
        const double target = std::strtod(k.target, nullptr);
        EXPECT_EQ(engineState.syncMode, 0);
        EXPECT_DOUBLE_EQ(engineState.rampTargetBPM, target);
        EXPECT_EQ(checkedRadio(), 161) << "the ramp button shows";
        int32_t clock = 0;
        for (int h = 1; h < k.halves; ++h) {
            nextHalf(clock += 20480);
            ASSERT_NE(engineState.rampTargetBPM, 0) << k.target << " ended early at half " << h;
            ASSERT_NE(fillBPM(), target) << k.target << " half " << h;
        }
        nextHalf(clock += 20480);
        EXPECT_EQ(fillBPM(), target) << k.target << ": exactly, at the last half";
        EXPECT_EQ(engineState.rampTargetBPM, 0);
        nextHalf(clock += 20480);
        EXPECT_EQ(fillBPM(), target) << "and stays";
        refreshBPMTexts();
        EXPECT_EQ(checkedRadio(), 160) << "steady again";
    }
    // The ramp's radio button starts the ramp from the fields as well; steady stops it.
    initMasterClock(120.0);
    type(161, "125");
    type(162, "20");
    hit(kRadio, 161);
    EXPECT_DOUBLE_EQ(engineState.rampTargetBPM, 125);
    hit(kRadio, 160);
    EXPECT_EQ(engineState.rampTargetBPM, 0);
    EXPECT_EQ(checkedRadio(), 160);
}

TEST_F(BPMPane, ModeButtonsShowTheSyncMode)
{
    struct Case {
        int16_t mode;
        double ramp;
        int radio;
    } cases[] = {{0, 0, 160}, {0, 126, 161}, {1, 0, 163}, {2, 0, 162}, {3, 0, 162}, {4, 0, 164}, {4, 126, 164}};
    for (const Case& k : cases) {
        engineState.syncMode = k.mode;
        engineState.rampTargetBPM = k.ramp;
        refreshBPMTexts();
        EXPECT_EQ(checkedRadio(), k.radio) << "mode " << k.mode << " ramp " << k.ramp;
    }
    // The tapping button shows the state only: greyed, and a hit on it changes nothing.
    EXPECT_FALSE(uiIsControlActive(c(kRadio, 163)));
    engineState.syncMode = 0;
    engineState.rampTargetBPM = 0;
    hit(kRadio, 163);
    EXPECT_EQ(engineState.syncMode, 0);
    EXPECT_EQ(checkedRadio(), 160);
}

TEST_F(BPMPane, ListenAndLockNeedAnInputAndLockOnlyFromSteadyOnTheBeat)
{
    // Without an alive input: the alert, and nothing changes.
    for (int radio : {162, 164}) {
        uiClearAlertHistory();
        engineState.syncMode = 0;
        // A click as the user makes it (the radio button takes the check before the hit).
        qobject_cast<QAbstractButton*>(c(kRadio, radio)->widget.data())->click();
        uiProcessEvents(0);
        EXPECT_EQ(engineState.syncMode, 0) << radio;
        EXPECT_EQ(checkedRadio(), 160) << radio;
        std::vector<UiAlertRequest> alerts = uiAlertHistory();
        ASSERT_EQ(alerts.size(), 1u) << radio;
        EXPECT_EQ(alerts[0].message, "No audio input device");
        EXPECT_EQ(alerts[0].detail, "Auto-sync cannot be used because this computer has no audio input device.");
    }
    // A dead input is no input.
    plugInput();
    input.alive = 0;
    EXPECT_EQ(bpmModeChosen(kModeListen), -1);
    EXPECT_EQ(uiAlertHistory().size(), 2u);
    input.alive = 1;
    uiClearAlertHistory();

    // Listen: from any mode, after the reset.
    engineState.syncMode = 4;
    resetCalls = 0;
    EXPECT_EQ(hit(kRadio, 162), 0);
    EXPECT_EQ(engineState.syncMode, 3);
    EXPECT_EQ(resetCalls, 1);
    EXPECT_EQ(checkedRadio(), 162);

    // Lock: only from mode 0, and only when the first beat lies within 0.1 beat of a master
    // beat (120 BPM: 22050 samples a beat, 2205 = 0.1 beat).
    struct Case {
        int16_t mode;
        int32_t firstBeat;
        bool locks;
    } cases[] = {
        {0, 22050 * 4, true},         {0, 22050 * 4 + 2200, true}, {0, 22050 * 4 - 2200, true},
        {0, 22050 * 4 + 2210, false}, {0, 22050 * 4 - 2210, false}, {0, 22050 * 4 + 11025, false},
        {2, 22050 * 4, false},        {3, 22050 * 4, false},        {1, 22050 * 4, false},
    };
    for (const Case& k : cases) {
        engineState.syncMode = k.mode;
        engineState.syncFirstBeat = k.firstBeat;
        EXPECT_EQ(bpmModeChosen(kModeLock), k.locks ? 0 : -1) << k.mode << " " << k.firstBeat;
        EXPECT_EQ(engineState.syncMode, k.locks ? 4 : k.mode) << k.mode << " " << k.firstBeat;
    }
    EXPECT_TRUE(uiAlertHistory().empty()) << "with an input, a refused lock has no alert";
}

TEST_F(BPMPane, TextsShowTheShownTempoCorrectionChangeAndPitch)
{
    struct Case {
        int16_t mode, follow;
        double measured, master;
        float correction, change;
        const char *shown, *ms, *delta, *pitch;
        double measuredAfter;
    } cases[] = {
        // Following with a measured tempo: the pitch of the master against it.
        {4, 1, 125, 126, 0.0123f, -0.25f, "125.00", "12.30 ms", "-0.25", "+0.80%", 125},
        {4, 1, 126, 120.96, -0.0042f, 0.03f, "126.00", "-4.20 ms", "0.03", "-4.00%", 126},
        // Steady with following: a measured tempo is cleared, the master tempo shows.
        {0, 1, 125, 126, 0, 0, "126.00", "0.00 ms", "0.00", "+0.00%", 0},
        // Steady without following: the measured tempo stays (a tempo learnt, not applied).
        {0, 0, 125, 126, 0, 0, "125.00", "0.00 ms", "0.00", "+0.80%", 125},
        // Nothing measured.
        {3, 1, 0, 98.5, 0, 0, "98.50", "0.00 ms", "0.00", "+0.00%", 0},
    };
    for (const Case& k : cases) {
        initMasterClock(k.master);
        engineState.syncMode = k.mode;
        engineState.followTempo = k.follow;
        engineState.measuredBPM = k.measured;
        engineState.tempoCorrection = k.correction;
        engineState.lastTempoChange = k.change;
        refreshBPMTexts();
        EXPECT_EQ(text(164), k.shown) << k.shown;
        EXPECT_EQ(text(161), k.ms) << k.shown;
        EXPECT_EQ(text(162), k.delta) << k.shown;
        EXPECT_EQ(text(163), k.pitch) << k.shown;
        EXPECT_DOUBLE_EQ(engineState.measuredBPM, k.measuredAfter) << k.shown;
    }
}

TEST_F(BPMPane, DashesStayUntilTheMasterTempoReachesItsTarget)
{
    const double t0 = 1e12;
    auto shows = [&](const char* mainText, const char* paneText) {
        EXPECT_EQ(uiGetControlText(c(kCtlStaticText, 170)), mainText);
        EXPECT_EQ(text(160), paneText);
    };
    // A tapped tempo on its way: 120 plays, 126 is the target.
    engineState.targetBPM = 126;
    showMasterBPMAt(true, t0);
    shows("BPM: --.--", "--.--");
    EXPECT_TRUE(masterBPMDashesPending());
    // Neither the 0.2 s nor a later pass shows a number while the tempo is not there.
    showMasterBPMAt(false, t0 + 50e6);
    shows("BPM: --.--", "--.--");
    showMasterBPMAt(false, t0 + 1e9);
    shows("BPM: --.--", "--.--");
    // The half that applies it: the next pass shows it.
    initMasterClock(126);
    showMasterBPMAt(false, t0 + 1.1e9);
    shows("BPM: 126.00", "126.00");
    EXPECT_FALSE(masterBPMDashesPending());
    // Without dashes: at most every 0.2 s.
    initMasterClock(127.25);
    showMasterBPMAt(false, t0 + 1.2e9);
    shows("BPM: 126.00", "126.00");
    showMasterBPMAt(false, t0 + 1.31e9);
    shows("BPM: 127.25", "127.25");
    // Dashes act at once, whatever the time.
    engineState.targetBPM = 90;
    showMasterBPMAt(true, t0 + 1.32e9);
    shows("BPM: --.--", "--.--");
    // A second tap while pending keeps the dashes; once reached the number comes back.
    showMasterBPMAt(true, t0 + 1.4e9);
    shows("BPM: --.--", "--.--");
    initMasterClock(90);
    showMasterBPMAt(false, t0 + 1.7e9);
    shows("BPM: 90.00", "90.00");
}

TEST_F(BPMPane, ATempoTapRunShowsDashesUntilTheTappedTempoPlays)
{
    engineState.followTempo = 1;
    engineState.autoSync = 0;
    resetSync();
    for (int i = 0; i < 10; ++i) tapBeat(false, 100000 + i * 22050);
    EXPECT_DOUBLE_EQ(engineState.targetBPM.load(), 120.0);
    EXPECT_EQ(uiGetControlText(c(kCtlStaticText, 170)), "BPM: --.--");
    EXPECT_EQ(text(160), "--.--");
    resetSync();
}

TEST_F(BPMPane, HidingTheSyncControlsResetsAutoSyncAndTheyComeBack)
{
    const std::vector<UiControl*> sync = {c(kRadio, 162),       c(kRadio, 163),       c(kRadio, 164),
                                          c(kCtlCheckBox, 161), c(kCtlCheckBox, 162), c(kCtlCheckBox, 163),
                                          c(kCtlCheckBox, 164), c(kCtlUserPane, 165)};
    for (UiControl* k : sync) ASSERT_TRUE(uiIsControlVisible(k)) << uiControlID(k);
    engineState.syncMode = 4;
    engineState.syncNextBeat = 5000;
    qobject_cast<QAbstractButton*>(c(kCtlCheckBox, 160)->widget.data())->click();  // off
    uiProcessEvents(0);
    EXPECT_EQ(syncControlsShown, 0);
    EXPECT_EQ(resetCalls, 1);
    EXPECT_EQ(engineState.syncMode, 0);
    EXPECT_EQ(engineState.syncNextBeat, 0);
    for (UiControl* k : sync) EXPECT_FALSE(uiIsControlVisible(k)) << uiControlID(k);
    // What is not auto-sync stays: steady, ramp, set, and the box to show them again.
    for (UiControl* k : {c(kRadio, 160), c(kRadio, 161), c(kCtlButton, 160), c(kCtlCheckBox, 160)})
        EXPECT_TRUE(uiIsControlVisible(k)) << uiControlID(k);
    EXPECT_EQ(checkedRadio(), 160);

    qobject_cast<QAbstractButton*>(c(kCtlCheckBox, 160)->widget.data())->click();  // on
    uiProcessEvents(0);
    EXPECT_EQ(syncControlsShown, 1);
    for (UiControl* k : sync) EXPECT_TRUE(uiIsControlVisible(k)) << uiControlID(k);
    EXPECT_EQ(resetCalls, 1) << "showing resets nothing";
    // Hiding while auto-sync is off resets nothing either (a ramp keeps running).
    engineState.rampTargetBPM = 126;
    setSyncControlsShown(0);
    EXPECT_EQ(resetCalls, 1);
    EXPECT_DOUBLE_EQ(engineState.rampTargetBPM, 126);
}

TEST_F(BPMPane, OptionsAndThresholdSetTheEngineAndTheStateBlockRestoresThem)
{
    // Each check box its option.
    struct Box {
        int id;
        std::atomic<int16_t>* field;
    } boxes[] = {{161, &engineState.followTempo},
                 {162, &engineState.alignToGrid},
                 {163, &engineState.autoSync},
                 {164, &engineState.lockAfterLearning}};
    for (const Box& b : boxes) {
        const int16_t before = b.field->load();
        qobject_cast<QAbstractButton*>(c(kCtlCheckBox, b.id)->widget.data())->click();
        uiProcessEvents(0);
        EXPECT_EQ(b.field->load(), before ? 0 : 1) << b.id;
    }
    // The threshold: value x 327.
    uiSetControlValue(c(kCtlSlider, 160), 40);
    hit(kCtlSlider, 160);
    EXPECT_EQ(engineState.minPeak, 40 * 327);
    EXPECT_EQ(uiGetControlMaximum(c(kCtlSlider, 160)), 100);

    // Round trip: what is saved comes back, in the engine and on the controls.
    syncControlsShown = 0;
    ByteWriter w;
    saveBPMPaneState(w);
    ASSERT_EQ(w.data().size(), 14u);
    const std::vector<uint8_t> saved = w.data();
    const int16_t want[4] = {engineState.followTempo, engineState.alignToGrid, engineState.autoSync, engineState.lockAfterLearning};
    syncControlsShown = 1;
    engineState.followTempo = 1;
    engineState.alignToGrid = 0;
    engineState.autoSync = 1;
    engineState.lockAfterLearning = 1;
    engineState.minPeak = 0;
    refreshBPMControls();
    ByteReader r(saved);
    BPMPaneBlock b;
    ASSERT_TRUE(readBPMPaneBlock(r, 20, b));
    EXPECT_TRUE(r.atEnd());
    applyBPMPaneBlock(b);
    EXPECT_EQ(syncControlsShown, 0);
    EXPECT_EQ(engineState.minPeak, 40 * 327);
    EXPECT_EQ(uiGetControlValue(c(kCtlSlider, 160)), 40);
    EXPECT_EQ(uiGetControlValue(c(kCtlCheckBox, 160)), 0);
    EXPECT_FALSE(uiIsControlVisible(c(kCtlUserPane, 165)));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(boxes[i].field->load(), want[i]) << boxes[i].id;
        EXPECT_EQ(uiGetControlValue(c(kCtlCheckBox, boxes[i].id)), want[i]) << boxes[i].id;
    }

    // Older files: version 6 has no block, 7 only syncControlsShown; the rest keeps its defaults.
    struct Old {
        int32_t version;
        size_t consumed;
    } olds[] = {{5, 0}, {6, 0}, {7, 4}, {8, 14}};
    for (const Old& o : olds) {
        syncControlsShown = 1;
        engineState.followTempo = 1;
        engineState.alignToGrid = 0;
        engineState.autoSync = 1;
        engineState.lockAfterLearning = 1;
        engineState.minPeak = 0;
        ByteReader old(saved);
        BPMPaneBlock ob;
        ASSERT_TRUE(readBPMPaneBlock(old, o.version, ob)) << o.version;
        EXPECT_EQ(old.position(), o.consumed) << o.version;
        applyBPMPaneBlock(ob);
        EXPECT_EQ(syncControlsShown, o.version > 6 ? 0 : 1) << o.version;
        EXPECT_EQ(engineState.minPeak, o.version > 7 ? 40 * 327 : 0) << o.version;
        EXPECT_EQ(engineState.followTempo, o.version > 7 ? want[0] : 1) << o.version;
        EXPECT_EQ(engineState.lockAfterLearning, o.version > 7 ? want[3] : 1) << o.version;
    }
    // A block cut short does not read.
    for (size_t n : {0u, 3u, 4u, 13u}) {
        std::vector<uint8_t> cut(saved.begin(), saved.begin() + n);
        ByteReader cr(cut);
        BPMPaneBlock cb;
        EXPECT_FALSE(readBPMPaneBlock(cr, 20, cb)) << n;
    }
}

TEST_F(BPMPane, TempoCommandsAndArrows)
{
    engineState.targetBPM = 120;
    EXPECT_EQ(handleCommandEvent(fourCC("fast")), 0);
    EXPECT_DOUBLE_EQ(engineState.targetBPM, 121);
    EXPECT_EQ(handleCommandEvent(fourCC("slow")), 0);
    EXPECT_EQ(handleCommandEvent(fourCC("slow")), 0);
    EXPECT_DOUBLE_EQ(engineState.targetBPM, 119);
    // The little arrows, as the toolkit steps them.
    auto* arrows = qobject_cast<QSpinBox*>(c(kArrows, 160)->widget.data());
    ASSERT_NE(arrows, nullptr);
    arrows->stepBy(1);
    EXPECT_DOUBLE_EQ(engineState.targetBPM, 120);
    arrows->stepBy(1);
    arrows->stepBy(-1);
    arrows->stepBy(-1);
    EXPECT_DOUBLE_EQ(engineState.targetBPM, 119);
    EXPECT_EQ(arrows->value(), 0) << "kept in the middle of its range";
    // 'hold': following off.
    engineState.syncMode = 4;
    EXPECT_EQ(handleCommandEvent(fourCC("hold")), 0);
    EXPECT_EQ(engineState.syncMode, 0);
    EXPECT_EQ(resetCalls, 1);
    // 'asnc': following off, then listening, which needs an input.
    engineState.syncMode = 4;
    EXPECT_EQ(handleCommandEvent(fourCC("asnc")), 0);
    EXPECT_EQ(engineState.syncMode, 0);
    ASSERT_EQ(uiAlertHistory().size(), 1u);
    EXPECT_EQ(uiAlertHistory()[0].message, "No audio input device");
    plugInput();
    EXPECT_EQ(handleCommandEvent(fourCC("asnc")), 0);
    EXPECT_EQ(engineState.syncMode, 3);
    for (const char* k : {"hold", "asnc", "fast", "slow"}) EXPECT_TRUE(commandIsWired(fourCCFromText(k))) << k;
}

TEST_F(BPMPane, TheBeatLightFlashesOnEveryMasterBeat)
{
    // 120 BPM, origin 0: a beat every 22050 samples. The light comes on 2205 samples before a
    // beat and stays on for 100 ms.
    resetBeatLight();
    struct Step {
        int32_t sample;
        double ms;
        bool lit;
    } steps[] = {
        {22050 * 3, 1000, true},              // starting on a beat: lit for the rest of its zone
        {22050 * 3 + 2000, 1045, true},
        {22050 * 3 + 2300, 1052, false},      // past the zone
        {22050 * 3 + 11025, 1250, false},     // between beats
        {22050 * 4 - 2300, 1448, false},      // not yet
        {22050 * 4 - 2000, 1455, true},       // the lead-in of beat 4
        {22050 * 4 + 1000, 1523, true},
        {22050 * 4 + 4000, 1591, false},      // 100 ms later
        {22050 * 5 + 500, 1950, true},        // a pass that comes late still flashes the beat
        {22050 * 5 + 6000, 2050, false},
    };
    for (const Step& s : steps) EXPECT_EQ(beatLightStep(s.sample, s.ms), s.lit) << s.sample << " at " << s.ms;
}

TEST_F(BPMPane, PictureWhileFollowing)
{
    initMasterClock(124.62);
    engineState.syncMode = 4;
    engineState.syncLocked = 1;
    engineState.measuredBPM = 124.87;
    engineState.tempoCorrection = 0.0042f;
    engineState.lastTempoChange = 0.03f;
    engineState.inputPeak = 21000;
    audioSlots[kInputSlot].running = 1;
    type(160, "124");
    type(161, "128");
    type(162, "30");
    resetMasterBPMDisplay();
    showMasterBPM(false);
    refreshBPMTexts();
    // The meter and the light as the status thread leaves them, the light on a beat.
    resetBeatLight();
    engineState.sampleClock = 0;
    refreshBPMPane();
    uiProcessEvents(0);
    EXPECT_EQ(text(160), "124.62");
    EXPECT_EQ(text(164), "124.87");
    EXPECT_EQ(text(161), "4.20 ms");
    EXPECT_EQ(text(163), "-0.20%");
    EXPECT_EQ(checkedRadio(), 164);
    EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath("bpm-pane-following")), 0);
    // With the sync controls hidden (which also ends the following).
    setSyncControlsShown(0);
    refreshBPMTexts();
    uiProcessEvents(0);
    EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath("bpm-pane-sync-hidden")), 0);
}
