// RC2 and RC4 keys. Each object is also the OpenSSL key schedule that the session ciphers with.
#pragma once

#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include "object/obj_keybase.h"

class CRC2KeyObj : public CSecretKeyObj, public rc2_key_st {
public:
    static constexpr CK_ULONG kMaxKeyLen = 128;

    explicit CRC2KeyObj(CK_SLOT_ID slotId);
    ~CRC2KeyObj() override;
    CK_RV FillDefaultTemplate() override;
    // Builds the schedule with the effective key bits of the mechanism's parameter.
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;

    RC2_KEY* Schedule() { return this; }
};

class CRC4KeyObj : public CSecretKeyObj, public rc4_key_st {
public:
    static constexpr CK_ULONG kMaxKeyLen = 256;

    explicit CRC4KeyObj(CK_SLOT_ID slotId);
    ~CRC4KeyObj() override;
    CK_RV FillDefaultTemplate() override;
    // Builds the key state from the whole value, for any mechanism.
    CK_RV UpdateInternalKey(CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(CK_MECHANISM* mechanism, CK_ULONG* size) override;

    RC4_KEY* State() { return this; }
};
