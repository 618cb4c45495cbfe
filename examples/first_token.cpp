// First contact with a token: plug a virtual token, open it through the library's driver, show how the device
// is spoken to, ask for its probe data and for a challenge.
#include <usb.h>

#include <cstdio>
#include <string>

#include "token/tokenM7.h"
#include "vtoken_fixture.h"

namespace {

const char* TransportName(TokenTransport t) {
    switch (t) {
    case TokenTransport::Ccid: return "CCID reader";
    case TokenTransport::Hid: return "HID reports";
    case TokenTransport::Bulk: return "bulk-only";
    default: return "closed";
    }
}

// Returns 0 or 1 rather than a bool so that callers can add the results up as a failure count. The
// capacity must not exceed the 256 bytes of the answer buffer.
int Exchange(CTokenM7& token, const char* what, APDU& apdu, uint32_t capacity) {
    uint8_t answer[256] = {0};
    // Goes in as the room for the answer and is read back as its length, which is printed only
    // when the status is kSwSuccess.
    uint32_t len = capacity;
    uint16_t sw = token.SendAPDU(&apdu, answer, &len, nullptr, 0, 0, kTokenTimeoutMs);
    std::printf("%-14s status %04X, %u bytes: %s\n", what, sw, sw == kSwSuccess ? len : 0,
                sw == kSwSuccess ? vtoken::Hex(answer, len).c_str() : "-");
    return sw == kSwSuccess ? 0 : 1;
}

// Returns 1 if the token cannot be plugged or opened, otherwise the number of failed exchanges, 0
// to 2.
int RunOne(vtoken::VirtualBus& bus, vtoken::Framing framing) {
    vtoken::TokenOptions options;
    options.framing = framing;
    vtoken::VToken plugged = bus.Plug(options);
    if (!plugged.Valid()) {
        std::printf("the virtual bus refused the token\n");
        return 1;
    }
    CTokenM7 token(nullptr, plugged.AccessPath(), 0);
    if (token.OpenDevice() != CKR_OK) {
        std::printf("cannot open %s\n", plugged.AccessPath().c_str());
        return 1;
    }
    std::printf("token %s: %s, product id %04X\n", plugged.AccessPath().c_str(), TransportName(token.GetTransport()),
                token.GetUsbProductId());
    APDU probe(0x00, 0xCA, 0x01, 0x88, 0, nullptr, 0);
    APDU challenge(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8);
    // The sum does not short-circuit, so both commands are sent even if one fails. C++ leaves
    // their order open, so neither may depend on the other.
    int failures = Exchange(token, "probe data", probe, 32) + Exchange(token, "GET CHALLENGE", challenge, 8);
    plugged.Unplug();
    return failures;
}

}  // namespace

int main() {
    vtoken::VirtualBus bus;
    if (!bus.Start()) {
        std::printf("cannot start the virtual token daemon\n");
        return 1;
    }
    // libusb 0.1 needs this call before its other functions.
    usb_init();
    int failures = 0;
    // A failed framing does not stop the next; two failed exchanges under one framing give 2, and
    // the exit status becomes 1.
    for (vtoken::Framing f : {vtoken::Framing::BulkOnly, vtoken::Framing::Hid, vtoken::Framing::Ccid})
        failures += RunOne(bus, f);
    bus.Stop();
    return failures == 0 ? 0 : 1;
}
