// RSA keys over OpenSSL's RSA operations, whose low-level interface is the point of this file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "object/obj_rsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "object/obj_container.h"
#include "object/obj_digest.h"
#include "token/tokenbase.h"

namespace {

// DER DigestInfo headers of PKCS#1 (RFC 3447, 9.2 note 1): the digest follows.
const CK_BYTE kMd2Info[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
// The verifier passes sizeof of these arrays as the header length, so they must hold the header
// bytes and nothing of the digest.
const CK_BYTE kMd5Info[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const CK_BYTE kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                             0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// Looks at the mechanism type alone; a parameter, if given, is ignored.
CK_RV checkRsaMechanism(const CK_MECHANISM* mechanism) {
    if (!mechanism) return CKR_ARGUMENTS_BAD;
    return mechanism->mechanism == CKM_RSA_PKCS || mechanism->mechanism == CKM_RSA_X_509 ? CKR_OK
                                                                                          : CKR_MECHANISM_INVALID;
}

// OpenSSL's RSA operations need a modulus and an exponent to work with; without them they are not called.
bool usable(const BIGNUM* n, const BIGNUM* exponent) {
    // The null tests come first because BN_is_zero reads the number, and RSA_get0_key yields null
    // for a part that was never set.
    return n && !BN_is_zero(n) && exponent && !BN_is_zero(exponent);
}

bool hasPublic(const RSA* rsa) {
    if (!rsa) return false;
    const BIGNUM *n, *e;
    // The pointers returned here still belong to the RSA structure and must not be freed; the null
    // argument skips d.
    RSA_get0_key(rsa, &n, &e, nullptr);
    return usable(n, e);
}

bool hasPrivate(const RSA* rsa) {
    if (!rsa) return false;
    const BIGNUM *n, *e, *d;
    RSA_get0_key(rsa, &n, &e, &d);
    // The public exponent is required as well as d, since OpenSSL's blinding of the private
    // operation works with it. A key whose numbers were loaded from empty attributes has zeros
    // here and is turned away.
    return usable(n, e) && usable(n, d);
}

// Drops leading zero bytes, never beyond the length.
void dropLeadingZeros(const CK_BYTE*& p, CK_ULONG& length) {
    // The length is tested before the byte is read, so empty input is never dereferenced. For
    // example 00 00 05 becomes 05 with length 1, and an all-zero block ends with length 0.
    while (length > 0 && *p == 0) {
        ++p;
        --length;
    }
}

// A flag attribute of exactly one byte: 1 set, 0 clear, -1 absent or of another length.
int flagOf(const CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attr = obj.GetAttr(type);
    // A flag of the wrong length is kept apart from a clear one, so callers can refuse it instead
    // of reading it as "no".
    if (!attr || attr->Length() != 1) return -1;
    return attr->GetByte() ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Public key

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(CK_SLOT_ID slotId, CK_BYTE keyIndex) : CP11AsymKeyObj(slotId, keyIndex) {
    (void)obj_FillExtras(*this, ObjClassId::RSAPubKey);
}
CP11Obj_RSAPubKey::~CP11Obj_RSAPubKey() = default;

CK_RV CP11Obj_RSAPubKey::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::RSAPubKey); }

// The mechanism is checked before the attributes, so an unsupported one is refused without
// touching the loaded numbers. Here the attributes need only be present; CheckKeyValue also
// demands that they are not empty.
CK_RV CP11Obj_RSAPubKey::UpdateInternalKey(CK_MECHANISM* mechanism) {
    CK_RV rv = checkRsaMechanism(mechanism);
    if (rv != CKR_OK) return rv;
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
    if (!modulus || !exponent) return CKR_GENERAL_ERROR;
    if (!SetModulus(modulus) || !SetPublicExponent(exponent)) return CKR_HOST_MEMORY;
    return CKR_OK;
}

// The answer does not depend on the mechanism: a 1024-bit modulus gives 128 for both the raw and
// the padded form.
CK_RV CP11Obj_RSAPubKey::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, GetSize()); }

CK_RV CP11Obj_RSAPubKey::CheckKeyValue() {
    const CP11ObjAttr* modulus = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* exponent = GetAttr(CKA_PUBLIC_EXPONENT);
    // Absent and empty attributes get the same answer, and this test runs before either setter so
    // that a refused template changes nothing in the loaded key.
    if (!modulus || !modulus->Length() || !exponent || !exponent->Length()) return CKR_TEMPLATE_INCONSISTENT;
    if (!SetModulus(modulus) || !SetPublicExponent(exponent)) return CKR_HOST_MEMORY;
    return CKR_OK;
}

// The container place follows from CKA_ENCRYPT alone: a byte of 1 gives the exchange place, 0 the
// signature place, and a missing or two-byte attribute the invalid index.
CK_ULONG CP11Obj_RSAPubKey::GetObjIndexInCtn() {
    const int encrypt = flagOf(*this, CKA_ENCRYPT);
    if (encrypt < 0) return RSA_INVALID_OBJ_INDEX_INCTN;
    return encrypt ? RSA_EXCHANGE_PUBKEY_INCTN : RSA_SIGN_PUBKEY_INCTN;
}

CK_RV CP11Obj_RSAPubKey::ReservedOp() { return CKR_OK; }

bool CP11Obj_RSAPubKey::EncryptRaw(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || !hasPublic(m_pRSA)) return false;
    // With RSA_NO_PADDING OpenSSL demands input exactly as long as the modulus and numerically
    // below it; other input comes back as -1 and so as false.
    const int written = RSA_public_encrypt(int(inLen), in, out, m_pRSA, RSA_NO_PADDING);
    if (written < 0) return false;
    *outLen = CK_ULONG(written);
    return true;
}

// PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus accepts at most 117 bytes of
// input. The padding is random, so equal inputs give different outputs.
bool CP11Obj_RSAPubKey::EncryptPKCS1(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || !hasPublic(m_pRSA)) return false;
    const int written = RSA_public_encrypt(int(inLen), in, out, m_pRSA, RSA_PKCS1_PADDING);
    if (written < 0) return false;
    *outLen = CK_ULONG(written);
    return true;
}

// The unqualified form is the unpadded one; callers that want padding must call EncryptPKCS1.
bool CP11Obj_RSAPubKey::Encrypt(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    return EncryptRaw(in, inLen, out, outLen);
}

int CP11Obj_RSAPubKey::_Recover(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* block, int padding) {
    if (!sig || !hasPublic(m_pRSA)) return -1;
    // With RSA_PKCS1_PADDING OpenSSL strips the type 1 padding and returns only the length of the
    // data; with RSA_NO_PADDING it returns the whole block, leading zeros included.
    return RSA_public_decrypt(int(sigLen), sig, block, m_pRSA, padding);
}

CK_RV CP11Obj_RSAPubKey::VerifyRaw(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* data, CK_ULONG dataLen) {
    // The extra byte keeps the buffer non-empty even when GetSize gives 0; _Recover then refuses a
    // key without numbers before anything is written.
    std::vector<CK_BYTE> block(GetSize() + 1);
    const int recovered = _Recover(sig, sigLen, block.data(), RSA_NO_PADDING);
    if (recovered < 0) return CKR_SIGNATURE_INVALID;
    const CK_BYTE* left = block.data();
    CK_ULONG leftLen = CK_ULONG(recovered);
    dropLeadingZeros(left, leftLen);
    // Both sides are trimmed because SignRaw pads short input with zeros on the left. With a
    // 128-byte modulus and 20 bytes of data starting with a nonzero byte, the recovered block
    // loses 108 zeros and 20 is compared with 20.
    dropLeadingZeros(data, dataLen);
    if (leftLen != dataLen) return CKR_DATA_LEN_RANGE;
    return dataLen == 0 || std::memcmp(left, data, dataLen) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV CP11Obj_RSAPubKey::VerifyPKCS1(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* data, CK_ULONG dataLen) {
    std::vector<CK_BYTE> block(GetSize() + 1);
    const int recovered = _Recover(sig, sigLen, block.data(), RSA_PKCS1_PADDING);
    if (recovered < 0) return CKR_GENERAL_ERROR;
    // No zeros are trimmed here: the padding marks where the data starts, so leading zero bytes in
    // it are significant. Equal lengths also keep the comparison within both buffers.
    if (CK_ULONG(recovered) != dataLen) return CKR_DATA_LEN_RANGE;
    return dataLen == 0 || std::memcmp(block.data(), data, dataLen) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

namespace {

// The output rule of the recovering verifications.
CK_RV deliver(const CK_BYTE* recovered, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen) return CKR_ARGUMENTS_BAD;
    // A null output is a length query and succeeds whatever *outLen held.
    if (!out) {
        *outLen = length;
        return CKR_OK;
    }
    // *outLen is the room on entry and the needed length on return. With 35 bytes recovered and
    // room for 20, it becomes 35, nothing is copied, and the caller can retry with a larger
    // buffer.
    if (length > *outLen) {
        *outLen = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (length) std::memcpy(out, recovered, length);
    *outLen = length;
    return CKR_OK;
}

}  // namespace

// The signature is recovered anew on each call, so a length query followed by the real call does
// the public operation twice. Nothing is kept between them.
CK_RV CP11Obj_RSAPubKey::VerifyRecoverPKCS1(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out, CK_ULONG* outLen) {
    std::vector<CK_BYTE> block(GetSize() + 1);
    const int recovered = _Recover(sig, sigLen, block.data(), RSA_PKCS1_PADDING);
    if (recovered < 0) return CKR_SIGNATURE_INVALID;
    return deliver(block.data(), CK_ULONG(recovered), out, outLen);
}

CK_RV CP11Obj_RSAPubKey::VerifyRecoverRaw(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out, CK_ULONG* outLen) {
    std::vector<CK_BYTE> block(GetSize() + 1);
    const int recovered = _Recover(sig, sigLen, block.data(), RSA_NO_PADDING);
    if (recovered < 0) return CKR_SIGNATURE_INVALID;
    const CK_BYTE* left = block.data();
    CK_ULONG leftLen = CK_ULONG(recovered);
    // Without padding there is no mark of where the data began, so zero bytes that led the signed
    // data are dropped too: 00 00 07 is delivered as 07.
    dropLeadingZeros(left, leftLen);
    return deliver(left, leftLen, out, outLen);
}

namespace {

// The recovered block must be exactly the DigestInfo: a longer block with it as a prefix is a forgery.
CK_RV checkDigestInfo(const CK_BYTE* recovered, int recoveredLen, const CK_BYTE* header, size_t headerLen,
                      CDigestObj& digest, const CK_BYTE* msg, CK_ULONG msgLen) {
    // A negative length means recovery failed, so the buffer holds nothing to compare and the
    // message is not hashed.
    if (recoveredLen < 0) return CKR_GENERAL_ERROR;
    std::vector<CK_BYTE> expected(header, header + headerLen);
    // The room for the digest must exist before Final writes behind the header. For SHA-1 that is
    // 15 header bytes plus 20 digest bytes, 35 in all.
    expected.resize(headerLen + digest.GetDigestLen());
    // The short circuit keeps the order Init, Update, Final and stops at the first step that
    // fails.
    if (!digest.Init() || !digest.Update(msg, msgLen) || !digest.Final(expected.data() + headerLen))
        return CKR_GENERAL_ERROR;
    // The length test must come before memcmp: it rejects trailing bytes and keeps the comparison
    // from reading past the recovered data.
    if (size_t(recoveredLen) != expected.size()) return CKR_SIGNATURE_INVALID;
    return std::memcmp(recovered, expected.data(), expected.size()) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace

CK_RV CP11Obj_RSAPubKey::VerifyMD2WithRSA(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* msg, CK_ULONG msgLen) {
    std::vector<CK_BYTE> block(GetSize() + 1);
    CMD2Obj digest;
    // The buffer pointer and the _Recover call are arguments of the same call. Their evaluation
    // order does not matter, because the pointer stays the same and the block is filled before
    // checkDigestInfo starts.
    return checkDigestInfo(block.data(), _Recover(sig, sigLen, block.data(), RSA_PKCS1_PADDING), kMd2Info,
                           sizeof(kMd2Info), digest, msg, msgLen);
}

CK_RV CP11Obj_RSAPubKey::VerifyMD5WithRSA(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* msg, CK_ULONG msgLen) {
    std::vector<CK_BYTE> block(GetSize() + 1);
    CMD5Obj digest;
    // Only the header and the digest object differ between the three message verifications, and
    // they must match: the digest object sets how many bytes follow the header.
    return checkDigestInfo(block.data(), _Recover(sig, sigLen, block.data(), RSA_PKCS1_PADDING), kMd5Info,
                           sizeof(kMd5Info), digest, msg, msgLen);
}

CK_RV CP11Obj_RSAPubKey::VerifySHA1WithRSA(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* msg,
                                           CK_ULONG msgLen) {
    std::vector<CK_BYTE> block(GetSize() + 1);
    CSHA1Obj digest;
    return checkDigestInfo(block.data(), _Recover(sig, sigLen, block.data(), RSA_PKCS1_PADDING), kSha1Info,
                           sizeof(kSha1Info), digest, msg, msgLen);
}

// ---------------------------------------------------------------------------------------------------------
// Private key

CP11Obj_RSAPrvKey::CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, CK_BYTE keyIndex) : CP11AsymKeyObj(slotId, keyIndex) {
    (void)obj_FillExtras(*this, ObjClassId::RSAPrvKey);
}
CP11Obj_RSAPrvKey::~CP11Obj_RSAPrvKey() = default;

CK_RV CP11Obj_RSAPrvKey::FillDefaultTemplate() { return obj_FillDefaults(*this, ObjClassId::RSAPrvKey); }

// The numbers are loaded into a fresh structure each time. The factors and CRT values are taken only when
// all five are given, so that a key known by n, e and d alone computes with d.
CK_RV CP11Obj_RSAPrvKey::UpdateInternalKey(CK_MECHANISM* mechanism) {
    // The mechanism is checked even when there is no token, so an unsupported one is refused in
    // either case.
    CK_RV rv = checkRsaMechanism(mechanism);
    if (rv != CKR_OK) return rv;
    // Success without a token loads nothing and leaves m_pRSA alone; the decrypt and sign methods
    // below look for the token themselves and answer false without one.
    if (!_Token()) return CKR_OK;
    // The order is fixed: the setters below pick the attributes by position, and index 3 is where
    // the factors and CRT values begin.
    static const CK_ATTRIBUTE_TYPE kNumbers[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                 CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                                 CKA_EXPONENT_2, CKA_COEFFICIENT};
    const CP11ObjAttr* attrs[8];
    bool allCrt = true;
    for (int i = 0; i < 8; ++i) {
        // A missing attribute ends the load before m_pRSA is replaced, so the earlier key
        // survives. An empty one is accepted, and from index 3 on it only turns off the CRT
        // values.
        if (!(attrs[i] = GetAttr(kNumbers[i]))) return CKR_GENERAL_ERROR;
        if (i >= 3 && !attrs[i]->Length()) allCrt = false;
    }
    // The new structure is allocated before the old one is freed, so running out of memory here
    // leaves the old key in place. Reusing the old structure could leave factors from an earlier
    // load, which OpenSSL would use in preference to d.
    RSA* fresh = RSA_new();
    if (!fresh) return CKR_HOST_MEMORY;
    // RSA_free accepts null, so the first load needs no special case. Pointers taken earlier from
    // the old structure are invalid from here on.
    RSA_free(m_pRSA);
    m_pRSA = fresh;
    // From here a failure leaves a partly filled structure in m_pRSA; hasPrivate still refuses it
    // while n, e or d is missing or zero.
    bool ok = SetModulus(attrs[0]) && SetPublicExponent(attrs[1]) && SetPrivateExponent(attrs[2]);
    if (ok && allCrt)
        ok = SetPrime1(attrs[3]) && SetPrime2(attrs[4]) && SetExponent1(attrs[5]) && SetExponent2(attrs[6]) &&
             SetCoefficient(attrs[7]);
    return ok ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV CP11Obj_RSAPrvKey::GetBlockSize(CK_MECHANISM*, CK_ULONG* size) { return obj_BlockSize(size, GetSize()); }

// Accepts the key without looking at it, since a key held on the token may have empty numbers.
// Host operations test the numbers through hasPrivate.
CK_RV CP11Obj_RSAPrvKey::CheckKeyValue() { return CKR_OK; }

// The private counterpart of the public key's choice, made from CKA_DECRYPT instead of
// CKA_ENCRYPT.
CK_ULONG CP11Obj_RSAPrvKey::GetObjIndexInCtn() {
    const int decrypt = flagOf(*this, CKA_DECRYPT);
    if (decrypt < 0) return RSA_INVALID_OBJ_INDEX_INCTN;
    return decrypt ? RSA_EXCHANGE_PRVKEY_INCTN : RSA_SIGN_PRVKEY_INCTN;
}

CK_RV CP11Obj_RSAPrvKey::ReservedOp() { return CKR_OK; }

// *outLen holds the room of the output on entry, for the token and the host alike.
bool CP11Obj_RSAPrvKey::_RawPrivate(CTokenBase* token, const CK_BYTE* block, CK_ULONG blockLen, CK_BYTE* out,
                                    CK_ULONG* outLen) {
    // The token and outLen are used without a null test; DecryptRaw and SignRaw check both before
    // calling.
    if (IsOnToken()) return token->RSAPrvRawCipher(m_keyIndex, block, blockLen, out, outLen) == CKR_OK;
    // OpenSSL is not told how much room out has, so a whole modulus of room is required up front,
    // for example 128 bytes for a 1024-bit key. hasPrivate goes first because RSA_size needs a
    // modulus.
    if (!hasPrivate(m_pRSA) || *outLen < CK_ULONG(RSA_size(m_pRSA))) return false;
    // Without padding, decrypting is the bare private-key operation, which is why SignRaw can use
    // it as well.
    const int written = RSA_private_decrypt(int(blockLen), block, out, m_pRSA, RSA_NO_PADDING);
    if (written < 0) return false;
    *outLen = CK_ULONG(written);
    return true;
}

bool CP11Obj_RSAPrvKey::DecryptRaw(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    CTokenBase* token = _Token();
    // The token is required even for a key that computes on the host.
    if (!token || !in || !outLen) return false;
    return _RawPrivate(token, in, inLen, out, outLen);
}

bool CP11Obj_RSAPrvKey::SignRaw(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    CTokenBase* token = _Token();
    if (!token || !in || !outLen) return false;
    const CK_ULONG k = GetSize();
    // This also protects the offset k - inLen below, which would wrap around for input longer than
    // the block.
    if (k == 0 || inLen > k) return false;
    std::vector<CK_BYTE> block(k, 0);
    // With k = 128 and 20 bytes of input, the copy starts at offset 108 and the zeros before it
    // leave the numeric value unchanged.
    std::memcpy(block.data() + (k - inLen), in, inLen);
    return _RawPrivate(token, block.data(), k, out, outLen);
}

bool CP11Obj_RSAPrvKey::SignPKCS1(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    CTokenBase* token = _Token();
    if (!token || !in || !outLen) return false;
    // There are three ways to sign: the host pads and computes for a key known in full, a token
    // that offers only the padded mechanism gets the bare data, and any other token gets a block
    // padded here.
    if (!IsOnToken()) {
        if (!hasPrivate(m_pRSA) || *outLen < CK_ULONG(RSA_size(m_pRSA))) return false;
        const int written = RSA_private_encrypt(int(inLen), in, out, m_pRSA, RSA_PKCS1_PADDING);
        if (written < 0) return false;
        *outLen = CK_ULONG(written);
        return true;
    }
    // Such a token reports no raw RSA, so a block padded here would be of no use to it; the input
    // goes over unpadded.
    if (token->IsMechanismHW(CKM_RSA_PKCS) && !token->IsMechanismHW(CKM_RSA_X_509))
        return token->PrepareRSAKey(m_keyIndex, in, inLen, out, outLen) == CKR_OK;
    const CK_ULONG k = GetSize();
    if (k == 0) return false;
    std::vector<CK_BYTE> block(k);
    // Fails when the input exceeds k - 11 bytes. A 35-byte DigestInfo in a 128-byte block becomes
    // 00 01, 90 bytes of FF, 00 and then the 35 bytes.
    if (RSA_padding_add_PKCS1_type_1(block.data(), int(k), in, int(inLen)) != 1) return false;
    return token->RSAPrvRawCipher(m_keyIndex, block.data(), k, out, outLen) == CKR_OK;
}

bool CP11Obj_RSAPrvKey::DecryptPKCS1(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    CTokenBase* token = _Token();
    if (!token || !in || !outLen) return false;
    const CK_ULONG k = GetSize();
    if (k == 0) return false;
    // Sized to the modulus, which is more than any unpadded result needs, so the plaintext can be
    // measured against the caller's room before it is copied out.
    std::vector<CK_BYTE> plain(k);
    int plainLen;
    if (!IsOnToken()) {
        if (!hasPrivate(m_pRSA)) return false;
        plainLen = RSA_private_decrypt(int(inLen), in, plain.data(), m_pRSA, RSA_PKCS1_PADDING);
    } else if (token->IsMechanismHW(CKM_RSA_PKCS) && !token->IsMechanismHW(CKM_RSA_X_509)) {
        // The token's answer goes straight to the caller, with *outLen as its room; plain was
        // never filled, so returning here leaves no plaintext in it.
        return token->RSAPrvRawCipher(m_keyIndex, in, inLen, out, outLen) == CKR_OK;
    } else {
        std::vector<CK_BYTE> raw(k);
        CK_ULONG rawLen = k;
        // Anything but a full block is refused, because the padding check below relies on k bytes
        // being present.
        if (token->RSAPrvRawCipher(m_keyIndex, in, inLen, raw.data(), &rawLen) != CKR_OK || rawLen != k)
            return false;
        // OpenSSL's check takes the block without its leading byte, hence the pointer moved by one
        // and the length k - 1, while the last argument stays the full modulus length. It returns
        // the data length, or -1 for bad padding.
        plainLen = RSA_padding_check_PKCS1_type_2(plain.data(), int(k), raw.data() + 1, int(k - 1), int(k));
        OPENSSL_cleanse(raw.data(), raw.size());
    }
    // The sign is tested before the cast, since -1 as a CK_ULONG would be a huge length. When the
    // room is too small the answer is false and *outLen keeps its value, so the needed length is
    // not reported.
    bool done = plainLen >= 0 && CK_ULONG(plainLen) <= *outLen;
    if (done) {
        if (plainLen) std::memcpy(out, plain.data(), size_t(plainLen));
        *outLen = CK_ULONG(plainLen);
    }
    // The result is held in done instead of being returned early, so the plaintext copy is wiped
    // on success and on failure alike.
    OPENSSL_cleanse(plain.data(), plain.size());
    return done;
}

// Handled by the token alone, with no host path; a missing token and a refusal by the token both
// come back as false.
bool CP11Obj_RSAPrvKey::ImportWrappedKey(CK_ULONG keyType, const CK_BYTE* data, CK_ULONG length) {
    CTokenBase* token = _Token();
    return token && token->ImportWrappedKey(m_keyIndex, keyType, data, length) == CKR_OK;
}

// Passes ins and the data through unchanged and adds only this key's index; out and outLen are
// left to the token driver.
bool CP11Obj_RSAPrvKey::ImportSelf(CK_BYTE ins, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out,
                                   CK_ULONG* outLen) {
    CTokenBase* token = _Token();
    return token && token->ImportSelf(m_keyIndex, ins, data, length, out, outLen) == CKR_OK;
}

// The six private setters differ only in the RsaPart they name. UpdateInternalKey calls this one
// on every load but the five below only when all CRT attributes hold values.
bool CP11Obj_RSAPrvKey::SetPrivateExponent(const CP11ObjAttr* attr) { return _SetRsaPart(RsaPart::D, attr); }
bool CP11Obj_RSAPrvKey::SetPrime1(const CP11ObjAttr* attr) { return _SetRsaPart(RsaPart::P, attr); }
bool CP11Obj_RSAPrvKey::SetPrime2(const CP11ObjAttr* attr) { return _SetRsaPart(RsaPart::Q, attr); }
bool CP11Obj_RSAPrvKey::SetExponent1(const CP11ObjAttr* attr) { return _SetRsaPart(RsaPart::DP, attr); }
bool CP11Obj_RSAPrvKey::SetExponent2(const CP11ObjAttr* attr) { return _SetRsaPart(RsaPart::DQ, attr); }
bool CP11Obj_RSAPrvKey::SetCoefficient(const CP11ObjAttr* attr) { return _SetRsaPart(RsaPart::QINV, attr); }

// The getters name the same parts as the setters, so each pair must keep using the same RsaPart.
bool CP11Obj_RSAPrvKey::GetPrivateExponent(CK_BYTE** out, CK_ULONG* length) const {
    return _GetRsaPart(RsaPart::D, out, length);
}
bool CP11Obj_RSAPrvKey::GetPrime1(CK_BYTE** out, CK_ULONG* length) const {
    return _GetRsaPart(RsaPart::P, out, length);
}
bool CP11Obj_RSAPrvKey::GetPrime2(CK_BYTE** out, CK_ULONG* length) const {
    return _GetRsaPart(RsaPart::Q, out, length);
}
bool CP11Obj_RSAPrvKey::GetExponent1(CK_BYTE** out, CK_ULONG* length) const {
    return _GetRsaPart(RsaPart::DP, out, length);
}
bool CP11Obj_RSAPrvKey::GetExponent2(CK_BYTE** out, CK_ULONG* length) const {
    return _GetRsaPart(RsaPart::DQ, out, length);
}
bool CP11Obj_RSAPrvKey::GetCoefficient(CK_BYTE** out, CK_ULONG* length) const {
    return _GetRsaPart(RsaPart::QINV, out, length);
}
