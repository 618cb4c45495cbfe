// DES and two-key triple DES for secure messaging and the device-authentication key file, with the MACs and
// byte helpers that go with them. Written for clarity: the key schedule is rebuilt per call, which costs little
// next to a USB exchange.
#include "crypto/des.h"

#include <string.h>

#include "share/source/byte_order.h"

namespace {

// The first entry, 58, makes bit 58 of the block the leading bit of the result. The permutation
// tables here share this numbering, 1 being the most significant bit, and are read through
// Permute, so an entry must lie between 1 and the input width.
const uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6,  64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
// Undoes kIp: kIp moves input bit 1 to position 40, and the first entry here fetches bit 40 back
// into position 1.
const uint8_t kIpInverse[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48 by repeating the edge bits of each 4-bit group. The first six entries, 32 1
// 2 3 4 5, are bits 1 to 4 with a neighbour on either side, wrapping round at the ends of the
// word.
const uint8_t kExpansion[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The multiples of 8 do not occur here, which is how the parity bit of each key byte drops out.
// The first 28 entries form the C half of the key state, the last 28 the D half.
const uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries stay within 1 to 28 and so draw on C, the last 24 draw on D; eight of the
// 56 bits are left out.
const uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations per round. They add up to 28, the width of a half, so after round 16 both halves
// are back at their starting value.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// One line of 64 per box, stored as four rows of 16, so an entry is found at row * 16 + column.
const uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2,  8,  5, 11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9,  10, 6, 9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1,  13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5, 15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit 1 of a table entry is the most significant of the inWidth-bit input.
uint64_t Permute(uint64_t in, unsigned inWidth, const uint8_t* table, unsigned outWidth) {
    uint64_t out = 0;
    // Builds the result from its top bit downwards. For a 64-bit input and entry 58 the shift is
    // 64 - 58 = 6, which brings the wanted bit down to bit 0 for the mask.
    for (unsigned i = 0; i < outWidth; ++i) out = (out << 1) | ((in >> (inWidth - table[i])) & 1u);
    return out;
}

struct RoundKeys {
    uint64_t k[16];  // 48 bits each
};

// Reads exactly 8 key bytes and fills the schedule in encryption order; decryption uses the same
// schedule and lets Crypt walk it backwards.
void MakeRoundKeys(const uint8_t* key, RoundKeys& rk) {
    uint64_t cd = Permute(LoadBe64(key), 64, kPc1, 56);
    uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFFu;
    uint32_t d = uint32_t(cd) & 0x0FFFFFFFu;
    for (int i = 0; i < 16; ++i) {
        unsigned s = kShifts[i];
        // A rotation within 28 bits held in a 32-bit word: the mask removes the bits shifted past
        // bit 27, which have already re-entered at the bottom through the right shift.
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFFu;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFFu;
        // C must be the upper half of the 56-bit value, because kPc2 numbers its bits 1 to 28. The
        // rotated halves carry over to the next round, so the rounds cannot be computed out of
        // order.
        rk.k[i] = Permute((uint64_t(c) << 28) | d, 56, kPc2, 48);
    }
}

uint32_t Feistel(uint32_t r, uint64_t roundKey) {
    uint64_t x = Permute(r, 32, kExpansion, 48) ^ roundKey;
    uint32_t s = 0;
    for (int box = 0; box < 8; ++box) {
        // Box 0 takes the top six bits (shift 42) and box 7 the lowest six (shift 0).
        unsigned six = unsigned(x >> (42 - 6 * box)) & 0x3Fu;
        // The outer two bits select the row and the inner four the column. For six = 011011 the
        // row is 01 = 1 and the column 1101 = 13, so box 0 yields entry 29, which is 5.
        unsigned row = ((six >> 4) & 2u) | (six & 1u);
        unsigned col = (six >> 1) & 0xFu;
        s = (s << 4) | kSbox[box][row * 16 + col];
    }
    return uint32_t(Permute(s, 32, kPermutation, 32));
}

// The whole input block is loaded before anything is stored, so in and out may be the same buffer;
// Run and CbcMac rely on this.
void Crypt(const uint8_t* in, const RoundKeys& rk, bool decrypt, uint8_t* out) {
    uint64_t b = Permute(LoadBe64(in), 64, kIp, 64);
    uint32_t l = uint32_t(b >> 32), r = uint32_t(b);
    for (int i = 0; i < 16; ++i) {
        // Encryption and decryption differ only in the order of the round keys; the network itself
        // is its own inverse.
        uint32_t next = l ^ Feistel(r, rk.k[decrypt ? 15 - i : i]);
        l = r;
        r = next;
    }
    // The halves are joined as r then l, which undoes the swap of the last round. Without this,
    // running the keys in reverse would not restore the input.
    StoreBe64(out, Permute((uint64_t(r) << 32) | l, 64, kIpInverse, 64));
}

// One block transformation of an ECB pass: single DES or two-key EDE / DED.
struct BlockCipher {
    // k2 is filled and read only when triple is set; for single DES it stays uninitialised.
    RoundKeys k1, k2;
    bool triple;
    bool decrypt;
    void Run(uint8_t* block) const {
        Crypt(block, k1, decrypt, block);
        // The middle pass runs in the opposite direction. With both key halves equal it cancels
        // the first pass, and the result is that of single DES.
        if (triple) {
            Crypt(block, k2, !decrypt, block);
            Crypt(block, k1, decrypt, block);
        }
    }
};

// Loads block i of the input, padding a partial last block by the 0x80 rule.
void LoadBlock(const uint8_t* input, uint32_t length, uint32_t index, uint8_t* block) {
    uint32_t offset = index * 8;
    // Needs index * 8 <= length, or the subtraction wraps. For length 11 and index 1, offset is 8
    // and have is 3, so 0x80 goes to byte 3 and four zeros follow.
    uint32_t have = length - offset < 8 ? length - offset : 8;
    // With have = 0 the input is not touched, and the block becomes 0x80 followed by seven zeros.
    // CbcMac reaches this case when the length is a multiple of 8.
    if (have) memcpy(block, input + offset, have);
    if (have < 8) {
        block[have] = 0x80;
        memset(block + have + 1, 0, 8 - have - 1);
    }
}

// ECB over the padded length. Each block is read whole before its output is written, and the walk runs
// towards the end that the output does not overwrite first, so overlapping buffers work in both directions.
uint32_t EcbRun(uint8_t* output, const uint8_t* input, uint32_t length, const BlockCipher& cipher) {
    // Rounds up without adding a block to an exact multiple: 16 bytes give 2 blocks, 17 give 3,
    // and 0 gives none, so an empty input writes nothing and returns 0.
    uint32_t blocks = length / 8 + (length % 8 ? 1 : 0);
    uint8_t block[8];
    if (output <= input) {
        for (uint32_t i = 0; i < blocks; ++i) {
            LoadBlock(input, length, i, block);
            cipher.Run(block);
            memcpy(output + 8 * i, block, 8);
        }
    } else {
        // With output = input + 1, writing block i also overwrites the first byte of input block i
        // + 1, which has been read by then. Walking forwards would destroy that byte before its
        // turn.
        for (uint32_t i = blocks; i-- > 0;) {
            LoadBlock(input, length, i, block);
            cipher.Run(block);
            memcpy(output + 8 * i, block, 8);
        }
    }
    return blocks * 8;
}

uint32_t Ecb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key, bool triple,
             bool decrypt) {
    BlockCipher c;
    MakeRoundKeys(key, c.k1);
    // The second key half is read only for triple DES, so single-DES callers need to supply just 8
    // bytes.
    if (triple) MakeRoundKeys(key + 8, c.k2);
    c.triple = triple;
    c.decrypt = decrypt;
    return EcbRun(output, input, length, c);
}

// CBC-MAC with padding method 2 always applied; the final block gets the retail-MAC finish when k2 is given.
void CbcMac(const RoundKeys& k1, const RoundKeys* k2, const uint8_t* iv, const uint8_t* data, uint32_t length,
            uint8_t* mac4) {
    uint8_t chain[8], block[8];
    memcpy(chain, iv, 8);
    // A length of 5 gives 1 block, while 8 gives 2, the second being padding alone.
    uint32_t blocks = length / 8 + 1;  // the padding always adds at least one byte
    for (uint32_t i = 0; i < blocks; ++i) {
        LoadBlock(data, length, i, block);
        for (int j = 0; j < 8; ++j) chain[j] ^= block[j];
        Crypt(chain, k1, false, chain);
        // Only the last block gets the two extra passes, so all earlier blocks cost a single DES
        // under K1.
        if (k2 && i + 1 == blocks) {
            Crypt(chain, *k2, true, chain);
            Crypt(chain, k1, false, chain);
        }
    }
    memcpy(mac4, chain, 4);
}

void KeyChain(const uint8_t* input, uint8_t* output, const uint8_t* baseKey, uint32_t length, bool chainOut) {
    uint8_t key[8], in[8], out[8];
    memcpy(key, baseKey, 8);
    uint32_t blocks = length / 8 + (length % 8 ? 1 : 0);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t have = length - 8 * i < 8 ? length - 8 * i : 8;
        // The partial block is filled with zeros, not by the 0x80 rule of the ECB functions, so
        // the output alone does not show where the data ended.
        memset(in, 0, 8);
        memcpy(in, input + 8 * i, have);
        DesEncryptBlock(in, key, out);
        memcpy(output + 8 * i, out, 8);
        // The chained value is combined with baseKey rather than with the previous key. Because in
        // and out are local copies, this still works when input and output are the same buffer.
        for (int j = 0; j < 8; ++j) key[j] = uint8_t((chainOut ? out[j] : in[j]) ^ baseKey[j]);
    }
}

int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

void DesEncryptBlock(const uint8_t* input, const uint8_t* key, uint8_t* output) {
    RoundKeys rk;
    MakeRoundKeys(key, rk);
    Crypt(input, rk, false, output);
}

void DesDecryptBlock(const uint8_t* input, const uint8_t* key, uint8_t* output) {
    RoundKeys rk;
    MakeRoundKeys(key, rk);
    Crypt(input, rk, true, output);
}

int DesPad80(uint8_t* buffer, uint32_t* length) {
    uint32_t n = *length;
    // The buffer needs room for up to 8 more bytes: a length of 13 grows to 16, and a length of 16
    // grows to 24.
    buffer[n++] = 0x80;
    while (n % 8) buffer[n++] = 0;
    *length = n;
    return 0;
}

// The padded length that Ecb returns is dropped here, so a caller with a partial last block must
// round the length up to a multiple of 8 itself.
void DesEncryptEcb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key8) {
    Ecb(output, input, length, key8, false, false);
}

void DesDecryptEcb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key8) {
    Ecb(output, input, length, key8, false, true);
}

uint32_t Des3EncryptEcb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key16) {
    return Ecb(output, input, length, key16, true, false);
}

// Padding is not stripped after decryption; the result covers whole blocks, and the caller has to
// find the end of the data.
uint32_t Des3DecryptEcb(uint8_t* output, const uint8_t* input, uint32_t length, const uint8_t* key16) {
    return Ecb(output, input, length, key16, true, true);
}

int DesMac(const uint8_t* key8, const uint8_t* iv, const uint8_t* data, uint8_t* mac4, uint32_t length) {
    RoundKeys k;
    MakeRoundKeys(key8, k);
    CbcMac(k, nullptr, iv, data, length, mac4);
    return 1;
}

int Des3Mac(const uint8_t* key16, const uint8_t* iv, const uint8_t* data, uint8_t* mac4, uint32_t length) {
    RoundKeys k1, k2;
    MakeRoundKeys(key16, k1);
    MakeRoundKeys(key16 + 8, k2);
    CbcMac(k1, &k2, iv, data, length, mac4);
    return 1;
}

int Des3DiversifyKey(const uint8_t* key16, const uint8_t* data8, uint8_t* output16) {
    uint8_t inverted[8];
    // The complement is taken before anything is written, so output16 may start at data8. It must
    // not overlap key16, which is read again for the second half.
    for (int i = 0; i < 8; ++i) inverted[i] = uint8_t(~data8[i]);
    Des3EncryptEcb(output16, data8, 8, key16);
    Des3EncryptEcb(output16 + 8, inverted, 8, key16);
    return 1;
}

void DesKeyChainOut(const uint8_t* input, uint8_t* output, const uint8_t* baseKey8, uint32_t length) {
    KeyChain(input, output, baseKey8, length, true);
}

void DesKeyChainIn(const uint8_t* input, uint8_t* output, const uint8_t* baseKey8, uint32_t length) {
    KeyChain(input, output, baseKey8, length, false);
}

int HexToBytes(const char* text, uint8_t* output, uint32_t characters) {
    // Testing i + 1 rather than i keeps the pair inside the text and skips an odd last character:
    // "4a5" gives the single byte 0x4A.
    for (uint32_t i = 0; i + 1 < characters; i += 2) {
        int hi = HexNibble(text[i]), lo = HexNibble(text[i + 1]);
        if (hi < 0 || lo < 0) return 0;
        output[i / 2] = uint8_t(hi << 4 | lo);
    }
    return 1;
}

int BytesToHex(const uint8_t* input, char* output, uint32_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        output[2 * i] = kDigits[input[i] >> 4];
        output[2 * i + 1] = kDigits[input[i] & 0xF];
    }
    output[2 * n] = '\0';
    return 1;
}

uint64_t BytesToUint(const uint8_t* bytes, uint32_t n) {
    uint64_t v = 0;
    // The bytes 01 02 give 0x0102 = 258. Beyond eight bytes the earliest ones are shifted out,
    // leaving the value of the last eight.
    for (uint32_t i = 0; i < n; ++i) v = (v << 8) | bytes[i];
    return v;
}

void UintToBytes(uint64_t value, uint8_t* output, uint32_t n) {
    // Fills from the last byte backwards: 258 in 4 bytes becomes 00 00 01 02. If n is too small
    // the high-order bytes are lost; if it is larger than needed the front is zero.
    for (uint32_t i = n; i-- > 0;) {
        output[i] = uint8_t(value);
        value >>= 8;
    }
}

int BytesEqual(const uint8_t* a, const uint8_t* b, uint32_t n) {
    // Testing n first means memcmp is not called for an empty range, so the pointers do not matter
    // then.
    return n == 0 || memcmp(a, b, n) == 0 ? 1 : 0;
}

void XorHalves(const uint8_t* input16, uint8_t* output8) {
    for (int i = 0; i < 8; ++i) output8[i] = uint8_t(input16[i] ^ input16[8 + i]);
}

void XorBytes(uint8_t* destination, const uint8_t* source, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) destination[i] ^= source[i];
}

int ReverseBlocks(uint8_t* buffer, uint32_t total, uint32_t blockLength) {
    // The upper limit is the size of the work buffer below, and the zero check protects the
    // division.
    if (blockLength == 0 || total > 1024) return 0;
    uint8_t work[1024];
    uint32_t count = total / blockLength;
    for (uint32_t i = 0; i < count; ++i)
        memcpy(work + (count - 1 - i) * blockLength, buffer + i * blockLength, blockLength);
    // Bytes after the last whole block keep their place: with total 10 and blocks of 4, the first
    // 8 bytes are rearranged and the last 2 stay.
    memcpy(buffer, work, count * blockLength);
    return 1;
}

void UintToDigits(int32_t value, uint8_t* output, uint32_t n, uint32_t base, uint8_t reverse) {
    if (value <= 0 || base < 2) return;
    uint32_t v = uint32_t(value);
    // Stops when the value is used up, leaving the remaining output bytes as the caller had them;
    // high-order digits beyond n are dropped.
    for (uint32_t i = 0; v > 0 && i < n; ++i) {
        output[i] = uint8_t(v % base);
        v /= base;
    }
    // All n bytes are turned round, including those not written above. For 123 in base 10 with n =
    // 5 the digits 3 2 1 end up as the last three bytes, 1 2 3, so the output should be cleared
    // beforehand if leading zeros are wanted.
    if (reverse)
        for (uint32_t i = 0; i < n / 2; ++i) {
            uint8_t t = output[i];
            output[i] = output[n - 1 - i];
            output[n - 1 - i] = t;
        }
}

int32_t DigitsToUint(const uint8_t* digits, uint32_t n, uint32_t base, uint8_t mostSignificantFirst) {
    uint32_t v = 0;  // wraps like the signed form would on an oversized input, without undefined behaviour
    // The digits 1 2 3 in base 10 give 123 with the flag set and 321 without it. Digits are not
    // checked against the base.
    for (uint32_t i = 0; i < n; ++i) v = v * base + digits[mostSignificantFirst ? i : n - 1 - i];
    return int32_t(v);
}

int Pkcs5Pad(uint8_t* end, uint32_t blockSize, uint32_t dataLength, uint32_t room) {
    if (!end || blockSize == 0 || room < dataLength || room < blockSize) return 0;
    uint32_t pad = blockSize - dataLength % blockSize;
    // room counts from the start of the data, not from end. The sum is formed in 64 bits so that a
    // length near the 32-bit limit cannot wrap and pass the test. A length of 16 with blocks of 16
    // needs 32, since a full block of padding is added.
    if (uint64_t(dataLength) + pad > room) return 0;
    memset(end, int(uint8_t(pad)), pad);
    return 1;
}

int Pkcs5Unpad(const uint8_t* buffer, uint32_t blockSize, uint32_t length, uint32_t* unpaddedLength) {
    if (!buffer || !unpaddedLength || length == 0 || length < blockSize) return 0;
    uint8_t pad = buffer[length - 1];
    // As pad is at most blockSize, and blockSize at most length, the subtraction below cannot go
    // under zero; a block consisting of padding alone gives length 0. A zero block size ends here
    // too, since no pad value passes.
    if (pad == 0 || pad > blockSize) return 0;
    *unpaddedLength = length - pad;
    return 1;
}
