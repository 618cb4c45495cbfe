/*
 * SM2 hashing on the token (set up with a key's public part, fed in chained pieces, closed by the digest), the
 * import of a session key that arrives SM2-encrypted to a token key, and the writing of an SM2 key pair whose
 * private part arrives enciphered under that session key.
 *
 * GM/T 0016 records are read at their standard offsets (each 32-byte value right-aligned in a 64-byte field).
 */
#include <memory>
#include <new>

#include "token/gm_blob_layout.h"
#include "token/tokenM7.h"

namespace {

using namespace gm_blob;  // record offsets, kValueLen, kSm2CipherOverhead, Bytes()

constexpr uint8_t kSm2PublicPart = 0x19;
constexpr uint32_t kHashPiece = 2000;
constexpr uint32_t kHashWorkBuffer = 2048;
constexpr uint32_t kHashAnswerCapacity = 64;
constexpr uint32_t kFinalAnswerCapacity = 159;
constexpr uint32_t kImportAnswerCapacity = 299;
constexpr uint32_t kMaxSessionCipherLen = 0xFF - kSm2CipherOverhead;  // the whole command data has a one-byte Lc

}  // namespace

CK_RV CTokenM7::SM2HashInit(uint8_t keyNumber) {
    const uint8_t tmpl[7] = {0x80, 0x01, 0x42, 0x84, 0x02, keyNumber, kSm2PublicPart};
    APDU mse(0x00, 0x22, 0x41, 0xB6, sizeof(tmpl), tmpl, 0);
    uint8_t answer[kHashAnswerCapacity];
    uint32_t got = sizeof(answer);
    return SendAPDU(&mse, answer, &got, nullptr, 0, 0, kTokenTimeoutMs) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenM7::SM2HashUpdate(const uint8_t* data, uint32_t len) {
    if (!data && len) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kHashWorkBuffer]);
    if (!work) return CKR_HOST_MEMORY;
    uint32_t done = 0;
    do {
        const uint32_t piece = len - done > kHashPiece ? kHashPiece : len - done;
        // CLA 10: every piece is a link of the chain that the unchained final command closes.
        APDU apdu(0x10, 0x2A, 0x90, 0x80, piece, piece ? data + done : nullptr, 0x20);
        uint32_t got = kHashAnswerCapacity;
        if (SendAPDU(&apdu, work.get(), &got, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
        done += piece;
    } while (done < len);
    return CKR_OK;
}

CK_RV CTokenM7::SM2HashFinal(uint8_t* digest, uint32_t* digestLen) {
    APDU apdu(0x00, 0x2A, 0x90, 0x80, 0, nullptr, 0);
    uint8_t answer[kFinalAnswerCapacity];
    uint32_t got = sizeof(answer);
    if (SendAPDU(&apdu, answer, &got, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(answer, got, digest, digestLen, ShortBuffer::KeepLength);
}

/*
 * Session-key import: CLA of the algorithm, D0, key number, 19, one Lc byte, then X, Y, C2 and C3. A CipherLen
 * that would not fit the one-byte Lc is refused before anything is built.
 */
CK_RV CTokenM7::SM2ImportSessionKey(uint8_t keyNumber, uint32_t algId, const ECCCIPHERBLOB* cipher, uint32_t) {
    if (!cipher) return SAR_INVALIDPARAMERR;
    uint8_t cla = 0;
    switch (algId) {
    case SGD_SM1_ECB: cla = 0x00; break;
    case SGD_SSF33_ECB: cla = 0x80; break;
    case SGD_SMS4_ECB: cla = 0xC0; break;
    default: return CKR_MECHANISM_INVALID;
    }
    const uint32_t cipherLen = LoadHost32(Bytes(cipher) + kCipherLenAt);
    // The record's Cipher field holds the C2 bytes; the one-byte Lc bounds how many there can be.
    if (cipherLen > kMaxSessionCipherLen) return SAR_INVALIDPARAMERR;

    ApduBuilder cmd(cla, 0xD0, keyNumber, kSm2PublicPart, 5 + 0xFF);
    cmd.Byte(static_cast<uint8_t>(cipherLen + kSm2CipherOverhead))
        .Bytes(Bytes(cipher) + kCipherX, kValueLen)
        .Bytes(Bytes(cipher) + kCipherY, kValueLen)
        .Bytes(Bytes(cipher) + kCipherData, cipherLen)
        .Bytes(Bytes(cipher) + kCipherHash, kValueLen);
    uint8_t answer[kImportAnswerCapacity];
    uint32_t got = sizeof(answer);
    return TransmitCommand(cmd, answer, &got) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

/* Key-pair write: 00 D4 number 1A 80, the 64-byte protected private part as given, then X and Y. */
CK_RV CTokenM7::SM2WriteKeyPair(uint8_t keyNumber, const uint8_t* privatePart64, uint32_t,
                                const ECCPUBLICKEYBLOB* pub) {
    if (!pub || !privatePart64) return SAR_INVALIDPARAMERR;
    ApduBuilder cmd(0x00, 0xD4, keyNumber, 0x1A, 5 + 128);
    cmd.Lc(128).Bytes(privatePart64, 64).Bytes(Bytes(pub) + kPubX, kValueLen).Bytes(Bytes(pub) + kPubY, kValueLen);
    uint8_t answer[kImportAnswerCapacity];
    uint32_t got = sizeof(answer);
    return TransmitCommand(cmd, answer, &got) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}
