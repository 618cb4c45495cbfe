// The slot tests' token: a slot of one process on a virtual token that holds an initialised store, its driver
// (with or without a fingerprint sensor), the events the slot's operations announce, and a record of which
// commands reached the token.
#ifndef TESTS_SLOT_SLOT_FIXTURE_H
#define TESTS_SLOT_SLOT_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace slottest {

using storetest::TokenState;

struct Event {
    uint32_t slotId;
    uint32_t code;
    uint32_t value;
};

// The driver with its sensor probe taken as done (the probe pauses a second): the test says whether the
// token has a sensor.
class SlotDriver : public CTokenM7 {
public:
    SlotDriver(CSlot* owner, const std::string& path, bool sensor) : CTokenM7(owner, path, 0) {
        m_probeDone = 1;
        m_fingerSensor = sensor ? 1 : 0;
    }
};

class SlotTest : public storetest::StoreTest {
protected:
    // Builds the environment before any slot: its first use installs the objects' slot finder, which the
    // tests' own finder then replaces.
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Plugs a token with the state (state.fingerprintSensor for a sensor), opens a driver, selects the
    // application and initialises the slot with its store. Nobody is logged in.
    void Open(TokenState state);
    // The same for a token plugged already.
    void OpenOn(const vtoken::VToken& plugged, bool sensor = false);
    CSlot& slot() { return *m_slot; }
    CBuddyStore& store() { return *m_slot->GetStore(); }
    CTokenM7& driver() { return *m_driver; }
    vtoken::VToken& token() { return m_token; }

    // A second process's view of the same token (its own slot, store and driver), for what another process
    // sees; the user logged in there.
    std::unique_ptr<storetest::SlotView> OtherProcess();

    // The user logged in through the slot, with the sample PIN.
    CK_RV LogInUser();
    // Commands sent since the last ClearTrace, and how many of them begin with the prefix.
    std::vector<std::string> Apdus() { return m_token.Apdus(); }
    size_t CountApdus(const std::string& prefix);
    // Events announced since the test began, or of one code.
    const std::vector<Event>& Events() const { return m_events; }
    std::vector<uint32_t> EventValues(uint32_t code) const;

private:
    static void Record(void* self, uint32_t id, uint32_t code, uint32_t value, const std::string&,
                       const std::string&, uint32_t);

    vtoken::VToken m_token;
    std::unique_ptr<SlotDriver> m_driver;
    std::unique_ptr<CSlot> m_slot;
    std::vector<Event> m_events;
};

// Attribute templates built by a test, with the values kept alive beside the entries.
class Template {
public:
    Template& Add(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    Template& U32(CK_ATTRIBUTE_TYPE type, uint32_t value);
    Template& Bool(CK_ATTRIBUTE_TYPE type, bool value);
    Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& text);
    Template& Bytes(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& bytes);
    CK_ATTRIBUTE* data();
    CK_ULONG size() const { return CK_ULONG(m_values.size()); }

private:
    std::vector<CK_ATTRIBUTE_TYPE> m_types;
    std::vector<std::vector<uint8_t>> m_values;
    std::vector<CK_ATTRIBUTE> m_attrs;
};

// The CK_UTF8CHAR form of a text, for the PIN and label arguments.
inline CK_UTF8CHAR_PTR Utf8(const char* text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text)); }

}  // namespace slottest

#endif
