/*
 * Driver of the token family: every token command as an APDU, secure messaging, and the bulk-only, HID and
 * CCID transports. The header is the whole class; its bodies are spread over one source file per command
 * family (tokenM7.cpp for construction and sending, usb_transport.cpp, tokenM7_device.cpp, and the command
 * families in tokenM7_<family>.cpp).
 */
#ifndef QV_TOKEN_TOKENM7_H
#define QV_TOKEN_TOKENM7_H

#include <atomic>
#include <cstdint>
#include <string>

#include "token/ccid_transport.h"
#include "token/tokenbase.h"

struct usb_device;

/* How a device is spoken to; chosen by OpenDevice from the class of the device's first interface. */
enum class TokenTransport : uint32_t {
    None = 0,     // driver closed
    Ccid = 10,    // smart-card reader interface
    Bulk = 11,    // mass-storage bulk-only framing
    Hid = 12,     // 64-byte HID reports
};

/*
 * Process-wide transport words, rewritten at every device open (the last device opened wins). They are kept for
 * the callers that read them as process state; every decision about one device asks that device's driver
 * (CTokenM7::GetTransport, RsaKeyReference, AppFolderId) instead.
 */
extern uint64_t g_ccidTransport;  // 10 when the last device opened is a CCID reader, else 0
extern uint64_t g_bulkTransport;  // 11 for bulk-only framing, else 0
extern uint64_t g_hidTransport;   // 12 for HID reports, else 0
/* Fingerprint sensor seen by the last probe that found an answer (the SKF PIN verification reads it). */
extern uint64_t g_fingerSensorFlag;

// The outcome of a device probe (CTokenM7::ProbeOutcome): done, then whether the driver's sensor flag is set
// and what became of the process-wide one (set, cleared, or left as it was).
constexpr uint8_t kProbeOutcomeDone = 0x80;
constexpr uint8_t kProbeOutcomeSensor = 0x01;
constexpr uint8_t kProbeOutcomeFlagSet = 0x02;
constexpr uint8_t kProbeOutcomeFlagCleared = 0x04;
/* Size of the file that SelectFileEx selected last in this process (0 after a failed select); callers read it
   right after their own select, under the device lock, as the length of a whole-file read. */
extern std::atomic<uint32_t> g_lastSelectedFileSize;

/* Buffer sizes of one exchange: large enough for a 4000-byte UPDATE BINARY and the 4080-byte cipher pieces
   (key and data) with header, extended Lc and Le, and for their answers with the status word. */
constexpr uint32_t kApduBufferSize = 4224;
constexpr uint32_t kMaxSerialisedCommand = kApduBufferSize;
constexpr uint32_t kMaxAnswer = kApduBufferSize;

/* The reset command "WRST" and a zero byte. */
constexpr uint8_t kResetCommand[5] = {0x57, 0x52, 0x53, 0x54, 0x00};

class CTokenM7 : public CTokenBase {
public:
    CTokenM7(CSlot* owner, const std::string& accessPath, uint8_t unused);
    ~CTokenM7() override;

    uint32_t GetDeviceType() override;
    CK_RV SendRawAPDU(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                      uint32_t mode, const uint8_t* key, uint32_t keyLen) override;

    // ---- operations declared by CTokenBase ----
    CK_RV GetSerialNumber(uint8_t* serial8) override;
    CK_RV GetVersionInfo(uint8_t* version32) override;
    CK_RV GetDevAuthAlgId(uint32_t* algId) override;
    CK_RV CheckFirmwareVersion() override;
    bool IsFingerEnrolled() override;
    bool IsFingerEnrolledEx() override;
    CK_RV GetFingerState(uint8_t* state, uint32_t* stateLen) override;
    CK_RV FingerVerifyUser(uint32_t* fingerId) override;
    CK_RV FingerVerifySO(uint32_t* fingerId) override;
    CK_RV FingerVerifyUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) override;
    CK_RV FingerVerifySOEx(uint32_t* fingerId, uint8_t* rawAnswer2) override;
    CK_RV FingerVerifyById(uint32_t unused, uint32_t fingerId) override;
    CK_RV FingerEnrollStep(uint32_t fingerId, uint8_t step, uint8_t* done) override;
    CK_RV FingerDelete(int32_t fingerId) override;
    CK_RV ClearBio() override;
    CK_RV ProbeDevice() override;
    CK_RV GetData(uint8_t tag, uint8_t* answer) override;
    CK_RV FingerLoginUser(uint32_t* fingerId) override;
    CK_RV FingerLoginSO(uint32_t* fingerId) override;
    CK_RV FingerLoginUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) override;
    CK_RV FingerLoginSOEx(uint32_t* fingerId, uint8_t* rawAnswer2) override;
    CK_RV FingerLoginByIdUser(uint32_t unused, uint32_t fingerId) override;
    CK_RV FingerLoginByIdSO(uint32_t unused, uint32_t fingerId) override;
    CK_RV Unsupported29() override;
    CK_RV GenerateRandom(uint8_t* pOutRand, CK_ULONG ulRandLen) override;
    uint32_t InitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) override;
    uint32_t ListDirectory(uint8_t* answer, uint32_t* answerLen) override;
    CK_RV SelectApplication(const uint8_t* dfName, uint32_t nameLen) override;
    CK_RV VerifyPin(uint8_t digestFlag, uint32_t userType, const uint8_t* pin, uint32_t pinLen) override;
    CK_RV UnblockPin(const uint8_t* soPinDigest16, const uint8_t* newUserPin, uint32_t newLen) override;
    CK_RV ChangePin(uint32_t userType, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) override;
    CK_RV ChangeDevAuthKey(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey, uint32_t newLen) override;
    uint32_t DevAuth(const uint8_t* authData16, uint32_t len) override;
    CK_RV GetPinInfo(AUX_PIN_INFO* info) override;
    uint8_t GetStoreHeaderByte() override;
    CK_RV Reserved41() override;
    CK_RV GenerateRSAKeyPair(uint8_t keyNumber, uint8_t keyByte2, uint32_t modulusBits, const uint8_t* exponent, uint32_t exponentLen, uint8_t* answer, uint32_t* answerLen) override;
    CK_RV Unsupported43(uint8_t keyNumber, uint8_t* buf1, uint32_t* len1, uint8_t* buf2, uint32_t* len2) override;
    CK_RV PrepareRSAKey(uint8_t keyNumber, const uint8_t* input, uint32_t inputLen, uint8_t* output, uint32_t* outputLen) override;
    CK_RV Unsupported45(uint8_t keyNumber, const uint8_t* in1, uint32_t len1, const uint8_t* in2, uint32_t len2, uint8_t* output, uint32_t* outputLen) override;
    CK_RV RSAPrvRawCipher(uint8_t keyNumber, const uint8_t* pbInputData, uint32_t inputLen, uint8_t* output, uint32_t* outputLen) override;
    CK_RV RSAPrvSignHash(uint8_t keyNumber, const uint8_t* pbInputData, uint32_t inputLen, uint8_t* output, uint32_t* outputLen) override;
    CK_RV ImportSelf(uint8_t keyNumber, uint8_t ins, const uint8_t* pEncData, uint32_t dataLen, uint8_t* output, uint32_t* outputLen) override;
    CK_RV ImportWrappedKey(uint8_t keyNumber, uint32_t keyType, const uint8_t* wrappedKey, uint32_t wrappedLen) override;
    CK_RV CmdD2(uint32_t selector) override;
    CK_RV CmdD2Data(const uint8_t* data, uint32_t len) override;
    CK_RV GetTotalSpace(uint32_t* totalBytes) override;
    CK_RV GetFreeSpace(uint32_t* freeBytes) override;
    bool FillDevInfoCaps(DEVINFO* devInfo) override;
    CK_RV RSAReadPubKey(uint8_t keyNumber, uint8_t* modulus, uint32_t* modulusLen, uint8_t* exponent, uint32_t* exponentLen, uint8_t flag) override;
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    CK_RV GetModelName(uint8_t* model16) override;
    CK_RV OpenDevice() override;
    CK_RV Reserved60() override;
    CK_RV CloseDevice() override;
    CK_RV GetDeviceCode(uint8_t* code4) override;
    CK_RV ResetDevice(uint8_t* answer32, uint32_t* answerLen) override;
    uint32_t SSF33EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) override;
    uint32_t SSF33EcbCryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) override;
    uint32_t SSF33CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SSF33CbcEncryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SSF33CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SSF33CbcDecryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SCB2EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) override;
    uint32_t SCB2EcbCryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) override;
    uint32_t SCB2CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SCB2CbcEncryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SCB2CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SCB2CbcDecryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SMS4EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) override;
    uint32_t SMS4CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t SMS4CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t AESEcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt) override;
    uint32_t AESCbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t AESCbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t DES3EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) override;
    uint32_t DES3CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    uint32_t DES3CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) override;
    CK_RV Reserved86() override;
    uint32_t GetFirmwareFlag() override;
    CK_RV cmdReadBinary(uint16_t fileId, uint8_t* pRead, CK_ULONG offset, CK_ULONG ulSize) override;
    CK_RV cmdWriteBinary(uint16_t fileId, CK_ULONG offset, const uint8_t* pbWrite, CK_ULONG ulSize) override;
    CK_RV SelectFile(uint16_t fileId, uint32_t* fileSize) override;
    CK_RV SelectFileEx(uint16_t fileId) override;
    CK_RV DeleteFile(uint8_t kind, uint16_t fileId) override;
    CK_RV Reserved93() override;
    CK_RV Reserved94() override;
    CK_RV Cmd52(const uint8_t* id2, const uint8_t* data, uint8_t dataLen) override;
    uint32_t CreateKeyFile(uint16_t fileId) override;
    uint16_t GetAreaFileId(uint32_t area) override;
    CK_RV SM2GetData(uint8_t* answer, uint32_t* answerLen) override;
    CK_RV SM2GenKeyPair(uint8_t keyNumber, uint8_t keyByte2, uint32_t keyBits, uint8_t keyPart) override;
    CK_RV SM2ReadPubKey(uint8_t keyNumber, uint8_t keyPart, uint8_t* answer, uint32_t* answerLen) override;
    CK_RV Reserved103() override;
    CK_RV Reserved104() override;
    CK_RV SM2SignHash(uint8_t keyNumber, const uint8_t* digest, uint32_t digestLen, ECCSIGNATUREBLOB* signature) override;
    CK_RV Reserved106() override;
    CK_RV Reserved107() override;
    CK_RV SM2Decrypt(uint8_t keyNumber, const ECCCIPHERBLOB* pbCipherText, uint8_t* plain, uint32_t* plainLen) override;
    CK_RV SM2ExtEncrypt(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen, ECCCIPHERBLOB* cipher) override;
    CK_RV SM2ExtDecrypt(const ECCPRIVATEKEYBLOB* prv, const ECCCIPHERBLOB* cipher, uint8_t* plain, uint32_t* plainLen) override;
    CK_RV SM2ExtSign(const ECCPRIVATEKEYBLOB* prv, const uint8_t* data, uint32_t dataLen, ECCSIGNATUREBLOB* signature) override;
    CK_RV SM2ExtVerify(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen, const ECCSIGNATUREBLOB* signature) override;
    CK_RV SM2ExtOperation(const ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen, uint8_t* answer, uint32_t* answerLen) override;
    CK_RV SM2HashInit(uint8_t keyNumber) override;
    CK_RV SM2HashUpdate(const uint8_t* data, uint32_t len) override;
    CK_RV SM2HashFinal(uint8_t* digest, uint32_t* digestLen) override;
    CK_RV SM2ImportSessionKey(uint8_t keyNumber, uint32_t algId, const ECCCIPHERBLOB* cipher, uint32_t unused) override;
    CK_RV SM2WriteKeyPair(uint8_t keyNumber, const uint8_t* privatePart64, uint32_t unused, const ECCPUBLICKEYBLOB* pub) override;
    uint32_t SSF33CbcCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt) override;
    uint32_t SSF33Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) override;
    uint32_t SCB2Crypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt) override;
    uint32_t SCB2Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) override;
    CK_RV RSARawOperation(uint8_t keyIndex, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t privateFlag) override;
    uint32_t StoreParams(uint8_t reserved, uint8_t alg, const uint8_t* key, uint32_t keyLen) override;
    uint32_t SymmCipher(uint8_t keyRef, uint32_t mechanism, const uint8_t* keyAndData, uint8_t* output, uint32_t totalLen, uint8_t encrypt) override;
    CK_RV GetPinRetry(uint8_t pinRef, uint8_t* retry) override;
    uint16_t SendAPDU(APDU* apdu, uint8_t* answer, uint32_t* answerLen, const uint8_t* key, uint8_t keyLen, uint8_t mode, uint32_t timeoutMs) override;
    uint32_t FormatToken(const uint8_t* deviceCode4, const DEVINFO* devInfo) override;
    uint32_t CreateApplication(const char* appName, uint32_t dfId, uint8_t rsaPairs, uint8_t sm2Keys, uint8_t userRetry, const uint8_t* userPin, uint32_t userPinLen, uint8_t soRetry, const uint8_t* soPin, uint32_t soPinLen, uint32_t createRights) override;
    uint32_t SetupApplication(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) override;
    uint32_t CreateFileDirectory(const char* appName, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t entryCount, uint32_t writeRights) override;
    uint32_t CreateFile(uint8_t fileNumber, uint8_t count, const FILEATTRIBUTE* attr) override;
    uint32_t DeleteAppFile(uint8_t fileNumber, uint8_t count, const uint8_t* clearedEntry) override;
    uint32_t SelectPath(uint8_t* output, uint32_t outputLen, uint32_t* written) override;
    uint32_t ReadFileDirectory(uint8_t* output, uint32_t outputLen, uint32_t* written) override;
    uint32_t WriteKeyRecords(uint32_t firstKey, uint32_t count) override;
    uint32_t WriteLongKeyRecord(uint32_t firstKey, uint32_t count) override;
    uint32_t RegisterApplication(const char* appName) override;
    uint32_t UnregisterApplication(const char* appName) override;
    uint32_t ReadFileByPathEx(uint8_t* output, uint32_t outputLen, uint32_t* written) override;
    uint32_t CmdListCompare() override;
    uint32_t ReadFile2001(uint8_t* name255) override;
    // ---- operations of this driver only ----
    virtual CK_RV Cmd84EC(const uint8_t* data4);
    virtual uint32_t SMS4Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                                const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt,
                                uint8_t reserved);
    virtual uint32_t AESCipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                               const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt,
                               uint8_t reserved);
    virtual uint32_t DES3Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                                const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt,
                                uint8_t reserved);
    // Serialises a command (mode 0 plain, 1 MAC, 2 encryption and MAC); 0 or CKR_ARGUMENTS_BAD.
    virtual CK_RV BuildApdu(APDU* apdu, uint8_t* out, uint32_t* outLen, const uint8_t* key, uint8_t keyLen,
                            const uint8_t* iv8, uint8_t mode);
    // One USB exchange; answerLen: capacity in, bytes received (status word included) out.
    virtual CK_RV UsbTransmit(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                              uint32_t timeoutMs);
    virtual CK_RV UsbTransmitEx(uint8_t channel, const uint8_t* command, uint32_t commandLen, uint8_t* answer,
                                uint32_t* answerLen, uint32_t timeoutMs);
    // Exchange of a ready-made command; answerLen: capacity in, data length (without status word) out.
    virtual uint16_t TransmitRaw(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                                 uint32_t timeoutMs);
    virtual uint16_t TransmitRawEx(uint8_t channel, const uint8_t* command, uint32_t commandLen, uint8_t* answer,
                                   uint32_t* answerLen, uint32_t timeoutMs);

    // ---- non-virtual members ----
    // A command built by hand, exchanged as TransmitRaw does; kSwBadCommand for a command that did not fit its
    // builder.
    uint16_t TransmitCommand(const ApduBuilder& command, uint8_t* answer, uint32_t* answerLen,
                             uint32_t timeoutMs = kTokenTimeoutMs);

    // The PIN and device-key commands that VerifyPin, ChangePin and ChangeDevAuthKey dispatch to. Each seals its
    // block under the token's PIN transport key, sends it and keeps the PIN-state flags of its PIN.
    CK_RV VerifyUserPin(uint8_t digestFlag, const uint8_t* pin, uint32_t pinLen);
    CK_RV VerifySOPin(uint8_t digestFlag, const uint8_t* pin, uint32_t pinLen);
    CK_RV ChangeUserPin(const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen);
    CK_RV ChangeSOPin(const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen);
    CK_RV ChangeDevAuthKeyCmd(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey, uint32_t newLen);

    CK_RV FindEndpoints(struct usb_device* dev);
    uint32_t CreateTokenSM2Key();
    // Result of a fingerprint login for a status word (the flag is not used): 0x9000 gives 0, 0x6983 and 0x63C0
    // CKR_PIN_LOCKED, every other word CKR_PIN_INCORRECT.
    CK_RV MapPinStatus(uint16_t sw, uint8_t flag);
    CK_RV MapSOPinStatus(uint16_t sw, uint8_t flag);
    // Takes the parameter record that StoreParams assembles; this token keeps no such record, so nothing is sent.
    CK_RV SendParamsRecord(uint8_t keyNumber, uint8_t kind, const uint8_t* record, uint8_t recordLen);

    // The application-directory names used by the upper layers.
    uint32_t AddAppDirEntry(const char* appName) { return RegisterApplication(appName); }
    uint32_t RemoveAppDirEntry(const char* appName) { return UnregisterApplication(appName); }
    uint32_t CreateDataFile(const char* appName, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t entryCount,
                            uint32_t writeRights) {
        return CreateFileDirectory(appName, b1, b2, b3, entryCount, writeRights);
    }

    // The transport of this device (None while closed).
    TokenTransport GetTransport() const;
    bool IsOpen() const { return m_hUsb != UsbClosedHandle(); }
    // Key-reference byte of RSA key number k on this device: CKR_OK, or CKR_DEVICE_REMOVED when closed.
    CK_RV RsaKeyReference(uint8_t keyNumber, uint8_t* keyRef) const;
    // File id of the folder of application n (1..6): 0x5014 + n on a CCID reader, else 0x2000 + n.
    uint16_t AppFolderId(uint32_t appNumber) const;
    uint16_t GetUsbProductId() const { return static_cast<uint16_t>(m_usbProductId); }
    bool IsLargeRead() const { return m_largeRead != 0; }
    bool HasFingerSensor() const { return m_fingerSensor != 0; }
    // What this driver's device probe found, so that the drivers of the same token in other processes can
    // take it over instead of probing again (the probe costs a second of the token's time): 0 before the
    // probe and after a query the token did not answer, else kProbeOutcomeDone with the kProbeOutcome bits.
    uint8_t ProbeOutcome() const { return m_probeOutcome; }
    // Takes over the outcome of a probe that another driver made of this token since it was plugged: the
    // probe query and its pause are not repeated. An outcome without kProbeOutcomeDone, or a driver that
    // probed already, changes nothing.
    void AdoptProbeOutcome(uint8_t outcome);
    uint32_t GetBulkInEndpoint() const { return m_bulkIn; }
    uint32_t GetBulkOutEndpoint() const { return m_bulkOut; }

protected:
    void _ApplyProbeOutcome(uint8_t outcome);
    CK_RV _HidTransmit(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                       uint32_t timeoutMs);
    // One HID exchange; depth counts the GET RESPONSE exchanges it is nested in.
    CK_RV _HidExchange(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                       uint32_t timeoutMs, int depth);
    // Fetches the rest of an answer (*answerLen bytes so far) that ends in 61 xx.
    CK_RV _HidGetResponse(uint8_t* answer, uint32_t capacity, uint32_t* answerLen, uint32_t timeoutMs, int depth);
    CK_RV _BulkTransmit(const uint8_t* cdb10, const uint8_t* command, uint32_t commandLen, uint8_t* answer,
                        uint32_t* answerLen, uint32_t timeoutMs);

    // Fingerprint and probe state.
    uint64_t m_fingerWord;
    uint8_t m_probeDone;
    uint8_t m_probeCompanion;  // cleared together with the probe-done flag
    uint8_t m_fingerSensor;
    uint8_t m_fingerVerified;
    uint8_t m_probeByte;
    uint8_t m_probeOutcome;  // 0 until the probe, or taking over another driver's probe, sets it

    uint8_t m_largeRead;  // configuration total length 65: binary reads of 4000 bytes
    uint32_t m_bulkIn;
    uint32_t m_bulkOut;
    CcidReaderState m_ccid;
    uint32_t m_ccidMode;
    uint32_t m_hidMode;
    uint16_t m_fwMajor;
    uint16_t m_fwMinor;
    uint16_t m_fwBuild;
    uint32_t m_firmwareFlag;
    uint32_t m_usbProductId;
};

/*
 * Writes the 114-byte token-information header of the object store ("QVFS", product version and device code,
 * label, model, serial in hex, PIN lengths, area sizes, firmware level) from the product settings, an
 * initialisation record and two queries to the token. 0, CKR_ARGUMENTS_BAD, or the failing query's result.
 */
CK_RV BuildTokenInfoHeader(CTokenM7* token, const AUX_INIT_TOKEN_LOWLEVL_PKI* init, uint8_t* header114);

#endif /* QV_TOKEN_TOKENM7_H */
