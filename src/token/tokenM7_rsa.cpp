/*
 * RSA key commands: key pairs live in the token's key files and never leave it. The host generates a pair,
 * reads its public key, runs the raw private-key operation on a block it padded itself, imports a symmetric
 * key wrapped under a pair and imports a pair that arrives encrypted under that symmetric key.
 *
 * Key files are named by a reference byte that depends on how this device is framed (RsaKeyReference); the
 * second byte names the part of the pair.
 */
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "share/source/byte_reader.h"
#include "token/tokenM7.h"

namespace {

constexpr uint8_t kPublicPart = 0x2A;
constexpr uint8_t kPrivatePart = 0x22;
constexpr uint32_t kRsaAnswerCapacity = 300;
constexpr uint8_t kExponentTag = 0x45;
constexpr uint8_t kModulusTag = 0x4E;
constexpr uint32_t kImportSelfMaxData = 0xFFFF;  // two length bytes on the wire

// The driver's way of handing out a variable-length answer of n bytes.
CK_RV DeliverVariable(const uint8_t* data, uint32_t n, uint8_t* out, uint32_t* outLen) {
    if (!outLen) return CKR_OK;
    if (!out) {
        *outLen = n;
        return CKR_OK;
    }
    if (*outLen < n) {
        *outLen = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n) std::memcpy(out, data, n);
    *outLen = n;
    return CKR_OK;
}

void CopyReversed(uint8_t* dst, const uint8_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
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

    const uint8_t bits[2] = {static_cast<uint8_t>(modulusBits >> 8), static_cast<uint8_t>(modulusBits)};
    APDU gen(0x00, 0x46, 0x00, 0x00, sizeof(bits), bits, 0);
    uint8_t buf[kRsaAnswerCapacity];
    uint32_t got = sizeof(buf);
    if (SendAPDU(&gen, buf, &got, nullptr, 0, 0, kRsaKeyGenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
    return DeliverVariable(buf, got, answer, answerLen);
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
    return DeliverVariable(buf, got, output, outputLen);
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

    uint8_t command[7 + 256];
    uint32_t at = 0;
    command[at++] = cla;
    command[at++] = 0xD0;
    command[at++] = ref;
    command[at++] = kPrivatePart;
    if (wrappedLen == 128) {
        command[at++] = 0x80;
    } else {
        command[at++] = 0x00;
        command[at++] = 0x01;
        command[at++] = 0x00;
    }
    std::memcpy(command + at, wrappedKey, wrappedLen);
    at += wrappedLen;
    uint32_t answerLen = at;
    return TransmitRaw(command, at, command, &answerLen, kTokenTimeoutMs) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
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
    std::unique_ptr<uint8_t[]> command(new (std::nothrow) uint8_t[dataLen + 20]);
    if (!command) return CKR_HOST_MEMORY;
    uint8_t ref = 0;
    CK_RV rv = RsaKeyReference(keyNumber, &ref);
    if (rv != CKR_OK) return rv;

    uint8_t* c = command.get();
    c[0] = 0x80;
    c[1] = ins;
    c[2] = ref;
    c[3] = kPrivatePart;
    c[4] = 0x00;
    c[5] = static_cast<uint8_t>(dataLen >> 8);
    c[6] = static_cast<uint8_t>(dataLen);
    std::memcpy(c + 7, pEncData, dataLen);
    const uint32_t commandLen = dataLen + 7;
    uint32_t answerLen = commandLen;
    if (TransmitRaw(c, commandLen, c, &answerLen, kTokenTimeoutMs) != kSwSuccess) return CKR_DEVICE_ERROR;
    for (uint32_t i = 0; i < answerLen / 2; ++i) {
        uint8_t t = c[i];
        c[i] = c[answerLen - 1 - i];
        c[answerLen - 1 - i] = t;
    }
    return DeliverVariable(c, answerLen, output, outputLen);
}
