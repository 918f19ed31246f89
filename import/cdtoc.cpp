// The table of contents of an audio CD and its disc identifier.

#include "import/cdtoc.h"

#include <plist/plist.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace {

constexpr int64_t kBlocksPerMinute = 60 * kCDFramesPerSecond;
// 100 minutes: MSF addresses end at 99:59:74.
constexpr int64_t kMSFWrapBlocks = 100 * kBlocksPerMinute;

struct PlistFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// An integer node's value. libplist keeps integers as 64-bit words: a negative number written
// in the file comes back as its two's complement, so the word is read as signed.
bool integerValue(plist_t node, int64_t* out)
{
    if (!node || plist_get_node_type(node) != PLIST_UINT) return false;
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    *out = int64_t(v);
    return true;
}

// A block address the table may hold: 1 ... INT32_MAX (addresses are 32-bit on every drive).
bool positiveBlock(int64_t v) { return v >= 1 && v <= INT32_MAX; }

int digitSum(int n)
{
    int sum = 0;
    while (n > 0) {
        sum += n % 10;
        n /= 10;
    }
    return sum;
}

}  // namespace

CDMSF msfFromBlock(int64_t block)
{
    if (block < 0) block += kMSFWrapBlocks - 10 * kBlocksPerMinute;  // -1 is 89:59:74
    if (block < 0) block = 0;
    CDMSF m;
    int64_t minute = block / kBlocksPerMinute;
    m.minute = int(minute > 99 ? 99 : minute);
    m.second = int(block / kCDFramesPerSecond % 60);
    m.frame = int(block % kCDFramesPerSecond);
    return m;
}

int parseCDTOC(const uint8_t* data, size_t size, CDTOC* toc)
{
    *toc = CDTOC{};
    if (!data || size == 0 || size > kMaxTOCFileBytes) return kTOCNotPlist;
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data), uint32_t(size), &raw);
    PlistPtr root(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT) return kTOCNotPlist;

    plist_t sessions = plist_dict_get_item(raw, "Sessions");
    if (!sessions || plist_get_node_type(sessions) != PLIST_ARRAY) return kTOCNoSessions;
    if (plist_array_get_size(sessions) == 0) return kTOCEmptySessions;
    plist_t session = plist_array_get_item(sessions, 0);
    if (!session || plist_get_node_type(session) != PLIST_DICT) return kTOCEmptySessions;

    int64_t lastTrack = 0;
    if (!integerValue(plist_dict_get_item(session, "Last Track"), &lastTrack)) return kTOCNoLastTrack;
    if (lastTrack < 1 || lastTrack > kMaxCDTracks) return kTOCBadLastTrack;

    int64_t leadout = 0;
    if (!integerValue(plist_dict_get_item(session, "Leadout Block"), &leadout)) return kTOCNoLeadout;
    if (!positiveBlock(leadout)) return kTOCBadLeadout;

    plist_t tracks = plist_dict_get_item(session, "Track Array");
    if (!tracks || plist_get_node_type(tracks) != PLIST_ARRAY) return kTOCNoTrackArray;
    if (plist_array_get_size(tracks) != uint32_t(lastTrack)) return kTOCTrackCountDiffers;

    int n = int(lastTrack);
    for (int i = 0; i < n; ++i) {
        plist_t track = plist_array_get_item(tracks, uint32_t(i));
        int64_t start = 0;
        if (!track || plist_get_node_type(track) != PLIST_DICT ||
            !integerValue(plist_dict_get_item(track, "Start Block"), &start) || !positiveBlock(start))
            return kTOCBadTrackStart;
        toc->blocks[i] = start;
    }
    toc->blocks[n] = leadout;
    toc->trackCount = n;
    for (int i = 0; i <= n; ++i) toc->msf[i] = msfFromBlock(toc->blocks[i]);
    return 0;
}

int readCDTOCAt(const std::string& volumePath, CDTOC* toc)
{
    *toc = CDTOC{};
    if (volumePath.empty()) return kTOCNoURL;
    std::vector<uint8_t> data;
    std::string path = volumePath + "/" + kCDTOCFileName;
    int err = readWholeFile(path, data);
    if (err == ENOENT || err == ENOTDIR) return kTOCNoFile;
    if (err != 0 || data.size() > kMaxTOCFileBytes) return kTOCUnreadable;
    return parseCDTOC(data.data(), data.size(), toc);
}

int readCDTOC(const FileSpec& volume, CDTOC* toc)
{
    std::string path;
    if (specToPath(volume, path) != 0) {
        *toc = CDTOC{};
        return kTOCNoURL;
    }
    return readCDTOCAt(path, toc);
}

uint32_t cddbDiscID(const CDTOC& toc)
{
    int n = toc.trackCount;
    if (n < 1 || n > kMaxCDTracks) return 0;
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += digitSum(msfSeconds(toc.msf[i]));
    int span = msfSeconds(toc.msf[n]) - msfSeconds(toc.msf[0]);
    return uint32_t(sum % 255) << 24 | (uint32_t(span) & 0xffff) << 8 | uint32_t(n);
}

void deriveDiscFacts(CDTOC* toc)
{
    int n = toc->trackCount;
    if (n < 1 || n > kMaxCDTracks) return;
    toc->discID = cddbDiscID(*toc);
    toc->discSeconds = msfSeconds(toc->msf[n]);
    for (int i = 0; i < n; ++i) {
        const CDMSF& a = toc->msf[i];
        const CDMSF& b = toc->msf[i + 1];
        int length = (b.minute - a.minute) * 60 + b.second - a.second;
        // A table whose starts do not rise (a damaged one) gives no length rather than a
        // negative one.
        toc->trackSeconds[i] = length > 0 ? length : 0;
    }
    // A disc whose first track starts after the usual two seconds has its starts moved back so
    // that the first one lies where a track without extra pregap would.
    int64_t shift = toc->blocks[0] - kCDLeadInBlocks;
    if (shift > 0) {
        for (int i = 0; i < n; ++i) {
            toc->blocks[i] -= shift;
            toc->msf[i] = msfFromBlock(toc->blocks[i]);
        }
    }
}

int computeDiscIDAt(const std::string& volumePath, CDTOC* toc)
{
    if (readCDTOCAt(volumePath, toc) != 0) return -1;
    deriveDiscFacts(toc);
    return 0;
}

int computeDiscID(const FileSpec& volume, CDTOC* toc)
{
    if (readCDTOC(volume, toc) != 0) return -1;
    deriveDiscFacts(toc);
    return 0;
}
