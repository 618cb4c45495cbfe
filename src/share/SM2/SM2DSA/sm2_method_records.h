/*
 * The per-key records of an SM2 method module, kept on the EC_KEY's ex_data: created on first use with the
 * module's default method, duplicated as a fresh record when OpenSSL duplicates the key, and freed with it
 * (the module's application data callbacks run on both ends).
 *
 * Data holds init, engine, flags, meth and ex_data. Module supplies
 *   static const Method* DefaultMethod();   the method a new record starts with
 *   static void AllocFailed();              reports a failed allocation in the module's error library
 * Each instantiation has its own application-data class and ex_data index.
 *
 * Only for the modules' library sources, which use the EC_KEY API on purpose (OPENSSL_SUPPRESS_DEPRECATED).
 */
#ifndef QV_SM2_METHOD_RECORDS_H
#define QV_SM2_METHOD_RECORDS_H

#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <mutex>
#include <new>

#include "share/SM2/SM2DSA/sm2_method_exdata.h"

namespace sm2m {

template <class Data, class Module>
class KeyRecords {
public:
    // Kept for the life of the process: keys may be freed by other code's static destructors after ours.
    static ExClass& Class() {
        static ExClass* cls = new ExClass;
        return *cls;
    }

    static Data* New(void* engine) {
        void* mem = OPENSSL_zalloc(sizeof(Data));
        if (!mem) {
            Module::AllocFailed();
            return nullptr;
        }
        Data* record = new (mem) Data();
        record->init = 0;
        record->meth = Module::DefaultMethod();
        record->engine = engine;
        record->flags = record->meth->flags;
        ExDataNew(Class(), record, record->ex_data);
        return record;
    }

    static void Free(void* data) {
        Data* record = static_cast<Data*>(data);
        ExDataFree(Class(), record, record->ex_data);
        record->ex_data.~ExData();
        OPENSSL_cleanse(record, sizeof(*record));
        OPENSSL_free(record);
    }

    // The key's record, made and attached on first use; null when that fails.
    static Data* Check(EC_KEY* eckey) {
        if (!eckey) return nullptr;
        int idx = KeyIndex();
        if (idx < 0) return nullptr;
        Data* record = static_cast<Data*>(EC_KEY_get_ex_data(eckey, idx));
        if (record) return record;
        record = New(nullptr);
        if (!record) return nullptr;
        if (!EC_KEY_set_ex_data(eckey, idx, record)) {
            Free(record);
            return nullptr;
        }
        return record;
    }

private:
    static int DupHook(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** fromData, int, long, void*) {
        if (fromData) *fromData = *fromData ? New(nullptr) : nullptr;
        return 1;
    }
    static void FreeHook(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        if (ptr) Free(ptr);
    }
    // Index of the record on EC_KEY's ex_data; allocated once with the duplicate and free hooks.
    static int KeyIndex() {
        static std::once_flag once;
        static int index = -1;
        std::call_once(once, [] { index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, DupHook, FreeHook); });
        return index;
    }
};

}  // namespace sm2m

#endif
