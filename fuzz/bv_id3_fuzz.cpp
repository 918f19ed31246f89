// The ID3v2.2 / 2.3 and ID3v1 reader on arbitrary file contents.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/source.h"
#include "library/song.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("bv_id3_fuzz", 0);
    if (fd < 0) abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Song song{};
    getID3TagFromPath(path, &song);
    // Every field is a string of the file's bytes.
    for (char* s : {song.title, song.artist, song.album}) {
        if (!s || std::strlen(s) > size) abort();
        std::free(s);
    }
    return 0;
}
