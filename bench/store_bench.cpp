// The object store against an in-process model token (the virtual token's model, no USB and no daemon), so
// that the figures are the store's own work and the commands it sends.
//   BM_OpenCold/N          open a store and load N objects with no copy filled yet (objects per second)
//   BM_RefreshCurrent/N    load N objects again when every copy is current (objects per second)
//   BM_RefreshUnchanged/N  refresh N objects when nothing changed since the last refresh (the refresh that
//                          comes before every operation of a caller)
//   BM_RefreshAfterWrite/N load N objects after another store's write-back moved the copies
//   BM_CreateObject/P      add and flush one public object as C_CreateObject does, P objects present
// Counters: apdus (commands per operation), read_bytes and written_bytes (READ and UPDATE BINARY data).
// N objects are split as the directories allow: up to 60 public, the rest private.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "object/obj_data.h"
#include "object/obj_slot.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "test_support/model_token.h"

namespace {

using vtoken::model::TokenState;

constexpr CK_SLOT_ID kSlotId = 3;

CSlot* g_slot = nullptr;
CSlot* FindSlot(CK_SLOT_ID) { return g_slot; }

// A model token whose commands are counted.
struct CountingToken : cmdtest::ModelToken {
    explicit CountingToken(TokenState state) : cmdtest::ModelToken(std::move(state)) {}
    void Reset() { ClearTrace(); }
    size_t Apdus() const { return sent.size(); }
    // Data bytes of READ BINARY answers and UPDATE BINARY commands since the last Reset.
    size_t ReadBytes() const {
        size_t n = 0;
        for (size_t i = 0; i < sent.size() && i < answers.size(); ++i)
            if (sent[i].compare(0, 5, "80 B0") == 0) n += (answers[i].size() + 1) / 3 - 2;
        return n;
    }
    size_t WrittenBytes() const {
        size_t n = 0;
        for (const std::string& s : sent)
            if (s.compare(0, 5, "80 D6") == 0) n += (s.size() + 1) / 3 - (s.compare(12, 2, "00") == 0 ? 7 : 5);
        return n;
    }
};

std::unique_ptr<CP11ObjBase> NewData(bool isPrivate, int n) {
    auto obj = std::make_unique<CP11Obj_Data>(kSlotId);
    obj->FillDefaultTemplate();
    const CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    const std::string label = "object " + std::to_string(n);
    const std::vector<uint8_t> value(48, uint8_t(n));
    obj->SetAttr(CKA_TOKEN, &yes, 1);
    obj->SetAttr(CKA_PRIVATE, &priv, 1);
    obj->SetAttr(CKA_LABEL, label.data(), CK_ULONG(label.size()));
    obj->SetAttr(CKA_VALUE, value.data(), CK_ULONG(value.size()));
    return obj;
}

// A sample token whose store is initialised (8 KiB areas) and holds n objects written through a store.
TokenState TokenWith(int n) {
    TokenState state = vtoken::model::SampleImage();
    const std::string path = std::string(vtoken::model::kSampleAppPath) + "/A001";
    vtoken::model::FileNode info;
    vtoken::model::LoadFile(state, path, info);
    uint8_t* h = info.content.data();
    std::memcpy(h, "QVFS", 4);
    for (size_t at : {86, 90}) TokenInfoHeader::Set32(*reinterpret_cast<uint8_t(*)[4]>(h + at), 8192);
    TokenInfoHeader::Set32(*reinterpret_cast<uint8_t(*)[4]>(h + 74), qvstore::kLowLevelInitFlags);
    vtoken::model::StoreFile(state, path, info);
    CountingToken token(state);
    CSlot slot(kSlotId, "bench");
    g_slot = &slot;
    obj_SetSlotFinder(&FindSlot);
    uint32_t size = 0;
    token.SelectFile(0x2001, &size);
    token.VerifyPin(1, 1, reinterpret_cast<const uint8_t*>(vtoken::model::kSampleUserPin), 6);
    if (slot.Initialize(&token, token.GetAccessPath().c_str(), 0) != CKR_OK) return state;
    for (int i = 0; i < n; ++i) {
        auto obj = NewData(i >= 60, i);
        slot.GetStore()->AllocFreeObjId(obj.get());
        if (slot.GetStore()->AddObject(obj.get()) != CKR_OK) break;
        const CK_ULONG handle = obj->GetHandle();
        slot.GetObjMap()[handle] = obj.release();
    }
    slot.ClearObjects(true);
    slot.Finalize();
    g_slot = nullptr;
    return token.model.State();
}

// One process's slot on the model token.
struct Bench {
    explicit Bench(const TokenState& state) : token(state), slot(kSlotId, "bench") {
        g_slot = &slot;
        obj_SetSlotFinder(&FindSlot);
        uint32_t size = 0;
        token.SelectFile(0x2001, &size);
        token.VerifyPin(1, 1, reinterpret_cast<const uint8_t*>(vtoken::model::kSampleUserPin), 6);
    }
    ~Bench() {
        slot.ClearObjects(true);
        slot.Finalize();
        g_slot = nullptr;
    }
    bool Open() { return slot.Initialize(&token, token.GetAccessPath().c_str(), 0) == CKR_OK; }
    CountingToken token;
    CSlot slot;
};

void Report(benchmark::State& state, const CountingToken& token, size_t apdus, size_t read, size_t written,
            int64_t objects) {
    state.counters["apdus"] = double(apdus);
    state.counters["read_bytes"] = double(read);
    state.counters["written_bytes"] = double(written);
    state.SetItemsProcessed(state.iterations() * objects);
    (void)token;
}

void BM_OpenCold(benchmark::State& state) {
    const int n = int(state.range(0));
    const TokenState image = TokenWith(n);
    size_t apdus = 0, read = 0;
    for (auto _ : state) {
        Bench b(image);
        b.token.Reset();
        if (!b.Open() || b.slot.RefreshObj(true) != CKR_OK || b.slot.GetObjMap().size() != size_t(n)) {
            state.SkipWithError("open failed");
            break;
        }
        apdus = b.token.Apdus();
        read = b.token.ReadBytes();
    }
    Report(state, Bench(image).token, apdus, read, 0, n);
}

void BM_RefreshCurrent(benchmark::State& state) {
    const int n = int(state.range(0));
    Bench b(TokenWith(n));
    if (!b.Open() || b.slot.RefreshObj(true) != CKR_OK) {
        state.SkipWithError("open failed");
        return;
    }
    b.token.Reset();
    for (auto _ : state) {
        b.slot.ClearObjects(false);  // every object is built again from the copies
        b.slot.RefreshObj(true);
    }
    Report(state, b.token, b.token.Apdus() / size_t(state.iterations()), b.token.ReadBytes(), 0, n);
}

void BM_RefreshUnchanged(benchmark::State& state) {
    const int n = int(state.range(0));
    Bench b(TokenWith(n));
    if (!b.Open() || b.slot.RefreshObj(true) != CKR_OK) {
        state.SkipWithError("open failed");
        return;
    }
    b.token.Reset();
    for (auto _ : state) b.slot.RefreshObj(true);
    Report(state, b.token, b.token.Apdus() / size_t(state.iterations()), b.token.ReadBytes(), 0, n);
}

void BM_RefreshAfterWrite(benchmark::State& state) {
    const int n = int(state.range(0));
    Bench b(TokenWith(n));
    if (!b.Open() || b.slot.RefreshObj(true) != CKR_OK) {
        state.SkipWithError("open failed");
        return;
    }
    CBuddyStore writer(&b.slot, 0);  // a second store of the slot stands for another process
    writer.SetProcessCount(2);
    if (writer.Open() != CKR_OK) {
        state.SkipWithError("second store failed");
        return;
    }
    size_t apdus = 0, read = 0;
    for (auto _ : state) {
        state.PauseTiming();
        writer.SetLabel("moved");
        b.token.Reset();
        state.ResumeTiming();
        b.slot.RefreshObj(true);
        state.PauseTiming();
        apdus = b.token.Apdus();
        read = b.token.ReadBytes();
        state.ResumeTiming();
    }
    Report(state, b.token, apdus, read, 0, n);
}

void BM_CreateObject(benchmark::State& state) {
    const int present = int(state.range(0));
    Bench b(TokenWith(present));
    if (!b.Open() || b.slot.RefreshObj(true) != CKR_OK) {
        state.SkipWithError("open failed");
        return;
    }
    size_t apdus = 0, written = 0, read = 0;
    int n = 0;
    for (auto _ : state) {
        auto obj = NewData(false, 1000 + n++);
        b.token.Reset();
        CBuddyStore& store = *b.slot.GetStore();
        if (store.AllocFreeObjId(obj.get()) != CKR_OK || store.AddObject(obj.get()) != CKR_OK) {
            state.SkipWithError("create failed");
            break;
        }
        state.PauseTiming();
        apdus = b.token.Apdus();
        written = b.token.WrittenBytes();
        read = b.token.ReadBytes();
        // The next object finds the same store again.
        b.slot.GetObjMap()[obj->GetHandle()] = obj.get();
        store.DestroyObject(obj.get());
        b.slot.GetObjMap().erase(obj->GetHandle());
        state.ResumeTiming();
    }
    Report(state, b.token, apdus, read, written, 1);
}

BENCHMARK(BM_OpenCold)->Arg(1)->Arg(60)->Arg(90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshCurrent)->Arg(1)->Arg(60)->Arg(90)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshUnchanged)->Arg(1)->Arg(60)->Arg(90)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshAfterWrite)->Arg(1)->Arg(60)->Arg(90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateObject)->Arg(0)->Arg(30)->Arg(59)->Unit(benchmark::kMillisecond);

}  // namespace
