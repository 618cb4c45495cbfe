// Device authentication and PINs of the product against the virtual token: cryptograms made with OpenSSL's
// SM4 over a challenge drawn with C_GenerateRandom, the key change from the delivery state and from the key
// file, and the PINs with the login state that the PKCS#11 sessions of the slot report.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "qv_settings.h"
#include "skf.h"
#include "skf_test.h"
#include "test_support/openssl_oracle.h"

namespace {

using skftest::Checks;
using skftest::DeviceName;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using skftest::kSoPin;
using skftest::kUserPin;
using skftest::P11;
using skftest::S;

std::vector<uint8_t> Bytes(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

// What the key file holds for a key: DES in ECB under the short management key (triple DES with that key
// three times is the same cipher, and OpenSSL keeps it in its default provider).
std::string KeyFileImage(const std::vector<uint8_t>& key) {
    std::vector<uint8_t> des(qv::settings::kManagementKey, qv::settings::kManagementKey + 8);
    std::vector<uint8_t> triple;
    for (int i = 0; i < 3; ++i) triple.insert(triple.end(), des.begin(), des.end());
    return vtoken::Hex(qvtest::OsslCipher(EVP_des_ede3_ecb(), triple, nullptr, key, true));
}

class SkfAuthTest : public FormattedTokenTest {
protected:
    // The token's device-authentication key.
    std::vector<uint8_t> DevAuthKey() {
        std::vector<uint8_t> record;
        if (!tok().Record("dev/devauth", record) || record.size() != 17) return {};
        return std::vector<uint8_t>(record.begin() + 1, record.end());
    }
};

// The device, its application and two PKCS#11 sessions on its slot, one read-write and one read-only.
struct Client {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    CK_SESSION_HANDLE rw = 0;
    CK_SESSION_HANDLE ro = 0;

    explicit Client(Checks& c, DWORD userRetries = 5) {
        app = skftest::OpenApp(c, userRetries, &dev);
        rw = skftest::OpenSession(c, CKF_RW_SESSION);
        ro = skftest::OpenSession(c, 0);
    }
    // The token's challenge and 8 zero bytes, encrypted in ECB under the key with OpenSSL's SM4.
    std::vector<uint8_t> Cryptogram(const std::vector<uint8_t>& key) {
        std::vector<uint8_t> block(16, 0);
        if (P11()->C_GenerateRandom(rw, block.data(), 8) != CKR_OK) return {};
        return qvtest::OsslCipher(EVP_sm4_ecb(), key, nullptr, block, true);
    }
    CK_STATE State(CK_SESSION_HANDLE session) {
        CK_SESSION_INFO info;
        std::memset(&info, 0xFF, sizeof info);
        P11()->C_GetSessionInfo(session, &info);
        return info.state;
    }
};

std::vector<std::string> Matching(const std::vector<std::string>& apdus, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& a : apdus)
        if (a.rfind(prefix, 0) == 0) out.push_back(a);
    return out;
}

TEST_F(SkfAuthTest, DeviceKeyFromDeliveryStateAndFromKeyFile) {
    const std::vector<uint8_t> key1 = Bytes("first key 16 by."), key2 = Bytes("second key 16 by");
    const std::vector<uint8_t> defaultKey = Bytes(qv::settings::kDefaultDevAuthKey);
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("delivery state");
        Client client(c);
        std::vector<uint8_t> wrong = client.Cryptogram(key1);
        SKF_EXPECT_RV(c, SAR_INDATAERR, SKF_DevAuth(client.dev, wrong.data(), 16));
        // Every SKF application handle of the device ends with the authentication, accepted or not.
        ULONG max, left;
        BOOL isDefault;
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_GetPINInfo(client.app, USER_TYPE, &max, &left, &isDefault));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_ChangeDevAuthKey(client.dev, const_cast<BYTE*>(key1.data()), 16));

        std::vector<uint8_t> right = client.Cryptogram(defaultKey);
        SKF_EXPECT_RV(c, SAR_OK, SKF_DevAuth(client.dev, right.data(), 16));
        tok().ClearTrace();
        SKF_EXPECT_RV(c, SAR_OK, SKF_ChangeDevAuthKey(client.dev, const_cast<BYTE*>(key1.data()), 16));
        return c.Failures();
    }));
    EXPECT_EQ(vtoken::Hex(key1), vtoken::Hex(DevAuthKey()));
    std::vector<std::string> apdus = tok().Apdus();
    EXPECT_EQ(1u, Matching(apdus, "84 E0 02 00 17 D0 01").size());  // the key file made
    EXPECT_EQ(1u, Matching(apdus, "00 82 00 00 10").size());        // authenticated with the new key
    std::vector<std::string> writes = Matching(apdus, "80 D6 00 00 10 ");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ("80 D6 00 00 10 " + KeyFileImage(key1), writes.back());

    tok().ClearTrace();
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("key file");
        Client client(c);
        std::vector<uint8_t> old = client.Cryptogram(defaultKey);
        SKF_EXPECT_RV(c, SAR_INDATAERR, SKF_DevAuth(client.dev, old.data(), 16));
        std::vector<uint8_t> right = client.Cryptogram(key1);
        SKF_EXPECT_RV(c, SAR_OK, SKF_DevAuth(client.dev, right.data(), 16));
        SKF_EXPECT_RV(c, SAR_OK, SKF_ChangeDevAuthKey(client.dev, const_cast<BYTE*>(key2.data()), 16));
        return c.Failures();
    }));
    EXPECT_EQ(vtoken::Hex(key2), vtoken::Hex(DevAuthKey()));
    apdus = tok().Apdus();
    EXPECT_TRUE(Matching(apdus, "84 E0 02 00 17 D0 01").empty());
    EXPECT_EQ(1u, Matching(apdus, "80 B0 00 00 10").size());  // the stored key read
    writes = Matching(apdus, "80 D6 00 00 10 ");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ("80 D6 00 00 10 " + KeyFileImage(key2), writes.back());
}

TEST_F(SkfAuthTest, PinsAndTheSessionsOfTheSlot) {
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("pins");
        Client client(c, 3);
        ULONG count = 99;
        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(client.app, USER_TYPE, S(kUserPin), &count));
        SKF_EXPECT_RV(c, 3, count);
        SKF_EXPECT_RV(c, CKS_RO_USER_FUNCTIONS, client.State(client.ro));
        SKF_EXPECT_RV(c, CKS_RW_USER_FUNCTIONS, client.State(client.rw));
        SKF_EXPECT_RV(c, SAR_PIN_INCORRECT, SKF_VerifyPIN(client.app, USER_TYPE, S("00000000"), &count));
        SKF_EXPECT_RV(c, 2, count);
        SKF_EXPECT_RV(c, CKS_RO_PUBLIC_SESSION, client.State(client.ro));
        SKF_EXPECT_RV(c, CKS_RW_PUBLIC_SESSION, client.State(client.rw));

        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(client.app, USER_TYPE, S(kUserPin), &count));
        SKF_EXPECT_RV(c, 3, count);
        SKF_EXPECT_RV(c, SAR_OK, SKF_ClearSecureState(client.app));
        SKF_EXPECT_RV(c, CKS_RW_PUBLIC_SESSION, client.State(client.rw));
        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(client.app, ADMIN_TYPE, S(kSoPin), &count));
        SKF_EXPECT_RV(c, 5, count);
        SKF_EXPECT_RV(c, CKS_RW_SO_FUNCTIONS, client.State(client.rw));
        SKF_EXPECT_RV(c, CKS_RO_PUBLIC_SESSION, client.State(client.ro));

        // Down to the lock: the last wrong try may already say so; afterwards every try does, with count 0.
        SKF_EXPECT_RV(c, SAR_PIN_INCORRECT, SKF_VerifyPIN(client.app, USER_TYPE, S("00000000"), &count));
        SKF_EXPECT_RV(c, 2, count);
        SKF_EXPECT_RV(c, SAR_PIN_INCORRECT, SKF_VerifyPIN(client.app, USER_TYPE, S("00000000"), &count));
        SKF_EXPECT_RV(c, 1, count);
        ULONG last = SKF_VerifyPIN(client.app, USER_TYPE, S("00000000"), &count);
        SKF_EXPECT(c, last == SAR_PIN_LOCKED || last == SAR_PIN_INCORRECT);
        SKF_EXPECT_RV(c, 0, count);
        count = 99;
        SKF_EXPECT_RV(c, SAR_PIN_LOCKED, SKF_VerifyPIN(client.app, USER_TYPE, S(kUserPin), &count));
        SKF_EXPECT_RV(c, 0, count);

        // The administrator sets a new user PIN; the count is the administrator's.
        SKF_EXPECT_RV(c, SAR_PIN_INCORRECT, SKF_UnblockPIN(client.app, S("00000000"), S("11223344"), &count));
        SKF_EXPECT_RV(c, 4, count);
        SKF_EXPECT_RV(c, SAR_OK, SKF_UnblockPIN(client.app, S(kSoPin), S("11223344"), &count));
        SKF_EXPECT_RV(c, 5, count);
        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(client.app, USER_TYPE, S("11223344"), &count));

        // A changed PIN is no longer the default one, and it is the PIN that C_Login takes.
        ULONG max = 0, left = 0;
        BOOL isDefault = FALSE;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetPINInfo(client.app, USER_TYPE, &max, &left, &isDefault));
        SKF_EXPECT(c, isDefault == TRUE);
        SKF_EXPECT_RV(c, SAR_PIN_INCORRECT, SKF_ChangePIN(client.app, USER_TYPE, S("99999999"), S("55667788"), &count));
        SKF_EXPECT_RV(c, 2, count);
        SKF_EXPECT_RV(c, SAR_OK, SKF_ChangePIN(client.app, USER_TYPE, S("11223344"), S("55667788"), &count));
        SKF_EXPECT_RV(c, 3, count);
        SKF_EXPECT_RV(c, CKS_RW_PUBLIC_SESSION, client.State(client.rw));
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetPINInfo(client.app, USER_TYPE, &max, &left, &isDefault));
        SKF_EXPECT(c, max == 3 && left == 3 && isDefault == FALSE);
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetPINInfo(client.app, ADMIN_TYPE, &max, &left, &isDefault));
        SKF_EXPECT(c, max == 5 && left == 5 && isDefault == TRUE);
        SKF_EXPECT_RV(c, CKR_PIN_INCORRECT,
                      P11()->C_Login(client.rw, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(S("11223344")), 8));
        SKF_EXPECT_RV(c, CKR_OK,
                      P11()->C_Login(client.rw, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(S("55667788")), 8));
        SKF_EXPECT_RV(c, CKS_RW_USER_FUNCTIONS, client.State(client.rw));
        return c.Failures();
    }));
}

}  // namespace
