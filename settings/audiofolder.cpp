// Moving the audio-files folder: the checks, the placing of each track's files, the switch and
// the undo, and the journal that lets the next start finish a move a crash cut short.

#include "settings/audiofolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/utils.h"
#include "library/songs.h"
#include "platform/files.h"
#include "settings/alerts.h"
#include "settings/prefs.h"

// Moves the track files from the audio folder in use to the one in chosenAudioPath, keeping the
// old names until the switch is made. maybeMoveAudioDir refuses foreign names, duplicates and lack
// of space, gives each track file a link or copy in the new folder, repoints the library, saves
// the preferences and then deletes the old names. Names placed also go into a journal, from which
// finishInterruptedAudioMove cleans up, with the preferences telling it which folder won. The hook
// below, when set, gets the position and count as entries are dealt with.
std::function<void(int done, int total)> audioMoveEntryDone;

namespace {

const char* const kSource = "prefs";
const char* const kJournalName = "brevolta.move";
const char* const kCantChange = "Couldn't change Audio Files location";

struct Entry {
    std::string name;
    bool isFolder = false;
    bool isFile = false;  // a regular file (links and devices are left alone)
    int64_t size = 0;
};

// The visible entries (names not starting with "."), sorted by name.
std::vector<Entry> visibleEntries(const std::string& folder)
{
    std::vector<Entry> out;
    DIR* d = opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list, the same answer as an empty folder.
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        Entry en;
        en.name = e->d_name;
        struct stat st;
        // lstat judges a symbolic link as itself, so it is neither folder nor file. An entry whose
        // lstat fails stays in the list with both flags false and size 0.
        if (lstat((folder + "/" + en.name).c_str(), &st) == 0) {
            en.isFolder = S_ISDIR(st.st_mode);
            en.isFile = S_ISREG(st.st_mode);
            en.size = en.isFile ? int64_t(st.st_size) : 0;
        }
        out.push_back(std::move(en));
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// visibleEntries already drops names with a leading dot, so what matches here is a visible name
// containing the text, such as "a.DS_Store".
bool isDSStore(const std::string& name) { return name.find(".DS_Store") != std::string::npos; }

std::string joinLines(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : "\n") + n;
    return s;
}

// The track number a file name starts with ("100001.mp3" -> 100001), 0 when none.
int32_t leadingNumber(const std::string& name)
{
    // strtol would accept leading blanks and signs, so "+5.mp3" is turned away here.
    if (name.empty() || name[0] < '0' || name[0] > '9') return 0;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(name.c_str(), &end, 10);
    // errno, cleared above, shows a number too big for long; the other tests drop zero and
    // whatever exceeds 32 bits. "3000000000.mp3" therefore gives 0.
    return errno == 0 && v > 0 && v <= INT32_MAX ? int32_t(v) : 0;
}

// The file name that stands for a song without an explicit file spec; the move uses it to decide
// whether a spec can be cleared or must be set.
std::string defaultFileName(const Song* s) { return std::to_string(s->trackID) + "." + songFormatExtension(s->format); }

// ---------------------------------------------------------------------------------------------
// Placing one file

enum PlaceResult { kPlaced = 0, kPlaceFailed = -1, kPlaceCancelled = 1 };

// Copies src to folder/name through a hidden temporary file: the name appears only when the
// copy is whole and on disk. The progress callback is asked between chunks.
PlaceResult copyFile(const std::string& src, const std::string& folder, const std::string& name, std::vector<char>& buf)
{
    // With O_NOFOLLOW the open fails if a symbolic link has taken the file's place since the
    // folder was listed.
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return kPlaceFailed;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return kPlaceFailed;
    }
    // The leading dot hides a leftover from visibleEntries, so it does not turn up as a foreign or
    // duplicate file in a later attempt. Being in the target folder lets the final rename stay
    // within one file system.
    std::string temp = folder + "/.tempMove-" + name;
    // A leftover of the same name must go first, because O_EXCL refuses an existing file.
    unlink(temp.c_str());
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
    if (out < 0) {
        close(in);
        return kPlaceFailed;
    }
    PlaceResult result = kPlaced;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = kPlaceFailed;
            break;
        }
        if (n == 0) break;
        const char* p = buf.data();
        // write may take only part of the chunk, so the loop goes on from where it stopped. If n
        // is still above zero afterwards, a write failed.
        while (n > 0) {
            ssize_t w = write(out, p, size_t(n));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            n -= w;
        }
        if (n > 0) {
            result = kPlaceFailed;
            break;
        }
        if (progressCallback()) {
            result = kPlaceCancelled;
            break;
        }
    }
    close(in);
    // The dates are set after the last write, which would otherwise change the modification time
    // again.
    if (result == kPlaced) {
        const timespec times[2] = {st.st_atim, st.st_mtim};  // the copy keeps the file's dates
        futimens(out, times);
    }
    // The data must be on disk before the rename makes the name visible. The result of close
    // counts too, since some file systems report a late write error only there.
    if (result == kPlaced && fsync(out) != 0) result = kPlaceFailed;
    if (close(out) != 0 && result == kPlaced) result = kPlaceFailed;
    if (result == kPlaced) {
        uint32_t type, creator;
        if (getTypeCreator(src, type, creator) == 0) setTypeCreator(temp, type, creator);  // where the file system has room for them
        std::string dst = folder + "/" + name;
        // The flag makes the rename fail instead of replacing an existing file. EINVAL and ENOSYS
        // mean the flag is not supported here; then a plain rename follows if lstat finds nothing
        // at the target. errno is tested first because lstat may change it.
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
            struct stat existing;
            if ((errno != EINVAL && errno != ENOSYS) || lstat(dst.c_str(), &existing) == 0 || rename(temp.c_str(), dst.c_str()) != 0)
                result = kPlaceFailed;
        }
    }
    if (result != kPlaced) unlink(temp.c_str());
    return result;
}

// ---------------------------------------------------------------------------------------------
// The journal: "old\t<path>", "new\t<path>", then "file\t<name>" per placed file.

struct Journal {
    // An empty path or an fd of -1 means there is no journal; add then does nothing and the move
    // goes on without one.
    std::string path;
    int fd = -1;

    void begin(const std::string& oldFolder, const std::string& newFolder)
    {
        path = pathInFolder(prefsFolder, kJournalName);
        if (path.empty()) return;
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        add("old\t" + oldFolder + "\nnew\t" + newFolder + "\n");
        // The two folder lines are synced before the first file is placed, because the clean-up
        // can do nothing without them.
        fsync(fd);
    }
    void placed(const std::string& name) { add("file\t" + name + "\n"); }
    void add(const std::string& text)
    {
        if (fd >= 0 && write(fd, text.data(), text.size()) != ssize_t(text.size())) {
            // A journal that cannot be written only costs the clean-up after a crash.
        }
    }
    void end()
    {
        if (fd >= 0) close(fd);
        fd = -1;
        // Removing the journal marks the move as over, so this must follow the last delete.
        if (!path.empty()) unlink(path.c_str());
    }
};

bool sameFileOrCopy(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    // Both names must exist as regular files, so the clean-up deletes a name only while the folder
    // being kept has one too.
    if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
    // Hard links share device and inode. A copy has an inode of its own, so there equal size
    // decides.
    return (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) || sa.st_size == sb.st_size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The checks

std::vector<std::string> foreignAudioFolderFiles(const std::string& folder)
{
    static regex_t pattern;
    // The pattern is compiled on the first call and reused. "100001.mp3" passes, while "song.mp3"
    // is listed as foreign; subfolders are tested by name like files.
    static bool compiled = regcomp(&pattern, "^([0-9]*|.temp[^.]*).(mp3|ovw|vmp|aiff|wav|raw)$", REG_EXTENDED | REG_NOSUB) == 0;
    if (!compiled) fatalError(-1, "maybeMoveAudioDir", kSource, 306);
    std::vector<std::string> out;
    for (const Entry& e : visibleEntries(folder))
        if (!isDSStore(e.name) && regexec(&pattern, e.name.c_str(), 0, nullptr, 0) != 0) out.push_back(e.name);
    return out;
}

std::vector<std::string> duplicateAudioFolderFiles(const std::string& oldFolder, const std::string& newFolder)
{
    // Subfolder names count as well, and names are compared exactly, including case.
    std::set<std::string> oldNames;
    for (const Entry& e : visibleEntries(oldFolder)) oldNames.insert(e.name);
    std::vector<std::string> out;
    for (const Entry& e : visibleEntries(newFolder))
        if (!isDSStore(e.name) && oldNames.count(e.name)) out.push_back(e.name);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The move

void maybeMoveAudioDir()
{
    // The progress alert and the prompts keep the interface running: a second OK meanwhile
    // must not start a second move.
    static bool moving = false;
    if (moving) return;

    struct stat newStat, oldStat;
    FileSpec newFolder;
    // The order matters: the path must be set and be a folder before it becomes a spec, and
    // sameFolder reads the spec that folderSpecFromPath has just filled.
    if (!chosenAudioPath[0] || stat(chosenAudioPath, &newStat) != 0 || !S_ISDIR(newStat.st_mode) ||
        folderSpecFromPath(chosenAudioPath, newFolder) != 0 || sameFolder(newFolder, audioFilesFolder))
        return;
    std::string oldPath = folderPath(audioFilesFolder);
    if (oldPath.empty() || stat(oldPath.c_str(), &oldStat) != 0) fatalError(-1, "maybeMoveAudioDir", kSource, 301);
    std::string newPath = folderPath(newFolder);
    if (newPath.empty()) return;
    // Device and inode expose a second path to the same folder, whose files would otherwise be
    // compared with themselves as duplicates.
    if (oldStat.st_dev == newStat.st_dev && oldStat.st_ino == newStat.st_ino) return;  // the same folder, however named

    std::vector<std::string> foreign = foreignAudioFolderFiles(newPath);
    if (!foreign.empty()) {
        doListAlert("Illegal Files", kCantChange,
                    "The following files already exist in the new Audio Files folder you have chosen. Only files created by "
                    "Brevolta should be in that folder. You will have to move or delete them before the Audio Files folder "
                    "can be changed to this new location.",
                    joinLines(foreign).c_str());
        return;
    }
    std::vector<std::string> duplicates = duplicateAudioFolderFiles(oldPath, newPath);
    if (!duplicates.empty()) {
        doListAlert("Duplicate Files", kCantChange,
                    "The following files exist in both the original and new locations for the Audio Files folder. You will "
                    "have to move or delete one copy of each of them before the Audio Files folder can be changed to this "
                    "new location.",
                    joinLines(duplicates).c_str());
        return;
    }

    std::vector<Entry> entries = visibleEntries(oldPath);
    const int n = int(entries.size());
    const bool sameVolume = oldStat.st_dev == newStat.st_dev;
    int64_t total = 0;
    for (const Entry& e : entries) total += e.size;
    // Links on one volume take no room for file data, so space is checked only between volumes.
    // The total covers the regular files found, including those that belong to no track.
    if (!sameVolume) {
        VolumeInfo vol;
        if (volumeInfoForPath(newPath, vol) != 0) fatalError(-1, "maybeMoveAudioDir", kSource, 349);
        if (!(int64_t(vol.freeBytes) > total)) {
            char detail[256];
            std::snprintf(detail, sizeof detail,
                          "The volume you have chosen for the Audio Files folder doesn't have enough space for it: %d MB "
                          "required, %d MB available.",
                          int(total / 1048576), int(std::min<uint64_t>(vol.freeBytes / 1048576, INT32_MAX)));
            doAlert("Insufficient disk space", detail);
            return;
        }
    }

    // Each return from here on must clear this flag, or no further move could start until the
    // program is restarted.
    moving = true;
    // Linking is quick, so on one volume progress shows only above 500 entries; copying shows it
    // above 20.
    const bool showProgress = sameVolume ? n > 500 : n > 20;
    if (showProgress) startProgAlert("Moving files", 1);
    Journal journal;
    journal.begin(oldPath, newPath);

    std::vector<std::string> placed;  // names now in both folders
    std::vector<char> buf(1 << 20);
    bool cancelled = false, failed = false, dontWarn = false;
    int64_t bytesDone = 0;
    uint32_t lastYield = 0;
    for (int i = 1; i <= n && !cancelled && !failed; ++i) {
        const Entry& e = entries[size_t(i - 1)];
        if (e.isFolder) {
            if (audioMoveEntryDone) audioMoveEntryDone(i, n);
            continue;
        }
        bytesDone += e.size;
        yieldThrottle(&lastYield, 8);
        int cancel = 0;
        // On one volume progress follows the entry number, so entry 3 of 12 gives 25. Between
        // volumes it follows bytes, the current file included, and a total of zero gives 100
        // instead of a division by zero.
        progressUpdate(20, int(sameVolume ? int64_t(i) * 100 / n : (total > 0 ? bytesDone * 100 / total : 100)), &cancel);
        if (cancel) {
            cancelled = true;
            break;
        }
        // Only a regular file whose leading number belongs to a known track is moved; other
        // entries stay in the old folder.
        Song* song = e.isFile ? findSongByID(leadingNumber(e.name)) : nullptr;
        if (song) {
            std::string src = oldPath + "/" + e.name, dst = newPath + "/" + e.name;
            PlaceResult r = kPlaceFailed;
            // A second name for the same file: the file never leaves the folder in use.
            if (sameVolume && link(src.c_str(), dst.c_str()) == 0)
                r = kPlaced;
            else if (!sameVolume || errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP || errno == EOPNOTSUPP)
                r = copyFile(src, newPath, e.name, buf);  // file systems without links copy
            if (r == kPlaceCancelled) {
                cancelled = true;
                break;
            }
            if (r == kPlaced) {
                // Recorded only once the file is in place, since this list drives the undo, the
                // library update and the deletion of the old names.
                placed.push_back(e.name);
                journal.placed(e.name);
            } else {
                // The progress alert must be ended before it can be started again, so it closes
                // around the prompt and reopens only if the move goes on.
                if (showProgress) endProgAlert();
                if (!dontWarn) {
                    char message[1024];
                    std::snprintf(message, sizeof message,
                                  "An error occurred while moving %s to the new folder (associated track is \"%s / %s\").",
                                  e.name.c_str(), song->title ? song->title : "", song->artist ? song->artist : "");
                    int b = doPrompt("Error moving file", message, "Cancel", "Continue", "Continue & don't warn", 1);
                    if (b == 3) dontWarn = true;
                    // An answer of 0, when no valid button was pressed, stops the move just as
                    // Cancel does.
                    if (b != 2 && b != 3) failed = true;
                }
                if (showProgress && !failed) startProgAlert("Moving files", 1);
            }
        }
        if (audioMoveEntryDone) audioMoveEntryDone(i, n);
    }
    if (showProgress) endProgAlert();

    if (cancelled || failed) {
        // The old folder still has everything: the new names go, nothing else changes.
        for (const std::string& name : placed) unlink((newPath + "/" + name).c_str());
        // The new names are deleted before the journal, so a crash in between still lets the next
        // start finish the undo.
        journal.end();
        moving = false;
        return;
    }

    // Where the library names files of the old folder explicitly, it now names the new one;
    // a track whose file stayed behind (a failure the user chose to go past) keeps pointing at
    // it, so that it still plays from where it is.
    std::set<std::string> placedSet(placed.begin(), placed.end());
    // Taken before audioFilesFolder changes, since the loop must recognise specs that point into
    // the old folder.
    FileSpec oldFolder = specFolder(audioFilesFolder);
    for (Song* s = songList; s; s = s->next) {
        if (s->fileSpec.hasName() && sameFolder(s->fileSpec, oldFolder)) {
            std::string name = specName(s->fileSpec);
            if (!placedSet.count(name)) continue;
            // A file with the default name needs no spec: an empty one means that name in the
            // folder in use, which is about to be the new one.
            if (name == defaultFileName(s))
                s->fileSpec = FileSpec{};
            else if (specInFolder(newFolder, name, s->fileSpec) != 0)
                continue;
            libraryChanged = 1;
        } else if (!s->fileSpec.hasName() && !placedSet.count(defaultFileName(s))) {
            // Its audio file stayed behind (it failed, or is no plain file): it plays from there.
            struct stat st;
            // If the file is missing from the old folder as well, the spec stays empty.
            if (lstat((oldPath + "/" + defaultFileName(s)).c_str(), &st) == 0 &&
                specInFolder(oldFolder, defaultFileName(s), s->fileSpec) == 0)
                libraryChanged = 1;
        }
    }
    // The switch: from here on the new folder is the one in use, after a crash too.
    audioFilesFolder = newFolder;
    // Saving comes before the deletes. The other way round, a crash in between would leave the
    // preferences naming a folder whose files are gone.
    savePrefs();
    for (const std::string& name : placed) unlink((oldPath + "/" + name).c_str());
    journal.end();
    recheckAllSongFiles();
    moving = false;
}

// ---------------------------------------------------------------------------------------------
// After a crash

void finishInterruptedAudioMove()
{
    std::string path = pathInFolder(prefsFolder, kJournalName);
    if (path.empty()) return;
    std::ifstream in(path);
    // No journal means that no move was cut short, the usual case at start.
    if (!in) return;
    std::string line, oldPath, newPath;
    std::vector<std::string> names;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        // Splitting at the first tab keeps later tabs as part of the path or name.
        std::string key = line.substr(0, tab), value = line.substr(tab + 1);
        // A file name is taken only if it is not empty, has no slash and does not start with a
        // dot, so the deletes below stay directly inside the folder.
        if (key == "old") oldPath = value;
        else if (key == "new") newPath = value;
        else if (key == "file" && !value.empty() && value.find('/') == std::string::npos && value[0] != '.') names.push_back(value);
    }
    in.close();
    if (!oldPath.empty() && !newPath.empty()) {
        // The preferences name the new folder only once the move was complete.
        bool done = folderPath(audioFilesFolder) == newPath;
        // If the preferences name the new folder, the leftovers in the old one go; if they still
        // name the old folder, the names placed in the new one go.
        const std::string& keep = done ? newPath : oldPath;
        const std::string& drop = done ? oldPath : newPath;
        // Names already deleted before the crash fail the comparison and are passed over, so the
        // clean-up can be repeated.
        for (const std::string& name : names)
            if (sameFileOrCopy(keep + "/" + name, drop + "/" + name)) unlink((drop + "/" + name).c_str());
        std::fprintf(stderr, "Brevolta: an interrupted move of the audio files folder was %s\n", done ? "completed" : "undone");
    }
    // The journal goes last, so a crash during the clean-up makes the next start run it again. It
    // also goes when a folder line is missing and nothing could be done.
    unlink(path.c_str());
}
