// Big-endian 32-bit words in byte strings, as the SM3 and SM4 algorithms read and write them.
#ifndef QV_CRYPTO_BE32_H
#define QV_CRYPTO_BE32_H

#include <cstdint>

namespace qvcrypto {

inline uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreBe32(uint32_t v, uint8_t* p) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace qvcrypto

#endif  // QV_CRYPTO_BE32_H
