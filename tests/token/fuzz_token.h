// The driver of the token fuzz targets: a CTokenM7 set up as OpenDevice leaves it for one transport, with
// the token mutex left out (a fuzz run is one thread in one process).
#ifndef QV_TESTS_TOKEN_FUZZ_TOKEN_H
#define QV_TESTS_TOKEN_FUZZ_TOKEN_H

#include <cstdlib>

#include "fake_usb.h"
#include "token/tokenM7.h"

// A broken promise of the driver (more output than the buffer holds, say) ends the run as a crash would.
inline void Check(bool ok) {
    if (!ok) abort();
}

class FuzzToken : public CTokenM7 {
public:
    explicit FuzzToken(TokenTransport transport) : CTokenM7(nullptr, "fuzz:001", 0) {
        m_probeDone = 1;
        m_hUsb = fakeusb::Handle();
        switch (transport) {
        case TokenTransport::Ccid:
            m_ccidMode = 1;
            m_ccid.handle = fakeusb::Handle();
            m_ccid.bulkIn = 0x82;
            m_ccid.bulkOut = 0x01;
            m_ccid.interruptEndpoint = 0x83;
            m_ccid.features = 0x000404BAu;  // exchanges of whole short and extended APDUs
            m_ccid.maxMessageLength = 271;
            m_ccid.opened = 1;
            break;
        case TokenTransport::Hid:
            m_hidMode = 1;
            break;
        default:
            m_bulkIn = 0x81;
            m_bulkOut = 0x02;
            break;
        }
    }
    ~FuzzToken() override {
        // Nothing was opened: the driver's own clean-up must not reach the USB library or the mutex.
        m_hUsb = UsbClosedHandle();
        m_ccid.handle = nullptr;
    }

    CK_RV Lock() override { return CKR_OK; }
    CK_RV Unlock() override { return CKR_OK; }

    CcidReaderState& Ccid() { return m_ccid; }
    void SetLargeRead(bool on) { m_largeRead = on ? 1 : 0; }
    void SetProbeDone(bool done) { m_probeDone = done ? 1 : 0; }
    void SetFingerSensor(bool on) { m_fingerSensor = on ? 1 : 0; }
};

#endif  // QV_TESTS_TOKEN_FUZZ_TOKEN_H
