/*
 * Keeps one replaceable finder in an atomic pointer and routes each slot lookup through it.
 */
#include "object/obj_slot.h"

#include <atomic>

namespace {
std::atomic<ObjSlotFinder> g_finder{nullptr};
}

CSlot* obj_FindSlot(CK_SLOT_ID slotId) {
    ObjSlotFinder finder = g_finder.load();
    return finder ? finder(slotId) : nullptr;
}

void obj_SetSlotFinder(ObjSlotFinder finder) { g_finder.store(finder); }
