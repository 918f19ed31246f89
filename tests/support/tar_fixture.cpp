/*
 * Builds tar archives in memory by turning each member description into a libarchive entry, header
 * first and then any data. Members can be written by hand or loaded from real files, and they are
 * stored in the order given. Failures to open, read or write are thrown as runtime errors.
 */
#include "tar_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bvtest {

std::string tarBytes(const std::vector<TarMember>& members)
{
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    // The archive has to fit in these 16 MiB, as the memory writer does not enlarge the buffer.
    std::vector<char> buf(1 << 24);
    size_t used = 0;
    if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) throw std::runtime_error("tar: open");
    for (const TarMember& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, 0644);
        // A fixed time keeps the archive independent of the clock and of the source files.
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (m.kind) {
        case TarMember::file:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, la_int64_t(m.data.size()));
            break;
        case TarMember::folder:
            archive_entry_set_filetype(e, AE_IFDIR);
            // Replaces the 0644 set above, since a folder needs its execute bits to be entered.
            archive_entry_set_perm(e, 0755);
            break;
        case TarMember::symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.linkTarget.c_str());
            break;
        case TarMember::hardlink:
            // A hard link is a regular entry that carries a link target; its size is 0 because the
            // contents belong to the target.
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.linkTarget.c_str());
            archive_entry_set_size(e, 0);
            break;
        case TarMember::fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
        }
        if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(std::string("tar: header: ") + archive_error_string(a));
        // Only plain files carry data, and its length matches the size declared in the header. An
        // empty file is complete with its header.
        if (m.kind == TarMember::file && !m.data.empty() && archive_write_data(a, m.data.data(), m.data.size()) < 0)
            throw std::runtime_error("tar: data");
        archive_entry_free(e);
    }
    // Closing writes the end of the archive, so the used size is final only after this.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

std::vector<TarMember> filesAsMembers(const std::filesystem::path& folder, const std::vector<std::string>& names)
{
    std::vector<TarMember> out;
    for (const std::string& n : names) {
        std::ifstream in(folder / n, std::ios::binary);
        if (!in) throw std::runtime_error("tar: no " + (folder / n).string());
        TarMember m;
        // The name is stored as given, relative to the folder, so the folder's own path stays out
        // of the archive.
        m.name = n;
        m.data.assign(std::istreambuf_iterator<char>(in), {});
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace bvtest
