/*
 * Finding, opening, closing and resetting the USB device of a driver. The mode (CCID reader, HID reports or
 * bulk-only framing) is chosen here from the class of the device's first interface and kept in the driver.
 */
#include <usb.h>

#include <cstring>

#include "token/tokenM7.h"
#include "token/usb_bus_lock.h"

namespace {

constexpr uint8_t kClassCcid = 0x0B;
constexpr uint8_t kClassHid = 0x03;

// Class of the first alternate setting of the first interface of the first configuration; 0 when absent.
uint8_t FirstInterfaceClass(struct usb_device* dev) {
    if (!dev->config || dev->descriptor.bNumConfigurations == 0) return 0;
    struct usb_config_descriptor* cfg = &dev->config[0];
    if (cfg->bNumInterfaces == 0 || !cfg->interface || cfg->interface[0].num_altsetting <= 0 ||
        !cfg->interface[0].altsetting)
        return 0;
    return cfg->interface[0].altsetting[0].bInterfaceClass;
}

// Opens the token mutex that every process using the device shares, creating it when it does not exist yet.
void OpenTokenMutex(CProcessMutex& mutex, const std::string& name) {
    if (mutex.Open(name.c_str()) != 0) {
        if (mutex.Create(name.c_str()) == 1) mutex.Open(name.c_str());  // another process was first
    }
}

}  // namespace

CK_RV CTokenM7::FindEndpoints(struct usb_device* dev) {
    m_bulkIn = 0;
    m_bulkOut = 0;
    if (!dev || !dev->config || dev->descriptor.bNumConfigurations == 0) return CKR_GENERAL_ERROR;
    struct usb_config_descriptor* cfg = &dev->config[0];
    bool haveIn = false;
    for (int i = 0; i < cfg->bNumInterfaces && cfg->interface; ++i) {
        struct usb_interface* itf = &cfg->interface[i];
        if (itf->num_altsetting <= 0 || !itf->altsetting) continue;
        struct usb_interface_descriptor* alt = &itf->altsetting[0];
        for (int e = 0; e < alt->bNumEndpoints && alt->endpoint; ++e) {
            uint8_t addr = alt->endpoint[e].bEndpointAddress;
            if (addr < 0x81) {
                m_bulkOut = addr;
            } else {
                m_bulkIn = addr;
                haveIn = true;
            }
        }
    }
    return haveIn ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CTokenM7::OpenDevice() {
    if (IsOpen()) return CKR_OK;

    // The device record found is only valid until the next rescan, which the lock keeps out until the device
    // is opened and claimed.
    UsbBusListHolder busList;
    usb_find_busses();
    usb_find_devices();
    struct usb_device* found = nullptr;
    for (struct usb_bus* bus = usb_busses; bus && !found; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            // The access path is "<device file name>:<bus directory name>".
            std::string path = std::string(dev->filename) + ":" + bus->dirname;
            if (m_accessPath == path) {
                found = dev;
                break;
            }
        }
    }
    if (!found) return CKR_DEVICE_ERROR;

    const uint8_t cls = FirstInterfaceClass(found);
    if (cls == kClassCcid) {
        if (CcidOpen(found, &m_ccid) != 0) return CKR_DEVICE_ERROR;
        OpenTokenMutex(m_tokenMutex, m_accessPath);
        m_ccidMode = 1;
        m_hidMode = 0;
        g_ccidTransport = 10;
        g_bulkTransport = 0;
        g_hidTransport = 0;
        m_usbProductId = found->descriptor.idProduct;
        // The exchanges use the reader state's own handle; the field only marks the driver open.
        m_hUsb = m_ccid.handle ? m_ccid.handle : reinterpret_cast<usb_dev_handle*>(&m_ccid);
        return CKR_OK;
    }

    if (FindEndpoints(found) != CKR_OK) return CKR_DEVICE_ERROR;
    usb_dev_handle* h = usb_open(found);
    if (!h) return CKR_DEVICE_ERROR;
    // The kernel driver may already be detached and the interface already claimed.
    usb_detach_kernel_driver_np(h, 0);
    usb_claim_interface(h, 0);
    OpenTokenMutex(m_tokenMutex, m_accessPath);
    m_largeRead = (found->config && found->config[0].wTotalLength == 65) ? 1 : 0;
    m_ccidMode = 0;
    m_hidMode = 0;
    g_ccidTransport = 0;
    g_bulkTransport = 11;
    g_hidTransport = 0;
    if (cls == kClassHid) {
        m_hidMode = 1;
        g_bulkTransport = 0;
        g_hidTransport = 12;
    }
    m_usbProductId = found->descriptor.idProduct;
    m_hUsb = h;
    return CKR_OK;
}

CK_RV CTokenM7::Reserved60() { return CKR_OK; }

CK_RV CTokenM7::CloseDevice() {
    if (IsOpen()) {
        if (!m_ccidMode) usb_close(m_hUsb);
        m_tokenMutex.Close();
    }
    m_hUsb = UsbClosedHandle();
    return CKR_OK;
}

CK_RV CTokenM7::ResetDevice(uint8_t* answer32, uint32_t* answerLen) {
    uint8_t area[32] = {0};
    uint32_t len = sizeof(area);
    CK_RV rv = UsbTransmit(kResetCommand, sizeof(kResetCommand), area, &len, kTokenTimeoutMs);
    if (rv != CKR_OK) len = 0;  // nothing of a failed exchange is handed out
    if (answer32 && len) std::memcpy(answer32, area, len);
    if (!answerLen) return CKR_ARGUMENTS_BAD;
    *answerLen = len;
    return rv;
}
