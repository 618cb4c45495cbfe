#include "slot/RealSlot.h"

#include <cstring>

#include "object/obj.h"

CSlot::CSlot(CK_SLOT_ID slotId, const char* appName)
    : m_cancel(0),
      m_soPin{},
      m_appName(appName ? appName : ""),
      m_slotId(slotId),
      m_deviceType(0),
      m_tokenReady(0),
      m_storeOpen(0),
      m_loginState(kNobodyLoggedIn),
      m_nextSessionObjHandle(kFirstSessionObjHandle),
      m_pToken(nullptr),
      m_pStore(nullptr),
      m_hApplication(0) {}

CSlot::~CSlot() {
    for (auto& entry : m_objMap) delete entry.second;
    m_objMap.clear();
}

CK_RV CSlot::Initialize(CTokenBase* token) {
    m_pToken = token;
    return CKR_OK;
}

CP11ObjBase* CSlot::GetObjectByHandle(CK_ULONG handle) const {
    auto it = m_objMap.find(handle);
    return it == m_objMap.end() ? nullptr : it->second;
}
