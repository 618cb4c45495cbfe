// Device information: device code, serial, version and firmware flag, device-authentication algorithm,
// mechanisms, model name, PIN retry counters and the PIN flags they set.
#include <gtest/gtest.h>

#include "qv_aux.h"
#include "test_support/model_token.h"

using namespace cmdtest;

namespace {

// Builds a whole version answer: 32 data bytes, zero except for the two level bytes at offsets 12
// and 13, then the status word 9000.
std::string Version(uint8_t b12, uint8_t b13) {
    std::vector<uint8_t> v(32, 0);
    v[12] = b12;
    v[13] = b13;
    return ToHex(v) + " 90 00";
}

}  // namespace

TEST(TokenInfo, DeviceCodeSerialAndAlgorithm) {
    ModelToken t;
    uint8_t code[4] = {0};
    ASSERT_EQ(CKR_OK, t.GetDeviceCode(code));
    EXPECT_EQ("80 FC 02 00 04", t.sent.back());
    EXPECT_EQ(0, std::memcmp(code, qv::settings::kDeviceCode, 4));
    t.AnswerNext(0x6D00);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetDeviceCode(code));
    // A failed read overwrites the caller's code with FF bytes, so the code read just before does
    // not remain in the buffer.
    EXPECT_EQ("FF FF FF FF", ToHex(code, 4));

    uint8_t serial[8] = {0};
    ASSERT_EQ(CKR_OK, t.GetSerialNumber(serial));
    EXPECT_EQ("80 EA 00 00 08", t.sent.back());
    EXPECT_EQ("FF 00 00 00 00 00 00 01", ToHex(serial, 8));

    // The value 7 differs from the token's answer, so a write to the variable can be seen. The
    // failing call below must leave it at 7, unlike the device code, which is overwritten on
    // failure.
    uint32_t alg = 7;
    ASSERT_EQ(CKR_OK, t.GetDevAuthAlgId(&alg));
    EXPECT_EQ("00 CA 01 85 00", t.sent.back());
    EXPECT_EQ(0x84u, alg);
    t.AnswerNext(0x6A88);
    alg = 7;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetDevAuthAlgId(&alg));
    EXPECT_EQ(7u, alg);

    uint8_t version[32] = {0};
    ASSERT_EQ(CKR_OK, t.GetVersionInfo(version));
    EXPECT_EQ("00 CA 01 83 00", t.sent.back());
    // Offset 12 holds the first level byte, the one the firmware check uses together with offset
    // 13.
    EXPECT_EQ(0x10, version[12]);
}

TEST(TokenInfo, FirmwareFlagComparesTheLevelAsText) {
    struct Case { const char* name; uint8_t b12, b13; uint32_t flag; };
    // The two bytes are turned into four hex digits and compared as text with 1007, which itself
    // sets the flag. 100a ranks above 1007 because the letter a sorts after the digit 7, and 2100
    // is decided by its first digit.
    const Case cases[] = {
        {"1007", 0x10, 0x07, 1}, {"1006", 0x10, 0x06, 0}, {"100a", 0x10, 0x0A, 1}, {"2100", 0x21, 0x00, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A flag once set stays set, so each case needs its own token; sharing one would make the
        // 1006 case see the flag of 1007.
        ModelToken t;
        t.ReplyNext(Version(c.b12, c.b13));
        ASSERT_EQ(CKR_OK, t.CheckFirmwareVersion());
        EXPECT_EQ(c.flag, t.GetFirmwareFlag());
    }
    ModelToken t;  // the flag is never cleared by a later, lower level or a failed read
    t.ReplyNext(Version(0x10, 0x07));
    ASSERT_EQ(CKR_OK, t.CheckFirmwareVersion());
    t.ReplyNext(Version(0x10, 0x06));
    ASSERT_EQ(CKR_OK, t.CheckFirmwareVersion());
    t.AnswerNext(0x6F00);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.CheckFirmwareVersion());
    EXPECT_EQ(1u, t.GetFirmwareFlag());
}

TEST(TokenInfo, MechanismsAndModel) {
    ModelToken t;
    CK_ULONG count = 0;
    // A null list asks for the count alone, which is how a caller learns the size to allocate.
    ASSERT_EQ(CKR_OK, t.GetMechanismList(nullptr, &count));
    EXPECT_EQ(32u, count);
    std::vector<CK_MECHANISM_TYPE> list(32);
    // One entry too few is refused, and the count is raised to the 32 needed. The next call can
    // therefore use the same variable without setting it again.
    count = 31;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, t.GetMechanismList(list.data(), &count));
    EXPECT_EQ(32u, count);
    ASSERT_EQ(CKR_OK, t.GetMechanismList(list.data(), &count));
    // The order is part of the check: the list is ascending and compared element by element.
    const std::vector<CK_MECHANISM_TYPE> order = {
        0x0, 0x1, 0x3, 0x4, 0x5, 0x6, 0x100, 0x101, 0x102, 0x110, 0x111, 0x120, 0x121, 0x122, 0x131, 0x132,
        0x133, 0x150, 0x151, 0x152, 0x153, 0x200, 0x210, 0x220, 0x250, 0x255, 0x260, 0x270, 0x350, 0x1080, 0x1081,
        0x1082};
    EXPECT_EQ(order, list);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(CKR_OK, t.GetMechanismInfo(0x132, &info));  // CKM_DES3_ECB
    EXPECT_EQ(24u, info.ulMinKeySize);
    EXPECT_EQ(24u, info.ulMaxKeySize);
    // In PKCS#11 terms this is encrypt and decrypt (0x100, 0x200) plus wrap and unwrap (0x20000,
    // 0x40000). The key size of 24 bytes is three DES keys of 8 bytes.
    EXPECT_EQ(0x60300u, info.flags);
    EXPECT_EQ(CKR_MECHANISM_INVALID, t.GetMechanismInfo(0x80000024, &info));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.GetMechanismInfo(0x132, nullptr));

    uint8_t model[16];
    // The model name has 13 characters. Filling the field with spaces first gives the expected 16
    // bytes whether the method pads the name or writes the characters alone.
    std::memset(model, ' ', sizeof(model));
    ASSERT_EQ(CKR_OK, t.GetModelName(model));
    EXPECT_EQ("Dactrel7700GM   ", std::string(reinterpret_cast<char*>(model), 16));
    // The mechanism list, the mechanism details and the model name come from the library itself;
    // nothing was sent to the token for them.
    EXPECT_TRUE(t.sent.empty());
}

TEST(TokenInfo, PinInfoCountersAndFlags) {
    {
        ModelToken t;
        ASSERT_EQ(CKR_OK, SelectSampleApp(t));
        t.ClearTrace();
        // All the PIN flags are set beforehand, so the zero status at the end shows that full
        // counters clear them for both PINs.
        t.SetPinFlags(kUserPinFlagBits | kSoPinFlagBits);
        AUX_PIN_INFO info{};
        ASSERT_EQ(CKR_OK, t.GetPinInfo(&info));
        // The user PIN (reference 0B) is asked before the SO PIN (reference 04). The failure cases
        // below depend on which query the prepared answer belongs to.
        EXPECT_EQ((std::vector<std::string>{"80 FC 04 0B 01", "80 FC 04 04 01"}), t.sent);
        EXPECT_EQ(10, info.bSOPinMaxRetries);
        EXPECT_EQ(10, info.bSOPinCurCounter);
        EXPECT_EQ(6, info.bUserPinMaxRetries);
        EXPECT_EQ(6, info.bUserPinCurCounter);
        EXPECT_EQ(0u, t.GetStatus());
    }
    const uint32_t kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_FINAL_TRY, kLocked = CKF_USER_PIN_LOCKED;
    struct Case { const char* name; uint8_t user; uint32_t before; CK_RV rv; uint32_t after; };
    // A counter byte holds the maximum in its high half and the tries left in its low half: 0x61
    // is one try left of six, 0x63 three of six. With 0x67 seven would be left of six, which is
    // refused and leaves the old flags in place. In the accepted cases the new flag replaces the
    // earlier user flags.
    const Case cases[] = {
        {"final try", 0x61, 0, CKR_OK, kFinal},
        {"locked clears the other two", 0x60, kLow | kFinal, CKR_OK, kLocked},
        {"count low", 0x63, 0, CKR_OK, kLow},
        {"all tries left", 0x66, kLow | kFinal | kLocked, CKR_OK, 0},
        {"more left than the maximum", 0x67, kLow | kFinal, CKR_DEVICE_ERROR, kLow | kFinal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelToken t;
        t.SetPinFlags(c.before);
        t.ReplyNext(ToHex(&c.user, 1) + " 90 00", "80 FC 04 0B");
        // The SO counter reads ten left of ten, so it adds no flag and the status shows the user
        // PIN's result alone.
        t.ReplyNext("AA 90 00", "80 FC 04 04");
        AUX_PIN_INFO info{};
        EXPECT_EQ(c.rv, t.GetPinInfo(&info));
        EXPECT_EQ(c.after, t.GetStatus());
        if (c.rv == CKR_OK) {
            // On success the flags in the caller's record must equal the driver's own status;
            // after a refused answer the record is not compared.
            EXPECT_EQ(t.GetStatus(), info.ulPinFlags);
        }
    }
    ModelToken t;
    t.AnswerNext(0x6A88, "80 FC 04 0B");
    AUX_PIN_INFO info{};
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetPinInfo(&info));
    uint8_t retry = 0;
    t.ReplyNext("66 90 00");
    // The single query returns the counter byte as the token sent it, maximum and tries left still
    // together, and leaves the splitting to the caller.
    EXPECT_EQ(CKR_OK, t.GetPinRetry(0x0B, &retry));
    EXPECT_EQ(0x66, retry);

    // A bare 9000 carries no counter: the PINs are not reported locked.
    t.SetPinFlags(0);
    t.ReplyNext("90 00", "80 FC 04 0B");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetPinInfo(&info));
    EXPECT_EQ(0u, t.GetStatus());
}

TEST(TokenInfo, ShortAnswersAreNotTakenForWholeOnes) {
    ModelToken t;
    uint8_t serial[8];
    std::memset(serial, 0xEE, sizeof(serial));
    // Two data bytes with a good status word are still too few for the 8-byte serial number, so
    // success of the command alone is not enough.
    t.ReplyNext("12 34 90 00");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetSerialNumber(serial));

    uint32_t alg = 7;
    t.ReplyNext("90 00");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetDevAuthAlgId(&alg));
    EXPECT_EQ(7u, alg);

    uint8_t version[32];
    std::memset(version, 0xEE, sizeof(version));
    t.ReplyNext("10 07 90 00");
    // The version read is the lenient one: a short answer is accepted and the rest of the 32 bytes
    // is set to zero. The EE filling shows that the method clears them itself.
    ASSERT_EQ(CKR_OK, t.GetVersionInfo(version));
    EXPECT_EQ("10 07 00 00", ToHex(version, 4));
    EXPECT_EQ(0, version[31]);
}

TEST(TokenInfo, Cmd84EcWritesTheDeviceCodeUnderSecureMessagingWithTheShortKey) {
    ModelToken t;
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(CKR_OK, t.Cmd84EC(data));
    ASSERT_EQ(2u, t.sent.size());
    EXPECT_EQ("00 84 00 00 08", t.sent[0]);
    // The first 26 characters are nine bytes of spaced hex: the 5-byte header and the four data
    // bytes.
    EXPECT_EQ("84 EC 02 00 08 DE AD BE EF", t.sent[1].substr(0, 26));
    // The 13 bytes are a 5-byte header, four data bytes and a 4-byte MAC. The length byte 08
    // counts the data and the MAC together.
    EXPECT_EQ(13u, FromHex(t.sent[1]).size());  // MAC in place of the Le
    EXPECT_EQ("90 00", t.answers[1]);             // the token verified the MAC
    uint8_t code[4] = {0};
    ASSERT_EQ(CKR_OK, t.GetDeviceCode(code));
    EXPECT_EQ("DE AD BE EF", ToHex(code, 4));
    // The match lets the challenge request through and refuses the write itself, so the error
    // comes from the second command.
    t.AnswerNext(0x6982, "84 EC");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.Cmd84EC(data));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.Cmd84EC(nullptr));
    EXPECT_EQ(CKR_OK, t.SendParamsRecord(1, 2, data, 4));
}

TEST(TokenInfo, TokenInfoHeader) {
    ModelToken t;
    AUX_INIT_TOKEN_LOWLEVL_PKI init{};
    char label[] = "my label";
    init.pLabel = reinterpret_cast<CK_UTF8CHAR_PTR>(label);
    init.bRSAKeyPairCount = 7;
    init.bSM2KeyCount = 11;
    init.ulPublicAreaSize = 0x1234;
    init.ulPrivateAreaSize = 0x5678;
    uint8_t h[114];
    ASSERT_EQ(CKR_OK, BuildTokenInfoHeader(&t, &init, h));
    EXPECT_EQ("QVFS", std::string(reinterpret_cast<char*>(h), 4));
    EXPECT_EQ("01 00", ToHex(h + 4, 2));
    EXPECT_EQ(0, std::memcmp(h + 6, qv::settings::kDeviceCode, 4));
    // Text fields of the header are padded with spaces to their full width and have no terminator:
    // 8 label characters and 24 spaces fill 32 bytes.
    EXPECT_EQ("my label" + std::string(24, ' '), std::string(reinterpret_cast<char*>(h + 10), 32));
    EXPECT_EQ("Dactrel7700GM   ", std::string(reinterpret_cast<char*>(h + 42), 16));
    // The 8-byte serial number is stored as 16 hex digits in upper case, without the spaces that
    // ToHex puts between bytes.
    EXPECT_EQ("FF00000000000001", std::string(reinterpret_cast<char*>(h + 58), 16));
    // Numbers of four bytes are stored low byte first, so the public size 0x1234 appears as 34 12
    // 00 00. The last two bytes are the RSA and SM2 key counts, 7 and 11.
    EXPECT_EQ("10 00 00 00 06 00 00 00 34 12 00 00 78 56 00 00 3C 1E 07 0B", ToHex(h + 78, 20));
    EXPECT_EQ("01 00 01 00", ToHex(h + 102, 4));  // firmware 1.0
    EXPECT_EQ(CKR_ARGUMENTS_BAD, BuildTokenInfoHeader(&t, nullptr, h));
    // The header needs the token's serial number, so a refused serial query fails the whole build
    // instead of leaving that field empty.
    t.AnswerNext(0x6A88, "80 EA");
    EXPECT_EQ(CKR_DEVICE_ERROR, BuildTokenInfoHeader(&t, &init, h));
}
