// How an object reaches the slot it belongs to (for the slot's token driver, login state and object map).
// In the product the environment installs a finder that asks its slot manager; objects never look further.
#pragma once

#include "pkcs11.h"

class CSlot;

// The slot that serves a slot id, or null.
CSlot* obj_FindSlot(CK_SLOT_ID slotId);

using ObjSlotFinder = CSlot* (*)(CK_SLOT_ID slotId);
// Installs the finder (null: no slot is found). The environment installs its own when it is built.
void obj_SetSlotFinder(ObjSlotFinder finder);
