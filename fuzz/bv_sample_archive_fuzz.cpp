// Feeds arbitrary bytes to the sample archive's check. Whatever it accepts must be a tar
// archive of nothing but the sample set's names as plain files, within the size limits: the
// fuzzer re-reads every accepted archive with libarchive itself and stops on anything else.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/samplesongs.h"

static bool expectedName(std::string n)
{
    if (n.rfind("./", 0) == 0) n = n.substr(2);
    for (const char* e : kSampleSetNames)
        if (n == e) return true;
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string why;
    if (checkSampleArchive(data, size, &why) != 0) {
        if (why.empty()) std::abort();
        return 0;
    }
    struct archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) std::abort();
    struct archive_entry* e;
    int64_t total = 0;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(e);
        if (!name) std::abort();
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "./") == 0) {
            if (archive_entry_filetype(e) != AE_IFDIR) std::abort();
            continue;
        }
        if (!expectedName(name) || name[0] == '/' || std::strstr(name, "..")) std::abort();
        if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_symlink(e)) std::abort();
        if (archive_entry_size(e) > kMaxSampleMemberBytes) std::abort();
        total += archive_entry_size(e);
    }
    if (total > kMaxSampleArchiveBytes) std::abort();
    archive_read_free(a);
    return 0;
}
