// Feeds arbitrary bytes to the library-file reader, then writes what it read and reads that
// back: the second read must be whole and give the same bytes again.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "library/songs.h"

static void release(std::vector<Song*>& songs)
{
    for (Song* s : songs) {
        freeSongData(s);
        std::free(s);
    }
    songs.clear();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<Song*> songs;
    int32_t count = 0;
    parseLibrary(data, size, songs, &count);
    for (size_t i = 0; i + 1 < songs.size(); ++i) songs[i]->next = songs[i + 1];
    if (!songs.empty()) songs.back()->next = nullptr;

    std::vector<uint8_t> written = encodeLibrary(songs.empty() ? nullptr : songs.front());
    std::vector<Song*> again;
    int32_t againCount = 0;
    if (parseLibrary(written.data(), written.size(), again, &againCount) != 0) std::abort();
    if (again.size() != songs.size() || againCount != int32_t(songs.size())) std::abort();
    for (size_t i = 0; i + 1 < again.size(); ++i) again[i]->next = again[i + 1];
    if (!again.empty()) again.back()->next = nullptr;
    if (encodeLibrary(again.empty() ? nullptr : again.front()) != written) std::abort();

    release(songs);
    release(again);
    return 0;
}
