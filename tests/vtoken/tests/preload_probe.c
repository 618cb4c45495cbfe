/* A program linked against the real libusb-0.1 only: lists the bus, for the LD_PRELOAD check. */
#include <stdio.h>
#include <usb.h>

int main(void) {
    struct usb_bus* bus;
    struct usb_device* dev;
    usb_init();
    usb_find_busses();
    usb_find_devices();
    for (bus = usb_busses; bus; bus = bus->next)
        for (dev = bus->devices; dev; dev = dev->next)
            printf("%s:%s class %02x\n", dev->filename, bus->dirname,
                   dev->config ? dev->config->interface[0].altsetting[0].bInterfaceClass : 0xFF);
    return 0;
}
