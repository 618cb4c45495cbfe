// SM2 on the recommended curve with the dedicated arithmetic: signature (GB/T 32918.2) on a digest e,
// encryption (GB/T 32918.4) in the C1 || C2 || C3 layout, the public key of a private key, and the two scalar
// steps of the key exchange (GB/T 32918.3). Byte forms as in sm2_soft.h. No BIGNUM, no lock and, for messages
// up to kStackMessage bytes, no heap allocation; secrets are handled in constant time (see sm2_ct.h).
#ifndef QV_SM2_CURVE_H
#define QV_SM2_CURVE_H

#include <stddef.h>
#include <stdint.h>

#include "share/SM2/sm2_point.h"
#include "share/SM2/sm2_scalar.h"

namespace qvsm2 {

// Working copies of messages up to this size stay on the stack.
constexpr size_t kStackMessage = 512;

// A uniform scalar in [1, n - 1] from the library's private random generator: 32-byte draws, the first one
// below n and not zero taken; false when the generator fails or 100 draws are refused.
bool RandomScalar(Sc& k);

// The private scalar of a signing key: 1 <= d <= n - 2 (1 + d must be invertible). False otherwise.
bool SigningKey(Sc& d, const uint8_t privateKey[32]);

enum class SignStep { Done, DrawAgain, Failed };
// One signature attempt with nonce k (1 <= k < n) for the digest value e (reduced), given inverse =
// (1 + d)^-1 mod n. x1 is x([k]G) mod n when the caller knows it already, else null. DrawAgain when r = 0,
// r + k = n or s = 0. r and s are public once this returns Done.
SignStep SignWithNonce(const Sc& d, const Sc& inverse, const Sc& e, const Sc& k, const Sc* x1, Sc& r, Sc& s);
// x([k]G) mod n; false for k = 0.
bool NonceX(Sc& x1, const Sc& k);

// Signs the digest (big-endian, any length, reduced mod n); writes r || s. 1 or 0.
int SignDigest(const uint8_t privateKey[32], const uint8_t* digest, size_t digestLength, uint8_t signature[64]);
enum class VerifyOutcome { Valid, Invalid, SumZero, AtInfinity };
// Verification of r, s (both in [1, n - 1]) for the digest value e (reduced) under the public point q:
// SumZero when r + s = n, AtInfinity when [s]G + [r + s]Q is the point at infinity.
VerifyOutcome VerifyValues(const APoint& q, const Sc& e, const Sc& r, const Sc& s);
// 1 when r || s verifies for the digest under the public key X || Y, else 0.
int VerifyDigest(const uint8_t publicKey[64], const uint8_t* digest, size_t digestLength, const uint8_t signature[64]);
// Encrypts length (> 0) bytes; output holds length + 97 bytes and may overlap the data. Returns length + 97 or 0.
size_t EncryptMessage(const uint8_t publicKey[64], const uint8_t* data, size_t length, uint8_t* output);
// Decrypts length (> 97) bytes; output (length - 97 bytes, may be the ciphertext) is written only after C3
// matched. Returns the plaintext length or 0.
size_t DecryptMessage(const uint8_t privateKey[32], const uint8_t* ciphertext, size_t length, uint8_t* output);
// X || Y of [d]G for 1 <= d < n. 1 or 0.
int PublicKeyOf(const uint8_t privateKey[32], uint8_t publicKey[64]);

// Key exchange: x-bar = 2^127 + (x mod 2^127) of a point's x coordinate.
void ReducedX(Sc& xbar, const APoint& point);
// The ephemeral step: R = [r]G for a fresh r, t = (d + x-bar(R) r) mod n. False when the generator fails.
bool ExchangeEphemeral(const Sc& d, APoint& ephemeral, Sc& t);
// The shared point [t](P + [x-bar(R)]R) of the peer's public key P and ephemeral R; false at infinity.
bool ExchangeSharedPoint(APoint& shared, const Sc& t, const APoint& peerPublic, const APoint& peerEphemeral);

}  // namespace qvsm2

#endif
