// The slot side of the object tests: a slot whose login state a test sets, the object-to-slot finder that
// serves it, and a driver on a virtual token that holds a ready application (MF, one application with its
// PINs and the PIN transport key), for the operations that run on the token.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <usb.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "model/fs_model.h"
#include "object/obj_slot.h"
#include "qv_settings.h"
#include "slot/RealSlot.h"
#include "token/tokenM7.h"
#include "vtoken_fixture.h"

namespace objtest {

constexpr CK_SLOT_ID kSlotId = 7;

class TestSlot : public CSlot {
public:
    explicit TestSlot(CK_SLOT_ID id = kSlotId) : CSlot(id, "objtest") {}
    void SetLoginState(uint32_t state) { m_loginState = state; }
};

// Serves the registered slots to the objects while it lives; the finder the environment would install.
class SlotRegistry {
public:
    SlotRegistry() { obj_SetSlotFinder(&Find); }
    ~SlotRegistry() {
        obj_SetSlotFinder(nullptr);
        Slots().clear();
    }
    SlotRegistry(const SlotRegistry&) = delete;
    SlotRegistry& operator=(const SlotRegistry&) = delete;

    void Add(CSlot& slot) { Slots()[slot.GetSlotID()] = &slot; }
    void Remove(CSlot& slot) { Slots().erase(slot.GetSlotID()); }

private:
    static std::map<CK_SLOT_ID, CSlot*>& Slots() {
        static std::map<CK_SLOT_ID, CSlot*> slots;
        return slots;
    }
    static CSlot* Find(CK_SLOT_ID id) {
        auto it = Slots().find(id);
        return it == Slots().end() ? nullptr : it->second;
    }
};

// The driver with the firmware level that picks the extended cipher channel under the test's control.
class TestDriver : public CTokenM7 {
public:
    explicit TestDriver(const std::string& accessPath) : CTokenM7(nullptr, accessPath, 0) {}
    void SetFirmwareFlag(bool extended) { m_firmwareFlag = extended ? 1 : 0; }
};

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

    TestDriver& Driver() { return *m_driver; }

    static inline vtoken::VirtualBus* s_bus = nullptr;
    static inline std::string s_imageDir;
    vtoken::VToken m_token;
    std::unique_ptr<TestDriver> m_driver;
    SlotRegistry m_registry;
    TestSlot m_slot;
};

}  // namespace objtest
