// Encryption and decryption in a session: initialisation, the single-part step, the multi-part update and
// final steps, and the block engine that hands whole blocks to the key's cipher. RC2, RC4 and the PKCS #1
// padding functions are OpenSSL's low-level calls, which are the point here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>
#include <vector>

#include "object/obj_aes.h"
#include "object/obj_des.h"
#include "object/obj_rc.h"
#include "object/obj_rsa.h"
#include "object/obj_slot.h"
#include "object/obj_sm2.h"
#include "object/obj_sms4.h"
#include "object/obj_ssf33.h"
#include "pkcs11/session_internal.h"
#include "pkcs11qv.h"
#include "token/gm_blob_layout.h"

using QUORIVANT_FERRANT_INTERNAL::DataSlicer;

namespace {

// The 11 bytes are the leading 00 02, at least eight nonzero random bytes and the 00 that ends the
// padding, so a 256-byte modulus block carries at most 245 bytes of data.
constexpr CK_ULONG kPkcs1Overhead = 11;  // the least padding of a PKCS #1 v1.5 block
constexpr uint32_t kRc2IvAt = 4;         // CK_RC2_CBC_PARAMS: 32-bit effective bits, then the IV
// Four bytes of effective key bits plus the eight-byte IV; Rc2Blocks refuses a shorter parameter
// before it touches the IV at offset 4.
constexpr uint32_t kRc2CbcParamLen = 12;
constexpr uint32_t kBlock16 = 16;

// A working buffer for plaintext: wiped when it goes.
class WipedBytes {
public:
    // The size is fixed here and the vector is never resized, so no reallocation can leave an
    // unwiped copy of the plaintext on the heap.
    explicit WipedBytes(size_t n) : m_bytes(n) {}
    ~WipedBytes() {
        // An empty vector may have a null data pointer, and callers do build this with size 0 when
        // their mechanism group needs no buffer. OPENSSL_cleanse is used because a plain memset
        // just before the memory is freed could be optimised away.
        if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    // With copying deleted, and therefore no implicit move either, the bytes have exactly one
    // owner, and its destructor wipes them on every return path.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    CK_BYTE* data() { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<CK_BYTE> m_bytes;
};

// Whether a key object is of the class whose cipher the mechanism runs. Asymmetric keys also need the role:
// a public key encrypts, a private key decrypts.
bool FitsEngine(CKeyObject* key, CryptEngine engine, bool encrypt) {
    switch (engine) {
    case CryptEngine::Rsa:
        // The role test is on the object's class: an RSA private key offered for encryption fails
        // the cast to the public class, and _CryptInit answers CKR_KEY_TYPE_INCONSISTENT.
        return encrypt ? dynamic_cast<CP11Obj_RSAPubKey*>(key) != nullptr
                       : dynamic_cast<CP11Obj_RSAPrvKey*>(key) != nullptr;
    case CryptEngine::Sm2:
        return encrypt ? dynamic_cast<CP11Obj_SM2PubKey*>(key) != nullptr
                       : dynamic_cast<CP11Obj_SM2PrvKey*>(key) != nullptr;
    case CryptEngine::Rc2Ecb:
    case CryptEngine::Rc2Cbc:
        return dynamic_cast<CRC2KeyObj*>(key) != nullptr;
    case CryptEngine::Rc4:
        return dynamic_cast<CRC4KeyObj*>(key) != nullptr;
    case CryptEngine::DesEcb:
    case CryptEngine::DesCbc:
    case CryptEngine::DesOfb64:
    case CryptEngine::DesOfb8:
    case CryptEngine::DesCfb64:
    case CryptEngine::DesCfb8:
        return dynamic_cast<CDESKeyInterface*>(key) != nullptr;
    case CryptEngine::AesEcb:
    case CryptEngine::AesCbc:
        return dynamic_cast<CAESKeyObj*>(key) != nullptr;
    case CryptEngine::Ssf33Ecb:
    case CryptEngine::Ssf33Cbc:
        return dynamic_cast<CSSF33KeyObj*>(key) != nullptr;
    case CryptEngine::Scb2Ecb:
    case CryptEngine::Scb2Cbc:
        return dynamic_cast<CSCB2KeyObj*>(key) != nullptr;
    case CryptEngine::Sms4Ecb:
    case CryptEngine::Sms4Cbc:
        return dynamic_cast<CSMS4KeyObj*>(key) != nullptr;
    }
    // The switch has no default, so a CryptEngine value added without a case here fits no key, and
    // _CryptInit refuses its mechanism.
    return false;
}

// The 16-byte block ciphers share one shape; their classes share no base with these members.
template <class Key>
CK_RV Block16(CKeyObject* obj, bool cbc, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt,
              MechanismHolder& mechanism) {
    // The class is checked again on every run, since a failed cast must become an error code and
    // not a null dereference.
    Key* key = dynamic_cast<Key*>(obj);
    if (!key) return CKR_MECHANISM_INVALID;
    // ECB has no chaining value, so it returns before the parameter is looked at and works with an
    // empty one.
    if (!cbc) return encrypt ? key->EncryptECB(in, out, length) : key->DecryptECB(in, out, length);
    if (mechanism.ParamLen() < kBlock16) return CKR_MECHANISM_PARAM_INVALID;
    // Without this return the offset length - 16 below would point before the start of the buffer.
    if (length == 0) return CKR_OK;
    // The chaining value after the run is the last cipher block, kept before an in-place decryption
    // overwrites it; the key's own handling of the IV is not relied on.
    CK_BYTE next[kBlock16];
    // For decryption the block that matters is the last one of the input: with 48 bytes it is
    // bytes 32 to 47. For encryption the value is taken again after the run, because the last
    // cipher block exists only then.
    std::memcpy(next, (encrypt ? out : in) + length - kBlock16, kBlock16);
    // The key works on a local copy, so whatever it does to the IV stays out of the mechanism,
    // whose parameter changes only after a successful run.
    CK_BYTE iv[kBlock16];
    std::memcpy(iv, mechanism.Param(), kBlock16);
    CK_RV rv = encrypt ? key->EncryptCBC(in, out, length, iv) : key->DecryptCBC(in, out, length, iv);
    if (rv != CKR_OK) return rv;
    if (encrypt) std::memcpy(next, out + length - kBlock16, kBlock16);
    // The first 16 bytes of the parameter serve as the running IV: the next call with the same
    // holder chains on from here, which lets a message cut into parts give the same result as one
    // run over the whole.
    std::memcpy(mechanism.Param(), next, kBlock16);
    return CKR_OK;
}

// Runs the raw RSA operation over consecutive modulus-sized blocks. Padding is added or removed by
// Encrypt and Decrypt, so input and output have the same length here.
CK_RV RsaBlocks(CKeyObject* obj, CK_ULONG block, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt) {
    // A zero block would leave the loop index standing still for ever.
    if (block == 0) return CKR_GENERAL_ERROR;
    CP11Obj_RSAPubKey* pub = dynamic_cast<CP11Obj_RSAPubKey*>(obj);
    CP11Obj_RSAPrvKey* prv = dynamic_cast<CP11Obj_RSAPrvKey*>(obj);
    // Only the cast that matches the direction has to succeed, and the loop below uses only that
    // pointer.
    if (encrypt ? !pub : !prv) return CKR_MECHANISM_INVALID;
    for (CK_ULONG at = 0; at + block <= length; at += block) {
        // Passed in as the room for the result and read back as its size. Anything but a full
        // block is an error, since the output is laid out at fixed block offsets and a short
        // result would leave a gap.
        CK_ULONG got = block;
        const bool done =
            encrypt ? pub->EncryptRaw(in + at, block, out + at, &got) : prv->DecryptRaw(in + at, block, out + at, &got);
        if (!done || got != block) return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV DesBlocks(CKeyObject* obj, CryptEngine engine, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt,
                MechanismHolder& mechanism, uint32_t& feedbackPos) {
    CDESKeyInterface* key = dynamic_cast<CDESKeyInterface*>(obj);
    if (!key) return CKR_MECHANISM_INVALID;
    if (engine == CryptEngine::DesEcb)
        return encrypt ? key->EncryptECB(in, out, length) : key->DecryptECB(in, out, length);
    // The feedback and chaining modes need a full eight-byte DES block as IV; ECB has already
    // returned and needs none.
    if (mechanism.ParamLen() < 8) return CKR_MECHANISM_PARAM_INVALID;
    // This points into the mechanism's own parameter, so a key method that advances the IV
    // advances the caller's holder. _Engine passes a copy of the session's mechanism for that
    // reason.
    CK_BYTE* iv = mechanism.Param();
    // CFB64 and OFB64 may stop inside an eight-byte keystream block, and this is the offset of the
    // next byte to use. After 13 bytes it would be 5, because 13 = 8 + 5. The mask keeps it within
    // 0 to 7.
    int pos = static_cast<int>(feedbackPos & 7);
    CK_RV rv = CKR_MECHANISM_INVALID;
    switch (engine) {
    case CryptEngine::DesCbc:
        rv = encrypt ? key->EncryptCBC(in, out, length, iv) : key->DecryptCBC(in, out, length, iv);
        break;
    case CryptEngine::DesCfb8:
        rv = encrypt ? key->EncryptCFB8(in, out, length, iv) : key->DecryptCFB8(in, out, length, iv);
        break;
    case CryptEngine::DesOfb8:
        rv = encrypt ? key->EncryptOFB8(in, out, length, iv) : key->DecryptOFB8(in, out, length, iv);
        break;
    case CryptEngine::DesCfb64:
        rv = encrypt ? key->EncryptCFB64(in, out, length, iv, &pos) : key->DecryptCFB64(in, out, length, iv, &pos);
        break;
    case CryptEngine::DesOfb64:
        rv = encrypt ? key->EncryptOFB64(in, out, length, iv, &pos) : key->DecryptOFB64(in, out, length, iv, &pos);
        break;
    default:
        break;
    }
    // The position moves only on success. The CBC, CFB8 and OFB8 cases never touch pos, so for
    // them the same value is written back.
    if (rv == CKR_OK) feedbackPos = static_cast<uint32_t>(pos);
    return rv;
}

CK_RV Rc2Blocks(CKeyObject* obj, bool cbc, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt,
                MechanismHolder& mechanism) {
    CRC2KeyObj* key = dynamic_cast<CRC2KeyObj*>(obj);
    if (!key) return CKR_MECHANISM_INVALID;
    const int direction = encrypt ? RC2_ENCRYPT : RC2_DECRYPT;
    if (!cbc) {
        // OpenSSL's ECB call handles a single eight-byte block, hence the loop. The condition
        // stops before a tail shorter than eight bytes.
        for (CK_ULONG at = 0; at + 8 <= length; at += 8) RC2_ecb_encrypt(in + at, out + at, key->Schedule(), direction);
        return CKR_OK;
    }
    if (mechanism.ParamLen() < kRc2CbcParamLen) return CKR_MECHANISM_PARAM_INVALID;
    // OpenSSL writes the last cipher block back into the IV it is given, here bytes 4 to 11 of the
    // parameter, so the next part chains on without the separate bookkeeping that Block16 does.
    RC2_cbc_encrypt(in, out, static_cast<long>(length), key->Schedule(), mechanism.Param() + kRc2IvAt, direction);
    return CKR_OK;
}

// The engine over a key already found: dispatch by the mechanism's row of the table.
CK_RV RunEngine(CKeyObject* key, CK_ULONG block, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt,
                MechanismHolder& mechanism, uint32_t& feedbackPos) {
    // The row is looked up from the holder's type on each run, so the mechanism passed in, and not
    // the session's state, decides the cipher.
    const CryptMechanism* row = FindCryptMechanism(mechanism.Type());
    if (!row) return CKR_MECHANISM_INVALID;
    switch (row->engine) {
    case CryptEngine::Rsa:
        return RsaBlocks(key, block, in, out, length, encrypt);
    case CryptEngine::Rc2Ecb:
        return Rc2Blocks(key, false, in, out, length, encrypt, mechanism);
    case CryptEngine::Rc2Cbc:
        return Rc2Blocks(key, true, in, out, length, encrypt, mechanism);
    case CryptEngine::Rc4: {
        CRC4KeyObj* rc4 = dynamic_cast<CRC4KeyObj*>(key);
        if (!rc4) return CKR_MECHANISM_INVALID;
        // RC4 advances the state it is given and uses neither the mechanism's parameter nor
        // feedbackPos; encryption and decryption are the same call.
        if (length) RC4(rc4->State(), length, in, out);
        return CKR_OK;
    }
    case CryptEngine::DesEcb:
    case CryptEngine::DesCbc:
    case CryptEngine::DesOfb64:
    case CryptEngine::DesOfb8:
    case CryptEngine::DesCfb64:
    case CryptEngine::DesCfb8:
        return DesBlocks(key, row->engine, in, out, length, encrypt, mechanism, feedbackPos);
    case CryptEngine::AesEcb:
        return Block16<CAESKeyObj>(key, false, in, out, length, encrypt, mechanism);
    case CryptEngine::AesCbc:
        return Block16<CAESKeyObj>(key, true, in, out, length, encrypt, mechanism);
    case CryptEngine::Ssf33Ecb:
        return Block16<CSSF33KeyObj>(key, false, in, out, length, encrypt, mechanism);
    case CryptEngine::Ssf33Cbc:
        return Block16<CSSF33KeyObj>(key, true, in, out, length, encrypt, mechanism);
    case CryptEngine::Scb2Ecb:
        return Block16<CSCB2KeyObj>(key, false, in, out, length, encrypt, mechanism);
    case CryptEngine::Scb2Cbc:
        return Block16<CSCB2KeyObj>(key, true, in, out, length, encrypt, mechanism);
    case CryptEngine::Sms4Ecb:
        return Block16<CSMS4KeyObj>(key, false, in, out, length, encrypt, mechanism);
    case CryptEngine::Sms4Cbc:
        return Block16<CSMS4KeyObj>(key, true, in, out, length, encrypt, mechanism);
    // SM2 has its own path through _Sm2Encrypt and _Sm2Decrypt, so reaching the block engine with
    // it is an error.
    case CryptEngine::Sm2:
        break;
    }
    return CKR_MECHANISM_INVALID;
}

// An unknown type also yields Unpadded, so the returned group means something only after the
// caller has looked at known.
CryptGroup GroupOf(CK_MECHANISM_TYPE type, bool* known) {
    const CryptMechanism* row = FindCryptMechanism(type);
    *known = row != nullptr;
    return row ? row->group : CryptGroup::Unpadded;
}

// RSA and SM2 have no multi-part form: whole modulus blocks without padding are not what a caller of the
// padded mechanism asked for, and SM2 has no block.
bool SinglePartOnly(CK_MECHANISM_TYPE type) {
    // A type without a row gives false here, which is why _FinalStart tests known as well.
    const CryptMechanism* row = FindCryptMechanism(type);
    return row && (row->engine == CryptEngine::Rsa || row->engine == CryptEngine::Sm2);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Keys and slot

void CSession::KeyRef::Set(CK_OBJECT_HANDLE keyHandle, const CP11ObjBase& key) {
    // The session keeps the handle with the object's serial and no pointer; the key is found anew
    // through _Key at each step, and the pair, not the handle alone, says which object was meant.
    handle = keyHandle;
    serial = key.GetSerial();
}

// Objects find their slot through the finder the environment installs over its slot manager; the session
// asks the same.
CSlot* CSession::_Slot() const { return obj_FindSlot(m_slotId); }

// The slot must not be null. A handle that names nothing and a handle that names an object other
// than a key get different errors; in the second case the key is set to null, in the first it is
// left as it was.
CK_RV CSession::_FindKeyObject(CSlot* slot, CK_OBJECT_HANDLE handle, CKeyObject** key) {
    CP11ObjBase* obj = slot->GetObjectByHandle(handle);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    *key = dynamic_cast<CKeyObject*>(obj);
    return *key ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

void CSession::CryptState::Clear() {
    mechanism.Clear();
    key.Clear();
    pending.Clear();
    // A new CFB64 or OFB64 operation has to begin at the first byte of a keystream block; an
    // offset left by the previous one would shift its whole output.
    feedbackPos = 0;
}

// State and flag go together: the steps test both the flag and the key reference, so clearing them
// in one place keeps them from disagreeing.
void CSession::_EndEncrypt() {
    m_encrypt.Clear();
    ClearOpFlags(SessionOpFlags::kEncrypt);
}

void CSession::_EndDecrypt() {
    m_decrypt.Clear();
    ClearOpFlags(SessionOpFlags::kDecrypt);
}

// The mask may name several operations at once, and each one named is ended independently of the
// others.
CK_RV CSession::EndOperations(uint32_t mask) {
    if (mask & SessionOpFlags::kEncrypt) _EndEncrypt();
    if (mask & SessionOpFlags::kDecrypt) _EndDecrypt();
    if (mask & SessionOpFlags::kDigest) _EndDigest();
    if (mask & SessionOpFlags::kSign) _EndSign();
    if (mask & SessionOpFlags::kVerify) _EndVerify();
    return CKR_OK;
}

void CSession::EndOperationsWithKey(CK_OBJECT_HANDLE key) {
    // The flag is tested before the handle, so a handle value is compared only while the operation
    // it belongs to is running.
    if ((m_opFlags & SessionOpFlags::kEncrypt) && m_encrypt.key.handle == key) _EndEncrypt();
    if ((m_opFlags & SessionOpFlags::kDecrypt) && m_decrypt.key.handle == key) _EndDecrypt();
}

// Common entry of the steps: confirms that the operation runs, finds its key again and, if block
// is not null, asks the key for the block size under the session's mechanism. Callers pass null
// when they can answer without the size or already have it.
CK_RV CSession::_CryptKey(bool encrypt, CSlot** slot, CKeyObject** key, CK_ULONG* block) {
    const uint32_t flag = encrypt ? SessionOpFlags::kEncrypt : SessionOpFlags::kDecrypt;
    CryptState& state = _Crypt(encrypt);
    if (!(m_opFlags & flag) || !state.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    // _Key is handed the End method of the same direction, so that it acts on this operation and
    // leaves the other one running.
    CK_RV rv = _Key(state.key, encrypt ? &CSession::_EndEncrypt : &CSession::_EndDecrypt, slot, key);
    if (rv != CKR_OK || !block) return rv;
    CK_MECHANISM view = state.mechanism.View();
    return (*key)->GetBlockSize(&view, block);
}

// ---------------------------------------------------------------------------------------------------------
// Initialisation

CK_RV CSession::_CryptInit(bool encrypt, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE handle) {
    // The caller's structure is checked before anything reads it; the lookups and the copy further
    // down rely on that.
    CK_RV rv = MechanismHolder::Check(mechanism);
    if (rv != CKR_OK) return rv;
    CSlot* slot = _Slot();
    if (!slot) return CKR_TOKEN_NOT_PRESENT;
    CKeyObject* key = nullptr;
    if ((rv = _FindKeyObject(slot, handle, &key)) != CKR_OK) return rv;
    if (!encrypt) {
        if (!slot->GetToken()) return CKR_TOKEN_NOT_PRESENT;
        if ((rv = CheckOperationStart(SessionOp::Decrypt)) != CKR_OK) return rv;
    }
    // An RSA or SM2 key serves only its own family's mechanisms, in its own role; a secret key answers for
    // the mechanisms it takes, and one that takes a mechanism of another class's cipher is refused.
    const CryptMechanism* row = FindCryptMechanism(mechanism->mechanism);
    const bool asymmetric = dynamic_cast<CP11AsymKeyObj*>(key) != nullptr;
    // Asymmetric keys are tested before UpdateInternalKey, so a wrong role or family gets this
    // error and the key object is not asked to prepare for a mechanism it cannot serve.
    if (asymmetric && row && !FitsEngine(key, row->engine, encrypt)) return CKR_KEY_TYPE_INCONSISTENT;
    // The holder takes the mechanism over before the key sees it, and the key is prepared from the
    // view of the same holder that later becomes the session's state.
    MechanismHolder held(mechanism);
    CK_MECHANISM view = held.View();
    if ((rv = key->UpdateInternalKey(&view)) != CKR_OK) return rv;
    if (row && !FitsEngine(key, row->engine, encrypt)) return CKR_KEY_TYPE_INCONSISTENT;

    // Nothing is replaced until all checks have passed, so an error return comes before the
    // earlier operation's key, mechanism and pending bytes are cleared. Clear also drops leftover
    // pending bytes, which would otherwise be enciphered at the head of the new message.
    CryptState& state = _Crypt(encrypt);
    state.Clear();
    state.key.Set(handle, *key);
    state.mechanism.Swap(held);
    SetOpFlags(encrypt ? SessionOpFlags::kEncrypt : SessionOpFlags::kDecrypt);
    return CKR_OK;
}

CK_RV CSession::EncryptInit(CK_SLOT_ID, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return _CryptInit(true, mechanism, key);
}

CK_RV CSession::DecryptInit(CK_SLOT_ID, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return _CryptInit(false, mechanism, key);
}

// Runs the session's key over whole blocks with a mechanism the caller supplies. The operation
// must be running. The IV advances in the caller's holder, while the feedback position is the
// session's own, so unlike _Engine this call does move session state.
CK_RV CSession::CryptBlocks(CK_ULONG block, const CK_BYTE* input, CK_BYTE* output, CK_ULONG length, CK_BBOOL encrypt,
                            MechanismHolder* mechanism) {
    if (!mechanism || (length && (!input || !output))) return CKR_ARGUMENTS_BAD;
    CSlot* slot = nullptr;
    CKeyObject* key = nullptr;
    CK_RV rv = _CryptKey(encrypt != CK_FALSE, &slot, &key, nullptr);
    if (rv != CKR_OK) return rv;
    return RunEngine(key, block, input, output, length, encrypt != CK_FALSE, *mechanism,
                     _Crypt(encrypt != CK_FALSE).feedbackPos);
}

// Runs the engine on copies of the mechanism and feedback position. With keep, as in the
// multi-part update, the advanced copies become the state after success. Without it the IV stays
// as it was, so a CBC decryption that ends in CKR_BUFFER_TOO_SMALL can be repeated from the same
// IV and give the same plaintext.
CK_RV CSession::_Engine(bool encrypt, CKeyObject* key, CK_ULONG block, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                        bool keep) {
    CryptState& state = _Crypt(encrypt);
    MechanismHolder copy;
    copy.CopyFrom(state.mechanism);
    uint32_t feedback = state.feedbackPos;
    CK_RV rv = RunEngine(key, block, in, out, length, encrypt, copy, feedback);
    if (rv == CKR_OK && keep) {
        state.mechanism.Swap(copy);
        state.feedbackPos = feedback;
    }
    return rv;
}

// ---------------------------------------------------------------------------------------------------------
// Single-part

// The blob's length is known before anything is enciphered, so a size query and a short buffer leave the
// operation running as for every other mechanism.
CK_RV CSession::_Sm2Encrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    CSlot* slot = nullptr;
    CP11Obj_SM2PubKey* key = nullptr;
    CK_RV rv = _Key(m_encrypt.key, &CSession::_EndEncrypt, &slot, &key);
    if (rv != CKR_OK) return rv;
    bool proceed;
    rv = CheckOutputRoom(out, outLen, uint64_t(CP11Obj_SM2PubKey::kCipherBlobHeader) + length, &proceed);
    // These two outcomes leave the operation running for another call. Any other result, success
    // or failure, falls through to _EndEncrypt.
    if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !proceed)) return rv;
    if (rv == CKR_OK) rv = key->Encrypt(data, length, out, outLen);
    _EndEncrypt();
    return rv;
}

CK_RV CSession::Encrypt(CK_SLOT_ID, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || (!data && length)) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kEncrypt) || !m_encrypt.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    // SM2 branches off before _CryptKey, which would ask the key for a block size.
    if (m_encrypt.mechanism.Type() == CKM_SM2_ENCRYPT) return _Sm2Encrypt(data, length, out, outLen);
    CSlot* slot = nullptr;
    CKeyObject* key = nullptr;
    CK_ULONG block = 0;
    CK_RV rv = _CryptKey(true, &slot, &key, &block);
    if (rv != CKR_OK) return rv;
    bool known;
    const CryptGroup group = GroupOf(m_encrypt.mechanism.Type(), &known);
    if (!known || group == CryptGroup::Sm2) return CKR_MECHANISM_INVALID;
    if (block == 0) return CKR_GENERAL_ERROR;

    // The output length first: a size query or a short buffer neither pads nor enciphers.
    uint64_t total = length;
    CK_ULONG chunk = 0;
    if (group == CryptGroup::RsaPadded) {
        // A block of 11 bytes or fewer leaves no room for data, and the chunk would come out as
        // zero and be divided by below.
        if (block <= kPkcs1Overhead) return CKR_KEY_SIZE_RANGE;
        chunk = block - kPkcs1Overhead;
        // The division rounds up, and each chunk becomes a whole block. With a 256-byte block the
        // chunk is 245, so 500 bytes give (500 + 244) / 245 = 3 blocks and 768 bytes of output.
        // The 64-bit arithmetic keeps the product from wrapping where CK_ULONG has 32 bits.
        total = uint64_t(block) * ((uint64_t(length) + chunk - 1) / chunk);
    } else if (group == CryptGroup::Padded) {
        total += PadPKCS5Length(length, block);
    }
    // The limit comes before the buffer is allocated and before total is narrowed to CK_ULONG.
    if (total > DataSlicer::kMaxBytes) return CKR_DATA_LEN_RANGE;
    // This concerns the unpadded group, whose total is the caller's own length; the padded totals
    // are multiples of the block by construction.
    if (total % block != 0) {
        *outLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    if (total == 0) {
        *outLen = 0;
        return CKR_OK;
    }
    bool proceed;
    if ((rv = CheckOutputRoom(out, outLen, total, &proceed)) != CKR_OK || !proceed) return rv;

    // The unpadded group enciphers the caller's bytes as they are; the others build the padded input first.
    const CK_BYTE* input = data;
    WipedBytes work(group == CryptGroup::Unpadded ? 0 : size_t(total));
    if (group == CryptGroup::Padded) {
        if (length) std::memcpy(work.data(), data, length);
        // The padding starts right behind the data. Five bytes in a 16-byte block get eleven bytes
        // of value 11, and a full last block is followed by a whole block of padding, so the
        // padding can always be told from data.
        PadPKCS5(work.data() + length, length, block);
        input = work.data();
    } else if (group == CryptGroup::RsaPadded) {
        // Reads advance by chunk and writes by block. For 500 bytes and a 256-byte modulus the
        // pieces of 245, 245 and 10 bytes are padded into blocks at 0, 256 and 512.
        for (CK_ULONG at = 0, to = 0; at < length; at += chunk, to += block) {
            const CK_ULONG piece = length - at < chunk ? length - at : chunk;
            if (RSA_padding_add_PKCS1_type_2(work.data() + to, int(block), data + at, int(piece)) != 1)
                return CKR_GENERAL_ERROR;
        }
        input = work.data();
    }
    if ((rv = _Engine(true, key, block, input, out, CK_ULONG(total), false)) != CKR_OK) return rv;
    *outLen = CK_ULONG(total);
    _EndEncrypt();
    return CKR_OK;
}

CK_RV CSession::_Sm2Decrypt(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    CSlot* slot = nullptr;
    CP11Obj_SM2PrvKey* key = nullptr;
    CK_RV rv = _Key(m_decrypt.key, &CSession::_EndDecrypt, &slot, &key);
    if (rv != CKR_OK) return rv;
    // The blob is the caller's: its CipherLen must say exactly the bytes it has.
    uint32_t cipherLen = 0;
    // The length field is read only if the whole header is there, which also covers null data,
    // since that comes with length 0. The memcpy avoids an unaligned read.
    if (length >= CP11Obj_SM2PubKey::kCipherBlobHeader)
        std::memcpy(&cipherLen, data + gm_blob::kCipherLenAt, sizeof(cipherLen));
    if (length < CP11Obj_SM2PubKey::kCipherBlobHeader || cipherLen != length - CP11Obj_SM2PubKey::kCipherBlobHeader) {
        _EndDecrypt();
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    bool proceed;
    // SM2 plaintext is as long as the enciphered part, so the room needed is known without
    // deciphering, and a size query or short buffer leaves the operation running.
    if ((rv = CheckOutputRoom(out, outLen, cipherLen, &proceed)) != CKR_OK || !proceed) return rv;
    rv = key->Decrypt(data, length, out, outLen);
    _EndDecrypt();
    return rv;
}

CK_RV CSession::Decrypt(CK_SLOT_ID, const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || (!data && length)) return CKR_ARGUMENTS_BAD;
    if (!(m_opFlags & SessionOpFlags::kDecrypt) || !m_decrypt.key.IsSet()) return CKR_OPERATION_NOT_INITIALIZED;
    if (m_decrypt.mechanism.Type() == CKM_SM2_DECRYPT) return _Sm2Decrypt(data, length, out, outLen);
    CSlot* slot = nullptr;
    CKeyObject* key = nullptr;
    // The block size is left out here because the size query below is answered from the input
    // length alone.
    CK_RV rv = _CryptKey(false, &slot, &key, nullptr);
    if (rv != CKR_OK) return rv;
    if (length > DataSlicer::kMaxBytes) return CKR_DATA_LEN_RANGE;
    if (!out) {
        *outLen = length;  // an upper bound
        return CKR_OK;
    }
    CK_ULONG block = 0;
    CK_MECHANISM view = m_decrypt.mechanism.View();
    if ((rv = key->GetBlockSize(&view, &block)) != CKR_OK) return rv;
    bool known;
    const CryptGroup group = GroupOf(m_decrypt.mechanism.Type(), &known);
    if (!known || group == CryptGroup::Sm2) return CKR_MECHANISM_INVALID;
    if (block == 0) return CKR_GENERAL_ERROR;
    if (length % block != 0) {
        *outLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    if (length == 0) {
        *outLen = 0;
        return CKR_OK;
    }
    // Plaintext goes to a wiped buffer first, since its true length is known only once the padding
    // is off; the caller's buffer is written only when the result is complete and fits.
    WipedBytes work(length);
    if ((rv = _Engine(false, key, block, data, work.data(), length, false)) != CKR_OK) return rv;

    const CK_BYTE* plain = work.data();
    CK_ULONG plainLen = length;
    WipedBytes joined(group == CryptGroup::RsaPadded ? length : 0);
    if (group == CryptGroup::Padded) {
        uint32_t unpadded = 0;
        if (!UnpadPKCS5(work.data(), length, block, &unpadded)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
        plainLen = unpadded;
    } else if (group == CryptGroup::RsaPadded) {
        plainLen = 0;
        for (CK_ULONG at = 0; at < length; at += block) {
            // OpenSSL's check takes the block without its leading zero byte, hence at + 1 and
            // block - 1, while the last argument stays the full modulus size. A block of room is
            // always left in joined: every piece is shorter than its block, so plainLen never gets
            // ahead of at.
            const int got = RSA_padding_check_PKCS1_type_2(joined.data() + plainLen, int(block), work.data() + at + 1,
                                                           int(block - 1), int(block));
            if (got < 0) {
                _EndDecrypt();
                return CKR_DATA_LEN_RANGE;
            }
            plainLen += CK_ULONG(got);
        }
        plain = joined.data();
    }
    // The operation stays open here, and the repeated call deciphers again, because the plaintext
    // in work is wiped on return.
    if (*outLen < plainLen) {
        *outLen = plainLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (plainLen) std::memcpy(out, plain, plainLen);
    *outLen = plainLen;
    _EndDecrypt();
    return CKR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Multi-part

CK_RV CSession::_CryptUpdate(bool encrypt, const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen || (!part && length)) return CKR_ARGUMENTS_BAD;
    CSlot* slot = nullptr;
    CKeyObject* key = nullptr;
    CK_ULONG block = 0;
    CK_RV rv = _CryptKey(encrypt, &slot, &key, &block);
    if (rv != CKR_OK) return rv;
    CryptState& state = _Crypt(encrypt);
    bool known;
    const CryptGroup group = GroupOf(state.mechanism.Type(), &known);
    if (SinglePartOnly(state.mechanism.Type()) || (!encrypt && !known)) return CKR_MECHANISM_INVALID;
    if (block == 0) return CKR_GENERAL_ERROR;

    DataSlicer working;
    // The leftover bytes and the new part are joined in a local slicer. Until the Swap the
    // session's pending bytes are untouched, so after a size query, a short buffer or an engine
    // error the caller can pass the same part again without it being counted twice.
    if ((rv = working.Append(state.pending.Peek(0, 0), state.pending.Available())) != CKR_OK) return rv;
    if ((rv = working.Append(part, length)) != CKR_OK) return rv;
    // When decrypting a padded mechanism the last block seen may hold the padding, which only
    // DecryptFinal can remove. One block is therefore held back: if 48 bytes in 16-byte blocks are
    // the whole message, the last 16 have to remain, as DecryptFinal refuses an empty pending
    // buffer.
    const uint32_t reserve = (!encrypt && group == CryptGroup::Padded) ? uint32_t(block) : 0;
    uint32_t take = 0;
    const CK_BYTE* blocks = working.TakeBlocks(uint32_t(block), &take, reserve);
    bool proceed;
    if ((rv = CheckOutputRoom(out, outLen, take, &proceed)) != CKR_OK || !proceed) return rv;
    if (take == 0) {
        *outLen = 0;
        // Too little for a block still counts as accepted input, so it is stored for the next
        // call.
        state.pending.Swap(working);
        return CKR_OK;
    }
    // Here keep is true, as the next part has to go on from the IV and feedback position this one
    // reached.
    if ((rv = _Engine(encrypt, key, block, blocks, out, take, true)) != CKR_OK) return rv;
    *outLen = take;
    // The processed bytes are dropped only after the engine has read them; what remains becomes
    // the new pending data.
    working.Consume(take);
    state.pending.Swap(working);
    return CKR_OK;
}

CK_RV CSession::EncryptUpdate(const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    return _CryptUpdate(true, part, length, out, outLen);
}

CK_RV CSession::DecryptUpdate(const CK_BYTE* part, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLen) {
    return _CryptUpdate(false, part, length, out, outLen);
}

// Shared opening of both final steps. It turns away mechanisms without a multi-part form and a
// zero block size, so the callers can pad and divide by the block without further checks.
CK_RV CSession::_FinalStart(bool encrypt, CKeyObject** key, CryptGroup* group, CK_ULONG* block) {
    CSlot* slot = nullptr;
    CK_RV rv = _CryptKey(encrypt, &slot, key, block);
    if (rv != CKR_OK) return rv;
    const CK_MECHANISM_TYPE type = _Crypt(encrypt).mechanism.Type();
    bool known;
    *group = GroupOf(type, &known);
    if (!known || SinglePartOnly(type)) return CKR_MECHANISM_INVALID;
    return *block == 0 ? CKR_GENERAL_ERROR : CKR_OK;
}

CK_RV CSession::EncryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen) return CKR_ARGUMENTS_BAD;
    CKeyObject* key = nullptr;
    CryptGroup group;
    CK_ULONG block = 0;
    CK_RV rv = _FinalStart(true, &key, &group, &block);
    if (rv != CKR_OK) return rv;
    const uint32_t pending = m_encrypt.pending.Available();
    if (group == CryptGroup::Unpadded) {
        // Unpadded data has to end on a block boundary, and bytes left over from the updates show
        // that it did not.
        if (pending) return CKR_DATA_LEN_RANGE;
        *outLen = 0;
        // A null output is a size query, answered with 0, and leaves the operation running; the
        // real call ends it.
        if (out) _EndEncrypt();
        return CKR_OK;
    }
    // The updates have already taken every whole block, so this is the last one: 5 pending bytes
    // in a 16-byte block give 5 + 11 = 16, and none pending give a block of padding alone.
    const uint32_t total = pending + PadPKCS5Length(pending, uint32_t(block));
    bool proceed;
    if ((rv = CheckOutputRoom(out, outLen, total, &proceed)) != CKR_OK || !proceed) return rv;
    WipedBytes work(total);
    if (pending) std::memcpy(work.data(), m_encrypt.pending.Peek(0, 0), pending);
    PadPKCS5(work.data() + pending, pending, uint32_t(block));
    if ((rv = _Engine(true, key, block, work.data(), out, total, false)) != CKR_OK) return rv;
    *outLen = total;
    _EndEncrypt();
    return CKR_OK;
}

CK_RV CSession::DecryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    if (!outLen) return CKR_ARGUMENTS_BAD;
    CKeyObject* key = nullptr;
    CryptGroup group;
    CK_ULONG block = 0;
    CK_RV rv = _FinalStart(false, &key, &group, &block);
    if (rv != CKR_OK) return rv;
    const uint32_t pending = m_decrypt.pending.Available();
    if (group == CryptGroup::Unpadded) {
        if (pending) return CKR_ENCRYPTED_DATA_LEN_RANGE;
        *outLen = 0;
        if (out) _EndDecrypt();
        return CKR_OK;
    }
    // One block is given as an upper bound, as the exact length would need the padding to be
    // deciphered first.
    if (!out) {
        *outLen = block;
        return CKR_OK;
    }
    // Padded ciphertext always has at least one block, even for an empty message, so nothing
    // pending means that the input was cut short.
    if (pending == 0 || pending % block != 0) {
        *outLen = 0;
        return CKR_DATA_LEN_RANGE;
    }
    WipedBytes work(pending);
    // The pending bytes are read without being consumed and the IV is not advanced, so a call that
    // ends in CKR_BUFFER_TOO_SMALL can be made again with more room.
    if ((rv = _Engine(false, key, block, m_decrypt.pending.Peek(0, 0), work.data(), pending, false)) != CKR_OK)
        return rv;
    uint32_t plainLen = 0;
    if (!UnpadPKCS5(work.data(), pending, uint32_t(block), &plainLen)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The comparison uses the unpadded length: a 16-byte block that ends in five padding bytes
    // needs room for only 11.
    if (*outLen < plainLen) {
        *outLen = plainLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (plainLen) std::memcpy(out, work.data(), plainLen);
    *outLen = plainLen;
    _EndDecrypt();
    return CKR_OK;
}
