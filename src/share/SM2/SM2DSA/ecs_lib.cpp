// The SM2DSA library layer: per-key records on the EC_KEY, method selection, application data, the DER
// signature type and the error strings. The arithmetic lives in ecs_ossl.cpp.
#define OPENSSL_SUPPRESS_DEPRECATED  // the EC_KEY API is the point of this module

#include <openssl/asn1t.h>
#include <openssl/err.h>

#include <cstring>
#include <mutex>

#include "share/SM2/SM2DSA/sm2_method_records.h"
#include "share/SM2/SM2DSA/sm2dsa.h"

extern "C" {
// DER form is a SEQUENCE of two INTEGERs, r first and then s. CBIGNUM is the OpenSSL item whose
// number is cleared when it is freed.
ASN1_SEQUENCE(SM2DSA_SIG) = {
    ASN1_SIMPLE(SM2DSA_SIG, r, CBIGNUM),
    ASN1_SIMPLE(SM2DSA_SIG, s, CBIGNUM),
} ASN1_SEQUENCE_END(SM2DSA_SIG)
}

// The template allocates r and s together with the structure, so the signing code can write into
// both without creating them first.
SM2DSA_SIG* SM2DSA_SIG_new(void) {
    return reinterpret_cast<SM2DSA_SIG*>(ASN1_item_new(ASN1_ITEM_rptr(SM2DSA_SIG)));
}
void SM2DSA_SIG_free(SM2DSA_SIG* sig) {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(sig), ASN1_ITEM_rptr(SM2DSA_SIG));
}
// Usual i2d rules: a null out only returns the length, a null *out makes OpenSSL allocate the
// buffer, and otherwise the bytes go to *out, which is moved past them. SM2DSA_sign_ex uses the
// first and last form, SM2DSA_verify the second.
int i2d_SM2DSA_SIG(const SM2DSA_SIG* sig, unsigned char** out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(sig), out, ASN1_ITEM_rptr(SM2DSA_SIG));
}
// On success *in ends just behind the bytes consumed, which SM2DSA_verify uses to detect trailing
// data.
SM2DSA_SIG* d2i_SM2DSA_SIG(SM2DSA_SIG** sig, const unsigned char** in, long len) {
    return reinterpret_cast<SM2DSA_SIG*>(
        ASN1_item_d2i(reinterpret_cast<ASN1_VALUE**>(sig), in, len, ASN1_ITEM_rptr(SM2DSA_SIG)));
}

namespace {

// Null means that no default has been chosen; SM2DSA_get_default_method then fills in the built-in
// table. Only the pointer is kept, so a table set here must outlive its use.
const SM2DSA_METHOD* g_defaultMethod = nullptr;

// Hooks for the shared record template. The default comes from the getter rather than the
// variable, so it is never the unset null.
struct Sm2dsaModule {
    static const SM2DSA_METHOD* DefaultMethod() { return SM2DSA_get_default_method(); }
    static void AllocFailed() { SM2DSAerr(SM2DSA_F_SM2DSA_DATA_NEW_METHOD, ERR_R_MALLOC_FAILURE); }
};
using Records = sm2m::KeyRecords<SM2DSA_DATA, Sm2dsaModule>;

// An unlisted code falls back to the module name, so a report carries some function text in every
// case.
const char* FunctionText(int func) {
    switch (func) {
    case SM2DSA_F_SM2DSA_DATA_NEW_METHOD: return "SM2DSA_DATA_NEW_METHOD";
    case SM2DSA_F_SM2DSA_DO_SIGN: return "SM2DSA_do_sign";
    case SM2DSA_F_SM2DSA_DO_VERIFY: return "SM2DSA_do_verify";
    case SM2DSA_F_SM2DSA_SIGN_SETUP: return "SM2DSA_sign_setup";
    default: return "SM2DSA";
    }
}

// The codes are packed with function 0, because reason texts are looked up by library and reason
// alone. The zero entry ends the table and must stay last.
ERR_STRING_DATA g_reasonStrings[] = {
    {ERR_PACK(ERR_LIB_SM2DSA, 0, SM2DSA_R_BAD_SIGNATURE), "bad signature"},
    {ERR_PACK(ERR_LIB_SM2DSA, 0, SM2DSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE), "data too large for key size"},
    {ERR_PACK(ERR_LIB_SM2DSA, 0, SM2DSA_R_ERR_EC_LIB), "err ec lib"},
    {ERR_PACK(ERR_LIB_SM2DSA, 0, SM2DSA_R_MISSING_PARAMETERS), "missing parameters"},
    {ERR_PACK(ERR_LIB_SM2DSA, 0, SM2DSA_R_RANDOM_NUMBER_GENERATION_FAILED), "random number generation failed"},
    {ERR_PACK(ERR_LIB_SM2DSA, 0, SM2DSA_R_SIGNATURE_MALLOC_FAILED), "signature malloc failed"},
    {ERR_PACK(ERR_LIB_SM2DSA, 0, SM2DSA_R_NEED_NEW_SETUP_VALUES), "need new setup values"},
    {0, nullptr},
};

}  // namespace

void ERR_load_SM2DSA_strings(void) {
    // OpenSSL 3.0 keeps no per-function strings: the function text travels with each report instead.
    static std::once_flag once;
    std::call_once(once, [] {
        // The first entry stands for the whole table: if its text is already known, the strings
        // are not loaded again.
        if (ERR_reason_error_string(g_reasonStrings[0].error) == nullptr)
            ERR_load_strings(ERR_LIB_SM2DSA, g_reasonStrings);
    });
}

// ERR_new opens the record that the next two calls fill in, so it has to come before them.
void sm2dsa_put_error(int func, int reason, const char* file, int line) {
    ERR_load_SM2DSA_strings();
    ERR_new();
    ERR_set_debug(file, line, FunctionText(func));
    ERR_set_error(ERR_LIB_SM2DSA, reason, nullptr);
}

SM2DSA_DATA* SM2DSA_DATA_new_method(void* engine) { return Records::New(engine); }

SM2DSA_DATA* sm2dsa_check(EC_KEY* eckey) { return Records::Check(eckey); }

// Passing null resets the choice: the next query selects the built-in method again.
void SM2DSA_set_default_method(const SM2DSA_METHOD* meth) { g_defaultMethod = meth; }

const SM2DSA_METHOD* SM2DSA_get_default_method(void) {
    if (!g_defaultMethod) g_defaultMethod = SM2DSA_builtin_method();
    return g_defaultMethod;
}

// Affects this key alone. A null meth is stored as given, after which signing returns null and
// setup and verification return 0.
int SM2DSA_set_method(EC_KEY* eckey, const SM2DSA_METHOD* meth) {
    SM2DSA_DATA* record = sm2dsa_check(eckey);
    if (!record) return 0;
    record->meth = meth;
    return 1;
}

// The dup callback is accepted but not passed on to the record class.
int SM2DSA_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup*,
                            CRYPTO_EX_free* free_func) {
    return Records::Class().NewIndex(argl, argp, new_func, free_func);
}

// The value is stored in the SM2DSA record of the key, not in the ex_data of the EC_KEY itself.
int SM2DSA_set_ex_data(EC_KEY* eckey, int idx, void* arg) {
    SM2DSA_DATA* record = sm2dsa_check(eckey);
    if (!record) return 0;
    return sm2m::ExDataSet(record->ex_data, idx, arg);
}

void* SM2DSA_get_ex_data(EC_KEY* eckey, int idx) {
    SM2DSA_DATA* record = sm2dsa_check(eckey);
    if (!record) return nullptr;
    return sm2m::ExDataGet(record->ex_data, idx);
}

// Null k and r ask the method to obtain its own nonce.
SM2DSA_SIG* SM2DSA_do_sign(const unsigned char* dgst, int dgst_len, EC_KEY* eckey) {
    return SM2DSA_do_sign_ex(dgst, dgst_len, nullptr, nullptr, eckey);
}

// The values k and r are those made by SM2DSA_sign_setup, r being x1 before the digest is added. A
// k must serve one signature only, since two signatures with the same k reveal the private key.
// The caller frees the result with SM2DSA_SIG_free.
SM2DSA_SIG* SM2DSA_do_sign_ex(const unsigned char* dgst, int dgst_len, const BIGNUM* k, const BIGNUM* r,
                              EC_KEY* eckey) {
    SM2DSA_DATA* record = sm2dsa_check(eckey);
    if (!record || !record->meth || !record->meth->sm2dsa_do_sign) return nullptr;
    return record->meth->sm2dsa_do_sign(dgst, dgst_len, k, r, eckey);
}

// The built-in method returns 1 for valid, 0 for invalid and -1 for an error, so callers must
// compare with 1 and not test for nonzero.
int SM2DSA_do_verify(const unsigned char* dgst, int dgst_len, const SM2DSA_SIG* sig, EC_KEY* eckey) {
    SM2DSA_DATA* record = sm2dsa_check(eckey);
    if (!record || !record->meth || !record->meth->sm2dsa_do_verify) return 0;
    return record->meth->sm2dsa_do_verify(dgst, dgst_len, sig, eckey);
}

int SM2DSA_sign_setup(EC_KEY* eckey, BN_CTX* ctx, BIGNUM** k, BIGNUM** r) {
    SM2DSA_DATA* record = sm2dsa_check(eckey);
    if (!record || !record->meth || !record->meth->sm2dsa_sign_setup) return 0;
    return record->meth->sm2dsa_sign_setup(eckey, ctx, k, r);
}

int SM2DSA_sign(int type, const unsigned char* dgst, int dgst_len, unsigned char* sig, unsigned int* siglen,
                EC_KEY* eckey) {
    return SM2DSA_sign_ex(type, dgst, dgst_len, sig, siglen, nullptr, nullptr, eckey);
}

// The type argument is ignored, and siglen is output only, never read as a capacity. With a null
// sig a signature is still computed, but only its length is reported.
int SM2DSA_sign_ex(int, const unsigned char* dgst, int dgst_len, unsigned char* sig, unsigned int* siglen,
                   const BIGNUM* k, const BIGNUM* r, EC_KEY* eckey) {
    if (!siglen) return 0;
    SM2DSA_SIG* s = SM2DSA_do_sign_ex(dgst, dgst_len, k, r, eckey);
    if (!s) {
        *siglen = 0;
        return 0;
    }
    // The caller's buffer holds SM2DSA_size bytes; the DER of r and s below the order never exceeds it.
    unsigned char* p = sig;
    // Encoding moves the pointer it is given, hence the copy p instead of sig itself.
    int len = i2d_SM2DSA_SIG(s, sig ? &p : nullptr);
    SM2DSA_SIG_free(s);
    if (len <= 0) {
        *siglen = 0;
        return 0;
    }
    *siglen = unsigned(len);
    return 1;
}

int SM2DSA_verify(int, const unsigned char* dgst, int dgst_len, const unsigned char* sigbuf, int sig_len,
                  EC_KEY* eckey) {
    // Here -1 covers missing input, failed allocation and a signature that does not decode or is
    // not in its DER form; 0 and 1 come from SM2DSA_do_verify.
    if (!sigbuf || sig_len <= 0) return -1;
    SM2DSA_SIG* s = SM2DSA_SIG_new();
    if (!s) return -1;
    const unsigned char* p = sigbuf;
    int ret = -1;
    if (d2i_SM2DSA_SIG(&s, &p, sig_len) != nullptr) {
        // Only the one DER form of the signature is accepted: no trailing bytes, no other encoding.
        unsigned char* der = nullptr;
        int derLen = i2d_SM2DSA_SIG(s, &der);
        // The length test comes first so that memcmp stays inside both buffers, and it also stops
        // a negative derLen. A 70-byte signature with one byte appended has sig_len 71 but derLen
        // 70, so ret stays -1.
        if (derLen == sig_len && p == sigbuf + sig_len && memcmp(der, sigbuf, size_t(derLen)) == 0)
            ret = SM2DSA_do_verify(dgst, dgst_len, s, eckey);
        OPENSSL_free(der);
    }
    SM2DSA_SIG_free(s);
    return ret;
}

int SM2DSA_size(const EC_KEY* eckey) {
    if (!eckey) return 0;
    const EC_GROUP* group = EC_KEY_get0_group(eckey);
    if (!group) return 0;
    const BIGNUM* order = EC_GROUP_get0_order(group);
    if (!order || BN_is_zero(order)) return 0;
    int bytes = BN_num_bytes(order);
    // An INTEGER of that many bytes whose first byte is 0xFF needs one leading zero byte.
    int integerLen = ASN1_object_size(0, bytes + 1, V_ASN1_INTEGER);
    if (integerLen < 0) return 0;
    // For a 32-byte order each INTEGER takes up to 2 + 33 = 35 bytes, and the SEQUENCE 2 + 70 =
    // 72. The result is an upper bound, as r and s may encode shorter.
    return ASN1_object_size(1, 2 * integerLen, V_ASN1_SEQUENCE);
}
