// The daemon as a raw libusb 0.1 client meets it: held answers while other tokens and connections are served,
// the exchange of a process that died, lasting-state records of a plugged token, a scripted fingerprint poll
// that ends with the token gone.
#include "model/finger_model.h"
#include "model/fs_model.h"
#include "raw_usb.h"
#include "test_support/fork_helpers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace vtoken;
using namespace vtoken::rawusb;

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Waits until the token has received this command (from any process); false after 10 s.
bool WaitForApdu(const VToken& t, const std::string& apdu) {
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& a : t.Apdus())
            if (a == apdu) return true;
        usleep(10000);
    }
    return false;
}

bool HasEvent(const VToken& t, const std::string& text) {
    for (const TraceEntry& e : t.Trace())
        if (e.kind == TraceEntry::kEvent && e.Text() == text) return true;
    return false;
}

const char kChallenge[] = "00 84 00 00 08";
const char kProbe[] = "00 CA 01 88 00";

}  // namespace

TEST_F(RawUsb, HeldAnswerWaitsWhileTheDaemonServesOthers) {
    VToken slow = bus().Plug();
    VToken other = bus().Plug();
    ASSERT_TRUE(slow.DelayAnswer(700, "00 84"));
    usb_init();
    usb_dev_handle* hs = Open(slow);
    usb_dev_handle* ho = Open(other);
    ASSERT_TRUE(hs && ho);

    std::atomic<bool> done{false};
    std::string slowAnswer;
    long slowMs = 0;
    std::thread waiter([&] {
        const Clock::time_point start = Clock::now();
        slowAnswer = Exchange(hs, Framing::BulkOnly, Unhex(kChallenge));
        slowMs = MsSince(start);
        done = true;
    });
    ASSERT_TRUE(WaitForApdu(slow, kChallenge));
    // Another token, a second connection to the held token's daemon and the bus list are served meanwhile.
    EXPECT_EQ(34u, Unhex(Exchange(ho, Framing::BulkOnly, Unhex(kProbe))).size());
    EXPECT_EQ(2u, bus().Tokens().size());
    EXPECT_FALSE(done) << "the held answer came early";
    waiter.join();
    EXPECT_EQ(10u, Unhex(slowAnswer).size());
    EXPECT_EQ("90 00", slowAnswer.substr(slowAnswer.size() - 5));
    EXPECT_GE(slowMs, 700);

    // A read whose own time-out ends first gives -110; the answer is there for the next read.
    ASSERT_TRUE(slow.DelayAnswer(400, "00 84"));
    std::vector<uint8_t> cmd = Unhex(kChallenge);
    Write(hs, 0x02, Cbw(uint32_t(cmd.size()), 0x00));
    Write(hs, 0x02, cmd);
    EXPECT_EQ("rc -110", Read(hs, 0x81, 13, false, 100));
    EXPECT_EQ(kCswOk, Read(hs, 0x81, 13, false, 1000));
    Write(hs, 0x02, Cbw(4006, 0x80));
    EXPECT_EQ(10u, Unhex(Read(hs, 0x81, 4006)).size());
    EXPECT_EQ(kCswOk, Read(hs, 0x81, 13));

    // The RSA generation delay of the token's state holds its answer the same way.
    ASSERT_TRUE(slow.SetRecord("cfg/rsa-gen-delay-ms", {0x00, 0x00, 0x01, 0x2C}));
    EXPECT_EQ("90 00", Exchange(hs, Framing::BulkOnly, Unhex("00 22 01 B8 04 83 02 01 2A")));
    const Clock::time_point start = Clock::now();
    const std::string pub = Exchange(hs, Framing::BulkOnly, Unhex("00 46 00 00 02 02 00"));
    EXPECT_GE(MsSince(start), 300);
    EXPECT_EQ("45 03 01 00 01", pub.substr(0, 14));
    EXPECT_TRUE(HasEvent(slow, "answer held 300 ms"));
}

// A hold has no due time: only the test's release, a read's own time-out or the end of the exchange ends it.
TEST_F(RawUsb, AnswerHeldUntilReleased) {
    VToken held = bus().Plug();
    VToken other = bus().Plug();
    ASSERT_TRUE(held.HoldAnswer("00 84"));
    usb_init();
    usb_dev_handle* hh = Open(held);
    usb_dev_handle* ho = Open(other);
    ASSERT_TRUE(hh && ho);
    const std::vector<uint8_t> cmd = Unhex(kChallenge);
    Write(hh, 0x02, Cbw(uint32_t(cmd.size()), 0x00));
    Write(hh, 0x02, cmd);
    EXPECT_EQ("rc -110", Read(hh, 0x81, 13, false, 100));
    EXPECT_EQ(0, held.HeldTransfers());

    std::string wrapper;
    std::thread reader([&] { wrapper = Read(hh, 0x81, 13, false, 20000); });
    EXPECT_TRUE(testfork::WaitFor([&] { return held.HeldTransfers() == 1; }, 10000));
    EXPECT_EQ(34u, Unhex(Exchange(ho, Framing::BulkOnly, Unhex(kProbe))).size());
    EXPECT_EQ(0, other.HeldTransfers());
    ASSERT_TRUE(held.ReleaseHold());
    reader.join();
    EXPECT_EQ(kCswOk, wrapper);
    EXPECT_EQ(0, held.HeldTransfers());
    Write(hh, 0x02, Cbw(4006, 0x80));
    EXPECT_EQ(10u, Unhex(Read(hh, 0x81, 4006)).size());
    EXPECT_EQ(kCswOk, Read(hh, 0x81, 13));
    EXPECT_TRUE(HasEvent(held, "hold released"));
}

TEST_F(RawUsb, ExchangeOfADeadProcessIsDropped) {
    struct Case {
        Framing framing;
        bool held;  // killed while its answer is held, else gone without reading its answer
    };
    const Case cases[] = {{Framing::BulkOnly, true}, {Framing::Hid, true},       {Framing::Ccid, true},
                          {Framing::BulkOnly, false}, {Framing::Hid, false}, {Framing::Ccid, false}};
    usb_init();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.framing)) + (c.held ? " held" : " unread"));
        TokenOptions o;
        o.framing = c.framing;
        VToken t = bus().Plug(o);
        ASSERT_TRUE(t.Valid());
        if (c.held) {
            ASSERT_TRUE(t.DelayAnswer(20000, "00 CA 01 88"));
        }
        const pid_t child = fork();
        if (child == 0) {
            usb_dev_handle* h = usb_open(FindDevice(t));
            if (!h || (c.framing == Framing::Ccid && !CcidPowerOn(h))) _exit(2);
            const std::vector<uint8_t> probe = Unhex(kProbe);
            if (c.held) {
                Exchange(h, c.framing, probe);  // waits in the daemon until killed
            } else if (c.framing == Framing::Hid) {
                Write(h, 4, HidReport(probe.size(), 0, probe), true);
            } else if (c.framing == Framing::Ccid) {
                Write(h, 0x01, CcidMsg(0x6F, 1, probe));
            } else {
                Write(h, 0x02, Cbw(uint32_t(probe.size()), 0x00));
                Write(h, 0x02, probe);
            }
            _exit(0);
        }
        ASSERT_GT(child, 0);
        ASSERT_TRUE(WaitForApdu(t, kProbe));
        if (c.held) {
            usleep(100000);  // the child's read waits in the daemon by now
            kill(child, SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);

        // The survivor gets its own answer at once, not the dead process's.
        usb_dev_handle* h = Open(t);
        ASSERT_NE(nullptr, h);
        const Clock::time_point start = Clock::now();
        const std::string answer = Exchange(h, c.framing, Unhex(kChallenge));
        EXPECT_EQ(10u, Unhex(answer).size()) << answer;
        EXPECT_LT(MsSince(start), 5000);
        EXPECT_TRUE(HasEvent(t, "exchange of a closed connection dropped"));
    }
}

TEST_F(RawUsb, RecordsAndAScriptedFingerprintPollEndingWithThePull) {
    TokenOptions o;
    o.fingerprintSensor = true;
    model::TokenState image = model::SampleImage();
    model::SetEnrolled(image, 12, true);
    VToken t = bus().PlugImage(image, o);
    ASSERT_TRUE(t.Valid());

    std::vector<uint8_t> value;
    EXPECT_FALSE(t.Record("dev/label", value));
    ASSERT_TRUE(t.SetRecord("dev/label", {0x41}));
    ASSERT_TRUE(t.AppendRecord("dev/label", {0x42}));
    ASSERT_TRUE(t.Record("dev/label", value));
    EXPECT_EQ("41 42", Hex(value));
    EXPECT_TRUE(t.EraseRecord("dev/label"));
    EXPECT_FALSE(t.EraseRecord("dev/label"));
    EXPECT_FALSE(t.SetRecord("bad key!", {0x01}));

    ASSERT_TRUE(t.QueueTouches({model::kTouchNone, 12}));
    ASSERT_TRUE(t.PullMidExchange("80 E8 02", 2));
    usb_init();
    usb_dev_handle* h = Open(t);
    ASSERT_NE(nullptr, h);
    const std::vector<uint8_t> poll = Unhex("80 E8 02 01 02");
    EXPECT_EQ("69 85", Exchange(h, Framing::BulkOnly, poll));
    EXPECT_EQ("00 0C 90 00", Exchange(h, Framing::BulkOnly, poll));
    EXPECT_EQ("rc -19", Exchange(h, Framing::BulkOnly, poll)) << "the token left on the third poll";
    EXPECT_TRUE(bus().Tokens().empty());
}
