// The SKF functions as an application sees them, against the virtual token. Each scenario runs in a process
// of its own that starts from a fresh library state, as a separate application does; the test process only
// drives the virtual bus and never touches the library itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "model/images.h"
#include "pkcs11.h"
#include "skf.h"
#include "test_support/fork_helpers.h"
#include "vtoken_fixture.h"

namespace skftest {

// Reader names of device k as SKF_EnumDev lists them and SKF_ConnectDev takes them.
inline std::string DeviceName(int number) {
    return "QV7700GM RUR " + std::to_string(number);
}

using Checks = testfork::Checks;
#define SKF_EXPECT_RV(checks, expected, call) (checks).Rv(__LINE__, #call, (expected), (call))
#define SKF_EXPECT(checks, cond) (checks).True(__LINE__, #cond, (cond))

// A scenario process's result: its failed checks are on its standard error, each with its line.
#define SKF_EXPECT_SCENARIO(result)                                           \
    do {                                                                      \
        const int scenarioResult = (result);                                  \
        EXPECT_EQ(0, scenarioResult) << "failed checks, or 128 + signal, or -1 for a time-out"; \
    } while (0)

// Runs fn in a new process that ends with exit(fn()), so the library is torn down as at a normal end.
inline int InProcess(const std::function<int()>& fn, long limitMs = 300000) {
    return testfork::InProcess(fn, limitMs);
}

// Starts fn in a new process and returns at once; Finish waits for it.
inline pid_t Start(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(fn());
    return pid;
}
inline int Finish(pid_t pid, long limitMs = 300000) {
    return testfork::Wait(pid, limitMs);
}

// Steps that the test process and its scenario processes share: a page of shared memory made before the
// fork.
struct Stage {
    std::atomic<int> step{0};
    std::atomic<long> values[8] = {};

    static Stage* Make() {
        void* p = mmap(nullptr, sizeof(Stage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : new (p) Stage();
    }
    void Set(int s) { step.store(s); }
    bool WaitFor(int s, long limitMs = 120000) const {
        return testfork::WaitFor([&] { return step.load() >= s; }, limitMs);
    }
};

// The device of that name, once the library has seen it arrive (SKF_ConnectDev starts the library and the
// monitor takes a moment to find the token). SAR_OK with the handle, or the last refusal.
inline ULONG ConnectWhenThere(const std::string& name, DEVHANDLE* dev, long limitMs = 60000) {
    ULONG rv = SAR_DEVICE_REMOVED;
    long deadline = testfork::NowMs() + limitMs;
    do {
        rv = SKF_ConnectDev(const_cast<LPSTR>(name.c_str()), dev);
        if (rv == SAR_OK) return rv;
        usleep(20000);
    } while (testfork::NowMs() < deadline);
    return rv;
}

// Waits until the library has taken the device of the name out of use (a token that merely stopped answering
// is still a device until its removal went through).
inline bool GoneWithin(const std::string& name, long limitMs = 60000) {
    return testfork::WaitFor(
        [&] {
            ULONG state = DEV_PRESENT_STATE;
            ULONG rv = SKF_GetDevState(const_cast<LPSTR>(name.c_str()), &state);
            return rv == SAR_DEVICE_REMOVED || (rv == SAR_OK && state == DEV_ABSENT_STATE);
        },
        limitMs);
}

// The application the scenarios use, with the PINs they give it.
constexpr char kAppName[] = "APP1";
constexpr char kUserPin[] = "12345678";
constexpr char kSoPin[] = "87654321";

// A text argument as the SKF functions take it (LPSTR); it lives until the process ends.
inline LPSTR S(const std::string& text) {
    static std::deque<std::string> keep;  // references stay valid as it grows
    keep.push_back(text);
    return &keep.back()[0];
}

// The product's PKCS#11 function list.
inline CK_FUNCTION_LIST* P11() {
    CK_FUNCTION_LIST* list = nullptr;
    return C_GetFunctionList(&list) == CKR_OK ? list : nullptr;
}

// Device 1 and its application, made when the token has none.
inline HAPPLICATION OpenApp(Checks& c, DWORD userRetries = 5, DEVHANDLE* device = nullptr) {
    DEVHANDLE dev = nullptr;
    c.Rv(__LINE__, "connect", SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
    if (device) *device = dev;
    HAPPLICATION app = nullptr;
    if (SKF_OpenApplication(dev, S(kAppName), &app) == SAR_OK) return app;
    c.Rv(__LINE__, "create", SAR_OK,
         SKF_CreateApplication(dev, S(kAppName), S(kSoPin), 5, S(kUserPin), userRetries, SECURE_ANYONE_ACCOUNT,
                               &app));
    return app;
}

// A PKCS#11 session on the slot of device 1's application (slot id 1), the library started by then.
inline CK_SESSION_HANDLE OpenSession(Checks& c, CK_FLAGS flags) {
    CK_RV rv = P11()->C_Initialize(nullptr);
    c.True(__LINE__, "C_Initialize", rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_SESSION_HANDLE session = 0;
    c.Rv(__LINE__, "C_OpenSession", CKR_OK, P11()->C_OpenSession(1, CKF_SERIAL_SESSION | flags, nullptr, nullptr,
                                                                 &session));
    return session;
}

// A formatted token without applications, plugged before each test.
class FormattedTokenTest : public vtoken::VirtualTokenTest {
protected:
    bool PlugInSetUp() const override { return false; }
    void SetUp() override {
        vtoken::VirtualTokenTest::SetUp();
        vtoken::model::ImageLayout layout;
        m_tok = bus().PlugImage(vtoken::model::PreparedImage(layout));
        ASSERT_TRUE(m_tok.Valid());
    }
    vtoken::VToken& tok() { return m_tok; }

private:
    vtoken::VToken m_tok;
};

// One process holds the application open while another changes the token: `before` runs in the first
// process, then `change` in the second, then `after` in the first again, which must see the change at once.
// The failures of all three; the application is made by a process of its own first.
using AppStep = std::function<void(Checks&, HAPPLICATION)>;
inline int SeenAtOnceByAnotherProcess(const AppStep& before, const AppStep& change, const AppStep& after) {
    Stage* stage = Stage::Make();
    if (!stage) return 1;
    auto run = [](const char* name, const std::function<void(Checks&)>& body) {
        return [=] {
            Checks c(name);
            body(c);
            return c.Failures();
        };
    };
    int failures = InProcess(run("creator", [](Checks& c) { OpenApp(c); }));
    pid_t holder = Start(run("holder", [&](Checks& c) {
        HAPPLICATION app = OpenApp(c);
        before(c, app);
        stage->Set(1);
        stage->WaitFor(2);
        after(c, app);
    }));
    if (!stage->WaitFor(1)) failures += 1;
    failures += InProcess(run("changer", [&](Checks& c) { change(c, OpenApp(c)); }));
    stage->Set(2);
    return failures + Finish(holder);
}

// A multi-string (names each with its NUL, then one more NUL) of the names.
inline std::string MultiString(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) {
        s += n;
        s.push_back('\0');
    }
    s.push_back('\0');
    return s;
}

// X || Y of a public-key blob (the low 32 bytes of each field), and the blob of X || Y.
inline std::vector<uint8_t> Point(const ECCPUBLICKEYBLOB& blob) {
    std::vector<uint8_t> xy(blob.XCoordinate + 32, blob.XCoordinate + 64);
    xy.insert(xy.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    return xy;
}
inline ECCPUBLICKEYBLOB BlobOf(const uint8_t* xy) {
    ECCPUBLICKEYBLOB blob = {};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, xy, 32);
    std::memcpy(blob.YCoordinate + 32, xy + 32, 32);
    return blob;
}

// The key objects of the class whose CKA_CONTAINER_NAME is the name (with its NUL), with their CKA_MODULUS
// (an RSA modulus, or an SM2 point X || Y).
struct KeyObject {
    CK_OBJECT_HANDLE handle;
    std::vector<uint8_t> modulus;
};
inline std::vector<KeyObject> Keys(Checks& c, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                   const std::string& name) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_CONTAINER_NAME, const_cast<char*>(name.c_str()), CK_ULONG(name.size() + 1)}};
    c.Rv(__LINE__, "find init", CKR_OK, P11()->C_FindObjectsInit(session, tmpl, 2));
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    c.Rv(__LINE__, "find", CKR_OK, P11()->C_FindObjects(session, found, 8, &count));
    P11()->C_FindObjectsFinal(session);
    std::vector<KeyObject> keys;
    for (CK_ULONG i = 0; i < count; ++i) {
        std::vector<uint8_t> modulus(256);
        CK_ATTRIBUTE attr = {CKA_MODULUS, modulus.data(), CK_ULONG(modulus.size())};
        c.Rv(__LINE__, "modulus", CKR_OK, P11()->C_GetAttributeValue(session, found[i], &attr, 1));
        modulus.resize(attr.ulValueLen <= modulus.size() ? attr.ulValueLen : 0);
        keys.push_back({found[i], modulus});
    }
    return keys;
}

}  // namespace skftest
