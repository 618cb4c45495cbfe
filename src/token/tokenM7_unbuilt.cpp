/*
 * Token commands whose families are not built yet. Each answers CKR_FUNCTION_NOT_SUPPORTED (or the
 * family's own "no result" value) until its family file (tokenM7_<family>.cpp) provides it; remove the
 * entry here when adding the real body.
 */
#include "token/tokenM7.h"

uint32_t CTokenM7::InitToken(const AUX_INIT_TOKEN_LOWLEVL_PKI* init, const uint8_t* storeHeader114) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint32_t CTokenM7::ListDirectory(uint8_t* answer, uint32_t* answerLen) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CTokenM7::FillDevInfoCaps(DEVINFO* devInfo) { return false; }
uint32_t CTokenM7::CreateKeyFile(uint16_t fileId) { return CKR_FUNCTION_NOT_SUPPORTED; }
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
uint32_t CTokenM7::CreateTokenSM2Key() { return CKR_FUNCTION_NOT_SUPPORTED; }
