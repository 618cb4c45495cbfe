#include "daemon/vtoken_daemon.h"

#include "common/vtoken_proto.h"
#include "daemon/usb_framing.h"
#include "model/token_model.h"
#include "qv_settings.h"

#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>

namespace vtoken::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// Fault kinds as the fixture numbers them (vtoken::FaultKind).
enum FaultCode : uint16_t {
    kFaultNoAnswer = 1, kFaultShort = 2, kFaultOverlong = 3, kFaultGarbled = 4, kFaultBadCsw = 5,
    kFaultStatusWord = 6, kFaultUsbError = 7, kFaultPull = 8, kFaultDeviceOp = 9, kFaultOpen = 10,
    kFaultHidEcho = 11, kFaultHidNotReady = 12, kFaultStallAfter = 13, kFaultTimeExtension = 14,
    kFaultCcidFailed = 15, kFaultDelay = 16, kFaultPullAfter = 17, kFaultHold = 18, kFaultLast = 18,
};

// A transfer result that no transfer gives: the request waits in the server for a held answer.
constexpr int32_t kDeferred = INT32_MIN;
// How long a transfer into another connection's unfinished exchange waits to learn whether that connection's
// process is gone (its socket closes a moment after its locks are released).
constexpr int kGoneCheckMs = 200;
constexpr uint32_t kMaxDelayMs = 600000;
// The due time of an answer held until the test releases it.
constexpr Clock::time_point kHeldUntilReleased = Clock::time_point::max();

// A request that waits for a held answer: set by the bus for a deferred transfer, read back by the server.
struct Deferral {
    uint32_t device = 0;
    int32_t timeoutMs = 0;  // the transfer's own time-out (<= 0: none)
    bool expired = false;   // in: the time-out has passed; a still held answer gives -110
};

// Faults that wait for a transfer or a device request rather than a command.
bool IsUsbLevel(uint16_t kind) { return kind == kFaultUsbError || kind == kFaultDeviceOp || kind == kFaultOpen; }
enum TraceKind : uint8_t { kTrOut = 1, kTrIn = 2, kTrControl = 3, kTrApdu = 4, kTrAnswer = 5, kTrEvent = 6 };

struct Fault {
    uint16_t kind = 0;
    int32_t value = 0;
    std::vector<uint8_t> match;
    uint8_t direction = 0;  // 0 any, 1 out, 2 in
    uint32_t skip = 0;
    uint32_t count = 1;
};

struct TraceRec {
    uint8_t kind;
    uint8_t endpoint;
    uint32_t token;
    int32_t result;
    uint32_t pid;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class Bus;

class Device : public ExchangeSink {
public:
    Device(Bus& bus, DeviceRecord record, model::TokenState state)
        : m_bus(bus), rec(std::move(record)), token(std::move(state)) {
        framing = UsbFraming::Create(rec, *this);
    }

    Exchange Run(const std::vector<uint8_t>& command, uint8_t channel, bool allowTrailing) override;
    void Served(const std::vector<uint8_t>& command, const std::vector<uint8_t>& answer) override;
    void PowerCycled() override { token.Reset(); }

    // The APDU-level faults that this command meets: the first of each kind, and of the kinds that replace the
    // answer (no answer, pull, status word) only the first one of them all.
    std::vector<Fault> TakeCommandFaults(const std::vector<uint8_t>& command);
    // A libusb error for this transfer direction (1 out, 2 in); 0 when none.
    int32_t TakeUsbError(uint8_t direction) { return TakeUsbFault(kFaultUsbError, direction); }
    // The value of the first fault of that kind that applies now (skip and count counted); 0 when none.
    int32_t TakeUsbFault(uint16_t kind, uint8_t direction = 0);

    // The token answers only after this much time (a delay fault, or a command that takes long).
    void HoldAnswer(uint32_t ms) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms > kMaxDelayMs ? kMaxDelayMs : ms);
        if (until > heldUntil) heldUntil = until;
    }
    // The answer waits until the test releases it or the exchange is dropped.
    void HoldUntilReleased() { heldUntil = kHeldUntilReleased; }
    bool Held(Clock::time_point now) const { return heldUntil > now; }

    Bus& m_bus;
    DeviceRecord rec;
    model::Token token;
    std::unique_ptr<UsbFraming> framing;
    std::vector<Fault> faults;
    bool pulled = false;
    uint32_t pid = 0;  // process of the transfer being served
    Clock::time_point heldUntil{};
    uint64_t exchangeConn = 0;  // the connection of the last transfer, whose exchange the framing holds
};

class Bus {
public:
    void Trace(uint8_t kind, uint32_t token, uint8_t endpoint, int32_t result, uint32_t pid,
               std::vector<uint8_t> bytes) {
        m_trace.push_back({kind, endpoint, token, result, pid, std::move(bytes)});
        while (m_trace.size() > kTraceLimit) m_trace.pop_front();
    }

    // Handles one request of connection 'conn'; false asks the server to stop after answering. A status of
    // kDeferred: the request waits (deferral says for which device) and is handled again once HeldUntil of that
    // device has passed, or with deferral.expired set once its own time-out has.
    bool Handle(uint16_t op, const std::vector<uint8_t>& payload, uint64_t conn, int32_t& status, ByteWriter& out,
                Deferral& deferral);

    // When a held answer of the device is due; a time in the past for a device without one or gone.
    Clock::time_point HeldUntil(uint32_t id) {
        Device* dev = Find(id);
        return dev ? dev->heldUntil : Clock::time_point{};
    }

    void ConnectionOpened(uint64_t conn, int fd) { m_conns[conn] = fd; }
    // A connection closed (its process may have died mid-exchange): an exchange it left unfinished is dropped,
    // so the next process's command is not answered with this one's data.
    void ConnectionClosed(uint64_t conn) {
        m_conns.erase(conn);
        m_waiting.erase(conn);
        for (auto& d : m_devices)
            if (d.second->exchangeConn == conn) DropExchange(*d.second, "exchange of a closed connection dropped");
    }

private:
    void DropExchange(Device& dev, const char* why) {
        if (!dev.framing->Idle() || dev.Held(Clock::now())) {
            dev.framing->DropExchange();
            dev.heldUntil = {};
            Trace(kTrEvent, dev.rec.id, 0, 0, 0, Text(why));
        }
        dev.exchangeConn = 0;
    }
    // True when the connection is closed, or closes within kGoneCheckMs.
    bool ConnectionGone(uint64_t conn) {
        auto it = m_conns.find(conn);
        if (it == m_conns.end()) return true;
        pollfd p{it->second, 0, 0};
        return poll(&p, 1, kGoneCheckMs) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    int32_t Record(ByteReader& r, ByteWriter& out);
    int32_t Hold(ByteReader& r, ByteWriter& out);

    static constexpr size_t kTraceLimit = 200000;

    Device* Find(uint32_t id) {
        auto it = m_devices.find(id);
        return it == m_devices.end() ? nullptr : it->second.get();
    }
    void Remove(uint32_t id, const char* why) {
        auto it = m_devices.find(id);
        if (it == m_devices.end()) return;
        Trace(kTrEvent, id, 0, 0, 0, Text(why));
        // A token that lost power keeps what it had stored: its state can still be saved and plugged again.
        if (it->second->pulled) m_pulledStates[id] = it->second->token.State();
        m_devices.erase(it);
    }
    int32_t Plug(ByteReader& r, ByteWriter& out);
    int32_t Transfer(ByteReader& r, ByteWriter& out, uint64_t conn, Deferral& deferral);

    std::map<uint32_t, std::unique_ptr<Device>> m_devices;
    std::map<uint64_t, int> m_conns;  // open connections and their sockets
    std::map<uint64_t, uint32_t> m_waiting;  // connections whose transfer waits for a held answer, and the device
    std::map<uint32_t, model::TokenState> m_pulledStates;
    std::deque<TraceRec> m_trace;
    uint32_t m_nextId = 1;
    // Tells clients that a restarted daemon's token 1 is not the old daemon's token 1.
    uint32_t m_instance = uint32_t(std::random_device()()) | 1u;
};

bool ReplacesAnswer(uint16_t kind) {
    return kind == kFaultNoAnswer || kind == kFaultPull || kind == kFaultStatusWord || kind == kFaultPullAfter;
}

std::vector<Fault> Device::TakeCommandFaults(const std::vector<uint8_t>& command) {
    std::vector<Fault> taken;
    bool replaced = false;
    for (auto it = faults.begin(); it != faults.end();) {
        bool kindTaken = std::any_of(taken.begin(), taken.end(), [&](const Fault& f) { return f.kind == it->kind; });
        if (IsUsbLevel(it->kind) || kindTaken || (replaced && ReplacesAnswer(it->kind)) ||
            it->match.size() > command.size() || !std::equal(it->match.begin(), it->match.end(), command.begin())) {
            ++it;
            continue;
        }
        if (it->skip > 0) {
            --it->skip;
            ++it;
            continue;
        }
        taken.push_back(*it);
        replaced |= ReplacesAnswer(it->kind);
        if (--it->count == 0) it = faults.erase(it);
        else ++it;
    }
    return taken;
}

int32_t Device::TakeUsbFault(uint16_t kind, uint8_t direction) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->kind != kind || (it->direction != 0 && direction != 0 && it->direction != direction)) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        int32_t value = kind == kFaultOpen ? kErrNoDevice : it->value;
        if (--it->count == 0) faults.erase(it);
        return value;
    }
    return 0;
}

Exchange Device::Run(const std::vector<uint8_t>& command, uint8_t channel, bool allowTrailing) {
    Exchange ex;
    m_bus.Trace(kTrApdu, rec.id, 0, 0, pid, command);
    std::vector<Fault> taken = TakeCommandFaults(command);
    for (const Fault& f : taken) {
        char note[64];
        snprintf(note, sizeof note, "fault %u %d", unsigned(f.kind), int(f.value));
        m_bus.Trace(kTrEvent, rec.id, 0, 0, pid, Text(note));
        if (f.kind == kFaultDelay && f.value > 0) HoldAnswer(uint32_t(f.value));
        if (f.kind == kFaultHold) HoldUntilReleased();
    }
    for (const Fault& f : taken) {
        switch (f.kind) {
        case kFaultNoAnswer:
            ex.silent = true;
            return ex;
        case kFaultPull:
            ex.silent = true;
            pulled = true;
            return ex;
        case kFaultStatusWord:
            ex.answer = {uint8_t(f.value >> 8), uint8_t(f.value)};
            m_bus.Trace(kTrAnswer, rec.id, 0, 0, pid, ex.answer);
            return ex;
        case kFaultPullAfter:
            // The token carries the command out and loses power before it answers.
            token.Process(command.data(), command.size(), channel, allowTrailing);
            ex.silent = true;
            pulled = true;
            return ex;
        default:
            break;
        }
    }
    ex.answer = token.Process(command.data(), command.size(), channel, allowTrailing);
    if (uint32_t ms = token.TakeAnswerDelay()) {
        char note[48];
        snprintf(note, sizeof note, "answer held %u ms", unsigned(ms));
        m_bus.Trace(kTrEvent, rec.id, 0, 0, pid, Text(note));
        HoldAnswer(ms);
    }
    for (const Fault& f : taken) {
        switch (f.kind) {
        case kFaultShort:
            if (f.value >= 0 && size_t(f.value) < ex.answer.size()) ex.answer.resize(size_t(f.value));
            break;
        case kFaultOverlong:
            if (f.value > 0 && f.value <= 65536)
                ex.answer.insert(ex.answer.end() - 2, size_t(f.value), uint8_t(0xA5));
            break;
        case kFaultGarbled:
            ex.garbled = true;
            break;
        case kFaultBadCsw:
            ex.badCsw = (f.value >= 0 && f.value <= 2) ? f.value : 0;
            break;
        case kFaultStallAfter:
            ex.stallAfter = f.value >= 0 ? f.value : 0;
            break;
        case kFaultHidEcho:
            ex.echoes = f.value > 0 && f.value < 1000 ? unsigned(f.value) : 1;
            break;
        case kFaultHidNotReady:
            ex.notReady = f.value > 0 && f.value < 1000 ? unsigned(f.value) : 1;
            break;
        case kFaultCcidFailed:
            ex.ccidError = f.value & 0xFF;
            break;
        case kFaultTimeExtension:
            ex.timeExtensions = f.value > 0 && f.value < 1000 ? unsigned(f.value) : 1;
            break;
        default:
            break;
        }
    }
    m_bus.Trace(kTrAnswer, rec.id, 0, 0, pid, ex.answer);
    return ex;
}

void Device::Served(const std::vector<uint8_t>& command, const std::vector<uint8_t>& answer) {
    m_bus.Trace(kTrApdu, rec.id, 0, 0, pid, command);
    m_bus.Trace(kTrAnswer, rec.id, 0, 0, pid, answer);
}

bool ValidName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (c == '/' || c == ':' || c < 0x21 || c > 0x7E) return false;
    return true;
}

int32_t Bus::Plug(ByteReader& r, ByteWriter& out) {
    DeviceRecord rec;
    if (!ReadDeviceRecord(r, rec)) return -EINVAL;
    if (rec.framing < kFramingBulk || rec.framing > kFramingCcid) return -EINVAL;
    if (rec.ccidMaxMessage < 64 || rec.ccidMaxMessage > 65536) return -EINVAL;
    if (rec.vendorId == 0) rec.vendorId = qv::settings::kUsbVendorId;
    if (rec.productId == 0) rec.productId = qv::settings::kUsbProductIds[0];
    if (rec.dirname.empty()) rec.dirname = "001";
    if (!ValidName(rec.dirname)) return -EINVAL;
    auto taken = [&](const std::string& file) {
        for (const auto& d : m_devices)
            if (d.second->rec.dirname == rec.dirname && d.second->rec.filename == file) return true;
        return false;
    };
    if (rec.filename.empty()) {
        for (unsigned n = 2; n < 1000 && rec.filename.empty(); ++n) {
            char name[8];
            snprintf(name, sizeof name, "%03u", n);
            if (!taken(name)) rec.filename = name;
        }
    }
    if (!ValidName(rec.filename)) return -EINVAL;
    if (taken(rec.filename)) return -EEXIST;

    model::TokenState state;
    if (!rec.stateDir.empty() && !state.Load(rec.stateDir)) return -EIO;
    rec.id = m_nextId++;
    if (rec.serial.empty()) {
        char serial[24];
        snprintf(serial, sizeof serial, "VT%014u", rec.id);
        rec.serial = serial;
    }
    if (rec.stateDir.empty()) state.fingerprintSensor = rec.fingerprint != 0;
    if (state.serial.empty()) state.serial = rec.serial;  // a saved state's own serial wins
    rec.serial = state.serial;
    rec.fingerprint = state.fingerprintSensor ? 1 : 0;
    uint32_t id = rec.id;
    auto dev = std::make_unique<Device>(*this, rec, std::move(state));
    m_devices[id] = std::move(dev);
    Trace(kTrEvent, id, 0, 0, 0, Text("plug " + rec.filename + ":" + rec.dirname));
    out.u32(id);
    out.str(rec.dirname);
    out.str(rec.filename);
    return 0;
}

int32_t Bus::Transfer(ByteReader& r, ByteWriter& out, uint64_t conn, Deferral& deferral) {
    uint32_t id, pid, length;
    uint8_t endpoint, type;
    uint16_t pad;
    int32_t timeout;
    if (!r.u32(id) || !r.u8(endpoint) || !r.u8(type) || !r.u16(pad) || !r.i32(timeout) || !r.u32(pid) ||
        !r.u32(length) || length > (1u << 20))
        return -EINVAL;
    bool in = (endpoint & 0x80) != 0;
    const uint8_t* data = nullptr;
    if (!in && !r.bytes(data, length)) return -EINVAL;
    Device* dev = Find(id);
    if (!dev) return kErrNoDevice;
    if (!in && dev->exchangeConn != conn && dev->exchangeConn != 0 && !dev->framing->Idle() &&
        ConnectionGone(dev->exchangeConn))
        DropExchange(*dev, "exchange of a closed connection dropped");
    dev->exchangeConn = conn;
    dev->pid = pid;
    int32_t injected = dev->TakeUsbError(in ? 2 : 1);
    if (injected != 0) {
        Trace(in ? kTrIn : kTrOut, id, endpoint, injected, pid, {});
        return injected;
    }
    if (in && (endpoint | 0x80) == dev->framing->AnswerEndpoint() && dev->Held(Clock::now())) {
        if (!deferral.expired) {
            deferral.device = id;
            deferral.timeoutMs = timeout;
            m_waiting[conn] = id;
            return kDeferred;
        }
        Trace(kTrIn, id, endpoint, kErrTimeout, pid, {});
        return kErrTimeout;
    }
    int32_t result;
    if (in) {
        std::vector<uint8_t> bytes;
        result = dev->framing->In(endpoint, length, bytes);
        out.bytes(bytes);
        Trace(kTrIn, id, endpoint, result, pid, bytes);
    } else {
        result = dev->framing->Out(endpoint, data, length);
        Trace(kTrOut, id, endpoint, result, pid, std::vector<uint8_t>(data, data + length));
    }
    if (dev->pulled) Remove(id, "pulled mid-exchange");
    return result;
}

int32_t Bus::Record(ByteReader& r, ByteWriter& out) {
    uint32_t id;
    uint8_t mode, pad8;
    uint16_t pad16;
    std::string key;
    std::vector<uint8_t> value;
    if (!r.u32(id) || !r.u8(mode) || !r.u8(pad8) || !r.u16(pad16) || !r.str(key) || !r.blob(value) ||
        !model::TokenState::ValidKey(key) || mode > kRecordAppend)
        return -EINVAL;
    Device* dev = Find(id);
    if (!dev) return kErrNoDevice;
    auto& records = dev->token.State().records;
    auto it = records.find(key);
    switch (mode) {
    case kRecordGet:
        if (it == records.end()) return -ENOENT;
        out.blob(it->second);
        return 0;
    case kRecordSet:
        records[key] = value;
        return 0;
    case kRecordErase:
        if (it == records.end()) return -ENOENT;
        records.erase(it);
        return 0;
    default:
        records[key].insert(records[key].end(), value.begin(), value.end());
        return 0;
    }
}

int32_t Bus::Hold(ByteReader& r, ByteWriter& out) {
    uint32_t id, action;
    if (!r.u32(id) || !r.u32(action) || action > 1) return -EINVAL;
    Device* dev = Find(id);
    if (!dev) return kErrNoDevice;
    if (action == 1 && dev->Held(Clock::now())) {
        dev->heldUntil = {};
        Trace(kTrEvent, id, 0, 0, 0, Text("hold released"));
    }
    uint32_t waiting = 0;
    for (const auto& w : m_waiting) waiting += w.second == id ? 1 : 0;
    out.u32(waiting);
    return 0;
}

bool Bus::Handle(uint16_t op, const std::vector<uint8_t>& payload, uint64_t conn, int32_t& status, ByteWriter& out,
                 Deferral& deferral) {
    ByteReader r(payload);
    uint32_t id = 0;
    status = 0;
    m_waiting.erase(conn);  // a connection has one request at a time: this one, if it still waits, comes back
    switch (op) {
    case kOpHello:
        out.u32(kProtocolVersion);
        return true;
    case kOpList:
        out.u32(m_instance);
        out.u32(uint32_t(m_devices.size()));
        for (const auto& d : m_devices) WriteDeviceRecord(out, d.second->rec);
        return true;
    case kOpOpen: {
        Device* dev = r.u32(id) ? Find(id) : nullptr;
        status = dev ? dev->TakeUsbFault(kFaultOpen) : kErrNoDevice;
        if (dev) Trace(kTrControl, id, 0, status, 0, Text(status ? "open refused" : "open"));
        return true;
    }
    case kOpTransfer:
        status = Transfer(r, out, conn, deferral);
        return true;
    case kOpRecord:
        status = Record(r, out);
        return true;
    case kOpHold:
        status = Hold(r, out);
        return true;
    case kOpClearHalt: {
        uint32_t ep, pid;
        if (!r.u32(id) || !r.u32(ep) || !r.u32(pid)) { status = -EINVAL; return true; }
        Device* dev = Find(id);
        if (!dev) { status = kErrNoDevice; return true; }
        dev->framing->ClearHalt(uint8_t(ep));
        char note[32];
        snprintf(note, sizeof note, "clear_halt %02X", unsigned(ep & 0xFF));
        Trace(kTrControl, id, uint8_t(ep), 0, pid, Text(note));
        return true;
    }
    case kOpDeviceOp: {
        uint32_t kind, pid;
        int32_t value;
        if (!r.u32(id) || !r.u32(kind) || !r.i32(value) || !r.u32(pid)) { status = -EINVAL; return true; }
        Device* dev = Find(id);
        if (!dev) { status = kErrNoDevice; return true; }
        static const char* const kNames[] = {"?", "claim", "release", "detach", "reset", "set_configuration",
                                             "set_altinterface", "control"};
        char note[48];
        snprintf(note, sizeof note, "%s %d", kNames[kind < 8 ? kind : 0], int(value));
        int32_t injected = dev->TakeUsbFault(kFaultDeviceOp);
        Trace(kTrControl, id, 0, injected, pid, Text(note));
        if (injected != 0) {
            status = injected;
            return true;
        }
        if (kind == kDevReset) {
            dev->framing->Reset();
            dev->token.Reset();
            dev->heldUntil = {};
        }
        status = kind == kDevControl ? kErrPipe : 0;
        return true;
    }
    case kOpPlug:
        status = Plug(r, out);
        return true;
    case kOpUnplug:
        if (!r.u32(id) || !Find(id)) { status = kErrNoDevice; return true; }
        Remove(id, "unplug");
        return true;
    case kOpSave:
    case kOpLoad: {
        std::string dir;
        if (!r.u32(id) || !r.str(dir) || dir.empty()) { status = -EINVAL; return true; }
        Device* dev = Find(id);
        auto pulledState = m_pulledStates.find(id);
        if (!dev && op == kOpSave && pulledState != m_pulledStates.end()) {
            status = pulledState->second.Save(dir) ? 0 : -EIO;
            return true;
        }
        if (!dev) { status = kErrNoDevice; return true; }
        if (op == kOpSave) {
            status = dev->token.State().Save(dir) ? 0 : -EIO;
        } else {
            model::TokenState state;
            if (!state.Load(dir)) { status = -EIO; return true; }
            dev->rec.serial = state.serial;
            dev->rec.fingerprint = state.fingerprintSensor ? 1 : 0;
            dev->token.ReplaceState(std::move(state));
            Trace(kTrEvent, id, 0, 0, 0, Text("load " + dir));
        }
        return true;
    }
    case kOpTrace: {
        if (!r.u32(id)) { status = -EINVAL; return true; }
        uint32_t count = 0;
        for (const auto& t : m_trace) count += (id == 0 || t.token == id) ? 1 : 0;
        out.u32(count);
        for (const auto& t : m_trace) {
            if (id != 0 && t.token != id) continue;
            out.u8(t.kind);
            out.u8(t.endpoint);
            out.u16(0);
            out.u32(t.token);
            out.i32(t.result);
            out.u32(t.pid);
            out.blob(t.bytes);
        }
        return true;
    }
    case kOpClearTrace:
        if (!r.u32(id)) { status = -EINVAL; return true; }
        m_trace.erase(std::remove_if(m_trace.begin(), m_trace.end(),
                                     [id](const TraceRec& t) { return id == 0 || t.token == id; }),
                      m_trace.end());
        return true;
    case kOpFault: {
        Fault f;
        uint8_t pad;
        if (!r.u32(id) || !r.u16(f.kind) || !r.u8(f.direction) || !r.u8(pad) || !r.i32(f.value) ||
            !r.u32(f.skip) || !r.u32(f.count)) {
            status = -EINVAL;
            return true;
        }
        std::string match;
        if (!r.str(match) || f.kind < kFaultNoAnswer || f.kind > kFaultLast || f.direction > 2 || f.count == 0) {
            status = -EINVAL;
            return true;
        }
        f.match.assign(match.begin(), match.end());
        Device* dev = Find(id);
        if (!dev) { status = kErrNoDevice; return true; }
        dev->faults.push_back(f);
        return true;
    }
    case kOpClearFaults: {
        Device* dev = r.u32(id) ? Find(id) : nullptr;
        if (!dev) { status = kErrNoDevice; return true; }
        dev->faults.clear();
        return true;
    }
    case kOpChallenge: {
        Device* dev = r.u32(id) ? Find(id) : nullptr;
        if (!dev) { status = kErrNoDevice; return true; }
        out.blob(dev->token.LastChallenge());
        return true;
    }
    case kOpShutdown:
        return false;
    default:
        status = -ENOSYS;
        return true;
    }
}

// One connection of the server; one request at a time, which may wait for a held answer.
struct Client {
    int fd = -1;
    uint64_t id = 0;
    bool closed = false;
    bool waiting = false;
    uint16_t op = 0;
    std::vector<uint8_t> payload;
    Deferral deferral;
    std::optional<Clock::time_point> deadline;  // the waiting transfer's own time-out
};

// Handles the client's request and answers it, or lets it wait; false asks the server to stop.
bool Serve(Bus& bus, Client& c) {
    int32_t status = 0;
    ByteWriter out;
    const bool running = bus.Handle(c.op, c.payload, c.id, status, out, c.deferral);
    if (status == kDeferred) {
        if (!c.waiting && c.deferral.timeoutMs > 0)
            c.deadline = Clock::now() + std::chrono::milliseconds(c.deferral.timeoutMs);
        c.waiting = true;
        return running;
    }
    c.waiting = false;
    c.deadline.reset();
    if (!SendAnswer(c.fd, status, out.data())) c.closed = true;
    return running;
}

volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

int Listen(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int RunDaemon(const std::string& socketPath, int readyFd) {
    int listenFd = Listen(socketPath);
    if (readyFd >= 0) {
        uint8_t ok = listenFd >= 0 ? 1 : 0;
        ssize_t w = write(readyFd, &ok, 1);
        (void)w;
        close(readyFd);
    }
    if (listenFd < 0) return 1;

    // SIGTERM and SIGINT end the daemon as a shutdown request does (the socket file is removed).
    struct sigaction sa{};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Bus bus;
    std::vector<Client> clients;
    uint64_t nextConn = 1;
    bool running = true;
    while (running && !g_stop) {
        // Requests waiting for a held answer: those whose answer is due, or whose own time-out has passed, are
        // handled again; the others set how long the poll may sleep.
        int sleepMs = -1;
        const Clock::time_point now = Clock::now();
        for (Client& c : clients) {
            if (!c.waiting) continue;
            const Clock::time_point due = bus.HeldUntil(c.deferral.device);
            if (due <= now || (c.deadline && now >= *c.deadline)) {
                c.deferral.expired = due > now;
                running = Serve(bus, c) && running;
                continue;
            }
            Clock::time_point wake = c.deadline && *c.deadline < due ? *c.deadline : due;
            if (wake == kHeldUntilReleased) continue;  // only a request or a closed connection ends this wait
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            if (sleepMs < 0 || ms < sleepMs) sleepMs = int(ms);
        }
        std::vector<pollfd> fds;
        fds.push_back({listenFd, POLLIN, 0});
        // A waiting connection is watched only for its end (a process that died waiting).
        for (const Client& c : clients) fds.push_back({c.fd, short(c.waiting ? 0 : POLLIN), 0});
        int n = poll(fds.data(), fds.size(), sleepMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // A client that stops in the middle of a frame must not hold the bus for long.
                timeval tv{5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                Client c;
                c.fd = fd;
                c.id = nextConn++;
                bus.ConnectionOpened(c.id, fd);
                clients.push_back(std::move(c));
            }
        }
        for (size_t i = 1; i < fds.size() && running; ++i) {
            Client& c = clients[i - 1];
            if (c.closed || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (c.waiting || !RecvRequest(c.fd, c.op, c.payload)) {
                c.closed = true;
                continue;
            }
            c.deferral = Deferral();
            running = Serve(bus, c);
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (!it->closed) {
                ++it;
                continue;
            }
            close(it->fd);
            bus.ConnectionClosed(it->id);
            it = clients.erase(it);
        }
    }
    for (const Client& c : clients) close(c.fd);
    close(listenFd);
    unlink(socketPath.c_str());
    return 0;
}

}  // namespace vtoken::daemon
