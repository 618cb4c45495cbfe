/*
 * libusb 0.1 keeps one bus list per process: usb_find_busses and usb_find_devices rebuild it, freeing the
 * records of devices that left, while anyone who walks it holds pointers into it. Every rescan and walk in the
 * library (the bus monitor's pass, a driver finding and opening its device, a check whether a path is on the
 * bus) holds this one lock from the rescan until it is done with the device records it found.
 */
#ifndef QV_TOKEN_USB_BUS_LOCK_H
#define QV_TOKEN_USB_BUS_LOCK_H

#include <mutex>

// The process-wide lock of libusb's bus list. Not recursive: a holder never calls another holder.
std::mutex& UsbBusListMutex();

class UsbBusListHolder {
public:
    UsbBusListHolder() : m_hold(UsbBusListMutex()) {}
    UsbBusListHolder(const UsbBusListHolder&) = delete;
    UsbBusListHolder& operator=(const UsbBusListHolder&) = delete;

private:
    std::lock_guard<std::mutex> m_hold;
};

#endif /* QV_TOKEN_USB_BUS_LOCK_H */
