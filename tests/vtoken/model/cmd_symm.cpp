// Symmetric cipher commands of the token and the extended channels.
//
//   80 ins 03 01, 16 bytes            IV command: the chaining value of the next IV-command CBC data commands
//                                     (triple DES uses the first 8 bytes).
//   80 ins FD|FE blocks, key||piece   IV-command CBC, encrypt (FD) or decrypt (FE); the key is what precedes
//                                     the piece (Lc - blocks * block bytes). The chaining value follows the piece.
//   00|C0 ins P1 blocks, key||piece   ECB (00) or CBC from a zero IV (C0), one command at a time; P1 = key
//                                     reference * 4 + 1 (encrypt) or 2 (decrypt). Reference 3F (P1 FD, FE): the
//                                     key in the command; any other reference: the session key last imported
//                                     (the key bytes in the command are then ignored), 6A88 when there is none.
//   Extended channels (SCB2 setup 1 / data 2, SSF33 setup 3 / data 4): the setup frame 00 00 00 MM, key (16),
//                                     for CBC the IV (16); MM 00/02 ECB encrypt/decrypt, 04/06 CBC. Data frames:
//                                     whole blocks, answered with the result; CBC chains across frames.
#include "model/symm_model.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace vtoken::model {

uint32_t BlockSize(uint8_t alg) { return (alg == kAlgDes3 || alg == kAlgDesFamily) ? 8 : 16; }

uint32_t KeySize(uint8_t alg, size_t offered) {
    switch (alg) {
    case kAlgDes3: return offered >= 24 ? 24 : 0;
    case kAlgDesFamily: return (offered == 8 || offered == 16 || offered == 24) ? uint32_t(offered) : 0;
    case kAlgAes: return offered == 24 || offered == 32 ? uint32_t(offered) : (offered >= 16 ? 16 : 0);
    default: return offered >= 16 ? 16 : 0;
    }
}

bool BlockCrypt(uint8_t alg, const uint8_t* key, size_t keyLen, uint8_t* iv, const uint8_t* in, size_t len,
                bool encrypt, uint8_t* out) {
    const uint32_t ks = KeySize(alg, keyLen);
    const uint32_t bs = BlockSize(alg);
    if (ks == 0 || len % bs != 0) return false;
    if (len == 0) return true;
    const bool cbc = iv != nullptr;
    const EVP_CIPHER* cipher = nullptr;
    uint8_t desKey[24];
    const uint8_t* k = key;
    switch (alg) {
    case kAlgAes:
        cipher = ks == 16 ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                          : ks == 24 ? (cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb())
                                     : (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb());
        break;
    case kAlgDes3:
    case kAlgDesFamily:
        // Single DES as triple DES with three equal keys, two-key as K1 K2 K1 (the default provider has no DES).
        std::memcpy(desKey, key, 8);
        std::memcpy(desKey + 8, ks >= 16 ? key + 8 : key, 8);
        std::memcpy(desKey + 16, ks == 24 ? key + 16 : key, 8);
        k = desKey;
        cipher = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
        break;
    default:  // SM4, and SM4 in place of SSF33 and SCB2
        cipher = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
        break;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    std::vector<uint8_t> result(len + bs);
    int outl = 0, finl = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, k, cbc ? iv : nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, result.data(), &outl, in, int(len)) == 1 &&
              EVP_CipherFinal_ex(ctx, result.data() + outl, &finl) == 1 && size_t(outl + finl) == len;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return false;
    if (cbc) std::memcpy(iv, encrypt ? result.data() + len - bs : in + len - bs, bs);
    std::memcpy(out, result.data(), len);
    return true;
}

namespace {

constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;

const char* const kSessionKeyName = "symm.session";

// The algorithm that a session key of the import's CLA runs as.
uint8_t SessionAlgorithm(uint8_t cla) { return cla == 0x40 ? kAlgDesFamily : kAlgSms4; }

std::string IvName(uint8_t ins) { return "symm.iv." + std::to_string(ins); }

bool KnownAlgorithm(uint8_t ins) {
    return ins == kAlgSsf33 || ins == kAlgScb2 || ins == kAlgSms4 || ins == kAlgDes3 || ins == kAlgAes;
}

Response CipherCommand(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    if (!KnownAlgorithm(a.ins)) return Response::Status(kSwInsUnknown);
    const uint32_t bs = BlockSize(a.ins);

    if (a.cla == 0x80 && a.p1 == 0x03 && a.p2 == 0x01) {
        if (a.data.size() != 16) return Response::Status(kSwWrongLength);
        token.Session()[IvName(a.ins)] = a.data;
        return Response();
    }

    const size_t pieceLen = size_t(a.p2) * bs;
    if (a.data.size() < pieceLen) return Response::Status(kSwWrongLength);
    const size_t keyLen = a.data.size() - pieceLen;
    const uint8_t* piece = a.data.data() + keyLen;
    Response r;
    r.data.resize(pieceLen);

    if (a.cla == 0x80) {
        if (a.p1 != 0xFD && a.p1 != 0xFE) return Response::Status(kSwWrongP1P2);
        auto it = token.Session().find(IvName(a.ins));
        if (it == token.Session().end()) return Response::Status(kSwConditionsNotSatisfied);
        uint8_t iv[16];
        std::memcpy(iv, it->second.data(), 16);
        if (!BlockCrypt(a.ins, a.data.data(), keyLen, iv, piece, pieceLen, a.p1 == 0xFD, r.data.data()))
            return Response::Status(kSwWrongLength);
        std::memcpy(it->second.data(), iv, bs);
        return r;
    }

    if (a.cla != 0x00 && a.cla != 0xC0) return Response::Status(kSwWrongP1P2);
    const uint8_t mode = a.p1 & 0x03;
    const uint8_t ref = a.p1 >> 2;
    if (mode != 1 && mode != 2) return Response::Status(kSwWrongP1P2);
    const bool encrypt = mode == 1;
    uint8_t zeroIv[16] = {0};
    uint8_t* iv = a.cla == 0xC0 ? zeroIv : nullptr;
    if (ref != 0x3F) {
        uint32_t sessionBlock = 0;
        if (!SessionKeyCrypt(token, iv, piece, pieceLen, encrypt, r.data.data(), sessionBlock))
            return Response::Status(kSwDataNotFound);
        return r;
    }
    if (!BlockCrypt(a.ins, a.data.data(), keyLen, iv, piece, pieceLen, encrypt, r.data.data()))
        return Response::Status(kSwWrongLength);
    return r;
}

}  // namespace

void SetSessionKey(Token& token, uint8_t algCla, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> v{algCla};
    v.insert(v.end(), key.begin(), key.end());
    token.Session()[kSessionKeyName] = v;
}

bool SessionKeyCrypt(Token& token, uint8_t* iv, const uint8_t* in, size_t len, bool encrypt, uint8_t* out,
                     uint32_t& block) {
    auto it = token.Session().find(kSessionKeyName);
    if (it == token.Session().end() || it->second.size() < 2) return false;
    const uint8_t alg = SessionAlgorithm(it->second[0]);
    block = BlockSize(alg);
    return BlockCrypt(alg, it->second.data() + 1, it->second.size() - 1, iv, in, len, encrypt, out);
}

bool SessionKeyDecrypt(Token& token, const uint8_t* in, size_t len, std::vector<uint8_t>& out) {
    out.resize(len);
    uint32_t block = 0;
    return SessionKeyCrypt(token, nullptr, in, len, false, out.data(), block);
}

// Extended channels. Session "ext.<setup channel>": mode, key (16), running IV (16). A setup frame is 20 or
// 36 bytes with its mode word; a data frame is whole blocks on a data channel whose setup channel was set up.
bool ProcessChannelFrame(Token& token, const uint8_t* bytes, size_t len, uint8_t channel, Response& out) {
    if (channel < 1 || channel > 4) return false;
    const bool setup = channel == 1 || channel == 3;
    const std::string name = "ext." + std::to_string(setup ? channel : channel - 1);
    if (setup) {
        if (len != 20 && len != 36) return false;
        const uint8_t mode = bytes[3];
        if (bytes[0] || bytes[1] || bytes[2] || (mode != 0 && mode != 2 && mode != 4 && mode != 6)) return false;
        const bool cbc = mode >= 4;
        if (len != (cbc ? 36u : 20u)) {
            out = Response::Status(kSwWrongLength);
            return true;
        }
        std::vector<uint8_t> v(33, 0);
        v[0] = mode;
        std::memcpy(v.data() + 1, bytes + 4, cbc ? 32 : 16);
        token.Session()[name] = v;
        out = Response();
        return true;
    }
    auto it = token.Session().find(name);
    if (it == token.Session().end() || len % 16 != 0) return false;
    std::vector<uint8_t>& st = it->second;
    const uint8_t mode = st[0];
    const bool cbc = mode >= 4;
    out = Response();
    out.data.resize(len);
    if (!BlockCrypt(kAlgSms4, st.data() + 1, 16, cbc ? st.data() + 17 : nullptr, bytes, len, (mode & 2) == 0,
                    out.data.data()))
        out = Response::Status(kSwWrongLength);
    return true;
}

void AddSymmCommands(CommandTable& table) {
    for (uint8_t ins : {kAlgSsf33, kAlgScb2, kAlgSms4, kAlgDes3, kAlgAes})
        table.Add({ins, -1, -1, kSmNone, CipherCommand, "SYMMETRIC CIPHER"});
}

}  // namespace vtoken::model
