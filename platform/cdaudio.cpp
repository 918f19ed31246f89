// Audio CDs as volumes: drives and CUE/BIN images through libcdio.

#include "platform/cdaudio.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <cdio/paranoia/cdda.h>
#include <cdio/paranoia/paranoia.h>
#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/files.h"

namespace {

constexpr int kSectorBytes = CDIO_CD_FRAMESIZE_RAW;  // 2352: 588 stereo frames
constexpr int kFramesPerSector = kSectorBytes / 4;
constexpr int kCacheSectors = 64;                    // read from the disc at a time
constexpr auto kDrivePollInterval = std::chrono::seconds(2);

// ---------------------------------------------------------------------------------------------
// A disc being read: an image or a drive, with a small cache of raw sectors.

struct Disc {
    // Guards the handles and the cache. Code that needs gMutex as well takes gMutex first;
    // supplyTrackBytes lets go of gMutex before it locks this.
    std::mutex lock;
    CdIo_t* cdio = nullptr;
    cdrom_drive_t* drive = nullptr;       // drives only (paranoia)
    cdrom_paranoia_t* paranoia = nullptr;
    // Set when the volume is retired or cannot be reopened after a fork, and not cleared again;
    // fill then refuses to read.
    bool gone = false;
    // The cache holds sectors cacheFirst up to, but not including, cacheFirst + cacheCount. A
    // count of 0 means it is empty.
    lsn_t cacheFirst = 0;
    int cacheCount = 0;
    std::vector<uint8_t> cache = std::vector<uint8_t>(size_t(kCacheSectors) * kSectorBytes);

    ~Disc() { close(); }
    void close()
    {
        // Released from user to used: paranoia works on the drive, and the drive on cdio, which
        // the drive's close call leaves open. Clearing the pointers afterwards lets the destructor
        // run after an earlier close.
        if (paranoia) cdio_paranoia_free(paranoia);
        if (drive) cdio_cddap_close_no_free_cdio(drive);
        if (cdio) cdio_destroy(cdio);
        paranoia = nullptr;
        drive = nullptr;
        cdio = nullptr;
        cacheCount = 0;
    }

    // Fills the cache from sector lsn on (at most `limit` sectors, the end of the track). Under
    // lock. False when the disc cannot be read there.
    bool fill(lsn_t lsn, int limit)
    {
        int count = std::min(kCacheSectors, limit);
        if (gone || !cdio || count < 1) return false;
        // The buffer is about to be overwritten, so the old range is dropped first. A failed read
        // then cannot leave a range that describes the wrong bytes.
        cacheCount = 0;
        if (paranoia) {
            cdio_paranoia_seek(paranoia, lsn, SEEK_SET);
            for (int i = 0; i < count; ++i) {
                int16_t* samples = cdio_paranoia_read(paranoia, nullptr);
                // A failure after the first sector still counts as success with what was read: if
                // the read for i = 3 fails, sectors lsn to lsn + 2 are kept. The next miss starts
                // at the bad sector and fails there with i = 0.
                if (!samples) return i > 0 && (cacheFirst = lsn, cacheCount = i, true);
                // Paranoia hands out host-order samples; the cache holds the disc's order
                // (little-endian), as image reads give it.
                uint8_t* out = cache.data() + size_t(i) * kSectorBytes;
                for (int k = 0; k < kSectorBytes / 2; ++k) {
                    // Shifting the value out low byte first gives little-endian bytes whatever the
                    // host's own order is.
                    uint16_t v = uint16_t(samples[k]);
                    out[2 * k] = uint8_t(v);
                    out[2 * k + 1] = uint8_t(v >> 8);
                }
            }
        } else if (cdio_read_audio_sectors(cdio, cache.data(), lsn, uint32_t(count)) != DRIVER_OP_SUCCESS) {
            return false;
        }
        cacheFirst = lsn;
        cacheCount = count;
        return true;
    }
};

// One track file of a volume. The layer keeps the file open for its whole life, so that its
// inode (by which reads are recognised) cannot be given to another file while it is known.
struct TrackFile {
    // Device and inode together are the key by which supplyTrackBytes matches an open descriptor
    // to this track.
    dev_t dev = 0;
    ino_t ino = 0;
    int keepFd = -1;
    std::shared_ptr<Disc> disc;
    lsn_t firstSector = 0;
    uint32_t sectors = 0;
    uint8_t header[kCDTrackHeaderBytes] = {};
    uint64_t size() const { return kCDTrackHeaderBytes + uint64_t(sectors) * kSectorBytes; }
};

// A snapshot of a regular file. Any difference in device, inode, size or modification time later
// counts as the file having been replaced or edited.
struct FileIdentity {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
};

struct Volume {
    CDVolume info;
    // Shared with the volume's TrackFile entries, so the Disc outlives the volume and a late read
    // finds it marked gone instead of freed.
    std::shared_ptr<Disc> disc;
    std::vector<std::string> files;     // what the layer wrote into the folder
    std::vector<FileIdentity> sources;  // images: the .cue and its data files
};

// Guards gVolumes and gTracks, and is held through the whole of presentDisc and retireVolume.
std::mutex gMutex;
std::vector<Volume> gVolumes;
// Entries are not removed, and each lives in its own allocation, so a TrackFile pointer found
// under gMutex stays good after the lock is released, even when the vector grows.
std::vector<std::unique_ptr<TrackFile>> gTracks;  // every track file of this run, gone ones too
// Lets file reads skip both fstat and gMutex as long as no track file has been made.
std::atomic<int> gTrackCount{0};

std::thread gWatcher;
// Guards the two flags below. The watcher does not hold it while scanning.
std::mutex gWatcherMutex;
std::condition_variable gWatcherWake;
bool gWatcherStop = false;
bool gWatcherRunning = false;

void quietLog(cdio_log_level_t, const char*) {}

bool identityOf(const std::string& path, FileIdentity* out)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out->path = path;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = st.st_size;
    out->mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool sameIdentity(const FileIdentity& a)
{
    FileIdentity now;
    return identityOf(a.path, &now) && now.dev == a.dev && now.ino == a.ino && now.size == a.size &&
           now.mtimeNs == a.mtimeNs;
}

std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/a/b//" gives "b". The root, whose single slash is kept by the loop above, gives the empty
    // string.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The data files a CUE sheet names (FILE "name" type, or FILE name type), resolved from the
// sheet's folder.
std::vector<std::string> cueDataFiles(const std::string& cuePath)
{
    std::vector<std::string> files;
    std::ifstream in(cuePath);
    std::string line;
    int lines = 0;
    // The line limit bounds the work when a huge file that is no CUE sheet is passed.
    while (std::getline(in, line) && ++lines < 10000) {
        size_t at = line.find_first_not_of(" \t");
        // Leading blanks are accepted, but the keyword must be in capitals with a space after it.
        if (at == std::string::npos || line.compare(at, 5, "FILE ") != 0) continue;
        at = line.find_first_not_of(" \t", at + 5);
        if (at == std::string::npos) continue;
        std::string name;
        if (line[at] == '"') {
            size_t end = line.find('"', at + 1);
            if (end == std::string::npos) continue;
            name = line.substr(at + 1, end - at - 1);
        } else {
            // An unquoted name ends at the first blank, so FILE disc.bin BINARY gives disc.bin. A
            // name with spaces needs the quoted form above.
            size_t end = line.find_first_of(" \t", at);
            name = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
        if (name.empty()) continue;
        // An absolute name is kept; for a sheet /cds/a.cue the name disc.bin becomes
        // /cds/disc.bin.
        files.push_back(name[0] == '/' ? name : folderOf(cuePath) + "/" + name);
    }
    return files;
}

bool makeFolders(const std::string& path)
{
    std::string at;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') at = "";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        at += "/" + part;
        // Parents are made before children: "/x/y" makes "/x", then "/x/y". A level that exists
        // already is no error.
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Removes what the layer wrote for a volume, then its folder if it is empty. Under gMutex.
void removeVolumeFiles(const Volume& v)
{
    for (const std::string& f : v.files) ::unlink((v.info.path + "/" + f).c_str());
    ::rmdir(v.info.path.c_str());
}

bool isTrackFileName(const std::string& name)
{
    // The suffix is 12 characters long and something must stand before it: "1 Audio Track"
    // matches, " Audio Track" alone does not.
    return name.size() > 12 && name.compare(name.size() - 12, 12, " Audio Track") == 0;
}

// Clears a volume folder of what the layer writes into one (its table of contents and track
// files, from an earlier run), then removes it if nothing else is left.
void clearVolumeFolder(const std::string& path)
{
    // A temporary Volume carries the names to removeVolumeFiles. It has no disc, which that
    // function does not touch.
    Volume old;
    old.info.path = path;
    old.files.push_back(kCDTOCFileName);
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (isTrackFileName(e->d_name)) old.files.push_back(e->d_name);
        ::closedir(d);
    }
    removeVolumeFiles(old);
}

// A volume name no present volume has: the name, else "<name> 2", "<name> 3" ...
std::string unusedVolumeName(const std::string& name)
{
    auto taken = [](const std::string& n) {
        // Reads gVolumes, so the caller must hold gMutex.
        return std::any_of(gVolumes.begin(), gVolumes.end(), [&](const Volume& v) { return lastComponent(v.info.path) == n; });
    };
    std::string candidate = name;
    for (int k = 2; taken(candidate); ++k) candidate = name + " " + std::to_string(k);
    return candidate;
}

// Ends a volume: its disc is released and marked gone (open track files then read as errors),
// its folder removed. Under gMutex.
void retireVolume(Volume& v)
{
    {
        // Waits for a read in progress on this disc, so its handles are not closed under it.
        std::lock_guard<std::mutex> lock(v.disc->lock);
        v.disc->gone = true;
        v.disc->close();
    }
    removeVolumeFiles(v);
}

struct TrackLayout {
    track_t number;
    lsn_t first;
    uint32_t sectors;
};

// Writes the folder of a disc opened as cdio and registers it. Under gMutex. 0 or -1.
int presentDisc(CdIo_t* cdio, bool image, const std::string& source, const std::string& volumeName, std::vector<FileIdentity> sources, std::string* volumePath,
                std::string* why)
{
    // On success the new volume's Disc owns cdio. On -1 the caller still owns it and must destroy
    // it.
    track_t first = cdio_get_first_track_num(cdio);
    track_t count = cdio_get_num_tracks(cdio);
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count < 1 || count > 99) {
        if (why) *why = "no table of contents";
        return -1;
    }
    std::vector<int64_t> starts;
    std::vector<TrackLayout> audio;
    lba_t leadout = cdio_get_track_lba(cdio, CDIO_CDROM_LEADOUT_TRACK);
    for (int i = 0; i < count; ++i) {
        track_t t = track_t(first + i);
        lba_t lba = cdio_get_track_lba(cdio, t);
        // A track ends where the next one starts, and the last one at the lead-out.
        lba_t next = i + 1 < count ? cdio_get_track_lba(cdio, track_t(t + 1)) : leadout;
        // Refusing an end at or before the start also keeps the unsigned sector count below from
        // wrapping.
        if (lba == CDIO_INVALID_LBA || next == CDIO_INVALID_LBA || next <= lba) {
            if (why) *why = "damaged table of contents";
            return -1;
        }
        // All tracks go into the table of contents, data tracks too, while files are made for the
        // audio ones. The table uses LBA and reads use LSN, which libcdio counts 150 lower: a
        // track at LSN 0 has LBA 150. A length is the same in both.
        starts.push_back(lba);
        if (cdio_get_track_format(cdio, t) == TRACK_FORMAT_AUDIO)
            audio.push_back({t, cdio_get_track_lsn(cdio, t), uint32_t(next - lba)});
    }
    if (audio.empty()) {
        if (why) *why = "no audio track";
        return -1;
    }

    Volume v;
    v.info.path = cdVolumesFolder() + "/" + unusedVolumeName(volumeName);
    v.info.source = source;
    v.info.image = image;
    v.info.trackCount = count;
    v.sources = std::move(sources);
    v.disc = std::make_shared<Disc>();
    v.disc->cdio = cdio;
    if (!image) {
        // Paranoia is optional: if any of these steps fails, the pointer stays null and fill reads
        // the sectors directly through cdio.
        v.disc->drive = cdio_cddap_identify_cdio(cdio, CDDA_MESSAGE_FORGETIT, nullptr);
        if (v.disc->drive && cdio_cddap_open(v.disc->drive) == 0) {
            v.disc->paranoia = cdio_paranoia_init(v.disc->drive);
            // With NEVERSKIP taken out of the full mode, paranoia may give up on a damaged spot
            // instead of retrying it without end.
            if (v.disc->paranoia) cdio_paranoia_modeset(v.disc->paranoia, PARANOIA_MODE_FULL ^ PARANOIA_MODE_NEVERSKIP);
        }
    }
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        removeVolumeFiles(v);
        // Must be cleared before v.disc is destroyed, or the destructor would destroy the handle
        // and the caller would do so again. The paranoia and drive handles, which depend on it,
        // are freed here while it is still open.
        v.disc->cdio = nullptr;  // the caller still owns it
        if (v.disc->paranoia) cdio_paranoia_free(v.disc->paranoia);
        if (v.disc->drive) cdio_cddap_close_no_free_cdio(v.disc->drive);
        v.disc->paranoia = nullptr;
        v.disc->drive = nullptr;
        return -1;
    };
    // Leftovers of an earlier run go first, so that the folder does not show tracks of another
    // disc.
    clearVolumeFolder(v.info.path);
    if (!makeFolders(v.info.path)) return fail("cannot make the volume folder");

    std::string toc = cdTOCPlistXML(count, starts.data(), leadout);
    if (replaceFileAtomically(v.info.path + "/" + kCDTOCFileName, toc.data(), toc.size()) != 0)
        return fail("cannot write the table of contents");
    v.files.push_back(kCDTOCFileName);

    // Collected here and moved to gTracks when all files exist, so a failure midway registers none
    // of them.
    std::vector<std::unique_ptr<TrackFile>> tracks;
    for (const TrackLayout& t : audio) {
        std::string name = std::to_string(t.number) + " Audio Track";
        std::string path = v.info.path + "/" + name;
        auto tf = std::make_unique<TrackFile>();
        tf->disc = v.disc;
        tf->firstSector = t.first;
        tf->sectors = t.sectors;
        // Each sector holds 588 frames, so a track of 10 sectors is announced as 5880 frames.
        cdTrackAiffHeader(t.sectors * kFramesPerSector, tf->header);
        ::unlink(path.c_str());
        // After the unlink, O_EXCL guarantees a new file with its own inode. Mode 0444 applies to
        // later opens; this descriptor can still write.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        struct stat st;
        // The file on disk gets the real header and is then extended to its full length without
        // samples. Size queries are therefore right, while the sound comes from supplyTrackBytes.
        bool ok = fd >= 0 && ::pwrite(fd, tf->header, sizeof tf->header, 0) == ssize_t(sizeof tf->header) &&
                  ::ftruncate(fd, off_t(tf->size())) == 0 && ::fstat(fd, &st) == 0;
        if (!ok) {
            if (fd >= 0) ::close(fd);
            // TrackFile does not close keepFd by itself, so the descriptors of the tracks already
            // made are closed by hand.
            for (auto& done : tracks) ::close(done->keepFd);
            return fail("cannot write the track files");
        }
        v.files.push_back(name);
        tf->keepFd = fd;
        tf->dev = st.st_dev;
        tf->ino = st.st_ino;
        tracks.push_back(std::move(tf));
    }
    for (auto& tf : tracks) gTracks.push_back(std::move(tf));
    gTrackCount = int(gTracks.size());
    if (volumePath) *volumePath = v.info.path;
    gVolumes.push_back(std::move(v));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reads of track files

ssize_t supplyTrackBytes(int fd, void* buf, size_t n, off_t at, bool* supplied)
{
    // Returning 0 with *supplied untouched tells the caller to read the file itself. Once
    // *supplied is true, the result is final: a byte count, 0 at the end, or -1 with errno set.
    if (gTrackCount.load(std::memory_order_relaxed) == 0) return 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    TrackFile* track = nullptr;
    {
        // gMutex covers the search alone, so a slow disc read below does not hold up other users
        // of the volume list.
        std::lock_guard<std::mutex> lock(gMutex);
        for (auto& t : gTracks)
            if (t->dev == st.st_dev && t->ino == st.st_ino) {
                track = t.get();
                break;
            }
    }
    if (!track) return 0;  // not a track file: the file itself is read
    *supplied = true;
    if (at < 0) {
        errno = EINVAL;
        return -1;
    }
    uint64_t size = track->size();
    if (uint64_t(at) >= size || n == 0) return 0;
    // Clipped to the end of the track, so a read across the end comes back short, as with an
    // ordinary file.
    n = size_t(std::min<uint64_t>(n, size - uint64_t(at)));
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    // Header bytes come from memory without touching the disc. A read that crosses the end of the
    // header goes on with samples in the loop below.
    while (done < n && uint64_t(at) + done < kCDTrackHeaderBytes) {
        out[done] = track->header[uint64_t(at) + done];
        ++done;
    }
    Disc& disc = *track->disc;
    std::lock_guard<std::mutex> lock(disc.lock);
    while (done < n) {
        uint64_t sampleByte = uint64_t(at) + done - kCDTrackHeaderBytes;
        // For sample byte 5000 this gives 5000 / 2352 = 2, the third sector of the track, and
        // `within` becomes 296.
        lsn_t sector = track->firstSector + lsn_t(sampleByte / kSectorBytes);
        size_t within = size_t(sampleByte % kSectorBytes);
        if (disc.gone || disc.cacheCount == 0 || sector < disc.cacheFirst || sector >= disc.cacheFirst + disc.cacheCount) {
            // Sectors left in the track, this one included, so the cache is not filled beyond the
            // track's end.
            int left = int(track->firstSector + lsn_t(track->sectors) - sector);
            if (!disc.fill(sector, left)) {
                // Bytes already copied are reported first. A following read then starts at the
                // failing sector with nothing done, and gets EIO.
                if (done > 0) return ssize_t(done);
                errno = EIO;
                return -1;
            }
        }
        // The disc's samples are little-endian; AIFF wants them big-endian.
        const uint8_t* from = disc.cache.data() + size_t(sector - disc.cacheFirst) * kSectorBytes;
        // Counted from the start of this sector, so the inner loop can run on through later cached
        // sectors. With sectors 100 to 163 cached and sector 160 wanted, it is 4 * 2352 = 9408.
        size_t end = size_t(disc.cacheFirst + disc.cacheCount - sector) * kSectorBytes;
        while (done < n && within < end) {
            // Flipping the lowest bit swaps the two bytes of a sample: offset 0 takes byte 1, and
            // offset 1 takes byte 0. This also works when the read starts in the middle of a
            // sample.
            out[done++] = from[within ^ 1];
            ++within;
        }
    }
    return ssize_t(done);
}

// ---------------------------------------------------------------------------------------------
// Drives

void scanDrives()
{
    // Drives are listed before gMutex is taken, so the search for devices does not block readers
    // of track files.
    char** devices = cdio_get_devices(DRIVER_DEVICE);
    std::vector<std::string> present;
    for (char** d = devices; d && *d; ++d) present.push_back(*d);
    if (devices) cdio_free_device_list(devices);

    std::lock_guard<std::mutex> lock(gMutex);
    // Discs that left their drive (or drives that went away).
    for (size_t i = 0; i < gVolumes.size();) {
        Volume& v = gVolumes[i];
        bool keep = true;
        if (!v.info.image) {
            bool listed = std::find(present.begin(), present.end(), v.info.source) != present.end();
            int changed = 1;
            if (listed) {
                std::lock_guard<std::mutex> dl(v.disc->lock);
                // Anything but 0 ends the volume: a changed disc, an error from the drive, or a
                // handle that is already closed.
                changed = v.disc->cdio ? cdio_get_media_changed(v.disc->cdio) : 1;
            }
            keep = listed && changed == 0;
        }
        if (keep) {
            ++i;
        } else {
            retireVolume(v);
            // The next volume moves into position i, so the index does not advance here.
            gVolumes.erase(gVolumes.begin() + long(i));
        }
    }
    // New discs. A disc without audio is looked at once, until it changes.
    static std::vector<std::string> withoutAudio;
    for (const std::string& dev : present) {
        bool known = std::any_of(gVolumes.begin(), gVolumes.end(),
                                 [&](const Volume& v) { return !v.info.image && v.info.source == dev; });
        if (known) continue;
        CdIo_t* cdio = cdio_open(dev.c_str(), DRIVER_DEVICE);
        if (!cdio) continue;
        track_t n = cdio_get_num_tracks(cdio);
        lba_t leadout = cdio_get_track_lba(cdio, CDIO_CDROM_LEADOUT_TRACK);
        // Drive, track count and lead-out position identify a disc well enough to notice a
        // different one in the same drive.
        std::string identity = "drive:" + dev + ":" + std::to_string(n) + ":" + std::to_string(leadout);
        if (n == CDIO_INVALID_TRACK ||
            std::find(withoutAudio.begin(), withoutAudio.end(), identity) != withoutAudio.end()) {
            cdio_destroy(cdio);
            continue;
        }
        // Whatever the reason for the failure, the disc is remembered and not tried again at each
        // poll while its identity stays the same.
        if (presentDisc(cdio, false, dev, kAudioCDName, {}, nullptr, nullptr) != 0) {
            cdio_destroy(cdio);
            // Keeps the list small. Forgetting an entry costs one more look at that disc.
            if (withoutAudio.size() > 64) withoutAudio.clear();
            withoutAudio.push_back(identity);
            continue;
        }
        // The drive's change flag counts from now on.
        Disc& disc = *gVolumes.back().disc;
        std::lock_guard<std::mutex> dl(disc.lock);
        cdio_get_media_changed(disc.cdio);
    }
}

void watcherBody()
{
    std::unique_lock<std::mutex> lock(gWatcherMutex);
    while (!gWatcherStop) {
        // Released during the scan so that stopCDLayer can set the flag at once. The wait checks
        // the flag before sleeping, so a stop that arrives during a scan is not missed.
        lock.unlock();
        scanDrives();
        lock.lock();
        gWatcherWake.wait_for(lock, kDrivePollInterval, [] { return gWatcherStop; });
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string cdVolumesFolder() { return homeDir() + "/Library/Caches/Brevolta/CD Volumes"; }

void cdTrackAiffHeader(uint32_t frames, uint8_t out[kCDTrackHeaderBytes])
{
    auto be32 = [](uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    };
    uint32_t dataBytes = frames * 4;
    std::memcpy(out, "FORM", 4);
    // The chunk size leaves out its own 8-byte heading, so it is the file size minus 8. For 5880
    // frames, 23520 sample bytes, it is 23566.
    be32(out + 4, 46 + dataBytes);
    std::memcpy(out + 8, "AIFFCOMM", 8);
    // The COMM fields take 18 bytes: 2 for channels, 4 for frames, 2 for bits and 10 for the
    // sample rate.
    be32(out + 16, 18);
    out[20] = 0;
    out[21] = 2;  // channels
    be32(out + 22, frames);
    out[26] = 0;
    out[27] = 16;  // bits
    static const uint8_t k44100[10] = {0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0};
    std::memcpy(out + 28, k44100, 10);
    std::memcpy(out + 38, "SSND", 4);
    // The 8 extra bytes are the offset and block size fields, which precede the samples and count
    // as part of the chunk.
    be32(out + 42, 8 + dataBytes);
    be32(out + 46, 0);  // offset
    be32(out + 50, 0);  // block size
}

std::string cdTOCPlistXML(int trackCount, const int64_t* startBlocks, int64_t leadoutBlock)
{
    plist_t root = plist_new_dict();
    plist_t sessions = plist_new_array();
    plist_t session = plist_new_dict();
    plist_dict_set_item(session, "First Track", plist_new_uint(1));
    plist_dict_set_item(session, "Last Track", plist_new_uint(uint64_t(trackCount)));
    plist_dict_set_item(session, "Leadout Block", plist_new_uint(uint64_t(leadoutBlock)));
    plist_dict_set_item(session, "Session Number", plist_new_uint(1));
    plist_t tracks = plist_new_array();
    for (int i = 0; i < trackCount; ++i) {
        plist_t t = plist_new_dict();
        plist_dict_set_item(t, "Point", plist_new_uint(uint64_t(i + 1)));
        plist_dict_set_item(t, "Start Block", plist_new_uint(uint64_t(startBlocks[i])));
        plist_array_append_item(tracks, t);
    }
    // Adding an item to a dictionary or array hands it over to the container, so freeing the root
    // at the end frees the whole tree.
    plist_dict_set_item(session, "Track Array", tracks);
    plist_array_append_item(sessions, session);
    plist_dict_set_item(root, "Sessions", sessions);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string out(xml ? xml : "", xml ? length : 0);
    plist_to_xml_free(xml);
    plist_free(root);
    return out;
}

void startCDLayer(const std::vector<std::string>& imagePaths, bool watchDrives)
{
    // Ends an earlier run, so the function can be called again. It also joins the old watcher, as
    // assigning to a std::thread that is still joinable would terminate the program.
    stopCDLayer();
    cdio_log_set_handler(quietLog);
    // Installed before any image is added, so track files are served from the moment they appear.
    fileContentSupplier.store(supplyTrackBytes, std::memory_order_release);
    for (const std::string& image : imagePaths) {
        std::string why;
        if (addCDImage(image, nullptr, &why) != 0)
            std::fprintf(stderr, "Brevolta: CD image %s not used: %s\n", image.c_str(), why.c_str());
    }
    // Folders of discs from earlier runs that are not here now.
    std::lock_guard<std::mutex> lock(gMutex);
    // Runs after the images are added, so their folders count as in use, and before the watcher
    // starts. The stale paths are collected first and cleared once the directory is closed.
    if (DIR* d = ::opendir(cdVolumesFolder().c_str())) {
        std::vector<std::string> stale;
        while (dirent* e = ::readdir(d)) {
            std::string path = cdVolumesFolder() + "/" + e->d_name;
            bool inUse = std::any_of(gVolumes.begin(), gVolumes.end(), [&](const Volume& v) { return v.info.path == path; });
            if (!inUse && isAudioCDVolumePath(path) == 1) stale.push_back(path);
        }
        ::closedir(d);
        for (const std::string& path : stale) clearVolumeFolder(path);
    }
    if (watchDrives) {
        // gMutex is still held here, so the new thread's first scan waits until this function
        // returns.
        std::lock_guard<std::mutex> wl(gWatcherMutex);
        gWatcherStop = false;
        gWatcherRunning = true;
        gWatcher = std::thread(watcherBody);
    }
}

void stopCDLayer()
{
    {
        std::unique_lock<std::mutex> wl(gWatcherMutex);
        if (gWatcherRunning) {
            gWatcherStop = true;
            // The watcher needs this mutex to see the flag and finish, so holding it during join
            // would deadlock. The same goes for gMutex, which scanDrives takes and which is
            // therefore locked after the join.
            wl.unlock();
            gWatcherWake.notify_all();
            gWatcher.join();
            wl.lock();
            gWatcherRunning = false;
        }
    }
    std::lock_guard<std::mutex> lock(gMutex);
    // The entries in gTracks stay, so a descriptor still open on a track is recognised and its
    // sample reads fail instead of returning the blank file contents.
    for (Volume& v : gVolumes) retireVolume(v);
    gVolumes.clear();
}

int addCDImage(const std::string& cuePath, std::string* volumePath, std::string* why)
{
    char resolved[PATH_MAX];
    // Resolving links gives one path per sheet, so an image added again under another name is
    // found in the check below.
    if (!::realpath(cuePath.c_str(), resolved)) {
        if (why) *why = std::strerror(errno);
        return -1;
    }
    std::string cue = resolved;
    std::vector<FileIdentity> sources(1);
    if (!identityOf(cue, &sources[0])) {
        if (why) *why = "not a file";
        return -1;
    }
    for (const std::string& data : cueDataFiles(cue)) {
        FileIdentity id;
        if (!identityOf(data, &id)) {
            if (why) *why = "its data file " + data + " is missing";
            return -1;
        }
        sources.push_back(id);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    for (const Volume& v : gVolumes)
        if (v.info.image && v.info.source == cue) {
            // Adding a present image again succeeds and gives the folder it already has.
            if (volumePath) *volumePath = v.info.path;
            return 0;
        }
    cdio_log_set_handler(quietLog);
    CdIo_t* cdio = cdio_open(cue.c_str(), DRIVER_BINCUE);
    if (!cdio) {
        if (why) *why = "not a CUE/BIN image";
        return -1;
    }
    std::string stem = lastComponent(cue);
    size_t dot = stem.rfind('.');
    // Cuts the last extension: "live.set.cue" becomes "live.set". A name whose only dot comes
    // first is kept whole.
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    std::string name = std::string(kAudioCDName) + " " + stem;
    if (presentDisc(cdio, true, cue, name, sources, volumePath, why) != 0) {
        cdio_destroy(cdio);
        return -1;
    }
    return 0;
}

void cdLayerAfterFork()
{
    {
        std::lock_guard<std::mutex> wl(gWatcherMutex);
        // The thread stayed in the parent: forget it without touching it.
        if (gWatcherRunning) new (&gWatcher) std::thread;
        // With no watcher in the child, refreshCDVolumes scans the drives itself.
        gWatcherRunning = false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    for (Volume& v : gVolumes) {
        Disc& d = *v.disc;
        std::lock_guard<std::mutex> dl(d.lock);
        if (d.gone) continue;
        // Noted before close clears the pointer. Each disc is closed and opened again so that the
        // child reads through a handle of its own.
        bool paranoid = d.paranoia != nullptr;
        d.close();
        d.cdio = cdio_open(v.info.source.c_str(), v.info.image ? DRIVER_BINCUE : DRIVER_DEVICE);
        if (!d.cdio) {
            // The volume stays listed, but sample reads from its tracks now fail.
            d.gone = true;
            continue;
        }
        if (paranoid) {
            d.drive = cdio_cddap_identify_cdio(d.cdio, CDDA_MESSAGE_FORGETIT, nullptr);
            if (d.drive && cdio_cddap_open(d.drive) == 0) {
                d.paranoia = cdio_paranoia_init(d.drive);
                if (d.paranoia) cdio_paranoia_modeset(d.paranoia, PARANOIA_MODE_FULL ^ PARANOIA_MODE_NEVERSKIP);
            }
        }
    }
}

void refreshCDVolumes()
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (size_t i = 0; i < gVolumes.size();) {
            Volume& v = gVolumes[i];
            // An image stays as long as its sheet and all its data files are unchanged. Drive
            // volumes are left to scanDrives, which asks the drive.
            bool present = !v.info.image || std::all_of(v.sources.begin(), v.sources.end(), sameIdentity);
            if (present) {
                ++i;
            } else {
                retireVolume(v);
                gVolumes.erase(gVolumes.begin() + long(i));
            }
        }
    }
    bool watching;
    {
        std::lock_guard<std::mutex> wl(gWatcherMutex);
        watching = gWatcherRunning;
    }
    // Called with neither mutex held, as scanDrives takes gMutex itself. A running watcher makes
    // this scan unnecessary.
    if (!watching) scanDrives();
}

std::vector<CDVolume> cdVolumes()
{
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<CDVolume> out;
    // Copies are returned, so the caller can use them without the lock; they do not follow later
    // changes.
    for (const Volume& v : gVolumes) out.push_back(v.info);
    return out;
}

int isAudioCDVolumePath(const std::string& folderPath)
{
    // Returns -1 for an empty path, 1 when the last component begins with kAudioCDName, else 0.
    // The prefix test also accepts numbered names such as "<name> 2". The disk is not consulted.
    if (folderPath.empty()) return -1;
    std::string name = lastComponent(folderPath);
    if (name == "/" || name.empty()) return 0;
    return name.compare(0, std::strlen(kAudioCDName), kAudioCDName) == 0 ? 1 : 0;
}

bool cdVolumeOnline(const std::string& folderPath)
{
    if (isAudioCDVolumePath(folderPath) != 1) return false;
    struct stat st;
    if (::stat(folderPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The answer comes from the file system, not from gVolumes, so no lock is needed. Both the
    // folder and its table of contents must exist.
    return ::access((folderPath + "/" + kCDTOCFileName).c_str(), F_OK) == 0;
}

bool isOnAudioCDVolume(const std::string& path)
{
    std::string at = folderOf(path);
    // Tests the folders above the path from the inside out: for "/x/V/f" these are "/x/V" and
    // "/x". The walk ends at "/" or ".", both one character long.
    for (int depth = 0; depth < 64 && at.size() > 1; ++depth) {
        if (cdVolumeOnline(at)) return true;
        at = folderOf(at);
    }
    return false;
}
