// Random numbers in pieces of 8 and application selection.
#include <gtest/gtest.h>

#include "test_support/model_token.h"

using namespace cmdtest;

namespace {

// Each case gives a request length and the exact commands expected in order, so both the number of
// pieces and the length byte of the last one are fixed.
struct RandomCase {
    CK_ULONG len;
    std::vector<std::string> commands;
};

}  // namespace

TEST(TokenRandom, PiecesOfEight) {
    const std::string k8 = "00 84 00 00 08";
    const RandomCase cases[] = {
        {1, {"00 84 00 00 01"}},
        {8, {k8}},
        {9, {k8, "00 84 00 00 01"}},
        {20, {k8, k8, "00 84 00 00 04"}},
        {16, {k8, k8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        ModelToken t;
        // Four guard bytes of 0xEE follow the requested length. For 9 bytes the buffer holds 13,
        // and bytes 9 to 12 must still be 0xEE, so a last piece written at full width would show.
        std::vector<uint8_t> out(c.len + 4, 0xEE);
        ASSERT_EQ(CKR_OK, t.GenerateRandom(out.data(), c.len));
        EXPECT_EQ(c.commands, t.sent);
        EXPECT_EQ(std::vector<uint8_t>(4, 0xEE), std::vector<uint8_t>(out.begin() + long(c.len), out.end()));
    }
}

TEST(TokenRandom, LongRequestIsFreshRandomness) {
    ModelToken t;
    std::vector<uint8_t> a(4096), b(4096);
    ASSERT_EQ(CKR_OK, t.GenerateRandom(a.data(), 4096));
    // 4096 / 8 gives 512 commands, with no shorter piece at the end.
    EXPECT_EQ(512u, t.sent.size());
    ASSERT_EQ(CKR_OK, t.GenerateRandom(b.data(), 4096));
    EXPECT_NE(a, b);
    EXPECT_NE(std::vector<uint8_t>(4096, 0), a);
}

TEST(TokenRandom, FailingOrShortPieceStops) {
    {
        ModelToken t;  // the second of three pieces refused: the first 8 bytes stay, the third is not asked
        // The 1 lets one matching command through, so the refusal meets the second piece. Two
        // commands in the trace then show that asking stopped there.
        t.AnswerNext(0x6A86, "00 84", 1);
        std::vector<uint8_t> out(20, 0);
        EXPECT_EQ(CKR_DEVICE_ERROR, t.GenerateRandom(out.data(), 20));
        EXPECT_EQ(2u, t.sent.size());
        EXPECT_NE(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(out.begin(), out.begin() + 8));
    }
    {
        ModelToken t;  // an answer shorter than asked is not a challenge padded with zeros
        t.ReplyNext("01 02 03 90 00", "00 84");
        uint8_t out[8] = {0};
        EXPECT_EQ(CKR_DEVICE_ERROR, t.GenerateRandom(out, 8));
    }
    {
        ModelToken t;
        uint8_t out[8];
        // Arguments are checked before anything is sent, and a length of 0 counts as an error, not
        // as an empty success.
        EXPECT_EQ(CKR_ARGUMENTS_BAD, t.GenerateRandom(nullptr, 8));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, t.GenerateRandom(out, 0));
        EXPECT_TRUE(t.sent.empty());
    }
}

TEST(TokenSelect, ApplicationByDfName) {
    ModelToken t;
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    ASSERT_EQ(1u, t.sent.size());
    EXPECT_EQ("00 A4 04 00 10 51 55 4F 52 49 56 41 4E 54 2D 51 56 50 4B 00 00", t.sent[0]);
    const uint8_t unknown[4] = {'N', 'O', 'N', 'E'};
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, t.SelectApplication(unknown, 4));
    // A refusal by the card itself ends in the same result as a name that the model does not know.
    t.AnswerNext(0x6A82);
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, SelectSampleApp(t));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.SelectApplication(nullptr, 4));
}
