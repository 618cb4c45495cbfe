/*
 * Token commands whose families are not built yet. Each answers CKR_FUNCTION_NOT_SUPPORTED (or the
 * family's own "no result" value) until its family file (tokenM7_<family>.cpp) provides it; remove the
 * entry here when adding the real body.
 */
#include "token/tokenM7.h"

bool CTokenM7::IsFingerEnrolled() { return false; }
bool CTokenM7::IsFingerEnrolledEx() { return false; }
CK_RV CTokenM7::GetFingerState(uint8_t* state, uint32_t* stateLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifyUser(uint32_t* fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifySO(uint32_t* fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifyUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifySOEx(uint32_t* fingerId, uint8_t* rawAnswer2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerVerifyById(uint32_t unused, uint32_t fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerEnrollStep(uint32_t fingerId, uint8_t step, uint8_t* done) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerDelete(int32_t fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::ClearBio() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::GetData(uint8_t tag, uint8_t* answer) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginUser(uint32_t* fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginSO(uint32_t* fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginUserEx(uint32_t* fingerId, uint8_t* rawAnswer2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginSOEx(uint32_t* fingerId, uint8_t* rawAnswer2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginByIdUser(uint32_t unused, uint32_t fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::FingerLoginByIdSO(uint32_t unused, uint32_t fingerId) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::InitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::ListDirectory(uint8_t* answer, uint32_t* answerLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::VerifyPin(uint8_t digestFlag, uint32_t userType, const uint8_t* pin, uint32_t pinLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::UnblockPin(const uint8_t* soPinDigest16, const uint8_t* newUserPin, uint32_t newLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::ChangePin(uint32_t userType, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::ChangeDevAuthKey(const uint8_t* oldKey, uint32_t oldLen, const uint8_t* newKey, uint32_t newLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::GenerateRSAKeyPair(uint8_t keyNumber, uint8_t keyByte2, uint32_t modulusBits, const uint8_t* exponent, uint32_t exponentLen, uint8_t* answer, uint32_t* answerLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::Unsupported43(uint8_t keyNumber, uint8_t* buf1, uint32_t* len1, uint8_t* buf2, uint32_t* len2) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::PrepareRSAKey(uint8_t keyNumber, const uint8_t* input, uint32_t inputLen, uint8_t* output, uint32_t* outputLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::Unsupported45(uint8_t keyNumber, const uint8_t* in1, uint32_t len1, const uint8_t* in2, uint32_t len2, uint8_t* output, uint32_t* outputLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::RSAPrvRawCipher(uint8_t keyNumber, const uint8_t* pbInputData, uint32_t inputLen, uint8_t* output, uint32_t* outputLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::RSAPrvSignHash(uint8_t keyNumber, const uint8_t* pbInputData, uint32_t inputLen, uint8_t* output, uint32_t* outputLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::ImportSelf(uint8_t keyNumber, uint8_t ins, const uint8_t* pEncData, uint32_t dataLen, uint8_t* output, uint32_t* outputLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::ImportWrappedKey(uint8_t keyNumber, uint32_t keyType, const uint8_t* wrappedKey, uint32_t wrappedLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CTokenM7::FillDevInfoCaps(DEVINFO* devInfo) { return false; }
CK_RV CTokenM7::RSAReadPubKey(uint8_t keyNumber, uint8_t* modulus, uint32_t* modulusLen, uint8_t* exponent, uint32_t* exponentLen, uint8_t flag) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SSF33EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SSF33EcbCryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SSF33CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SSF33CbcEncryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SSF33CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SSF33CbcDecryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SCB2EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SCB2EcbCryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SCB2CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SCB2CbcEncryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SCB2CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SCB2CbcDecryptEx(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SMS4EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SMS4CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SMS4CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::AESEcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::AESCbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::AESCbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::DES3EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::DES3CbcEncrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::DES3CbcDecrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::CreateKeyFile(uint16_t fileId) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::SM2HashInit(uint8_t keyNumber) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::SM2HashUpdate(const uint8_t* data, uint32_t len) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::SM2HashFinal(uint8_t* digest, uint32_t* digestLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::SM2ImportSessionKey(uint8_t keyNumber, uint32_t algId, const ECCCIPHERBLOB* cipher, uint32_t unused) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CTokenM7::SM2WriteKeyPair(uint8_t keyNumber, const uint8_t* privatePart64, uint32_t unused, const ECCPUBLICKEYBLOB* pub) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SSF33CbcCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SSF33Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SCB2Crypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SCB2Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::StoreParams(uint8_t reserved, uint8_t alg, const uint8_t* key, uint32_t keyLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SymmCipher(uint8_t keyRef, uint32_t mechanism, const uint8_t* keyAndData, uint8_t* output, uint32_t totalLen, uint8_t encrypt) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::FormatToken(const uint8_t* deviceCode4, const DEVINFO* devInfo) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::CreateApplication(const char* appName, uint32_t dfId, uint8_t rsaPairs, uint8_t sm2Keys, uint8_t userRetry, const uint8_t* userPin, uint32_t userPinLen, uint8_t soRetry, const uint8_t* soPin, uint32_t soPinLen, uint32_t createRights) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SetupApplication(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::CreateFileDirectory(const char* appName, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t entryCount, uint32_t writeRights) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::CreateFile(uint8_t fileNumber, uint8_t count, const FILEATTRIBUTE* attr) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::DeleteAppFile(uint8_t fileNumber, uint8_t count, const uint8_t* clearedEntry) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SelectPath(uint8_t* output, uint32_t outputLen, uint32_t* written) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::ReadFileDirectory(uint8_t* output, uint32_t outputLen, uint32_t* written) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::WriteKeyRecords(uint32_t firstKey, uint32_t count) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::WriteLongKeyRecord(uint32_t firstKey, uint32_t count) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::RegisterApplication(const char* appName) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::UnregisterApplication(const char* appName) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::ReadFileByPathEx(uint8_t* output, uint32_t outputLen, uint32_t* written) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::SMS4Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::AESCipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::DES3Cipher(uint8_t alg, uint32_t mechanism, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::CreateTokenSM2Key() { return CKR_FUNCTION_NOT_SUPPORTED; }
