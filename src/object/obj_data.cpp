// Data and mechanism objects: nothing beyond their templates.
#include "object/obj_data.h"

// Data and mechanism objects take their defaults from obj_FillDefaults, and the two classes differ
// here only in the ObjClassId they pass to it.
CP11Obj_Data::CP11Obj_Data(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}
CP11Obj_Data::~CP11Obj_Data() = default;
CK_RV CP11Obj_Data::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::Data); }

CP11Obj_Mech::CP11Obj_Mech(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}
CP11Obj_Mech::~CP11Obj_Mech() = default;
CK_RV CP11Obj_Mech::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::Mech); }
