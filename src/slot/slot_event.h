// Announcements of state changes to the other processes that use a token (logins, PIN changes, object writes
// and deletions, key generation, token initialisation). The receivers act only on device arrival and removal;
// the other codes tell them that a token changed.
//
// A message is handed to the process's event sink, which the slot manager installs when it starts: it sends
// the message to every other registered process. Until a sink is installed messages go nowhere.
#pragma once

#include <cstdint>
#include <string>

// Message codes.
enum SlotEventCode : uint32_t {
    kEvDeviceArrived = 0x11,
    kEvDeviceRemoved = 0x12,
    kEvObjectWritten = 0x13,
    kEvObjectDeleted = 0x14,
    kEvUserPinInit = 0x16,
    kEvLoginLocked = 0x17,
    kEvLabelChanged = 0x18,
    kEvPinChanged = 0x19,
    kEvCreateBegin = 0x103,
    kEvCreateDone = 0x104,
    kEvCreateFailed = 0x105,
    kEvKeyGenBegin = 0x106,
    kEvKeyGenDone = 0x107,
    kEvKeyGenFailed = 0x108,
    kEvLowLevelInitBegin = 0x109,
    kEvLowLevelInitDone = 0x10A,
    kEvLowLevelInitFailed = 0x10B,
};

// Receives every message: id, code, value, text1, text2, extra.
using SlotEventSink = void (*)(void* context, uint32_t id, uint32_t code, uint32_t value, const std::string& text1,
                               const std::string& text2, uint32_t extra);
// Installs the sink (null: messages go nowhere). The slot manager installs its sender; tests install a recorder.
void SetSlotEventSink(SlotEventSink sink, void* context);

// A scoped announcement. The plain form sends at once; the guard form sends its begin code at once and, when it
// leaves its scope, its success code when the watched result is 0 at that moment, else its failure code.
class SlotEventMessage {
public:
    // Plain form.
    SlotEventMessage(uint32_t id, uint32_t code, uint32_t value, const std::string& text1 = std::string(),
                     const std::string& text2 = std::string(), uint32_t extra = 0);
    // Guard form; watched is the caller's result variable (a CK_RV).
    SlotEventMessage(uint32_t id, uint32_t beginCode, uint32_t beginValue, const uint32_t* watched,
                     uint32_t successCode, uint32_t successValue, uint32_t failureCode, uint32_t failureValue,
                     const std::string& text1 = std::string(), const std::string& text2 = std::string(),
                     uint32_t extra = 0);
    ~SlotEventMessage();

    SlotEventMessage(const SlotEventMessage&) = delete;
    SlotEventMessage& operator=(const SlotEventMessage&) = delete;

    void Send(uint32_t code, uint32_t value);

private:
    uint32_t m_id;
    uint8_t m_pending;
    uint32_t m_successCode;
    uint32_t m_successValue;
    const uint32_t* m_watched;
    uint32_t m_failureCode;
    uint32_t m_failureValue;
    std::string m_text1;
    std::string m_text2;
    uint32_t m_extra;
};
