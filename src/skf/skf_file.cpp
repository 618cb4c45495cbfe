// Files: up to 32 data files per application, each with a name, a fixed size and read and write rights,
// listed in the application's file directory (elementary file 0xF0F1, 32 entries of 46 bytes). The directory
// is read from the token on every call and nothing of it is kept, so processes see each other's files at once.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "share/source/byte_reader.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "slot/RealSlot.h"
#include "token/tokenbase.h"

namespace {

constexpr size_t kMaxFileName = 32;
constexpr uint32_t kEntryLen = 46;
constexpr uint32_t kEntries = 32;
// What the directory read is asked for, and the buffer it reads into: a little more than 32 entries.
constexpr uint32_t kDirectoryAsk = 1477;
constexpr uint32_t kDirectoryBuffer = 1482;
constexpr uint16_t kFileIdBase = 0xB000;

// One entry of the directory as the driver hands it out (integers little-endian).
struct SkfFileEntry {
    uint8_t index = 0;  // the low byte of the file id: the file is 0xB000 + index
    char name[kMaxFileName] = {};  // NUL-padded; 32 characters fill it; a first byte 0 marks a free entry
    uint32_t size = 0;
    uint32_t readRights = 0;
    uint32_t writeRights = 0;

    bool IsFree() const { return name[0] == 0; }
    size_t NameLen() const { return strnlen(name, sizeof name); }
    bool Is(const char* wanted, size_t wantedLen) const {
        return NameLen() == wantedLen && std::memcmp(name, wanted, wantedLen) == 0;
    }
};

// The directory as the driver handed it out; only whole entries within the length it reported count.
bool ParseDirectory(const uint8_t* data, uint32_t len, std::vector<SkfFileEntry>& entries) {
    ByteReader r(data, len);
    while (entries.size() < kEntries && r.left() >= kEntryLen) {
        SkfFileEntry e;
        uint8_t idHigh = 0;
        const uint8_t* name = nullptr;
        if (!r.u8(idHigh) || !r.u8(e.index) || !r.bytes(name, sizeof e.name) || !r.u32le(e.size) ||
            !r.u32le(e.readRights) || !r.u32le(e.writeRights))
            return false;
        std::memcpy(e.name, name, sizeof e.name);
        entries.push_back(e);
    }
    return true;
}

// The application-handle test, the slot's driver and the file directory: what every file function starts
// with once its own arguments are checked.
class SkfFiles {
public:
    SkfFiles(HAPPLICATION hApplication, ULONG directoryFailure) : m_app(hApplication), m_token(nullptr) {
        m_rv = m_app.rv();
        if (m_rv != SAR_OK) return;
        m_token = m_app.slot().GetToken();
        if (!m_token) {
            m_rv = SAR_FILEERR;
            return;
        }
        m_directoryFailure = directoryFailure;
    }

    ULONG rv() const { return m_rv; }
    CTokenBase& token() const { return *m_token; }
    CSlot& slot() const { return m_app.slot(); }
    const std::vector<SkfFileEntry>& entries() const { return m_entries; }

    ULONG ReadDirectory() {
        uint8_t dir[kDirectoryBuffer] = {0};
        uint32_t written = 0;
        if (m_token->ReadFileDirectory(dir, kDirectoryAsk, &written) != 0) return m_directoryFailure;
        if (written > kDirectoryAsk || !ParseDirectory(dir, written, m_entries)) return m_directoryFailure;
        return SAR_OK;
    }

    // The first entry of the name among all entries (free ones do not end the search).
    const SkfFileEntry* Find(const char* name) const {
        const size_t len = std::strlen(name);
        for (const SkfFileEntry& e : m_entries)
            if (e.Is(name, len)) return &e;
        return nullptr;
    }

    // Shared opening, directory read and the entry of the name.
    ULONG Open(const char* name, const SkfFileEntry** entry) {
        if (m_rv != SAR_OK) return m_rv;
        ULONG sar = ReadDirectory();
        if (sar != SAR_OK) return sar;
        *entry = Find(name);
        return *entry ? SAR_OK : SAR_FILE_NOT_EXIST;
    }

    // Whether the slot's login state gives the rights: the user's, the SO's, or anyone's; nobody's is a
    // file error, and a value that is none of the four lets everybody through.
    ULONG CheckRights(uint32_t rights) const {
        switch (rights) {
        case SECURE_USER_ACCOUNT:
            return slot().IsUserLoggedIn() ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
        case SECURE_ADM_ACCOUNT:
            return slot().IsSOLoggedIn() ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
        case SECURE_NEVER_ACCOUNT:
            return SAR_FILEERR;
        default:
            return SAR_OK;
        }
    }

private:
    SkfApp m_app;
    CTokenBase* m_token;
    ULONG m_rv;
    ULONG m_directoryFailure = SAR_FILEERR;
    std::vector<SkfFileEntry> m_entries;
};

bool IsRights(ULONG rights) {
    return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT || rights == SECURE_USER_ACCOUNT ||
           rights == SECURE_ANYONE_ACCOUNT;
}

// Names given to these functions: 1 to 32 characters.
bool IsFileName(const char* name) {
    const size_t len = SkfTextLen(name, kMaxFileName);
    return len >= 1 && len <= kMaxFileName;
}

uint16_t FileId(const SkfFileEntry& e) {
    return static_cast<uint16_t>(kFileIdBase + e.index);
}

}  // namespace

ULONG _SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                      ULONG ulWriteRights) {
    if (!hApplication || !szFileName) return SAR_INVALIDPARAMERR;
    if (ulFileSize == 0 || !IsFileName(szFileName)) return SAR_NAMELENERR;
    if (!IsRights(ulReadRights) || !IsRights(ulWriteRights)) return SAR_INVALIDPARAMERR;
    SkfFiles files(hApplication, SAR_FILEERR);
    if (files.rv() != SAR_OK) return files.rv();

    uint32_t freeSpace = 0;
    if (files.token().GetFreeSpace(&freeSpace) != CKR_OK) return SAR_DEVICE_REMOVED;
    if (freeSpace < ulFileSize) return SAR_NO_ROOM;
    ULONG sar = files.ReadDirectory();
    if (sar != SAR_OK) return sar;
    // Every entry is looked at for the name before a free one is taken, so a name is never made twice.
    if (files.Find(szFileName)) return SAR_FILE_ALREADY_EXIST;
    uint8_t index = 0;  // none free: the driver refuses index 0
    for (const SkfFileEntry& e : files.entries()) {
        if (!e.IsFree()) continue;
        index = e.index;
        break;
    }

    FILEATTRIBUTE attr;
    std::memset(&attr, 0, sizeof attr);
    std::memcpy(attr.FileName, szFileName, std::strlen(szFileName));
    attr.FileSize = ulFileSize;
    attr.ReadRights = ulReadRights;
    attr.WriteRights = ulWriteRights;
    return files.token().CreateFile(index, 1, &attr);
}

ULONG _SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    if (!hApplication || !pulSize) return SAR_INVALIDPARAMERR;
    SkfFiles files(hApplication, SAR_FILEERR);
    if (files.rv() != SAR_OK) return files.rv();
    ULONG sar = files.ReadDirectory();
    if (sar != SAR_OK) return sar;

    std::string names;
    for (const SkfFileEntry& e : files.entries()) {
        if (e.IsFree()) continue;
        names.append(e.name, e.NameLen());
        names.push_back('\0');
    }
    names.push_back('\0');
    return SkfPutBytes(names.data(), static_cast<ULONG>(names.size()), szFileList, pulSize,
                       SkfShortBuffer::kKeepSize);
}

ULONG _SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    if (!hApplication || !szFileName) return SAR_INVALIDPARAMERR;
    if (!IsFileName(szFileName)) return SAR_NAMELENERR;
    SkfFiles files(hApplication, SAR_FILEERR);
    const SkfFileEntry* entry = nullptr;
    ULONG sar = files.Open(szFileName, &entry);
    if (sar != SAR_OK) return sar;

    // The entry keeps its file id; name, size and rights become zero.
    uint8_t cleared[kEntryLen] = {static_cast<uint8_t>(kFileIdBase >> 8), entry->index};
    return files.token().DeleteAppFile(entry->index, 1, cleared) == 0 ? SAR_OK : SAR_FILEERR;
}

ULONG _SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                    ULONG* pulOutLen) {
    if (!hApplication || !szFileName || ulSize == 0 || !pulOutLen) return SAR_INVALIDPARAMERR;
    if (!IsFileName(szFileName)) return SAR_NAMELENERR;
    SkfFiles files(hApplication, SAR_UNKNOWNERR);
    const SkfFileEntry* entry = nullptr;
    ULONG sar = files.Open(szFileName, &entry);
    if (sar != SAR_OK) return sar;
    sar = files.CheckRights(entry->readRights);
    if (sar != SAR_OK) return sar;

    // What lies between the offset and the end of the file, at most ulSize bytes.
    ULONG n = 0;
    if (ulOffset < entry->size) n = static_cast<ULONG>(std::min<uint64_t>(ulSize, entry->size - ulOffset));
    bool deliver = false;
    sar = SkfCheckRoom(n, pbOutData, pulOutLen, SkfShortBuffer::kReportSize, &deliver);
    if (sar != SAR_OK || !deliver) return sar;
    if (files.token().SelectFileEx(FileId(*entry)) != CKR_OK || n == 0) return SAR_FILEERR;
    if (files.token().cmdReadBinary(FileId(*entry), pbOutData, ulOffset, n) != CKR_OK) return SAR_FILEERR;
    *pulOutLen = n;
    return SAR_OK;
}

ULONG _SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
    if (!hApplication || !szFileName || !pbData || ulSize == 0) return SAR_INVALIDPARAMERR;
    if (!IsFileName(szFileName)) return SAR_NAMELENERR;
    SkfFiles files(hApplication, SAR_FILEERR);
    const SkfFileEntry* entry = nullptr;
    ULONG sar = files.Open(szFileName, &entry);
    if (sar != SAR_OK) return sar;
    // A file never grows.
    if (static_cast<uint64_t>(ulOffset) + ulSize > entry->size) return SAR_NO_ROOM;
    sar = files.CheckRights(entry->writeRights);
    if (sar != SAR_OK) return sar;
    if (files.token().SelectFileEx(FileId(*entry)) != CKR_OK) return SAR_FILEERR;
    return files.token().cmdWriteBinary(FileId(*entry), ulOffset, pbData, ulSize) == CKR_OK ? SAR_OK
                                                                                           : SAR_FILEERR;
}

ULONG _SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    if (!hApplication || !szFileName || !pFileInfo) return SAR_INVALIDPARAMERR;
    if (!IsFileName(szFileName)) return SAR_NAMELENERR;
    SkfFiles files(hApplication, SAR_FILEERR);
    const SkfFileEntry* entry = nullptr;
    ULONG sar = files.Open(szFileName, &entry);
    if (sar != SAR_OK) return sar;
    std::memcpy(pFileInfo->FileName, entry->name, sizeof pFileInfo->FileName);
    pFileInfo->FileSize = entry->size;
    pFileInfo->ReadRights = entry->readRights;
    pFileInfo->WriteRights = entry->writeRights;
    return SAR_OK;
}
