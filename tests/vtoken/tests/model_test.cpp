// The token model on its own: command parsing, GET CHALLENGE, the probe, secure-messaging checks, state files.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "model/apdu.h"
#include "model_helpers.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace vtoken;
using namespace vtoken::model;
using namespace vtoken::modeltest;

namespace {

// The MACs computed another way: single-DES CBC with K1 over all blocks but the last (OpenSSL's CBC routine),
// the last block with two-key triple DES (retail) or single DES.
std::vector<uint8_t> ReferenceMac(const uint8_t* key, size_t keyLen, const std::vector<uint8_t>& iv,
                                  std::vector<uint8_t> data) {
    // The 0x80 byte is added even to whole blocks: 7 bytes of data become 8, but 8 become 16.
    // Empty input still gives one block, so a last block always exists below.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    DES_cblock k1, k2, chain;
    memcpy(k1, key, 8);
    // With an 8-byte key the second half is a copy of the first, so nothing is read past the key's
    // end.
    memcpy(k2, key + (keyLen == 16 ? 8 : 0), 8);
    // The chain value starts as the challenge. DES_ncbc_encrypt writes the last cipher block back
    // into it, which is how the result of the leading blocks reaches the final step;
    // DES_cbc_encrypt would not update it.
    memcpy(chain, iv.data(), 8);
    DES_key_schedule s1, s2;
    // The unchecked form accepts keys without odd parity, which a checked setup could refuse.
    DES_set_key_unchecked(&k1, &s1);
    DES_set_key_unchecked(&k2, &s2);
    std::vector<uint8_t> out(data.size());
    // A single block has nothing before it, so this is skipped and the last step chains straight
    // from the challenge.
    if (data.size() > 8)
        DES_ncbc_encrypt(data.data(), out.data(), long(data.size() - 8), &s1, &chain, DES_ENCRYPT);
    uint8_t last[8];
    // Passing the first schedule again as the third makes this encrypt with K1, decrypt with K2
    // and encrypt with K1, after the chain value is mixed in.
    if (keyLen == 16)
        DES_ede3_cbc_encrypt(data.data() + data.size() - 8, last, 8, &s1, &s2, &s1, &chain, DES_ENCRYPT);
    else
        DES_ncbc_encrypt(data.data() + data.size() - 8, last, 8, &s1, &chain, DES_ENCRYPT);
    // Only the first four of the eight bytes travel with a command, which is why Lc counts four
    // more than the data.
    return std::vector<uint8_t>(last, last + 4);
}

// A protected test command: header, Lc' = data + 4, data, MAC from the token's last challenge.
std::vector<uint8_t> Protected(const std::vector<uint8_t>& header, const std::vector<uint8_t>& data,
                               const uint8_t* key, size_t keyLen, const std::vector<uint8_t>& challenge) {
    // Lc must be final before the MAC is made, because the MAC covers header, Lc and data. Three
    // data bytes under 84 EE 00 01 give 84 EE 00 01 07 11 22 33 and then four MAC bytes.
    std::vector<uint8_t> cmd = header;
    cmd.push_back(uint8_t(data.size() + 4));
    cmd.insert(cmd.end(), data.begin(), data.end());
    std::vector<uint8_t> mac = ReferenceMac(key, keyLen, challenge, cmd);
    cmd.insert(cmd.end(), mac.begin(), mac.end());
    return cmd;
}

// Answers with the data it got and the key length that verified it.
Response Echo(Token&, const Command& c) {
    // The key length shows which check passed: 10 for the 16-byte key, 08 for the short one, 00
    // without secure messaging. The data comes back without its MAC.
    Response r;
    r.data = c.apdu.data;
    r.data.push_back(uint8_t(c.smKeyLen));
    return r;
}

}  // namespace

TEST(ApduParse, FormsByTotalLength) {
    struct Case { const char* name; const char* hex; bool trailing; bool ok; size_t lc; bool hasLe; uint32_t le; };
    // The fifth byte and the total length together pick the form. In 00 B0 00 00 00 0F A0 a zero
    // fifth byte with two more makes an extended Le of 4000, while the equally long 80 E8 03 00 02
    // 00 07 has two data bytes and no Le.
    const Case cases[] = {
        {"header only", "00 CA 01 83", false, true, 0, false, 0},
        {"Le only", "00 84 00 00 08", false, true, 0, true, 8},
        {"Le 00 is 256", "00 C0 00 00 00", false, true, 0, true, 256},
        {"short Lc", "80 E8 03 00 02 00 07", false, true, 2, false, 0},
        {"short Lc and Le", "00 A4 00 00 02 3F 00 20", false, true, 2, true, 0x20},
        {"short Lc, three-byte Le", "00 B0 00 00 01 AA 00 01 00", false, true, 1, true, 256},
        {"extended Le alone", "00 B0 00 00 00 0F A0", false, true, 0, true, 4000},
        {"data shorter than Lc", "00 D6 00 00 05 01 02", false, false, 0, false, 0},
        {"junk after data", "00 D6 00 00 01 01 02 03 04 05", false, false, 0, false, 0},
        {"padding allowed", "00 D6 00 00 01 01 02 03 04 05", true, true, 1, false, 0},
        {"too short", "00 84 00", false, false, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = Unhex(c.hex);
        Apdu a;
        ASSERT_EQ(c.ok, ParseApdu(b.data(), b.size(), c.trailing, a));
        // For a refused command only the refusal counts; the other columns are fillers.
        if (!c.ok) continue;
        EXPECT_EQ(c.lc, a.data.size());
        EXPECT_EQ(c.hasLe, a.hasLe);
        EXPECT_EQ(c.le, a.le);
    }
}

TEST(ApduParse, ExtendedLcWithEitherLeForm) {
    // The bytes 00 01 2C announce 300 data bytes. After an extended Lc, Le may be 01 00 or 00 01
    // 00, and both mean 256.
    for (size_t leBytes : {0u, 2u, 3u}) {
        SCOPED_TRACE(leBytes);
        std::vector<uint8_t> b = {0x80, 0xD2, 0x02, 0x00, 0x00, 0x01, 0x2C};
        b.insert(b.end(), 300, 0x5A);
        if (leBytes == 2) b.insert(b.end(), {0x01, 0x00});
        if (leBytes == 3) b.insert(b.end(), {0x00, 0x01, 0x00});
        Apdu a;
        ASSERT_TRUE(ParseApdu(b.data(), b.size(), false, a));
        EXPECT_EQ(300u, a.data.size());
        EXPECT_EQ(leBytes != 0, a.hasLe);
        EXPECT_EQ(leBytes ? 256u : 0u, a.le);
        // The length field counts its leading zero as well as the two length bytes.
        EXPECT_EQ(3u, a.lcFieldLen);
    }
}

TEST(TokenModel, ChallengeProbeResetAndUnknown) {
    TokenState st;
    st.fingerprintSensor = true;
    Token t(st);
    std::vector<uint8_t> ch = Send(t, "00 84 00 00 08");
    ASSERT_EQ(10u, ch.size());
    EXPECT_EQ(0x9000, Sw(ch));
    // The stored challenge is the answer without its status word, the same bytes a MAC has to
    // start from.
    EXPECT_EQ(std::vector<uint8_t>(ch.begin(), ch.begin() + 8), t.LastChallenge());
    EXPECT_EQ(6u, Send(t, "00 84 00 00 04").size());
    EXPECT_EQ(4u, t.LastChallenge().size());
    // Without an Le there is no length to serve, so the command is refused.
    EXPECT_EQ(0x6700, Sw(Send(t, "00 84 00 00")));

    std::vector<uint8_t> probe = Send(t, "00 CA 01 88 00");
    ASSERT_EQ(34u, probe.size());
    EXPECT_EQ("01 01", Hex(probe.data(), 2));
    EXPECT_EQ(0x9000, Sw(probe));
    Token plain;
    EXPECT_EQ("00 00", Hex(Send(plain, "00 CA 01 88 00").data(), 2));

    EXPECT_EQ("6D 00", Hex(Send(t, "00 FF 00 00")));
    EXPECT_EQ("6A 86", Hex(Send(t, "00 CA 02 88 00")));
    EXPECT_EQ("6A 88", Hex(Send(t, "00 CA 01 99 00")));
    EXPECT_EQ("6A 86", Hex(Send(t, "00 84 01 00 08"))) << "GET CHALLENGE takes P1 P2 00 00 only";
    // A more specific entry wins over a wildcard whatever the order they were added in.
    t.AddCommand({0xCA, 0x01, -1, kSmNone, Echo, "any tag"});
    // Both entries match 01 88, and the one naming P2 wins although it was added first.
    EXPECT_EQ(34u, Send(t, "00 CA 01 88 00").size()) << "the probe's own entry still answers";
    // The same command gave 6A 88 above. Echo now answers with no data and key length 0, hence the
    // single 00.
    EXPECT_EQ("00 90 00", Hex(Send(t, "00 CA 01 99 00"))) << "the new P1-only entry beats the catch-all";
    // This reset also discards the outstanding challenge.
    EXPECT_EQ("90 00", Hex(Send(t, "57 52 53 54 00")));  // "WRST"
    EXPECT_TRUE(t.LastChallenge().empty());
}

TEST(TokenModel, SecureMessagingMacs) {
    const uint8_t* key = qv::settings::kManagementKey;
    Token t;
    // The two -1 values match any P1 and P2, and either key length may verify the MAC.
    t.AddCommand({0xEE, -1, -1, kSmAnyKey, Echo, "test"});
    const std::vector<uint8_t> header = {0x84, 0xEE, 0x00, 0x01};
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33};

    struct Case { const char* name; size_t keyLen; bool corrupt; const char* answer; };
    const Case cases[] = {
        {"management key, retail MAC", 16, false, "11 22 33 10 90 00"},
        {"short key, DES MAC", 8, false, "11 22 33 08 90 00"},
        {"wrong MAC", 16, true, "69 88"},
    };
    // Every round needs its own challenge, because a protected command uses it up even when its
    // MAC is wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Send(t, "00 84 00 00 08");
        std::vector<uint8_t> cmd = Protected(header, data, key, c.keyLen, t.LastChallenge());
        if (c.corrupt) cmd.back() ^= 1;
        EXPECT_EQ(c.answer, Hex(t.Process(cmd.data(), cmd.size())));
        EXPECT_TRUE(t.LastChallenge().empty()) << "a protected command uses the challenge up";
    }

    // A command between challenge and protected command leaves the challenge; a replay finds none.
    Send(t, "00 84 00 00 08");
    // The MAC is made before the probe is sent, so success shows that the probe left the challenge
    // alone.
    std::vector<uint8_t> cmd = Protected(header, data, key, 16, t.LastChallenge());
    Send(t, "00 CA 01 88 00");
    EXPECT_EQ(0x9000, Sw(t.Process(cmd.data(), cmd.size())));
    // A replay has no challenge left and gives 69 85, unlike a MAC that does not match, which
    // gives 69 88.
    EXPECT_EQ("69 85", Hex(t.Process(cmd.data(), cmd.size())));
    // A newer challenge replaces the one the MAC was made with.
    Send(t, "00 84 00 00 08");
    cmd = Protected(header, data, key, 16, t.LastChallenge());
    Send(t, "00 84 00 00 08");
    EXPECT_EQ("69 88", Hex(t.Process(cmd.data(), cmd.size())));
    // A command whose entry takes only the application key.
    t.AddCommand({0xED, -1, -1, kSmApplicationKey, Echo, "test app key"});
    // Both rounds carry a correctly computed MAC, so only the choice of key decides the answer.
    for (bool appKey : {true, false}) {
        SCOPED_TRACE(appKey ? "application key" : "management key refused");
        Send(t, "00 84 00 00 08");
        cmd = Protected({0x84, 0xED, 0x00, 0x00}, data,
                        appKey ? qv::settings::kApplicationKey : qv::settings::kManagementKey, 16, t.LastChallenge());
        EXPECT_EQ(appKey ? "11 22 33 10 90 00" : "69 88", Hex(t.Process(cmd.data(), cmd.size())));
    }
    // SM on a command that takes none.
    Send(t, "00 84 00 00 08");
    // The MAC is valid for the current challenge, so the refusal comes from the command's entry
    // and not from a failed check.
    cmd = Protected({0x84, 0xCA, 0x01, 0x88}, data, key, 16, t.LastChallenge());
    EXPECT_EQ("68 82", Hex(t.Process(cmd.data(), cmd.size())));
}

TEST(TokenModel, MacMatchesTheReferenceForLongData) {
    std::vector<uint8_t> iv = Unhex("01 02 03 04 05 06 07 08");
    // After padding these lengths become 8, 8, 16, 16 and 256 bytes, which covers the single-block
    // path, both sides of a block boundary and a long chain.
    for (size_t len : {0u, 7u, 8u, 9u, 250u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> data(len, 0x3C);
        for (size_t keyLen : {8u, 16u}) {
            uint8_t mac[8];
            ASSERT_TRUE(ComputeSmMac(qv::settings::kManagementKey, keyLen, iv.data(), data.data(), data.size(), mac));
            // The reference returns four bytes, so only those are compared.
            EXPECT_EQ(Hex(ReferenceMac(qv::settings::kManagementKey, keyLen, iv, data)), Hex(mac, 4));
        }
    }
    uint8_t mac[8];
    // Key lengths other than 8 and 16 have no MAC form; 12 must be refused.
    EXPECT_FALSE(ComputeSmMac(qv::settings::kManagementKey, 12, iv.data(), nullptr, 0, mac));
}

TEST(TokenState, SaveLoadRoundTripAndRejects) {
    char templ[] = "/tmp/vtoken-state-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    // Neither "a" nor "b" exists yet, so Save has to create the whole path. mkdtemp has already
    // replaced the X letters in the template.
    std::string dir = std::string(templ) + "/a/b";
    TokenState st;
    // The space in the serial and the empty record below must both survive the text format.
    st.serial = "VT 0001";
    st.fingerprintSensor = true;
    st.records["fs/3F00/0015"] = {1, 2, 3};
    st.records["pin/user"] = {};
    ASSERT_TRUE(st.Save(dir));
    TokenState back;
    ASSERT_TRUE(back.Load(dir));
    EXPECT_EQ(st.serial, back.serial);
    EXPECT_TRUE(back.fingerprintSensor);
    EXPECT_EQ(st.records, back.records);

    // In order: a key with characters that are not allowed, a value with half a byte, an unknown
    // format version and a flag that is neither 0 nor 1.
    const char* bad[] = {"vtoken-state 1\nrecord bad key! 01\n", "vtoken-state 1\nrecord k 0\n",
                         "vtoken-state 9\n", "vtoken-state 1\nfingerprint 7\n"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // Load reads it.
        std::ofstream(dir + "/token-state.txt", std::ios::trunc) << text;
        // A failed load must leave the earlier records in place, so a copy is taken to compare
        // with.
        TokenState keep = back;
        EXPECT_FALSE(back.Load(dir));
        EXPECT_EQ(keep.records, back.records);
    }
    EXPECT_FALSE(back.Load(std::string(templ) + "/missing"));
}
