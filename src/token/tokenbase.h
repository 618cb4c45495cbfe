/*
 * Token driver interface: one driver object per attached token. Every other part of the library reaches a
 * token only through the virtual operations declared here; CTokenM7 (tokenM7.h) is the driver of this token
 * family.
 */
#ifndef QV_TOKEN_TOKENBASE_H
#define QV_TOKEN_TOKENBASE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "share/source/apdu.h"
#include "share/source/process_mutex.h"
#include "token/token_types.h"

// Gives the library one abstract driver class through which commands reach a token, together with
// the records those commands use. A command is filled into an APDU and goes out through SendAPDU,
// and its 16-bit status word is turned into a CK_RV by MapStatusWord or MapCommandStatus. The base
// class supplies locking, the PIN digest, the USB interface claim and the mechanism lookup, while
// a concrete driver supplies the token commands. Callers take the token mutex with Lock and, once
// that has succeeded, can leave the release to a TokenTransactionHolder.
struct usb_dev_handle;

/* The USB handle value that marks a closed driver. */
inline usb_dev_handle* UsbClosedHandle() { return reinterpret_cast<usb_dev_handle*>(uintptr_t{0xFFFFFFFFu}); }

/* SendAPDU, TransmitRaw and TransmitRawEx return the token's status word or one of the values of apdu.h:
   kSwNoExchange (probe failed, no memory, challenge refused, transport failure, short or malformed answer),
   kSwBadCommand (the command could not be serialised), kSwAnswerTooBig (the answer does not fit the caller's
   buffer; its length is reported). */

/* Standard time-outs of token commands, in milliseconds. */
constexpr uint32_t kTokenTimeoutMs = 10000;
// Four minutes, 24 times the standard limit, because the search for RSA primes takes a varying and
// sometimes long time.
constexpr uint32_t kRsaKeyGenTimeoutMs = 240000;

/* PKCS#11 token-information PIN bits that the driver tracks (TokenPinFlags). */
constexpr uint32_t kUserPinFlagBits = 0x00070000u;
// The user mask covers bits 16 to 18 and this one bits 20 to 22. They do not overlap, so one
// role's bits can be cleared and set without touching the other's.
constexpr uint32_t kSoPinFlagBits = 0x00700000u;

/* One command APDU. Only the low byte of cla, ins, p1 and p2 reaches the wire; lc and le may exceed 255. */
class APDU {
public:
    // Gives an all-zero header and no data, ready to be filled by Set.
    APDU();
    // The data bytes are copied, so the caller's buffer need not outlive the call.
    APDU(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const CK_BYTE* data, uint32_t le);
    ~APDU();

    // One object can be reused for several commands, as the previous data is wiped and replaced.
    // With null data and a non-zero lc, SetData must follow before the command is complete.
    void Set(uint32_t cla, uint32_t ins, uint32_t p1, uint32_t p2, uint32_t lc, const CK_BYTE* data, uint32_t le);
    // Requires ulDataSize == lc; the vector then holds the ulDataSize bytes.
    void SetData(const CK_BYTE* data, CK_ULONG ulDataSize);

    // Held wider than the wire format: a value of 0x1A4 would go out as 0xA4, so the upper bits
    // are lost without an error.
    uint32_t cla;
    uint32_t ins;
    uint32_t p1;
    uint32_t p2;
    uint32_t lc;   // length of the command data
    uint32_t le;   // expected answer length, 0 for none
    std::vector<uint8_t> data;
};

/* 0x9000 -> CKR_OK, every other word -> CKR_DEVICE_ERROR. */
CK_RV MapStatusWord(uint16_t sw);
/* As MapStatusWord, except that a command that could not be serialised (kSwBadCommand) is CKR_ARGUMENTS_BAD. */
CK_RV MapCommandStatus(uint16_t sw);

/* MD5 of a PIN with each 0xFF byte replaced by 0xFE, owned by the caller. */
struct PinDigest {
    // 16 bytes is the size of an MD5 result, and DigestPin lets EVP_Digest write straight into
    // this array.
    uint8_t bytes[16];
};

/* One mechanism row of the driver's table. */
struct TokenMechanismRecord {
    CK_MECHANISM_TYPE type;
    // The unit depends on the row, so sizes of different rows must not be compared: the DES3
    // cipher rows say 24, in bytes, while DES3 key generation says 112, in bits. Digest rows hold
    // 0.
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    // PKCS#11 CKF_ bits. Bit 0 is CKF_HW, the one that IsMechanismHW tests once the flags are in
    // the driver's map.
    CK_FLAGS flags;
};
// Keep the size equal to the number of rows. With fewer rows the rest would be zero-filled, and
// type 0 is a real mechanism, CKM_RSA_PKCS_KEY_PAIR_GEN, so the blank rows would look like valid
// entries.
extern const TokenMechanismRecord TokenMechanismTable[32];

// Abstract, so only a derived driver can be created. Adding, removing or moving a virtual
// operation shifts the table position of those after it, so code compiled against this header must
// be rebuilt together.
class CTokenBase {
public:
    // Keeps the owner pointer as it is and copies the access path. The driver starts closed, with
    // no PIN flags, zero options and an empty mechanism map; the third argument is ignored.
    CTokenBase(CSlot* owner, const std::string& accessPath, uint8_t unused);
    // Virtual, so that deleting a driver through a CTokenBase pointer also runs the derived
    // destructor.
    virtual ~CTokenBase();

    // A copy would share the raw USB handle with its source, and closing one would leave the other
    // with a dead handle.
    CTokenBase(const CTokenBase&) = delete;
    CTokenBase& operator=(const CTokenBase&) = delete;

    // ---- operations in virtual-table order; each command family has its own source file ----
    virtual uint32_t GetDeviceType();
    virtual CK_RV GetSerialNumber(uint8_t* serial8) = 0;
    // Reads two bytes when the pointer is not null; null leaves the options as they are.
    virtual CK_RV SetOptions(const uint8_t* options2);
    virtual CK_RV GetVersionInfo(uint8_t* version32) = 0;
    virtual CK_RV GetDevAuthAlgId(uint32_t* algId) = 0;
    virtual CK_RV CheckFirmwareVersion() = 0;
    virtual bool IsFingerEnrolled() = 0;
    virtual bool IsFingerEnrolledEx() = 0;
    virtual CK_RV GetFingerState(uint8_t* state, uint32_t* stateLen) = 0;
    virtual CK_RV FingerVerifyUser(uint32_t* fingerId) = 0;
    virtual CK_RV FingerVerifySO(uint32_t* fingerId) = 0;
    virtual CK_RV FingerVerifyUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) = 0;
    virtual CK_RV FingerVerifySOEx(uint32_t* fingerId, uint8_t* rawAnswer2) = 0;
    virtual CK_RV FingerVerifyById(uint32_t unused, uint32_t fingerId) = 0;
    virtual CK_RV FingerEnrollStep(uint32_t fingerId, uint8_t step, uint8_t* done) = 0;
    // The id is signed here, unlike in the other fingerprint operations, so an unsigned id above
    // 0x7FFFFFFF would arrive as a negative number.
    virtual CK_RV FingerDelete(int32_t fingerId) = 0;
    virtual CK_RV ClearBio() = 0;
    virtual CK_RV ProbeDevice() = 0;
    // The answer buffer must hold 32 bytes.
    virtual CK_RV GetData(uint8_t tag, uint8_t* answer) = 0;
    virtual CK_RV FingerLoginUser(uint32_t* fingerId) = 0;
    virtual CK_RV FingerLoginSO(uint32_t* fingerId) = 0;
    virtual CK_RV FingerLoginUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) = 0;
    virtual CK_RV FingerLoginSOEx(uint32_t* fingerId, uint8_t* rawAnswer2) = 0;
    virtual CK_RV FingerLoginByIdUser(uint32_t unused, uint32_t fingerId) = 0;
    virtual CK_RV FingerLoginByIdSO(uint32_t unused, uint32_t fingerId) = 0;
    // Each successful call needs one matching Unlock. After CKR_CANT_LOCK nothing is held, so
    // neither Unlock nor a TokenTransactionHolder may follow.
    virtual CK_RV Lock();
    virtual CK_RV Unlock();
    // The number in such names is the position in the virtual table, counted from 0 with two
    // entries for the destructor, as in the Itanium C++ ABI: GetDeviceType is 2, Unlock is 28 and
    // this one is 29.
    virtual CK_RV Unsupported29() = 0;
    virtual CK_RV GenerateRandom(uint8_t* pOutRand, CK_ULONG ulRandLen) = 0;
    virtual uint32_t InitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) = 0;
    virtual uint32_t ListDirectory(uint8_t* answer, uint32_t* answerLen) = 0;
    virtual CK_RV SelectApplication(const uint8_t* dfName, uint32_t nameLen) = 0;
    // digestFlag non-zero sends the PIN digest; userType 1 = user, anything else = security officer.
    virtual CK_RV VerifyPin(uint8_t digestFlag, uint32_t userType, const uint8_t* pin, uint32_t pinLen) = 0;
    // The security officer's PIN comes as a digest without a length, so it must have the fixed 16
    // bytes that DigestPin produces, while the new user PIN comes with its own length.
    virtual CK_RV UnblockPin(const uint8_t* soPinDigest16, const uint8_t* newUserPin, uint32_t newLen) = 0;
    virtual CK_RV ChangePin(uint32_t userType, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                            uint32_t newLen) = 0;
    virtual CK_RV ChangeDevAuthKey(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey,
                                   uint32_t newLen) = 0;
    // SAR_ and CKR_ codes agree only in that 0 means success. Both are 32-bit integers here, so
    // the compiler will not notice when one is returned in place of the other.
    virtual uint32_t DevAuth(const uint8_t* authData16, uint32_t len) = 0;  // GM/T 0016 result
    virtual CK_RV GetPinInfo(AUX_PIN_INFO* info) = 0;
    virtual uint8_t GetStoreHeaderByte() = 0;
    virtual CK_RV Reserved41() = 0;
    virtual CK_RV GenerateRSAKeyPair(uint8_t keyNumber, uint8_t keyByte2, uint32_t modulusBits,
                                     const uint8_t* exponent, uint32_t exponentLen, uint8_t* answer,
                                     uint32_t* answerLen) = 0;
    virtual CK_RV Unsupported43(uint8_t keyNumber, uint8_t* buf1, uint32_t* len1, uint8_t* buf2,
                                uint32_t* len2) = 0;
    virtual CK_RV PrepareRSAKey(uint8_t keyNumber, const uint8_t* input, uint32_t inputLen, uint8_t* output,
                                uint32_t* outputLen) = 0;
    virtual CK_RV Unsupported45(uint8_t keyNumber, const uint8_t* in1, uint32_t len1, const uint8_t* in2,
                                uint32_t len2, uint8_t* output, uint32_t* outputLen) = 0;
    virtual CK_RV RSAPrvRawCipher(uint8_t keyNumber, const uint8_t* pbInputData, uint32_t inputLen,
                                  uint8_t* output, uint32_t* outputLen) = 0;
    virtual CK_RV RSAPrvSignHash(uint8_t keyNumber, const uint8_t* pbInputData, uint32_t inputLen,
                                 uint8_t* output, uint32_t* outputLen) = 0;
    virtual CK_RV ImportSelf(uint8_t keyNumber, uint8_t ins, const uint8_t* pEncData, uint32_t dataLen,
                             uint8_t* output, uint32_t* outputLen) = 0;
    virtual CK_RV ImportWrappedKey(uint8_t keyNumber, uint32_t keyType, const uint8_t* wrappedKey,
                                   uint32_t wrappedLen) = 0;
    virtual CK_RV CmdD2(uint32_t selector) = 0;
    virtual CK_RV CmdD2Data(const uint8_t* data, uint32_t len) = 0;
    virtual CK_RV GetTotalSpace(uint32_t* totalBytes) = 0;
    virtual CK_RV GetFreeSpace(uint32_t* freeBytes) = 0;
    virtual bool FillDevInfoCaps(DEVINFO* devInfo) = 0;
    virtual CK_RV RSAReadPubKey(uint8_t keyNumber, uint8_t* modulus, uint32_t* modulusLen, uint8_t* exponent,
                                uint32_t* exponentLen, uint8_t flag) = 0;
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) = 0;
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) = 0;
    virtual CK_RV GetModelName(uint8_t* model16) = 0;
    virtual CK_RV OpenDevice() = 0;
    virtual CK_RV Reserved60() = 0;
    virtual CK_RV CloseDevice() = 0;
    virtual CK_RV GetDeviceCode(uint8_t* code4) = 0;
    virtual CK_RV ResetDevice(uint8_t* answer32, uint32_t* answerLen) = 0;
    // Not pure: the base version returns m_pinFlags.
    virtual uint32_t GetStatus();

    // Symmetric cipher commands: the first argument is the algorithm code (10 SSF33, 11 SCB2, 12 SMS4, 0 AES).
    virtual uint32_t SSF33EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                   uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) = 0;
    virtual uint32_t SSF33EcbCryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                     uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) = 0;
    // iv is writable in the CBC operations, so a caller that needs the starting value again should
    // keep its own copy.
    virtual uint32_t SSF33CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                     const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SSF33CbcEncryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                       const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SSF33CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                     const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SSF33CbcDecryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                       const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SCB2EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                  uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) = 0;
    virtual uint32_t SCB2EcbCryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                    uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) = 0;
    virtual uint32_t SCB2CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                    const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SCB2CbcEncryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                      const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SCB2CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                    const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SCB2CbcDecryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                      const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SMS4EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                  uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) = 0;
    virtual uint32_t SMS4CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                    const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t SMS4CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                    const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    // Has no trailing reserved argument, unlike the ECB operations of the other ciphers, so a call
    // cannot be switched between them by changing the name alone.
    virtual uint32_t AESEcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                 uint8_t* output, uint32_t len, uint8_t encrypt) = 0;
    virtual uint32_t AESCbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                   const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t AESCbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                   const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t DES3EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                  uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) = 0;
    virtual uint32_t DES3CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                    const uint8_t* input, uint8_t* output, uint32_t len) = 0;
    virtual uint32_t DES3CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                    const uint8_t* input, uint8_t* output, uint32_t len) = 0;

    virtual CK_RV Reserved86() = 0;
    virtual uint32_t GetFirmwareFlag() = 0;
    // The buffer comes before the offset here, but after it in cmdWriteBinary; take care when
    // turning one call into the other.
    virtual CK_RV cmdReadBinary(uint16_t fileId, uint8_t* pRead, CK_ULONG offset, CK_ULONG ulSize) = 0;
    virtual CK_RV cmdWriteBinary(uint16_t fileId, CK_ULONG offset, const uint8_t* pbWrite, CK_ULONG ulSize) = 0;
    // Selects by id and has an output for the file size; SelectFileEx takes the id alone.
    virtual CK_RV SelectFile(uint16_t fileId, uint32_t* fileSize) = 0;
    virtual CK_RV SelectFileEx(uint16_t fileId) = 0;
    // kind 1: an application directory, 2: a file inside the current application.
    virtual CK_RV DeleteFile(uint8_t kind, uint16_t fileId) = 0;
    virtual CK_RV Reserved93() = 0;
    virtual CK_RV Reserved94() = 0;
    virtual CK_RV Cmd52(const uint8_t* id2, const uint8_t* data, uint8_t dataLen) = 0;
    virtual uint32_t CreateKeyFile(uint16_t fileId) = 0;
    // Returns the file id itself, not a status, so the result must not be compared with CKR_OK.
    virtual uint16_t GetAreaFileId(uint32_t area) = 0;
    // Not pure, unlike most of the other reserved entries: the base version does nothing and
    // reports success.
    virtual CK_RV Reserved98();
    // Caller-built command (CLA INS P1 P2 [Lc data] [Le]); mode 0 plain, 1 MAC, 2 encryption and MAC.
    virtual CK_RV SendRawAPDU(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                              uint32_t mode, const uint8_t* key, uint32_t keyLen);

    // SM2 commands (sm2M7).
    virtual CK_RV SM2GetData(uint8_t* answer, uint32_t* answerLen) = 0;
    virtual CK_RV SM2GenKeyPair(uint8_t keyNumber, uint8_t keyByte2, uint32_t keyBits, uint8_t keyPart) = 0;
    virtual CK_RV SM2ReadPubKey(uint8_t keyNumber, uint8_t keyPart, uint8_t* answer, uint32_t* answerLen) = 0;
    virtual CK_RV Reserved103() = 0;
    virtual CK_RV Reserved104() = 0;
    virtual CK_RV SM2SignHash(uint8_t keyNumber, const uint8_t* digest, uint32_t digestLen,
                              ECCSIGNATUREBLOB* signature) = 0;
    virtual CK_RV Reserved106() = 0;
    virtual CK_RV Reserved107() = 0;
    virtual CK_RV SM2Decrypt(uint8_t keyNumber, const ECCCIPHERBLOB* pbCipherText, uint8_t* plain,
                             uint32_t* plainLen) = 0;
    // The SM2Ext operations receive the key as a blob from the caller, whereas SM2SignHash and
    // SM2Decrypt name a key by its number.
    virtual CK_RV SM2ExtEncrypt(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                                ECCCIPHERBLOB* cipher) = 0;
    virtual CK_RV SM2ExtDecrypt(const ECCPRIVATEKEYBLOB* prv, const ECCCIPHERBLOB* cipher,
                                uint8_t* plain, uint32_t* plainLen) = 0;
    virtual CK_RV SM2ExtSign(const ECCPRIVATEKEYBLOB* prv, const uint8_t* data, uint32_t dataLen,
                             ECCSIGNATUREBLOB* signature) = 0;
    virtual CK_RV SM2ExtVerify(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                               const ECCSIGNATUREBLOB* signature) = 0;
    virtual CK_RV SM2ExtOperation(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                                  uint8_t* answer, uint32_t* answerLen) = 0;
    // Init, Update and Final belong together in that order. No context is passed between them, so
    // a driver can tell only one running hash apart; hold the token lock across the whole sequence
    // to keep another caller from mixing in its data.
    virtual CK_RV SM2HashInit(uint8_t keyNumber) = 0;
    virtual CK_RV SM2HashUpdate(const uint8_t* data, uint32_t len) = 0;
    virtual CK_RV SM2HashFinal(uint8_t* digest, uint32_t* digestLen) = 0;
    virtual CK_RV SM2ImportSessionKey(uint8_t keyNumber, uint32_t algId, const ECCCIPHERBLOB* cipher,
                                      uint32_t unused) = 0;
    virtual CK_RV SM2WriteKeyPair(uint8_t keyNumber, const uint8_t* privatePart64, uint32_t unused,
                                  const ECCPUBLICKEYBLOB* pub) = 0;

    // Returned by value, so two callers do not share a digest buffer. It is virtual, so a driver
    // whose token expects another form can replace it.
    virtual PinDigest DigestPin(const uint8_t* pin, uint32_t pinLen);

    // Takes no iv, unlike SSF33CbcEncrypt and SSF33CbcDecrypt, so it cannot stand in for them
    // where the caller chooses the starting value.
    virtual uint32_t SSF33CbcCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                   uint8_t* output, uint32_t len, uint8_t encrypt) = 0;
    // The mechanism is an argument here, so one entry can serve several cipher modes, while the
    // operations above fix the mode by their name.
    virtual uint32_t SSF33Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                                 const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt,
                                 uint8_t reserved) = 0;
    virtual uint32_t SCB2Crypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                               uint8_t* output, uint32_t len, uint8_t encrypt) = 0;
    virtual uint32_t SCB2Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                                const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt,
                                uint8_t reserved) = 0;
    virtual CK_RV RSARawOperation(uint8_t keyIndex, const uint8_t* input, uint8_t* output, uint32_t len,
                                  uint8_t privateFlag) = 0;
    virtual uint32_t StoreParams(uint8_t reserved, uint8_t alg, const uint8_t* key, uint32_t keyLen) = 0;
    // keyAndData holds the key (the mechanism's key bytes) followed by the data; totalLen counts both.
    virtual uint32_t SymmCipher(uint8_t keyRef, uint32_t mechanism, const uint8_t* keyAndData, uint8_t* output,
                                uint32_t totalLen, uint8_t encrypt) = 0;
    virtual CK_RV GetPinRetry(uint8_t pinRef, uint8_t* retry) = 0;
    // Returns a status word, not a CK_RV: success is 0x9000, so a test against 0 or CKR_OK would
    // be wrong. Pass the result through MapCommandStatus, which keeps a command that could not be
    // serialised apart from a device failure.
    virtual uint16_t SendAPDU(APDU* apdu, uint8_t* answer, uint32_t* answerLen, const uint8_t* key,
                              uint8_t keyLen, uint8_t mode, uint32_t timeoutMs) = 0;
    // Passes on the libusb result, which is 0 on success and negative on failure, so it needs
    // translating before it is returned as a CK_RV. The base version claims interface 0, and
    // ReleaseInterface gives the same one back.
    virtual int ClaimInterface(usb_dev_handle* handle);
    virtual int ReleaseInterface(usb_dev_handle* handle);

    // Token file system (formatting, applications, SKF files).
    virtual uint32_t FormatToken(const uint8_t* deviceCode4, const DEVINFO* devInfo) = 0;
    // Both PINs come with a length and need no terminator, but the name has none and must be a
    // zero-terminated string.
    virtual uint32_t CreateApplication(const char* appName, uint32_t dfId, uint8_t rsaPairs, uint8_t sm2Keys,
                                       uint8_t userRetry, const uint8_t* userPin, uint32_t userPinLen,
                                       uint8_t soRetry, const uint8_t* soPin, uint32_t soPinLen,
                                       uint32_t createRights) = 0;
    virtual uint32_t SetupApplication(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) = 0;
    virtual uint32_t CreateFileDirectory(const char* appName, uint8_t b1, uint8_t b2, uint8_t b3,
                                         uint8_t entryCount, uint32_t writeRights) = 0;
    virtual uint32_t CreateFile(uint8_t fileNumber, uint8_t count, const FILEATTRIBUTE* attr) = 0;
    virtual uint32_t DeleteAppFile(uint8_t fileNumber, uint8_t count, const uint8_t* clearedEntry) = 0;
    // The capacity is passed by value and the length produced comes back in written, unlike the
    // command operations above that use a single answerLen pointer.
    virtual uint32_t SelectPath(uint8_t* output, uint32_t outputLen, uint32_t* written) = 0;
    virtual uint32_t ReadFileDirectory(uint8_t* output, uint32_t outputLen, uint32_t* written) = 0;
    virtual uint32_t WriteKeyRecords(uint32_t firstKey, uint32_t count) = 0;
    virtual uint32_t WriteLongKeyRecord(uint32_t firstKey, uint32_t count) = 0;
    virtual uint32_t RegisterApplication(const char* appName) = 0;
    virtual uint32_t UnregisterApplication(const char* appName) = 0;
    virtual uint32_t ReadFileByPathEx(uint8_t* output, uint32_t outputLen, uint32_t* written) = 0;
    virtual uint32_t CmdListCompare() = 0;
    virtual uint32_t ReadFile2001(uint8_t* name255) = 0;

    // ---- non-virtual helpers ----
    // True when the mechanism table lists the type with CKF_HW.
    bool IsMechanismHW(CK_MECHANISM_TYPE type) const;
    // The reference points into the driver, so copy the string if it has to outlive the object.
    const std::string& GetAccessPath() const { return m_accessPath; }

protected:
    // Not owned and not deleted by the base class; the slot must outlive the driver for as long as
    // this pointer is used.
    CSlot* m_pOwnerSlot;
    // Holds bits under kUserPinFlagBits and kSoPinFlagBits; it starts at 0 and is what GetStatus
    // returns.
    uint32_t m_pinFlags;  // TokenPinFlags
    std::string m_accessPath;
    // Empty after the base constructor, so IsMechanismHW answers false for every type until the
    // driver has filled it.
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> m_mechanisms;
    // Counts successful locks only. After three Locks and two Unlocks the counters read 3 and 2,
    // and one level is still held.
    uint32_t m_lockCount;
    // Counts calls of Unlock, failed ones included, so after a failed release the difference from
    // m_lockCount no longer gives the levels held.
    uint32_t m_unlockCount;
    CProcessMutex m_tokenMutex;
    // The closed value is not null, so a null test does not detect a closed driver. On a 64-bit
    // platform it is 0x00000000FFFFFFFF, which also differs from a pointer made from -1; compare
    // with UsbClosedHandle() itself.
    usb_dev_handle* m_hUsb;  // UsbClosedHandle() while closed
    // Both bytes are 0 until SetOptions receives a non-null pointer.
    uint8_t m_options[2];
};


/*
 * Releases one level of the token mutex when it goes out of scope. Construct it only after Lock succeeded, so
 * that every way out releases exactly the level that was taken.
 */
class TokenTransactionHolder {
public:
    // Does not lock by itself. A null token is accepted and makes the holder do nothing.
    explicit TokenTransactionHolder(CTokenBase* token) : m_token(token) {}
    ~TokenTransactionHolder() {
        // The result is dropped because a destructor cannot return it; code that must know whether
        // the release worked has to call Unlock directly and not use a holder for that level.
        if (m_token) m_token->Unlock();
    }
    // A copy would release the same level a second time when it goes out of scope.
    TokenTransactionHolder(const TokenTransactionHolder&) = delete;
    TokenTransactionHolder& operator=(const TokenTransactionHolder&) = delete;

private:
    // Not owned; the driver must still exist when the holder goes out of scope, so do not delete
    // it inside the guarded block.
    CTokenBase* m_token;
};

#endif /* QV_TOKEN_TOKENBASE_H */
