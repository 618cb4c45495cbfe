// Hex forms of byte strings as the tests write them: "00 84 00 00 08". Formatting is the virtual token's own
// (vtoken::Hex, so a test's expectations and the token's trace read alike: link vtoken_proto); FromHex reads
// any text, taking its hex digits in pairs and passing over everything else.
#ifndef QV_TEST_SUPPORT_HEX_H
#define QV_TEST_SUPPORT_HEX_H

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "common/vtoken_proto.h"

namespace qvtest {

using vtoken::Hex;

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace qvtest

#endif  // QV_TEST_SUPPORT_HEX_H
