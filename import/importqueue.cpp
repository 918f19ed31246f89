// The import queue: items and their list, adding sources, the file facts, the worker and its
// progress, deletion, default names and the Import pane's block of the state file.

#include "import/importqueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/statedefaults.h"
#include "app/utils.h"
#include "engine/deck.h"
#include "engine/source.h"
#include "engine/threads.h"
#include "import/audioformats.h"
#include "import/audiocd.h"
#include "import/bpmanalysis.h"
#include "import/importpane.h"
#include "import/libraryinsert.h"
#include "library/songs.h"
#include "platform/clock.h"
#include "platform/fibers.h"
#include "platform/files.h"
#include "settings/alerts.h"
#include "views/overview.h"

static const char* const kSource = "importPane";

// Order matters in this singly linked list: the worker takes items from front to back, a folder's
// item stands before its children, and the state file stores parents as positions in it.
ImportItem* importList = nullptr;
// Set by processImportItem around the analysis and library calls. purgeDeletedImportItems spares
// this item, so deleting its row during the work doesn't free memory the worker still uses.
ImportItem* currentImportItem = nullptr;
// Raised by stopImportQueue, passed on by reportImportProgress as its result, and lowered by
// importWorkerPass after each item that it doesn't skip as deleted.
int importCancel = 0;
int32_t nextImportID = 0;
int32_t encodeKbps = 192;
int32_t encodeMode = 0;
// One popup value per source class, 0 to 4. These are the values handlingValue returns, not item
// numbers: the defaults 2, 2, 3, 2, 3 select popup items 3, 2, 4, 1, 2.
int32_t importHandling[5] = {2, 2, 3, 2, 3};
int32_t noMissingInfoWarning = 0;
int32_t autoCDLookup = 1;
std::vector<uint32_t> importColumnOrder;
ImportHooks importHooks;

const int32_t kEncodeBitRates[kEncodeBitRateCount] = {128, 160, 192, 224, 256, 320};
// Repeats the initial values of importHandling, because that array changes at run time. Loading a
// damaged block and resetting the pane both copy from here, so the two lists must stay equal.
static const int32_t kDefaultHandling[5] = {2, 2, 3, 2, 3};

// Also the test for a bit rate read from the state file: 192 passes, while a value such as 200 is
// refused and replaced by the default in applyImportPaneBlock.
bool isEncodeBitRate(int32_t kbps)
{
    return std::find(std::begin(kEncodeBitRates), std::end(kEncodeBitRates), kbps) != std::end(kEncodeBitRates);
}

// The names are indexed by the item's state value, so their order must follow the state constants.
// A value outside 0 to 4 gives an empty text instead of reading past the array.
const char* importStateName(int state)
{
    static const char* const names[] = {"Ready", "Queued", "Analyzing", "Copying", "Encoding"};
    return state >= 0 && state <= 4 ? names[state] : "";
}

void initImportQueue()
{
    deckHooks.importItemAudioPath = importItemAudioPath;
    // Passing false means a refused sample leaves no row in the list and its reason is dropped.
    libraryHooks.queueSampleImport = [](const std::string& path) { addImportSource(path, false); };
    // Hands the worker to the cooperative thread table. importWorkerThread doesn't return, so it
    // must keep yielding for other fibers to run.
    coopThreadEntries[0] = importWorkerThread;
    installLibraryInsertHooks();
    installAudioCDHooks();
}

// ---------------------------------------------------------------------------------------------
// Items and the list

ImportItem* newImportItem()
{
    auto* item = static_cast<ImportItem*>(myalloc(sizeof(ImportItem)));
    // IDs run from 1 to 99999 and then start again: after 99999 the remainder is 0, which the next
    // line turns into 1. Zero is thus not given to an item.
    nextImportID = (nextImportID + 1) % 100000;
    if (nextImportID == 0) nextImportID = 1;
    item->itemID = nextImportID;
    // Walks to the last link and appends there. queueImportFile relies on this: a folder's item is
    // created before those of its entries, so it precedes them in the list.
    ImportItem** link = &importList;
    while (*link) link = &(*link)->next;
    *link = item;
    return item;
}

ImportItem* findImportItem(int32_t itemID)
{
    for (ImportItem* i = importList; i; i = i->next)
        if (i->itemID == itemID) return i;
    return nullptr;
}

// What an item owns, released (the item itself stays).
static void releaseItemBuffers(ImportItem* item)
{
    freeSongData(&item->song);
    std::free(item->displayName);
    std::free(item->defAlbum);
    std::free(item->defArtist);
    std::free(item->defTitle);
    std::free(item->peaks);
    std::free(item->refusal);
    item->displayName = item->defAlbum = item->defArtist = item->defTitle = item->refusal = nullptr;
    item->peaks = nullptr;
    item->peakCount = item->peakCapacity = 0;
}

// Frees the item without unlinking it. Callers take it out of importList first, or, like
// discardImportPaneBlock, pass items that were not linked in.
void freeImportItem(ImportItem* item)
{
    if (!item) return;
    releaseItemBuffers(item);
    std::free(item);
}

void clearImportList()
{
    // Rows go while their items still exist; after the loop the item pointers are dead.
    removeAllImportRows();
    while (importList) {
        ImportItem* next = importList->next;
        freeImportItem(importList);
        importList = next;
    }
    currentImportItem = nullptr;
}

// Returns a snapshot of the direct children in list order, so a caller can mark children deleted
// while walking it. Refused children are included, deleted ones are not. The pointers last until
// the items are purged.
std::vector<ImportItem*> importChildren(const ImportItem* item)
{
    std::vector<ImportItem*> out;
    for (ImportItem* i = importList; i; i = i->next)
        if (i->parent == item && !i->deleted) out.push_back(i);
    return out;
}

// The name comes from the resolved path where there is one, and otherwise from the name kept in
// the spec, so an item whose file can't be located still has a name to show.
std::string importSourceName(const ImportItem* item)
{
    std::string path;
    if (specToPath(item->srcSpec, path) == 0 && !path.empty()) return std::filesystem::path(path).filename().string();
    std::string n = specName(item->srcSpec);
    return n;
}

// While usingTempRaw is set, the temporary file stands in for the source. An empty result means
// that the chosen spec has no path.
std::string importItemAudioPath(const ImportItem* item)
{
    std::string path;
    const FileSpec& spec = item->usingTempRaw ? item->tempSpec : item->srcSpec;
    if (specToPath(spec, path) != 0) return {};
    return path;
}

bool isImportableFile(const ImportItem* item)
{
    return item && item->srcKind == kImportFile && !item->refusal && !item->deleted;
}

// ---------------------------------------------------------------------------------------------
// Adding sources

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool endsWithNoCase(const std::string& s, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// The entries of a folder to look at, by name (hidden ones left out).
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The "N Audio Track" names of audio CD volumes: the track number, or 0.
int audioTrackNumber(const std::string& name)
{
    // %n stores how many characters were read, and comparing it with the name's size rejects
    // anything after the pattern. "7 Audio Track" gives 7, "7 Audio Track.aiff" gives 0. The limit
    // of 255 is what fits in the uint8_t trackNum that checkImportSource fills.
    int n = 0, used = 0;
    if (std::sscanf(name.c_str(), "%d Audio Track%n", &n, &used) == 1 && used == int(name.size()) && n > 0 && n < 256) return n;
    return 0;
}

// Why a file that none of the readers accepted cannot be imported, from what its first bytes
// say it tried to be.
std::string refusalForUnreadableAudio(int fd, const std::string& name, const std::string& wav, const std::string& aiff,
                                      const std::string& mp3)
{
    uint8_t head[12] = {};
    // The count of bytes read guards the comparisons below, so a file shorter than a signature
    // isn't matched against bytes it doesn't have.
    ssize_t n = readFullyAt(fd, head, sizeof head, 0);
    // The signatures RIFF and FORM are tested before any name, so contents win over the extension:
    // a file called song.mp3 that starts with RIFF is reported as a bad WAV file.
    if (n >= 4 && !std::memcmp(head, "RIFF", 4)) return "That was a bad WAV file! (" + wav + ")";
    if (n >= 4 && !std::memcmp(head, "FORM", 4)) return "That was a bad AIFF file! (" + aiff + ")";
    // Without a matching name or an ID3 tag, eleven set bits at the start count as an MP3 frame
    // header. For the bytes FF FB, FB & E0 is E0, so the file is reported as a bad MP3 file.
    if (endsWithNoCase(name, ".mp3") || (n >= 3 && !std::memcmp(head, "ID3", 3)) || (n >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0))
        return "That was a bad MP3 file! (" + mp3 + ")";
    if (endsWithNoCase(name, ".wav")) return "That was a bad WAV file! (" + wav + ")";
    if (endsWithNoCase(name, ".aif") || endsWithNoCase(name, ".aiff") || endsWithNoCase(name, ".aifc"))
        return "That was a bad AIFF file! (" + aiff + ")";
    return "Not a WAV, AIFF or MP3 file.";
}

// The kind of a file (song.format), or -1 with the reason in why.
int identifyAudioFile(const std::string& path, Song* song, std::string* why)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = std::string("Couldn't read the file: ") + std::strerror(errno) + ".";
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        ::close(fd);
        if (why) *why = "The file is empty.";
        return -1;
    }
    int kind = -1;
    std::string wav, aiff, mp3;
    Song facts{};
    if (readWavHeader(fd) == 0) {
        kind = kFormatWAVE;
    } else {
        wav = rejectionReason();
        if (readAiffHeader(&facts, fd) == 0) {
            // The AIFF reader accepts more than one format, so the kind is taken from what it
            // stored in facts. Using a local Song leaves the caller's track untouched if the file
            // is refused.
            kind = facts.format;
        } else {
            aiff = rejectionReason();
            if (readMp3Header(nullptr, fd, false) == 0) kind = kFormatMP3;
            else mp3 = rejectionReason();
        }
    }
    if (kind < 0 && why) *why = refusalForUnreadableAudio(fd, std::filesystem::path(path).filename().string(), wav, aiff, mp3);
    ::close(fd);
    if (kind >= 0) song->format = uint8_t(kind);
    return kind;
}

// A row for a file or folder that cannot be imported, under parent (null: top level).
ImportItem* addRefusedItem(const FileSpec& spec, uint32_t nodeID, uint8_t kind, const std::string& why, ImportItem* parent)
{
    ImportItem* r = newImportItem();
    r->srcSpec = spec;
    r->srcNodeID = nodeID;
    r->srcKind = kind;
    r->parent = parent;
    r->prepared = 1;
    r->refusal = copyString(why.c_str());
    return r;
}

// Counts the folders being queued at this moment by the recursion in queueImportFile. Top level is
// depth 0, so folders at depths 0 to 15 are read and one at depth 16 is turned away.
int queueDepth = 0;  // folders inside folders being queued (a loop of links ends here)
constexpr int kMaxFolderDepth = 16;

}  // namespace

// Settles kind and format without reading the file's facts. readImportFileInfoAt chooses its
// header reader by that format, so this has to come first.
int identifyImportFile(ImportItem* item, const std::string& path, std::string* why)
{
    item->srcKind = kImportFile;
    return identifyAudioFile(path, &item->song, why) < 0 ? -1 : 0;
}

// Returns 1 if the source can be queued, having filled in its kind, inode and format. A 0 with an
// empty reason means there is nothing to report, as for a source already queued; callers tell a
// silent skip from a refusal by this, so why is cleared first.
int checkImportSource(ImportItem* item, int checkFolderContents, std::string* why)
{
    if (why) why->clear();
    std::string path;
    if (specToPath(item->srcSpec, path) != 0) {
        if (why) *why = "Its location could not be found.";
        return 0;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (why) *why = std::string("Couldn't read it: ") + std::strerror(errno) + ".";
        return 0;
    }
    item->srcNodeID = uint32_t(st.st_ino);
    // A source counts as queued when both inode and spec match a live item. Deleted items are
    // passed over, so a source can be added again before the worker has purged its old item.
    for (ImportItem* i = importList; i; i = i->next)
        if (!i->deleted && i->srcNodeID == item->srcNodeID && i->srcSpec == item->srcSpec) return 0;  // already queued

    if (S_ISDIR(st.st_mode)) {
        item->srcKind = kImportFolder;
        if (importHooks.isAudioCDVolume && importHooks.isAudioCDVolume(path)) {
            item->isAlbum = 1;
            item->srcKind = kImportAudioCD;
            return 1;
        }
        // With checkFolderContents 0 a folder is accepted unread. The loop below passes 0 for the
        // entries, so the check looks one level down at most, and a folder that holds just another
        // folder passes here; queueImportFile finds out later whether anything is inside.
        if (!checkFolderContents) return 1;
        for (const std::string& name : folderEntries(path)) {
            ImportItem entry{};
            if (specFromPath(path + "/" + name, entry.srcSpec) != 0) continue;
            if (checkImportSource(&entry, 0)) return 1;
        }
        if (why) *why = "Nothing in this folder can be imported.";
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        if (why) *why = "Not a file or a folder.";
        return 0;
    }
    if (identifyImportFile(item, path, why) != 0) return 0;
    // A file of an audio CD volume must be one of its "N Audio Track" files.
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (importHooks.isAudioCDVolume && importHooks.isAudioCDVolume(folder)) {
        int n = audioTrackNumber(std::filesystem::path(path).filename().string());
        // No reason is set, so other files on the disc are skipped without a refused row.
        if (n == 0) return 0;
        item->song.trackNum = uint8_t(n);
    }
    return 1;
}

// Takes the path separately from the item, so the facts can come from a file other than the one
// srcSpec names. Folders and CDs return 0 untouched. On failure the message pairs the format's
// general text with the reader's own reason, when it gave one.
int readImportFileInfoAt(ImportItem* item, const std::string& path, std::string* messageOut)
{
    if (item->srcKind != kImportFile) return 0;
    auto fail = [&](const std::string& m) {
        if (messageOut) *messageOut = m;
        return -1;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("Couldn't read the file: ") + std::strerror(errno) + ".");
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return fail(std::string("Couldn't read the file: ") + std::strerror(errno) + ".");
    }
    Song& s = item->song;
    // The field is 32 bits wide, so a file of 2 GiB or more is recorded as INT32_MAX bytes instead
    // of wrapping to a negative size.
    s.fileSize = int32_t(std::min<off_t>(st.st_size, INT32_MAX));
    int ok = -1;
    std::string message;
    switch (s.format) {
    case kFormatWAVE:
        ok = readWavHeader(fd);
        message = "That was a bad WAV file!";
        break;
    case kFormatAIFF:
    case kFormatRaw:
        ok = readAiffHeader(&s, fd);
        message = "That was a bad AIFF file!";
        break;
    case kFormatMP3:
        ok = readMp3Header(&s, fd, true);
        message = "That was a bad MP3 file!";
        break;
    }
    if (ok != 0) {
        const char* why = rejectionReason();
        ::close(fd);
        return fail(*why ? message + " (" + why + ")" : message);
    }
    // Relies on the header reader having left the file position at the first byte of audio; a
    // reader that seeks elsewhere before returning would shift the start of the track.
    s.audioStart = int32_t(lseek(fd, 0, SEEK_CUR));
    ::close(fd);
    if (s.format == kFormatMP3) {
        // One kbps is 125 bytes a second. A file of 4,800,000 bytes at 192 kbps lasts 4,800,000 /
        // 24,000 = 200 seconds, or 8,820,000 samples. Without a fixed bit rate the length is the
        // frame count times 1152 samples. Both results are capped at INT32_MAX.
        if (s.bitrateKbps > 0)
            s.totalSamples = int32_t(std::min<double>(double(s.fileSize) / (double(s.bitrateKbps) * 125) * 44100, INT32_MAX));
        else
            s.totalSamples = int32_t(std::min<int64_t>(int64_t(s.vbrFrameCount) * 1152, INT32_MAX));
    }
    // Fallback for a length still unknown, counting 4 bytes per sample frame, which is 16-bit
    // stereo. With 1,764,044 bytes and audio from byte 44 this gives 441,000 frames, and the next
    // line makes that 10 seconds.
    if (s.totalSamples == 0) s.totalSamples = (s.fileSize - s.audioStart) / 4;
    s.durationSecs = s.totalSamples / 44100;
    return 0;
}

int readImportFileInfo(ImportItem* item, std::string* messageOut)
{
    if (item->srcKind != kImportFile) return 0;
    std::string path;
    if (specToPath(item->srcSpec, path) != 0) {
        if (messageOut) *messageOut = "Its location could not be found.";
        return -1;
    }
    return readImportFileInfoAt(item, path, messageOut);
}

// Turns a checked source into list items; checkImportSource must have set its kind and format.
// Ownership moves: on success the new item holds the buffers of the one passed in, and a file that
// can't be read has them released here. Either way the caller must not free them again.
int queueImportFile(ImportItem* item, ImportItem* parentItem, ImportItem** queued, std::string* why)
{
    if (queued) *queued = nullptr;
    if (item->srcKind == kImportFile) {
        std::string message;
        if (readImportFileInfo(item, &message) != 0) {
            releaseItemBuffers(item);
            if (why) *why = message;
            return -1;
        }
        ImportItem* added = newImportItem();
        // The structure copy below overwrites the new item's ID and link, so the ID is saved and
        // put back, and next is cleared because the item is the last in the list.
        int32_t id = added->itemID;
        *added = *item;  // the buffers read into the item go with it
        added->itemID = id;
        added->next = nullptr;
        // A placeholder tempo; noBPM beside it marks that no tempo has been found yet.
        added->song.bpm = 130.0f;
        added->song.noBPM = 1;
        added->parent = parentItem;
        added->icon = importIconFor(added);
        if (queued) *queued = added;
        return 0;
    }

    // A folder or CD: its item comes first, so that its children follow it in the list.
    std::string path;
    if (specToPath(item->srcSpec, path) != 0 || queueDepth >= kMaxFolderDepth) return -1;
    ImportItem* folder = newImportItem();
    int32_t id = folder->itemID;
    *folder = *item;
    folder->itemID = id;
    folder->next = nullptr;
    folder->parent = parentItem;
    // Raised around the loop that calls this method again for subfolders. Nothing returns between
    // here and the matching decrement, so the depth comes back to its old value however the
    // entries fare.
    ++queueDepth;
    int added = 0;
    for (const std::string& name : folderEntries(path)) {
        ImportItem entry{};
        if (specFromPath(path + "/" + name, entry.srcSpec) != 0) continue;
        std::string reason;
        if (checkImportSource(&entry, 0, &reason)) {
            if (queueImportFile(&entry, folder, nullptr, &reason) == 0) {
                ++added;
                continue;
            }
        }
        // An entry that fails without a reason, such as one already queued, leaves no row. One
        // with a reason is listed under the folder, so the user sees why it is absent from the
        // import.
        if (!reason.empty()) {
            ImportItem* refused = addRefusedItem(entry.srcSpec, entry.srcNodeID, entry.srcKind, reason, folder);
            refused->icon = importIconFor(refused);
        }
    }
    --queueDepth;
    // Refused entries don't count as added. Subfolders that failed have already removed themselves
    // in their own call, so the folder and its direct children are all that is left to unlink. No
    // rows were made yet, so none need removing.
    if (added == 0) {
        // Nothing to import: the folder goes again, with the refusals under it.
        for (ImportItem** link = &importList; *link;) {
            ImportItem* i = *link;
            if (i == folder || i->parent == folder) {
                *link = i->next;
                freeImportItem(i);
            } else {
                link = &i->next;
            }
        }
        if (why) *why = "Nothing in this folder can be imported.";
        return -1;
    }
    folder->icon = importIconFor(folder);
    if (queued) *queued = folder;
    return 0;
}

// Adds one top-level source and its row, and returns the item shown. That may be a refused item
// when showRefusal is set, so a non-null result doesn't mean the file can be imported.
ImportItem* addImportSource(const std::string& path, bool showRefusal)
{
    ImportItem item{};
    std::string why;
    if (specFromPath(path, item.srcSpec) != 0) return nullptr;
    ImportItem* added = nullptr;
    // The check and the queueing share one reason text. A folder can pass the check and still fail
    // in the second step, when its subfolders turn out to hold nothing.
    if (checkImportSource(&item, 1, &why) && queueImportFile(&item, nullptr, &added, &why) == 0) {
        addImportRow(added);
        return added;
    }
    if (why.empty() || !showRefusal) return nullptr;  // already queued, or nobody asked for it
    // A folder the check refused is still a folder to the eye.
    struct stat st;
    uint8_t kind = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kImportFolder : kImportFile;
    ImportItem* refused = addRefusedItem(item.srcSpec, item.srcNodeID, kind, why, nullptr);
    refused->icon = importIconFor(refused);
    addImportRow(refused);
    return refused;
}

// Queues a finished recording. The item owns the copied name from here on: it passes to the queued
// item, or is released when the source is refused.
int queueRecordingImport(const FileSpec& wav, bool tempRaw, const char* name)
{
    ImportItem item{};
    item.srcSpec = wav;
    if (name && *name) item.displayName = copyString(name);
    if (tempRaw) {
        // Its source and its temporary file are the same file.
        item.tempSpec = wav;
        item.usingTempRaw = 1;
        setupImpStructForTempRaw(&item);
    } else {
        // A live item with the same spec would make checkImportSource answer "already queued", so
        // it is marked deleted first and the new recording takes its place.
        for (ImportItem* i = importList; i; i = i->next)
            if (!i->deleted && i->srcSpec == wav) markImportItemDeleted(i);
        if (!checkImportSource(&item, 1)) {
            releaseItemBuffers(&item);
            return -1;
        }
    }
    ImportItem* queued = nullptr;
    if (queueImportFile(&item, nullptr, &queued) != 0) return -1;
    addImportRow(queued);
    return 0;
}

// Switches the item's track facts to those of its temporary file; without usingTempRaw it does
// nothing. A name already set is kept, so a recording's given name wins over the one built from
// track number and source name.
void setupImpStructForTempRaw(ImportItem* item)
{
    if (!item->usingTempRaw) return;
    if (setupSongForTempRaw(&item->song, item->tempSpec) != 0) reportFatalError(-1, "setupImpStructForTempRaw", kSource, __LINE__);
    if (!item->displayName) {
        bool fromCD = item->parent && item->parent->srcKind == kImportAudioCD;
        item->displayName = copyString(tempRawDisplayName(fromCD, item->song.trackNum, importSourceName(item)).c_str());
    }
    // An item without an icon isn't in the list yet; queueImportFile gives it one later.
    if (item->icon) item->icon = importIconFor(item);
}

// ---------------------------------------------------------------------------------------------
// Deleting

static void markTreeDeleted(ImportItem* item)
{
    item->deleted = 1;
    for (ImportItem* c : importChildren(item)) markTreeDeleted(c);
}

static bool hasImportableChild(const ImportItem* folder)
{
    for (ImportItem* c : importChildren(folder))
        if (!c->refusal) return true;
    return false;
}

// Deletes in two stages: the row goes now, the item at a later purge, since the worker or a deck
// may still use it. Parents left without an importable child go too: in a folder holding one good
// and one refused file, deleting the good one deletes the folder and the refused row with it.
void markImportItemDeleted(ImportItem* item)
{
    if (!item || item->deleted) return;
    // The row is removed before the tree is marked, while importChildren still finds the item's
    // children; after marking it would leave them out.
    removeImportRow(item);
    markTreeDeleted(item);
    ImportItem* parent = item->parent;
    if (parent && !parent->deleted && !hasImportableChild(parent)) markImportItemDeleted(parent);
}

// The final step: unlinks and frees the item and removes its temporary file from disk. Call it
// when neither the worker nor a deck holds the item, which purgeDeletedImportItems checks. An item
// that isn't in the list is reported as fatal.
void deleteImportItem(ImportItem* item)
{
    ImportItem** link = &importList;
    while (*link && *link != item) link = &(*link)->next;
    if (!*link) reportFatalError(-1, "deleteImportItem", kSource, __LINE__);
    if (item->usingTempRaw) {
        std::string path;
        if (specToPath(item->tempSpec, path) == 0) ::unlink(path.c_str());
        item->usingTempRaw = 0;
    }
    *link = item->next;
    // Children that outlive the item become top-level items, so no parent pointer leads to freed
    // memory.
    for (ImportItem* i = importList; i; i = i->next)
        if (i->parent == item) i->parent = nullptr;
    freeImportItem(item);
}

// A deck plays the item's track (a preview): the item stays until the deck lets it go.
static bool importItemOnDeck(const ImportItem* item)
{
    for (const Deck& d : deckRecords)
        if (d.importItem == item) return true;
    return false;
}

void purgeDeletedImportItems()
{
    for (ImportItem* i = importList; i;) {
        // Read before the item may be freed. deleteImportItem frees just the one item passed to
        // it, so the saved neighbour stays valid.
        ImportItem* next = i->next;
        if (i->deleted && i != currentImportItem && !importItemOnDeck(i)) deleteImportItem(i);
        i = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Default names

namespace {

bool empty(const char* s) { return !s || !*s; }

// Frees the old text before copying the new one, so text must not point into the field it
// replaces.
void setText(char*& field, const char* text)
{
    std::free(field);
    field = copyString(text);
}

// Looks at the default names of queued items as well as the library's albums, so two untitled
// folders waiting in the queue don't end up as one album.
bool albumNameTaken(const std::string& name)
{
    for (ImportItem* i = importList; i; i = i->next)
        if (i->defAlbum && name == i->defAlbum) return true;
    for (Song* s = songList; s; s = s->next)
        if (s->album && name == s->album) return true;
    return false;
}

// Gives a folder and its children one shared album and artist. The first child with both tags is
// preferred, then the first with an album, then the first with an artist, so that both names come
// from the same file where possible. A folder named before keeps its name, which keeps later calls
// consistent.
int nameAlbumFolder(ImportItem* folder)
{
    if (folder->defAlbum) return 0;
    std::vector<ImportItem*> kids = importChildren(folder);
    const ImportItem* pick = nullptr;
    for (ImportItem* c : kids)
        if (!pick && !empty(c->song.artist) && !empty(c->song.album)) pick = c;
    for (ImportItem* c : kids)
        if (!pick && !empty(c->song.album)) pick = c;
    for (ImportItem* c : kids)
        if (!pick && !empty(c->song.artist)) pick = c;
    std::string album;
    if (pick && !empty(pick->song.album)) {
        album = pick->song.album;
    } else {
        char date[16];
        time_t now = time(nullptr);
        struct tm tmv;
        localtime_r(&now, &tmv);
        std::strftime(date, sizeof date, "%g%m%d", &tmv);
        std::string base = std::string("[Untitled Album ") + date;
        album = base + "]";
        // Tries the plain name, then the endings "-1]", "-2]" and so on up to "-999]". If that
        // last one is taken too, the method gives up before changing any item.
        for (int n = 1; albumNameTaken(album); ++n) {
            if (n > 999) return -1;
            album = base + "-" + std::to_string(n) + "]";
        }
    }
    std::string artist = pick && !empty(pick->song.artist) ? pick->song.artist : "[None]";
    setText(folder->defAlbum, album.c_str());
    setText(folder->defArtist, artist.c_str());
    for (ImportItem* c : kids) {
        setText(c->defAlbum, album.c_str());
        setText(c->defArtist, artist.c_str());
    }
    return 0;
}

}  // namespace

// Fills the def fields, leaving the tags as read. Missing tag texts become empty strings first, so
// later code can use them without a null test. Repeated calls are harmless: names already set
// stay, and a file with full tags or a default title returns early.
int assignDefaultNames(ImportItem* item)
{
    Song& s = item->song;
    if (!s.title) s.title = copyString("");
    if (!s.artist) s.artist = copyString("");
    if (!s.album) s.album = copyString("");
    if (item->hasTags) return 0;
    if (item->srcKind == kImportFile) {
        if (item->defTitle) return 0;
        // The folder is named first, which sets defAlbum and defArtist on its files. The two lines
        // after it then leave those values alone and supply placeholders just for files outside an
        // album.
        if (item->parent && item->parent->isAlbum && nameAlbumFolder(item->parent) != 0) return -1;
        if (empty(s.album) && !item->defAlbum) item->defAlbum = copyString("[Untitled]");
        if (empty(s.artist) && !item->defArtist) item->defArtist = copyString("[None]");
        if (empty(s.title)) {
            std::string name = importSourceName(item);
            // A temporary file's name would mean nothing as a title, so names that begin with
            // ".tempRaw" give "[Untitled]" instead.
            item->defTitle = copyString(startsWith(name, ".tempRaw") ? "[Untitled]" : name.c_str());
        }
        return 0;
    }
    if (item->isAlbum) return nameAlbumFolder(item);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The worker

namespace {

// The item (or, for a folder, one of its files) still needs the action.
bool needsAction(const ImportItem* item, int action)
{
    if (item->deleted || item->refusal) return false;
    if (item->srcKind == kImportFile) return action == kImportActionAnalyze ? !item->peaksFound : item->peaksFound != 0;
    for (ImportItem* c : importChildren(item))
        if (needsAction(c, action)) return true;
    return false;
}

}  // namespace

// Runs an action on an item, or with countOnly just measures it in samples. A folder sums its
// children first, so progress is weighted by length: with files of 441,000 and 882,000 samples,
// finishing the first puts the folder at 33 percent. A real run returns 0, also when it was
// cancelled.
int32_t processImportItem(ImportItem* item, int action, int countOnly)
{
    if (importCancel || item->deleted || item->refusal) return 0;
    if (action == kImportActionPutInLibrary) assignDefaultNames(item);
    if (item->srcKind != kImportFile) {
        // A folder inside another was already counted by the outer one's call and keeps that
        // total. The sum is made in 64 bits and capped, because several long tracks can exceed an
        // int32.
        if (countOnly || item->workTotal == 0) {
            int64_t sum = 0;
            for (ImportItem* c : importChildren(item))
                if (needsAction(c, action)) sum += processImportItem(c, action, 1);
            item->workTotal = int32_t(std::min<int64_t>(sum, INT32_MAX));
            item->workDone = 0;
            if (countOnly) return item->workTotal;
        }
        // After a cancel each remaining child returns at once from the test at the top. Items
        // deleted on the way stay allocated until the pass ends, so the snapshot's pointers hold.
        for (ImportItem* c : importChildren(item)) processImportItem(c, action, 0);
    } else {
        // A file queued on its own for another action is left for its own turn, and counts as 0
        // samples in the folder's total.
        if (item->impState == kImportQueued && item->queuedAction != action) return 0;
        if (countOnly) {
            item->workDone = 0;
            return std::max<int32_t>(playableSamples(&item->song), 0);
        }
        // Set before the long calls, which may yield to other fibers, and cleared after them. In
        // between, a purge passes over this item.
        currentImportItem = item;
        if (action == kImportActionAnalyze && !item->peaksFound) analyzeBPM(item);
        if (action == kImportActionPutInLibrary && item->peaksFound && importHooks.putInLibrary) importHooks.putInLibrary(item);
        currentImportItem = nullptr;
    }
    if (item->deleted) return 0;  // it went into the library
    setImportItemState(item, kImportReady, 0);
    item->workTotal = 0;
    item->progress = 0;
    updateImportCell(item, 0);
    return 0;
}

// Called repeatedly during long work with the position reached in samples. It gives other fibers
// time, updates the item and the folders above it, and returns 1 when the caller should stop.
// Callers have to heed that result, as nothing else here interrupts them.
int reportImportProgress(uint32_t yieldTicks, ImportItem* item, int32_t position)
{
    static uint32_t lastYield = 0, lastUpdate = 0;
    uint32_t now = tickCount();
    // Zero in lastYield means no yield yet, so a tick count of 0 is stored as 1. The unsigned
    // subtraction stays right when the counter wraps.
    if (lastYield == 0 || now - lastYield >= yieldTicks) {
        fiberYield();
        lastYield = tickCount();
        if (lastYield == 0) lastYield = 1;
    }
    now = tickCount();
    // Redraws are limited to one in more than 60 ticks, while the work counters below are updated
    // on every change of position. Skipped redraws therefore lose no progress.
    bool update = lastUpdate == 0 || now - lastUpdate > 60;
    if (update) lastUpdate = now ? now : 1;
    if (position != item->workDone) {
        int32_t delta = position - item->workDone;
        item->workDone = position;
        if (update) {
            int32_t length = playableSamples(&item->song);
            // Multiplied in 64 bits: position 30,000,000 times 100 is 3,000,000,000, more than an
            // int32 holds.
            setImportProgress(item, length > 0 ? int(int64_t(position) * 100 / length) : 0);
        }
        // Folders get the change, not the position, because their workDone sums over many files. A
        // parent with workTotal 0 isn't being processed itself and is skipped, which also avoids a
        // division by zero.
        for (ImportItem* a = item->parent; a; a = a->parent) {
            if (a->workTotal == 0) continue;
            a->workDone += delta;
            if (update) setImportProgress(a, int(int64_t(a->workDone) * 100 / a->workTotal));
        }
    }
    return importCancel ? 1 : 0;
}

// One sweep over the list: each item is prepared once, then processed if it is queued. Items that
// get deleted during the sweep stay linked, so item->next remains usable; they are freed by the
// purge after the loop.
void importWorkerPass()
{
    for (ImportItem* item = importList; item; item = item->next) {
        if (item->deleted) continue;
        if (!item->prepared) {
            if (item->srcKind == kImportAudioCD) {
                // The CD's contents and lookup.
                if (importHooks.readCDContents) importHooks.readCDContents(item);
            } else if (item->srcKind == kImportFile && item->song.format == kFormatMP3) {
                Song& s = item->song;
                // A file counts as tagged with title, artist and album all present. With one
                // missing, hasTags stays 0 and assignDefaultNames can supply the gaps.
                if (getID3TagFromFSS(item->srcSpec, &s) == 0 && !empty(s.title) && !empty(s.artist) && !empty(s.album)) {
                    item->hasTags = 1;
                    updateImportCell(item, 0);
                }
            }
            item->prepared = 1;
        }
        if (item->impState == kImportQueued) processImportItem(item, item->queuedAction, 0);
        // The stop request is used up by the item that was running. Left set, it would make
        // processImportItem turn away everything queued afterwards.
        importCancel = 0;
    }
    purgeDeletedImportItems();
}

void importWorkerThread()
{
    for (;;) {
        // Without this yield an empty queue would keep the loop spinning and no other fiber would
        // get a turn.
        fiberYield();
        importWorkerPass();
    }
}

void stopImportQueue()
{
    // Waiting items go back to Ready here; the flag below then ends the one in progress, whose
    // state processImportItem resets itself.
    for (ImportItem* i = importList; i; i = i->next)
        if (i->impState == kImportQueued) setImportItemState(i, kImportReady, 1);
    importCancel = 1;
}

// Turns a folder or CD into an album or back. All children are checked before anything is changed,
// so a folder refused for its sub-folders stays as it was. The album's duration is the sum of its
// files' seconds and returns to 0 when the album is undone.
int toggleImportAlbum(ImportItem* folder)
{
    if (!folder || folder->srcKind == kImportFile || folder->refusal) return -1;
    if (folder->isAlbum) {
        folder->isAlbum = 0;
        folder->song.durationSecs = 0;
        folder->icon = importIconFor(folder);
    } else {
        int32_t total = 0;
        for (ImportItem* c : importChildren(folder)) {
            if (c->srcKind != kImportFile) {
                doAlert("Illegal folder", "An album folder may not contain sub-folders.");
                return -1;
            }
            total += c->song.durationSecs;
        }
        folder->isAlbum = 1;
        folder->song.durationSecs = total;
        folder->icon = importAlbumIcon();
    }
    updateImportCell(folder, 0);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// State file

namespace {

// count big-endian int32 values into a new buffer (none for a count of 0 or less); false when
// the count is more than the bytes left or a value is cut short.
bool readInt32List(ByteReader& r, int32_t count, int32_t** out)
{
    if (count <= 0) return true;
    // Checked before allocating, so a damaged count can't ask for a huge buffer. Dividing the
    // remaining bytes avoids the overflow that count * 4 could cause. If a value is still cut
    // short, the buffer stays in *out for readImp to release.
    if (size_t(count) > r.remaining() / 4) return false;
    *out = static_cast<int32_t*>(myalloc(long(count) * 4));
    for (int32_t i = 0; i < count; ++i)
        if (!r.be32((*out)[i])) return false;
    return true;
}

// The handling popup's value for item n of a class, and whether a value has an item there.
int handlingValue(int sourceClass, int n)
{
    switch (sourceClass) {
    case 0:
    case 2: return n >= 1 && n <= 4 ? n - 1 : -1;
    case 1: return n == 1 ? 0 : n == 2 ? 2 : n == 3 ? 3 : -1;
    default: return n == 1 ? 2 : n == 2 ? 3 : -1;
    }
}

}  // namespace

int importHandlingForItem(int sourceClass, int n) { return handlingValue(sourceClass, n); }

// The reverse lookup, tried item by item. Class 1 with value 3 gives item 3, class 3 with value 3
// gives item 2, and class 1 with value 1 gives 0, which applyImportPaneBlock takes as an invalid
// setting.
int importHandlingItem(int sourceClass, int value)
{
    for (int n = 1; n <= 4; ++n)
        if (handlingValue(sourceClass, n) == value) return n;
    return 0;
}

// Fields must be written in exactly the order readImp reads them, and a change of layout needs a
// new record version. The ID, state, icon and default names aren't stored; loading assigns new IDs
// and icons and sets the state to Ready.
void writeImp(ByteWriter& w, const ImportItem* item, int32_t parentPos)
{
    w.be16(kImportRecordVersion);
    w.be32(parentPos);
    w.fileSpec(item->srcSpec);
    w.u32(item->srcNodeID);
    w.fileSpec(item->tempSpec);
    w.be32(item->displayName ? 1 : 0);
    w.u8(item->srcKind);
    w.u8(item->isAlbum);
    w.u8(item->usingTempRaw);
    w.u8(item->peaksFound);
    w.u8(item->rawExtracted);
    w.u8(item->prepared);
    w.u8(item->hasTags);
    w.be16(item->accuracy);
    if (item->displayName) w.stringRecord(item->displayName);
    writeSong(w, &item->song);
    // The count is written as 0 when there is no beat list, so it matches the number of values
    // that follow. The same holds for the peaks below.
    int16_t beats = item->song.beatSamps ? item->song.beatCount : 0;
    if (beats < 0) beats = 0;
    w.be16(beats);
    for (int i = 0; i < beats; ++i) w.be32(item->song.beatSamps[i]);
    int32_t peaks = item->peaks ? item->peakCount : 0;
    w.be32(peaks);
    for (int i = 0; i < peaks; ++i) w.be32(item->peaks[i]);
    writeOverview(w, &item->song);
    writeVBRMap(w, &item->song);
}

// Reads one record into an item whose pointers must start out null. The reads are chained with ok,
// so after the first failure nothing more is read. On failure the buffers gathered so far are
// released, and the caller has just the bare item left to free.
bool readImp(ByteReader& r, ImportItem* item, int32_t* parentPos)
{
    int16_t version;
    int32_t hasName;
    *parentPos = 0;
    bool ok = r.be16(version) && r.be32(*parentPos) && r.fileSpec(item->srcSpec) && r.u32(item->srcNodeID) &&
              r.fileSpec(item->tempSpec) && r.be32(hasName) && r.u8(item->srcKind) && r.u8(item->isAlbum) &&
              r.u8(item->usingTempRaw) && r.u8(item->peaksFound) && r.u8(item->rawExtracted) && r.u8(item->prepared) &&
              r.u8(item->hasTags) && r.be16(item->accuracy);
    if (ok && hasName) {
        std::string name;
        ok = r.stringRecord(name);
        if (ok) item->displayName = copyString(name.c_str());
    }
    if (ok) ok = readSong(r, &item->song) == 0;
    // The track record's own buffers are not part of it: the lists follow.
    int16_t beats = 0;
    if (ok) ok = r.be16(beats);
    if (ok) {
        // A negative count is treated as no beats; readInt32List then reads nothing and reports
        // success.
        item->song.beatCount = beats > 0 ? beats : 0;
        ok = readInt32List(r, beats, &item->song.beatSamps);
    }
    int32_t peaks = 0;
    if (ok) ok = r.be32(peaks);
    if (ok && peaks > 0) {
        // Set before the list is read, with capacity equal to count, as the buffer holds exactly
        // that many values. A failed read resets both in releaseItemBuffers.
        item->peakCount = item->peakCapacity = peaks;
        ok = readInt32List(r, peaks, &item->peaks);
    }
    if (ok) ok = readOverview(r, &item->song) == 0;
    // Records of version 1 end before the map, so reading it there would eat into the next record.
    if (ok && version >= 2) {
        // The map reader treats a missing count as fatal; here a short file is a damaged file.
        ok = r.remaining() >= 4 && readVBRMap(r, &item->song) == 0;
    }
    if (!ok) {
        releaseItemBuffers(item);
        item->song.beatCount = 0;
    }
    return ok;
}

// Reads the whole block into out and leaves the live queue alone, so a damaged file doesn't cost
// the current list. Which fields exist depends on the version: a block of version 12 has the five
// handling values but neither of the two later flags. After a failure, items already read stay in
// out for discardImportPaneBlock.
bool readImportPaneBlock(ByteReader& r, int32_t version, ImportPaneBlock& out)
{
    if (version > 7) {
        out.hasColumns = true;
        ColumnOrder order;
        if (!readColumnOrder(r, order)) return false;
        out.columns = std::move(order.columns);
    }
    if (!r.be32(out.encodeKbps) || !r.be32(out.encodeMode)) return false;
    if (version <= 11) {
        // Two older values stand in the place of the handling settings. They have to be read to
        // reach the fields behind them.
        int32_t ignored;
        if (!r.be32(ignored) || !r.be32(ignored)) return false;
    } else {
        out.hasHandling = true;
        for (int i = 0; i < 5; ++i)
            if (!r.be32(out.handling[i])) return false;
    }
    if (!r.be32(out.nextImportID)) return false;
    if (version > 12) {
        out.hasNoMissingInfoWarning = true;
        if (!r.be32(out.noMissingInfoWarning)) return false;
    }
    if (version > 14) {
        out.hasAutoCDLookup = true;
        if (!r.be32(out.autoCDLookup)) return false;
    }
    int32_t count;
    if (!r.be32(count)) return false;
    for (int32_t i = 0; i < count; ++i) {
        auto* item = static_cast<ImportItem*>(myalloc(sizeof(ImportItem)));
        int32_t parent;
        if (!readImp(r, item, &parent)) {
            // A plain free is enough, because readImp has released the item's buffers before
            // returning false.
            std::free(item);
            return false;
        }
        out.items.push_back(item);
        out.parents.push_back(parent);
    }
    return true;
}

// For a block that isn't applied. After applyImportPaneBlock the vectors are empty and the items
// belong to the queue, so a call then frees nothing.
void discardImportPaneBlock(ImportPaneBlock& b)
{
    for (ImportItem* i : b.items) freeImportItem(i);
    b.items.clear();
    b.parents.clear();
}

// Deletes every ".tempRaw%05d.wav" of the audio-files folder that no item reads and sets
// highestTempRaw to the highest number still in use.
static void removeStrayTempFiles()
{
    std::string folder = folderPath(audioFilesFolder);
    if (folder.empty()) return;
    int highest = 0;
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    // Names are collected first and unlinked after the folder is closed, because deleting entries
    // during readdir can disturb the listing.
    std::vector<std::string> stray;
    while (dirent* e = readdir(d)) {
        int n = 0, used = 0;
        // The length test demands all five digits: 8 characters for ".tempRaw", 5 digits and 4 for
        // ".wav" make 17. ".tempRaw00042.wav" qualifies, while ".tempRaw42.wav" is left on disk.
        if (std::sscanf(e->d_name, ".tempRaw%5d.wav%n", &n, &used) != 1 || used != int(std::strlen(e->d_name)) ||
            std::strlen(e->d_name) != 17)
            continue;
        bool named = false;
        for (ImportItem* i = importList; i && !named; i = i->next) named = specName(i->tempSpec) == e->d_name && !specIsUnset(i->tempSpec);
        if (named)
            highest = std::max(highest, n);
        else
            stray.push_back(folder + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string& p : stray) ::unlink(p.c_str());
    highestTempRaw = highest;
}

// Puts a successfully read block into effect and takes over its items, emptying the block. The
// order counts: parents are linked by position before any item is dropped, dead items are purged
// before rows are made, and stray files are sought when the list is final.
void applyImportPaneBlock(ImportPaneBlock& b)
{
    if (b.hasColumns) applyColumnOrder(ColumnOrder{b.columns}, 190, importColumnOrder);
    // Values the popups have no item for (a file not written by Brevolta) fall back to their
    // defaults, so that a damaged value costs that setting and nothing else.
    encodeKbps = isEncodeBitRate(b.encodeKbps) ? b.encodeKbps : 192;
    // Any value other than 1 becomes 0.
    encodeMode = b.encodeMode == 1 ? 1 : 0;
    // The value is looked up in its own class, so 1 is accepted for class 0 but replaced by 2 for
    // class 1.
    if (b.hasHandling)
        for (int c = 0; c < 5; ++c) importHandling[c] = importHandlingItem(c, b.handling[c]) ? b.handling[c] : kDefaultHandling[c];
    nextImportID = b.nextImportID;
    if (b.hasNoMissingInfoWarning) noMissingInfoWarning = b.noMissingInfoWarning ? 1 : 0;
    if (b.hasAutoCDLookup) autoCDLookup = b.autoCDLookup ? 1 : 0;

    // The records become new items, in order.
    clearImportList();
    ImportItem** tail = &importList;
    for (ImportItem* item : b.items) {
        // Numbering goes on from the stored counter, and the stored items get new IDs. A negative
        // counter from a damaged file ends up at 1.
        nextImportID = (nextImportID + 1) % 100000;
        if (nextImportID <= 0) nextImportID = 1;
        item->itemID = nextImportID;
        *tail = item;
        tail = &item->next;
    }
    // 1. Parent positions are 1-based positions in the list; 0, a position outside it, or the
    //    item itself mean no parent.
    for (size_t i = 0; i < b.items.size(); ++i) {
        int32_t p = b.parents[i];
        if (p >= 1 && size_t(p) <= b.items.size() && size_t(p) != i + 1) b.items[i]->parent = b.items[p - 1];
    }
    // A chain of parents that loops back on itself (a damaged file) is cut.
    for (ImportItem* item : b.items) {
        // A chain without a loop can't have more steps than there are items. With two items naming
        // each other, the count for the first reaches 3, so its parent is cleared; the second then
        // ends after one step and keeps its parent.
        size_t steps = 0;
        for (ImportItem* a = item->parent; a && steps <= b.items.size(); a = a->parent) ++steps;
        if (steps > b.items.size()) item->parent = nullptr;
    }
    std::vector<ImportItem*> items = std::move(b.items);
    b.items.clear();
    b.parents.clear();
    // 2. Items whose files are gone are dropped (with folders left empty); the rest get icons.
    for (ImportItem* item : items) {
        // An item whose temporary file is gone falls back to its source, and the next line drops
        // it if that is missing too.
        if (item->usingTempRaw && !specExists(item->tempSpec)) item->usingTempRaw = 0;
        if (!item->usingTempRaw && !specExists(item->srcSpec)) markImportItemDeleted(item);
    }
    // 3. Purge, then the rows.
    purgeDeletedImportItems();
    for (ImportItem* item = importList; item; item = item->next) {
        item->impState = kImportReady;
        item->icon = item->isAlbum && item->srcKind != kImportFile ? importAlbumIcon() : importIconFor(item);
        // Just top-level items get a row here; the files of a folder stay without one at this
        // point.
        if (!item->parent) addImportRow(item);
    }
    // 4. Temporary files nobody reads any more.
    removeStrayTempFiles();
    // 5. The controls.
    setImportPaneUIFromState();
}

// Writes the layout that readImportPaneBlock expects of a version above 14, in the same order.
void saveImportPaneState(ByteWriter& w)
{
    // CD items reconciled with the drives.
    if (importHooks.reconcileCDItems) importHooks.reconcileCDItems();
    writeColumnOrder(w, kCtlDataBrowser, 190, importColumnOrder);
    w.be32(encodeKbps);
    w.be32(encodeMode);
    for (int32_t h : importHandling) w.be32(h);
    w.be32(nextImportID);
    w.be32(noMissingInfoWarning);
    w.be32(autoCDLookup);
    // Deleted items are left out as a purge would leave them (the worker, which may hold one,
    // frees them itself); refused rows are not part of the queue.
    std::vector<const ImportItem*> items;
    for (const ImportItem* i = importList; i; i = i->next)
        if (!i->deleted && !i->refusal) items.push_back(i);
    w.be32(int32_t(items.size()));
    for (const ImportItem* i : items) {
        int32_t parentPos = 0;
        // Positions count within the filtered list, not importList, so a left-out item doesn't
        // shift them. If the parent itself was left out, the position stays 0 and the item loads
        // as top level.
        for (size_t k = 0; k < items.size(); ++k)
            if (items[k] == i->parent) parentPos = int32_t(k + 1);
        writeImp(w, i, parentPos);
    }
}

void resetImportPaneDefaults()
{
    // Frees every item without a purge's checks, so neither the worker nor a deck may be using one
    // at this point.
    clearImportList();
    importCancel = 0;
    nextImportID = 0;
    encodeKbps = 192;
    encodeMode = 0;
    std::memcpy(importHandling, kDefaultHandling, sizeof importHandling);
    noMissingInfoWarning = 0;
    autoCDLookup = 1;
    importColumnOrder.clear();
}
