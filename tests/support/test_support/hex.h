// Hex forms of byte strings as the tests write them. ToHex writes the virtual token's trace form
// ("00 84 00 00 08": upper case, one space between bytes), so a test's expectations and the token's trace read
// alike; ToHexDigits writes the digits alone ("0084000008"), as the standards print their vectors. FromHex reads
// either form, and any other text, taking its hex digits in pairs and passing over everything else.
#ifndef QV_TEST_SUPPORT_HEX_H
#define QV_TEST_SUPPORT_HEX_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

inline std::string ToHex(const uint8_t* data, size_t len, const char* separator = " ") {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(len * 3);
    for (size_t i = 0; i < len; ++i) {
        if (i) s += separator;
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

inline std::string ToHexDigits(const uint8_t* data, size_t len) { return ToHex(data, len, ""); }
inline std::string ToHexDigits(const std::vector<uint8_t>& bytes) { return ToHexDigits(bytes.data(), bytes.size()); }

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A vector written in any form, as ToHexDigits writes it: "0a0b 0c" -> "0A0B0C".
inline std::string HexDigitsOf(const std::string& text) { return ToHexDigits(FromHex(text)); }

}  // namespace qvtest

#endif  // QV_TEST_SUPPORT_HEX_H
