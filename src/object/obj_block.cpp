// The on-token object record: a u16 object id followed by (u32 type, u32 length, value) attribute records
// in ascending type order, all little-endian. A record comes from a token or from a segment that other
// processes write, so it is outside input: every read is bounded and a malformed record is refused whole.
#include "object/obj.h"

#include <cstring>
#include <new>

#include "share/source/byte_order.h"
#include "share/source/byte_reader.h"

namespace {

struct AttrRecord {
    uint32_t type;
    uint32_t length;
    const CK_BYTE* value;
};

// The number a stored integer attribute stands for. The writer gives such records 4 bytes; 8 bytes whose
// high half is zero are the same number from a writer with a wide CK_ULONG. Any other length is corrupt.
bool recordULong(const AttrRecord& rec, uint32_t& number) {
    if (rec.length == 4) {
        number = LoadLe32(rec.value);
        return true;
    }
    if (rec.length == 8 && LoadLe32(rec.value + 4) == 0) {
        number = LoadLe32(rec.value);
        return true;
    }
    return false;
}

// Walks the attribute records of [p, p + len) and hands each to visit; a visit that answers non-zero ends
// the walk with its code. A header or value that does not fit what remains is CKR_DEVICE_ERROR.
template <class Visit>
CK_RV walkRecords(const CK_BYTE* p, size_t len, Visit&& visit) {
    ByteReader reader(p, len);
    while (reader.left() > 0) {
        AttrRecord rec;
        if (!reader.u32le(rec.type) || !reader.u32le(rec.length) || !reader.bytes(rec.value, rec.length))
            return CKR_DEVICE_ERROR;
        CK_RV rv = visit(rec);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// CKA_TOKEN and CKA_PRIVATE are never written: a stored object is on the token, and whether it is private
// follows from the store area it was read from, never from the record.
bool isPlacementAttr(CK_ATTRIBUTE_TYPE type) { return type == CKA_TOKEN || type == CKA_PRIVATE; }

}  // namespace

bool CP11ObjBase::GetObjBlock(CK_BYTE** block, CK_ULONG* length, CK_ULONG /*unused*/) {
    if (!block || !length) return false;
    if (!IsOnToken() || m_ulObjId == 0 || m_ulObjId > kMaxTokenObjId) return false;
    if (m_attrs.size() >= 255) return false;
    uint64_t bound = 2;
    // Counted exactly as the loop below writes: empty and placement attributes are left out, and a number
    // attribute is always a 12-byte record whatever length it is held with.
    for (const auto& entry : m_attrs) {
        const CK_ULONG held = entry.second->Length();
        if (held == 0 || isPlacementAttr(entry.first)) continue;
        bound += obj_IsULongAttr(entry.first) ? 12 : 8 + uint64_t(held);
    }
    if (bound > 0xFFFF) return false;

    m_block.resize(size_t(bound));
    CK_BYTE* out = m_block.data();
    StoreLe16(out, uint16_t(m_ulObjId));
    size_t pos = 2;
    for (const auto& entry : m_attrs) {
        const CP11ObjAttr* attr = entry.second;
        if (attr->Length() == 0 || isPlacementAttr(entry.first)) continue;
        StoreLe32(out + pos, entry.first);
        if (obj_IsULongAttr(entry.first)) {
            StoreLe32(out + pos + 4, 4);
            StoreLe32(out + pos + 8, attr->GetULong());
            pos += 12;
        } else {
            StoreLe32(out + pos + 4, attr->Length());
            std::memcpy(out + pos + 8, attr->GetValue(), attr->Length());
            pos += 8 + attr->Length();
        }
    }
    *block = out;
    *length = CK_ULONG(pos);
    return true;
}

CK_RV CP11ObjBase::LoadUpdateObject(bool fromPublicArea, const CK_BYTE* block, CK_ULONG length) {
    if (!block || length == 0) return CKR_ARGUMENTS_BAD;

    // Check the whole record before touching the object, so a corrupt record leaves it as it was.
    ByteReader reader(block, length);
    uint16_t id;
    if (!reader.u16le(id)) return CKR_DEVICE_ERROR;
    if (id == 0 || id > kMaxTokenObjId) return CKR_ARGUMENTS_BAD;
    const CK_BYTE* records = block + 2;
    const size_t recordsLen = size_t(length) - 2;
    CK_RV rv = walkRecords(records, recordsLen, [](const AttrRecord& rec) -> CK_RV {
        uint32_t number;
        if (obj_IsULongAttr(rec.type) && !recordULong(rec, number)) return CKR_DEVICE_ERROR;
        return CKR_OK;
    });
    if (rv != CKR_OK) return rv;

    // The object is rebuilt from its class's defaults, so an attribute that another process emptied (and so
    // no longer stored) does not keep its old value here. A class without defaults keeps its attribute
    // types with empty values. On any failure the former attributes come back.
    AttrMap former;
    former.swap(m_attrs);
    auto restore = [&](CK_RV code) {
        _DeleteAll(m_attrs);
        m_attrs.swap(former);
        UpdateFlags();
        return code;
    };
    rv = FillDefaultTemplate();
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
        rv = CKR_OK;
        for (const auto& entry : former) {
            CK_ATTRIBUTE typeOnly = {entry.first, nullptr, 0};
            rv = _InsertInto(m_attrs, this, &typeOnly, 1);
            if (rv != CKR_OK) break;
        }
    }
    if (rv != CKR_OK) return restore(rv);

    CP11ObjAttr* token = GetAttr(CKA_TOKEN);
    CP11ObjAttr* priv = GetAttr(CKA_PRIVATE);
    if (!token || !priv) return restore(CKR_TEMPLATE_INCOMPLETE);
    if ((rv = token->SetBool(CK_TRUE)) != CKR_OK) return restore(rv);
    if ((rv = priv->SetBool(fromPublicArea ? CK_FALSE : CK_TRUE)) != CKR_OK) return restore(rv);

    rv = walkRecords(records, recordsLen, [this](const AttrRecord& rec) -> CK_RV {
        if (isPlacementAttr(rec.type)) return CKR_OK;
        uint32_t number = 0;
        const void* value = rec.value;
        CK_ULONG valueLen = rec.length;
        if (obj_IsULongAttr(rec.type)) {
            recordULong(rec, number);
            value = &number;
            valueLen = 4;
        }
        if (CP11ObjAttr* attr = GetAttr(rec.type)) return attr->SetValue(value, valueLen);
        CK_ATTRIBUTE added = {rec.type, const_cast<void*>(value), valueLen};
        return _InsertInto(m_attrs, this, &added, 1);
    });
    if (rv != CKR_OK) return restore(rv);

    _DeleteAll(former);
    UpdateFlags();
    return SetObjId(id);
}

CK_RV CP11ObjBase::TlvToAttr(const CK_BYTE* records, CK_ULONG length) {
    if (!records || length == 0) return CKR_ARGUMENTS_BAD;
    CP11ObjAttr* token = GetAttr(CKA_TOKEN);
    if (!token) return CKR_TEMPLATE_INCOMPLETE;
    if (!GetAttr(CKA_PRIVATE)) return CKR_TEMPLATE_INCOMPLETE;

    // Every record must be well formed and name an attribute the object holds before any is applied.
    // A number record must hold one of the number forms, as in a stored object record.
    CK_RV rv = walkRecords(records, length, [this](const AttrRecord& rec) -> CK_RV {
        if (isPlacementAttr(rec.type)) return CKR_OK;
        uint32_t number;
        if (obj_IsULongAttr(rec.type) && !recordULong(rec, number)) return CKR_DEVICE_ERROR;
        return GetAttr(rec.type) ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    });
    if (rv != CKR_OK) return rv;

    if ((rv = token->SetBool(CK_TRUE)) != CKR_OK) return rv;
    rv = walkRecords(records, length, [this](const AttrRecord& rec) -> CK_RV {
        if (isPlacementAttr(rec.type)) return CKR_OK;
        if (obj_IsULongAttr(rec.type)) {
            uint32_t number = 0;
            recordULong(rec, number);
            return GetAttr(rec.type)->SetValue(&number, 4);
        }
        return GetAttr(rec.type)->SetValue(rec.value, rec.length);
    });
    UpdateFlags();
    return rv;
}

// ---------------------------------------------------------------------------------------------------------
// Field readers that the store uses before it builds an object.

bool obj_GetObjId(const CK_BYTE* block, CK_ULONG size, CK_ULONG* id) {
    if (!block || !id || size < 2) return false;
    *id = CK_ULONG(block[0] | block[1] << 8);
    return true;
}

bool obj_GetAttr(const CK_BYTE* block, CK_ULONG size, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out) {
    if (!out) return false;
    *out = CK_ATTRIBUTE{0, nullptr, 0};
    if (!block || size < 2) return false;
    ByteReader reader(block + 2, size_t(size) - 2);
    while (reader.left() > 0) {
        uint32_t recType, recLen;
        const CK_BYTE* value;
        if (!reader.u32le(recType) || !reader.u32le(recLen)) break;
        // An empty record is never written; the search stops at one and reports its type.
        if (recLen == 0) {
            *out = CK_ATTRIBUTE{recType, nullptr, 0};
            return false;
        }
        if (!reader.bytes(value, recLen)) break;
        if (recType == type) {
            *out = CK_ATTRIBUTE{recType, const_cast<CK_BYTE*>(value), recLen};
            return true;
        }
    }
    *out = CK_ATTRIBUTE{0, nullptr, 0};
    return false;
}

template <>
bool obj_GetAttrValue<unsigned char, uint32_t>(const unsigned char* block, CK_ULONG size, CK_ATTRIBUTE_TYPE type,
                                              uint32_t* out) {
    CK_ATTRIBUTE found;
    if (!out || !obj_GetAttr(block, size, type, &found)) return false;
    if (found.ulValueLen < 4) return false;
    *out = LoadLe32(static_cast<const CK_BYTE*>(found.pValue));
    return true;
}
