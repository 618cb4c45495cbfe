/*
 * One command/answer exchange with a token: over the CCID reader interface, in 64-byte HID reports, or in the
 * command and status wrappers of the mass-storage bulk-only transport with a vendor command block.
 *
 * Every wait is bounded: busy, stalled and silent devices are retried a fixed number of times within the
 * caller's time-out, so a broken token fails the exchange instead of holding the token mutex forever.
 */
#include <usb.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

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
constexpr uint32_t kHidChunk = 58;
constexpr int kHidOutEndpoint = 4;
constexpr int kHidInEndpoint = 3;

constexpr uint32_t kCbwLen = 31;
constexpr uint32_t kCswLen = 13;
constexpr uint32_t kBulkPiece = 2048;
constexpr uint8_t kCswGood[kCswLen] = {'U', 'S', 'B', 'S', 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0};

constexpr uint8_t kCdbTransmit[10] = {0xFF, 'T', 'A', 'R', 'V', 'O', 0x00, 0x00, 0x00, 0x55};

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

void PutU32le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void BuildCbw(uint8_t* cbw, uint32_t length, uint8_t flags, const uint8_t* cdb10) {
    std::memset(cbw, 0, kCbwLen);
    std::memcpy(cbw, "USBC", 4);
    PutU32le(cbw + 4, 0x11223344u);
    PutU32le(cbw + 8, length);
    cbw[12] = flags;
    cbw[13] = 0;
    cbw[14] = 10;
    std::memcpy(cbw + 15, cdb10, 10);
}

bool IsGoodCsw(const uint8_t* p, int len) {
    return len == static_cast<int>(kCswLen) && std::memcmp(p, "USBS", 4) == 0 && p[12] == 0;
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
        // Extended frame: 'G' 'M' 'K', the channel, the command length (big-endian), the command.
        std::vector<uint8_t> frame(6 + commandLen);
        frame[0] = 'G';
        frame[1] = 'M';
        frame[2] = 'K';
        frame[3] = channel;
        frame[4] = static_cast<uint8_t>(commandLen >> 8);
        frame[5] = static_cast<uint8_t>(commandLen);
        std::memcpy(frame.data() + 6, command, commandLen);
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
        if (len < 6) return CKR_DEVICE_ERROR;  // shorter than the header that frames the answer
        std::memcpy(answer, area.data() + 6, len - 6);
        *answerLen = len - 6;
        return CKR_OK;
    }
    const uint8_t cdb[10] = {0xFD, channel, '7', 'T', 'G', 'M', 0x55, 0x00, 0x00, 0x55};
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
    usb_dev_handle* h = m_hUsb;
    const int tmo = static_cast<int>(timeoutMs);
    Deadline deadline(timeoutMs);

    uint8_t lastSent[kHidReport] = {0};
    for (uint32_t offset = 0; offset < commandLen; offset += kHidChunk) {
        uint32_t chunk = commandLen - offset < kHidChunk ? commandLen - offset : kHidChunk;
        uint8_t report[kHidReport] = {0};
        report[0] = static_cast<uint8_t>(commandLen >> 8);
        report[1] = static_cast<uint8_t>(commandLen);
        report[2] = static_cast<uint8_t>(offset >> 8);
        report[3] = static_cast<uint8_t>(offset);
        report[4] = static_cast<uint8_t>(chunk >> 8);
        report[5] = static_cast<uint8_t>(chunk);
        std::memcpy(report + 6, command + offset, chunk);

        int busy = 0, noDevice = 0;
        int r = usb_bulk_write(h, kHidOutEndpoint, reinterpret_cast<char*>(report), kHidReport, tmo);
        for (;;) {
            if (r == kErrBusy && busy < kBusyRetries) {
                ++busy;
                usb_detach_kernel_driver_np(h, 0);
                r = usb_bulk_write(h, kHidOutEndpoint, reinterpret_cast<char*>(report), kHidReport, tmo);
                PauseMs(100);
            } else if (r == kErrNoDevice && noDevice < kNoDeviceRetries) {
                ++noDevice;
                PauseMs(50);
                r = usb_bulk_write(h, kHidOutEndpoint, reinterpret_cast<char*>(report), kHidReport, tmo);
            } else {
                break;
            }
        }
        // A failed write ends the exchange with its system error number, and never with 0.
        if (r != static_cast<int>(kHidReport)) return r < 0 ? static_cast<CK_RV>(-r) : CKR_DEVICE_ERROR;
        std::memcpy(lastSent, report, kHidReport);
    }

    int retries = 0;
    uint32_t received = 0;
    bool first = true;
    for (;;) {
        uint8_t in[kHidReport];
        int r = 0;
        int noDevice = 0, stalls = 0, empties = 0;
        for (;;) {
            std::memset(in, 0, sizeof(in));
            r = usb_bulk_read(h, kHidInEndpoint, reinterpret_cast<char*>(in), kHidReport, tmo);
            if (r == kErrNoDevice && noDevice < kNoDeviceRetries && !deadline.Passed()) {
                ++noDevice;
                PauseMs(50);
                continue;
            }
            if (r == kErrStall && stalls < kStallRetries && !deadline.Passed()) {
                ++stalls;
                usb_clear_halt(h, kHidInEndpoint | USB_ENDPOINT_IN);  // the halt of the IN endpoint
                continue;
            }
            if (r == 2 && in[0] == 0 && in[1] == 0 && empties < kAnswerRetries && !deadline.Passed()) {
                ++empties;
                PauseMs(50);
                continue;
            }
            break;
        }
        if (r != static_cast<int>(kHidReport)) return CKR_GENERAL_ERROR;

        const uint32_t total = static_cast<uint32_t>(in[0] << 8 | in[1]);
        const uint32_t offset = static_cast<uint32_t>(in[2] << 8 | in[3]);
        const uint32_t chunk = static_cast<uint32_t>(in[4] << 8 | in[5]);

        bool echo = first && std::memcmp(in, lastSent, kHidReport) == 0;
        if (echo || total == 0 || chunk == 0) {
            // The device has not answered yet.
            if (++retries > kAnswerRetries || deadline.Passed()) return CKR_DATA_INVALID;
            PauseMs(50);
            continue;
        }
        first = false;
        if (chunk > kHidChunk) return CKR_DATA_INVALID;
        received += chunk;
        if (received != offset + chunk || received > capacity || received > total) return CKR_DATA_INVALID;
        std::memcpy(answer + offset, in + 6, chunk);

        if (offset + chunk == total) {
            *answerLen = total;
            if (total >= 2 && answer[total - 2] == 0x61) {
                // More answer waiting: fetch it over the 61 xx bytes.
                if (depth >= kGetResponseDepth) return CKR_DATA_INVALID;
                uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, answer[total - 1]};
                if (getResponse[4] == 0) getResponse[4] = 0x80;
                uint32_t more = capacity - (total - 2);
                rv = _HidExchange(getResponse, sizeof(getResponse), answer + total - 2, &more, timeoutMs, depth + 1);
                if (rv != CKR_OK) return rv;
                *answerLen = total - 2 + more;
            }
            return CKR_OK;
        }
    }
}

// ---- Bulk-only framing ----

CK_RV CTokenM7::_BulkTransmit(const uint8_t* cdb10, const uint8_t* command, uint32_t commandLen, uint8_t* answer,
                              uint32_t* answerLen, uint32_t timeoutMs) {
    if (!IsOpen() || !answer || !answerLen || (!command && commandLen)) return CKR_GENERAL_ERROR;
    const uint32_t capacity = *answerLen;
    *answerLen = 0;
    usb_dev_handle* h = m_hUsb;
    const int tmo = static_cast<int>(timeoutMs);
    const int out = static_cast<int>(m_bulkOut);
    const int in = static_cast<int>(m_bulkIn);
    Deadline deadline(timeoutMs);

    // Stall recovery clears the halt of the bulk-in endpoint that the status wrapper comes from.
    auto readCsw = [&](uint8_t* csw) -> int {
        int r = usb_bulk_read(h, in, reinterpret_cast<char*>(csw), kCswLen, tmo);
        for (int stalls = 0; r == kErrStall && stalls < kStallRetries && !deadline.Passed(); ++stalls) {
            for (int c = 0; usb_clear_halt(h, in) == kErrStall && c < kStallRetries; ++c) {
            }
            r = usb_bulk_read(h, in, reinterpret_cast<char*>(csw), kCswLen, tmo);
        }
        return r;
    };

    uint8_t cbw[kCbwLen];
    BuildCbw(cbw, commandLen, 0x00, cdb10);
    int r = usb_bulk_write(h, out, reinterpret_cast<char*>(cbw), kCbwLen, tmo);
    for (int busy = 0; r == kErrBusy && busy < kBusyRetries; ++busy) {
        usb_detach_kernel_driver_np(h, 0);
        usb_claim_interface(h, 0);
        r = usb_bulk_write(h, out, reinterpret_cast<char*>(cbw), kCbwLen, tmo);
        PauseMs(100);
    }
    if (r != static_cast<int>(kCbwLen)) return CKR_DEVICE_ERROR;

    for (uint32_t sent = 0; sent < commandLen;) {
        uint32_t piece = commandLen - sent < kBulkPiece ? commandLen - sent : kBulkPiece;
        r = usb_bulk_write(h, out, reinterpret_cast<char*>(const_cast<uint8_t*>(command + sent)),
                           static_cast<int>(piece), tmo);
        if (r != static_cast<int>(piece)) return CKR_DEVICE_ERROR;
        sent += piece;
    }

    uint8_t csw[kCswLen];
    r = readCsw(csw);
    if (r < 0) return r == kErrGone ? CKR_GENERAL_ERROR : CKR_DEVICE_ERROR;
    if (!IsGoodCsw(csw, r)) return CKR_DEVICE_ERROR;

    BuildCbw(cbw, capacity, 0x80, cdb10);
    r = usb_bulk_write(h, out, reinterpret_cast<char*>(cbw), kCbwLen, tmo);
    if (r != static_cast<int>(kCbwLen)) return CKR_DEVICE_ERROR;
    if (capacity == 0) return CKR_OK;

    // After a stall or an empty read, only a good status wrapper makes what arrived a complete answer.
    auto finishWithCsw = [&](uint32_t received) -> CK_RV {
        for (int tries = 0; tries < kStallRetries && !deadline.Passed(); ++tries) {
            usb_clear_halt(h, in);
            uint8_t w[kCswLen];
            int rr = usb_bulk_read(h, in, reinterpret_cast<char*>(w), kCswLen, tmo);
            if (rr == kErrGone) return CKR_GENERAL_ERROR;
            if (IsGoodCsw(w, rr)) {
                *answerLen = received;
                return CKR_OK;
            }
            if (rr != kErrStall && rr != 0) return CKR_DEVICE_ERROR;  // a failed or damaged wrapper, a time-out
        }
        return CKR_DEVICE_ERROR;
    };

    uint32_t received = 0;
    int empties = 0;
    for (;;) {
        const uint32_t free = capacity - received;
        r = usb_bulk_read(h, in, reinterpret_cast<char*>(answer + received), static_cast<int>(free), tmo);
        if (r == static_cast<int>(kCswLen) && std::memcmp(answer + received, kCswGood, 4) == 0 &&
            std::memcmp(answer + received + 4, kCswGood + 4, 4) == 0) {
            // The status wrapper: the answer is complete, unless the device reports a failed command.
            if (answer[received + 12] != 0) return CKR_DEVICE_ERROR;
            std::memset(answer + received, 0, kCswLen);
            *answerLen = received;
            return CKR_OK;
        }
        if (r == kErrOverflow) return CKR_BUFFER_TOO_SMALL;
        if (r == kErrGone) return CKR_GENERAL_ERROR;
        if (r == kErrStall) return finishWithCsw(received);
        if (r == 0) {
            if (received > 0) return finishWithCsw(received);
            if (++empties > kAnswerRetries || deadline.Passed()) return CKR_DEVICE_ERROR;
            PauseMs(10);
            continue;
        }
        if (r < 0) return CKR_DEVICE_ERROR;  // time-out or another transfer failure: no answer
        if (static_cast<uint32_t>(r) > free) return CKR_BUFFER_TOO_SMALL;
        received += static_cast<uint32_t>(r);
        if (received == capacity) {
            uint8_t w[kCswLen];
            int rr = readCsw(w);
            if (rr == kErrGone) return CKR_GENERAL_ERROR;
            if (!IsGoodCsw(w, rr)) return CKR_DEVICE_ERROR;
            *answerLen = capacity;
            return CKR_OK;
        }
    }
}
