// Audio CDs in the import queue, on generated CUE/BIN images named through a local CDDB server:
// a three-track disc queued, looked up, analysed, encoded and put into the library; the image
// removed after one track was read (an "Album 1" folder with that track); the disc that starts
// at block 183, a DTITLE without " / ", TTITLEs out of range; no lookup when it is off; and a
// plain "Audio CD" folder whose table of contents cannot be read.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/folders.h"
#include "engine/source.h"
#include "import/audiocd.h"
#include "import/audioformats.h"
#include "import/cdtoc.h"
#include "import/importqueue.h"
#include "import/libraryinsert.h"
#include "library/songs.h"
#include "platform/cdaudio.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/servers.h"
#include "support/audio_fixtures.h"
#include "support/cd_disc_id.h"
#include "support/cd_image.h"
#include "support/cddb_server.h"
#include "support/library_fixture.h"
#include "views/overview.h"

using namespace bvtest;
namespace fs = std::filesystem;

namespace {

// Takes generated disc images through the whole import: mounted as a volume, queued, looked up,
// analysed, encoded and inserted into the library. The fixture points the settings at a CDDB
// server of its own before it starts the CD layer, and each test then calls importWorkerPass
// itself, so results can be checked as soon as the call returns. A first pass with nothing queued
// prepares the disc item, reading its table of contents and asking for names; later passes carry
// out the action set on each track. Import list, song list and cdInfo are globals which the tests
// inspect directly.
std::vector<Frames> threeTracks()
{
    return {clickFrames(8.0, 22050), clickFrames(9.0, 22050, 18000), clickFrames(7.0, 22050, 15000)};
}

class AudioCDImport : public LibraryHome {
protected:
    // The order matters: the library home must exist before the settings file is written, and that
    // file must name the server before anything looks a disc up.
    void SetUp() override
    {
        LibraryHome::SetUp();
        // The static flag keeps initMP3Code to one call per process, although SetUp runs for every
        // test.
        static bool once = false;
        if (!once) initMP3Code();
        once = true;
        resetImportPaneDefaults();
        initImportQueue();
        // These globals outlive a test, so the temporary file counter and the disc information are
        // put back to a known start.
        highestTempRaw = 0;
        clearCDInfo(&cdInfo);
        // Every alert is answered with its default button, so no test waits for a user.
        uiSetTestResponder([](const UiAlertRequest& r) {
            UiAlertAnswer a;
            a.button = r.defaultButton;
            return a;
        });
        fs::create_directories(prefsFolderPath());
        std::ofstream(prefsFolderPath() + "/" + kSettingsFileName) << "ServerHost = " << server.hostPort() << "\n";
        startCDLayer({}, false);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the CD layer stops while the home is still there, and the base
        // class comes last.
        stopCDLayer();
        resetImportPaneDefaults();
        uiSetTestResponder(nullptr);
        LibraryHome::TearDown();
    }

    // The image as a volume, queued: the CD item.
    ImportItem* queueImage(const CDImage& image)
    {
        std::string volume;
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a pointer. Execution goes on after a failure, hence the null check below
        // and the ASSERT_NE in the callers.
        EXPECT_EQ(addCDImage(image.cue.string(), &volume), 0);
        ImportItem* cd = addImportSource(volume, true);
        EXPECT_NE(cd, nullptr);
        if (cd) {
            EXPECT_EQ(cd->srcKind, kImportAudioCD);
        }
        return cd;
    }
    // Marks all items first and then runs one pass on the calling thread, so the same pass finds
    // all of them queued.
    void runQueued(const std::vector<ImportItem*>& items, int action)
    {
        for (ImportItem* i : items) {
            i->queuedAction = uint8_t(action);
            setImportItemState(i, kImportQueued, 0);
        }
        importWorkerPass();
    }

    // As a member it is constructed before SetUp, which needs its port, and destroyed only after
    // TearDown.
    CddbTestServer server;
};

}  // namespace

TEST_F(AudioCDImport, aDiscIsNamedAnalysedEncodedAndPutIntoTheLibrary)
{
    CDImage image = writeCDImage(home.path(), "disc", threeTracks());
    uint32_t id = cdImageDiscID(image);
    // The answer has to be registered before the first worker pass, since that pass sends the
    // request.
    server.answer(hexDiscID(id), CddbTestServer::entry(hexDiscID(id), "Image Artist / Image Album", {"Alpha", "Beta", "Gamma"}));
    ImportItem* cd = queueImage(image);
    ASSERT_NE(cd, nullptr);
    std::vector<ImportItem*> tracks = importChildren(cd);
    ASSERT_EQ(tracks.size(), 3u);

    importWorkerPass();  // prepared: the table of contents and the lookup
    // One request serves the whole disc, not one per track.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_NE(server.requests().at(0).find("cmd=cddb+read+misc+" + hexDiscID(id) + "&"), std::string::npos);
    EXPECT_EQ(cd->song.discID, id);
    const char* titles[] = {"Alpha", "Beta", "Gamma"};
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(t + 1);
        ImportItem* i = tracks[size_t(t)];
        EXPECT_EQ(i->song.trackNum, t + 1);
        EXPECT_STREQ(i->song.title, titles[t]);
        EXPECT_STREQ(i->song.artist, "Image Artist");
        EXPECT_STREQ(i->song.album, "Image Album");
        EXPECT_EQ(i->song.discID, id);
        EXPECT_EQ(i->hasTags, 1);
        // A CD second has 75 sectors, so a track of 600 sectors lasts 8 seconds; the division
        // drops a partial second.
        EXPECT_EQ(i->song.durationSecs, int(image.trackSectors[size_t(t)] / 75));
    }

    // Clicks 22050 samples apart at 44100 Hz come every half second, which is the 120 BPM expected
    // below.
    runQueued(tracks, kImportActionAnalyze);
    for (ImportItem* i : tracks) {
        EXPECT_EQ(i->peaksFound, 1);
        EXPECT_EQ(i->rawExtracted, 1) << "the track was read into a temporary WAV file";
        EXPECT_EQ(i->usingTempRaw, 1);
        EXPECT_NEAR(i->song.bpm, 120.0, 0.5);
    }
    runQueued(tracks, kImportActionPutInLibrary);
    std::vector<Song*> songs;
    for (Song* s = songList; s; s = s->next) songs.push_back(s);
    ASSERT_EQ(songs.size(), 3u);
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(t + 1);
        Song* s = songs[size_t(t)];
        EXPECT_STREQ(s->title, titles[t]);
        EXPECT_EQ(s->trackNum, t + 1);
        EXPECT_EQ(s->discID, id);
        EXPECT_EQ(s->format, kFormatMP3) << "a CD track is encoded into the library by default";
        EXPECT_EQ(s->bitrateKbps, 192);
        std::string path;
        ASSERT_EQ(specToPath(*songFileSpec(s), path), 0);
        EXPECT_EQ(fs::path(path), audio / (std::to_string(s->trackID) + ".mp3"));
        EXPECT_TRUE(fs::exists(overviewPath(s)));
    }
    purgeDeletedImportItems();
    // rfind with position 0 can match only at the start of the name, so a result other than 0
    // means the name does not begin with .tempRaw.
    for (auto& e : fs::directory_iterator(audio))
        EXPECT_NE(e.path().filename().string().rfind(".tempRaw", 0), 0u) << "temporary files go with their items";
}

TEST_F(AudioCDImport, removingTheImageAfterOneTrackWasReadLeavesAnAlbumWithThatTrack)
{
    CDImage image = writeCDImage(home.path(), "disc", threeTracks());
    ImportItem* cd = queueImage(image);
    ASSERT_NE(cd, nullptr);
    importWorkerPass();
    std::vector<ImportItem*> tracks = importChildren(cd);
    ASSERT_EQ(tracks.size(), 3u);
    // Only the first track is analysed, so it alone has a temporary WAV file to live on when the
    // disc goes.
    runQueued({tracks[0]}, kImportActionAnalyze);
    ASSERT_EQ(tracks[0]->rawExtracted, 1);

    // A check with the image still in place must change nothing; this shows that the change
    // further down comes from the removal.
    checkCDItemsOnline();
    EXPECT_EQ(cd->srcKind, kImportAudioCD) << "the disc is still there";
    fs::remove(image.bin);
    checkCDItemsOnline();
    EXPECT_EQ(cd->srcKind, kImportFolder);
    EXPECT_EQ(cd->isAlbum, 1);
    ASSERT_NE(cd->displayName, nullptr);
    EXPECT_STREQ(cd->displayName, "Album 1");
    std::vector<ImportItem*> left = importChildren(cd);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], tracks[0]);
    EXPECT_EQ(left[0]->srcSpec, left[0]->tempSpec) << "the track now reads its temporary WAV file";
    EXPECT_TRUE(tracks[1]->deleted);
    EXPECT_TRUE(tracks[2]->deleted);
    // The folder's duration is recomputed from the tracks left, here just the first.
    EXPECT_EQ(cd->song.durationSecs, tracks[0]->song.durationSecs);

    // The image is gone by now, so this encoding can succeed only from the temporary WAV file.
    runQueued(left, kImportActionPutInLibrary);
    ASSERT_NE(songList, nullptr);
    EXPECT_EQ(songList->next, nullptr);
    EXPECT_EQ(songList->trackNum, 1);
}

TEST_F(AudioCDImport, aDiscStartingAtBlock183AndAnswersWithoutArtistOrWithStrayTitles)
{
    CDImageOptions late;
    // The 33 extra sectors come on top of the usual 150 before the first track: 150 + 33 = 183.
    late.leadingSectors = 33;
    CDImage image = writeCDImage(home.path(), "late", threeTracks(), late);
    ASSERT_EQ(image.startBlocks[0], 183);
    uint32_t id = cdImageDiscID(image);
    // TTITLE numbers count from 0. TTITLE1 is left out, so the second track gets no name, while 3
    // and 7 would be tracks 4 and 8 of a disc that has three. A line with a single dot ends the
    // answer.
    std::string answer = "210 misc " + hexDiscID(id) + " entry\r\nDTITLE=Compilation\r\nTTITLE0=One\r\nTTITLE2=Three\r\n"
                         "TTITLE3=Not on this disc\r\nTTITLE7=Nor this\r\n.\r\n";
    server.answer(hexDiscID(id), answer);
    ImportItem* cd = queueImage(image);
    ASSERT_NE(cd, nullptr);
    importWorkerPass();
    EXPECT_NE(server.requests().at(0).find(hexDiscID(id)), std::string::npos) << "the ID from the starts as read";
    std::vector<ImportItem*> tracks = importChildren(cd);
    ASSERT_EQ(tracks.size(), 3u);
    // Without " / " the whole DTITLE is taken as the album and the artist becomes "Various".
    EXPECT_STREQ(tracks[0]->song.artist, "Various");
    EXPECT_STREQ(tracks[0]->song.album, "Compilation");
    EXPECT_STREQ(tracks[0]->song.title, "One");
    EXPECT_EQ(tracks[1]->hasTags, 0) << "a track the answer does not name keeps its file's name";
    EXPECT_STREQ(tracks[2]->song.title, "Three");
    EXPECT_EQ(cdInfo.cdTrackCount, 3);
    // Covers the slots of both stray titles, 3 and 7, along with the rest of the array.
    for (int i = 3; i < kMaxCDTracks; ++i) EXPECT_TRUE(cdInfo.cdTitles[i].empty()) << i;
}

TEST_F(AudioCDImport, withoutTheLookupOrWithAnUnreadableTableTheTracksKeepTheirNames)
{
    autoCDLookup = 0;
    CDImage image = writeCDImage(home.path(), "disc", threeTracks());
    ImportItem* cd = queueImage(image);
    ASSERT_NE(cd, nullptr);
    importWorkerPass();
    // With the lookup off the server is not even contacted, as opposed to being asked and ignored.
    EXPECT_EQ(server.connections(), 0);
    for (ImportItem* i : importChildren(cd)) EXPECT_EQ(i->hasTags, 0);
    EXPECT_NE(cd->song.discID, 0u) << "the table of contents is read all the same";

    // A plain "Audio CD" folder whose table of contents is damaged: not prepared, nothing asked.
    autoCDLookup = 1;
    fs::path plain = home.path() / "Audio CD";
    fs::create_directories(plain);
    // Two bytes that cannot be parsed as a property list; the file exists, so the folder still
    // counts as an audio CD.
    writeFile(plain / ".TOC.plist", {'<', 'x'});
    writeFile(plain / "1 Audio Track", aiffBytes(clickFrames(3.0)));
    ImportItem* item = addImportSource(plain.string(), true);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->srcKind, kImportAudioCD);
    EXPECT_EQ(prepareCDItem(item), -1);
    // The lookup is on again, so the missing connection is due to the unreadable table alone.
    EXPECT_EQ(server.connections(), 0);
    ASSERT_EQ(importChildren(item).size(), 1u);
    EXPECT_EQ(importChildren(item)[0]->song.trackNum, 1);
}

TEST_F(AudioCDImport, savingTheQueueKeepsOnlyTheTracksAlreadyRead)
{
    CDImage image = writeCDImage(home.path(), "disc", threeTracks());
    ImportItem* cd = queueImage(image);
    ASSERT_NE(cd, nullptr);
    // This pass only prepares the disc; no track has been read into a temporary file when the
    // queue is reconciled.
    importWorkerPass();
    reconcileCDItems();
    EXPECT_TRUE(cd->deleted) << "nothing was read from it";
    // Dropped items are only marked as deleted and stay linked in importList, so the list can
    // still be walked here.
    for (ImportItem* i = importList; i; i = i->next) EXPECT_TRUE(i->deleted);
}
