// Putting analysed import items into the library.

#include "import/libraryinsert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/utils.h"
#include "engine/source.h"
#include "import/importqueue.h"
#include "import/mp3encode.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/cdaudio.h"
#include "platform/files.h"
#include "settings/alerts.h"
#include "views/overview.h"

static const char* const kSource = "importMP3";

int32_t (*importTrackIDFor)(ImportItem* item) = nullptr;
InsertReport lastInsertReport;

namespace {

constexpr size_t kCopyBlock = 8192;
constexpr int32_t kDefaultHandling[5] = {kCopyToLibrary, kCopyToLibrary, kEncodeToLibrary, kCopyToLibrary,
                                         kEncodeToLibrary};

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

bool isTemporaryFile(const std::string& path) { return baseName(path).rfind(".tempRaw", 0) == 0; }

bool fromAudioCD(const ImportItem* item)
{
    return item->srcKind == kImportAudioCD || (item->parent && item->parent->srcKind == kImportAudioCD);
}

// The volume facts of the file the item reads: ejectable and locked (an audio CD is both).
void sourceVolume(const ImportItem* item, const std::string& path, bool* ejectable, bool* locked)
{
    VolumeInfo v;
    if (path.empty() || volumeInfoForPath(path, v) != 0) {
        *ejectable = *locked = fromAudioCD(item);
        return;
    }
    bool cd = isOnAudioCDVolume(path);
    *ejectable = v.ejectable || cd;
    *locked = v.readOnly || cd;
}

bool nameExists(const std::string& folder, const std::string& name)
{
    struct stat st;
    return ::lstat((folder + "/" + name).c_str(), &st) == 0;
}

// An item's text, or its default name when empty.
char* textOrDefault(const char* own, const char* fallback)
{
    return copyString(own && *own ? own : fallback ? fallback : "");
}

int copyFailed(const std::string& name, int err)
{
    std::string text = "An error occurred while copying '" + name + "' into the library: " + std::strerror(err) + ".";
    doAlert("Couldn't copy file", text.c_str());
    return -1;
}

// Copies the source into `to` in blocks of 8192 bytes, reporting progress; the copy appears
// under its name only when whole. 0, or -1 (cancelled silently; failures after an alert).
int copyIntoPlace(ImportItem* item, const std::string& from, const std::string& to)
{
    Song& s = item->song;
    StagedFile out;
    if (int err = out.open(to)) return copyFailed(baseName(from), err);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return copyFailed(baseName(from), errno);
    std::vector<uint8_t> buf(kCopyBlock);
    int64_t bytes = 0;
    int32_t playable = std::max<int32_t>(playableSamples(&s), 0);
    for (;;) {
        ssize_t n = readFully(in, buf.data(), buf.size());
        if (n < 0) {
            int err = errno;
            ::close(in);
            return copyFailed(baseName(from), err);
        }
        if (n == 0) break;
        if (int err = out.write(buf.data(), size_t(n))) {
            ::close(in);
            return copyFailed(baseName(from), err);
        }
        bytes += n;
        int32_t at = std::clamp<int32_t>(sampleOfFileOffset(&s, bytes), 0, playable);
        if (reportImportProgress(6, item, at)) {
            ::close(in);
            return -1;  // the staged copy goes with `out`
        }
    }
    ::close(in);
    if (int err = out.commit(kTypeUnknown, kCreatorBrevolta)) return copyFailed(baseName(from), err);
    return 0;
}

// The track's overview file and, for a variable bit rate, its VBR map file, each replaced
// atomically. 0, or an errno value (then neither is left).
int writeTrackFiles(const Song* s)
{
    static constexpr uint32_t kTypeVbrMap = makeOSType("vmap");
    std::string ovw = overviewPath(s);
    if (ovw.empty()) return ENOENT;
    ByteWriter w;
    writeOverview(w, s);
    if (int err = replaceFileAtomically(ovw, w.data(), kTypeUnknown, kCreatorBrevolta)) return err;
    if (s->format == kFormatMP3 && s->bitrateKbps < 1) {
        std::string vmp = vbrMapPath(s);
        ByteWriter m;
        writeVBRMap(m, s);
        int err = vmp.empty() ? ENOENT : replaceFileAtomically(vmp, m.data(), kTypeVbrMap, kCreatorBrevolta);
        if (err) {
            ::unlink(ovw.c_str());
            return err;
        }
    }
    return 0;
}

}  // namespace

int importSourceClass(const ImportItem* item)
{
    std::string path = importItemAudioPath(item);
    bool ejectable = false, locked = false;
    sourceVolume(item, path, &ejectable, &locked);
    bool removable = ejectable || isTemporaryFile(path);
    const Song& s = item->song;
    if (s.format == kFormatMP3) {
        if (removable) return 3;
        return s.bitrateKbps <= 0 || s.bitrateKbps > encodeKbps ? 0 : 1;
    }
    return removable ? 4 : 2;
}

static int handlingFor(int sourceClass, bool temporary)
{
    int h = importHandling[sourceClass];
    if (h < kUseInPlace || h > kEncodeToLibrary) return kDefaultHandling[sourceClass];
    // A temporary file goes when its queue item goes: used in place, or with an MP3 made beside
    // it, the track would lose its audio.
    if (temporary && (h == kUseInPlace || h == kEncodeBeside)) return kDefaultHandling[sourceClass];
    return h;
}

int importHandlingFor(int sourceClass) { return handlingFor(sourceClass, sourceClass >= 3); }

const char* importHandlingName(int handling)
{
    switch (handling) {
    case kUseInPlace: return "use in place";
    case kEncodeBeside: return "encode beside";
    case kCopyToLibrary: return "copy";
    case kEncodeToLibrary: return "encode into library";
    default: return "";
    }
}

std::string unusedMp3Name(const std::string& sourceName, int kbps,
                          bool (*exists)(const std::string& folder, const std::string& name), const std::string& folder)
{
    size_t dot = sourceName.rfind('.');
    std::string base = dot == std::string::npos ? sourceName : sourceName.substr(0, dot);
    std::string name = base + ".mp3";
    if (!exists(folder, name)) return name;
    name = base + "-" + std::to_string(kbps) + ".mp3";
    for (int n = 1; exists(folder, name); ++n) {
        if (n > 98) return {};
        name = base + "_" + std::to_string(n) + ".mp3";
    }
    return name;
}

int putInLibrary(ImportItem* item)
{
    Song& s = item->song;
    lastInsertReport = InsertReport{};
    const std::string from = importItemAudioPath(item);
    const std::string sourceName = importSourceName(item);

    // 1. Class and handling.
    int sourceClass = importSourceClass(item);
    int h = handlingFor(sourceClass, isTemporaryFile(from));
    bool encode = h == kEncodeBeside || h == kEncodeToLibrary;
    bool toLibrary = h == kCopyToLibrary || h == kEncodeToLibrary;
    lastInsertReport.sourceClass = sourceClass;
    lastInsertReport.handling = h;

    // 2. Nothing is made beside a file on a locked volume.
    bool ejectable = false, locked = false;
    sourceVolume(item, from, &ejectable, &locked);
    if (locked && !toLibrary) {
        std::string text = "'" + sourceName +
                           "' is on a locked volume (possibly a CD). You must either enable copying of this file type, "
                           "or copy the original file to your hard disk.";
        doAlert("Could not encode file", text.c_str());
        stopImportQueue();
        return -1;
    }

    // 3. The track number; 4. the destination. A failure from here on leaves the item as it was.
    const int32_t oldID = s.trackID;
    const FileSpec oldSpec = s.fileSpec;
    auto restore = [&] {
        s.trackID = oldID;
        s.fileSpec = oldSpec;
        return -1;
    };
    s.trackID = importTrackIDFor ? importTrackIDFor(item) : newUniqueTrackID();
    std::string to;
    if (toLibrary) {
        std::string name = std::to_string(s.trackID) + "." + (encode ? "mp3" : songFormatExtension(s.format));
        if (specInFolder(specFolder(audioFilesFolder), name, s.fileSpec) != 0 || specToPath(s.fileSpec, to) != 0) {
            doAlert("Could not encode file", "The audio files folder could not be found.");
            return restore();
        }
    } else {
        s.fileSpec = item->usingTempRaw ? item->tempSpec : item->srcSpec;
        to = from;
        if (encode) {
            std::string name = unusedMp3Name(baseName(from), encodeKbps, nameExists, folderOf(from));
            if (name.empty() || specFromPath(folderOf(from) + "/" + name, s.fileSpec) != 0 ||
                specToPath(s.fileSpec, to) != 0) {
                std::string text = "Couldn't find an unused mp3 filename for " + sourceName + ".";
                doAlert("Could not encode file", text.c_str());
                return restore();
            }
        }
    }

    // 5. Encode, copy, or use the file as it is. What is made here is undone again when the
    // track's own files cannot be written after it.
    const Song before = s;
    const FileSpec oldTemp = item->tempSpec;
    enum { kNothingMade, kFileMade, kTempRenamed } made = kNothingMade;
    if (encode) {
        setImportItemState(item, kImportEncoding, 1);
        int r = mp3EncodeImportItem(item, encodeKbps, encodeMode,
                                    [](ImportItem* i, int32_t frames) { return reportImportProgress(6, i, frames); });
        if (r == kEncodeCancelled) return restore();
        if (r != kEncodeOK) {
            std::string text = "An error ocurred while trying to encode " + sourceName + " to MP3.";
            doAlert("Encode failed", text.c_str());
            return restore();
        }
        made = kFileMade;
    } else if (toLibrary) {
        setImportItemState(item, kImportCopying, 1);
        if (isTemporaryFile(from) && item->usingTempRaw) {
            // A temporary file is already in the audio-files folder: it becomes the track's file.
            if (::rename(from.c_str(), to.c_str()) != 0) {
                int err = errno;
                restore();
                return copyFailed(sourceName, err);
            }
            setTypeCreator(to, kTypeUnknown, kCreatorBrevolta);
            item->usingTempRaw = 0;
            item->tempSpec = FileSpec{};
            made = kTempRenamed;
            reportImportProgress(6, item, std::max<int32_t>(playableSamples(&s), 0));
        } else {
            if (copyIntoPlace(item, from, to) != 0) return restore();
            made = kFileMade;
            if (s.format == kFormatMP3) {
                Mp3TagTexts tag = importTagTexts(item);
                writeID3v1TagToPath(to, tag.title.c_str(), tag.artist.c_str(), tag.album.c_str(), 255, tag.trackNum);
            }
        }
    } else {
        reportImportProgress(6, item, std::max<int32_t>(playableSamples(&s), 0));
    }
    lastInsertReport.destination = to;

    // 6. The overview and, for a variable bit rate, the VBR map beside the track's files.
    if (int err = writeTrackFiles(&s)) {
        if (made == kFileMade) ::unlink(to.c_str());
        if (made == kTempRenamed && ::rename(to.c_str(), from.c_str()) == 0) {
            item->usingTempRaw = 1;
            item->tempSpec = oldTemp;
        }
        s.audioStart = before.audioStart;
        s.bitrateKbps = before.bitrateKbps;
        s.format = before.format;
        s.fileSize = before.fileSize;
        s.totalSamples = before.totalSamples;
        s.delStartBytes = before.delStartBytes;
        s.delStartFrame = before.delStartFrame;
        s.delEndSamples = before.delEndSamples;
        restore();
        std::string text = "The overview of '" + sourceName + "' could not be written: " + std::strerror(err) + ".";
        doAlert("Couldn't put the track in the library", text.c_str());
        return -1;
    }

    // 7. The library's own record: the item's facts, its texts (or the default names), Ready;
    // the buffers stay with the item (the library reads them from the files when needed).
    Song* track = newSong();
    *track = s;
    track->next = nullptr;
    track->title = textOrDefault(s.title, item->defTitle);
    track->artist = textOrDefault(s.artist, item->defArtist);
    track->album = textOrDefault(s.album, item->defAlbum);
    track->state = kSongReady;
    track->ovwData = nullptr;
    track->beatSamps = nullptr;
    track->beatCount = 0;
    track->vbrMap = nullptr;
    track->vbrFrameCount = 0;
    track->deck = 0;
    track->picked = 0;
    track->hidden = 0;
    track->markDelete = 0;
    track->loadFailed = 0;

    // 8. Into the Songs list, picked; the item leaves the queue.
    if (libraryHooks.addSongRows) reportFatalError(libraryHooks.addSongRows({track}), "putInLibrary", kSource, __LINE__);
    libraryChanged = 1;
    setSongPicked(track, true);
    if (libraryHooks.addSongRows) {
        updateSongCell(track, fourCC("ckbx"));
        applyPickedFilter();
    }
    markImportItemDeleted(item);
    return 0;
}

void installLibraryInsertHooks() { importHooks.putInLibrary = putInLibrary; }
