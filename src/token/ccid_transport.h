/*
 * CCID reader transport: tokens that present themselves as a USB smart-card reader with the token as the card
 * in its only slot. Speaks the bulk-pipe messages of the USB CCID class directly over libusb 0.1 and exchanges
 * whole APDUs (short and extended), chaining long commands and answers over several messages.
 */
#ifndef QV_TOKEN_CCID_TRANSPORT_H
#define QV_TOKEN_CCID_TRANSPORT_H

#include <cstdint>

struct usb_device;
struct usb_dev_handle;

#pragma pack(push, 1)
struct CcidReaderState {
    uint32_t interruptEndpoint;
    uint32_t bulkIn;
    uint32_t bulkOut;
    uint32_t interfaceNumber;
    uint32_t interfaceProtocol;
    uint32_t maxMessageLength;  // dwMaxCCIDMessageLength
    uint32_t features;          // dwFeatures
    uint32_t sequence;
    char deviceName[20];        // "%s:%s" of bus directory and device file name
    uint8_t opened;
    usb_dev_handle* handle;
};
#pragma pack(pop)

/* Transport results. */
constexpr int kCcidOk = 0;
constexpr int kCcidCommFailure = 0x264;
constexpr int kCcidOverrun = 700;

/* Message sizes and limits. */
constexpr uint32_t kCcidHeaderLen = 10;
constexpr uint32_t kCcidMaxReply = 2122;      // 10 + 2112 bytes per reply
constexpr uint32_t kCcidWritePiece = 2048;
constexpr uint32_t kCcidXfrTimeoutMs = 50000;
constexpr uint32_t kCcidSetupTimeoutMs = 1000;
constexpr uint32_t kCcidStatusTimeoutMs = 100;

int CcidOpen(struct usb_device* dev, CcidReaderState* st);
int CcidInitReader(struct usb_device* dev, CcidReaderState* st);
int CcidOpenReader(struct usb_device* dev, CcidReaderState* st);
int CcidPowerOn(uint8_t* atr, uint32_t* atrLen, CcidReaderState* st);
int CcidPowerOff(CcidReaderState* st);
// 0 card active, -2 present but not active, -1 no card, another negative value a failed transfer.
int CcidGetSlotStatus(CcidReaderState* st);
int CcidSetParameters(CcidReaderState* st);
int CcidSendBlock(uint32_t len, const uint8_t* data, uint16_t levelParameter, uint8_t bwi, CcidReaderState* st);
int CcidReadMessage(uint32_t* len, uint8_t* buffer, CcidReaderState* st);
int CcidReceiveBlock(uint32_t* len, uint8_t* buffer, uint8_t* chainParameter, CcidReaderState* st);
int CcidTransceive(uint32_t cmdLen, const uint8_t* cmd, uint32_t* answerLen, uint8_t* answer,
                   CcidReaderState* st);
int CcidTransmit(CcidReaderState* st, uint32_t cmdLen, const uint8_t* cmd, uint32_t* answerLen, uint8_t* answer);
void CcidPutU32(uint32_t value, uint8_t* dest);

/* Helpers of the reader code without a caller in the library. */
int CcidLrc(const uint8_t* data, uint32_t len, uint8_t* out);
int CcidCrc16(const uint8_t* data, uint32_t len, uint8_t* out);

struct CcidBuf {
    uint8_t* base;
    uint32_t readPos;
    uint32_t writePos;
    uint32_t size;
    int overrun;
};
void CcidBufInit(CcidBuf* b, uint8_t* mem, uint32_t size);
void CcidBufSet(CcidBuf* b, uint8_t* mem, uint32_t size);
int CcidBufGet(CcidBuf* b, uint8_t* dest, uint32_t n);
int CcidBufPut(CcidBuf* b, const uint8_t* src, uint32_t n);
int CcidBufPutByte(CcidBuf* b, uint8_t v);
uint32_t CcidBufAvail(const CcidBuf* b);
uint8_t* CcidBufHead(CcidBuf* b);

#endif /* QV_TOKEN_CCID_TRANSPORT_H */
