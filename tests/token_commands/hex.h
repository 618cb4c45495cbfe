// Hex forms of byte strings as the tests write them: "00 84 00 00 08".
#ifndef TOKEN_COMMANDS_HEX_H
#define TOKEN_COMMANDS_HEX_H

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace cmdtest {

// Writes bytes as spaced upper-case hex pairs and reads such text back, so tests can compare
// commands as strings; {0x00, 0x84} gives "00 84".
inline std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    // Separators were dropped above, so pairs may span spaces; an unpaired last digit is ignored:
    // "80 7" yields just 0x80.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace cmdtest

#endif
