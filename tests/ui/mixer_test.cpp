// The Mixer pane and the Record window offscreen: the sliders show their settings from the
// start, the controls apply their laws and neutral values, option and shift while dragging, the
// meters move, the Record window's buttons, lights and texts; pictures of both.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

// The engine's records before Qt's headers, whose keyword macros ("slots") they would meet.
#include "engine/audio.h"
#include "engine/records.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QWidget>

#include "app/commands.h"
#include "app/state.h"
#include "app/ui.h"
#include "engine/audio.h"
#include "engine/mixer.h"
#include "engine/mixerpane.h"
#include "engine/recorder.h"
#include "engine/records.h"
#include "engine/vumeter.h"
#include "import/importqueue.h"
#include "platform/files.h"
#include "platform/audio_virtual.h"
#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_backend.h"
#include "tests/support/audio_slots.h"
#include "ui_fixture.h"

namespace {

// The audio layer without devices (the engine fixtures are for the core tests).
void resetAudioLayer()
{
    // The order matters: playback stops first, then the stream records are freed, and last the
    // slot table, whose entries point at streams, is cleared so that the next test starts without
    // stale pointers.
    shutdownAudio();
    freeAudioStreams();
    bvtest::clearAudioSlotTable();
}

// A track on a deck as the library describes it (texts point at literals).
Song trackWith(const char* title, const char* artist, const char* album, uint8_t state)
{
    // Value initialisation leaves every field not set below at zero or null. The texts are
    // literals behind a const_cast, so a song made here must never reach code that writes to or
    // frees them.
    Song s{};
    s.title = const_cast<char*>(title);
    s.artist = const_cast<char*>(artist);
    s.album = const_cast<char*>(album);
    s.state = state;
    return s;
}

// Each test gets a fresh fixture object, but the mixer strips, outputs, deck records and modifier
// keys are globals that outlive it. SetUp and TearDown therefore bracket every test, and a test
// that changes such a global relies on TearDown to undo it.
class MixerPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        bvtest::startInterfaceWithState();
        // A fixed size keeps the pictures comparable from run to run.
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        selectPane(kPaneMixer);
        uiProcessEvents(0);
    }
    void TearDown() override
    {
        // Noted modifiers stay in force until they are noted again, so a test that ends with one
        // held would change how the next test's clicks are read.
        uiNoteModifiers(0);
        // The decks point at Song objects local to a test body, which are gone by the time
        // TearDown runs. The pointers are dropped before the controls are refreshed, so that
        // nothing reads through them.
        for (auto& d : deckRecords) d.song = nullptr;
        resetMixer();
        refreshMixerControls();
    }

    UiControl* c(uint32_t sig, int id) { return getCtlFromID(sig, id); }
    // Gives the Qt widget behind the control, because the pressed state of a thumb can only be set
    // there. The cast yields null if the widget is no slider.
    QAbstractSlider* slider(int id) { return qobject_cast<QAbstractSlider*>(c(kCtlSlider, id)->widget.data()); }
    int value(uint32_t sig, int id) { return uiGetControlValue(c(sig, id)); }
    // A click on a control as the toolkit reports it.
    int hit(uint32_t sig, int id)
    {
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.window = mainWindow;
        e.control = c(sig, id);
        // The event takes the modifiers last given to uiNoteModifiers, so a test chooses a plain,
        // Command or Shift click by noting the keys before it calls this.
        e.modifiers = uiModifierKeys();
        return uiDeliverWindowEvent(e);
    }
    int setAndHit(uint32_t sig, int id, int v)
    {
        // The event carries no value, so the new one has to be in the control before the hit is
        // delivered.
        uiSetControlValue(c(sig, id), v);
        return hit(sig, id);
    }
    // A drag of the thumb to v (the slider's live action), then the release.
    void drag(int id, int v)
    {
        QAbstractSlider* s = slider(id);
        // Pressing before the value changes is what makes the change a drag. The slider stays
        // pressed on return, so a second call continues the same drag, and release() has to follow
        // in the end.
        s->setSliderDown(true);
        s->setValue(v);
    }
    void release(int id) { slider(id)->setSliderDown(false); }

    bvtest::TempHome home;
};

TEST_F(MixerPane, ControlsAreLiveWithTheirRangesAndShowStoredSettings)
{
    // (The fresh settings' slider values are the look tests'.)
    for (int id : {1210, 1211, 1212, 1220, 1221, 1222, 1230, 1231, 1232, 1233, 1234, 1235, 1240, 1245}) {
        // The tests write slider positions as millionths of the range: 250000 is a quarter of the
        // way.
        EXPECT_EQ(uiGetControlMaximum(c(kCtlSlider, id)), kMixerSliderRange) << id;
        EXPECT_TRUE(uiIsControlActive(c(kCtlSlider, id))) << id;
    }
    EXPECT_EQ(uiGetControlText(c(kCtlPopup, 1230)), "Deck 1");
    EXPECT_EQ(uiGetControlText(c(kCtlPopup, 1240)), "Deck 2");
    EXPECT_EQ(value(kCtlCheckBox, 1231), 1) << "bands pass";
    EXPECT_EQ(value(kCtlCheckBox, 1230), 0) << "EQ off";

    // Stored settings are shown by the inverse laws.
    MixerPaneBlock b;
    b.present = true;
    // Inputs count from 0 and the popup's names from 1, so 2 is shown as "Deck 3".
    b.strips[0].input = 2;
    // An EQ gain of 1 sits at the middle of its slider, and for this band the upper half covers a
    // further 2.8. So 1.9 lies 0.9 / 2.8 = 0.321 of the way up that half, at (1 + 0.321) / 2 =
    // 0.661 of the range.
    b.strips[0].eqHigh = 1.9;
    b.strips[0].gain = 1.5;
    b.strips[0].pan = -1;
    b.strips[1].input = 1;
    b.outputs[0].level = 0.25;
    b.outputs[1].crossfade = 1;
    applyMixerPaneBlock(b);
    EXPECT_EQ(value(kCtlSlider, 1232), int(std::lrint((1 + 0.9 / 2.8) / 2 * 1e6)));  // about 0.661
    // 1.5 is the top of the gain law, so the slider stands at its right end; a pan of -1 puts its
    // slider at the left end.
    EXPECT_EQ(value(kCtlSlider, 1230), 1000000);
    EXPECT_EQ(value(kCtlSlider, 1231), 0);
    EXPECT_EQ(value(kCtlSlider, 1210), 250000);
    EXPECT_EQ(value(kCtlSlider, 1222), 1000000);
    EXPECT_EQ(uiGetControlText(c(kCtlPopup, 1230)), "Deck 3");
}

TEST_F(MixerPane, ControlsApplyTheirLawsAndCommandGivesTheNeutralValue)
{
    // Ids 1230 to 1235 belong to the first strip and 1240 to 1245 to the second, 1210 to 1212 to
    // the first output and 1220 to 1222 to the second. Gain is 1.5 times the position: 0.5 gives
    // 0.75.
    EXPECT_EQ(setAndHit(kCtlSlider, 1230, 500000), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[0].gain, 0.75);
    // Pan, balance and crossfade run from -1 to 1 as twice the position less 1: 0.25 gives -0.5, 0
    // gives -1 and 0.75 gives 0.5.
    EXPECT_EQ(setAndHit(kCtlSlider, 1241, 250000), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[1].pan, -0.5);
    // Halfway up the upper half: 1 + 0.5 * 2.8 = 2.4. The mid band has a lower top, 3.2, which its
    // slider reaches at the full range.
    EXPECT_EQ(setAndHit(kCtlSlider, 1232, 750000), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[0].eqHigh, 2.4);
    EXPECT_EQ(setAndHit(kCtlSlider, 1233, 1000000), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[0].eqMid, 3.2);
    // Below the middle an EQ gain is twice the position, so 0.25 gives 0.5 and the far left is
    // silence for that band.
    EXPECT_EQ(setAndHit(kCtlSlider, 1244, 250000), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[1].eqLow, 0.5);
    EXPECT_EQ(setAndHit(kCtlSlider, 1245, 300000), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[1].fader, 0.3);
    EXPECT_EQ(setAndHit(kCtlSlider, 1220, 800000), 0);
    EXPECT_DOUBLE_EQ(mixerOutputs[1].level, 0.8);
    EXPECT_EQ(setAndHit(kCtlSlider, 1211, 0), 0);
    EXPECT_DOUBLE_EQ(mixerOutputs[0].balance, -1.0);
    EXPECT_EQ(setAndHit(kCtlSlider, 1222, 750000), 0);
    EXPECT_DOUBLE_EQ(mixerOutputs[1].crossfade, 0.5);

    // Command (Ctrl): the neutral value, and the slider goes there. The level has none.
    uiNoteModifiers(kModCommand);
    // The position set here is ignored: gain goes to 1.0, and the slider moves to 1.0 / 1.5 of its
    // range, which rounds to 666667.
    EXPECT_EQ(setAndHit(kCtlSlider, 1230, 100000), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[0].gain, 1.0);
    EXPECT_EQ(value(kCtlSlider, 1230), 666667);
    EXPECT_EQ(setAndHit(kCtlSlider, 1232, 900000), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[0].eqHigh, 1.0);
    EXPECT_EQ(setAndHit(kCtlSlider, 1222, 100000), 0);
    EXPECT_DOUBLE_EQ(mixerOutputs[1].crossfade, 0.0);
    EXPECT_EQ(value(kCtlSlider, 1222), 500000);
    // The same key has no effect on a level: the value set is applied as in a plain click and the
    // slider stays where it was put.
    EXPECT_EQ(setAndHit(kCtlSlider, 1220, 300000), 0);
    EXPECT_DOUBLE_EQ(mixerOutputs[1].level, 0.3);
    EXPECT_EQ(value(kCtlSlider, 1220), 300000);
    // Without this the hits below would still count as Command clicks.
    uiNoteModifiers(0);

    // Check boxes, the EQ reset, the input popup.
    EXPECT_EQ(setAndHit(kCtlCheckBox, 1240, 1), 0);
    EXPECT_EQ(mixerStrips[1].eqOn, 1);
    EXPECT_EQ(setAndHit(kCtlCheckBox, 1242, 0), 0);
    EXPECT_EQ(mixerStrips[1].midOn, 0);
    // The mid band still holds 3.2 from above and the low band is raised here, so the reset has
    // two bands to bring back to 1.0. The low slider must follow to the middle.
    mixerStrips[0].eqLow = 3.0;
    EXPECT_EQ(hit(kCtlButton, 1236), 0);
    EXPECT_DOUBLE_EQ(mixerStrips[0].eqMid, 1.0);
    EXPECT_DOUBLE_EQ(mixerStrips[0].eqLow, 1.0);
    EXPECT_EQ(value(kCtlSlider, 1234), 500000);
    Song song = trackWith("Night Drive", "Lumen", "Tides", kSongCued);
    deckRecords[3].song = &song;
    // Popup items count from 1 and decks from 0, so item 4 selects deckRecords[3], the one given a
    // song above. The strip's texts are filled in by the same hit, and a cued track that is not
    // playing reads "[stopped]".
    EXPECT_EQ(setAndHit(kCtlPopup, 1240, 4), 0);
    EXPECT_EQ(mixerStrips[1].input, 3);
    EXPECT_EQ(uiGetControlText(c(kCtlStaticText, 1242)), "Night Drive");
    EXPECT_EQ(uiGetControlText(c(kCtlStaticText, 1240)), "Lumen");
    EXPECT_EQ(uiGetControlText(c(kCtlStaticText, 1241)), "Tides");
    EXPECT_EQ(uiGetControlText(c(kCtlStaticText, 1243)), "[stopped]");
    // The song is a local of this test, so the deck lets go of it as soon as the texts are
    // checked.
    deckRecords[3].song = nullptr;

    // The mixer switch.
    EXPECT_EQ(setAndHit(kCtlCheckBox, 1200, 1), 0);
    EXPECT_EQ(mixerOn, 1);
    EXPECT_EQ(setAndHit(kCtlCheckBox, 1200, 0), 0);
    EXPECT_EQ(mixerOn, 0);
    // What the pane does not know is passed on.
    EXPECT_EQ(mixerControlHit(kCtlButton, 1215), kMixerNotHandled);
    EXPECT_EQ(mixerControlHit(kCtlSlider, 1238), kMixerNotHandled);
}

TEST_F(MixerPane, OptionAppliesOnReleaseAndShiftGlides)
{
    // Option (Alt) while dragging: nothing until the mouse is released.
    uiNoteModifiers(kModOption);
    // The fader starts at 1.0, so the unchanged value after this move shows that the live action
    // held back.
    drag(1235, 200000);
    EXPECT_DOUBLE_EQ(mixerStrips[0].fader, 1.0);
    release(1235);
    // Pending events run before the check, so it holds whether the release applies the value at
    // once or through the queue.
    uiProcessEvents(0);
    EXPECT_DOUBLE_EQ(mixerStrips[0].fader, 0.2);
    uiNoteModifiers(0);

    // Shift: the first move takes the slider there, later moves set the target it glides to at
    // 1/15 of the range per second while the button stays down.
    uiNoteModifiers(kModShift);
    // The first move is applied directly: position 0.8 gives a balance of 2 * 0.8 - 1 = 0.6. It
    // also makes this slider the gliding one.
    drag(1211, 800000);
    EXPECT_EQ(mixerGlidingSlider(), 1211);
    EXPECT_NEAR(mixerOutputs[0].balance, 0.6, 1e-9);
    // This only sets the target. The thumb is put back to 800000, and the balance keeps its value
    // until the glide is advanced.
    drag(1211, 200000);
    EXPECT_EQ(value(kCtlSlider, 1211), 800000) << "the thumb stays where the glide is";
    EXPECT_NEAR(mixerOutputs[0].balance, 0.6, 1e-9);
    // 1.5 s at 1/15 per second is 0.1 of the range, so 800000 falls to 700000 and the balance to 2
    // * 0.7 - 1 = 0.4. The time is passed in, so no waiting is needed.
    advanceMixerGlide(1500, true);  // 1.5 s: a tenth of the range
    EXPECT_EQ(value(kCtlSlider, 1211), 700000);
    EXPECT_NEAR(mixerOutputs[0].balance, 0.4, 1e-9);
    // A full minute would cover four times the range; the step is cut off at 200000 instead of
    // running past the target.
    advanceMixerGlide(60000, true);  // it stops at the target
    EXPECT_EQ(value(kCtlSlider, 1211), 200000);
    // The second argument tells whether the mouse button is still down. Having reached the target
    // does not end the glide by itself: another move could set a new target while the button is
    // held.
    advanceMixerGlide(50, false);
    EXPECT_EQ(mixerGlidingSlider(), 0) << "the released button ends the glide";
    uiNoteModifiers(0);
    // drag() left the Qt slider pressed, and it is let up only once the glide is over.
    release(1211);
}

TEST_F(MixerPane, MetersMoveWithThePeaksAndArePictured)
{
    Song a = trackWith("Night Drive", "Lumen", "Tides", kSongPlaying);
    Song b = trackWith("Paper Lanterns", "The Quiet Hours", "North", kSongCued);
    a.bpm = 124;
    a.totalSamples = 44100 * 300;
    b.bpm = 126;
    b.totalSamples = 44100 * 240;
    deckRecords[0].song = &a;
    deckRecords[1].song = &b;
    mixerOn = 1;
    refreshMixerControls();
    // One row is one reading of the meters. The first is the loudest throughout except for a few
    // quiet channels, and its 1.2 lies above full scale; the later rows are lower where the held
    // peaks are checked.
    struct Peaks {
        double in0, out0l, out0r, in1, out1l, out1r, o0l, o0r, o1l, o1r;
    } frames[] = {
        {0.92, 0.85, 0.70, 0.30, 0.25, 0.28, 0.99, 1.2, 0.40, 0.45},
        {0.60, 0.55, 0.52, 0.35, 0.30, 0.31, 0.72, 0.66, 0.30, 0.34},
        {0.64, 0.58, 0.50, 0.33, 0.29, 0.27, 0.75, 0.62, 0.28, 0.31},
    };
    for (const Peaks& p : frames) {
        mixerStrips[0].inPeak = p.in0;
        mixerStrips[0].outPeak[0] = p.out0l;
        mixerStrips[0].outPeak[1] = p.out0r;
        mixerStrips[1].inPeak = p.in1;
        mixerStrips[1].outPeak[0] = p.out1l;
        mixerStrips[1].outPeak[1] = p.out1r;
        mixerOutputs[0].peak[0] = p.o0l;
        mixerOutputs[0].peak[1] = p.o0r;
        mixerOutputs[1].peak[0] = p.o1l;
        mixerOutputs[1].peak[1] = p.o1r;
        // At least two of these pauses follow the first reading, so the marks checked after the
        // loop have been held for 120 ms or more.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        updateMixerPane();
        uiProcessEvents(0);
        EXPECT_EQ(vuMeterState(c(kCtlUserPane, 1230))->value, int32_t(p.in0 * 1e6));
        // The reading of 1.2 would be 1200000, so the expected value is limited to the top of the
        // meter; lower readings pass unchanged.
        EXPECT_EQ(vuMeterState(c(kCtlUserPane, 1211))->value, std::min(int32_t(p.o0r * 1e6), kVUMeterRange));
        // Updating takes a peak and leaves zero behind, so that the next reading covers only new
        // sound. That is why every round has to store all the peaks again.
        EXPECT_EQ(mixerStrips[0].inPeak.load(), 0.0) << "the meters took the peaks";
        EXPECT_EQ(mixerOutputs[1].peak[1].load(), 0.0);
    }
    // The held peaks of the first reading stay marked over the lower levels that followed.
    EXPECT_NEAR(vuMeterState(c(kCtlUserPane, 1230))->peak, 0.92, 1e-6);
    // The level is that of the last row, with no slow fall from 0.92, while the peak mark above it
    // is still the first row's.
    EXPECT_NEAR(vuMeterState(c(kCtlUserPane, 1230))->level, 0.64, 1e-6);
    // The mark outlasts the reading that set it: only the first row comes close to full scale, and
    // two quieter ones followed.
    EXPECT_EQ(vuMeterState(c(kCtlUserPane, 1210))->clipMark, 1);
    EXPECT_EQ(vuMeterState(c(kCtlUserPane, 1232))->clipMark, 0);
    EXPECT_EQ(uiGetControlText(c(kCtlStaticText, 1233)), "[playing]");
    EXPECT_EQ(uiGetControlText(c(kCtlStaticText, 1242)), "Paper Lanterns");
    EXPECT_EQ(uiGrabWindow(mainWindow, bvtest::screenshotPath("mixer-meters")), 0);
}

// Adds a virtual audio device with a stereo input to the mixer fixture, so that doRecord() finds
// something to record from. The tests feed sound in by calling recordInput themselves, which keeps
// the number of recorded frames exact.
class RecordWindow : public MixerPane {
protected:
    void SetUp() override
    {
        MixerPane::SetUp();
        // The virtual hardware goes in before the devices are listed, since the list is built from
        // whatever hardware is installed at that moment.
        setAudioHardware(&hw);
        resetAudioLayer();
        hw.addDevice({.name = "Studio Interface", .outputChannels = {2}, .inputChannels = {4}});
        engineState.devices = getMacAudioInfo();
        for (AudioStream* s = engineState.devices; s; s = s->next) {
            if (s->isInput) {
                // The last argument is the first channel, counted from 0: 2 picks the third and
                // fourth of the four inputs, which the window calls "channels 3-4".
                ASSERT_EQ(assignSlot(kInputSlot, s, kSlotStereo, 2), 0);
            }
        }
        std::filesystem::create_directories(home.path() / "Library/Audio/Brevolta/Audio Files");
    }
    void TearDown() override
    {
        if (recordWindowExists()) {
            // A test that stopped early can leave a recording behind. It is ended and discarded
            // before the window closes, because closing with recorded audio asks a question.
            recording = 0;
            discardRecording();
            closeRecordWindow();
        }
        resetAudioLayer();
        // The hardware object is a member of the fixture and dies after TearDown, so the global
        // pointer to it is taken back here, once the audio layer has let go of its streams.
        setAudioHardware(nullptr);
        MixerPane::TearDown();
    }
    // The window is looked up anew at every call, because it is created and closed within the
    // tests.
    UiControl* rc(uint32_t sig, int id) { return uiFindControl(uiWindowForID(1000), sig, id); }
    int press(uint32_t sig, int id)
    {
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.window = uiWindowForID(1000);
        e.control = rc(sig, id);
        return uiDeliverWindowEvent(e);
    }
    void input(int buffers, float left, float right)
    {
        // Four interleaved channels, as the device delivers them. The first two stay silent, so
        // sound in the recorder shows that it reads from channel offset 2.
        std::vector<float> buf(4 * kRecordBufferFrames, 0.0f);
        for (int b = 0; b < buffers; ++b) {
            for (int k = 0; k < kRecordBufferFrames; ++k) {
                // The two sides have different pitches and start again at zero in each buffer. A
                // buffer holds several periods, so its peak comes very close to the amplitude
                // asked for.
                buf[size_t(4 * k + 2)] = left * float(std::sin(k * 0.05));
                buf[size_t(4 * k + 3)] = right * float(std::sin(k * 0.07));
            }
            recordInput(AudioBuffer{4, kRecordBufferFrames, buf.data()}, 2);
        }
    }
    void update()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        updateRecordWindow();
        uiProcessEvents(0);
    }
    VirtualAudioHardware hw;
};

TEST_F(RecordWindow, OpensWithItsTextsAndRecordsWithLightsAndTime)
{
    doRecord();
    ASSERT_TRUE(recordWindowExists());
    EXPECT_EQ(uiGetControlText(rc(kCtlStaticText, 1000)), "Audio input from Studio Interface, channels 3-4");
    EXPECT_EQ(uiGetControlText(rc(kCtlStaticText, 1001)), "Record time: 0:00, file size: 0.0 MB");
    EXPECT_EQ(uiGetControlText(rc(kCtlStaticText, 1002)), "Normalize to 90% max level before saving");
    EXPECT_EQ(uiGetControlText(rc(kCtlButton, 1004)), "Save");
    EXPECT_EQ(uiGetControlText(rc(kCtlPopup, 1000)), "Save to a file and import it");
    UiMenu* modes = uiGetPopupMenu(rc(kCtlPopup, 1000));
    for (int item = 1; item <= 3; ++item) EXPECT_TRUE(uiIsMenuItemEnabled(modes, item)) << item;
    // "Import only" names the button for what it does.
    uiSetControlValue(rc(kCtlPopup, 1000), 2);
    EXPECT_EQ(press(kCtlPopup, 1000), 0);
    EXPECT_EQ(saveMode, 1);
    EXPECT_EQ(uiGetControlText(rc(kCtlButton, 1004)), "Import");
    // With nothing recorded yet, only Record can be pressed; Stop and Save wait for a recording.
    EXPECT_TRUE(uiIsControlActive(rc(kCtlButton, 1000)));
    EXPECT_FALSE(uiIsControlActive(rc(kCtlButton, 1001)));
    EXPECT_FALSE(uiIsControlActive(rc(kCtlButton, 1004)));
    // Centred over the main window.
    UiRect w = uiWindowBounds(uiWindowForID(1000)), m = uiWindowBounds(mainWindow);
    // Halving whole numbers can shift either centre, hence the tolerance of 2.
    EXPECT_NEAR((w.left + w.right) / 2, (m.left + m.right) / 2, 2);
    EXPECT_NEAR((w.top + w.bottom) / 2, (m.top + m.bottom) / 2, 2);

    // Monitoring: the left channel clips; the light goes on, then off some seconds later.
    input(2, 1.2f, 0.4f);
    update();
    EXPECT_EQ(uiGetControlValue(rc(kCtlCheckBox, 1000)), 1);
    EXPECT_EQ(uiGetControlValue(rc(kCtlCheckBox, 1001)), 0);
    EXPECT_GT(vuMeterState(rc(kCtlUserPane, 1001))->value, 350000);
    // Moving the stored clip time back stands in for three seconds of waiting.
    clipTime[0] -= 3;  // three seconds later
    update();
    EXPECT_EQ(uiGetControlValue(rc(kCtlCheckBox, 1000)), 0);

    // Space starts; 1.5 s later the time shows it; a clip during a recording stays lit.
    UiEvent space;
    space.kind = UiEventKind::rawKeyDown;
    space.window = uiWindowForID(1000);
    space.character = U' ';
    space.keyCode = kKeySpace;
    EXPECT_EQ(uiDeliverWindowEvent(space), 0);
    EXPECT_EQ(recording.load(), 1);
    EXPECT_FALSE(uiIsControlActive(rc(kCtlButton, 1000)));
    EXPECT_TRUE(uiIsControlActive(rc(kCtlButton, 1001)));
    // 129 buffers and the one below make 130 * 512 = 66560 frames. At 44100 a second that is 1.509
    // s, shown as 1.5, and at four bytes a frame 266240 bytes, shown as 0.3 MB.
    input(129, 0.7f, 0.5f);
    // The sine's samples come just short of 1.0, and that is already enough to light the left side
    // again.
    input(1, 1.0f, 0.5f);
    update();
    EXPECT_EQ(recordedFrames, 130 * 512);
    EXPECT_EQ(uiGetControlText(rc(kCtlStaticText, 1001)), "Record time: 0:01.5, file size: 0.3 MB");
    EXPECT_EQ(uiGetControlValue(rc(kCtlCheckBox, 1000)), 1);
    // More than the three seconds that put the light out while monitoring, so only the running
    // recording can be keeping it lit.
    clipTime[0] -= 10;
    update();
    EXPECT_EQ(uiGetControlValue(rc(kCtlCheckBox, 1000)), 1) << "lit until the recording is saved or discarded";
    EXPECT_EQ(uiGetControlText(rc(kCtlStaticText, 1001)), recordTimeText(130 * 512));
    normalizePercent = 85;
    update();
    EXPECT_EQ(uiGetControlText(rc(kCtlStaticText, 1002)), "Normalize to 85% max level before saving");
    input(1, 0.9f, 0.6f);
    update();
    EXPECT_EQ(uiGrabWindow(uiWindowForID(1000), bvtest::screenshotPath("record-window")), 0);
    EXPECT_EQ(press(kCtlButton, 1001), 0);  // Stop
    EXPECT_EQ(recording.load(), 0);
    EXPECT_TRUE(uiIsControlActive(rc(kCtlButton, 1002)));
    EXPECT_TRUE(uiIsControlActive(rc(kCtlButton, 1004)));
    EXPECT_EQ(uiGrabWindow(uiWindowForID(1000), bvtest::screenshotPath("record-window-stopped")), 0);
    uiSetControlValue(rc(kCtlPopup, 1000), 3);  // save to a file only: the close prompt follows
    EXPECT_EQ(press(kCtlPopup, 1000), 0);

    // Closing with a recording asks first; Cancel keeps the window.
    EXPECT_EQ(press(kCtlButton, 1003), 0);
    EXPECT_TRUE(recordWindowExists());
    EXPECT_EQ(uiAlertHistory().back().message, "Discard recorded audio?");
    uiSetTestResponder([](const UiAlertRequest&) {
        UiAlertAnswer a;
        a.button = 2;  // "Discard"
        return a;
    });
    // The path is taken while the recording still exists, so that the file can be looked for after
    // the window has gone.
    std::string temp = recordTempPath();
    EXPECT_TRUE(std::filesystem::exists(temp));
    EXPECT_EQ(press(kCtlButton, 1003), 0);
    EXPECT_FALSE(recordWindowExists());
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(recordWindowOpen.load(), 0);
}

TEST_F(RecordWindow, ImportOnlyPutsTheRecordingIntoTheImportList)
{
    ImportItem* before = importList;
    doRecord();
    ASSERT_TRUE(recordWindowExists());
    // With normalising off, the test expects the item to use the raw temporary file itself and not
    // a processed copy.
    normalizeOn = 0;
    uiSetControlValue(rc(kCtlPopup, 1000), 2);  // import only
    EXPECT_EQ(press(kCtlPopup, 1000), 0);
    EXPECT_EQ(press(kCtlButton, 1000), 0);  // Record
    input(90, 0.5f, 0.5f);
    EXPECT_EQ(press(kCtlButton, 1001), 0);  // Stop
    std::string temp = recordTempPath();
    EXPECT_EQ(press(kCtlButton, 1004), 0);  // Import
    // New items join at the end of the list, so the walk goes to the last one. Comparing it with
    // the old head shows that something was added, whether the list was empty or held one item.
    ImportItem* item = importList;
    while (item && item->next) item = item->next;
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item, before);
    EXPECT_STREQ(item->displayName, "Recording 1");
    EXPECT_EQ(item->usingTempRaw, 1);
    std::string p;
    ASSERT_EQ(specToPath(item->tempSpec, p), 0);
    EXPECT_EQ(p, temp) << "the item reads the recording's own file";
    EXPECT_EQ(item->song.totalSamples, 90 * 512);
    // Importing hands the recording over and sets the count back to zero, which is why Close asks
    // nothing below.
    EXPECT_EQ(recordedFrames, 0);
    EXPECT_EQ(press(kCtlButton, 1003), 0) << "nothing left to discard: it closes without asking";
    EXPECT_FALSE(recordWindowExists());
    EXPECT_TRUE(std::filesystem::exists(temp)) << "the import item keeps the file";
    // The mode is a global that would otherwise carry over into later tests.
    saveMode = 0;
}

TEST_F(RecordWindow, TheCloseBoxClosesAsTheCloseButtonDoes)
{
    doRecord();
    ASSERT_TRUE(recordWindowExists());
    UiEvent close;
    close.kind = UiEventKind::windowClose;
    close.window = uiWindowForID(1000);
    // The event is only accepted here and the window closes later from the event loop, so that it
    // is not destroyed under its own handler. The loop below gives it up to ten rounds.
    EXPECT_EQ(uiDeliverWindowEvent(close), 0) << "the window stays while its close event is handled";
    for (int i = 0; i < 10 && recordWindowExists(); ++i) uiProcessEvents(20);
    EXPECT_FALSE(recordWindowExists());
    EXPECT_EQ(recordWindowOpen.load(), 0);
}

TEST_F(RecordWindow, NeedsAStereoInput)
{
    audioSlots[kInputSlot].mode = kSlotMono;
    doRecord();
    EXPECT_FALSE(recordWindowExists());
    EXPECT_EQ(uiAlertHistory().back().message, "Bad input channel mode");
    // The first half had a device but the wrong mode. Now the streams are released before the
    // device is unplugged and the list is built again, so that no input is left at all.
    resetAudioLayer();
    hw.unplugDevice(1);
    engineState.devices = getMacAudioInfo();
    doRecord();
    EXPECT_FALSE(recordWindowExists());
    EXPECT_EQ(uiAlertHistory().back().message, "No audio input device available");
}

}  // namespace
