// DER built by hand, for the fixtures that OpenSSL will not write for us: an element of any tag around its body,
// and the INTEGER form of an unsigned big-endian value.
#ifndef QV_TEST_SUPPORT_DER_H
#define QV_TEST_SUPPORT_DER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qvtest {

// A tag and its definite length (short form, or two length bytes at most) around body.
inline std::vector<uint8_t> Tlv(uint8_t tag, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out{tag};
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, uint8_t(n)});
    } else {
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// INTEGER of an unsigned big-endian value: leading zero bytes dropped, one put back in front of a high bit.
inline std::vector<uint8_t> DerInteger(std::vector<uint8_t> value) {
    while (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80)) value.erase(value.begin());
    if (value.empty() || value[0] & 0x80) value.insert(value.begin(), 0);
    return Tlv(0x02, value);
}

// The concatenation of DER elements, as the body of a SEQUENCE.
inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qvtest

#endif  // QV_TEST_SUPPORT_DER_H
