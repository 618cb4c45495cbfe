/*
 * Device information commands: device code, serial number, version record and firmware level, the
 * device-authentication algorithm, the mechanism table, the model name and the state of the two PINs.
 */
#include <cstdio>
#include <cstring>

#include "qv_settings.h"
#include "share/source/utils.h"
#include "token/tokenM7.h"

namespace {

// PIN references of the retry-counter query.
constexpr uint8_t kUserPinRef = 0x0B;
constexpr uint8_t kSoPinRef = 0x04;

// Offsets inside the 8-byte PIN information record handed to the maker operations.
constexpr size_t kPinInfoSoMax = 0;
constexpr size_t kPinInfoSoLeft = 1;
constexpr size_t kPinInfoUserMax = 2;
constexpr size_t kPinInfoUserLeft = 3;
constexpr size_t kPinInfoFlags = 4;

// Version record: firmware major and minor version in the nibbles of byte 12, build number in byte 13.
constexpr size_t kVersionRecordLen = 32;
constexpr size_t kVersionFirmwareByte = 12;
constexpr size_t kVersionBuildByte = 13;

// Updates one PIN's three state bits from its retry byte (maximum in the high nibble, tries left in the low).
uint32_t ApplyRetryState(uint32_t flags, uint8_t maxTries, uint8_t left, uint32_t countLow, uint32_t finalTry,
                         uint32_t locked) {
    if (left == 0) {
        flags |= locked;
        flags &= ~(countLow | finalTry);
    } else if (left == maxTries) {
        flags &= ~(countLow | finalTry | locked);
    } else if (left == 1) {
        flags |= finalTry;
    } else {
        flags |= countLow;
    }
    return flags;
}

uint16_t SendSimple(CTokenM7* token, uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t le,
                    uint8_t* answer, uint32_t* answerLen) {
    APDU apdu(cla, ins, p1, p2, 0, nullptr, le);
    return token->SendAPDU(&apdu, answer, answerLen, nullptr, 0, 0, kTokenTimeoutMs);
}

}  // namespace

CK_RV CTokenM7::GetDeviceCode(uint8_t* code4) {
    if (!code4) return CKR_ARGUMENTS_BAD;
    // A token that sends no data leaves the code as "none": FF FF FF FF never matches a product's code.
    std::memset(code4, 0xFF, 4);
    uint32_t answerLen = 4;
    return MapCommandStatus(SendSimple(this, 0x80, 0xFC, 0x02, 0x00, 4, code4, &answerLen));
}

CK_RV CTokenM7::GetSerialNumber(uint8_t* serial8) {
    if (!serial8) return CKR_ARGUMENTS_BAD;
    uint32_t answerLen = 8;
    CK_RV rv = MapStatusWord(SendSimple(this, 0x80, 0xEA, 0x00, 0x00, 8, serial8, &answerLen));
    // A shorter serial would leave the caller's old bytes in the rest of the field.
    if (rv == CKR_OK && answerLen != 8) return CKR_DEVICE_ERROR;
    return rv;
}

CK_RV CTokenM7::GetVersionInfo(uint8_t* version32) {
    if (!version32) return CKR_ARGUMENTS_BAD;
    std::memset(version32, 0, kVersionRecordLen);  // a shorter record leaves zeros, never old bytes
    uint32_t answerLen = kVersionRecordLen;
    return MapStatusWord(SendSimple(this, 0x00, 0xCA, 0x01, 0x83, 0, version32, &answerLen));
}

CK_RV CTokenM7::GetDevAuthAlgId(uint32_t* algId) {
    if (!algId) return CKR_ARGUMENTS_BAD;
    uint8_t answer[2] = {0, 0};
    uint32_t answerLen = sizeof(answer);
    uint16_t sw = SendSimple(this, 0x00, 0xCA, 0x01, 0x85, 0, answer, &answerLen);
    if (sw != kSwSuccess || answerLen < 1) return CKR_DEVICE_ERROR;
    *algId = answer[0];
    return CKR_OK;
}

CK_RV CTokenM7::CheckFirmwareVersion() {
    uint8_t version[kVersionRecordLen] = {0};
    uint32_t answerLen = sizeof(version);
    uint16_t sw = SendSimple(this, 0x00, 0xCA, 0x01, 0x83, 0, version, &answerLen);
    if (sw != kSwSuccess) return CKR_DEVICE_ERROR;

    m_fwMajor = static_cast<uint16_t>(version[kVersionFirmwareByte] >> 4);
    m_fwMinor = static_cast<uint16_t>(version[kVersionFirmwareByte] & 0x0F);
    m_fwBuild = version[kVersionBuildByte];
    // Firmware levels are compared as text, "%d%d%02x": a hexadecimal build letter ranks above a digit.
    char text[16] = {0};
    std::snprintf(text, sizeof(text), "%d%d%02x", m_fwMajor, m_fwMinor, m_fwBuild);
    if (std::strncmp(text, "1007", 4) >= 0) m_firmwareFlag = 1;
    return CKR_OK;
}

CK_RV CTokenM7::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (!count) return CKR_ARGUMENTS_BAD;
    const CK_ULONG total = static_cast<CK_ULONG>(m_mechanisms.size());
    if (!list) {
        *count = total;
        return CKR_OK;
    }
    if (*count < total) {
        *count = total;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG i = 0;
    for (const auto& entry : m_mechanisms) list[i++] = entry.first;  // the map keeps ascending type order
    *count = total;
    return CKR_OK;
}

CK_RV CTokenM7::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    auto it = m_mechanisms.find(type);
    if (it == m_mechanisms.end()) return CKR_MECHANISM_INVALID;
    info->ulMinKeySize = it->second.ulMinKeySize;
    info->ulMaxKeySize = it->second.ulMaxKeySize;
    info->flags = it->second.flags;
    return CKR_OK;
}

CK_RV CTokenM7::GetModelName(uint8_t* model16) {
    if (!model16) return CKR_ARGUMENTS_BAD;
    // No terminator: the callers place the name in a blank-padded field.
    std::memcpy(model16, qv::settings::kModel, sizeof(qv::settings::kModel) - 1);
    return CKR_OK;
}

CK_RV CTokenM7::GetPinRetry(uint8_t pinRef, uint8_t* retry) {
    uint32_t answerLen = 1;
    CK_RV rv = MapStatusWord(SendSimple(this, 0x80, 0xFC, 0x04, pinRef, 1, retry, retry ? &answerLen : nullptr));
    // Without its byte the answer says nothing of the PIN; taken as 00 it would mark the PIN locked.
    if (rv == CKR_OK && retry && answerLen != 1) return CKR_DEVICE_ERROR;
    return rv;
}

CK_RV CTokenM7::GetPinInfo(AUX_PIN_INFO* info) {
    if (!info) return CKR_ARGUMENTS_BAD;
    uint8_t userByte = 0;
    uint8_t soByte = 0;
    CK_RV rv = GetPinRetry(kUserPinRef, &userByte);
    if (rv != CKR_OK) return rv;
    rv = GetPinRetry(kSoPinRef, &soByte);
    if (rv != CKR_OK) return rv;

    const uint8_t soMax = soByte >> 4, soLeft = soByte & 0x0F;
    const uint8_t userMax = userByte >> 4, userLeft = userByte & 0x0F;
    // More tries left than the maximum is not an answer a token can give: a failed query, flags untouched.
    if (soLeft > soMax || userLeft > userMax) return CKR_DEVICE_ERROR;

    uint32_t flags = m_pinFlags;
    flags = ApplyRetryState(flags, userMax, userLeft, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                            CKF_USER_PIN_LOCKED);
    flags = ApplyRetryState(flags, soMax, soLeft, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    m_pinFlags = flags;

    // The record is declared by its tag only; it is 4 counters and the flags word, little-endian.
    uint8_t* record = reinterpret_cast<uint8_t*>(info);
    record[kPinInfoSoMax] = soMax;
    record[kPinInfoSoLeft] = soLeft;
    record[kPinInfoUserMax] = userMax;
    record[kPinInfoUserLeft] = userLeft;
    StoreLe32(record + kPinInfoFlags, flags);
    return CKR_OK;
}

CK_RV CTokenM7::Cmd84EC(const uint8_t* data4) {
    if (!data4) return CKR_ARGUMENTS_BAD;
    APDU apdu(0x84, 0xEC, 0x02, 0x00, 4, data4, 4);
    return MapCommandStatus(SendAPDU(&apdu, nullptr, nullptr, qv::settings::kManagementKey,
                                     static_cast<uint8_t>(qv::settings::kShortManagementKeyLen), 1, kTokenTimeoutMs));
}

CK_RV CTokenM7::SendParamsRecord(uint8_t /*keyNumber*/, uint8_t /*kind*/, const uint8_t* /*record*/,
                                 uint8_t /*recordLen*/) {
    return CKR_OK;
}

CK_RV BuildTokenInfoHeader(CTokenM7* token, const AUX_INIT_TOKEN_LOWLEVL_PKI* init, uint8_t* header114) {
    if (!token || !init || !header114) return CKR_ARGUMENTS_BAD;
    uint8_t* h = header114;
    std::memset(h, 0, 114);
    std::memcpy(h, "QVFS", 4);
    StoreBe16(h + 4, qv::settings::kFormatVersion);
    std::memcpy(h + 6, qv::settings::kDeviceCode, 4);

    std::memset(h + 10, ' ', 32);
    if (init->pLabel) {
        const char* label = reinterpret_cast<const char*>(init->pLabel);
        std::memcpy(h + 10, label, strnlen(label, 32));
    }
    std::memset(h + 42, ' ', 16);
    std::memcpy(h + 42, qv::settings::kModel, sizeof(qv::settings::kModel) - 1);

    StoreLe32(h + 78, qv::settings::kUserPinMaxLen);
    StoreLe32(h + 82, qv::settings::kUserPinMinLen);
    StoreLe32(h + 86, init->ulPublicAreaSize);
    StoreLe32(h + 90, init->ulPrivateAreaSize);
    h[94] = 60;
    h[95] = 30;
    h[96] = init->bRSAKeyPairCount;
    h[97] = init->bSM2KeyCount;
    h[102] = 1;
    h[104] = 1;

    uint8_t version[kVersionRecordLen] = {0};
    CK_RV rv = token->GetVersionInfo(version);
    if (rv != CKR_OK) return rv;
    h[104] = version[kVersionFirmwareByte] >> 4;
    h[105] = version[kVersionFirmwareByte] & 0x0F;

    uint8_t serial[8] = {0};
    rv = token->GetSerialNumber(serial);
    if (rv != CKR_OK) return rv;
    char serialHex[2 * sizeof(serial) + 1];
    uint32_t hexLen = sizeof(serialHex);
    if (!HexEncode(serial, sizeof(serial), serialHex, &hexLen)) return CKR_ARGUMENTS_BAD;
    std::memcpy(h + 58, serialHex, 2 * sizeof(serial));
    return CKR_OK;
}
