/*
 * Keeps a token's files, PINs and SM2 keys as flat records in TokenState, keyed by a prefix and a
 * path, and the current selection and logins as entries in the Token session. Each Load function
 * checks the record's length before copying it out and its Store partner writes the same layout,
 * so the two must change together. Access checks compare the DF path noted at PIN verification
 * with the path the caller passes. Signing, verifying, encrypting and decrypting build their key
 * with MakeSm2Key and convert between the token's fixed-width values and OpenSSL's DER forms.
 * SampleImage fills a new state through these same functions.
 */
#include "model/fs_model.h"

#include "qv_settings.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace vtoken::model {

namespace {

// PIN, key and dev records share the same map under other prefixes, so a scan for files has to
// match this one.
const char* const kFsPrefix = "fs/";

std::vector<uint8_t> Str(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// A missing entry and an empty one both read as "", so callers need no separate test for a key
// that was never set.
std::string SessionString(Token& token, const char* key) {
    auto it = token.Session().find(key);
    if (it == token.Session().end()) return "";
    return std::string(it->second.begin(), it->second.end());
}

void SetSessionString(Token& token, const char* key, const std::string& value) {
    token.Session()[key] = std::vector<uint8_t>(value.begin(), value.end());
}

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// An SM2 key from its raw values (d may be null for a public key).
Pkey MakeSm2Key(const uint8_t* d, const uint8_t* x, const uint8_t* y) {
    // OpenSSL takes the public point as one uncompressed string: 04, then X and Y, 65 bytes in
    // all.
    uint8_t point[65];
    point[0] = 0x04;
    memcpy(point + 1, x, 32);
    memcpy(point + 33, y, 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    BIGNUM* priv = d ? BN_bin2bn(d, 32, nullptr) : nullptr;
    // The builder keeps pointers to point and priv instead of copying them, so both must live
    // until OSSL_PARAM_BLD_to_param has run.
    bool ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
              OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)) &&
              (!d || (priv && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv)));
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY* key = nullptr;
    if (params) {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
        if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
            EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    }
    // Reached on success and failure alike: params and priv may be null here, which their free
    // functions accept. If a step above failed, key is still null and the caller gets an empty
    // Pkey.
    OSSL_PARAM_free(params);
    BN_clear_free(priv);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

// ---- Minimal DER for the SM2 ciphertext structure {INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING c} ----

void DerLength(std::vector<uint8_t>& out, size_t len) {
    // One byte below 128, otherwise 81 or 82 and the length bytes: 100 gives 64, 200 gives 81 C8,
    // 300 gives 82 01 2C. The length must not exceed 65535.
    if (len < 0x80) {
        out.push_back(uint8_t(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(uint8_t(len));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(len >> 8));
        out.push_back(uint8_t(len));
    }
}

void DerInteger(std::vector<uint8_t>& out, const uint8_t* v, size_t n) {
    // DER wants the shortest form, so leading zeros go, but one byte stays to carry the value 0. n
    // must be at least 1.
    while (n > 1 && v[0] == 0) {
        ++v;
        --n;
    }
    out.push_back(0x02);
    // A set top bit would make the INTEGER negative, so a 00 goes in front: 32 bytes starting with
    // 80 become 02 21 00 80 and so on.
    bool pad = (v[0] & 0x80) != 0;
    DerLength(out, n + (pad ? 1 : 0));
    if (pad) out.push_back(0x00);
    out.insert(out.end(), v, v + n);
}

void DerOctets(std::vector<uint8_t>& out, const uint8_t* v, size_t n) {
    out.push_back(0x04);
    DerLength(out, n);
    out.insert(out.end(), v, v + n);
}

// Reads one TLV of the expected tag; false when malformed.
bool DerRead(const uint8_t*& p, const uint8_t* end, uint8_t tag, const uint8_t*& value, size_t& len) {
    // On success p stands behind the value, ready for the next element, and value points into the
    // caller's buffer. On failure p may already have moved, so the caller has to give up the
    // parse.
    if (end - p < 2 || p[0] != tag) return false;
    size_t l = p[1];
    p += 2;
    if (l & 0x80) {
        // Long form: 82 01 2C reads as 300. k = 0 would be the indefinite length, which DER does
        // not allow.
        size_t k = l & 0x7F;
        if (k == 0 || k > 2 || size_t(end - p) < k) return false;
        l = 0;
        for (size_t i = 0; i < k; ++i) l = l << 8 | *p++;
    }
    if (size_t(end - p) < l) return false;
    value = p;
    len = l;
    p += l;
    return true;
}

// Brings a DER INTEGER back to fixed width: leading zeros, the sign byte among them, are dropped
// and the rest is set to the right. A 33-byte 00 80... fits, 31 bytes get one zero in front, and
// the value 0 gives 32 zeros.
bool IntegerTo32(const uint8_t* v, size_t n, uint8_t out[32]) {
    while (n > 0 && v[0] == 0) {
        ++v;
        --n;
    }
    if (n > 32) return false;
    memset(out, 0, 32);
    memcpy(out + 32 - n, v, n);
    return true;
}

}  // namespace

std::string Hex4(uint16_t id) {
    char b[8];
    snprintf(b, sizeof(b), "%04X", id);
    return b;
}

std::string Hex2(uint8_t v) {
    char b[4];
    snprintf(b, sizeof(b), "%02X", v);
    return b;
}

// node is written only after every length check, so a missing or malformed record leaves it as it
// was. The name shifts what follows: with a 3-byte name and 10 content bytes, the size stands at
// offsets 7 and 8, the content starts at 9 and the record must be exactly 19 bytes.
bool LoadFile(const TokenState& state, const std::string& path, FileNode& node) {
    auto it = state.records.find(kFsPrefix + path);
    if (it == state.records.end()) return false;
    const std::vector<uint8_t>& v = it->second;
    if (v.size() < 4) return false;
    size_t nameLen = v[3];
    if (v.size() < 4 + nameLen + 2) return false;
    size_t size = size_t(v[4 + nameLen]) << 8 | v[5 + nameLen];
    if (v.size() != 6 + nameLen + size) return false;
    node.type = v[0];
    node.readAccess = v[1];
    node.writeAccess = v[2];
    node.dfName.assign(v.begin() + 4, v.begin() + 4 + long(nameLen));
    node.content.assign(v.begin() + 6 + long(nameLen), v.end());
    return true;
}

// Replaces any record already under the path; the parent is neither checked nor created. The name
// may have up to 255 bytes and the content up to 65535, as their length fields hold no more: 8192
// content bytes are stored with size 20 00.
void StoreFile(TokenState& state, const std::string& path, const FileNode& node) {
    std::vector<uint8_t> v = {node.type, node.readAccess, node.writeAccess, uint8_t(node.dfName.size())};
    v.insert(v.end(), node.dfName.begin(), node.dfName.end());
    v.push_back(uint8_t(node.content.size() >> 8));
    v.push_back(uint8_t(node.content.size()));
    v.insert(v.end(), node.content.begin(), node.content.end());
    state.records[kFsPrefix + path] = std::move(v);
}

void RemoveTree(TokenState& state, const std::string& path) {
    const std::string self = kFsPrefix + path;
    const std::string below = self + "/";
    for (auto it = state.records.begin(); it != state.records.end();) {
        const std::string& k = it->first;
        bool fsHit = k == self || k.compare(0, below.size(), below) == 0;
        bool ownedHit = false;
        for (const char* prefix : {"pin/", "sm2/", "rsa/", "key/"}) {
            // Records of DFs further down match too, since their paths begin with this one:
            // removing 3F00 also takes pin/3F00/2001/0B. The dev/ records match nothing here and
            // stay.
            std::string own = std::string(prefix) + path + "/";
            if (k.compare(0, own.size(), own) == 0) ownedHit = true;
        }
        // erase hands back the next iterator; the erased one must not be advanced.
        it = (fsHit || ownedHit) ? state.records.erase(it) : std::next(it);
    }
}

// "3F00/2001/A001" gives "3F00/2001".
std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string CurrentDf(Token& token) {
    std::string df = SessionString(token, "fs.df");
    return df.empty() ? "3F00" : df;
}

std::string CurrentEf(Token& token) { return SessionString(token, "fs.ef"); }

// The EF and both logins belong to the selection being left, so they go even when the same DF is
// selected again.
void SelectDf(Token& token, const std::string& path) {
    SetSessionString(token, "fs.df", path);
    token.Session().erase("fs.ef");
    token.Session().erase("sec.user");
    token.Session().erase("sec.so");
}

void SelectEf(Token& token, const std::string& path) { SetSessionString(token, "fs.ef", path); }

// Each role holds a single DF path, so a login in another DF replaces the former one. The
// comparison is exact: a login in 3F00/2001 does not count for 3F00.
bool UserVerified(Token& token, const std::string& dfPath) { return SessionString(token, "sec.user") == dfPath; }
bool SoVerified(Token& token, const std::string& dfPath) { return SessionString(token, "sec.so") == dfPath; }
void SetVerified(Token& token, const char* which, const std::string& dfPath) {
    SetSessionString(token, which, dfPath);
}

bool AccessAllowed(Token& token, uint8_t access, const std::string& dfPath) {
    switch (access) {
    case kAccessAnyone:
        return true;
    // The SO may do whatever the user may, but not the reverse.
    case kAccessUser:
        return UserVerified(token, dfPath) || SoVerified(token, dfPath);
    case kAccessSo:
        return SoVerified(token, dfPath);
    // kAccessNever ends here, and so does a value outside the enum, such as 03.
    default:
        return false;
    }
}

// A record of another length than 16 + 1 + 1 counts as no PIN, and pin then keeps its former
// content.
bool LoadPin(const TokenState& state, const std::string& dfPath, uint8_t ref, PinRecord& pin) {
    auto it = state.records.find("pin/" + dfPath + "/" + Hex2(ref));
    if (it == state.records.end() || it->second.size() != 18) return false;
    memcpy(pin.digest, it->second.data(), 16);
    pin.maxTries = it->second[16];
    pin.left = it->second[17];
    return true;
}

void StorePin(TokenState& state, const std::string& dfPath, uint8_t ref, const PinRecord& pin) {
    std::vector<uint8_t> v(pin.digest, pin.digest + 16);
    v.push_back(pin.maxTries);
    v.push_back(pin.left);
    state.records["pin/" + dfPath + "/" + Hex2(ref)] = std::move(v);
}

bool LoadSm2Key(const TokenState& state, const std::string& dfPath, uint8_t number, Sm2KeyFile& key) {
    auto it = state.records.find("sm2/" + dfPath + "/" + Hex2(number));
    if (it == state.records.end() || it->second.size() != 96) return false;
    memcpy(key.d, it->second.data(), 32);
    memcpy(key.x, it->second.data() + 32, 32);
    memcpy(key.y, it->second.data() + 64, 32);
    return true;
}

void StoreSm2Key(TokenState& state, const std::string& dfPath, uint8_t number, const Sm2KeyFile& key) {
    std::vector<uint8_t> v(key.d, key.d + 32);
    v.insert(v.end(), key.x, key.x + 32);
    v.insert(v.end(), key.y, key.y + 32);
    state.records["sm2/" + dfPath + "/" + Hex2(number)] = std::move(v);
}

// Hex2 writes upper case, so P1 41 and P2 B8 look up "mse/41B8"; whoever stores a template must
// build the key the same way.
std::vector<uint8_t> MseTemplate(Token& token, uint8_t p1, uint8_t p2) {
    auto it = token.Session().find("mse/" + Hex2(p1) + Hex2(p2));
    return it == token.Session().end() ? std::vector<uint8_t>() : it->second;
}

void PinDigestOf(const std::string& pin, uint8_t out[16]) {
    unsigned int len = 0;
    EVP_Digest(pin.data(), pin.size(), out, &len, EVP_md5(), nullptr);
    // A PIN must go through the same replacement before it is compared with a stored digest, or a
    // digest that held an FF would not match.
    for (int i = 0; i < 16; ++i)
        if (out[i] == 0xFF) out[i] = 0xFE;
}

bool Sm2Generate(Sm2KeyFile& key) {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!pkey) return false;
    BIGNUM* d = nullptr;
    uint8_t point[65];
    size_t pointLen = 0;
    // BN_bn2binpad fills d up to 32 bytes with leading zeros, so a small d keeps its place in the
    // record. The point must come back uncompressed, hence the 65.
    bool ok = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
              EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                              &pointLen) == 1 &&
              pointLen == 65 && BN_bn2binpad(d, key.d, 32) == 32;
    BN_clear_free(d);
    if (!ok) return false;
    memcpy(key.x, point + 1, 32);
    memcpy(key.y, point + 33, 32);
    return true;
}

bool Sm2SignDigest(const Sm2KeyFile& key, const uint8_t* digest, size_t len, uint8_t sig[64]) {
    Pkey pkey = MakeSm2Key(key.d, key.x, key.y);
    if (!pkey) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // Each INTEGER takes at most 2 + 33 bytes, so the whole SEQUENCE needs no more than 2 + 70 =
    // 72.
    uint8_t der[128];
    size_t derLen = sizeof(der);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), der, &derLen, digest, len) != 1)
        return false;
    const uint8_t* p = der;
    const uint8_t* end = der + derLen;
    const uint8_t *seq, *r, *s;
    size_t seqLen, rLen, sLen;
    if (!DerRead(p, end, 0x30, seq, seqLen)) return false;
    // Narrows the range to the inside of the SEQUENCE, so r and s cannot be read from beyond it.
    p = seq;
    end = seq + seqLen;
    return DerRead(p, end, 0x02, r, rLen) && DerRead(p, end, 0x02, s, sLen) && IntegerTo32(r, rLen, sig) &&
           IntegerTo32(s, sLen, sig + 32);
}

// False stands for a wrong signature as well as for a failed OpenSSL call.
bool Sm2VerifyDigest(const uint8_t x[32], const uint8_t y[32], const uint8_t* digest, size_t len,
                     const uint8_t sig[64]) {
    Pkey pkey = MakeSm2Key(nullptr, x, y);
    if (!pkey) return false;
    std::vector<uint8_t> body;
    DerInteger(body, sig, 32);
    DerInteger(body, sig + 32, 32);
    std::vector<uint8_t> der = {0x30};
    DerLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest, len) == 1;
}

bool Sm2DecryptTokenOrder(const Sm2KeyFile& key, const uint8_t* data, size_t len, std::vector<uint8_t>& plain) {
    // C1 and C3 alone take 64 + 32 bytes, so at least one byte of C2 is required. With len 101, C2
    // is bytes 64 to 68 and C3 is bytes 69 to 100.
    if (len <= 96) return false;
    const size_t c2Len = len - 96;
    std::vector<uint8_t> body;
    DerInteger(body, data, 32);
    DerInteger(body, data + 32, 32);
    // The hash goes in before the ciphertext here, the reverse of the token order.
    DerOctets(body, data + 64 + c2Len, 32);
    DerOctets(body, data + 64, c2Len);
    std::vector<uint8_t> der = {0x30};
    DerLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());

    Pkey pkey = MakeSm2Key(key.d, key.x, key.y);
    if (!pkey) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t outLen = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, der.data(), der.size()) != 1)
        return false;
    // The first call only gives a size to allocate; the second reports the real length, to which
    // plain is then cut. plain is meaningful only when true is returned.
    plain.resize(outLen);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &outLen, der.data(), der.size()) != 1) return false;
    plain.resize(outLen);
    return true;
}

bool Sm2EncryptTokenOrder(const uint8_t x[32], const uint8_t y[32], const uint8_t* data, size_t len,
                          std::vector<uint8_t>& out) {
    Pkey pkey = MakeSm2Key(nullptr, x, y);
    if (!pkey) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t derLen = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &derLen, data, len) != 1)
        return false;
    std::vector<uint8_t> der(derLen);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &derLen, data, len) != 1) return false;
    const uint8_t* p = der.data();
    // derLen now holds the length really written, which can be less than the size first asked for,
    // as the INTEGERs vary in length.
    const uint8_t* end = p + derLen;
    const uint8_t *seq, *cx, *cy, *hash, *c2;
    size_t seqLen, cxLen, cyLen, hashLen, c2Len;
    if (!DerRead(p, end, 0x30, seq, seqLen)) return false;
    p = seq;
    end = seq + seqLen;
    if (!DerRead(p, end, 0x02, cx, cxLen) || !DerRead(p, end, 0x02, cy, cyLen) ||
        !DerRead(p, end, 0x04, hash, hashLen) || !DerRead(p, end, 0x04, c2, c2Len) || hashLen != 32)
        return false;
    // Token order again: 16 bytes of C2 give 112 bytes, with C2 at 64 to 79 and C3 at 80 to 111.
    out.assign(96 + c2Len, 0);
    if (!IntegerTo32(cx, cxLen, out.data()) || !IntegerTo32(cy, cyLen, out.data() + 32)) return false;
    memcpy(out.data() + 64, c2, c2Len);
    memcpy(out.data() + 64 + c2Len, hash, 32);
    return true;
}

TokenState SampleImage(const std::string& serial) {
    TokenState state;
    state.serial = serial;

    FileNode mf;
    mf.type = kFileDf;
    mf.writeAccess = kAccessSo;
    mf.dfName = Str(qv::settings::kMfDfName);
    StoreFile(state, "3F00", mf);

    FileNode dir;
    // Six entries of 34 bytes. The first gets index 1 and the name from its second byte on; the
    // rest stay zero, that is free.
    dir.content.assign(204, 0);
    dir.content[0] = 1;
    memcpy(dir.content.data() + 1, qv::settings::kDefaultAppName, strlen(qv::settings::kDefaultAppName));
    dir.writeAccess = kAccessAnyone;
    StoreFile(state, "3F00/2FEE", dir);

    FileNode app;
    app.type = kFileDf;
    app.dfName = Str(qv::settings::kDefaultAppName);
    StoreFile(state, kSampleAppPath, app);

    struct StoreFileSpec { const char* id; size_t size; uint8_t read; uint8_t write; };
    const StoreFileSpec files[] = {
        {"A001", 474, kAccessAnyone, kAccessUser},
        {"A002", 8192, kAccessAnyone, kAccessUser},
        {"A003", 8192, kAccessUser, kAccessUser},
    };
    for (const auto& f : files) {
        FileNode ef;
        ef.content.assign(f.size, 0);
        ef.readAccess = f.read;
        ef.writeAccess = f.write;
        StoreFile(state, std::string(kSampleAppPath) + "/" + f.id, ef);
    }

    PinRecord user;
    PinDigestOf(kSampleUserPin, user.digest);
    user.maxTries = user.left = 6;
    StorePin(state, kSampleAppPath, kPinUser, user);
    PinRecord so;
    PinDigestOf(kSampleSoPin, so.digest);
    so.maxTries = so.left = 10;
    StorePin(state, kSampleAppPath, kPinSo, so);

    // The keys are newly generated on each call, so two images with the same serial still differ
    // here. If generation fails, the image goes without that key record.
    for (const char* df : {"3F00", kSampleAppPath}) {
        Sm2KeyFile transport;
        if (Sm2Generate(transport)) StoreSm2Key(state, df, 0x1F, transport);
    }

    state.records["dev/code"] = std::vector<uint8_t>(qv::settings::kDeviceCode, qv::settings::kDeviceCode + 4);
    std::vector<uint8_t> version(32, 0);
    version[12] = 0x10;
    version[13] = 0x07;
    state.records["dev/version"] = version;
    std::vector<uint8_t> devauth = {0x84};
    devauth.insert(devauth.end(), qv::settings::kDefaultDevAuthKey, qv::settings::kDefaultDevAuthKey + 16);
    state.records["dev/devauth"] = devauth;
    state.records["dev/space"] = {0x40};  // 64 KB
    return state;
}

}  // namespace vtoken::model
