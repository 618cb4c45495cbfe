// Applications and token initialisation: the DF descriptor and its size, the key numbering, the PIN records
// and their retry encoding, the rights mapping, the store files and the SKF file directory; the refusals that
// come before anything is sent, and the failures that are reported.
#include <gtest/gtest.h>

#include "fs_helpers.h"
#include "skf.h"
#include "test_support/model_token.h"

using namespace cmdtest;
using namespace fstest;
using namespace vtoken::model;

namespace {

// A formatted token (no application yet), trace cleared.
struct Formatted : ModelToken {
    Formatted() {
        const DEVINFO info{};
        // A constructor cannot use ASSERT, so the failure is recorded and the test goes on with an
        // unformatted token.
        if (FormatToken(qv::settings::kDeviceCode, &info) != 0) ADD_FAILURE() << "formatting failed";
        ClearTrace();
    }
};

// (P2, record byte 2) of every key write in the trace.
std::vector<std::pair<int, int>> KeyWrites(const ModelToken& t) {
    std::vector<std::pair<int, int>> out;
    for (const auto& s : t.sent)
        if (s.compare(0, 8, "84 F0 00") == 0) {
            std::vector<uint8_t> b = FromHex(s);
            // Byte 3 of the command is P2 and byte 7 the third byte of its data: "84 F0 00 01 17
            // 04 0A 22" gives (1, 0x22).
            out.push_back({b[3], b[7]});
        }
    return out;
}

// Returns the first match without its MAC, or an empty string. Callers that cut a field out with
// substr then get an exception instead of a plain mismatch.
std::string FirstWith(const ModelToken& t, const std::string& prefix) {
    for (const auto& s : t.sent)
        if (s.compare(0, prefix.size(), prefix) == 0) return WithoutMac(s);
    return "";
}

std::string DigestHex(const std::string& pin) {
    uint8_t d[16];
    PinDigestOf(pin, d);
    return ToHex(d, 16);
}

// Null PINs make the driver store its defaults, and rights 0xFF let anyone create files. Tests
// pass on only what they vary, so the retry limits stay 6 and 10 elsewhere.
uint32_t CreateApp(ModelToken& t, const char* name, uint8_t rsa, uint8_t sm2, uint8_t userRetry = 6,
                   uint8_t soRetry = 10, uint32_t rights = 0xFF) {
    return t.CreateApplication(name, 0x2001, rsa, sm2, userRetry, nullptr, 0, soRetry, nullptr, 0, rights);
}

}  // namespace

TEST(TokenInit, DefaultsOfAFreshToken) {
    ModelToken t;  // the sample image is wiped
    // Longer than the label field: 31 characters and a zero fill its 32 bytes, and with the 4-byte
    // MAC the command length is 36, the 24 expected below.
    const std::string label40(40, 'L');
    const AUX_INIT_TOKEN_LOWLEVL_PKI rec = InitRecord(label40.c_str());
    const std::vector<uint8_t> header = StoreHeader();
    ASSERT_EQ(0u, t.InitToken(&rec, header.data()));

    // The label reaches the token as its first 31 characters.
    EXPECT_EQ("84 EC 12 00 24 " + ToHex(std::vector<uint8_t>(31, 'L')) + " 00", FirstWith(t, "84 EC 12 00"));
    // DF 2001 of 8810 bytes (0x226A), anyone creates files, named by the default application name.
    EXPECT_EQ("84 E0 01 00 2D 20 01 32 01 22 6A 10 C0 10 " + DfNameHex(qv::settings::kDefaultAppName) + " " +
                  MgmtKeyHex(),
              FirstWith(t, "84 E0 01 00"));
    // The length 17 is 23 bytes: the 19 shown and the 4 of the MAC, which FirstWith has cut off.
    // The other file creations below have the same length.
    EXPECT_EQ("84 E0 02 00 17 FF FD 09 BD 15 80 00 10 10 10 10 10 10 10 10 10 10 00 00",
              FirstWith(t, "84 E0 02 00 17 FF FD"));

    // Key records: device key 09 and SM2 key 1F of the MF, then RSA pairs 1-7, SM2 keys 8-18, the application's
    // SM2 key 1F, the application key and the two PINs.
    std::vector<std::pair<int, int>> expect = {{0x00, 0x09}, {0x1F, 0x19}};
    // Each RSA pair takes two records under one key number, 22 first and 2A second.
    for (int k = 1; k <= 7; ++k) {
        expect.push_back({k, 0x22});
        expect.push_back({k, 0x2A});
    }
    for (int k = 8; k <= 18; ++k) expect.push_back({k, 0x19});
    expect.insert(expect.end(), {{0x1F, 0x19}, {0x00, 0x03}, {0x00, 0x0B}, {0x00, 0x04}});
    // The lists are compared in order, so this checks the sequence of the writes as well as their
    // presence.
    EXPECT_EQ(expect, KeyWrites(t));
    EXPECT_EQ("84 F0 00 01 17 04 0A 22 34 04 34 40 00 00 45 04 01 00 01 00 E9 82 04 00", FirstWith(t, "84 F0 00 01 17 04"));
    EXPECT_EQ("84 F0 00 01 17 01 0A 2A 10 04 10 40 00 00 45 04 01 00 01 00 4E 82 01 00", FirstWith(t, "84 F0 00 01 17 01"));
    // The length 6D is 109 bytes: 9 of record header, 96 of key data (the 60 in the header) and 4
    // of MAC.
    EXPECT_EQ("84 F0 00 08 6D 00 60 19 10 04 34 34 AA 34 " + ToHex(std::vector<uint8_t>(96, 0x04)),
              FirstWith(t, "84 F0 00 08"));
    EXPECT_EQ("84 F0 00 00 1D 00 10 03 10 10 C0 01 00 00 " + ToHex(qv::settings::kApplicationKey, 16),
              FirstWith(t, "84 F0 00 00 1D 00 10 03"));
    // Null PINs store the default PINs; retry limits 6 and 10.
    EXPECT_EQ("84 F0 00 00 1D 00 10 0B 10 04 38 01 66 00 " + DigestHex(qv::settings::kDefaultUserPin),
              FirstWith(t, "84 F0 00 00 1D 00 10 0B"));
    EXPECT_EQ("84 F0 00 00 1D 00 10 04 10 08 38 01 AA 00 " + DigestHex(qv::settings::kDefaultSoPin),
              FirstWith(t, "84 F0 00 00 1D 00 10 04"));

    // Store files and the SKF file directory.
    EXPECT_EQ("84 E0 02 00 17 A0 01 01 DA 00 00 00 10 10 10 10 10 10 10 10 10 10 00 00", FirstWith(t, "84 E0 02 00 17 A0 01"));
    // The two bytes after the file ID are the size: 10 00 is 4096, 08 00 is 2048 and, for F0F1, 05
    // C0 is 1472. The contents read back below must have the same sizes.
    EXPECT_EQ("84 E0 02 00 17 A0 02 10 00 00 00 00 10 10 10 10 10 10 10 10 10 10 00 00", FirstWith(t, "84 E0 02 00 17 A0 02"));
    EXPECT_EQ("84 E0 02 00 17 A0 03 08 00 00 00 00 34 34 10 10 10 10 10 10 10 10 00 00", FirstWith(t, "84 E0 02 00 17 A0 03"));
    EXPECT_EQ("84 E0 02 00 17 F0 F1 05 C0 00 00 00 10 10 10 10 10 10 10 10 10 10 00 00", FirstWith(t, "84 E0 02 00 17 F0 F1"));
    for (const auto& s : t.sent)
        if (s.compare(0, 2, "84") == 0) {
            SCOPED_TRACE(s);
            // s refers to an element of t.sent, so the address difference is its index. MacKey
            // needs the index to look at the command in its place in the trace.
            size_t i = &s - t.sent.data();
            // Formatting, the label and the key records under 84 E0 00 83 or similar MF commands
            // are told apart by prefix; the other secured commands are expected under the full
            // key.
            const bool mfLevel = s.compare(0, 8, "84 EE 00") == 0 || s.compare(0, 5, "84 EC") == 0 ||
                                 s.compare(0, 11, "84 E0 00 83") == 0;
            EXPECT_EQ(mfLevel ? "short" : "full", MacKey(t.sent, t.answers, i));
        }
    // The end: the reset and the MF.
    ASSERT_GE(t.sent.size(), 2u);
    EXPECT_EQ("57 52 53 54 00", t.sent[t.sent.size() - 2]);
    EXPECT_EQ("00 A4 00 00 02 3F 00", t.sent.back());

    const TokenState& s = t.model.State();
    // The registration record is a first byte of 1 and the application name, followed by zeros up
    // to 204 bytes.
    std::vector<uint8_t> dir(204, 0);
    dir[0] = 1;
    std::memcpy(dir.data() + 1, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
    EXPECT_EQ(dir, FileContent(s, "3F00/2FEE"));
    // 474 is the 01 DA of the create command; the store header is written at the start and the
    // rest stays zero.
    std::vector<uint8_t> a001(474, 0);
    std::copy(header.begin(), header.end(), a001.begin());
    EXPECT_EQ(a001, FileContent(s, "3F00/2001/A001"));
    EXPECT_EQ(4096u, FileContent(s, "3F00/2001/A002").size());
    EXPECT_EQ(2048u, FileContent(s, "3F00/2001/A003").size());
    // 32 entries of 46 bytes each. An unused entry is B0 and its number counted from 1, the rest
    // zero.
    std::vector<uint8_t> skf(1472, 0);
    for (int i = 0; i < 32; ++i) {
        skf[46 * i] = 0xB0;
        skf[46 * i + 1] = uint8_t(i + 1);
    }
    EXPECT_EQ(skf, FileContent(s, "3F00/2001/F0F1"));

    // The application answers to its name and its default PIN, with the limits written.
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    // The retry byte comes back as it was written into the user PIN record, 66 for a limit of 6.
    uint8_t retry = 0;
    ASSERT_EQ(CKR_OK, t.GetPinRetry(0x0B, &retry));
    EXPECT_EQ(0x66, retry);
    EXPECT_EQ(CKR_OK, t.VerifyPin(1, 1, reinterpret_cast<const uint8_t*>(qv::settings::kDefaultUserPin),
                                  std::strlen(qv::settings::kDefaultUserPin)));
}

TEST(TokenInit, KeyCountsShapeTheDfAndTheKeyNumbers) {
    struct Case {
        const char* name;
        uint8_t rsa, sm2;
        const char* size;
        std::vector<int> rsaKeys, sm2Keys;
    };
    // The sizes fit 420 bytes plus 1010 for each RSA pair and 120 for each SM2 key: 2 and 3 give
    // 420 + 2020 + 360 = 2800, which is 0A F0. SM2 numbers go on where the RSA pairs end, so they
    // start at 1 without pairs.
    const Case cases[] = {
        {"2 and 3", 2, 3, "0A F0", {1, 2}, {3, 4, 5}},
        {"no RSA pairs", 0, 2, "02 94", {}, {1, 2}},
        {"no SM2 keys", 1, 0, "05 96", {1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Formatted t;
        ASSERT_EQ(0u, CreateApp(t, "APP", c.rsa, c.sm2));
        // In the hex text each byte takes three characters, so offset 27 is byte 9, where the two
        // size bytes start.
        EXPECT_EQ(c.size, FirstWith(t, "84 E0 01 00").substr(27, 5));
        std::vector<int> rsa, sm2;
        for (const auto& w : KeyWrites(t)) {
            if (w.second == 0x22) rsa.push_back(w.first);
            // The application's own SM2 key 1F is written whatever the counts are, so it is left
            // out of the list.
            if (w.second == 0x19 && w.first != 0x1F) sm2.push_back(w.first);
        }
        EXPECT_EQ(c.rsaKeys, rsa);
        EXPECT_EQ(c.sm2Keys, sm2);
    }
}

TEST(TokenInit, RetryBytesRightsAndNames) {
    struct Retry { uint8_t limit; const char* byte; };
    // The limit is stored in both halves of one byte: 6 gives 66 and 10 gives AA. Only four bits
    // are kept, so 16 becomes 00, the same as a limit of 0.
    for (const Retry& r : {Retry{0, "00"}, Retry{10, "AA"}, Retry{16, "00"}, Retry{6, "66"}}) {
        SCOPED_TRACE(int(r.limit));
        Formatted t;
        ASSERT_EQ(0u, CreateApp(t, "APP", 1, 1, r.limit, r.limit));
        // Offset 36 is byte 12 of the command, the retry byte of the PIN record.
        EXPECT_EQ(r.byte, FirstWith(t, "84 F0 00 00 1D 00 10 0B").substr(36, 2));
        EXPECT_EQ(r.byte, FirstWith(t, "84 F0 00 00 1D 00 10 04").substr(36, 2));
    }

    struct Rights { uint32_t rights; const char* access; };
    for (const Rights& r : {Rights{0x01, "38"}, Rights{0x10, "34"}, Rights{0x00, "C0"}, Rights{0xFF, "10"}}) {
        SCOPED_TRACE(r.rights);
        Formatted t;
        ASSERT_EQ(0u, CreateApp(t, "APP", 1, 1, 6, 10, r.rights));
        // Offset 33 is byte 11, the access byte that follows the DF size.
        EXPECT_EQ(r.access, FirstWith(t, "84 E0 01 00").substr(33, 2));
    }
    // Values that are no account right are refused, not granted to anyone.
    for (uint32_t rights : {0x02u, 0x11u, 0x100u, 0xFEu}) {
        SCOPED_TRACE(rights);
        Formatted t;
        EXPECT_EQ(SAR_INVALIDPARAMERR, CreateApp(t, "APP", 1, 1, 6, 10, rights));
        EXPECT_TRUE(t.sent.empty());
    }

    // A 20-character name gives the DF its first 16 bytes; given PINs are digested, an empty one included.
    Formatted t;
    const uint8_t user[] = "24681357";
    // The SO PIN is a non-null pointer with length 0. That counts as a given PIN, so the digest of
    // the empty string is stored and not the default PIN.
    ASSERT_EQ(0u, t.CreateApplication("ABCDEFGHIJKLMNOPQRST", 0x2002, 1, 1, 6, user, 8, 10,
                                      reinterpret_cast<const uint8_t*>(""), 0, 0xFF));
    EXPECT_EQ("20 02 32 01", FirstWith(t, "84 E0 01 00").substr(15, 11));
    // Offset 42 is byte 14, where the name starts; 16 bytes take 47 characters. In the PIN records
    // the digest starts at the same offset.
    EXPECT_EQ(DfNameHex("ABCDEFGHIJKLMNOP"), FirstWith(t, "84 E0 01 00").substr(42, 47));
    EXPECT_EQ(DigestHex("24681357"), FirstWith(t, "84 F0 00 00 1D 00 10 0B").substr(42));
    EXPECT_EQ(DigestHex(""), FirstWith(t, "84 F0 00 00 1D 00 10 04").substr(42));
}

TEST(TokenInit, CreateApplicationFailures) {
    struct Case {
        const char* name;
        const char* match;
        uint16_t sw;
        uint32_t result;
        const char* lastSent;  // nothing after the failing command
    };
    // Only the creation of the DF has results of its own; a refusal at a later step gives 0xFFFF
    // whatever the status word is.
    const Case cases[] = {
        {"DF needs a login", "84 E0 01 00", 0x6982, SAR_USER_NOT_LOGGED_IN, "84 E0 01 00"},
        {"no room for the DF", "84 E0 01 00", 0x6A84, SAR_NO_ROOM, "84 E0 01 00"},
        {"DF refused otherwise", "84 E0 01 00", 0x6A89, SAR_FAIL, "84 E0 01 00"},
        {"key file", "84 E0 02 00 17 FF FD", 0x6A84, 0xFFFF, "84 E0 02 00"},
        {"an RSA record", "84 F0 00 02 17 01", 0x6A84, 0xFFFF, "84 F0 00 02"},
        {"an SM2 record", "84 F0 00 09", 0x6A84, 0xFFFF, "84 F0 00 09"},
        {"the application's SM2 key", "00 46 00 01", 0x6A80, 0xFFFF, "00 46 00 01"},
        {"application key", "84 F0 00 00 1D 00 10 03", 0x6A84, 0xFFFF, "84 F0 00 00 1D 00 10 03"},
        {"user PIN", "84 F0 00 00 1D 00 10 0B", 0x6A84, 0xFFFF, "84 F0 00 00 1D 00 10 0B"},
        {"SO PIN", "84 F0 00 00 1D 00 10 04", 0x6A84, 0xFFFF, "84 F0 00 00 1D 00 10 04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Formatted t;
        t.AnswerNext(c.sw, c.match);
        // 7 RSA pairs and 11 SM2 keys number the SM2 records 8 to 18, so the cases that fail
        // record 02 or 09 stop in the middle of a series.
        EXPECT_EQ(c.result, CreateApp(t, "APP", 7, 11));
        // The last command sent must be the failing one: nothing is retried, cleaned up or
        // continued.
        EXPECT_EQ(0, t.sent.back().compare(0, std::strlen(c.lastSent), c.lastSent)) << t.sent.back();
    }
    // A DF size beyond 16 bits is refused before anything is sent (70 pairs: 71 320 bytes).
    Formatted t;
    EXPECT_EQ(SAR_INVALIDPARAMERR, CreateApp(t, "APP", 70, 11));
    EXPECT_EQ(SAR_INVALIDPARAMERR, CreateApp(t, nullptr, 1, 1));
    EXPECT_TRUE(t.sent.empty());
    EXPECT_EQ(0xFFFFu, t.WriteLongKeyRecord(250, 10));  // key numbers travel in one byte
    // A count of 0 is a success that sends nothing, which is why an application without keys of
    // one kind can be created.
    EXPECT_EQ(0u, t.WriteKeyRecords(1, 0));
    EXPECT_TRUE(t.sent.empty());
}

TEST(TokenInit, StoreFilesDirectoryAndKeyFile) {
    Formatted t;
    ASSERT_EQ(0u, CreateApp(t, "APP", 1, 1));
    AUX_INIT_TOKEN_LOWLEVL_PKI rec = InitRecord("L");
    const std::vector<uint8_t> header = StoreHeader();

    // An area size that the 16-bit descriptor cannot carry is refused, not cut to 0x2345.
    t.ClearTrace();
    rec.ulPublicAreaSize = 0x12345;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SetupApplication(&rec, header.data()));
    // The public size is made valid so that the next refusal can come only from the private one.
    rec.ulPublicAreaSize = 100;
    rec.ulPrivateAreaSize = 0x10000;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SetupApplication(&rec, header.data()));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SetupApplication(nullptr, header.data()));
    EXPECT_TRUE(t.sent.empty());

    // Directory rights are refused the same way; a write failure is reported.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.CreateFileDirectory("APP", 0, 0, 0, 32, 0x03));
    EXPECT_TRUE(t.sent.empty());
    t.AnswerNext(0x6581, "80 D6");
    // Four entries of 46 bytes are 184, the B8 in the descriptor. The right 0x10 becomes the 34 in
    // the second access byte, the same mapping as for the DF.
    EXPECT_EQ(CKR_DEVICE_ERROR, t.CreateFileDirectory("APP", 0, 0, 0, 4, 0x10));
    EXPECT_EQ("84 E0 02 00 17 F0 F1 00 B8 00 00 00 10 34 10 10 10 10 10 10 10 10 00 00",
              FirstWith(t, "84 E0 02 00 17 F0 F1"));
    // A refused creation gives 0xFFFF, while the failed write above gave a CKR code; callers meet
    // both kinds of result.
    t.AnswerNext(0x6A89, "84 E0 02 00");
    EXPECT_EQ(0xFFFFu, t.CreateFileDirectory("APP", 0, 0, 0, 4, 0xFF));

    // The failing steps of the store files.
    rec.ulPrivateAreaSize = 100;
    // Refused creations give 0xFFFF here too, but a failed write or selection is translated by its
    // status word: 6A84 becomes CKR_DEVICE_MEMORY and 6A82 CKR_DEVICE_ERROR.
    struct Case { const char* match; uint16_t sw; uint32_t result; };
    const Case cases[] = {
        {"84 E0 02 00 17 A0 01", 0x6A84, 0xFFFF},
        {"80 D6", 0x6A84, CKR_DEVICE_MEMORY},
        {"84 E0 02 00 17 A0 03", 0x6A84, 0xFFFF},
        {"00 A4 00 00 02 A0 01", 0x6A82, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.match);
        // Each case gets its own token, since a run that fails halfway leaves files behind that
        // would make the next one fail earlier.
        ModelToken u;
        const DEVINFO info{};
        ASSERT_EQ(0u, u.FormatToken(nullptr, &info));
        ASSERT_EQ(0u, CreateApp(u, "APP", 1, 1));
        u.AnswerNext(c.sw, c.match);
        EXPECT_EQ(c.result, u.SetupApplication(&rec, header.data()));
    }

    // The 16-byte key file of the MF.
    ASSERT_EQ(CKR_OK, t.SelectFile(0x3F00, nullptr));
    t.ClearTrace();
    // The file goes into the directory that is current, hence the selection of the MF before. The
    // creation is the second command in the trace.
    ASSERT_EQ(0u, t.CreateKeyFile(0xD001));
    EXPECT_EQ("84 E0 02 00 17 D0 01 00 10 00 00 00 10 10 10 10 10 10 10 10 10 10 00 00", WithoutMac(t.sent.at(1)));
    EXPECT_EQ(std::vector<uint8_t>(16, 0), FileContent(t.model.State(), "3F00/D001"));
    EXPECT_EQ(0xFFFFu, t.CreateKeyFile(0xD001));  // already there
}

TEST(TokenInit, RefusedBeforeAnythingIsFormatted) {
    const std::string name31(31, 'N');
    const std::vector<uint8_t> header = StoreHeader();
    struct Case {
        const char* name;
        AUX_INIT_TOKEN_LOWLEVL_PKI rec;
    };
    // The case "DF size beyond 16 bits" comes to 420 + 64 * 1010 + 11 * 120 = 66380 bytes, more
    // than 65535. Three other records start out valid and are spoilt by index below, so the order
    // of this list matters.
    std::vector<Case> cases = {
        {"name of 31 characters", InitRecord("L", name31.c_str())},
        {"public area beyond 16 bits", InitRecord("L")},
        {"private area beyond 16 bits", InitRecord("L")},
        {"DF size beyond 16 bits", InitRecord("L", nullptr, nullptr, nullptr, 64, 11)},
        {"no label", InitRecord("L")},
    };
    cases[1].rec.ulPublicAreaSize = 0x12345;
    cases[2].rec.ulPrivateAreaSize = 0x10000;
    cases[4].rec.pLabel = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelToken t;
        EXPECT_EQ(CKR_ARGUMENTS_BAD, t.InitToken(&c.rec, header.data()));
        EXPECT_TRUE(t.sent.empty());
        FileNode app;
        // The application of the sample image can still be loaded, so the refusal came before
        // formatting, which would have wiped it.
        EXPECT_TRUE(LoadFile(t.model.State(), kSampleAppPath, app));  // the token is as it was
    }
    ModelToken t;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.InitToken(nullptr, header.data()));
    const AUX_INIT_TOKEN_LOWLEVL_PKI rec = InitRecord("L");
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.InitToken(&rec, nullptr));
    EXPECT_TRUE(t.sent.empty());

    // 30 characters are entered.
    const std::string name30(30, 'N');
    // The longest name accepted, one character below the refused case above.
    const AUX_INIT_TOKEN_LOWLEVL_PKI rec30 = InitRecord("L", name30.c_str(), nullptr, nullptr, 2, 3);
    ASSERT_EQ(0u, t.InitToken(&rec30, header.data()));
    const std::vector<uint8_t> dir = FileContent(t.model.State(), "3F00/2FEE");
    EXPECT_EQ(1, dir.at(0));
    // The name is read up to the first zero, so this also checks that it is terminated within the
    // record.
    EXPECT_EQ(name30, std::string(reinterpret_cast<const char*>(dir.data() + 1)));
}

TEST(TokenInit, LaterFailuresStillResetAndSelectTheMf) {
    const std::vector<uint8_t> header = StoreHeader();
    const AUX_INIT_TOKEN_LOWLEVL_PKI rec = InitRecord("L", "APP");
    // 40 bytes with a good status: the reset fails by the length of its answer, not by a status
    // word.
    const std::string tooLong = ToHex(std::vector<uint8_t>(40, 0)) + " 90 00";
    struct Case {
        const char* name;
        const char* match;
        std::string reply;
        // How many matching commands are let through first, so that the scripted reply meets the
        // one at the end of InitToken and not an earlier one of the same form.
        unsigned skip;
        uint32_t result;
    };
    // The results differ in form by step. Formatting and the final selection give the status word
    // itself, the DF a SAR code, and the registration the negated status word: 0 - 0x6A82 in 32
    // bits is 0xFFFF957E.
    const Case cases[] = {
        {"formatting", "84 E0 00 83", "6A 84", 0, 0x6A84},
        {"application", "84 E0 01 00", "6A 84", 0, SAR_NO_ROOM},
        {"store files", "84 E0 02 00 17 A0 02", "6A 84", 0, 0xFFFF},
        {"SKF directory", "84 E0 02 00 17 F0 F1", "6A 84", 0, 0xFFFF},
        {"registration", "00 A4 00 00 02 2F EE", "6A 82", 0, 0xFFFF957Eu},
        {"reset", "57 52 53 54", tooLong, 1, 0xFFFF},
        {"final selection", "00 A4 00 00 02 3F 00", "6A 82", 2, 0x6A82},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelToken t;
        t.ReplyNext(c.reply, c.match, c.skip);
        EXPECT_EQ(c.result, t.InitToken(&rec, header.data()));
        // For these two cases only the result is checked; for the others the trace must end with
        // the reset and the selection of the MF, and the result must still be that of the step
        // that failed.
        if (std::string(c.name) != "formatting" && std::string(c.name) != "reset") {
            ASSERT_GE(t.sent.size(), 2u);
            EXPECT_EQ("57 52 53 54 00", t.sent[t.sent.size() - 2]);
            EXPECT_EQ("00 A4 00 00 02 3F 00", t.sent.back());
        }
    }
}
