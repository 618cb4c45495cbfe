// Devices arriving and leaving across real processes: the monitor of one process, the messages to the others,
// the start-up replay, forged and odd messages, the limit of ten devices, a token pulled in the middle of a
// call, a process killed while it holds the environment mutex, and what the last process leaves behind.
#include "device/slot_mgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "env_process.h"
#include "model/images.h"
#include "share/source/byte_order.h"
#include "share/source/process_notify.h"
#include "share/source/semaphore.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "slot/slot_event.h"
#include "token/tokenbase.h"
#include "vtoken_fixture.h"

namespace {

using envtest::Shared;

constexpr long kSeeLimitMs = 8000;  // a poll period, a set-up and a message, with room for the emulator

// ---- in a process of the scenario ----

bool WaitWord(QVCSP11Env* env, CK_SLOT_ID id, bool inUse, long limitMs = kSeeLimitMs) {
    return testfork::WaitFor([&] { return (env->GetP11Env()->GetSlotOwner(id) != 0) == inUse; }, limitMs);
}

int EventCount() {
    char name[16];
    EventSemaphoreName(name, sizeof name, static_cast<unsigned long>(getpid()));
    return SemGetValue(semget(IpcKeyFromName(name), 0, 0));
}

// Runs fn with the environment mutex held, as the device callbacks run.
template <class Fn>
auto UnderEnvironment(QVCSP11Env* env, Fn fn) -> decltype(fn()) {
    CProcessMutex* mutex = env->GetMutex();
    mutex->Lock();
    ProcessMutexHolder hold(mutex);
    return fn();
}

long DeviceMutexId(QVCSP11Env* env, int number) {
    return UnderEnvironment(env, [&]() -> long {
        CDummySlot* device = env->GetSlotManager()->GetDummySlot(number);
        return device && device->GetMutex() ? device->GetMutex()->GetId() : -1;
    });
}

// The table's records that hold a path, and in which state.
int RecordsFor(QVCSP11Env* env, const std::string& path, uint8_t state) {
    return UnderEnvironment(env, [&] {
        int n = 0;
        if (env->GetCurrentDevList() != CKR_OK) return -1;
        for (QVDev* dev = env->GetDeviceList().First(); dev; dev = env->GetDeviceList().Next(dev))
            if (path == dev->GetAccessPath() && dev->GetState() == state) ++n;
        return n;
    });
}

// ---- a process that only listens on the channel and keeps what it receives ----

struct Capture {
    static constexpr int kKept = 8;
    std::atomic<int> ready{0};
    std::atomic<int> stop{0};
    std::atomic<int> count{0};
    std::atomic<int> arrivals{0};
    uint32_t lengths[kKept] = {};
    uint8_t bytes[kKept][NotifyEvent::kMaxMessage] = {};

    static void Record(void* context, const uint8_t* payload, uint32_t length) {
        Capture* self = static_cast<Capture*>(context);
        int i = self->count.load();
        if (i < kKept && length <= NotifyEvent::kMaxMessage) {
            std::memcpy(self->bytes[i], payload, length);
            self->lengths[i] = length;
        }
        if (length >= 16 && LoadLe32(payload + 12) == kEvDeviceArrived) ++self->arrivals;
        self->count = i + 1;
    }
    std::string Hex(int i) const { return vtoken::Hex(bytes[i], lengths[i]); }
};

pid_t StartObserver(Capture* capture) {
    pid_t pid = envtest::SpawnProcess([capture] {
        CProcessNotify channel;
        if (channel.Init(CSlotManager::ChannelName().c_str()) != 0) return 1;
        channel.SetCallback(&Capture::Record, capture);
        if (channel.StartListen() != 0) return 2;
        capture->ready = 1;
        testfork::WaitFor([capture] { return capture->stop.load() != 0; }, 120000);
        return 0;
    });
    testfork::WaitFor([capture] { return capture->ready.load() != 0; });
    return pid;
}

// Writes frames into the pipe of one process, as anyone who can open the pipe directory can.
pid_t SendFrames(pid_t to, const std::vector<std::vector<uint8_t>>& frames) {
    return envtest::SpawnProcess([to, frames] {
        CProcessNotify channel;
        if (channel.Init(CSlotManager::ChannelName().c_str()) != 0) return 1;
        for (const auto& frame : frames)
            if (channel.Send(static_cast<int32_t>(to), frame.data(), static_cast<uint32_t>(frame.size())) != 0)
                return 2;
        return 0;
    });
}

std::vector<uint8_t> Message(uint32_t headerCode, uint32_t id, uint32_t code, uint32_t extra, const std::string& text1,
                             const std::string& text2) {
    return NotifyEvent{id, code, 0, extra, text1, text2}.ToMessage(headerCode);
}

// ---- the fixture: a private bus, the library's processes forked from a test process that never uses the
// environment itself, and nothing of the library left in the namespace afterwards ----

class DeviceRoadTest : public vtoken::VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }
    void SetUp() override {
        vtoken::VirtualTokenTest::SetUp();
        m_shared = testfork::SharedBlock<Shared>();
        m_capture = testfork::SharedBlock<Capture>();
        ASSERT_NE(nullptr, m_shared);
        ASSERT_NE(nullptr, m_capture);
        ASSERT_EQ(0, envtest::SysvObjects("sem"));
    }
    void TearDown() override {
        EXPECT_EQ("", m_shared->Report());
        // A scenario that ended early leaves its processes waiting: they go, and so does what they left.
        bool stragglers = false;
        for (pid_t pid : m_children) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
            stragglers = true;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_FALSE(stragglers) << "processes of the scenario were still running";
        if (stragglers || m_killed) RemoveEverySysvObject();
        if (!m_killed && !stragglers) {
            // A device removed while several processes count in the table keeps its mutex: each of them only
            // forgets it. Nothing else of the library stays.
            int kept = 0;
            for (const std::string& path : m_removedWhileShared)
                if (envtest::SemExists(CDummySlot::MutexName(path.c_str()))) ++kept;
            EXPECT_EQ(kept, envtest::SysvObjects("sem")) << "left behind by the scenario: " << NamedSets();
            EXPECT_EQ(0, envtest::SysvObjects("shm")) << "left behind by the scenario";
            for (const std::string& path : m_removedWhileShared)
                CProcessMutex::RemoveByName(CDummySlot::MutexName(path.c_str()).c_str());
        }
        vtoken::VirtualTokenTest::TearDown();
    }
    // Starts a library process; it initialises and then runs the scenario.
    pid_t Start(const std::function<int(Shared*, QVCSP11Env*)>& scenario) {
        Shared* s = m_shared;
        pid_t pid = envtest::SpawnProcess([s, scenario] {
            QVCSP11Env* env = QVCSP11Env::GetInstance();
            ENV_CHECK(s, env->Initialize() == CKR_OK);
            return scenario(s, env);
        });
        m_children.push_back(pid);
        return pid;
    }
    pid_t Observe() {
        pid_t pid = StartObserver(m_capture);
        m_children.push_back(pid);
        return pid;
    }
    // The library's names of the semaphore sets in the namespace, for a failure to report.
    std::string NamedSets() const {
        std::vector<std::string> names = {CSlotManager::GlobalMutexName(), CMonitor::RunCompleteMutexName(),
                                          QVCSP11Env::kMutexName, CSlotManager::ChannelName() + "_mtx"};
        for (pid_t pid : m_children) {
            names.push_back(CMonitor::MonitorMutexName(pid));
            char event[16];
            names.push_back(EventSemaphoreName(event, sizeof event, static_cast<unsigned long>(pid)));
        }
        for (int file = 2; file <= 12; ++file) {  // the bus's default device files
            char path[16];
            std::snprintf(path, sizeof path, "%03d:001", file);
            names.push_back(path);
            names.push_back(CDummySlot::MutexName(path));
        }
        std::string found;
        for (const auto& name : names)
            if (envtest::SemExists(name)) found += name + " ";
        return found.empty() ? "(none of the library's fixed names)" : found;
    }
    static void RemoveEverySysvObject() {
        for (const char* kind : {"sem", "shm"}) {
            std::ifstream in(std::string("/proc/sysvipc/") + kind);
            std::string header;
            std::getline(in, header);
            long key, id;
            std::string rest;
            while (in >> key >> id && std::getline(in, rest)) {
                if (std::string(kind) == "sem")
                    semctl(static_cast<int>(id), 0, IPC_RMID);
                else
                    shmctl(static_cast<int>(id), IPC_RMID, nullptr);
            }
        }
    }
    // The observer leaves the channel before the library's processes end: the last of those takes the
    // channel's shared objects only when nobody else is registered.
    void StopObserver(pid_t observer) {
        m_capture->stop = 1;
        EXPECT_EQ(0, testfork::Wait(observer));
    }
    bool Stage(int reached) { return m_shared->WaitStage(reached); }
    void Go(int stage) { m_shared->stage = stage; }
    bool Value(int i, long v) {
        return testfork::WaitFor([&] { return m_shared->values[i].load() == v; }, 30000);
    }

    Shared* m_shared = nullptr;
    Capture* m_capture = nullptr;
    std::vector<std::string> m_removedWhileShared;
    std::vector<pid_t> m_children;
    bool m_killed = false;  // a process was killed: its registration and counts stay by design
};

// A plug that A's monitor sees reaches B (whose own monitor is stopped) as A's message: B sets up its own
// device object with its own driver on the same device mutex, writes its slot words and wakes its waiters.
// The unplug reaches B the same way. When A ends, B still uses the shared mutexes; the last one takes them.
TEST_F(DeviceRoadTest, PlugInOneProcessReachesTheOther) {
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        s->values[0] = 1;
        ENV_CHECK(s, WaitWord(env, 1, true, 20000));
        ENV_CHECK(s, EventCount() >= 1);
        s->values[2] = DeviceMutexId(env, 1);
        ENV_CHECK(s, s->WaitStage(2));
        ENV_CHECK(s, WaitWord(env, 1, false));
        s->values[0] = 2;
        return 0;
    });
    pid_t b = Start([](Shared* s, QVCSP11Env* env) {
        env->GetSlotManager()->StopMonitor();  // only A's messages bring devices here
        s->values[1] = 1;
        ENV_CHECK(s, WaitWord(env, 1, true, 20000));
        ENV_CHECK(s, WaitWord(env, 6, false, 0) && env->GetP11Env()->GetSlotOwner(1) == 1);
        ENV_CHECK(s, EventCount() >= 1);
        s->values[3] = DeviceMutexId(env, 1);
        MonitorTable table = CMonitor::GetSlotTable();
        ENV_CHECK(s, table.count(1) && !table[1].path.empty());  // under the sender's monitor slot id
        ENV_CHECK(s, s->WaitStage(2));
        ENV_CHECK(s, WaitWord(env, 1, false));
        ENV_CHECK(s, testfork::WaitFor([] { return CMonitor::GetSlotTable()[1].path.empty(); }, 5000));
        uint32_t number = UnderEnvironment(env, [&] { return env->GetSlotManager()->GetDummySlot(1)->GetDeviceNumber(); });
        ENV_CHECK(s, number == 0);
        s->values[1] = 2;
        ENV_CHECK(s, s->WaitStage(3));
        return 0;
    });
    ASSERT_TRUE(Value(0, 1) && Value(1, 1));
    vtoken::VToken token = bus().Plug();
    ASSERT_TRUE(testfork::WaitFor([&] { return m_shared->values[2].load() && m_shared->values[3].load(); }, 30000));
    EXPECT_NE(-1, m_shared->values[2].load());
    EXPECT_EQ(m_shared->values[2].load(), m_shared->values[3].load()) << "one device mutex for both processes";
    std::set<uint32_t> talkers;
    int probes = 0;
    for (const auto& entry : token.Trace()) {
        if (entry.kind != vtoken::TraceEntry::kApdu) continue;
        talkers.insert(entry.pid);
        if (entry.HexBytes().compare(0, 11, "00 CA 01 88") == 0) ++probes;
    }
    EXPECT_TRUE(talkers.count(static_cast<uint32_t>(a)) && talkers.count(static_cast<uint32_t>(b)))
        << "each process speaks to the token through its own driver";
    EXPECT_EQ(1, probes) << "the second process takes the first one's device probe over";

    ASSERT_TRUE(token.Unplug());
    m_removedWhileShared.push_back(token.AccessPath());
    Go(2);
    ASSERT_TRUE(Value(0, 2) && Value(1, 2));
    EXPECT_EQ(0, testfork::Wait(a));
    EXPECT_FALSE(envtest::SemExists(CMonitor::MonitorMutexName(a))) << "a process takes its own monitor mutex";
    EXPECT_TRUE(envtest::SemExists(CMonitor::RunCompleteMutexName())) << "B still runs";
    Go(3);
    EXPECT_EQ(0, testfork::Wait(b));
}

// A process that starts while two tokens are in use elsewhere has both when its initialisation returns, from
// the table, and its monitor does not announce them again.
TEST_F(DeviceRoadTest, ReplayGivesAStartingProcessTheDevicesOthersHold) {
    vtoken::VToken first = bus().Plug();
    vtoken::VToken second = bus().Plug();
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        ENV_CHECK(s, WaitWord(env, 1, true) && WaitWord(env, 7, true));
        s->values[0] = 1;
        ENV_CHECK(s, s->WaitStage(9));
        return 0;
    });
    ASSERT_TRUE(Value(0, 1));
    pid_t observer = Observe();
    pid_t b = Start([](Shared* s, QVCSP11Env* env) {
        ENV_CHECK(s, env->GetP11Env()->GetSlotOwner(1) == 1 && env->GetP11Env()->GetSlotOwner(7) == 2);
        ENV_CHECK(s, EventCount() >= 1);
        bool both = UnderEnvironment(env, [&] {
            CDummySlot* one = env->GetSlotManager()->GetDummySlot(1);
            CDummySlot* two = env->GetSlotManager()->GetDummySlot(2);
            return one && two && one->IsTokenPresent() && two->IsTokenPresent();
        });
        ENV_CHECK(s, both);
        usleep(1500 * 1000);  // a few passes of its own monitor
        s->values[1] = 1;
        ENV_CHECK(s, s->WaitStage(9));
        return 0;
    });
    ASSERT_TRUE(Value(1, 1));
    EXPECT_EQ(0, m_capture->arrivals.load()) << "the replayed devices are not announced";
    StopObserver(observer);
    Go(9);
    EXPECT_EQ(0, testfork::Wait(b));
    EXPECT_EQ(0, testfork::Wait(a));
}

// The arrival message as it leaves the monitor's process, and the sender's limit of 2048 bytes.
TEST_F(DeviceRoadTest, ArrivalMessageBytes) {
    pid_t observer = Observe();
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        ENV_CHECK(s, WaitWord(env, 1, true, 20000));
        ENV_CHECK(s, testfork::WaitFor([s] { return s->stage.load() >= 1; }));
        // 8 + 16 + 2 bytes around the texts: 2022 text bytes fill a message of 2048.
        env->GetSlotManager()->SendMessage(5, kEvObjectWritten, 9, std::string(2023, 'x'), "", 0);
        env->GetSlotManager()->SendMessage(5, kEvObjectWritten, 9, std::string(2022, 'x'), "", 0);
        s->values[0] = 1;
        ENV_CHECK(s, s->WaitStage(9));
        return 0;
    });
    vtoken::VToken token = bus().Plug();
    ASSERT_TRUE(testfork::WaitFor([&] { return m_capture->count.load() >= 1; }, 20000));
    std::string path = token.AccessPath();
    std::string text1 = vtoken::Hex(std::vector<uint8_t>(path.begin(), path.end()));
    uint8_t n[4];
    StoreLe32(n, static_cast<uint32_t>(16 + path.size() + 9 + 2));
    EXPECT_EQ("11 00 00 00 " + vtoken::Hex(n, 4) + " 01 00 00 00 11 00 00 00 00 00 00 00 04 00 00 00 " + text1 +
                  " 00 51 56 20 53 4C 4F 54 20 31 00",
              m_capture->Hex(0));
    Go(1);
    ASSERT_TRUE(Value(0, 1));
    ASSERT_TRUE(testfork::WaitFor([&] { return m_capture->count.load() >= 2; }, 5000));
    usleep(300 * 1000);
    EXPECT_EQ(2, m_capture->count.load()) << "a message above 2048 bytes is not sent";
    EXPECT_EQ(2048u, m_capture->lengths[1]);
    EXPECT_EQ("13 00 00 00", m_capture->Hex(1).substr(0, 11));
    StopObserver(observer);
    Go(9);
    EXPECT_EQ(0, testfork::Wait(a));
}

// Anyone who can open the pipe directory can write frames: a message only makes a process look at its own view
// of the bus. The body decides, it is read within its bounds, and 2048 bytes are a whole message.
TEST_F(DeviceRoadTest, MessagesAreHintsReadWithinTheirBounds) {
    vtoken::TokenOptions at;
    at.deviceFilename = "005";
    const std::string path = "005:001";
    pid_t b = Start([path](Shared* s, QVCSP11Env* env) {
        env->GetSlotManager()->StopMonitor();  // the frames below are all it learns from
        s->values[0] = 1;
        ENV_CHECK(s, WaitWord(env, 1, true, 20000));
        ENV_CHECK(s, RecordsFor(env, "999:999", qvdev::kStatePresent) == 0);
        ENV_CHECK(s, RecordsFor(env, "999:999", qvdev::kStateSettingUp) == 0);
        ENV_CHECK(s, CMonitor::GetSlotTable()[7].path == path);
        s->values[0] = 2;
        ENV_CHECK(s, WaitWord(env, 7, true, 20000));
        ENV_CHECK(s, env->GetP11Env()->GetSlotOwner(1) == 1);  // the forged removal changed nothing
        s->values[0] = 3;
        ENV_CHECK(s, WaitWord(env, 1, false, 20000));
        ENV_CHECK(s, env->GetP11Env()->GetSlotOwner(7) == 2);
        s->values[0] = 4;
        ENV_CHECK(s, s->WaitStage(9));
        return 0;
    });
    ASSERT_TRUE(Value(0, 1));
    vtoken::VToken token = bus().Plug(at);
    ASSERT_EQ(path, token.AccessPath());

    std::vector<uint8_t> longArrival =
        Message(kEvDeviceRemoved, 7, kEvDeviceArrived, 4, path, std::string(2048 - 8 - 16 - 2 - path.size(), 'n'));
    ASSERT_EQ(2048u, longArrival.size());
    std::vector<uint8_t> shortBody = Message(kEvDeviceArrived, 1, kEvDeviceArrived, 4, path, "");
    StoreLe32(shortBody.data() + 4, 11);
    std::vector<uint8_t> beyondPayload = Message(kEvDeviceArrived, 1, kEvDeviceArrived, 4, path, "");
    StoreLe32(beyondPayload.data() + 4, static_cast<uint32_t>(beyondPayload.size()));
    std::vector<uint8_t> unterminated = Message(kEvDeviceArrived, 1, kEvDeviceArrived, 4, path, "");
    unterminated.pop_back();
    unterminated.pop_back();
    unterminated.pop_back();  // text1's zero byte and text2's are gone
    StoreLe32(unterminated.data() + 4, static_cast<uint32_t>(unterminated.size() - 8));
    for (uint8_t& b : unterminated)
        if (&b >= &unterminated[24] && b == 0) b = '0';
    std::vector<std::vector<uint8_t>> frames = {
        Message(kEvDeviceArrived, 1, kEvDeviceArrived, 4, "999:999", "QV SLOT 1"),  // not on the bus
        shortBody,
        beyondPayload,
        unterminated,
        longArrival,  // the body's code counts, not the header's
    };
    EXPECT_EQ(0, testfork::Wait(SendFrames(b, frames)));
    ASSERT_TRUE(Value(0, 2));

    vtoken::VToken second = bus().Plug();
    EXPECT_EQ(0, testfork::Wait(SendFrames(b, {Message(kEvDeviceRemoved, 7, kEvDeviceRemoved, 0, path, ""),
                                               Message(kEvDeviceArrived, 2, kEvDeviceArrived, 4,
                                                       second.AccessPath(), "QV SLOT 2")})));
    ASSERT_TRUE(Value(0, 3));
    ASSERT_TRUE(token.Unplug());
    EXPECT_EQ(0, testfork::Wait(SendFrames(b, {Message(kEvDeviceRemoved, 7, kEvDeviceRemoved, 0, path, "")})));
    ASSERT_TRUE(Value(0, 4));
    Go(9);
    EXPECT_EQ(0, testfork::Wait(b));
}

// At most ten devices: an eleventh token is known to the monitor but gets no record, and the ten are
// unaffected; devices of another vendor or of a fifth product id are not looked at.
TEST_F(DeviceRoadTest, TenDevicesAtMost) {
    std::vector<vtoken::VToken> tokens = bus().PlugMany(11);
    ASSERT_EQ(11u, tokens.size());
    vtoken::TokenOptions foreignVendor;
    foreignVendor.vendorId = static_cast<uint16_t>(qv::settings::kUsbVendorId ^ 0x0100);
    vtoken::TokenOptions fifthProduct;
    fifthProduct.productId = vtoken::UnlistedProductId();
    std::vector<std::string> others = {bus().Plug(foreignVendor).AccessPath(), bus().Plug(fifthProduct).AccessPath()};
    std::vector<std::string> paths;
    for (const auto& token : tokens) paths.push_back(token.AccessPath());

    pid_t a = Start([paths, others](Shared* s, QVCSP11Env* env) {
        for (CK_SLOT_ID base = 1; base <= 55; base += 6) ENV_CHECK(s, WaitWord(env, base, true, 60000));
        bool allKnown = testfork::WaitFor([] {
            int known = 0;
            for (const auto& item : CMonitor::GetSlotTable()) known += item.second.path.empty() ? 0 : 1;
            return known == 11;
        });
        ENV_CHECK(s, allKnown);
        usleep(1200 * 1000);
        int present = UnderEnvironment(env, [&] {
            int n = 0;
            for (int k = 1; k <= 10; ++k) {
                CDummySlot* device = env->GetSlotManager()->GetDummySlot(k);
                n += device && device->IsTokenPresent() && device->IsTokenRecognized() ? 1 : 0;
            }
            return n;
        });
        ENV_CHECK(s, present == 10);
        int withRecord = 0;
        for (const auto& path : paths) withRecord += RecordsFor(env, path, qvdev::kStatePresent);
        ENV_CHECK(s, withRecord == 10);
        for (const auto& item : CMonitor::GetSlotTable())
            for (const auto& other : others) ENV_CHECK(s, item.second.path != other);
        return 0;
    });
    EXPECT_EQ(0, testfork::Wait(a, 120000));
}

// State changes are announced to the other processes: a guard sends its begin code at once and, when it ends,
// the success code when the watched result is 0 then, else the failure code.
TEST_F(DeviceRoadTest, AnnouncementsReachTheOtherProcesses) {
    pid_t observer = Observe();
    pid_t a = Start([](Shared* s, QVCSP11Env*) {
        CK_RV rv = CKR_OK;
        {
            SlotEventMessage guard(7, kEvCreateBegin, 3, &rv, kEvCreateDone, 3, kEvCreateFailed, 3);
        }
        {
            SlotEventMessage guard(7, kEvKeyGenBegin, 0, &rv, kEvKeyGenDone, 0, kEvKeyGenFailed, 0);
            rv = CKR_DEVICE_ERROR;  // the caller's outcome as the guard leaves
        }
        SlotEventMessage plain(8, kEvPinChanged, 0);
        ENV_CHECK(s, s->WaitStage(9));
        return 0;
    });
    ASSERT_TRUE(testfork::WaitFor([&] { return m_capture->count.load() >= 5; }, 5000));
    const uint32_t expected[][3] = {{7, kEvCreateBegin, 3}, {7, kEvCreateDone, 3}, {7, kEvKeyGenBegin, 0},
                                    {7, kEvKeyGenFailed, 0}, {8, kEvPinChanged, 0}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* body = m_capture->bytes[i] + 8;
        EXPECT_EQ(expected[i][1], LoadLe32(m_capture->bytes[i]));
        EXPECT_EQ(expected[i][0], LoadLe32(body));
        EXPECT_EQ(expected[i][1], LoadLe32(body + 4));
        EXPECT_EQ(expected[i][2], LoadLe32(body + 8));
        EXPECT_EQ(26u, m_capture->lengths[i]) << "no texts: two zero bytes";
    }
    StopObserver(observer);
    Go(9);
    EXPECT_EQ(0, testfork::Wait(a));
}

// Two processes that start together with a token present: each has its own device object for it, and the
// table holds it once.
TEST_F(DeviceRoadTest, TwoProcessesStartingTogether) {
    vtoken::VToken token = bus().Plug();
    std::string path = token.AccessPath();
    auto scenario = [path](Shared* s, QVCSP11Env* env) {
        ENV_CHECK(s, WaitWord(env, 1, true));
        ENV_CHECK(s, RecordsFor(env, path, qvdev::kStatePresent) == 1);
        ENV_CHECK(s, DeviceMutexId(env, 1) != -1);
        ++s->values[0];
        ENV_CHECK(s, s->WaitStage(9));
        return 0;
    };
    pid_t a = Start(scenario);
    pid_t b = Start(scenario);
    ASSERT_TRUE(Value(0, 2));
    Go(9);
    EXPECT_EQ(0, testfork::Wait(a));
    EXPECT_EQ(0, testfork::Wait(b));
}

// A token pulled in the middle of a command: the call comes back with an error code at once, the removal
// follows as soon as the call has let go of the device, and another token's sessions go on.
TEST_F(DeviceRoadTest, TokenPulledInTheMiddleOfACall) {
    vtoken::VToken pulled = bus().Plug();
    vtoken::VToken other = bus().Plug();
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        ENV_CHECK(s, WaitWord(env, 1, true) && WaitWord(env, 7, true));
        CP11SessionManager* sessions = env->GetSessionManager();
        CK_SESSION_HANDLE onPulled, onDefault, onOther;
        ENV_CHECK(s, sessions->OpenSession(1, CKF_SERIAL_SESSION, &onPulled) == CKR_OK);
        ENV_CHECK(s, sessions->OpenSession(6, CKF_SERIAL_SESSION, &onDefault) == CKR_OK);  // the default slot's
        ENV_CHECK(s, sessions->OpenSession(7, CKF_SERIAL_SESSION, &onOther) == CKR_OK);
        s->values[0] = 1;
        ENV_CHECK(s, s->WaitStage(1));

        auto random = [env](CK_SLOT_ID id, long* elapsedMs) {
            CDummySlot* device = nullptr;
            CSlot* slot = nullptr;
            CK_RV rv = env->FindDummySlot(id, &device);
            if (rv == CKR_OK) rv = device->FindTokenBySlotID(id, &slot);
            if (rv != CKR_OK) return rv;
            SlotLockHolder hold(device);
            if (hold.rv() != CKR_OK) return hold.rv();
            uint8_t bytes[8];
            long start = testfork::NowMs();
            rv = slot->GetToken()->GenerateRandom(bytes, sizeof bytes);
            if (elapsedMs) *elapsedMs = testfork::NowMs() - start;
            return rv;
        };
        long elapsed = 0;
        ENV_CHECK(s, random(1, &elapsed) != CKR_OK);
        ENV_CHECK(s, elapsed < 10000);
        ENV_CHECK(s, WaitWord(env, 1, false));
        ENV_CHECK(s, sessions->GetSession(onPulled) == nullptr);
        ENV_CHECK(s, sessions->GetSession(onDefault) == nullptr);
        ENV_CHECK(s, sessions->GetSession(onOther) != nullptr);
        ENV_CHECK(s, random(1, nullptr) == CKR_SLOT_ID_INVALID);
        ENV_CHECK(s, random(7, nullptr) == CKR_OK);
        return 0;
    });
    ASSERT_TRUE(Value(0, 1));
    ASSERT_TRUE(pulled.PullMidExchange("00 84"));
    Go(1);
    EXPECT_EQ(0, testfork::Wait(a));
}

// A process killed while it holds the environment mutex: the system gives the mutex back, and the others find
// devices and start as before.
TEST_F(DeviceRoadTest, ProcessKilledHoldingTheEnvironmentMutex) {
    m_killed = true;
    pid_t a = Start([](Shared* s, QVCSP11Env* env) {
        s->values[0] = 1;
        ENV_CHECK(s, s->WaitStage(1));
        ENV_CHECK(s, WaitWord(env, 1, true, 20000));
        s->values[0] = 2;
        ENV_CHECK(s, s->WaitStage(9));
        return 0;
    });
    ASSERT_TRUE(Value(0, 1));  // A has started: the mutex held below keeps nobody from starting
    pid_t killed = Start([](Shared* s, QVCSP11Env* env) {
        env->GetMutex()->Lock();
        s->values[1] = 1;
        pause();
        return 0;
    });
    ASSERT_TRUE(Value(1, 1));
    ASSERT_EQ(0, kill(killed, SIGKILL));
    EXPECT_EQ(128 + SIGKILL, testfork::Wait(killed));
    vtoken::VToken token = bus().Plug();
    Go(1);
    ASSERT_TRUE(Value(0, 2));
    pid_t b = Start([](Shared* s, QVCSP11Env* env) {
        ENV_CHECK(s, env->GetP11Env()->GetSlotOwner(1) == 1);
        return 0;
    });
    EXPECT_EQ(0, testfork::Wait(b));
    Go(9);
    EXPECT_EQ(0, testfork::Wait(a));
}

// With an auto-logout time-out of 1000 ms, a call more than a second after the last one finds the slot logged
// out before it runs, and every session of the slot public again; a call within the second finds it logged in.
TEST_F(DeviceRoadTest, IdleLogoutBringsTheSessionsToPublic) {
    vtoken::model::ImageLayout layout;
    layout.apps = {{0, 1, "APP-ONE"}};
    vtoken::VToken token = bus().PlugImage(vtoken::model::PreparedImage(layout));
    pid_t a = Start([&token](Shared* s, QVCSP11Env* env) {
        ENV_CHECK(s, WaitWord(env, 1, true));
        CDummySlot* device = nullptr;
        CSlot* slot = nullptr;
        ENV_CHECK(s, env->FindDummySlot(1, &device) == CKR_OK);
        ENV_CHECK(s, device->FindTokenBySlotID(1, &slot) == CKR_OK);
        ENV_CHECK(s, slot != device->GetDefaultSlot() && slot->GetStore());
        CP11SessionManager* sessions = env->GetSessionManager();
        CK_SESSION_HANDLE rw, ro, other;
        ENV_CHECK(s, sessions->OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, &rw) == CKR_OK);
        ENV_CHECK(s, sessions->OpenSession(1, CKF_SERIAL_SESSION, &ro) == CKR_OK);
        ENV_CHECK(s, sessions->OpenSession(2, CKF_SERIAL_SESSION, &other) == CKR_OK);
        {
            SlotLockHolder hold(device);
            ENV_CHECK(s, hold.rv() == CKR_OK);
            CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6'};  // the image's user PIN: the header is hers to write
            ENV_CHECK(s, slot->Login(CKU_USER, pin, sizeof pin) == CKR_OK);
            ENV_CHECK(s, slot->GetStore()->SetTimeOut(1000) == CKR_OK);
            sessions->SetSlotState(1, SessionStateWord::kRWUser);
        }  // the unlock starts the watch
        ENV_CHECK(s, sessions->GetSession(ro)->GetState() == SessionStateWord::kROUser);
        ENV_CHECK(s, device->CheckIdleTimeout() == 0);
        {
            SlotLockHolder hold(device);
            ENV_CHECK(s, hold.rv() == CKR_OK);
            ENV_CHECK(s, slot->GetLoginState() == CSlot::kUserLoggedIn);  // within the time-out
        }
        usleep(2100 * 1000);  // whole seconds are compared: more than one has passed
        ENV_CHECK(s, device->CheckIdleTimeout() == 1);
        token.ClearTrace();
        {
            SlotLockHolder hold(device);
            ENV_CHECK(s, hold.rv() == CKR_OK);
            ENV_CHECK(s, slot->GetLoginState() == CSlot::kNobodyLoggedIn);
        }
        // The token forgets the login too: the master file and the application's folder are selected again.
        std::vector<std::string> apdus = token.Apdus();
        ENV_CHECK(s, apdus.size() == 2 && apdus[0] == "00 A4 00 00 02 3F 00" && apdus[1] == "00 A4 00 00 02 20 01");
        ENV_CHECK(s, sessions->GetSession(rw)->GetState() == SessionStateWord::kRWPublic);
        ENV_CHECK(s, sessions->GetSession(ro)->GetState() == SessionStateWord::kROPublic);
        ENV_CHECK(s, sessions->GetSession(other)->GetState() == SessionStateWord::kROPublic);
        ENV_CHECK(s, device->CheckIdleTimeout() == 2);  // nothing logged in: nothing watched
        return 0;
    });
    EXPECT_EQ(0, testfork::Wait(a));
}

}  // namespace
