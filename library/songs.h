#pragma once
// The track library: the list of Song records (library/song.h), the library file
// "brevolta.songs", the track-number file "brevolta.trackID", the audio-files folder's files
// and the background file check.
//
// Library file (user files folder), big-endian, unpadded:
//   int32 version (written 5, ignored on reading), int32 record count, then the records:
//   int16 record version (1), int32 trackID, uint8 trackNum, uint8 format, 70-byte fileSpec,
//   int32 audioStart, float bpm, float bpmError, float bpmCoverage, int32 durationSecs,
//   int32 fileSize, int32 totalSamples, int16 bitrateKbps, int32 firstBeatSamp, float ovwBPM,
//   uint8 noBPM, int32 delStartBytes, int32 delEndSamples, uint32 discID (129 bytes so far),
//   then the string records title, artist, album (int32 length + bytes).
// Bytes after the last counted record are ignored.
//
// Everything here runs on the main thread or its cooperative threads; no locks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "library/song.h"
#include "platform/bytes.h"
#include "platform/file_location.h"

constexpr int32_t kLibraryFileVersion = 5;
constexpr int16_t kSongRecordVersion = 1;
constexpr size_t kSongRecordFixedSize = 129;
constexpr int32_t kFirstTrackIDBase = 100000;  // an empty track-number file counts as this

extern const char* const kLibraryFileName;        // "brevolta.songs"
extern const char* const kTrackIDFileName;        // "brevolta.trackID"
extern const char* const kSampleLibraryFileName;  // "brevolta.songs.samp"

// "Missing", "Ready", "Cued", "Playing", "Played"; "?" outside 0...4.
const char* songStateName(int state);
// "wav", "aiff", "mp3", "raw"; "" outside 0...3.
const char* songFormatExtension(int format);

// ---------------------------------------------------------------------------------------------
// Records

// A zero-filled record appended at the end of songList.
Song* newSong();
// Appends records (allocated with myalloc) at the end of songList, in order.
void appendSongs(const std::vector<Song*>& songs);
// Linear search of songList; nullptr when absent.
Song* findSongByID(int32_t trackID);
// Where the track's audio file lies: fileSpec when it names a file, else "<trackID>.<ext>" in
// the audio-files folder. The second kind lives in a static buffer the next call overwrites.
const FileSpec* songFileSpec(const Song* song);
// Releases ovwData, beatSamps and the VBR map (zeroing their counts).
void freeSongBuffers(Song* song);
// Releases ovwData and beatSamps only (the VBR map stays).
void freeOverviewAndBeats(Song* song);
// freeSongBuffers and the three strings.
void freeSongData(Song* song);
// Deletes the track's "%d.ovw" and "%d.vmp", its audio file when it lies in the audio-files
// folder, its data, unlinks it from songList (not in the list: fatal) and frees it. The
// caller removes its Songs row.
void deleteSong(Song* song);
// The same for several records at once, in one walk of the list (each record once).
void deleteSongs(const std::vector<Song*>& songs);
// Frees every record (shutdown and tests).
void clearLibrary();

// ---------------------------------------------------------------------------------------------
// State changes

// No effect when unchanged. Otherwise: leaving Playing redraws the deck's overview; sets
// state and stateTime; notify 1 updates the State cell and the Songs action menu.
void setSongState(Song* song, int state, int notify);
// The deck's current track becomes song, song->deck = deck, the track becomes Cued (unless it
// already is), the deck display is refreshed.
void cueSongOnDeck(Song* song, int deck);
// Clears the deck's track (a deck without one is fatal); the track becomes Missing when its
// file failed to load, else Played when it was played, else Ready.
void ejectTrack(int deck);

// ---------------------------------------------------------------------------------------------
// Links to the parts that show and play tracks. Each is installed by its owner at start-up;
// a hook left null is skipped (that part is not running, e.g. in brevolta-tool and tests).

struct LibraryHooks {
    // Decks (playback engine): the track on a deck, and changing it (nullptr clears).
    Song* (*deckSong)(int deck) = nullptr;
    void (*setDeckSong)(int deck, Song* song) = nullptr;
    // Deck views: redraw a deck's overview; refresh a deck's display in the Channels pane.
    void (*redrawDeckOverview)(int deck) = nullptr;
    void (*refreshDeckDisplay)(int deck) = nullptr;
    // Songs list: add rows (in order), update a row's State cell, refresh the action menu,
    // the tracks of the rows visible now (first row first), and whether the Songs pane is in
    // front.
    int (*addSongRows)(const std::vector<Song*>& songs) = nullptr;  // 0 or a fatal status
    void (*removeSongRow)(Song* song) = nullptr;
    void (*updateSongStateCell)(Song* song) = nullptr;
    void (*refreshSongsActionMenu)() = nullptr;
    std::vector<Song*> (*visibleSongRows)() = nullptr;
    bool (*songsPaneInFront)() = nullptr;
    // Enabling the 'dmso' delete-missing command; null: uiEnableCommand.
    void (*enableCommand)(uint32_t command, bool enabled) = nullptr;
    // Cursor around saving (watch while saving).
    void (*setWatchCursor)(bool on) = nullptr;
    // MP3 source: release a track's VBR map.
    void (*freeVBRMap)(Song* song) = nullptr;
    // Overview files: read "%d.ovw" of the sample folder into the track and write it into the
    // audio-files folder. Returns 0 when both worked.
    int (*copySampleOverview)(Song* song, const std::string& sampleFolderPath) = nullptr;
    // Import list: offer a sample MP3 file for import.
    void (*queueSampleImport)(const std::string& path) = nullptr;
    // Channels pane: bring it to the front.
    void (*showChannelsPane)() = nullptr;
};
extern LibraryHooks libraryHooks;

// ---------------------------------------------------------------------------------------------
// Library file

// sampleMode 0: loads "brevolta.songs" from the user files folder (creating an empty one when
// missing). sampleMode 1: adds the sample library from "../../../Sample Songs" beside the
// resources folder. Returns 0 when records were loaded, -1 when none (or no sample library).
// A file that ends inside a record loads the whole records, is kept beside as
// "brevolta.songs.damaged-<time>" and is reported once; the program goes on.
int loadLibrary(int sampleMode);
// Writes the whole list to "brevolta.songs" by atomic replace and clears libraryChanged.
void saveLibrary();

// One record. writeSong appends it; readSong fills song (allocating the three strings) and
// returns 0, or -1 when the numeric part ran short (strings that run short are kept partial).
void writeSong(ByteWriter& w, const Song* song);
int readSong(ByteReader& r, Song* song);

// The whole file image for a list, and parsing one into new records (not linked into
// songList). parseLibrary returns 0 when whole, -1 when damaged (the whole records are in
// songs), -2 when even the header is short. count gets the stored record count.
std::vector<uint8_t> encodeLibrary(const Song* first);
int parseLibrary(const uint8_t* data, size_t size, std::vector<Song*>& songs, int32_t* count = nullptr);

// ---------------------------------------------------------------------------------------------
// Track numbers and the file check

// Hands out the next track number, skipping numbers whose "%d.ovw" exists in the audio-files
// folder; the number is kept in "brevolta.trackID" (atomic replace).
int32_t newUniqueTrackID();

// The file-check pass (the library's cooperative thread body): settles every Missing track's
// state, yielding at most every 0.1 s, visible Songs rows first.
void libraryThread();
// Starts a new pass on a new cooperative thread; -1 while a pass is still running.
int recheckAllSongFiles();
