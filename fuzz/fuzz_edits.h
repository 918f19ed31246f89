#pragma once
// Fuzz inputs read as edits to a valid file image, so that runs reach what lies behind long
// fixed parts without a seed corpus: the first two bytes give the length the image is cut to
// (0: not cut), then every three bytes overwrite one byte (offset high, offset low, value).

#include <cstddef>
#include <cstdint>
#include <vector>

// The edited image; false when the input is too short to hold the length.
inline bool editedImage(const std::vector<uint8_t>& base, const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    if (size < 2 || base.empty()) return false;
    out = base;
    size_t cut = (size_t(data[0]) << 8 | data[1]) % (base.size() + 1);
    for (size_t i = 2; i + 3 <= size; i += 3) {
        size_t at = (size_t(data[i]) << 8 | data[i + 1]) % base.size();
        out[at] = data[i + 2];
    }
    if (cut > 0) out.resize(cut);
    return true;
}
