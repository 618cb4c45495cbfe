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
class CP11Obj_RSAPubKey;
class CP11Obj_RSAPrvKey;
class CP11Obj_SM2PubKey;
class CP11Obj_SM2PrvKey;
class CP11Session;
class CSession;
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
    // Bits that no session-object handle has (an SKF key handle keeps its slot id there).
    static constexpr CK_ULONG kSkfReservedHandleBits = 0x00FF0000u;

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
    // Writes the token's label when the PIN verifies for the user type; the slot's login stays as it was.
    // CKR_TOKEN_NOT_PRESENT without token or store; CKR_USER_TYPE_INVALID for a type other than SO (0) and
    // user (1); CKR_PIN_LEN_RANGE; the token's result of the PIN; the store's result of the label.
    CK_RV SetTokenLabel(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, const char* label);
    CK_RV SetPIN(CK_USER_TYPE userType, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                 CK_ULONG newLen);
    // Unblocks and sets the user PIN with the SO PIN.
    CK_RV InitPIN(CK_UTF8CHAR_PTR soPin, CK_ULONG soLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen);
    // PKCS#11 token initialisation: every token object goes. Refused while a session of the slot is open.
    CK_RV InitToken(CK_UTF8CHAR_PTR soPin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label);
    // Formats the token's store afresh from the caller's record; every session of the token's device is closed.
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

    // ---- key generation and key pairs on the token ----
    // A secret key with a random value: a session key, or a token key written to the store. The session
    // checks a token key's access; the new key's handle goes out.
    CK_RV GenerateKey(CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                      CP11Session* session);
    // An RSA pair (on the token, or in software for two session objects) or an SM2 pair on the token. A token
    // pair is written to the store and linked into its container before its handles go out; on any failure
    // both handles are 0 and nothing of the pair is left.
    CK_RV GenerateKeyPair(CK_MECHANISM* mechanism, CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE* prvTmpl,
                          CK_ULONG prvCount, CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* prvHandle,
                          CP11Session* session);
    // A key file of the token that no key of the slot names: CKR_KEY_HANDLE_INVALID when every one is taken,
    // CKR_TOKEN_NOT_RECOGNIZED without a store. The RSA usage does not take part in the choice.
    CK_RV GetFreeRSAKeyIndex(CK_BYTE* index, CK_BYTE usage);
    CK_RV GetFreeSM2KeyIndex(CK_BYTE* index, CK_BYTE usage);
    // The key file listed with that tag, used or not; 0x1F (the token's own SM2 key) without a store.
    CK_RV GetKeyIndexByTag(CK_BYTE* index, CK_BYTE tag);
    // Key material enciphered under an RSA pair of the token, handed to the token through that pair's
    // private key; false for a null key or a refusal.
    bool ImportSelf(CP11Obj_RSAPrvKey* key, CK_BYTE ins, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out,
                    CK_ULONG* outLen);
    bool ImportWrappedKey(CP11Obj_RSAPrvKey* key, CK_ULONG keyType, const CK_BYTE* data, CK_ULONG length);

    // ---- further SM2 commands through the token ----
    // Each answers CKR_TOKEN_NOT_PRESENT without a token and otherwise the token's result.
    CK_RV SM2ImportSessionKey(uint8_t keyIndex, uint32_t algId, const ECCCIPHERBLOB* wrapped, uint32_t length);
    CK_RV SM2ImportKeyPair(uint8_t keyIndex, const uint8_t* privatePart64, uint32_t length,
                           const ECCPUBLICKEYBLOB* pub);
    // The public point of a key file as an ECCPUBLICKEYBLOB (null: only the token's answer). A point that is
    // not 64 bytes is CKR_DEVICE_ERROR and leaves the blob as it was.
    CK_RV ExportSM2PublicKey(uint8_t keyIndex, uint8_t usage, ECCPUBLICKEYBLOB* blob);
    CK_RV SM2ExtEncrypt(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen, ECCCIPHERBLOB* cipher);
    CK_RV SM2ExtDecrypt(const ECCPRIVATEKEYBLOB* prv, const ECCCIPHERBLOB* cipher, uint8_t* plain,
                        uint32_t* plainLen);
    CK_RV SM2ExtSign(const ECCPRIVATEKEYBLOB* prv, const uint8_t* data, uint32_t dataLen,
                     ECCSIGNATUREBLOB* signature);
    CK_RV SM2ExtVerify(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                       const ECCSIGNATUREBLOB* signature);
    CK_RV SM2ExtOperation(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen, uint8_t* answer,
                          uint32_t* answerLen);
    // The token's own hash over its signing key file (the key file listed with tag 0x19).
    CK_RV SM2HashInit();
    CK_RV SM2HashUpdate(const uint8_t* data, uint32_t length);
    CK_RV SM2HashFinal(uint8_t* digest, uint32_t* digestLen);
    // A 256-bit pair in the key file, its point read back and dropped.
    CK_RV GenerateSM2KeyPairRaw(uint8_t keyIndex, uint8_t usage);
    CK_RV SendRawAPDU(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                      uint32_t mode, const uint8_t* key, uint32_t keyLen);
    // True when the token took the command; false without a token.
    bool SendCmdD2(uint32_t selector);
    bool SendCmdD2Data(const uint8_t* data16, uint32_t length);
    CK_RV TokenReserved86();
    // The key file of the container's key-agreement key: the first public SM2 token key labelled "AGRE" that
    // names the container and that the session can see; 0 when there is none.
    uint8_t GetAgreementKeyIndex(CP11Obj_Container* container, CSession* session);

protected:
    // ---- key generation steps ----
    CK_RV _objGenerateSecretKey(CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                CP11ObjBase** key);
    CK_RV _objGenerateRSAKeyPair(const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
                                 CK_ULONG prvCount, CP11ObjBase** pub, CP11ObjBase** prv);
    CK_RV _GenerateRSAKeyPairSoft(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);
    CK_RV _GenerateRSAKeyPairWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, CK_BYTE usage);
    CK_RV _objGenerateSM2KeyPair(const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
                                 CK_ULONG prvCount, CP11ObjBase** pub, CP11ObjBase** prv);
    CK_RV _GenerateSM2KeyPairWithToken(CP11Obj_SM2PubKey* pub, CP11Obj_SM2PrvKey* prv, CK_BYTE usage);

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
    // Selects the master file and the device's selected application again, which ends every login on the
    // token for it.
    CK_RV _ResetTokenSecurity();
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
