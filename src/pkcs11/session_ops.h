// The two types that carry a session's encryption and decryption state between the parts of a multi-part
// operation (the session's own copy of the mechanism and the input bytes not yet processed), the PKCS #5
// padding rule, and the table of the encryption and decryption mechanisms that the block engine and the
// padding rules of the session read.
#pragma once

#include <cstdint>

#include "pkcs11.h"

// The session's copy of a CK_MECHANISM: the parameter lives in the holder's own area, so the copy never
// refers to the caller's memory, and the chaining value that a cipher updates in place is the holder's.
class MechanismHolder {
public:
    static constexpr uint32_t kParamArea = 80;

    MechanismHolder() : m_type(0), m_param(nullptr), m_paramLen(0), m_area{} {}
    // A null mechanism, or one that Check refuses, gives an empty holder.
    explicit MechanismHolder(const CK_MECHANISM* mechanism);
    MechanismHolder(const MechanismHolder&) = delete;
    MechanismHolder& operator=(const MechanismHolder&) = delete;
    ~MechanismHolder() { Clear(); }

    // Whether a mechanism can be held: CKR_ARGUMENTS_BAD for a null mechanism or a null parameter with a
    // length, CKR_MECHANISM_PARAM_INVALID for a parameter longer than the area.
    static CK_RV Check(const CK_MECHANISM* mechanism);
    // Check, then the copy replaces what the holder held (a refused mechanism leaves it as it was).
    CK_RV Assign(const CK_MECHANISM* mechanism);
    void CopyFrom(const MechanismHolder& other);
    void Swap(MechanismHolder& other);
    // The held mechanism; its parameter points into the holder and may be written through (the IV).
    CK_MECHANISM View();
    CK_MECHANISM_TYPE Type() const { return m_type; }
    uint8_t* Param() { return m_param; }
    uint32_t ParamLen() const { return m_paramLen; }
    // Wipes the area (an IV is not secret, but a parameter may be) and empties the holder.
    void Clear();

private:
    uint32_t m_type;
    uint8_t* m_param;  // null, or into m_area
    uint32_t m_paramLen;
    uint8_t m_area[kParamArea];
};

namespace QUORIVANT_FERRANT_INTERNAL {

// Bytes of a multi-part operation that were given but not processed yet. The offsets are signed 32-bit
// numbers: no more than kMaxBytes are ever held.
class DataSlicer {
public:
    static constexpr uint32_t kMaxBytes = 0x7FFFFFFFu;

    DataSlicer() : m_buffer(nullptr), m_read(0), m_write(0), m_capacity(0) {}
    virtual ~DataSlicer() { Clear(); }
    DataSlicer(const DataSlicer&) = delete;
    DataSlicer& operator=(const DataSlicer&) = delete;

    // 0; CKR_DATA_LEN_RANGE when the unread bytes and the new ones would pass kMaxBytes, CKR_HOST_MEMORY
    // when the buffer cannot grow (the slicer keeps what it held in both cases); CKR_ARGUMENTS_BAD for null
    // bytes with a length.
    CK_RV Append(const uint8_t* bytes, uint32_t length);
    // The unread bytes when at least length + reserve of them are there, else null.
    const uint8_t* Peek(uint32_t length, uint32_t reserve) const;
    // The unread bytes and, in *outLength, the most whole blocks of them that leave reserve bytes behind;
    // null and 0 when fewer than block + reserve bytes are unread. Nothing is consumed.
    const uint8_t* TakeBlocks(uint32_t block, uint32_t* outLength, uint32_t reserve) const;
    // Marks n unread bytes as read (at most those there are).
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

// PKCS #5 padding: p = block - (length mod block) bytes of value p, 1 to block of them.
uint32_t PadPKCS5Length(uint32_t length, uint32_t block);
// Writes the padding for length data bytes at pad (room for PadPKCS5Length bytes); answers their count.
uint32_t PadPKCS5(uint8_t* pad, uint32_t length, uint32_t block);
// The plaintext length of padded data: at least one whole block, a last byte p of 1 to block, and each of
// the last p bytes equal to p. False when any of that fails.
bool UnpadPKCS5(const uint8_t* data, uint32_t length, uint32_t block, uint32_t* plainLength);

// How the encryption mechanisms treat their data: unpadded data must be whole blocks; the padded group adds
// PKCS #5 padding on encryption and checks and strips it on decryption; the RSA-padded group splits the data
// and pads each RSA block with PKCS #1; SM2 enciphers the whole data in one call.
enum class CryptGroup : uint8_t { Unpadded, Padded, RsaPadded, Sm2 };
// Which cipher operation of which key class the block engine runs.
enum class CryptEngine : uint8_t {
    Rsa, Rc2Ecb, Rc2Cbc, Rc4, DesEcb, DesCbc, DesOfb64, DesOfb8, DesCfb64, DesCfb8,
    AesEcb, AesCbc, Ssf33Ecb, Ssf33Cbc, Scb2Ecb, Scb2Cbc, Sms4Ecb, Sms4Cbc, Sm2,
};
struct CryptMechanism {
    CK_MECHANISM_TYPE type;
    CryptGroup group;
    CryptEngine engine;
};
// The row of a mechanism, or null for one outside the table.
const CryptMechanism* FindCryptMechanism(CK_MECHANISM_TYPE type);
