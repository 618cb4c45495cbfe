/*
 * Binary file commands: select, read and write the selected file in pieces, delete files and directories
 * under secure messaging, and the space queries.
 */
#include <cstring>

#include "qv_settings.h"
#include "token/tokenM7.h"

std::atomic<uint32_t> g_lastSelectedFileSize{0};

namespace {

// One READ BINARY carries 4000 bytes on devices with the large-read configuration, 232 on the others; one
// UPDATE BINARY always carries up to 4000.
constexpr uint32_t kLargeReadPiece = 4000;
constexpr uint32_t kSmallReadPiece = 232;
constexpr uint32_t kWritePiece = 4000;

// READ and UPDATE BINARY address the selected file with a 16-bit offset in P1 P2.
constexpr uint64_t kFileAddressSpace = 0x10000;

constexpr uint32_t kSelectAnswerCapacity = 64;
constexpr uint32_t kRawAnswerCapacity = 40;
constexpr uint32_t kTotalSpaceAnswerLen = 9;
constexpr uint32_t kFreeSpaceAnswerLen = 5;
constexpr uint32_t kCmd52MaxData = 80;  // identifier, length byte and data together

// UPDATE BINARY: the token's words for a full file and for a write that needs a login.
constexpr StatusRow<CK_RV> kWriteStatus[] = {
    {kSwSuccess, CKR_OK},
    {0x6A84, CKR_DEVICE_MEMORY},
    {0x6982, CKR_USER_NOT_LOGGED_IN},
};

// A transfer must lie inside the 16-bit address range of the file; a longer one would wrap onto its start.
bool TransferFits(CK_ULONG offset, CK_ULONG size) {
    return static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) <= kFileAddressSpace;
}

uint16_t SendRaw(CTokenM7* token, const uint8_t* command, uint32_t commandLen, uint8_t* answer,
                 uint32_t* answerLen) {
    return token->TransmitRaw(command, commandLen, answer, answerLen, kTokenTimeoutMs);
}

}  // namespace

CK_RV CTokenM7::cmdReadBinary(uint16_t /*fileId*/, uint8_t* pRead, CK_ULONG offset, CK_ULONG ulSize) {
    if (!pRead || ulSize == 0) return CKR_ARGUMENTS_BAD;
    if (!TransferFits(offset, ulSize)) return CKR_ARGUMENTS_BAD;
    const uint32_t piece = m_largeRead ? kLargeReadPiece : kSmallReadPiece;

    for (CK_ULONG done = 0; done < ulSize;) {
        const uint32_t want = (ulSize - done) < piece ? static_cast<uint32_t>(ulSize - done) : piece;
        const uint32_t at = static_cast<uint32_t>(offset + done);
        APDU apdu(0x80, 0xB0, (at >> 8) & 0xFF, at & 0xFF, 0, nullptr, want);
        uint32_t got = want;
        uint16_t sw = SendAPDU(&apdu, pRead + done, &got, nullptr, 0, 0, kTokenTimeoutMs);
        // A short piece would leave part of the caller's buffer unread while reporting success.
        if (sw != kSwSuccess || got != want) return CKR_DEVICE_ERROR;
        done += want;
    }
    return CKR_OK;
}

CK_RV CTokenM7::cmdWriteBinary(uint16_t /*fileId*/, CK_ULONG offset, const uint8_t* pbWrite, CK_ULONG ulSize) {
    if (!pbWrite || ulSize == 0) return CKR_ARGUMENTS_BAD;
    if (!TransferFits(offset, ulSize)) return CKR_ARGUMENTS_BAD;

    for (CK_ULONG done = 0; done < ulSize;) {
        const uint32_t len = (ulSize - done) < kWritePiece ? static_cast<uint32_t>(ulSize - done) : kWritePiece;
        const uint32_t at = static_cast<uint32_t>(offset + done);
        APDU apdu(0x80, 0xD6, (at >> 8) & 0xFF, at & 0xFF, len, pbWrite + done, 0);
        const CK_RV rv =
            MapStatus(kWriteStatus, SendAPDU(&apdu, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs), CKR_DEVICE_ERROR);
        if (rv != CKR_OK) return rv;
        done += len;
    }
    return CKR_OK;
}

CK_RV CTokenM7::SelectFile(uint16_t fileId, uint32_t* fileSize) {
    uint8_t id[2];
    StoreBe16(id, fileId);
    APDU apdu(0x00, 0xA4, 0x00, 0x00, 2, id, 0);
    uint8_t answer[kSelectAnswerCapacity] = {0};
    uint32_t answerLen = sizeof(answer);
    uint16_t sw = SendAPDU(&apdu, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs);
    if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
    // The control information ends with the file size; a token that sends none (a directory) reports 0.
    if (fileSize)
        *fileSize = answerLen >= 2 ? LoadBe16(answer + answerLen - 2) : 0;
    return CKR_OK;
}

CK_RV CTokenM7::SelectFileEx(uint16_t fileId) {
    uint32_t size = 0;
    CK_RV rv = SelectFile(fileId, &size);
    g_lastSelectedFileSize = rv == CKR_OK ? size : 0;
    return rv;
}

CK_RV CTokenM7::DeleteFile(uint8_t kind, uint16_t fileId) {
    uint8_t id[2];
    StoreBe16(id, fileId);
    APDU apdu(0x84, 0xEE, kind, 0x00, 2, id, 0);
    uint16_t sw = SendAPDU(&apdu, nullptr, nullptr, qv::settings::kManagementKey,
                           static_cast<uint8_t>(sizeof(qv::settings::kManagementKey)), 1, kTokenTimeoutMs);
    return MapStatusWord(sw);
}

CK_RV CTokenM7::GetTotalSpace(uint32_t* totalBytes) {
    if (!totalBytes) return CKR_FUNCTION_NOT_SUPPORTED;
    *totalBytes = 0;
    const uint8_t command[5] = {0x00, 0xCA, 0x01, 0x82, 0x00};
    uint8_t answer[kRawAnswerCapacity] = {0};
    uint32_t answerLen = sizeof(answer);
    if (SendRaw(this, command, sizeof(command), answer, &answerLen) != kSwSuccess) return CKR_DEVICE_ERROR;
    if (answerLen != kTotalSpaceAnswerLen) return CKR_DATA_INVALID;
    *totalBytes = static_cast<uint32_t>(answer[3]) * 1024u;  // the token counts in kilobytes
    return CKR_OK;
}

CK_RV CTokenM7::GetFreeSpace(uint32_t* freeBytes) {
    if (!freeBytes) return CKR_FUNCTION_NOT_SUPPORTED;
    *freeBytes = 0;
    const uint8_t command[5] = {0x80, 0xEA, 0x00, 0x02, 0x05};
    uint8_t answer[kRawAnswerCapacity] = {0};
    uint32_t answerLen = sizeof(answer);
    if (SendRaw(this, command, sizeof(command), answer, &answerLen) != kSwSuccess) return CKR_DEVICE_ERROR;
    if (answerLen != kFreeSpaceAnswerLen) return CKR_DATA_INVALID;
    *freeBytes = LoadBe32(answer + 1);
    return CKR_OK;
}

uint16_t CTokenM7::GetAreaFileId(uint32_t area) {
    switch (area) {
    case 0:
        return 0xA001;
    case 1:
        return 0xA002;
    case 2:
        return 0xA003;
    default:
        return 0xFFFF;
    }
}

CK_RV CTokenM7::CmdD2(uint32_t selector) {
    uint8_t p1;
    if (selector == 1)
        p1 = 0x02;
    else if (selector == 2)
        p1 = 0x01;
    else
        return CKR_ARGUMENTS_BAD;
    const uint8_t command[5] = {0x80, 0xD2, p1, 0x00, 0x00};
    return MapStatusWord(SendRaw(this, command, sizeof(command), nullptr, nullptr));
}

CK_RV CTokenM7::CmdD2Data(const uint8_t* data, uint32_t len) {
    if (!data || len != 16) return CKR_ARGUMENTS_BAD;
    uint8_t command[5 + 16] = {0x80, 0xD2, 0x02, 0x00, 0x10};
    std::memcpy(command + 5, data, 16);
    return MapStatusWord(SendRaw(this, command, sizeof(command), nullptr, nullptr));
}

CK_RV CTokenM7::Cmd52(const uint8_t* id2, const uint8_t* data, uint8_t dataLen) {
    if (!id2 || (dataLen && !data)) return CKR_ARGUMENTS_BAD;
    if (static_cast<uint32_t>(dataLen) + 3 > kCmd52MaxData) return CKR_ARGUMENTS_BAD;
    uint8_t body[kCmd52MaxData] = {0};
    body[0] = id2[0];  // the identifier goes out in the order it lies in memory
    body[1] = id2[1];
    body[2] = dataLen;
    if (dataLen) std::memcpy(body + 3, data, dataLen);
    APDU apdu(0x80, 0x52, 0x4D, 0x6B, dataLen + 3u, body, 0);
    return MapStatusWord(SendAPDU(&apdu, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs));
}
