// The ".TOC.plist" reader and the disc facts on arbitrary property lists. Inputs whose first
// byte is even are read as they stand; odd ones are edits to a well-formed table (a track
// count, starts and a lead-out from the next bytes, then byte overwrites), so that the reader's
// own checks are reached without the fuzzer having to discover the property-list syntax.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "import/cdtoc.h"
#include "platform/cdaudio.h"

namespace {

std::string editedTable(const uint8_t* data, size_t size)
{
    size_t at = 0;
    auto next = [&]() -> uint32_t {
        uint32_t v = 0;
        for (int i = 0; i < 3 && at < size; ++i) v = v << 8 | data[at++];
        return v;
    };
    int tracks = int(next() % 12) + 1;
    std::vector<int64_t> starts;
    for (int i = 0; i < tracks; ++i) starts.push_back(int64_t(next()) - 1000);
    int64_t leadout = int64_t(next()) - 1000;
    std::string xml = cdTOCPlistXML(tracks, starts.data(), leadout);
    // The rest: (position, byte) pairs written over the text.
    while (at + 2 < size && !xml.empty()) {
        size_t pos = (size_t(data[at]) << 8 | data[at + 1]) % xml.size();
        xml[pos] = char(data[at + 2]);
        at += 3;
    }
    return xml;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    std::string edited;
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;
    if (data[0] & 1) {
        edited = editedTable(data + 1, size - 1);
        bytes = reinterpret_cast<const uint8_t*>(edited.data());
        length = edited.size();
    }
    CDTOC toc;
    int r = parseCDTOC(bytes, length, &toc);
    if (r > 0 || r < kTOCBadTrackStart || r == -2 || r == -3 || r == -4 || r == -1) abort();
    if (r != 0) {
        if (toc.trackCount != 0) abort();
        return 0;
    }
    if (toc.trackCount < 1 || toc.trackCount > kMaxCDTracks) abort();
    deriveDiscFacts(&toc);
    if ((toc.discID & 0xff) != uint32_t(toc.trackCount)) abort();
    for (int i = 0; i <= toc.trackCount; ++i) {
        const CDMSF& m = toc.msf[i];
        if (m.minute < 0 || m.minute > 99 || m.second < 0 || m.second > 59 || m.frame < 0 || m.frame > 74) abort();
    }
    for (int i = 0; i < toc.trackCount; ++i)
        if (toc.trackSeconds[i] < 0 || toc.trackSeconds[i] > 99 * 60 + 59) abort();
    return 0;
}
