// Device-level formatting: the exact command order, which key MACs which command, the MF descriptor and the
// fixed key records, what a formatted token holds, the steps that go on whatever the token answers and the
// results of the steps that end the sequence. Also the device-information capability fields.
#include <gtest/gtest.h>

#include "fs_helpers.h"
#include "skf.h"
#include "test_support/model_token.h"

using namespace cmdtest;
using namespace fstest;
using namespace vtoken::model;

namespace {

// The record is cleared first and the copy stops one byte short of the field, so the label stays
// terminated and its unused bytes are zero. That makes the whole field predictable when its 32
// bytes are compared with the label command.
DEVINFO LabelledInfo(const char* label) {
    DEVINFO info;
    std::memset(&info, 0, sizeof(info));
    std::strncpy(info.Label, label, sizeof(info.Label) - 1);
    return info;
}

// Gives the hex text of n zero bytes in the same spaced form as the trace, so Zeros(204) can be
// joined straight onto a command header.
std::string Zeros(size_t n) { return ToHex(std::vector<uint8_t>(n, 0)); }

// Compares at offset 0, so the same bytes inside another command's data do not count as a match.
bool SentSomething(const ModelToken& t, const std::string& prefix) {
    for (const auto& s : t.sent)
        if (s.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

}  // namespace

TEST(TokenFormat, SequenceKeysAndDescriptorsFollowTheTrace) {
    ModelToken t;  // the sample image: an MF with an application that formatting must wipe
    const DEVINFO info = LabelledInfo("Fresh token");
    ASSERT_EQ(0u, t.FormatToken(qv::settings::kDeviceCode, &info));

    // The variable parts of the expected commands come from the settings and from the label passed
    // in, so a changed setting moves both sides of the comparison together.
    const std::string code = ToHex(qv::settings::kDeviceCode, 4);
    const std::string devAuthKey = ToHex(reinterpret_cast<const uint8_t*>(qv::settings::kDefaultDevAuthKey), 16);
    const std::string label = ToHex(reinterpret_cast<const uint8_t*>(info.Label), 32);
    struct Step {
        const char* key;  // "-" plain, else the MAC key
        std::string command;
    };
    // A challenge request (00 84) stands directly before each MACed command, so swapping or
    // merging steps breaks the pairs. The length byte counts a 4-byte MAC that the table leaves
    // out: 84 EC 12 00 24 announces 36 bytes, the 32-byte label plus the MAC, and 84 F0 00 00 1D
    // announces 29, which is 9 bytes of record header, the 16-byte key and the MAC.
    const std::vector<Step> expected = {
        {"-", "57 52 53 54 00"},
        {"-", "00 A4 00 00 02 3F 00"},
        {"-", "80 EA 00 00 08"},
        {"-", "00 84 00 00 08"},
        {"short", "84 EE 00 00 06 3F 00"},
        {"-", "00 84 00 00 08"},
        {"short", "84 EC 02 00 08 00 00 00 00"},
        {"-", "00 84 00 00 08"},
        {"short", "84 E0 00 83 2D 3F 00 20 10 01 00 3A 10 10 " + DfNameHex(qv::settings::kMfDfName) + " " +
                      MgmtKeyHex()},
        {"-", "00 84 00 00 08"},
        {"short", "84 EC 02 00 08 " + code},
        {"-", "00 84 00 00 08"},
        {"full", "84 F0 00 00 1D 00 10 09 10 0A 3A 84 AA 00 " + devAuthKey},
        {"-", "00 84 00 00 08"},
        {"full", "84 F0 00 1F 6D 00 60 19 10 04 34 34 AA 34 " +
                     ToHex(qv::settings::kInitialSm2KeyBlock, qv::settings::kInitialSm2KeyBlockLen)},
        {"-", "00 22 01 B8 04 83 02 1F 19"},
        {"-", "00 46 00 01 02 01 00"},
        {"-", "80 E6 19 1F 40"},
        {"-", "00 84 00 00 08"},
        {"short", "84 EC 12 00 24 " + label},
        {"-", "00 84 00 00 08"},
        {"full", "84 E0 02 00 17 2F EE 00 CC 00 00 00 10 10 10 10 10 10 10 10 10 10 00 00"},
        {"-", "80 D6 00 00 CC " + Zeros(204)},
    };
    // The count is asserted before the loop because the loop indexes the sent and answered
    // commands by the table's position.
    ASSERT_EQ(expected.size(), t.sent.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        if (std::string(expected[i].key) == "-") {
            EXPECT_EQ(expected[i].command, t.sent[i]);
        } else {
            // The MAC depends on the challenge of this run, so it is cut off before the
            // comparison. Which key made it is checked separately, from the commands and answers
            // of the trace.
            EXPECT_EQ(expected[i].command, WithoutMac(t.sent[i]));
            EXPECT_EQ(expected[i].key, MacKey(t.sent, t.answers, i));
        }
        // An answer is spaced hex, so its last five characters are the two bytes of the status
        // word, whatever data comes before them.
        EXPECT_EQ("90 00", t.answers[i].substr(t.answers[i].size() - 5)) << t.sent[i];
    }

    // A formatted token: the MF, its directory and keys, no application.
    const TokenState& s = t.model.State();
    // From here the model's stored state is read directly, so these checks do not rest on the
    // driver's own reading commands.
    FileNode mf;
    ASSERT_TRUE(LoadFile(s, "3F00", mf));
    EXPECT_EQ(std::string(qv::settings::kMfDfName), std::string(mf.dfName.begin(), mf.dfName.end()));
    EXPECT_EQ(std::vector<uint8_t>(204, 0), FileContent(s, "3F00/2FEE"));
    FileNode gone;
    EXPECT_FALSE(LoadFile(s, kSampleAppPath, gone));
    PinRecord pin;
    EXPECT_FALSE(LoadPin(s, kSampleAppPath, kPinUser, pin));
    EXPECT_EQ(std::vector<uint8_t>(qv::settings::kDeviceCode, qv::settings::kDeviceCode + 4), s.records.at("dev/code"));
    EXPECT_EQ(label, ToHex(s.records.at("dev/label")));
    // The stored record is one algorithm byte followed by the 16-byte key. The 84 is the byte sent
    // in the key 09 record, and GetDevAuthAlgId reports the same value further down.
    EXPECT_EQ("84 " + devAuthKey, ToHex(s.records.at("dev/devauth")));
    Sm2KeyFile key;
    ASSERT_TRUE(LoadSm2Key(s, "3F00", 0x1F, key));
    EXPECT_NE(std::vector<uint8_t>(32, 0), std::vector<uint8_t>(key.x, key.x + 32));  // generated, not the block

    // The token reports the device-authentication algorithm of record 09 and lists the MF's one file.
    uint32_t alg = 0;
    ASSERT_EQ(CKR_OK, t.GetDevAuthAlgId(&alg));
    EXPECT_EQ(0x84u, alg);
    uint8_t listing[64];
    uint32_t listingLen = sizeof(listing);
    ASSERT_EQ(0u, t.ListDirectory(listing, &listingLen));
    // One entry takes six bytes: the file id 2FEE first, and at the end 00 CC, the 204 bytes the
    // directory file was created with.
    EXPECT_EQ("2F EE 02 00 00 CC", ToHex(listing, listingLen));
    EXPECT_EQ("80 34 00 00 00", t.sent.back());
}

TEST(TokenFormat, OptionalStepsAndATokenWithoutMf) {
    struct Case {
        const char* name;
        bool blank;
        bool code;
        bool info;
    };
    const Case cases[] = {
        {"no device code", false, false, true},
        {"no device information", false, true, false},
        {"token without an MF", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This state has a serial number and no files, so the commands on the MF find nothing to
        // select or delete.
        TokenState blank;
        blank.serial = "VT00000000000009";
        ModelToken t(c.blank ? blank : SampleImage());
        const DEVINFO info = LabelledInfo("L");
        // A null pointer leaves out the step that depends on it: no code means no second 84 EC 02
        // write, no information means no label write.
        ASSERT_EQ(0u, t.FormatToken(c.code ? qv::settings::kDeviceCode : nullptr, c.info ? &info : nullptr));
        const TokenState& s = t.model.State();
        // Without a device code the record is still present, because the sequence writes four zero
        // bytes before it creates the MF and the later write that would replace them is left out.
        EXPECT_EQ(c.code ? std::vector<uint8_t>(qv::settings::kDeviceCode, qv::settings::kDeviceCode + 4)
                         : std::vector<uint8_t>(4, 0),
                  s.records.at("dev/code"));
        EXPECT_EQ(c.info, SentSomething(t, "84 EC 12 00"));
        EXPECT_EQ(c.info, s.records.count("dev/label") == 1);
        // Command 0 is the reset and command 1 the selection, whose answer may carry data, so its
        // status word alone is compared. The deletion is command 4, after the 80 EA query and a
        // challenge.
        EXPECT_EQ(c.blank ? "6A 82" : "90 00", t.answers.at(1).substr(t.answers.at(1).size() - 5));  // SELECT MF
        EXPECT_EQ(c.blank ? "6A 82" : "90 00", t.answers.at(4));  // DELETE MF: the sequence goes on
        EXPECT_EQ(std::vector<uint8_t>(204, 0), FileContent(s, "3F00/2FEE"));
    }
}

TEST(TokenFormat, FailingStepsEndTheSequenceWithTheirResult) {
    struct Case {
        const char* name;
        const char* match;
        const char* reply;  // data and status word
        uint32_t result;
    };
    // The table below keeps pointers into this string, so it has to outlive the loop over the
    // cases.
    const std::string tooLong = Zeros(40) + " 90 00";  // more than the reset's answer buffer holds
    // CREATE MF, the device code and key 09 hand the token's status word to the caller, as 6A89
    // becomes 0x6A89. The other failing steps give the general result 0xFFFF, so a caller cannot
    // tell those apart by the result.
    const Case cases[] = {
        {"reset", "57 52 53 54", tooLong.c_str(), 0xFFFF},
        {"CREATE MF", "84 E0 00 83", "6A 89", 0x6A89},
        {"device code", "84 EC 02 00 08 51", "65 81", 0x6581},
        {"key 09", "84 F0 00 00", "6A 84", 0x6A84},
        {"SM2 key record", "84 F0 00 1F", "6A 84", 0xFFFF},
        {"SM2 generation", "00 46 00 01", "6A 80", 0xFFFF},
        {"label", "84 EC 12 00", "69 82", 0xFFFF},
        {"directory creation", "84 E0 02 00", "6A 84", 0xFFFF},
        {"directory clearing", "80 D6", "6A 84", 0xFFFF},
    };
    // The earlier write of four zero bytes has the same header, 84 EC 02 00 08. The first code
    // byte in the match is what aims the failure at the second write.
    static_assert(qv::settings::kDeviceCode[0] == 0x51, "the match above names the device code's first byte");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed run leaves the token partly formatted, so each case starts from a new sample
        // image.
        ModelToken t;
        t.ReplyNext(c.reply, c.match);
        const DEVINFO info = LabelledInfo("L");
        EXPECT_EQ(c.result, t.FormatToken(qv::settings::kDeviceCode, &info));
        // Nothing follows the failing command.
        EXPECT_EQ(0, t.sent.back().compare(0, std::strlen(c.match), c.match)) << t.sent.back();
    }
}

TEST(TokenFormat, DevInfoCapabilitiesAreAddedToTheFields) {
    // The capability fields are filled without an exchange with a device, so a driver that was not
    // opened is enough.
    CTokenM7 t(nullptr, "fmtcaps:001", 0);
    EXPECT_TRUE(t.FillDevInfoCaps(nullptr));
    DEVINFO info;
    std::memset(&info, 0, sizeof(info));
    // The starting values show how each field is treated. The symmetric and hash fields keep the
    // bits they had: 0x80000000 becomes 0x80000713 and 0x100 becomes 0x107. The
    // device-authentication field is replaced, since merging 0x101 with 0x401 would give 0x501.
    // The two buffer sizes become zero and the total space stays as it was.
    info.AlgSymCap = 0x80000000u;
    info.AlgHashCap = 0x100;
    info.MaxBufferSize = 77;
    info.MaxECCBufferSize = 78;
    info.DevAuthAlgId = 0x101;
    info.TotalSpace = 1234;
    ASSERT_TRUE(t.FillDevInfoCaps(&info));
    // The record is packed: its fields are copied out before they are compared.
    const uint32_t sym = info.AlgSymCap, asym = info.AlgAsymCap, hash = info.AlgHashCap, devAuth = info.DevAuthAlgId;
    const uint32_t maxBuffer = info.MaxBufferSize, maxEcc = info.MaxECCBufferSize, total = info.TotalSpace;
    EXPECT_EQ(0x80000713u, sym);
    EXPECT_EQ(0x00030700u, asym);
    EXPECT_EQ(0x107u, hash);
    EXPECT_EQ(0x401u, devAuth);
    EXPECT_EQ(0u, maxBuffer);
    EXPECT_EQ(0u, maxEcc);
    EXPECT_EQ(1234u, total);
}
