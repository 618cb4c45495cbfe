// Objects from the records of the token's store files.
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"

namespace {

// Data objects until the object classes are in place.
class CStoreDataObj : public CP11ObjBase {
public:
    explicit CStoreDataObj(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}
    CK_RV FillDefaultTemplate() override {
        ObjTemplate t = obj_DefaultTemplate(ObjClassId::Data);
        return InsertAttrs(t.rows, t.count);
    }
};

}  // namespace

CP11ObjBase* CBuddyStore::_NewData2Obj(bool isPublic, CK_ULONG objClass, const CK_BYTE* block, CK_ULONG length) {
    if (objClass != CKO_DATA) return nullptr;
    CP11ObjBase* obj = new CStoreDataObj(m_pSlot ? m_pSlot->GetSlotID() : 0);
    if (obj->FillDefaultTemplate() != CKR_OK || obj->LoadUpdateObject(isPublic, block, length) != CKR_OK) {
        delete obj;
        return nullptr;
    }
    return obj;
}
