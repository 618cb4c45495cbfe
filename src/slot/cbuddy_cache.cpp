// The store's copies of its files in shared memory: names, opening and re-opening, bringing a copy into the
// process, reading stale copies from the token, and releasing the copies.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "share/source/device_id.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "token/tokenbase.h"

using namespace qvstore;

std::atomic<uint8_t> AppCreateFlag{1};

// ---------------------------------------------------------------------------------------------------------
// StoreCacheSegment

StoreCacheSegment::StoreCacheSegment() : m_ownCopy(false), m_ownCounter(0) {}

StoreCacheSegment::~StoreCacheSegment() = default;

int StoreCacheSegment::Open(const std::string& base, bool ownerOnly) {
    m_ownCopy = false;
    return m_shared.Open(base.c_str(), false, -1, ownerOnly);
}

int StoreCacheSegment::Create(const std::string& base, uint32_t size, bool ownerOnly) {
    m_ownCopy = false;
    return m_shared.Create(base.c_str(), size, false, ownerOnly);
}

void StoreCacheSegment::UseOwnCopy(uint32_t size) {
    m_shared.Forget();
    m_shared.Close();
    m_own.assign(size, 0);
    m_ownCounter = 0;
    m_ownCopy = true;
}

bool StoreCacheSegment::IsOpen() const { return m_ownCopy ? !m_own.empty() : m_shared.IsOpen(); }

uint8_t* StoreCacheSegment::GetData() const {
    if (m_ownCopy) return m_own.empty() ? nullptr : const_cast<uint8_t*>(m_own.data());
    return m_shared.GetData();
}

uint32_t StoreCacheSegment::GetSize() const {
    return m_ownCopy ? static_cast<uint32_t>(m_own.size()) : m_shared.GetSize();
}

int StoreCacheSegment::Lock() {
    if (m_ownCopy) return 0;
    return m_shared.IsOpen() ? m_shared.Lock() : 4;
}

int StoreCacheSegment::Unlock() { return m_ownCopy ? 0 : m_shared.Unlock(); }

uint32_t StoreCacheSegment::GetSharedCounter() const {
    return m_ownCopy ? m_ownCounter : m_shared.GetSharedCounter();
}

uint32_t StoreCacheSegment::IncrementCounter() { return m_ownCopy ? ++m_ownCounter : m_shared.IncrementCounter(); }

void StoreCacheSegment::ResetCounter() {
    if (m_ownCopy)
        m_ownCounter = 0;
    else
        m_shared.ResetCounter();
}

void StoreCacheSegment::Close() {
    if (m_ownCopy) {
        m_own.clear();
        m_ownCounter = 0;
        m_ownCopy = false;
        return;
    }
    m_shared.Close();
}

void StoreCacheSegment::Destroy() {
    if (m_ownCopy) {
        Close();
        return;
    }
    m_shared.Destroy();
}

void StoreCacheSegment::Forget() {
    if (!m_ownCopy) m_shared.Forget();
}

// ---------------------------------------------------------------------------------------------------------
// Names and opening

std::string CBuddyStore::GetCopyName(CK_BYTE area) const {
    if (!m_pSlot) return std::string();
    char tail[32];
    std::snprintf(tail, sizeof tail, "_%X_%X", static_cast<unsigned>(m_pSlot->GetSlotID()), unsigned(area));
    return DeviceIdFromPath(m_pSlot->GetAccessPath()) + tail;
}

// Opens the area's copy, or creates it with the size the token gives its file. The private area's copy is
// shared only as a segment of this user alone; where no such segment can be had, the process keeps its own.
CK_RV CBuddyStore::_OpenCopy(uint8_t area) {
    StoreCacheSegment& copy = m_copies[area];
    const std::string base = GetCopyName(area);
    if (base.empty()) return CKR_TOKEN_NOT_PRESENT;
    const bool ownerOnly = area == kPrivateArea;
    if (copy.Open(base, ownerOnly) == 0 && (area != kInfoArea || copy.GetSize() >= kInfoFileSize))
        return CKR_OK;
    copy.Forget();
    copy.Close();
    uint32_t fileSize = 0;
    CK_RV rv = m_pToken->SelectFile(m_pToken->GetAreaFileId(area), &fileSize);
    if (rv != CKR_OK) return rv;
    // The token information file has its fixed layout whatever size the token reports for it.
    const uint32_t size = area == kInfoArea ? kInfoFileSize : fileSize;
    if (copy.Create(base, size, ownerOnly) == 0 && (area != kInfoArea || copy.GetSize() >= kInfoFileSize))
        return CKR_OK;
    copy.Forget();
    copy.Close();
    if (ownerOnly && size > 0) {
        copy.UseOwnCopy(size);
        return CKR_OK;
    }
    return CKR_HOST_MEMORY;
}

CK_RV CBuddyStore::OpenShareMem(bool /*unused*/) {
    if (!m_pSlot || !m_pToken) return CKR_TOKEN_NOT_PRESENT;
    AppCreateFlag.store(0);
    for (uint8_t area = kInfoArea; area <= kPrivateArea; ++area) {
        CK_RV rv = _OpenCopy(area);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// A copy whose segment was removed (another process initialised the token, or tore its store down) no longer
// reaches anybody: whatever it holds is dropped and the copy of the name as it now stands is opened, or made.
CK_RV CBuddyStore::_RevalidateCopies() {
    for (uint8_t area = kInfoArea; area <= kPrivateArea; ++area) {
        StoreCacheSegment& copy = m_copies[area];
        if (copy.IsOpen() && !copy.IsRemoved()) continue;
        copy.Forget();
        copy.Close();
        CK_RV rv = _OpenCopy(area);
        if (rv != CKR_OK) return rv;
        _ForgetParsedView();
        m_recorded[area] = 0;
        if (area == kInfoArea) m_area2Base = 0;
        if (area != kInfoArea) _Area(area).blocks.clear();
    }
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Staleness and bringing copies in

bool CBuddyStore::_IsStale(uint8_t area) const {
    const uint32_t counter = m_copies[area].GetSharedCounter();
    if (m_recorded[area] == 0 || m_recorded[area] != counter) return true;
    // Every change of the private area moves the directories' copy; a process that cannot share the private
    // copy learns of another's writes only from there.
    return area == kPrivateArea && m_area2Base != m_recorded[kInfoArea];
}

// A copy freshly read from the token is current: a copy that nobody had filled yet takes its first counter
// value, so that the next load does not read it again.
void CBuddyStore::_MarkFilled(uint8_t area) {
    if (m_copies[area].GetSharedCounter() == 0) m_copies[area].IncrementCounter();
}

CK_RV CBuddyStore::_BringInfoIn() {
    const uint8_t* data = m_copies[kInfoArea].GetData();
    if (!data || m_copies[kInfoArea].GetSize() < kInfoFileSize) return CKR_HOST_MEMORY;
    std::memcpy(&m_header, data, kHeaderSize);
    CK_RV rv = ParseDirectories();
    BuildP11TokenInfo(CK_FALSE);
    m_recorded[kInfoArea] = m_copies[kInfoArea].GetSharedCounter();
    return rv;
}

// Every block of the area from the copy, as the directories last parsed name them. A block whose id does not
// belong to the area, or repeats one of an earlier block, is no object: its bytes stay as they are.
void CBuddyStore::_BringAreaIn(uint8_t area) {
    _ForgetParsedView();
    AreaState& st = _Area(area);
    StoreCacheSegment& copy = m_copies[area];
    const uint8_t* data = copy.GetData();
    const uint32_t size = copy.GetSize();
    const CK_ULONG first = area == kPublicArea ? kFirstPublicId : kFirstPrivateId;
    const CK_ULONG last = area == kPublicArea ? kLastPublicId : kLastPrivateId;
    st.blocks.clear();
    std::vector<CK_ULONG> seen;
    for (const auto& region : st.used) {
        const uint32_t end = uint32_t(region.first) + region.second;
        if (!data || end > size) continue;
        CK_ULONG id = 0;
        if (!obj_GetObjId(data + region.first, region.second, &id) || id < first || id > last) continue;
        bool repeated = false;
        for (CK_ULONG s : seen) repeated |= s == id;
        if (repeated) continue;
        seen.push_back(id);
        st.blocks[region.first].assign(data + region.first, data + end);
    }
    m_recorded[area] = copy.GetSharedCounter();
    if (area == kPrivateArea) m_area2Base = m_recorded[kInfoArea];
}

CK_BBOOL CBuddyStore::CheckModified(CK_BYTE area) {
    _ForgetParsedView();
    if (area > kPrivateArea || !m_copies[area].IsOpen()) return CK_FALSE;
    StoreCacheLocker info;
    if (info.Lock(&m_copies[kInfoArea]) != 0) return CK_FALSE;
    if (area == kInfoArea) {
        _BringInfoIn();
        return CK_TRUE;
    }
    StoreCacheLocker hold;
    if (hold.Lock(&m_copies[area]) != 0) return CK_FALSE;
    _BringAreaIn(area);
    return CK_TRUE;
}

// File 0xA001 whole, as long as the token reports it but no longer than the copy. Read aside first: a read
// that fails half-way leaves the copy as it was.
CK_RV CBuddyStore::_ReadInfoFile() {
    StoreCacheSegment& copy = m_copies[kInfoArea];
    uint32_t fileSize = 0;
    CK_RV rv = m_pToken->SelectFile(m_pToken->GetAreaFileId(kInfoArea), &fileSize);
    if (rv != CKR_OK) return rv;
    const uint32_t length = fileSize < copy.GetSize() ? fileSize : copy.GetSize();
    std::vector<uint8_t> image(length);
    if (length > 0) {
        rv = m_pToken->cmdReadBinary(m_pToken->GetAreaFileId(kInfoArea), image.data(), 0, length);
        if (rv != CKR_OK) return rv;
        std::memcpy(copy.GetData(), image.data(), length);
    }
    _MarkFilled(kInfoArea);
    return CKR_OK;
}

// The regions of the area's snapshot from the token into the copy, then the copy into the process. The
// regions are read aside and put into the copy only when all of them were read.
CK_RV CBuddyStore::_ReadRegions(uint8_t area) {
    StoreCacheSegment& copy = m_copies[area];
    StoreCacheLocker info;
    if (info.Lock(&m_copies[kInfoArea]) != 0) return CKR_CANT_LOCK;
    StoreCacheLocker hold;
    if (hold.Lock(&copy) != 0) return CKR_CANT_LOCK;
    if (!copy.GetData()) return CKR_HOST_MEMORY;
    AreaState& st = _Area(area);
    if (!st.snapshot.empty()) {
        uint32_t fileSize = 0;
        CK_RV rv = m_pToken->SelectFile(m_pToken->GetAreaFileId(area), &fileSize);
        if (rv != CKR_OK) return rv;
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> read;
        for (const auto& region : st.snapshot) {
            const uint32_t end = uint32_t(region.first) + region.second;
            if (end > fileSize || end > copy.GetSize()) return CKR_TOKEN_NOT_RECOGNIZED;
            if (region.second == 0) continue;
            std::vector<uint8_t> bytes(region.second);
            rv = m_pToken->cmdReadBinary(m_pToken->GetAreaFileId(area), bytes.data(), region.first, region.second);
            if (rv != CKR_OK) return rv;
            read.emplace_back(region.first, std::move(bytes));
        }
        for (const auto& part : read) std::memcpy(copy.GetData() + part.first, part.second.data(), part.second.size());
    }
    _MarkFilled(area);
    _BringAreaIn(area);
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Releasing the copies

void CBuddyStore::CloseShareMem() {
    _ForgetParsedView();
    m_tokenInfo.flags = 0;
    for (auto& copy : m_copies) copy.Close();
    for (auto& st : m_areas) st.Clear();
    for (uint32_t& r : m_recorded) r = 0;
    m_area2Base = 0;
}

void CBuddyStore::DestroyShareMem() {
    _ForgetParsedView();
    for (auto& copy : m_copies) copy.Destroy();
}

CK_RV CBuddyStore::ForgetShareMem(bool /*unused*/) {
    _ForgetParsedView();
    for (auto& copy : m_copies) copy.Forget();
    return CKR_OK;
}

// Waits until the copies of the slot's application (named from the access path and the application name)
// are gone from the system, up to 31 tries 100 ms apart per copy.
CK_RV CBuddyStore::AttachShareMem() {
    _ForgetParsedView();
    if (!m_pSlot) return CKR_OK;
    const std::string device = DeviceIdFromPath(m_pSlot->GetAccessPath() + m_pSlot->GetAppName());
    for (uint8_t area = kInfoArea; area <= kPrivateArea; ++area) {
        m_copies[area].Close();
        char tail[32];
        std::snprintf(tail, sizeof tail, "_%X_%X", static_cast<unsigned>(m_pSlot->GetSlotID()), unsigned(area));
        const std::string base = device + tail;
        int tries = 0;
        for (;;) {
            CShareMemory probe;
            if (probe.Open(base.c_str(), false) != 0) break;
            probe.Forget();
            probe.Close();
            if (++tries >= 31) return CKR_CANT_LOCK;
            usleep(100 * 1000);
        }
    }
    return CKR_OK;
}

CBuddyStore::~CBuddyStore() {
    --m_processCount;
    if (m_processCount > 0)
        ForgetShareMem(false);
    else
        DestroyShareMem();
}
