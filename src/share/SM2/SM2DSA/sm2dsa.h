/*
 * SM2DSA: SM2 signatures (GB/T 32918.2) on OpenSSL EC_KEY objects, with DER-encoded signatures, a
 * replaceable method table, a per-key data record and application-data slots, errors on OpenSSL's queue.
 * The signature works on a digest e that the caller has formed (e = H(Z || M)).
 */
#ifndef QV_SM2DSA_H
#define QV_SM2DSA_H

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include "share/SM2/SM2DSA/sm2_method_exdata.h"

extern "C" {

struct SM2DSA_SIG_st {
    BIGNUM* r;
    BIGNUM* s;
};
typedef struct SM2DSA_SIG_st SM2DSA_SIG;

struct sm2dsa_method {
    const char* name;
    SM2DSA_SIG* (*sm2dsa_do_sign)(const unsigned char* dgst, int dgst_len, const BIGNUM* k, const BIGNUM* r,
                                  EC_KEY* eckey);
    int (*sm2dsa_sign_setup)(EC_KEY* eckey, BN_CTX* ctx, BIGNUM** k, BIGNUM** r);
    int (*sm2dsa_do_verify)(const unsigned char* dgst, int dgst_len, const SM2DSA_SIG* sig, EC_KEY* eckey);
    int flags;
    char* app_data;
};
typedef struct sm2dsa_method SM2DSA_METHOD;

}  // extern "C"

// Per-key record, kept on the EC_KEY's ex_data.
struct SM2DSA_DATA {
    int init;
    void* engine;
    int flags;
    const SM2DSA_METHOD* meth;
    sm2m::ExData ex_data;
};

// Library number and codes of the module's error reports.
#define ERR_LIB_SM2DSA 42
#define SM2DSA_F_SM2DSA_DATA_NEW_METHOD 100
#define SM2DSA_F_SM2DSA_DO_SIGN 101
#define SM2DSA_F_SM2DSA_DO_VERIFY 102
#define SM2DSA_F_SM2DSA_SIGN_SETUP 103
#define SM2DSA_R_BAD_SIGNATURE 100
#define SM2DSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE 101
#define SM2DSA_R_ERR_EC_LIB 102
#define SM2DSA_R_MISSING_PARAMETERS 103
#define SM2DSA_R_RANDOM_NUMBER_GENERATION_FAILED 104
#define SM2DSA_R_SIGNATURE_MALLOC_FAILED 105
#define SM2DSA_R_NEED_NEW_SETUP_VALUES 106

SM2DSA_SIG* SM2DSA_SIG_new(void);
void SM2DSA_SIG_free(SM2DSA_SIG* sig);
int i2d_SM2DSA_SIG(const SM2DSA_SIG* sig, unsigned char** out);
SM2DSA_SIG* d2i_SM2DSA_SIG(SM2DSA_SIG** sig, const unsigned char** in, long len);

SM2DSA_SIG* SM2DSA_do_sign(const unsigned char* dgst, int dgst_len, EC_KEY* eckey);
// With k (and optionally r = x([k]G) mod n) given, signing is deterministic; r is derived from k when null.
SM2DSA_SIG* SM2DSA_do_sign_ex(const unsigned char* dgst, int dgst_len, const BIGNUM* k, const BIGNUM* r,
                              EC_KEY* eckey);
int SM2DSA_do_verify(const unsigned char* dgst, int dgst_len, const SM2DSA_SIG* sig, EC_KEY* eckey);
int SM2DSA_sign_setup(EC_KEY* eckey, BN_CTX* ctx, BIGNUM** k, BIGNUM** r);
int SM2DSA_sign(int type, const unsigned char* dgst, int dgst_len, unsigned char* sig, unsigned int* siglen,
                EC_KEY* eckey);
int SM2DSA_sign_ex(int type, const unsigned char* dgst, int dgst_len, unsigned char* sig, unsigned int* siglen,
                   const BIGNUM* k, const BIGNUM* r, EC_KEY* eckey);
int SM2DSA_verify(int type, const unsigned char* dgst, int dgst_len, const unsigned char* sig, int siglen,
                  EC_KEY* eckey);
int SM2DSA_size(const EC_KEY* eckey);

void SM2DSA_set_default_method(const SM2DSA_METHOD* meth);
const SM2DSA_METHOD* SM2DSA_get_default_method(void);
int SM2DSA_set_method(EC_KEY* eckey, const SM2DSA_METHOD* meth);
const SM2DSA_METHOD* SM2DSA_builtin_method(void);

int SM2DSA_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                            CRYPTO_EX_free* free_func);
int SM2DSA_set_ex_data(EC_KEY* eckey, int idx, void* arg);
void* SM2DSA_get_ex_data(EC_KEY* eckey, int idx);

void ERR_load_SM2DSA_strings(void);
SM2DSA_DATA* SM2DSA_DATA_new_method(void* engine);

// Internal to the module, visible for its two sources.
SM2DSA_DATA* sm2dsa_check(EC_KEY* eckey);
void sm2dsa_put_error(int func, int reason, const char* file, int line);
#define SM2DSAerr(f, r) sm2dsa_put_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

#endif
