// Between OpenSSL's EC objects and the dedicated arithmetic: the interfaces that take an EC_KEY (the encryption
// core, the signature and key-exchange methods) use the dedicated code when the key is on the recommended
// curve and its values are in their canonical ranges, and OpenSSL's generic code for anything else.
#ifndef QV_SM2_EC_BRIDGE_H
#define QV_SM2_EC_BRIDGE_H

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "share/SM2/sm2_point.h"
#include "share/SM2/sm2_scalar.h"

namespace qvsm2 {

// True when the group is the recommended SM2 curve (by name, or by its parameters for a group built from them).
bool IsRecommendedGroup(const EC_GROUP* group);
// A BIGNUM in [0, n) as a scalar; false for a negative value or one of n or more.
bool ScalarFromBn(Sc& r, const BIGNUM* bn);
// The scalar into bn; false when OpenSSL fails.
bool ScalarToBn(BIGNUM* bn, const Sc& a);
// A finite point of the group as affine coordinates; false at infinity or when OpenSSL cannot encode it.
bool PointFromEc(APoint& r, const EC_GROUP* group, const EC_POINT* point);
// The affine point into an EC_POINT of the group.
bool PointToEc(EC_POINT* point, const EC_GROUP* group, const APoint& a);

}  // namespace qvsm2

#endif
