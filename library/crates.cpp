// Crates: crate files, the current crate, the recent crates and the crates popup.

#include "library/crates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "app/fatal.h"
#include "app/folders.h"
#include "app/ui_helpers.h"
#include "app/utils.h"
#include "library/songs.h"
#include "library/songspane.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "settings/alerts.h"

const char* const kCratesFolderName = "Crates";
const char* const kUntitledCrateName = "Untitled Crate";

FileSpec crateSpec;
int32_t crateUntitled = 1;
int32_t crateChanged = 0;
std::vector<CrateRef> recentCrateRefs;

namespace {

constexpr const char* kSource = "crates";
constexpr int kCratesPopupID = 131;
constexpr uint32_t kCrateType = makeOSType("crat");
constexpr uint8_t kRefMagic[4] = {'b', 'v', 'c', 'r'};

constexpr uint32_t C(const char (&s)[5]) { return fourCC(s); }

// Which reference each recent-crates item (9, 10 ...) stands for.
std::vector<size_t> recentMenuRefs;

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string cratesFolderPath()
{
    std::string p = pathInFolder(userFilesFolder, kCratesFolderName);
    if (p.empty()) reportFatalError(-1, "chdirToCrateFileDir", kSource, __LINE__);
    return p;
}

FileSpec cratesFolder()
{
    chdirToCrateFileDir();
    FileSpec folder;
    if (recordCurrentDir(&folder) != 0) reportFatalError(-1, "chdirToCrateFileDir", kSource, __LINE__);
    return folder;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reads at most limit + 1 bytes (so that a larger file is known to be larger). 0 or errno.
int readCrateFile(const std::string& path, std::vector<uint8_t>& data, size_t limit)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    data.resize(std::min<size_t>(size_t(st.st_size), limit) + 1);
    ssize_t n = readFully(fd, data.data(), data.size());
    int e = n < 0 ? errno : 0;
    close(fd);
    if (n < 0) return e ? e : EIO;
    data.resize(size_t(n));
    return 0;
}

std::string plural(int n, const char* one, const char* many)
{
    char b[160];
    std::snprintf(b, sizeof b, n == 1 ? one : many, n);
    return b;
}

// The menu text of a recent crate: its path, from behind "/Crates/" when it lies there.
std::string recentCrateTitle(const std::string& path)
{
    std::string marker = std::string("/") + kCratesFolderName + "/";
    size_t at = path.find(marker);
    return at == std::string::npos ? path : path.substr(at + marker.size());
}

// The picks changed by a crate command: the list and the summary follow at the next idle pass.
void picksReplaced()
{
    bool changed = crateChanged != 0;
    songsPicksChanged();
    crateChanged = changed ? 1 : 0;
}

// Writes the picks to a free name in the "Crates" folder without asking (a quit from a signal).
int keepUnsavedCrate()
{
    FileSpec folder = cratesFolder();
    std::string base = crateUntitled ? specName(crateSpec) : specName(crateSpec) + " (unsaved)";
    if (base.empty()) base = kUntitledCrateName;
    std::string folderPath = locationPath(folder);
    std::string name = base;
    for (int n = 1; exists(folderPath + "/" + name); ++n) {
        if (n > 999) return -1;
        name = base + " " + std::to_string(n);
    }
    std::string path = folderPath + "/" + name;
    std::string text = crateText();
    if (replaceFileAtomically(path, text.data(), text.size(), kCrateType, kCreatorBrevolta) != 0) return -1;
    FileSpec kept;
    if (specInFolder(folder, name, kept) == 0) rememberRecentCrate(kept);
    std::fprintf(stderr, "Brevolta: the crate's unsaved picks were kept as \"%s\"\n", path.c_str());
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// References

CrateRef crateRefFromSpec(const FileSpec& location)
{
    CrateRef ref{};
    std::memcpy(ref.data(), kRefMagic, 4);
    auto bytes = location.toBytes();
    std::memcpy(ref.data() + 4, bytes.data(), bytes.size());
    return ref;
}

bool crateSpecFromRef(const CrateRef& ref, FileSpec& location)
{
    if (std::memcmp(ref.data(), kRefMagic, 4) != 0) return false;
    location = FileSpec::fromBytes(ref.data() + 4);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Files

CrateContents parseCrate(const uint8_t* data, size_t size)
{
    CrateContents c;
    size_t n = std::min(size, kMaxCrateFileBytes);
    c.truncated = size > kMaxCrateFileBytes;
    size_t i = 0;
    if (n >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) i = 3;  // a UTF-8 byte order mark
    while (i < n) {
        while (i < n && isSpace(data[i])) ++i;
        if (i >= n) break;
        size_t start = i;
        while (i < n && !isSpace(data[i])) ++i;
        if (c.truncated && i == n) break;  // cut off by the size limit, neither good nor bad
        // An optional sign, then decimal digits whose value fits a track number.
        size_t k = start;
        bool negative = false;
        if (data[k] == '+' || data[k] == '-') negative = data[k++] == '-';
        int64_t value = 0;
        bool ok = k < i;
        while (k + 1 < i && data[k] == '0') ++k;  // leading zeros do not count as digits
        ok = ok && i - k <= 10;
        for (size_t j = k; ok && j < i; ++j) {
            if (data[j] < '0' || data[j] > '9') ok = false;
            value = value * 10 + (data[j] - '0');
        }
        if (negative) value = -value;
        if (ok && value >= INT32_MIN && value <= INT32_MAX)
            c.trackIDs.push_back(int32_t(value));
        else
            ++c.damaged;
    }
    return c;
}

std::string crateText()
{
    std::string text;
    char line[16];
    for (const Song* s = songList; s; s = s->next)
        if (s->picked) {
            int n = std::snprintf(line, sizeof line, "%d\n", int(s->trackID));
            text.append(line, size_t(n));
        }
    return text;
}

std::string crateName() { return specName(crateSpec); }

bool isCrateFile(const std::string& path)
{
    uint32_t type = 0, creator = 0;
    if (getTypeCreator(path, type, creator) == 0) return type == kCrateType && creator == kCreatorBrevolta;
    // No type codes: a file system that keeps none, or a file copied by a tool that dropped
    // them. A crate is then known by its text: only digits, signs and white space at its start.
    std::vector<uint8_t> head;
    if (readCrateFile(path, head, 255) != 0) return false;
    size_t i = head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF ? 3 : 0;
    for (; i < head.size(); ++i)
        if (!isSpace(head[i]) && !(head[i] >= '0' && head[i] <= '9') && head[i] != '+' && head[i] != '-') return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The current crate

void chdirToCrateFileDir()
{
    std::string path = cratesFolderPath();
    if (changeDirCreating(path.c_str()) != 0) reportFatalError(-1, "chdirToCrateFileDir", kSource, __LINE__);
}

int newCrate()
{
    FileSpec folder = cratesFolder();
    std::string folderPath = locationPath(folder);
    std::string name = kUntitledCrateName;
    for (int n = 1; exists(folderPath + "/" + name); ++n) {
        if (n > 999) return -1;
        name = std::string(kUntitledCrateName) + " " + std::to_string(n);
    }
    if (specInFolder(folder, name, crateSpec) != 0) return -1;
    crateUntitled = 1;
    for (Song* s = songList; s; s = s->next) s->picked = 0;
    picksReplaced();
    // Nothing is picked, which is what a new crate holds.
    crateChanged = 0;
    return 0;
}

int saveCrate(int askName)
{
    FileSpec target = crateSpec;
    if (askName || crateUntitled) {
        // Proposed: the crate's own file (an untitled crate's lies in the "Crates" folder).
        FileSpec proposal = crateSpec;
        std::string name = crateName();
        if (basicSaveNav(&target, name.c_str(), &proposal, kCrateType, kCreatorBrevolta) != 0) return -1;
    }
    std::string path, name = specName(target);
    std::string text = crateText();
    int err = specToPath(target, path) != 0 ? ENOENT : replaceFileAtomically(path, text.data(), text.size(), kCrateType, kCreatorBrevolta);
    if (err != 0) {
        // The picks are still there and still count as unsaved.
        std::string message = "The crate \"" + name + "\" could not be saved.";
        doAlert(message.c_str(), std::strerror(err));
        return -1;
    }
    crateSpec = target;
    rememberRecentCrate(crateSpec);
    crateUntitled = 0;
    crateChanged = 0;
    return 0;
}

int chooseCrateNav(FileSpec* location)
{
    UiAlertRequest r;
    r.kind = UiAlertRequest::openFile;
    r.message = "Open Crate";
    std::string path;
    if (specToPath(*location, path) == 0) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            r.defaultFolder = path;
        } else {
            size_t slash = path.rfind('/');
            r.defaultFolder = slash == std::string::npos ? path : path.substr(0, slash);
            r.defaultName = slash == std::string::npos ? std::string() : path.substr(slash + 1);
        }
    }
    r.fileFilter = isCrateFile;
    r.fileKind = "Crates";
    UiAlertAnswer a = uiRunAlert(r);
    if (a.button == 0 || a.path.empty()) return -1;
    FileSpec chosen;
    if (specFromPath(a.path, chosen) != 0) return -1;
    *location = chosen;
    return 0;
}

int openCrate(int merge, const FileSpec* location)
{
    if (!merge && maybeSaveCrate() != 0) return -1;
    FileSpec chosen = location ? *location : crateUntitled ? cratesFolder() : crateSpec;
    if (!location && chooseCrateNav(&chosen) != 0) return -1;
    return loadCrateAux(chosen, merge);
}

int loadCrateAux(const FileSpec& location, int merge)
{
    std::string path, name = specName(location);
    if (specToPath(location, path) != 0) return -1;  // its folder is gone
    std::vector<uint8_t> data;
    int err = readCrateFile(path, data, kMaxCrateFileBytes);
    if (err != 0) {
        std::string message = "The crate \"" + name + "\" could not be opened.";
        doAlert(message.c_str(), std::strerror(err));
        return -1;
    }
    CrateContents contents = parseCrate(data.data(), data.size());
    if (contents.trackIDs.empty() && contents.damaged > 0) {
        // Nothing in it is a track number: not a crate. The picks stay as they are.
        std::string message = "\"" + name + "\" is not a crate.";
        doAlert(message.c_str(), "It holds no track numbers. The picked tracks were left as they were.");
        return -1;
    }

    if (!merge)
        for (Song* s = songList; s; s = s->next) s->picked = 0;
    std::unordered_map<int32_t, Song*> byID;  // one pass over the library, not one per number
    for (Song* s = songList; s; s = s->next) byID.emplace(s->trackID, s);
    int gone = 0;
    for (int32_t id : contents.trackIDs) {
        auto it = byID.find(id);
        if (it == byID.end())
            ++gone;
        else
            it->second->picked = 1;
    }
    picksReplaced();
    if (merge) {
        crateChanged = 1;
    } else {
        crateSpec = location;
        crateUntitled = 0;
        crateChanged = 0;
    }
    rememberRecentCrate(crateSpec);

    // What could not be used is said once, after the rest was picked.
    if (gone || contents.damaged || contents.truncated) {
        std::string detail;
        if (gone) detail += plural(gone, "%d track of the crate is no longer in the library. ", "%d tracks of the crate are no longer in the library. ");
        if (contents.damaged)
            detail += plural(contents.damaged, "%d entry was not a track number and was skipped. ",
                             "%d entries were not track numbers and were skipped. ");
        if (contents.truncated) detail += "The file is larger than 16 MB; only its first 16 MB were read. ";
        detail += merge ? "The other tracks were added to the picks." : "The other tracks were picked.";
        std::string message = "Not everything in the crate \"" + name + "\" could be picked.";
        doAlert(message.c_str(), detail.c_str());
    }
    return 0;
}

int askSaveCrateChanges()
{
    std::string message = "Do you want to save the changes you made to the crate \"" + crateName() + "\"?";
    int answer = doPrompt(message.c_str(), "Your changes will be lost if you don't save them.", "Save", "Cancel", "Don't Save", 1);
    return answer == 1 || answer == 3 ? answer : 2;
}

int maybeSaveCrate()
{
    if (!crateChanged) return 0;
    switch (askSaveCrateChanges()) {
    case 1: return saveCrate(0) == 0 ? 0 : -1;  // a cancelled or failed save keeps the picks
    case 3: return 0;
    default: return -1;
    }
}

int crateMayQuit(int askUser)
{
    if (askUser) return maybeSaveCrate();
    if (crateChanged && keepUnsavedCrate() != 0)
        std::fprintf(stderr, "Brevolta: the crate's unsaved picks could not be kept\n");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Recent crates and the popup

void rememberRecentCrate(const FileSpec& location)
{
    // Only a file that exists gets a reference (an untitled crate has none yet).
    if (!specExists(location)) return;
    CrateRef ref = crateRefFromSpec(location);
    if (!recentCrateRefs.empty() && recentCrateRefs.front() == ref) return;
    recentCrateRefs.erase(std::remove(recentCrateRefs.begin(), recentCrateRefs.end(), ref), recentCrateRefs.end());
    recentCrateRefs.insert(recentCrateRefs.begin(), ref);
    if (recentCrateRefs.size() > size_t(kMaxRecentCrates)) recentCrateRefs.resize(size_t(kMaxRecentCrates));
    rebuildCratesMenu();
}

void rebuildCratesMenu()
{
    // Without the main window (brevolta-tool, the library tests) there is no popup to fill.
    UiMenu* m = uiGetPopupMenu(uiFindControl(uiWindowForID(kCratesPopupID), kCtlPopup, kCratesPopupID));
    if (!m) return;
    int fixed = std::min(uiMenuItemCount(m), kCratesMenuFixedItems);
    uiRemoveMenuItems(m, fixed + 1);
    recentMenuRefs.clear();
    std::vector<std::string> titles;
    for (size_t i = 0; i < recentCrateRefs.size(); ++i) {
        FileSpec loc;
        std::string path;
        // References this program cannot resolve now (another system's, a folder that is
        // gone) are kept for the state file but not offered.
        if (!crateSpecFromRef(recentCrateRefs[i], loc) || specToPath(loc, path) != 0 || !specExists(loc)) continue;
        recentMenuRefs.push_back(i);
        titles.push_back(recentCrateTitle(path));
    }
    if (titles.empty()) return;
    uiAppendMenuItem(m, "-");
    for (const std::string& t : titles) {
        // Set after appending, so that a name beginning with "(" or made of "-" stays a name.
        int n = uiAppendMenuItem(m, "crate");
        uiSetMenuItemText(m, n, t);
    }
}

bool recentCrateForItem(int item, FileSpec& location)
{
    int k = item - (kCratesMenuFixedItems + 2);
    if (k < 0 || size_t(k) >= recentMenuRefs.size()) return false;
    return crateSpecFromRef(recentCrateRefs[recentMenuRefs[size_t(k)]], location);
}

void crateMenuCommand(UiControl* popup)
{
    int item = uiGetControlValue(popup);
    uint32_t command = uiGetMenuItemCommand(uiGetPopupMenu(popup), item);
    bool picksReplacedHere = false;
    FileSpec recent;
    if (item >= kCratesMenuFixedItems + 2) {
        // A recent crate, as if chosen in the dialog; one that no longer resolves does nothing.
        if (recentCrateForItem(item, recent) && specExists(recent)) picksReplacedHere = openCrate(0, &recent) == 0;
    } else {
        switch (command) {
        case C("crld"): picksReplacedHere = openCrate(0, nullptr) == 0; break;
        case C("crme"): picksReplacedHere = openCrate(1, nullptr) == 0; break;
        case C("crnw"): picksReplacedHere = maybeSaveCrate() == 0 && newCrate() == 0; break;
        case C("crsv"): saveCrate(0); break;
        case C("crsa"): saveCrate(1); break;
        default: break;
        }
    }
    updateCrateSummary();
    if (picksReplacedHere) {
        applyPickedFilter();
        updateSongCell(nullptr, 0);
    }
}
