// File locations on Linux: the volume, folder and name tables behind FileSpec records, atomic
// file replacement and Mac type/creator codes in extended attributes.

#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// ---------------------------------------------------------------------------------------------
// Home and program folders

std::string homeDir()
{
    // HOME is looked up on every call, so a change during the run takes effect at once; tables()
    // relies on this to switch to another table file. An empty HOME counts as unset.
    const char* h = std::getenv("HOME");
    if (h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string prefsFolderPath() { return homeDir() + "/Library/Preferences/Brevolta"; }

std::string executableFolder()
{
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string p(buf);
    size_t slash = p.rfind('/');
    // For a program directly in the root, slash is 0 and substr would give an empty string, hence
    // the separate "/".
    return slash == 0 ? "/" : p.substr(0, slash);
}

// ---------------------------------------------------------------------------------------------
// Small path helpers

static bool isDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string realPath(const std::string& p)
{
    char* r = realpath(p.c_str(), nullptr);
    // An empty result means the path does not resolve, for example because a component is missing;
    // callers test for that.
    if (!r) return std::string();
    std::string s(r);
    free(r);
    return s;
}

static std::string joinPath(const std::string& a, const std::string& b)
{
    // An empty second part returns the first unchanged, without a trailing slash. folderPathLocked
    // needs this for a volume's root, whose stored relative path is "".
    if (b.empty()) return a;
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

static int mkdirs(const std::string& path)
{
    std::string cur;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') cur = "/", i = 1;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        // Doubled or trailing slashes give an empty component, which is skipped: "/a//b" creates
        // "/a" and then "/a/b".
        if (j > i) {
            cur = joinPath(cur, path.substr(i, j - i));
            if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return -1;
        }
        i = j + 1;
    }
    // EEXIST is accepted above even when the existing entry is a plain file, so only this last
    // check proves that a folder is there.
    return isDir(path) ? 0 : -1;
}

// Mounts from /proc/self/mountinfo.
struct MountEntry {
    std::string mountPoint;
    std::string options;
    unsigned major = 0, minor = 0;
};

// The kernel writes blanks and backslashes in mount points as a backslash and three octal digits:
// "\040" becomes 0*64 + 4*8 + 0 = 32, a space. Without this step, a mount point with a space would
// never match a real path.
static std::string unescapeMountField(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1])) {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

static std::vector<MountEntry> readMounts()
{
    std::vector<MountEntry> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, devno, root, mp, opts;
        if (!(ls >> id >> parent >> devno >> root >> mp >> opts)) continue;
        MountEntry e;
        e.mountPoint = unescapeMountField(mp);
        e.options = opts;
        std::sscanf(devno.c_str(), "%u:%u", &e.major, &e.minor);
        mounts.push_back(e);
    }
    return mounts;
}

static bool pathUnder(const std::string& path, const std::string& mp)
{
    if (mp == "/") return true;
    // The character after the prefix must be a slash or the end; otherwise "/mnt/cdrom" would
    // count as lying under "/mnt/cd".
    return path.compare(0, mp.size(), mp) == 0 && (path.size() == mp.size() || path[mp.size()] == '/');
}

// The mount holding an absolute real path (the longest matching mount point; later entries
// win ties, as they are mounted over earlier ones).
static bool mountFor(const std::string& real, MountEntry& out)
{
    bool found = false;
    for (const auto& m : readMounts()) {
        if (pathUnder(real, m.mountPoint) && (!found || m.mountPoint.size() >= out.mountPoint.size())) {
            out = m;
            found = true;
        }
    }
    if (!found) {
        // Reached when mountinfo cannot be read or lists no match. Device 0:0 makes
        // volumeInfoForPath report the volume as not ejectable.
        out = MountEntry{"/", "rw", 0, 0};
        found = true;
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// The tables

namespace {

// Table text: bytes up to space, '%' and DEL are written as %XX.
std::string escapeField(const std::string& s)
{
    std::string out;
    char hex[4];
    for (unsigned char c : s) {
        // parseTables splits lines at white space, so an escaped field has to stay a single token.
        // "%" is escaped too, to keep decoding unambiguous: "50% a" is stored as "50%25%20a".
        if (c <= 0x20 || c == '%' || c == 0x7f) {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out.empty() ? std::string("%") : out;  // a lone "%" is the empty text
}

std::string unescapeField(const std::string& s)
{
    if (s == "%") return std::string();
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A "%" without two hex digits after it is kept as it stands, so a damaged field still
        // decodes to something and stoi cannot throw here.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
            std::isxdigit((unsigned char)s[i + 2])) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct FolderEntry {
    int16_t volume = 0;
    std::string rel;  // path inside the volume, no leading or trailing "/"; "" = its root
};

// What a FileSpec's numbers stand for: vRefNum selects a volume, parID a folder entry that must
// belong to that volume, and an escaped name field an entry in names. The next... counters are the
// candidates for new entries. Guarded by gMutex.
struct Tables {
    std::string file;  // the table file these were loaded from
    bool loaded = false;
    // Set while entries exist in memory that could not be written. TableUpdate then does not
    // reload from disk, which would drop them.
    bool saveFailed = false;
    std::map<int16_t, std::string> volumes;  // ref -> mount point
    std::map<int32_t, FolderEntry> folders;
    std::map<int32_t, std::string> names;
    int16_t nextVolume = -100;  // volume references count down from -100, as the originals did
    int32_t nextFolder = 16;
    int32_t nextName = 1;

    // Resets the entries and counters only; file, loaded and saveFailed belong to
    // loadTablesFromDisk.
    void clear()
    {
        volumes.clear();
        folders.clear();
        names.clear();
        nextVolume = -100;
        nextFolder = 16;
        nextName = 1;
    }
};

std::mutex gMutex;
Tables gTables;

std::string tableFilePath() { return prefsFolderPath() + "/brevolta.locations"; }

// Reads the text that formatTables writes: a header line, then one entry per line, marked v, d or
// n. Lines of another kind, with missing fields or with numbers out of range are skipped one by
// one.
void parseTables(Tables& t, const std::string& text)
{
    t.clear();
    std::istringstream in(text);
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind;
        if (!(ls >> kind)) continue;
        if (!header) {
            if (kind != "brevolta-locations") return;  // not ours: start empty
            header = true;
            continue;
        }
        try {
            if (kind == "v") {
                std::string ref, mp;
                if (!(ls >> ref >> mp)) continue;
                int r = std::stoi(ref);
                // 0 is refused because findVolume returns it for "not found"; the same holds for
                // folder and name IDs below.
                if (r == 0 || r < INT16_MIN || r > INT16_MAX) continue;
                t.volumes[int16_t(r)] = unescapeField(mp);
                // Keeps the counter below the lowest reference read: after "v -103" the next one
                // is -104, while a reference above the counter leaves it alone.
                if (r <= t.nextVolume) t.nextVolume = int16_t(r - 1);
            } else if (kind == "d") {
                std::string id, vol, rel;
                if (!(ls >> id >> vol >> rel)) continue;
                long i = std::stol(id);
                int v = std::stoi(vol);
                if (i <= 0 || i > INT32_MAX || v == 0 || v < INT16_MIN || v > INT16_MAX) continue;
                t.folders[int32_t(i)] = FolderEntry{int16_t(v), unescapeField(rel)};
                // Folder IDs count upwards, so the counter moves past the highest one read.
                // Reusing an ID would make stored locations point to a different folder.
                if (i >= t.nextFolder) t.nextFolder = int32_t(i + 1);
            } else if (kind == "n") {
                std::string id, name;
                if (!(ls >> id >> name)) continue;
                long i = std::stol(id);
                if (i <= 0 || i > INT32_MAX) continue;
                t.names[int32_t(i)] = unescapeField(name);
                if (i >= t.nextName) t.nextName = int32_t(i + 1);
            }
        } catch (const std::exception&) {
            // A damaged line is skipped; the rest of the table still serves.
        }
    }
}

std::string formatTables(const Tables& t)
{
    std::string out = "brevolta-locations 1\n";
    for (const auto& [ref, mp] : t.volumes) out += "v " + std::to_string(ref) + " " + escapeField(mp) + "\n";
    for (const auto& [id, f] : t.folders)
        out += "d " + std::to_string(id) + " " + std::to_string(f.volume) + " " + escapeField(f.rel) + "\n";
    for (const auto& [id, n] : t.names) out += "n " + std::to_string(id) + " " + escapeField(n) + "\n";
    return out;
}

void loadTablesFromDisk(Tables& t)
{
    std::vector<uint8_t> data;
    t.file = tableFilePath();
    // Set even when the file is missing or unreadable, which simply gives empty tables; otherwise
    // each lookup would try the disk again.
    t.loaded = true;
    t.saveFailed = false;
    if (readWholeFile(t.file, data) == 0)
        parseTables(t, std::string(data.begin(), data.end()));
    else
        t.clear();
}

// Tables for the current HOME, loaded on first use. Caller holds gMutex.
Tables& tables()
{
    // The path is compared on each use, so a changed HOME loads that home's tables instead of
    // mixing the two.
    if (!gTables.loaded || gTables.file != tableFilePath()) loadTablesFromDisk(gTables);
    return gTables;
}

// Adding an entry: other processes (the program, brevolta-tool) may add entries too, so the
// file is locked, read again, changed and replaced. Caller holds gMutex.
class TableUpdate {
public:
    // Construct this before adding an entry, then search gTables again: the reload may have
    // brought in the same entry from another process. The reload changes gTables in place, so
    // references to it stay valid but iterators into its maps do not.
    TableUpdate()
    {
        Tables& t = tables();
        if (t.saveFailed) return;  // the in-memory tables are the only complete copy
        if (mkdirs(prefsFolderPath()) != 0) return;
        // The lock is on a separate file because saving replaces the table file by rename. A lock
        // on the table itself would stay with the old inode, and the next process would lock the
        // new one unhindered.
        lockFd_ = open((t.file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lockFd_ >= 0) {
            while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        // Reading again under the lock keeps what other processes have added and moves the
        // counters past their IDs, so neither side overwrites the other's entries.
        loadTablesFromDisk(t);
    }
    ~TableUpdate()
    {
        if (lockFd_ >= 0) close(lockFd_);  // releases the lock
    }
    void save()
    {
        Tables& t = gTables;
        std::string text = formatTables(t);
        int err = mkdirs(prefsFolderPath()) == 0 ? replaceFileAtomically(t.file, text.data(), text.size()) : ENOENT;
        if (err != 0) {
            // Reported once per run of failures, not for each entry recorded while the disk stays
            // unwritable.
            if (!t.saveFailed)
                std::fprintf(stderr, "Brevolta: cannot save the location table %s (%s); locations recorded now "
                                     "will not resolve after a restart\n",
                             t.file.c_str(), std::strerror(err));
            t.saveFailed = true;
        } else {
            t.saveFailed = false;  // the file holds everything again
        }
    }

private:
    int lockFd_ = -1;
};

int16_t findVolume(Tables& t, const std::string& mp)
{
    // A linear search by value, as the map is keyed by reference. The result 0 means none, since
    // no stored reference is 0.
    for (const auto& [ref, m] : t.volumes)
        if (m == mp) return ref;
    return 0;
}

int32_t findFolder(Tables& t, int16_t vol, const std::string& rel)
{
    for (const auto& [id, f] : t.folders)
        if (f.volume == vol && f.rel == rel) return id;
    return 0;
}

int32_t findName(Tables& t, const std::string& name)
{
    for (const auto& [id, n] : t.names)
        if (n == name) return id;
    return 0;
}

bool nameNeedsEscape(const std::string& name)
{
    // 63 bytes is what the record's name field can hold. Control bytes, including zero, and bytes
    // above 0x7e go through the names table as well, so a plain name can never start with the zero
    // byte that isEscapedName looks for.
    if (name.size() > 63) return true;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7e) return true;
    return false;
}

// An escaped name field holds a zero byte, "#" and the decimal ID of an entry in the names table.
bool isEscapedName(const FileSpec& s) { return s.name[0] >= 2 && s.name[1] == 0 && s.name[2] == '#'; }

// Folder path from the tables, "" when unknown. Caller holds gMutex.
std::string folderPathLocked(int16_t vol, int32_t dirID)
{
    Tables& t = tables();
    auto f = t.folders.find(dirID);
    // A folder ID stored with a different volume reference is treated as unknown, so a record with
    // mismatched halves does not resolve to some other folder.
    if (f == t.folders.end() || f->second.volume != vol) return std::string();
    auto v = t.volumes.find(vol);
    if (v == t.volumes.end()) return std::string();
    return joinPath(v->second, f->second.rel);
}

int setSpecNameLocked(FileSpec& spec, const std::string& name)
{
    if (!nameNeedsEscape(name)) {
        spec.setNameField(name);
        return 0;
    }
    int32_t id = findName(tables(), name);
    if (!id) {
        TableUpdate up;
        // Searched a second time because the constructor above may have reloaded the tables;
        // another process could have recorded this name since the first search.
        id = findName(gTables, name);
        if (!id) {
            id = gTables.nextName++;
            gTables.names[id] = name;
            up.save();
        }
    }
    // For ID 12 the field becomes the four bytes 0, "#", "1", "2", with 4 in the length byte.
    std::string field(1, '\0');
    field += "#" + std::to_string(id);
    spec.setNameField(field);
    return 0;
}

std::string specNameLocked(const FileSpec& spec)
{
    if (!spec.hasName()) return std::string();
    if (!isEscapedName(spec)) return spec.nameField();
    std::string digits = spec.nameField().substr(2);
    char* end = nullptr;
    long id = std::strtol(digits.c_str(), &end, 10);
    // Anything but a positive number up to the end of the field gives an empty name, which
    // specToPath turns into an error.
    if (digits.empty() || *end || id <= 0) return std::string();
    auto it = tables().names.find(int32_t(id));
    return it == tables().names.end() ? std::string() : it->second;
}

int folderSpecLocked(const std::string& folderPath, FileSpec& spec)
{
    std::string real = realPath(folderPath);
    if (real.empty() || !isDir(real)) return -1;
    MountEntry m;
    mountFor(real, m);
    // The folder is stored relative to its mount point: "/media/x/Music/A" on the mount "/media/x"
    // gives "/Music/A", and the loop below removes the leading slash. The mount point itself gives
    // "", the volume's root.
    std::string rel = real.size() > m.mountPoint.size() ? real.substr(m.mountPoint.size()) : std::string();
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);

    Tables& t = tables();
    int16_t vol = findVolume(t, m.mountPoint);
    int32_t dir = vol ? findFolder(t, vol, rel) : 0;
    // Known folders are answered from memory. Only a miss takes the file lock, and both searches
    // are then repeated on the reloaded tables.
    if (!vol || !dir) {
        TableUpdate up;
        vol = findVolume(gTables, m.mountPoint);
        bool changed = false;
        if (!vol) {
            // An int16 has 65535 values other than 0, so stopping at 65000 entries guarantees that
            // the search for an unused reference below comes to an end.
            if (gTables.volumes.size() >= 65000) return -1;
            while (gTables.volumes.count(gTables.nextVolume) || gTables.nextVolume == 0) --gTables.nextVolume;
            vol = gTables.nextVolume--;
            gTables.volumes[vol] = m.mountPoint;
            changed = true;
        }
        dir = findFolder(gTables, vol, rel);
        if (!dir) {
            // The last ID is never handed out, because incrementing the counter past it would
            // overflow.
            if (gTables.nextFolder == INT32_MAX) return -1;
            dir = gTables.nextFolder++;
            gTables.folders[dir] = FolderEntry{vol, rel};
            changed = true;
        }
        if (changed) up.save();
    }
    // Filled in only once everything has succeeded, so a failed call leaves the caller's record
    // unchanged. The empty name makes the record stand for the folder itself.
    spec = FileSpec{};
    spec.vRefNum = vol;
    spec.parID = dir;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locations <-> paths

int specToPath(const FileSpec& spec, std::string& path)
{
    // Returns -2 for an unset record and -1 when the folder is unknown or not on disk now. The
    // last component is not checked, so a file still to be created gets a path too; specExists
    // does the check.
    if (specIsUnset(spec)) return -2;
    std::lock_guard<std::mutex> lock(gMutex);
    std::string folder = folderPathLocked(spec.vRefNum, spec.parID);
    if (folder.empty() || !isDir(folder)) return -1;
    if (!spec.hasName()) {
        path = folder;
        return 0;
    }
    std::string name = specNameLocked(spec);
    // A record may have been read from a file, so its name could be anything. A slash, "." or ".."
    // would lead out of the recorded folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
    path = joinPath(folder, name);
    return 0;
}

int folderSpecFromPath(const std::string& folderPath, FileSpec& spec)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return folderSpecLocked(folderPath, spec);
}

int specFromPath(const std::string& path, FileSpec& spec)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        // "/", "." or "..": the folder itself, seen from its parent.
        std::string real = realPath(p);
        // The root has no parent folder and therefore cannot be expressed as parent plus name.
        if (real.empty() || real == "/") return -1;
        // Called before gMutex is taken, since the mutex is not recursive. The resolved path ends
        // in an ordinary name, so this goes only one level deep.
        return specFromPath(real, spec);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    FileSpec folder;
    // The parent must exist, because it is resolved on disk; the named item need not.
    if (folderSpecLocked(parent, folder) != 0) return -1;
    spec = folder;
    return setSpecNameLocked(spec, name);
}

int specInFolder(const FileSpec& folder, const std::string& name, FileSpec& out)
{
    if (specIsUnset(folder) || name.empty() || name.find('/') != std::string::npos) return -1;
    std::lock_guard<std::mutex> lock(gMutex);
    // Asks only that the folder be in the tables, not that it is on disk, so a location can be
    // made while its volume is absent.
    if (folderPathLocked(folder.vRefNum, folder.parID).empty()) return -1;
    out = FileSpec{};
    out.vRefNum = folder.vRefNum;
    out.parID = folder.parID;
    return setSpecNameLocked(out, name);
}

FileSpec specFolder(const FileSpec& spec)
{
    FileSpec f;
    f.vRefNum = spec.vRefNum;
    f.parID = spec.parID;
    return f;
}

std::string specName(const FileSpec& spec)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return specNameLocked(spec);
}

int setSpecName(FileSpec& spec, const std::string& name)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return setSpecNameLocked(spec, name);
}

bool specExists(const FileSpec& spec)
{
    std::string p;
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is missing still counts as
    // existing.
    return specToPath(spec, p) == 0 && lstat(p.c_str(), &st) == 0;
}

void reloadLocationTables()
{
    std::lock_guard<std::mutex> lock(gMutex);
    // Only the copy in memory is dropped; the next call of tables() loads the file again.
    gTables = Tables{};
}

// ---------------------------------------------------------------------------------------------
// Volumes

static bool removableDevice(unsigned major, unsigned minor)
{
    // sysfs keeps "removable" with the whole disk. For a partition the first path does not exist,
    // and the second finds the attribute in its parent, the disk.
    for (const char* rel : {"/removable", "/../removable"}) {
        std::string p = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + rel;
        std::ifstream in(p);
        int v = 0;
        if (in >> v) return v == 1;
    }
    return false;
}

int volumeInfoForPath(const std::string& path, VolumeInfo& info)
{
    std::string real = realPath(path);
    if (real.empty()) return -1;
    MountEntry m;
    mountFor(real, m);
    info = VolumeInfo{};
    info.mountPoint = m.mountPoint;
    struct statvfs sv;
    if (statvfs(real.c_str(), &sv) != 0) return -1;
    // f_bavail counts what an unprivileged user may still fill, in units of f_frsize.
    info.freeBytes = uint64_t(sv.f_bavail) * uint64_t(sv.f_frsize);
    // The added commas make the search match a whole option: "rw,errors=remount-ro" does not
    // contain ",ro,".
    bool roOption = ("," + m.options + ",").find(",ro,") != std::string::npos;
    // A folder this user may not write to is reported as read-only even when the volume itself is
    // writable.
    info.readOnly = roOption || (sv.f_flag & ST_RDONLY) || access(real.c_str(), W_OK) != 0;
    // Major number 0 is used for file systems without a block device, which have no entry to look
    // up in sysfs.
    info.ejectable = m.major != 0 && removableDevice(m.major, m.minor);
    return 0;
}

int volumeInfoForSpec(const FileSpec& spec, VolumeInfo& info)
{
    std::string p;
    if (specToPath(specFolder(spec), p) != 0) return -1;
    return volumeInfoForPath(p, info);
}

// ---------------------------------------------------------------------------------------------
// Saving files safely

static mode_t currentUmask()
{
    // umask() can be read only by setting it, which would briefly change the mode of files that
    // other threads create. /proc shows it without that; 022 serves when the line is absent.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtol(line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

// ---------------------------------------------------------------------------------------------
// Staged files

StagedFile::~StagedFile() { abandon(); }

int StagedFile::open(const std::string& path)
{
    abandon();
    size_t slash = path.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return EINVAL;
    // The temporary file lies in the target's own folder because rename cannot move a file between
    // file systems.
    std::string tmpl = joinPath(dir_, "." + base + ".tmp-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat old;
    // mkostemp creates the file with mode 0600. A replaced file passes on its permissions, and a
    // new one gets the usual default: with umask 022, 0666 becomes 0644.
    mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~currentUmask());
    if (fchmod(fd, mode) != 0) {
        int err = errno;
        close(fd);
        unlink(name.data());
        return err;
    }
    // The members are set only after every step has worked, so a failed open leaves nothing for
    // abandon to clean up.
    fd_ = fd;
    path_ = path;
    tmp_ = name.data();
    return 0;
}

int StagedFile::write(const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked for, so the loop goes on with the remainder. An
        // error returns errno and leaves the file staged until commit or abandon.
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= size_t(n);
    }
    return 0;
}

int StagedFile::commit(uint32_t type, uint32_t creator)
{
    if (fd_ < 0) return EBADF;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    int err = fsync(fd_) != 0 ? errno : 0;
    if (!err && (type || creator)) {
        uint8_t info[32] = {};
        for (int i = 0; i < 4; ++i) {
            // The type goes into bytes 0 to 3 and the creator into 4 to 7, high byte first: for
            // 0x41494646, byte 0 is 0x41 and byte 3 is 0x46.
            info[i] = uint8_t(type >> (24 - 8 * i));
            info[4 + i] = uint8_t(creator >> (24 - 8 * i));
        }
        fsetxattr(fd_, "user.com.apple.FinderInfo", info, sizeof info, 0);  // unsupported: no codes
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // rename may happen.
    if (close(fd_) != 0 && !err) err = errno;
    fd_ = -1;
    if (!err && rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err) {
        unlink(tmp_.c_str());
        tmp_.clear();
        return err;
    }
    // The temporary name no longer exists; clearing it keeps abandon from unlinking it later.
    tmp_.clear();
    // Syncing the folder makes the rename itself survive a crash. Failures are ignored, as the new
    // file is already in place.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// Does nothing after a commit or when called twice, because both members are cleared. open and the
// destructor depend on that.
void StagedFile::abandon()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) unlink(tmp_.c_str());
    tmp_.clear();
}

int replaceFileAtomically(const std::string& path, const void* data, size_t size, uint32_t type, uint32_t creator)
{
    StagedFile file;
    int err = file.open(path);
    // When a step fails the rest are skipped, and the destructor of file removes the temporary
    // file, leaving the old file untouched.
    if (!err) err = file.write(data, size);
    if (!err) err = file.commit(type, creator);
    return err;
}

namespace {

template <typename Read>
ssize_t readLoop(size_t n, Read read)
{
    // Repeats read until n bytes have arrived or the file ends. An error after some bytes returns
    // the short count; -1 is returned only when nothing was read.
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return got ? ssize_t(got) : -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

}  // namespace

std::atomic<FileContentSupplier> fileContentSupplier{nullptr};

ssize_t readFully(int fd, void* buf, size_t n)
{
    if (FileContentSupplier supply = fileContentSupplier.load(std::memory_order_acquire)) {
        // The supplier works with explicit positions, so the descriptor's own offset is looked up
        // first. On a pipe lseek fails, the supplier is not asked, and the plain read below takes
        // over.
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        bool supplied = false;
        ssize_t got = at < 0 ? -1 : supply(fd, buf, n, at, &supplied);
        if (supplied) {
            // Moves the offset past the supplied bytes, as read itself would, so that the next
            // call continues from there.
            if (got > 0) ::lseek(fd, at + got, SEEK_SET);
            return got;
        }
    }
    return readLoop(n, [&](size_t got) { return ::read(fd, static_cast<uint8_t*>(buf) + got, n - got); });
}

ssize_t readFullyAt(int fd, void* buf, size_t n, off_t at)
{
    if (FileContentSupplier supply = fileContentSupplier.load(std::memory_order_acquire)) {
        bool supplied = false;
        ssize_t got = supply(fd, buf, n, at, &supplied);
        // A supplied result is final even when it is an error. Falling through to pread would
        // return the file's own bytes in place of the supplier's.
        if (supplied) return got;
    }
    return readLoop(n, [&](size_t got) {
        return ::pread(fd, static_cast<uint8_t*>(buf) + got, n - got, at + off_t(got));
    });
}

int readWholeFile(const std::string& path, std::vector<uint8_t>& data)
{
    data.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return EISDIR;
    }
    // The size only saves reallocations. Reading continues to the end of the file, so files that
    // report size 0, as those in /proc do, are read in full.
    if (st.st_size > 0) data.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return err;
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Type and creator

int setTypeCreator(const std::string& path, uint32_t type, uint32_t creator)
{
    uint8_t info[32] = {};
    ssize_t have = getxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info);
    // Finder info is 32 bytes long. Any other result, including a missing attribute, starts from
    // zeros so that no partial data is written back.
    if (have != 32) std::memset(info, 0, sizeof info);  // keep the rest of existing Finder info
    for (int i = 0; i < 4; ++i) {
        info[i] = uint8_t(type >> (24 - 8 * i));
        info[4 + i] = uint8_t(creator >> (24 - 8 * i));
    }
    return setxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0) == 0 ? 0 : -1;
}

int getTypeCreator(const std::string& path, uint32_t& type, uint32_t& creator)
{
    uint8_t info[32];
    // A missing attribute or one of the wrong length returns -1 and leaves both outputs unchanged.
    if (getxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info) != 32) return -1;
    type = uint32_t(info[0]) << 24 | uint32_t(info[1]) << 16 | uint32_t(info[2]) << 8 | info[3];
    creator = uint32_t(info[4]) << 24 | uint32_t(info[5]) << 16 | uint32_t(info[6]) << 8 | info[7];
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Damaged files

std::string keepDamagedFile(const std::string& path)
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv);
    // The time stamp counts whole seconds, so a second damaged copy within the same second gets
    // "-1", the next "-2" and so on, up to "-99".
    for (int i = 0; i < 100; ++i) {
        std::string dst = path + ".damaged-" + stamp + (i ? "-" + std::to_string(i) : std::string());
        // The flag makes the kernel refuse an existing target in the same step as the rename, so
        // an earlier damaged copy cannot be overwritten.
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return dst;
        if (errno == EEXIST) continue;
        // The file system or kernel does not know the flag; the target is then checked by hand
        // before a plain rename.
        if (errno == EINVAL || errno == ENOSYS) {
            struct stat st;
            if (lstat(dst.c_str(), &st) == 0) continue;
            if (rename(path.c_str(), dst.c_str()) == 0) return dst;
        }
        // Other errors, such as a missing source, would fail under the next name too, so the loop
        // ends here. The empty string tells the caller that nothing was moved.
        return std::string();
    }
    return std::string();
}
