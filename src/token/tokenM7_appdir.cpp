/*
 * The two directories that tie the token's files to names: the application directory EF 2FEE in the MF
 * (application numbers and names) and the SKF file directory EF F0F1 of each application (the GM/T 0016
 * attributes of the files B001 ... B020). Also the DF listing and the probe of application DFs.
 *
 * Both directories are read whole, changed in memory and written back; the callers hold the device lock for
 * the whole call.
 */
#include <cstring>
#include <memory>
#include <new>

#include "skf.h"
#include "token/tokenM7.h"
#include "token/tokenM7_fs.h"

using namespace qv::tokenfs;

namespace {

constexpr uint32_t kNoSuchName = 0xFFFFFFFFu;
constexpr uint32_t kStoredNameMax = 32;  // bytes 1-32 of an application-directory entry
constexpr uint16_t kAppNameFileId = 0xF0F0;
constexpr uint32_t kAppNameFileLen = 20;
constexpr uint16_t kAppFolderBase = 0x2000;
constexpr uint32_t kMaxProbedFolders = 0xFF;  // the folder number is one byte of the identifier
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint32_t kAttributeLen = 44;
static_assert(sizeof(FILEATTRIBUTE) == kAttributeLen, "file attributes are 44 bytes");

// Selects the MF and the application directory; 0 or the negated status word of the failing selection.
uint32_t SelectAppDirectory(CTokenM7* token) {
    uint16_t sw = SelectById(token, kMfId);
    if (sw != kSwSuccess) return NegatedStatus(sw);
    sw = SelectById(token, kAppDirId);
    if (sw != kSwSuccess) return NegatedStatus(sw);
    return 0;
}

// CREATE EF of an SKF file: a file needs a login, or finds no room; any other refusal is a file error.
constexpr StatusRow<uint32_t> kCreateFileStatus[] = {
    {kSwSuccess, 0},
    {0x6A84, SAR_NO_ROOM},
    {0x6982, SAR_USER_NOT_LOGGED_IN},
};

bool SkfFileNumberValid(uint8_t fileNumber) { return fileNumber >= 1 && fileNumber <= kSkfEntries; }

uint32_t SkfEntryOffset(uint8_t fileNumber) { return kSkfEntryLen * (static_cast<uint32_t>(fileNumber) - 1); }

// Entry i of the SKF file directory back in its free form: B0, i, 44 zero bytes.
CK_RV WriteFreeSkfEntry(CTokenM7* token, uint8_t fileNumber) {
    uint8_t entry[kSkfEntryLen] = {0};
    StoreBe16(entry, static_cast<uint16_t>(kSkfFileBase | fileNumber));
    return token->cmdWriteBinary(kSkfDirId, SkfEntryOffset(fileNumber), entry, sizeof(entry));
}

}  // namespace

uint32_t CTokenM7::RegisterApplication(const char* appName) {
    if (!appName) return SAR_INVALIDPARAMERR;
    const size_t nameLen = strnlen(appName, kAppNameMax + 1);
    if (nameLen > kAppNameMax) return SAR_NAMELENERR;

    uint32_t rv = SelectAppDirectory(this);
    if (rv != 0) return rv;
    uint8_t dir[kAppDirLen];
    if (cmdReadBinary(kAppDirId, dir, 0, sizeof(dir)) != CKR_OK) return SAR_FILEERR;

    for (uint32_t i = 0; i < kAppDirEntries; ++i) {
        uint8_t* entry = dir + kAppDirEntryLen * i;
        if (entry[0] != 0) continue;
        entry[0] = static_cast<uint8_t>(i + 1);
        std::memcpy(entry + 1, appName, nameLen + 1);
        return cmdWriteBinary(kAppDirId, 0, dir, sizeof(dir)) == CKR_OK ? 0 : SAR_FILEERR;
    }
    return SAR_NO_ROOM;
}

uint32_t CTokenM7::UnregisterApplication(const char* appName) {
    if (!appName) return SAR_INVALIDPARAMERR;
    uint32_t rv = SelectAppDirectory(this);
    if (rv != 0) return rv;
    uint8_t dir[kAppDirLen];
    if (cmdReadBinary(kAppDirId, dir, 0, sizeof(dir)) != CKR_OK) return SAR_FILEERR;

    const size_t nameLen = strnlen(appName, kStoredNameMax + 1);
    for (uint32_t i = 0; i < kAppDirEntries; ++i) {
        uint8_t* entry = dir + kAppDirEntryLen * i;
        const size_t storedLen = strnlen(reinterpret_cast<const char*>(entry + 1), kStoredNameMax);
        if (storedLen != nameLen || std::memcmp(entry + 1, appName, nameLen) != 0) continue;
        std::memset(entry, 0, nameLen + 1);  // the number and the name; the flag byte stays
        return cmdWriteBinary(kAppDirId, 0, dir, sizeof(dir)) == CKR_OK ? 0 : SAR_FILEERR;
    }
    return kNoSuchName;
}

uint32_t CTokenM7::ReadFileByPathEx(uint8_t* output, uint32_t outputLen, uint32_t* written) {
    if (!output || !written) return SAR_INVALIDPARAMERR;
    uint16_t sw = SelectById(this, kMfId);
    if (sw != kSwSuccess) {
        if (outputLen > 2) output[0] = output[1] = 0;
        *written = 1;
        return NegatedStatus(sw);
    }
    sw = SelectById(this, kAppDirId);
    if (sw != kSwSuccess) return NegatedStatus(sw);
    uint8_t dir[kAppDirLen];
    if (cmdReadBinary(kAppDirId, dir, 0, sizeof(dir)) != CKR_OK) {
        *written = 0;
        return SAR_FILEERR;
    }

    uint32_t used = 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < kAppDirEntries; ++i) {
        const uint8_t* entry = dir + kAppDirEntryLen * i;
        const uint32_t nameLen =
            static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(entry + 1), kStoredNameMax));
        if (entry[0] == 0 || nameLen == 0) continue;
        if (used + nameLen + 3 >= outputLen) continue;  // a later, shorter name may still fit
        output[used] = entry[0];
        std::memcpy(output + used + 1, entry + 1, nameLen);
        output[used + 1 + nameLen] = 0;
        used += nameLen + 2;
        ++count;
    }
    // The list ends with two zero bytes, as far as the buffer holds them.
    uint32_t end = used;
    while (end < used + 2 && end < outputLen) output[end++] = 0;
    *written = end;
    return count;
}

uint32_t CTokenM7::SelectPath(uint8_t* output, uint32_t outputLen, uint32_t* written) {
    uint32_t used = 0;
    uint32_t k = 1;
    uint32_t result = 0;
    for (;; ++k) {
        uint16_t sw = SelectById(this, kMfId);
        if (sw != kSwSuccess) {
            result = NegatedStatus(sw);
            break;
        }
        if (k > kMaxProbedFolders || SelectById(this, static_cast<uint16_t>(kAppFolderBase + k)) != kSwSuccess) {
            result = k - 1;
            break;
        }
        if (SelectById(this, kAppNameFileId) != kSwSuccess) continue;
        uint8_t name[kAppNameFileLen];
        if (cmdReadBinary(kAppNameFileId, name, 0, sizeof(name)) != CKR_OK) continue;
        const uint32_t nameLen =
            static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(name), sizeof(name)));
        // One record: the folder number, the name and its NUL, appended only when it fits whole.
        if (!output || used + nameLen + 2 >= outputLen) continue;
        output[used] = static_cast<uint8_t>(k);
        std::memcpy(output + used + 1, name, nameLen);
        output[used + 1 + nameLen] = 0;
        used += nameLen + 2;
    }
    if (output && used + 2 < outputLen) output[used] = output[used + 1] = 0;
    if (written) *written = used + 1;
    return result;
}

uint32_t CTokenM7::ListDirectory(uint8_t* answer, uint32_t* answerLen) {
    APDU apdu(0x80, 0x34, 0x00, 0x00, 0, nullptr, 0);
    uint16_t sw = SendAPDU(&apdu, answer, answerLen, nullptr, 0, 0, kTokenTimeoutMs);
    return sw == kSwSuccess ? 0 : sw;
}

uint32_t CTokenM7::ReadFileDirectory(uint8_t* output, uint32_t outputLen, uint32_t* written) {
    uint16_t sw = SelectById(this, kSkfDirId);
    if (sw != kSwSuccess) {
        if (written) *written = 0;
        return NegatedStatus(sw);
    }
    uint8_t dir[kSkfDirLen];
    if (cmdReadBinary(kSkfDirId, dir, 0, sizeof(dir)) != CKR_OK) return SAR_FAIL;

    for (uint32_t i = 0; i < kSkfEntries; ++i) {
        if (!output || kSkfEntryLen * (i + 1) >= outputLen) break;
        uint8_t* entry = dir + kSkfEntryLen * i;
        if (entry[2] != 0) {
            // An entry whose file has gone is given back, on the token as well.
            const uint16_t fileId = LoadBe16(entry);
            if (SelectById(this, fileId) == kSwFileNotFound) {
                if (SelectById(this, kSkfDirId) != kSwSuccess) return SAR_UNKNOWNERR;
                std::memset(entry + 2, 0, kSkfEntryLen - 2);
                if (cmdWriteBinary(kSkfDirId, 0, dir, sizeof(dir)) != CKR_OK) return SAR_FILEERR;
            }
        }
        std::memcpy(output + kSkfEntryLen * i, entry, kSkfEntryLen);
        if (written) *written = kSkfEntryLen * (i + 1);
    }
    return 0;
}

uint32_t CTokenM7::CreateFile(uint8_t fileNumber, uint8_t /*count*/, const FILEATTRIBUTE* attr) {
    if (!attr) return SAR_FAIL;
    // Refused before the token is touched: a size the 16-bit descriptor cannot carry, and rights that are
    // no account right.
    uint8_t readAccess = 0, writeAccess = 0;
    if (attr->FileSize > kMaxFileSize || !RightsToAccess(attr->ReadRights, &readAccess) ||
        !RightsToAccess(attr->WriteRights, &writeAccess))
        return SAR_INVALIDPARAMERR;

    if (SelectById(this, kSkfDirId) != kSwSuccess) return SAR_FILEERR;
    uint8_t dir[kSkfDirLen];
    if (cmdReadBinary(kSkfDirId, dir, 0, sizeof(dir)) != CKR_OK || !SkfFileNumberValid(fileNumber))
        return SAR_FILEERR;

    uint8_t* entry = dir + SkfEntryOffset(fileNumber);
    std::memcpy(entry + 2, attr->FileName, sizeof(attr->FileName));
    StoreLe32(entry + 34, attr->FileSize);
    StoreLe32(entry + 38, attr->ReadRights);
    StoreLe32(entry + 42, attr->WriteRights);
    CK_RV rv = cmdWriteBinary(kSkfDirId, SkfEntryOffset(fileNumber), entry, kSkfEntryLen);
    if (rv == CKR_USER_NOT_LOGGED_IN) return SAR_USER_NOT_LOGGED_IN;
    if (rv != CKR_OK) return SAR_FILEERR;

    const uint16_t fileId = static_cast<uint16_t>(kSkfFileBase | fileNumber);
    uint8_t descriptor[kEfDescriptorLen];
    BuildEfDescriptor(fileId, static_cast<uint16_t>(attr->FileSize), readAccess, writeAccess, descriptor);
    const uint32_t result = MapStatus(kCreateFileStatus, CreateEf(this, descriptor), SAR_FILEERR);
    if (result != 0) {
        // The file is not there: give its entry back.
        if (SelectById(this, kSkfDirId) != kSwSuccess || WriteFreeSkfEntry(this, fileNumber) != CKR_OK)
            return SAR_FILEERR;
        return result;
    }

    if (attr->WriteRights == kRightNever || attr->FileSize == 0) return 0;
    if (SelectById(this, fileId) != kSwSuccess) return SAR_FILEERR;
    std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[attr->FileSize]);
    if (!zeros) return 0;  // the token's fresh content stands
    std::memset(zeros.get(), 0, attr->FileSize);
    rv = cmdWriteBinary(fileId, 0, zeros.get(), attr->FileSize);
    return (rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) ? 0 : SAR_FILEERR;
}

uint32_t CTokenM7::DeleteAppFile(uint8_t fileNumber, uint8_t /*count*/, const uint8_t* clearedEntry) {
    if (!clearedEntry) return SAR_FAIL;
    if (!SkfFileNumberValid(fileNumber)) return SAR_FILEERR;
    if (DeleteFile(2, static_cast<uint16_t>(kSkfFileBase | fileNumber)) != CKR_OK) return SAR_FILEERR;
    if (SelectById(this, kSkfDirId) != kSwSuccess) return SAR_FILEERR;
    uint8_t dir[kSkfDirLen];
    if (cmdReadBinary(kSkfDirId, dir, 0, sizeof(dir)) != CKR_OK) return SAR_FILEERR;
    return WriteFreeSkfEntry(this, fileNumber) == CKR_OK ? 0 : SAR_FILEERR;
}
