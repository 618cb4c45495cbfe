/*
 * Pieces shared by the file-system operations of the driver (formatting, applications, directories, SKF
 * files, initialisation): the CREATE FILE descriptors, key records, the access-condition bytes and the
 * mapping of GM/T 0016 account rights onto them. Internal to src/token.
 */
#ifndef QV_TOKEN_TOKENM7_FS_H
#define QV_TOKEN_TOKENM7_FS_H

#include <cstdint>

#include "skf.h"
#include "token/tokenM7.h"

namespace qv::tokenfs {

// Access-condition bytes of descriptors and key records.
constexpr uint8_t kAccessFree = 0x10;
constexpr uint8_t kAccessUser = 0x34;
constexpr uint8_t kAccessSo = 0x38;
constexpr uint8_t kAccessNever = 0xC0;

// GM/T 0016 account rights.
constexpr uint32_t kRightNever = SECURE_NEVER_ACCOUNT;
constexpr uint32_t kRightAdmin = SECURE_ADM_ACCOUNT;
constexpr uint32_t kRightUser = SECURE_USER_ACCOUNT;
constexpr uint32_t kRightAnyone = SECURE_ANYONE_ACCOUNT;

constexpr uint32_t kDfDescriptorLen = 41;
constexpr uint32_t kEfDescriptorLen = 19;
constexpr uint32_t kKeyRecordHeaderLen = 9;
constexpr uint32_t kDfNameLen = 16;

// Files of the layout.
constexpr uint16_t kMfId = 0x3F00;
constexpr uint16_t kAppDirId = 0x2FEE;
constexpr uint32_t kAppDirLen = 204;
constexpr uint32_t kAppDirEntries = 6;
constexpr uint32_t kAppDirEntryLen = 34;
constexpr uint32_t kAppNameMax = 30;  // characters of a name the application directory takes
constexpr uint16_t kKeyFileId = 0xFFFD;
constexpr uint16_t kStoreHeaderFileId = 0xA001;
constexpr uint16_t kPublicAreaFileId = 0xA002;
constexpr uint16_t kPrivateAreaFileId = 0xA003;
constexpr uint32_t kStoreHeaderFileLen = 474;
constexpr uint32_t kStoreHeaderLen = 114;
constexpr uint16_t kSkfDirId = 0xF0F1;
constexpr uint32_t kSkfEntryLen = 46;
constexpr uint32_t kSkfEntries = 32;
constexpr uint32_t kSkfDirLen = kSkfEntryLen * kSkfEntries;  // 1472
constexpr uint16_t kSkfFileBase = 0xB000;
constexpr uint32_t kMaxFileSize = 0xFFFF;  // sizes travel as 16 bits in the descriptors

constexpr uint8_t kTokenSm2Key = 0x1F;
constexpr uint8_t kSm2KeyType = 0x19;

// Maps an account right onto its access byte; false for a value that is no account right, which is refused
// rather than granted to anyone.
bool RightsToAccess(uint32_t rights, uint8_t* access);

// Bytes 2-3 of a DF descriptor: the kind of DF the token makes. The token refuses a descriptor of another kind.
constexpr uint8_t kMfKind[2] = {0x20, 0x10};
constexpr uint8_t kAppDfKind[2] = {0x32, 0x01};

// EF descriptor: identifier, 16-bit size, transparent EF, read and write access, the fixed tail.
void BuildEfDescriptor(uint16_t fileId, uint16_t size, uint8_t readAccess, uint8_t writeAccess, uint8_t out[19]);

// DF descriptor: identifier, kind, 16-bit size, the create-file and two access bytes, at most 16 bytes of the DF
// name zero-padded, the management key.
void BuildDfDescriptor(uint16_t fileId, const uint8_t kind[2], uint16_t size, const uint8_t access[3],
                       const char* dfName, uint8_t out[41]);

// DF size of an application with these key counts; false when it does not fit the 16-bit descriptor field.
bool ApplicationDfSize(uint32_t rsaPairs, uint32_t sm2Keys, uint16_t* size);

// Status word of a command under secure messaging (mode 1), keyed by the management key or its short form.
uint16_t SendProtected(CTokenM7* token, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint32_t len,
                       bool shortKey, uint32_t le = 0);
// CREATE FILE 84 E0 02 00 with an EF descriptor, under the management key.
uint16_t CreateEf(CTokenM7* token, const uint8_t descriptor[19]);
// Key-write command 84 F0 00 p2 with a 9-byte header and the value, under the management key.
uint16_t WriteKeyRecord(CTokenM7* token, uint8_t p2, const uint8_t header[9], const uint8_t* value,
                        uint32_t valueLen);
// Plain SELECT by identifier; the status word.
uint16_t SelectById(CTokenM7* token, uint16_t fileId);

// 0 minus the status word, as the directory operations report a failed selection.
inline uint32_t NegatedStatus(uint16_t sw) { return 0u - static_cast<uint32_t>(sw); }

}  // namespace qv::tokenfs

#endif /* QV_TOKEN_TOKENM7_FS_H */
