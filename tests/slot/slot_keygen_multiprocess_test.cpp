// Two processes generate RSA pairs on one token at the same time, each under the device lock: the second waits
// while the first's generation runs, the two pairs take different key files, and each pair signs and verifies
// in the other process too.
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "keygen_fixture.h"
#include "object/obj_rsa.h"
#include "pkcs11/session.h"
#include "share/source/device_id.h"
#include "share/source/process_mutex.h"
#include "test_support/fork_helpers.h"

using namespace storetest;
using namespace keygentest;

namespace {

constexpr uint32_t kGenerationDelayMs = 2000;

class KeygenMultiProcessTest : public StoreTest {};

bool ReadLine(int fd, std::string& line) {
    line.clear();
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

bool WriteLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    return write(fd, text.data(), text.size()) == ssize_t(text.size());
}

// One process: on "go" it takes the device lock and generates a pair ("<key file> <public> <private> <ms the
// lock took>"); then, given the other process's handles, it signs with that pair's private key on the token and
// verifies with its public key ("signed").
int Worker(const vtoken::VToken& token, int commandFd, int reportFd) {
    const std::string lockName = DeviceIdFromPath(token.AccessPath());
    CProcessMutex device;
    if (device.Open(lockName.c_str()) != 0 && device.Create(lockName.c_str()) != 0 &&
        device.Open(lockName.c_str()) != 0)
        return 20;
    SlotView view(token);
    {
        if (device.Lock() != 0) return 21;
        ProcessMutexHolder hold(&device);
        if (view.Open() != CKR_OK) return 22;
    }
    CP11Session session(kSlotId);
    session.SetState(SessionStateWord::kRWUser);
    std::string line;
    if (!ReadLine(commandFd, line) || line != "go") return 23;
    {
        const long asked = testfork::NowMs();
        if (device.Lock() != 0) return 24;
        ProcessMutexHolder hold(&device);
        const long waited = testfork::NowMs() - asked;
        if (view.slot().RefreshObj(true) != CKR_OK) return 25;
        Template pub, prv;
        pub.Bool(CKA_TOKEN, true).U32(CKA_MODULUS_BITS, 512);
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
        if (view.slot().GenerateKeyPair(&mechanism, pub.data(), pub.size(), prv.data(), prv.size(), &hPub, &hPrv,
                                        &session) != CKR_OK)
            return 26;
        const std::vector<uint8_t> index = ValueOf(*view.slot().GetObjectByHandle(hPrv), CKA_KEY_INDEX);
        if (index.size() != 1) return 27;
        std::ostringstream report;
        report << int(index[0]) << " " << hPub << " " << hPrv << " " << waited;
        if (!WriteLine(reportFd, report.str())) return 28;
    }
    if (!ReadLine(commandFd, line)) return 29;
    std::istringstream other(line);
    CK_OBJECT_HANDLE otherPub = 0, otherPrv = 0;
    other >> otherPub >> otherPrv;
    {
        if (device.Lock() != 0) return 30;
        ProcessMutexHolder hold(&device);
        if (view.slot().RefreshObj(true) != CKR_OK) return 31;
        auto* pubKey = dynamic_cast<CP11Obj_RSAPubKey*>(view.slot().GetObjectByHandle(otherPub));
        auto* prvKey = dynamic_cast<CP11Obj_RSAPrvKey*>(view.slot().GetObjectByHandle(otherPrv));
        if (!pubKey || !prvKey) return 32;
        const uint8_t data[20] = {0x5A, 0x01, 0x02, 0x03};
        uint8_t sig[64];
        CK_ULONG sigLen = sizeof sig;
        if (!prvKey->SignPKCS1(data, sizeof data, sig, &sigLen)) return 33;
        if (pubKey->VerifyPKCS1(sig, sigLen, data, sizeof data) != CKR_OK) return 34;
        if (!WriteLine(reportFd, "signed")) return 35;
    }
    // The token's login is the same for all: nobody closes its driver while the other still works.
    return ReadLine(commandFd, line) && line == "end" ? 0 : 36;
}

struct Report {
    int keyFile = 0;
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    long waitedMs = 0;
};

Report Parse(const std::string& line) {
    Report r;
    std::istringstream in(line);
    in >> r.keyFile >> r.pub >> r.prv >> r.waitedMs;
    return r;
}

TEST_F(KeygenMultiProcessTest, TwoProcessesGenerateUnderTheDeviceLock) {
    vtoken::VToken token = Plug(StoreImage());
    ASSERT_TRUE(token.SetRecord("cfg/rsa-gen-delay-ms",
                                {0, 0, uint8_t(kGenerationDelayMs >> 8), uint8_t(kGenerationDelayMs & 0xFF)}));
    int commands[2][2], reports[2][2];
    pid_t workers[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, pipe(commands[i]));
        ASSERT_EQ(0, pipe(reports[i]));
        workers[i] = testfork::Spawn([&, i]() { return Worker(token, commands[i][0], reports[i][1]); });
        close(commands[i][0]);
        close(reports[i][1]);
    }
    token.ClearTrace();
    // The second process asks for the lock while the first one's generation is held on the token.
    ASSERT_TRUE(WriteLine(commands[0][1], "go"));
    ASSERT_TRUE(testfork::WaitFor([&] { return token.HeldTransfers() > 0; }));
    ASSERT_TRUE(WriteLine(commands[1][1], "go"));
    std::string line;
    ASSERT_TRUE(ReadLine(reports[0][0], line));
    const Report first = Parse(line);
    ASSERT_TRUE(ReadLine(reports[1][0], line));
    const Report second = Parse(line);
    EXPECT_NE(first.keyFile, second.keyFile);
    EXPECT_NE(first.prv, second.prv);
    EXPECT_GT(second.waitedMs, long(kGenerationDelayMs / 2));

    // Every command of the second generation comes after the first pair was read back.
    size_t firstReadBack = 0, secondGeneration = 0;
    const std::vector<vtoken::TraceEntry> trace = token.Trace();
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].kind != vtoken::TraceEntry::kApdu) continue;
        const std::string apdu = trace[i].HexBytes();
        if (trace[i].pid == uint32_t(workers[0]) && apdu.compare(0, 8, "80 E6 2A") == 0) firstReadBack = i;
        if (trace[i].pid == uint32_t(workers[1]) && apdu.compare(0, 5, "00 46") == 0 && !secondGeneration)
            secondGeneration = i;
    }
    EXPECT_GT(firstReadBack, 0u);
    EXPECT_GT(secondGeneration, firstReadBack);

    // Each process signs with the other's pair.
    std::ostringstream handles[2];
    handles[0] << second.pub << " " << second.prv;
    handles[1] << first.pub << " " << first.prv;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(WriteLine(commands[i][1], handles[i].str()));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ReadLine(reports[i][0], line));
        EXPECT_EQ("signed", line);
    }
    for (int i = 0; i < 2; ++i) WriteLine(commands[i][1], "end");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(0, testfork::Wait(workers[i], 120000)) << "process " << i;
    for (int i = 0; i < 2; ++i) {
        close(commands[i][1]);
        close(reports[i][0]);
    }
}

}  // namespace
