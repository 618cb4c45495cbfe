/*
 * RSA key commands: key pairs live in the token's key files and never leave it. The host generates a pair,
 * reads its public key, runs the raw private-key operation on a block it padded itself, imports a symmetric
 * key wrapped under a pair and imports a pair that arrives encrypted under that symmetric key.
 *
 * Key files are named by a reference byte that depends on how this device is framed (RsaKeyReference); the
 * second byte names the part of the pair.
 */
#include <cstring>

#include "share/source/byte_reader.h"
#include "share/source/utils.h"
#include "token/secret_wiper.h"
#include "token/tokenM7.h"

namespace {

constexpr uint8_t kPublicPart = 0x2A;
constexpr uint8_t kPrivatePart = 0x22;
constexpr uint32_t kRsaAnswerCapacity = 300;
constexpr uint8_t kExponentTag = 0x45;
constexpr uint8_t kModulusTag = 0x4E;
constexpr uint32_t kImportSelfMaxData = 0xFFFF;  // two length bytes on the wire

// The token sends its numbers least significant byte first; the host hands them out big-endian.
void CopyReversed(uint8_t* dst, const uint8_t* src, uint32_t n) {
    std::memcpy(dst, src, n);
    ReverseBytes(dst, n);
}

}  // namespace

CK_RV CTokenM7::GenerateRSAKeyPair(uint8_t keyNumber, uint8_t, uint32_t modulusBits, const uint8_t*, uint32_t,
                                   uint8_t* answer, uint32_t* answerLen) {
    uint8_t ref = 0;
    CK_RV rv = RsaKeyReference(keyNumber, &ref);
    if (rv != CKR_OK) return rv;
    if (modulusBits == 0 || modulusBits > 0xFFFF) return CKR_ARGUMENTS_BAD;

    const uint8_t tmpl[4] = {0x83, 0x02, ref, kPublicPart};
    APDU mse(0x00, 0x22, 0x01, 0xB8, sizeof(tmpl), tmpl, 0);
    if (SendAPDU(&mse, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;

    uint8_t bits[2];
    StoreBe16(bits, static_cast<uint16_t>(modulusBits));
    APDU gen(0x00, 0x46, 0x00, 0x00, sizeof(bits), bits, 0);
    uint8_t buf[kRsaAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (SendAPDU(&gen, buf, &got, nullptr, 0, 0, kRsaKeyGenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(buf, got, answer, answerLen);
}

CK_RV CTokenM7::RSAPrvRawCipher(uint8_t keyNumber, const uint8_t* pbInputData, uint32_t inputLen, uint8_t* output,
                                uint32_t* outputLen) {
    if (!pbInputData || !outputLen) return CKR_ARGUMENTS_BAD;
    uint8_t ref = 0;
    CK_RV rv = RsaKeyReference(keyNumber, &ref);
    if (rv != CKR_OK) return rv;

    const uint8_t tmpl[7] = {0x80, 0x01, 0x80, 0x83, 0x02, ref, kPrivatePart};
    APDU mse(0x00, 0x22, 0x41, 0xB8, sizeof(tmpl), tmpl, 0);
    if (SendAPDU(&mse, nullptr, nullptr, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;

    APDU pso(0x00, 0x2A, 0x86, 0x80, inputLen, pbInputData, 0);
    uint8_t buf[kRsaAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (SendAPDU(&pso, buf, &got, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverAnswer(buf, got, output, outputLen);
}

CK_RV CTokenM7::RSAPrvSignHash(uint8_t, const uint8_t* pbInputData, uint32_t, uint8_t*, uint32_t*) {
    if (!pbInputData) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV CTokenM7::PrepareRSAKey(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return CKR_OK; }
CK_RV CTokenM7::Unsupported43(uint8_t, uint8_t*, uint32_t*, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CTokenM7::Unsupported45(uint8_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

/*
 * Public-key answer: 45 L exponent(L, least significant first) 4E length modulus(least significant first).
 * The modulus length is one byte up to 0x80, or 0x80 + n followed by n big-endian length bytes. The answer must
 * be exactly that long; anything else is a malformed answer (CKR_DEVICE_ERROR) and what was already copied
 * stays in the caller's buffers.
 */
CK_RV CTokenM7::RSAReadPubKey(uint8_t keyNumber, uint8_t* modulus, uint32_t* modulusLen, uint8_t* exponent,
                              uint32_t* exponentLen, uint8_t) {
    if (!modulusLen || !exponentLen) return CKR_ARGUMENTS_BAD;
    uint8_t ref = 0;
    CK_RV rv = RsaKeyReference(keyNumber, &ref);
    if (rv != CKR_OK) return rv;

    APDU read(0x80, 0xE6, kPublicPart, ref, 0, nullptr, 0);
    uint8_t buf[kRsaAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (SendAPDU(&read, buf, &got, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;

    ByteReader r(buf, got);
    uint8_t tag = 0, expLen = 0;
    const uint8_t* expBytes = nullptr;
    if (!r.u8(tag) || tag != kExponentTag || !r.u8(expLen) || !r.bytes(expBytes, expLen)) return CKR_DEVICE_ERROR;
    CK_RV result = CKR_OK;
    if (exponent && *exponentLen < expLen) result = CKR_BUFFER_TOO_SMALL;
    const bool exponentFits = !exponent || *exponentLen >= expLen;
    *exponentLen = expLen;
    if (exponent && exponentFits) CopyReversed(exponent, expBytes, expLen);

    uint8_t first = 0;
    if (!r.u8(tag) || tag != kModulusTag || !r.u8(first)) return CKR_DEVICE_ERROR;
    uint32_t modLen = first;
    if (first > 0x80) {
        const uint32_t lengthBytes = first - 0x80u;
        if (lengthBytes > 2) return CKR_DEVICE_ERROR;  // the answer holds at most 300 bytes
        modLen = 0;
        for (uint32_t i = 0; i < lengthBytes; ++i) {
            uint8_t b = 0;
            if (!r.u8(b)) return CKR_DEVICE_ERROR;
            modLen = modLen << 8 | b;
        }
    }
    const uint8_t* modBytes = nullptr;
    if (modLen == 0 || !r.bytes(modBytes, modLen) || r.left() != 0) return CKR_DEVICE_ERROR;

    if (*modulusLen < modLen) result = CKR_BUFFER_TOO_SMALL;
    const bool modulusFits = *modulusLen >= modLen;
    *modulusLen = modLen;
    if (modulus && modulusFits) CopyReversed(modulus, modBytes, modLen);
    return result;
}

CK_RV CTokenM7::ImportWrappedKey(uint8_t keyNumber, uint32_t keyType, const uint8_t* wrappedKey,
                                 uint32_t wrappedLen) {
    uint8_t cla = 0;
    switch (keyType) {
    case CKK_SSF33: cla = 0x80; break;
    case CKK_SM1: cla = 0x00; break;
    case CKK_SMS4: cla = 0xC0; break;
    case CKK_DES:
    case CKK_DES3: cla = 0x40; break;
    default: return CKR_ARGUMENTS_BAD;
    }
    uint8_t ref = 0;
    CK_RV rv = RsaKeyReference(keyNumber, &ref);
    if (rv != CKR_OK) return rv;
    if (!wrappedKey || (wrappedLen != 128 && wrappedLen != 256)) return CKR_ARGUMENTS_BAD;

    ApduBuilder cmd(cla, 0xD0, ref, kPrivatePart, 7 + 256);
    cmd.Lc(wrappedLen).Bytes(wrappedKey, wrappedLen);
    uint8_t answer[7 + 256];
    Wiper wipe(answer, sizeof(answer));
    uint32_t answerLen = cmd.size();  // the answer goes where the command was, in as many bytes
    return TransmitCommand(cmd, answer, &answerLen) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

/*
 * Import of an encrypted key pair into key file R: 80 ins R 22 00 hi lo data. The token answers the new pair's
 * modulus least significant byte first; the caller receives it big-endian.
 */
CK_RV CTokenM7::ImportSelf(uint8_t keyNumber, uint8_t ins, const uint8_t* pEncData, uint32_t dataLen,
                           uint8_t* output, uint32_t* outputLen) {
    if (!pEncData) return CKR_ARGUMENTS_BAD;
    // The length travels in two bytes and the command must fit one exchange.
    if (dataLen > kImportSelfMaxData || dataLen + 7 > kMaxSerialisedCommand) return CKR_ARGUMENTS_BAD;
    uint8_t ref = 0;
    CK_RV rv = RsaKeyReference(keyNumber, &ref);
    if (rv != CKR_OK) return rv;
    ApduBuilder command(0x80, ins, ref, kPrivatePart, dataLen + 20);
    if (!command.ok()) return CKR_HOST_MEMORY;
    // The length always travels in the three-byte form, 00 hi lo.
    uint8_t length[2];
    StoreBe16(length, static_cast<uint16_t>(dataLen));
    command.Byte(0x00).Bytes(length, sizeof(length)).Bytes(pEncData, dataLen);

    SecretBuffer answer(command.size());  // the answer goes where the command was, in as many bytes
    if (!answer) return CKR_HOST_MEMORY;
    uint32_t answerLen = command.size();
    if (TransmitCommand(command, answer.get(), &answerLen) != kSwSuccess) return CKR_DEVICE_ERROR;
    ReverseBytes(answer.get(), answerLen);
    return DeliverAnswer(answer.get(), answerLen, output, outputLen);
}
