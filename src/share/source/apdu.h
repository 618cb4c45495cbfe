/*
 * ISO 7816-4 command APDUs as the library sends them, and their answers: the Lc and Le fields, the plain
 * serialised form, a builder for commands put together by hand, the split of an answer into its data and its
 * status word, the two ways a variable-length answer reaches a caller, and status words mapped to results by
 * table.
 */
#ifndef QV_SHARE_APDU_H
#define QV_SHARE_APDU_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkcs11.h"
#include "share/source/byte_order.h"

/* The success status word, and the values an exchange returns besides the token's own words. No token sends
   FF FD..FF FF. */
constexpr uint16_t kSwSuccess = 0x9000;
constexpr uint16_t kSwNoExchange = 0xFFFF;    // no exchange, a failed transport, or a malformed answer
constexpr uint16_t kSwBadCommand = 0xFFFE;    // the command could not be serialised
constexpr uint16_t kSwAnswerTooBig = 0xFFFD;  // the answer does not fit the caller's buffer; its length is told

/* The largest length an Lc or Le field carries (three bytes, 00 hi lo, of which the library uses two). */
constexpr uint32_t kMaxLengthField = 0xFFFFFF;

/* Size of an Lc or Le field of this value: absent for 0, one byte up to 255, three bytes (00 hi lo) above. */
constexpr uint32_t LengthFieldSize(uint32_t value) { return value == 0 ? 0 : (value <= 0xFF ? 1 : 3); }

/* Writes an Lc or Le field; false, and the output marked unusable, when it does not fit or the value is beyond
   three bytes. */
bool PutLengthField(ByteWriter& out, uint32_t value);

/*
 * The plain form of a command: the four header bytes, the Lc field and lc bytes of data, the Le field; a
 * command with neither field carries one byte 00 after the header. Returns the length written, or 0 when it
 * does not fit the capacity (nothing usable is written then).
 */
uint32_t SerialisePlain(const uint8_t header[4], const uint8_t* data, uint32_t lc, uint32_t le, uint8_t* out,
                        uint32_t capacity);

/*
 * A command built field by field in a buffer of fixed capacity, for the commands that go out as ready-made
 * bytes. Commands can carry keys and plaintext: the buffer is wiped when the builder goes. A field that does
 * not fit (or a buffer that could not be had) leaves ok() false, and such a command must not be sent.
 */
class ApduBuilder {
public:
    ApduBuilder(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint32_t capacity);
    ~ApduBuilder();
    ApduBuilder(const ApduBuilder&) = delete;
    ApduBuilder& operator=(const ApduBuilder&) = delete;

    ApduBuilder& Lc(uint32_t dataLen);  // the Lc field of dataLen bytes of data that follow
    ApduBuilder& Le(uint32_t le);       // the Le field
    ApduBuilder& Byte(uint8_t b);
    ApduBuilder& Bytes(const uint8_t* p, uint32_t n);

    bool ok() const { return m_buf && m_writer.ok(); }
    const uint8_t* data() const { return m_buf.get(); }
    uint32_t size() const { return static_cast<uint32_t>(m_writer.size()); }

private:
    std::unique_ptr<uint8_t[]> m_buf;
    uint32_t m_capacity;
    ByteWriter m_writer;
};

/*
 * Splits what an exchange received (the answer data, then SW1 SW2; at least 2 bytes) for the caller: without a
 * length pointer only the status word is returned; without a buffer the data length is reported; data that fit
 * are copied and their length reported; data that do not fit are not copied, their length is reported and the
 * result is kSwAnswerTooBig. An answer that ends in FF FD..FF FF would read as one of the exchange's own values
 * and is malformed: kSwNoExchange, length 0.
 */
uint16_t SplitAnswer(const uint8_t* received, uint32_t receivedLen, uint8_t* answer, uint32_t* answerLen);

/* How a caller's buffer that is too small for an answer is told. */
enum class ShortBuffer {
    ReportLength,  // the length word receives the answer length (the driver's usual rule)
    KeepLength,    // the length word stays as it was (the SM2 commands)
};

/*
 * Hands an answer of n bytes to a caller's buffer and length word. No length word: nothing is handed out, CKR_OK
 * (ReportLength) or CKR_ARGUMENTS_BAD when a buffer was given (KeepLength). No buffer: the length word receives
 * n, CKR_OK. A buffer below n: CKR_BUFFER_TOO_SMALL, nothing copied, the length word as the rule says.
 * Otherwise the n bytes are copied and the length word receives n.
 */
CK_RV DeliverAnswer(const uint8_t* data, uint32_t n, uint8_t* out, uint32_t* outLen,
                    ShortBuffer rule = ShortBuffer::ReportLength);

/*
 * One row of a command family's status table: a status word, or a range of them, and what it stands for.
 * A family keeps its rows in a static array and looks a word up with MapStatus, which answers the first row
 * that holds the word, or the family's result for every other word.
 */
template <typename Result>
struct StatusRow {
    using Value = Result;
    constexpr StatusRow(uint16_t sw, Result r) : first(sw), last(sw), result(r) {}
    constexpr StatusRow(uint16_t from, uint16_t to, Result r) : first(from), last(to), result(r) {}
    uint16_t first;
    uint16_t last;
    Result result;
};

template <typename Result, size_t N>
constexpr Result MapStatus(const StatusRow<Result> (&table)[N], uint16_t sw,
                           typename StatusRow<Result>::Value otherwise) {
    for (const StatusRow<Result>& row : table)
        if (sw >= row.first && sw <= row.last) return row.result;
    return otherwise;
}

#endif  // QV_SHARE_APDU_H
