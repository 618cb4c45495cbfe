#include "slot/RealSlot.h"

#include <cassert>
#include <cstring>
#include <new>

#include "object/obj.h"
#include "slot/cbuddy.h"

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
    ClearObjects(true);
    Finalize();
}

CK_RV CSlot::Initialize(CTokenBase* token) {
    m_pToken = token;
    return CKR_OK;
}

CK_RV CSlot::Initialize(CTokenBase* token, const char* accessPath, CK_ULONG deviceType) {
    assert(token && "a slot is initialised with its device's token driver");
    m_pToken = token;
    m_accessPath = accessPath ? accessPath : "";
    m_deviceType = deviceType;
    m_tokenReady = 0;
    m_storeOpen = 0;
    if (!m_pStore) m_pStore = new (std::nothrow) CBuddyStore(this, 0);
    if (!m_pStore) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_RV rv = m_pStore->Open();
    if (rv != CKR_OK) {
        m_pStore->Close();
        delete m_pStore;
        m_pStore = nullptr;
        return rv;
    }
    m_pStore->OnOpen();
    m_tokenReady = 1;
    m_storeOpen = 1;
    return CKR_OK;
}

void CSlot::Finalize() {
    if (m_pStore) {
        m_pStore->DestroyShareMem();
        delete m_pStore;
    }
    m_pStore = nullptr;
    m_pToken = nullptr;
}

void CSlot::ClearObjects(bool dropReady) {
    for (auto& entry : m_objMap) delete entry.second;
    m_objMap.clear();
    m_storeOpen = 0;
    if (dropReady) m_tokenReady = 0;
    std::memset(m_soPin, 0, sizeof m_soPin);
    m_loginState = kNobodyLoggedIn;
}

CK_RV CSlot::RefreshObj(bool withPrivate) {
    if (!m_pToken) return CKR_TOKEN_NOT_PRESENT;
    if (!m_pStore) return CKR_OK;
    return m_pStore->RefreshObj(withPrivate);
}

CK_RV CSlot::Logout() {
    m_loginState = kNobodyLoggedIn;
    std::memset(m_soPin, 0, sizeof m_soPin);
    return CKR_OK;
}

CP11ObjBase* CSlot::GetObjectByHandle(CK_ULONG handle) const {
    auto it = m_objMap.find(handle);
    return it == m_objMap.end() ? nullptr : it->second;
}
