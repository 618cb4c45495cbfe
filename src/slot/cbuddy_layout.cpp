// Opening the store, parsing the directories, loading the areas into the process, bringing the slot's
// objects up to date and numbering new token objects.
#include <algorithm>
#include <cstring>
#include <set>

#include "share/source/byte_reader.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "token/tokenbase.h"

using namespace qvstore;

CBuddyStore::CBuddyStore(CSlot* slot, uint8_t /*unused*/)
    : CStoreBase(slot, slot ? slot->GetToken() : nullptr),
      m_headerDirty(0),
      m_recorded{0, 0, 0},
      m_area2Base(0),
      m_changeCounter{0, 0, 0},
      m_headerValid(false),
      m_keyFiles{} {
    std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    std::memset(&m_header, 0, sizeof m_header);
}

CBuddyStore::CBuddyStore() : CBuddyStore(nullptr, 0) {}

uint32_t CBuddyStore::_DirOffset(uint8_t area) { return area == kPublicArea ? kPublicDirOffset : kPrivateDirOffset; }

uint32_t CBuddyStore::_DirEntries(uint8_t area) {
    return area == kPublicArea ? kPublicDirEntries : kPrivateDirEntries;
}

const std::map<uint16_t, std::vector<uint8_t>>& CBuddyStore::GetObjBlockList(CK_BYTE area) const {
    return _Area(area).blocks;
}

const std::map<uint16_t, uint16_t>& CBuddyStore::GetUsedRegions(CK_BYTE area) const { return _Area(area).used; }

CK_RV CBuddyStore::Open() {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = OpenShareMem(false);
    if (rv != CKR_OK) return rv;
    rv = GetKeyPairCount();
    if (rv != CKR_OK) return rv;
    return LoadPublic(false);
}

// Every load starts from copies that still reach the other processes, under the information copy's lock.
CK_RV CBuddyStore::_BeginLoad(StoreCacheLocker& info) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = _RevalidateCopies();
    if (rv != CKR_OK) return rv;
    return info.Lock(&m_copies[kInfoArea]) == 0 ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CBuddyStore::LoadPublic(bool /*unused*/) {
    StoreCacheLocker info;
    CK_RV rv = _BeginLoad(info);
    if (rv != CKR_OK) return rv;
    if (_IsStale(kInfoArea)) {
        rv = _ReadInfoFile();
        if (rv != CKR_OK) return rv;
    }
    rv = _BringInfoIn();
    if (rv != CKR_OK) return rv;
    return _LoadArea(kPublicArea);
}

// An object area under its lock (the caller holds the token-information copy's): a stale copy is read
// from the token in the regions of the directories last brought in; then the blocks come from the copy.
CK_RV CBuddyStore::_LoadArea(uint8_t area) {
    StoreCacheLocker hold;
    if (hold.Lock(&m_copies[area]) != 0) return CKR_CANT_LOCK;
    if (_IsStale(area)) {
        _Area(area).snapshot = _Area(area).used;
        return _ReadRegions(area);
    }
    _BringAreaIn(area);
    return CKR_OK;
}

CK_RV CBuddyStore::LoadPrivate() {
    StoreCacheLocker info;
    CK_RV rv = _BeginLoad(info);
    if (rv != CKR_OK) return rv;
    // The private regions are those of the directories last brought in; when those have moved since, they
    // are brought in first.
    if (_IsStale(kInfoArea)) {
        rv = LoadPublic(false);
        if (rv != CKR_OK) return rv;
    }
    return _LoadArea(kPrivateArea);
}

void CBuddyStore::AreaState::Clear() {
    dir.clear();
    used.clear();
    foreign.clear();
    snapshot.clear();
    blocks.clear();
    dirty.clear();
    released.clear();
    freeBytes = 0;
    dirDirty = 0;
}

// One area's directory from the token-information copy. Entries are outside input: an entry that does not
// lie inside its area, or overlaps one accepted before it, names no block; its bytes inside the area still
// count as taken, and the entry itself is kept in the directory when the store rewrites it.
void CBuddyStore::_ParseArea(uint8_t area, const uint8_t* info) {
    AreaState& st = _Area(area);
    st.dir.clear();
    st.used.clear();
    st.foreign.clear();
    st.dirty.clear();
    st.released.clear();
    st.dirDirty = 0;
    ByteReader reader(info + _DirOffset(area), _DirEntries(area) * kEntrySize);
    std::vector<std::pair<uint32_t, uint32_t>> taken;
    for (uint32_t i = 0; i < _DirEntries(area); ++i) {
        ObjBlockEntry entry{0, 0};
        if (!reader.u16le(entry.offset) || !reader.u16le(entry.length)) break;
        if (entry.IsEmpty()) continue;
        st.dir.push_back(entry);
        if (entry.length == 0) continue;
        const uint32_t begin = entry.offset;
        const uint32_t end = begin + entry.length;
        bool overlaps = false;
        for (const auto& t : taken) overlaps |= begin < t.second && t.first < end;
        if (end <= st.size && !overlaps) {
            st.used[entry.offset] = entry.length;
            taken.emplace_back(begin, end);
        } else if (begin < st.size) {
            const uint32_t clipped = end < st.size ? end : st.size;
            st.foreign.emplace_back(begin, clipped);
            taken.emplace_back(begin, clipped);
        }
    }
    // Free bytes: what no entry covers.
    std::sort(taken.begin(), taken.end());
    uint32_t covered = 0, cursor = 0;
    for (const auto& t : taken) {
        const uint32_t from = t.first > cursor ? t.first : cursor;
        if (t.second > from) covered += t.second - from;
        if (t.second > cursor) cursor = t.second;
    }
    st.freeBytes = st.size > covered ? st.size - covered : 0;
    // Blocks held from the last load of the area stay only where this directory still names them: when the
    // area cannot be read again (its user no longer logged in), a block that never reached the token, or that
    // another process removed, must not remain as if it were there.
    for (auto it = st.blocks.begin(); it != st.blocks.end();) {
        auto entry = st.used.find(it->first);
        if (entry == st.used.end() || entry->second != it->second.size())
            it = st.blocks.erase(it);
        else
            ++it;
    }
}

CK_RV CBuddyStore::ParseDirectories() {
    _ForgetParsedView();
    m_headerDirty = 0;
    for (uint32_t& c : m_changeCounter) c = 0;
    const uint8_t* info = m_copies[kInfoArea].GetData();
    const uint32_t publicSize = TokenInfoHeader::Get32(m_header.publicAreaSize);
    const uint32_t privateSize = TokenInfoHeader::Get32(m_header.privateAreaSize);
    // Area sizes are outside input: an area larger than 16-bit offsets reach, or than its file, cannot be.
    m_headerValid = info && m_copies[kInfoArea].GetSize() >= kInfoFileSize && publicSize <= kMaxAreaSize &&
                    privateSize <= kMaxAreaSize && publicSize <= m_copies[kPublicArea].GetSize() &&
                    privateSize <= m_copies[kPrivateArea].GetSize();
    _Area(kPublicArea).size = m_headerValid ? publicSize : 0;
    _Area(kPrivateArea).size = m_headerValid ? privateSize : 0;
    for (uint8_t area : {kPublicArea, kPrivateArea}) {
        if (m_headerValid)
            _ParseArea(area, info);
        else
            _Area(area).Clear();
    }
    return m_headerValid ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV CBuddyStore::RefreshObj(bool withPrivate) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    return _RefreshObj(withPrivate);
}

CK_RV CBuddyStore::_RefreshObj(bool withPrivate) {
    if (_ParsedViewCurrent(withPrivate)) return CKR_OK;
    _ForgetParsedView();
    CK_RV rv = LoadPublic(false);
    if (rv == CKR_OK && withPrivate) rv = LoadPrivate();
    if (rv != CKR_OK) return rv;
    if (!m_pSlot) return CKR_OK;

    std::set<CK_ULONG> present;
    for (uint8_t area : {kPublicArea, kPrivateArea}) {
        if (area == kPrivateArea && !withPrivate) continue;
        for (const auto& block : _Area(area).blocks) {
            CK_ULONG id = 0;
            if (obj_GetObjId(block.second.data(), CK_ULONG(block.second.size()), &id) && id != 0) present.insert(id);
        }
    }
    CSlot::ObjMap& objects = m_pSlot->GetObjMap();
    for (auto it = objects.begin(); it != objects.end();) {
        CP11ObjBase* obj = it->second;
        const bool refreshed = !obj->IsPrivate() || withPrivate;
        if (obj->IsOnToken() && refreshed && present.count(it->first) == 0) {
            delete obj;
            it = objects.erase(it);
        } else {
            ++it;
        }
    }
    _ParseData2Obj(false);
    if (withPrivate) _ParseData2Obj(true);
    _RecordParsedView(withPrivate);
    return CKR_OK;
}

// Only handles of token objects are compared: session objects come and go without touching the store.
void CBuddyStore::_RecordParsedView(bool withPrivate) {
    m_parsed.objects.clear();
    for (const auto& entry : m_pSlot->GetObjMap())
        if (entry.first <= kLastPrivateId) m_parsed.objects.emplace_back(entry.first, entry.second);
    for (uint8_t area = kInfoArea; area <= kPrivateArea; ++area) m_parsed.recorded[area] = m_recorded[area];
    m_parsed.area2Base = m_area2Base;
    m_parsed.withPrivate = withPrivate;
    m_parsed.valid = true;
}

// True when a full refresh would read nothing and leave every object as it is. Any doubt (a copy removed, a
// counter moved or still 0, a change of this process not written back, another login view, an object the
// slot added or dropped) gives false, and the refresh loads and parses as ever.
bool CBuddyStore::_ParsedViewCurrent(bool withPrivate) {
    if (!m_parsed.valid || m_parsed.withPrivate != withPrivate || !m_pSlot || _HasPendingChanges()) return false;
    for (const auto& copy : m_copies)
        if (!copy.IsOpen() || copy.IsRemoved()) return false;
    StoreCacheLocker info;
    if (info.Lock(&m_copies[kInfoArea]) != 0) return false;
    for (uint8_t area = kInfoArea; area <= kPrivateArea; ++area) {
        if (area == kPrivateArea && !withPrivate) continue;
        if (_IsStale(area) || m_recorded[area] != m_parsed.recorded[area]) return false;
    }
    if (m_area2Base != m_parsed.area2Base) return false;
    size_t next = 0;
    for (const auto& entry : m_pSlot->GetObjMap()) {
        if (entry.first > kLastPrivateId) continue;
        if (next == m_parsed.objects.size() || m_parsed.objects[next].first != entry.first ||
            m_parsed.objects[next].second != entry.second)
            return false;
        ++next;
    }
    return next == m_parsed.objects.size();
}

namespace {

void PlaceObject(CP11ObjBase* obj, uint16_t offset, size_t length) {
    if (auto* path = dynamic_cast<CBuddyPath*>(obj->GetPath())) {
        path->SetOffset(offset);
        path->SetSize(uint32_t(length));
    } else {
        obj->SetPath(new CBuddyPath(offset, uint32_t(length)));
    }
}

}  // namespace

CK_ULONG CBuddyStore::_ParseData2Obj(bool isPrivate) {
    CSlot::ObjMap& objects = m_pSlot->GetObjMap();
    CK_ULONG count = 0;
    for (const auto& entry : GetObjBlockList(isPrivate ? kPrivateArea : kPublicArea)) {
        const CK_BYTE* block = entry.second.data();
        const CK_ULONG length = CK_ULONG(entry.second.size());
        uint32_t objClass = 0;
        CK_ULONG id = 0;
        if (!obj_GetAttrValue<unsigned char, uint32_t>(block, length, CKA_CLASS, &objClass)) continue;
        if (!obj_GetObjId(block, length, &id) || id == 0) continue;
        auto cached = objects.find(id);
        if (cached != objects.end()) {
            CP11ObjBase* obj = cached->second;
            CP11ObjAttr* classAttr = obj->GetAttr(CKA_CLASS);
            if (classAttr && classAttr->GetULong() == objClass) {
                if (obj->LoadUpdateObject(!isPrivate, block, length) == CKR_OK) {
                    if (objClass == CKO_PUBLIC_KEY || objClass == CKO_PRIVATE_KEY) GetKeyObjID(obj, true);
                    PlaceObject(obj, entry.first, entry.second.size());
                    ++count;
                }
                continue;
            }
            delete obj;
            objects.erase(cached);
        }
        CP11ObjBase* obj = _NewData2Obj(!isPrivate, objClass, block, length);
        if (!obj) continue;
        PlaceObject(obj, entry.first, entry.second.size());
        auto placed = objects.emplace(obj->GetHandle(), obj);
        if (!placed.second) {
            delete obj;
            continue;
        }
        ++count;
    }
    return count;
}

CK_RV CBuddyStore::AllocFreeObjId(CP11ObjBase* obj) {
    _ForgetParsedView();
    if (!obj) return CKR_ARGUMENTS_BAD;
    if (obj->GetHandle() != 0) return CKR_OK;
    const bool isPrivate = obj->IsPrivate();
    const uint8_t area = isPrivate ? kPrivateArea : kPublicArea;
    const CK_ULONG first = isPrivate ? kFirstPrivateId : kFirstPublicId;
    const CK_ULONG last = isPrivate ? kLastPrivateId : kLastPublicId;
    // Ids come from the area as it now stands, not only from what this process has cached.
    if (m_pToken) {
        CK_RV rv = _PrepareWrite(area);
        if (rv != CKR_OK) return rv;
    }
    std::set<CK_ULONG> taken;
    if (m_pSlot)
        for (const auto& entry : m_pSlot->GetObjMap())
            if (entry.first >= first && entry.first <= last) taken.insert(entry.first);
    for (const auto& block : _Area(area).blocks) {
        CK_ULONG id = 0;
        if (obj_GetObjId(block.second.data(), CK_ULONG(block.second.size()), &id) && id >= first && id <= last)
            taken.insert(id);
    }
    CK_ULONG id = first;
    if (!taken.empty()) {
        const CK_ULONG largest = *taken.rbegin();
        if (largest < last) {
            id = largest + 1;
        } else {
            id = 0;
            for (CK_ULONG candidate = first; candidate <= last; ++candidate) {
                if (taken.count(candidate) == 0) {
                    id = candidate;
                    break;
                }
            }
            if (id == 0) return CKR_GENERAL_ERROR;
        }
    }
    return obj->SetObjId(id);
}
