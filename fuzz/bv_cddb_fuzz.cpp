// The CDDB answer reader on arbitrary answers, delivered in pieces whose sizes the input picks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "import/cdlookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    // The first byte is the track count, the second the size of the pieces.
    int tracks = data[0] % (kMaxCDTracks + 2);
    size_t piece = size_t(data[1]) + 1;
    data += 2;
    size -= 2;
    CddbAnswerReader reader(tracks);
    for (size_t at = 0; at < size; at += piece) reader.feed(data + at, piece < size - at ? piece : size - at);
    reader.finish();

    CDInfo info;
    info.cdTrackCount = tracks;
    reader.apply(&info);
    // Every text is bounded and free of control bytes; titles beyond the count stay empty.
    auto check = [](const std::string& s) {
        if (s.size() > 2 * kMaxCddbValue) abort();
        for (unsigned char c : s)
            if (c < 0x20 || c == 0x7f) abort();
    };
    check(info.cdArtist);
    check(info.cdAlbum);
    for (int i = 0; i < kMaxCDTracks; ++i) {
        check(info.cdTitles[i]);
        if (i >= tracks && !info.cdTitles[i].empty()) abort();
    }
    if (reader.complete() != info.hasArtist) abort();
    return 0;
}
