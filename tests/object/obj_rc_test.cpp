// RC2 and RC4 keys: the key schedule the session ciphers with, built with the effective key bits of the
// mechanism, checked against published test vectors.
#define OPENSSL_SUPPRESS_DEPRECATED  // RC2_ecb_encrypt and RC4 are how the session ciphers with these schedules
#include "object/obj_rc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<CK_BYTE>;

Bytes hexBytes(const char* hex) {
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(CK_BYTE(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// The RC2 vectors of RFC 2268, section 5: key, effective bits, plaintext, ciphertext.
TEST(Rc2Key, ScheduleFollowsTheEffectiveBits) {
    struct Case {
        const char* key;
        uint32_t bits;
        CK_MECHANISM_TYPE mechanism;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"0000000000000000", 63, CKM_RC2_ECB, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, CKM_RC2_CBC, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"88", 64, CKM_RC2_CBC_PAD, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, CKM_RC2_ECB, "0000000000000000", "2269552ab0f85ca6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        CRC2KeyObj key(1);
        ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
        const Bytes value = hexBytes(c.key);
        ASSERT_EQ(CKR_OK, key.SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size())));
        CK_BYTE param[12] = {0};
        std::memcpy(param, &c.bits, 4);
        CK_MECHANISM mech = {c.mechanism, param, c.mechanism == CKM_RC2_ECB ? CK_ULONG(4) : CK_ULONG(12)};
        ASSERT_EQ(CKR_OK, key.UpdateInternalKey(&mech));
        const Bytes plain = hexBytes(c.plain);
        CK_BYTE out[8];
        RC2_ecb_encrypt(plain.data(), out, key.Schedule(), RC2_ENCRYPT);
        EXPECT_EQ(hexBytes(c.cipher), Bytes(out, out + 8));
    }
}

// RC4 over the whole value, whatever the mechanism says.
TEST(Rc4Key, StateFromTheWholeValue) {
    CRC4KeyObj key(1);
    ASSERT_EQ(CKR_OK, key.FillDefaultTemplate());
    ASSERT_EQ(CKR_OK, key.SetAttr(CKA_VALUE, "Key", 3));
    CK_MECHANISM mech = {CKM_RC4, nullptr, 0};
    ASSERT_EQ(CKR_OK, key.UpdateInternalKey(&mech));
    const char* plain = "Plaintext";
    CK_BYTE out[9];
    RC4(key.State(), 9, reinterpret_cast<const unsigned char*>(plain), out);
    EXPECT_EQ(hexBytes("bbf316e8d940af0ad3"), Bytes(out, out + 9));
}

}  // namespace
