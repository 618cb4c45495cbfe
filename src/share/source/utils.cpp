/*
 * Bounded text copying, hex output, argument splitting, PIN grading and byte-order helpers, none
 * of which keeps state between calls. Where text is too long, StrCopyBounded cuts it, while the
 * padded copy, the append and the hex encoder test the room first and leave the destination
 * untouched. Zero means refusal in those three, but it is the middle grade in ClassifyPinStrength.
 * The Swap functions change a value only on a big-endian host, whereas the Reverse functions
 * always turn the bytes round.
 */
#include "share/source/utils.h"

#include <cstdio>
#include <cstring>

#include "share/source/byte_order.h"

int PadCopyString(unsigned char* field, const char* text, size_t width) {
    if (!field || !text) return 0;
    size_t len = std::strlen(text);
    if (len > width) return 0;
    std::memset(field, ' ', width);
    std::memcpy(field, text, len);
    return 1;
}

int StrCopyBounded(char* buffer, int capacity, const char* text) {
    if (!buffer || capacity <= 0) return 0;
    if (!text) {
        buffer[0] = '\0';
        return 0;
    }
    size_t len = std::strlen(text);
    // With capacity 4, "abc" fits and returns 4, counting the zero; "abcd" is stored as "abc" and
    // returns 3.
    if (len + 1 <= static_cast<size_t>(capacity)) {
        std::memcpy(buffer, text, len + 1);
        return static_cast<int>(len + 1);
    }
    std::memcpy(buffer, text, static_cast<size_t>(capacity) - 1);
    buffer[capacity - 1] = '\0';
    return capacity - 1;
}

int StrAppendBounded(int capacity, char* buffer, const char* text) {
    if (!buffer || capacity <= 0) return 0;
    if (!text) return 1;
    // The search stops at capacity, so a buffer without a zero is refused instead of being read
    // past its end.
    const void* end = std::memchr(buffer, '\0', static_cast<size_t>(capacity));
    if (!end) return 0;
    size_t have = static_cast<size_t>(static_cast<const char*>(end) - buffer);
    size_t add = std::strlen(text);
    if (have + add + 1 > static_cast<size_t>(capacity)) return 0;
    std::memcpy(buffer + have, text, add + 1);
    return static_cast<int>(have + add + 1);
}

int HexEncode(const uint8_t* bytes, uint32_t n, char* text, uint32_t* length) {
    if (!bytes || !text || !length) return 0;
    // Computed in 64 bits because 2n + 1 would wrap to 1 in 32 bits for n = 0x80000000 and pass
    // the room test.
    uint64_t need = 2ull * n + 1;
    if (*length < need) return 0;
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[2ull * n] = '\0';
    *length = 2 * n;
    return 1;
}

// Each pass either skips separators, opens a quote or takes a word; words are appended to what the
// vector already holds. A quote groups only at the start of a word: ab"c d" yields ab"c and d".
int SplitQuotedArgs(const std::string& line, std::vector<std::string>& words) {
    if (line.empty()) return 0;
    static const char kSeparators[] = " \t";
    std::string rest = line;
    bool inQuotes = false;
    bool separatorsSkipped = false;
    while (!rest.empty()) {
        if (inQuotes) {
            size_t quote = rest.find('"');
            std::string word;
            if (quote == std::string::npos) {
                word = rest;
                rest.clear();
            } else {
                word = rest.substr(0, quote);
                rest.erase(0, quote + 1);
            }
            if (word.find_first_not_of(kSeparators) != std::string::npos) words.push_back(word);
            inQuotes = false;
            separatorsSkipped = false;
        } else if (!separatorsSkipped) {
            size_t start = rest.find_first_not_of(kSeparators);
            rest.erase(0, start == std::string::npos ? rest.size() : start);
            separatorsSkipped = true;
        } else if (rest[0] == '"') {
            rest.erase(0, 1);
            inQuotes = true;
        } else {
            size_t end = rest.find_first_of(kSeparators);
            if (end == std::string::npos) end = rest.size();
            words.push_back(rest.substr(0, end));
            rest.erase(0, end);
            separatorsSkipped = false;
        }
    }
    return 1;
}

int ClassifyPinStrength(const char* text, int length) {
    if (length < 1 || !text) return -1;
    unsigned mask = 0;
    for (int i = 0; i < length; ++i) {
        // Bytes from 0x80 up turn negative and match no class, yet still count towards the length.
        signed char c = static_cast<signed char>(text[i]);
        if ((c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
            (c >= 0x7B && c <= 0x7E))
            mask |= 1;
        else if (c >= 0x30 && c <= 0x39)
            mask |= 2;
        else if (c >= 0x41 && c <= 0x5A)
            mask |= 4;
        else if (c >= 0x61 && c <= 0x7A)
            mask |= 8;
    }
    if (length < 4) return -1;
    // The mask adds 1 for punctuation or space, 2 for digits, 4 for upper case and 8 for lower
    // case. "abc123" gives 10 and, at six characters, grade 0; "abc12#" gives 11 and grade 1.
    switch (mask) {
        case 0: case 2: case 4: case 8:
            return length <= 16 ? -1 : 0;
        case 1: case 6: case 10: case 12:
            return length <= 16 ? 0 : 1;
        case 3: case 5: case 9:
            return length < 9 ? 0 : 1;
        case 13:
            return length < 5 ? 0 : 1;
        default:  // 7, 11, 14, 15
            return 1;
    }
}

void PrintBuildBanner() {
    std::printf("CVgccversion:1.0.0.20180929\n");
}

void ReverseBytes(uint8_t* buffer, uint32_t n) {
    if (!buffer) return;
    // Stopping at n / 2 keeps pairs from being swapped back; an odd middle byte stays put.
    for (uint32_t i = 0; i < n / 2; ++i) {
        uint8_t t = buffer[i];
        buffer[i] = buffer[n - 1 - i];
        buffer[n - 1 - i] = t;
    }
}

void ReverseBuffer(uint8_t* buffer, uint32_t n) {
    ReverseBytes(buffer, n);
}

// The swap is its own inverse, so one function serves both reading and writing.
uint16_t SwapLE16(uint16_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<uint16_t>((value >> 8) | (value << 8));
#else
    return value;
#endif
}

uint32_t SwapLE32(uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}

uint16_t LoadU16(const void* address) { return LoadHost16(address); }

uint32_t LoadU32(const void* address) { return LoadHost32(address); }
