// Block ciphers of the token model and the session key that the key-import commands leave on the token.
//
// Algorithms are named by the INS byte of the cipher commands: 40 SSF33, 42 SCB2, 44 SMS4, 48 triple DES,
// 4A AES. SSF33 and SCB2 are computed as SM4 (see token_model.h).
#ifndef VTOKEN_MODEL_SYMM_MODEL_H
#define VTOKEN_MODEL_SYMM_MODEL_H

#include "model/token_model.h"

#include <cstdint>
#include <vector>

namespace vtoken::model {

void AddSymmCommands(CommandTable& table);    // cmd_symm.cpp
void AddRsaCommands(CommandTable& table);     // cmd_rsa.cpp
void AddSm2ExtCommands(CommandTable& table);  // cmd_sm2ext.cpp

constexpr uint8_t kAlgSsf33 = 0x40, kAlgScb2 = 0x42, kAlgSms4 = 0x44, kAlgDes3 = 0x48, kAlgAes = 0x4A;
// A DES-family key of 8 (single DES), 16 (two-key) or 24 bytes; SM4 stand-ins take the first 16 key bytes.
constexpr uint8_t kAlgDesFamily = 0x41;

uint32_t BlockSize(uint8_t alg);
uint32_t KeySize(uint8_t alg, size_t offered);  // key bytes the algorithm uses from 'offered'; 0: too short
// ECB when iv is null, else CBC; iv (one block) is updated to the last cipher block. len a multiple of the block.
bool BlockCrypt(uint8_t alg, const uint8_t* key, size_t keyLen, uint8_t* iv, const uint8_t* in, size_t len,
                bool encrypt, uint8_t* out);

// Session key imported under a token key (RSA or SM2). algCla: the CLA that named the algorithm
// (00 SM1, 80 SSF33, C0 SMS4, 40 DES family). Volatile: a reset clears it.
void SetSessionKey(Token& token, uint8_t algCla, const std::vector<uint8_t>& key);
bool SessionKeyDecrypt(Token& token, const uint8_t* in, size_t len, std::vector<uint8_t>& out);
bool SessionKeyCrypt(Token& token, uint8_t* iv, const uint8_t* in, size_t len, bool encrypt, uint8_t* out,
                     uint32_t& block);

}  // namespace vtoken::model

#endif
