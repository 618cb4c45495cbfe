// The APDU unit: commands built by hand within their capacity, the two rules by which an answer reaches a
// caller, and status tables with ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "share/source/apdu.h"

namespace {

// Checks how commands are assembled, how answers are handed to a caller and how status words are
// translated. The builder test chains field calls and then looks at the success flag, the size and
// the bytes, which this helper copies into a vector for comparison. The delivery and status tests
// run tables of cases against one fixed answer and one fixed status table.
std::vector<uint8_t> BytesOf(const ApduBuilder& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

}  // namespace

TEST(Apdu, BuilderWritesFieldsInOrderAndRefusesWhatDoesNotFit) {
    const uint8_t data[3] = {0xD1, 0xD2, 0xD3};
    ApduBuilder shortLc(0x00, 0x2A, 0x80, 0x86, 16);
    shortLc.Lc(3).Bytes(data, 3).Le(0x20);
    ASSERT_TRUE(shortLc.ok());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x2A, 0x80, 0x86, 0x03, 0xD1, 0xD2, 0xD3, 0x20}), BytesOf(shortLc));

    std::vector<uint8_t> body(300, 0xAB);
    // The capacity is exact: 4 header bytes, 3 length bytes and 300 data bytes. The length 300 is
    // 0x012C and is written as 00 01 2C.
    ApduBuilder longLc(0x80, 0x75, 0x00, 0x00, 4 + 3 + 300);
    longLc.Lc(300).Bytes(body.data(), 300);
    ASSERT_TRUE(longLc.ok());
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x75, 0x00, 0x00, 0x00, 0x01, 0x2C, 0xAB}),
              std::vector<uint8_t>(longLc.data(), longLc.data() + 8));

    // One byte short: the builder keeps what fitted and is not to be sent.
    ApduBuilder tooSmall(0x80, 0x75, 0x00, 0x00, 4 + 3 + 299);
    // Header and length take 7 of the 306 bytes, leaving 299, so the data is refused whole. The
    // single byte would fit, but is refused too after the first failure, and the size stays 7.
    tooSmall.Lc(300).Bytes(body.data(), 300).Byte(0x01);
    EXPECT_FALSE(tooSmall.ok());
    EXPECT_EQ(7u, tooSmall.size());

    // A length no three-byte field carries is not silently left out.
    ApduBuilder huge(0x80, 0x75, 0x00, 0x00, 16);
    // Capacity 16 leaves 12 bytes after the header, so it is the value that is refused, not the
    // space.
    huge.Lc(0x1000000);
    EXPECT_FALSE(huge.ok());
}

TEST(Apdu, AnswerDeliveryRules) {
    const uint8_t answer[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        ShortBuffer rule;
        bool buffer;
        bool lengthWord;
        uint32_t capacity;
        CK_RV rv;
        uint32_t lengthAfter;
        bool copied;
    };
    // The rules differ in two places. With room for 3 of 4 bytes, ReportLength sets the length
    // word to 4 while KeepLength leaves 3. With no length word, the first returns CKR_OK without
    // copying and the second returns CKR_ARGUMENTS_BAD.
    const Case cases[] = {
        {"length query", ShortBuffer::ReportLength, false, true, 0, CKR_OK, 4, false},
        {"too small, length told", ShortBuffer::ReportLength, true, true, 3, CKR_BUFFER_TOO_SMALL, 4, false},
        {"fits", ShortBuffer::ReportLength, true, true, 8, CKR_OK, 4, true},
        {"no length word", ShortBuffer::ReportLength, true, false, 0, CKR_OK, 0, false},
        {"length query, kept rule", ShortBuffer::KeepLength, false, true, 0, CKR_OK, 4, false},
        {"too small, length kept", ShortBuffer::KeepLength, true, true, 3, CKR_BUFFER_TOO_SMALL, 3, false},
        {"fits, kept rule", ShortBuffer::KeepLength, true, true, 4, CKR_OK, 4, true},
        {"buffer without length word", ShortBuffer::KeepLength, true, false, 0, CKR_ARGUMENTS_BAD, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[8] = {0};
        uint32_t len = c.capacity;
        EXPECT_EQ(c.rv, DeliverAnswer(answer, 4, c.buffer ? out : nullptr, c.lengthWord ? &len : nullptr, c.rule));
        if (c.lengthWord) {
            EXPECT_EQ(c.lengthAfter, len);
        }
        EXPECT_EQ(c.copied, std::memcmp(out, answer, 4) == 0);
    }
}

TEST(Apdu, StatusTableTakesTheFirstRowThatHoldsTheWord) {
    // Row order matters: 0x63C0 is also inside the range of the third row, and gives 2 because the
    // single-word row comes first.
    constexpr StatusRow<int> kTable[] = {
        {0x9000, 1},
        {0x63C0, 2},
        {0x63C0, 0x63CF, 3},
        {0x6A80, 0x6A8F, 4},
    };
    // Both ends of a range belong to it: 0x63CF gives 3, while 0x63D0 matches no row and gives the
    // fallback -1.
    const std::pair<uint16_t, int> cases[] = {{0x9000, 1}, {0x63C0, 2}, {0x63C1, 3}, {0x63CF, 3}, {0x63D0, -1},
                                              {0x6A7F, -1}, {0x6A80, 4}, {0x6A8F, 4}, {0xFFFF, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, MapStatus(kTable, c.first, -1));
    }
}
