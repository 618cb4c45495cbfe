// The slot side of the object tests: a slot whose login state a test sets, the object-to-slot finder that
// serves it, and a driver whose choice of the extended cipher channel the test sets.
#pragma once

#include <map>
#include <string>

#include "object/obj_slot.h"
#include "slot/RealSlot.h"
#include "token/tokenM7.h"

namespace objtest {

constexpr CK_SLOT_ID kSlotId = 7;

class TestSlot : public CSlot {
public:
    explicit TestSlot(CK_SLOT_ID id = kSlotId) : CSlot(id, "objtest") {}
    void SetLoginState(uint32_t state) { m_loginState = state; }
};

// Serves the registered slots to the objects while it lives; the finder the environment would install.
class SlotRegistry {
public:
    SlotRegistry() { obj_SetSlotFinder(&Find); }
    ~SlotRegistry() {
        obj_SetSlotFinder(nullptr);
        Slots().clear();
    }
    SlotRegistry(const SlotRegistry&) = delete;
    SlotRegistry& operator=(const SlotRegistry&) = delete;

    void Add(CSlot& slot) { Slots()[slot.GetSlotID()] = &slot; }
    void Remove(CSlot& slot) { Slots().erase(slot.GetSlotID()); }

private:
    static std::map<CK_SLOT_ID, CSlot*>& Slots() {
        static std::map<CK_SLOT_ID, CSlot*> slots;
        return slots;
    }
    static CSlot* Find(CK_SLOT_ID id) {
        auto it = Slots().find(id);
        return it == Slots().end() ? nullptr : it->second;
    }
};

// The driver with the firmware level that picks the extended cipher channel under the test's control.
class TestDriver : public CTokenM7 {
public:
    explicit TestDriver(const std::string& accessPath) : CTokenM7(nullptr, accessPath, 0) {}
    void SetFirmwareFlag(bool extended) { m_firmwareFlag = extended ? 1 : 0; }
};

}  // namespace objtest
