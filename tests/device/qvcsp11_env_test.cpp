// The environment in real processes: attach counts, what the last process takes with it, device lookup, the
// table side of device arrival and removal, and a forked child of an initialised process.
#include "device/qvcsp11_env.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "device/DummySlot.h"
#include "env_process.h"
#include "object/obj_slot.h"
#include "slot/RealSlot.h"
#include "share/source/process_notify.h"
#include "share/source/semaphore.h"

namespace {

using envtest::Shared;

long CountNow(QVCSP11Env* env) {
    CProcessMutex* mutex = env->GetMutex();
    if (mutex->Lock() != QV_PLAT_OK) return -1;
    ProcessMutexHolder hold(mutex);
    if (env->GetCurrentDevList() != CKR_OK) return -2;
    return env->ProcessCount(0);
}

std::string EventSemName(pid_t pid) {
    char name[16];
    return EventSemaphoreName(name, sizeof name, static_cast<unsigned long>(pid));
}

class EnvProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_shared = testfork::SharedBlock<Shared>();
        ASSERT_NE(nullptr, m_shared);
        ASSERT_EQ(0, envtest::SysvObjects("sem"));
        ASSERT_EQ(0, envtest::SysvObjects("shm"));
    }
    void TearDown() override {
        EXPECT_EQ("", m_shared->Report());
        EXPECT_EQ(0, envtest::SysvObjects("sem")) << "left behind by the scenario";
        EXPECT_EQ(0, envtest::SysvObjects("shm")) << "left behind by the scenario";
    }
    // Runs a whole scenario in one process of its own.
    void RunProcess(const std::function<int(Shared*)>& scenario) {
        Shared* shared = m_shared;
        pid_t pid = envtest::SpawnProcess([&] { return scenario(shared); });
        EXPECT_EQ(0, testfork::Wait(pid));
    }
    // The same in an initialised process holding the environment mutex, as the device callbacks run.
    void RunWithEnvironmentHeld(const std::function<int(Shared*, QVCSP11Env*)>& scenario) {
        RunProcess([&](Shared* s) {
            QVCSP11Env* env = QVCSP11Env::GetInstance();
            ENV_CHECK(s, env->Initialize() == CKR_OK);
            CProcessMutex* mutex = env->GetMutex();
            ENV_CHECK(s, mutex->Lock() == QV_PLAT_OK);
            ProcessMutexHolder hold(mutex);
            return scenario(s, env);
        });
    }
    Shared* m_shared = nullptr;
};

TEST_F(EnvProcessTest, ProcessCountsAndTheLastProcessTakesTheSharedObjects) {
    Shared* s = m_shared;
    pid_t first = envtest::SpawnProcess([s] {
        QVCSP11Env* env = QVCSP11Env::GetInstance();
        ENV_CHECK(s, env->Initialize() == CKR_OK);
        s->values[0] = CountNow(env);
        s->stage = 1;
        ENV_CHECK(s, s->WaitStage(3));
        s->values[2] = CountNow(env);
        return 0;
    });
    ASSERT_TRUE(s->WaitStage(1));
    pid_t second = envtest::SpawnProcess([s] {
        QVCSP11Env* env = QVCSP11Env::GetInstance();
        ENV_CHECK(s, env->Initialize() == CKR_OK);
        s->values[1] = CountNow(env);
        return 0;
    });
    EXPECT_EQ(0, testfork::Wait(second));
    // An earlier process leaves what others use.
    EXPECT_TRUE(envtest::ShmExists(QVCSP11Env::kTableName));
    EXPECT_TRUE(envtest::SemExists(QVCSP11Env::kMutexName));
    EXPECT_TRUE(envtest::SemExists(CSlotManager::GlobalMutexName()));
    EXPECT_FALSE(envtest::SemExists(EventSemName(second)));
    EXPECT_TRUE(envtest::SemExists(EventSemName(first)));
    s->stage = 3;
    EXPECT_EQ(0, testfork::Wait(first));
    EXPECT_EQ(1, s->values[0].load());
    EXPECT_EQ(2, s->values[1].load());
    EXPECT_EQ(1, s->values[2].load());
    // TearDown: nothing is left in the namespace.
}

TEST_F(EnvProcessTest, FindDummySlot) {
    RunProcess([](Shared* s) {
        QVCSP11Env* env = QVCSP11Env::GetInstance();
        CDummySlot* found = nullptr;
        ENV_CHECK(s, env->FindDummySlot(1, &found) == CKR_CRYPTOKI_NOT_INITIALIZED);
        ENV_CHECK(s, env->Initialize() == CKR_OK);
        ENV_CHECK(s, env->Initialize() == CKR_CRYPTOKI_ALREADY_INITIALIZED);
        ENV_CHECK(s, env->Finalize() == CKR_OK);
        ENV_CHECK(s, env->GetP11Env()->CheckInitialized() == CKR_OK);

        CDummySlot* device = new CDummySlot(2, "QV7700GM RUR");
        QVApplication* app = new QVApplication();
        app->m_index = 3;
        device->GetApplications().Append(app);
        ENV_CHECK(s, env->GetSlotManager()->AdoptDummySlot(device));
        ENV_CHECK(s, env->SyncDevices() == 1);
        const struct {
            CK_SLOT_ID id;
            CK_RV rv;
        } cases[] = {{0, CKR_SLOT_ID_INVALID}, {61, CKR_SLOT_ID_INVALID}, {1, CKR_SLOT_ID_INVALID},
                     {7, CKR_OK},              {8, CKR_SLOT_ID_INVALID},  {9, CKR_OK}};
        for (const auto& c : cases) {
            found = nullptr;
            ENV_CHECK(s, env->FindDummySlot(c.id, &found) == c.rv);
            ENV_CHECK(s, found == (c.rv == CKR_OK ? device : nullptr));
        }
        return 0;
    });
}

TEST_F(EnvProcessTest, ArrivalAndRemovalInTheTable) {
    RunWithEnvironmentHeld([](Shared* s, QVCSP11Env* env) {
        const uint8_t* table = static_cast<const uint8_t*>(env->GetTableSegment()->GetAddress());

        // No token answers on this bus: the record stays "being set up", in the table too, and the next
        // arrival of the path takes the same record again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QV_BYTE state = 0;
            ENV_CHECK(s, QVCSP11Env::OnDeviceInsert(env, "002:001", 4, &state) == nullptr);
            ENV_CHECK(s, state == (attempt == 0 ? qvdev::kStateSettingUp : 0));
            ENV_CHECK(s, table[8 + qvdev::kOffState] == qvdev::kStateSettingUp);
            ENV_CHECK(s, table[8 + 171 + qvdev::kOffState] == qvdev::kStateFree);
            ENV_CHECK(s, std::string(reinterpret_cast<const char*>(table + 8 + qvdev::kOffAccessPath)) == "002:001");
        }

        // Removal of a device this process never set up: the record is freed in its own list only, and no
        // slot event is posted.
        ENV_CHECK(s, QVCSP11Env::OnDeviceRemove(env, "002:001") == nullptr);
        ENV_CHECK(s, env->GetDevice(1)->GetState() == qvdev::kStateFree);
        ENV_CHECK(s, table[8 + qvdev::kOffState] == qvdev::kStateSettingUp);
        ENV_CHECK(s, SemGetValue(semget(IpcKeyFromName(EventSemName(getpid()).c_str()), 0, 0)) == 0);

        // Ten devices present: an eleventh finds no record and leaves the table as it is.
        ENV_CHECK(s, env->GetCurrentDevList() == CKR_OK);
        for (int k = 1; k <= 10; ++k) {
            QVDev* rec = env->GetDevice(static_cast<uint8_t>(k));
            rec->SetAccessPath(("00" + std::to_string(k) + ":002").c_str());
            rec->SetState(qvdev::kStatePresent);
        }
        env->SetCurrentDevList();
        std::string before(reinterpret_cast<const char*>(table), qvdev::kTableSize);
        QV_BYTE state = 0;
        ENV_CHECK(s, QVCSP11Env::OnDeviceInsert(env, "011:002", 4, &state) == nullptr);
        ENV_CHECK(s, state == 0);
        ENV_CHECK(s, before == std::string(reinterpret_cast<const char*>(table), qvdev::kTableSize));
        return 0;
    });
}

// A device this process holds leaves: its sessions, slot words and device object go, the table shows the
// record free and this process's waiters are woken. Objects find slots through the same device object.
TEST_F(EnvProcessTest, RemovalOfAHeldDevice) {
    RunWithEnvironmentHeld([](Shared* s, QVCSP11Env* env) {

        QVDev* record = env->AddDevice("003:001", qvdev::kMakerDeviceType);
        record->SetState(qvdev::kStatePresent);
        env->SetCurrentDevList();
        CDummySlot* device = new CDummySlot(1, record->GetReaderName());
        CSlot* appSlots[2] = {new CSlot(1, "first"), new CSlot(2, "second")};
        for (uint64_t index : {1, 2}) {
            QVApplication* app = new QVApplication();
            app->m_index = index;
            app->m_slot = appSlots[index - 1];
            device->GetApplications().Append(app);
        }
        device->SetCurAppIndex(2);
        device->SetConnected(1);
        ENV_CHECK(s, env->GetSlotManager()->AdoptDummySlot(device));
        env->SyncDevices();
        ENV_CHECK(s, obj_FindSlot(2) == appSlots[1]);
        ENV_CHECK(s, obj_FindSlot(1) == device->GetDefaultSlot());  // application 1 is not the selected one
        ENV_CHECK(s, obj_FindSlot(3) == nullptr);

        CP11SessionManager* sessions = env->GetSessionManager();
        CK_SESSION_HANDLE onDevice[2], elsewhere;
        ENV_CHECK(s, sessions->OpenSession(1, CKF_SERIAL_SESSION, &onDevice[0]) == CKR_OK);
        ENV_CHECK(s, sessions->OpenSession(2, CKF_SERIAL_SESSION, &onDevice[1]) == CKR_OK);
        ENV_CHECK(s, sessions->OpenSession(7, CKF_SERIAL_SESSION, &elsewhere) == CKR_OK);

        ENV_CHECK(s, QVCSP11Env::OnDeviceRemove(env, "003:001") == nullptr);
        for (CK_SESSION_HANDLE h : onDevice) ENV_CHECK(s, sessions->GetSession(h) == nullptr);
        ENV_CHECK(s, sessions->GetSession(elsewhere) != nullptr);
        ENV_CHECK(s, env->GetP11Env()->GetSlotOwner(1) == 0 && env->GetP11Env()->GetSlotOwner(2) == 0);
        ENV_CHECK(s, env->GetSlotManager()->GetDummySlot(1) == device);  // the reset object stays registered
        ENV_CHECK(s, device->GetDeviceNumber() == 0 && !device->IsConnected());
        ENV_CHECK(s, device->GetApplications().First() == nullptr);
        ENV_CHECK(s, obj_FindSlot(1) == nullptr);
        const uint8_t* table = static_cast<const uint8_t*>(env->GetTableSegment()->GetAddress());
        ENV_CHECK(s, table[8 + qvdev::kOffState] == qvdev::kStateFree);
        ENV_CHECK(s, SemGetValue(semget(IpcKeyFromName(EventSemName(getpid()).c_str()), 0, 0)) == 1);
        return 0;
    });
}

// A child forked from an initialised process starts uninitialised, initialises as a process of its own, and
// at its end takes away nothing of its parent's.
TEST_F(EnvProcessTest, ForkedChildOfAnInitialisedProcess) {
    RunProcess([](Shared* s) {
        QVCSP11Env* env = QVCSP11Env::GetInstance();
        ENV_CHECK(s, env->Initialize() == CKR_OK);
        CP11SessionManager* sessions = env->GetSessionManager();
        CK_SESSION_HANDLE handles[3];
        for (auto& h : handles) ENV_CHECK(s, sessions->OpenSession(1, CKF_SERIAL_SESSION, &h) == CKR_OK);
        std::atomic<int> woke{0};
        std::thread waiter([&] { woke = env->GetP11Env()->WaitSlotEvent() == CKR_OK ? 1 : 2; });
        struct Release {  // the waiter is woken and joined on every way out
            std::thread& t;
            CP11Env* p11;
            ~Release() {
                if (!t.joinable()) return;
                p11->PostSlotEvent();
                t.join();
            }
        } release{waiter, env->GetP11Env()};

        // The monitor, the message listener and the waiter are up and blocked before the fork.
        ENV_CHECK(s, envtest::OtherThreadsAsleep());
        pid_t parent = getpid();
        pid_t child = envtest::SpawnProcess([&] {
            QVCSP11Env* own = QVCSP11Env::GetInstance();
            CDummySlot* found = nullptr;
            ENV_CHECK(s, own->GetP11Env()->CheckInitialized() == CKR_CRYPTOKI_NOT_INITIALIZED);
            ENV_CHECK(s, own->FindDummySlot(1, &found) == CKR_CRYPTOKI_NOT_INITIALIZED);
            ENV_CHECK(s, CountNow(own) == 1);
            ENV_CHECK(s, own->Initialize() == CKR_OK);
            ENV_CHECK(s, CountNow(own) == 2);
            ENV_CHECK(s, own->GetSessionManager()->GetSession(handles[0]) == nullptr);
            ENV_CHECK(s, envtest::SemExists(EventSemName(getpid())));
            ENV_CHECK(s, own->GetSlotManager()->GetChannel()->Count() == 2);
            return 0;
        });
        ENV_CHECK(s, testfork::Wait(child) == 0);

        ENV_CHECK(s, CountNow(env) == 1);
        ENV_CHECK(s, envtest::SemExists(EventSemName(parent)));
        ENV_CHECK(s, !envtest::SemExists(EventSemName(child)));
        ENV_CHECK(s, env->GetSlotManager()->GetChannel()->Count() == 1);
        for (CK_SESSION_HANDLE h : handles) ENV_CHECK(s, sessions->GetSession(h) != nullptr);
        ENV_CHECK(s, woke.load() == 0);
        ENV_CHECK(s, env->GetP11Env()->PostSlotEvent() == CKR_OK);
        waiter.join();
        ENV_CHECK(s, woke.load() == 1);
        return 0;
    });
}

}  // namespace
