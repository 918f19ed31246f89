// The Record window: input levels and clip lights, the record time, the normalise setting, the
// save mode and the buttons (IDs 1000 ... 1099).

#include <filesystem>
#include <mutex>
#include <string>

#include "app/fatal.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/recorder.h"
#include "engine/records.h"
#include "engine/threads.h"
#include "engine/vumeter.h"
#include "import/importqueue.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

namespace {

const char* const kSource = "recorder";
constexpr int kFirstID = 1000, kLastID = 1099;
// Control IDs repeat across control types: 1002 is the Discard button, the normalise check box and
// its caption. A lookup or event therefore needs the signature together with the ID.
enum : int { kRecordButton = 1000, kStopButton = 1001, kDiscardButton = 1002, kCloseButton = 1003, kSaveButton = 1004 };
constexpr int kNormalizeBox = 1002, kNormalizeText = 1002, kInputText = 1000, kTimeText = 1001;

// Null while no window exists. The periodic update, the close path and doRecord all test it before
// touching controls.
UiWindow* recordWindow = nullptr;
double lastUpdate = 0;

UiControl* rc(uint32_t sig, int id) { return uiFindControl(recordWindow, sig, id); }

// Writes only when the text differs, so the repeated calls from updateRecordWindow leave an
// unchanged control alone. A missing control is ignored.
void setText(int id, const std::string& text)
{
    UiControl* c = rc(kCtlStaticText, id);
    if (c && uiGetControlText(c) != text) uiSetControlText(c, text);
}

int nowSeconds() { return int(nowNanoseconds() / 1e9); }

// Derives every button state from recording and recordedFrames. While recording, only Stop and
// Close are active; when stopped with frames held, Record, Discard, Save and Close are; with no
// frames, just Record and Close.
void updateRecordButtons()
{
    const bool rec = recording != 0, have = recordedFrames > 0;
    uiActivateControl(rc(kCtlButton, kRecordButton), !rec);
    uiActivateControl(rc(kCtlButton, kStopButton), rec);
    uiActivateControl(rc(kCtlButton, kDiscardButton), !rec && have);
    uiActivateControl(rc(kCtlButton, kSaveButton), !rec && have);
    uiActivateControl(rc(kCtlButton, kCloseButton), true);
}

// Shows the effective mode, which may differ from the stored saveMode. Popup items count from 1
// and modes from 0, so mode 1 selects item 2, "Import only", and renames the Save button to
// "Import".
void showSaveMode()
{
    const int mode = effectiveSaveMode();
    if (UiControl* p = rc(kCtlPopup, 1000)) uiSetControlValue(p, mode + 1);
    if (UiControl* b = rc(kCtlButton, kSaveButton)) uiSetControlText(b, mode == 1 ? "Import" : "Save");
}

void showNormalizeText()
{
    char text[96];
    std::snprintf(text, sizeof text, "Normalize to %d%% max level before saving", normalizePercent);
    setText(kNormalizeText, text);
    // Remembers what the label says, so updateRecordWindow rewrites it only after the percentage
    // has changed.
    shownPercent = normalizePercent;
}

void toggleRecording()
{
    if (recording)
        stopRecording();
    else
        startRecording();
    updateRecordButtons();
}

void forgetWindow()
{
    // The flag must drop before the lock is taken and released: once that has passed, no callback
    // is still working on the old open state, and the queue can be cleared.
    recordWindowOpen.store(0, std::memory_order_release);
    // A callback that saw the window open finishes with it under ioLock.
    { std::lock_guard io(engineState.ioLock); }
    clearRecordQueue();
    // The meters are looked up through recordWindow, so they have to go before the pointer is
    // cleared.
    for (int id : {1000, 1001}) disposeVUMeter(rc(kCtlUserPane, id));
    uiRegisterWindowForIDs(kFirstID, kLastID, nullptr);
    UiWindow* w = recordWindow;
    // Cleared before disposal, so anything that runs while the window is being torn down already
    // sees no window.
    recordWindow = nullptr;
    uiDisposeWindow(w);
}

// The close box: the window stays while its close event is delivered (the window's handler
// and filter go with it) and the Close button's path runs right after.
void closeSoon()
{
    static int timer = 0;
    // A second close event before the timer fires adds nothing; one pending close is enough.
    if (timer) return;
    timer = uiInstallTimer(0, 1, [] {
        uiRemoveTimer(timer);
        // Reset before closing, because the user may cancel the discard prompt and keep the
        // window; a later click on the close box must be able to schedule again.
        timer = 0;
        closeRecordWindow();
    });
}

// Returns 0 for an event handled here and -1 for one left to others, such as any key but the space
// bar.
int recordWindowEvent(const UiEvent& e)
{
    if (e.kind == UiEventKind::windowClose) {
        closeSoon();
        return 0;
    }
    if (e.kind == UiEventKind::rawKeyDown) {
        if (e.character != U' ') return -1;
        toggleRecording();
        return 0;
    }
    if (e.kind != UiEventKind::controlHit) return -1;
    const uint32_t sig = uiControlSignature(e.control);
    const int id = uiControlID(e.control);
    if (sig == kCtlButton) {
        switch (id) {
        case kRecordButton: startRecording(); break;
        case kStopButton: stopRecording(); break;
        case kDiscardButton: discardRecording(); break;
        // Returns at once, since a successful close has disposed of the window and its controls.
        case kCloseButton: closeRecordWindow(); return 0;
        case kSaveButton: saveRecording(); break;
        default: return -1;
        }
        if (recordWindow) updateRecordButtons();
        return 0;
    }
    if (sig == kCtlCheckBox && id == kNormalizeBox) {
        normalizeOn = uiGetControlValue(e.control) != 0 ? 1 : 0;
        return 0;
    }
    if (sig == kCtlCheckBox && (id == 1000 || id == 1001)) {
        // A click puts a clip light out.
        uiSetControlValue(e.control, 0);
        clipTime[id - 1000] = 0;
        return 0;
    }
    if (sig == kCtlPopup && id == 1000) {
        const int item = uiGetControlValue(e.control);
        // Items 1 to 3 become modes 0 to 2 and other values leave saveMode as it was. The popup is
        // then set again from the effective mode.
        if (item >= 1 && item <= 3) saveMode = item - 1;
        showSaveMode();
        return 0;
    }
    if (sig == kCtlSlider && id == 1000) {
        // The caption is not touched here; the next updateRecordWindow pass sees that the value
        // differs from shownPercent.
        normalizePercent = uiGetControlValue(e.control);
        return 0;
    }
    return -1;
}

void setUpWindow()
{
    uiSetWindowHandler(recordWindow, recordWindowEvent);
    // Audio input from the input slot's stream, on its channel pair.
    const AudioSlot& in = audioSlots[kInputSlot];
    char text[256];
    std::snprintf(text, sizeof text, "Audio input from %s, ", in.name);
    std::string input = text;
    // Channels are stored from 0 and shown from 1, so channel 0 reads "channels 1-2". The buffer
    // can be reused because input already holds a copy of the first part.
    std::snprintf(text, sizeof text, "channels %d-%d", in.channel + 1, in.channel + 2);
    setText(kInputText, input + text);
    uiSetControlValue(rc(kCtlCheckBox, kNormalizeBox), normalizeOn != 0);
    if (UiControl* s = rc(kCtlSlider, 1000)) {
        uiSetControlValue(s, normalizePercent);
        uiSetSliderAction(s, [](UiControl* c) { normalizePercent = uiGetControlValue(c); });
    }
    for (int id : {1000, 1001}) initVUMeter(rc(kCtlUserPane, id), 0);
    if (UiControl* p = rc(kCtlPopup, 1000)) {
        UiMenu* m = uiNewMenu("");
        uiAppendMenuItem(m, "Save to a file and import it");
        uiAppendMenuItem(m, "Import only");
        uiAppendMenuItem(m, "Save to a file only");
        if (!queueRecordingForImport) {
            // Without the import queue (initRecorder links it) only saving to a file is offered.
            uiEnableMenuItem(m, 1, false);
            uiEnableMenuItem(m, 2, false);
        }
        uiSetPopupMenu(p, m);
    }
    showSaveMode();
    showNormalizeText();
    setText(kTimeText, recordTimeText(0));

    // The folder the save dialog starts in: the last one, else the desktop.
    std::error_code ec;
    // The error-code overload reports failure as false instead of throwing, so an unreadable
    // folder falls back to the desktop too.
    if (recordFolderPath.empty() || !std::filesystem::exists(recordFolderPath, ec)) {
        std::string home = homeDir();
        recordFolderPath = home.empty() ? "bad path" : home + "/Desktop";
    }
    if (folderSpecFromPath(recordFolderPath, lastSaveFolder) != 0) lastSaveFolder = FileSpec{};

    recordFileRef = 0;
    recording = 0;
    recordingPeak = 0;
    recordedFrames = 0;
    // Matches no real percentage, so the first update writes the caption again.
    shownPercent = -1;
    clipTime[0] = clipTime[1] = 0;
    recMeterPeak[0] = 0;
    recMeterPeak[1] = 0;
    updateRecordButtons();
}

// Centred over the main window (over the screen's middle when there is none).
void placeWindow()
{
    UiRect r = uiWindowBounds(recordWindow);
    UiRect over = mainWindow ? uiWindowBounds(mainWindow) : UiRect{0, 0, 1280, 800};
    const int w = r.width(), h = r.height();
    // Half the size difference on each side: a 400 by 300 window over the 1280 by 800 fallback
    // lands at left 440, top 250.
    const int left = over.left + (over.width() - w) / 2, top = over.top + (over.height() - h) / 2;
    uiSetWindowBounds(recordWindow, UiRect{left, top, left + w, top + h});
}

}  // namespace

bool recordWindowExists() { return recordWindow != nullptr; }

// Has to run before the window opens, because setUpWindow tests the queue link once, when it
// builds the popup menu.
void initRecorder()
{
    // The Import pane's 'iare' opens the window; recordings go into its queue.
    importHooks.openRecordWindow = doRecord;
    queueRecordingForImport = queueRecordingImport;
}

void doRecord()
{
    if (recordWindow) {
        uiSelectWindow(recordWindow);
        return;
    }
    if (!anyInputAlive()) {
        doAlert("No audio input device available",
                "Audio cannot be recorded because this computer doesn't seem to have an audio input device.");
        return;
    }
    if (audioSlots[kInputSlot].mode != kSlotStereo) {
        doAlert("Bad input channel mode",
                "Audio can only be recorded when the input channel is set to stereo mode. Go to the Audio Settings window if "
                "you would like to change the input channel mode.");
        return;
    }
    recordWindow = uiCreateWindow("Record");
    if (!recordWindow) reportFatalError(-1, "doRecord", kSource, __LINE__);
    uiRegisterWindowForIDs(kFirstID, kLastID, recordWindow);
    // The hook stays set after the window closes; updateRecordWindow then returns at its null
    // test.
    statusHooks.updateRecordWindow = updateRecordWindow;
    // Kept transparent while it is placed and filled, so the half-built window is not seen.
    uiSetWindowOpacity(recordWindow, 0);
    placeWindow();
    uiShowWindow(recordWindow);
    setUpWindow();
    uiSetWindowOpacity(recordWindow, 1);
    uiSelectWindow(recordWindow);
    // Set last, with release ordering, so a thread that reads it with acquire also sees the
    // counters and peaks already reset by setUpWindow.
    recordWindowOpen.store(1, std::memory_order_release);
}

void updateRecordWindow()
{
    if (!recordWindow || throttle(&lastUpdate, 75)) return;
    drainRecordQueue();
    if (!recordWindow) return;  // a write failure's alert may have let the user close it
    setText(kTimeText, recordTimeText(recordedFrames));
    const int now = nowSeconds();
    for (int c = 0; c < 2; ++c) {
        UiControl* light = rc(kCtlCheckBox, 1000 + c);
        if (recMeterPeak[c] >= 32767) {
            // Zero means the light is out, so a clip in second 0 is stored as 1.
            clipTime[c] = now > 0 ? now : 1;
            uiSetControlValue(light, 1);
        } else if (recordedFrames == 0 && clipTime[c] != 0 && now - clipTime[c] > 2) {
            // Lights expire only while no frames are held; with a recording present they stay lit
            // until clicked. Times are whole seconds, so a clip stamped 10 clears once now reaches
            // 13.
            clipTime[c] = 0;
            uiSetControlValue(light, 0);
        }
        setVUMeter(rc(kCtlUserPane, 1000 + c), recMeterPeak[c] / 32768.0);
        // Starts a new measuring period, so each reading is the peak since the previous update. A
        // peak of 16384 shows as 0.5.
        recMeterPeak[c] = 0;
    }
    if (normalizePercent != shownPercent) showNormalizeText();
    updateRecordButtons();
}

// Returns 0 when the window is gone or was never open, and -1 when the user keeps it. Recording
// stops before the question is asked, so cancelling keeps the audio but does not resume recording.
int closeRecordWindow()
{
    if (!recordWindow) return 0;
    stopRecording();
    if (recordedFrames >= 1 && doPrompt("Discard recorded audio?", nullptr, "Cancel", "Discard", nullptr, 1) != 2) {
        updateRecordButtons();
        return -1;
    }
    discardRecording();
    forgetWindow();
    return 0;
}
