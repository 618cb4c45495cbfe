/*
 * Wipes a buffer that holds PIN or key material on every way out of a scope.
 */
#ifndef QV_TOKEN_SECRET_WIPER_H
#define QV_TOKEN_SECRET_WIPER_H

#include <openssl/crypto.h>

#include <cstddef>

class Wiper {
public:
    Wiper(void* p, size_t n) : m_p(p), m_n(n) {}
    ~Wiper() { OPENSSL_cleanse(m_p, m_n); }
    Wiper(const Wiper&) = delete;
    Wiper& operator=(const Wiper&) = delete;

private:
    void* m_p;
    size_t m_n;
};

#endif
