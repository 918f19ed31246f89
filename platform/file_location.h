#pragma once
// The 70-byte file location record: volume reference (int16), parent directory ID (int32)
// and a 64-byte name field whose first byte is the length (up to 63 bytes follow).
// In files it is stored big-endian, unpadded, byte for byte (toBytes/fromBytes).
// Resolving a record to a path, and making one from a path, is the file layer's job
// (platform/files.h).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

struct FileSpec {
    int16_t vRefNum = 0;
    int32_t parID = 0;
    uint8_t name[64] = {};

    static constexpr size_t kStoredSize = 70;

    std::string nameField() const { return std::string(reinterpret_cast<const char*>(name + 1), name[0]); }
    bool hasName() const { return name[0] != 0; }

    // Puts up to 63 bytes of s into the name field (the file layer escapes longer names).
    void setNameField(const std::string& s)
    {
        std::memset(name, 0, sizeof name);
        size_t n = std::min<size_t>(s.size(), 63);
        name[0] = static_cast<uint8_t>(n);
        std::memcpy(name + 1, s.data(), n);
    }

    std::array<uint8_t, kStoredSize> toBytes() const
    {
        std::array<uint8_t, kStoredSize> b{};
        uint16_t v = static_cast<uint16_t>(vRefNum);
        uint32_t d = static_cast<uint32_t>(parID);
        b[0] = uint8_t(v >> 8); b[1] = uint8_t(v);
        b[2] = uint8_t(d >> 24); b[3] = uint8_t(d >> 16); b[4] = uint8_t(d >> 8); b[5] = uint8_t(d);
        std::memcpy(b.data() + 6, name, 64);
        return b;
    }

    static FileSpec fromBytes(const uint8_t* b)
    {
        FileSpec f;
        f.vRefNum = static_cast<int16_t>(uint16_t(b[0] << 8 | b[1]));
        f.parID = static_cast<int32_t>(uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5]);
        std::memcpy(f.name, b + 6, 64);
        if (f.name[0] > 63) f.name[0] = 63;
        return f;
    }

    bool operator==(const FileSpec& o) const
    {
        return vRefNum == o.vRefNum && parID == o.parID && std::memcmp(name, o.name, 64) == 0;
    }
};
