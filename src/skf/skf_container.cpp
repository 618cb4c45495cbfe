// Containers: a named holder of up to two key pairs (exchange and signature) and their certificates in an
// application. A container is a vendor PKCS#11 object of the application's slot whose CKA_VALUE lists the
// object ids of its members; its handle is (slot id << 16) | the container object's handle and carries no
// state of its own.
#include <cstring>
#include <string>
#include <vector>

#include "object/obj.h"
#include "object/obj_container.h"
#include "pkcs11qv.h"
#include "share/source/byte_reader.h"
#include "skf/skf_frame.h"
#include "skf/skf_imp.h"
#include "slot/RealSlot.h"

namespace {

constexpr size_t kMaxContainerName = 64;
// Names read back from objects: one written through PKCS#11 may be of any length, and is refused at 260.
constexpr size_t kNameBuffer = 260;
constexpr size_t kMembers = 6;

bool IsContainerName(const char* name) {
    const size_t len = SkfTextLen(name, kMaxContainerName);
    return len >= 1 && len <= kMaxContainerName;
}

HCONTAINER ContainerHandle(SkfApp& app, const CP11ObjBase* container) {
    return SkfHandleOf(SkfHandlePack(app.slot().GetSlotID(), container->GetHandle()));
}

// An object's CKA_CONTAINER_NAME copied over the start of the buffer; false when it has none or one too long
// for the buffer with its terminator.
bool CopyContainerName(const CP11ObjBase* object, char* buffer) {
    const CP11ObjAttr* attr = object->GetAttr(CKA_CONTAINER_NAME);
    if (!attr || attr->Length() >= kNameBuffer) return false;
    if (attr->Length()) std::memcpy(buffer, attr->GetValue(), attr->Length());
    return true;
}

// The six member ids of a container's CKA_VALUE (little-endian u32 each); ids that a short value lacks read 0.
void MemberIds(const CP11ObjAttr* value, uint32_t (&ids)[kMembers]) {
    ByteReader r(value->GetValue(), value->Length());
    for (uint32_t& id : ids)
        if (!r.u32le(id)) id = 0;
}

}  // namespace

ULONG _SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    if (!hApplication || !szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    if (!IsContainerName(szContainerName)) return SAR_NAMELENERR;
    SkfAppCheck check;
    check.noSession = SAR_INVALIDPARAMERR;
    SkfApp app(hApplication, check);
    if (app.rv() != SAR_OK) return app.rv();
    CSlot& slot = app.slot();
    // Containers that other processes made are seen before the name is looked up.
    slot.RefreshObj(false);
    // Creating an existing container opens it.
    if (CP11ObjBase* found = slot.GetContainer(szContainerName, true)) {
        *phContainer = ContainerHandle(app, found);
        return SAR_OK;
    }
    if (!slot.IsUserLoggedIn()) return SAR_USER_NOT_LOGGED_IN;
    CP11Obj_Container* created = nullptr;
    if (slot.CreateContainer(szContainerName, &created) != CKR_OK || !created) return SAR_FAIL;
    *phContainer = ContainerHandle(app, created);
    return SAR_OK;
}

ULONG _SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    if (!hApplication || !pulSize) return SAR_INVALIDPARAMERR;
    SkfApp app(hApplication);
    if (app.rv() != SAR_OK) return app.rv();
    app.slot().RefreshObj(false);
    std::string names;
    for (const std::string& name : app.slot().EnumContainer()) {
        names.append(name);
        names.push_back('\0');
    }
    if (!names.empty()) names.push_back('\0');
    // A buffer that is given starts empty, also when it is too small for the names.
    if (szContainerName && *pulSize >= 1) szContainerName[0] = 0;
    return SkfPutBytes(names.data(), static_cast<ULONG>(names.size()), szContainerName, pulSize,
                       SkfShortBuffer::kReportSize);
}

ULONG _SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    if (!hApplication || !szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    if (!IsContainerName(szContainerName)) return SAR_NAMELENERR;
    SkfApp app(hApplication);
    if (app.rv() != SAR_OK) return app.rv();
    app.slot().RefreshObj(false);
    CP11ObjBase* found = app.slot().GetContainer(szContainerName, true);
    if (!found) {
        *phContainer = nullptr;
        return SAR_FAIL;
    }
    *phContainer = ContainerHandle(app, found);
    return SAR_OK;
}

ULONG _SKF_CloseContainer(HCONTAINER hContainer) {
    return SkfLow32(hContainer) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG _SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    if (!hApplication || !szContainerName) return SAR_INVALIDPARAMERR;
    if (!IsContainerName(szContainerName)) return SAR_NAMELENERR;
    SkfApp app(hApplication);
    if (app.rv() != SAR_OK) return app.rv();
    CSlot& slot = app.slot();
    if (!slot.IsUserLoggedIn()) return SAR_USER_NOT_LOGGED_IN;
    slot.RefreshObj(true);
    if (!slot.GetContainer(szContainerName, true)) return SAR_OBJERR;
    return slot.DestroyContainer(szContainerName) == CKR_OK ? SAR_OK : SAR_FAIL;
}

ULONG _SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    const uint32_t handle = SkfLow32(hContainer);
    if (!handle || !pulContainerType) return SAR_INVALIDPARAMERR;
    CK_ULONG objectHandle = 0;
    SkfHandleUnpack(handle, &objectHandle);
    SkfApp app(SkfSlotHandle{handle});
    if (app.rv() != SAR_OK) return app.rv();
    CSlot& slot = app.slot();
    slot.RefreshObj(false);

    CP11ObjBase* container = slot.GetObjectByHandle(objectHandle);
    if (!container) return SAR_OBJERR;
    char name[kNameBuffer] = {0};
    if (!CopyContainerName(container, name)) return SAR_OBJERR;
    const CP11ObjAttr* value = container->GetAttr(CKA_VALUE);
    if (!value) return SAR_OBJERR;
    uint32_t ids[kMembers];
    MemberIds(value, ids);

    // The type is the first key's: the exchange public key, else the signature public key; a container
    // without either answers for itself.
    const uint32_t exchange = ids[0], signature = ids[3];
    CP11ObjBase* key = exchange ? slot.GetObjectByHandle(exchange) : nullptr;
    if (!key && signature) key = slot.GetObjectByHandle(signature);
    if (!key && !exchange && !signature) key = container;
    if (!key || !CopyContainerName(key, name)) return SAR_OBJERR;

    if (std::strstr(name, "<~2<~R") || std::strstr(name, "<~1<~R"))
        *pulContainerType = SKF_CONTAINER_TYPE_RSA;
    else if (std::strstr(name, "<~2<~E") || std::strstr(name, "<~1<~E"))
        *pulContainerType = SKF_CONTAINER_TYPE_ECC;
    else
        *pulContainerType = SKF_CONTAINER_TYPE_EMPTY;
    return SAR_OK;
}
