// An object that starts from the default template of one class, as every concrete class does, so that the
// object base, the templates and the record format can be exercised for each class.
#pragma once

#include "object/obj.h"

class TemplateObject : public CP11ObjBase {
public:
    explicit TemplateObject(ObjClassId cls, CK_SLOT_ID slotId = 1) : CP11ObjBase(slotId), m_cls(cls) {
        ObjTemplate extra = obj_ExtraTemplate(cls);
        if (extra.count) InsertExtAttrs(extra.rows, extra.count);
    }
    CK_RV FillDefaultTemplate() override {
        ObjTemplate t = obj_DefaultTemplate(m_cls);
        return InsertAttrs(t.rows, t.count);
    }

private:
    ObjClassId m_cls;
};

// Every class the templates cover.
inline ObjClassId objClassAt(int i) { return static_cast<ObjClassId>(i); }
