/*
 * SM2 commands of the token: key-pair generation in a key file, the public point, signing a digest and
 * decrypting with a private key that never leaves the token, and the external commands in which the host hands
 * the key to the token together with the data.
 *
 * The GM/T 0016 records are read and written at their standard byte offsets (each 32-byte value right-aligned
 * in a 64-byte field); the driver needs no more of their definition than that.
 */
#include <cstring>
#include <vector>

#include "token/gm_blob_layout.h"
#include "token/secret_wiper.h"
#include "token/tokenM7.h"

namespace {

using namespace gm_blob;  // record offsets, kValueLen, kSm2CipherOverhead, Bytes()

constexpr uint8_t kPrivatePart = 0x11;
constexpr uint32_t kAnswerCapacity = 159;
constexpr uint32_t kSignatureLen = 64;

// Command buffers of the members: the digest signature builds in 160 bytes, the external commands in 300
// (330 for the external encryption). A command that does not fit is refused before anything is sent. The
// external commands take their answer into the whole buffer: a 64-byte signature of a short message is longer
// than the command that asked for it.
constexpr size_t kSignCommandBuffer = 160;
constexpr size_t kExtCommandBuffer = 300;
constexpr size_t kExtEncryptCommandBuffer = 330;
constexpr uint32_t kExtEncryptAnswerLen = 128;
constexpr uint32_t kExtOperationAnswerCapacity = 256;

// The external verification: 6F08 is a signature that does not verify.
constexpr StatusRow<CK_RV> kVerifyStatus[] = {
    {kSwSuccess, CKR_OK},
    {0x6F08, CKR_SIGNATURE_INVALID},
};

// Ciphertexts for the on-token decryption: the command (header, extended Lc, X, Y, C2, C3) must fit one
// exchange, and the answer (plaintext and status word) as well.
constexpr uint32_t kMaxDecryptCipherLen = kMaxSerialisedCommand - 7 - kSm2CipherOverhead;

// The most bytes of any command of this unit that has no buffer size of its own: the MSE SET and GENERATE
// commands, the queries and the decryption command (whose size the cipher bound keeps within one exchange).
constexpr uint32_t kCommandBuffer = kMaxSerialisedCommand;

// Writes a 64-byte r || s answer into a signature record.
CK_RV StoreSignature(const uint8_t* answer, uint32_t answerLen, Struct_ECCSIGNATUREBLOB* signature) {
    if (!signature || answerLen != kSignatureLen) return CKR_SIGNATURE_INVALID;
    uint8_t* rec = Bytes(signature);
    std::memset(rec, 0, kSignatureRecordLen);
    std::memcpy(rec + kSigR, answer, kValueLen);
    std::memcpy(rec + kSigS, answer + kValueLen, kValueLen);
    return CKR_OK;
}

uint32_t CipherLenOf(const Struct_ECCCIPHERBLOB* cipher) { return LoadHost32(Bytes(cipher) + kCipherLenAt); }

// MSE SET 00 22 P1 P2 with a template: algorithm reference, then the key file (number, part).
uint16_t SetSecurityEnvironment(CTokenM7* token, uint8_t p1, uint8_t p2, uint8_t algRef, uint8_t keyNumber,
                                uint8_t keyPart, uint32_t answerCapacity) {
    const uint8_t tmpl[7] = {0x80, 0x01, algRef, 0x83, 0x02, keyNumber, keyPart};
    ApduBuilder cmd(0x00, 0x22, p1, p2, kCommandBuffer);
    cmd.Lc(sizeof(tmpl)).Bytes(tmpl, sizeof(tmpl));
    std::vector<uint8_t> answer(answerCapacity);
    uint32_t answerLen = answerCapacity;
    return token->TransmitCommand(cmd, answer.data(), &answerLen);
}

}  // namespace

CK_RV CTokenM7::SM2GetData(uint8_t* answer, uint32_t* answerLen) {
    ApduBuilder cmd(0x80, 0x44, 0x00, 0x00, kCommandBuffer);
    cmd.Byte(0x00);
    uint8_t buf[kAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (TransmitCommand(cmd, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(buf, got, answer, answerLen, ShortBuffer::KeepLength);
}

CK_RV CTokenM7::SM2GenKeyPair(uint8_t keyNumber, uint8_t /*keyByte2*/, uint32_t /*keyBits*/, uint8_t keyPart) {
    uint8_t buf[kAnswerCapacity];
    const uint8_t ref[4] = {0x83, 0x02, keyNumber, keyPart};
    ApduBuilder mse(0x00, 0x22, 0x01, 0xB8, kCommandBuffer);
    mse.Lc(sizeof(ref)).Bytes(ref, sizeof(ref));
    uint32_t got = sizeof(buf);
    if (TransmitCommand(mse, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;

    const uint8_t bits[2] = {0x01, 0x00};  // a 256-bit key
    ApduBuilder gen(0x00, 0x46, 0x00, 0x01, kCommandBuffer);
    gen.Lc(sizeof(bits)).Bytes(bits, sizeof(bits));
    got = sizeof(buf);
    if (TransmitCommand(gen, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CTokenM7::SM2ReadPubKey(uint8_t keyNumber, uint8_t keyPart, uint8_t* answer, uint32_t* answerLen) {
    ApduBuilder cmd(0x80, 0xE6, keyPart, keyNumber, kCommandBuffer);
    cmd.Le(0x40);
    uint8_t buf[kAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (TransmitCommand(cmd, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(buf, got, answer, answerLen, ShortBuffer::KeepLength);
}

CK_RV CTokenM7::Reserved103() { return CKR_OK; }
CK_RV CTokenM7::Reserved104() { return CKR_OK; }
CK_RV CTokenM7::Reserved106() { return CKR_OK; }
CK_RV CTokenM7::Reserved107() { return CKR_OK; }

CK_RV CTokenM7::SM2SignHash(uint8_t keyNumber, const uint8_t* digest, uint32_t digestLen,
                            Struct_ECCSIGNATUREBLOB* signature) {
    // The digest travels behind a one-byte Lc in a 160-byte command.
    if (!digest || digestLen == 0 || digestLen > kSignCommandBuffer - 5) return CKR_ARGUMENTS_BAD;

    if (SetSecurityEnvironment(this, 0x41, 0xB6, 0x42, keyNumber, kPrivatePart, 12) != kSwSuccess)
        return CKR_DEVICE_ERROR;

    uint8_t buf[kAnswerCapacity];
    ApduBuilder hash(0x00, 0x2A, 0x90, 0x81, kSignCommandBuffer);
    hash.Lc(digestLen).Bytes(digest, digestLen);
    uint32_t got = sizeof(buf);
    if (TransmitCommand(hash, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;

    ApduBuilder cds(0x00, 0x2A, 0x9E, 0x00, kSignCommandBuffer);
    cds.Byte(0x00);
    got = sizeof(buf);
    if (TransmitCommand(cds, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return StoreSignature(buf, got, signature);
}

CK_RV CTokenM7::SM2Decrypt(uint8_t keyNumber, const Struct_ECCCIPHERBLOB* pbCipherText, uint8_t* plain,
                           uint32_t* plainLen) {
    if (!pbCipherText) return CKR_ARGUMENTS_BAD;
    const uint8_t* rec = Bytes(pbCipherText);
    const uint32_t cipherLen = CipherLenOf(pbCipherText);
    // Bound the caller's length before anything is sized from it: no wrap of CipherLen + 96, no cut of Lc.
    if (cipherLen == 0 || cipherLen > kMaxDecryptCipherLen) return CKR_ARGUMENTS_BAD;

    if (SetSecurityEnvironment(this, 0x81, 0xB8, 0x83, keyNumber, kPrivatePart, 12) != kSwSuccess)
        return CKR_DEVICE_ERROR;

    ApduBuilder cmd(0x00, 0x2A, 0x80, 0x86, kCommandBuffer);
    cmd.Lc(cipherLen + kSm2CipherOverhead)
        .Bytes(rec + kCipherX, kValueLen)
        .Bytes(rec + kCipherY, kValueLen)
        .Bytes(rec + kCipherData, cipherLen)
        .Bytes(rec + kCipherHash, kValueLen);

    SecretBuffer answer(cipherLen + 4);  // the plaintext
    if (!answer) return CKR_HOST_MEMORY;
    uint32_t got = cipherLen + 4;
    if (TransmitCommand(cmd, answer.get(), &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(answer.get(), got, plain, plainLen);
}

/*
 * The external encryption answers C1 (X, Y), C2 and C3 of a 32-byte block. They are stored in the standard
 * cipher record layout (X, Y, HASH = C3, CipherLen = 32, Cipher = C2); the record must hold 32 cipher bytes.
 */
CK_RV CTokenM7::SM2ExtEncrypt(const Struct_ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                              Struct_ECCCIPHERBLOB* cipher) {
    if (!pub || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
    const size_t body = 2 * kValueLen + static_cast<size_t>(dataLen);
    if (4 + LengthFieldSize(body) + body > kExtEncryptCommandBuffer) return CKR_ARGUMENTS_BAD;

    ApduBuilder cmd(0x80, 0x75, 0x00, 0x00, kExtEncryptCommandBuffer);
    cmd.Lc(body).Bytes(Bytes(pub) + kPubX, kValueLen).Bytes(Bytes(pub) + kPubY, kValueLen).Bytes(data, dataLen);
    uint8_t answer[kExtEncryptCommandBuffer];
    uint32_t got = sizeof(answer);
    if (TransmitCommand(cmd, answer, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    if (!cipher || got != kExtEncryptAnswerLen) return CKR_SIGNATURE_INVALID;

    uint8_t* rec = Bytes(cipher);
    std::memset(rec, 0, kCipherRecordHeader + kValueLen);
    std::memcpy(rec + kCipherX, answer, kValueLen);
    std::memcpy(rec + kCipherY, answer + kValueLen, kValueLen);
    std::memcpy(rec + kCipherData, answer + 2 * kValueLen, kValueLen);
    std::memcpy(rec + kCipherHash, answer + 3 * kValueLen, kValueLen);
    StoreHost32(rec + kCipherLenAt, kValueLen);
    return CKR_OK;
}

/* The counterpart of SM2ExtEncrypt: a record with 32 cipher bytes, sent as X, Y, C2, C3 and the private value. */
CK_RV CTokenM7::SM2ExtDecrypt(const Struct_ECCPRIVATEKEYBLOB* prv, const Struct_ECCCIPHERBLOB* cipher,
                              uint8_t* plain, uint32_t* plainLen) {
    if (!prv || !cipher || !plainLen) return CKR_ARGUMENTS_BAD;
    if (CipherLenOf(cipher) != kValueLen) return CKR_ARGUMENTS_BAD;
    const uint8_t* rec = Bytes(cipher);
    ApduBuilder cmd(0x80, 0x75, 0x01, 0x00, kExtCommandBuffer);
    cmd.Lc(5 * kValueLen)
        .Bytes(rec + kCipherX, kValueLen)
        .Bytes(rec + kCipherY, kValueLen)
        .Bytes(rec + kCipherData, kValueLen)
        .Bytes(rec + kCipherHash, kValueLen)
        .Bytes(Bytes(prv) + kPrvD, kValueLen);
    uint8_t answer[kExtCommandBuffer];
    Wiper wipe(answer, sizeof(answer));  // the plaintext
    uint32_t got = sizeof(answer);
    if (TransmitCommand(cmd, answer, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(answer, got, plain, plainLen, ShortBuffer::KeepLength);
}

CK_RV CTokenM7::SM2ExtSign(const Struct_ECCPRIVATEKEYBLOB* prv, const uint8_t* data, uint32_t dataLen,
                           Struct_ECCSIGNATUREBLOB* signature) {
    if (!prv || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
    const size_t body = kValueLen + static_cast<size_t>(dataLen);
    if (4 + LengthFieldSize(body) + body > kExtCommandBuffer) return CKR_ARGUMENTS_BAD;
    ApduBuilder cmd(0x80, 0x74, 0x00, 0x00, kExtCommandBuffer);
    cmd.Lc(body).Bytes(Bytes(prv) + kPrvD, kValueLen).Bytes(data, dataLen);
    uint8_t answer[kExtCommandBuffer];
    uint32_t got = sizeof(answer);
    if (TransmitCommand(cmd, answer, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return StoreSignature(answer, got, signature);
}

CK_RV CTokenM7::SM2ExtVerify(const Struct_ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                             const Struct_ECCSIGNATUREBLOB* signature) {
    if (!pub || !signature || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
    const size_t body = 4 * kValueLen + static_cast<size_t>(dataLen);
    if (4 + LengthFieldSize(body) + body > kExtCommandBuffer) return CKR_ARGUMENTS_BAD;
    ApduBuilder cmd(0x80, 0x74, 0x01, 0x00, kExtCommandBuffer);
    cmd.Lc(body)
        .Bytes(Bytes(pub) + kPubX, kValueLen)
        .Bytes(Bytes(pub) + kPubY, kValueLen)
        .Bytes(Bytes(signature) + kSigR, kValueLen)
        .Bytes(Bytes(signature) + kSigS, kValueLen)
        .Bytes(data, dataLen);
    uint8_t answer[kExtCommandBuffer];
    uint32_t got = sizeof(answer);
    return MapStatus(kVerifyStatus, TransmitCommand(cmd, answer, &got), CKR_DEVICE_ERROR);
}

CK_RV CTokenM7::SM2ExtOperation(const Struct_ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                                uint8_t* answer, uint32_t* answerLen) {
    if (!pub || !answer || !answerLen || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
    const size_t body = 2 * kValueLen + static_cast<size_t>(dataLen);
    if (4 + LengthFieldSize(body) + body > kExtCommandBuffer) return CKR_ARGUMENTS_BAD;
    ApduBuilder cmd(0x80, 0xDB, 0x00, 0x00, kExtCommandBuffer);
    cmd.Lc(body).Bytes(Bytes(pub) + kPubX, kValueLen).Bytes(Bytes(pub) + kPubY, kValueLen).Bytes(data, dataLen);
    uint8_t buf[kExtOperationAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (TransmitCommand(cmd, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(buf, got, answer, answerLen, ShortBuffer::KeepLength);
}
