// Writes "click.raw": a short woodblock-like tick for the click track. 1300 frames of silence,
// then a struck tone (a 2.2 kHz partial over a 1.1 kHz body) with a few-sample attack and an
// exponential decay, 2600 frames in all; little-endian 16-bit stereo, both channels the same.
// The file is written next to its destination and renamed into place.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen-click OUTPUT\n");
        return 2;
    }
    const double rate = 44100.0;
    const int lead = 1300, frames = 2600;
    const double pi = 3.14159265358979323846;
    std::vector<uint8_t> bytes(size_t(frames) * 4, 0);
    for (int i = lead; i < frames; i++) {
        double t = (i - lead) / rate;
        double attack = std::min(1.0, (i - lead) / 8.0);
        double body = std::sin(2 * pi * 1100.0 * t) * std::exp(-t / 0.012);
        double high = 0.6 * std::sin(2 * pi * 2200.0 * t) * std::exp(-t / 0.005);
        double v = attack * (body + high) / 1.6 * 0.7;
        int s = int(std::lrint(v * 32767.0));
        if (s > 32767) s = 32767;
        if (s < -32767) s = -32767;
        uint16_t u = uint16_t(int16_t(s));
        for (int c = 0; c < 2; c++) {
            bytes[size_t(i) * 4 + 2 * c] = uint8_t(u & 0xFF);
            bytes[size_t(i) * 4 + 2 * c + 1] = uint8_t(u >> 8);
        }
    }
    std::string out = argv[1], tmp = out + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(tmp.c_str());
        return 1;
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::perror(out.c_str());
        return 1;
    }
    return 0;
}
