// The two types that carry a session's encryption and decryption state between the parts of a multi-part
// operation: the session's own copy of the mechanism and the input bytes not yet processed.
//
// Only construction, destruction and clearing are defined with the session; the members that the cipher
// operations use are built with those operations.
#pragma once

#include <cstdint>

#include "pkcs11.h"

// The session's copy of a CK_MECHANISM: the parameter lives in the holder's own area, so the copy never
// refers to the caller's memory.
class MechanismHolder {
public:
    static constexpr uint32_t kParamArea = 80;

    MechanismHolder() : m_type(0), m_param(nullptr), m_paramLen(0), m_area{} {}
    explicit MechanismHolder(const CK_MECHANISM* mechanism);
    MechanismHolder(const MechanismHolder&) = delete;
    MechanismHolder& operator=(const MechanismHolder&) = delete;

    CK_RV Assign(const CK_MECHANISM* mechanism);
    void Swap(MechanismHolder& other);
    CK_MECHANISM View() const;
    void Clear() {
        m_type = 0;
        m_param = nullptr;
        m_paramLen = 0;
    }

private:
    uint32_t m_type;
    uint8_t* m_param;  // null, or into m_area
    uint32_t m_paramLen;
    uint8_t m_area[kParamArea];
};

namespace QUORIVANT_FERRANT_INTERNAL {

// Bytes of a multi-part operation that were given but not processed yet.
class DataSlicer {
public:
    DataSlicer() : m_buffer(nullptr), m_read(0), m_write(0), m_capacity(0) {}
    virtual ~DataSlicer() { Clear(); }
    DataSlicer(const DataSlicer&) = delete;
    DataSlicer& operator=(const DataSlicer&) = delete;

    CK_RV Append(const uint8_t* bytes, uint32_t length);
    const uint8_t* Peek(uint32_t length, uint32_t reserve) const;
    const uint8_t* TakeBlocks(uint32_t block, uint32_t* outLength, uint32_t reserve) const;
    CK_RV Consume(uint32_t n);
    uint32_t Available() const { return static_cast<uint32_t>(m_write - m_read); }
    void Swap(DataSlicer& other);
    // Wipes and releases the buffer (pending bytes of an encryption are plaintext); all fields 0.
    void Clear();

private:
    uint8_t* m_buffer;
    int32_t m_read;
    int32_t m_write;
    int32_t m_capacity;
};

}  // namespace QUORIVANT_FERRANT_INTERNAL
