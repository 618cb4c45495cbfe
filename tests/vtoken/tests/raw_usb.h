// Raw libusb 0.1 client helpers for the tests of the virtual token: finding a plugged token on the bus, bulk and
// interrupt transfers with their outcomes as hex, and the host side of the bulk-only, HID and CCID framing.
#ifndef VTOKEN_TESTS_RAW_USB_H
#define VTOKEN_TESTS_RAW_USB_H

#include <usb.h>

#include "vtoken_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vtoken::rawusb {

inline struct usb_device* FindDevice(const VToken& t) {
    usb_find_busses();
    usb_find_devices();
    for (usb_bus* bus = usb_busses; bus; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next)
            if (t.BusDirname() == bus->dirname && t.DeviceFilename() == dev->filename) return dev;
    return nullptr;
}

inline std::vector<uint8_t> Bytes(const char* hex) { return Unhex(hex); }

inline int Write(usb_dev_handle* h, int ep, const std::vector<uint8_t>& b, bool interrupt = false) {
    auto* p = reinterpret_cast<const char*>(b.data());
    return interrupt ? usb_interrupt_write(h, ep, p, int(b.size()), 1000) : usb_bulk_write(h, ep, p, int(b.size()), 1000);
}

// Reads one transfer; returns its hex, or "rc <n>" for an error.
inline std::string Read(usb_dev_handle* h, int ep, int size, bool interrupt = false, int timeout = 1000) {
    std::vector<char> buf(size_t(size), 0);
    int rc = interrupt ? usb_interrupt_read(h, ep, buf.data(), size, timeout) : usb_bulk_read(h, ep, buf.data(), size, timeout);
    if (rc < 0) return "rc " + std::to_string(rc);
    return Hex(reinterpret_cast<const uint8_t*>(buf.data()), size_t(rc));
}

inline std::vector<uint8_t> Cbw(uint32_t length, uint8_t flags, bool extended = false, uint8_t channel = 0) {
    std::vector<uint8_t> w = Bytes("55 53 42 43 44 33 22 11");
    for (int i = 0; i < 4; ++i) w.push_back(uint8_t(length >> (8 * i)));
    w.push_back(flags);
    w.push_back(0);
    w.push_back(10);
    std::vector<uint8_t> cb = extended ? std::vector<uint8_t>{0xFD, channel, '7', 'T', 'G', 'M', 'U', 0, 0, 'U'}
                                       : std::vector<uint8_t>{0xFF, 'T', 'A', 'R', 'V', 'O', 0, 0, 0, 'U'};
    cb.resize(16, 0);
    w.insert(w.end(), cb.begin(), cb.end());
    return w;
}

inline constexpr char kCswOk[] = "55 53 42 53 44 33 22 11 00 00 00 00 00";

// One bulk-only exchange, the way the library makes it; each stage's outcome as hex or "rc n".
struct BulkOutcome { std::string csw, answer, csw2; };
inline BulkOutcome BulkExchange(usb_dev_handle* h, const std::vector<uint8_t>& cmd, uint32_t capacity = 4006) {
    BulkOutcome o;
    int rc = Write(h, 0x02, Cbw(uint32_t(cmd.size()), 0x00));
    if (rc != 31) { o.csw = "cbw rc " + std::to_string(rc); return o; }
    Write(h, 0x02, cmd);
    o.csw = Read(h, 0x81, 13);
    if (o.csw.rfind("rc", 0) == 0) return o;
    Write(h, 0x02, Cbw(capacity, 0x80));
    o.answer = Read(h, 0x81, int(capacity));
    o.csw2 = Read(h, 0x81, 13);
    return o;
}

inline std::vector<uint8_t> HidReport(size_t total, size_t offset, const std::vector<uint8_t>& chunk) {
    std::vector<uint8_t> r(64, 0);
    r[0] = uint8_t(total >> 8); r[1] = uint8_t(total);
    r[2] = uint8_t(offset >> 8); r[3] = uint8_t(offset);
    r[4] = uint8_t(chunk.size() >> 8); r[5] = uint8_t(chunk.size());
    std::copy(chunk.begin(), chunk.end(), r.begin() + 6);
    return r;
}

inline std::vector<uint8_t> CcidMsg(uint8_t type, uint8_t seq, const std::vector<uint8_t>& data, uint8_t b7 = 0,
                             uint16_t level = 0) {
    // Sized once and filled by index: gcc 12 at -O2 misreads an insert after a 10-byte initialiser.
    std::vector<uint8_t> m(10 + data.size(), 0);
    m[0] = type;
    m[1] = uint8_t(data.size());
    m[2] = uint8_t(data.size() >> 8);
    m[6] = seq;
    m[7] = b7;
    m[8] = uint8_t(level);
    m[9] = uint8_t(level >> 8);
    for (size_t i = 0; i < data.size(); ++i) m[10 + i] = data[i];
    return m;
}

// CCID: powers the card up (the reply is read and dropped); true when it answered with an ATR.
inline bool CcidPowerOn(usb_dev_handle* h) {
    Write(h, 0x01, CcidMsg(0x62, 0, {}, 0x01));
    return Read(h, 0x82, 64).rfind("80 ", 0) == 0;
}

// One short command (at most 58 bytes) through the framing, the way the library makes it: the answer (data and
// status word) as hex, or "rc <n>" for the first transfer that failed. A CCID card must be powered up first.
inline std::string Exchange(usb_dev_handle* h, Framing framing, const std::vector<uint8_t>& cmd) {
    switch (framing) {
    case Framing::Hid: {
        int rc = Write(h, 4, HidReport(cmd.size(), 0, cmd), true);
        if (rc != 64) return "rc " + std::to_string(rc);
        std::vector<uint8_t> answer;
        for (size_t total = 1; answer.size() < total;) {
            std::string report = Read(h, 3, 64, true);
            if (report.rfind("rc", 0) == 0) return report;
            std::vector<uint8_t> r = Unhex(report);
            if (r.size() < 6) continue;  // not ready yet
            total = size_t(r[0]) << 8 | r[1];
            const size_t chunk = std::min(size_t(r[4]) << 8 | r[5], r.size() - 6);
            answer.insert(answer.end(), r.begin() + 6, r.begin() + 6 + long(chunk));
        }
        return Hex(answer);
    }
    case Framing::Ccid: {
        int rc = Write(h, 0x01, CcidMsg(0x6F, 1, cmd));
        if (rc < 0) return "rc " + std::to_string(rc);
        std::string reply = Read(h, 0x82, 2048);
        if (reply.rfind("rc", 0) == 0) return reply;
        std::vector<uint8_t> r = Unhex(reply);
        return r.size() < 10 ? "short reply " + reply : Hex(r.data() + 10, r.size() - 10);
    }
    default: {
        BulkOutcome o = BulkExchange(h, cmd);
        return o.csw == kCswOk ? o.answer : o.csw;
    }
    }
}

class RawUsb : public VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }

    usb_dev_handle* Open(const VToken& t) {
        struct usb_device* dev = FindDevice(t);
        if (!dev) return nullptr;
        usb_dev_handle* h = usb_open(dev);
        if (h) m_handles.push_back(h);
        return h;
    }
    void TearDown() override {
        for (auto* h : m_handles) usb_close(h);
        VirtualTokenTest::TearDown();
    }

    std::vector<usb_dev_handle*> m_handles;
};

}  // namespace vtoken::rawusb

#endif
