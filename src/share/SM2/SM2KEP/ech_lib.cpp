// The SM2KEP library layer: per-key records on the EC_KEY, method selection, application data and the
// error strings. The arithmetic lives in ech_ossl.cpp.
#define OPENSSL_SUPPRESS_DEPRECATED  // the EC_KEY API is the point of this module

#include <openssl/err.h>

#include <mutex>
#include <new>

#include "share/SM2/SM2DSA/sm2_method_records.h"
#include "share/SM2/SM2KEP/sm2kep.h"

namespace {

// Null means no default has been chosen. SM2KEP_get_default_method then fills in the built-in
// table, so setting null brings the built-in method back at the next lookup.
const SM2KEP_METHOD* g_defaultMethod = nullptr;

// The default is read when a record is created. Changing it later leaves existing records on their
// method, while a duplicated key gets a fresh record with the default of that moment.
struct Sm2kepModule {
    static const SM2KEP_METHOD* DefaultMethod() { return SM2KEP_get_default_method(); }
    static void AllocFailed() { SM2KEPerr(SM2KEP_F_SM2KEP_DATA_NEW_METHOD, ERR_R_MALLOC_FAILURE); }
};
using Records = sm2m::KeyRecords<SM2KEP_DATA, Sm2kepModule>;

const char* FunctionText(int func) {
    switch (func) {
    case SM2KEP_F_SM2KEP_COMPUTE_KEY: return "SM2KEP_compute_key";
    case SM2KEP_F_SM2KEP_DATA_NEW_METHOD: return "SM2KEP_DATA_NEW_METHOD";
    default: return "SM2KEP";
    }
}

// The zero entry ends the table; ERR_load_strings reads up to it.
ERR_STRING_DATA g_reasonStrings[] = {
    {ERR_PACK(ERR_LIB_SM2KEP, 0, SM2KEP_R_NO_PRIVATE_VALUE), "no private value"},
    {ERR_PACK(ERR_LIB_SM2KEP, 0, SM2KEP_R_POINT_ARITHMETIC_FAILURE), "point arithmetic failure"},
    {ERR_PACK(ERR_LIB_SM2KEP, 0, SM2KEP_R_KDF_FAILED), "KDF failed"},
    {0, nullptr},
};

}  // namespace

void ERR_load_SM2KEP_strings(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        // The first entry stands for the whole table: if its text is already registered, nothing
        // is loaded.
        if (ERR_reason_error_string(g_reasonStrings[0].error) == nullptr)
            ERR_load_strings(ERR_LIB_SM2KEP, g_reasonStrings);
    });
}

// ERR_new must come first, because it opens the queue entry that the next two calls fill in.
void sm2kep_put_error(int func, int reason, const char* file, int line) {
    ERR_load_SM2KEP_strings();
    ERR_new();
    ERR_set_debug(file, line, FunctionText(func));
    ERR_set_error(ERR_LIB_SM2KEP, reason, nullptr);
}

// The record is not attached to a key, so the key's free hook will not release it.
SM2KEP_DATA* SM2KEP_DATA_new_method(void* engine) { return Records::New(engine); }

SM2KEP_DATA* sm2kep_check(EC_KEY* eckey) { return Records::Check(eckey); }

void SM2KEP_set_default_method(const SM2KEP_METHOD* meth) { g_defaultMethod = meth; }

const SM2KEP_METHOD* SM2KEP_get_default_method(void) {
    if (!g_defaultMethod) g_defaultMethod = SM2KEP_builtin_method();
    return g_defaultMethod;
}

// Only the pointer is stored, so the table must outlive its use by the key. A null method is
// accepted here and makes the two exchange calls below return 0.
int SM2KEP_set_method(EC_KEY* eckey, const SM2KEP_METHOD* meth) {
    SM2KEP_DATA* record = sm2kep_check(eckey);
    if (!record) return 0;
    record->meth = meth;
    return 1;
}

// The duplicate callback is ignored: duplicating a key builds a new record and copies no
// application data.
int SM2KEP_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup*,
                            CRYPTO_EX_free* free_func) {
    return Records::Class().NewIndex(argl, argp, new_func, free_func);
}

int SM2KEP_set_ex_data(EC_KEY* eckey, int idx, void* arg) {
    SM2KEP_DATA* record = sm2kep_check(eckey);
    if (!record) return 0;
    return sm2m::ExDataSet(record->ex_data, idx, arg);
}

// Null can mean a missing record, an index out of range or an empty slot. Even this read attaches
// a record to a key that had none.
void* SM2KEP_get_ex_data(EC_KEY* eckey, int idx) {
    SM2KEP_DATA* record = sm2kep_check(eckey);
    if (!record) return nullptr;
    return sm2m::ExDataGet(record->ex_data, idx);
}

int SM2KEP_generate_ephemeral(EC_KEY* eckey, EC_POINT* R, BIGNUM* t) {
    SM2KEP_DATA* record = sm2kep_check(eckey);
    if (!record || !record->meth || !record->meth->generate) return 0;
    return record->meth->generate(eckey, R, t);
}

// A missing record or method gives 0, whereas the built-in method reports its own failures as -1,
// so callers must not test for -1 alone.
int SM2KEP_compute_key(void* out, size_t outlen, const EC_POINT* pub_key, const EC_POINT* ephem_key,
                       EC_KEY* eckey, const BIGNUM* t, SM2KEP_KDF kdf) {
    SM2KEP_DATA* record = sm2kep_check(eckey);
    if (!record || !record->meth || !record->meth->compute_key) return 0;
    return record->meth->compute_key(out, outlen, pub_key, ephem_key, eckey, t, kdf);
}
