/*
 * SM2 commands of the token: key-pair generation in a key file, the public point, signing a digest and
 * decrypting with a private key that never leaves the token, and the external commands in which the host hands
 * the key to the token together with the data.
 *
 * The GM/T 0016 records are read and written at their standard byte offsets (each 32-byte value right-aligned
 * in a 64-byte field); the driver needs no more of their definition than that.
 */
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "token/gm_blob_layout.h"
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

// Ciphertexts for the on-token decryption: the command (header, extended Lc, X, Y, C2, C3) must fit one
// exchange, and the answer (plaintext and status word) as well.
constexpr uint32_t kMaxDecryptCipherLen = kMaxSerialisedCommand - 7 - kSm2CipherOverhead;

// Command under construction: header, a short or extended Lc, data.
class RawCommand {
public:
    RawCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) : m_bytes{cla, ins, p1, p2} {}
    void Lc(size_t dataLen) {
        if (dataLen < 256) {
            m_bytes.push_back(static_cast<uint8_t>(dataLen));
        } else {
            m_bytes.push_back(0x00);
            m_bytes.push_back(static_cast<uint8_t>(dataLen >> 8));
            m_bytes.push_back(static_cast<uint8_t>(dataLen));
        }
    }
    void Byte(uint8_t b) { m_bytes.push_back(b); }
    void Append(const uint8_t* p, size_t n) { m_bytes.insert(m_bytes.end(), p, p + n); }
    void Zeros(size_t n) { m_bytes.insert(m_bytes.end(), n, 0); }
    size_t Size() const { return m_bytes.size(); }
    uint16_t Send(CTokenM7* token, uint8_t* answer, uint32_t* answerLen) const {
        return token->TransmitRaw(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()), answer, answerLen,
                                  kTokenTimeoutMs);
    }

private:
    std::vector<uint8_t> m_bytes;
};

size_t LcFieldSize(size_t dataLen) { return dataLen < 256 ? 1 : 3; }

// Answer convention of this unit: no buffer reports the length; a buffer too small gives
// CKR_BUFFER_TOO_SMALL with the length word unchanged; otherwise copy and report.
CK_RV DeliverAnswer(const uint8_t* data, uint32_t n, uint8_t* out, uint32_t* outLen) {
    if (!out) {
        if (outLen) *outLen = n;
        return CKR_OK;
    }
    if (!outLen) return CKR_ARGUMENTS_BAD;
    if (*outLen < n) return CKR_BUFFER_TOO_SMALL;
    if (n) std::memcpy(out, data, n);
    *outLen = n;
    return CKR_OK;
}

// Writes a 64-byte r || s answer into a signature record.
CK_RV StoreSignature(const uint8_t* answer, uint32_t answerLen, Struct_ECCSIGNATUREBLOB* signature) {
    if (!signature || answerLen != kSignatureLen) return CKR_SIGNATURE_INVALID;
    uint8_t* rec = Bytes(signature);
    std::memset(rec, 0, kSignatureRecordLen);
    std::memcpy(rec + kSigR, answer, kValueLen);
    std::memcpy(rec + kSigS, answer + kValueLen, kValueLen);
    return CKR_OK;
}

uint32_t CipherLenOf(const Struct_ECCCIPHERBLOB* cipher) {
    uint32_t len;
    std::memcpy(&len, Bytes(cipher) + kCipherLenAt, sizeof(len));  // host order, unaligned
    return len;
}

// MSE SET 00 22 P1 P2 with a template: algorithm reference, then the key file (number, part).
uint16_t SetSecurityEnvironment(CTokenM7* token, uint8_t p1, uint8_t p2, uint8_t algRef, uint8_t keyNumber,
                                uint8_t keyPart, uint32_t answerCapacity) {
    RawCommand cmd(0x00, 0x22, p1, p2);
    const uint8_t tmpl[7] = {0x80, 0x01, algRef, 0x83, 0x02, keyNumber, keyPart};
    cmd.Lc(sizeof(tmpl));
    cmd.Append(tmpl, sizeof(tmpl));
    std::vector<uint8_t> answer(answerCapacity);
    uint32_t answerLen = answerCapacity;
    return cmd.Send(token, answer.data(), &answerLen);
}

}  // namespace

CK_RV CTokenM7::SM2GetData(uint8_t* answer, uint32_t* answerLen) {
    RawCommand cmd(0x80, 0x44, 0x00, 0x00);
    cmd.Byte(0x00);
    uint8_t buf[kAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (cmd.Send(this, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(buf, got, answer, answerLen);
}

CK_RV CTokenM7::SM2GenKeyPair(uint8_t keyNumber, uint8_t /*keyByte2*/, uint32_t /*keyBits*/, uint8_t keyPart) {
    uint8_t buf[kAnswerCapacity];
    RawCommand mse(0x00, 0x22, 0x01, 0xB8);
    const uint8_t ref[4] = {0x83, 0x02, keyNumber, keyPart};
    mse.Lc(sizeof(ref));
    mse.Append(ref, sizeof(ref));
    uint32_t got = sizeof(buf);
    if (mse.Send(this, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;

    RawCommand gen(0x00, 0x46, 0x00, 0x01);
    const uint8_t bits[2] = {0x01, 0x00};  // a 256-bit key
    gen.Lc(sizeof(bits));
    gen.Append(bits, sizeof(bits));
    got = sizeof(buf);
    if (gen.Send(this, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return CKR_OK;
}

CK_RV CTokenM7::SM2ReadPubKey(uint8_t keyNumber, uint8_t keyPart, uint8_t* answer, uint32_t* answerLen) {
    RawCommand cmd(0x80, 0xE6, keyPart, keyNumber);
    cmd.Byte(0x40);
    uint8_t buf[kAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (cmd.Send(this, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(buf, got, answer, answerLen);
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
    RawCommand hash(0x00, 0x2A, 0x90, 0x81);
    hash.Lc(digestLen);
    hash.Append(digest, digestLen);
    uint32_t got = sizeof(buf);
    if (hash.Send(this, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;

    RawCommand cds(0x00, 0x2A, 0x9E, 0x00);
    cds.Byte(0x00);
    got = sizeof(buf);
    if (cds.Send(this, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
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

    RawCommand cmd(0x00, 0x2A, 0x80, 0x86);
    cmd.Lc(cipherLen + kSm2CipherOverhead);
    cmd.Append(rec + kCipherX, kValueLen);
    cmd.Append(rec + kCipherY, kValueLen);
    cmd.Append(rec + kCipherData, cipherLen);
    cmd.Append(rec + kCipherHash, kValueLen);

    std::unique_ptr<uint8_t[]> answer(new (std::nothrow) uint8_t[cipherLen + 4]);
    if (!answer) return CKR_HOST_MEMORY;
    uint32_t got = cipherLen + 4;
    if (cmd.Send(this, answer.get(), &got) != kSwSuccess) return CKR_DEVICE_ERROR;

    if (!plain) {
        if (plainLen) *plainLen = got;
        return CKR_OK;
    }
    if (!plainLen) return CKR_OK;
    if (*plainLen < got) {
        *plainLen = got;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(plain, answer.get(), got);
    *plainLen = got;
    return CKR_OK;
}

/*
 * The external encryption answers C1 (X, Y), C2 and C3 of a 32-byte block. They are stored in the standard
 * cipher record layout (X, Y, HASH = C3, CipherLen = 32, Cipher = C2); the record must hold 32 cipher bytes.
 */
CK_RV CTokenM7::SM2ExtEncrypt(const Struct_ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                              Struct_ECCCIPHERBLOB* cipher) {
    if (!pub || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
    const size_t body = 2 * kValueLen + static_cast<size_t>(dataLen);
    if (4 + LcFieldSize(body) + body > kExtEncryptCommandBuffer) return CKR_ARGUMENTS_BAD;

    RawCommand cmd(0x80, 0x75, 0x00, 0x00);
    cmd.Lc(body);
    cmd.Append(Bytes(pub) + kPubX, kValueLen);
    cmd.Append(Bytes(pub) + kPubY, kValueLen);
    if (dataLen) cmd.Append(data, dataLen);
    uint8_t answer[kExtEncryptCommandBuffer];
    uint32_t got = sizeof(answer);
    if (cmd.Send(this, answer, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    if (!cipher || got != kExtEncryptAnswerLen) return CKR_SIGNATURE_INVALID;

    uint8_t* rec = Bytes(cipher);
    std::memset(rec, 0, kCipherRecordHeader + kValueLen);
    std::memcpy(rec + kCipherX, answer, kValueLen);
    std::memcpy(rec + kCipherY, answer + kValueLen, kValueLen);
    std::memcpy(rec + kCipherData, answer + 2 * kValueLen, kValueLen);
    std::memcpy(rec + kCipherHash, answer + 3 * kValueLen, kValueLen);
    const uint32_t c2Len = kValueLen;
    std::memcpy(rec + kCipherLenAt, &c2Len, sizeof(c2Len));
    return CKR_OK;
}

/* The counterpart of SM2ExtEncrypt: a record with 32 cipher bytes, sent as X, Y, C2, C3 and the private value. */
CK_RV CTokenM7::SM2ExtDecrypt(const Struct_ECCPRIVATEKEYBLOB* prv, const Struct_ECCCIPHERBLOB* cipher,
                              uint8_t* plain, uint32_t* plainLen) {
    if (!prv || !cipher || !plainLen) return CKR_ARGUMENTS_BAD;
    if (CipherLenOf(cipher) != kValueLen) return CKR_ARGUMENTS_BAD;
    const uint8_t* rec = Bytes(cipher);
    RawCommand cmd(0x80, 0x75, 0x01, 0x00);
    cmd.Lc(5 * kValueLen);
    cmd.Append(rec + kCipherX, kValueLen);
    cmd.Append(rec + kCipherY, kValueLen);
    cmd.Append(rec + kCipherData, kValueLen);
    cmd.Append(rec + kCipherHash, kValueLen);
    cmd.Append(Bytes(prv) + kPrvD, kValueLen);
    uint8_t answer[kExtCommandBuffer];
    uint32_t got = sizeof(answer);
    if (cmd.Send(this, answer, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    if (plain) {
        if (*plainLen < got) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(plain, answer, got);
    }
    *plainLen = got;
    return CKR_OK;
}

CK_RV CTokenM7::SM2ExtSign(const Struct_ECCPRIVATEKEYBLOB* prv, const uint8_t* data, uint32_t dataLen,
                           Struct_ECCSIGNATUREBLOB* signature) {
    if (!prv || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
    const size_t body = kValueLen + static_cast<size_t>(dataLen);
    if (4 + LcFieldSize(body) + body > kExtCommandBuffer) return CKR_ARGUMENTS_BAD;
    RawCommand cmd(0x80, 0x74, 0x00, 0x00);
    cmd.Lc(body);
    cmd.Append(Bytes(prv) + kPrvD, kValueLen);
    if (dataLen) cmd.Append(data, dataLen);
    uint8_t answer[kExtCommandBuffer];
    uint32_t got = sizeof(answer);
    if (cmd.Send(this, answer, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return StoreSignature(answer, got, signature);
}

CK_RV CTokenM7::SM2ExtVerify(const Struct_ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                             const Struct_ECCSIGNATUREBLOB* signature) {
    if (!pub || !signature || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
    const size_t body = 4 * kValueLen + static_cast<size_t>(dataLen);
    if (4 + LcFieldSize(body) + body > kExtCommandBuffer) return CKR_ARGUMENTS_BAD;
    RawCommand cmd(0x80, 0x74, 0x01, 0x00);
    cmd.Lc(body);
    cmd.Append(Bytes(pub) + kPubX, kValueLen);
    cmd.Append(Bytes(pub) + kPubY, kValueLen);
    cmd.Append(Bytes(signature) + kSigR, kValueLen);
    cmd.Append(Bytes(signature) + kSigS, kValueLen);
    if (dataLen) cmd.Append(data, dataLen);
    uint8_t answer[kExtCommandBuffer];
    uint32_t got = sizeof(answer);
    uint16_t sw = cmd.Send(this, answer, &got);
    if (sw == kSwSuccess) return CKR_OK;
    return sw == 0x6F08 ? CKR_SIGNATURE_INVALID : CKR_DEVICE_ERROR;
}

CK_RV CTokenM7::SM2ExtOperation(const Struct_ECCPUBLICKEYBLOB* pub, const uint8_t* data, uint32_t dataLen,
                                uint8_t* answer, uint32_t* answerLen) {
    if (!pub || !answer || !answerLen || (!data && dataLen)) return CKR_ARGUMENTS_BAD;
    const size_t body = 2 * kValueLen + static_cast<size_t>(dataLen);
    if (4 + LcFieldSize(body) + body > kExtCommandBuffer) return CKR_ARGUMENTS_BAD;
    RawCommand cmd(0x80, 0xDB, 0x00, 0x00);
    cmd.Lc(body);
    cmd.Append(Bytes(pub) + kPubX, kValueLen);
    cmd.Append(Bytes(pub) + kPubY, kValueLen);
    if (dataLen) cmd.Append(data, dataLen);
    uint8_t buf[kExtOperationAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (cmd.Send(this, buf, &got) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(buf, got, answer, answerLen);
}
