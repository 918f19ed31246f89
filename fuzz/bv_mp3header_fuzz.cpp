// The MP3 frame-header test, the verified header search, and a deck decoding and seeking
// through arbitrary data with LAME's decoder.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/records.h"
#include "engine/source.h"
#include "library/song.h"

// Puts one input through three checks and aborts when a result breaks its bounds: the header
// search, a deck that decodes, seeks and decodes on, and the lookup of file positions in a made-up
// VBR map. The first two bytes choose the bit rate and the seek position; the rest serves as both
// file contents and map data. The in-memory file is shared by all runs, so it is emptied before
// each write, or the tail of a longer earlier input would remain.
static int memoryFile(const uint8_t* data, size_t size)
{
    static int fd = memfd_create("bv_mp3header_fuzz", 0);
    if (fd < 0) abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) abort();
    lseek(fd, 0, SEEK_SET);
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int rates[] = {0, 128, 192, 320, 32, 64, 256, 112};
    if (size < 2) return 0;
    int kbps = rates[data[0] & 7];
    int seekChoice = data[1];
    data += 2;
    size -= 2;

    int found = findFrameHeader(kbps, data, int(size));
    // The bounds test comes first, so the four header bytes are read only when they lie inside the
    // data.
    if (found >= 0 && (size_t(found) + 4 > size || !isFrameHeader(bigEndianWord(data + found), kbps))) abort();

    static bool initialised = false;
    if (!initialised) {
        initMP3Code();
        initialised = true;
    }
    // A deck on the data as a constant-bit-rate track (the only kind that needs no map).
    int cbr = kbps ? kbps : 128;
    Song song{};
    song.format = kFormatMP3;
    song.fileSize = int32_t(size);
    song.bitrateKbps = int16_t(cbr);
    // At 128 kbit/s a second takes 16000 bytes, so 16000 bytes give 44100 + 1152 samples. The
    // added frame keeps the length above zero even for empty data.
    song.totalSamples = int32_t(double(size) / (cbr * 125.0) * 44100) + 1152;
    song.bpm = 120;
    std::vector<uint8_t> mp3Buf(kMp3BufBytes);
    std::vector<int16_t> pcmBuf(kPcmBufBytes / 2);
    std::vector<int16_t> out(2 * 3000);
    Deck deck;
    deck.song = &song;
    deck.mp3Buf = mp3Buf.data();
    deck.pcmBuf = pcmBuf.data();
    deck.fileRef = memoryFile(data, size);
    resetDecoderStream(&deck);
    for (int pass = 0; pass < 3; ++pass) {
        int32_t n = 3000;
        getMoreSamps(&deck, &n, out.data());
        if (n < 0 || n > 3000) abort();
        // Seeking after the first read makes the later passes continue with a decoder already in
        // use.
        if (pass == 0) seekDeck(&deck, double(seekChoice) / 8.0);
        deck.declickPending = 1;
    }
    releaseDecoderStream(&deck);

    // Positions through a map made of the data's words.
    size_t entries = std::min<size_t>(size / 8, 64);
    if (entries > 0) {
        std::vector<VbrMapEntry> map(entries + 1);
        int32_t offset = 0;
        for (size_t i = 0; i < entries; ++i) {
            map[i].kbps = int16_t(32 + data[8 * i] % 290);
            map[i].zero = 0;
            map[i].offset = offset;
            // Each step is 1 to 1786 bytes, so offsets strictly increase.
            offset += 1 + data[8 * i + 1] * 7;
        }
        map[entries] = VbrMapEntry{0, 0, 0};
        Song vbr{};
        vbr.format = kFormatMP3;
        vbr.fileSize = offset + 2000;
        vbr.vbrMap = map.data();
        vbr.vbrFrameCount = int32_t(entries);
        for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
            double fraction = 0;
            // The modulus lets positions run up to 9 bytes past the file size. A negative result
            // is accepted, and its fraction is then not checked.
            int32_t f = frameForFilePos(&vbr, int32_t(bigEndianWord(data + i) % uint32_t(vbr.fileSize + 10)), &fraction);
            if (f >= int32_t(entries) || (f >= 0 && (fraction < 0 || fraction >= 1))) abort();
        }
        vbr.vbrMap = nullptr;
    }
    return 0;
}
