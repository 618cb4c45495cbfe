// The pieces of the SKF frame that need no device: handle values, the output-buffer rule and the PIN results.
#include <gtest/gtest.h>

#include <cstring>

#include "pkcs11.h"
#include "skf/skf_frame.h"

namespace {

TEST(SkfFrame, HandleValues) {
    EXPECT_EQ(0x0007000Cu, SkfHandlePack(7, 0x000C));
    CK_ULONG object = 0;
    EXPECT_EQ(7u, SkfHandleUnpack(0x0007000Cu, &object));
    EXPECT_EQ(0x000Cu, object);
    // Bits 16-23 belong to the slot id: an object handle with any of them set does not come back.
    EXPECT_EQ(0x3Cu, SkfHandleUnpack(SkfHandlePack(0x3C, 0x60000001u), &object));
    EXPECT_EQ(0x60000001u, object);
    EXPECT_EQ(1u, SkfHandleUnpack(SkfHandlePack(0, 0x00010005u), &object));
    EXPECT_EQ(5u, object);
    // Pointer-sized handles are read by their low 32 bits.
    EXPECT_EQ(0x0007000Cu, SkfLow32(SkfHandleOf(0x0007000Cu)));
}

struct PutCase {
    const char* name;
    bool buffer;
    ULONG room;
    SkfShortBuffer rule;
    ULONG sar;
    ULONG sizeAfter;
    bool copied;
};

TEST(SkfFrame, OutputBufferRule) {
    const char data[] = "AB\0C\0";  // 6 bytes with the array's own NUL
    const PutCase cases[] = {
        {"no buffer reports the size", false, 0, SkfShortBuffer::kKeepSize, SAR_OK, 6, false},
        {"exact room", true, 6, SkfShortBuffer::kKeepSize, SAR_OK, 6, true},
        {"more room: the size written", true, 100, SkfShortBuffer::kReportSize, SAR_OK, 6, true},
        {"one byte short, size kept", true, 5, SkfShortBuffer::kKeepSize, SAR_BUFFER_TOO_SMALL, 5, false},
        {"one byte short, size reported", true, 5, SkfShortBuffer::kReportSize, SAR_BUFFER_TOO_SMALL, 6, false},
    };
    for (const PutCase& c : cases) {
        SCOPED_TRACE(c.name);
        char out[8];
        std::memset(out, 'x', sizeof out);
        ULONG size = c.room;
        EXPECT_EQ(c.sar, SkfPutBytes(data, sizeof data, c.buffer ? out : nullptr, &size, c.rule));
        EXPECT_EQ(c.sizeAfter, size);
        EXPECT_EQ(c.copied, std::memcmp(out, data, sizeof data) == 0);
        if (!c.copied) {
            EXPECT_EQ('x', out[0]);
        }
    }
}

TEST(SkfFrame, PinResults) {
    EXPECT_EQ(SAR_OK, SkfPinResult(CKR_OK, SAR_UNKNOWNERR));
    EXPECT_EQ(SAR_PIN_INCORRECT, SkfPinResult(CKR_PIN_INCORRECT, SAR_UNKNOWNERR));
    EXPECT_EQ(SAR_PIN_LOCKED, SkfPinResult(CKR_PIN_LOCKED, SAR_UNKNOWNERR));
    EXPECT_EQ(SAR_PIN_INVALID, SkfPinResult(CKR_PIN_INVALID, SAR_UNKNOWNERR));
    EXPECT_EQ(SAR_UNKNOWNERR, SkfPinResult(CKR_PIN_LEN_RANGE, SAR_UNKNOWNERR));
    EXPECT_EQ(SAR_UNKNOWNERR, SkfPinResult(CKR_DEVICE_ERROR, SAR_UNKNOWNERR));
}

}  // namespace
