// Token commands on the model alone: the fingerprint sensor's script per poll, SM2 key pairs by usage byte and
// the key-pair write's two envelope forms, and the device data the SKF device information reads (label, serial
// value, device-authentication algorithm).
#include "model/finger_model.h"
#include "model/fs_model.h"
#include "model/symm_model.h"
#include "model_helpers.h"
#include "test_support/openssl_oracle.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vtoken;
using namespace vtoken::model;
using namespace vtoken::modeltest;

namespace {

// A match answers with the finger number in two bytes before the status word: 12 comes back as 00
// 0C, 3 as 00 03.
constexpr uint8_t kUserFinger = 12;
constexpr uint8_t kSoFinger = 3;

// Both fingers are enrolled, so a script entry of 12 or 3 is a touch by a known finger, while the
// kTouch values script the other outcomes. The entries are queued in the order the polls will meet
// them.
Token FingerToken(const std::vector<uint16_t>& script) {
    TokenState s = SampleImage();
    s.fingerprintSensor = true;
    SetEnrolled(s, kUserFinger, true);
    SetEnrolled(s, kSoFinger, true);
    for (uint16_t touch : script) QueueTouch(s, touch);
    return Token(s);
}

}  // namespace

// Each case runs its polls against one token, so a verdict can depend on the earlier ones. In the
// locked case the third poll still answers 69 83 although an enrolled finger is next in the
// script.
TEST(FingerScript, OneVerdictPerPoll) {
    struct Case {
        const char* name;
        std::vector<uint16_t> script;
        std::vector<const char*> userPolls;  // answers of successive 80 E8 02 01
    };
    const Case cases[] = {
        {"nothing queued: no finger, every poll", {}, {"69 85", "69 85"}},
        {"no finger for three polls, then a match", {kTouchNone, kTouchNone, kTouchNone, kUserFinger},
         {"69 85", "69 85", "69 85", "00 0C 90 00"}},
        {"a poor read, then a match", {kTouchPoorRead, kUserFinger}, {"6A 86", "00 0C 90 00"}},
        {"a finger the sensor does not know", {kTouchUnknown}, {"6A 80"}},
        {"an SO finger offered for the user", {kSoFinger}, {"6A 80"}},
        {"locked, and staying locked for a known finger", {kTouchNone, kTouchLocked, kUserFinger},
         {"69 85", "69 83", "69 83"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Token t = FingerToken(c.script);
        for (const char* expected : c.userPolls) EXPECT_EQ(expected, Hex(Send(t, "80 E8 02 01 02")));
    }
    // The lock is the user's: the SO still verifies.
    Token t = FingerToken({kTouchLocked, kSoFinger});
    EXPECT_EQ("69 83", Hex(Send(t, "80 E8 02 01 02")));
    // P2 is 02 here for the SO, against 01 for the user. The user's poll met the lock entry, which
    // leaves the SO's finger for this one.
    EXPECT_EQ("00 03 90 00", Hex(Send(t, "80 E8 02 02 02")));
}

// Shows that the three usage bytes address the same pair: whichever one generated it, all three
// read back the same point, nine reads in total.
TEST(Sm2Keys, EveryUsageGeneratesAndReadsBackAnyPair) {
    Token t(SampleImage());
    // The application is selected by name first, because the generated pair is then looked up
    // under that application's path. The length byte is the name's length, without its terminator.
    std::vector<uint8_t> select = Unhex("00 A4 04 00");
    select.push_back(uint8_t(strlen(qv::settings::kDefaultAppName)));
    select.insert(select.end(), qv::settings::kDefaultAppName,
                  qv::settings::kDefaultAppName + strlen(qv::settings::kDefaultAppName));
    ASSERT_EQ(0x9000, Sw(Send(t, select)));
    const char* usages[] = {"18", "19", "1A"};
    for (const char* generated : usages) {
        SCOPED_TRACE(generated);
        // Generation takes its target from this preceding command: 83 02 introduces the key index
        // 05 and the usage byte. The two must therefore stay in this order.
        ASSERT_EQ("90 00", Hex(Send(t, std::string("00 22 01 B8 04 83 02 05 ") + generated)));
        ASSERT_EQ("90 00", Hex(Send(t, "00 46 00 01 02 01 00")));
        Sm2KeyFile key;
        // Reading the pair directly from the state gives an expected point that does not depend on
        // the read command under test.
        ASSERT_TRUE(LoadSm2Key(t.State(), kSampleAppPath, 0x05, key));
        const std::string point = Hex(key.x, 32) + " " + Hex(key.y, 32) + " 90 00";
        for (const char* read : usages) EXPECT_EQ(point, Hex(Send(t, std::string("80 E6 ") + read + " 05 40")));
    }
    // A key part that names no SM2 pair (the private part 11, the RSA public part 2A) generates nothing.
    for (const char* part : {"11", "2A"}) {
        SCOPED_TRACE(part);
        // The answer to this command is deliberately left unchecked; what counts is that the
        // generation after it answers 69 85.
        Send(t, std::string("00 22 01 B8 04 83 02 06 ") + part);
        EXPECT_EQ("69 85", Hex(Send(t, "00 46 00 01 02 01 00")));
    }
    // Index 06 never received a pair, so a valid usage byte finds nothing. The next check uses
    // index 05, which does hold one, so its 6A 86 comes from the usage byte 1B.
    EXPECT_EQ("6A 88", Hex(Send(t, "80 E6 19 06 40")));
    EXPECT_EQ("6A 86", Hex(Send(t, "80 E6 1B 05 40")));
}

// The deciphered private field is 64 bytes, of which exactly one half must be zero and the other
// must be the private value belonging to the public point sent along.
TEST(Sm2Keys, KeyPairWriteTakesThePrivateValueFromEitherHalf) {
    const std::vector<uint8_t> sessionKey(16, 0x3C);
    qvtest::Sm2RefKey pair;
    const std::vector<uint8_t> d(pair.d, pair.d + 32), zeros(32, 0), other(32, 0x01);
    auto cat = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        std::vector<uint8_t> v = a;
        v.insert(v.end(), b.begin(), b.end());
        return v;
    };
    qvtest::Sm2RefKey stranger;
    struct Case {
        const char* name;
        std::vector<uint8_t> field;  // deciphered private field
        const uint8_t* point;
        const char* answer;
    };
    const Case cases[] = {
        {"short form d || 0", cat(d, zeros), pair.pub, "90 00"},
        {"standard envelope 0 || d", cat(zeros, d), pair.pub, "90 00"},
        {"both halves non-zero", cat(d, other), pair.pub, "6A 80"},
        {"both halves zero", cat(zeros, zeros), pair.pub, "6A 80"},
        {"d of another point", cat(zeros, d), stranger.pub, "6A 80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new token per case, so a pair stored by an accepted case cannot make a refused one
        // look as if it had written something.
        Token t(SampleImage());
        // C0 names SMS4 as the session algorithm, which is why the field is sealed below with SM4
        // in ECB mode under the same 16 bytes.
        SetSessionKey(t, 0xC0, sessionKey);
        // The length 80 hex is 128: 64 bytes of sealed private field followed by the 64-byte
        // point, here for key index 07.
        std::vector<uint8_t> cmd = Unhex("00 D4 07 1A 80");
        const std::vector<uint8_t> sealed = qvtest::OsslCipher(EVP_sm4_ecb(), sessionKey, nullptr, c.field, true);
        cmd.insert(cmd.end(), sealed.begin(), sealed.end());
        cmd.insert(cmd.end(), c.point, c.point + 64);
        EXPECT_EQ(c.answer, Hex(Send(t, cmd)));
        const bool written = std::string(c.answer) == "90 00";
        Sm2KeyFile stored;
        // A refusal must also leave no key behind, so the lookup has to succeed exactly when the
        // answer was 90 00.
        ASSERT_EQ(written, LoadSm2Key(t.State(), "3F00", 0x07, stored));
        if (written) {
            EXPECT_EQ(Hex(d), Hex(stored.d, 32));
        }
    }
}

TEST(DeviceData, LabelSerialValueAndAuthenticationAlgorithm) {
    Token t(SampleImage("VT00000000000042"));
    EXPECT_EQ(Hex(std::vector<uint8_t>(32, 0)) + " 90 00", Hex(Send(t, "00 CA 01 81 00"))) << "no label written";
    std::vector<uint8_t> label(32, 0);
    std::memcpy(label.data(), "Token of the test", 17);
    // CLA 84 has a secure-messaging bit set, so the label must pass the MAC check before a handler
    // sees it. The text fills 17 of the 32 bytes and the rest stay zero.
    ASSERT_EQ("90 00", Hex(SendProtected(t, "84 EC 12 00", label, 8)));
    EXPECT_EQ(Hex(label) + " 90 00", Hex(Send(t, "00 CA 01 81 00")));

    // Without a serial record the value follows the serial text: FF, then seven bytes that read as
    // the 14 digits after "VT". Once the record is set below, its eight bytes are returned
    // instead.
    EXPECT_EQ("FF 00 00 00 00 00 00 42 90 00", Hex(Send(t, "80 EA 00 00 08"))) << "from the serial text";
    t.State().records["dev/serial"] = Unhex("01 23 45 67 89 AB CD EF");
    EXPECT_EQ("01 23 45 67 89 AB CD EF 90 00", Hex(Send(t, "80 EA 00 00 08")));

    // The algorithm byte is what the token reports; the cryptogram is SM4 under the key whatever it says.
    std::vector<uint8_t>& devauth = t.State().records["dev/devauth"];
    // The record holds the algorithm byte first and the key after it, so changing byte 0 leaves
    // the key intact.
    devauth[0] = 0x83;
    const std::vector<uint8_t> key(devauth.begin() + 1, devauth.end());
    EXPECT_EQ("83 00 90 00", Hex(Send(t, "00 CA 01 85 02")));
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "SM4 cryptogram" : "wrong cryptogram");
        std::vector<uint8_t> block = Send(t, "00 84 00 00 08");
        // The answer is 8 challenge bytes plus the status word. Cutting to 8 before growing to 16
        // removes 90 00; growing at once would leave it inside the block to be encrypted.
        block.resize(8);
        block.resize(16, 0);
        std::vector<uint8_t> cryptogram = qvtest::OsslCipher(EVP_sm4_ecb(), key, nullptr, block, true);
        // One flipped bit is enough for 63 00. Each round asks for its own challenge, so the
        // second does not reuse the first one's.
        if (!right) cryptogram[0] ^= 1;
        std::vector<uint8_t> cmd = Unhex("00 82 00 00 10");
        cmd.insert(cmd.end(), cryptogram.begin(), cryptogram.end());
        EXPECT_EQ(right ? "90 00" : "63 00", Hex(Send(t, cmd)));
    }
}
