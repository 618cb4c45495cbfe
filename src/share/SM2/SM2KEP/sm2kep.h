/*
 * SM2KEP: the two scalar steps of the SM2 key exchange (GB/T 32918.3) on OpenSSL EC_KEY objects: the
 * ephemeral key with its t value, and the shared point's x coordinate, optionally through a caller's KDF.
 * Same method-table, per-key record and application-data scheme as SM2DSA.
 */
#ifndef QV_SM2KEP_H
#define QV_SM2KEP_H

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <cstddef>

#include "share/SM2/SM2DSA/sm2_method_exdata.h"

typedef void* (*SM2KEP_KDF)(const void* in, size_t inlen, void* out, size_t* outlen);

extern "C" {
struct sm2kep_method {
    const char* name;
    int (*generate)(EC_KEY* eckey, EC_POINT* R, BIGNUM* t);
    int (*compute_key)(void* out, size_t outlen, const EC_POINT* pub_key, const EC_POINT* ephem_key,
                       EC_KEY* eckey, const BIGNUM* t, SM2KEP_KDF kdf);
    int flags;
    char* app_data;
};
typedef struct sm2kep_method SM2KEP_METHOD;
}

struct SM2KEP_DATA {
    int init;
    void* engine;
    int flags;
    const SM2KEP_METHOD* meth;
    sm2m::ExData ex_data;
};

#define ERR_LIB_SM2KEP 43
#define SM2KEP_F_SM2KEP_COMPUTE_KEY 100
#define SM2KEP_F_SM2KEP_DATA_NEW_METHOD 101
#define SM2KEP_R_NO_PRIVATE_VALUE 100
#define SM2KEP_R_POINT_ARITHMETIC_FAILURE 101
#define SM2KEP_R_KDF_FAILED 102

// Fills R (the point sent to the peer) and t (kept for SM2KEP_compute_key); both are the caller's objects.
int SM2KEP_generate_ephemeral(EC_KEY* eckey, EC_POINT* R, BIGNUM* t);
int SM2KEP_compute_key(void* out, size_t outlen, const EC_POINT* pub_key, const EC_POINT* ephem_key,
                       EC_KEY* eckey, const BIGNUM* t, SM2KEP_KDF kdf);

void SM2KEP_set_default_method(const SM2KEP_METHOD* meth);
const SM2KEP_METHOD* SM2KEP_get_default_method(void);
int SM2KEP_set_method(EC_KEY* eckey, const SM2KEP_METHOD* meth);
const SM2KEP_METHOD* SM2KEP_builtin_method(void);

int SM2KEP_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                            CRYPTO_EX_free* free_func);
int SM2KEP_set_ex_data(EC_KEY* eckey, int idx, void* arg);
void* SM2KEP_get_ex_data(EC_KEY* eckey, int idx);

void ERR_load_SM2KEP_strings(void);
SM2KEP_DATA* SM2KEP_DATA_new_method(void* engine);

SM2KEP_DATA* sm2kep_check(EC_KEY* eckey);
void sm2kep_put_error(int func, int reason, const char* file, int line);
#define SM2KEPerr(f, r) sm2kep_put_error((f), (r), OPENSSL_FILE, OPENSSL_LINE)

#endif
