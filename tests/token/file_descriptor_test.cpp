// CREATE FILE descriptors over the USB path of the virtual token: the token makes a file only from a descriptor
// of the kind its command asks for (bytes 2-3 of a DF descriptor, 4-6 of an EF descriptor) and refuses any
// other with 6A80, as a card refuses bad data; an application created by the driver passes that check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/vtoken_proto.h"
#include "model/fs_model.h"
#include "qv_settings.h"
#include "shared_bus_test.h"
#include "token/tokenM7.h"

namespace {

using vtoken::Framing;

class FileDescriptorTest : public vtoken::SharedBusTest {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vtdescXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        ASSERT_TRUE(vtoken::model::SampleImage().Save(dir));  // an MF with one application
        vtoken::TokenOptions o;
        o.framing = Framing::BulkOnly;
        o.stateDir = dir;
        Open(o);
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(CKR_OK, m_driver->SelectFile(0x3F00, nullptr));
    }

    // CREATE FILE 84 E0 P1 P2 with a descriptor, under secure messaging with the key of the command.
    uint16_t Create(uint8_t p1, uint8_t p2, const std::vector<uint8_t>& descriptor) {
        const bool mf = p1 == 0x00;
        APDU apdu(0x84, 0xE0, p1, p2, static_cast<uint32_t>(descriptor.size()), descriptor.data(), 0);
        return m_driver->SendAPDU(&apdu, nullptr, nullptr, qv::settings::kManagementKey,
                                  mf ? qv::settings::kShortManagementKeyLen : sizeof(qv::settings::kManagementKey), 1,
                                  kTokenTimeoutMs);
    }
};

// A DF descriptor: identifier, kind, size, access bytes, 16 bytes of DF name, the management key.
std::vector<uint8_t> DfDescriptor(const std::string& headHex) {
    std::vector<uint8_t> d = vtoken::Unhex(headHex);
    d.resize(9 + 16, 0);
    d.insert(d.end(), qv::settings::kManagementKey, qv::settings::kManagementKey + 16);
    return d;
}

}  // namespace

TEST_F(FileDescriptorTest, TokenRefusesADescriptorOfTheWrongKind) {
    struct Case {
        const char* name;
        uint8_t p1, p2;
        std::vector<uint8_t> descriptor;
        uint16_t sw;
    };
    const std::string efTail = " 10 10 10 10 10 10 10 10 10 10 00 00";
    // In this order: the DF that is made becomes current, the EFs go into it.
    const Case cases[] = {
        {"MF with a DF's kind", 0x00, 0x83, DfDescriptor("3F 00 32 01 01 00 3A 10 10"), 0x6A80},
        {"MF of its kind, already there", 0x00, 0x83, DfDescriptor("3F 00 20 10 01 00 3A 10 10"), 0x6A89},
        {"DF with the MF's kind", 0x01, 0x00, DfDescriptor("20 05 20 10 01 00 10 C0 10"), 0x6A80},
        {"DF with 20 01", 0x01, 0x00, DfDescriptor("20 05 20 01 01 00 10 C0 10"), 0x6A80},
        {"DF of its kind", 0x01, 0x00, DfDescriptor("20 05 32 01 01 00 10 C0 10"), 0x9000},
        {"EF with a DF's kind", 0x02, 0x00, vtoken::Unhex("B0 01 00 10 32 01 00" + efTail), 0x6A80},
        {"key file kind, not FFFD", 0x02, 0x00, vtoken::Unhex("B0 01 00 10 15 80 00" + efTail), 0x6A80},
        {"transparent EF", 0x02, 0x00, vtoken::Unhex("B0 01 00 10 00 00 00" + efTail), 0x9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sw, Create(c.p1, c.p2, c.descriptor));
    }
}

TEST_F(FileDescriptorTest, DriverCreatesAnApplicationDfOfItsKind) {
    CTokenM7& t = *m_driver;
    m_token.ClearTrace();
    ASSERT_EQ(0u, t.CreateApplication("KINDS", 0x2006, 1, 1, 6, nullptr, 0, 10, nullptr, 0, 0xFF));
    std::string createDf;
    for (const std::string& apdu : m_token.Apdus())
        if (apdu.compare(0, 11, "84 E0 01 00") == 0) createDf = apdu;
    EXPECT_EQ("84 E0 01 00 2D 20 06 32 01 06 0E 10 C0 10", createDf.substr(0, 41));
}
