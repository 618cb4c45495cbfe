// Clearing a sensor token's fingerprints through the product: the maker table's clearing lists the devices,
// connects the first one, authenticates it with the default device key through the SKF functions (a
// session key, an ECB cryptogram of the token's challenge) and only then sends the clearing command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/finger_model.h"
#include "qv_aux.h"
#include "skf_test.h"

namespace {

using skftest::Checks;

class FingerClearTest : public vtoken::VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }
    void SetUp() override {
        vtoken::VirtualTokenTest::SetUp();
        vtoken::model::ImageLayout layout;
        layout.fingerprintSensor = true;
        vtoken::model::TokenState image = vtoken::model::PreparedImage(layout);
        vtoken::model::SetEnrolled(image, 12, true);
        m_tok = bus().PlugImage(image);
        ASSERT_TRUE(m_tok.Valid());
    }
    vtoken::VToken m_tok;
};

// The position of the first command that starts with the prefix, at or after `from`; -1 for none.
long Find(const std::vector<std::string>& apdus, const std::string& prefix, long from = 0) {
    for (size_t i = from < 0 ? 0 : size_t(from); i < apdus.size(); ++i) {
        if (apdus[i].compare(0, prefix.size(), prefix) == 0) return long(i);
    }
    return -1;
}

TEST_F(FingerClearTest, AuthenticatesWithTheDefaultKeyThenClears) {
    vtoken::VToken& token = m_tok;
    SKF_EXPECT_SCENARIO(skftest::InProcess([] {
        Checks c("application");
        skftest::OpenApp(c);
        return c.Failures();
    }));
    SKF_EXPECT_SCENARIO(skftest::InProcess([&token] {
        Checks c("clearing");
        CK_FUNCTION_LIST* p11 = skftest::P11();
        SKF_EXPECT_RV(c, CKR_OK, p11->C_Initialize(nullptr));
        SKF_EXPECT(c, testfork::WaitFor([&] {
            CK_SLOT_INFO info;
            return p11->C_GetSlotInfo(1, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
        }, 60000));
        AUX_FUNC_LIST* aux = nullptr;
        SKF_EXPECT_RV(c, CKR_OK, E_GetAuxFunctionList(&aux));
        if (!aux) return c.Failures();
        SKF_EXPECT(c, aux->E_HasUserFinger(1) == 1);

        token.ClearTrace();
        SKF_EXPECT_RV(c, CKR_OK, aux->E_ClearFinger(1));
        const std::vector<std::string> apdus = token.Apdus();
        const std::vector<std::string> answers = token.Answers();
        SKF_EXPECT(c, aux->E_HasUserFinger(1) == 0);
        const long challenge = Find(apdus, "00 84 00 00 08");
        const long auth = Find(apdus, "00 82 00 00 10", challenge);
        const long clear = Find(apdus, "80 E8 05 00 05 43 4C 45 41 52", auth);
        SKF_EXPECT(c, challenge >= 0);
        SKF_EXPECT(c, auth > challenge);
        SKF_EXPECT(c, clear == auth + 1);  // nothing between the authentication and the clearing
        SKF_EXPECT(c, answers.size() == apdus.size() && answers.back() == "90 00");
        p11->C_Finalize(nullptr);
        return c.Failures();
    }));
}

}  // namespace
