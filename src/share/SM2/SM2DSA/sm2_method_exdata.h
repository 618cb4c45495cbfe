/*
 * Application-data slots for the SM2 method modules' per-key records. OpenSSL 3.0 has a fixed set of ex_data
 * classes, so each module keeps its own small class: an index table with the callers' callbacks, and per record
 * a vector of slots. The callbacks receive the record as parent and no CRYPTO_EX_DATA.
 */
#ifndef QV_SM2_METHOD_EXDATA_H
#define QV_SM2_METHOD_EXDATA_H

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

namespace sm2m {

struct ExIndex {
    long argl;
    void* argp;
    CRYPTO_EX_new* newFunc;
    CRYPTO_EX_free* freeFunc;
};

// One class of application data: the registered indices.
class ExClass {
public:
    int NewIndex(long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_free* freeFunc) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_indices.push_back(ExIndex{argl, argp, newFunc, freeFunc});
        return int(m_indices.size() - 1);
    }
    std::vector<ExIndex> Snapshot() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_indices;
    }

private:
    std::mutex m_mutex;
    std::vector<ExIndex> m_indices;
};

// Slots of one record.
struct ExData {
    std::vector<void*> slots;
};

inline void ExDataNew(ExClass& cls, void* parent, ExData& ad) {
    std::vector<ExIndex> indices = cls.Snapshot();
    for (size_t i = 0; i < indices.size(); ++i) {
        if (indices[i].newFunc) indices[i].newFunc(parent, nullptr, nullptr, int(i), indices[i].argl, indices[i].argp);
    }
}

inline void ExDataFree(ExClass& cls, void* parent, ExData& ad) {
    std::vector<ExIndex> indices = cls.Snapshot();
    for (size_t i = 0; i < indices.size(); ++i) {
        void* ptr = i < ad.slots.size() ? ad.slots[i] : nullptr;
        if (indices[i].freeFunc) indices[i].freeFunc(parent, ptr, nullptr, int(i), indices[i].argl, indices[i].argp);
    }
    ad.slots.clear();
    ad.slots.shrink_to_fit();
}

inline int ExDataSet(ExData& ad, int idx, void* arg) {
    if (idx < 0) return 0;
    if (size_t(idx) >= ad.slots.size()) ad.slots.resize(size_t(idx) + 1, nullptr);
    ad.slots[size_t(idx)] = arg;
    return 1;
}

inline void* ExDataGet(const ExData& ad, int idx) {
    if (idx < 0 || size_t(idx) >= ad.slots.size()) return nullptr;
    return ad.slots[size_t(idx)];
}

}  // namespace sm2m

#endif
