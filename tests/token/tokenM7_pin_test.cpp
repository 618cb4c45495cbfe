// PIN commands through the virtual token's independent SM2: the sealed command forms, a full round trip (right
// PIN, wrong PINs counting down to locked, unblock, change), the status words and the flags they set, and the
// PIN material never in the clear on the wire.
#include <gtest/gtest.h>

#include "test_support/model_token.h"

using namespace cmdtest;
using namespace vtoken::model;

namespace {

const uint8_t* P(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
// The length leaves out the terminator, which must not become part of the PIN.
uint32_t L(const char* s) { return static_cast<uint32_t>(std::strlen(s)); }

// In both helpers the first argument asks for the PIN's digest to be sealed rather than the PIN
// itself. The second picks the PIN, 1 for the user and 0 for the SO.
CK_RV VerifyUser(ModelToken& t, const char* pin) { return t.VerifyPin(1, 1, P(pin), L(pin)); }
CK_RV VerifySo(ModelToken& t, const char* pin) { return t.VerifyPin(1, 0, P(pin), L(pin)); }

// Takes off the 5-byte command header. The command must have at least those five bytes, since the
// subtraction is unsigned.
size_t DataLen(const std::string& commandHex) { return FromHex(commandHex).size() - 5; }

// Each test gets its own token with the sample application selected and fresh try counters.
// Clearing the trace drops the selection commands, so the counts and positions in the tests start
// with the first PIN command.
class PinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CKR_OK, SelectSampleApp(t));
        t.ClearTrace();
    }
    ModelToken t;
};

}  // namespace

TEST_F(PinTest, SealedCommandForms) {
    struct Case { const char* name; int userType; const char* header; };
    // Types 0 and 5 both mean the SO and must give the same command header.
    const Case cases[] = {
        {"user", 1, "00 20 00 00 70"}, {"SO (type 0)", 0, "00 2C 01 00 70"}, {"SO (type 5)", 5, "00 2C 01 00 70"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.ClearTrace();
        const char* pin = c.userType == 1 ? kSampleUserPin : kSampleSoPin;
        ASSERT_EQ(CKR_OK, t.VerifyPin(1, uint32_t(c.userType), P(pin), L(pin)));
        // A sealed command takes three exchanges: a challenge, the token's SM2 public key, and
        // then the command itself. The tests therefore find the sealed command at index 2.
        ASSERT_EQ(3u, t.sent.size());
        EXPECT_EQ("00 84 00 00 08", t.sent[0]);
        EXPECT_EQ("80 E6 19 1F 40", t.sent[1]);
        EXPECT_EQ(c.header, t.sent[2].substr(0, 14));
        // SM2 adds a 64-byte point and a 32-byte hash to what it encrypts, so 112 bytes leave 16
        // for the content. Change and unblock carry 128 bytes, which leaves 32, enough for two
        // values of 16.
        EXPECT_EQ(112u, DataLen(t.sent[2]));
    }
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.ChangePin(1, P(kSampleUserPin), L(kSampleUserPin), P("654321"), 6));
    EXPECT_EQ("00 24 00 0B 80", t.sent.at(2).substr(0, 14));
    EXPECT_EQ(128u, DataLen(t.sent[2]));
    t.ClearTrace();
    // Unblocking takes the digest of the SO PIN and not the PIN, so the caller has to make it
    // first, while the new user PIN is passed as text.
    PinDigest so = t.DigestPin(P(kSampleSoPin), L(kSampleSoPin));
    ASSERT_EQ(CKR_OK, t.UnblockPin(so.bytes, P("222222"), 6));
    // Unblocking and SO verification share the instruction 2C. The next byte tells them apart: 00
    // here and 01 for the verification.
    EXPECT_EQ("00 2C 00 00 80", t.sent.at(2).substr(0, 14));
    EXPECT_EQ(128u, DataLen(t.sent[2]));
}

TEST_F(PinTest, RoundTripDownToLockedThenUnblockAndChange) {
    ASSERT_EQ(CKR_OK, VerifyUser(t, kSampleUserPin));
    EXPECT_EQ(0u, t.GetStatus() & kUserPinFlagBits);

    struct Step { uint32_t leftAfter; CK_RV rv; uint32_t flags; };
    const uint32_t kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_FINAL_TRY, kLocked = CKF_USER_PIN_LOCKED;
    // The sample user PIN allows six tries. The first wrong PIN already sets the low flag, the one
    // that leaves a single try adds the final flag, and the last one replaces both with locked.
    // That last wrong PIN is still reported as incorrect; the locked result comes with the next
    // attempt.
    const Step steps[] = {{5, CKR_PIN_INCORRECT, kLow},          {4, CKR_PIN_INCORRECT, kLow},
                          {3, CKR_PIN_INCORRECT, kLow},          {2, CKR_PIN_INCORRECT, kLow},
                          {1, CKR_PIN_INCORRECT, kLow | kFinal}, {0, CKR_PIN_INCORRECT, kLocked}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.leftAfter);
        t.ClearTrace();
        EXPECT_EQ(s.rv, VerifyUser(t, "000000"));
        // The token puts the tries left in the low half of the second byte, so five left reads 63
        // C5.
        EXPECT_EQ(ToHex(std::vector<uint8_t>{0x63, uint8_t(0xC0 | s.leftAfter)}), t.answers.back());
        EXPECT_EQ(s.flags, t.GetStatus() & kUserPinFlagBits);
    }
    // Blocked: even the right PIN is refused.
    EXPECT_EQ(CKR_PIN_LOCKED, VerifyUser(t, kSampleUserPin));
    EXPECT_EQ("69 83", t.answers.back());
    EXPECT_EQ(kLocked, t.GetStatus() & kUserPinFlagBits);

    // The SO unblocks with a new user PIN; a wrong SO digest counts down the SO PIN instead.
    PinDigest wrongSo = t.DigestPin(P("99999999"), 8);
    EXPECT_EQ(CKR_PIN_INCORRECT, t.UnblockPin(wrongSo.bytes, P("654321"), 6));
    // The failed unblocking is charged to the SO PIN, so the SO's low flag appears although the
    // command was about the user PIN.
    EXPECT_EQ(CKF_SO_PIN_COUNT_LOW, t.GetStatus() & kSoPinFlagBits);
    PinDigest so = t.DigestPin(P(kSampleSoPin), L(kSampleSoPin));
    // The right SO digest sets the new user PIN and also clears the SO flag that the failed
    // attempt left.
    ASSERT_EQ(CKR_OK, t.UnblockPin(so.bytes, P("654321"), 6));
    EXPECT_EQ(0u, t.GetStatus() & kSoPinFlagBits);
    // The old PIN must fail after the unblocking. It uses one of the new tries, and the correct
    // PIN on the next line clears the flag again.
    EXPECT_EQ(CKR_PIN_INCORRECT, VerifyUser(t, kSampleUserPin));
    ASSERT_EQ(CKR_OK, VerifyUser(t, "654321"));
    EXPECT_EQ(0u, t.GetStatus() & kUserPinFlagBits);

    // A change with the wrong old PIN counts a try; the right one replaces the PIN and clears TO_BE_CHANGED.
    t.SetPinFlags(t.GetStatus() | CKF_USER_PIN_TO_BE_CHANGED);
    ASSERT_EQ(CKR_OK, VerifyUser(t, "654321"));
    EXPECT_NE(0u, t.GetStatus() & CKF_USER_PIN_TO_BE_CHANGED);  // a verification leaves it
    EXPECT_EQ(CKR_PIN_INCORRECT, t.ChangePin(1, P("111111"), 6, P("abcdefgh"), 8));
    ASSERT_EQ(CKR_OK, t.ChangePin(1, P("654321"), 6, P("abcdefgh"), 8));
    EXPECT_EQ(0u, t.GetStatus() & CKF_USER_PIN_TO_BE_CHANGED);
    // The old PIN is tried before the new one, which shows that the change replaced it and that
    // the right PIN still works after a wrong try.
    EXPECT_EQ(CKR_PIN_INCORRECT, VerifyUser(t, "654321"));
    EXPECT_EQ(CKR_OK, VerifyUser(t, "abcdefgh"));

    // The SO PIN itself.
    ASSERT_EQ(CKR_OK, t.ChangePin(0, P(kSampleSoPin), L(kSampleSoPin), P("87654321"), 8));
    EXPECT_EQ(CKR_PIN_INCORRECT, VerifySo(t, kSampleSoPin));
    EXPECT_EQ(CKR_OK, VerifySo(t, "87654321"));
}

TEST_F(PinTest, VerifiedStateOpensUserFilesUntilReselection) {
    uint8_t buf[8];
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA003));
    // The file can be selected without a PIN but not read, so the result of the read is what shows
    // the security state.
    EXPECT_EQ(CKR_DEVICE_ERROR, t.cmdReadBinary(0, buf, 0, 8));
    ASSERT_EQ(CKR_OK, VerifyUser(t, kSampleUserPin));
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA003));
    EXPECT_EQ(CKR_OK, t.cmdReadBinary(0, buf, 0, 8));
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0x3F00));
    // Going up to the MF and back into the application drops the verified state. Selecting a file
    // inside the application, as was done after the PIN above, keeps it.
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0x2001));
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA003));
    EXPECT_EQ(CKR_DEVICE_ERROR, t.cmdReadBinary(0, buf, 0, 8));
}

TEST_F(PinTest, PinNeverInTheClear) {
    const char* pin = "314159";
    PinDigest d = t.DigestPin(P(pin), L(pin));
    PinDigest userDigest = t.DigestPin(P(kSampleUserPin), L(kSampleUserPin));
    VerifyUser(t, kSampleUserPin);
    t.ChangePin(1, P(kSampleUserPin), L(kSampleUserPin), P(pin), L(pin));
    VerifyUser(t, pin);
    for (const std::string& s : t.sent) {
        // The new PIN's digest is searched for in two halves of 8 bytes, so a command that carries
        // just one half is found too. The secrets and the trace use the same spaced hex, so a
        // plain text search compares whole bytes.
        for (const std::string& secret : {ToHex(P(pin), L(pin)), ToHex(d.bytes, 8), ToHex(d.bytes + 8, 8),
                                          ToHex(P(kSampleUserPin), L(kSampleUserPin)), ToHex(userDigest.bytes, 8)}) {
            EXPECT_EQ(std::string::npos, s.find(secret)) << s;
        }
    }
}

TEST_F(PinTest, StatusWordsAndFlags) {
    const uint32_t kAll = kUserPinFlagBits | kSoPinFlagBits;
    struct Case {
        const char* name; int userType; uint16_t sw; CK_RV rv; uint32_t before; uint32_t after;
    };
    // Each case starts with flags that show what the answer changes. 63C2 clears locked and sets
    // low, but leaves the final flag it found. 63C0 and 6983 leave locked alone, and 6A80 changes
    // nothing. Success clears the user's flags and keeps those of the SO.
    const Case cases[] = {
        {"user 63C2", 1, 0x63C2, CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {"SO 63C0", 0, 0x63C0, CKR_PIN_INCORRECT, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_LOCKED},
        {"SO 6983", 0, 0x6983, CKR_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED},
        {"user 63C1", 1, 0x63C1, CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {"user odd word", 1, 0x6A80, CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED},
        {"user OK", 1, 0x9000, CKR_OK, kAll, kSoPinFlagBits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.SetPinFlags(c.before);
        // The status word is sent as two bytes, high byte first, and tied to the verification
        // command, so the challenge and the public key are still answered by the model.
        t.ReplyNext(ToHex(std::vector<uint8_t>{uint8_t(c.sw >> 8), uint8_t(c.sw)}),
                    c.userType == 1 ? "00 20" : "00 2C");
        EXPECT_EQ(c.rv, t.VerifyPin(1, uint32_t(c.userType), P("000000"), 6));
        // The whole status is compared, so a flag set for the wrong PIN fails the case as well.
        EXPECT_EQ(c.after, t.GetStatus());
    }
    // An odd answer to the SO verification is followed by the retry query of reference 80.
    t.ClearTrace();
    t.SetPinFlags(0);
    t.ReplyNext("6A 80", "00 2C");
    EXPECT_EQ(CKR_PIN_INCORRECT, VerifySo(t, "000000"));
    EXPECT_EQ("80 FC 04 80 01", t.sent.back());
    // The odd answer and the retry query that follows it leave the flags at zero, so neither is
    // taken for a lost try.
    EXPECT_EQ(0u, t.GetStatus());
    // A change of the device-authentication key answered 6983 marks the user PIN locked.
    t.ReplyNext("69 83", "00 24 00 09");
    uint8_t k[16] = {0};
    EXPECT_EQ(CKR_PIN_LOCKED, t.ChangeDevAuthKey(k, 16, k, 16));
    EXPECT_EQ(CKF_USER_PIN_LOCKED, t.GetStatus());
}

TEST_F(PinTest, FailingPreparationSendsNoPinCommand) {
    // The number of commands sent shows where the preparation stopped: one when the challenge
    // fails, two when the public key cannot be used. The sealed command would be the third.
    t.AnswerNext(0x6A86, "00 84");
    EXPECT_EQ(CKR_DEVICE_ERROR, VerifyUser(t, kSampleUserPin));
    EXPECT_EQ(1u, t.sent.size());
    t.ClearTrace();
    t.AnswerNext(0x6A88, "80 E6");
    EXPECT_EQ(CKR_DEVICE_ERROR, VerifyUser(t, kSampleUserPin));
    EXPECT_EQ(2u, t.sent.size());
    t.ClearTrace();
    // An answer of the wrong length is treated as a device error, while 64 bytes that are no point
    // on the curve, below, give a different result because the encryption is what fails.
    t.ReplyNext("01 02 03 90 00", "80 E6");  // not a point
    EXPECT_EQ(CKR_DEVICE_ERROR, VerifyUser(t, kSampleUserPin));
    EXPECT_EQ(2u, t.sent.size());
    t.ClearTrace();
    t.ReplyNext(ToHex(std::vector<uint8_t>(64, 0x01)) + " 90 00", "80 E6");  // 64 bytes, not on the curve
    EXPECT_EQ(CKR_FUNCTION_FAILED, VerifyUser(t, kSampleUserPin));
    EXPECT_EQ(2u, t.sent.size());
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.ChangeDevAuthKey(nullptr, 16, P("x"), 1));
    // The key may have at most 16 bytes; a longer one is refused as a bad argument rather than
    // cut, unlike a PIN sealed without its digest.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.ChangeDevAuthKey(P("0123456789abcdef0"), 17, P("0123456789abcdef"), 16));
}

TEST_F(PinTest, DeviceAuthenticationKeyChange) {
    const uint8_t* oldKey = P(qv::settings::kDefaultDevAuthKey);
    const uint8_t newKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.ChangeDevAuthKey(oldKey, 16, newKey, 16));
    EXPECT_EQ("00 24 00 09 80", t.sent.at(2).substr(0, 14));
    auto it = t.model.State().records.find("dev/devauth");
    ASSERT_NE(t.model.State().records.end(), it);
    // The record starts with one algorithm byte, so the key is compared from the second byte on.
    EXPECT_EQ(ToHex(newKey, 16), ToHex(it->second.data() + 1, 16));
    // The first half of the new key is enough for the search, since a command with the whole key
    // in clear would contain it too.
    for (const std::string& s : t.sent) EXPECT_EQ(std::string::npos, s.find(ToHex(newKey, 8)));
    // The same call that succeeded above now fails, because the token compares the old key with
    // the one just written.
    EXPECT_EQ(CKR_PIN_INCORRECT, t.ChangeDevAuthKey(oldKey, 16, newKey, 16));  // the old key no longer matches
}

TEST_F(PinTest, WithoutDigestThePinItselfIsSealed) {
    // A token whose user PIN record holds the PIN's own bytes, zero-padded to 16.
    PinRecord pin;
    // The existing record is loaded and only its digest bytes are changed, so the other fields
    // keep the sample's values.
    ASSERT_TRUE(LoadPin(t.model.State(), kSampleAppPath, kPinUser, pin));
    std::memset(pin.digest, 0, 16);
    // Copies 16 of the 19 characters, which fill the field completely. The short PIN below relies
    // on the clearing before it for its zero padding.
    std::memcpy(pin.digest, "0123456789abcdefXYZ", 16);
    StorePin(t.model.State(), kSampleAppPath, kPinUser, pin);
    EXPECT_EQ(CKR_OK, t.VerifyPin(0, 1, P("0123456789abcdefXYZ"), 19));  // only the first 16 bytes count
    std::memset(pin.digest, 0, 16);
    std::memcpy(pin.digest, "4321", 4);
    StorePin(t.model.State(), kSampleAppPath, kPinUser, pin);
    EXPECT_EQ(CKR_OK, t.VerifyPin(0, 1, P("4321"), 4));
    // With the digest asked for, the same four characters are hashed first and no longer match the
    // record, which holds the PIN's own bytes.
    EXPECT_EQ(CKR_PIN_INCORRECT, t.VerifyPin(1, 1, P("4321"), 4));
}
