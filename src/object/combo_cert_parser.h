/*
 * CComboCertParser: reads a certificate container as a user supplies it (DER, PEM or bare Base64), tells an
 * X.509 certificate, a PKCS#7 message and a PKCS#12 file apart, and for PKCS#12 opens the file with its
 * password and exports the RSA key pair and the certificates in the layout of the token's RSA key import:
 * big-endian values right-aligned in fields sized by the modulus.
 */
#ifndef QV_OBJECT_COMBO_CERT_PARSER_H
#define QV_OBJECT_COMBO_CERT_PARSER_H

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "pkcs11.h"

#pragma pack(push, 1)
// Certificates as DER, one after another: the one that matches the key first, then the CA certificates.
struct P12CertList {
    uint32_t count;   // out: certificates written
    uint32_t length;  // in: capacity of data; out: total length of all certificates
    uint8_t* data;    // null asks for the length only
};

// Every buffer that is given holds k bytes, k = (modulus bits + 7) / 8.
struct P12RsaPublicKey {
    uint32_t bits;
    uint8_t* modulus;
    uint8_t* publicExponent;
};

// Modulus and exponents in k-byte fields, the CRT values in k/2-byte fields; a null pointer skips a value.
struct P12RsaPrivateKey {
    uint32_t bits;
    uint8_t* modulus;
    uint8_t* publicExponent;
    uint8_t* privateExponent;
    uint8_t* prime1;
    uint8_t* prime2;
    uint8_t* exponent1;
    uint8_t* exponent2;
    uint8_t* coefficient;
};
#pragma pack(pop)

class CComboCertParser {
public:
    // The token imports RSA keys of at most 2048 bits; larger keys are refused rather than overrun buffers
    // that callers size for the token.
    static constexpr uint32_t kMaxModulusBytes = 256;

    CComboCertParser();
    virtual ~CComboCertParser();
    CComboCertParser(const CComboCertParser&) = delete;
    CComboCertParser& operator=(const CComboCertParser&) = delete;

    CK_RV SetData(const uint8_t* data, uint32_t length, const char* password, uint32_t passwordLength);
    CK_RV ParsePkcs12(P12CertList* certs, P12RsaPublicKey* publicKey, P12RsaPrivateKey* privateKey);
    void Clear();

    // Makes the algorithms of old PKCS#12 files (RC2, RC4, single DES password-based encryption) available:
    // OpenSSL 3.0 keeps them in its legacy provider, which is added to the default library context once.
    static int AddAlgorithms();

    bool IsPkcs12() const { return m_isPkcs12 != 0; }
    bool IsPkcs7() const { return m_isPkcs7 != 0; }
    bool IsCertificate() const { return m_isCertificate != 0; }
    const uint8_t* Data() const { return m_data; }
    uint32_t DataLength() const { return m_dataLength; }

    // A file from outside must not be able to keep the caller busy: one parse takes a PKCS#12 file of at
    // most kMaxPkcs12Length bytes (CKR_DATA_LEN_RANGE above) and spends at most kMaxDerivationWork digest
    // computations on key derivation (MAC keys, encrypted safes, shrouded keys together; beyond it the parse
    // fails), each derivation at most kMaxPbeIterations iterations. Real files are a few kilobytes and use
    // a few thousand iterations.
    static constexpr uint32_t kMaxPkcs12Length = 256 * 1024;
    static constexpr uint64_t kMaxDerivationWork = 4000000;
    static constexpr long kMaxPbeIterations = 1000000;
    // The work of one key derivation in digest computations: one per iteration of the PKCS#5 v1 and PKCS#12
    // derivations, three of them for a PKCS#12 key and IV; two per iteration and output block of PBKDF2 in
    // PBES2. False for any other derivation (scrypt, unknown algorithms) and for a count above
    // kMaxPbeIterations: the parser runs no such derivation.
    static bool DerivationWork(const X509_ALGOR* alg, uint64_t* work);
    // True when DerivationWork accepts the algorithm.
    static bool PbeIterationsAcceptable(const X509_ALGOR* alg);

    static uint8_t Base64Value(char c);
    // Decodes RFC 4648 Base64, skipping line breaks; false for malformed input.
    static bool Base64Decode(const char* text, size_t length, uint8_t* out, size_t* outLength);

private:
    CK_RV DetectKind();
    void DecodePem(const uint8_t* text, uint32_t length);
    CK_RV ExportContents(P12CertList* certs, P12RsaPublicKey* publicKey, P12RsaPrivateKey* privateKey);
    // Frees what a parse produced (key, certificate, PKCS#12 structure, CA certificates).
    void FreeParsed();

    char* m_password;
    uint32_t m_passwordLength;
    uint8_t* m_data;
    uint32_t m_dataLength;
    EVP_PKEY* m_privateKey;
    X509* m_certificate;
    PKCS12* m_pkcs12;
    STACK_OF(X509) * m_caCerts;
    uint8_t m_isPkcs12;
    uint8_t m_isPkcs7;
    uint8_t m_isCertificate;
};

#endif
