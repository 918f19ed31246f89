// Audio CDs in the import queue.

#include "import/audiocd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/ui.h"
#include "app/utils.h"
#include "engine/threads.h"
#include "import/cdtoc.h"
#include "import/importpane.h"
#include "import/importqueue.h"
#include "platform/cdaudio.h"
#include "platform/files.h"
#include "settings/servers.h"

namespace {

// Keeps the CD items of the import queue in step with the discs behind them. The queue's hooks
// lead to prepareCDItem, which fills the one shared record cdInfo for the current disc and lets
// applyCDInfo copy it into the item and its tracks. A disc that disappears ends in cdGone, which
// either deletes the item or turns it into a folder item, so later passes skip it.
// installAudioCDHooks has to run before the queue or the pane can reach this code.
int albumFolderNumber = 0;  // "Album %d": from 1 in each run

void replaceText(char*& field, const std::string& text)
{
    // The old text goes to free, so the field must be null or own a malloc block.
    std::free(field);
    field = copyString(text.c_str());
}

bool filled(const char* s) { return s && *s; }

std::string volumePathOf(const ImportItem* item)
{
    std::string path;
    return specToPath(item->srcSpec, path) == 0 ? path : std::string();
}

}  // namespace

bool isAudioCDVolume(const std::string& folderPath)
{
    return isAudioCDVolumePath(folderPath) == 1 && cdVolumeOnline(folderPath);
}

int prepareCDItem(ImportItem* item)
{
    CDTOC toc;
    if (computeDiscID(item->srcSpec, &toc) != 0) return -1;
    // The record survives between items, so a second item of the same disc reuses its titles
    // without another lookup. For another disc, refilling depends on clearCDInfo resetting used.
    if (!cdInfo.used || cdInfo.cdDiscID != toc.discID) clearCDInfo(&cdInfo);
    if (!cdInfo.used) {
        cdInfo.used = true;
        cdInfo.cdDiscID = toc.discID;
        cdInfo.cdTrackCount = toc.trackCount;
        // cdSeconds has 16 bits, so the length is capped at 32767 seconds instead of wrapping
        // negative.
        cdInfo.cdSeconds = int16_t(std::min(toc.discSeconds, 32767));
        for (int i = 0; i < toc.trackCount; ++i) cdInfo.trackLengths[i] = toc.trackSeconds[i];
        if (autoCDLookup) lookupCD(&cdInfo);
    }
    applyCDInfo(item, cdInfo);
    return 0;
}

void applyCDInfo(ImportItem* item, const CDInfo& info)
{
    if (item->srcKind == kImportAudioCD) {
        item->song.durationSecs = info.cdSeconds;
        item->song.discID = info.cdDiscID;
    }
    std::vector<ImportItem*> items{item};
    for (ImportItem* c : importChildren(item)) items.push_back(c);
    for (ImportItem* i : items) {
        Song& s = i->song;
        int t = s.trackNum;
        // Track numbers count from 1 and the arrays from 0: track 3 reads entry 2. An item
        // numbered 0 or past the disc's last track keeps its fields.
        if (t >= 1 && t <= info.cdTrackCount && t <= kMaxCDTracks) {
            int length = info.trackLengths[t - 1];
            if (length != 0) {
                s.durationSecs = length;
                // One second of samples more than the whole-second length: 200 seconds give
                // 8820000 + 44100 = 8864100.
                s.totalSamples = length * 44100 + 44100;
            }
            const std::string& title = info.cdTitles[t - 1];
            if (!title.empty()) {
                replaceText(s.artist, info.cdArtist);
                replaceText(s.album, info.cdAlbum);
                replaceText(s.title, title);
                s.trackNum = uint8_t(t);
                s.discID = info.cdDiscID;
                if (filled(s.artist) && filled(s.album) && filled(s.title)) i->hasTags = 1;
            }
        }
        updateImportCell(i, 0);
    }
}

void cdGone(ImportItem* item)
{
    if (item->srcKind != kImportAudioCD || item->deleted) return;
    bool wasOpen = item->isOpen;
    std::vector<ImportItem*> kept;
    for (ImportItem* c : importChildren(item)) {
        // Both flags are needed: a track not yet fully extracted is deleted with the rest.
        if (c->rawExtracted && c->usingTempRaw)
            kept.push_back(c);
        else
            markImportItemDeleted(c);
    }
    if (kept.empty()) {
        markImportItemDeleted(item);
        return;
    }
    // What was read from the disc stays: an album of the temporary WAV files.
    item->srcKind = kImportFolder;
    item->isAlbum = 1;
    char name[32];
    std::snprintf(name, sizeof name, "Album %d", ++albumFolderNumber);
    replaceText(item->displayName, name);
    int32_t seconds = 0;
    for (ImportItem* c : kept) {
        // The track's source becomes its own WAV file, so it no longer refers to the disc.
        c->srcSpec = c->tempSpec;
        seconds += c->song.durationSecs;
    }
    item->srcSpec = specFolder(kept[0]->tempSpec);
    item->song.durationSecs = seconds;
    item->icon = importAlbumIcon();
    updateImportCell(item, 0);
    for (ImportItem* c : kept) updateImportCell(c, 0);
    if (wasOpen) setImportRowOpen(item, true);
}

void reconcileCDItems()
{
    // next is read after cdGone returns, so a deleted item must stay linked until then.
    for (ImportItem* i = importList; i; i = i->next)
        if (i->srcKind == kImportAudioCD && !i->deleted) cdGone(i);
}

void checkCDItemsOnline()
{
    refreshCDVolumes();
    for (ImportItem* i = importList; i; i = i->next)
        if (i->srcKind == kImportAudioCD && !i->deleted && !cdVolumeOnline(volumePathOf(i))) cdGone(i);
}

std::vector<std::string> cdImageArguments(int argc, char** argv)
{
    std::vector<std::string> images;
    for (int i = 1; argv && i < argc && argv[i]; ++i) {
        std::string a = argv[i];
        // A trailing --cd-image without a file is ignored. Taking the value with ++i keeps it from
        // being examined as an option itself.
        if (a == "--cd-image" && i + 1 < argc && argv[i + 1])
            images.push_back(argv[++i]);
        else if (a.rfind("--cd-image=", 0) == 0)
            images.push_back(a.substr(11));
    }
    return images;
}

void startAudioCDs(const std::vector<std::string>& named, bool watchDrives)
{
    std::vector<std::string> images = named;
    std::string configured = readSetting("CDImage");
    if (!configured.empty()) images.push_back(configured);
    startCDLayer(images, watchDrives);
}

void installAudioCDHooks()
{
    // The Import pane's idle update while it is in front: at most every 200 ms.
    statusHooks.refreshPane[kPaneImport] = [] {
        static double last = 0;
        if (!throttle(&last, 200)) checkCDItemsOnline();
    };
    importHooks.isAudioCDVolume = isAudioCDVolume;
    importHooks.readCDContents = [](ImportItem* item) { prepareCDItem(item); };
    importHooks.reconcileCDItems = reconcileCDItems;
}
