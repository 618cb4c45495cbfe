// The object store of a slot: the token objects of one application in its three store files, the copies of
// those files that every process using the token shares, token initialisation, the token information and
// the token's key files.
//
// Files (all integers little-endian):
//   0xA001  474 bytes: the 114-byte TokenInfoHeader, the public directory (60 ObjBlockEntry) at 114 and the
//           private directory (30 ObjBlockEntry) at 354;
//   0xA002  public object area: one object record per used public directory entry;
//   0xA003  private object area, likewise for the private entries.
// A change is made in the shared copies first and reaches the token in Flush, object bytes before the
// directory that points at them, each directory in one UPDATE BINARY. A new block is never placed over bytes
// that the token's directory still covers, so the token holds a consistent store after every command.
//
// Every copy carries a change counter. A process re-reads a copy from the token when the counter differs
// from the value it last brought in (0 counts as never brought in). A writer raises the counters of the copies
// it changes before it changes them and again for each write-back; it records none of these values, so a
// change that never reached the token is re-read from the token by every process, the writer included.
// The private area's copy is shared only between processes of one user (segment mode 0600); a process that
// cannot use it keeps a copy of its own and re-reads it whenever the directories' copy has moved.
//
// The class is spread over one source file per concern: cbuddy_layout.cpp (opening and loading, object ids),
// cbuddy_factory.cpp (objects from records), cbuddy_write.cpp (blocks and write-back), cbuddy_cache.cpp (the
// shared copies) and cbuddy_token.cpp (initialisation, token information, key files).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "object/obj.h"
#include "pkcs11.h"
#include "qv_aux.h"
#include "share/source/share_mem.h"

class CSlot;
class CTokenBase;

// 1 while this process may create an SKF application: cleared whenever a store opens its shared copies (an
// application was selected), set again by the deletion of an SKF application.
extern std::atomic<uint8_t> AppCreateFlag;

namespace qvstore {

// Store areas, which the token driver turns into file ids (CTokenBase::GetAreaFileId).
constexpr uint8_t kInfoArea = 0;
constexpr uint8_t kPublicArea = 1;
constexpr uint8_t kPrivateArea = 2;

constexpr uint32_t kHeaderSize = 114;
constexpr uint32_t kInfoFileSize = 474;
constexpr uint32_t kEntrySize = 4;
constexpr uint32_t kPublicDirOffset = 114;
constexpr uint32_t kPublicDirEntries = 60;
constexpr uint32_t kPrivateDirOffset = 354;
constexpr uint32_t kPrivateDirEntries = 30;
// Offsets and lengths inside an area are 16-bit.
constexpr uint32_t kMaxAreaSize = 0xFFFF;

// Object ids, which are also the objects' handles.
constexpr CK_ULONG kFirstPublicId = 1;
constexpr CK_ULONG kLastPublicId = 0x8000;
constexpr CK_ULONG kFirstPrivateId = 0x8001;
constexpr CK_ULONG kLastPrivateId = 0xFFFD;

// Token flags written by the two initialisations.
constexpr uint32_t kLowLevelInitFlags = 0x0088040C;
constexpr uint32_t kPkiInitFlags = 0x00080000;

constexpr uint32_t kStoreVersion = 0x20001;
constexpr size_t kKeyFileEntries = 80;

}  // namespace qvstore

// The first 114 bytes of file 0xA001. Multi-byte fields are little-endian byte arrays (Get32 / Set32).
#pragma pack(push, 1)
struct TokenInfoHeader {
    uint8_t magic[4];          // "QVFS"
    uint8_t versionHigh;
    uint8_t versionLow;
    uint8_t deviceCode[4];
    uint8_t label[32];         // blank-padded, no terminator
    uint8_t model[16];         // blank-padded
    uint8_t serialNumber[16];  // 16 upper-case hex digits
    uint8_t tokenFlags[4];
    uint8_t maxPinLen[4];
    uint8_t minPinLen[4];
    uint8_t publicAreaSize[4];
    uint8_t privateAreaSize[4];
    uint8_t publicEntries;     // 60, informational
    uint8_t privateEntries;    // 30, informational
    uint8_t retryByte1;        // reported by CBuddyStore::GetHeaderByte96
    uint8_t retryByte2;
    uint8_t idleTimeout[4];    // milliseconds, 0: no automatic logout
    uint8_t hardwareVersion[2];
    uint8_t firmwareVersion[2];
    uint8_t reserved[8];

    static uint32_t Get32(const uint8_t (&field)[4]) {
        return uint32_t(field[0]) | uint32_t(field[1]) << 8 | uint32_t(field[2]) << 16 | uint32_t(field[3]) << 24;
    }
    static void Set32(uint8_t (&field)[4], uint32_t value) {
        for (int i = 0; i < 4; ++i) field[i] = uint8_t(value >> (8 * i));
    }
};
#pragma pack(pop)
static_assert(sizeof(TokenInfoHeader) == qvstore::kHeaderSize, "the header is 114 bytes on the token");

// One directory entry: offset and length of a block in its area file. {0, 0} is an empty entry.
struct ObjBlockEntry {
    uint16_t offset;
    uint16_t length;
    bool IsEmpty() const { return offset == 0 && length == 0; }
};

// Where a token object's record lies in its area.
class CBuddyPath : public CPath {
public:
    CBuddyPath(uint32_t offset, uint32_t size) : m_offset(offset), m_size(size) {}
    ~CBuddyPath() override = default;
    uint32_t GetOffset() const { return m_offset; }
    void SetOffset(uint32_t offset) { m_offset = offset; }
    uint32_t GetSize() const { return m_size; }
    void SetSize(uint32_t size) { m_size = size; }

private:
    uint32_t m_offset;
    uint32_t m_size;
};

// The copy of one store file that the processes of a machine share: a named segment with its change counter
// and mutex (CShareMemory), or, where no usable segment can be had for it, a copy of this process alone.
class StoreCacheSegment {
public:
    StoreCacheSegment();
    ~StoreCacheSegment();
    StoreCacheSegment(const StoreCacheSegment&) = delete;
    StoreCacheSegment& operator=(const StoreCacheSegment&) = delete;

    // The platform codes of CShareMemory (0 on success). ownerOnly: the copy is for this user alone.
    int Open(const std::string& base, bool ownerOnly);
    int Create(const std::string& base, uint32_t size, bool ownerOnly);
    // Makes the copy this process's own: zero-filled, counter 0, no lock needed.
    void UseOwnCopy(uint32_t size);

    bool IsOpen() const;
    bool IsShared() const { return !m_ownCopy && m_shared.IsOpen(); }
    // The shared pair was removed from the system (the data no longer reaches anybody else).
    bool IsRemoved() const { return IsShared() && m_shared.IsRemoved(); }
    uint8_t* GetData() const;
    uint32_t GetSize() const;
    int Lock();
    int Unlock();
    uint32_t GetSharedCounter() const;
    uint32_t IncrementCounter();
    void ResetCounter();

    void Close();    // detach; the shared mutex is removed unless Forget was called
    void Destroy();  // remove segment and mutex from the system
    void Forget();   // neither Close nor destruction removes anything

private:
    CShareMemory m_shared;
    std::vector<uint8_t> m_own;
    bool m_ownCopy;
    uint32_t m_ownCounter;
};

// Scoped lock of a StoreCacheSegment; unlocks only what it locked.
class StoreCacheLocker {
public:
    StoreCacheLocker() : m_segment(nullptr) {}
    ~StoreCacheLocker() {
        if (m_segment) m_segment->Unlock();
    }
    StoreCacheLocker(const StoreCacheLocker&) = delete;
    StoreCacheLocker& operator=(const StoreCacheLocker&) = delete;
    // 0 when locked.
    int Lock(StoreCacheSegment* segment) {
        int rc = segment ? segment->Lock() : 3;
        if (rc == 0) m_segment = segment;
        return rc;
    }

private:
    StoreCacheSegment* m_segment;
};

// The store interface of a slot.
class CStoreBase {
public:
    CStoreBase(CSlot* slot, CTokenBase* token) : m_processCount(0), m_pToken(token), m_pSlot(slot) {}
    virtual ~CStoreBase() = default;
    CStoreBase(const CStoreBase&) = delete;
    CStoreBase& operator=(const CStoreBase&) = delete;

    virtual uint32_t GetStoreVersion() = 0;
    virtual CK_RV AllocFreeObjId(CP11ObjBase* obj) = 0;
    virtual CK_RV Open() = 0;
    virtual CK_RV Close() = 0;
    virtual CK_RV LowLevelInitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* record) = 0;
    virtual CK_RV AddObject(CP11ObjBase* obj) = 0;
    virtual CK_RV DestroyObject(CP11ObjBase* obj) = 0;
    virtual CK_RV UpdateObject(CP11ObjBase* obj) = 0;
    virtual CK_RV KeyObjectPostStep(CP11ObjBase* obj) = 0;
    virtual CK_RV DeleteContainerObjects(const char* containerName) = 0;
    virtual CK_RV RewriteObject(CP11ObjBase* obj) = 0;
    virtual CK_RV Load(bool publicArea) = 0;
    virtual CK_RV OnOpen() = 0;
    virtual CK_RV RefreshObj(bool withPrivate) = 0;
    virtual void MarkPrivateModified() = 0;
    virtual CK_RV InitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* record) = 0;
    virtual CK_RV Reserved18() = 0;
    virtual uint8_t GetFreeRSAKeyIndex() = 0;
    virtual uint8_t GetFreeSM2KeyIndex(uint8_t usage) = 0;
    virtual uint8_t GetKeyIndexByTag(uint8_t tag) = 0;
    virtual int GetKeyObjID(CP11ObjBase* key, bool used) = 0;
    virtual CK_RV PKIInitToken(CK_CHAR_PTR soPin, CK_ULONG pinLen, const CK_CHAR* label) = 0;
    virtual CK_RV Flush() = 0;
    virtual void CloseShareMem() = 0;
    virtual CK_RV AttachShareMem() = 0;
    virtual void DestroyShareMem() = 0;
    virtual CK_RV Reserved28() = 0;
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info) = 0;
    virtual CK_RV SetLabel(const char* label) = 0;
    virtual CK_RV SetTokenFlags(CK_ULONG flags) = 0;
    virtual CK_RV UpdateTokenFlags(CK_ULONG flags) = 0;
    virtual CK_RV SetTimeOut(CK_ULONG milliseconds) = 0;
    virtual CK_RV GetTimeOut(CK_ULONG* milliseconds) = 0;
    virtual uint8_t GetHeaderByte96() = 0;
    virtual CK_RV LoadPublic(bool unused) = 0;
    virtual CK_RV LoadPrivate() = 0;

    // The number of processes attached to the shared device table; the destructor of the store lowers it and
    // keeps the shared copies while other processes use them.
    void SetProcessCount(int32_t count) { m_processCount = count; }
    int32_t GetProcessCount() const { return m_processCount; }
    CTokenBase* GetToken() const { return m_pToken; }
    CSlot* GetSlot() const { return m_pSlot; }

protected:
    int32_t m_processCount;
    CTokenBase* m_pToken;
    CSlot* m_pSlot;
};

class CBuddyStore : public CStoreBase {
public:
    CBuddyStore(CSlot* slot, uint8_t unused);
    CBuddyStore();
    ~CBuddyStore() override;

    // ---- the store interface ----
    uint32_t GetStoreVersion() override { return qvstore::kStoreVersion; }
    CK_RV AllocFreeObjId(CP11ObjBase* obj) override;
    CK_RV Open() override;
    CK_RV Close() override { return CKR_OK; }
    CK_RV LowLevelInitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* record) override { return InitToken(record); }
    CK_RV AddObject(CP11ObjBase* obj) override;
    CK_RV DestroyObject(CP11ObjBase* obj) override;
    CK_RV UpdateObject(CP11ObjBase* obj) override;
    CK_RV KeyObjectPostStep(CP11ObjBase* obj) override;
    CK_RV DeleteContainerObjects(const char* containerName) override;
    CK_RV RewriteObject(CP11ObjBase* obj) override;
    CK_RV Load(bool publicArea) override { return publicArea ? LoadPublic(true) : LoadPrivate(); }
    CK_RV OnOpen() override { return CKR_OK; }
    CK_RV RefreshObj(bool withPrivate) override;
    void MarkPrivateModified() override {}
    CK_RV InitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* record) override;
    CK_RV Reserved18() override { return 0; }
    uint8_t GetFreeRSAKeyIndex() override;
    uint8_t GetFreeSM2KeyIndex(uint8_t usage) override;
    uint8_t GetKeyIndexByTag(uint8_t tag) override;
    int GetKeyObjID(CP11ObjBase* key, bool used) override;
    CK_RV PKIInitToken(CK_CHAR_PTR soPin, CK_ULONG pinLen, const CK_CHAR* label) override;
    CK_RV Flush() override;
    void CloseShareMem() override;
    CK_RV AttachShareMem() override;
    void DestroyShareMem() override;
    CK_RV Reserved28() override { return 0; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    CK_RV SetLabel(const char* label) override;
    CK_RV SetTokenFlags(CK_ULONG flags) override;
    CK_RV UpdateTokenFlags(CK_ULONG flags) override { return SetTokenFlags(flags); }
    CK_RV SetTimeOut(CK_ULONG milliseconds) override;
    CK_RV GetTimeOut(CK_ULONG* milliseconds) override;
    uint8_t GetHeaderByte96() override { return m_header.retryByte1; }
    CK_RV LoadPublic(bool unused) override;
    CK_RV LoadPrivate() override;

    // ---- blocks (public: true for the public area) ----
    CK_RV AddObjBlock(CK_BBOOL isPublic, const CK_BYTE* block, CK_ULONG length, CK_ULONG* offset);
    CK_RV DeleteObjBlock(CK_BBOOL isPublic, CK_ULONG offset);
    CK_RV ReplaceObjBlock(CK_BBOOL isPublic, CK_ULONG oldOffset, const CK_BYTE* block, CK_ULONG length,
                          CK_ULONG* newOffset);
    // Merges touching ranges, drops empty ones; the sum of the remaining lengths.
    static CK_ULONG CoalesceRanges(std::map<uint16_t, uint16_t>& ranges);

    // ---- loading and the shared copies ----
    CK_RV ParseDirectories();
    CK_BBOOL CheckModified(CK_BYTE area);
    CK_RV OpenShareMem(bool unused);
    CK_RV ReadPubLargBlock() { return _ReadRegions(qvstore::kPublicArea); }
    CK_RV ReadPrvLargBlock() { return _ReadRegions(qvstore::kPrivateArea); }
    CK_RV ForgetShareMem(bool unused);

    // ---- token information and key files ----
    CK_RV BuildDefaultHeader(const AUX_INIT_TOKEN_LOWLEVL_PKI* record, uint8_t* header114);
    void BuildP11TokenInfo(CK_BBOOL withPinInfo);
    CK_RV GetKeyPairCount();
    void ResetStoreCache();

    // ---- what the store holds (for the slot's callers and for inspection) ----
    // Block map of area 1, or of area 2 for any other value.
    const std::map<uint16_t, std::vector<uint8_t>>& GetObjBlockList(CK_BYTE area) const;
    // Used regions (offset -> length) of the blocks of an area.
    const std::map<uint16_t, uint16_t>& GetUsedRegions(CK_BYTE area) const;
    uint32_t GetFreeBytes(CK_BYTE area) const { return _Area(area).freeBytes; }
    const TokenInfoHeader& GetHeader() const { return m_header; }
    const uint64_t* GetKeyFileList() const { return m_keyFiles; }
    // Base name of an area's copy: "<device id>_<slot id>_<area>" (hex).
    std::string GetCopyName(CK_BYTE area) const;
    // True when the area's copy is a segment that other processes share.
    bool IsCopyShared(CK_BYTE area) const { return area < 3 && m_copies[area].IsShared(); }
    // True when the directories' copy moved since this process last brought it in (another process, or a
    // write-back of this one, changed the store): the slot's objects may not be those on the token.
    bool HasNewerCopies() const { return _IsStale(qvstore::kInfoArea); }

private:
    // What the store keeps of one object area.
    struct AreaState {
        uint32_t size = 0;                               // area size of the header
        std::vector<ObjBlockEntry> dir;                  // the used entries of the directory, in stored order
        std::map<uint16_t, uint16_t> used;               // blocks: offset -> length
        std::vector<std::pair<uint32_t, uint32_t>> foreign;  // [begin, end) of entries that are not blocks
        std::map<uint16_t, uint16_t> snapshot;           // regions to read when the copy is stale
        std::map<uint16_t, std::vector<uint8_t>> blocks; // a copy of every block, by offset
        std::map<uint16_t, uint16_t> dirty;              // ranges of the copy newer than the token
        std::map<uint16_t, uint16_t> released;           // blocks deleted since the last write-back: the
                                                         // token's directory still covers them
        uint32_t freeBytes = 0;
        uint8_t dirDirty = 0;
        void Clear();
    };

    AreaState& _Area(CK_BYTE area) { return m_areas[area == qvstore::kPublicArea ? 0 : 1]; }
    const AreaState& _Area(CK_BYTE area) const { return m_areas[area == qvstore::kPublicArea ? 0 : 1]; }
    static uint32_t _DirOffset(uint8_t area);
    static uint32_t _DirEntries(uint8_t area);

    // Loading.
    CK_RV _RefreshObj(bool withPrivate);
    CK_ULONG _ParseData2Obj(bool isPrivate);
    CP11ObjBase* _NewData2Obj(bool isPublic, CK_ULONG objClass, const CK_BYTE* block, CK_ULONG length);
    void _ParseArea(uint8_t area, const uint8_t* info);
    CK_RV _BeginLoad(StoreCacheLocker& info);
    CK_RV _ReadInfoFile();
    CK_RV _LoadArea(uint8_t area);
    CK_RV _ReadRegions(uint8_t area);
    CK_RV _BringInfoIn();
    void _BringAreaIn(uint8_t area);
    bool _IsStale(uint8_t area) const;
    void _MarkFilled(uint8_t area);

    // The slot's objects as the last full refresh left them: a refresh that finds every copy it would load
    // still at the counter that refresh brought in, nothing of this process changed since and the slot's token
    // objects unchanged keeps the objects as they are.
    struct ParsedView {
        bool valid = false;
        bool withPrivate = false;
        uint32_t recorded[3] = {0, 0, 0};
        uint32_t area2Base = 0;
        std::vector<std::pair<CK_ULONG, const CP11ObjBase*>> objects;  // handle and object, in map order
    };
    bool _ParsedViewCurrent(bool withPrivate);
    void _RecordParsedView(bool withPrivate);
    void _ForgetParsedView() { m_parsed.valid = false; }

    // Shared copies.
    CK_RV _OpenCopy(uint8_t area);
    CK_RV _RevalidateCopies();

    // Writing.
    CK_RV _PrepareWrite(uint8_t area);
    bool _HasPendingChanges() const;
    void _BeginChange(uint8_t area);
    void _DropPending();
    bool _FindGap(const AreaState& st, uint32_t length, uint32_t* offset) const;
    void _WriteDirectory(uint8_t area);
    CK_RV _AddBlock(uint8_t area, const CK_BYTE* block, CK_ULONG length, CK_ULONG* offset);
    CK_RV _DeleteBlock(uint8_t area, CK_ULONG offset);
    CK_RV _ReplaceBlock(uint8_t area, CK_ULONG oldOffset, const CK_BYTE* block, CK_ULONG length,
                        CK_ULONG* newOffset);
    CK_RV _PrepareOwnBlock(CP11ObjBase* obj, uint32_t offset);
    CK_RV _StoreObject(CP11ObjBase* obj);
    CK_RV _FlushArea(uint8_t area);
    CK_RV _FlushInfo();
    CK_RV _ChangeHeader(const std::function<void(TokenInfoHeader&)>& change);

    // Key files.
    bool _KeyIndexNamed(uint8_t index, uint8_t kind) const;
    uint8_t _FreeKeyIndex(uint8_t kind, uint8_t limit);

    CK_TOKEN_INFO m_tokenInfo;
    StoreCacheSegment m_copies[3];
    uint8_t m_headerDirty;
    AreaState m_areas[2];
    uint32_t m_recorded[3];       // counter of each copy as this process last brought it in; 0: never
    uint32_t m_area2Base;         // area-0 counter when the private area was last brought in
    uint32_t m_changeCounter[3];  // counter this process gave a copy when it began changing it; 0: none
    bool m_headerValid;           // the header's area sizes fit their files
    TokenInfoHeader m_header;
    ParsedView m_parsed;
    uint64_t m_keyFiles[qvstore::kKeyFileEntries];
};
