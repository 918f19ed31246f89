// Library operations: track numbers, the file check, deleting, state changes on cue and eject,
// and the sample library.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/utils.h"
#include "library/songs.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "tests/support/library_fixture.h"

namespace fs = std::filesystem;

namespace {

// What the hooks saw.
std::map<int, Song*> decks;
// One short text per hook call, such as "deck1=8" or "cell8:Cued", in the order the calls came.
// Tests compare whole sequences, so changing the order of notifications in the library fails them.
std::vector<std::string> events;

// Replaces the library's hooks with recorders, so tests can see what the library asks of decks and
// display without either being present. The decks map plays the part of the real decks: the
// library reads it through one hook and changes it through another.
class Songs : public bvtest::LibraryHome {
protected:
    void SetUp() override
    {
        LibraryHome::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so this one has to
        // stop by itself.
        if (HasFatalFailure()) return;
        // Both are globals that outlive a single test, so leftovers would show up as decks or
        // events of the next one.
        decks.clear();
        events.clear();
        // The count check keeps a mere query from inserting an empty entry for that deck, as the
        // subscript alone would do.
        libraryHooks.deckSong = [](int d) -> Song* { return decks.count(d) ? decks[d] : nullptr; };
        libraryHooks.setDeckSong = [](int d, Song* s) {
            decks[d] = s;
            events.push_back("deck" + std::to_string(d) + (s ? "=" + std::to_string(s->trackID) : "=none"));
        };
        libraryHooks.redrawDeckOverview = [](int d) { events.push_back("redraw" + std::to_string(d)); };
        libraryHooks.refreshDeckDisplay = [](int d) { events.push_back("display" + std::to_string(d)); };
        // Records the state at the time of the call, so the expected texts also prove that the
        // state was changed before the display was told.
        libraryHooks.updateSongStateCell = [](Song* s) {
            events.push_back("cell" + std::to_string(s->trackID) + ":" + songStateName(s->state));
        };
        libraryHooks.refreshSongsActionMenu = [] { events.push_back("menu"); };
        libraryHooks.enableCommand = [](uint32_t c, bool on) {
            events.push_back(fourCCText(c) + (on ? " on" : " off"));
        };
        songCheckIdle = 1;
    }
    // The song gets no explicit file, so it stands for the default one in the audio folder, such
    // as 1.mp3 for id 1. It starts out as missing.
    Song* track(int32_t id, uint8_t format = kFormatMP3)
    {
        Song* s = newSong();
        s->trackID = id;
        s->format = format;
        s->title = copyString("t");
        s->artist = copyString("a");
        s->album = copyString("");
        return s;
    }
    static void file(const fs::path& p, size_t bytes)
    {
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    }
    static void runCheckPass()
    {
        ASSERT_EQ(recheckAllSongFiles(), 0);
        // The pass runs on a fiber and advances only when this loop yields. The limit turns a pass
        // that never ends into a failed assertion instead of a hang.
        for (int i = 0; i < 10000 && !songCheckIdle; ++i) fiberYield();
        ASSERT_EQ(songCheckIdle, 1);
    }
};

TEST_F(Songs, TrackNumbersStartAt100001AndSkipNumbersWithOverviews)
{
    EXPECT_EQ(newUniqueTrackID(), 100001);
    EXPECT_EQ(newUniqueTrackID(), 100002);
    file(audio / "100003.ovw", 1);
    file(audio / "100004.ovw", 1);
    EXPECT_EQ(newUniqueTrackID(), 100005);
    std::vector<uint8_t> b;
    ASSERT_EQ(readWholeFile((user / "brevolta.trackID").string(), b), 0);
    // The file holds the last number handed out: 0x186a5 = 65536 + 34304 + 165 = 100005.
    EXPECT_EQ(b, (std::vector<uint8_t>{0x00, 0x01, 0x86, 0xa5}));  // 100005 big-endian

    std::ofstream(user / "brevolta.trackID", std::ios::binary) << "ab";  // shorter than 4 bytes
    // An unreadable counter starts the search over at 100001, which is free here because no song
    // in the list holds it.
    EXPECT_EQ(newUniqueTrackID(), 100001);

    // Numbers that library tracks hold are never handed out again.
    std::ofstream(user / "brevolta.trackID", std::ios::binary) << "ab";
    track(100001);
    track(100002);
    EXPECT_EQ(newUniqueTrackID(), 100005);  // 100003 and 100004 have overviews
}

TEST_F(Songs, SongFileSpecIsTheExplicitFileOrTheDefaultInTheAudioFolder)
{
    Song* s = track(100007, kFormatAIFF);
    const FileSpec* f = songFileSpec(s);
    EXPECT_EQ(locationPath(*f), fs::canonical(audio).string() + "/100007.aiff");
    // The file itself need not exist for this; x.mp3 is never created.
    ASSERT_EQ(specFromPath((home.path() / "x.mp3").string(), s->fileSpec), 0);
    // Compares addresses: with an explicit file set, the result is the song's own field and not a
    // copy, so it lives only as long as the song.
    EXPECT_EQ(songFileSpec(s), &s->fileSpec);
}

TEST_F(Songs, TheFileCheckSettlesEveryTrack)
{
    fs::create_directories(home.path() / "kept");
    Song* cbr = track(1);  // default file present, sizes unknown
    cbr->bitrateKbps = 128;
    cbr->audioStart = 100;
    file(audio / "1.mp3", 16100);
    Song* moved = track(2, kFormatWAVE);  // explicit file gone, default file present
    ASSERT_EQ(specFromPath((home.path() / "kept" / "gone.wav").string(), moved->fileSpec), 0);
    file(audio / "2.wav", 4044);
    moved->audioStart = 44;
    Song* elsewhere = track(3);  // explicit file present
    file(home.path() / "kept" / "3 kept.mp3", 10);
    ASSERT_EQ(specFromPath((home.path() / "kept" / "3 kept.mp3").string(), elsewhere->fileSpec), 0);
    FileSpec elsewhereSpec = elsewhere->fileSpec;
    // The file really has 10 bytes, so a pass that measured it again would be caught.
    elsewhere->fileSize = 5;  // known sizes stay
    elsewhere->totalSamples = 77;
    Song* unplugged = track(4);  // explicit file missing, no default: stays Missing, keeps its place
    ASSERT_EQ(specFromPath((home.path() / "kept" / "4.mp3").string(), unplugged->fileSpec), 0);
    FileSpec unpluggedSpec = unplugged->fileSpec;
    Song* vbr = track(5);
    vbr->vbrFrameCount = 10;
    file(audio / "5.mp3", 1000);

    runCheckPass();

    EXPECT_EQ(cbr->state, kSongReady);
    EXPECT_EQ(cbr->fileSize, 16100);
    // 128 kbit/s is 16000 bytes per second, so the 16000 audio bytes last one second, or 44100
    // samples.
    EXPECT_EQ(cbr->totalSamples, 44100);  // (16100 - 100) / (128 * 125) s
    EXPECT_EQ(moved->state, kSongReady);
    // With the explicit file gone and the default one found, the stored location is cleared, so
    // the song uses the default from now on. The unplugged song has no default to fall back on and
    // keeps its location.
    EXPECT_FALSE(moved->fileSpec.hasName());
    EXPECT_EQ(moved->totalSamples, 1000);  // (4044 - 44) / 4
    EXPECT_EQ(elsewhere->state, kSongReady);
    EXPECT_TRUE(elsewhere->fileSpec == elsewhereSpec);
    EXPECT_EQ(elsewhere->fileSize, 5);
    EXPECT_EQ(elsewhere->totalSamples, 77);
    EXPECT_EQ(unplugged->state, kSongMissing);
    EXPECT_TRUE(unplugged->fileSpec == unpluggedSpec);
    // Comes from the frame count, not from the file size: 10 frames of 1152 samples each.
    EXPECT_EQ(vbr->totalSamples, 11520);
    EXPECT_EQ(missingSongCount, 1);
    // The flag means that the pass has looked at the song, not that its file was found; the
    // missing one has it too.
    for (Song* s = songList; s; s = s->next) EXPECT_EQ(s->checked, 1);
    ASSERT_FALSE(events.empty());
    // The last event of a pass switches this command by the missing count: on here with one song
    // missing, off further down once it is back.
    EXPECT_EQ(events.back(), "dmso on");
    EXPECT_NE(std::find(events.begin(), events.end(), "cell1:Ready"), events.end());

    // The unplugged volume is back: the next pass finds the track where it was.
    file(home.path() / "kept" / "4.mp3", 10);
    runCheckPass();
    EXPECT_EQ(unplugged->state, kSongReady);
    EXPECT_EQ(missingSongCount, 0);
    EXPECT_EQ(events.back(), "dmso off");
}

TEST_F(Songs, ARecheckWhileAPassRunsIsRefused)
{
    for (int i = 0; i < 300; ++i) {
        track(1000 + i);
        file(audio / (std::to_string(1000 + i) + ".mp3"), 10);
    }
    ASSERT_EQ(recheckAllSongFiles(), 0);
    // Refused at once, before any yield: the first call already marks the pass as running.
    EXPECT_EQ(recheckAllSongFiles(), -1);
    fiberYield();  // the pass runs until it yields (0.1 s) or ends
    int yields = 1;
    while (!songCheckIdle && yields < 100000) fiberYield(), ++yields;
    EXPECT_EQ(songCheckIdle, 1);
    EXPECT_EQ(missingSongCount, 0);
    EXPECT_EQ(recheckAllSongFiles(), 0);
    while (!songCheckIdle) fiberYield();
}

TEST_F(Songs, VisibleRowsAreCheckedFirst)
{
    for (int i = 0; i < 60; ++i) {
        track(i + 1);
        file(audio / (std::to_string(i + 1) + ".mp3"), 10);
    }
    // Static, so that the hook below can use it without a capture.
    static Song* lastRow;
    lastRow = songList;
    while (lastRow->next) lastRow = lastRow->next;
    libraryHooks.songsPaneInFront = [] { return true; };
    libraryHooks.visibleSongRows = [] { return std::vector<Song*>{lastRow}; };
    runCheckPass();
    auto first = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("cell", 0) == 0; });
    ASSERT_NE(first, events.end());
    // Song 60 is last in the list, so in plain list order its event would come after 59 others.
    EXPECT_EQ(*first, "cell60:Ready");
    EXPECT_EQ(std::count(events.begin(), events.end(), "cell60:Ready"), 1) << "checked once";
}

TEST_F(Songs, DeletingRemovesOnlyFilesInTheAudioFolder)
{
    Song* own = track(10);
    Song* outside = track(11);
    // Song 11 has its overview and .vmp file in the audio folder although its audio lies outside.
    // Those two must go with it, while the audio file stays.
    for (const char* n : {"10.mp3", "10.ovw", "10.vmp", "11.ovw", "11.vmp"}) file(audio / n, 1);
    file(home.path() / "11.mp3", 1);
    ASSERT_EQ(specFromPath((home.path() / "11.mp3").string(), outside->fileSpec), 0);
    deleteSong(own);
    deleteSong(outside);
    EXPECT_EQ(songList, nullptr);
    EXPECT_TRUE(fs::is_empty(audio));
    EXPECT_TRUE(fs::exists(home.path() / "11.mp3"));
}

TEST_F(Songs, DeletingARecordNotInTheListIsFatal)
{
    Song stray{};
    // The call ends the process, so the framework runs it in a child and checks the exit code and
    // the text on stderr.
    EXPECT_EXIT(deleteSong(&stray), ::testing::ExitedWithCode(1), "zor: -1 song");
}

TEST_F(Songs, StateChangesNotifyOnlyWhenAsked)
{
    Song* s = track(7);
    s->deck = 2;
    setSongState(s, kSongMissing, 1);
    EXPECT_TRUE(events.empty()) << "unchanged: no effect";
    // With 0 as last argument the state and its time stamp still change; only the hooks stay
    // silent.
    setSongState(s, kSongPlaying, 0);
    EXPECT_TRUE(events.empty());
    EXPECT_NE(s->stateTime, 0u);
    setSongState(s, kSongPlayed, 1);
    // The overview redraw comes first, and only because the song leaves the playing state while it
    // has a deck.
    EXPECT_EQ(events, (std::vector<std::string>{"redraw2", "cell7:Played", "menu"}));
}

TEST_F(Songs, CueAndEject)
{
    Song* s = track(8);
    s->state = kSongReady;
    cueSongOnDeck(s, 1);
    EXPECT_EQ(s->deck, 1);
    EXPECT_EQ(s->state, kSongCued);
    EXPECT_EQ(events, (std::vector<std::string>{"deck1=8", "cell8:Cued", "menu", "display1"}));

    // A failed load outranks having been played and makes the song missing. Otherwise a played
    // song ends as played, and a cued one that was not played goes back to ready.
    struct Case {
        uint8_t played, loadFailed;
        int16_t before, after;
    } cases[] = {
        {0, 0, kSongCued, kSongReady},
        {1, 0, kSongPlaying, kSongPlayed},
        {1, 1, kSongPlaying, kSongMissing},
        {0, 0, kSongReady, kSongReady},
    };
    for (const auto& c : cases) {
        // Ejecting empties the deck, so the song is put back for each case. Writing to the map
        // directly keeps that out of the events.
        decks[1] = s;
        s->played = c.played;
        s->loadFailed = c.loadFailed;
        s->state = c.before;
        events.clear();
        ejectTrack(1);
        EXPECT_EQ(s->state, c.after);
        EXPECT_EQ(decks[1], nullptr);
        EXPECT_EQ(events.back(), "display1");
        bool redrew = std::find(events.begin(), events.end(), "redraw1") != events.end();
        EXPECT_EQ(redrew, c.before == kSongPlaying && c.after != kSongPlaying);
    }
}

TEST_F(Songs, EjectingAnEmptyDeckIsFatal)
{
    // Deck 3 was never filled, so the hook returns null for it.
    EXPECT_EXIT(ejectTrack(3), ::testing::ExitedWithCode(1), "zor: -1 song");
}

TEST_F(Songs, FreeingBuffersAndData)
{
    Song* s = track(9);
    s->ovwData = static_cast<uint8_t*>(myalloc(10));
    s->ovwLen = 10;
    s->beatSamps = static_cast<int32_t*>(myalloc(8));
    s->beatCount = 2;
    s->vbrMap = myalloc(4);
    freeSongBuffers(s);
    EXPECT_EQ(s->ovwData, nullptr);
    EXPECT_EQ(s->ovwLen, 0);
    EXPECT_EQ(s->beatSamps, nullptr);
    EXPECT_EQ(s->beatCount, 0);
    EXPECT_EQ(s->vbrMap, nullptr);
    // Freeing the buffers leaves the texts alone, so the song can still be listed; freeSongData
    // below drops those as well.
    EXPECT_STREQ(s->title, "t");
    freeSongData(s);
    EXPECT_EQ(s->title, nullptr);
}

TEST_F(Songs, TheSampleLibraryJoinsTheLibrary)
{
    bvtest::TempDir bundle;
    fs::path resources = bundle.path() / "Brevolta/Contents/Resources";
    // The samples are looked for beside the Brevolta folder, three levels above Resources, so the
    // two paths have to keep this relation.
    fs::path samples = bundle.path() / "Sample Songs";
    fs::create_directories(resources);
    ASSERT_EQ(folderSpecFromPath(resources.string(), resourcesFolder), 0);
    EXPECT_EQ(loadLibrary(1), -1) << "no sample folder";
    fs::create_directories(samples);
    EXPECT_EQ(loadLibrary(1), -1) << "no sample library";

    for (int id : {1, 2, 3, 4}) {
        Song* s = track(id);
        s->fileSpec.vRefNum = 1;  // whatever the shipping machine had: replaced on loading
        s->fileSpec.parID = 2;
        s->fileSpec.setNameField(std::to_string(id) + ".mp3");
    }
    std::vector<uint8_t> bytes = encodeLibrary(songList);
    clearLibrary();
    std::ofstream(samples / "brevolta.songs.samp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Created after the sample file was encoded, so it is not part of it. It shows that loading
    // samples adds to the list and keeps the existing songs in front.
    Song* own = track(100001);

    static std::vector<std::string> imports;
    imports.clear();
    // A negative result for song 4 stands for an overview that could not be copied, and that song
    // must then not join the library.
    libraryHooks.copySampleOverview = [](Song* s, const std::string&) { return s->trackID == 4 ? -1 : 0; };
    libraryHooks.queueSampleImport = [](const std::string& p) { imports.push_back(p); };
    libraryHooks.showChannelsPane = [] { events.push_back("channels"); };
    libraryChanged = 0;
    ASSERT_EQ(loadLibrary(1), 0);
    EXPECT_EQ(libraryChanged, 1);
    ASSERT_EQ(songList, own);
    std::vector<int32_t> ids;
    for (Song* s = songList; s; s = s->next) ids.push_back(s->trackID);
    EXPECT_EQ(ids, (std::vector<int32_t>{100001, 1, 2, 3})) << "track 4 had no overview";
    Song* one = findSongByID(1);
    EXPECT_EQ(one->state, kSongReady);
    EXPECT_EQ(locationPath(one->fileSpec), fs::canonical(samples).string() + "/1.mp3");
    // Decks 0 and 1 get samples 2 and 3; sample 1 stays ready in the list.
    EXPECT_EQ(decks[0], findSongByID(2));
    EXPECT_EQ(decks[1], findSongByID(3));
    EXPECT_EQ(findSongByID(3)->state, kSongCued);
    EXPECT_EQ(events.back(), "channels");
    ASSERT_EQ(imports.size(), 2u);
    // No such files were created: only the paths are queued, for two songs that the sample library
    // does not list.
    EXPECT_EQ(fs::path(imports[0]).filename(), "5.mp3");
    EXPECT_EQ(fs::path(imports[1]).filename(), "6.mp3");
}

}  // namespace
