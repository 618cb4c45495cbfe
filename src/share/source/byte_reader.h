/*
 * Bounds-checked reader of fixed-width fields from a byte range. Everything that parses outside input
 * (token answers, USB frames, stored records, shared segments, pipe frames) reads through it, so a short
 * or lying length becomes a failed read instead of an over-read.
 */
#ifndef QV_SHARE_BYTE_READER_H
#define QV_SHARE_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "share/source/byte_order.h"

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t len) : m_p(data), m_end(data ? data + len : data) {}
    ByteReader(const void* data, size_t len) : ByteReader(static_cast<const uint8_t*>(data), len) {}

    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = *m_p++;
        return true;
    }
    bool u16le(uint16_t& v) {
        if (left() < 2) return false;
        v = LoadLe16(m_p);
        m_p += 2;
        return true;
    }
    bool u16be(uint16_t& v) {
        if (left() < 2) return false;
        v = LoadBe16(m_p);
        m_p += 2;
        return true;
    }
    bool u32le(uint32_t& v) {
        if (left() < 4) return false;
        v = LoadLe32(m_p);
        m_p += 4;
        return true;
    }
    bool u32be(uint32_t& v) {
        if (left() < 4) return false;
        v = LoadBe32(m_p);
        m_p += 4;
        return true;
    }
    // Host byte order, for formats shared only between processes of one machine (segments, pipe frames).
    bool u32host(uint32_t& v) {
        if (left() < 4) return false;
        v = LoadHost32(m_p);
        m_p += 4;
        return true;
    }
    bool bytes(const uint8_t*& p, size_t n) {
        if (left() < n) return false;
        p = m_p;
        m_p += n;
        return true;
    }
    bool copy(void* out, size_t n) {
        if (left() < n) return false;
        if (n) std::memcpy(out, m_p, n);
        m_p += n;
        return true;
    }
    bool skip(size_t n) {
        if (left() < n) return false;
        m_p += n;
        return true;
    }
    size_t left() const { return size_t(m_end - m_p); }
    const uint8_t* pos() const { return m_p; }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

#endif
