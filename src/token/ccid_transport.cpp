/*
 * CCID reader transport over libusb 0.1 bulk pipes: reader set-up (slot status, power, T=1 parameters) and the
 * APDU-level XfrBlock exchange with chaining of long commands and answers.
 *
 * Replies are outside input: each is checked against its 10-byte header before a byte of it is used, and every
 * wait for a reply is bounded.
 */
#include "token/ccid_transport.h"

#include <usb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "share/source/byte_order.h"

namespace {

constexpr uint8_t kPowerOn = 0x62;
constexpr uint8_t kPowerOff = 0x63;
constexpr uint8_t kGetSlotStatus = 0x65;
constexpr uint8_t kSetParameters = 0x61;
constexpr uint8_t kXfrBlock = 0x6F;

constexpr int kErrBusy = -16;
constexpr uint32_t kPowerOnReply = 259;
constexpr uint32_t kSetParametersReply = 17;

constexpr uint8_t kStatusFailed = 0x40;       // bmCommandStatus: command failed, bError says why
constexpr uint8_t kStatusTimeExtension = 0x80; // bmCommandStatus: more time needed, the reply follows
constexpr int kMaxTimeExtensions = 1000;
constexpr int kTimeExtensionBudgetS = 300;    // longer than the slowest command (RSA key generation)
constexpr int kMaxEmptyChainBlocks = 20;
constexpr int kMaxChainBlocks = 4096;

constexpr uint8_t kT1Parameters[7] = {0x11, 0x10, 0x02, 0x45, 0x00, 0xF0, 0x00};

void Header(uint8_t* msg, uint8_t type, uint32_t dwLength, uint32_t seq, uint8_t b7, uint8_t b8, uint8_t b9) {
    msg[0] = type;
    CcidPutU32(dwLength, msg + 1);
    msg[5] = 0;
    msg[6] = static_cast<uint8_t>(seq);
    msg[7] = b7;
    msg[8] = b8;
    msg[9] = b9;
}

// Writes one message or piece; a busy device gets its interface back and one more try.
int WriteOut(CcidReaderState* st, const uint8_t* data, uint32_t len, int timeoutMs) {
    char* p = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
    int r = usb_bulk_write(st->handle, static_cast<int>(st->bulkOut), p, static_cast<int>(len), timeoutMs);
    if (r == kErrBusy) {
        usb_detach_kernel_driver_np(st->handle, static_cast<int>(st->interfaceNumber));
        usb_claim_interface(st->handle, static_cast<int>(st->interfaceNumber));
        r = usb_bulk_write(st->handle, static_cast<int>(st->bulkOut), p, static_cast<int>(len), 100);
    }
    if (r >= 0 && r != static_cast<int>(len)) return -5;  // a short write is a failed write
    return r;
}

int ReadIn(CcidReaderState* st, uint8_t* buf, uint32_t cap, int timeoutMs) {
    return usb_bulk_read(st->handle, static_cast<int>(st->bulkIn), reinterpret_cast<char*>(buf),
                         static_cast<int>(cap), timeoutMs);
}

// A set-up message without data and its reply.
int SetupExchange(CcidReaderState* st, uint8_t type, uint32_t seq, uint8_t b7, const uint8_t* data, uint32_t dataLen,
                  uint8_t* reply, uint32_t replyCap, int timeoutMs) {
    uint8_t msg[kCcidHeaderLen + 16] = {0};
    Header(msg, type, dataLen, seq, b7, 0, 0);
    if (dataLen) std::memcpy(msg + kCcidHeaderLen, data, dataLen);
    int r = WriteOut(st, msg, kCcidHeaderLen + dataLen, timeoutMs);
    if (r < 0) return r;
    return ReadIn(st, reply, replyCap, timeoutMs);
}

bool ReaderUsable(const CcidReaderState* st) { return st && st->handle != nullptr; }

}  // namespace

void CcidPutU32(uint32_t value, uint8_t* dest) { StoreLe32(dest, value); }

int CcidInitReader(struct usb_device* dev, CcidReaderState* st) {
    if (!dev || !st || !dev->bus) return -1;
    // The state remembers the reader it was set up for by "<bus directory>:<device file>".
    std::string name = std::string(dev->bus->dirname) + ":" + dev->filename;
    const bool storable = name.size() < sizeof(st->deviceName);
    if (storable && st->deviceName[0] != 0 && name == st->deviceName) return 0;

    if (!dev->config || dev->descriptor.bNumConfigurations == 0) return -1;
    struct usb_config_descriptor* cfg = &dev->config[0];
    struct usb_interface_descriptor* alt = nullptr;
    for (int i = 0; i < cfg->bNumInterfaces && cfg->interface; ++i) {
        struct usb_interface* itf = &cfg->interface[i];
        if (itf->num_altsetting > 0 && itf->altsetting && itf->altsetting[0].bInterfaceClass == 0x0B) {
            alt = &itf->altsetting[0];
            break;
        }
    }
    if (!alt) return -1;
    // The CCID class descriptor follows the interface descriptor; it must hold the fields read from it.
    if (!alt->extra || alt->extralen < 48) return -1;

    std::memset(st, 0, sizeof(*st));
    st->interfaceNumber = alt->bInterfaceNumber;
    st->interfaceProtocol = alt->bInterfaceProtocol;
    st->features = LoadLe32(alt->extra + 40);
    st->maxMessageLength = LoadLe32(alt->extra + 44);
    for (int e = 0; e < alt->bNumEndpoints && alt->endpoint; ++e) {
        const struct usb_endpoint_descriptor& ep = alt->endpoint[e];
        uint8_t type = ep.bmAttributes & 0x03;
        if (type == 3)
            st->interruptEndpoint = ep.bEndpointAddress;
        else if (type == 2 && (ep.bEndpointAddress & 0x80))
            st->bulkIn = ep.bEndpointAddress;
        else if (type == 2)
            st->bulkOut = ep.bEndpointAddress;
    }
    if (storable) std::memcpy(st->deviceName, name.c_str(), name.size() + 1);
    return 0;
}

int CcidOpenReader(struct usb_device* dev, CcidReaderState* st) {
    if (!dev || !st) return -1;
    if (!st->opened) {
        usb_dev_handle* h = usb_open(dev);
        if (!h) return -1;
        st->handle = h;
        usb_detach_kernel_driver_np(h, static_cast<int>(st->interfaceNumber));
        if (usb_claim_interface(h, static_cast<int>(st->interfaceNumber)) < 0) {
            usb_close(h);
            st->handle = nullptr;
            return -1;
        }
    } else {
        int s = CcidGetSlotStatus(st);
        if (s == 0) return 0;
        if (s == -1) return -1;
    }
    for (int poll = 0; poll < 3; ++poll) {
        int s = CcidGetSlotStatus(st);
        if (s == 0) break;
        if (s == -1) return -1;
    }
    if (CcidPowerOff(st) < 0) return -1;
    if (CcidPowerOn(nullptr, nullptr, st) < 0) return -1;
    if (CcidSetParameters(st) < 0) return -1;
    st->opened = 1;
    return 0;
}

int CcidOpen(struct usb_device* dev, CcidReaderState* st) {
    if (CcidInitReader(dev, st) != 0) return -1;
    return CcidOpenReader(dev, st);
}

int CcidPowerOn(uint8_t* atr, uint32_t* atrLen, CcidReaderState* st) {
    if (!ReaderUsable(st)) return -1;
    uint8_t reply[kPowerOnReply];
    int r = SetupExchange(st, kPowerOn, st->sequence++, 0x01, nullptr, 0, reply, sizeof(reply),
                          static_cast<int>(kCcidSetupTimeoutMs));
    if (r < 0) return r;
    uint32_t got = static_cast<uint32_t>(r) > kCcidHeaderLen ? static_cast<uint32_t>(r) - kCcidHeaderLen : 0;
    if (atrLen) {
        uint32_t n = atr ? (got < *atrLen ? got : *atrLen) : got;
        if (atr && n) std::memcpy(atr, reply + kCcidHeaderLen, n);
        *atrLen = n;
    }
    return 0;
}

int CcidPowerOff(CcidReaderState* st) {
    if (!ReaderUsable(st)) return -1;
    uint32_t seq = st->sequence + 1;
    st->sequence += 2;
    uint8_t reply[kCcidHeaderLen];
    int r = SetupExchange(st, kPowerOff, seq, 0, nullptr, 0, reply, sizeof(reply),
                          static_cast<int>(kCcidSetupTimeoutMs));
    return r < 0 ? r : 0;
}

int CcidGetSlotStatus(CcidReaderState* st) {
    if (!ReaderUsable(st)) return -5;
    uint8_t reply[kCcidHeaderLen] = {0};
    int r = SetupExchange(st, kGetSlotStatus, st->sequence++, 0, nullptr, 0, reply, sizeof(reply),
                          static_cast<int>(kCcidStatusTimeoutMs));
    if (r < 0) return r == -1 ? -5 : r;  // keep -1 for "no card"
    if (r < 8) return -5;                // no status byte in the reply
    if (reply[7] == 1) return -2;
    if (reply[7] == 2) return -1;
    return 0;
}

int CcidSetParameters(CcidReaderState* st) {
    if (!ReaderUsable(st)) return -1;
    uint8_t reply[kSetParametersReply];
    int r = SetupExchange(st, kSetParameters, st->sequence++, 0x01, kT1Parameters, sizeof(kT1Parameters), reply,
                          sizeof(reply), static_cast<int>(kCcidSetupTimeoutMs));
    return r < 0 ? r : 0;
}

int CcidSendBlock(uint32_t len, const uint8_t* data, uint16_t levelParameter, uint8_t bwi, CcidReaderState* st) {
    if (!ReaderUsable(st) || (len && !data)) return kCcidCommFailure;
    uint32_t total = kCcidHeaderLen + len;
    // Messages of 64 bytes or more are sent as whole multiples of 64; the extension is zero bytes.
    if (total >= 64 && total % 64 != 0) total += 64 - total % 64;
    std::vector<uint8_t> msg(total, 0);
    Header(msg.data(), kXfrBlock, total - kCcidHeaderLen, st->sequence++, bwi,
           static_cast<uint8_t>(levelParameter), static_cast<uint8_t>(levelParameter >> 8));
    if (len) std::memcpy(msg.data() + kCcidHeaderLen, data, len);
    for (uint32_t sent = 0; sent < total;) {
        uint32_t piece = total - sent < kCcidWritePiece ? total - sent : kCcidWritePiece;
        if (WriteOut(st, msg.data() + sent, piece, static_cast<int>(kCcidXfrTimeoutMs)) < 0) return kCcidCommFailure;
        sent += piece;
    }
    return kCcidOk;
}

int CcidReadMessage(uint32_t* len, uint8_t* buffer, CcidReaderState* st) {
    if (!len || !buffer || !ReaderUsable(st)) return -22;
    auto start = std::chrono::steady_clock::now();
    for (int extensions = 0;; ++extensions) {
        int r = ReadIn(st, buffer, *len, static_cast<int>(kCcidXfrTimeoutMs));
        if (r < 0) return r;
        // A time-extension request announces that the reply is still coming; read again, within a budget.
        if (r >= 8 && (buffer[7] & kStatusTimeExtension)) {
            if (extensions >= kMaxTimeExtensions ||
                std::chrono::steady_clock::now() - start > std::chrono::seconds(kTimeExtensionBudgetS))
                return -110;
            continue;
        }
        *len = static_cast<uint32_t>(r);
        return 0;
    }
}

int CcidReceiveBlock(uint32_t* len, uint8_t* buffer, uint8_t* chainParameter, CcidReaderState* st) {
    if (!len) return kCcidCommFailure;
    const uint32_t room = *len;
    std::vector<uint8_t> reply(kCcidMaxReply);
    uint32_t got = kCcidMaxReply;
    if (CcidReadMessage(&got, reply.data(), st) != 0) return kCcidCommFailure;
    if (got < kCcidHeaderLen) {
        std::printf("Not enough data received: %d bytes", static_cast<int>(got));
        return kCcidCommFailure;
    }
    const uint8_t status = reply[7];
    const uint8_t error = reply[8];
    if (status & kStatusFailed) {
        // The reader reports the card's failure; two of its errors stand for status words.
        uint8_t sw2;
        if (error == 0xF0)
            sw2 = 0x00;
        else if (error == 0xEF)
            sw2 = 0x01;
        else
            return kCcidCommFailure;
        if (!buffer || room < 2) return kCcidCommFailure;
        buffer[0] = 0x64;
        buffer[1] = sw2;
        *len = 2;
        if (chainParameter) *chainParameter = 0;
        return kCcidOk;
    }
    const uint32_t dwLength = LoadLe32(reply.data() + 1);
    const uint32_t arrived = got - kCcidHeaderLen;
    if (dwLength != arrived) {
        std::printf("Can't read all data (%d out of %d expected)", static_cast<int>(arrived),
                    static_cast<int>(dwLength));
        return kCcidCommFailure;
    }
    if (dwLength > room) {
        std::printf("overrun by %d bytes", static_cast<int>(dwLength - room));
        return kCcidOverrun;
    }
    if (dwLength) {
        if (!buffer) {
            std::printf("Nul block expected but got %d bytes", static_cast<int>(dwLength));
            return kCcidCommFailure;
        }
        std::memcpy(buffer, reply.data() + kCcidHeaderLen, dwLength);
    }
    *len = dwLength;
    if (chainParameter) *chainParameter = reply[9];
    return kCcidOk;
}

int CcidTransceive(uint32_t cmdLen, const uint8_t* cmd, uint32_t* answerLen, uint8_t* answer,
                   CcidReaderState* st) {
    if (!answerLen || !ReaderUsable(st) || (cmdLen && !cmd)) return kCcidCommFailure;
    uint32_t room = *answerLen;
    if (st->interfaceProtocol == 2 && room > 0x1000) room = 0x1000;
    if (st->maxMessageLength <= kCcidHeaderLen) return kCcidCommFailure;
    // A block that is not the last of its command must not be extended to a multiple of 64: the extension
    // would land inside the command and could pass the reader's message limit. Such blocks carry as much
    // as makes the whole message a multiple of 64 within the limit.
    uint32_t maxBlock = st->maxMessageLength - kCcidHeaderLen;
    if (st->maxMessageLength >= 64) maxBlock = (st->maxMessageLength / 64) * 64 - kCcidHeaderLen;

    // Command: one block, or blocks 1, 3, ..., 2, each acknowledged by an empty block.
    uint32_t sent = cmdLen > maxBlock ? maxBlock : cmdLen;
    uint16_t level = cmdLen > maxBlock ? 1 : 0;
    int rc = CcidSendBlock(sent, cmd, level, 0, st);
    if (rc != kCcidOk) return rc;
    while (level == 1 || level == 3) {
        uint32_t none = 0;
        rc = CcidReceiveBlock(&none, nullptr, nullptr, st);
        if (rc != kCcidOk) return rc;
        uint32_t left = cmdLen - sent;
        uint32_t piece = left > maxBlock ? maxBlock : left;
        level = left > maxBlock ? 3 : 2;
        rc = CcidSendBlock(piece, cmd + sent, level, 0, st);
        if (rc != kCcidOk) return rc;
        sent += piece;
    }

    // Answer: blocks until one that does not announce more.
    uint32_t received = 0;
    int empties = 0;
    for (int blocks = 0;; ++blocks) {
        if (blocks >= kMaxChainBlocks) return kCcidCommFailure;
        uint32_t len = room - received;
        uint8_t chain = 0;
        rc = CcidReceiveBlock(&len, answer ? answer + received : nullptr, &chain, st);
        if (rc != kCcidOk) return rc;  // an answer larger than the room is a failure, never a cut answer
        received += len;
        if (chain != 1 && chain != 3 && chain != 0x10) break;
        if (len == 0 && ++empties > kMaxEmptyChainBlocks) return kCcidCommFailure;
        rc = CcidSendBlock(0, nullptr, 0, 0, st);
        if (rc != kCcidOk) return rc;
    }
    *answerLen = received;
    return kCcidOk;
}

int CcidTransmit(CcidReaderState* st, uint32_t cmdLen, const uint8_t* cmd, uint32_t* answerLen, uint8_t* answer) {
    if (!st) return kCcidCommFailure;
    // Only readers that exchange whole short and extended APDUs can carry the driver's commands.
    if ((st->features & 0x70000u) != 0x40000u) return kCcidCommFailure;
    return CcidTransceive(cmdLen, cmd, answerLen, answer, st);
}

// ---- Helpers without a caller in the library ----

int CcidLrc(const uint8_t* data, uint32_t len, uint8_t* out) {
    uint8_t v = 0;
    for (uint32_t i = 0; i < len; ++i) v ^= data[i];
    if (out) *out = v;
    return 1;
}

namespace {
uint16_t Crc16Entry(uint8_t i) {
    uint16_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    return c;
}
}  // namespace

int CcidCrc16(const uint8_t* data, uint32_t len, uint8_t* out) {
    // Built once, thread-safe, on first use.
    static const struct Table {
        uint16_t v[256];
        Table() {
            for (int i = 0; i < 256; ++i) v[i] = Crc16Entry(static_cast<uint8_t>(i));
        }
    } table;
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table.v[(crc ^ data[i]) & 0xFF]);
    if (out) {
        out[0] = static_cast<uint8_t>(crc >> 8);
        out[1] = static_cast<uint8_t>(crc);
    }
    return 2;
}

void CcidBufInit(CcidBuf* b, uint8_t* mem, uint32_t size) {
    b->base = mem;
    b->readPos = 0;
    b->writePos = 0;
    b->size = size;
    b->overrun = 0;
}

void CcidBufSet(CcidBuf* b, uint8_t* mem, uint32_t size) {
    CcidBufInit(b, mem, size);
    b->writePos = size;
}

int CcidBufGet(CcidBuf* b, uint8_t* dest, uint32_t n) {
    if (CcidBufAvail(b) < n) return -1;
    if (dest) std::memcpy(dest, b->base + b->readPos, n);
    b->readPos += n;
    return 0;
}

int CcidBufPut(CcidBuf* b, const uint8_t* src, uint32_t n) {
    if (b->size - b->writePos < n) {
        b->overrun = 1;
        return -1;
    }
    std::memcpy(b->base + b->writePos, src, n);
    b->writePos += n;
    return 0;
}

int CcidBufPutByte(CcidBuf* b, uint8_t v) { return CcidBufPut(b, &v, 1); }

uint32_t CcidBufAvail(const CcidBuf* b) { return b->writePos - b->readPos; }

uint8_t* CcidBufHead(CcidBuf* b) { return b->base + b->readPos; }
