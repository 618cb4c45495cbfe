#include "model/apdu.h"

namespace vtoken::model {

namespace {

// Reads Le from the 'rest' bytes that follow the data; false when they form no Le.
bool ReadLe(const uint8_t* p, size_t rest, bool extendedLc, Apdu& out) {
    if (rest == 0) return true;
    // A one-byte Le (1 to 255) follows the data whatever the form of Lc: the library writes it so (chained hash
    // pieces of 2000 bytes with Le 20).
    if (rest == 1) {
        out.hasLe = true;
        out.le = p[0] ? p[0] : 256;
        return true;
    }
    if (rest == 2 && extendedLc) {
        uint32_t v = uint32_t(p[0]) << 8 | p[1];
        out.hasLe = true;
        out.le = v ? v : 65536;
        return true;
    }
    if (rest == 3 && p[0] == 0) {
        uint32_t v = uint32_t(p[1]) << 8 | p[2];
        out.hasLe = true;
        out.le = v ? v : 65536;
        return true;
    }
    return false;
}

}  // namespace

bool ParseApdu(const uint8_t* b, size_t len, bool allowTrailing, Apdu& out) {
    out = Apdu();
    if (!b || len < 4) return false;
    out.cla = b[0];
    out.ins = b[1];
    out.p1 = b[2];
    out.p2 = b[3];
    if (len == 4) return true;
    if (len == 5) {
        out.hasLe = true;
        out.le = b[4] ? b[4] : 256;
        return true;
    }
    size_t lc;
    size_t dataAt;
    bool extended = false;
    if (b[4] != 0) {
        lc = b[4];
        dataAt = 5;
        out.lcField[0] = b[4];
        out.lcFieldLen = 1;
    } else {
        if (len < 7) return false;
        lc = size_t(b[5]) << 8 | b[6];
        if (len == 7 || lc == 0) {
            // 00 Le1 Le2: extended Le alone (an extended Lc of zero is no Lc at all).
            if (len != 7) return false;
            uint32_t v = uint32_t(b[5]) << 8 | b[6];
            out.hasLe = true;
            out.le = v ? v : 65536;
            return true;
        }
        dataAt = 7;
        extended = true;
        out.lcField[0] = b[4];
        out.lcField[1] = b[5];
        out.lcField[2] = b[6];
        out.lcFieldLen = 3;
    }
    if (len - dataAt < lc) return false;
    out.data.assign(b + dataAt, b + dataAt + lc);
    size_t rest = len - dataAt - lc;
    if (ReadLe(b + dataAt + lc, rest, extended, out)) return true;
    if (!allowTrailing) return false;
    out.hasLe = false;
    out.le = 0;
    out.trailing = rest;
    return true;
}

}  // namespace vtoken::model
