// Command APDUs as the token receives them.
#ifndef VTOKEN_MODEL_APDU_H
#define VTOKEN_MODEL_APDU_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtoken::model {

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> data;  // command data (Lc bytes)
    uint8_t lcField[3] = {};    // the Lc field as received (1 or 3 bytes), for MAC checks
    size_t lcFieldLen = 0;      // 0 when there is no Lc field
    bool hasLe = false;
    uint32_t le = 0;            // Le as a number (a one-byte 00 is 256, a three-byte 00 00 00 is 65536)
    size_t trailing = 0;        // bytes after the command that were ignored (CCID block padding)
};

// Parses a command by its total length. Forms accepted:
//   CLA INS P1 P2                                  no data, no Le
//   CLA INS P1 P2 Le                               Le one byte
//   CLA INS P1 P2 00 Le1 Le2                       extended Le, no data
//   CLA INS P1 P2 Lc data [Le | 00 Le1 Le2]        short Lc; Le one byte or the three-byte form
//   CLA INS P1 P2 00 Lc1 Lc2 data [Le | Le1 Le2 | 00 Le1 Le2]  extended Lc; Le one, two or three bytes
// allowTrailing: bytes after a complete command with data that fit none of the Le forms are padding
// (counted in 'trailing'); otherwise such a command is malformed. False for a malformed command.
bool ParseApdu(const uint8_t* bytes, size_t len, bool allowTrailing, Apdu& out);

}  // namespace vtoken::model

#endif
