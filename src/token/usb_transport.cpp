/*
 * One command/answer exchange with a token: over the CCID reader interface, in 64-byte HID reports, or in the
 * command and status wrappers of the mass-storage bulk-only transport with a vendor command block.
 *
 * Each path is built from three kinds of small pieces: the framing (wrappers and report headers, read back
 * through ByteReader), the transfers with their bounded retries, and the reassembly of the answer (with GET
 * RESPONSE in HID mode). Every wait is bounded: busy, stalled and silent devices are retried a fixed number of
 * times within the caller's time-out, so a broken token fails the exchange instead of holding the token mutex
 * forever.
 */
#include <usb.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "share/source/byte_reader.h"
#include "token/tokenM7.h"

namespace {

constexpr int kErrBusy = -16;      // EBUSY
constexpr int kErrNoDevice = -6;   // ENXIO: no response yet
constexpr int kErrStall = -32;     // EPIPE
constexpr int kErrGone = -19;      // ENODEV
constexpr int kErrOverflow = -75;  // EOVERFLOW: the device sent more than was asked for

constexpr int kBusyRetries = 10;
constexpr int kNoDeviceRetries = 20;
constexpr int kAnswerRetries = 20;  // echoes and empty reports per HID answer, empty reads per bulk answer
constexpr int kStallRetries = 10;
constexpr int kGetResponseDepth = 16;

constexpr uint32_t kHidReport = 64;
constexpr uint32_t kHidHeader = 6;
constexpr uint32_t kHidChunk = kHidReport - kHidHeader;  // 58
constexpr int kHidOutEndpoint = 4;
constexpr int kHidInEndpoint = 3;

constexpr uint32_t kCbwLen = 31;
constexpr uint32_t kCswLen = 13;
constexpr uint32_t kCdbLen = 10;
constexpr uint32_t kBulkPiece = 2048;
constexpr uint32_t kWrapperTag = 0x11223344u;  // the same in every wrapper
constexpr uint8_t kToDevice = 0x00;
constexpr uint8_t kToHost = 0x80;

constexpr uint8_t kCdbTransmit[kCdbLen] = {0xFF, 'T', 'A', 'R', 'V', 'O', 0x00, 0x00, 0x00, 0x55};

// Time budget of one exchange. A time-out of 0 (the extended cipher frames) leaves the transfers unbounded in
// time, as the device library does; the retry counts still bound every loop.
class Deadline {
public:
    explicit Deadline(uint32_t timeoutMs)
        : m_unbounded(timeoutMs == 0),
          m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    bool Passed() const { return !m_unbounded && std::chrono::steady_clock::now() >= m_end; }

private:
    bool m_unbounded;
    std::chrono::steady_clock::time_point m_end;
};

void PauseMs(unsigned ms) { usleep(ms * 1000u); }

char* AsChars(const uint8_t* p) { return reinterpret_cast<char*>(const_cast<uint8_t*>(p)); }

// ---- HID framing ----

// A report: total length of the message, offset of this chunk, chunk length (all big-endian), the chunk, zeros.
void BuildHidReport(uint8_t report[kHidReport], uint32_t total, uint32_t offset, const uint8_t* chunk,
                    uint32_t chunkLen) {
    ByteWriter w(report, kHidReport);
    w.u16be(static_cast<uint16_t>(total));
    w.u16be(static_cast<uint16_t>(offset));
    w.u16be(static_cast<uint16_t>(chunkLen));
    w.bytes(chunk, chunkLen);
    w.fill(0x00, w.left());
}

struct HidHeader {
    uint16_t total;
    uint16_t offset;
    uint16_t chunk;
};

bool ReadHidHeader(const uint8_t* report, HidHeader& h) {
    ByteReader r(report, kHidHeader);
    return r.u16be(h.total) && r.u16be(h.offset) && r.u16be(h.chunk);
}

// ---- HID transfers, each with its bounded retries ----

// Writes one report. A busy device gets its kernel driver detached again, a device that does not respond yet
// a pause; both a fixed number of times.
int HidWriteReport(usb_dev_handle* h, const uint8_t* report, int tmo) {
    int busy = 0, noDevice = 0;
    int r = usb_bulk_write(h, kHidOutEndpoint, AsChars(report), kHidReport, tmo);
    for (;;) {
        if (r == kErrBusy && busy < kBusyRetries) {
            ++busy;
            usb_detach_kernel_driver_np(h, 0);
            r = usb_bulk_write(h, kHidOutEndpoint, AsChars(report), kHidReport, tmo);
            PauseMs(100);
        } else if (r == kErrNoDevice && noDevice < kNoDeviceRetries) {
            ++noDevice;
            PauseMs(50);
            r = usb_bulk_write(h, kHidOutEndpoint, AsChars(report), kHidReport, tmo);
        } else {
            return r;
        }
    }
}

// Reads one report. No response yet, a stalled endpoint and an empty two-byte report are each tried again a
// fixed number of times within the deadline.
int HidReadReport(usb_dev_handle* h, uint8_t* in, int tmo, const Deadline& deadline) {
    int noDevice = 0, stalls = 0, empties = 0;
    for (;;) {
        std::memset(in, 0, kHidReport);
        const int r = usb_bulk_read(h, kHidInEndpoint, reinterpret_cast<char*>(in), kHidReport, tmo);
        if (r == kErrNoDevice && noDevice < kNoDeviceRetries && !deadline.Passed()) {
            ++noDevice;
            PauseMs(50);
        } else if (r == kErrStall && stalls < kStallRetries && !deadline.Passed()) {
            ++stalls;
            usb_clear_halt(h, kHidInEndpoint | USB_ENDPOINT_IN);  // the halt of the IN endpoint
        } else if (r == 2 && in[0] == 0 && in[1] == 0 && empties < kAnswerRetries && !deadline.Passed()) {
            ++empties;
            PauseMs(50);
        } else {
            return r;
        }
    }
}

// Sends a message as reports of at most 58 bytes; lastSent keeps the last report for the echo check. A failed
// write ends the exchange with its system error number, and never with 0.
CK_RV HidSendMessage(usb_dev_handle* h, const uint8_t* command, uint32_t commandLen, int tmo,
                     uint8_t lastSent[kHidReport]) {
    for (uint32_t offset = 0; offset < commandLen; offset += kHidChunk) {
        const uint32_t chunk = commandLen - offset < kHidChunk ? commandLen - offset : kHidChunk;
        uint8_t report[kHidReport];
        BuildHidReport(report, commandLen, offset, command + offset, chunk);
        const int r = HidWriteReport(h, report, tmo);
        if (r != static_cast<int>(kHidReport)) return r < 0 ? static_cast<CK_RV>(-r) : CKR_DEVICE_ERROR;
        std::memcpy(lastSent, report, kHidReport);
    }
    return CKR_OK;
}

/*
 * Reassembles an answer from its reports into answer (capacity bytes); *total receives its length. Until the
 * device answers, it sends back the last report it got or empty reports: those count as retries of the whole
 * answer. Chunks must arrive in order and stay within the report, the capacity and the announced total.
 */
CK_RV HidReceiveMessage(usb_dev_handle* h, const uint8_t* lastSent, uint8_t* answer, uint32_t capacity, int tmo,
                        const Deadline& deadline, uint32_t* total) {
    int retries = 0;
    uint32_t received = 0;
    bool first = true;
    for (;;) {
        uint8_t in[kHidReport];
        if (HidReadReport(h, in, tmo, deadline) != static_cast<int>(kHidReport)) return CKR_GENERAL_ERROR;
        HidHeader hdr{};
        if (!ReadHidHeader(in, hdr)) return CKR_GENERAL_ERROR;

        const bool echo = first && std::memcmp(in, lastSent, kHidReport) == 0;
        if (echo || hdr.total == 0 || hdr.chunk == 0) {
            // The device has not answered yet.
            if (++retries > kAnswerRetries || deadline.Passed()) return CKR_DATA_INVALID;
            PauseMs(50);
            continue;
        }
        first = false;
        if (hdr.chunk > kHidChunk) return CKR_DATA_INVALID;
        received += hdr.chunk;
        if (received != uint32_t{hdr.offset} + hdr.chunk || received > capacity || received > hdr.total)
            return CKR_DATA_INVALID;
        std::memcpy(answer + hdr.offset, in + kHidHeader, hdr.chunk);
        if (received == hdr.total) {
            *total = hdr.total;
            return CKR_OK;
        }
    }
}

// ---- Bulk-only framing ----

// Command wrapper: "USBC", the tag, the transfer length, the direction, LUN 0, a 10-byte command block.
void BuildCbw(uint8_t cbw[kCbwLen], uint32_t length, uint8_t flags, const uint8_t cdb[kCdbLen]) {
    ByteWriter w(cbw, kCbwLen);
    w.bytes("USBC", 4);
    w.u32le(kWrapperTag);
    w.u32le(length);
    w.u8(flags);
    w.u8(0);  // LUN
    w.u8(static_cast<uint8_t>(kCdbLen));
    w.bytes(cdb, kCdbLen);
    w.fill(0x00, w.left());
}

// Status wrapper: "USBS", the tag, the data residue, the status (0 = passed).
struct Csw {
    uint32_t tag;
    uint32_t residue;
    uint8_t status;
};

bool ReadCsw(const uint8_t* p, int len, Csw& csw) {
    if (len != static_cast<int>(kCswLen)) return false;
    ByteReader r(p, kCswLen);
    const uint8_t* signature = nullptr;
    return r.bytes(signature, 4) && std::memcmp(signature, "USBS", 4) == 0 && r.u32le(csw.tag) &&
           r.u32le(csw.residue) && r.u8(csw.status);
}

bool IsGoodCsw(const uint8_t* p, int len) {
    Csw csw{};
    return ReadCsw(p, len, csw) && csw.status == 0;
}

// The status wrapper as it ends the answer stream: it carries the exchange's tag.
bool IsAnswerCsw(const uint8_t* p, int len, Csw& csw) { return ReadCsw(p, len, csw) && csw.tag == kWrapperTag; }

// ---- Bulk-only transfers, each with its bounded retries ----

struct BulkPipe {
    usb_dev_handle* h;
    int out;
    int in;
    int tmo;
    const Deadline& deadline;
};

// A command wrapper; a busy device gets its kernel driver detached and interface 0 claimed again.
int BulkWriteCbw(const BulkPipe& p, const uint8_t* cbw, bool retryBusy) {
    int r = usb_bulk_write(p.h, p.out, AsChars(cbw), kCbwLen, p.tmo);
    for (int busy = 0; retryBusy && r == kErrBusy && busy < kBusyRetries; ++busy) {
        usb_detach_kernel_driver_np(p.h, 0);
        usb_claim_interface(p.h, 0);
        r = usb_bulk_write(p.h, p.out, AsChars(cbw), kCbwLen, p.tmo);
        PauseMs(100);
    }
    return r;
}

// A status wrapper; a stalled bulk-in endpoint has its halt cleared and is read again.
int BulkReadCsw(const BulkPipe& p, uint8_t* csw) {
    int r = usb_bulk_read(p.h, p.in, reinterpret_cast<char*>(csw), kCswLen, p.tmo);
    for (int stalls = 0; r == kErrStall && stalls < kStallRetries && !p.deadline.Passed(); ++stalls) {
        for (int c = 0; usb_clear_halt(p.h, p.in) == kErrStall && c < kStallRetries; ++c) {
        }
        r = usb_bulk_read(p.h, p.in, reinterpret_cast<char*>(csw), kCswLen, p.tmo);
    }
    return r;
}

// The command: its wrapper, its bytes in pieces of at most 2048, and the status wrapper that accepts it.
CK_RV BulkSendCommand(const BulkPipe& p, const uint8_t* cdb, const uint8_t* command, uint32_t commandLen) {
    uint8_t cbw[kCbwLen];
    BuildCbw(cbw, commandLen, kToDevice, cdb);
    if (BulkWriteCbw(p, cbw, true) != static_cast<int>(kCbwLen)) return CKR_DEVICE_ERROR;

    for (uint32_t sent = 0; sent < commandLen;) {
        const uint32_t piece = commandLen - sent < kBulkPiece ? commandLen - sent : kBulkPiece;
        if (usb_bulk_write(p.h, p.out, AsChars(command + sent), static_cast<int>(piece), p.tmo) !=
            static_cast<int>(piece))
            return CKR_DEVICE_ERROR;
        sent += piece;
    }

    uint8_t csw[kCswLen];
    const int r = BulkReadCsw(p, csw);
    if (r < 0) return r == kErrGone ? CKR_GENERAL_ERROR : CKR_DEVICE_ERROR;
    return IsGoodCsw(csw, r) ? CKR_OK : CKR_DEVICE_ERROR;
}

// After a stall or an empty read, only a good status wrapper makes what arrived a complete answer.
CK_RV BulkFinishWithCsw(const BulkPipe& p, uint32_t received, uint32_t* answerLen) {
    for (int tries = 0; tries < kStallRetries && !p.deadline.Passed(); ++tries) {
        usb_clear_halt(p.h, p.in);
        uint8_t w[kCswLen];
        const int r = usb_bulk_read(p.h, p.in, reinterpret_cast<char*>(w), kCswLen, p.tmo);
        if (r == kErrGone) return CKR_GENERAL_ERROR;
        if (IsGoodCsw(w, r)) {
            *answerLen = received;
            return CKR_OK;
        }
        if (r != kErrStall && r != 0) return CKR_DEVICE_ERROR;  // a failed or damaged wrapper, a time-out
    }
    return CKR_DEVICE_ERROR;
}

/*
 * Reads the answer into the caller's buffer, asking each time for the part not yet filled. The answer ends
 * with its status wrapper, with a read that fills the buffer (the wrapper is read after it), or with a stall
 * or an empty read once data arrived (a good wrapper must follow).
 */
CK_RV BulkReceiveAnswer(const BulkPipe& p, uint8_t* answer, uint32_t capacity, uint32_t* answerLen) {
    uint32_t received = 0;
    int empties = 0;
    for (;;) {
        const uint32_t free = capacity - received;
        const int r = usb_bulk_read(p.h, p.in, reinterpret_cast<char*>(answer + received), static_cast<int>(free),
                                    p.tmo);
        Csw csw{};
        if (r > 0 && IsAnswerCsw(answer + received, r, csw)) {
            // The status wrapper: the answer is complete, unless the device reports a failed command.
            if (csw.status != 0) return CKR_DEVICE_ERROR;
            std::memset(answer + received, 0, kCswLen);
            *answerLen = received;
            return CKR_OK;
        }
        if (r == kErrOverflow) return CKR_BUFFER_TOO_SMALL;
        if (r == kErrGone) return CKR_GENERAL_ERROR;
        if (r == kErrStall) return BulkFinishWithCsw(p, received, answerLen);
        if (r == 0) {
            if (received > 0) return BulkFinishWithCsw(p, received, answerLen);
            if (++empties > kAnswerRetries || p.deadline.Passed()) return CKR_DEVICE_ERROR;
            PauseMs(10);
            continue;
        }
        if (r < 0) return CKR_DEVICE_ERROR;  // time-out or another transfer failure: no answer
        if (static_cast<uint32_t>(r) > free) return CKR_BUFFER_TOO_SMALL;
        received += static_cast<uint32_t>(r);
        if (received == capacity) {
            uint8_t w[kCswLen];
            const int rr = BulkReadCsw(p, w);
            if (rr == kErrGone) return CKR_GENERAL_ERROR;
            if (!IsGoodCsw(w, rr)) return CKR_DEVICE_ERROR;
            *answerLen = capacity;
            return CKR_OK;
        }
    }
}

}  // namespace

CK_RV CTokenM7::UsbTransmit(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                            uint32_t timeoutMs) {
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    TokenTransactionHolder hold(this);

    if (m_ccidMode) {
        if (!answer || !answerLen || !command) return CKR_GENERAL_ERROR;
        uint32_t len = *answerLen;
        if (CcidTransmit(&m_ccid, commandLen, command, &len, answer) != kCcidOk) return CKR_DEVICE_ERROR;
        *answerLen = len;
        return CKR_OK;
    }
    if (m_hidMode) return _HidTransmit(command, commandLen, answer, answerLen, timeoutMs);
    return _BulkTransmit(kCdbTransmit, command, commandLen, answer, answerLen, timeoutMs);
}

CK_RV CTokenM7::UsbTransmitEx(uint8_t channel, const uint8_t* command, uint32_t commandLen, uint8_t* answer,
                              uint32_t* answerLen, uint32_t timeoutMs) {
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    TokenTransactionHolder hold(this);

    if (m_ccidMode) {
        if (!answer || !answerLen || !command) return CKR_GENERAL_ERROR;
        if (commandLen > 0xFFFF) return CKR_DEVICE_ERROR;
        // Extended frame: 'G' 'M' 'K', the channel, the command length (big-endian), the command; the answer
        // starts with a header of the same shape.
        constexpr uint32_t kExtHeader = 6;
        std::vector<uint8_t> frame(kExtHeader + commandLen);
        ByteWriter w(frame.data(), frame.size());
        w.bytes("GMK", 3);
        w.u8(channel);
        w.u16be(static_cast<uint16_t>(commandLen));
        w.bytes(command, commandLen);
        std::vector<uint8_t> area(kMaxAnswer);
        uint32_t len = *answerLen < kMaxAnswer ? *answerLen : kMaxAnswer;
        if (CcidTransmit(&m_ccid, static_cast<uint32_t>(frame.size()), frame.data(), &len, area.data()) != kCcidOk)
            return CKR_DEVICE_ERROR;
        if (len == 2) {
            // A bare status word: the reader refused the frame itself.
            std::memcpy(answer, area.data(), 2);
            *answerLen = 2;
            return CKR_OK;
        }
        if (len < kExtHeader) return CKR_DEVICE_ERROR;  // shorter than the header that frames the answer
        std::memcpy(answer, area.data() + kExtHeader, len - kExtHeader);
        *answerLen = len - kExtHeader;
        return CKR_OK;
    }
    const uint8_t cdb[kCdbLen] = {0xFD, channel, '7', 'T', 'G', 'M', 0x55, 0x00, 0x00, 0x55};
    return _BulkTransmit(cdb, command, commandLen, answer, answerLen, timeoutMs);
}

// ---- HID reports ----

CK_RV CTokenM7::_HidTransmit(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                             uint32_t timeoutMs) {
    return _HidExchange(command, commandLen, answer, answerLen, timeoutMs, 0);
}

CK_RV CTokenM7::_HidExchange(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                             uint32_t timeoutMs, int depth) {
    CK_RV rv = Lock();
    if (rv != CKR_OK) return rv;
    TokenTransactionHolder hold(this);

    if (!IsOpen() || !answer || !answerLen || !command) return CKR_GENERAL_ERROR;
    if (commandLen == 0 || commandLen > 0xFFFF) return CKR_GENERAL_ERROR;
    const uint32_t capacity = *answerLen;
    const int tmo = static_cast<int>(timeoutMs);
    Deadline deadline(timeoutMs);

    uint8_t lastSent[kHidReport] = {0};
    rv = HidSendMessage(m_hUsb, command, commandLen, tmo, lastSent);
    if (rv != CKR_OK) return rv;
    uint32_t total = 0;
    rv = HidReceiveMessage(m_hUsb, lastSent, answer, capacity, tmo, deadline, &total);
    if (rv != CKR_OK) return rv;
    *answerLen = total;
    return _HidGetResponse(answer, capacity, answerLen, timeoutMs, depth);
}

// An answer that ends in 61 xx has more waiting: GET RESPONSE (Le xx, 0x80 for 00) fetches it over the 61 xx
// bytes, as often as the token asks, within a fixed depth.
CK_RV CTokenM7::_HidGetResponse(uint8_t* answer, uint32_t capacity, uint32_t* answerLen, uint32_t timeoutMs,
                                int depth) {
    const uint32_t total = *answerLen;
    if (total < 2 || answer[total - 2] != 0x61) return CKR_OK;
    if (depth >= kGetResponseDepth) return CKR_DATA_INVALID;
    ApduBuilder getResponse(0x00, 0xC0, 0x00, 0x00, 5);
    getResponse.Le(answer[total - 1] != 0 ? answer[total - 1] : 0x80);
    uint32_t more = capacity - (total - 2);
    const CK_RV rv = _HidExchange(getResponse.data(), getResponse.size(), answer + total - 2, &more, timeoutMs,
                                  depth + 1);
    if (rv != CKR_OK) return rv;
    *answerLen = total - 2 + more;
    return CKR_OK;
}

// ---- Bulk-only framing ----

CK_RV CTokenM7::_BulkTransmit(const uint8_t* cdb10, const uint8_t* command, uint32_t commandLen, uint8_t* answer,
                              uint32_t* answerLen, uint32_t timeoutMs) {
    if (!IsOpen() || !answer || !answerLen || (!command && commandLen)) return CKR_GENERAL_ERROR;
    const uint32_t capacity = *answerLen;
    *answerLen = 0;
    const Deadline deadline(timeoutMs);
    const BulkPipe pipe{m_hUsb, static_cast<int>(m_bulkOut), static_cast<int>(m_bulkIn), static_cast<int>(timeoutMs),
                        deadline};

    CK_RV rv = BulkSendCommand(pipe, cdb10, command, commandLen);
    if (rv != CKR_OK) return rv;
    uint8_t cbw[kCbwLen];
    BuildCbw(cbw, capacity, kToHost, cdb10);
    if (BulkWriteCbw(pipe, cbw, false) != static_cast<int>(kCbwLen)) return CKR_DEVICE_ERROR;
    if (capacity == 0) return CKR_OK;
    return BulkReceiveAnswer(pipe, answer, capacity, answerLen);
}
