// The shared device table: its bytes, the record operations and the reading of a table that any local process
// may have written. Each case attaches a private environment object to the table of its own namespace.
#include "device/qvdev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/qvcsp11_env.h"
#include "test_support/hex.h"

namespace {

// Joins n zero bytes with single spaces and adds none at either end, so callers supply the space
// before and after: ZeroHex(3) gives "00 00 00", ZeroHex(0) an empty string.
std::string ZeroHex(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i ? " 00" : "00";
    return out;
}

// Builds the expected text from literal bytes instead of the library's own writer, so a change of
// layout shows up. The header takes 8 bytes, with the device count 0A at offset 5 and the process
// count at offset 7. Each record is magic, state 0, number k and zeros to its end, so the whole is
// 8 + 10 * 171 = 1718 bytes.
std::string FreshTableHex(uint8_t processCount) {
    char header[32];
    std::snprintf(header, sizeof header, "B2 90 AC 47 00 0A 00 %02X", processCount);
    std::string hex = header;
    for (int k = 1; k <= 10; ++k) {
        char record[32];
        std::snprintf(record, sizeof record, " 47 AC 90 B2 00 %02X ", k);
        hex += record + ZeroHex(qvdev::kRecordSize - 6);
    }
    return hex;
}

// Points into the shared segment itself, not a copy: what a test writes here is what the next
// GetCurrentDevList reads. It holds only while the segment is attached.
uint8_t* TableBytes(QVCSP11Env& env) {
    return static_cast<uint8_t*>(env.GetTableSegment()->GetAddress());
}

std::string TableHex(QVCSP11Env& env) {
    const uint8_t* p = TableBytes(env);
    return qvtest::ToHex(std::vector<uint8_t>(p, p + qvdev::kTableSize));
}

class DeviceTableTest : public ::testing::Test {
protected:
    // A result of 1 means nobody else is attached. The byte comparisons rely on this, as the count
    // is part of the header.
    void SetUp() override { ASSERT_EQ(1, m_env.Attach()); }
    QVCSP11Env m_env;  // the last attached process at teardown: removes table and mutex
};

TEST_F(DeviceTableTest, FreshTableBytes) {
    EXPECT_EQ(FreshTableHex(1), TableHex(m_env));
    // An argument of 0 reads the count and leaves it as it is; +1 and -1 change it.
    EXPECT_EQ(1, m_env.ProcessCount(0));
    EXPECT_EQ(10, m_env.DeviceCount(0));
    EXPECT_EQ(1718u, QVCSP11Env::GetTableSize());
}

TEST_F(DeviceTableTest, RecordsAreReusedLowestFirstAndKeepTheirReaderBytes) {
    ASSERT_NE(nullptr, m_env.AddDevice("002:001", qvdev::kMakerDeviceType));
    QVDev* second = m_env.AddDevice("003:001", qvdev::kMakerDeviceType);
    ASSERT_NE(nullptr, m_env.AddDevice("004:001", 7));
    // Two different non-zero values, so that the byte comparison below can tell the two fields
    // apart and shows whether reuse clears them.
    second->SetAppCount(3);
    second->SetSelectedApp(1);

    ASSERT_EQ(second, m_env.SubDevice("003:001"));
    EXPECT_EQ(qvdev::kStateFree, second->GetState());
    EXPECT_EQ(0, second->GetType());
    EXPECT_EQ(second, m_env.SubDevice("003:001")) << "a freed record keeps its path";

    // Records 1 and 3 are taken, so the lowest free one is 2. The new arrival replaces path and
    // type, while the application fields keep the values of the device before.
    QVDev* reused = m_env.AddDevice("005:001", 7);
    ASSERT_EQ(second, reused);
    EXPECT_EQ(2, reused->GetNumber());
    EXPECT_STREQ("005:001", reused->GetAccessPath());
    EXPECT_STREQ("", reused->GetReaderName()) << "only the maker's type has a reader name";
    EXPECT_EQ(3, reused->GetAppCount());
    EXPECT_EQ(1, reused->GetSelectedApp());

    // Adding and freeing devices changes only this process's list; the table shows it after this
    // call.
    ASSERT_EQ(CKR_OK, m_env.SetCurrentDevList());
    const uint8_t* record2 = TableBytes(m_env) + 8 + qvdev::kRecordSize;
    // After the magic come state 01 (being set up), number 02 and type 07; the last two bytes are
    // the application count 3 and the selected application 1.
    EXPECT_EQ("47 AC 90 B2 01 02 07 00 03 01", qvtest::ToHex(std::vector<uint8_t>(record2, record2 + 10)));
    const uint8_t* record1 = TableBytes(m_env) + 8;
    EXPECT_STREQ("QV7700GM RUR", reinterpret_cast<const char*>(record1 + qvdev::kOffReaderName));

    // Records 1 to 3 are in use, so these seven fill the list and the next arrival gets a null
    // pointer.
    for (int i = 4; i <= 10; ++i) ASSERT_NE(nullptr, m_env.AddDevice(("p" + std::to_string(i)).c_str(), 4));
    EXPECT_EQ(nullptr, m_env.AddDevice("eleventh", 4));
}

TEST_F(DeviceTableTest, AccessPathIsCutTo127Characters) {
    std::string exact(127, 'a');
    std::string longer(128, 'b');
    EXPECT_STREQ(exact.c_str(), m_env.AddDevice(exact.c_str(), 4)->GetAccessPath());
    EXPECT_EQ(std::string(127, 'b'), m_env.AddDevice(longer.c_str(), 4)->GetAccessPath());
}

// The process count follows the same rule as the list: both are changed locally after the write,
// and reading the table brings back count 2 and the present device.
TEST_F(DeviceTableTest, ReadBackRestoresListAndHeader) {
    m_env.AddDevice("002:001", 4)->SetState(qvdev::kStatePresent);
    m_env.ProcessCount(+1);
    ASSERT_EQ(CKR_OK, m_env.SetCurrentDevList());
    m_env.SubDevice("002:001");
    m_env.ProcessCount(-1);

    ASSERT_EQ(CKR_OK, m_env.GetCurrentDevList());
    EXPECT_EQ(2, m_env.ProcessCount(0));
    QVDev* first = m_env.GetDevice(1);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(qvdev::kStatePresent, first->GetState());
    EXPECT_STREQ("002:001", first->GetAccessPath());
    // Reading replaces the records rather than appending to them, so there are still ten and
    // number 11 finds nothing.
    EXPECT_EQ(10u, m_env.GetDeviceList().Entries());
    EXPECT_EQ(nullptr, m_env.GetDevice(11));
}

// Every process of every local user can write the segment: a table that does not hold what this library
// writes is refused whole, and the process keeps its own list.
struct DamageCase {
    const char* name;
    // Receives a copy of the whole table, so offsets count from the header: record k starts at 8 +
    // (k - 1) * 171.
    std::function<void(uint8_t*)> damage;
};
// Each entry breaks one rule of the format: valid states are 0 to 2, and record k must carry
// number k. The two text cases fill a whole field of record 10, so a check that stops before the
// last record would miss them.
const DamageCase kDamage[] = {
    {"table magic", [](uint8_t* t) { t[0] = 0xB3; }},
    {"device count 9", [](uint8_t* t) { t[5] = 9; }},
    {"record magic", [](uint8_t* t) { t[8 + 3 * 171] = 0; }},
    {"state 3", [](uint8_t* t) { t[8 + 4] = 3; }},
    {"number not k", [](uint8_t* t) { t[8 + 171 + 5] = 3; }},
    {"reader name without terminator",
     [](uint8_t* t) { std::memset(t + 8 + 9 * 171 + qvdev::kOffReaderName, 'N', qvdev::kReaderNameField); }},
    {"access path without terminator",
     [](uint8_t* t) { std::memset(t + 8 + 9 * 171 + qvdev::kOffAccessPath, 'P', qvdev::kAccessPathField); }},
};

TEST_F(DeviceTableTest, DamagedTableIsUnreadableAndChangesNothing) {
    m_env.AddDevice("002:001", 4);
    ASSERT_EQ(CKR_OK, m_env.SetCurrentDevList());
    std::vector<uint8_t> good(TableBytes(m_env), TableBytes(m_env) + qvdev::kTableSize);
    m_env.SubDevice("002:001");  // this process's list now differs from the table
    for (const auto& c : kDamage) {
        SCOPED_TRACE(c.name);
        // Every case starts from the good bytes, so exactly one rule is broken at a time.
        std::vector<uint8_t> bad = good;
        bad[7] = 9;  // a process count that must not be taken over
        c.damage(bad.data());
        std::memcpy(TableBytes(m_env), bad.data(), bad.size());
        EXPECT_EQ(CKR_HOST_MEMORY, m_env.GetCurrentDevList());
        // Count 9, or record 1 in the state "being set up", would mean that part of the refused
        // table had been taken over.
        EXPECT_EQ(1, m_env.ProcessCount(0));
        EXPECT_EQ(qvdev::kStateFree, m_env.GetDevice(1)->GetState());
        EXPECT_EQ(10u, m_env.GetDeviceList().Entries());
    }
    // The same process reads the repaired table, which shows that a refusal has no lasting effect.
    std::memcpy(TableBytes(m_env), good.data(), good.size());
    EXPECT_EQ(CKR_OK, m_env.GetCurrentDevList());
    EXPECT_EQ(qvdev::kStateSettingUp, m_env.GetDevice(1)->GetState());
}

TEST(DeviceTableOrphan, ClearedTableIsRewrittenWithCountOne) {
    // A table left by processes that were killed: it still claims three processes and a present device.
    {
        QVCSP11Env earlier;
        ASSERT_EQ(1, earlier.Attach());
        earlier.AddDevice("002:001", 4)->SetState(qvdev::kStatePresent);
        earlier.ProcessCount(+1);
        earlier.ProcessCount(+1);
        ASSERT_EQ(CKR_OK, earlier.SetCurrentDevList());
        // Gone without its teardown: the segment and the mutex stay, nobody is attached.
        earlier.GetTableSegment()->SetId(-1);
        // The ids are forgotten before the block ends; otherwise the destructor, as the last one
        // attached, would remove the very table and mutex this case needs.
        earlier.GetTableSegment()->Detach();
        earlier.GetMutex()->SetId(-1);
    }
    QVCSP11Env env;
    // The old header claims 1 + 1 + 1 = 3 processes, yet attaching gives 1 and not 4, and the
    // present device is gone from the rewritten table.
    ASSERT_EQ(1, env.Attach());
    EXPECT_EQ(FreshTableHex(1), TableHex(env));
}

TEST(DeviceRecord, StoredFormRoundTrip) {
    QVDev record;
    record.SetNumber(4);
    record.SetState(qvdev::kStatePresent);
    record.SetAccessPath("009:002");
    uint8_t bytes[171];
    ASSERT_EQ(0, QVDev::toString(&record, bytes, sizeof bytes));
    EXPECT_EQ("47 AC 90 B2 02 04", qvtest::ToHex(std::vector<uint8_t>(bytes, bytes + 6)));
    // The second argument is the number the record must carry at its place in the table, so sound
    // bytes are still refused under number 5.
    EXPECT_TRUE(QVDev::IsWellFormed(bytes, 4));
    EXPECT_FALSE(QVDev::IsWellFormed(bytes, 5));

    std::unique_ptr<QVDev> copy(QVDev::RealDev(bytes, sizeof bytes));
    ASSERT_TRUE(copy);
    EXPECT_EQ(0, std::memcmp(copy->Bytes(), bytes, sizeof bytes));
    // Reset clears the number as well as the state and texts; only the four magic bytes stay,
    // followed by 167 zeros.
    copy->Reset();
    EXPECT_EQ("47 AC 90 B2 " + ZeroHex(167), qvtest::ToHex(std::vector<uint8_t>(copy->Bytes(), copy->Bytes() + 171)));

    // One wrong magic byte is enough for no object to be made.
    bytes[0] = 0x48;
    EXPECT_EQ(nullptr, QVDev::RealDev(bytes, sizeof bytes));
}

}  // namespace
