#pragma once
// Big-endian, unpadded byte building and parsing for Brevolta's files (library, preferences,
// state, crates ...). Writers append to a buffer that is then saved in one atomic replace
// (platform/files.h); readers never read past the end: every read reports whether the bytes
// were there.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_location.h"

class ByteWriter {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void be16(int16_t v) { u16(uint16_t(v)); }
    void u16(uint16_t v)
    {
        buf_.push_back(uint8_t(v >> 8));
        buf_.push_back(uint8_t(v));
    }
    void be32(int32_t v) { u32(uint32_t(v)); }
    void u32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8) buf_.push_back(uint8_t(v >> s));
    }
    void f32(float v)
    {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        u32(u);
    }
    void f64(double v)
    {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        u32(uint32_t(u >> 32));
        u32(uint32_t(u));
    }
    void bytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    void fileSpec(const FileSpec& f)
    {
        auto b = f.toBytes();
        bytes(b.data(), b.size());
    }
    // String record: int32 length, then the bytes, no terminator. nullptr is the empty string.
    void stringRecord(const char* text)
    {
        size_t n = text ? std::strlen(text) : 0;
        be32(int32_t(n));
        bytes(text, n);
    }

    const std::vector<uint8_t>& data() const { return buf_; }
    std::vector<uint8_t>& data() { return buf_; }
    size_t size() const { return buf_.size(); }

private:
    std::vector<uint8_t> buf_;
};

class ByteReader {
public:
    ByteReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    explicit ByteReader(const std::vector<uint8_t>& v) : p_(v.data()), n_(v.size()) {}

    size_t position() const { return pos_; }
    size_t size() const { return n_; }
    size_t remaining() const { return n_ - pos_; }
    bool atEnd() const { return pos_ >= n_; }

    bool u8(uint8_t& v)
    {
        if (remaining() < 1) return fail();
        v = p_[pos_++];
        return true;
    }
    bool u16(uint16_t& v)
    {
        if (remaining() < 2) return fail();
        v = uint16_t(p_[pos_] << 8 | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool be16(int16_t& v)
    {
        uint16_t u;
        if (!u16(u)) return false;
        v = int16_t(u);
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (remaining() < 4) return fail();
        v = uint32_t(p_[pos_]) << 24 | uint32_t(p_[pos_ + 1]) << 16 | uint32_t(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
        pos_ += 4;
        return true;
    }
    bool be32(int32_t& v)
    {
        uint32_t u;
        if (!u32(u)) return false;
        v = int32_t(u);
        return true;
    }
    bool f32(float& v)
    {
        uint32_t u;
        if (!u32(u)) return false;
        std::memcpy(&v, &u, 4);
        return true;
    }
    bool f64(double& v)
    {
        uint32_t hi, lo;
        if (!u32(hi) || !u32(lo)) return false;
        uint64_t u = uint64_t(hi) << 32 | lo;
        std::memcpy(&v, &u, 8);
        return true;
    }
    bool bytes(void* out, size_t n)
    {
        if (remaining() < n) return fail();
        std::memcpy(out, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool fileSpec(FileSpec& f)
    {
        if (remaining() < FileSpec::kStoredSize) return fail();
        f = FileSpec::fromBytes(p_ + pos_);
        pos_ += FileSpec::kStoredSize;
        return true;
    }
    // String record. A short record gives the bytes that are there (the reader then sits at
    // the end); a negative length gives the empty string. Returns false when it was short.
    bool stringRecord(std::string& s)
    {
        s.clear();
        int32_t n;
        if (!be32(n)) return false;
        if (n <= 0) return true;
        size_t take = std::min<size_t>(size_t(n), remaining());
        s.assign(reinterpret_cast<const char*>(p_ + pos_), take);
        pos_ += take;
        if (take < size_t(n)) return fail();
        return true;
    }

    // True once any read ran short.
    bool failed() const { return failed_; }

private:
    bool fail()
    {
        failed_ = true;
        pos_ = n_;
        return false;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool failed_ = false;
};
