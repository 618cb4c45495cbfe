/*
 * Scalars and points cross between OpenSSL objects and the dedicated types as fixed-length
 * big-endian bytes, so neither side depends on the other's limb layout.
 */
#include "share/SM2/sm2_ec_bridge.h"

#include <openssl/obj_mac.h>

#include "share/SM2/sm2_ct.h"
#include "share/SM2/sm2_soft.h"

namespace qvsm2 {

bool IsRecommendedGroup(const EC_GROUP* group) {
    if (!group) return false;
    if (EC_GROUP_get_curve_name(group) == NID_sm2) return true;
    static EC_GROUP* const reference = Sm2SoftNewGroup(&Sm2Curve);  // built once, only read
    // EC_GROUP_cmp gives -1 on an error, which counts as a different curve here.
    return reference && EC_GROUP_cmp(group, reference, nullptr) == 0;
}

bool ScalarFromBn(Sc& r, const BIGNUM* bn) {
    // BN_bn2binpad writes only the magnitude, so a negative value has to be refused first.
    if (!bn || BN_is_negative(bn) || BN_num_bits(bn) > 256) return false;
    uint8_t bytes[32];
    if (BN_bn2binpad(bn, bytes, sizeof bytes) != int(sizeof bytes)) return false;
    uint64_t below = ScFromBytes(r, bytes);
    CtWipe(bytes, sizeof bytes);
    return CtPublicBool(below);
}

bool ScalarToBn(BIGNUM* bn, const Sc& a) {
    uint8_t bytes[32];
    ScToBytes(bytes, a);
    bool ok = bn && BN_bin2bn(bytes, sizeof bytes, bn) != nullptr;
    CtWipe(bytes, sizeof bytes);
    return ok;
}

bool PointFromEc(APoint& r, const EC_GROUP* group, const EC_POINT* point) {
    uint8_t oct[65];
    // Infinity encodes as a single zero byte, so its length of 1 fails the comparison with 65.
    if (!point || EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct, nullptr) !=
                      sizeof oct)
        return false;
    return oct[0] == 0x04 && PointFromBytes(r, oct + 1);
}

bool PointToEc(EC_POINT* point, const EC_GROUP* group, const APoint& a) {
    uint8_t oct[65];
    oct[0] = 0x04;
    PointToBytes(oct + 1, a);
    // EC_POINT_oct2point also checks the curve equation, so coordinates off the curve give false.
    return point && EC_POINT_oct2point(group, point, oct, sizeof oct, nullptr) == 1;
}

}  // namespace qvsm2
