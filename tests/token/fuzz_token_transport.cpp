// Feeds arbitrary device replies to the driver's USB framing: bulk-only (command and status wrappers), HID
// reports (with the GET RESPONSE chain) and CCID messages (chained blocks, time extensions, reader set-up),
// underneath UsbTransmit, TransmitRaw, SendAPDU and the extended channel.
//
// Input: byte 0 picks the transport and the operation, byte 1 the answer capacity and the command size,
// byte 2 a failing write, byte 3 the reader's settings and the secure-messaging mode; the rest is the reply
// stream of fake_usb.h. Whatever the replies, an exchange must end with a result, never touch memory outside
// the caller's buffers, and report no more answer bytes than the buffer holds.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_token.h"

namespace {

constexpr uint32_t kCapacities[8] = {kMaxAnswer, 32, 2, 0, 300, 64, 13, 1};
constexpr uint32_t kCommandSizes[8] = {5, 4, 58, 59, 300, 2048, 2100, kMaxSerialisedCommand};
constexpr uint32_t kMaxMessages[4] = {271, 64, 11, 2122};
constexpr int kWriteResults[16] = {-16, -6, -110, -5, 1, 0, -19, -32, -16, -16, -6, -6, 30, 12, -75, -1};

constexpr uint8_t kKey16[16] = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x6B, 0xD4, 0x18,
                                0x7F, 0xC0, 0x29, 0x83, 0x4D, 0xE6, 0x1A, 0xB5};

// A buffer of exactly n bytes (at least one allocated), so that a write past its end is caught.
std::unique_ptr<uint8_t[]> Exact(uint32_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const TokenTransport transports[3] = {TokenTransport::Bulk, TokenTransport::Hid, TokenTransport::Ccid};
    const TokenTransport transport = transports[data[0] % 3];
    const uint32_t op = (data[0] / 3) % 8;
    const uint32_t capacity = kCapacities[data[1] & 7];
    const uint32_t commandLen = kCommandSizes[(data[1] >> 3) & 7];

    fakeusb::NoWaits noWaits;
    fakeusb::Load(data + 4, size - 4);
    if (data[2] & 0x0F) fakeusb::FailWrite(data[2] & 0x0F, kWriteResults[data[2] >> 4]);

    FuzzToken token(transport);
    CcidReaderState& ccid = token.Ccid();
    if (transport == TokenTransport::Ccid) {
        ccid.maxMessageLength = kMaxMessages[(data[1] >> 6) & 3];
        if (data[3] & 0x01) ccid.interfaceProtocol = 2;
        if (data[3] & 0x02) ccid.features = 0x00020000u;  // a reader that does not carry whole APDUs
    }
    const uint8_t smMode = static_cast<uint8_t>((data[3] >> 2) % 3);

    std::vector<uint8_t> command(commandLen);
    for (uint32_t i = 0; i < commandLen; ++i) command[i] = static_cast<uint8_t>(i * 7 + 1);
    if (commandLen >= 5) {
        command[0] = 0x80;
        command[1] = 0xB0;
    }

    switch (op) {
    case 0: {
        auto answer = Exact(capacity);
        uint32_t len = capacity;
        CK_RV rv = token.UsbTransmit(command.data(), commandLen, answer.get(), &len, kTokenTimeoutMs);
        if (rv == CKR_OK) Check(len <= capacity);
        break;
    }
    case 1: {
        auto answer = Exact(capacity);
        uint32_t len = capacity;
        uint16_t sw = token.TransmitRaw(command.data(), commandLen, (data[3] & 0x10) ? nullptr : answer.get(), &len,
                                        kTokenTimeoutMs);
        // Nothing of a failed exchange is data; only the driver's "too big" may report more than fits.
        if (sw == kSwNoExchange) Check(len == 0);
        if (sw != kSwNoExchange && sw != kSwAnswerTooBig && !(data[3] & 0x10)) Check(len <= capacity);
        break;
    }
    case 2: {
        // A command record of the chosen length, plain or under secure messaging with a fresh challenge.
        const uint32_t lc = smMode == 0 ? (commandLen > 10 ? commandLen - 10 : 0) : (commandLen > 200 ? 200 : commandLen);
        APDU apdu(0x80, 0xD6, 0x00, 0x00, lc, lc ? command.data() : nullptr, (data[3] & 0x20) ? 0x100 : 0x10);
        auto answer = Exact(capacity);
        uint32_t len = capacity;
        uint16_t sw = token.SendAPDU(&apdu, answer.get(), &len, smMode ? kKey16 : nullptr, smMode ? 16 : 0, smMode,
                                     kTokenTimeoutMs);
        if (sw != kSwNoExchange && sw != kSwAnswerTooBig && sw != kSwBadCommand) Check(len <= capacity);
        break;
    }
    case 3: {
        // The extended channel of the cipher frames, without a time limit as its callers use it.
        auto answer = Exact(capacity);
        uint32_t len = capacity;
        if (data[3] & 0x80) {
            // The exchange itself with a caller's buffer of the chosen size.
            CK_RV rv = token.UsbTransmitEx(static_cast<uint8_t>(data[3] & 7), command.data(), commandLen,
                                           answer.get(), &len, 0);
            if (rv == CKR_OK) Check(len <= capacity);
            break;
        }
        uint16_t sw = token.TransmitRawEx(static_cast<uint8_t>(data[3] & 7), command.data(), commandLen,
                                          answer.get(), &len, 0);
        if (sw != kSwNoExchange && sw != kSwAnswerTooBig) Check(len <= capacity);
        break;
    }
    case 4: {
        uint8_t area[32];
        uint32_t len = 0;
        (void)token.ResetDevice(area, &len);
        Check(len <= sizeof(area));
        break;
    }
    case 5: {
        // The probe that the first command of a driver sends, then the command.
        token.SetProbeDone(false);
        uint8_t serial[8];
        (void)token.GetSerialNumber(serial);
        break;
    }
    case 6: {
        // Reader set-up: slot status, power cycle with the answer to reset, protocol parameters.
        uint8_t atr[33];
        uint32_t atrLen = (data[3] & 0x40) ? 4 : sizeof(atr);
        const uint32_t atrCap = atrLen;
        (void)CcidGetSlotStatus(&ccid);
        (void)CcidPowerOff(&ccid);
        if (CcidPowerOn(atr, &atrLen, &ccid) == 0) Check(atrLen <= atrCap);
        (void)CcidSetParameters(&ccid);
        break;
    }
    default: {
        // Two exchanges in a row on one driver: nothing of the first may spill into the second.
        for (int i = 0; i < 2; ++i) {
            auto answer = Exact(capacity);
            uint32_t len = capacity;
            CK_RV rv = token.UsbTransmit(command.data(), commandLen, answer.get(), &len, kTokenTimeoutMs);
            if (rv == CKR_OK) Check(len <= capacity);
        }
        uint8_t random[20];
        (void)token.GenerateRandom(random, sizeof(random));
        break;
    }
    }
    return 0;
}
