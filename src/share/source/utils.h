/*
 * Small string, byte and buffer helpers shared by the whole library.
 */
#ifndef QV_SHARE_UTILS_H
#define QV_SHARE_UTILS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Blank-padded copy into a fixed text field (PKCS#11 information structures): 0 when the text is longer
// than the field (nothing written), else the field is filled with blanks, the text copied to its start
// without a terminating zero, and 1 is returned.
int PadCopyString(unsigned char* field, const char* text, size_t width);
inline int PadCopyString(char* field, const char* text, size_t width) {
    return PadCopyString(reinterpret_cast<unsigned char*>(field), text, width);
}

// Copy with a terminating zero into capacity bytes. Returns strlen + 1 when it fits, else capacity - 1
// (the text is cut); 0 for a null buffer or capacity <= 0; a null text stores "" and returns 0.
int StrCopyBounded(char* buffer, int capacity, const char* text);

// Append when the joined text and its zero fit into capacity (note the argument order). Returns the
// joined length + 1; 0 when it does not fit, for a null buffer or capacity <= 0, or when the buffer holds
// no terminating zero within capacity; 1 for a null text (nothing appended).
int StrAppendBounded(int capacity, char* buffer, const char* text);

// 2n upper-case hex digits and a terminating zero. *length holds the capacity on entry (at least 2n + 1)
// and 2n on return. 0, writing nothing, on bad arguments or too little room.
int HexEncode(const uint8_t* bytes, uint32_t n, char* text, uint32_t* length);

// Splits a line at blanks and tabs; double quotes group a word (blank-only quoted words are dropped,
// an unmatched quote takes the rest of the line). 0 for an empty line, else 1.
int SplitQuotedArgs(const std::string& line, std::vector<std::string>& words);

// -1 weak, 0 fair, 1 strong, by the classes of characters present and the length.
int ClassifyPinStrength(const char* text, int length);

void PrintBuildBanner();

// Reverse n bytes in place (big-endian token values to little-endian and back).
void ReverseBytes(uint8_t* buffer, uint32_t n);
void ReverseBuffer(uint8_t* buffer, uint32_t n);

// Between host order and the little-endian order of stored records.
uint16_t SwapLE16(uint16_t value);
uint32_t SwapLE32(uint32_t value);

// Host-order loads from addresses of any alignment.
uint16_t LoadU16(const void* address);
uint32_t LoadU32(const void* address);

template <typename T>
inline void DeleteArray(T*& p) {
    delete[] p;
    p = nullptr;
}

// Owns a buffer obtained with new[].
template <typename T>
class ArrayHolderT {
public:
    explicit ArrayHolderT(T* buffer = nullptr) : m_buffer(buffer) {}
    ~ArrayHolderT() { DeleteArray(m_buffer); }
    T* Get() const { return m_buffer; }
    ArrayHolderT(const ArrayHolderT&) = delete;
    ArrayHolderT& operator=(const ArrayHolderT&) = delete;

private:
    T* m_buffer;
};
typedef ArrayHolderT<unsigned char> ArrayHolder;

#endif
