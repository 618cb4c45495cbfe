// Token-side USB framing: turns the transfers a host makes into commands for the token and its answers into
// the transfers the host reads. One object per plugged token, living in the daemon.
#ifndef VTOKEN_DAEMON_USB_FRAMING_H
#define VTOKEN_DAEMON_USB_FRAMING_H

#include "common/vtoken_proto.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace vtoken::daemon {

// What the token made of one command, as the framing has to deliver it.
struct Exchange {
    bool silent = false;        // no answer at all: the host's reads time out
    bool garbled = false;       // damage the framing of the answer
    int badCsw = -1;            // bulk-only: -1 none; 0 both wrappers, 1 the command's, 2 the answer's
    int stallAfter = -1;        // bulk-only: >= 0: the answer stops after that many bytes and the pipe stalls
    unsigned echoes = 0;        // HID: reports repeating the last one received, before the answer
    unsigned notReady = 0;      // HID: 2-byte "00 00" reads before the answer
    unsigned timeExtensions = 0; // CCID: bStatus 0x80 replies before the answer
    int ccidError = -1;          // CCID: >= 0: a failed-command reply with this bError instead of the answer
    std::vector<uint8_t> answer; // data and status word
};

class ExchangeSink {
public:
    virtual ~ExchangeSink() = default;
    // A complete command; channel 0 for ordinary exchanges, else the channel of an extended frame.
    virtual Exchange Run(const std::vector<uint8_t>& command, uint8_t channel, bool allowTrailing) = 0;
    // A command the framing answered itself (HID GET RESPONSE), for the trace.
    virtual void Served(const std::vector<uint8_t>& command, const std::vector<uint8_t>& answer) = 0;
    // The card was powered up again (CCID): volatile token state goes.
    virtual void PowerCycled() = 0;
};

class UsbFraming {
public:
    virtual ~UsbFraming() = default;
    // Host to device: the libusb result (bytes taken, or a negative errno).
    virtual int Out(uint8_t endpoint, const uint8_t* data, size_t len) = 0;
    // Device to host, at most maxLen bytes: the libusb result; the bytes in 'out'.
    virtual int In(uint8_t endpoint, size_t maxLen, std::vector<uint8_t>& out) = 0;
    virtual void ClearHalt(uint8_t endpoint) { (void)endpoint; }
    // USB reset: the framing starts from scratch.
    virtual void Reset() = 0;
    // True when no exchange is under way: no command partly received, nothing queued for the host.
    virtual bool Idle() const = 0;
    // Forgets the exchange under way (command bytes, queued answer transfers) as a reset would, keeping what
    // outlives exchanges (a CCID card stays powered).
    virtual void DropExchange() { Reset(); }
    // The IN endpoint that carries answers (a held answer holds reads there).
    virtual uint8_t AnswerEndpoint() const = 0;

    static std::unique_ptr<UsbFraming> Create(const DeviceRecord& device, ExchangeSink& sink);
};

// libusb 0.1 results for transfers that do not complete.
inline constexpr int kErrTimeout = -110;   // -ETIMEDOUT: nothing to read
inline constexpr int kErrPipe = -32;       // -EPIPE: endpoint stalled
inline constexpr int kErrOverflow = -75;   // -EOVERFLOW: the device sent more than asked for
inline constexpr int kErrNoDevice = -19;   // -ENODEV
inline constexpr int kErrInvalid = -22;    // -EINVAL

}  // namespace vtoken::daemon

#endif
