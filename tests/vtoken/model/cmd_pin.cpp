// PIN and device-authentication commands of the token.
//
// The library seals every PIN block: the block XOR the token's last challenge (8 bytes, repeated) is
// SM2-encrypted under the DF's transport key 1F and sent in token order C1 (64) C2 C3 (32). The token unseals it
// with OpenSSL's SM2 and the challenge, which the sealed command uses up. Wrong PINs count down: 63Cx with x tries
// left (63C0 on the last one), 6983 once blocked. A right PIN restores the tries and sets the DF's security
// state, which the next DF selection clears.
#include "model/fs_model.h"

#include <openssl/evp.h>

#include <cstring>

namespace vtoken::model {

namespace {

constexpr uint16_t kSwLocked = 0x6983;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwConditions6985 = 0x6985;
constexpr uint16_t kSwKeyNotFound = 0x6A88;
constexpr uint16_t kSwAuthFailed = 0x6300;

// Recovers a sealed block of the expected length; 0 and the block, or the status word to answer.
uint16_t Unseal(Token& token, const std::vector<uint8_t>& data, size_t blockLen, std::vector<uint8_t>& block) {
    std::vector<uint8_t> challenge = token.LastChallenge();
    token.SetChallenge({});
    if (challenge.size() != 8) return kSwConditions6985;
    if (data.size() != blockLen + 96) return kSwWrongLength;
    Sm2KeyFile key;
    if (!LoadSm2Key(token.State(), CurrentDf(token), 0x1F, key) && !LoadSm2Key(token.State(), "3F00", 0x1F, key))
        return kSwKeyNotFound;
    if (!Sm2DecryptTokenOrder(key, data.data(), data.size(), block) || block.size() != blockLen)
        return kSwWrongData;
    for (size_t i = 0; i < blockLen; ++i) block[i] ^= challenge[i % 8];
    return 0;
}

// Checks a digest against a PIN of the current DF and counts the try.
uint16_t CheckPin(Token& token, uint8_t ref, const uint8_t* digest) {
    const std::string df = CurrentDf(token);
    PinRecord pin;
    if (!LoadPin(token.State(), df, ref, pin)) return kSwKeyNotFound;
    if (pin.left == 0) return kSwLocked;
    if (memcmp(pin.digest, digest, 16) != 0) {
        --pin.left;
        StorePin(token.State(), df, ref, pin);
        return uint16_t(0x63C0 | pin.left);
    }
    pin.left = pin.maxTries;
    StorePin(token.State(), df, ref, pin);
    SetVerified(token, ref == kPinUser ? "sec.user" : "sec.so", df);
    return kSwOk;
}

Response Verify(Token& token, const Command& c, uint8_t ref) {
    std::vector<uint8_t> block;
    if (uint16_t sw = Unseal(token, c.apdu.data, 16, block)) return Response::Status(sw);
    return Response::Status(CheckPin(token, ref, block.data()));
}

// 00 20 00 00: the user PIN.
Response VerifyUser(Token& token, const Command& c) { return Verify(token, c, kPinUser); }

// 00 2C 01 00: the SO PIN; 00 2C 00 00: SO digest then the new user digest, which replaces the user PIN.
Response ResetRetry(Token& token, const Command& c) {
    if (c.apdu.p1 == 0x01) return Verify(token, c, kPinSo);
    std::vector<uint8_t> block;
    if (uint16_t sw = Unseal(token, c.apdu.data, 32, block)) return Response::Status(sw);
    uint16_t sw = CheckPin(token, kPinSo, block.data());
    if (sw != kSwOk) return Response::Status(sw);
    PinRecord user;
    const std::string df = CurrentDf(token);
    if (!LoadPin(token.State(), df, kPinUser, user)) return Response::Status(kSwKeyNotFound);
    memcpy(user.digest, block.data() + 16, 16);
    user.left = user.maxTries;
    StorePin(token.State(), df, kPinUser, user);
    return Response();
}

// 00 24 00 0B / 04: old digest then new digest. 00 24 00 09: old then new device-authentication key (16 + 16).
Response ChangeReference(Token& token, const Command& c) {
    std::vector<uint8_t> block;
    if (c.apdu.p2 == 0x09) {
        if (uint16_t sw = Unseal(token, c.apdu.data, 32, block)) return Response::Status(sw);
        auto it = token.State().records.find("dev/devauth");
        if (it == token.State().records.end() || it->second.size() != 17) return Response::Status(kSwKeyNotFound);
        if (memcmp(it->second.data() + 1, block.data(), 16) != 0) return Response::Status(kSwAuthFailed);
        memcpy(it->second.data() + 1, block.data() + 16, 16);
        return Response();
    }
    if (c.apdu.p2 != kPinUser && c.apdu.p2 != kPinSo) return Response::Status(kSwWrongP1P2);
    if (uint16_t sw = Unseal(token, c.apdu.data, 32, block)) return Response::Status(sw);
    uint16_t sw = CheckPin(token, c.apdu.p2, block.data());
    if (sw != kSwOk) return Response::Status(sw);
    const std::string df = CurrentDf(token);
    PinRecord pin;
    LoadPin(token.State(), df, c.apdu.p2, pin);
    memcpy(pin.digest, block.data() + 16, 16);
    StorePin(token.State(), df, c.apdu.p2, pin);
    return Response();
}

// 00 82 00 00 10: the challenge's 8 bytes and 8 zero bytes encrypted in ECB under the device-authentication key
// (SM4 in this model for every algorithm byte).
Response ExternalAuthenticate(Token& token, const Command& c) {
    std::vector<uint8_t> challenge = token.LastChallenge();
    token.SetChallenge({});
    if (c.apdu.data.size() != 16) return Response::Status(kSwWrongLength);
    auto it = token.State().records.find("dev/devauth");
    if (challenge.size() != 8 || it == token.State().records.end() || it->second.size() != 17)
        return Response::Status(kSwConditions6985);
    uint8_t plain[16] = {0};
    memcpy(plain, challenge.data(), 8);
    uint8_t expect[32];
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, it->second.data() + 1, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, expect, &len, plain, 16) == 1 &&
              EVP_EncryptFinal_ex(ctx, expect + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || memcmp(expect, c.apdu.data.data(), 16) != 0) return Response::Status(kSwAuthFailed);
    token.Session()["sec.devauth"] = {1};
    return Response();
}

}  // namespace

void AddPinCommands(CommandTable& table) {
    table.Add({0x20, 0x00, 0x00, kSmNone, VerifyUser, "VERIFY"});
    table.Add({0x2C, -1, 0x00, kSmNone, ResetRetry, "RESET RETRY COUNTER"});
    table.Add({0x24, 0x00, -1, kSmNone, ChangeReference, "CHANGE REFERENCE DATA"});
    table.Add({0x82, 0x00, 0x00, kSmNone, ExternalAuthenticate, "EXTERNAL AUTHENTICATE"});
}

}  // namespace vtoken::model
