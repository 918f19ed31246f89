// The track library: Song records, the library file, track numbers and the file check.

#include "library/songs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/utils.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

Song* songList = nullptr;
int libraryChanged = 0;
int missingSongCount = 0;
int songCheckIdle = 0;
LibraryHooks libraryHooks;

const char* const kLibraryFileName = "brevolta.songs";
const char* const kTrackIDFileName = "brevolta.trackID";
const char* const kSampleLibraryFileName = "brevolta.songs.samp";

static const char* kSource = "songsDB";

const char* songStateName(int state)
{
    static const char* const names[] = {"Missing", "Ready", "Cued", "Playing", "Played"};
    return state >= 0 && state <= 4 ? names[state] : "?";
}

const char* songFormatExtension(int format)
{
    static const char* const ext[] = {"wav", "aiff", "mp3", "raw"};
    return format >= 0 && format <= 3 ? ext[format] : "";
}

// ---------------------------------------------------------------------------------------------
// Records

static Song* allocSong() { return static_cast<Song*>(myalloc(sizeof(Song))); }

// Bumped whenever a record leaves the list, so that the file check knows when the record it
// stands on may be gone.
static uint64_t libraryRemovals = 0;

void appendSongs(const std::vector<Song*>& songs)
{
    // One walk to the end, then the records linked in order (a library file of 100 000
    // tracks must not walk the list once per track).
    Song** link = &songList;
    while (*link) link = &(*link)->next;
    for (Song* s : songs) {
        s->next = nullptr;
        *link = s;
        link = &s->next;
    }
}

static void appendSong(Song* s) { appendSongs({s}); }

Song* newSong()
{
    Song* s = allocSong();
    appendSong(s);
    return s;
}

Song* findSongByID(int32_t trackID)
{
    for (Song* s = songList; s; s = s->next)
        if (s->trackID == trackID) return s;
    return nullptr;
}

static std::string defaultFileName(const Song* song)
{
    return std::to_string(song->trackID) + "." + songFormatExtension(song->format);
}

const FileSpec* songFileSpec(const Song* song)
{
    if (song->fileSpec.hasName()) return &song->fileSpec;
    static FileSpec spec;
    spec = specFolder(audioFilesFolder);
    spec.setNameField(defaultFileName(song));  // digits and a short extension: always fits
    return &spec;
}

void freeOverviewAndBeats(Song* song)
{
    std::free(song->ovwData);
    song->ovwData = nullptr;
    song->ovwLen = 0;
    std::free(song->beatSamps);
    song->beatSamps = nullptr;
    song->beatCount = 0;
}

void freeSongBuffers(Song* song)
{
    freeOverviewAndBeats(song);
    if (song->vbrMap) {
        if (libraryHooks.freeVBRMap)
            libraryHooks.freeVBRMap(song);
        else
            std::free(song->vbrMap);
        song->vbrMap = nullptr;
    }
}

void freeSongData(Song* song)
{
    freeSongBuffers(song);
    std::free(song->title);
    std::free(song->artist);
    std::free(song->album);
    song->title = song->artist = song->album = nullptr;
}

static void unlinkInAudioFolder(const std::string& name)
{
    std::string p = pathInFolder(audioFilesFolder, name);
    if (!p.empty()) unlink(p.c_str());  // failures ignored
}

static void deleteSongFiles(Song* song)
{
    unlinkInAudioFolder(std::to_string(song->trackID) + ".ovw");
    unlinkInAudioFolder(std::to_string(song->trackID) + ".vmp");
    // Files kept elsewhere (MP3s left in place, sample tracks) are not ours to delete.
    FileSpec file = *songFileSpec(song);
    if (sameFolder(file, audioFilesFolder)) {
        std::string p;
        if (specToPath(file, p) == 0) unlink(p.c_str());
    }
}

void deleteSong(Song* song) { deleteSongs({song}); }

void deleteSongs(const std::vector<Song*>& songs)
{
    if (songs.empty()) return;
    // One walk of the list unlinks them all (deleting the missing tracks of a large library
    // must not walk it once per track); a record that is not in the list is a fatal error.
    std::unordered_set<Song*> doomed(songs.begin(), songs.end());
    size_t found = 0;
    for (Song** link = &songList; *link;) {
        if (doomed.count(*link)) {
            *link = (*link)->next;
            ++found;
        } else {
            link = &(*link)->next;
        }
    }
    if (found != doomed.size()) fatalError(-1, "deleteSong", kSource, __LINE__);
    ++libraryRemovals;
    for (Song* song : doomed) {
        deleteSongFiles(song);
        freeSongData(song);
        std::free(song);
    }
}

void clearLibrary()
{
    ++libraryRemovals;
    while (songList) {
        Song* s = songList;
        songList = s->next;
        freeSongData(s);
        std::free(s);
    }
    missingSongCount = 0;
}

// ---------------------------------------------------------------------------------------------
// State changes

static void changeState(Song* song, int state, bool notify)
{
    if (song->state == kSongPlaying && libraryHooks.redrawDeckOverview) libraryHooks.redrawDeckOverview(song->deck);
    song->state = int16_t(state);
    song->stateTime = calendarSeconds();
    if (notify) {
        if (libraryHooks.updateSongStateCell) libraryHooks.updateSongStateCell(song);
        if (libraryHooks.refreshSongsActionMenu) libraryHooks.refreshSongsActionMenu();
    }
}

void setSongState(Song* song, int state, int notify)
{
    if (song->state == state) return;
    changeState(song, state, notify == 1);
}

void cueSongOnDeck(Song* song, int deck)
{
    if (libraryHooks.setDeckSong) libraryHooks.setDeckSong(deck, song);
    song->deck = uint8_t(deck);
    if (song->state != kSongCued) changeState(song, kSongCued, true);
    if (libraryHooks.refreshDeckDisplay) libraryHooks.refreshDeckDisplay(deck);
}

void ejectTrack(int deck)
{
    Song* song = libraryHooks.deckSong ? libraryHooks.deckSong(deck) : nullptr;
    if (!song) fatalError(-1, "ejectTrack", kSource, __LINE__);
    if (libraryHooks.setDeckSong) libraryHooks.setDeckSong(deck, nullptr);
    int state = song->loadFailed ? kSongMissing : song->played ? kSongPlayed : kSongReady;
    if (state != song->state) changeState(song, state, true);
    if (libraryHooks.refreshDeckDisplay) libraryHooks.refreshDeckDisplay(deck);
}

// ---------------------------------------------------------------------------------------------
// Library file

void writeSong(ByteWriter& w, const Song* s)
{
    w.be16(kSongRecordVersion);
    w.be32(s->trackID);
    w.u8(s->trackNum);
    w.u8(s->format);
    w.fileSpec(s->fileSpec);
    w.be32(s->audioStart);
    w.f32(s->bpm);
    w.f32(s->bpmError);
    w.f32(s->bpmCoverage);
    w.be32(s->durationSecs);
    w.be32(s->fileSize);
    w.be32(s->totalSamples);
    w.be16(s->bitrateKbps);
    w.be32(s->firstBeatSamp);
    w.f32(s->ovwBPM);
    w.u8(s->noBPM);
    w.be32(s->delStartBytes);
    w.be32(s->delEndSamples);
    w.u32(s->discID);
    writeString(w, s->title);
    writeString(w, s->artist);
    writeString(w, s->album);
}

int readSong(ByteReader& r, Song* s)
{
    int16_t recordVersion;
    bool ok = r.be16(recordVersion) && r.be32(s->trackID) && r.u8(s->trackNum) && r.u8(s->format) &&
              r.fileSpec(s->fileSpec) && r.be32(s->audioStart) && r.f32(s->bpm) && r.f32(s->bpmError) &&
              r.f32(s->bpmCoverage) && r.be32(s->durationSecs) && r.be32(s->fileSize) && r.be32(s->totalSamples) &&
              r.be16(s->bitrateKbps) && r.be32(s->firstBeatSamp) && r.f32(s->ovwBPM) && r.u8(s->noBPM) &&
              r.be32(s->delStartBytes) && r.be32(s->delEndSamples) && r.u32(s->discID);
    if (!ok) return -1;
    s->title = readString(r);
    s->artist = readString(r);
    s->album = readString(r);
    if (!s->title) s->title = copyString("");
    if (!s->artist) s->artist = copyString("");
    if (!s->album) s->album = copyString("");
    return 0;
}

std::vector<uint8_t> encodeLibrary(const Song* first)
{
    ByteWriter w;
    int32_t count = 0;
    for (const Song* s = first; s; s = s->next) ++count;
    w.be32(kLibraryFileVersion);
    w.be32(count);
    for (const Song* s = first; s; s = s->next) writeSong(w, s);
    return std::move(w.data());
}

int parseLibrary(const uint8_t* data, size_t size, std::vector<Song*>& songs, int32_t* countOut)
{
    ByteReader r(data, size);
    int32_t version, count;
    if (!r.be32(version) || !r.be32(count)) {
        if (countOut) *countOut = 0;
        return -2;
    }
    if (countOut) *countOut = count;
    for (int32_t i = 0; i < count && !r.atEnd(); ++i) {
        Song* s = allocSong();
        if (readSong(r, s) != 0) {
            freeSongData(s);
            std::free(s);
            return -1;
        }
        songs.push_back(s);
        // A record whose texts run short keeps its numbers and the text that is there.
        if (r.failed()) return -1;
    }
    return 0;
}

static std::string libraryPath()
{
    std::string p = pathInFolder(userFilesFolder, kLibraryFileName);
    if (p.empty()) fatalError(-1, "loadLibrary", kSource, __LINE__);
    return p;
}

static int loadSampleLibrary();

// Saves that were killed half-way leave their temporary file (".brevolta.songs.tmp-XXXXXX");
// the library itself is whole. Only this program writes them, so at start-up they can go.
static void removeStaleTemporaries()
{
    std::string folder = folderPath(userFilesFolder);
    DIR* d = folder.empty() ? nullptr : opendir(folder.c_str());
    if (!d) return;
    std::string prefix = std::string(".") + kLibraryFileName + ".tmp-";
    while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlink((folder + "/" + e->d_name).c_str());
    closedir(d);
}

int loadLibrary(int sampleMode)
{
    if (sampleMode) return loadSampleLibrary();

    std::string path = libraryPath();
    removeStaleTemporaries();
    std::vector<uint8_t> data;
    int err = readWholeFile(path, data);
    if (err == ENOENT) {
        saveLibrary();  // an empty library: version 5, count 0
        err = readWholeFile(path, data);
    }
    if (err) fatalError(-err, "loadLibrary", kSource, __LINE__);

    std::vector<Song*> songs;
    int32_t count = 0;
    int result = parseLibrary(data.data(), data.size(), songs, &count);
    appendSongs(songs);

    if (result != 0) {
        // A damaged library must not keep the user from their tracks: keep what was whole,
        // keep the damaged file beside it, and write the whole records back.
        std::string kept = keepDamagedFile(path);
        char detail[1024];
        std::snprintf(detail, sizeof detail,
                      "%zu of %d tracks could be read. %s%s", songs.size(), int(count < 0 ? 0 : count),
                      kept.empty() ? "The damaged file could not be set aside." : "The damaged file was kept as ",
                      kept.empty() ? "" : (kept + ".").c_str());
        doAlert("The library file \"brevolta.songs\" was damaged.", detail);
        saveLibrary();
    }

    if (count <= 0 || songs.empty()) return -1;
    if (libraryHooks.addSongRows) reportFatalError(libraryHooks.addSongRows(songs), "loadLibrary", kSource, __LINE__);
    // The tracks that were read, each Missing until the file check finds its file.
    missingSongCount = int(songs.size());
    return 0;
}

static int loadSampleLibrary()
{
    std::string resources = folderPath(resourcesFolder);
    if (resources.empty()) return -1;
    std::string folder = resources + "/../../../Sample Songs";
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    std::vector<uint8_t> data;
    if (readWholeFile(folder + "/" + kSampleLibraryFileName, data) != 0) return -1;
    FileSpec sampleFolder;
    if (folderSpecFromPath(folder, sampleFolder) != 0) return -1;
    libraryChanged = 1;

    std::vector<Song*> songs;
    int32_t count = 0;
    if (parseLibrary(data.data(), data.size(), songs, &count) != 0)
        std::fprintf(stderr, "Brevolta: the sample library is damaged; %zu tracks read\n", songs.size());
    appendSongs(songs);
    if (count <= 0 || songs.empty()) return -1;
    if (libraryHooks.addSongRows) reportFatalError(libraryHooks.addSongRows(songs), "loadLibrary", kSource, __LINE__);

    int deck = 0;
    for (Song* s : songs) {
        s->fileSpec.vRefNum = sampleFolder.vRefNum;
        s->fileSpec.parID = sampleFolder.parID;
        if (libraryHooks.copySampleOverview) {
            if (libraryHooks.copySampleOverview(s, folder) == 0) {
                freeSongBuffers(s);
                s->state = kSongReady;
                s->stateTime = calendarSeconds();
            } else {
                if (libraryHooks.removeSongRow) libraryHooks.removeSongRow(s);
                deleteSong(s);
                continue;
            }
        }
        // Without its overview file the track stays Missing until a file check settles it.
        if ((s->trackID == 2 || s->trackID == 3) && libraryHooks.setDeckSong) cueSongOnDeck(s, deck++);
    }
    if (deck > 0 && libraryHooks.showChannelsPane) libraryHooks.showChannelsPane();

    // The two sample MP3 files offered for import (queued by the Import list when wired).
    for (int n = 5; n <= 6; ++n)
        if (libraryHooks.queueSampleImport) libraryHooks.queueSampleImport(folder + "/" + std::to_string(n) + ".mp3");
    return 0;
}

void saveLibrary()
{
    if (libraryHooks.setWatchCursor) libraryHooks.setWatchCursor(true);
    std::vector<uint8_t> bytes = encodeLibrary(songList);
    int err = replaceFileAtomically(libraryPath(), bytes, kTypeUnknown, kCreatorBrevolta);
    if (err) fatalError(-err, "saveLibrary", kSource, __LINE__);
    libraryChanged = 0;
    if (libraryHooks.setWatchCursor) libraryHooks.setWatchCursor(false);
}

// ---------------------------------------------------------------------------------------------
// Track numbers

int32_t newUniqueTrackID()
{
    std::string path = pathInFolder(userFilesFolder, kTrackIDFileName);
    if (path.empty()) fatalError(-1, "newUniqueTrackID", kSource, __LINE__);
    std::vector<uint8_t> data;
    int err = readWholeFile(path, data);
    if (err && err != ENOENT) fatalError(-err, "newUniqueTrackID", kSource, __LINE__);
    int64_t last = kFirstTrackIDBase;
    if (data.size() >= 4) last = int32_t(uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]);

    std::string folder = folderPath(audioFilesFolder);
    int64_t n = last;
    bool found = false;
    for (int tries = 0; tries < 5000 && n < INT32_MAX; ++tries) {
        ++n;
        // A number a library track already has is taken too (a damaged or replaced number file
        // must not hand out the name of another track's files).
        struct stat st;
        if (!findSongByID(int32_t(n)) &&
            (folder.empty() || stat((folder + "/" + std::to_string(n) + ".ovw").c_str(), &st) != 0)) {
            found = true;
            break;
        }
    }
    if (!found) fatalError(-1, "newUniqueTrackID", kSource, __LINE__);

    ByteWriter w;
    w.be32(int32_t(n));
    err = replaceFileAtomically(path, w.data(), kTypeUnknown, kCreatorBrevolta);
    if (err) fatalError(-err, "newUniqueTrackID", kSource, __LINE__);
    return int32_t(n);
}

// ---------------------------------------------------------------------------------------------
// The file check

static bool inList(const Song* song)
{
    for (const Song* s = songList; s; s = s->next)
        if (s == song) return true;
    return false;
}

static void checkSong(Song* s)
{
    if (s->checked || s->state != kSongMissing) return;
    std::string path;
    struct stat st;
    bool found = specToPath(*songFileSpec(s), path) == 0 && stat(path.c_str(), &st) == 0;
    if (!found && s->fileSpec.hasName()) {
        // The file is not where the record says; try the default file in the audio-files
        // folder. The explicit location is only given up when the default file is there, so a
        // track on a volume that is not mounted now is found again once it is.
        FileSpec saved = s->fileSpec;
        s->fileSpec = FileSpec{};
        found = specToPath(*songFileSpec(s), path) == 0 && stat(path.c_str(), &st) == 0;
        if (found)
            libraryChanged = 1;
        else
            s->fileSpec = saved;
    }
    if (found) {
        setSongState(s, kSongReady, 1);
        --missingSongCount;
        if (s->fileSize == 0) s->fileSize = int32_t(std::min<off_t>(st.st_size, INT32_MAX));
        if (s->totalSamples == 0) {
            double bytes = double(s->fileSize) - double(s->audioStart);
            if (s->format == kFormatMP3 && s->bitrateKbps > 0)
                s->totalSamples = int32_t(bytes / (double(s->bitrateKbps) * 125.0) * 44100.0);
            else if (s->format == kFormatMP3)
                s->totalSamples = int32_t(int64_t(s->vbrFrameCount) * 1152);
            else
                s->totalSamples = int32_t(bytes / 4.0);
        }
    }
    s->checked = 1;
}

void libraryThread()
{
    uint32_t lastYield = 0;
    Song* lastFirstVisible = nullptr;
    int index = 0;
    uint64_t removals = libraryRemovals;
    for (Song* s = songList; s; s = s->next, ++index) {
        yieldThrottle(&lastYield, 6);
        // Records only go while others run; look for this one only when some went.
        bool mayBeGone = removals != libraryRemovals;
        removals = libraryRemovals;
        if (mayBeGone && !inList(s)) {
            // The record went away while others ran; start over (checked tracks are skipped).
            s = songList;
            index = 0;
            if (!s) break;
        }
        if (index % 50 == 0 && libraryHooks.songsPaneInFront && libraryHooks.visibleSongRows &&
            libraryHooks.songsPaneInFront()) {
            std::vector<Song*> visible = libraryHooks.visibleSongRows();
            if (!visible.empty() && visible.front() != lastFirstVisible) {
                lastFirstVisible = visible.front();
                // Rows are records of the list: a row goes before its record does.
                for (Song* v : visible) checkSong(v);
            }
        }
        checkSong(s);
    }
    songCheckIdle = 1;
    if (libraryHooks.enableCommand)
        libraryHooks.enableCommand(fourCC("dmso"), missingSongCount != 0);
    else
        uiEnableCommand(fourCC("dmso"), missingSongCount != 0);
}

int recheckAllSongFiles()
{
    if (!songCheckIdle) return -1;
    songCheckIdle = 0;
    int n = 0;
    for (Song* s = songList; s; s = s->next, ++n) {
        s->checked = 0;
        s->state = kSongMissing;
    }
    missingSongCount = n;
    if (fiberCreate(libraryThread) == kNoFiber) fatalError(-1, "recheckAllSongFiles", kSource, __LINE__);
    return 0;
}
