// The sample set's folder and the confined unpacking of its archive (libarchive, tar only).

#include "settings/samplesongs.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "app/folders.h"

// Finds the sample folder and unpacks a tar archive into it under strict limits. walkArchive holds
// the rules for both entry points: without a sink it only checks, with one it also hands over the
// accepted bytes. unpackSampleArchive walks the file twice, first to check and then to write, so a
// bad archive is normally refused before the folder is touched. Inside the walk -1 means the
// archive was refused and -2 that the sink failed.
const char* const kSampleSetNames[kSampleSetFileCount] = {"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3", "6.mp3",
                                                          "1.ovw", "2.ovw", "3.ovw", "4.ovw", "brevolta.songs.samp"};
const char* const kSampleArchiveName = "sampSongs.tar";
const char* const kSampleFolderName = "Sample Songs";

std::string sampleSongsFolderPath()
{
    std::string resources = folderPath(resourcesFolder);
    if (resources.empty()) return {};
    // The resources folder is recorded as a real path, so going up by name is exact.
    std::filesystem::path p = std::filesystem::path(resources) / ".." / ".." / ".." / kSampleFolderName;
    // Works on the text alone, so the folder need not exist: "/Apps/B.app/Contents/Resources"
    // gives "/Apps/Sample Songs".
    return p.lexically_normal().string();
}

bool sampleSetComplete(const std::string& folder)
{
    for (const char* name : kSampleSetNames) {
        struct stat st;
        // Only presence as a regular file counts, not size or content; stat follows symbolic
        // links.
        if (stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    }
    return true;
}

namespace {

// What to do with a member's bytes once its header was accepted: begin (name), data, end.
struct MemberSink {
    // Called in the order begin, data for each block, end, and false from any of them stops the
    // walk. When the walk stops inside a member, end is not called, so the sink's owner must clean
    // up.
    std::function<bool(const std::string&)> begin;
    std::function<bool(const void*, size_t)> data;
    std::function<bool()> end;
};

// Accepts a member name: one of the set's names (optionally "./name"), or "." itself (isDot).
// false for anything else.
bool memberName(const char* raw, std::string& name, bool& isDot)
{
    isDot = false;
    if (!raw || !*raw) return false;
    std::string n = raw;
    if (n.size() > 256) return false;
    if (n == "." || n == "./") {
        isDot = true;
        return true;
    }
    // One "./" is removed, so "./1.mp3" becomes "1.mp3" but "././1.mp3" is refused. The name
    // handed on equals an entry of the list, so it can't hold a slash or lead out of the folder.
    if (n.rfind("./", 0) == 0) n = n.substr(2);
    for (const char* expected : kSampleSetNames)
        if (n == expected) {
            name = n;
            return true;
        }
    return false;
}

// Reads every member of an open archive; with a sink, hands it the accepted members' bytes.
int walkArchive(struct archive* a, const MemberSink* sink, std::string* why)
{
    auto refuse = [why](const std::string& reason) {
        if (why) *why = reason;
        return -1;
    };
    std::set<std::string> seen;
    int64_t total = 0;
    int members = 0;
    struct archive_entry* e = nullptr;
    for (;;) {
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        // Anything but ARCHIVE_OK ends the walk, libarchive's warnings included.
        if (r != ARCHIVE_OK) return refuse(std::string("damaged archive: ") + (archive_error_string(a) ? archive_error_string(a) : "unreadable header"));
        // The limit is 22 headers. It also bounds repeated "." entries, which the duplicate test
        // below doesn't see.
        if (++members > 2 * kSampleSetFileCount) return refuse("too many members");
        const char* raw = archive_entry_pathname(e);
        std::string name;
        bool isDot;
        if (!memberName(raw, name, isDot)) return refuse(std::string("unexpected member \"") + (raw ? raw : "") + "\"");
        mode_t type = archive_entry_filetype(e);
        // A hard link can carry the type of a regular file, so the type test below would not be
        // enough.
        if (archive_entry_hardlink(e) || archive_entry_symlink(e)) return refuse("a link: \"" + std::string(raw) + "\"");
        if (isDot) {
            if (type != AE_IFDIR) return refuse("\".\" is not a folder");
            continue;
        }
        if (type != AE_IFREG) return refuse("not a plain file: \"" + name + "\"");
        // Names are compared after "./" was removed, so "1.mp3" and "./1.mp3" count as the same
        // member.
        if (!seen.insert(name).second) return refuse("\"" + name + "\" appears twice");
        if (!archive_entry_size_is_set(e)) return refuse("no size for \"" + name + "\"");
        int64_t size = archive_entry_size(e);
        if (size < 0 || size > kMaxSampleMemberBytes) return refuse("\"" + name + "\" is too large");
        total += size;
        // Each size was limited first, so the sum can't overflow. Four members of 64 MiB just
        // reach the 256 MiB allowed; one more byte is refused.
        if (total > kMaxSampleArchiveBytes) return refuse("the archive is too large");
        if (sink && !sink->begin(name)) return -2;
        // The member's bytes are read in either case, so that a truncated archive is found here.
        int64_t got = 0;
        for (;;) {
            const void* buf;
            size_t len;
            la_int64_t offset;
            int d = archive_read_data_block(a, &buf, &len, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d != ARCHIVE_OK) return refuse(std::string("damaged archive: ") + (archive_error_string(a) ? archive_error_string(a) : "unreadable data"));
            // Sparse members have holes; the set's members are plain, so offsets must follow on.
            if (offset != got) return refuse("\"" + name + "\" is sparse");
            got += int64_t(len);
            // Tested before the block is handed on, so the sink never gets more than the declared
            // size.
            if (got > size) return refuse("\"" + name + "\" is longer than its header says");
            if (sink && !sink->data(buf, len)) return -2;
        }
        if (got != size) return refuse("\"" + name + "\" is cut short");
        if (sink && !sink->end()) return -2;
    }
    return 0;
}

struct archive* newTarReader()
{
    struct archive* a = archive_read_new();
    if (a) archive_read_support_format_tar(a);
    return a;
}

}  // namespace

int checkSampleArchive(const void* data, size_t size, std::string* why)
{
    struct archive* a = newTarReader();
    if (!a) return -1;
    int r = archive_read_open_memory(a, data, size) == ARCHIVE_OK ? walkArchive(a, nullptr, why) : -1;
    // walkArchive gives its own reasons; this one fills in when the archive could not be opened.
    // It relies on *why being empty on entry.
    if (r != 0 && why && why->empty()) *why = "not a tar archive";
    archive_read_free(a);
    return r == 0 ? 0 : -1;
}

int unpackSampleArchive(const std::string& archivePath, const std::string& folder, std::string* why)
{
    auto open = [&](struct archive*& a) {
        // The reader is stored even when opening fails, so the caller must free it in either case.
        a = newTarReader();
        return a && archive_read_open_filename(a, archivePath.c_str(), 65536) == ARCHIVE_OK;
    };
    // First pass: everything is checked before anything is written.
    struct archive* a = nullptr;
    int r = open(a) ? walkArchive(a, nullptr, why) : -1;
    if (r != 0 && why && why->empty()) *why = a ? (archive_error_string(a) ? archive_error_string(a) : "unreadable") : "no memory";
    if (a) archive_read_free(a);
    if (r != 0) return -1;

    // Later file operations are relative to this descriptor, so they stay in the same folder even
    // if its path is renamed meanwhile.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        if (why) *why = folder + ": " + std::strerror(errno);
        return -2;
    }
    std::vector<std::string> pending;  // temporary names not yet renamed
    int fd = -1;
    std::string current, temp;
    auto fail = [&](const std::string& what) {
        // Reads errno, so call it before anything else can change it. The first reason is kept.
        if (why && why->empty()) *why = what + ": " + std::strerror(errno);
        return false;
    };
    MemberSink sink;
    sink.begin = [&](const std::string& name) {
        current = name;
        temp = "." + name + ".part";
        // A file left by an interrupted run would make O_EXCL fail below.
        unlinkat(dir, temp.c_str(), 0);
        fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return fail(temp);
        pending.push_back(temp);
        return true;
    };
    sink.data = [&](const void* p, size_t n) {
        const char* b = static_cast<const char*>(p);
        while (n > 0) {
            ssize_t w = ::write(fd, b, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return fail(current);
            // A write may take only part of the block; the loop goes on with the rest.
            b += w;
            n -= size_t(w);
        }
        return true;
    };
    sink.end = [&] {
        // The bytes are flushed before the rename, so the final name doesn't appear ahead of its
        // data. The file is closed even when the flush failed.
        bool ok = fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        fd = -1;
        if (!ok) return fail(current);
        if (renameat(dir, temp.c_str(), dir, current.c_str()) != 0) return fail(current);
        // Members are handled one at a time, so the last entry is the one just renamed.
        pending.pop_back();
        return true;
    };
    // Second pass: the same checks again, with the bytes going to their files.
    a = nullptr;
    r = open(a) ? walkArchive(a, &sink, why) : -1;
    if (a) archive_read_free(a);
    // Still open only when the walk stopped between begin and end; its temporary file is then in
    // pending and is removed next.
    if (fd >= 0) ::close(fd);
    for (const std::string& t : pending) unlinkat(dir, t.c_str(), 0);
    // Flushes the folder itself, so that the renames last through a crash.
    if (r == 0) fsync(dir);
    ::close(dir);
    return r == 0 ? 0 : (r == -1 ? -1 : -2);
}
