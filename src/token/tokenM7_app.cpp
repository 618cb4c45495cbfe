/*
 * Applications on the token: the application DF with its key file and all key and PIN records, the empty
 * RSA and SM2 key records, the token-store files A001-A003 with the store header, the SKF file directory and
 * the 16-byte key file. Each operation works in the current DF; creating the DF makes it current, so the
 * operations that follow create their files in it.
 */
#include <cstring>
#include <memory>
#include <new>

#include "qv_settings.h"
#include "skf.h"
#include "token/tokenM7.h"
#include "token/tokenM7_fs.h"

using namespace qv::tokenfs;

namespace {

constexpr uint32_t kFailure = 0xFFFF;

constexpr uint8_t kKeyFileDescriptor[19] = {0xFF, 0xFD, 0x09, 0xBD, 0x15, 0x80, 0x00, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
constexpr uint8_t kRsaPrivateHeader[9] = {0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00};
constexpr uint8_t kRsaPrivateValue[10] = {0x45, 0x04, 0x01, 0x00, 0x01, 0x00, 0xE9, 0x82, 0x04, 0x00};
constexpr uint8_t kRsaPublicHeader[9] = {0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00};
constexpr uint8_t kRsaPublicValue[10] = {0x45, 0x04, 0x01, 0x00, 0x01, 0x00, 0x4E, 0x82, 0x01, 0x00};
constexpr uint8_t kSm2Header[9] = {0x00, 0x60, kSm2KeyType, 0x10, 0x04, 0x34, 0x34, 0xAA, 0x34};
constexpr uint8_t kSm2PlaceholderByte = 0x04;
constexpr uint32_t kSm2ValueLen = 96;
constexpr uint8_t kAppKeyHeader[9] = {0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00};
constexpr uint8_t kKeyNumberMax = 0xFF;  // key numbers travel in P2

// CREATE DF: a DF needs a login, or finds no room; any other refusal is a plain failure.
constexpr StatusRow<uint32_t> kCreateDfStatus[] = {
    {kSwSuccess, 0},
    {0x6982, SAR_USER_NOT_LOGGED_IN},
    {0x6A84, SAR_NO_ROOM},
};

// Only the low nibble of a retry limit counts; the token keeps it in both nibbles.
uint8_t RetryByte(uint8_t limit) { return static_cast<uint8_t>((limit & 0x0F) * 0x11); }

uint16_t WritePinRecord(CTokenM7* token, uint8_t keyId, uint8_t accessByte4, uint8_t retry, const uint8_t* pin,
                        uint32_t pinLen, const char* defaultPin) {
    const PinDigest digest = pin ? token->DigestPin(pin, pinLen)
                                 : token->DigestPin(reinterpret_cast<const uint8_t*>(defaultPin),
                                                    static_cast<uint32_t>(std::strlen(defaultPin)));
    const uint8_t header[9] = {0x00, 0x10, keyId, 0x10, accessByte4, 0x38, 0x01, RetryByte(retry), 0x00};
    return WriteKeyRecord(token, 0x00, header, digest.bytes, sizeof(digest.bytes));
}

bool KeyRangeFits(uint32_t first, uint32_t count) {
    return count == 0 || (first >= 1 && static_cast<uint64_t>(first) + count - 1 <= kKeyNumberMax);
}

}  // namespace

uint32_t CTokenM7::WriteKeyRecords(uint32_t firstKey, uint32_t count) {
    if (!KeyRangeFits(firstKey, count)) return kFailure;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t k = static_cast<uint8_t>(firstKey + i);
        if (WriteKeyRecord(this, k, kRsaPrivateHeader, kRsaPrivateValue, sizeof(kRsaPrivateValue)) != kSwSuccess)
            return kFailure;
        if (WriteKeyRecord(this, k, kRsaPublicHeader, kRsaPublicValue, sizeof(kRsaPublicValue)) != kSwSuccess)
            return kFailure;
    }
    return 0;
}

uint32_t CTokenM7::WriteLongKeyRecord(uint32_t firstKey, uint32_t count) {
    if (!KeyRangeFits(firstKey, count)) return kFailure;
    uint8_t value[kSm2ValueLen];
    std::memset(value, kSm2PlaceholderByte, sizeof(value));
    for (uint32_t i = 0; i < count; ++i) {
        if (WriteKeyRecord(this, static_cast<uint8_t>(firstKey + i), kSm2Header, value, sizeof(value)) !=
            kSwSuccess)
            return kFailure;
    }
    return 0;
}

uint32_t CTokenM7::CreateApplication(const char* appName, uint32_t dfId, uint8_t rsaPairs, uint8_t sm2Keys,
                                     uint8_t userRetry, const uint8_t* userPin, uint32_t userPinLen,
                                     uint8_t soRetry, const uint8_t* soPin, uint32_t soPinLen,
                                     uint32_t createRights) {
    // Everything that can be refused is refused before the token is touched.
    uint8_t createAccess = 0;
    uint16_t dfSize = 0;
    if (!appName || !RightsToAccess(createRights, &createAccess) || !ApplicationDfSize(rsaPairs, sm2Keys, &dfSize))
        return SAR_INVALIDPARAMERR;

    const uint8_t access[3] = {createAccess, kAccessNever, kAccessFree};
    uint8_t df[kDfDescriptorLen];
    BuildDfDescriptor(static_cast<uint16_t>(dfId), kAppDfKind, dfSize, access, appName, df);

    const uint32_t created = MapStatus(kCreateDfStatus, SendProtected(this, 0xE0, 0x01, 0x00, df, sizeof(df), false),
                                       SAR_FAIL);
    if (created != 0) return created;

    if (CreateEf(this, kKeyFileDescriptor) != kSwSuccess) return kFailure;
    // An application whose key records are missing cannot hold keys: a failing record is a failed creation.
    if (WriteKeyRecords(1, rsaPairs) != 0) return kFailure;
    if (WriteLongKeyRecord(static_cast<uint32_t>(rsaPairs) + 1, sm2Keys) != 0) return kFailure;
    if (CreateTokenSM2Key() != 0) return kFailure;

    if (WriteKeyRecord(this, 0x00, kAppKeyHeader, qv::settings::kApplicationKey,
                       sizeof(qv::settings::kApplicationKey)) != kSwSuccess)
        return kFailure;
    if (WritePinRecord(this, 0x0B, 0x04, userRetry, userPin, userPinLen, qv::settings::kDefaultUserPin) !=
        kSwSuccess)
        return kFailure;
    if (WritePinRecord(this, 0x04, 0x08, soRetry, soPin, soPinLen, qv::settings::kDefaultSoPin) != kSwSuccess)
        return kFailure;
    return 0;
}

uint32_t CTokenM7::SetupApplication(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) {
    if (!init || !storeHeader114) return CKR_ARGUMENTS_BAD;
    // The area sizes travel as 16 bits; a larger area would be created short while the store counts on all
    // of it.
    if (init->ulPublicAreaSize > kMaxFileSize || init->ulPrivateAreaSize > kMaxFileSize) return CKR_ARGUMENTS_BAD;

    uint8_t descriptor[kEfDescriptorLen];
    BuildEfDescriptor(kStoreHeaderFileId, kStoreHeaderFileLen, kAccessFree, kAccessFree, descriptor);
    if (CreateEf(this, descriptor) != kSwSuccess) return kFailure;
    uint8_t content[kStoreHeaderFileLen] = {0};
    CK_RV rv = cmdWriteBinary(kStoreHeaderFileId, 0, content, sizeof(content));
    if (rv != CKR_OK) return rv;

    BuildEfDescriptor(kPublicAreaFileId, static_cast<uint16_t>(init->ulPublicAreaSize), kAccessFree, kAccessFree,
                      descriptor);
    if (CreateEf(this, descriptor) != kSwSuccess) return kFailure;
    BuildEfDescriptor(kPrivateAreaFileId, static_cast<uint16_t>(init->ulPrivateAreaSize), kAccessUser,
                      kAccessUser, descriptor);
    if (CreateEf(this, descriptor) != kSwSuccess) return kFailure;

    rv = SelectFileEx(GetAreaFileId(0));
    if (rv != CKR_OK) return rv;
    std::memcpy(content, storeHeader114, kStoreHeaderLen);
    return cmdWriteBinary(kStoreHeaderFileId, 0, content, sizeof(content));
}

uint32_t CTokenM7::CreateFileDirectory(const char* /*appName*/, uint8_t /*b1*/, uint8_t /*b2*/, uint8_t /*b3*/,
                                       uint8_t entryCount, uint32_t writeRights) {
    uint8_t writeAccess = 0;
    if (!RightsToAccess(writeRights, &writeAccess)) return CKR_ARGUMENTS_BAD;
    const uint32_t size = kSkfEntryLen * entryCount;  // at most 255 entries: always within 16 bits
    std::unique_ptr<uint8_t[]> content(new (std::nothrow) uint8_t[size + 1]);
    if (!content) return CKR_HOST_MEMORY;
    std::memset(content.get(), 0, size + 1);
    for (uint32_t i = 0; i < entryCount; ++i) {
        StoreBe16(&content[kSkfEntryLen * i], static_cast<uint16_t>(kSkfFileBase + i + 1));
    }

    uint8_t descriptor[kEfDescriptorLen];
    BuildEfDescriptor(kSkfDirId, static_cast<uint16_t>(size), kAccessFree, writeAccess, descriptor);
    if (CreateEf(this, descriptor) != kSwSuccess) return kFailure;
    return cmdWriteBinary(kSkfDirId, 0, content.get(), size);
}

uint32_t CTokenM7::CreateKeyFile(uint16_t fileId) {
    constexpr uint16_t kKeyFileLen = 16;
    uint8_t descriptor[kEfDescriptorLen];
    BuildEfDescriptor(fileId, kKeyFileLen, kAccessFree, kAccessFree, descriptor);
    if (CreateEf(this, descriptor) != kSwSuccess) return kFailure;
    const uint8_t zeros[kKeyFileLen] = {0};
    return cmdWriteBinary(fileId, 0, zeros, sizeof(zeros));
}
