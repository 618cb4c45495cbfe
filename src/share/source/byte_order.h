/*
 * Fixed-width integers inside byte strings, in the three orders the library meets: big-endian (token commands
 * and answers, HID report headers, the words of SM3 and SM4), little-endian (USB mass-storage wrappers, CCID
 * message headers, stored object records) and host order (GM/T 0016 records handed over in memory, segments
 * shared by the processes of one machine). Every load and store works on addresses of any alignment.
 *
 * ByteReader (byte_reader.h) reads outside input with these loads; ByteWriter below builds commands and frames
 * into a buffer of fixed size, refusing whatever would not fit.
 */
#ifndef QV_SHARE_BYTE_ORDER_H
#define QV_SHARE_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t LoadBe16(const uint8_t* p) { return uint16_t(uint32_t(p[0]) << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t LoadBe64(const uint8_t* p) { return uint64_t(LoadBe32(p)) << 32 | LoadBe32(p + 4); }
inline uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[0] | uint32_t(p[1]) << 8); }
inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t LoadHost16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t LoadHost32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
    StoreBe32(p, uint32_t(v >> 32));
    StoreBe32(p + 4, uint32_t(v));
}
inline void StoreLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void StoreHost32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

/*
 * Writes fields one after the other into a buffer of fixed capacity. A field that does not fit is not written,
 * and from then on nothing is: ok() tells whether everything went in, so a builder checks once at the end.
 */
class ByteWriter {
public:
    ByteWriter(uint8_t* out, size_t capacity) : m_p(out), m_cap(out ? capacity : 0) {}

    bool u8(uint8_t v) { return Put(&v, 1); }
    bool u16be(uint16_t v) { return PutWord(v, StoreBe16); }
    bool u16le(uint16_t v) { return PutWord(v, StoreLe16); }
    bool u32be(uint32_t v) { return PutWord(v, StoreBe32); }
    bool u32le(uint32_t v) { return PutWord(v, StoreLe32); }
    bool bytes(const void* p, size_t n) { return Put(p, n); }
    bool fill(uint8_t v, size_t n) {
        if (!Room(n)) return false;
        if (n) std::memset(m_p + m_len, v, n);
        m_len += n;
        return true;
    }

    // Marks the output unusable, for a field that cannot be written at all.
    void fail() { m_failed = true; }

    size_t size() const { return m_len; }
    size_t left() const { return m_cap - m_len; }
    bool ok() const { return !m_failed; }

private:
    bool Room(size_t n) {
        if (m_failed || n > m_cap - m_len) m_failed = true;
        return !m_failed;
    }
    bool Put(const void* p, size_t n) {
        if (!Room(n)) return false;
        if (n) std::memcpy(m_p + m_len, p, n);
        m_len += n;
        return true;
    }
    template <typename Word>
    bool PutWord(Word v, void (*store)(uint8_t*, Word)) {
        uint8_t b[sizeof(Word)];
        store(b, v);
        return Put(b, sizeof(b));
    }

    uint8_t* m_p;
    size_t m_cap;
    size_t m_len = 0;
    bool m_failed = false;
};

#endif  // QV_SHARE_BYTE_ORDER_H
