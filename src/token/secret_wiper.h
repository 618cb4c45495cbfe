/*
 * Wipes a buffer that holds PIN or key material on every way out of a scope.
 */
#ifndef QV_TOKEN_SECRET_WIPER_H
#define QV_TOKEN_SECRET_WIPER_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>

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

/* A heap buffer for commands and answers that can carry keys or plaintext: wiped before it is released. An
   allocation failure leaves it empty (false), as new (std::nothrow) would. */
class SecretBuffer {
public:
    explicit SecretBuffer(size_t n) : m_p(new (std::nothrow) uint8_t[n]), m_n(m_p ? n : 0) {}
    ~SecretBuffer() {
        if (m_p) OPENSSL_cleanse(m_p, m_n);
        delete[] m_p;
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    uint8_t* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    uint8_t* m_p;
    size_t m_n;
};

#endif
