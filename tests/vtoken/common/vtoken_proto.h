/*
 * Wire protocol between libvusb / vtokenctl / the fixture and the daemon.
 *
 * Stream socket (AF_UNIX). Every request is one frame:  u32 body length, u16 op, u16 zero, payload.
 * Every answer is one frame:                             u32 body length, i32 status, payload.
 * All integers little-endian and fixed width; a string is u16 length + bytes. The body length counts what follows
 * it. Status: >= 0 success (for transfers: the byte count), < 0 a negated errno (libusb 0.1 style).
 */
#ifndef VTOKEN_PROTO_H
#define VTOKEN_PROTO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kMaxFrame = 64u * 1024u * 1024u;
inline constexpr char kSocketEnv[] = "VTOKEN_SOCKET";
inline constexpr char kDefaultSocket[] = "/tmp/vtoken.sock";

// Path the clients use: $VTOKEN_SOCKET, else kDefaultSocket.
std::string SocketPathFromEnv();

enum Op : uint16_t {
    kOpHello = 1,       // -> u32 version
    kOpList = 2,        // -> u32 daemon instance (random per daemon run), u32 count, count x DeviceRecord
    kOpOpen = 3,        // u32 token -> status
    kOpTransfer = 4,    // u32 token, u8 endpoint, u8 type (0 bulk, 1 interrupt), u16 0, i32 timeout, u32 pid,
                        // u32 length, [bytes when the endpoint is OUT] -> status = result, payload = bytes read
    kOpClearHalt = 5,   // u32 token, u32 endpoint, u32 pid
    kOpDeviceOp = 6,    // u32 token, u32 DeviceOpKind, i32 value, u32 pid -> status
    kOpPlug = 20,       // TokenOptionsRecord -> u32 token, str dirname, str filename
    kOpUnplug = 21,     // u32 token
    kOpSave = 22,       // u32 token, str dir
    kOpLoad = 23,       // u32 token, str dir
    kOpTrace = 24,      // u32 token (0 all) -> u32 count, count x TraceRecord
    kOpClearTrace = 25, // u32 token (0 all)
    kOpFault = 26,      // u32 token, u16 kind, u8 direction, u8 0, i32 value, u32 skip, u32 count, str match
    kOpClearFaults = 27,// u32 token
    kOpChallenge = 28,  // u32 token -> str last challenge
    kOpShutdown = 29,
    kOpRecord = 30,     // u32 token, u8 RecordMode, u8 0, u16 0, str key, blob value -> (get) blob value
    kOpHold = 31,       // u32 token, u32 action (0 ask, 1 release) -> u32 transfers waiting for a held answer
};

// What kOpRecord does with the token's lasting state record of that key.
enum RecordMode : uint8_t { kRecordGet = 0, kRecordSet = 1, kRecordErase = 2, kRecordAppend = 3 };

enum DeviceOpKind : uint32_t {
    kDevClaim = 1, kDevRelease = 2, kDevDetach = 3, kDevReset = 4, kDevSetConfig = 5, kDevSetAltIf = 6,
    kDevControl = 7,
};

// Framing codes match vtoken::Framing of the fixture.
enum FramingCode : uint8_t { kFramingBulk = 1, kFramingHid = 2, kFramingCcid = 3 };

// What a client needs to present one device of the bus (libvusb builds the descriptors from it).
struct DeviceRecord {
    uint32_t id = 0;
    uint8_t framing = kFramingBulk;
    uint8_t largeRead = 0;
    uint8_t fingerprint = 0;
    uint16_t vendorId = 0, productId = 0, bcdDevice = 0x0100, hidResponseChunk = 0;
    uint32_t ccidMaxMessage = 2048, ccidFeatures = 0x000404BA;
    std::string dirname, filename, serial, stateDir;
};

// ---- bounded encoding ----

class ByteWriter {
public:
    void u8(uint8_t v) { m_b.push_back(v); }
    void u16(uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); }
    void u32(uint32_t v) { u16(uint16_t(v)); u16(uint16_t(v >> 16)); }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void bytes(const uint8_t* p, size_t n) { m_b.insert(m_b.end(), p, p + n); }
    void bytes(const std::vector<uint8_t>& v) { m_b.insert(m_b.end(), v.begin(), v.end()); }
    void str(const std::string& s);  // u16 length (cut at 65535) + bytes
    void blob(const std::vector<uint8_t>& v) { u32(uint32_t(v.size())); bytes(v); }
    std::vector<uint8_t>& data() { return m_b; }

private:
    std::vector<uint8_t> m_b;
};

// Reads fixed-width fields; every read checks the remaining length first.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t len) : m_p(data), m_end(data + len) {}
    explicit ByteReader(const std::vector<uint8_t>& v) : ByteReader(v.data(), v.size()) {}
    bool u8(uint8_t& v) { if (left() < 1) return false; v = *m_p++; return true; }
    bool u16(uint16_t& v) { if (left() < 2) return false; v = uint16_t(m_p[0] | m_p[1] << 8); m_p += 2; return true; }
    bool u32(uint32_t& v);
    bool i32(int32_t& v) { uint32_t u; if (!u32(u)) return false; v = int32_t(u); return true; }
    bool bytes(const uint8_t*& p, size_t n) { if (left() < n) return false; p = m_p; m_p += n; return true; }
    bool bytes(std::vector<uint8_t>& v, size_t n);
    bool str(std::string& s);
    bool blob(std::vector<uint8_t>& v);
    size_t left() const { return size_t(m_end - m_p); }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

void WriteDeviceRecord(ByteWriter& w, const DeviceRecord& d);
bool ReadDeviceRecord(ByteReader& r, DeviceRecord& d);

// ---- frames over a socket ----

// Whole-buffer send/receive, retried on EINTR. False on any failure or a frame larger than kMaxFrame.
bool SendAll(int fd, const uint8_t* p, size_t n);
bool RecvAll(int fd, uint8_t* p, size_t n);
bool SendRequest(int fd, uint16_t op, const std::vector<uint8_t>& payload);
bool RecvRequest(int fd, uint16_t& op, std::vector<uint8_t>& payload);
bool SendAnswer(int fd, int32_t status, const std::vector<uint8_t>& payload);
bool RecvAnswer(int fd, int32_t& status, std::vector<uint8_t>& payload);

// Connects to a daemon socket; -1 on failure. The descriptor is close-on-exec.
int ConnectSocket(const std::string& path);

// One request/answer on a connection the caller owns.
bool Call(int fd, uint16_t op, const std::vector<uint8_t>& payload, int32_t& status, std::vector<uint8_t>& answer);
// Same on a fresh connection to the path.
bool CallPath(const std::string& path, uint16_t op, const std::vector<uint8_t>& payload, int32_t& status,
              std::vector<uint8_t>& answer);

// ---- hex ----
std::string Hex(const uint8_t* data, size_t len);
std::string Hex(const std::vector<uint8_t>& bytes);
bool Unhex(const std::string& text, std::vector<uint8_t>& out);
std::vector<uint8_t> Unhex(const std::string& text);

}  // namespace vtoken

#endif
