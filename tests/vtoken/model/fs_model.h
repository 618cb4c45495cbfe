// The token's file system, PIN records, key files and security state, shared by the command families.
//
// Lasting state lives in TokenState records:
//   "fs/<path>"           one file: a DF or an EF. <path> is the file ids from the MF in upper-case hex,
//                         "3F00", "3F00/2001", "3F00/2001/A001". Value: type (1 DF, 2 EF), read access,
//                         write access, DF-name length n, the n name bytes, size (u16 big-endian), content.
//   "pin/<df path>/<ref>" one PIN of a DF (ref 0B user, 04 SO, as two hex digits): digest (16), max, left.
//   "sm2/<df path>/<num>" one SM2 key file of a DF (num two hex digits): d (32), X (32), Y (32).
//   "dev/code", "dev/version", "dev/devauth", "dev/space": device code (4), version record (32),
//                         device-authentication algorithm byte and key (1 + 16), total space in KB (1).
//   "key/<df path>/...", "dev/label": key records and the label (cmd_format.cpp).
// Volatile state (Token::Session): "fs.df" and "fs.ef" the current DF and EF paths; "sec.user" and "sec.so"
// the DF paths where the user or the SO PIN was verified (a DF selection clears both); "mse/<P1P2>" the last
// MANAGE SECURITY ENVIRONMENT template for that P1 P2 (hex), for the command that follows it.
#ifndef VTOKEN_MODEL_FS_MODEL_H
#define VTOKEN_MODEL_FS_MODEL_H

#include "model/token_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vtoken::model {

// Access rights of a file, for reading and for writing.
enum Access : uint8_t {
    kAccessAnyone = 0x00,
    kAccessUser = 0x01,
    kAccessSo = 0x02,
    kAccessNever = 0xFF,
};

enum FileType : uint8_t { kFileDf = 1, kFileEf = 2 };

struct FileNode {
    uint8_t type = kFileEf;
    uint8_t readAccess = kAccessAnyone;
    uint8_t writeAccess = kAccessAnyone;
    std::vector<uint8_t> dfName;
    std::vector<uint8_t> content;  // an EF's bytes (its size is content.size())
};

constexpr uint8_t kPinUser = 0x0B;
constexpr uint8_t kPinSo = 0x04;

struct PinRecord {
    uint8_t digest[16] = {};
    uint8_t maxTries = 0;
    uint8_t left = 0;
};

struct Sm2KeyFile {
    uint8_t d[32] = {};
    uint8_t x[32] = {};
    uint8_t y[32] = {};
};

std::string Hex4(uint16_t id);
std::string Hex2(uint8_t v);

// Command families built on this file system (one registration line each in commands.cpp).
void AddInfoCommands(CommandTable& table);  // cmd_info.cpp
void AddFileCommands(CommandTable& table);  // cmd_files.cpp
void AddPinCommands(CommandTable& table);   // cmd_pin.cpp
void AddSm2Commands(CommandTable& table);   // cmd_sm2.cpp
void AddFormatCommands(CommandTable& table);  // cmd_format.cpp: CREATE FILE, key records, DELETE MF, listing

// Files.
bool LoadFile(const TokenState& state, const std::string& path, FileNode& node);
void StoreFile(TokenState& state, const std::string& path, const FileNode& node);
void RemoveTree(TokenState& state, const std::string& path);  // the file, everything below it, its DFs' keys
std::string Parent(const std::string& path);                   // "" for the MF

// Current selection and security state.
std::string CurrentDf(Token& token);  // the MF when nothing was selected
std::string CurrentEf(Token& token);  // "" when none
void SelectDf(Token& token, const std::string& path);  // also clears the security state
void SelectEf(Token& token, const std::string& path);
bool UserVerified(Token& token, const std::string& dfPath);
bool SoVerified(Token& token, const std::string& dfPath);
void SetVerified(Token& token, const char* which, const std::string& dfPath);
// True when the access right is satisfied in the DF of the file.
bool AccessAllowed(Token& token, uint8_t access, const std::string& dfPath);

// PINs and keys.
bool LoadPin(const TokenState& state, const std::string& dfPath, uint8_t ref, PinRecord& pin);
void StorePin(TokenState& state, const std::string& dfPath, uint8_t ref, const PinRecord& pin);
bool LoadSm2Key(const TokenState& state, const std::string& dfPath, uint8_t number, Sm2KeyFile& key);
void StoreSm2Key(TokenState& state, const std::string& dfPath, uint8_t number, const Sm2KeyFile& key);

// The MSE template last set for P1 P2 (empty when none).
std::vector<uint8_t> MseTemplate(Token& token, uint8_t p1, uint8_t p2);

// The PIN digest of the library: MD5 with every 0xFF byte replaced by 0xFE (computed with OpenSSL).
void PinDigestOf(const std::string& pin, uint8_t out[16]);

// SM2 with OpenSSL: key generation, signing a digest e (no hashing), decryption of C1 || C3 || C2 or of the
// library's token order; false on any failure.
bool Sm2Generate(Sm2KeyFile& key);
bool Sm2SignDigest(const Sm2KeyFile& key, const uint8_t* digest, size_t len, uint8_t sig[64]);
bool Sm2VerifyDigest(const uint8_t x[32], const uint8_t y[32], const uint8_t* digest, size_t len,
                     const uint8_t sig[64]);
// Token order: C1 (X, Y: 64), C2, C3 (32).
bool Sm2DecryptTokenOrder(const Sm2KeyFile& key, const uint8_t* data, size_t len, std::vector<uint8_t>& plain);
bool Sm2EncryptTokenOrder(const uint8_t x[32], const uint8_t y[32], const uint8_t* data, size_t len,
                          std::vector<uint8_t>& out);
// Z = SM3(ENTL || ID || a || b || Gx || Gy || X || Y) of a public point and a user ID (cmd_sm2ext.cpp).
bool Sm2ZValue(const uint8_t x[32], const uint8_t y[32], const std::vector<uint8_t>& id, uint8_t z[32]);

// A ready token image: the MF (DF name "1PAY.SYS.DDF01", application directory 2FEE, device-authentication key
// with algorithm 0x84 and the default key, SM2 transport key 1F) and one application DF 2001 named by the
// default application name with its store files A001 (474), A002 and A003 (8192 each), user PIN "123456"
// (6 tries) and SO PIN "12345678" (10 tries), SM2 transport key 1F. A001 and A002 are readable by anyone and
// writable by the user; A003 is readable and writable by the user only.
TokenState SampleImage(const std::string& serial = "VT00000000000001");
constexpr const char* kSampleUserPin = "123456";
constexpr const char* kSampleSoPin = "12345678";
constexpr const char* kSampleAppPath = "3F00/2001";

}  // namespace vtoken::model

#endif
