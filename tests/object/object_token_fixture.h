// A driver on a virtual token that holds a ready application (MF, one application with its PINs and the PIN
// transport key), bound to a registered slot, for the object operations that run on the token.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <usb.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/fs_model.h"
#include "object_slot_fixture.h"
#include "qv_settings.h"
#include "vtoken_fixture.h"

namespace objtest {

// One virtual bus for the suite; every test plugs a ready token, opens a driver, selects the application and
// binds the driver to a registered slot.
class TokenSlotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_bus = new vtoken::VirtualBus;
        ASSERT_TRUE(s_bus->Start());
        usb_init();
        char dir[] = "/tmp/objtest-imageXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        s_imageDir = dir;
        ASSERT_TRUE(vtoken::model::SampleImage().Save(s_imageDir));
    }
    static void TearDownTestSuite() {
        s_bus->Stop();
        delete s_bus;
        s_bus = nullptr;
    }

    void SetUp() override {
        vtoken::TokenOptions options;
        options.stateDir = s_imageDir;
        m_token = s_bus->Plug(options);
        ASSERT_TRUE(m_token.Valid());
        m_driver = std::make_unique<TestDriver>(m_token.AccessPath());
        ASSERT_EQ(CKR_OK, m_driver->OpenDevice());
        uint8_t name[16] = {0};
        std::memcpy(name, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
        ASSERT_EQ(CKR_OK, m_driver->SelectApplication(name, sizeof(name)));
        m_slot.Initialize(m_driver.get());
        m_registry.Add(m_slot);
        m_token.ClearTrace();
    }
    void TearDown() override {
        m_registry.Remove(m_slot);
        m_slot.Initialize(nullptr);
        m_driver.reset();
        m_token.Unplug();
    }

    // The user's PIN verified on the token and the slot's state set as a login would.
    void LogInUser() {
        const char* pin = vtoken::model::kSampleUserPin;
        ASSERT_EQ(CKR_OK, m_driver->VerifyPin(1, 1, reinterpret_cast<const uint8_t*>(pin), uint32_t(std::strlen(pin))));
        m_slot.SetLoginState(CSlot::kUserLoggedIn);
    }

    // A new RSA pair in the token's key file, its public modulus and exponent (big-endian).
    void GenerateRsaKeyFile(uint8_t keyNumber, std::vector<CK_BYTE>& n, std::vector<CK_BYTE>& e) {
        ASSERT_EQ(CKR_OK, m_driver->GenerateRSAKeyPair(keyNumber, 0, 1024, nullptr, 0, nullptr, nullptr));
        CK_BYTE nBuf[256], eBuf[8];
        uint32_t nLen = sizeof(nBuf), eLen = sizeof(eBuf);
        ASSERT_EQ(CKR_OK, m_driver->RSAReadPubKey(keyNumber, nBuf, &nLen, eBuf, &eLen, 1));
        n.assign(nBuf, nBuf + nLen);
        e.assign(eBuf, eBuf + eLen);
    }
    // A new SM2 signing key in the token's key file (the user logged in), and its public point X || Y.
    void GenerateSm2KeyFile(uint8_t keyFile, std::vector<CK_BYTE>& point) {
        ASSERT_EQ(CKR_OK, m_driver->SM2GenKeyPair(keyFile, keyFile, 256, 0x19));
        CK_BYTE buf[64];
        uint32_t len = sizeof(buf);
        ASSERT_EQ(CKR_OK, m_driver->SM2ReadPubKey(keyFile, 0x19, buf, &len));
        point.assign(buf, buf + len);
    }

    TestDriver& Driver() { return *m_driver; }

    static inline vtoken::VirtualBus* s_bus = nullptr;
    static inline std::string s_imageDir;
    vtoken::VToken m_token;
    std::unique_ptr<TestDriver> m_driver;
    SlotRegistry m_registry;
    TestSlot m_slot;
};

}  // namespace objtest
