// The SM2 algorithms over the dedicated curve arithmetic.
//
// Values derived from the private key or a nonce stay in masks and selections; the only branches on them are
// on outcomes the algorithm makes public anyway (a nonce drawn again, a refused ciphertext) and come after
// Sm2Declassify says so.
#include "share/SM2/sm2_curve.h"

#include <openssl/rand.h>
#include <string.h>

#include <new>

#include "crypto/sm3.h"
#include "share/SM2/sm2_ct.h"

namespace qvsm2 {

namespace {

constexpr Sc kScOne = {{1, 0, 0, 0}};
constexpr size_t kC1Length = 65;
constexpr size_t kOverhead = kC1Length + SM3_DIGEST_LENGTH;
// Encryption draws another k when the key stream comes out all zero; a generator that keeps producing such
// k is broken, so the attempts are bounded.
constexpr int kMaxEncryptAttempts = 64;
constexpr int kMaxRandomDraws = 100;

// Message-sized working memory: on the stack up to kStackMessage bytes, else on the heap; wiped when done.
class WorkBuffer {
public:
    explicit WorkBuffer(size_t len) : m_len(len) {
        m_p = len <= sizeof m_small ? m_small : new (std::nothrow) uint8_t[len];
    }
    ~WorkBuffer() {
        if (!m_p) return;
        CtWipe(m_p, m_len);
        if (m_p != m_small) delete[] m_p;
    }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    uint8_t* data() { return m_p; }

private:
    uint8_t m_small[kStackMessage];
    uint8_t* m_p;
    size_t m_len;
};

// All ones when every byte is zero.
uint64_t AllZero(const uint8_t* p, size_t len) {
    uint64_t acc = 0;
    for (size_t i = 0; i < len; ++i) acc |= p[i];
    return CtIsZero(acc);
}

uint64_t BytesEqual(const uint8_t* a, const uint8_t* b, size_t len) {
    uint64_t acc = 0;
    for (size_t i = 0; i < len; ++i) acc |= uint64_t(a[i] ^ b[i]);
    return CtIsZero(acc);
}

// C3 = SM3(x2 || M || y2).
void CheckValue(const uint8_t xy[64], const uint8_t* message, size_t length, uint8_t c3[SM3_DIGEST_LENGTH]) {
    Sm3Context sm3;
    Sm3Init(&sm3, 256);
    Sm3Update(&sm3, xy, 32);
    // Sm3Update takes 32-bit lengths.
    for (size_t done = 0; done < length;) {
        size_t part = length - done > 0x40000000u ? 0x40000000u : length - done;
        Sm3Update(&sm3, message + done, uint32_t(part));
        done += part;
    }
    Sm3Update(&sm3, xy + 32, 32);
    Sm3Final(c3, &sm3);
    CtWipe(&sm3, sizeof sm3);
}

// Key stream KDF(x2 || y2, length) for up to 2^32 - 1 bytes.
bool KeyStream(const uint8_t xy[64], size_t length, uint8_t* out) {
    return length <= 0xFFFFFFFFu && Sm3Kdf(xy, 64, uint32_t(length), out) == 1;
}

// The plain value of a field element, reduced mod n.
void FieldToScalar(Sc& r, const Fe& a) {
    uint64_t plain[4];
    FeToPlain(plain, a);
    ScReduceOnce(r, plain);
}

}  // namespace

bool RandomScalar(Sc& k) {
    for (int i = 0; i < kMaxRandomDraws; ++i) {
        uint8_t draw[32];
        if (RAND_priv_bytes(draw, sizeof draw) != 1) return false;
        uint64_t usable = ScFromBytes(k, draw);
        usable &= ~ScIsZero(k);
        CtWipe(draw, sizeof draw);
        if (CtPublicBool(usable)) return true;
    }
    return false;
}

bool SigningKey(Sc& d, const uint8_t privateKey[32]) {
    uint64_t ok = ScFromBytes(d, privateKey);
    Sc plusOne;
    ScAdd(plusOne, d, kScOne);
    ok &= ~ScIsZero(d) & ~ScIsZero(plusOne);
    return CtPublicBool(ok);
}

bool NonceX(Sc& x1, const Sc& k) {
    JPoint q;
    MulBase(q, k);
    APoint a;
    uint64_t finite = PointToAffine(a, q);
    FieldToScalar(x1, a.x);
    CtWipe(&q, sizeof q);
    CtWipe(&a, sizeof a);
    return CtPublicBool(finite);
}

SignStep SignWithNonce(const Sc& d, const Sc& inverse, const Sc& e, const Sc& k, const Sc* x1, Sc& r, Sc& s) {
    Sc x;
    if (x1) {
        x = *x1;
    } else if (!NonceX(x, k)) {
        return SignStep::Failed;
    }
    ScAdd(r, e, x);
    Sc sum;
    ScAdd(sum, r, k);
    // r = 0 or r + k = n would give away the key through s; such a nonce is drawn again.
    bool again = CtPublicBool(ScIsZero(r) | ScIsZero(sum));
    CtWipe(&x, sizeof x);
    CtWipe(&sum, sizeof sum);
    if (again) return SignStep::DrawAgain;
    Sm2Declassify(&r, sizeof r);
    // s = (1 + d)^-1 (k - r d)
    Sc t;
    ScMul(t, r, d);
    ScSub(t, k, t);
    ScMul(s, inverse, t);
    CtWipe(&t, sizeof t);
    Sm2Declassify(&s, sizeof s);
    return ScIsZero(s) ? SignStep::DrawAgain : SignStep::Done;
}

int SignDigest(const uint8_t privateKey[32], const uint8_t* digest, size_t digestLength, uint8_t signature[64]) {
    Sc d, e, inverse, k, r, s;
    if (!SigningKey(d, privateKey)) {
        CtWipe(&d, sizeof d);
        return 0;
    }
    ScFromBytesReduced(e, digest, digestLength);
    Sc plusOne;
    ScAdd(plusOne, d, kScOne);
    ScInv(inverse, plusOne);
    SignStep step = SignStep::DrawAgain;
    while (step == SignStep::DrawAgain) {
        if (!RandomScalar(k)) {
            step = SignStep::Failed;
            break;
        }
        step = SignWithNonce(d, inverse, e, k, nullptr, r, s);
    }
    CtWipe(&d, sizeof d);
    CtWipe(&plusOne, sizeof plusOne);
    CtWipe(&inverse, sizeof inverse);
    CtWipe(&k, sizeof k);
    if (step != SignStep::Done) return 0;
    ScToBytes(signature, r);
    ScToBytes(signature + 32, s);
    return 1;
}

VerifyOutcome VerifyValues(const APoint& q, const Sc& e, const Sc& r, const Sc& s) {
    Sc t;
    ScAdd(t, r, s);
    if (ScIsZero(t)) return VerifyOutcome::SumZero;
    JPoint sum;
    MulBaseAndPointPublic(sum, s, t, q);
    if (FeIsZero(sum.z)) return VerifyOutcome::AtInfinity;
    // R = (e + x1) mod n equals r when x1 = r - e (mod n). As x1 < p < 2n, x1 is v = (r - e) mod n or v + n;
    // each candidate is compared as X = v Z^2 in the Jacobian coordinates, which spares the inversion.
    Sc v;
    ScSub(v, r, e);
    Fe z2, candidate, scaled;
    FeSqr(z2, sum.z);
    uint8_t bytes[32];
    ScToBytes(bytes, v);
    FeFromBytes(candidate, bytes);  // v < n < p
    FeMul(scaled, candidate, z2);
    if (FeEqual(scaled, sum.x)) return VerifyOutcome::Valid;
    uint64_t vn[4];
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c = u128(v.v[i]) + kScN.v[i] + uint64_t(c >> 64);
        vn[i] = uint64_t(c);
    }
    Store256Be(bytes, vn);
    if (uint64_t(c >> 64) || !FeFromBytes(candidate, bytes)) return VerifyOutcome::Invalid;  // v + n >= p
    FeMul(scaled, candidate, z2);
    return FeEqual(scaled, sum.x) ? VerifyOutcome::Valid : VerifyOutcome::Invalid;
}

int VerifyDigest(const uint8_t publicKey[64], const uint8_t* digest, size_t digestLength,
                 const uint8_t signature[64]) {
    Sc r, s, e;
    if (!ScFromBytes(r, signature) || !ScFromBytes(s, signature + 32) || ScIsZero(r) || ScIsZero(s)) return 0;
    APoint q;
    if (!PointFromBytes(q, publicKey)) return 0;
    ScFromBytesReduced(e, digest, digestLength);
    return VerifyValues(q, e, r, s) == VerifyOutcome::Valid ? 1 : 0;
}

size_t EncryptMessage(const uint8_t publicKey[64], const uint8_t* data, size_t length, uint8_t* output) {
    if (!publicKey || !data || !output || length == 0 || length > 0xFFFFFFFFu) return 0;
    APoint p;
    if (!PointFromBytes(p, publicKey)) return 0;  // with cofactor 1, a curve point is never [h]P = O
    WorkBuffer stream(length);
    if (!stream.data()) return 0;
    uint8_t c1[kC1Length], xy[64];
    bool done = false;
    for (int attempt = 0; attempt < kMaxEncryptAttempts && !done; ++attempt) {
        Sc k;
        if (!RandomScalar(k)) break;
        JPoint kG, kP;
        APoint a, b;
        MulBase(kG, k);
        MulPoint(kP, k, p);
        PointsToAffine(a, kG, b, kP);  // k in [1, n - 1] and P of order n: both finite
        c1[0] = 0x04;
        PointToBytes(c1 + 1, a);
        PointToBytes(xy, b);
        CtWipe(&k, sizeof k);
        CtWipe(&kG, sizeof kG);
        CtWipe(&kP, sizeof kP);
        CtWipe(&a, sizeof a);
        CtWipe(&b, sizeof b);
        if (!KeyStream(xy, length, stream.data())) break;
        done = !CtPublicBool(AllZero(stream.data(), length));  // an all-zero key stream means: another k
    }
    if (done) {
        // C2 and C3 are formed before anything is written, so the output may overlap the data.
        uint8_t c3[SM3_DIGEST_LENGTH];
        CheckValue(xy, data, length, c3);
        for (size_t i = 0; i < length; ++i) stream.data()[i] ^= data[i];
        memcpy(output, c1, kC1Length);
        memcpy(output + kC1Length, stream.data(), length);
        memcpy(output + kC1Length + length, c3, sizeof c3);
        Sm2Declassify(output, length + kOverhead);
    }
    CtWipe(xy, sizeof xy);
    return done ? length + kOverhead : 0;
}

size_t DecryptMessage(const uint8_t privateKey[32], const uint8_t* ciphertext, size_t length, uint8_t* output) {
    if (!privateKey || !ciphertext || !output || length <= kOverhead || length - kOverhead > 0xFFFFFFFFu) return 0;
    // C1 in the uncompressed form, or the hybrid form whose first byte also gives the parity of y.
    uint8_t form = ciphertext[0];
    if (form != 0x04 && form != 0x06 && form != 0x07) return 0;
    APoint c1;
    if (!PointFromBytes(c1, ciphertext + 1)) return 0;
    if (form != 0x04 && (ciphertext[64] & 1) != (form & 1)) return 0;
    Sc d;
    uint64_t keyOk = ScFromBytes(d, privateKey);
    keyOk &= ~ScIsZero(d);
    if (!CtPublicBool(keyOk)) {
        CtWipe(&d, sizeof d);
        return 0;
    }
    size_t plainLength = length - kOverhead;
    WorkBuffer plain(plainLength);
    if (!plain.data()) return 0;
    JPoint q;
    APoint shared;
    MulPoint(q, d, c1);
    PointToAffine(shared, q);
    uint8_t xy[64];
    PointToBytes(xy, shared);
    CtWipe(&d, sizeof d);
    CtWipe(&q, sizeof q);
    CtWipe(&shared, sizeof shared);
    size_t result = 0;
    if (KeyStream(xy, plainLength, plain.data()) && !CtPublicBool(AllZero(plain.data(), plainLength))) {
        const uint8_t* c2 = ciphertext + kC1Length;
        for (size_t i = 0; i < plainLength; ++i) plain.data()[i] ^= c2[i];
        uint8_t u[SM3_DIGEST_LENGTH];
        CheckValue(xy, plain.data(), plainLength, u);
        if (CtPublicBool(BytesEqual(u, ciphertext + kC1Length + plainLength, sizeof u))) {
            Sm2Declassify(plain.data(), plainLength);
            memmove(output, plain.data(), plainLength);
            result = plainLength;
        }
        CtWipe(u, sizeof u);
    }
    CtWipe(xy, sizeof xy);
    return result;
}

int PublicKeyOf(const uint8_t privateKey[32], uint8_t publicKey[64]) {
    Sc d;
    uint64_t ok = ScFromBytes(d, privateKey);
    ok &= ~ScIsZero(d);
    if (!CtPublicBool(ok)) {
        CtWipe(&d, sizeof d);
        return 0;
    }
    JPoint q;
    APoint a;
    MulBase(q, d);
    PointToAffine(a, q);
    PointToBytes(publicKey, a);
    Sm2Declassify(publicKey, 64);
    CtWipe(&d, sizeof d);
    CtWipe(&q, sizeof q);
    return 1;
}

void ReducedX(Sc& xbar, const APoint& point) {
    uint64_t plain[4];
    FeToPlain(plain, point.x);
    xbar = Sc{{plain[0], plain[1] | (uint64_t(1) << 63), 0, 0}};
}

bool ExchangeEphemeral(const Sc& d, APoint& ephemeral, Sc& t) {
    Sc r;
    if (!RandomScalar(r)) return false;
    JPoint q;
    MulBase(q, r);
    PointToAffine(ephemeral, q);
    Sm2Declassify(&ephemeral, sizeof ephemeral);  // R is sent to the peer
    Sc xbar;
    ReducedX(xbar, ephemeral);
    ScMul(t, xbar, r);
    ScAdd(t, d, t);
    CtWipe(&r, sizeof r);
    CtWipe(&q, sizeof q);
    return true;
}

bool ExchangeSharedPoint(APoint& shared, const Sc& t, const APoint& peerPublic, const APoint& peerEphemeral) {
    // P + [x-bar]R involves public values only.
    Sc xbar;
    ReducedX(xbar, peerEphemeral);
    JPoint sum, p;
    MulPoint(sum, xbar, peerEphemeral);
    PointFromAffine(p, peerPublic);
    PointAddPublic(sum, sum, p);
    APoint base;
    if (!PointToAffine(base, sum)) return false;
    JPoint q;
    MulPoint(q, t, base);
    uint64_t finite = PointToAffine(shared, q);
    CtWipe(&q, sizeof q);
    return CtPublicBool(finite);
}

}  // namespace qvsm2
