/*
 * Puts a slot with its store and driver on a virtual token and builds the attribute templates
 * tests pass to it. SetUp directs slot events into the fixture; the test then calls Open or
 * OpenOn, which create slot and driver, select the application folder, register the slot for
 * lookup and initialise it last. Logging in is a separate step after that. TearDown first cuts the
 * routes that lead to the fixture and slot, then destroys both objects.
 */
#include "slot_fixture.h"

#include <algorithm>
#include <cstring>

#include "device/qvcsp11_env.h"
#include "object/obj_slot.h"
#include "qv_settings.h"
#include "slot/slot_event.h"

namespace slottest {

namespace {

// Not owned. The finder is a plain function without a context argument, so the slot it returns has
// to be kept at file level.
CSlot* g_openSlot = nullptr;

CSlot* FindOpenSlot(CK_SLOT_ID slotId) {
    return g_openSlot && g_openSlot->GetSlotID() == slotId ? g_openSlot : nullptr;
}

}  // namespace

void SlotTest::SetUpTestSuite() {
    StoreTest::SetUpTestSuite();
    QVCSP11Env::GetInstance();
}

void SlotTest::SetUp() {
    m_events.clear();
    SetSlotEventSink(&Record, this);
}

void SlotTest::TearDown() {
    // The sink holds a pointer to this fixture, so it is removed before anything is destroyed.
    SetSlotEventSink(nullptr, nullptr);
    if (g_openSlot == m_slot.get()) g_openSlot = nullptr;
    // The slot goes before the driver because it was initialised with a plain pointer to it.
    m_slot.reset();
    m_driver.reset();
    QVCSP11Env::GetInstance()->GetSessionManager()->CloseAll();
    StoreTest::TearDown();
}

void SlotTest::Record(void* self, uint32_t id, uint32_t code, uint32_t value, const std::string&,
                      const std::string&, uint32_t) {
    static_cast<SlotTest*>(self)->m_events.push_back(Event{id, code, value});
}

size_t SlotTest::CountApdus(const std::string& prefix) {
    const std::vector<std::string> apdus = Apdus();
    return size_t(std::count_if(apdus.begin(), apdus.end(),
                                [&](const std::string& a) { return a.compare(0, prefix.size(), prefix) == 0; }));
}

std::vector<uint32_t> SlotTest::EventValues(uint32_t code) const {
    std::vector<uint32_t> values;
    for (const Event& e : m_events)
        if (e.code == code) values.push_back(e.value);
    return values;
}

void SlotTest::Open(TokenState state) {
    const bool sensor = state.fingerprintSensor;
    vtoken::VToken plugged = Plug(state);
    OpenOn(plugged, sensor);
}

void SlotTest::OpenOn(const vtoken::VToken& plugged, bool sensor) {
    m_token = plugged;
    ASSERT_TRUE(m_token.Valid());
    m_slot = std::make_unique<CSlot>(storetest::kSlotId, qv::settings::kDefaultAppName);
    m_driver = std::make_unique<SlotDriver>(m_slot.get(), m_token.AccessPath(), sensor);
    ASSERT_EQ(CKR_OK, m_driver->OpenDevice());
    uint32_t size = 0;
    ASSERT_EQ(CKR_OK, m_driver->SelectFile(storetest::kAppFolder, &size));
    // Registered before Initialize so that objects can already find their slot while the store is
    // being loaded.
    g_openSlot = m_slot.get();
    obj_SetSlotFinder(&FindOpenSlot);
    ASSERT_EQ(CKR_OK, m_slot->Initialize(m_driver.get(), m_token.AccessPath().c_str(), 0));
    // Drops the commands of opening, so that tests count only their own.
    m_token.ClearTrace();
}

std::unique_ptr<storetest::SlotView> SlotTest::OtherProcess() {
    auto view = std::make_unique<storetest::SlotView>(m_token);
    EXPECT_EQ(CKR_OK, view->Open(true));
    // The view installs its own finder for its slot; this test's slot stays the one objects find.
    obj_SetSlotFinder(&FindOpenSlot);
    return view;
}

CK_RV SlotTest::LogInUser() {
    return m_slot->Login(CKU_USER, Utf8(vtoken::model::kSampleUserPin), CK_ULONG(std::strlen(vtoken::model::kSampleUserPin)));
}

Template& Template::Add(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    // The bytes are copied, so callers may pass the address of a local, as U32 and Bool do.
    m_values.emplace_back(bytes, bytes + length);
    m_types.push_back(type);
    return *this;
}

// The entries point into this template's own values (a copy of a template gets entries of its own).
CK_ATTRIBUTE* Template::data() {
    // Rebuilt on every call, because adding values can move the stored ones. Use the returned
    // pointer before changing the template or calling data() again.
    m_attrs.clear();
    for (size_t i = 0; i < m_values.size(); ++i)
        m_attrs.push_back(CK_ATTRIBUTE{m_types[i], m_values[i].empty() ? nullptr : m_values[i].data(),
                                       CK_ULONG(m_values[i].size())});
    return m_attrs.empty() ? nullptr : m_attrs.data();
}

Template& Template::U32(CK_ATTRIBUTE_TYPE type, uint32_t value) { return Add(type, &value, sizeof value); }

Template& Template::Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return Add(type, &b, 1);
}

Template& Template::Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
    return Add(type, text.data(), CK_ULONG(text.size()));
}

Template& Template::Bytes(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& bytes) {
    return Add(type, bytes.data(), CK_ULONG(bytes.size()));
}

}  // namespace slottest
