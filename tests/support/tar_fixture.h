#pragma once
// Tar archives built at test time (libarchive's writer, ustar/pax), with the members a test
// asks for: plain files, folders, links, devices, any name.

#include <filesystem>
#include <string>
#include <vector>

namespace bvtest {

struct TarMember {
    enum Kind { file, folder, symlink, hardlink, fifo } kind = file;
    std::string name;
    std::string data;        // files
    std::string linkTarget;  // links
};

std::string tarBytes(const std::vector<TarMember>& members);

// The files of a folder with these names, as file members (in the given order).
std::vector<TarMember> filesAsMembers(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace bvtest
