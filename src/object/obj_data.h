// Data objects and mechanism objects: objects without key material.
#pragma once

#include "object/obj.h"

class CP11Obj_Data : public CP11ObjBase {
public:
    explicit CP11Obj_Data(CK_SLOT_ID slotId);
    ~CP11Obj_Data() override;
    CK_RV FillDefaultTemplate() override;
};

class CP11Obj_Mech : public CP11ObjBase {
public:
    explicit CP11Obj_Mech(CK_SLOT_ID slotId);
    ~CP11Obj_Mech() override;
    CK_RV FillDefaultTemplate() override;
};
