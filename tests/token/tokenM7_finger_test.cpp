// Fingerprint commands against the virtual token's sensor in this process: the exact command bytes, the
// mapping of every status word of each family, the ids and flags handed out, malformed answers, a token without
// a sensor, a round trip through the sensor model, GET DATA and the device probe's sensor flags. Clearing all
// fingerprints: the device authentication with the default key through the SKF device functions (a stand-in
// here), its printed diagnostics, and the clear command only after the token accepted it.
#include <gtest/gtest.h>

#include <functional>

#include "finger_token.h"
#include "skf_fake.h"
#include "token/tokenM7_finger.h"

using namespace fingertest;
using namespace vtoken::model;

namespace {

// The PIN helpers pass text as bytes. L uses strlen, so the terminating zero is not counted and
// does not become part of the PIN sent to the token.
const uint8_t* P(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
uint32_t L(const char* s) { return static_cast<uint32_t>(std::strlen(s)); }

// Put into an id before a call, so that a test can tell "not written" from a written 0. The 0xEE
// bytes in the buffers and done flags below serve the same purpose.
constexpr uint32_t kUnset = 0xDEADBEEF;

// A reply of one byte is no answer at all (no exchange for the driver).
const char* const kNoExchange = "90";

// googletest builds a new fixture object for each test, so enrolled places, scripted replies and
// the trace in t start fresh per test. Cases looped inside one test do share t and must undo what
// they change.
class FingerTest : public ::testing::Test {
protected:
    // A failed ASSERT here leaves only this helper, not the calling test, so a test would go on
    // without a login. The trace is cleared so that the select and PIN commands do not show up in
    // later comparisons of t.sent.
    void LoginSo() {
        ASSERT_EQ(CKR_OK, cmdtest::SelectSampleApp(t));
        ASSERT_EQ(CKR_OK, t.VerifyPin(1, 0, P(kSampleSoPin), L(kSampleSoPin)));
        t.ClearTrace();
    }
    // Runs steps 1 to 5 in order and stops at the first refusal. Steps 1 to 4 must each write 0 to
    // the flag; the 0xEE start value exposes a step that leaves it alone. After a refusal at step
    // 3, doneAtEnd holds the value of step 2, and after one at step 1 it is untouched.
    CK_RV Enrol(uint32_t id, uint8_t* doneAtEnd) {
        for (uint8_t step = 1; step <= 5; ++step) {
            uint8_t done = 0xEE;
            CK_RV rv = t.FingerEnrollStep(id, step, &done);
            if (rv != CKR_OK) return rv;
            if (step < 5) {
                EXPECT_EQ(0, done);
            }
            *doneAtEnd = done;
        }
        return CKR_OK;
    }
    FingerToken t;
};

const char* const kFirstDevice = "QV7700GM RUR 1";
const char* const kClearCommand = "80 E8 05 00 05 43 4C 45 41 52";

class ClearTest : public ::testing::Test {
protected:
    void SetUp() override {
        skffake::Reset();
        g_fingerDevHandle = nullptr;
        SetEnrolled(t.State(), 3, true);
        SetEnrolled(t.State(), 12, true);
    }
    void TearDown() override {
        skffake::Reset();
        g_fingerDevHandle = nullptr;
    }
    // ClearBio with standard output captured.
    CK_RV Clear(std::string* printed) {
        // googletest allows one capture of standard output at a time, so a caller must not have
        // its own capture open. Nothing between start and end may leave the function early, or the
        // capture would stay on.
        testing::internal::CaptureStdout();
        CK_RV rv = t.ClearBio();
        *printed = testing::internal::GetCapturedStdout();
        return rv;
    }
    // Starts-with test over the trace: rfind with position 0 can only match at the beginning. The
    // trace reaches back to the last ClearTrace, so a loop over cases must clear it first or an
    // earlier clear command would count.
    bool ClearSent() const {
        for (const auto& s : t.sent)
            if (s.rfind("80 E8 05", 0) == 0) return true;
        return false;
    }
    FingerToken t;
};

}  // namespace

TEST_F(FingerTest, CommandBytes) {
    uint8_t state[32];
    // Only a length of exactly 32 makes GetFingerState ask the token; with another value it
    // reports the length and the first case would see no command.
    uint32_t stateLen = 32;
    uint32_t id = 0;
    uint8_t raw[2];
    uint8_t done = 0;
    uint8_t data[32];
    struct Case {
        const char* name;
        std::function<void()> call;
        std::vector<std::string> apdus;
    };
    // Ids travel high byte first, so 0x1234 becomes 12 34, but verification by id sends only the
    // low byte 34. Enrolment reads the place map before its own command. Step 5 adds a group byte
    // taken from the id's low byte: 08 below 10, 04 from 10 on. Id 0x10A has low byte 0x0A, which
    // is 10, hence 04.
    const Case cases[] = {
        {"state", [&] { t.GetFingerState(state, &stateLen); }, {"80 E8 04 00 00"}},
        {"verify user", [&] { t.FingerVerifyUser(&id); }, {"80 E8 02 01 00"}},
        {"verify SO", [&] { t.FingerVerifySO(&id); }, {"80 E8 02 02 00"}},
        {"verify user Ex", [&] { t.FingerVerifyUserEx(&id, raw); }, {"80 E8 02 01 00"}},
        {"verify SO Ex", [&] { t.FingerVerifySOEx(nullptr, raw); }, {"80 E8 02 02 00"}},
        {"verify by id: low byte", [&] { t.FingerVerifyById(0, 0x1234); }, {"80 E8 02 03 01 34"}},
        {"login user", [&] { t.FingerLoginUser(nullptr); }, {"80 E8 02 01 00"}},
        {"login SO Ex", [&] { t.FingerLoginSOEx(nullptr, raw); }, {"80 E8 02 02 00"}},
        {"login by id SO", [&] { t.FingerLoginByIdSO(0, 9); }, {"80 E8 02 03 01 09"}},
        {"enrol step 1, id 0x1234", [&] { t.FingerEnrollStep(0x1234, 1, &done); },
         {"80 E8 04 00 00", "80 E8 01 01 02 12 34"}},
        {"enrol step 2, id 12", [&] { t.FingerEnrollStep(12, 2, &done); }, {"80 E8 04 00 00", "80 E8 01 02 02 00 0C"}},
        {"enrol step 5, id 3: SO group", [&] { t.FingerEnrollStep(3, 5, &done); },
         {"80 E8 04 00 00", "80 E8 01 05 03 00 03 08"}},
        {"enrol step 5, id 12: user group", [&] { t.FingerEnrollStep(12, 5, &done); },
         {"80 E8 04 00 00", "80 E8 01 05 03 00 0C 04"}},
        {"enrol step 5, id 0x10A: low byte 10", [&] { t.FingerEnrollStep(0x10A, 5, &done); },
         {"80 E8 04 00 00", "80 E8 01 05 03 01 0A 04"}},
        {"delete 7", [&] { t.FingerDelete(7); }, {"80 E8 03 00 02 00 07"}},
        {"delete 255", [&] { t.FingerDelete(255); }, {"80 E8 03 00 02 00 FF"}},
        {"get data", [&] { t.GetData(0x83, data); }, {"00 CA 01 83 00"}},
    };
    // Results are ignored on purpose: nobody is logged in and no touch is queued, so the token may
    // refuse. Comparing the whole trace also catches an extra or missing command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.ClearTrace();
        c.call();
        EXPECT_EQ(c.apdus, t.sent);
    }
}

TEST_F(FingerTest, ArgumentsRefusedWithoutTraffic) {
    uint8_t done = 0xEE;
    struct Case {
        const char* name;
        std::function<CK_RV()> call;
    };
    // The numbers sit just outside the accepted ranges: steps run from 1 to 5, and 255 is the
    // largest id that CommandBytes shows being sent by a delete.
    const Case cases[] = {
        {"delete -1", [&] { return t.FingerDelete(-1); }},
        {"delete 256", [&] { return t.FingerDelete(256); }},
        {"enrol without done flag", [&] { return t.FingerEnrollStep(12, 1, nullptr); }},
        {"enrol step 0", [&] { return t.FingerEnrollStep(12, 0, &done); }},
        {"enrol step 6", [&] { return t.FingerEnrollStep(12, 6, &done); }},
        {"verify user Ex without raw buffer", [&] { return t.FingerVerifyUserEx(nullptr, nullptr); }},
        {"login SO Ex without raw buffer", [&] { return t.FingerLoginSOEx(nullptr, nullptr); }},
        {"state without length", [&] { return t.GetFingerState(nullptr, nullptr); }},
        {"get data without buffer", [&] { return t.GetData(0x88, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.ClearTrace();
        EXPECT_EQ(CKR_ARGUMENTS_BAD, c.call());
        EXPECT_TRUE(t.sent.empty());
    }
    // The refused steps 0 and 6 share this flag, which started at 0xEE, so a bad step number still
    // clears the flag when there is one to write to.
    EXPECT_EQ(0, done);
}

// Every verify and login member, every status word: result, id handed out, raw answer of the Ex forms.
TEST_F(FingerTest, VerifyStatusWords) {
    struct Sw {
        const char* name;
        const char* reply;
        CK_RV rv;
        uint32_t id;      // what the id pointer holds afterwards
        const char* raw;  // raw answer of the Ex forms
    };
    // An id is handed out only for 90 00 with exactly two data bytes, read high byte first: 01 02
    // gives 0x102. The raw buffer is zeroed whatever the outcome and then takes what came, so a
    // single byte AB reads AB 00. An answer of more than two bytes leaves it at zeros.
    const Sw sws[] = {
        {"match", "00 0C 90 00", CKR_OK, 12, "00 0C"},
        {"match of id 0x0102", "01 02 90 00", CKR_OK, 0x102, "01 02"},
        {"not accepted", "6A 80", CKR_PIN_INCORRECT, kUnset, "00 00"},
        {"locked", "69 83", CKR_PIN_LOCKED, kUnset, "00 00"},
        {"no finger yet", "69 85", CKR_FINGER_PENDING, kUnset, "00 00"},
        {"poor read", "6A 86", CKR_FINGER_PENDING, kUnset, "00 00"},
        {"other word with a data byte", "AB 6A 88", CKR_DEVICE_ERROR, kUnset, "AB 00"},
        {"no exchange", kNoExchange, CKR_DEVICE_REMOVED, kUnset, "00 00"},
        {"accepted, one id byte", "0C 90 00", CKR_DEVICE_ERROR, kUnset, "0C 00"},
        {"accepted, no id", "90 00", CKR_DEVICE_ERROR, kUnset, "00 00"},
        {"accepted, answer too long", "00 0C 01 90 00", CKR_DEVICE_ERROR, kUnset, "00 00"},
    };
    // ex marks the forms that fill the raw buffer. The other lambdas drop that argument, so
    // checking the buffer for them would only find the 0xEE filler.
    struct Member {
        const char* name;
        std::function<CK_RV(uint32_t*, uint8_t*)> call;
        bool ex;
    };
    const Member members[] = {
        {"FingerVerifyUser", [&](uint32_t* id, uint8_t*) { return t.FingerVerifyUser(id); }, false},
        {"FingerVerifySO", [&](uint32_t* id, uint8_t*) { return t.FingerVerifySO(id); }, false},
        {"FingerVerifyUserEx", [&](uint32_t* id, uint8_t* raw) { return t.FingerVerifyUserEx(id, raw); }, true},
        {"FingerVerifySOEx", [&](uint32_t* id, uint8_t* raw) { return t.FingerVerifySOEx(id, raw); }, true},
        {"FingerLoginUser", [&](uint32_t* id, uint8_t*) { return t.FingerLoginUser(id); }, false},
        {"FingerLoginSO", [&](uint32_t* id, uint8_t*) { return t.FingerLoginSO(id); }, false},
        {"FingerLoginUserEx", [&](uint32_t* id, uint8_t* raw) { return t.FingerLoginUserEx(id, raw); }, true},
        {"FingerLoginSOEx", [&](uint32_t* id, uint8_t* raw) { return t.FingerLoginSOEx(id, raw); }, true},
    };
    // Eight members times eleven answers: a change to the mapping of one member alone shows up
    // here, with the member and the answer named in the trace.
    for (const auto& m : members) {
        for (const auto& s : sws) {
            SCOPED_TRACE(std::string(m.name) + ": " + s.name);
            uint32_t id = kUnset;
            uint8_t raw[2] = {0xEE, 0xEE};
            // The second argument is the start of the command that the scripted reply is meant
            // for. The reply has to be queued before the call and serves one command.
            t.ReplyNext(s.reply, "80 E8 02");
            EXPECT_EQ(s.rv, m.call(&id, raw));
            EXPECT_EQ(s.id, id);
            if (m.ex) {
                EXPECT_EQ(s.raw, ToHex(raw, 2));
            }
        }
    }
    // Without an id pointer the status word is the verdict; the answer's form does not matter.
    t.ReplyNext("90 00", "80 E8 02");
    EXPECT_EQ(CKR_OK, t.FingerVerifyUser(nullptr));
    t.ReplyNext("6A 80", "80 E8 02");
    EXPECT_EQ(CKR_PIN_INCORRECT, t.FingerLoginSO(nullptr));
}

TEST_F(FingerTest, VerifyByIdStatusWords) {
    struct Case {
        const char* reply;
        CK_RV rv;
    };
    // No id is handed out here, so a bare 90 00 counts as success, while the members with an id
    // pointer report CKR_DEVICE_ERROR for the same answer.
    const Case cases[] = {{"00 0C 90 00", CKR_OK},        {"90 00", CKR_OK},
                          {"6A 80", CKR_PIN_INCORRECT},   {"69 83", CKR_PIN_LOCKED},
                          {"69 85", CKR_FINGER_PENDING},  {"6A 86", CKR_FINGER_PENDING},
                          {"6A 88", CKR_DEVICE_ERROR},    {kNoExchange, CKR_DEVICE_REMOVED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Each scripted reply is used up by one command, so it is queued again before each of the
        // three members.
        t.ReplyNext(c.reply, "80 E8 02 03");
        EXPECT_EQ(c.rv, t.FingerVerifyById(0, 12));
        t.ReplyNext(c.reply, "80 E8 02 03");
        EXPECT_EQ(c.rv, t.FingerLoginByIdUser(0, 12));
        t.ReplyNext(c.reply, "80 E8 02 03");
        EXPECT_EQ(c.rv, t.FingerLoginByIdSO(0, 12));
    }
}

TEST_F(FingerTest, EnrolAndDeleteStatusWords) {
    struct Case {
        const char* reply;
        CK_RV enrol;
        CK_RV del;
    };
    // The same status word means different things to the two commands: 69 85 is a missing login
    // for enrolment but a refused deletion for delete, and 6A 86 is the missing login for delete.
    // The two mappings therefore cannot be merged into one table.
    const Case cases[] = {
        {"90 00", CKR_OK, CKR_OK},
        {"69 85", CKR_USER_NOT_LOGGED_IN, CKR_FINGER_DELETE_REFUSED},
        {"6A 86", CKR_FINGER_ENROLL_REFUSED, CKR_USER_NOT_LOGGED_IN},
        {"6A 80", CKR_DEVICE_MEMORY, CKR_DEVICE_ERROR},
        {"6A 88", CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {kNoExchange, CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        uint8_t done = 0xEE;
        // The prefix matters here: enrolment first sends 80 E8 04 for the map, which the sensor
        // model answers, and only the 80 E8 01 after it gets the scripted status word.
        t.ReplyNext(c.reply, "80 E8 01");
        EXPECT_EQ(c.enrol, t.FingerEnrollStep(12, 2, &done));
        EXPECT_EQ(0, done);
        t.ReplyNext(c.reply, "80 E8 03");
        EXPECT_EQ(c.del, t.FingerDelete(12));
    }
}

// The done flag reports the first user-group finger: only after an accepted last step on a token that had none.
TEST_F(FingerTest, EnrolDoneFlag) {
    struct Case {
        const char* name;
        int enrolledBefore;  // -1: none
        uint8_t step;
        const char* reply;
        uint8_t done;
        CK_RV rv;
    };
    // Place 3 lies below 10 and belongs to the SO, so it does not count as an earlier user finger
    // and the flag is still 1. Place 20 does count, giving 0. Reaching step 5 is not enough
    // either, since the token must also accept it.
    const Case cases[] = {
        {"first finger at all", -1, 5, "90 00", 1, CKR_OK},
        {"only an SO finger before", 3, 5, "90 00", 1, CKR_OK},
        {"a user finger before", 20, 5, "90 00", 0, CKR_OK},
        {"not the last step", -1, 4, "90 00", 0, CKR_OK},
        {"last step refused", -1, 5, "6A 86", 0, CKR_FINGER_ENROLL_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.State().records.erase("finger/map");
        // The map record was just erased, which removes the place marked by the case before;
        // without that, the order of the cases would decide the flag. The value -1 leaves the map
        // empty.
        if (c.enrolledBefore >= 0) SetEnrolled(t.State(), uint8_t(c.enrolledBefore), true);
        uint8_t done = 0xEE;
        t.ReplyNext(c.reply, "80 E8 01");
        EXPECT_EQ(c.rv, t.FingerEnrollStep(33, c.step, &done));
        EXPECT_EQ(c.done, done);
    }
}

TEST_F(FingerTest, StateMapAndGroups) {
    // The table below stores tooLong.c_str(), so the string has to outlive the table and must not
    // change once the table is built.
    std::string tooLong;
    // 33 data bytes are one more than the 32 that the driver takes for a map.
    for (int i = 0; i < 33; ++i) tooLong += "FF ";
    tooLong += "90 00";
    struct Case {
        const char* name;
        const char* reply;
        bool user;
        bool so;
    };
    // Place n is bit n % 8 of byte n / 8, lowest bit first. Place 10 is bit 2 of byte 1, so 04;
    // place 63 is bit 7 of byte 7, so 80. Places 0 to 9 are the SO's and 10 to 63 the user's. A
    // refused, missing, short or overlong answer yields false for both groups, since a bool cannot
    // carry the error.
    const Case cases[] = {
        {"place 10: user", "00 04 00 00 00 00 00 00 90 00", true, false},
        {"place 9: SO", "00 02 00 00 00 00 00 00 90 00", false, true},
        {"place 0: SO", "01 00 00 00 00 00 00 00 90 00", false, true},
        {"place 63: user", "00 00 00 00 00 00 00 80 90 00", true, false},
        {"both", "FF FF 00 00 00 00 00 00 90 00", true, true},
        {"none; bytes 8 on are not looked at", "00 00 00 00 00 00 00 00 FF FF FF 90 00", false, false},
        {"map too short to tell", "FF FF 90 00", false, false},
        {"refused", "6A 88", false, false},
        {"no exchange", kNoExchange, false, false},
        {"answer too long", tooLong.c_str(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each of the two questions reads the map anew, so the reply is scripted once for each.
        t.ReplyNext(c.reply, "80 E8 04");
        EXPECT_EQ(c.user, t.IsFingerEnrolled());
        t.ReplyNext(c.reply, "80 E8 04");
        EXPECT_EQ(c.so, t.IsFingerEnrolledEx());
    }
}

TEST_F(FingerTest, GetFingerState) {
    uint8_t map[32];
    // The length is both input and output: 32 on entry asks for the map, and on return it tells
    // how many bytes the token gave.
    uint32_t len = 16;
    ASSERT_EQ(CKR_OK, t.GetFingerState(map, &len));  // a length other than 32: told the length, nothing sent
    EXPECT_EQ(32u, len);
    len = 0;
    ASSERT_EQ(CKR_OK, t.GetFingerState(nullptr, &len));
    EXPECT_EQ(32u, len);
    EXPECT_TRUE(t.sent.empty());

    SetEnrolled(t.State(), 3, true);
    SetEnrolled(t.State(), 12, true);
    // This call reaches the token only because the length query above left len at 32.
    ASSERT_EQ(CKR_OK, t.GetFingerState(map, &len));
    EXPECT_EQ(32u, len);
    // Place 3 is bit 3 of byte 0 (08) and place 12 is bit 4 of byte 1 (10). Bytes 8 and 9 lie past
    // the 64 places but are handed to the caller all the same.
    EXPECT_EQ("08 10 00 00 00 00 00 00 02 40", ToHex(map, 10));

    // A short map: its length, and no byte of the answer before.
    t.ReplyNext("01 02 03 90 00", "80 E8 04");
    ASSERT_EQ(CKR_OK, t.GetFingerState(map, &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ("01 02 03 00 00 00 00 00 00 00", ToHex(map, 10));

    for (const char* reply : {"6A 88", kNoExchange, "6D 00"}) {
        SCOPED_TRACE(reply);
        // The short map left len at 3. Without setting it back, the call would only report the
        // length, return CKR_OK and leave the scripted reply unused.
        len = 32;
        t.ReplyNext(reply, "80 E8 04");
        // A missing exchange is CKR_DEVICE_ERROR here, whereas the verify, enrol and delete
        // members report CKR_DEVICE_REMOVED for it.
        EXPECT_EQ(CKR_DEVICE_ERROR, t.GetFingerState(map, &len));
    }
    std::string tooLong;
    for (int i = 0; i < 33; ++i) tooLong += "11 ";
    t.ReplyNext(tooLong + "90 00", "80 E8 04");
    len = 32;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetFingerState(map, &len));
}

TEST(FingerNoSensor, NoQueryAndTheTokenKnowsNoFingerCommand) {
    FingerToken t(false);
    SetEnrolled(t.State(), 12, true);  // even with places marked, a sensorless token is never asked
    EXPECT_FALSE(t.IsFingerEnrolled());
    EXPECT_FALSE(t.IsFingerEnrolledEx());
    uint8_t done = 0xEE;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.FingerEnrollStep(12, 5, &done));
    EXPECT_EQ(0, done);
    // This is the whole trace so far: neither the two group questions nor the enrolment asked for
    // the map. With a sensor, the same step 5 would have sent 80 E8 04 first.
    EXPECT_EQ((std::vector<std::string>{"80 E8 01 05 03 00 0C 04"}), t.sent);
    EXPECT_EQ("6D 00", t.answers.back());
    uint32_t id = kUnset;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.FingerVerifyUser(&id));
    EXPECT_EQ(kUnset, id);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.FingerDelete(12));
    uint8_t map[32];
    uint32_t len = 32;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetFingerState(map, &len));
}

// Through the sensor model: enrolment needs a login, ids and groups, touches scripted as verdicts, the
// refusal count up to locked, deletion.
TEST_F(FingerTest, SensorRoundTrip) {
    uint8_t done = 0;
    // Nobody logged in: refused by the token.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, t.FingerEnrollStep(12, 1, &done));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, t.FingerDelete(12));
    LoginSo();

    // The done flag follows the map as it was before the step, not the id being enrolled. Place 3
    // is an SO finger, yet the flag is 1 because the map held no user finger. Place 12 then gets 1
    // as well, as only 3 was there, and place 40 gets 0 because 12 came before it.
    ASSERT_EQ(CKR_OK, Enrol(3, &done));
    EXPECT_EQ(1, done);  // no user finger yet
    EXPECT_TRUE(t.IsFingerEnrolledEx());
    EXPECT_FALSE(t.IsFingerEnrolled());
    ASSERT_EQ(CKR_OK, Enrol(12, &done));
    EXPECT_EQ(1, done);
    ASSERT_EQ(CKR_OK, Enrol(40, &done));
    EXPECT_EQ(0, done);
    EXPECT_TRUE(t.IsFingerEnrolled());

    EXPECT_EQ(CKR_FINGER_ENROLL_REFUSED, t.FingerEnrollStep(12, 1, &done));  // enrolled already
    EXPECT_EQ(CKR_DEVICE_MEMORY, t.FingerEnrollStep(64, 1, &done));          // beyond the places
    // Opens an enrolment for a free place within range, so that the refusal of step 3 below can
    // only come from the missing step 2.
    ASSERT_EQ(CKR_OK, t.FingerEnrollStep(20, 1, &done));
    EXPECT_EQ(CKR_FINGER_ENROLL_REFUSED, t.FingerEnrollStep(20, 3, &done));  // step 2 left out

    struct Touch {
        const char* name;
        int finger;  // -1: nothing on the sensor
        std::function<CK_RV(uint32_t*)> call;
        CK_RV rv;
        uint32_t id;
    };
    // The by-id rows expect kUnset even on success, because those members have no id to return.
    // Finger 3 is enrolled but refused for the user, which shows that the token checks the group
    // as well as the match.
    const Touch touches[] = {
        {"user finger for the user", 12, [&](uint32_t* id) { return t.FingerLoginUser(id); }, CKR_OK, 12},
        {"SO finger for the user", 3, [&](uint32_t* id) { return t.FingerVerifyUser(id); }, CKR_PIN_INCORRECT, kUnset},
        {"SO finger for the SO", 3, [&](uint32_t* id) { return t.FingerLoginSO(id); }, CKR_OK, 3},
        {"unknown finger", kTouchUnknown, [&](uint32_t* id) { return t.FingerVerifySO(id); }, CKR_PIN_INCORRECT,
         kUnset},
        {"nothing on the sensor", -1, [&](uint32_t* id) { return t.FingerVerifyUser(id); }, CKR_FINGER_PENDING,
         kUnset},
        {"poor read", kTouchPoorRead, [&](uint32_t* id) { return t.FingerVerifyUser(id); }, CKR_FINGER_PENDING,
         kUnset},
        {"by id, that finger", 40, [&](uint32_t*) { return t.FingerLoginByIdUser(0, 40); }, CKR_OK, kUnset},
        {"by id, another finger", 12, [&](uint32_t*) { return t.FingerVerifyById(0, 40); }, CKR_PIN_INCORRECT,
         kUnset},
    };
    for (const auto& c : touches) {
        SCOPED_TRACE(c.name);
        // One queued touch serves one verification. The kTouch constants share this int field with
        // real places, so they must not be negative, or they would be skipped like -1 and read as
        // an empty sensor.
        if (c.finger >= 0) QueueTouch(t.State(), uint16_t(c.finger));
        uint32_t id = kUnset;
        EXPECT_EQ(c.rv, c.call(&id));
        EXPECT_EQ(c.id, id);
    }

    // Refusals in a row lock the role's fingerprint; the other role is not affected.
    t.State().records.erase("finger/fails");
    // The table above contains refusals, so the count was erased first to start from zero. All
    // kFingerMaxFails refusals still return CKR_PIN_INCORRECT; the lock shows only on the call
    // after them.
    for (int i = 0; i < kFingerMaxFails; ++i) QueueTouch(t.State(), kTouchUnknown);
    for (int i = 0; i < kFingerMaxFails; ++i) EXPECT_EQ(CKR_PIN_INCORRECT, t.FingerVerifyUser(nullptr));
    QueueTouch(t.State(), 12);
    EXPECT_EQ(CKR_PIN_LOCKED, t.FingerVerifyUser(nullptr));  // even the right finger
    // The locked role was refused whatever the finger, so the touch of finger 12 may still be
    // waiting. Emptying the queue makes finger 3 the next touch that the SO verification meets.
    t.State().records.erase("finger/touch");
    QueueTouch(t.State(), 3);
    EXPECT_EQ(CKR_OK, t.FingerVerifySO(nullptr));

    // Deletion works here because the SO login from the start of the test is still in force. The
    // second attempt is refused for an empty place, and 40 must survive.
    ASSERT_EQ(CKR_OK, t.FingerDelete(12));
    EXPECT_EQ(CKR_FINGER_DELETE_REFUSED, t.FingerDelete(12));
    EXPECT_FALSE(IsEnrolled(t.State(), 12));
    EXPECT_TRUE(IsEnrolled(t.State(), 40));
}

TEST_F(FingerTest, GetData) {
    uint8_t answer[32];
    std::memset(answer, 0xEE, sizeof(answer));
    ASSERT_EQ(CKR_OK, t.GetData(0x88, answer));
    EXPECT_EQ("01 01 00 00", ToHex(answer, 4));  // the sensor probe's answer

    struct Case {
        const char* name;
        const char* reply;
        CK_RV rv;
        const char* first4;
    };
    std::string tooLong;
    for (int i = 0; i < 33; ++i) tooLong += "11 ";
    tooLong += "90 00";
    // No length comes back from GetData, so a caller cannot tell missing bytes from zeros. An
    // answer of 32 bytes fits; 33 is refused as a whole and none of it is copied.
    const Case cases[] = {
        {"short answer: zeros after it", "12 34 90 00", CKR_OK, "12 34 00 00"},
        {"unknown tag", "6A 88", CKR_DEVICE_ERROR, "00 00 00 00"},
        {"no exchange", kNoExchange, CKR_DEVICE_ERROR, "00 00 00 00"},
        {"longer than 32 bytes", tooLong.c_str(), CKR_DEVICE_ERROR, "00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(answer, 0xEE, sizeof(answer));
        t.ReplyNext(c.reply, "00 CA 01 99");
        EXPECT_EQ(c.rv, t.GetData(0x99, answer));
        EXPECT_EQ(c.first4, ToHex(answer, 4));
        // The last byte shows that the full 32 bytes are cleared, on failure too, so a caller's
        // buffer must always have room for 32.
        EXPECT_EQ(0, answer[31]);
    }
}

// The probe runs once per driver, before its first command, and sets the driver's and the process-wide sensor
// flags from bytes 0 and 1 of the answer. Each case pauses a second (the probe's own pause).
TEST(FingerProbe, SensorFlags) {
    struct Case {
        const char* name;
        const char* reply;  // answer of 00 CA 01 88
        uint64_t globalBefore;
        uint8_t driver;
        uint64_t global;
    };
    // Byte 1 alone decides the driver's flag, and when set it also sets the process flag. When
    // byte 1 is 0, the process flag is cleared only if byte 0 is 0 too: 01 00 leaves a 1 at 1 and
    // a 0 at 0. A failed probe counts like 00 00.
    const Case cases[] = {
        {"sensor", "01 01 90 00", 0, 1, 1},
        {"byte 1 alone counts", "00 01 90 00", 0, 1, 1},
        {"no sensor", "00 00 90 00", 1, 0, 0},
        {"01 00: driver cleared, process flag kept", "01 00 90 00", 1, 0, 1},
        {"01 00 keeps a clear process flag too", "01 00 90 00", 0, 0, 0},
        {"failed probe", "6A 88", 1, 0, 0},
        {"no exchange", kNoExchange, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver starts without a sensor, so a flag of 1 afterwards can only come from the
        // scripted probe answer. Reprobe is needed because a FingerToken otherwise sends no probe,
        // as the exact traces in the other tests show.
        FingerToken t(false);
        t.Reprobe();
        g_fingerSensorFlag = c.globalBefore;
        t.ReplyNext(c.reply, "00 CA 01 88");
        uint8_t map[32];
        uint32_t len = 32;
        // Serves only as the first command, which sets off the probe; its own result does not
        // matter.
        t.GetFingerState(map, &len);
        EXPECT_EQ("00 CA 01 88 00", t.sent.at(0));
        EXPECT_EQ(c.driver, t.HasFingerSensor() ? 1 : 0);
        EXPECT_EQ(c.global, g_fingerSensorFlag);
        // Probed once: the next command goes out alone.
        t.ClearTrace();
        t.GetFingerState(map, &len);
        EXPECT_EQ(1u, t.sent.size());
    }
    // The flag belongs to the process and would otherwise carry the last case's value into later
    // tests.
    g_fingerSensorFlag = 0;
}

TEST_F(ClearTest, AuthenticatesWithTheDefaultKeyThenClears) {
    skffake::SetDevices({{kFirstDevice, &t}});
    std::string printed;
    ASSERT_EQ(CKR_OK, Clear(&printed));
    EXPECT_EQ("", printed);
    EXPECT_EQ((std::vector<std::string>{"SKF_EnumDev", "SKF_EnumDev", std::string("SKF_ConnectDev ") + kFirstDevice,
                                        "SKF_GenRandom 8", "SKF_GetDevInfo", "SKF_SetSymmKey 1025",
                                        "SKF_EncryptInit", "SKF_Encrypt 16", "SKF_DevAuth 16"}),
              skffake::Calls());
    // Nine SKF calls cause only three exchanges: the random number (00 84), the device information
    // (00 CA 01 85) and the authentication (00 82). Listing, connecting and encrypting do not
    // reach the token. The order is fixed, because the cryptogram answers the challenge fetched
    // first.
    ASSERT_EQ(4u, t.sent.size());
    EXPECT_EQ("00 84 00 00 08", t.sent[0]);
    EXPECT_EQ("00 CA 01 85 00", t.sent[1]);
    // Fourteen characters are the five header bytes with their spaces. The 16 bytes after them
    // depend on the random challenge, so they are not compared.
    EXPECT_EQ("00 82 00 00 10", t.sent[2].substr(0, 14));
    EXPECT_EQ("90 00", t.answers[2]);  // the token checked the cryptogram against its own key
    EXPECT_EQ(kClearCommand, t.sent[3]);
    EXPECT_FALSE(IsEnrolled(t.State(), 3));
    EXPECT_FALSE(IsEnrolled(t.State(), 12));
    EXPECT_NE(0u, t.SessionKeyWord());  // the driver keeps the session key it made
}

TEST_F(ClearTest, ClearStatusWords) {
    skffake::SetDevices({{kFirstDevice, &t}});
    struct Case {
        const char* reply;
        CK_RV rv;
    };
    const Case cases[] = {{"6A 88", CKR_DEVICE_ERROR}, {"69 82", CKR_DEVICE_ERROR}, {"90", CKR_DEVICE_REMOVED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Only the clear command is scripted. The authentication before it still runs against the
        // token model and has to succeed, or the call would never get this far.
        t.ReplyNext(c.reply, "80 E8 05");
        std::string printed;
        EXPECT_EQ(c.rv, Clear(&printed));
        // The scripted reply takes the place of the model's own handling, so the place stays
        // marked and the next case starts with the same fingers.
        EXPECT_TRUE(IsEnrolled(t.State(), 12));
    }
}

// Whenever the authentication fails, the clear command is not sent and the fingers stay.
TEST_F(ClearTest, NoClearWithoutAuthentication) {
    struct Case {
        const char* name;
        const char* listed;   // the name under which the token is listed; null: no device
        bool failEnumeration;
        bool earlierHandle;   // a connection of an earlier call is left
        bool wrongKey;        // the token's device-authentication key is not the default
        const char* printed;
        CK_RV rv;
    };
    // The connection handle decides, not the listing. If the list cannot be read but an earlier
    // handle exists, the message is printed and the clear still goes through. A list with only
    // another name prints no listing error, just the missing connection. A refused cryptogram
    // prints nothing, so there the return value is the only sign.
    const Case cases[] = {
        {"no device", nullptr, false, false, false, "no device found\nPlease connect first!\n", CKR_DEVICE_ERROR},
        {"list cannot be read", nullptr, true, false, false, "\nno------\nPlease connect first!\n",
         CKR_DEVICE_ERROR},
        {"list cannot be read, earlier connection goes on", kFirstDevice, true, true, false, "\nno------\n",
         CKR_OK},
        {"another name only", "OTHER READER 1", false, false, false, "Please connect first!\n", CKR_DEVICE_ERROR},
        {"token refuses the cryptogram", kFirstDevice, false, false, true, "", CKR_DEVICE_ERROR},
    };
    // Copied before the loop, since the wrong-key case overwrites the record and the other cases
    // need the original back.
    const std::vector<uint8_t> defaultKey = t.State().records["dev/devauth"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // googletest calls SetUp only once per test. Repeating it drops the handle left by the
        // case before and marks fingers 3 and 12 again, which the successful case has cleared.
        SetUp();
        if (c.listed) skffake::SetDevices({{c.listed, &t}});
        if (c.earlierHandle) g_fingerDevHandle = reinterpret_cast<DEVHANDLE>(uintptr_t{1});
        skffake::FailEnumeration(c.failEnumeration);
        t.State().records["dev/devauth"] =
            c.wrongKey ? FromHex("84 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF") : defaultKey;
        t.ClearTrace();
        std::string printed;
        EXPECT_EQ(c.rv, Clear(&printed));
        EXPECT_EQ(c.printed, printed);
        // Ties three things together: the call succeeds exactly when the clear command went out,
        // and exactly then finger 12 is gone.
        EXPECT_EQ(c.rv == CKR_OK, ClearSent());
        EXPECT_EQ(c.rv != CKR_OK, IsEnrolled(t.State(), 12));
    }
}

TEST_F(ClearTest, ConnectFirstDeviceReplacesTheHandle) {
    skffake::SetDevices({{"qv7700gm rur 1 extra", &t}});  // matched without case over the shorter name
    ASSERT_TRUE(ConnectFirstDevice());
    EXPECT_EQ(reinterpret_cast<DEVHANDLE>(uintptr_t{1}), g_fingerDevHandle);
    skffake::SetDevices({});
    testing::internal::CaptureStdout();
    // With an empty list the result is still true, because it only tells whether the list could be
    // read. A caller has to check g_fingerDevHandle to know that a device is connected.
    EXPECT_TRUE(ConnectFirstDevice());  // the connection's result is not looked at, the handle is replaced
    EXPECT_EQ("no device found\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, g_fingerDevHandle);
    skffake::FailEnumeration(true);
    EXPECT_FALSE(ConnectFirstDevice());
}
