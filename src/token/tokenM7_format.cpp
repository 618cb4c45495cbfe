/*
 * Device-level formatting of the token: wipe the MF and build it afresh with the device code, the label, the
 * device-authentication key, the token's own SM2 key and an empty application directory. Also the helpers
 * that every file-system operation shares (descriptors, key records, rights) and the capability fields of
 * the GM/T 0016 device information.
 */
#include <cstring>

#include "qv_settings.h"
#include "token/tokenM7.h"
#include "token/tokenM7_fs.h"

namespace qv::tokenfs {

// Layers the work on the token: builders lay out descriptor bytes in memory, thin senders wrap
// them in commands and hand back the raw status word, and FormatToken strings these together from
// reset to an empty application directory. Its order matters, since the key and the directory go
// into the MF created just before them. Results mix conventions: 0 is success, while a failure is
// either the token's own status word or 0xFFFF. The mapping below matches rights by exact value.
bool RightsToAccess(uint32_t rights, uint8_t* access) {
    switch (rights) {
    case kRightNever:
        *access = kAccessNever;
        return true;
    case kRightAdmin:
        *access = kAccessSo;
        return true;
    case kRightUser:
        *access = kAccessUser;
        return true;
    case kRightAnyone:
        *access = kAccessFree;
        return true;
    default:
        // *access stays unwritten here, so a caller must test the result before using the byte.
        return false;
    }
}

// The fields add up to exactly 19 bytes: 2 + 2 + 3 + 1 + 1 + 8 + 2. For the application directory,
// 2FEE with 204 bytes and free access, it starts 2F EE 00 CC 00 00 00 10 10.
void BuildEfDescriptor(uint16_t fileId, uint16_t size, uint8_t readAccess, uint8_t writeAccess, uint8_t out[19]) {
    ByteWriter w(out, kEfDescriptorLen);
    w.u16be(fileId);
    w.u16be(size);
    w.fill(0x00, 3);  // transparent EF
    w.u8(readAccess);
    w.u8(writeAccess);
    w.fill(kAccessFree, 8);
    w.fill(0x00, 2);
}

void BuildDfDescriptor(uint16_t fileId, const uint8_t kind[2], uint16_t size, const uint8_t access[3],
                       const char* dfName, uint8_t out[41]) {
    // Identifier, kind, size, access and name take 2 + 2 + 2 + 3 + 16 = 25 bytes, which leaves 16
    // of the 41 for the management key.
    ByteWriter w(out, kDfDescriptorLen);
    w.u16be(fileId);
    w.bytes(kind, 2);
    w.u16be(size);
    w.bytes(access, 3);
    // A name of 16 characters or more is cut at 16 and gets no terminator; a shorter one is
    // zero-filled, so the key after it keeps its offset.
    const size_t nameLen = strnlen(dfName, kDfNameLen);
    w.bytes(dfName, nameLen);
    w.fill(0x00, kDfNameLen - nameLen);
    w.bytes(qv::settings::kManagementKey, sizeof(qv::settings::kManagementKey));
}

bool ApplicationDfSize(uint32_t rsaPairs, uint32_t sm2Keys, uint16_t* size) {
    // 64-bit arithmetic keeps huge counts from wrapping below the limit. 7 RSA pairs and 11 SM2
    // keys give 7070 + 300 + 1440 = 8810; 65 RSA pairs already exceed 65535, and *size is then
    // left alone.
    const uint64_t bytes = 1010ull * rsaPairs + 300ull + 120ull * (static_cast<uint64_t>(sm2Keys) + 1);
    if (bytes > kMaxFileSize) return false;
    *size = static_cast<uint16_t>(bytes);
    return true;
}

uint16_t SendProtected(CTokenM7* token, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t len,
                       bool shortKey, uint32_t le) {
    APDU apdu(0x84, ins, p1, p2, len, data, le);
    const uint8_t keyLen = static_cast<uint8_t>(shortKey ? qv::settings::kShortManagementKeyLen
                                                         : sizeof(qv::settings::kManagementKey));
    // No answer buffer is passed, so callers learn the status word only, even when le asks for
    // data.
    return token->SendAPDU(&apdu, nullptr, nullptr, qv::settings::kManagementKey, keyLen, 1, kTokenTimeoutMs);
}

uint16_t CreateEf(CTokenM7* token, const uint8_t descriptor[19]) {
    return SendProtected(token, 0xE0, 0x02, 0x00, descriptor, kEfDescriptorLen, false);
}

uint16_t WriteKeyRecord(CTokenM7* token, uint8_t p2, const uint8_t header[9], const uint8_t* value,
                        uint32_t valueLen) {
    uint8_t record[kKeyRecordHeaderLen + 96];
    // A value over 96 bytes is refused before anything is sent; 96 is just enough for the initial
    // SM2 key block.
    if (valueLen > sizeof(record) - kKeyRecordHeaderLen) return kSwBadCommand;
    std::memcpy(record, header, kKeyRecordHeaderLen);
    if (valueLen) std::memcpy(record + kKeyRecordHeaderLen, value, valueLen);
    return SendProtected(token, 0xF0, 0x00, p2, record, kKeyRecordHeaderLen + valueLen, false);
}

uint16_t SelectById(CTokenM7* token, uint16_t fileId) {
    uint8_t id[2];
    StoreBe16(id, fileId);
    APDU apdu(0x00, 0xA4, 0x00, 0x00, 2, id, 0);
    uint8_t answer[64];
    uint32_t answerLen = sizeof(answer);
    uint16_t sw = token->SendAPDU(&apdu, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs);
    // A control-information answer too long for the buffer still means the file is there.
    return sw == kSwAnswerTooBig ? kSwSuccess : sw;
}

}  // namespace qv::tokenfs

using namespace qv::tokenfs;

namespace {

constexpr uint32_t kFailure = 0xFFFF;
constexpr uint8_t kSm2KeyRecordHeader[9] = {0x00, 0x60, kSm2KeyType, 0x10, 0x04, 0x34, 0x34, 0xAA, 0x34};
constexpr uint8_t kDevAuthKeyRecordHeader[9] = {0x00, 0x10, 0x09, 0x10, 0x0A, 0x3A, 0x84, 0xAA, 0x00};

// The size of 17 includes the terminator, which is not part of the key: FormatToken sends 16
// bytes.
static_assert(sizeof(qv::settings::kDefaultDevAuthKey) == 17, "device-authentication key is 16 characters");
static_assert(qv::settings::kInitialSm2KeyBlockLen == 96, "initial SM2 key block is 96 bytes");
static_assert(sizeof(qv::settings::kMfDfName) - 1 <= kDfNameLen, "MF name fits the DF name field");

// The MF: size 01 00, its own create-file condition 3A, free reading and writing (10 10).
constexpr uint16_t kMfSize = 0x0100;
constexpr uint8_t kMfAccess[3] = {0x3A, kAccessFree, kAccessFree};

}  // namespace

// Writes the initial key block under the token's key number first, then generates the pair under
// that same number. Each failing step ends in 0xFFFF, so the token's status word is lost to the
// caller.
uint32_t CTokenM7::CreateTokenSM2Key() {
    if (WriteKeyRecord(this, kTokenSm2Key, kSm2KeyRecordHeader, qv::settings::kInitialSm2KeyBlock,
                       qv::settings::kInitialSm2KeyBlockLen) != kSwSuccess)
        return kFailure;
    if (SM2GenKeyPair(kTokenSm2Key, kSm2KeyType, 256, kSm2KeyType) != CKR_OK) return kFailure;
    // The public key is read back only to see that the pair is there.
    uint8_t pub[256];
    uint32_t pubLen = sizeof(pub);
    if (SM2ReadPubKey(kTokenSm2Key, kSm2KeyType, pub, &pubLen) != CKR_OK) return kFailure;
    return 0;
}

// Erases the token and rebuilds it. Either pointer may be null, which skips the device code or the
// label. Nothing is rolled back: an error after the deletion leaves the token partly built, and
// formatting has to start over.
uint32_t CTokenM7::FormatToken(const uint8_t* deviceCode4, const DEVINFO* devInfo) {
    uint8_t resetAnswer[32];
    uint32_t resetLen = sizeof(resetAnswer);
    if (ResetDevice(resetAnswer, &resetLen) != CKR_OK) return kFailure;

    // The selection, the serial query, the deletion and the clearing go on whatever the token answers: a
    // token without an MF refuses them, and CREATE MF decides.
    SelectById(this, kMfId);
    uint8_t serial[8];
    GetSerialNumber(serial);
    const uint8_t mfId[2] = {0x3F, 0x00};
    SendProtected(this, 0xEE, 0x00, 0x00, mfId, sizeof(mfId), true, 2);
    const uint8_t noCode[4] = {0, 0, 0, 0};
    SendProtected(this, 0xEC, 0x02, 0x00, noCode, sizeof(noCode), true, 4);

    uint8_t mf[kDfDescriptorLen];
    BuildDfDescriptor(kMfId, kMfKind, kMfSize, kMfAccess, qv::settings::kMfDfName, mf);
    // From here on each refusal ends the formatting, because the later steps build on the new MF.
    uint16_t sw = SendProtected(this, 0xE0, 0x00, 0x83, mf, sizeof(mf), true);
    if (sw != kSwSuccess) return sw;

    if (deviceCode4) {
        sw = SendProtected(this, 0xEC, 0x02, 0x00, deviceCode4, 4, true, 4);
        if (sw != kSwSuccess) return sw;
    }

    sw = WriteKeyRecord(this, 0x00, kDevAuthKeyRecordHeader,
                        reinterpret_cast<const uint8_t*>(qv::settings::kDefaultDevAuthKey), 16);
    if (sw != kSwSuccess) return sw;

    uint32_t rv = CreateTokenSM2Key();
    if (rv != 0) return rv;

    if (devInfo) {
        // The whole fixed-size label field travels, including whatever follows the text, so the
        // caller should zero the structure before filling it.
        if (SendProtected(this, 0xEC, 0x12, 0x00, reinterpret_cast<const uint8_t*>(devInfo->Label),
                          sizeof(devInfo->Label), true) != kSwSuccess)
            return kFailure;
    }

    uint8_t dir[kEfDescriptorLen];
    BuildEfDescriptor(kAppDirId, kAppDirLen, kAccessFree, kAccessFree, dir);
    if (CreateEf(this, dir) != kSwSuccess) return kFailure;
    // 204 zero bytes cover all 6 entries of 34 bytes, so no directory slot holds leftover data.
    const uint8_t empty[kAppDirLen] = {0};
    return cmdWriteBinary(kAppDirId, 0, empty, sizeof(empty)) == CKR_OK ? 0 : kFailure;
}

// The capability masks are OR-ed in, so bits already set by the caller survive and the structure
// must be initialised beforehand; the other three fields are overwritten. A null pointer counts as
// success.
bool CTokenM7::FillDevInfoCaps(DEVINFO* devInfo) {
    if (!devInfo) return true;
    devInfo->AlgSymCap |= 0x101 | 0x102 | 0x110 | 0x201 | 0x202 | 0x210 | 0x401 | 0x402 | 0x410;
    devInfo->AlgAsymCap |= 0x10000 | 0x20100 | 0x20200 | 0x20400;
    devInfo->AlgHashCap |= 0x1 | 0x2 | 0x4;
    devInfo->DevAuthAlgId = 0x401;
    devInfo->MaxECCBufferSize = 0;
    devInfo->MaxBufferSize = 0;
    return true;
}
