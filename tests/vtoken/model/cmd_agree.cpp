// SM2 key agreement on the token (GB/T 32918.3), computed with OpenSSL's EC arithmetic and SM3:
//
//   80 DA 00 00 Lc ID        this token's user ID for the agreements that follow (volatile, "agree.id": kept
//                            until a reset; an empty ID is an ID of length 0)
//   CLA DE S 10 Lc           agreement: CLA is the ephemeral key file T with the role in bit 7 (0: initiator,
//     PX PY RX RY peerID     the library sends T AND 1F; 1: responder, T OR 80), so T = CLA AND 7F; S is the
//                            static key file. Lc = 128 + peer ID length: the peer's static point P (X, Y) and
//                            ephemeral point R (X, Y), 32 bytes each, then the peer's ID.
//                            Answer: the 32-byte shared key K, nothing else (no confirmation values).
//
// The computation, with own static pair (d, P = key file S), own ephemeral pair (r, R' = key file T), the
// order n and w = 127:  x~ = 2^w + (x mod 2^w);  t = (d + x~(R') * r) mod n;  U = [t](P_peer + [x~(R)] R);
// Z_own and Z_peer the Z values of the own static point with the own ID and of P_peer with the peer ID;
// Z_A, Z_B the initiator's and the responder's; K = KDF(xU || yU || Z_A || Z_B, 256 bits), which for 256 bits
// is SM3(xU || yU || Z_A || Z_B || 00 00 00 01). Both sides of one agreement so reach the same K.
//
// The CLA byte of DE is a key index, never secure messaging. No login is needed: the agreement functions of
// the library ask for none. Status words: 6985 no ID set, 6A88 key file S or T missing, 6700 Lc below 128,
// 6A80 a peer point off the curve (or a computation that ends at infinity), 6A86 P2 other than 10.
#include "model/fs_model.h"
#include "model/more_commands.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>

namespace vtoken::model {

namespace {

constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwKeyNotFound = 0x6A88;
constexpr uint16_t kSwClaUnknown = 0x6E00;
constexpr size_t kValue = 32;
constexpr size_t kPeerPoints = 4 * kValue;
constexpr int kW = 127;  // ceil(ceil(log2 n) / 2) - 1 for the 256-bit order
const char* const kIdKey = "agree.id";

// The OpenSSL objects of one computation, freed together.
struct Agreement {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    ~Agreement() {
        EC_GROUP_free(group);
        BN_CTX_free(ctx);
    }
    bool Ok() const { return group && ctx; }

    EC_POINT* Point(const uint8_t* x, const uint8_t* y) const {
        EC_POINT* p = EC_POINT_new(group);
        BIGNUM* bx = BN_bin2bn(x, int(kValue), nullptr);
        BIGNUM* by = BN_bin2bn(y, int(kValue), nullptr);
        const bool ok = p && bx && by && EC_POINT_set_affine_coordinates(group, p, bx, by, ctx) == 1 &&
                        EC_POINT_is_on_curve(group, p, ctx) == 1;
        BN_free(bx);
        BN_free(by);
        if (ok) return p;
        EC_POINT_free(p);
        return nullptr;
    }
};

// x~ = 2^w + (x mod 2^w) of a 32-byte coordinate.
BIGNUM* Reduced(const uint8_t* x) {
    BIGNUM* v = BN_bin2bn(x, int(kValue), nullptr);
    if (v && BN_mask_bits(v, kW) == 1 && BN_set_bit(v, kW) == 1) return v;
    BN_free(v);
    return nullptr;
}

// K for own key files (own, ephemeral), the peer's points P and R and both Z values in initiator order.
bool SharedKey(const Sm2KeyFile& own, const Sm2KeyFile& ephemeral, const uint8_t* peer, const uint8_t za[32],
               const uint8_t zb[32], uint8_t key[32]) {
    Agreement a;
    if (!a.Ok()) return false;
    EC_POINT* peerStatic = a.Point(peer, peer + kValue);
    EC_POINT* peerEphemeral = a.Point(peer + 2 * kValue, peer + 3 * kValue);
    EC_POINT* sum = EC_POINT_new(a.group);
    EC_POINT* u = EC_POINT_new(a.group);
    BIGNUM* d = BN_bin2bn(own.d, int(kValue), nullptr);
    BIGNUM* r = BN_bin2bn(ephemeral.d, int(kValue), nullptr);
    BIGNUM* ownBar = Reduced(ephemeral.x);
    BIGNUM* peerBar = Reduced(peer + 2 * kValue);
    BIGNUM* t = BN_new();
    BIGNUM* ux = BN_new();
    BIGNUM* uy = BN_new();
    const BIGNUM* n = EC_GROUP_get0_order(a.group);
    // t = d + x~ r; U = [t](P + [x~] R)
    bool ok = peerStatic && peerEphemeral && sum && u && d && r && ownBar && peerBar && t && ux && uy &&
              BN_mod_mul(t, ownBar, r, n, a.ctx) == 1 && BN_mod_add(t, t, d, n, a.ctx) == 1 &&
              EC_POINT_mul(a.group, u, nullptr, peerEphemeral, peerBar, a.ctx) == 1 &&
              EC_POINT_add(a.group, sum, u, peerStatic, a.ctx) == 1 &&
              EC_POINT_mul(a.group, u, nullptr, sum, t, a.ctx) == 1 && EC_POINT_is_at_infinity(a.group, u) == 0 &&
              EC_POINT_get_affine_coordinates(a.group, u, ux, uy, a.ctx) == 1;
    if (ok) {
        uint8_t in[4 * kValue + 4];
        ok = BN_bn2binpad(ux, in, int(kValue)) == int(kValue) &&
             BN_bn2binpad(uy, in + kValue, int(kValue)) == int(kValue);
        std::memcpy(in + 2 * kValue, za, kValue);
        std::memcpy(in + 3 * kValue, zb, kValue);
        const uint8_t counter[4] = {0, 0, 0, 1};
        std::memcpy(in + 4 * kValue, counter, 4);
        unsigned int len = 0;
        ok = ok && EVP_Digest(in, sizeof(in), key, &len, EVP_sm3(), nullptr) == 1 && len == kValue;
    }
    EC_POINT_free(peerStatic);
    EC_POINT_free(peerEphemeral);
    EC_POINT_free(sum);
    EC_POINT_free(u);
    BN_clear_free(d);
    BN_clear_free(r);
    BN_free(ownBar);
    BN_free(peerBar);
    BN_clear_free(t);
    BN_free(ux);
    BN_free(uy);
    return ok;
}

Response Identity(Token& token, const Command& c) {
    if (c.apdu.cla != 0x80) return Response::Status(kSwClaUnknown);
    token.Session()[kIdKey] = c.apdu.data;
    return Response();
}

Response Agree(Token& token, const Command& c) {
    const Apdu& a = c.apdu;
    const bool responder = (a.cla & 0x80) != 0;
    const uint8_t ephemeralIndex = a.cla & 0x7F;
    if (a.data.size() < kPeerPoints) return Response::Status(kSwWrongLength);
    auto id = token.Session().find(kIdKey);
    if (id == token.Session().end()) return Response::Status(kSwConditions);
    Sm2KeyFile own, ephemeral;
    const std::string df = CurrentDf(token);
    if (!LoadSm2Key(token.State(), df, a.p1, own) || !LoadSm2Key(token.State(), df, ephemeralIndex, ephemeral))
        return Response::Status(kSwKeyNotFound);
    const uint8_t* peer = a.data.data();
    const std::vector<uint8_t> peerId(a.data.begin() + long(kPeerPoints), a.data.end());
    uint8_t zOwn[32], zPeer[32];
    if (!Sm2ZValue(own.x, own.y, id->second, zOwn) || !Sm2ZValue(peer, peer + kValue, peerId, zPeer))
        return Response::Status(kSwWrongData);
    Response r;
    r.data.resize(kValue);
    if (!SharedKey(own, ephemeral, peer, responder ? zPeer : zOwn, responder ? zOwn : zPeer, r.data.data()))
        return Response::Status(kSwWrongData);
    return r;
}

}  // namespace

void AddAgreementCommands(CommandTable& table) {
    table.Add({0xDA, 0x00, 0x00, kSmNone, Identity, "AGREEMENT ID"});
    table.Add({0xDE, -1, 0x10, kSmNone, Agree, "KEY AGREEMENT", true});
}

}  // namespace vtoken::model
