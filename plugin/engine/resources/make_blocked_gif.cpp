// Writes the bundle's "blocked" file: a 1x1 fully transparent GIF89a image, the body every
// refused load receives (most refused loads are images).
#include <cstdio>
#include <cstdint>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    auto u16 = [&](unsigned v) { gif.push_back(uint8_t(v & 0xff)); gif.push_back(uint8_t(v >> 8)); };
    u16(1);                                  // logical screen width
    u16(1);                                  // logical screen height
    gif.insert(gif.end(), {0x80, 0x00, 0x00});  // global colour table of 2 entries, background 0, aspect 0
    gif.insert(gif.end(), {0x00, 0x00, 0x00, 0xff, 0xff, 0xff});  // colours 0 and 1
    // Graphic control extension: transparent colour flag, no delay, transparent index 0.
    gif.insert(gif.end(), {0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00});
    gif.push_back(0x2c);                     // image descriptor
    u16(0); u16(0); u16(1); u16(1);
    gif.push_back(0x00);                     // no local colour table, not interlaced
    // Image data, LZW minimum code size 2: codes clear (4), pixel 0, end (5), 3 bits each,
    // packed from the low bit: 100 000 101 -> 0x44 0x01.
    const unsigned codes[] = {4, 0, 5};
    uint32_t bits = 0;
    int nbits = 0;
    for (unsigned c : codes) { bits |= c << nbits; nbits += 3; }
    std::vector<uint8_t> data;
    while (nbits > 0) { data.push_back(uint8_t(bits & 0xff)); bits >>= 8; nbits -= 8; }
    gif.push_back(0x02);
    gif.push_back(uint8_t(data.size()));
    gif.insert(gif.end(), data.begin(), data.end());
    gif.push_back(0x00);                     // block terminator
    gif.push_back(0x3b);                     // trailer
    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(gif.data(), 1, gif.size(), f) != gif.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
