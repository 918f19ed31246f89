#pragma once
// A folder on a nearly full file system, for the faults of a full disk: a tmpfs of a few
// hundred kilobytes mounted in a mount namespace of the test's own (when the test may mount),
// else the process's file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) while armed, so that
// writes past the size fail with EFBIG as they would with ENOSPC.

#include <cstddef>
#include <filesystem>
#include <string>

namespace bvtest {

class FullDiskFolder {
public:
    enum class Way { Mount, FileSizeLimit };
    // Way::Mount falls back to the file size limit where the test may not mount.
    explicit FullDiskFolder(size_t capacityBytes, Way way = Way::Mount);
    ~FullDiskFolder();
    FullDiskFolder(const FullDiskFolder&) = delete;
    FullDiskFolder& operator=(const FullDiskFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // "tmpfs" or "RLIMIT_FSIZE": which way the disk is full.
    const std::string& how() const { return how_; }
    // Around the writes that must meet the full disk (the file size limit holds only here).
    void arm();
    void disarm();

private:
    std::filesystem::path path_;
    std::string how_;
    size_t capacity_;
    bool mounted_ = false, armed_ = false;
    unsigned long long savedLimit_ = 0;
};

}  // namespace bvtest
