// Placing, replacing and removing blocks in the copies, the object operations of the slot, and the
// write-back of the changes to the token.
#include <algorithm>
#include <cstring>

#include "object/obj_container.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "slot/slot_event.h"
#include "token/tokenbase.h"

using namespace qvstore;

namespace {

uint8_t AreaOf(CK_BBOOL isPublic) { return isPublic ? kPublicArea : kPrivateArea; }

uint8_t AreaOf(const CP11ObjBase* obj) { return obj->IsPrivate() ? kPrivateArea : kPublicArea; }

CK_SLOT_ID SlotIdOf(const CSlot* slot) { return slot ? slot->GetSlotID() : 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Before a write

bool CBuddyStore::_HasPendingChanges() const {
    if (m_headerDirty) return true;
    for (uint32_t c : m_changeCounter)
        if (c != 0) return true;
    for (const auto& st : m_areas)
        if (st.dirDirty || !st.dirty.empty() || !st.released.empty()) return true;
    return false;
}

// A write works on the store as the copies now hold it, not as this process last loaded it: another process
// may have written since. Changes of this process not yet written back stay, as long as nobody else has
// touched the copies they are in.
CK_RV CBuddyStore::_PrepareWrite(uint8_t area) {
    _ForgetParsedView();
    if (_HasPendingChanges()) {
        bool intact = true;
        for (uint8_t a = kInfoArea; a <= kPrivateArea; ++a)
            if (m_changeCounter[a] != 0 &&
                (m_copies[a].IsRemoved() || m_copies[a].GetSharedCounter() != m_changeCounter[a]))
                intact = false;
        if (intact) return CKR_OK;
        _DropPending();
    }
    CK_RV rv = LoadPublic(false);
    if (rv == CKR_OK && area == kPrivateArea) rv = LoadPrivate();
    return rv;
}

// The first change of a copy in a write marks the copy changed for every process, this one included: until
// the write-back is done the copy holds what the token may never get.
void CBuddyStore::_BeginChange(uint8_t area) {
    _ForgetParsedView();
    if (m_changeCounter[area] != 0) return;
    m_changeCounter[area] = m_copies[area].IncrementCounter();
    if (m_changeCounter[area] == 0) m_changeCounter[area] = m_copies[area].IncrementCounter();
}

// Changes that did not reach the token are given up; the copies holding them were marked changed when they
// were made, so the next load of every process reads the token again.
void CBuddyStore::_DropPending() {
    _ForgetParsedView();
    m_headerDirty = 0;
    for (uint32_t& c : m_changeCounter) c = 0;
    for (auto& st : m_areas) {
        st.dirty.clear();
        st.released.clear();
        st.dirDirty = 0;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Blocks

// First fit over the area, never over bytes that an entry covers or that the token's directory still covers
// (blocks released since the last write-back).
bool CBuddyStore::_FindGap(const AreaState& st, uint32_t length, uint32_t* offset) const {
    std::vector<std::pair<uint32_t, uint32_t>> taken(st.foreign);
    for (const auto& u : st.used) taken.emplace_back(u.first, uint32_t(u.first) + u.second);
    for (const auto& r : st.released) taken.emplace_back(r.first, uint32_t(r.first) + r.second);
    std::sort(taken.begin(), taken.end());
    uint32_t cursor = 0;
    for (const auto& t : taken) {
        if (t.first > cursor && t.first - cursor >= length) {
            *offset = cursor;
            return true;
        }
        if (t.second > cursor) cursor = t.second;
    }
    if (st.size >= cursor && st.size - cursor >= length) {
        *offset = cursor;
        return true;
    }
    return false;
}

// The used entries in ascending offset, then empty entries, into the token-information copy.
void CBuddyStore::_WriteDirectory(uint8_t area) {
    AreaState& st = _Area(area);
    std::stable_sort(st.dir.begin(), st.dir.end(),
                     [](const ObjBlockEntry& a, const ObjBlockEntry& b) { return a.offset < b.offset; });
    uint8_t* out = m_copies[kInfoArea].GetData() + _DirOffset(area);
    std::memset(out, 0, _DirEntries(area) * kEntrySize);
    for (size_t i = 0; i < st.dir.size() && i < _DirEntries(area); ++i) {
        out[4 * i] = uint8_t(st.dir[i].offset);
        out[4 * i + 1] = uint8_t(st.dir[i].offset >> 8);
        out[4 * i + 2] = uint8_t(st.dir[i].length);
        out[4 * i + 3] = uint8_t(st.dir[i].length >> 8);
    }
}

CK_RV CBuddyStore::_AddBlock(uint8_t area, const CK_BYTE* block, CK_ULONG length, CK_ULONG* offset) {
    if (!block || length == 0 || !offset) return CKR_ARGUMENTS_BAD;
    AreaState& st = _Area(area);
    if (st.freeBytes < length) return CKR_DEVICE_MEMORY;
    StoreCacheLocker info, hold;
    if (info.Lock(&m_copies[kInfoArea]) != 0 || hold.Lock(&m_copies[area]) != 0) return CKR_CANT_LOCK;
    uint8_t* data = m_copies[area].GetData();
    if (!data || !m_copies[kInfoArea].GetData()) return CKR_HOST_MEMORY;
    uint32_t at = 0;
    if (!_FindGap(st, length, &at)) return CKR_DEVICE_MEMORY;
    if (st.dir.size() >= _DirEntries(area)) return CKR_DEVICE_MEMORY;
    if (st.used.count(uint16_t(at)) != 0 || at + length > m_copies[area].GetSize()) return CKR_GENERAL_ERROR;

    _BeginChange(kInfoArea);
    _BeginChange(area);
    st.dir.push_back(ObjBlockEntry{uint16_t(at), uint16_t(length)});
    _WriteDirectory(area);
    std::memcpy(data + at, block, length);
    st.blocks[uint16_t(at)].assign(block, block + length);
    st.used[uint16_t(at)] = uint16_t(length);
    st.freeBytes -= length;
    uint16_t& dirty = st.dirty[uint16_t(at)];
    if (dirty < length) dirty = uint16_t(length);
    st.dirDirty = 1;
    *offset = at;
    BuildP11TokenInfo(CK_FALSE);
    return CKR_OK;
}

CK_RV CBuddyStore::_DeleteBlock(uint8_t area, CK_ULONG offset) {
    AreaState& st = _Area(area);
    if (offset > kMaxAreaSize) return CKR_OBJECT_HANDLE_INVALID;
    auto used = st.used.find(uint16_t(offset));
    if (used == st.used.end()) return CKR_OBJECT_HANDLE_INVALID;
    StoreCacheLocker info;
    if (info.Lock(&m_copies[kInfoArea]) != 0) return CKR_CANT_LOCK;
    if (!m_copies[kInfoArea].GetData()) return CKR_HOST_MEMORY;
    const uint16_t length = used->second;
    auto entry = std::find_if(st.dir.begin(), st.dir.end(), [&](const ObjBlockEntry& e) {
        return e.offset == uint16_t(offset) && e.length == length;
    });
    if (entry == st.dir.end()) return CKR_OBJECT_HANDLE_INVALID;

    _BeginChange(kInfoArea);
    st.dir.erase(entry);
    _WriteDirectory(area);
    st.used.erase(used);
    st.blocks.erase(uint16_t(offset));
    st.freeBytes += length;
    st.released[uint16_t(offset)] = length;
    st.dirDirty = 1;
    BuildP11TokenInfo(CK_FALSE);
    return CKR_OK;
}

// The new block must fit while the old one still takes its bytes (the token's directory covers them until
// the write-back); when it does not, nothing changes.
CK_RV CBuddyStore::_ReplaceBlock(uint8_t area, CK_ULONG oldOffset, const CK_BYTE* block, CK_ULONG length,
                                 CK_ULONG* newOffset) {
    if (!block || length == 0 || !newOffset) return CKR_ARGUMENTS_BAD;
    AreaState& st = _Area(area);
    if (oldOffset > kMaxAreaSize) return CKR_OBJECT_HANDLE_INVALID;
    auto old = st.used.find(uint16_t(oldOffset));
    if (old == st.used.end()) return CKR_OBJECT_HANDLE_INVALID;
    uint32_t at = 0;
    if (uint64_t(st.freeBytes) + old->second < length || !_FindGap(st, length, &at)) return CKR_DEVICE_MEMORY;
    CK_RV rv = _DeleteBlock(area, oldOffset);
    if (rv != CKR_OK) return rv;
    return _AddBlock(area, block, length, newOffset);
}

CK_RV CBuddyStore::AddObjBlock(CK_BBOOL isPublic, const CK_BYTE* block, CK_ULONG length, CK_ULONG* offset) {
    if (m_pToken) {
        CK_RV rv = _PrepareWrite(AreaOf(isPublic));
        if (rv != CKR_OK) return rv;
    }
    return _AddBlock(AreaOf(isPublic), block, length, offset);
}

CK_RV CBuddyStore::DeleteObjBlock(CK_BBOOL isPublic, CK_ULONG offset) {
    if (m_pToken) {
        CK_RV rv = _PrepareWrite(AreaOf(isPublic));
        if (rv != CKR_OK) return rv;
    }
    return _DeleteBlock(AreaOf(isPublic), offset);
}

CK_RV CBuddyStore::ReplaceObjBlock(CK_BBOOL isPublic, CK_ULONG oldOffset, const CK_BYTE* block, CK_ULONG length,
                                   CK_ULONG* newOffset) {
    if (m_pToken) {
        CK_RV rv = _PrepareWrite(AreaOf(isPublic));
        if (rv != CKR_OK) return rv;
    }
    return _ReplaceBlock(AreaOf(isPublic), oldOffset, block, length, newOffset);
}

CK_ULONG CBuddyStore::CoalesceRanges(std::map<uint16_t, uint16_t>& ranges) {
    std::map<uint16_t, uint16_t> merged;
    uint32_t begin = 0, end = 0;
    bool open = false;
    for (const auto& r : ranges) {
        if (r.second == 0) continue;
        const uint32_t rb = r.first, re = uint32_t(r.first) + r.second;
        if (open && rb <= end) {
            if (re > end) end = re;
            continue;
        }
        if (open) merged[uint16_t(begin)] = uint16_t(end - begin > 0xFFFF ? 0xFFFF : end - begin);
        begin = rb;
        end = re;
        open = true;
    }
    if (open) merged[uint16_t(begin)] = uint16_t(end - begin > 0xFFFF ? 0xFFFF : end - begin);
    ranges.swap(merged);
    CK_ULONG total = 0;
    for (const auto& r : ranges) total += r.second;
    return total;
}

// ---------------------------------------------------------------------------------------------------------
// Objects

// The store as it now stands, and the block at the object's offset still the object's: another process may
// have moved or removed it since this process loaded it.
CK_RV CBuddyStore::_PrepareOwnBlock(CP11ObjBase* obj, uint32_t offset) {
    const uint8_t area = AreaOf(obj);
    CK_RV rv = _PrepareWrite(area);
    if (rv != CKR_OK) return rv;
    const auto& blocks = _Area(area).blocks;
    auto it = offset <= kMaxAreaSize ? blocks.find(uint16_t(offset)) : blocks.end();
    CK_ULONG id = 0;
    if (it == blocks.end() || !obj_GetObjId(it->second.data(), CK_ULONG(it->second.size()), &id) ||
        id != obj->GetHandle())
        return CKR_OBJECT_HANDLE_INVALID;
    return CKR_OK;
}

CK_RV CBuddyStore::_StoreObject(CP11ObjBase* obj) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!obj) return CKR_ARGUMENTS_BAD;
    CK_BYTE* block = nullptr;
    CK_ULONG length = 0;
    if (!obj->GetObjBlock(&block, &length, 0)) return CKR_GENERAL_ERROR;
    CK_ULONG offset = 0;
    CK_RV rv = AddObjBlock(obj->IsPrivate() ? CK_FALSE : CK_TRUE, block, length, &offset);
    if (rv != CKR_OK) return rv;
    obj->SetPath(new CBuddyPath(uint32_t(offset), uint32_t(length)));
    return CKR_OK;
}

CK_RV CBuddyStore::AddObject(CP11ObjBase* obj) {
    _ForgetParsedView();
    if (!obj) return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* classAttr = obj->GetAttr(CKA_CLASS);
    const uint32_t objClass = classAttr ? classAttr->GetULong() : 0;
    const uint32_t slotId = SlotIdOf(m_pSlot);
    CK_RV rv = _StoreObject(obj);
    if (rv != CKR_OK) {
        SlotEventMessage failed(slotId, kEvCreateFailed, objClass);
        return rv;
    }
    {
        uint32_t flushed = CKR_GENERAL_ERROR;
        SlotEventMessage writing(slotId, kEvCreateBegin, objClass, &flushed, kEvCreateDone, objClass,
                                 kEvCreateFailed, objClass);
        flushed = Flush();
        rv = flushed;
    }
    if (rv == CKR_OK) SlotEventMessage written(slotId, kEvObjectWritten, obj->GetHandle());
    return rv;
}

CK_RV CBuddyStore::UpdateObject(CP11ObjBase* obj) {
    _ForgetParsedView();
    CK_RV rv = _StoreObject(obj);
    if (rv == CKR_OK) rv = Flush();
    if (rv == CKR_OK) SlotEventMessage written(SlotIdOf(m_pSlot), kEvObjectWritten, obj->GetHandle());
    return rv;
}

CK_RV CBuddyStore::DestroyObject(CP11ObjBase* obj) {
    _ForgetParsedView();
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!obj || !m_pSlot || m_pSlot->GetObjMap().count(obj->GetHandle()) == 0) return CKR_OBJECT_HANDLE_INVALID;
    auto* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
    if (!path) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = _PrepareOwnBlock(obj, path->GetOffset());
    if (rv != CKR_OK) return rv;
    rv = _DeleteBlock(AreaOf(obj), path->GetOffset());
    if (rv != CKR_OK) return rv;
    // The container's record is rewritten without the object, and both changes go in one write-back.
    (void)m_pSlot->DeleteContainer(obj, 0);
    return Flush();
}

CK_RV CBuddyStore::RewriteObject(CP11ObjBase* obj) {
    _ForgetParsedView();
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!obj) return CKR_ARGUMENTS_BAD;
    CK_BYTE* block = nullptr;
    CK_ULONG length = 0;
    if (!obj->GetObjBlock(&block, &length, 0)) return CKR_GENERAL_ERROR;
    auto* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
    if (!path) return CKR_GENERAL_ERROR;
    CK_RV rv = _PrepareOwnBlock(obj, path->GetOffset());
    if (rv != CKR_OK) return rv;
    CK_ULONG offset = 0;
    rv = _ReplaceBlock(AreaOf(obj), path->GetOffset(), block, length, &offset);
    if (rv != CKR_OK) return rv;
    path->SetOffset(uint32_t(offset));
    path->SetSize(uint32_t(length));
    return CKR_OK;
}

// The members' blocks and the container's go in one write-back. A member that cannot be removed stops the
// removal; the members removed before it stay removed in the cache and reach the token with the next flush.
CK_RV CBuddyStore::DeleteContainerObjects(const char* containerName) {
    _ForgetParsedView();
    if (!m_pSlot || !containerName) return CKR_ARGUMENTS_BAD;
    CP11Obj_Container* container = m_pSlot->GetContainer(containerName, true);
    if (!container) return CKR_OK;
    CSlot::ObjMap& objects = m_pSlot->GetObjMap();
    const CK_ULONG containerHandle = container->GetHandle();
    if (objects.count(containerHandle) == 0) return CKR_OBJECT_HANDLE_INVALID;
    const uint32_t slotId = SlotIdOf(m_pSlot);
    for (CK_ULONG entry = 1; entry <= CP11Obj_Container::kEntries; ++entry) {
        const CK_ULONG id = container->GetCtnObjID(entry);
        auto member = id ? objects.find(id) : objects.end();
        if (member == objects.end() || member->second == container) continue;
        CP11ObjBase* obj = member->second;
        if (!obj->IsOnToken()) return CKR_GENERAL_ERROR;
        (void)GetKeyObjID(obj, false);
        auto* path = dynamic_cast<CBuddyPath*>(obj->GetPath());
        if (!path) return CKR_GENERAL_ERROR;
        CK_RV rv = DeleteObjBlock(obj->IsPrivate() ? CK_FALSE : CK_TRUE, path->GetOffset());
        if (rv != CKR_OK) {
            (void)GetKeyObjID(obj, true);
            return rv;
        }
        objects.erase(member);
        delete obj;
        SlotEventMessage deleted(slotId, kEvObjectDeleted, uint32_t(id));
    }
    auto* path = dynamic_cast<CBuddyPath*>(container->GetPath());
    if (!path) return CKR_GENERAL_ERROR;
    CK_RV rv = DeleteObjBlock(CK_TRUE, path->GetOffset());
    if (rv != CKR_OK) return rv;
    objects.erase(containerHandle);
    rv = Flush();
    if (rv == CKR_OK) SlotEventMessage deleted(slotId, kEvObjectDeleted, uint32_t(containerHandle));
    delete container;
    return rv;
}

// ---------------------------------------------------------------------------------------------------------
// Write-back

CK_RV CBuddyStore::_FlushArea(uint8_t area) {
    AreaState& st = _Area(area);
    if (st.dirty.empty()) return CKR_OK;
    StoreCacheLocker hold;
    if (hold.Lock(&m_copies[area]) != 0) return CKR_CANT_LOCK;
    const uint16_t fileId = m_pToken->GetAreaFileId(area);
    uint32_t fileSize = 0;
    CK_RV rv = m_pToken->SelectFile(fileId, &fileSize);
    if (rv != CKR_OK) return rv;
    const uint8_t* data = m_copies[area].GetData();
    for (const auto& range : st.dirty) {
        if (!data || uint32_t(range.first) + range.second > m_copies[area].GetSize()) return CKR_GENERAL_ERROR;
        rv = m_pToken->cmdWriteBinary(fileId, range.first, data + range.first, range.second);
        if (rv != CKR_OK) return rv;
        m_copies[area].IncrementCounter();
    }
    st.dirty.clear();
    return CKR_OK;
}

CK_RV CBuddyStore::_FlushInfo() {
    AreaState& pub = _Area(kPublicArea);
    AreaState& prv = _Area(kPrivateArea);
    if (!m_headerDirty && !pub.dirDirty && !prv.dirDirty) return CKR_OK;
    StoreCacheSegment& copy = m_copies[kInfoArea];
    StoreCacheLocker hold;
    if (hold.Lock(&copy) != 0) return CKR_CANT_LOCK;
    const uint16_t fileId = m_pToken->GetAreaFileId(kInfoArea);
    uint32_t fileSize = 0;
    CK_RV rv = m_pToken->SelectFile(fileId, &fileSize);
    if (rv != CKR_OK) return rv;
    const uint8_t* data = copy.GetData();
    if (!data || copy.GetSize() < kInfoFileSize) return CKR_GENERAL_ERROR;
    if (m_headerDirty) {
        rv = m_pToken->cmdWriteBinary(fileId, 0, data, kHeaderSize);
        if (rv != CKR_OK) return rv;
        m_headerDirty = 0;
        copy.IncrementCounter();
    }
    if (pub.dirDirty) {
        rv = m_pToken->cmdWriteBinary(fileId, kPublicDirOffset, data + kPublicDirOffset,
                                      kPublicDirEntries * kEntrySize);
        if (rv != CKR_OK) return rv;
        pub.dirDirty = 0;
    }
    if (prv.dirDirty) {
        rv = m_pToken->cmdWriteBinary(fileId, kPrivateDirOffset, data + kPrivateDirOffset,
                                      kPrivateDirEntries * kEntrySize);
        if (rv != CKR_OK) return rv;
        prv.dirDirty = 0;
    }
    copy.IncrementCounter();
    return CKR_OK;
}

// Object bytes first, then the parts of the token-information file that changed. No counter value is
// recorded: every process, this one too, reads what was written from the token at its next load. A write
// that fails gives up every change not yet written.
CK_RV CBuddyStore::Flush() {
    _ForgetParsedView();
    if (!_HasPendingChanges()) return CKR_OK;
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = _FlushArea(kPublicArea);
    if (rv == CKR_OK) rv = _FlushArea(kPrivateArea);
    if (rv == CKR_OK) rv = _FlushInfo();
    _DropPending();
    return rv;
}
