// The RSA pairs of a container as the SKF functions use them: a pair generated on the token for a role, the
// GM/T 0016 blob of a container's public key, a pair made to receive an imported key, and an encryption with
// the container's exchange key.
#pragma once

#include "pkcs11.h"
#include "skf.h"

class CSlot;
class CP11Obj_Container;

// Roles of a container's pair.
namespace SkfRsaRole {
constexpr ULONG kExchange = 1;
constexpr ULONG kSign = 2;
}  // namespace SkfRsaRole

// A new pair of the role (SkfRsaRole) and modulus size on the token, linked into the container; the old pair
// of the role goes once the new one exists. *publicKey receives the new public key's object handle (without
// the slot id bits). A null out pointer or a zero handle SAR_INVALIDPARAMERR, an ECC container
// SAR_NOTSUPPORTYETERR, another role SAR_INVALIDPARAMERR, a failed generation SAR_FAIL (the old pair stays).
ULONG SkfGenContainerRSAKeyPair(HCONTAINER hContainer, ULONG role, ULONG bits, CK_OBJECT_HANDLE* publicKey);

// The RSAPUBLICKEYBLOB of the container's exchange or signature public key given by its object handle, read
// from the token's key file. A zero key handle SAR_INVALIDPARAMERR; a zero container handle, a null length
// or a key that is neither of the container's public keys SAR_INVALIDHANDLEERR.
ULONG SkfExportRSAPublicKeyBlob(HCONTAINER hContainer, CK_OBJECT_HANDLE publicKey, BYTE* pbBlob,
                                ULONG* pulBlobLen);

// A pair with the usage 0xA400 (exchange) or 0x2400 (signature) made for the container, of the modulus size in
// the high 16 bits of bitsValue (1024 when they are zero); the old pair of that role goes once the new one
// exists. The caller holds the device lock. False for another usage, a container without a name or a failed
// generation.
bool SkfBuildContainerRSAKeyPair(CSlot& slot, CP11Obj_Container& container, ULONG usage, ULONG bitsValue);

// PKCS#1 v1.5 encryption of data with the container's exchange public key, through the application session;
// the output follows PKCS#11's buffer rule. Results of the session's operations become SAR_FAIL.
ULONG SkfEncryptWithExchangeKey(HCONTAINER hContainer, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen);
