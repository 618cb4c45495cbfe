// Hex helpers for the cryptography tests: vectors are written as the standards print them.
#ifndef QV_TESTS_CRYPTO_TEST_HEX_H
#define QV_TESTS_CRYPTO_TEST_HEX_H

#include <stdint.h>

#include <string>
#include <vector>

// Turns printed hex into bytes and back, so that vectors typed in differing case and spacing can
// be compared as text.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // spaces between groups
        // hi is -1 until a pair's first digit arrives; a digit left without a partner at the end
        // adds no byte.
        if (hi < 0) hi = v;
        else { out.push_back(uint8_t(hi << 4 | v)); hi = -1; }
    }
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) { s += d[p[i] >> 4]; s += d[p[i] & 15]; }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }
// "68 1e df" becomes "681EDF".
inline std::string Norm(const std::string& text) { return ToHex(Hex(text)); }

#endif
