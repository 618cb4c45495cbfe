// Digests, signatures (with and without recovery) and verification (with and without recovery) in a session:
// which mechanisms each operation takes, how the data is hashed and encoded for the key, and when an
// operation ends. The hashes and the key operations are the object model's.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <new>

#include "object/obj_digest.h"
#include "object/obj_rsa.h"
#include "object/obj_sm2.h"
#include "pkcs11/session_internal.h"
#include "pkcs11qv.h"
#include "token/tokenbase.h"

namespace {

// The mechanism value of SM3 in the session (the smart-key layer's; PKCS#11 has none of its own).
constexpr CK_MECHANISM_TYPE kSm3Digest = 0x1;
// PKCS #1 block type 1 spends 11 bytes: 00 01, at least eight bytes FF, and a 00 before the data.
constexpr CK_ULONG kPkcs1Overhead = 11;
// Sign asks for this much output room, and Verify refuses a signature of any other length.
constexpr CK_ULONG kSm2SignatureLen = 128;
// The SM2 mechanisms here do not hash: the caller gives the digest itself, so longer data is
// refused both in signing and in verification.
constexpr CK_ULONG kSm2MaxDigestLen = 32;

// DER DigestInfo prefixes of PKCS #1 (the digest follows).
const CK_BYTE kMd2Info[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const CK_BYTE kMd5Info[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const CK_BYTE kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const CK_BYTE kSha256Info[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const CK_BYTE kSha384Info[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const CK_BYTE kSha512Info[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
// This is the longest prefix, 19 bytes, plus a SHA-512 digest of 64: 83 bytes. FinishDigestInfo
// does not check the room it is given, so a longer prefix or digest in the table needs a larger
// value here.
constexpr size_t kMaxDigestInfo = sizeof(kSha512Info) + 64;

// One such function per digest class gives the table a plain function pointer to create it with.
// The result is null when memory runs out, and the caller owns it.
template <class Digest>
CDigestObj* Make() {
    return new (std::nothrow) Digest();
}

// The digest mechanisms, with the DigestInfo prefix of those the RSA signatures use.
struct DigestRow {
    CK_MECHANISM_TYPE type;
    CDigestObj* (*make)();
    // Null means that the digest can be computed but not wrapped in a DigestInfo; FinishDigestInfo
    // then fails.
    const CK_BYTE* info;
    size_t infoLen;
};
// A hash named in kSignMechanisms needs a row here with a prefix, or its signatures fail when the
// hash is started or finished.
const DigestRow kDigests[] = {
    {kSm3Digest, &Make<CSM3Obj>, nullptr, 0},
    {CKM_MD2, &Make<CMD2Obj>, kMd2Info, sizeof(kMd2Info)},
    {CKM_MD5, &Make<CMD5Obj>, kMd5Info, sizeof(kMd5Info)},
    {CKM_SHA_1, &Make<CSHA1Obj>, kSha1Info, sizeof(kSha1Info)},
    {CKM_SHA256, &Make<CSHA256Obj>, kSha256Info, sizeof(kSha256Info)},
    {CKM_SHA224, &Make<CSHA224Obj>, nullptr, 0},
    {CKM_SHA384, &Make<CSHA384Obj>, kSha384Info, sizeof(kSha384Info)},
    {CKM_SHA512, &Make<CSHA512Obj>, kSha512Info, sizeof(kSha512Info)},
};

// Null means an unknown digest, and the row found stays good because the table is constant.
const DigestRow* FindDigest(CK_MECHANISM_TYPE type) {
    for (const DigestRow& row : kDigests)
        if (row.type == type) return &row;
    return nullptr;
}

// The signature and verification mechanisms: the operations that take each, and the hash of those that
// hash their data (part by part) before the key sees it.
enum class SigFamily : uint8_t { Rsa, Sm2 };
struct SignRow {
    // The operation state keeps just this value, and each later step finds the row again from it.
    CK_MECHANISM_TYPE type;
    SigFamily family;
    bool hashed;
    // This is read only when hashed is true; the rows without a hash hold 0.
    CK_MECHANISM_TYPE hash;
    // The flags are checked at the start and again in each step, because one sign flag covers both
    // plain signing and signing with recovery, and the same holds for verification.
    bool sign, signRecover, verify, verifyRecover;
};
// Recovery is offered for the two RSA mechanisms that do not hash. The SHA-384 and SHA-512 rows
// verify but do not sign, and SM2 has separate mechanisms for the two directions.
const SignRow kSignMechanisms[] = {
    {CKM_RSA_PKCS, SigFamily::Rsa, false, 0, true, true, true, true},
    {CKM_RSA_X_509, SigFamily::Rsa, false, 0, true, true, true, true},
    {CKM_MD2_RSA_PKCS, SigFamily::Rsa, true, CKM_MD2, true, false, true, false},
    {CKM_MD5_RSA_PKCS, SigFamily::Rsa, true, CKM_MD5, true, false, true, false},
    {CKM_SHA1_RSA_PKCS, SigFamily::Rsa, true, CKM_SHA_1, true, false, true, false},
    {CKM_SHA256_RSA_PKCS, SigFamily::Rsa, true, CKM_SHA256, true, false, true, false},
    {CKM_SHA384_RSA_PKCS, SigFamily::Rsa, true, CKM_SHA384, false, false, true, false},
    {CKM_SHA512_RSA_PKCS, SigFamily::Rsa, true, CKM_SHA512, false, false, true, false},
    {CKM_SM2_SIGN, SigFamily::Sm2, false, 0, true, false, false, false},
    {CKM_SM2_VERIFY, SigFamily::Sm2, false, 0, false, false, true, false},
};

const SignRow* FindSignRow(CK_MECHANISM_TYPE type) {
    for (const SignRow& row : kSignMechanisms)
        if (row.type == type) return &row;
    return nullptr;
}

// A started hash of the mechanism's hash, or null.
std::unique_ptr<CDigestObj> StartHash(CK_MECHANISM_TYPE hash) {
    const DigestRow* row = FindDigest(hash);
    // An unknown hash, a lack of memory and a failed Init all end in null, so a caller cannot tell
    // them apart.
    std::unique_ptr<CDigestObj> digest(row ? row->make() : nullptr);
    if (digest && !digest->Init()) digest.reset();
    return digest;
}

// Finishes the hash into its DigestInfo; the length, or 0 on failure.
size_t FinishDigestInfo(CK_MECHANISM_TYPE hash, CDigestObj& digest, CK_BYTE* out) {
    // The prefix goes first and the digest is written straight behind it: for SHA-256 that is 19 +
    // 32 = 51 bytes. The output needs room for kMaxDigestInfo bytes.
    const DigestRow* row = FindDigest(hash);
    if (!row || !row->info) return 0;
    std::memcpy(out, row->info, row->infoLen);
    // Final closes the hash, so the callers end the operation, or drop their local hash, after
    // this.
    if (!digest.Final(out + row->infoLen)) return 0;
    return row->infoLen + digest.GetDigestLen();
}

// A parameter copy owned by a signature or verification context.
CK_RV CopyParam(const CK_MECHANISM* mechanism, std::unique_ptr<uint8_t[]>& param, uint32_t& length) {
    // The old copy goes first, so when memory runs out the context holds no parameter and a length
    // of 0.
    param.reset();
    length = 0;
    if (!mechanism->ulParameterLen) return CKR_OK;
    param.reset(new (std::nothrow) uint8_t[mechanism->ulParameterLen]);
    if (!param) return CKR_HOST_MEMORY;
    // A length with a null parameter has been refused by BadMechanism in both Init methods, so the
    // source is not null here.
    std::memcpy(param.get(), mechanism->pParameter, mechanism->ulParameterLen);
    length = static_cast<uint32_t>(mechanism->ulParameterLen);
    return CKR_OK;
}

// A parameter pointer with a length of 0 is accepted and treated as no parameter.
bool BadMechanism(const CK_MECHANISM* mechanism) {
    return !mechanism || (!mechanism->pParameter && mechanism->ulParameterLen);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Digests

void CSession::_EndDigest() {
    // The hash and its flag go together; the digest steps ask for both before they run.
    m_digest.reset();
    ClearOpFlags(SessionOpFlags::kDigest);
}

CK_RV CSession::DigestInit(CK_MECHANISM* mechanism, CK_ULONG signerValue, const CK_BYTE* publicKey, const CK_BYTE* id,
                           CK_ULONG idLen) {
    if (BadMechanism(mechanism)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckOperationStart(SessionOp::Digest);
    if (rv != CKR_OK) return rv;
    // From here on an earlier digest is gone, whatever follows. An error in the checks above
    // leaves it as it was.
    _EndDigest();
    const DigestRow* row = FindDigest(mechanism->mechanism);
    if (!row) return CKR_MECHANISM_INVALID;
    std::unique_ptr<CDigestObj> digest;
    // With SM3 and a nonzero signerValue the hash is made with the signer's public key and ID. For
    // the other digests, or a signerValue of 0, these arguments are ignored.
    if (row->type == kSm3Digest && signerValue) {
        if (!publicKey || !id || idLen == 0 || idLen > CSM3Obj::kMaxIdLen) return CKR_ARGUMENTS_BAD;
        digest.reset(new (std::nothrow) CSM3Obj(publicKey, id, idLen));
    } else {
        digest.reset(row->make());
    }
    if (!digest) return CKR_HOST_MEMORY;
    // The hash becomes the session's only after Init has succeeded, so a failure leaves no digest
    // active.
    if (!digest->Init()) return CKR_GENERAL_ERROR;
    m_digest = std::move(digest);
    SetOpFlags(SessionOpFlags::kDigest);
    return CKR_OK;
}

// The data goes into the running hash, so parts given earlier by DigestUpdate count too.
// DigestFinal relies on this and calls here with no data.
CK_RV CSession::Digest(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || (!data && length)) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kDigest) || !m_digest) return CKR_OPERATION_NOT_INITIALIZED;
    // The length is taken now because _EndDigest frees the hash before *outLen is written.
    const CK_ULONG digestLen = m_digest->GetDigestLen();
    bool proceed;
    CK_RV rv = CheckOutputRoom(out, outLen, digestLen, &proceed);
    // A question for the length and a short buffer both return before the hash is touched, so the
    // caller can repeat the call with the same data.
    if (rv != CKR_OK || !proceed) return rv;
    const bool done = m_digest->Update(data, length) && m_digest->Final(out);
    // Once the hash has taken the data the digest is over, even when Update or Final failed.
    _EndDigest();
    if (!done) return CKR_GENERAL_ERROR;
    *outLen = digestLen;
    return CKR_OK;
}

CK_RV CSession::DigestUpdate(const CK_BYTE* part, CK_ULONG length) {
    // An empty part is allowed, with or without a pointer.
    if (!part && length) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kDigest) || !m_digest) return CKR_OPERATION_NOT_INITIALIZED;
    return m_digest->Update(part, length) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CSession::DigestFinal(CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen) return CKR_ARGUMENTS_BAD;
    return Digest(nullptr, 0, out, outLen);
}

// ---------------------------------------------------------------------------------------------------------
// Signatures and verification

void CSession::SigState::Clear() {
    mechanism = 0;
    param.reset();
    paramLen = 0;
    key.Clear();
    hash.reset();
}

// Besides the normal end of a signature, _Key calls this through a member pointer when the key is
// gone, so it must keep this signature.
void CSession::_EndSign() {
    m_sign.Clear();
    ClearOpFlags(SessionOpFlags::kSign);
}

void CSession::_EndVerify() {
    m_verify.Clear();
    ClearOpFlags(SessionOpFlags::kVerify);
}

// This is the shared last step of _SignInit and _VerifyInit, after their checks. An earlier
// operation of the same direction is ended first, so a failed parameter copy leaves none active.
// The flag is set last, when the state is complete.
CK_RV CSession::_SigStart(bool sign, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle, const CP11ObjBase& key,
                          bool copyParam) {
    sign ? _EndSign() : _EndVerify();
    SigState& state = sign ? m_sign : m_verify;
    CK_RV rv = copyParam ? CopyParam(mechanism, state.param, state.paramLen) : CKR_OK;
    if (rv != CKR_OK) return rv;
    // The handle is recorded together with the key, so that _Key can tell by the serial whether a
    // later object under this handle is still the same one.
    state.key.Set(handle, key);
    state.mechanism = static_cast<uint32_t>(mechanism->mechanism);
    SetOpFlags(sign ? SessionOpFlags::kSign : SessionOpFlags::kVerify);
    return CKR_OK;
}

// A part of a hash-then-sign or hash-then-verify mechanism, into the operation's own hash.
CK_RV CSession::_SigUpdate(bool sign, const CK_BYTE* part, CK_ULONG length) {
    if (!part && length) return CKR_ARGUMENTS_BAD;
    SigState& state = sign ? m_sign : m_verify;
    if (!(m_opFlags & (sign ? SessionOpFlags::kSign : SessionOpFlags::kVerify)) || !state.key.IsSet())
        return CKR_OPERATION_NOT_INITIALIZED;
    CSlot* slot = nullptr;
    CKeyObject* key = nullptr;
    // The hash does not need the key, but finding it again stops the operation at the first part
    // after the key has gone.
    CK_RV rv = _Key(state.key, sign ? &CSession::_EndSign : &CSession::_EndVerify, &slot, &key);
    if (rv != CKR_OK) return rv;
    const SignRow* row = FindSignRow(state.mechanism);
    // A mechanism that does not hash takes its data in one call, so parts are refused. The
    // operation stays active and can still be finished by Sign or Verify, if its row allows that.
    if (!row || !row->hashed || !(sign ? row->sign : row->verify)) return CKR_MECHANISM_INVALID;
    // The hash is made with the first part. Sign and Verify do not use it, and the Final methods
    // make it themselves when no part came.
    if (!state.hash && !(state.hash = StartHash(row->hash))) return CKR_HOST_MEMORY;
    return state.hash->Update(part, length) ? CKR_OK : CKR_GENERAL_ERROR;
}

// The mechanism, the handle and the key are checked before _SigStart, so a refusal on those
// grounds does not end an operation by itself. The recover argument picks the flag of the table
// row to ask for, and also how the key is prepared.
CK_RV CSession::_SignInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle, bool recover) {
    if (BadMechanism(mechanism)) return CKR_ARGUMENTS_BAD;
    CSlot* slot = _Slot();
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    if (!slot->GetObjectByHandle(handle)) return CKR_OBJECT_HANDLE_INVALID;
    CTokenBase* token = slot->GetToken();
    if (!token) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = CheckOperationStart(SessionOp::Sign);
    if (rv != CKR_OK) return rv;
    const SignRow* row = FindSignRow(mechanism->mechanism);
    if (!row || !(recover ? row->signRecover : row->sign)) return CKR_MECHANISM_INVALID;
    CKeyObject* key = nullptr;
    if ((rv = _FindKeyObject(slot, handle, &key)) != CKR_OK) return rv;
    // Only a private key of the mechanism's family signs.
    CP11Obj_RSAPrvKey* rsa = dynamic_cast<CP11Obj_RSAPrvKey*>(key);
    // The cast for RSA is kept in rsa, which is null for an SM2 key; the key preparation below is
    // therefore skipped for SM2.
    if (row->family == SigFamily::Rsa ? !rsa : !dynamic_cast<CP11Obj_SM2PrvKey*>(key)) return CKR_KEY_TYPE_INCONSISTENT;

    // A key of the token's key files computes there; a key known in full computes on the host with the
    // numbers of its attributes, which are loaded now (a missing one: CKR_GENERAL_ERROR).
    if (rsa && recover && token->IsMechanismHW(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
        // Recovery on such a token needs a key stored there, so a session key is refused.
        if (!rsa->IsOnToken()) return CKR_TEMPLATE_INCONSISTENT;
        rsa->SetKeyIndex(rsa->GetKeyIndex());
    } else if (rsa && (recover || !rsa->IsOnToken())) {
        // Reached for recovery when the token lacks that mechanism, and for a plain signature with
        // a session key. A plain signature with a token key takes neither branch.
        CK_MECHANISM load = {CKM_RSA_PKCS, nullptr, 0};
        if (rsa->UpdateInternalKey(&load) != CKR_OK) return CKR_GENERAL_ERROR;
    }
    // A start with recovery leaves the parameter out, so paramLen stays 0 for it.
    return _SigStart(true, mechanism, handle, *key, !recover);
}

// The slot argument is ignored here and in the other methods that take one; the session works on
// its own slot.
CK_RV CSession::SignInit(CK_SLOT_ID, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return _SignInit(mechanism, key, false);
}

CK_RV CSession::SignRecoverInit(CK_SLOT_ID, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return _SignInit(mechanism, key, true);
}

// PKCS #1 block type 1 (the data at most k - 11 bytes) or, for raw RSA, the data right-aligned in k bytes
// (at most k); a raw operation that fails answers rawFailure.
CK_RV CSession::_SignRsa(CP11Obj_RSAPrvKey* key, CK_ULONG k, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out,
                         CK_ULONG* outLen, CK_RV rawFailure) {
    // The mechanism is read from the session's state, so this has to run before _EndSign.
    if (m_sign.mechanism == CKM_RSA_X_509) {
        // Raw RSA has no padding to make room for: with k = 128 it takes up to 128 bytes, and the
        // PKCS #1 branch up to 117.
        if (length > k) return CKR_DATA_LEN_RANGE;
        return key->SignRaw(data, length, out, outLen) ? CKR_OK : rawFailure;
    }
    if (length + kPkcs1Overhead > k) return CKR_DATA_LEN_RANGE;
    return key->SignPKCS1(data, length, out, outLen) ? CKR_OK : CKR_GENERAL_ERROR;
}

// Checks that fail before the signing leave the operation active, apart from a lost key, which
// ends it in _Key. From the length test or the key operation onward it ends, on success as on
// failure.
CK_RV CSession::Sign(CK_SLOT_ID, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || (!data && length)) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kSign) || !m_sign.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    const SignRow* row = FindSignRow(m_sign.mechanism);
    if (!row || !row->sign) return CKR_MECHANISM_INVALID;
    CSlot* slot = nullptr;
    bool proceed;
    CK_RV rv;
    if (row->family == SigFamily::Sm2) {
        CP11Obj_SM2PrvKey* key = nullptr;
        if ((rv = _Key(m_sign.key, &CSession::_EndSign, &slot, &key)) != CKR_OK) return rv;
        if (!slot->GetToken()) return CKR_TOKEN_NOT_PRESENT;
        // The room is checked before the data length, so a question for the length is answered
        // with 128 whatever the data.
        if ((rv = CheckOutputRoom(out, outLen, kSm2SignatureLen, &proceed)) != CKR_OK || !proceed) return rv;
        if (length > kSm2MaxDigestLen) {
            rv = CKR_DATA_LEN_RANGE;
        } else {
            // The key works on a local length, so the caller's value changes only when the
            // signature was made.
            CK_ULONG got = *outLen;
            rv = key->Sign(data, length, out, &got) ? CKR_OK : CKR_GENERAL_ERROR;
            if (rv == CKR_OK) *outLen = got;
        }
        _EndSign();
        return rv;
    }

    CP11Obj_RSAPrvKey* key = nullptr;
    if ((rv = _Key(m_sign.key, &CSession::_EndSign, &slot, &key)) != CKR_OK) return rv;
    if (!slot->GetToken()) return CKR_TOKEN_NOT_PRESENT;
    const CK_ULONG k = key->GetSize();
    // A key without a size cannot say how much room the signature needs, so the call stops before
    // the output check.
    if (k == 0) return CKR_KEY_SIZE_RANGE;
    if ((rv = CheckOutputRoom(out, outLen, k, &proceed)) != CKR_OK || !proceed) return rv;
    CK_ULONG got = *outLen;
    if (row->hashed) {
        // A new hash is used rather than the one of SignUpdate, so the signature covers the data
        // of this call alone.
        std::unique_ptr<CDigestObj> hash = StartHash(row->hash);
        CK_BYTE info[kMaxDigestInfo];
        // A hash that could not be started or updated gives a length of 0, and the next line then
        // reports an error without calling the key.
        const size_t infoLen = (hash && hash->Update(data, length)) ? FinishDigestInfo(row->hash, *hash, info) : 0;
        rv = infoLen && key->SignPKCS1(info, CK_ULONG(infoLen), out, &got) ? CKR_OK : CKR_GENERAL_ERROR;
    } else {
        // The raw path answers CKR_SIGNATURE_INVALID when the key fails; SignRecover passes
        // CKR_GENERAL_ERROR to the same helper.
        rv = _SignRsa(key, k, data, length, out, &got, CKR_SIGNATURE_INVALID);
    }
    if (rv == CKR_OK) *outLen = got;
    _EndSign();
    return rv;
}

CK_RV CSession::SignUpdate(const CK_BYTE* part, CK_ULONG length) { return _SigUpdate(true, part, length); }

CK_RV CSession::SignFinal(CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kSign) || !m_sign.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    const SignRow* row = FindSignRow(m_sign.mechanism);
    // Only mechanisms that hash can be finished this way; the others must go through Sign.
    if (!row || !row->hashed || !row->sign) return CKR_MECHANISM_INVALID;
    CSlot* slot = nullptr;
    CP11Obj_RSAPrvKey* key = nullptr;
    CK_RV rv = _Key(m_sign.key, &CSession::_EndSign, &slot, &key);
    if (rv != CKR_OK) return rv;
    if (!slot->GetToken()) return CKR_TOKEN_NOT_PRESENT;
    const CK_ULONG k = key->GetSize();
    if (k == 0) return CKR_KEY_SIZE_RANGE;
    bool proceed;
    // This comes before the hash is finished: a caller who asks for the length must be able to
    // call again, and a finished hash could not be used for that.
    if ((rv = CheckOutputRoom(out, outLen, k, &proceed)) != CKR_OK || !proceed) return rv;
    // Without a part the hash is that of empty data. Once the hash is finished the operation is over,
    // whatever the key answers.
    if (!m_sign.hash) m_sign.hash = StartHash(row->hash);
    CK_BYTE info[kMaxDigestInfo];
    // A hash that could not be started gives 0, which becomes CKR_GENERAL_ERROR below and still
    // ends the operation.
    const size_t infoLen = m_sign.hash ? FinishDigestInfo(row->hash, *m_sign.hash, info) : 0;
    CK_ULONG got = *outLen;
    rv = infoLen && key->SignPKCS1(info, CK_ULONG(infoLen), out, &got) ? CKR_OK : CKR_GENERAL_ERROR;
    OPENSSL_cleanse(info, sizeof(info));
    if (rv == CKR_OK) *outLen = got;
    _EndSign();
    return rv;
}

// Recovery has no hash step: the data goes directly into the RSA block, so its length is limited
// by the key size.
CK_RV CSession::SignRecover(CK_SLOT_ID, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || (!data && length)) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kSign) || !m_sign.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    const SignRow* row = FindSignRow(m_sign.mechanism);
    if (!row || !row->signRecover) return CKR_MECHANISM_INVALID;
    CSlot* slot = nullptr;
    CP11Obj_RSAPrvKey* key = nullptr;
    CK_RV rv = _Key(m_sign.key, &CSession::_EndSign, &slot, &key);
    if (rv != CKR_OK) return rv;
    if (!slot->GetToken()) return CKR_TOKEN_NOT_PRESENT;
    // The login is checked again at this step because the user may have logged out after the
    // start.
    if (key->IsPrivate() && !slot->IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    const CK_ULONG k = key->GetSize();
    if (k == 0) return CKR_KEY_SIZE_RANGE;
    bool proceed;
    if ((rv = CheckOutputRoom(out, outLen, k, &proceed)) != CKR_OK || !proceed) return rv;
    CK_ULONG got = *outLen;
    // The length limits in _SignRsa count as a result of the operation, so data that is too long
    // ends it too.
    rv = _SignRsa(key, k, data, length, out, &got, CKR_GENERAL_ERROR);
    if (rv == CKR_OK) *outLen = got;
    _EndSign();
    return rv;
}

// This mirrors _SignInit with the verification flags and the public key classes. Here the RSA
// numbers are loaded for token and session keys alike.
CK_RV CSession::_VerifyInit(CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle, bool recover) {
    if (BadMechanism(mechanism)) return CKR_ARGUMENTS_BAD;
    CSlot* slot = _Slot();
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    if (!slot->GetObjectByHandle(handle)) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->GetToken()) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = CheckOperationStart(SessionOp::Verify);
    if (rv != CKR_OK) return rv;
    const SignRow* row = FindSignRow(mechanism->mechanism);
    if (!row || !(recover ? row->verifyRecover : row->verify)) return CKR_MECHANISM_INVALID;
    CKeyObject* key = nullptr;
    if ((rv = _FindKeyObject(slot, handle, &key)) != CKR_OK) return rv;
    // Only a public key of the mechanism's family verifies.
    CP11Obj_RSAPubKey* rsa = dynamic_cast<CP11Obj_RSAPubKey*>(key);
    if (row->family == SigFamily::Rsa ? !rsa : !dynamic_cast<CP11Obj_SM2PubKey*>(key)) return CKR_KEY_TYPE_INCONSISTENT;
    if (rsa) {
        CK_MECHANISM load = {CKM_RSA_PKCS, nullptr, 0};
        // Modulus and exponent must both be present before the internal key is built from them. A
        // missing one and a failed load give the same error.
        if (!rsa->GetAttr(CKA_MODULUS) || !rsa->GetAttr(CKA_PUBLIC_EXPONENT) || rsa->UpdateInternalKey(&load) != CKR_OK)
            return CKR_GENERAL_ERROR;
    }
    return _SigStart(false, mechanism, handle, *key, !recover);
}

CK_RV CSession::VerifyInit(CK_SLOT_ID, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return _VerifyInit(mechanism, key, false);
}

CK_RV CSession::VerifyRecoverInit(CK_SLOT_ID, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return _VerifyInit(mechanism, key, true);
}

namespace {

// The RSA verification of a signature over a DigestInfo finished from the hash: CKR_SIGNATURE_LEN_RANGE for
// a signature that is not k bytes.
CK_RV VerifyDigestInfo(CP11Obj_RSAPubKey* key, CK_MECHANISM_TYPE hashType, CDigestObj* hash, const CK_BYTE* sig,
                       CK_ULONG sigLen) {
    // The length is tested before the hash is finished, so a signature of the wrong size gets its
    // own error rather than a failed comparison.
    if (sigLen == 0 || sigLen != key->GetSize()) return CKR_SIGNATURE_LEN_RANGE;
    CK_BYTE info[kMaxDigestInfo];
    // A missing hash or a failed finish gives 0 and CKR_GENERAL_ERROR, which keeps a failure to
    // compute apart from the key's answer on the signature.
    const size_t infoLen = hash ? FinishDigestInfo(hashType, *hash, info) : 0;
    return infoLen ? key->VerifyPKCS1(sig, sigLen, info, CK_ULONG(infoLen)) : CKR_GENERAL_ERROR;
}

}  // namespace

// There is no output buffer and so no question for a length: once the key has been found, one call
// ends the operation, whether or not the signature matches.
CK_RV CSession::Verify(CK_SLOT_ID, const CK_BYTE* data, CK_ULONG length, const CK_BYTE* signature,
                       CK_ULONG signatureLen) {
    if ((!data && length) || (!signature && signatureLen)) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kVerify) || !m_verify.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    const SignRow* row = FindSignRow(m_verify.mechanism);
    if (!row || !row->verify) return CKR_MECHANISM_INVALID;
    CSlot* slot = nullptr;
    CK_RV rv;
    if (row->family == SigFamily::Sm2) {
        CP11Obj_SM2PubKey* key = nullptr;
        if ((rv = _Key(m_verify.key, &CSession::_EndVerify, &slot, &key)) != CKR_OK) return rv;
        // The signature length is tested first, so when both lengths are wrong the caller gets
        // CKR_SIGNATURE_LEN_RANGE.
        rv = signatureLen != kSm2SignatureLen ? CKR_SIGNATURE_LEN_RANGE
             : length > kSm2MaxDigestLen      ? CKR_DATA_LEN_RANGE
                                              : key->Verify(signature, signatureLen, data, length);
        _EndVerify();
        return rv;
    }
    CP11Obj_RSAPubKey* key = nullptr;
    if ((rv = _Key(m_verify.key, &CSession::_EndVerify, &slot, &key)) != CKR_OK) return rv;
    if (row->hashed) {
        // As in Sign, the hash is a new one, and parts given to VerifyUpdate are not part of it.
        std::unique_ptr<CDigestObj> hash = StartHash(row->hash);
        // A failed update is turned into a missing hash, so VerifyDigestInfo reports it and does
        // not compare an incomplete digest.
        if (hash && !hash->Update(data, length)) hash.reset();
        rv = VerifyDigestInfo(key, row->hash, hash.get(), signature, signatureLen);
    } else if (signatureLen == 0 || signatureLen != key->GetSize()) {
        rv = CKR_SIGNATURE_LEN_RANGE;
    } else {
        // Without a hash the caller's data is compared as given: for CKM_RSA_PKCS the caller must
        // supply any DigestInfo as part of the data.
        rv = row->type == CKM_RSA_X_509 ? key->VerifyRaw(signature, signatureLen, data, length)
                                        : key->VerifyPKCS1(signature, signatureLen, data, length);
    }
    _EndVerify();
    return rv;
}

CK_RV CSession::VerifyUpdate(const CK_BYTE* part, CK_ULONG length) { return _SigUpdate(false, part, length); }

// The signature is checked against the hash built up by VerifyUpdate, and the operation ends
// whatever the result.
CK_RV CSession::VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLen) {
    if (!signature && signatureLen) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kVerify) || !m_verify.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    const SignRow* row = FindSignRow(m_verify.mechanism);
    // A mechanism that does not hash is refused, and the operation stays active for Verify.
    if (!row || !row->hashed || !row->verify) return CKR_MECHANISM_INVALID;
    CSlot* slot = nullptr;
    CP11Obj_RSAPubKey* key = nullptr;
    CK_RV rv = _Key(m_verify.key, &CSession::_EndVerify, &slot, &key);
    if (rv != CKR_OK) return rv;
    // Without a part the hash is that of empty data.
    if (!m_verify.hash) m_verify.hash = StartHash(row->hash);
    rv = VerifyDigestInfo(key, row->hash, m_verify.hash.get(), signature, signatureLen);
    _EndVerify();
    return rv;
}

// The signature is the input here and the signed data is the output. The output room is left to
// the key, because with PKCS #1 padding the length of the data is known only once the block has
// been opened.
CK_RV CSession::VerifyRecover(CK_SLOT_ID, const CK_BYTE* signature, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || (!signature && length)) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kVerify) || !m_verify.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    const SignRow* row = FindSignRow(m_verify.mechanism);
    if (!row || !row->verifyRecover) return CKR_MECHANISM_INVALID;
    CSlot* slot = nullptr;
    CP11Obj_RSAPubKey* key = nullptr;
    CK_RV rv = _Key(m_verify.key, &CSession::_EndVerify, &slot, &key);
    if (rv != CKR_OK) return rv;
    // A signature of the wrong length ends the operation without reaching the key.
    if (length != key->GetSize() || length == 0) {
        rv = CKR_SIGNATURE_LEN_RANGE;
    } else {
        rv = row->type == CKM_RSA_X_509 ? key->VerifyRecoverRaw(signature, length, out, outLen)
                                        : key->VerifyRecoverPKCS1(signature, length, out, outLen);
        // A length answer and a short buffer leave the operation for the caller's next call.
        if ((rv == CKR_OK && !out) || rv == CKR_BUFFER_TOO_SMALL) return rv;
    }
    // Reached after a result was delivered and after errors other than a short buffer, so a new
    // start is needed in both cases.
    _EndVerify();
    return rv;
}
