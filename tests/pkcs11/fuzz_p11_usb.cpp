/*
 * Plays the host's USB stack and the token behind it in one process. Plug fills static descriptors
 * for the chosen framing and builds a Device, which owns the token model and the framing. Bulk and
 * interrupt writes go to the framing's Out, reads are served from its In, and the framing reaches
 * the model by calling back Device::Run, where the edits due for that exchange are applied to the
 * answer. The transfers, Plug, Reset, SetEdits and Exchanges share g_device under one lock. Plug
 * has to come first: until then the bus list is empty and transfers fail.
 */
#include "fuzz_p11_usb.h"

#include <usb.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "common/vtoken_proto.h"
#include "daemon/usb_framing.h"
#include "model/token_model.h"
#include "qv_settings.h"

namespace {

using vtoken::daemon::Exchange;
using vtoken::daemon::UsbFraming;

std::recursive_mutex g_lock;

class Device : public vtoken::daemon::ExchangeSink {
public:
    // The framing gets this object as its sink, so a Device must stay at one address; g_device
    // holds it by pointer. The framing is created in the body, after the other members exist.
    Device(const vtoken::model::TokenState& image, uint8_t framing) : m_token(image) {
        vtoken::DeviceRecord rec;
        rec.framing = framing;
        rec.dirname = "001";
        rec.filename = "002";
        m_framing = UsbFraming::Create(rec, *this);
    }
    Exchange Run(const std::vector<uint8_t>& command, uint8_t channel, bool allowTrailing) override {
        Exchange ex;
        ex.answer = m_token.Process(command.data(), command.size(), channel, allowTrailing);
        // The delay is taken from the model and dropped, so an answer is not held back.
        m_token.TakeAnswerDelay();
        // The index is the count before this exchange, so the first one is 0. Edits naming the
        // same exchange are applied in list order, each to the result of the one before.
        const uint32_t index = m_exchanges++;
        for (const fuzzbus::Edit& e : m_edits)
            if (e.exchange == index) Apply(e, ex);
        return ex;
    }
    void Served(const std::vector<uint8_t>&, const std::vector<uint8_t>&) override {}
    // Only the token restarts; the pending edits and the exchange count carry on.
    void PowerCycled() override { m_token.Reset(); }

    // The framing object survives and keeps the kind chosen at Plug; only its state is cleared.
    void Reset(const vtoken::model::TokenState& image) {
        m_token = vtoken::model::Token(image);
        m_framing->Reset();
        m_edits.clear();
        m_exchanges = 0;
    }
    UsbFraming& Framing() { return *m_framing; }
    std::vector<fuzzbus::Edit> m_edits;
    uint32_t m_exchanges = 0;

private:
    static void Apply(const fuzzbus::Edit& e, Exchange& ex) {
        std::vector<uint8_t>& a = ex.answer;
        // Length of the answer without its two status bytes. An answer shorter than that counts as
        // having no data, so kExtend inserts at the front and kFlip does nothing.
        const size_t data = a.size() >= 2 ? a.size() - 2 : 0;
        switch (e.kind) {
        // High byte first: 0x6A82 becomes 6A 82.
        case fuzzbus::Edit::kStatusWord: a = {uint8_t(e.value >> 8), uint8_t(e.value)}; break;
        case fuzzbus::Edit::kCut:
            // A cut can only shorten; a value at or past the length leaves the answer alone.
            if (e.value < a.size()) a.resize(e.value);
            break;
        case fuzzbus::Edit::kExtend: a.insert(a.begin() + long(data), e.bytes.begin(), e.bytes.end()); break;
        case fuzzbus::Edit::kFlip:
            // The test also keeps the modulo from dividing by zero. With 16 data bytes, offset 20
            // hits byte 4; only the low byte of the value is used.
            if (data) a[e.offset % data] ^= uint8_t(e.value);
            break;
        case fuzzbus::Edit::kSilent: ex.silent = true; break;
        }
    }

    vtoken::model::Token m_token;
    std::unique_ptr<UsbFraming> m_framing;
};

std::unique_ptr<Device> g_device;

// The bus as libusb 0.1 shows it: one bus "001" with the token "002".
struct usb_bus g_bus;
struct usb_device g_usbDevice;
struct usb_config_descriptor g_config;
struct usb_interface g_interface;
struct usb_interface_descriptor g_alt;
struct usb_endpoint_descriptor g_endpoints[3];
unsigned char g_ccidClass[54];
// Only the address matters: it serves as a non-null handle that is never read.
char g_handle;

void Endpoint(int i, uint8_t address, uint8_t type) {
    g_endpoints[i] = {};
    g_endpoints[i].bLength = 7;
    g_endpoints[i].bDescriptorType = USB_DT_ENDPOINT;
    g_endpoints[i].bEndpointAddress = address;
    g_endpoints[i].bmAttributes = type;
    g_endpoints[i].wMaxPacketSize = 64;
}

// A framing that is neither CCID nor HID gets the mass storage interface.
void Describe(uint8_t framing) {
    g_bus = {};
    std::strcpy(g_bus.dirname, "001");
    g_usbDevice = {};
    std::strcpy(g_usbDevice.filename, "002");
    g_usbDevice.bus = &g_bus;
    g_usbDevice.descriptor.bLength = USB_DT_DEVICE_SIZE;
    g_usbDevice.descriptor.bDescriptorType = USB_DT_DEVICE;
    g_usbDevice.descriptor.idVendor = qv::settings::kUsbVendorId;
    g_usbDevice.descriptor.idProduct = qv::settings::kUsbProductIds[0];
    g_usbDevice.descriptor.bNumConfigurations = 1;
    // Clearing this first also drops the class descriptor pointer left by an earlier CCID plug.
    g_alt = {};
    g_alt.bLength = 9;
    g_alt.bDescriptorType = USB_DT_INTERFACE;
    if (framing == vtoken::kFramingCcid) {
        g_alt.bInterfaceClass = 0x0B;
        g_alt.bNumEndpoints = 3;
        std::memset(g_ccidClass, 0, sizeof g_ccidClass);
        g_ccidClass[0] = sizeof g_ccidClass;
        g_ccidClass[1] = 0x21;
        // CCID keeps its feature bits at offset 40 and its longest message at offset 44; 271 is a
        // 261-byte short APDU plus the 10-byte message header.
        const uint32_t features = 0x000404BA, maxMessage = 271;
        std::memcpy(g_ccidClass + 40, &features, 4);
        std::memcpy(g_ccidClass + 44, &maxMessage, 4);
        g_alt.extra = g_ccidClass;
        g_alt.extralen = sizeof g_ccidClass;
        // Bit 7 of an address marks the direction to the host: 0x01 is written to, 0x82 is read
        // from.
        Endpoint(0, 0x01, USB_ENDPOINT_TYPE_BULK);
        Endpoint(1, 0x82, USB_ENDPOINT_TYPE_BULK);
        Endpoint(2, 0x83, USB_ENDPOINT_TYPE_INTERRUPT);
    } else if (framing == vtoken::kFramingHid) {
        g_alt.bInterfaceClass = 0x03;
        g_alt.bNumEndpoints = 2;
        Endpoint(0, 0x83, USB_ENDPOINT_TYPE_INTERRUPT);
        Endpoint(1, 0x04, USB_ENDPOINT_TYPE_INTERRUPT);
    } else {
        g_alt.bInterfaceClass = 0x08;
        g_alt.bNumEndpoints = 2;
        Endpoint(0, 0x81, USB_ENDPOINT_TYPE_BULK);
        Endpoint(1, 0x02, USB_ENDPOINT_TYPE_BULK);
    }
    g_alt.endpoint = g_endpoints;
    g_interface = {};
    g_interface.altsetting = &g_alt;
    g_interface.num_altsetting = 1;
    g_config = {};
    g_config.bLength = 9;
    g_config.bDescriptorType = USB_DT_CONFIG;
    g_config.bNumInterfaces = 1;
    g_config.interface = &g_interface;
    g_usbDevice.config = &g_config;
    g_bus.devices = &g_usbDevice;
}

}  // namespace

namespace fuzzbus {

// One hold of the lock covers both steps, so a transfer cannot meet the new descriptors with the
// old device.
void Plug(const vtoken::model::TokenState& image, uint8_t framing) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    Describe(framing);
    g_device.reset(new Device(image, framing));
}

void Reset(const vtoken::model::TokenState& image) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_device) g_device->Reset(image);
}

// Replaces the whole list and leaves the count alone. Call it after Reset, which would clear the
// edits.
void SetEdits(std::vector<Edit> edits) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_device) g_device->m_edits = std::move(edits);
}

uint32_t Exchanges() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return g_device ? g_device->m_exchanges : 0;
}

}  // namespace fuzzbus

// usb.h declares the bus list outside its C block; the name is the same either way.
struct usb_bus* usb_busses = nullptr;

extern "C" {

// The token driver pauses a second after its first question to a new token, for the sake of a fingerprint
// sensor. This token answers in the process and needs no pause, and every input plugs it anew.
unsigned int sleep(unsigned int) {
    return 0;
}

void usb_init(void) {}
int usb_find_busses(void) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // Describe has already linked the device into the bus, so usb_find_devices has nothing left to
    // do.
    usb_busses = g_device ? &g_bus : nullptr;
    return 0;
}
int usb_find_devices(void) { return 0; }
struct usb_bus* usb_get_busses(void) { return usb_busses; }

usb_dev_handle* usb_open(struct usb_device* dev) {
    // The device record is static, so a pointer obtained before another Plug still matches.
    return dev == &g_usbDevice ? reinterpret_cast<usb_dev_handle*>(&g_handle) : nullptr;
}
int usb_close(usb_dev_handle*) { return 0; }
int usb_claim_interface(usb_dev_handle*, int) { return 0; }
int usb_release_interface(usb_dev_handle*, int) { return 0; }
int usb_detach_kernel_driver_np(usb_dev_handle*, int) { return 0; }
int usb_set_configuration(usb_dev_handle*, int) { return 0; }
int usb_set_altinterface(usb_dev_handle*, int) { return 0; }
int usb_reset(usb_dev_handle*) { return 0; }
int usb_clear_halt(usb_dev_handle*, unsigned int ep) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_device) g_device->Framing().ClearHalt(uint8_t(ep));
    return 0;
}

int usb_bulk_write(usb_dev_handle*, int ep, const char* bytes, int size, int) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_device) return -19;
    // Checked before the cast to size_t, which would turn -1 into a huge length. The codes are
    // negative errno values, as libusb 0.1 returns: -19 is ENODEV, -22 EINVAL.
    if (size < 0) return -22;
    return g_device->Framing().Out(uint8_t(ep), reinterpret_cast<const uint8_t*>(bytes), size_t(size));
}
int usb_interrupt_write(usb_dev_handle* h, int ep, const char* bytes, int size, int timeout) {
    return usb_bulk_write(h, ep, bytes, size, timeout);
}

int usb_bulk_read(usb_dev_handle*, int ep, char* bytes, int size, int) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_device) return -19;
    if (size < 0) return -22;
    std::vector<uint8_t> out;
    int r = g_device->Framing().In(uint8_t(ep), size_t(size), out);
    // Zero and negative results pass through with the caller's buffer untouched.
    if (r > 0) std::memcpy(bytes, out.data(), size_t(r));
    return r;
}
int usb_interrupt_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
    return usb_bulk_read(h, ep, bytes, size, timeout);
}

}  // extern "C"
