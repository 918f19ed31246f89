// The WAV / AIFF chunk walks and the MP3 recognition on arbitrary file contents.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "import/audioformats.h"
#include "library/song.h"

static int memoryFile(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("bv_chunks_fuzz", 0);
    if (fd < 0) abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) abort();
    lseek(fd, 0, SEEK_SET);
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memoryFile(data, size);
    readWavHeader(fd);
    Song song{};
    if (readAiffHeader(&song, fd) == 0) {
        // An accepted file is positioned inside it.
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0 || size_t(at) > size) abort();
        if (int64_t(song.totalSamples) * 4 > int64_t(size)) abort();
    }
    readAiffHeader(nullptr, fd);
    readMp3Header(&song, fd, false);
    return 0;
}
