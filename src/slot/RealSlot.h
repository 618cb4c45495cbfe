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
#include <vector>

#include "pkcs11.h"
#include "qv_aux.h"
#include "skf.h"

class CTokenBase;
class CBuddyStore;
class CP11ObjBase;
class CP11Obj_Container;
class CP11Session;
struct PinDigest;  // token/tokenbase.h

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

    // ---- login and PINs ----
    // PIN lengths are byte counts; both kinds of PIN are 6 to 16 bytes. With length 0 on a token that has an
    // enrolled finger the login waits for a finger instead (see TestFinger for the wait).
    CK_RV Login(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
    // Ends the login of the slot, and the token's security state of the device's selected application.
    CK_RV Logout();
    CK_RV SetPIN(CK_USER_TYPE userType, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                 CK_ULONG newLen);
    // Unblocks and sets the user PIN with the SO PIN.
    CK_RV InitPIN(CK_UTF8CHAR_PTR soPin, CK_ULONG soLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen);
    // PKCS#11 token initialisation: every token object goes. Refused while a session of the slot is open.
    CK_RV InitToken(CK_UTF8CHAR_PTR soPin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label);
    // Formats the token's store afresh from the caller's record; every session of the process is closed.
    CK_RV LowLevelInitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* record);
    // Waits (a little over 8 s at most) for a finger on the sensor, as a fingerprint login does; the 2 status
    // bytes of the matching poll go to status2. Another thread ends the wait by writing "Exit" into the pin
    // buffer. CKR_PIN_INCORRECT at once unless pinLen is 0 and a finger is enrolled; CKR_FINGER_PENDING when
    // no finger was read in time.
    uint16_t TestFinger(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, uint8_t* status2);
    // The same wait for one enrolled finger.
    uint16_t VerifyFingerById(CK_USER_TYPE userType, uint32_t fingerId);
    // MD5 of the PIN bytes with every byte 0xFF replaced by 0xFE.
    static PinDigest DigestPin(const uint8_t* pin, CK_ULONG pinLen);
    // How long a fingerprint wait polls before it answers CKR_FINGER_PENDING.
    static constexpr uint32_t kFingerWaitMs = 8000;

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
    // The PIN of the last SO login, for the road that hands it back to InitPIN: 16 bytes at most, without a
    // terminator when it fills them.
    const CK_UTF8CHAR* GetSOPinCopy() const { return reinterpret_cast<const CK_UTF8CHAR*>(m_soPin); }
    CK_ULONG GetSOPinCopyLen() const;
    CK_SESSION_HANDLE GetApplicationHandle() const { return m_hApplication; }
    void SetApplicationHandle(CK_SESSION_HANDLE h) { m_hApplication = h; }

    // ---- objects ----
    // Builds an object of the template's class and lists it; a token object is written to the token first
    // and, when it is a key or certificate, linked into its container. The session is that of the caller.
    CK_RV CreateObject(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle, CP11Session* session);
    // As CreateObject; selector 1 makes public keys SM2 keys.
    CK_RV CreateObjectEx(CK_ULONG keySelector, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                         CP11Session* session);
    // Removes the object from the cache (and a token object from the token) and deletes it.
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle, CP11Session* session);
    // Gives an object without a handle its id and lists it; true when this object is listed under its handle.
    bool AddObjToList(CP11ObjBase* obj);
    // Deletes a listed object; false for one that is not listed.
    bool DelObjFromList(CP11ObjBase* obj);
    // The object of that handle in the slot's cache, or null.
    CP11ObjBase* GetObjectByHandle(CK_ULONG handle) const;
    // Rewrites a changed token object's record in the store; the caller flushes.
    CK_RV UpdateObjInList(CP11ObjBase* obj);

    // ---- containers ----
    // The first container (in handle order) of exactly that name or, loosely, the one a member's name with
    // its role marker names (without regard to case).
    CP11Obj_Container* GetContainer(const std::string& name, bool exact);
    // A new, empty container written to the token; a member's role marker is taken off the name. Names are
    // shorter than 260 characters and hold no backslash.
    CK_RV CreateContainer(const std::string& name, CP11Obj_Container** out);
    // Removes the container of exactly that name and its members from the token and the cache.
    CK_RV DestroyContainer(const std::string& name);
    // Links a key or certificate into the container its name names (made when missing); the container, or
    // null. flag is handed to the name getters (0: the name).
    CP11ObjBase* BuildContainer(CP11ObjBase* obj, CK_ULONG flag);
    // Takes a key or certificate out of its container (made empty when missing); the container, or null.
    // The record is rewritten, not flushed.
    CP11ObjBase* DeleteContainer(CP11ObjBase* obj, CK_ULONG flag);
    // The names of every container, in handle order.
    std::vector<std::string> EnumContainer();
    bool HasContainer(const std::string& name);
    // The first container that lists the object id, or null.
    CP11Obj_Container* FindContainerOfObject(uint32_t objId);

    // ---- SM2 through the token ----
    // Signs a digest with the token's SM2 key file of that index; the output is a 128-byte ECCSIGNATUREBLOB.
    CK_RV SM2Sign(uint8_t keyIndex, const uint8_t* digest, uint32_t digestLen, uint8_t* output);
    // Deciphers an ECCCIPHERBLOB with the token's SM2 key file of that index.
    CK_RV SM2Decrypt(uint8_t keyIndex, const ECCCIPHERBLOB* cipher, uint8_t* output, uint32_t* outputLen);

protected:
    // ---- object factory: the template's class (and key type) chooses the class ----
    CK_RV _objCreateData(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out);
    CK_RV _objCreateCertificate(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out);
    CK_RV _objCreatePublicKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out);
    CK_RV _objCreateSM2PublicKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out);
    CK_RV _objCreatePrivateKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out);
    CK_RV _objCreateSecretKey(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out);
    CK_RV _objCreateContainer(CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** out);

    // What a fingerprint wait polls with.
    enum class FingerRoad { Login, Test, ById };
    uint16_t _FingerWait(FingerRoad road, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, uint32_t fingerId,
                         uint8_t* status2);
    bool _FingerEnrolled();
    // Deletes every cached object and empties the map.
    void _DeleteObjects();
    CK_RV _CreateObject(bool sm2PublicKeys, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                        CP11Session* session);
    // Lists a new token object (the store gives it its id) and writes it with the store's operation; on a
    // failure the object is unlisted and deleted.
    CK_RV _ListAndWrite(CP11ObjBase* obj, CK_RV (CBuddyStore::*write)(CP11ObjBase*));
    CP11Obj_Container* _MemberContainer(CP11ObjBase* obj, CK_ULONG flag, std::string* name, CK_ULONG* objClass);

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
