// A stand-in for the USB library inside the token fuzz targets: bulk reads take the device's replies from the
// fuzz input, bulk writes are accepted (or fail once, where the input says so), and the waits of the driver's
// retry loops return at once, so that every input runs fast and the same way each time.
#ifndef QV_TESTS_TOKEN_FAKE_USB_H
#define QV_TESTS_TOKEN_FAKE_USB_H

#include <cstddef>
#include <cstdint>

struct usb_dev_handle;

namespace fakeusb {

// Reply stream: a sequence of chunks, each one bulk read.
//   h < 0x80          : a reply of h bytes follows
//   0x80 <= h < 0xF0  : a reply of ((h - 0x80) << 8 | next byte) bytes follows
//   h >= 0xF0         : the read fails with an error code of the transfer (busy, no device, stall, gone,
//                       overflow, time-out, I/O error) or returns 0 bytes
// A reply longer than the read asks for is cut to the read's size; a read after the last chunk times out.
void Load(const uint8_t* data, size_t size);
// Makes write number n (1-based, counted from Load) fail with the given result; 0 leaves all writes good.
void FailWrite(uint32_t n, int result);
// While the guard lives, sleep and usleep return at once.
struct NoWaits {
    NoWaits();
    ~NoWaits();
};
// A handle value for the driver's fields; never dereferenced.
usb_dev_handle* Handle();
// Reads and writes since Load.
uint32_t Reads();
uint32_t Writes();

}  // namespace fakeusb

#endif  // QV_TESTS_TOKEN_FAKE_USB_H
