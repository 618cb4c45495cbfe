// Definitions of the USB library calls that the token driver makes; the fuzz binaries link these instead of
// the real library's, so no device and no kernel driver is ever reached.
#include "fake_usb.h"

#include <time.h>
#include <unistd.h>
#include <usb.h>

#include <cstdio>
#include <cstring>

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_pos = 0;
uint32_t g_reads = 0;
uint32_t g_writes = 0;
uint32_t g_failWrite = 0;
int g_failResult = 0;
int g_noWaits = 0;
char g_handle[16];

constexpr int kErrors[16] = {-16, -6, -32, -19, -75, -110, -5, 0, -32, -6, 0, -110, -19, -16, -75, -1};

}  // namespace

namespace fakeusb {

void Load(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    g_pos = 0;
    g_reads = 0;
    g_writes = 0;
    g_failWrite = 0;
    g_failResult = 0;
}

void FailWrite(uint32_t n, int result) {
    g_failWrite = n;
    g_failResult = result;
}

NoWaits::NoWaits() { ++g_noWaits; }
NoWaits::~NoWaits() { --g_noWaits; }

usb_dev_handle* Handle() { return reinterpret_cast<usb_dev_handle*>(g_handle); }
uint32_t Reads() { return g_reads; }
uint32_t Writes() { return g_writes; }

}  // namespace fakeusb

extern "C" {

int usb_bulk_read(usb_dev_handle*, int, char* bytes, int size, int) {
    ++g_reads;
    if (g_pos >= g_size) return -110;
    const uint8_t h = g_data[g_pos++];
    if (h >= 0xF0) return kErrors[h - 0xF0];
    size_t len = h;
    if (h >= 0x80) {
        if (g_pos >= g_size) return -110;
        len = static_cast<size_t>(h - 0x80) << 8 | g_data[g_pos++];
    }
    if (len > g_size - g_pos) len = g_size - g_pos;
    const uint8_t* reply = g_data + g_pos;
    g_pos += len;
    if (size < 0) return -22;
    const size_t n = len < static_cast<size_t>(size) ? len : static_cast<size_t>(size);
    if (n) std::memcpy(bytes, reply, n);
    return static_cast<int>(n);
}

int usb_bulk_write(usb_dev_handle*, int, const char*, int size, int) {
    ++g_writes;
    if (g_failWrite != 0 && g_writes == g_failWrite) return g_failResult;
    return size;
}

int usb_clear_halt(usb_dev_handle*, unsigned int) { return 0; }
int usb_claim_interface(usb_dev_handle*, int) { return 0; }
int usb_release_interface(usb_dev_handle*, int) { return 0; }
int usb_detach_kernel_driver_np(usb_dev_handle*, int) { return 0; }
int usb_close(usb_dev_handle*) { return 0; }
usb_dev_handle* usb_open(struct usb_device*) { return nullptr; }

// The driver's pauses between retries; real waits elsewhere (the fuzzer's own threads) stay real.
int usleep(useconds_t us) {
    if (g_noWaits) return 0;
    struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return nanosleep(&ts, nullptr);
}

unsigned int sleep(unsigned int s) {
    if (g_noWaits) return 0;
    struct timespec ts = {static_cast<time_t>(s), 0};
    nanosleep(&ts, nullptr);
    return 0;
}

}  // extern "C"

// The driver reports damaged messages on standard output; the fuzzer's own reports go to standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}
