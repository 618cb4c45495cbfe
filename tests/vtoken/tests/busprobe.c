/* A shared object linked against the real libusb-0.1 that walks usb_busses, as the product library does. */
#include <stdio.h>
#include <string.h>
#include <usb.h>

__attribute__((visibility("default"))) int vtoken_busprobe(char* out, size_t len) {
    struct usb_bus* bus;
    struct usb_device* dev;
    int count = 0;
    size_t used = 0;
    usb_init();
    usb_find_busses();
    usb_find_devices();
    if (len) out[0] = 0;
    for (bus = usb_busses; bus; bus = bus->next) {
        for (dev = bus->devices; dev; dev = dev->next) {
            int n = snprintf(out + used, len - used, "%s%s:%s", count ? " " : "", dev->filename, bus->dirname);
            if (n > 0 && (size_t)n < len - used) used += (size_t)n;
            ++count;
        }
    }
    return count;
}
