/*
 * Command APDUs and their answers: length fields, the plain form, the hand-built commands, and the ways an
 * answer reaches a caller.
 */
#include "share/source/apdu.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

// Callers may ignore the result, because an oversized value also fails the writer. In the
// three-byte form a value of 0x0123 goes out as 00 01 23.
bool PutLengthField(ByteWriter& out, uint32_t value) {
    switch (LengthFieldSize(value)) {
    case 0:
        return value == 0;
    case 1:
        return out.u8(static_cast<uint8_t>(value));
    default:
        if (value > kMaxLengthField) {
            out.fail();
            return false;
        }
        return out.u8(static_cast<uint8_t>(value >> 16)) && out.u16be(static_cast<uint16_t>(value));
    }
}

uint32_t SerialisePlain(const uint8_t header[4], const uint8_t* data, uint32_t lc, uint32_t le, uint8_t* out,
                        uint32_t capacity) {
    if (lc > kMaxLengthField || le > kMaxLengthField || (lc && !data)) return 0;
    ByteWriter w(out, capacity);
    w.bytes(header, 4);
    PutLengthField(w, lc);
    w.bytes(data, lc);
    PutLengthField(w, le);
    if (lc == 0 && le == 0) w.u8(0x00);  // a bare header still carries P3
    // A write that failed at an earlier step shows up here, so one check covers them all; 0 cannot
    // be a real length, as the header alone takes four bytes.
    return w.ok() ? static_cast<uint32_t>(w.size()) : 0;
}

// The writer's initialiser reads m_buf, so m_buf must be declared before it. A failed allocation
// gives the writer zero capacity instead of throwing.
ApduBuilder::ApduBuilder(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint32_t capacity)
    : m_buf(new (std::nothrow) uint8_t[capacity]), m_capacity(capacity), m_writer(m_buf.get(), m_buf ? capacity : 0) {
    const uint8_t header[4] = {cla, ins, p1, p2};
    m_writer.bytes(header, sizeof(header));
}

ApduBuilder::~ApduBuilder() {
    // Wipes the whole capacity, not just the bytes written, before m_buf releases it.
    if (m_buf) OPENSSL_cleanse(m_buf.get(), m_capacity);
}

ApduBuilder& ApduBuilder::Lc(uint32_t dataLen) {
    PutLengthField(m_writer, dataLen);
    return *this;
}

ApduBuilder& ApduBuilder::Le(uint32_t le) {
    PutLengthField(m_writer, le);
    return *this;
}

ApduBuilder& ApduBuilder::Byte(uint8_t b) {
    m_writer.u8(b);
    return *this;
}

ApduBuilder& ApduBuilder::Bytes(const uint8_t* p, uint32_t n) {
    if (n) m_writer.bytes(p, n);
    return *this;
}

// The status is the last two bytes: 01 02 03 90 00 gives 0x9000 and a data length of 3.
uint16_t SplitAnswer(const uint8_t* received, uint32_t receivedLen, uint8_t* answer, uint32_t* answerLen) {
    if (!received || receivedLen < 2) {
        if (answerLen) *answerLen = 0;
        return kSwNoExchange;
    }
    const uint16_t sw = LoadBe16(received + receivedLen - 2);
    // Refusing these received values keeps kSwAnswerTooBig for the capacity check below.
    if (sw >= kSwAnswerTooBig) {
        if (answerLen) *answerLen = 0;
        return kSwNoExchange;
    }
    const uint32_t dataLen = receivedLen - 2;
    if (!answerLen) return sw;
    // Read the capacity before the data length replaces it; a caller whose buffer is too small
    // still learns the size.
    const uint32_t capacity = *answerLen;
    *answerLen = dataLen;
    if (!answer) return sw;
    if (dataLen > capacity) return kSwAnswerTooBig;
    if (dataLen) std::memcpy(answer, received, dataLen);
    return sw;
}

CK_RV DeliverAnswer(const uint8_t* data, uint32_t n, uint8_t* out, uint32_t* outLen, ShortBuffer rule) {
    if (!outLen) return (out && rule == ShortBuffer::KeepLength) ? CKR_ARGUMENTS_BAD : CKR_OK;
    if (!out) {
        *outLen = n;
        return CKR_OK;
    }
    if (*outLen < n) {
        // With n = 16 and room for 8, ReportLength stores 16 and KeepLength leaves 8; neither
        // copies anything.
        if (rule == ShortBuffer::ReportLength) *outLen = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n) std::memcpy(out, data, n);
    *outLen = n;
    return CKR_OK;
}
