// Loads and stores in both byte orders at any alignment, and a writer that refuses what does not fit.
#include <gtest/gtest.h>

#include <vector>

#include "share/source/byte_order.h"

TEST(ByteOrder, BothOrdersAtAnOddAddress) {
    uint8_t buf[12] = {0};
    StoreBe32(buf + 1, 0x11223344u);
    StoreLe32(buf + 5, 0x11223344u);
    StoreBe16(buf + 9, 0xA1B2);
    EXPECT_EQ((std::vector<uint8_t>{0, 0x11, 0x22, 0x33, 0x44, 0x44, 0x33, 0x22, 0x11, 0xA1, 0xB2, 0}),
              std::vector<uint8_t>(buf, buf + 12));
    EXPECT_EQ(0x11223344u, LoadBe32(buf + 1));
    EXPECT_EQ(0x11223344u, LoadLe32(buf + 5));
    EXPECT_EQ(0x44443322u, LoadBe32(buf + 4));
    EXPECT_EQ(0xA1B2, LoadBe16(buf + 9));
    EXPECT_EQ(0xB2A1, LoadLe16(buf + 9));

    uint8_t wide[8];
    StoreBe64(wide, 0x0102030405060708ull);
    EXPECT_EQ(0x01u, wide[0]);
    EXPECT_EQ(0x08u, wide[7]);
    EXPECT_EQ(0x0102030405060708ull, LoadBe64(wide));
}

TEST(ByteOrder, WriterStopsAtTheFirstFieldThatDoesNotFit) {
    uint8_t buf[7] = {0};
    ByteWriter w(buf, sizeof(buf));
    EXPECT_TRUE(w.u16be(0x0102));
    EXPECT_TRUE(w.u32le(0x06050403u));
    EXPECT_FALSE(w.u16le(0x0807));  // one byte of room left
    EXPECT_FALSE(w.u8(0x09));       // and nothing after a refusal
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(6u, w.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0}), std::vector<uint8_t>(buf, buf + 7));
}
