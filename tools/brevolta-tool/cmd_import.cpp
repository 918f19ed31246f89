// brevolta-tool import [--home DIR] [--jobs N] FILE|FOLDER...: brings files, folders and audio
// CDs (an "Audio CD" folder, or a CUE/BIN image named by its .cue file) into the library
// without the interface, through the Import pane's own worker: queued, analysed, named, put
// into the library with the stored handling and bit rate (the Import pane's block of the state
// file), and the library written once. One JSON record per track, in the order of the
// arguments: where its file went, its track number, tempo and the handling used, or why it was
// refused.
//
// With several jobs the analysis and the encoding run in that many processes at once (each
// with its own decoder); track numbers are handed out beforehand in argument order, and the
// library is written by this process alone.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/state.h"
#include "args.h"
#include "command.h"
#include "engine/source.h"
#include "import/audiocd.h"
#include "import/importqueue.h"
#include "import/libraryinsert.h"
#include "library/songs.h"
#include "platform/cdaudio.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/prefs.h"

namespace {

using namespace bvtool;

constexpr Usage kUsage{"import", "import [--home DIR] [--jobs N] FILE|FOLDER..."};

std::string lastAlert;  // the last alert's texts: the reason a step failed

std::string number(double v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

std::string text(const char* s) { return jsonString(s ? s : ""); }

// One track's outcome.
struct Outcome {
    std::string record;  // its JSON record
    bool inserted = false;
    Song* song = nullptr;  // the new library track (in this process's list)
};

std::string sourcePath(const ImportItem* item)
{
    std::string path;
    return specToPath(item->srcSpec, path) == 0 ? path : specName(item->srcSpec);
}

std::string failureRecord(const ImportItem* item, const std::string& why)
{
    return "{\"file\": " + jsonString(sourcePath(item)) + ", \"error\": " + jsonString(why) + "}";
}

// Runs the worker over `items` (Queued for analysis, then for the library) exactly as the
// Import pane's worker does, and describes each outcome.
std::vector<Outcome> importItems(const std::vector<ImportItem*>& items)
{
    std::map<ImportItem*, Outcome> outcomes;
    static std::map<ImportItem*, Outcome>* current;
    current = &outcomes;
    static int (*insert)(ImportItem*);
    insert = importHooks.putInLibrary;
    // Each insertion is watched so that its result can be told.
    importHooks.putInLibrary = [](ImportItem* item) {
        lastAlert.clear();
        int r = insert(item);
        Outcome& o = (*current)[item];
        if (r != 0) {
            o.record = failureRecord(item, lastAlert.empty() ? "it could not be put into the library" : lastAlert);
            return r;
        }
        const Song& s = item->song;
        o.inserted = true;
        for (Song* t = songList; t; t = t->next)
            if (t->trackID == s.trackID) o.song = t;
        o.record = "{\"file\": " + jsonString(sourcePath(item)) + ", \"destination\": " +
                   jsonString(lastInsertReport.destination) + ", \"trackID\": " + std::to_string(s.trackID) +
                   ", \"trackNum\": " + std::to_string(s.trackNum) + ", \"bpm\": " + number(s.bpm) +
                   ", \"noBPM\": " + std::to_string(s.noBPM) + ", \"accuracy\": " + std::to_string(item->accuracy) +
                   ", \"format\": " + jsonString(songFormatExtension(s.format)) + ", \"class\": " +
                   std::to_string(lastInsertReport.sourceClass) + ", \"handling\": " +
                   jsonString(importHandlingName(lastInsertReport.handling)) + ", \"title\": " +
                   text(o.song ? o.song->title : nullptr) + ", \"artist\": " + text(o.song ? o.song->artist : nullptr) +
                   ", \"album\": " + text(o.song ? o.song->album : nullptr) + "}";
        return r;
    };

    auto runQueued = [&](int action) {
        for (ImportItem* item : items) {
            if (action == kImportActionPutInLibrary && !item->peaksFound) continue;
            item->queuedAction = uint8_t(action);
            setImportItemState(item, kImportQueued, 0);
        }
        importWorkerPass();
    };
    runQueued(kImportActionAnalyze);
    runQueued(kImportActionPutInLibrary);
    importHooks.putInLibrary = insert;

    std::vector<Outcome> out;
    for (ImportItem* item : items) {
        auto it = outcomes.find(item);
        if (it != outcomes.end()) {
            out.push_back(it->second);
        } else {
            Outcome o;
            o.record = failureRecord(item, item->peaksFound ? "it was not put into the library" : "the file could not be decoded");
            out.push_back(o);
        }
    }
    return out;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// The items in `jobs` processes, item i in process i mod jobs. Each sends back, per item: its
// index, whether it went in, its record and (when it went in) its library record.
std::vector<Outcome> importInProcesses(const std::vector<ImportItem*>& items, int jobs)
{
    // Track numbers in argument order, before the work is shared out.
    static std::map<ImportItem*, int32_t> reserved;
    for (ImportItem* item : items) reserved[item] = newUniqueTrackID();
    importTrackIDFor = [](ImportItem* item) { return reserved.at(item); };

    struct Child {
        pid_t pid;
        int fd;
        std::vector<uint8_t> bytes;
    };
    std::vector<Child> children;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int k = 0; k < jobs; ++k) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) break;
        pid_t pid = fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            break;
        }
        if (pid == 0) {
            ::close(fds[0]);
            cdLayerAfterFork();
            std::vector<ImportItem*> mine;
            std::vector<size_t> index;
            for (size_t i = size_t(k); i < items.size(); i += size_t(jobs)) {
                mine.push_back(items[i]);
                index.push_back(i);
            }
            std::vector<Outcome> done = importItems(mine);
            ByteWriter w;
            for (size_t j = 0; j < done.size(); ++j) {
                w.be32(int32_t(index[j]));
                w.u8(done[j].inserted && done[j].song ? 1 : 0);
                w.stringRecord(done[j].record.c_str());
                if (done[j].inserted && done[j].song) {
                    ByteWriter s;
                    writeSong(s, done[j].song);
                    w.be32(int32_t(s.size()));
                    w.bytes(s.data().data(), s.size());
                }
            }
            std::fflush(stderr);
            _exit(writeAll(fds[1], w.data()) ? 0 : 1);
        }
        ::close(fds[1]);
        children.push_back({pid, fds[0], {}});
    }

    std::vector<Outcome> out(items.size());
    for (size_t i = 0; i < items.size(); ++i) out[i].record = failureRecord(items[i], "its process ended before it was done");
    for (Child& c : children) {
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            c.bytes.insert(c.bytes.end(), buf, buf + n);
        }
        ::close(c.fd);
        int ws = 0;
        waitpid(c.pid, &ws, 0);
        ByteReader r(c.bytes);
        int32_t index = 0;
        uint8_t inserted = 0;
        std::string record;
        while (r.be32(index) && r.u8(inserted) && r.stringRecord(record)) {
            if (index < 0 || size_t(index) >= items.size()) break;
            Outcome& o = out[size_t(index)];
            o.record = record;
            if (inserted) {
                int32_t length = 0;
                if (!r.be32(length) || length < 0 || size_t(length) > r.remaining()) break;
                std::vector<uint8_t> bytes(static_cast<size_t>(length));
                r.bytes(bytes.data(), bytes.size());
                o.song = static_cast<Song*>(std::calloc(1, sizeof(Song)));
                ByteReader songBytes(bytes);
                if (!o.song || readSong(songBytes, o.song) != 0) {
                    std::free(o.song);
                    o.song = nullptr;
                    continue;
                }
                o.inserted = true;
            }
        }
    }
    // The children named folders and long file names in the location tables.
    reloadLocationTables();
    // Into the library in argument order.
    for (Outcome& o : out) {
        if (!o.inserted) continue;
        Song* s = newSong();
        *s = *o.song;
        s->next = nullptr;
        s->state = kSongReady;
        s->picked = 1;
        std::free(o.song);
        o.song = s;
        libraryChanged = 1;
    }
    importTrackIDFor = nullptr;
    return out;
}

// The stored bit rate, mode and handling of the Import pane (the state file), if there is one.
void loadStoredImportSettings()
{
    std::vector<uint8_t> data;
    if (readWholeFile(pathInFolder(prefsFolder, kStateFileName), data) != 0) return;
    ImportPaneBlock b;
    if (readImportSettings(data, b) != 0) return;
    if (isEncodeBitRate(b.encodeKbps)) encodeKbps = b.encodeKbps;
    encodeMode = b.encodeMode ? 1 : 0;
    if (b.hasHandling)
        for (int i = 0; i < 5; ++i) importHandling[i] = b.handling[i];
}

int runImport(const std::vector<std::string>& args)
{
    std::vector<std::string> sources;
    std::string home;
    double jobs = 1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--home") {
            if (!optionText(args, i, home) || home.empty()) return kUsage.error("--home needs a folder");
        } else if (a == "--jobs") {
            if (!optionNumber(args, i, jobs) || jobs < 1 || jobs > 256 || jobs != double(int(jobs)))
                return kUsage.error("--jobs needs a whole number from 1 to 256");
        } else if (isOption(a)) {
            return kUsage.error("unknown option " + a);
        } else {
            sources.push_back(a);
        }
    }
    if (sources.empty()) return kUsage.error("nothing to import");
    // Relative names from where the command was started, before anything changes directory.
    for (std::string& s : sources) {
        if (s[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) s = std::string(cwd) + "/" + s;
        }
    }
    if (!home.empty()) {
        if (home[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) home = std::string(cwd) + "/" + home;
        }
        setenv("HOME", home.c_str(), 1);
        reloadLocationTables();
    }

    // What the program's start-up does for the library, without the interface.
    uiSetTestResponder([](const UiAlertRequest& r) {
        lastAlert = r.message + (r.detail.empty() ? "" : ": " + r.detail);
        std::fprintf(stderr, "brevolta-tool import: %s\n", lastAlert.c_str());
        UiAlertAnswer a;
        a.button = r.defaultButton;
        return a;
    });
    loadPrefs();
    initFileSystem();
    initMP3Code();
    loadLibrary(0);
    loadStoredImportSettings();
    initImportQueue();
    startAudioCDs({}, false);

    // The queue, in argument order.
    std::vector<std::pair<std::string, ImportItem*>> queued;
    int status = 0;
    for (const std::string& s : sources) {
        std::string path = s;
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".cue") == 0) {
            std::string why;
            if (addCDImage(path, &path, &why) != 0) {
                std::printf("{\"file\": %s, \"error\": %s}\n", jsonString(s).c_str(), jsonString("not a CD image: " + why).c_str());
                status = 1;
                continue;
            }
        }
        ImportItem* item = addImportSource(path, true);
        if (!item) {
            std::printf("{\"file\": %s, \"error\": \"already queued\"}\n", jsonString(s).c_str());
            continue;
        }
        queued.push_back({s, item});
    }
    // The worker's preparation (tags, CD contents and look-up), then every file in list order.
    importWorkerPass();
    struct Entry {
        std::string record;  // a refusal
        int file = -1;       // else the index of the file's outcome
    };
    std::vector<Entry> entries;
    std::vector<ImportItem*> files;
    for (ImportItem* i = importList; i; i = i->next) {
        if (i->deleted) continue;
        if (i->refusal && (i->srcKind == kImportFile || !i->parent)) {
            entries.push_back({failureRecord(i, i->refusal), -1});
        } else if (isImportableFile(i)) {
            entries.push_back({std::string(), int(files.size())});
            files.push_back(i);
        }
    }
    // Default names in list order, as the worker gives them, before the work is shared out.
    for (ImportItem* f : files) assignDefaultNames(f);

    int n = std::min<int>(int(jobs), int(files.size()));
    std::vector<Outcome> outcomes = n > 1 ? importInProcesses(files, n) : importItems(files);
    for (const Entry& e : entries) {
        bool ok = e.file >= 0 && outcomes[size_t(e.file)].inserted;
        std::printf("%s\n", e.file >= 0 ? outcomes[size_t(e.file)].record.c_str() : e.record.c_str());
        if (!ok) status = 1;
    }
    std::fflush(stdout);
    if (libraryChanged) saveLibrary();
    stopCDLayer();
    return status;
}

}  // namespace

BV_TOOL_COMMAND(import, kUsage.synopsis, "brings files, folders and CDs into the library, as JSON records", runImport);
