/*
 * The parts of the token driver that every device shares: the APDU record, the mechanism table, the token
 * mutex and the PIN digest.
 */
#include "token/tokenbase.h"

#include <usb.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cassert>
#include <cstring>

// ---- APDU ----

APDU::APDU() : cla(0), ins(0), p1(0), p2(0), lc(0), le(0) {}

// Delegating to the default constructor gives all fields a value first, so Set finds an empty data
// vector to wipe.
APDU::APDU(uint32_t cla_, uint32_t ins_, uint32_t p1_, uint32_t p2_, uint32_t lc_, const CK_BYTE* data_,
           uint32_t le_)
    : APDU() {
    Set(cla_, ins_, p1_, p2_, lc_, data_, le_);
}

// Command data can hold keys (the symmetric commands send theirs with every piece): wiped before release.
APDU::~APDU() { OPENSSL_cleanse(data.data(), data.size()); }

// Replaces the whole command. lc is stored even when data_ is null, so Set with lc 16 and no data
// leaves lc at 16 and the vector empty until SetData supplies those 16 bytes.
void APDU::Set(uint32_t cla_, uint32_t ins_, uint32_t p1_, uint32_t p2_, uint32_t lc_, const CK_BYTE* data_,
               uint32_t le_) {
    cla = cla_;
    ins = ins_;
    p1 = p1_;
    p2 = p2_;
    lc = lc_;
    le = le_;
    // The wipe must come before clear, which sets the size to 0 but leaves the bytes in the
    // buffer, where the destructor, wiping only size() bytes, would miss them.
    OPENSSL_cleanse(data.data(), data.size());
    data.clear();
    if (lc_ != 0 && data_ != nullptr) SetData(data_, lc_);
}

// data_ must not point into this object's own vector, because the old content is wiped before the
// copy. The length check is an assert and disappears in builds with NDEBUG.
void APDU::SetData(const CK_BYTE* data_, CK_ULONG ulDataSize) {
    assert(ulDataSize == lc);
    OPENSSL_cleanse(data.data(), data.size());
    data.assign(data_, data_ + ulDataSize);
}

CK_RV MapStatusWord(uint16_t sw) { return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR; }

namespace {
constexpr StatusRow<CK_RV> kCommandStatus[] = {
    {kSwSuccess, CKR_OK},
    {kSwBadCommand, CKR_ARGUMENTS_BAD},
};
}  // namespace

CK_RV MapCommandStatus(uint16_t sw) { return MapStatus(kCommandStatus, sw, CKR_DEVICE_ERROR); }

// ---- Mechanism table ----

const TokenMechanismRecord TokenMechanismTable[32] = {
    {0x0, 512, 2048, 0x10001},    // CKM_RSA_PKCS_KEY_PAIR_GEN
    {0x1, 512, 2048, 0x67B01},    // CKM_RSA_PKCS
    {0x4, 512, 2048, 0x2801},     // CKM_MD2_RSA_PKCS
    {0x5, 512, 2048, 0x2801},     // CKM_MD5_RSA_PKCS
    {0x6, 512, 2048, 0x2801},     // CKM_SHA1_RSA_PKCS
    {0x3, 512, 2048, 0x67B01},    // CKM_RSA_X_509
    {0x200, 0, 0, 0x400},         // CKM_MD2
    {0x210, 0, 0, 0x400},         // CKM_MD5
    {0x220, 0, 0, 0x400},         // CKM_SHA_1
    {0x111, 8, 2048, 0x300},      // CKM_RC4
    {0x101, 8, 1024, 0x60300},    // CKM_RC2_ECB
    {0x102, 8, 1024, 0x60300},    // CKM_RC2_CBC
    {0x1081, 128, 128, 0x60300},  // CKM_AES_ECB
    {0x1082, 128, 128, 0x60300},  // CKM_AES_CBC
    {0x121, 8, 8, 0x60300},       // CKM_DES_ECB
    {0x122, 8, 8, 0x60300},       // CKM_DES_CBC
    {0x132, 24, 24, 0x60300},     // CKM_DES3_ECB
    {0x133, 24, 24, 0x60300},     // CKM_DES3_CBC
    {0x150, 8, 24, 0x300},        // CKM_DES_OFB64
    {0x151, 8, 24, 0x300},        // CKM_DES_OFB8
    {0x152, 8, 24, 0x300},        // CKM_DES_CFB64
    {0x153, 8, 24, 0x300},        // CKM_DES_CFB8
    {0x255, 0, 0, 0x400},         // CKM_SHA224
    {0x250, 0, 0, 0x400},         // CKM_SHA256
    {0x260, 0, 0, 0x400},         // CKM_SHA384
    {0x270, 0, 0, 0x400},         // CKM_SHA512
    {0x110, 8, 2048, 0x8000},     // CKM_RC4_KEY_GEN
    {0x100, 8, 1024, 0x8000},     // CKM_RC2_KEY_GEN
    {0x1080, 128, 128, 0x8000},   // CKM_AES_KEY_GEN
    {0x120, 56, 56, 0x8000},      // CKM_DES_KEY_GEN
    {0x131, 112, 112, 0x8000},    // CKM_DES3_KEY_GEN
    {0x350, 8, 2048, 0x8000},     // CKM_GENERIC_SECRET_KEY_GEN
};

// ---- CTokenBase ----

CTokenBase::CTokenBase(CSlot* owner, const std::string& accessPath, uint8_t /*unused*/)
    : m_pOwnerSlot(owner),
      m_pinFlags(0),
      m_accessPath(accessPath),
      m_lockCount(0),
      m_unlockCount(0),
      m_hUsb(UsbClosedHandle()),
      m_options{0, 0} {}

// Destroying m_hUsb closes nothing, since it is a plain pointer; an open handle has to be closed
// before the driver goes away.
CTokenBase::~CTokenBase() = default;

uint32_t CTokenBase::GetDeviceType() { return 0; }

// A null pointer keeps the current options and still counts as success.
CK_RV CTokenBase::SetOptions(const uint8_t* options2) {
    if (options2) {
        m_options[0] = options2[0];
        m_options[1] = options2[1];
    }
    return CKR_OK;
}

// The count rises only after the mutex is held, so a failed attempt leaves it unchanged and the
// increment itself is protected.
CK_RV CTokenBase::Lock() {
    if (m_tokenMutex.Lock() != 0) return CKR_CANT_LOCK;
    ++m_lockCount;
    return CKR_OK;
}

CK_RV CTokenBase::Unlock() {
    // Counted before the release, while the caller still holds the mutex; afterwards another
    // thread could be changing the counter. A failed release is counted too.
    ++m_unlockCount;
    return m_tokenMutex.Unlock() > 0 ? CKR_CANT_LOCK : CKR_OK;
}

// Returns the remembered PIN bits without asking the token, so they are as fresh as the driver's
// last update.
uint32_t CTokenBase::GetStatus() { return m_pinFlags; }

CK_RV CTokenBase::Reserved98() { return CKR_OK; }

// Default for drivers without raw command support; the answer buffer and its length stay
// untouched.
CK_RV CTokenBase::SendRawAPDU(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t, const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// A null PIN is hashed as empty input whatever pinLen says, with kEmpty giving EVP_Digest a valid
// address to go with length 0. MD5 fills exactly the 16 bytes of the result.
PinDigest CTokenBase::DigestPin(const uint8_t* pin, uint32_t pinLen) {
    PinDigest d{};
    unsigned int outLen = 0;
    static const uint8_t kEmpty = 0;
    EVP_Digest(pin ? pin : &kEmpty, pin ? pinLen : 0, d.bytes, &outLen, EVP_md5(), nullptr);
    // The token reserves 0xFF, so the digest never carries it.
    for (uint8_t& b : d.bytes) {
        // Digest bytes 3A FF 07 become 3A FE 07, for example. A PIN must be digested the same way
        // when it is set and when it is checked, or the two values differ.
        if (b == 0xFF) b = 0xFE;
    }
    return d;
}

int CTokenBase::ClaimInterface(usb_dev_handle* handle) { return usb_claim_interface(handle, 0); }

int CTokenBase::ReleaseInterface(usb_dev_handle* handle) { return usb_release_interface(handle, 0); }

// A type missing from the map gives false, just like one without the flag. CKF_HW is bit 0, so
// flags 0x67B01 give true and 0x400 gives false.
bool CTokenBase::IsMechanismHW(CK_MECHANISM_TYPE type) const {
    auto it = m_mechanisms.find(type);
    return it != m_mechanisms.end() && (it->second.flags & CKF_HW) != 0;
}
