// Per-call cost of the lookups every interface function makes before it reaches a token.
//   BM_SessionLookup/N     handle to session with N open sessions (the session manager's map under its lock)
//   BM_MapLookupRef/N      reference: a bare std::map find over N entries, no lock and no shared reference
//   BM_FindDummySlot       slot id to device object: environment mutex taken and released around the lookup
//   BM_SemaphorePairRef    reference: one System V semaphore taken and given back (two semop calls)
//
// BM_FindDummySlot uses the library's System V names: run it in a namespace of its own
// (scripts/isolate -- build/host/bench/bench_env_bench).
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <map>
#include <vector>

#include "device/DummySlot.h"
#include "device/qvcsp11_env.h"
#include "pkcs11/session.h"

namespace {

void BM_SessionLookup(benchmark::State& state) {
    CP11SessionManager mgr;
    std::vector<CK_SESSION_HANDLE> handles(static_cast<size_t>(state.range(0)));
    for (auto& h : handles) mgr.OpenSession(1, CKF_SERIAL_SESSION, &h);
    CK_SESSION_HANDLE wanted = handles[handles.size() / 2];
    for (auto _ : state) {
        SessionRef session = mgr.GetSession(wanted);
        benchmark::DoNotOptimize(session.get());
    }
}
BENCHMARK(BM_SessionLookup)->Arg(1)->Arg(100)->Arg(10000);

void BM_MapLookupRef(benchmark::State& state) {
    std::map<CK_SESSION_HANDLE, int> map;
    std::vector<CK_SESSION_HANDLE> keys;
    for (int i = 0; i < state.range(0); ++i) {
        CK_SESSION_HANDLE key = 0x9E3779B9u * static_cast<CK_SESSION_HANDLE>(i + 1);
        map.emplace(key, i);
        keys.push_back(key);
    }
    CK_SESSION_HANDLE wanted = keys[keys.size() / 2];
    for (auto _ : state) {
        auto it = map.find(wanted);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_MapLookupRef)->Arg(1)->Arg(100)->Arg(10000);

void BM_FindDummySlot(benchmark::State& state) {
    QVCSP11Env env;
    if (!env.Attach() || env.Initialize() != CKR_OK) {
        state.SkipWithError("environment not available");
        return;
    }
    CDummySlot* device = new CDummySlot(1, "QV7700GM RUR");
    env.GetSlotManager()->AdoptDummySlot(device);
    env.SyncDevices();
    for (auto _ : state) {
        CDummySlot* found = nullptr;
        if (env.FindDummySlot(1, &found) != CKR_OK || found != device) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
}
BENCHMARK(BM_FindDummySlot);

void BM_SemaphorePairRef(benchmark::State& state) {
    int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id < 0) {
        state.SkipWithError("no semaphore");
        return;
    }
    for (auto _ : state) {
        struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        struct sembuf give = {0, -1, SEM_UNDO};
        semop(id, take, 2);
        semop(id, &give, 1);
    }
    semctl(id, 0, IPC_RMID);
}
BENCHMARK(BM_SemaphorePairRef);

}  // namespace
