#pragma once
// File locations on Linux.
//
// A FileSpec (platform/file_location.h) names a file or folder the way Brevolta's files store it:
// a volume reference, a parent directory ID and a name of at most 63 bytes. Here:
//
// - The volume reference is a number from the volume table: one entry per mounted file
//   system (identified by its mount point), handed out on first use. Never 0.
// - The directory ID is a number from the folder table: one entry per folder the program has
//   recorded (volume + path inside the volume), assigned once and never reused. Never 0.
// - A folder location is the folder's own ID with an empty name; a file location is its
//   parent folder's ID with the file's name.
// - Names that do not fit in 63 bytes, or that hold bytes outside printable ASCII (UTF-8),
//   go into the name table and the name field holds an escape: a NUL byte followed by
//   "#<number>" (a real file name can never contain NUL, so escapes are unambiguous).
//
// The three tables live in "brevolta.locations" in "~/Library/Preferences/Brevolta" (a text
// file, replaced atomically; concurrent writers are serialised by a lock on
// "brevolta.locations.lock"). They are loaded on first use. A location whose volume or folder
// is unknown, or whose folder no longer exists, does not resolve (counts as missing).
//
// Threads: any thread may call these; the tables are guarded by a mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/file_location.h"

// ---------------------------------------------------------------------------------------------
// Home and program folders

// "~": $HOME, or the password database's home when HOME is unset or empty.
std::string homeDir();
// "~/Library/Preferences/Brevolta" (not created here).
std::string prefsFolderPath();
// The folder that holds the running executable (/proc/self/exe), no trailing "/".
std::string executableFolder();

// ---------------------------------------------------------------------------------------------
// Locations <-> paths

// The path a location names. Folder locations (empty name) give the folder's path. Returns 0,
// or -1 when the volume or folder is not in the tables or the folder is gone; -2 for a zero
// (unset) location. The file itself need not exist.
int specToPath(const FileSpec& spec, std::string& path);
// The location of an existing folder (its own ID, empty name). Records the folder (and its
// volume) in the tables when new. Returns 0 or -1 (not a folder, or the tables cannot be saved).
int folderSpecFromPath(const std::string& folderPath, FileSpec& spec);
// The location of a path whose parent folder exists (the item itself need not): parent's
// folder ID plus the escaped name. A path naming an existing folder still gives a file-style
// location inside its parent. Returns 0 or -1.
int specFromPath(const std::string& path, FileSpec& spec);
// A location for the item `name` inside the folder designated by `folder` (a folder location).
// The name is escaped when needed. Returns 0 or -1 (folder location unset or unknown).
int specInFolder(const FileSpec& folder, const std::string& name, FileSpec& out);
// The folder location of the folder a location lies in (for a folder location: the same).
FileSpec specFolder(const FileSpec& spec);
// The item's real name (the escape resolved). Empty for folder locations and unknown escapes.
std::string specName(const FileSpec& spec);
// Fills the name field with the name, escaping it when it does not fit or is not ASCII.
// Returns 0 or -1 (the name table cannot be saved).
int setSpecName(FileSpec& spec, const std::string& name);

// True when the location resolves and the item exists.
bool specExists(const FileSpec& spec);
// Same folder (volume and directory ID).
inline bool sameFolder(const FileSpec& a, const FileSpec& b) { return a.vRefNum == b.vRefNum && a.parID == b.parID; }
inline bool specIsUnset(const FileSpec& s) { return s.vRefNum == 0 && s.parID == 0; }

// Forgets the loaded tables so that the next call reads them again from disk (a restart in
// tests; also after HOME changed).
void reloadLocationTables();

// ---------------------------------------------------------------------------------------------
// Volumes

struct VolumeInfo {
    std::string mountPoint;
    bool readOnly = false;   // mounted read-only, or not writable by us
    bool ejectable = false;  // on removable media
    uint64_t freeBytes = 0;  // available to us
};
// The volume a path lies on. Returns 0 or -1.
int volumeInfoForPath(const std::string& path, VolumeInfo& info);
int volumeInfoForSpec(const FileSpec& spec, VolumeInfo& info);

// ---------------------------------------------------------------------------------------------
// Saving files safely

// Replaces the file at path with data: writes a temporary file in the same folder, flushes it
// to disk, sets the Mac type and creator codes when given (0 = none), renames it over the old
// file and flushes the folder. A crash at any moment leaves either the old or the new file.
// Keeps the old file's permission bits. Returns 0, or an errno value (the old file untouched).
int replaceFileAtomically(const std::string& path, const void* data, size_t size, uint32_t type = 0,
                          uint32_t creator = 0);
inline int replaceFileAtomically(const std::string& path, const std::vector<uint8_t>& data, uint32_t type = 0,
                                 uint32_t creator = 0)
{
    return replaceFileAtomically(path, data.data(), data.size(), type, creator);
}

// A file written out of sight and put under its name only when complete: a hidden temporary
// file in the destination's folder (".<name>.tmp-XXXXXX"), flushed and renamed over the
// destination by commit. Destroying the object (or abandon) before commit deletes the
// temporary file: an error, a full disk or a cancel half way leaves the destination as it was.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates the temporary file (with the old file's permission bits when it exists). 0 or an
    // errno value.
    int open(const std::string& path);
    int fd() const { return fd_; }
    // Writes every byte at the current position. 0 or an errno value.
    int write(const void* data, size_t size);
    // Flushes, sets the Mac codes when given, renames over the destination and flushes the
    // folder. 0 or an errno value (the temporary file is then deleted).
    int commit(uint32_t type = 0, uint32_t creator = 0);
    void abandon();

private:
    int fd_ = -1;
    std::string path_, tmp_, dir_;
};

// Reads a whole file. Returns 0 or an errno value (ENOENT for a missing file).
int readWholeFile(const std::string& path, std::vector<uint8_t>& data);

// Reads n bytes from a descriptor's position (readFully) or from byte `at` (readFullyAt),
// going on after short reads and interruptions. The count read (less than n only at the end
// of the file or after an error), or -1 when an error came before any byte.
ssize_t readFully(int fd, void* buf, size_t n);
ssize_t readFullyAt(int fd, void* buf, size_t n, off_t at);

// Files whose contents another layer supplies: the track files of the audio CD layer
// (platform/cdaudio.h) hold only their header on disk, and their samples come from the disc.
// readFully and readFullyAt ask the supplier first: when it sets *supplied it has filled buf
// from byte `at` and returned the count (as the readers do), else the file itself is read.
// Any thread may read; the supplier is installed once (and removed) by its layer.
using FileContentSupplier = ssize_t (*)(int fd, void* buf, size_t n, off_t at, bool* supplied);
extern std::atomic<FileContentSupplier> fileContentSupplier;

// ---------------------------------------------------------------------------------------------
// Mac type and creator codes
//
// Stored in the extended attribute "user.com.apple.FinderInfo" (32 bytes: type, creator, then
// zeros -- the layout other Linux tools use for Mac metadata). File systems without user
// extended attributes (some tmpfs, FAT, network mounts) cannot hold them: setTypeCreator then
// returns -1 and does nothing else, and code that tests a type must fall back to the file name
// (Brevolta's own files have fixed names and extensions, so that is always possible).

constexpr uint32_t makeOSType(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}
constexpr uint32_t kTypeUnknown = makeOSType("????");
constexpr uint32_t kCreatorBrevolta = makeOSType("VIDO");

int setTypeCreator(const std::string& path, uint32_t type, uint32_t creator);  // 0 or -1
// 0 with both codes, -1 when the file has none or the file system cannot hold them.
int getTypeCreator(const std::string& path, uint32_t& type, uint32_t& creator);

// Keeps a damaged file beside its old name: renames it to "<name>.damaged-YYYYMMDD-HHMMSS"
// (with a counter when that exists). Returns the new path, or "" when it could not be renamed.
std::string keepDamagedFile(const std::string& path);
