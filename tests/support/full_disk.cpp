// A folder on a nearly full file system.

#include "tests/support/full_disk.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

namespace bvtest {

FullDiskFolder::FullDiskFolder(size_t capacityBytes, Way way) : capacity_(capacityBytes)
{
    char tmpl[] = "/tmp/bvtest-full-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    path_ = made;
    // The tmpfs limit covers the folder's whole contents, while the fallback limits the size of
    // each single file.
    std::string options = "size=" + std::to_string(capacityBytes) + ",mode=0755";
    // A namespace of our own: the mount goes with the process and nobody else sees it.
    if (way == Way::Mount && unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
        how_ = "tmpfs";
    } else {
        how_ = "RLIMIT_FSIZE";
    }
}

// The limit is lifted first. A mounted folder is then emptied and detached, which works even with
// files still open, before the mount point itself is removed.
FullDiskFolder::~FullDiskFolder()
{
    disarm();
    std::error_code ec;
    if (mounted_) {
        for (auto& e : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(e.path(), ec);
        umount2(path_.c_str(), MNT_DETACH);
    }
    std::filesystem::remove_all(path_, ec);
}

void FullDiskFolder::arm()
{
    // A second arm must not read the limit again, or the lowered value would be saved as the one
    // to restore.
    if (mounted_ || armed_) return;
    // By default this signal ends the process; ignored, it lets the write return an error. It
    // stays ignored after disarm.
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    savedLimit_ = r.rlim_cur;
    // Only the soft limit is lowered. The hard limit stays, so disarm can raise the soft one again
    // without privileges.
    r.rlim_cur = capacity_;
    setrlimit(RLIMIT_FSIZE, &r);
    armed_ = true;
}

void FullDiskFolder::disarm()
{
    if (!armed_) return;
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = rlim_t(savedLimit_);
    setrlimit(RLIMIT_FSIZE, &r);
    armed_ = false;
}

}  // namespace bvtest
