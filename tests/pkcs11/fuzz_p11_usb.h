// The USB bus of the end-to-end fuzz target: one token, answered in this process by the virtual token's USB
// framing and model, whose answers the fuzz input alters. The library's calls of the libusb 0.1 API are
// defined here (the fuzz binary links them in place of the real library); every call is serialised, so the
// library's monitor thread and the caller's thread may use the bus at once.
#pragma once

#include <cstdint>
#include <vector>

#include "model/token_state.h"

namespace fuzzbus {

// How the token's answer to one exchange (counted from the last Reset) is changed before the framing sends it.
struct Edit {
    enum Kind : uint8_t {
        kStatusWord,  // the answer is only the status word 'value'
        kCut,         // the answer keeps its first 'value' bytes
        kExtend,      // 'bytes' go in before the status word
        kFlip,        // the data byte at 'offset' (modulo the data length) is XORed with 'value'
        kSilent,      // no answer: the host's reads time out
    };
    uint32_t exchange = 0;
    Kind kind = kStatusWord;
    uint16_t value = 0;
    uint16_t offset = 0;
    std::vector<uint8_t> bytes;
};

constexpr char kAccessPath[] = "002:001";
// The framings of vtoken's device records: 1 bulk-only, 2 HID, 3 CCID.
void Plug(const vtoken::model::TokenState& image, uint8_t framing);
// The token state goes back to the image; no edits; the exchange count starts again.
void Reset(const vtoken::model::TokenState& image);
void SetEdits(std::vector<Edit> edits);
uint32_t Exchanges();

}  // namespace fuzzbus
