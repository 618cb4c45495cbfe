// The stand-in as a raw libusb 0.1 client sees it: bus list and descriptors, the token-side framing of
// bulk-only, HID and CCID transfers, and every injected fault.
#include "raw_usb.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern "C" int vtoken_busprobe(char* out, size_t len);

using namespace vtoken;
using namespace vtoken::rawusb;

TEST_F(RawUsb, BusListAndDescriptors) {
    TokenOptions o;
    o.busDirname = "002";
    o.deviceFilename = "003";
    VToken bulk = bus().Plug(o);
    o.deviceFilename = "004";
    o.largeRead = true;
    VToken bulk65 = bus().Plug(o);
    o.deviceFilename.clear();
    o.busDirname = "005";
    o.framing = Framing::Hid;
    VToken hid = bus().Plug(o);
    o.framing = Framing::Ccid;
    o.ccidMaxMessage = 271;
    VToken ccid = bus().Plug(o);
    ASSERT_TRUE(bulk.Valid() && bulk65.Valid() && hid.Valid() && ccid.Valid());
    EXPECT_EQ("004:002", bulk65.AccessPath());
    EXPECT_EQ("002", hid.DeviceFilename());
    TokenOptions taken;
    taken.busDirname = "002";
    taken.deviceFilename = "003";
    EXPECT_FALSE(bus().Plug(taken).Valid()) << "a taken name is refused";

    struct Case { const VToken* t; uint8_t cls; uint16_t total; std::vector<uint8_t> eps; };
    const Case cases[] = {
        {&bulk, 0x08, 32, {0x81, 0x02}},
        {&bulk65, 0x08, 65, {0x81, 0x02}},
        {&hid, 0x03, 65, {0x83, 0x04}},
        {&ccid, 0x0B, 93, {0x01, 0x82, 0x83}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t->AccessPath());
        struct usb_device* dev = FindDevice(*c.t);
        ASSERT_NE(nullptr, dev);
        EXPECT_EQ(0x2B9Au, dev->descriptor.idVendor);
        EXPECT_EQ(0x7701u, dev->descriptor.idProduct);
        ASSERT_NE(nullptr, dev->config);
        EXPECT_EQ(c.total, dev->config->wTotalLength);
        const usb_interface_descriptor& alt = dev->config->interface[0].altsetting[0];
        EXPECT_EQ(c.cls, alt.bInterfaceClass);
        ASSERT_EQ(c.eps.size(), size_t(alt.bNumEndpoints));
        for (size_t i = 0; i < c.eps.size(); ++i) EXPECT_EQ(c.eps[i], alt.endpoint[i].bEndpointAddress);
        if (c.cls == 0x0B) {
            ASSERT_EQ(54, alt.extralen);
            const unsigned char* x = alt.extra;
            EXPECT_EQ(0x000404BAu, uint32_t(x[40] | x[41] << 8 | x[42] << 16 | uint32_t(x[43]) << 24));
            EXPECT_EQ(271u, uint32_t(x[44] | x[45] << 8 | x[46] << 16 | uint32_t(x[47]) << 24));
        }
    }

    // A shared object linked against the real libusb-0.1 walks the same list.
    char seen[256];
    EXPECT_EQ(4, vtoken_busprobe(seen, sizeof seen));
    EXPECT_STREQ("003:002 004:002 002:005 003:005", seen);

    ASSERT_TRUE(bulk.Unplug());
    EXPECT_EQ(1, usb_find_devices());
    EXPECT_EQ(nullptr, FindDevice(bulk));
    EXPECT_EQ(3, vtoken_busprobe(seen, sizeof seen));
}

TEST_F(RawUsb, BulkOnlyRoundTrip) {
    VToken t = bus().Plug();
    usb_dev_handle* h = Open(t);
    ASSERT_NE(nullptr, h);
    BulkOutcome o = BulkExchange(h, Bytes("00 84 00 00 08"));
    EXPECT_EQ(kCswOk, o.csw);
    ASSERT_EQ(29u, o.answer.size());  // 8 random bytes and 90 00
    EXPECT_EQ("90 00", o.answer.substr(24));
    EXPECT_EQ(kCswOk, o.csw2);
    EXPECT_EQ(Unhex(o.answer.substr(0, 23)), t.LastChallenge());

    // The extended command block carries a channel; "WRST" resets the token.
    Write(h, 0x02, Cbw(5, 0x00, true, 2));
    Write(h, 0x02, Bytes("57 52 53 54 00"));
    EXPECT_EQ(kCswOk, Read(h, 0x81, 13));
    Write(h, 0x02, Cbw(32, 0x80));
    EXPECT_EQ("90 00", Read(h, 0x81, 32));
    EXPECT_TRUE(t.LastChallenge().empty());

    // An answer larger than the host asks for is lost as an overflow.
    o = BulkExchange(h, Bytes("00 CA 01 88 00"), 16);
    EXPECT_EQ("rc -75", o.answer);

    // A command wrapper with a wrong signature stalls the pipe until the halt is cleared.
    std::vector<uint8_t> bad = Cbw(5, 0);
    bad[3] = 'X';
    Write(h, 0x02, bad);
    EXPECT_EQ("rc -32", Read(h, 0x81, 13));
    EXPECT_EQ(0, usb_clear_halt(h, 0x02));
    EXPECT_EQ("rc -110", Read(h, 0x81, 13));

    std::vector<std::string> apdus = t.Apdus();
    ASSERT_EQ(3u, apdus.size());
    EXPECT_EQ("00 84 00 00 08", apdus[0]);
    EXPECT_EQ("57 52 53 54 00", apdus[1]);
    EXPECT_EQ("00 CA 01 88 00", apdus[2]);
}

TEST_F(RawUsb, HidReportsAndGetResponse) {
    TokenOptions o;
    o.framing = Framing::Hid;
    o.hidResponseChunk = 16;
    VToken t = bus().Plug(o);
    usb_dev_handle* h = Open(t);
    ASSERT_NE(nullptr, h);

    // 130 bytes in three reports (58, 58, 14); unknown INS answers 6D00.
    std::vector<uint8_t> cmd = {0x80, 0x99, 0x00, 0x00, 0x00, 0x00, 0x7B};
    cmd.resize(130, 0x42);
    for (size_t off = 0; off < cmd.size(); off += 58) {
        std::vector<uint8_t> chunk(cmd.begin() + long(off), cmd.begin() + long(std::min(cmd.size(), off + 58)));
        ASSERT_EQ(64, Write(h, 4, HidReport(cmd.size(), off, chunk), true));
    }
    EXPECT_EQ(Hex(HidReport(2, 0, {0x6D, 0x00})), Read(h, 3, 64, true));
    EXPECT_EQ(Hex(cmd), t.Apdus().back());

    // 40 random bytes: 16 with 61 18, then GET RESPONSE for the other 24.
    Write(h, 4, HidReport(5, 0, Bytes("00 84 00 00 28")), true);
    std::vector<uint8_t> first = Unhex(Read(h, 3, 64, true));
    ASSERT_EQ(64u, first.size());
    EXPECT_EQ("00 12 00 00 00 12", Hex(first.data(), 6));
    EXPECT_EQ("61 18", Hex(first.data() + 22, 2));
    Write(h, 4, HidReport(5, 0, Bytes("00 C0 00 00 18")), true);
    std::vector<uint8_t> rest = Unhex(Read(h, 3, 64, true));
    ASSERT_EQ(64u, rest.size());
    EXPECT_EQ("00 1A 00 00 00 1A", Hex(rest.data(), 6));
    EXPECT_EQ("90 00", Hex(rest.data() + 30, 2));
    std::vector<uint8_t> all(first.begin() + 6, first.begin() + 22);
    all.insert(all.end(), rest.begin() + 6, rest.begin() + 30);
    EXPECT_EQ(all, t.LastChallenge());

    // A token that is not ready yet: two echoes of the last report, one empty read, then the answer.
    FaultSpec f;
    f.kind = FaultKind::kHidEcho;
    f.value = 2;
    ASSERT_TRUE(t.Inject(f));
    f.kind = FaultKind::kHidNotReady;
    f.value = 1;
    f.match = "00 84";
    ASSERT_TRUE(t.Inject(f));
    std::vector<uint8_t> sent = HidReport(5, 0, Bytes("00 84 00 00 02"));
    Write(h, 4, sent, true);
    EXPECT_EQ(Hex(sent), Read(h, 3, 64, true));
    EXPECT_EQ(Hex(sent), Read(h, 3, 64, true));
    EXPECT_EQ("00 00", Read(h, 3, 64, true));
    EXPECT_EQ("00 04 00 00 00 04", Read(h, 3, 64, true).substr(0, 17));

    // Garbled framing: the first report claims offset 58.
    ASSERT_TRUE(t.GarbledReply());
    Write(h, 4, HidReport(5, 0, Bytes("00 CA 01 88 00")), true);
    std::vector<uint8_t> g = Unhex(Read(h, 3, 64, true));
    ASSERT_EQ(64u, g.size());
    EXPECT_EQ("00 12 00 3A", Hex(g.data(), 4));  // 16 of the 32 probe bytes and 61 10, offset wrong
    EXPECT_EQ("rc -110", Read(h, 3, 64, true));
}

TEST_F(RawUsb, CcidSlotAndChaining) {
    TokenOptions o;
    o.framing = Framing::Ccid;
    o.ccidMaxMessage = 64;  // 54 data bytes per block
    VToken t = bus().Plug(o);
    usb_dev_handle* h = Open(t);
    ASSERT_NE(nullptr, h);
    auto reply = [&]() { return Unhex(Read(h, 0x82, 2122)); };

    Write(h, 0x01, CcidMsg(0x65, 0, {}));
    EXPECT_EQ("81 00 00 00 00 00 00 01 00 00", Hex(reply()));  // present, not powered
    Write(h, 0x01, CcidMsg(0x62, 1, {}, 0x01));
    std::vector<uint8_t> atr = reply();
    ASSERT_GE(atr.size(), 12u);
    EXPECT_EQ("80", Hex(atr.data(), 1));
    EXPECT_EQ("3B", Hex(atr.data() + 10, 1));
    Write(h, 0x01, CcidMsg(0x61, 2, Bytes("11 10 02 45 00 F0 00"), 0x01));
    EXPECT_EQ("82 07 00 00 00 00 02 00 00 01 11 10 02 45 00 F0 00", Hex(reply()));
    Write(h, 0x01, CcidMsg(0x65, 3, {}));
    EXPECT_EQ("81 00 00 00 00 00 03 00 00 00", Hex(reply()));

    // An 80-byte command in two blocks (level 1, then 2); the token asks for the rest with chain 0x10.
    std::vector<uint8_t> cmd = {0x80, 0x99, 0x00, 0x00, 75};
    cmd.resize(80, 0x33);
    Write(h, 0x01, CcidMsg(0x6F, 4, std::vector<uint8_t>(cmd.begin(), cmd.begin() + 54), 0, 1));
    EXPECT_EQ("80 00 00 00 00 00 04 00 00 10", Hex(reply()));
    Write(h, 0x01, CcidMsg(0x6F, 5, std::vector<uint8_t>(cmd.begin() + 54, cmd.end()), 0, 2));
    EXPECT_EQ("80 02 00 00 00 00 05 00 00 00 6D 00", Hex(reply()));
    EXPECT_EQ(Hex(cmd), t.Apdus().back());

    // A 102-byte answer in two blocks (chain 1, then 2 after an empty XfrBlock).
    Write(h, 0x01, CcidMsg(0x6F, 6, Bytes("00 84 00 00 64")));
    std::vector<uint8_t> b1 = reply();
    ASSERT_EQ(64u, b1.size());
    EXPECT_EQ("80 36 00 00 00 00 06 00 00 01", Hex(b1.data(), 10));
    Write(h, 0x01, CcidMsg(0x6F, 7, {}));
    std::vector<uint8_t> b2 = reply();
    ASSERT_EQ(58u, b2.size());
    EXPECT_EQ("80 30 00 00 00 00 07 00 00 02", Hex(b2.data(), 10));
    EXPECT_EQ("90 00", Hex(b2.data() + 56, 2));

    // Padding after a command is ignored; garbled framing claims one byte more than it sends.
    std::vector<uint8_t> padded = Bytes("80 99 00 00 02 AA BB");
    padded.resize(54, 0xEE);
    ASSERT_TRUE(t.GarbledReply());
    Write(h, 0x01, CcidMsg(0x6F, 8, padded));
    EXPECT_EQ("80 03 00 00 00 00 08 00 00 00 6D 00", Hex(reply()));
    EXPECT_EQ("6D 00", t.Answers().back());

    // A time extension comes first; the reader is to read on.
    FaultSpec ext;
    ext.kind = FaultKind::kCcidTimeExtension;
    ext.value = 1;
    ASSERT_TRUE(t.Inject(ext));
    Write(h, 0x01, CcidMsg(0x6F, 9, Bytes("00 84 00 00 01")));
    EXPECT_EQ("80 00 00 00 00 00 09 80 01 00", Hex(reply()));
    EXPECT_EQ(13u, reply().size());
    ext.kind = FaultKind::kCcidFailed;
    ext.value = 0xF0;
    ASSERT_TRUE(t.Inject(ext));
    Write(h, 0x01, CcidMsg(0x6F, 9, Bytes("00 84 00 00 01")));
    EXPECT_EQ("80 00 00 00 00 00 09 40 F0 00", Hex(reply()));

    Write(h, 0x01, CcidMsg(0x63, 9, {}));
    EXPECT_EQ("81 00 00 00 00 00 09 01 00 00", Hex(reply()));
    Write(h, 0x01, CcidMsg(0x6F, 10, Bytes("00 84 00 00 08")));
    EXPECT_EQ("80 00 00 00 00 00 0A 42 FE 00", Hex(reply())) << "no exchange with an unpowered card";
}

TEST_F(RawUsb, FaultsAsARawClientSeesThem) {
    VToken t = bus().Plug();
    usb_dev_handle* h = Open(t);
    ASSERT_NE(nullptr, h);
    const std::vector<uint8_t> probe = Bytes("00 CA 01 88 00");
    const std::string probeAnswer = Hex(std::vector<uint8_t>(32, 0)) + " 90 00";

    struct Case {
        const char* name;
        std::function<bool()> inject;
        std::string csw, answer, csw2;
    };
    const std::string none;
    const Case cases[] = {
        {"no answer", [&] { return t.NoAnswer(); }, "rc -110", none, none},
        {"short reply", [&] { return t.ShortReply(1); }, kCswOk, "00", kCswOk},
        {"overlong reply", [&] { return t.OverlongReply(3); }, kCswOk,
         Hex(std::vector<uint8_t>(32, 0)) + " A5 A5 A5 90 00", kCswOk},
        {"garbled reply", [&] { return t.GarbledReply(); }, kCswOk, Hex(std::vector<uint8_t>(32, 0x5A)) + " CA 5A",
         kCswOk},
        {"bad CSW signature", [&] { return t.BadCswSignature(); }, "55 53 42 58 44 33 22 11 00 00 00 00 00",
         probeAnswer, "55 53 42 58 44 33 22 11 00 00 00 00 00"},
        {"status word", [&] { return t.AnswerNext(0x6A82); }, kCswOk, "6A 82", kCswOk},
        {"status word for a matching command only", [&] { return t.AnswerNext(0x6A82, "00 84"); }, kCswOk,
         probeAnswer, kCswOk},
        {"busy once, on the status read", [&] { return t.UsbError(-16, Direction::kIn); }, "rc -16", none, none},
        {"no device response", [&] { return t.UsbError(-6, Direction::kIn); }, "rc -6", none, none},
        {"stall", [&] { return t.UsbError(-32, Direction::kIn); }, "rc -32", none, none},
        {"gone, once", [&] { return t.UsbError(-19, Direction::kIn); }, "rc -19", none, none},
        {"write refused", [&] { return t.UsbError(-16, Direction::kOut); }, "cbw rc -16", none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(t.ClearFaults());
        ASSERT_TRUE(c.inject());
        BulkOutcome o = BulkExchange(h, probe);
        EXPECT_EQ(c.csw, o.csw);
        EXPECT_EQ(c.answer, o.answer);
        EXPECT_EQ(c.csw2, o.csw2);
    }
    // The faults were used up: the token answers normally again, and an injected error left the
    // command state as it was (the status wrapper is still there to read).
    ASSERT_TRUE(t.ClearFaults());
    EXPECT_EQ(probeAnswer, BulkExchange(h, probe).answer);
    ASSERT_TRUE(t.UsbError(-32, Direction::kIn));
    Write(h, 0x02, Cbw(5, 0));
    Write(h, 0x02, probe);
    EXPECT_EQ("rc -32", Read(h, 0x81, 13));
    EXPECT_EQ(0, usb_clear_halt(h, 2));
    EXPECT_EQ(kCswOk, Read(h, 0x81, 13));
    // skip/count: the second and third OUT transfers fail.
    ASSERT_TRUE(t.UsbError(-6, Direction::kOut, 2, 1));
    std::vector<int> rcs;
    for (int i = 0; i < 4; ++i) rcs.push_back(Write(h, 0x02, Cbw(0, 0x80)));
    EXPECT_EQ((std::vector<int>{31, -6, -6, 31}), rcs);

    // The answer stops after 4 bytes and the pipe stalls; after clearing it the status wrapper comes.
    FaultSpec stall;
    stall.kind = FaultKind::kStallAfter;
    stall.value = 4;
    ASSERT_TRUE(t.Inject(stall));
    Write(h, 0x02, Cbw(5, 0));
    Write(h, 0x02, probe);
    EXPECT_EQ(kCswOk, Read(h, 0x81, 13));
    Write(h, 0x02, Cbw(4006, 0x80));
    EXPECT_EQ("00 00 00 00", Read(h, 0x81, 4006));
    EXPECT_EQ("rc -32", Read(h, 0x81, 4002));
    EXPECT_EQ(0, usb_clear_halt(h, 2));
    EXPECT_EQ(kCswOk, Read(h, 0x81, 13));

    // Device requests and opening.
    ASSERT_TRUE(t.DeviceOpError(-16));
    EXPECT_EQ(-16, usb_claim_interface(h, 0));
    EXPECT_EQ(0, usb_claim_interface(h, 0));
    ASSERT_TRUE(t.OpenRefused());
    EXPECT_EQ(nullptr, usb_open(FindDevice(t)));
    usb_dev_handle* again = Open(t);
    EXPECT_NE(nullptr, again);

    // Pulled mid-exchange: the command arrives, then the token is gone.
    ASSERT_TRUE(t.PullMidExchange());
    BulkOutcome o = BulkExchange(h, probe);
    EXPECT_EQ("rc -19", o.csw);
    EXPECT_EQ(nullptr, FindDevice(t));
    EXPECT_EQ(-19, Write(h, 0x02, Cbw(5, 0)));
    std::vector<TraceEntry> trace = t.Trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(TraceEntry::kEvent, trace.back().kind);
    EXPECT_EQ("pulled mid-exchange", trace.back().Text());
}

TEST_F(RawUsb, ProcessesShareTokensAndStateSurvivesARestart) {
    VToken t = bus().Plug();
    pid_t child = fork();
    if (child == 0) {
        // The child sees the same token through its own connection.
        struct usb_device* dev = FindDevice(t);
        usb_dev_handle* h = dev ? usb_open(dev) : nullptr;
        bool ok = h && BulkExchange(h, Bytes("00 84 00 00 08")).answer.size() == 29;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bool childSeen = false;
    for (const auto& e : t.Trace()) childSeen |= e.kind == TraceEntry::kUsbOut && e.pid == uint32_t(child);
    EXPECT_TRUE(childSeen);
    EXPECT_EQ(8u, t.LastChallenge().size());

    // Save, restart the daemon, plug from the saved state.
    std::string dir = "/tmp/vtoken-saved";
    ASSERT_TRUE(bus().Save(t.Id(), dir));
    bus().Stop();
    ASSERT_TRUE(bus().Start());
    TokenOptions o;
    o.stateDir = dir;
    VToken back = bus().Plug(o);
    ASSERT_TRUE(back.Valid());
    o.stateDir = dir + "/missing";
    EXPECT_FALSE(bus().Plug(o).Valid());
}

TEST_F(RawUsb, FixtureControlCalls) {
    TokenOptions o;
    o.serial = "VT-A";
    o.fingerprintSensor = true;
    VToken a = bus().Plug(o);
    o.serial = "VT-B";
    o.fingerprintSensor = false;
    VToken b = bus().Plug(o);
    EXPECT_EQ((std::vector<uint32_t>{a.Id(), b.Id()}), bus().Tokens());

    // Load replaces the identity and data of a plugged token; the descriptors' serial follows.
    ASSERT_TRUE(b.Save("/tmp/vt-b"));
    ASSERT_TRUE(a.Load("/tmp/vt-b"));
    EXPECT_FALSE(a.Load("/tmp/vt-none"));
    usb_dev_handle* h = Open(a);
    ASSERT_NE(nullptr, h);
    char serial[32] = {};
    EXPECT_EQ(4, usb_get_string_simple(h, 3, serial, sizeof serial));
    EXPECT_STREQ("VT-B", serial);
    BulkOutcome o2 = BulkExchange(h, Bytes("00 CA 01 88 00"));
    EXPECT_EQ("00 00", o2.answer.substr(0, 5)) << "the loaded state has no sensor";

    // A second control connection to the same daemon sees the same tokens and traces.
    VirtualBus other;
    ASSERT_TRUE(other.Attach(bus().SocketPath()));
    EXPECT_EQ(bus().Tokens(), other.Tokens());
    EXPECT_EQ(a.Apdus(), std::vector<std::string>{"00 CA 01 88 00"});
    ASSERT_TRUE(other.ClearTrace(a.Id()));
    EXPECT_TRUE(a.Trace().empty());
    EXPECT_FALSE(b.Trace().empty());
    other.Stop();  // attached only: the daemon stays
    EXPECT_EQ(2u, bus().Tokens().size());
    EXPECT_FALSE(bus().Unplug(999));
    FaultSpec bad;
    bad.kind = FaultKind(99);
    EXPECT_FALSE(a.Inject(bad));
}
