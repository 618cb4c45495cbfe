// libvusb.so: the libusb 0.1 ABI over the virtual token daemon.
//
// The bus list (usb_busses, a data symbol as in libusb 0.1) shows the daemon's tokens: one usb_bus per bus
// directory name, one usb_device per token, with device and configuration descriptors parsed from the raw
// descriptor bytes a token of that framing would send. Transfers go to the daemon, one request each, over a
// connection per open handle. The daemon is found through $VTOKEN_SOCKET, read at each new connection.
// Devices that leave the bus are unlinked from the list but kept in memory, since callers may still hold them.
#include <usb.h>

#include "common/vtoken_proto.h"
#include "qv_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

// Marks the functions clients may link against: C linkage keeps the plain libusb 0.1 names, and
// default visibility keeps them exported even if the object is built with hidden symbols. The
// helpers these calls rest on sit in the unnamed namespace. Listing goes through usb_find_busses
// and usb_find_devices, which fetch records from the daemon and edit the linked lists. Transfers,
// device requests and halt clearing go through HandleCall on the handle's own socket, while
// descriptors and strings are answered from data held in this process.
#define VUSB_API extern "C" __attribute__((visibility("default")))

// The bus list itself. Default visibility and no -Bsymbolic: every user (the executable, the library, this
// object) binds to one copy.
__attribute__((visibility("default"))) struct usb_bus* usb_busses = nullptr;

// The socket is opened by the first HandleCall rather than at construction. Nothing closes it on
// destruction, so code that deletes a handle has to close fd first.
struct usb_dev_handle {
    int fd = -1;
    // Process that opened fd. A value different from getpid() tells HandleCall that the handle
    // crossed a fork.
    pid_t pid = 0;
    struct usb_device* device = nullptr;
    uint32_t id = 0;
    // Held for a whole request and its answer, so that threads sharing a handle cannot mix their
    // messages on the one stream.
    std::mutex mu;
};

namespace {

using vtoken::ByteReader;
using vtoken::ByteWriter;
using vtoken::DeviceRecord;

// Callers hold pointers to the embedded dev, so a VDevice must keep its address and is not freed
// after it leaves the bus. dev.dev points back to the VDevice, which is how usb_open and Owner get
// from the public structure to the record and the raw descriptors.
struct VDevice {
    struct usb_device dev;
    DeviceRecord rec;
    std::vector<uint8_t> rawDevice;
    std::vector<uint8_t> rawConfig;
    // True while dev hangs in its bus's device list. An entry in g_devices may be unlinked and
    // come back later.
    bool linked = false;
};

std::mutex g_lock;  // bus list and device table
// Finds the bus for a directory name. Entries are not removed, so a bus stays listed after its
// last device has gone.
std::map<std::string, usb_bus*> g_busByName;
// Never destroyed: holders may use their device structures until the process is gone, also from exit handlers.
std::map<uint32_t, VDevice*>& g_devices = *new std::map<uint32_t, VDevice*>;  // this daemon run, by token id
std::vector<VDevice*>& g_retired = *new std::vector<VDevice*>;  // devices of earlier runs, kept for their holders
// One message per thread, so usb_strerror reports the calling thread's last recorded failure. A
// later success does not reset it, and the argument checks that return -EINVAL do not set it.
thread_local char g_error[128] = "no error";

// Takes the error number with either sign, since results here are negative errno values while
// usb_open passes a positive one. For example, ("read", -110) gives "read: Connection timed out"
// on Linux.
void SetError(const char* what, int err) {
    snprintf(g_error, sizeof g_error, "%s: %s", what, err ? strerror(err < 0 ? -err : err) : "ok");
}

// ---- descriptors ----

void Put16(std::vector<uint8_t>& v, uint16_t x) {
    // USB descriptors are little-endian: 0x0110 is stored as 10 01.
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, uint16_t(x));
    Put16(v, uint16_t(x >> 16));
}

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceRecord& r) {
    // The pieces must add up to the 18 bytes announced here, because MakeDevice copies the result
    // straight over the public descriptor structure: 2 + 2 + 4 + 3 × 2 + 4.
    std::vector<uint8_t> d = {18, USB_DT_DEVICE};
    Put16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    Put16(d, r.vendorId);
    Put16(d, r.productId);
    Put16(d, r.bcdDevice);
    // String indexes for manufacturer, product and serial number, then the number of
    // configurations. The indexes must match the cases in StringFor.
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

void Endpoint(std::vector<uint8_t>& c, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    c.insert(c.end(), {7, USB_DT_ENDPOINT, address, attributes});
    Put16(c, maxPacket);
    c.push_back(interval);
}

std::vector<uint8_t> BuildConfigDescriptor(const DeviceRecord& r) {
    // Bytes 2 and 3, the total length, stay zero until all descriptors are in place. The rest says
    // one interface, configuration value 1, bus powered, and 50 units of 2 mA, which is 100 mA.
    std::vector<uint8_t> c = {9, USB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 50};
    switch (r.framing) {
    case vtoken::kFramingHid:
        // The fifth byte of each interface descriptor is its endpoint count. It must equal the
        // number of Endpoint calls that follow, as ParseConfig allocates its array from it. This
        // branch comes to 9 + 9 + 9 + 7 + 7 = 41 bytes.
        c.insert(c.end(), {9, USB_DT_INTERFACE, 0, 0, 2, 0x03, 0, 0, 0});
        c.insert(c.end(), {9, USB_DT_HID, 0x11, 0x01, 0, 1, USB_DT_REPORT, 34, 0});
        Endpoint(c, 0x83, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1);
        Endpoint(c, 0x04, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1);
        break;
    case vtoken::kFramingCcid: {
        c.insert(c.end(), {9, USB_DT_INTERFACE, 0, 0, 3, 0x0B, 0, 0, 0});
        // 0x36 is the length, 54 bytes, and the fields below must fill exactly that. Adding or
        // resizing one shifts the offsets at which readers look up dwFeatures and the maximum
        // message length. With three endpoints the whole configuration is 9 + 9 + 54 + 21 = 93
        // bytes.
        std::vector<uint8_t> ccid = {0x36, 0x21};
        Put16(ccid, 0x0110);            // bcdCCID
        ccid.push_back(0);              // bMaxSlotIndex
        ccid.push_back(0x07);           // bVoltageSupport
        Put32(ccid, 0x00000002);        // dwProtocols: T=1
        Put32(ccid, 4000);              // dwDefaultClock
        Put32(ccid, 4000);              // dwMaximumClock
        ccid.push_back(0);              // bNumClockSupported
        Put32(ccid, 10752);             // dwDataRate
        Put32(ccid, 344086);            // dwMaxDataRate
        ccid.push_back(0);              // bNumDataRatesSupported
        Put32(ccid, 254);               // dwMaxIFSD
        Put32(ccid, 0);                 // dwSynchProtocols
        Put32(ccid, 0);                 // dwMechanical
        Put32(ccid, r.ccidFeatures);    // dwFeatures (offset 40)
        Put32(ccid, r.ccidMaxMessage);  // dwMaxCCIDMessageLength (offset 44)
        ccid.insert(ccid.end(), {0xFF, 0xFF, 0, 0, 0, 1});
        c.insert(c.end(), ccid.begin(), ccid.end());
        Endpoint(c, 0x01, USB_ENDPOINT_TYPE_BULK, 64, 0);
        Endpoint(c, 0x82, USB_ENDPOINT_TYPE_BULK, 64, 0);
        Endpoint(c, 0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 0x10);
        break;
    }
    default:
        // Mass storage class, SCSI command set, bulk-only transport. With two endpoints the
        // configuration is 9 + 9 + 14 = 32 bytes.
        c.insert(c.end(), {9, USB_DT_INTERFACE, 0, 0, 2, 0x08, 0x06, 0x50, 0});
        Endpoint(c, 0x81, USB_ENDPOINT_TYPE_BULK, 64, 0);
        Endpoint(c, 0x02, USB_ENDPOINT_TYPE_BULK, 64, 0);
        break;
    }
    // The large-read models carry a vendor descriptor that brings the total to 65 bytes.
    if (r.largeRead && r.framing != vtoken::kFramingCcid && c.size() < 65) {
        // The filler is itself a well-formed descriptor whose first byte is its own length, so
        // parsers can step over it. The bulk-only layout needs 65 - 32 = 33 bytes: 33, 0xFF and 31
        // zeros. HID needs 65 - 41 = 24.
        uint8_t pad = uint8_t(65 - c.size());
        c.push_back(pad);
        c.push_back(0xFF);
        c.insert(c.end(), pad - 2u, 0);
    }
    // Filled in last so that the filler is counted too. A 93-byte configuration gives 5D 00.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

unsigned char* CopyExtra(const std::vector<uint8_t>& raw, size_t from, size_t to, int& len) {
    // Copies the half-open range from..to into memory of its own. An empty range yields a null
    // pointer and length 0, so a caller can test either one.
    len = int(to - from);
    if (len <= 0) {
        len = 0;
        return nullptr;
    }
    auto* p = static_cast<unsigned char*>(malloc(size_t(len)));
    memcpy(p, raw.data() + from, size_t(len));
    return p;
}

// Parses the configuration as libusb 0.1 does: descriptors that follow the configuration, an interface or an
// endpoint descriptor, up to the next interface or endpoint descriptor, are that descriptor's 'extra'.
usb_config_descriptor* ParseConfig(const std::vector<uint8_t>& raw) {
    // calloc leaves every field not set below at zero or null, including the configuration's own
    // extra. The input is expected to have the shape BuildConfigDescriptor produces: a 9-byte
    // header directly followed by the single interface descriptor.
    auto* cfg = static_cast<usb_config_descriptor*>(calloc(1, sizeof(usb_config_descriptor)));
    cfg->bLength = raw[0];
    cfg->bDescriptorType = raw[1];
    cfg->wTotalLength = uint16_t(raw[2] | raw[3] << 8);
    cfg->bNumInterfaces = raw[4];
    cfg->bConfigurationValue = raw[5];
    cfg->iConfiguration = raw[6];
    cfg->bmAttributes = raw[7];
    cfg->MaxPower = raw[8];
    cfg->interface = static_cast<usb_interface*>(calloc(1, sizeof(usb_interface)));
    cfg->interface->num_altsetting = 1;
    auto* alt = static_cast<usb_interface_descriptor*>(calloc(1, sizeof(usb_interface_descriptor)));
    cfg->interface->altsetting = alt;

    size_t pos = 9;
    size_t ifAt = pos;
    alt->bLength = raw[ifAt];
    alt->bDescriptorType = raw[ifAt + 1];
    alt->bInterfaceNumber = raw[ifAt + 2];
    alt->bAlternateSetting = raw[ifAt + 3];
    alt->bNumEndpoints = raw[ifAt + 4];
    alt->bInterfaceClass = raw[ifAt + 5];
    alt->bInterfaceSubClass = raw[ifAt + 6];
    alt->bInterfaceProtocol = raw[ifAt + 7];
    alt->iInterface = raw[ifAt + 8];
    alt->endpoint =
        static_cast<usb_endpoint_descriptor*>(calloc(alt->bNumEndpoints, sizeof(usb_endpoint_descriptor)));
    pos += raw[ifAt];
    // Steps over class descriptors by their length byte until the first endpoint; a zero length
    // ends the walk, which would otherwise never advance. For HID the walk goes from 18 to 27 and
    // extra is 9 bytes. For CCID it goes from 18 to 72, giving the 54-byte class descriptor. The
    // bulk-only layout has an endpoint at once, so extra is null.
    size_t extraFrom = pos;
    while (pos + 1 < raw.size() && raw[pos + 1] != USB_DT_ENDPOINT && raw[pos] > 0) pos += raw[pos];
    alt->extra = CopyExtra(raw, extraFrom, pos, alt->extralen);
    // The size check stops the loop before a truncated endpoint, whatever count the interface
    // claims.
    for (int e = 0; e < alt->bNumEndpoints && pos + 7 <= raw.size(); ++e) {
        usb_endpoint_descriptor& ep = alt->endpoint[e];
        ep.bLength = raw[pos];
        ep.bDescriptorType = raw[pos + 1];
        ep.bEndpointAddress = raw[pos + 2];
        ep.bmAttributes = raw[pos + 3];
        ep.wMaxPacketSize = uint16_t(raw[pos + 4] | raw[pos + 5] << 8);
        ep.bInterval = raw[pos + 6];
        pos += raw[pos];
        // Whatever follows an endpoint belongs to it. In the large-read bulk-only layout the
        // second endpoint ends at 32, so the filler from 32 to 65 becomes its 33-byte extra.
        extraFrom = pos;
        while (pos + 1 < raw.size() && raw[pos + 1] != USB_DT_ENDPOINT && raw[pos + 1] != USB_DT_INTERFACE &&
               raw[pos] > 0)
            pos += raw[pos];
        ep.extra = CopyExtra(raw, extraFrom, pos, ep.extralen);
    }
    return cfg;
}

// Builds the device but leaves it off the bus and out of g_devices; usb_find_devices does both.
VDevice* MakeDevice(const DeviceRecord& rec) {
    auto* v = new VDevice();
    memset(&v->dev, 0, sizeof v->dev);
    v->rec = rec;
    v->rawDevice = BuildDeviceDescriptor(rec);
    v->rawConfig = BuildConfigDescriptor(rec);
    snprintf(v->dev.filename, sizeof v->dev.filename, "%s", rec.filename.c_str());
    // Works as a plain copy because the structure has the wire layout and, on a little-endian
    // host, the same byte order.
    memcpy(&v->dev.descriptor, v->rawDevice.data(), sizeof v->dev.descriptor);
    v->dev.config = ParseConfig(v->rawConfig);
    // The file name is read as a decimal number, so "003" becomes 3.
    v->dev.devnum = uint8_t(atoi(rec.filename.c_str()));
    v->dev.dev = v;
    return v;
}

// ---- list maintenance ----

uint32_t g_instance = 0;  // daemon run whose devices g_devices holds

// Reads the run's instance number, the record count, then that many records. A failed call, a
// negative status or a short answer all return false, and instance may then be unset.
bool FetchList(std::vector<DeviceRecord>& out, uint32_t& instance) {
    int32_t status;
    std::vector<uint8_t> answer;
    if (!vtoken::CallPath(vtoken::SocketPathFromEnv(), vtoken::kOpList, {}, status, answer) || status < 0)
        return false;
    ByteReader r(answer);
    uint32_t count;
    if (!r.u32(instance) || !r.u32(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        DeviceRecord d;
        if (!ReadDeviceRecord(r, d)) return false;
        out.push_back(d);
    }
    return true;
}

usb_bus* BusFor(const std::string& name, int& added) {
    auto it = g_busByName.find(name);
    if (it != g_busByName.end()) return it->second;
    auto* bus = static_cast<usb_bus*>(calloc(1, sizeof(usb_bus)));
    snprintf(bus->dirname, sizeof bus->dirname, "%s", name.c_str());
    // "002" becomes 2; a name that does not start with a number becomes 0.
    bus->location = uint32_t(strtoul(name.c_str(), nullptr, 10));
    // Buses keep the order in which they appeared.
    usb_bus** tail = &usb_busses;
    // prev is overwritten at each step and so ends as the last bus, or stays null when the list
    // was empty.
    while (*tail) {
        bus->prev = *tail;
        tail = &(*tail)->next;
    }
    *tail = bus;
    g_busByName[name] = bus;
    ++added;
    return bus;
}

// The neighbours are joined before the device's own links are cleared. dev.bus and the
// configuration stay in place for callers that still hold the device, but following next from it
// now ends at once. The caller must hold g_lock.
void Unlink(VDevice* v) {
    usb_bus* bus = v->dev.bus;
    if (v->dev.prev) v->dev.prev->next = v->dev.next;
    else if (bus) bus->devices = v->dev.next;
    if (v->dev.next) v->dev.next->prev = v->dev.prev;
    v->dev.next = v->dev.prev = nullptr;
    v->linked = false;
}

// Appends at the tail, so devices appear in the order they were linked. The device must not be in
// a list already; usb_find_devices checks the linked flag first. The caller must hold g_lock.
void Link(VDevice* v, usb_bus* bus) {
    v->dev.bus = bus;
    struct usb_device** tail = &bus->devices;
    struct usb_device* last = nullptr;
    while (*tail) {
        last = *tail;
        tail = &(*tail)->next;
    }
    *tail = &v->dev;
    v->dev.prev = last;
    v->dev.next = nullptr;
    v->linked = true;
}

// ---- handle calls ----

int HandleCall(usb_dev_handle* h, uint16_t op, const std::vector<uint8_t>& payload, std::vector<uint8_t>* answer) {
    // Every daemon request of an open handle passes through here, including the first one from
    // usb_open.
    std::lock_guard<std::mutex> guard(h->mu);
    // Two rounds let a handle outlive a dropped connection: if the exchange fails, the socket is
    // closed and the request is sent once more over a new one. Each payload names the token by id,
    // so the new connection needs no set-up before it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (h->fd < 0 || h->pid != getpid()) {
            // A forked child must not share its parent's connection: it drops its copy and connects anew.
            if (h->fd >= 0) close(h->fd);
            // Failure to connect ends the call at once, without a second round.
            h->fd = vtoken::ConnectSocket(vtoken::SocketPathFromEnv());
            h->pid = getpid();
            if (h->fd < 0) return -ENODEV;
        }
        int32_t status;
        std::vector<uint8_t> ans;
        // True means an answer arrived, even if its status is an error such as -32. That status
        // goes back to the caller unchanged and is not retried; only a broken exchange reaches the
        // second round.
        if (vtoken::Call(h->fd, op, payload, status, ans)) {
            if (answer) *answer = std::move(ans);
            return status;
        }
        close(h->fd);
        h->fd = -1;
    }
    return -ENODEV;
}

int Transfer(usb_dev_handle* h, int ep, uint8_t type, char* bytes, int size, int timeout) {
    if (!h || size < 0 || (size > 0 && !bytes)) return -EINVAL;
    // The direction comes from the top bit of the endpoint address alone, which the public
    // wrappers force to suit the call.
    bool in = (ep & USB_ENDPOINT_IN) != 0;
    ByteWriter w;
    // The field order is the wire format and must match what the daemon reads. The process id goes
    // with each request because a handle can be used by a forked child. Only OUT transfers append
    // data; for IN, size just says how much the host will accept.
    w.u32(h->id);
    w.u8(uint8_t(ep));
    w.u8(type);
    w.u16(0);
    w.i32(timeout);
    w.u32(uint32_t(getpid()));
    w.u32(uint32_t(size));
    if (!in) w.bytes(reinterpret_cast<const uint8_t*>(bytes), size_t(size));
    std::vector<uint8_t> answer;
    int rc = HandleCall(h, vtoken::kOpTransfer, w.data(), &answer);
    if (rc >= 0 && in) {
        // The copy is limited to the caller's buffer. An IN transfer returns the number of bytes
        // copied, not the daemon's status, so 13 bytes read into a 64-byte buffer give 13. An OUT
        // transfer returns the status itself.
        size_t n = answer.size() < size_t(size) ? answer.size() : size_t(size);
        if (n) memcpy(bytes, answer.data(), n);
        rc = int(n);
    }
    if (rc < 0) SetError(in ? "read" : "write", rc);
    return rc;
}

// Shared path for requests that carry one number and bring back only a status. value means
// whatever kind makes of it: an interface, a configuration, an alternate setting or a packed
// control request.
int DeviceOp(usb_dev_handle* h, uint32_t kind, int value) {
    if (!h) return -EINVAL;
    ByteWriter w;
    w.u32(h->id);
    w.u32(kind);
    w.i32(value);
    w.u32(uint32_t(getpid()));
    int rc = HandleCall(h, vtoken::kOpDeviceOp, w.data(), nullptr);
    if (rc < 0) SetError("device request", rc);
    return rc;
}

VDevice* Owner(usb_dev_handle* h) { return h && h->device ? static_cast<VDevice*>(h->device->dev) : nullptr; }

// An empty result stands for a string that does not exist, and both callers turn it into -EPIPE.
std::string StringFor(VDevice* v, int index) {
    switch (index) {
    case 1: return qv::settings::kManufacturer;
    case 2: return qv::settings::kModel;
    case 3: return v->rec.serial;
    default: return std::string();
    }
}

// Answers from the bytes stored with the device and does not contact the daemon, so it still works
// after the token has left the bus. Unknown types and indexes give -EPIPE, the error of a stalled
// control request.
int Descriptor(usb_dev_handle* h, unsigned char type, unsigned char index, void* buf, int size) {
    VDevice* v = Owner(h);
    if (!v || !buf || size < 0) return -EINVAL;
    std::vector<uint8_t> d;
    if (type == USB_DT_DEVICE) d = v->rawDevice;
    else if (type == USB_DT_CONFIG && index == 0) d = v->rawConfig;
    else if (type == USB_DT_STRING && index == 0) d = {4, USB_DT_STRING, 0x09, 0x04};
    else if (type == USB_DT_STRING) {
        std::string s = StringFor(v, index);
        if (s.empty()) return -EPIPE;
        // Each byte is widened to one UTF-16LE unit, which is right for ASCII text. "VT-B" becomes
        // 0A 03 56 00 54 00 2D 00 42 00. The length is a single byte, so a string may have at most
        // 126 characters.
        d = {uint8_t(2 + 2 * s.size()), USB_DT_STRING};
        for (char c : s) {
            d.push_back(uint8_t(c));
            d.push_back(0);
        }
    } else {
        return -EPIPE;
    }
    // A short buffer gets the beginning of the descriptor. Its length fields still give the full
    // size, so a client can read the 9-byte configuration header first and then ask for the total.
    int n = int(d.size()) < size ? int(d.size()) : size;
    memcpy(buf, d.data(), size_t(n));
    return n;
}

}  // namespace

VUSB_API void usb_init(void) {}

VUSB_API void usb_set_debug(int) {}

// Returns how many buses are new since the last call, and 0 if the daemon cannot be reached. Buses
// are only added here, not removed.
VUSB_API int usb_find_busses(void) {
    std::vector<DeviceRecord> list;
    std::lock_guard<std::mutex> guard(g_lock);
    uint32_t instance;
    if (!FetchList(list, instance)) return 0;
    int added = 0;
    for (const auto& d : list) BusFor(d.dirname, added);
    return added;
}

// Brings the device lists in line with the daemon and returns removals plus arrivals. A restart
// with one token before and one after counts as 2. Devices are matched by token id within one
// daemon run.
VUSB_API int usb_find_devices(void) {
    std::vector<DeviceRecord> list;
    std::lock_guard<std::mutex> guard(g_lock);
    uint32_t instance = 0;
    bool reached = FetchList(list, instance);  // an unreachable daemon is an empty bus
    int changes = 0;
    if (reached && instance != g_instance) {
        // Another daemon run: none of the devices known so far exists any more.
        for (auto& entry : g_devices) {
            if (entry.second->linked) {
                Unlink(entry.second);
                ++changes;
            }
            // Unlinked devices move here as well, since the table is cleared next and their
            // holders still need the memory.
            g_retired.push_back(entry.second);
        }
        g_devices.clear();
        g_instance = instance;
    }
    std::map<uint32_t, const DeviceRecord*> present;
    for (const auto& d : list) present[d.id] = &d;
    for (auto& entry : g_devices) {
        if (entry.second->linked && !present.count(entry.first)) {
            Unlink(entry.second);
            ++changes;
        }
    }
    // By now the known devices have been unlinked, but they stay in g_devices with g_instance
    // unchanged. If the same run answers again, they are recognised.
    if (!reached) return changes;
    int busesAdded = 0;
    for (const auto& d : list) {
        auto it = g_devices.find(d.id);
        if (it != g_devices.end() && it->second->linked) continue;
        // A known id that was unlinked gets its old VDevice back, so pointers a caller kept refer
        // to a listed device again.
        VDevice* v = it != g_devices.end() ? it->second : MakeDevice(d);
        g_devices[d.id] = v;
        // BusFor creates the bus if usb_find_busses has not seen it yet. Such a bus is not part of
        // the returned count.
        Link(v, BusFor(d.dirname, busesAdded));
        ++changes;
    }
    return changes;
}

VUSB_API struct usb_bus* usb_get_busses(void) { return usb_busses; }

VUSB_API usb_dev_handle* usb_open(struct usb_device* dev) {
    if (!dev || !dev->dev) return nullptr;
    auto* v = static_cast<VDevice*>(dev->dev);
    auto* h = new usb_dev_handle();
    h->device = dev;
    h->id = v->rec.id;
    ByteWriter w;
    w.u32(h->id);
    // The first request also makes the connection, so a missing daemon and a refused open end the
    // same way: a null handle with ENODEV as the recorded error.
    if (HandleCall(h, vtoken::kOpOpen, w.data(), nullptr) < 0) {
        SetError("open", ENODEV);
        if (h->fd >= 0) close(h->fd);
        delete h;
        return nullptr;
    }
    return h;
}

// The daemon gets no separate close request; the connection just ends. The device structure
// belongs to the bus list and is left alone.
VUSB_API int usb_close(usb_dev_handle* h) {
    if (!h) return -EINVAL;
    if (h->fd >= 0) close(h->fd);
    delete h;
    return 0;
}

VUSB_API struct usb_device* usb_device(usb_dev_handle* h) { return h ? h->device : nullptr; }

VUSB_API int usb_bulk_write(usb_dev_handle* h, int ep, const char* bytes, int size, int timeout) {
    // Clearing the direction bit makes this a write even if the caller passes 0x81. The const_cast
    // is needed for the shared signature; with the bit clear, Transfer only reads the buffer.
    return Transfer(h, ep & ~USB_ENDPOINT_IN, 0, const_cast<char*>(bytes), size, timeout);
}

VUSB_API int usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
    // Setting the direction bit lets callers give the bare endpoint number: 3 becomes 0x83.
    return Transfer(h, ep | USB_ENDPOINT_IN, 0, bytes, size, timeout);
}

VUSB_API int usb_interrupt_write(usb_dev_handle* h, int ep, const char* bytes, int size, int timeout) {
    return Transfer(h, ep & ~USB_ENDPOINT_IN, 1, const_cast<char*>(bytes), size, timeout);
}

VUSB_API int usb_interrupt_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
    return Transfer(h, ep | USB_ENDPOINT_IN, 1, bytes, size, timeout);
}

VUSB_API int usb_control_msg(usb_dev_handle* h, int requesttype, int request, int value, int index, char* bytes,
                             int size, int timeout) {
    (void)index;
    (void)timeout;
    if (!h) return -EINVAL;
    // 0x80 is a standard device-to-host request. value holds the descriptor type in the high byte
    // and the index in the low byte, so 0x0302 asks for string 2.
    if (requesttype == 0x80 && request == USB_REQ_GET_DESCRIPTOR)
        return Descriptor(h, uint8_t(value >> 8), uint8_t(value), bytes, size);
    // Other requests pass on only the type and request number, packed as in 0x21, 0x09 to 0x2109.
    // The data buffer is neither sent nor filled, and the result is the daemon's status.
    return DeviceOp(h, vtoken::kDevControl, (requesttype & 0xFF) << 8 | (request & 0xFF));
}

VUSB_API int usb_get_descriptor(usb_dev_handle* h, unsigned char type, unsigned char index, void* buf, int size) {
    return Descriptor(h, type, index, buf, size);
}

VUSB_API int usb_get_descriptor_by_endpoint(usb_dev_handle* h, int, unsigned char type, unsigned char index,
                                            void* buf, int size) {
    return Descriptor(h, type, index, buf, size);
}

VUSB_API int usb_get_string(usb_dev_handle* h, int index, int, char* buf, size_t buflen) {
    // The language argument is ignored. A descriptor's length fits in one byte, so capping the
    // buffer at 255 loses nothing and keeps the cast to int in range.
    return Descriptor(h, USB_DT_STRING, uint8_t(index), buf, int(buflen > 255 ? 255 : buflen));
}

VUSB_API int usb_get_string_simple(usb_dev_handle* h, int index, char* buf, size_t buflen) {
    VDevice* v = Owner(h);
    if (!v || !buf || buflen == 0) return -EINVAL;
    std::string s = StringFor(v, index);
    if (s.empty()) return -EPIPE;
    // One byte is kept for the terminating zero, which the result does not count: "VT-B" returns
    // 4, and in a 3-byte buffer it becomes "VT" and returns 2.
    size_t n = s.size() < buflen - 1 ? s.size() : buflen - 1;
    memcpy(buf, s.data(), n);
    buf[n] = 0;
    return int(n);
}

VUSB_API int usb_set_configuration(usb_dev_handle* h, int configuration) {
    return DeviceOp(h, vtoken::kDevSetConfig, configuration);
}

VUSB_API int usb_claim_interface(usb_dev_handle* h, int interface) { return DeviceOp(h, vtoken::kDevClaim, interface); }

VUSB_API int usb_release_interface(usb_dev_handle* h, int interface) {
    return DeviceOp(h, vtoken::kDevRelease, interface);
}

VUSB_API int usb_set_altinterface(usb_dev_handle* h, int alternate) {
    return DeviceOp(h, vtoken::kDevSetAltIf, alternate);
}

VUSB_API int usb_detach_kernel_driver_np(usb_dev_handle* h, int interface) {
    // The daemon is asked first, so an error it reports takes precedence over the fixed -ENODATA.
    int rc = DeviceOp(h, vtoken::kDevDetach, interface);
    // No kernel driver is ever bound to a virtual device.
    return rc < 0 ? rc : -ENODATA;
}

VUSB_API int usb_get_driver_np(usb_dev_handle* h, int, char* name, unsigned int namelen) {
    if (!h) return -EINVAL;
    // The name is emptied so that a caller who ignores the result does not read an uninitialised
    // buffer.
    if (name && namelen) name[0] = 0;
    return -ENODATA;
}

VUSB_API int usb_clear_halt(usb_dev_handle* h, unsigned int ep) {
    if (!h) return -EINVAL;
    ByteWriter w;
    w.u32(h->id);
    w.u32(ep);
    w.u32(uint32_t(getpid()));
    int rc = HandleCall(h, vtoken::kOpClearHalt, w.data(), nullptr);
    if (rc < 0) SetError("clear halt", rc);
    return rc;
}

VUSB_API int usb_resetep(usb_dev_handle* h, unsigned int ep) { return usb_clear_halt(h, ep); }

VUSB_API int usb_reset(usb_dev_handle* h) { return DeviceOp(h, vtoken::kDevReset, 0); }

VUSB_API char* usb_strerror(void) { return g_error; }
