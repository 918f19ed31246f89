// The Preview window offscreen, with the engine thread playing on the virtual audio device (a
// thread runs its callbacks in real time): a library track previewed on a free deck on the
// master grid and not counted as played, the deck given back by Done and by a move to another
// deck, Keep handing the deck to the Channels pane, an import item without tempo, the alerts,
// the whole-beat jumps of the slider and the arrow keys, and a picture of the window.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/commands.h"
#include "app/ui.h"
#include "app/utils.h"
#include "engine/audio.h"
#include "engine/clock.h"
#include "engine/deck.h"
#include "engine/preview.h"
#include "engine/records.h"
#include "engine/resampler.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "import/importqueue.h"
#include "library/songs.h"
#include "platform/audio_virtual.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "tests/support/engine_fixture.h"
#include "ui_fixture.h"
#include "views/channels.h"
#include "views/overview.h"

namespace fs = std::filesystem;

namespace {


class Preview : public ::testing::Test {
protected:
    void SetUp() override
    {
        initEngine();
        bvtest::startInterfaceWithState();
        ASSERT_EQ(loadFilterTableFrom(BV_RESOURCES_DIR), 0);
        initMP3Code();
        initEngineBuffers();
        device = bvtest::installFourDeckDevice(hw);
        ASSERT_NE(device, 0);
        uiSetWindowBounds(mainWindow, UiRect{0, 0, 1280, 800});
        selectPane(kPaneSongs);
        uiSelectWindow(mainWindow);
        previewTipShown = 1;  // the tip has its own test
        uiClearAlertHistory();
        launchCoopThreads();
        uiProcessEvents(0);
        window = uiWindowForID(300);
        ASSERT_NE(window, nullptr);
        startEngine();
    }
    void TearDown() override
    {
        if (previewDeck) endPreview(1);
        realtime.tearDown();
        clearImportList();
    }

    void startEngine() { ASSERT_TRUE(realtime.start(hw, device)); }
    void stopEngine() { realtime.stop(); }

    // A library track of music at a tempo (a raw file), its overview saved beside it.
    Song* makeTrack(int32_t id, float bpm, double seconds, int32_t firstBeat, const char* artist, const char* title)
    {
        Song* s = bvtest::addMusicTrack(home.path().string(), id, bpm, seconds, firstBeat, artist, title, "Night Shift");
        activate();
        return s;
    }

    // An import item of a raw file (the import's decoded copy of a source).
    ImportItem* makeItem(const char* name, float bpm, double seconds)
    {
        ImportItem* item = newImportItem();
        std::string path = (home.path() / name).string();
        bvtest::writeRawTrack(path, bvtest::musicFrames(seconds, bpm > 0 ? bpm : 125, 99), item->song, bpm);
        EXPECT_EQ(specFromPath(path, item->srcSpec), 0);
        item->song.state = kSongReady;
        item->song.durationSecs = int32_t(seconds);
        item->impState = kImportReady;
        return item;
    }

    void activate()
    {
        for (int i = 0; i < 5; ++i) {
            uiProcessEvents(10);
            uiSelectWindow(mainWindow);
        }
        uiProcessEvents(0);
    }
    void runFor(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) uiProcessEvents(5);
    }

    UiControl* control(uint32_t signature, int id) { return uiFindControl(window, signature, id); }
    void hit(uint32_t signature, int id)
    {
        UiEvent e;
        e.kind = UiEventKind::controlHit;
        e.window = window;
        e.control = control(signature, id);
        ASSERT_NE(e.control, nullptr);
        uiDeliverWindowEvent(e);
    }
    void chooseDeck(int deck)
    {
        uiSetControlValue(control(kCtlPopup, 300), deck + 1);
        hit(kCtlPopup, 300);
    }
    void key(int keyCode)
    {
        UiEvent e;
        e.kind = UiEventKind::rawKeyDown;
        e.window = window;
        e.keyCode = keyCode;
        uiDeliverWindowEvent(e);
    }
    std::string text(int id) { return uiGetControlText(control(kCtlStaticText, id)); }

    // The start of the half being prepared and the source sample the deck stands at there, as
    // the engine thread left them together (a reading it changed under it is read again).
    bool steadyReading(int deck, int32_t* fillStart, int32_t* sourcePos)
    {
        Deck* d = &deckRecords[deck];
        for (int tries = 0; tries < 50; ++tries) {
            int32_t fs = engineState.fillStartSample.load();
            int32_t pos = d->sourcePos.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (fs == engineState.fillStartSample.load() && pos == d->sourcePos.load() && pos != 0) {
                *fillStart = fs;
                *sourcePos = pos;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no steady reading of deck " << deck;
        return false;
    }
    // Master beat there minus the track beat of the source: the beat on which the track's anchor
    // plays (a whole number on the grid).
    double gridOffset(int deck)
    {
        int32_t fs = 0, pos = 0;
        if (!steadyReading(deck, &fs, &pos)) return NAN;
        return masterBeatNow(fs) - trackBeatOf(deckRecords[deck].song, pos);
    }

    bvtest::TempHome home;
    VirtualAudioHardware hw;
    AudioDeviceID device = 0;
    bvtest::RealtimeEngine realtime;
    UiWindow* window = nullptr;
};

// A library track plays on the first free deck, placed on the master grid (a 120 BPM track with
// its first beat 0.1 s in, against a 130 BPM grid), is never counted as played, and Done gives
// the deck back: a cued track with its place on the beat axis, or nothing.
TEST_F(Preview, ALibraryTrackPlaysOnTheGridUncountedAndDoneGivesTheDeckBack)
{
    struct Case {
        bool cuedTrackOnDeck0;
        uint8_t playedBefore;
    } cases[] = {{false, 0}, {true, 0}, {true, 1}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        Song* held = nullptr;
        int32_t heldAnchor = 0;
        if (c.cuedTrackOnDeck0) {
            held = makeTrack(100 + n, 100, 30, 0, "Held", "Cued Track");
            ASSERT_EQ(loadSongOnDeck(held, 0), 0);
            deckRecords[0].anchorBeat = 37;
            heldAnchor = 37;
        }
        Song* s = makeTrack(200 + n, 120, 40, 4410, "Atlas Tide", "Harbour Lights");
        s->played = c.playedBefore;
        uiSetControlValue(control(kCtlPopup, 300), 1);
        ASSERT_EQ(paneHooks.previewSong(s), 0);
        EXPECT_EQ(previewDeck, &deckRecords[0]);
        EXPECT_EQ(deckRecords[0].song.load(), s);
        EXPECT_EQ(deckRecords[0].endAction, kEndActionBPMPreview);
        EXPECT_EQ(deckRecords[0].noPlayCount, 1);
        EXPECT_EQ(s->state, kSongPlaying);
        EXPECT_EQ(s->played, c.playedBefore);
        EXPECT_TRUE(uiIsWindowVisible(window));
        EXPECT_EQ(text(300), "Atlas Tide");
        EXPECT_EQ(text(301), "Night Shift");
        EXPECT_EQ(text(302), "Harbour Lights");
        EXPECT_EQ(text(303), "Length: 0:40");
        EXPECT_EQ(text(304), "BPM: 120.00");
        EXPECT_EQ(uiGetMenuItemText(uiGetPopupMenu(control(kCtlPopup, 300)), 4), "deck 4");

        runFor(1500);
        ASSERT_TRUE(deckRecords[0].producing.load());
        double k = gridOffset(0);
        EXPECT_NEAR(k, deckRecords[0].anchorBeat.load(), 0.02) << "the track's beats lie on the master's";
        // From the track's start, at once: neither silent ahead of its entry nor in its middle.
        EXPECT_GT(deckRecords[0].rawPos.load(), 30000);
        EXPECT_LT(deckRecords[0].rawPos.load(), 4 * 44100);

        hit(kCtlButton, 300);  // Done
        EXPECT_EQ(previewDeck, nullptr);
        EXPECT_FALSE(uiIsWindowVisible(window));
        EXPECT_EQ(s->played, c.playedBefore) << "a preview does not count as a play";
        EXPECT_EQ(s->state, c.playedBefore ? kSongPlayed : kSongReady);
        EXPECT_FALSE(deckIsPlaying(0));
        EXPECT_EQ(deckRecords[0].noPlayCount, 0);
        EXPECT_EQ(deckRecords[0].importItem, nullptr);
        EXPECT_EQ(deckRecords[0].song.load(), held);
        if (held) {
            EXPECT_EQ(held->state, kSongCued);
            EXPECT_EQ(deckRecords[0].anchorBeat.load(), heldAnchor);
            const char* label = nullptr;
            deckButtonPattern(0, &label);
            EXPECT_STREQ(label, "[stopped]");
            ejectTrack(0);
        }
        ++n;
    }
}

// Keep: the track plays on; the deck is the Channels pane's now and the play counts. A track
// previewed unsynchronised gets its tempo back and is pulled onto the grid.
TEST_F(Preview, KeepHandsTheDeckToTheChannelsPane)
{
    for (bool unsynced : {false, true}) {
        SCOPED_TRACE(unsynced ? "unsynchronised" : "synchronised");
        Song* s = makeTrack(unsynced ? 301 : 300, 124, 40, 1500, "Nine Rivers", "Slow Orbit");
        ASSERT_EQ(paneHooks.previewSong(s), 0);
        if (unsynced) {
            uiSetControlValue(control(kCtlCheckBox, 300), 0);
            hit(kCtlCheckBox, 300);
            ASSERT_EQ(s->noBPM, 1);
        }
        runFor(800);
        hit(kCtlButton, 301);  // Keep
        EXPECT_EQ(previewDeck, nullptr);
        EXPECT_FALSE(uiIsWindowVisible(window));
        Deck& d = deckRecords[0];
        EXPECT_TRUE(deckIsPlaying(0));
        EXPECT_EQ(s->noBPM, 0);
        EXPECT_EQ(d.endAction, kEndActionChannels);
        EXPECT_EQ(d.noPlayCount, 0);
        EXPECT_EQ(s->played, 1);
        const char* label = nullptr;
        deckButtonPattern(0, &label);
        EXPECT_STREQ(label, "[playing]");
        EXPECT_EQ(uiGetControlText(getCtlFromID(kCtlStaticText, 140)), "124.0: Nine Rivers / Slow Orbit");
        runFor(2000);  // the engine's drift check takes up what the snap left over
        EXPECT_NEAR(gridOffset(0), d.anchorBeat.load(), 0.02);
        // Its end is the pane's stop now: the track is Cued and stays on the deck.
        runEndAction(0);
        EXPECT_FALSE(deckIsPlaying(0));
        EXPECT_EQ(s->state, kSongCued);
        EXPECT_EQ(d.song.load(), s);
        ejectTrack(0);
    }
}

// A preview whose deck the Channels pane stops, or whose import item is deleted, ends and gives
// the deck back; the item is freed only once no deck reads it.
TEST_F(Preview, APreviewEndsWhenItsDeckOrItemIsTakenAway)
{
    Song* held = makeTrack(900, 100, 30, 0, "Held", "Cued Track");
    ASSERT_EQ(loadSongOnDeck(held, 0), 0);
    deckRecords[0].anchorBeat = 21;
    Song* s = makeTrack(901, 120, 30, 0, "Atlas Tide", "Harbour Lights");
    ASSERT_EQ(paneHooks.previewSong(s), 0);
    runFor(600);
    deckButtonAction(0, kDeckStop);
    refreshPreviewNow();
    EXPECT_EQ(previewDeck, nullptr);
    EXPECT_FALSE(uiIsWindowVisible(window));
    EXPECT_EQ(deckRecords[0].song.load(), held);
    EXPECT_EQ(deckRecords[0].anchorBeat.load(), 21);
    EXPECT_EQ(s->state, kSongReady);

    ImportItem* item = makeItem("take.raw", 128, 20);
    const int32_t id = item->itemID;
    importHooks.preview(item);
    ASSERT_EQ(previewItem, item);
    runFor(400);
    markImportItemDeleted(item);
    purgeDeletedImportItems();
    ASSERT_EQ(findImportItem(id), item) << "a deck still reads it";
    refreshPreviewNow();
    EXPECT_EQ(previewDeck, nullptr);
    EXPECT_EQ(deckRecords[0].song.load(), held);
    EXPECT_EQ(deckRecords[0].importItem, nullptr);
    purgeDeletedImportItems();
    EXPECT_EQ(findImportItem(id), nullptr);
}

// The deck menu moves the preview: the first deck gets its cued track back, the preview goes
// on where it was on the new deck; a playing deck cannot be chosen.
TEST_F(Preview, TheDeckMenuMovesThePreviewAndGivesTheFirstDeckBack)
{
    Song* held = makeTrack(400, 100, 30, 0, "Held", "Cued Track");
    Song* busy = makeTrack(401, 130, 60, 0, "Busy", "Playing Track");
    Song* s = makeTrack(402, 118, 40, 2000, "Atlas Tide", "Harbour Lights");
    ASSERT_EQ(loadSongOnDeck(held, 0), 0);
    deckRecords[0].anchorBeat = 12;
    ASSERT_EQ(loadSongOnDeck(busy, 1), 0);
    deckButtonAction(1, kDeckPlay);
    ASSERT_TRUE(deckIsPlaying(1));

    ASSERT_EQ(paneHooks.previewSong(s), 0);
    ASSERT_EQ(previewDeck, &deckRecords[0]);
    UiMenu* m = uiGetPopupMenu(control(kCtlPopup, 300));
    EXPECT_TRUE(uiIsMenuItemEnabled(m, 1));
    EXPECT_FALSE(uiIsMenuItemEnabled(m, 2)) << "deck 2 plays";
    EXPECT_TRUE(uiIsMenuItemEnabled(m, 3));
    runFor(1500);

    chooseDeck(1);  // refused: it plays
    EXPECT_EQ(previewDeck, &deckRecords[0]);
    EXPECT_EQ(deckRecords[1].song.load(), busy);

    int32_t before = deckRecords[0].rawPos.load();
    chooseDeck(2);
    EXPECT_EQ(previewDeck, &deckRecords[2]);
    EXPECT_EQ(deckRecords[0].song.load(), held);
    EXPECT_EQ(held->state, kSongCued);
    EXPECT_EQ(deckRecords[0].anchorBeat.load(), 12);
    EXPECT_EQ(deckRecords[0].noPlayCount, 0);
    EXPECT_EQ(deckRecords[2].song.load(), s);
    EXPECT_EQ(deckRecords[2].noPlayCount, 1);
    EXPECT_EQ(deckRecords[2].endAction, kEndActionBPMPreview);
    EXPECT_EQ(uiGetControlText(control(kCtlPopup, 300)), "deck 3");
    runFor(1000);
    // It goes on from where it was (within a beat and the time the move took), on the grid.
    EXPECT_GT(deckRecords[2].rawPos.load(), before - 30000);
    EXPECT_NEAR(gridOffset(2), deckRecords[2].anchorBeat.load(), 0.02);
    EXPECT_EQ(busy->state, kSongPlaying);

    hit(kCtlButton, 300);
    EXPECT_EQ(deckRecords[2].song.load(), nullptr);
    EXPECT_EQ(deckRecords[0].song.load(), held);
    EXPECT_EQ(s->played, 0);
}

// An import item without tempo plays unsynchronised (at its own speed, its beats as long as the
// master's) and keeps its noBPM; a library track played unsynchronised gets its tempo back. The
// sync check box is there only for tracks with a tempo, Keep only for library tracks.
TEST_F(Preview, UnsynchronisedPreviewsRestoreTheirTempoMode)
{
    setMasterBPM(100);
    runFor(1200);
    ASSERT_NEAR(playSegment().bpm, 100, 1e-9);

    ImportItem* item = makeItem("take.raw", 0, 30);
    uiSetControlValue(control(kCtlPopup, 300), 2);
    importHooks.preview(item);
    ASSERT_EQ(previewDeck, &deckRecords[1]);
    EXPECT_EQ(previewItem, item);
    EXPECT_EQ(deckRecords[1].importItem, item);
    EXPECT_EQ(item->song.noBPM, 1);
    EXPECT_FLOAT_EQ(item->song.bpm, 130.0f);
    EXPECT_EQ(text(304), "") << "no tempo shown";
    EXPECT_EQ(text(300), "take.raw") << "the file name stands for the artist";
    EXPECT_FALSE(uiIsControlActive(control(kCtlCheckBox, 300)));
    EXPECT_FALSE(uiIsControlActive(control(kCtlButton, 301)));
    EXPECT_DOUBLE_EQ(trackSamplesPerBeat(&item->song), playSegment().samplesPerBeat);
    runFor(600);
    int32_t fs0 = 0, pos0 = 0, fs1 = 0, pos1 = 0;
    ASSERT_TRUE(steadyReading(1, &fs0, &pos0));
    runFor(1500);
    ASSERT_TRUE(steadyReading(1, &fs1, &pos1));
    ASSERT_GT(fs1, fs0);
    EXPECT_NEAR(double(pos1 - pos0) / double(fs1 - fs0), 1.0, 0.01) << "at its own speed, not 100/130";
    hit(kCtlButton, 301);  // Keep does nothing for an import item
    EXPECT_EQ(previewDeck, &deckRecords[1]);
    hit(kCtlButton, 300);
    EXPECT_EQ(previewDeck, nullptr);
    EXPECT_EQ(item->song.noBPM, 1);
    EXPECT_EQ(item->song.state, kSongReady);
    EXPECT_EQ(deckRecords[1].song.load(), nullptr);
    EXPECT_EQ(deckRecords[1].importItem, nullptr);

    // A library track with a tempo, unchecked, then the window closed.
    Song* s = makeTrack(500, 126, 30, 0, "Atlas Tide", "Harbour Lights");
    ASSERT_EQ(paneHooks.previewSong(s), 0);
    EXPECT_TRUE(uiIsControlActive(control(kCtlCheckBox, 300)));
    EXPECT_TRUE(uiIsControlActive(control(kCtlButton, 301)));
    uiSetControlValue(control(kCtlCheckBox, 300), 0);
    hit(kCtlCheckBox, 300);
    EXPECT_EQ(s->noBPM, 1);
    UiEvent close;
    close.kind = UiEventKind::windowClose;
    close.window = window;
    uiDeliverWindowEvent(close);
    EXPECT_EQ(previewDeck, nullptr);
    EXPECT_FALSE(uiIsWindowVisible(window));
    EXPECT_EQ(s->noBPM, 0);
}

// The alerts: no deck has an output, every deck plays, and the shortcut tip once (not for an
// option-click, which is the shortcut itself).
TEST_F(Preview, AlertsTellWhyThereIsNoPreviewAndTheTipComesOnce)
{
    auto lastAlert = [] {
        std::vector<UiAlertRequest> h = uiAlertHistory();
        return h.empty() ? std::pair<std::string, std::string>{} : std::pair{h.back().message, h.back().detail};
    };
    Song* s = makeTrack(600, 120, 20, 0, "Atlas Tide", "Harbour Lights");

    // The tip: not with an option-click, then once with the menu item.
    previewTipShown = 0;
    UiControl* list = getCtlFromID(kCtlDataBrowser, 128);
    uiListSetItems(list, {UiItem(s)});
    uiProcessEvents(0);
    UiRect content = uiListContentRect(list);
    UiPoint row{content.left + 20, content.top + 1};
    while (row.v < content.bottom && uiListItemAt(list, row) != UiItem(s)) ++row.v;
    ASSERT_EQ(uiListItemAt(list, row), UiItem(s));
    UiEvent click;
    click.kind = UiEventKind::mouseDown;
    click.window = mainWindow;
    click.where = row;
    click.modifiers = kModOption;
    click.clickCount = 1;
    activate();
    EXPECT_EQ(uiDeliverWindowEvent(click), 0);
    EXPECT_EQ(previewDeck, &deckRecords[0]) << "the option-click previews the row";
    EXPECT_TRUE(uiAlertHistory().empty());
    EXPECT_EQ(previewTipShown, 0);
    endPreview(1);
    ASSERT_EQ(paneHooks.previewSong(s), 0);
    EXPECT_EQ(lastAlert(), (std::pair<std::string, std::string>{
                               "Preview shortcut\n",
                               "You can also preview a track by option-clicking on it in either the Songs pane or Import pane.\n\n"}));
    EXPECT_EQ(previewTipShown, 1);
    endPreview(1);
    uiClearAlertHistory();
    ASSERT_EQ(paneHooks.previewSong(s), 0);
    EXPECT_TRUE(uiAlertHistory().empty()) << "the tip comes once";
    endPreview(1);

    // Every deck playing.
    Song* tracks[kDeckCount];
    for (int d = 0; d < kDeckCount; ++d) {
        tracks[d] = makeTrack(610 + d, 120, 40, 0, "Busy", "Playing Track");
        ASSERT_EQ(loadSongOnDeck(tracks[d], d), 0);
        deckButtonAction(d, kDeckPlay);
        ASSERT_TRUE(deckIsPlaying(d));
    }
    EXPECT_EQ(paneHooks.previewSong(s), -1);
    EXPECT_EQ(lastAlert(), (std::pair<std::string, std::string>{
                               "Can't do a preview when all channels are playing.",
                               "To preview this song, go to the Channels pane and stop at least one playing track."}));
    EXPECT_EQ(previewDeck, nullptr);
    EXPECT_FALSE(uiIsWindowVisible(window));
    for (int d = 0; d < kDeckCount; ++d) {
        EXPECT_EQ(deckRecords[d].song.load(), tracks[d]);
        stopDeck(d);
    }

    // No deck has an output.
    for (int d = 0; d < kDeckCount; ++d) {
        ejectTrack(d);
        audioSlots[d].stream = nullptr;
        audioSlots[d].mode = kSlotUnassigned;
    }
    EXPECT_EQ(paneHooks.previewSong(s), -1);
    EXPECT_EQ(lastAlert(), (std::pair<std::string, std::string>{"Can't do a preview because no audio devices are available.",
                                                                "Try setting a new audio device in the Audio Settings window."}));
    EXPECT_EQ(previewDeck, nullptr);
}

// The slider and the arrow keys jump by whole beats: the track stays on the grid (the anchor's
// beat moves by the number of beats jumped) and lands near the target.
TEST_F(Preview, TheSliderAndArrowKeysJumpByWholeBeats)
{
    Song* s = makeTrack(700, 120, 60, 3000, "Atlas Tide", "Harbour Lights");
    ASSERT_EQ(paneHooks.previewSong(s), 0);
    runFor(1200);
    const int32_t playable = playableSamples(s);
    UiControl* slider = control(kCtlSlider, 300);
    struct Step {
        const char* what;
        int keyCode;     // -1: the slider is let go at value
        int32_t value;
    } steps[] = {{"right arrow", kKeyRight, 0}, {"right arrow", kKeyRight, 0}, {"slider to 600", -1, 600}, {"left arrow", kKeyLeft, 0}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        refreshPreviewNow();
        double before = gridOffset(0);
        int32_t shown = uiGetControlValue(slider);
        int32_t want;
        if (st.keyCode >= 0) {
            key(st.keyCode);
            want = std::clamp(shown + (st.keyCode == kKeyRight ? 100 : -100), 0, 1000);
        } else {
            uiSetControlValue(slider, st.value);
            hit(kCtlSlider, 300);
            want = st.value;
        }
        EXPECT_EQ(uiGetControlValue(slider), want);
        int64_t target = int64_t(want) * playable / 1000;
        char time[16];
        std::snprintf(time, sizeof time, "%d:%02d", int(target / 44100 / 60), int(target / 44100 % 60));
        EXPECT_EQ(text(305), time);
        runFor(900);
        double after = gridOffset(0);
        double jumped = before - after;  // beats the source moved beyond the master's
        EXPECT_NEAR(jumped, std::rint(jumped), 0.02) << "a whole number of beats";
        EXPECT_NEAR(after, std::rint(after), 0.02) << "still on the grid";
        // Where it plays now: the target, within a beat and the time since.
        int32_t pos = deckRecords[0].rawPos.load();
        EXPECT_GT(pos, target - 22050 - 2 * 44100);
        EXPECT_LT(pos, target + 22050 + 2 * 44100 + 40000);
        refreshPreviewNow();
        EXPECT_NEAR(uiGetControlValue(slider), int32_t(int64_t(pos) * 1000 / playable), 30);
    }
}

// A picture of the window while a track plays.
TEST_F(Preview, PictureOfTheWindowWhilePlaying)
{
    Song* s = makeTrack(800, 122.5f, 185, 0, "The Quiet Harbour Orchestra", "Lanterns Over Still Water");
    free(s->album);
    s->album = copyString("Songs For The Long Night Drive Home Across The Northern Coast (Deluxe Anniversary Edition)");
    ASSERT_EQ(paneHooks.previewSong(s), 0);
    runFor(1500);
    uiSetControlValue(control(kCtlSlider, 300), 250);
    hit(kCtlSlider, 300);
    runFor(1200);
    refreshPreviewNow();
    uiProcessEvents(0);
    fs::create_directories(fs::path(bvtest::screenshotPath("x")).parent_path());
    EXPECT_EQ(uiGrabWindow(window, bvtest::screenshotPath("preview-playing")), 0);
}

}  // namespace
