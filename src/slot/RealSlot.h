// One PKCS#11 slot of an inserted token: one application of the token's file system, or the device's default
// slot. It joins the device's token driver, its own object store and its cache of PKCS#11 objects.
//
// The slot's members are spread over one source file per concern (RealSlot.cpp for the life cycle, login and
// PINs; the object cache, key generation, containers and the SM2 operations in files of their own); this
// header is the whole class.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkcs11.h"
#include "qv_aux.h"
#include "skf.h"

class CTokenBase;
class CBuddyStore;
class CP11ObjBase;

class CSlot {
public:
    using ObjMap = std::map<CK_ULONG, CP11ObjBase*>;

    // Login states.
    static constexpr uint32_t kNobodyLoggedIn = 10;
    static constexpr uint32_t kSOLoggedIn = 13;
    static constexpr uint32_t kUserLoggedIn = 15;
    // First handle of the session objects of a slot.
    static constexpr CK_ULONG kFirstSessionObjHandle = 0x60000001u;

    CSlot(CK_SLOT_ID slotId, const char* appName);
    virtual ~CSlot();

    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    // ---- life cycle ----
    // Binds the token and opens the store; a store that fails to open is deleted again and its result
    // returned. A slot that has a store already opens the same store again.
    CK_RV Initialize(CTokenBase* token, const char* accessPath, CK_ULONG deviceType);
    // Binds the token only (the device re-binds its default slot this way).
    CK_RV Initialize(CTokenBase* token);
    // Removes the store's shared copies and deletes the store; store and token are then null.
    void Finalize();
    // Deletes every cached object; store open := 0, token ready := 0 as well when dropReady; logged out.
    void ClearObjects(bool dropReady);
    // Brings the cached token objects up to date with the token's files (the private ones too when asked).
    CK_RV RefreshObj(bool withPrivate);
    // Ends the login of the slot.
    CK_RV Logout();

    // ---- accessors ----
    CK_SLOT_ID GetSlotID() const { return m_slotId; }
    CTokenBase* GetToken() const { return m_pToken; }
    CBuddyStore* GetStore() const { return m_pStore; }
    bool IsTokenReady() const { return m_tokenReady != 0; }
    bool IsStoreOpen() const { return m_storeOpen != 0; }
    bool IsUserLoggedIn() const { return m_loginState == kUserLoggedIn; }
    bool IsSOLoggedIn() const { return m_loginState == kSOLoggedIn; }
    uint32_t GetLoginState() const { return m_loginState; }
    ObjMap& GetObjMap() { return m_objMap; }
    const std::string& GetAppName() const { return m_appName; }
    const std::string& GetAccessPath() const { return m_accessPath; }
    CK_SESSION_HANDLE GetApplicationHandle() const { return m_hApplication; }
    void SetApplicationHandle(CK_SESSION_HANDLE h) { m_hApplication = h; }

    // ---- objects ----
    // The object of that handle in the slot's cache, or null.
    CP11ObjBase* GetObjectByHandle(CK_ULONG handle) const;

    // ---- SM2 through the token ----
    // Signs a digest with the token's SM2 key file of that index; the output is a 128-byte ECCSIGNATUREBLOB.
    CK_RV SM2Sign(uint8_t keyIndex, const uint8_t* digest, uint32_t digestLen, uint8_t* output);
    // Deciphers an ECCCIPHERBLOB with the token's SM2 key file of that index.
    CK_RV SM2Decrypt(uint8_t keyIndex, const ECCCIPHERBLOB* cipher, uint8_t* output, uint32_t* outputLen);

protected:
    uint8_t m_cancel;            // ends a running fingerprint wait
    char m_soPin[16];            // PIN of the last successful SO login, zero-filled
    std::string m_appName;
    std::string m_accessPath;
    CK_SLOT_ID m_slotId;
    CK_ULONG m_deviceType;
    uint8_t m_tokenReady;
    uint8_t m_storeOpen;
    uint32_t m_loginState;
    ObjMap m_objMap;             // owned objects of the slot, by handle
    CK_ULONG m_nextSessionObjHandle;
    CTokenBase* m_pToken;        // the device's driver, not owned
    CBuddyStore* m_pStore;       // owned
    CK_SESSION_HANDLE m_hApplication;  // session serving the slot's open SKF application, 0 when none
};
