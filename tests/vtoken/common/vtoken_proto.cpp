// Socket frames, bounded field encoding and hex helpers shared by the daemon and its clients.
#include "common/vtoken_proto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "test_support/hex.h"

namespace vtoken {

// Carries the protocol's bytes in three layers. ByteWriter and ByteReader turn fields into
// little-endian bytes and back, the frame helpers put a length and one 32-bit head word before a
// payload, and Call and CallPath pair one request with one answer. Requests and answers share the
// same frame code and differ only in how the head word is read, as an operation or as a signed
// status. Fields carry no tags, so reader and writer must name them in the same order. The hex
// helpers at the end stand apart from the wire format.
std::string SocketPathFromEnv() {
    const char* env = getenv(kSocketEnv);
    return (env && *env) ? std::string(env) : std::string(kDefaultSocket);
}

// The cut keeps the u16 length and the bytes that follow in step: a 70000-byte string is sent as
// length 65535 and 65535 bytes, so the next field still starts where the reader expects it.
void ByteWriter::str(const std::string& s) {
    size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
    u16(uint16_t(n));
    bytes(reinterpret_cast<const uint8_t*>(s.data()), n);
}

bool ByteReader::u32(uint32_t& v) {
    if (left() < 4) return false;
    v = uint32_t(m_p[0]) | uint32_t(m_p[1]) << 8 | uint32_t(m_p[2]) << 16 | uint32_t(m_p[3]) << 24;
    m_p += 4;
    return true;
}

// The pointer overload does the bounds check and the advance; only then are the bytes copied, so a
// huge length from the wire fails before anything is allocated and v stays as it was.
bool ByteReader::bytes(std::vector<uint8_t>& v, size_t n) {
    const uint8_t* p;
    if (!bytes(p, n)) return false;
    v.assign(p, p + n);
    return true;
}

bool ByteReader::str(std::string& s) {
    uint16_t n;
    const uint8_t* p;
    if (!u16(n) || !bytes(p, n)) return false;
    s.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

bool ByteReader::blob(std::vector<uint8_t>& v) {
    uint32_t n;
    return u32(n) && bytes(v, n);
}

// 24 fixed bytes, then four strings. The record has no length of its own, so a new or moved field
// must change here and in ReadDeviceRecord together, or every later field and record is misread.
void WriteDeviceRecord(ByteWriter& w, const DeviceRecord& d) {
    w.u32(d.id);
    w.u8(d.framing);
    w.u8(d.largeRead);
    w.u8(d.fingerprint);
    w.u8(0);
    w.u16(d.vendorId);
    w.u16(d.productId);
    w.u16(d.bcdDevice);
    w.u16(d.hidResponseChunk);
    w.u32(d.ccidMaxMessage);
    w.u32(d.ccidFeatures);
    w.str(d.dirname);
    w.str(d.filename);
    w.str(d.serial);
    w.str(d.stateDir);
}

bool ReadDeviceRecord(ByteReader& r, DeviceRecord& d) {
    uint8_t pad;
    return r.u32(d.id) && r.u8(d.framing) && r.u8(d.largeRead) && r.u8(d.fingerprint) && r.u8(pad) &&
           r.u16(d.vendorId) && r.u16(d.productId) && r.u16(d.bcdDevice) && r.u16(d.hidResponseChunk) &&
           r.u32(d.ccidMaxMessage) && r.u32(d.ccidFeatures) && r.str(d.dirname) && r.str(d.filename) &&
           r.str(d.serial) && r.str(d.stateDir);
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would by
        // default end the process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the peer closed, which is a failure here even between frames, because the
        // caller still expects n bytes.
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

namespace {

bool SendFrame(int fd, uint32_t head, const std::vector<uint8_t>& payload) {
    if (payload.size() > kMaxFrame - 4) return false;
    ByteWriter w;
    // The length counts the head word but not itself: a 5-byte payload gives 9, and 13 bytes go
    // out.
    w.u32(uint32_t(payload.size() + 4));
    w.u32(head);
    w.bytes(payload);
    return SendAll(fd, w.data().data(), w.data().size());
}

bool RecvFrame(int fd, uint32_t& head, std::vector<uint8_t>& payload) {
    uint8_t hdr[8];
    if (!RecvAll(fd, hdr, sizeof hdr)) return false;
    ByteReader r(hdr, sizeof hdr);
    uint32_t len;
    r.u32(len);
    r.u32(head);
    // Checked before the resize: a length of 3 would wrap in len - 4, and the upper bound limits
    // what a bad header can make us allocate.
    if (len < 4 || len > kMaxFrame) return false;
    payload.resize(len - 4);
    return payload.empty() || RecvAll(fd, payload.data(), payload.size());
}

}  // namespace

// Widening op to 32 bits little-endian yields the u16 op followed by the u16 zero of the request
// layout.
bool SendRequest(int fd, uint16_t op, const std::vector<uint8_t>& payload) { return SendFrame(fd, op, payload); }

bool RecvRequest(int fd, uint16_t& op, std::vector<uint8_t>& payload) {
    uint32_t head;
    if (!RecvFrame(fd, head, payload)) return false;
    op = uint16_t(head);
    return true;
}

bool SendAnswer(int fd, int32_t status, const std::vector<uint8_t>& payload) {
    return SendFrame(fd, uint32_t(status), payload);
}

bool RecvAnswer(int fd, int32_t& status, std::vector<uint8_t>& payload) {
    uint32_t head;
    if (!RecvFrame(fd, head, payload)) return false;
    status = int32_t(head);
    return true;
}

int ConnectSocket(const std::string& path) {
    sockaddr_un addr{};
    // The strict bound leaves room for the terminating zero, which the zeroed addr already
    // supplies.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True means only that an answer arrived; a refusal is a negative status, which the caller must
// check.
bool Call(int fd, uint16_t op, const std::vector<uint8_t>& payload, int32_t& status, std::vector<uint8_t>& answer) {
    return fd >= 0 && SendRequest(fd, op, payload) && RecvAnswer(fd, status, answer);
}

bool CallPath(const std::string& path, uint16_t op, const std::vector<uint8_t>& payload, int32_t& status,
              std::vector<uint8_t>& answer) {
    int fd = ConnectSocket(path);
    if (fd < 0) return false;
    bool ok = Call(fd, op, payload, status, answer);
    close(fd);
    return ok;
}

// The trace form of the tests' own hex helper, so that expectations and traces read alike.
std::string Hex(const uint8_t* data, size_t len) { return qvtest::ToHex(data, len); }

std::string Hex(const std::vector<uint8_t>& bytes) { return qvtest::ToHex(bytes); }

// Accepts both cases and separators between whole bytes: "0A:ff" gives 0A FF, while "0 A" fails.
// Empty text succeeds with no bytes, and on failure out is left empty.
bool Unhex(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    // The pending high digit, or -1 when the next digit starts a new byte.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-') {
            if (high >= 0) { out.clear(); return false; }  // a lone digit between separators
            continue;
        } else {
            out.clear();
            return false;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) { out.clear(); return false; }
    return true;
}

// Malformed text gives an empty vector, just as empty text does; use the bool form where the
// difference matters.
std::vector<uint8_t> Unhex(const std::string& text) {
    std::vector<uint8_t> out;
    Unhex(text, out);
    return out;
}

}  // namespace vtoken
