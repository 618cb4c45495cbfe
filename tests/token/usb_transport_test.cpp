// The driver's transports against the virtual token: the bytes on the wire for each framing, answers in
// pieces, the reset command, injected faults and two processes sharing one token.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "token/tokenM7.h"
#include "shared_bus_test.h"
#include "vtoken_fixture.h"

namespace {

using vtoken::Framing;
using qvtest::ToHex;
using vtoken::TraceEntry;
using qvtest::FromHex;

// One USB data transfer from the token's trace. The endpoint has lost its direction bit, 0x81
// becoming 1, since out carries the direction; pid is the process that made the transfer, which
// the two-process test needs.
struct Transfer {
    bool out;
    uint8_t endpoint;
    std::string hex;
    uint32_t pid;
};

std::vector<Transfer> UsbTransfers(const vtoken::VToken& tok) {
    std::vector<Transfer> t;
    for (const TraceEntry& e : tok.Trace()) {
        // Control transfers, such as the clear_halt entries, are left out, so positions in the
        // result count data transfers only.
        if (e.kind == TraceEntry::kUsbOut || e.kind == TraceEntry::kUsbIn)
            t.push_back({e.kind == TraceEntry::kUsbOut, static_cast<uint8_t>(e.endpoint & 0x7F), e.HexBytes(), e.pid});
    }
    return t;
}

// There is no space at either end, so n bytes give 3n - 1 characters. The length checks below rely
// on that.
std::string Repeat(const std::string& byteHex, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + byteHex;
    return s;
}

// Builds the 31-byte command wrapper as hex: signature, a constant tag, length, flags, unit,
// command length and 16 command bytes, ten from cdb and six zeros. Flags are 0x00 for data to the
// token and 0x80 for data from it.
std::string Cbw(uint32_t length, uint8_t flags, const std::string& cdb) {
    // The length is little-endian: 4007 bytes, 0x0FA7, becomes A7 0F 00 00.
    uint8_t l[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    return "55 53 42 43 44 33 22 11 " + ToHex(l, 4) + " " + ToHex(&flags, 1) + " 00 0A " + cdb + " 00 00 00 00 00 00";
}

const char* const kCdb = "FF 54 41 52 56 4F 00 00 00 55";
// The 13-byte status wrapper of a good exchange: the tag of the command wrapper comes back,
// followed by a zero residue and a zero status.
const char* const kCsw = "55 53 42 53 44 33 22 11 00 00 00 00 00";

// One virtual bus for the whole suite; every test unplugs what it plugged.
class TransportTest : public vtoken::SharedBusTest {
protected:
    // A raw command; returns the status word and the answer data.
    uint16_t Send(const std::string& hex, std::vector<uint8_t>* data = nullptr, uint32_t capacity = 4096,
                  uint32_t timeoutMs = 2000) {
        std::vector<uint8_t> cmd = FromHex(hex);
        std::vector<uint8_t> buf(capacity);
        uint32_t len = capacity;
        uint16_t sw = m_driver->TransmitRaw(cmd.data(), uint32_t(cmd.size()), buf.data(), &len, timeoutMs);
        // After an answer that does not fit, len is the size needed, not the size copied, and
        // using it as the end would run past buf. data is left empty then.
        if (data) data->assign(buf.begin(), buf.begin() + (len <= capacity ? len : 0));
        m_lastLen = len;
        return sw;
    }

    uint32_t m_lastLen = 0;
};

// ---- Opening ----

TEST_F(TransportTest, OpenChoosesTheModeOfEachDevice) {
    vtoken::TokenOptions bulk;
    bulk.largeRead = true;
    CTokenM7& b = Open(bulk);
    EXPECT_EQ(TokenTransport::Bulk, b.GetTransport());
    EXPECT_EQ(0x81u, b.GetBulkInEndpoint());
    EXPECT_EQ(0x02u, b.GetBulkOutEndpoint());
    EXPECT_TRUE(b.IsLargeRead());
    EXPECT_EQ(11u, g_bulkTransport);
    EXPECT_EQ(CKR_OK, b.OpenDevice());  // already open: nothing happens
    EXPECT_TRUE(UsbTransfers(m_token).empty());

    vtoken::TokenOptions hidOpts;
    hidOpts.framing = Framing::Hid;
    vtoken::VToken hidTok = m_bus.Plug(hidOpts);
    CTokenM7 hid(nullptr, hidTok.AccessPath(), 0);
    ASSERT_EQ(CKR_OK, hid.OpenDevice());
    EXPECT_EQ(TokenTransport::Hid, hid.GetTransport());
    EXPECT_FALSE(hid.IsLargeRead());
    EXPECT_EQ(12u, g_hidTransport);
    // The globals describe the last device opened, so the HID open clears the bulk word although b
    // is still open. Code that serves several tokens has to ask the driver object.
    EXPECT_EQ(0u, g_bulkTransport);

    // The process-wide words follow the last open; each driver keeps its own mode and numbering.
    EXPECT_EQ(TokenTransport::Bulk, b.GetTransport());
    uint8_t ref = 0;
    EXPECT_EQ(CKR_OK, b.RsaKeyReference(3, &ref));
    EXPECT_EQ(3, ref);
    EXPECT_EQ(0x2001, b.AppFolderId(1));

    vtoken::TokenOptions ccidOpts;
    ccidOpts.framing = Framing::Ccid;
    vtoken::VToken ccidTok = m_bus.Plug(ccidOpts);
    CTokenM7 ccid(nullptr, ccidTok.AccessPath(), 0);
    ASSERT_EQ(CKR_OK, ccid.OpenDevice());
    EXPECT_EQ(TokenTransport::Ccid, ccid.GetTransport());
    EXPECT_EQ(10u, g_ccidTransport);
    EXPECT_EQ(CKR_OK, ccid.RsaKeyReference(3, &ref));
    // The key reference depends on the transport: index 3 is 3 on the bulk token and 4 here. Index
    // 9 also returns CKR_OK, but with reference 0.
    EXPECT_EQ(4, ref);
    EXPECT_EQ(CKR_OK, ccid.RsaKeyReference(9, &ref));
    EXPECT_EQ(0, ref);
    EXPECT_EQ(0x5015, ccid.AppFolderId(1));
    EXPECT_EQ(0x2001, b.AppFolderId(1));  // unchanged by the CCID open
}

TEST_F(TransportTest, AccessPathIsDeviceThenBus) {
    vtoken::TokenOptions o;
    o.busDirname = "002";
    o.deviceFilename = "003";
    m_bus.Plug(o);
    o.deviceFilename = "004";
    ASSERT_TRUE(m_bus.Plug(o).Valid());
    CTokenM7 right(nullptr, "004:002", 0);
    EXPECT_EQ(CKR_OK, right.OpenDevice());
    // This reads as device 002 on bus 004, which is not there; a match in either order would open
    // a token here.
    CTokenM7 swapped(nullptr, "002:004", 0);
    EXPECT_EQ(CKR_DEVICE_ERROR, swapped.OpenDevice());
    EXPECT_EQ(TokenTransport::None, swapped.GetTransport());
}

// ---- Bulk-only framing ----

TEST_F(TransportTest, BulkOnlyWireBytes) {
    Open(Framing::BulkOnly);
    std::vector<uint8_t> data;
    ASSERT_EQ(0x9000, Send("00 84 00 00 08", &data));
    EXPECT_EQ(8u, data.size());
    std::vector<Transfer> t = UsbTransfers(m_token);
    // An exchange is two rounds of wrapper, data and status: the first sends the command, the
    // second fetches the answer.
    ASSERT_EQ(6u, t.size());
    EXPECT_EQ(Cbw(5, 0x00, kCdb), t[0].hex);
    EXPECT_TRUE(t[0].out);
    EXPECT_EQ(2, t[0].endpoint);
    EXPECT_EQ("00 84 00 00 08", t[1].hex);
    EXPECT_EQ(kCsw, t[2].hex);
    EXPECT_FALSE(t[2].out);
    EXPECT_EQ(1, t[2].endpoint);
    // The second wrapper asks for kMaxAnswer and not for the 10 bytes that come; the token's
    // answer is simply shorter.
    EXPECT_EQ(Cbw(kMaxAnswer, 0x80, kCdb), t[3].hex);
    EXPECT_EQ(ToHex(data) + " 90 00", t[4].hex);
    EXPECT_EQ(kCsw, t[5].hex);
}

TEST_F(TransportTest, BulkOnlyExtendedChannelAndLongCommands) {
    CTokenM7& d = Open(Framing::BulkOnly);
    const std::vector<uint8_t> cmd = FromHex("00 84 00 00 08");
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    // Channel 3 uses the same wrapper with other command bytes. The result is not checked, as only
    // the wrapper sent matters here.
    d.TransmitRawEx(3, cmd.data(), 5, buf, &len, 2000);
    std::vector<Transfer> t = UsbTransfers(m_token);
    ASSERT_GE(t.size(), 1u);
    EXPECT_EQ(Cbw(5, 0x00, "FD 03 37 54 47 4D 55 00 00 55"), t[0].hex);

    // A 4007-byte command goes out in pieces of 2048 bytes after its wrapper.
    m_token.ClearTrace();
    std::vector<uint8_t> big(4007, 0x11);
    // An extended header: 0F A0 is 4000, so 7 header bytes and 4000 data bytes make the 4007.
    big[0] = 0x80, big[1] = 0xD6, big[2] = 0, big[3] = 0, big[4] = 0, big[5] = 0x0F, big[6] = 0xA0;
    len = sizeof(buf);
    d.TransmitRaw(big.data(), uint32_t(big.size()), buf, &len, 2000);
    t = UsbTransfers(m_token);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(Cbw(4007, 0x00, kCdb), t[0].hex);
    // This is the hex text of 2048 bytes. The remaining 4007 - 2048 = 1959 bytes go in the next
    // transfer, without a wrapper of their own.
    EXPECT_EQ(2048u * 3 - 1, t[1].hex.size());
    EXPECT_EQ((4007u - 2048u) * 3 - 1, t[2].hex.size());
}

TEST_F(TransportTest, ResetCommand) {
    CTokenM7& d = Open(Framing::BulkOnly);
    uint8_t answer[32];
    uint32_t len = 0;
    d.ResetDevice(answer, &len);
    std::vector<Transfer> t = UsbTransfers(m_token);
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(Cbw(5, 0x00, kCdb), t[0].hex);
    EXPECT_EQ("57 52 53 54 00", t[1].hex);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, d.ResetDevice(nullptr, nullptr));
}

// ---- HID reports ----

TEST_F(TransportTest, HidSplitsAndReassembles) {
    Open(Framing::Hid);
    // 130 bytes: reports of 58, 58 and 14 bytes at offsets 0, 58 and 116.
    std::string cmd = "80 D6 00 00 7D " + Repeat("3C", 125);
    Send(cmd);
    std::vector<Transfer> t = UsbTransfers(m_token);
    std::vector<std::string> outs;
    for (const Transfer& x : t)
        if (x.out) outs.push_back(x.hex);
    ASSERT_EQ(3u, outs.size());
    // A report is 64 bytes: total length, offset and piece length as big-endian pairs, then 58
    // bytes for data. Here the total is 00 82 = 130, and the offsets are 0, 00 3A = 58 and 00 74 =
    // 116. The last report holds 14 bytes and 44 zeros to keep its size.
    EXPECT_EQ("00 82 00 00 00 3A 80 D6 00 00 7D " + Repeat("3C", 53), outs[0]);
    EXPECT_EQ("00 82 00 3A 00 3A " + Repeat("3C", 58), outs[1]);
    EXPECT_EQ("00 82 00 74 00 0E " + Repeat("3C", 14) + " " + Repeat("00", 44), outs[2]);
    for (const Transfer& x : t) EXPECT_EQ(x.out ? 4 : 3, x.endpoint);

    // A 122-byte answer arrives in three reports and is put together in order.
    std::vector<uint8_t> data;
    ASSERT_EQ(0x9000, Send("00 84 00 00 78", &data));
    EXPECT_EQ(120u, data.size());
    // The token's own record of the answer is the reference, so a lost, doubled or swapped report
    // shows. The pieces are 58, 58 and 6 bytes.
    EXPECT_EQ(ToHex(data) + " 90 00", m_token.Answers().back());
}

TEST_F(TransportTest, HidGetResponse) {
    vtoken::TokenOptions o;
    o.framing = Framing::Hid;
    o.hidResponseChunk = 16;
    Open(o);
    std::vector<uint8_t> data;
    ASSERT_EQ(0x9000, Send("00 84 00 00 30", &data));
    // 48 bytes are asked for and a chunk is 16, so the first answer leaves 32. The driver fetches
    // these with GET RESPONSE, 20 being 32 in hex, and joins both parts before Send returns.
    EXPECT_EQ(48u, data.size());
    std::vector<std::string> apdus = m_token.Apdus();
    ASSERT_EQ(2u, apdus.size());
    EXPECT_EQ("00 84 00 00 30", apdus[0]);
    EXPECT_EQ("00 C0 00 00 20", apdus[1]);

    // 61 00 asks for 0x80 bytes.
    m_token.ClearTrace();
    ASSERT_TRUE(m_token.AnswerNext(0x6100, "00 84"));
    Send("00 84 00 00 08");
    apdus = m_token.Apdus();
    ASSERT_EQ(2u, apdus.size());
    EXPECT_EQ("00 C0 00 00 80", apdus[1]);
}

// ---- CCID reader ----

TEST_F(TransportTest, CcidSetUpMessages) {
    vtoken::TokenOptions o;
    o.framing = Framing::Ccid;
    m_token = m_bus.Plug(o);
    CTokenM7 d(nullptr, m_token.AccessPath(), 0);
    ASSERT_EQ(CKR_OK, d.OpenDevice());
    std::vector<std::string> outs;
    for (const Transfer& x : UsbTransfers(m_token))
        if (x.out) outs.push_back(x.hex);
    // Slot polled (card not active), power cycled, T=1 parameters set; PowerOff skips one sequence value.
    ASSERT_EQ(6u, outs.size());
    // Byte 0 is the message type, bytes 1 to 4 the data length and byte 6 the sequence number,
    // which runs 0, 1, 2, 4, 5, 6. The last message carries 7 bytes of parameters after its
    // 10-byte header.
    EXPECT_EQ("65 00 00 00 00 00 00 00 00 00", outs[0]);
    EXPECT_EQ("65 00 00 00 00 00 01 00 00 00", outs[1]);
    EXPECT_EQ("65 00 00 00 00 00 02 00 00 00", outs[2]);
    EXPECT_EQ("63 00 00 00 00 00 04 00 00 00", outs[3]);
    EXPECT_EQ("62 00 00 00 00 00 05 01 00 00", outs[4]);
    EXPECT_EQ("61 07 00 00 00 00 06 01 00 00 11 10 02 45 00 F0 00", outs[5]);
}

TEST_F(TransportTest, CcidXfrBlockPadding) {
    vtoken::TokenOptions o;
    o.framing = Framing::Ccid;
    Open(o);
    struct Case {
        size_t commandLen;
        size_t messageLen;
        uint32_t dwLength;
    };
    // The 10-byte header counts: 54 + 10 = 64 fills one packet, and 20 + 10 = 30 stays as it is.
    // 60 + 10 = 70 is over 64 and no multiple of it, so the message is extended to 128 and
    // dwLength becomes 118.
    for (Case c : {Case{54, 64, 54}, Case{60, 128, 118}, Case{20, 30, 20}}) {
        SCOPED_TRACE(c.commandLen);
        m_token.ClearTrace();
        std::string cmd = "80 D6 00 00 " + ToHex(std::vector<uint8_t>{uint8_t(c.commandLen - 5)}) + " " +
                          Repeat("5A", c.commandLen - 5);
        Send(cmd);
        std::vector<Transfer> t = UsbTransfers(m_token);
        ASSERT_GE(t.size(), 1u);
        std::vector<uint8_t> msg = FromHex(t[0].hex);
        ASSERT_EQ(c.messageLen, msg.size());
        EXPECT_EQ(0x6F, msg[0]);
        EXPECT_EQ(c.dwLength, uint32_t(msg[1] | msg[2] << 8));
        EXPECT_EQ("00 00", ToHex(&msg[8], 2));  // wLevelParameter: the command begins and ends here
        // The extension lies inside dwLength, so the token receives it along with the command; it
        // has to be zeros.
        for (size_t i = 10 + c.commandLen; i < msg.size(); ++i) EXPECT_EQ(0, msg[i]) << i;
    }
}

TEST_F(TransportTest, CcidChainsCommandAndAnswer) {
    vtoken::TokenOptions o;
    o.framing = Framing::Ccid;
    o.ccidMaxMessage = 64;  // 54 data bytes per block
    Open(o);
    std::vector<uint8_t> data;
    std::string cmd = "80 D6 00 00 7D " + Repeat("3C", 125);  // 130 bytes: blocks of 54, 54 and 22
    Send(cmd, &data);
    std::vector<uint16_t> levels;
    std::vector<uint32_t> lengths;
    for (const Transfer& x : UsbTransfers(m_token)) {
        if (!x.out) continue;
        std::vector<uint8_t> m = FromHex(x.hex);
        // The level is little-endian: 1 begins a chained command, 3 is a middle piece and 2 the
        // last one; 0, as in the test above, marks a command in one block.
        levels.push_back(uint16_t(m[8] | m[9] << 8));
        lengths.push_back(uint32_t(m[1]));
    }
    ASSERT_EQ(3u, levels.size());
    EXPECT_EQ((std::vector<uint16_t>{1, 3, 2}), levels);
    EXPECT_EQ((std::vector<uint32_t>{54, 54, 22}), lengths);
    // Fifteen characters are the five header bytes at three characters each; what remains is the
    // data joined from the three blocks.
    EXPECT_EQ(Repeat("3C", 125), m_token.Apdus().back().substr(15));

    // A 122-byte answer comes in chained blocks; each is followed by an empty XfrBlock with level 0.
    m_token.ClearTrace();
    ASSERT_EQ(0x9000, Send("00 84 00 00 78", &data));
    EXPECT_EQ(120u, data.size());
    std::vector<Transfer> t = UsbTransfers(m_token);
    int empties = 0;
    for (const Transfer& x : t) {
        if (!x.out) continue;
        std::vector<uint8_t> m = FromHex(x.hex);
        if (m[1] == 0 && m.size() == 10) {
            ++empties;
            EXPECT_EQ("00 00", ToHex(&m[8], 2));
        }
    }
    // The 122 bytes come as blocks of 54, 54 and 14, and only the first two need a request for
    // more.
    EXPECT_EQ(2, empties);
}

// A reader whose message limit is not a multiple of 64: every block but the last fills a whole multiple of
// 64 within the limit, so no extension falls inside the command or passes the limit.
TEST_F(TransportTest, CcidChainedBlocksStayWithinAnOddMessageLimit) {
    vtoken::TokenOptions o;
    o.framing = Framing::Ccid;
    // The largest multiple of 64 within 271 is 256, and without the 10-byte header that leaves 246
    // bytes per block.
    o.ccidMaxMessage = 271;
    Open(o);
    std::string cmd = "80 D6 00 00 00 02 53 " + Repeat("A5", 595);  // 602 bytes: blocks of 246, 246 and 110
    std::vector<uint8_t> data;
    Send(cmd, &data);
    std::vector<uint32_t> lengths;
    std::vector<size_t> sizes;
    for (const Transfer& x : UsbTransfers(m_token)) {
        if (!x.out) continue;
        std::vector<uint8_t> m = FromHex(x.hex);
        if (m[1] == 0 && m[2] == 0) continue;  // the empty blocks between the pieces
        lengths.push_back(uint32_t(m[1] | m[2] << 8));
        sizes.push_back(m.size());
    }
    // The last block has 110 + 10 = 120 bytes and is extended to 128, so its dwLength is 118 and
    // not 110.
    EXPECT_EQ((std::vector<uint32_t>{246, 246, 118}), lengths);
    EXPECT_EQ((std::vector<size_t>{256, 256, 128}), sizes);
    // The command arrives whole; only the last block's extension follows it.
    ASSERT_FALSE(m_token.Apdus().empty());
    const std::string apdu = m_token.Apdus().back();
    EXPECT_EQ("80 D6 00 00 00 02 53 " + Repeat("A5", 595), apdu.substr(0, (7 + 595) * 3 - 1));
    // Past the 602 command bytes the text may hold only zeros and spaces; the search also returns
    // npos when nothing follows.
    EXPECT_EQ(std::string::npos, apdu.find_first_not_of("0 ", (7 + 595) * 3));
}

TEST_F(TransportTest, CcidExtendedFrame) {
    vtoken::TokenOptions o;
    o.framing = Framing::Ccid;
    CTokenM7& d = Open(o);
    const std::vector<uint8_t> cmd = FromHex("00 84 00 00 08");
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(0x9000, d.TransmitRawEx(4, cmd.data(), 5, buf, &len, 2000));
    EXPECT_EQ(8u, len);
    std::vector<Transfer> t = UsbTransfers(m_token);
    ASSERT_GE(t.size(), 1u);
    EXPECT_EQ(0u, t[0].hex.find("6F 0B 00 00 00 00"));
    // Skips the 10-byte message header, at three characters a byte. In the frame, 04 equals the
    // channel passed in and 05 the command length.
    EXPECT_EQ("47 4D 4B 04 00 05 00 84 00 00 08", t[0].hex.substr(10 * 3));
}

// ---- Faults ----

struct FaultCase {
    const char* name;
    Framing framing;
    vtoken::FaultSpec fault;
    uint16_t sw;  // expected result of the command; 0: any status word but 9000
};

TEST_F(TransportTest, InjectedFaultsEndInAnError) {
    using vtoken::Direction;
    using vtoken::FaultKind;
    auto F = [](FaultKind k, int32_t v = 0, Direction d = Direction::kAny, uint32_t count = 1) {
        vtoken::FaultSpec f;
        f.kind = k;
        f.value = v;
        f.direction = d;
        f.count = count;
        return f;
    };
    // The kUsbError values are negative errno codes: -19 no device, -32 a stall, -16 busy, -6 no
    // such device or address, -5 an I/O error. With counts of 100 and 1000 the fault outlasts the
    // driver's retries, so the command has to give up.
    const FaultCase cases[] = {
        {"bulk no answer", Framing::BulkOnly, F(FaultKind::kNoAnswer), 0xFFFF},
        {"bulk one-byte answer", Framing::BulkOnly, F(FaultKind::kShortReply, 1), 0xFFFF},
        // Bulk-only framing carries no check of the answer bytes: a damaged answer shows as a wrong status word.
        {"bulk garbled", Framing::BulkOnly, F(FaultKind::kGarbledReply), 0},
        {"bulk bad status wrapper", Framing::BulkOnly, F(FaultKind::kBadCswSignature), 0xFFFF},
        {"bulk device gone", Framing::BulkOnly, F(FaultKind::kUsbError, -19, Direction::kIn, 100), 0xFFFF},
        {"bulk endless stall", Framing::BulkOnly, F(FaultKind::kUsbError, -32, Direction::kIn, 1000), 0xFFFF},
        {"bulk endless busy", Framing::BulkOnly, F(FaultKind::kUsbError, -16, Direction::kOut, 1000), 0xFFFF},
        {"bulk pulled mid-command", Framing::BulkOnly, F(FaultKind::kPullMidExchange), 0xFFFF},
        {"hid no answer", Framing::Hid, F(FaultKind::kNoAnswer), 0xFFFF},
        {"hid one-byte answer", Framing::Hid, F(FaultKind::kShortReply, 1), 0xFFFF},
        {"hid garbled", Framing::Hid, F(FaultKind::kGarbledReply), 0xFFFF},
        {"hid endless no-response", Framing::Hid, F(FaultKind::kUsbError, -6, Direction::kIn, 1000), 0xFFFF},
        {"hid endless stall", Framing::Hid, F(FaultKind::kUsbError, -32, Direction::kIn, 1000), 0xFFFF},
        {"hid write fails", Framing::Hid, F(FaultKind::kUsbError, -5, Direction::kOut, 1), 0xFFFF},
        {"hid pulled mid-command", Framing::Hid, F(FaultKind::kPullMidExchange), 0xFFFF},
        {"ccid no answer", Framing::Ccid, F(FaultKind::kNoAnswer), 0xFFFF},
        {"ccid pulled mid-command", Framing::Ccid, F(FaultKind::kPullMidExchange), 0xFFFF},
        {"ccid endless stall", Framing::Ccid, F(FaultKind::kUsbError, -32, Direction::kIn, 1000), 0xFFFF},
        {"ccid one-byte answer", Framing::Ccid, F(FaultKind::kShortReply, 1), 0xFFFF},
        {"ccid garbled length", Framing::Ccid, F(FaultKind::kGarbledReply), 0xFFFF},
        {"ccid device gone", Framing::Ccid, F(FaultKind::kUsbError, -19, Direction::kIn, 100), 0xFFFF},
        {"ccid write fails", Framing::Ccid, F(FaultKind::kUsbError, -5, Direction::kOut, 100), 0xFFFF},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The old driver goes first, before Open replaces the token it was using, so that each
        // case starts with a fresh pair.
        m_driver.reset();
        Open(c.framing);
        ASSERT_TRUE(m_token.Inject(c.fault));
        auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> data;
        uint16_t sw = Send("00 84 00 00 08", &data, 4096, 1500);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.sw) {
            EXPECT_EQ(c.sw, sw);
            EXPECT_TRUE(data.empty()) << ToHex(data);  // nothing stale reported as data
        } else {
            EXPECT_NE(0x9000, sw);
        }
        // Bounds the whole time with all retries, which may be far longer than the 1500 ms passed
        // as the timeout.
        EXPECT_LT(took, std::chrono::seconds(60));
        m_token.ClearFaults();
    }
}

TEST_F(TransportTest, RecoverableFaultsStillDeliver) {
    using vtoken::Direction;
    using vtoken::FaultKind;
    struct Case {
        const char* name;
        Framing framing;
        FaultKind kind;
        int32_t value;
        Direction dir;
        uint32_t count;
        // Matching transfers to let through before the fault strikes. With 2 on the IN side of a
        // bulk exchange, the first status wrapper and the answer pass, and the stall hits the
        // second status wrapper.
        uint32_t skip;
    };
    const Case cases[] = {
        {"bulk busy twice", Framing::BulkOnly, FaultKind::kUsbError, -16, Direction::kOut, 2, 0},
        {"bulk stall on the status wrapper", Framing::BulkOnly, FaultKind::kUsbError, -32, Direction::kIn, 2, 0},
        // Stall after the answer data: the halt is cleared and the good status wrapper completes the answer.
        {"bulk stall after the answer", Framing::BulkOnly, FaultKind::kUsbError, -32, Direction::kIn, 1, 2},
        {"hid busy twice", Framing::Hid, FaultKind::kUsbError, -16, Direction::kOut, 2, 0},
        {"hid no response yet", Framing::Hid, FaultKind::kUsbError, -6, Direction::kIn, 3, 0},
        {"hid one stall", Framing::Hid, FaultKind::kUsbError, -32, Direction::kIn, 1, 0},
        {"ccid busy once", Framing::Ccid, FaultKind::kUsbError, -16, Direction::kOut, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_driver.reset();
        Open(c.framing);
        vtoken::FaultSpec f;
        f.kind = c.kind;
        f.value = c.value;
        f.direction = c.dir;
        f.count = c.count;
        f.skip = c.skip;
        ASSERT_TRUE(m_token.Inject(f));
        std::vector<uint8_t> data;
        EXPECT_EQ(0x9000, Send("00 84 00 00 08", &data));
        EXPECT_EQ(8u, data.size());
        if (c.value == -32) {
            // The halt cleared is that of the endpoint the device answers from.
            std::string cleared;
            // Keeps the last clear_halt entry. The address includes the direction bit: 83 is the
            // HID IN endpoint and 81 the bulk IN endpoint.
            for (const TraceEntry& e : m_token.Trace())
                if (e.kind == TraceEntry::kControl && e.Text().rfind("clear_halt", 0) == 0) cleared = e.Text();
            EXPECT_EQ(c.framing == Framing::Hid ? "clear_halt 83" : "clear_halt 81", cleared);
        }
    }
}

TEST_F(TransportTest, StatusWordsAndSizes) {
    for (Framing f : {Framing::BulkOnly, Framing::Hid, Framing::Ccid}) {
        SCOPED_TRACE(int(f));
        m_driver.reset();
        Open(f);
        std::vector<uint8_t> data;
        // A bare status word.
        ASSERT_TRUE(m_token.AnswerNext(0x6A82));
        EXPECT_EQ(0x6A82, Send("00 84 00 00 08", &data));
        EXPECT_TRUE(data.empty());
        // An answer larger than the caller's buffer: the needed length, nothing copied.
        EXPECT_EQ(0xFFFD, Send("00 84 00 00 28", &data, 32));
        EXPECT_EQ(40u, m_lastLen);
    }
}

// ---- Probe and the token mutex ----

TEST_F(TransportTest, SendApduProbesOnce) {
    CTokenM7& d = Open(Framing::BulkOnly);
    APDU a(0x00, 0x84, 0, 0, 0, nullptr, 8);
    uint8_t buf[8];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(0x9000, d.SendAPDU(&a, buf, &len, nullptr, 0, 0, 2000));
    len = sizeof(buf);
    EXPECT_EQ(0x9000, d.SendAPDU(&a, buf, &len, nullptr, 0, 0, 2000));
    std::vector<std::string> apdus = m_token.Apdus();
    ASSERT_EQ(3u, apdus.size());
    // SendAPDU puts this probe in front of its first command and not in front of the second.
    // TransmitRaw sends none, which is why the wire tests above can count exact transfers.
    EXPECT_EQ("00 CA 01 88 00", apdus[0]);
    EXPECT_EQ("00 84 00 00 08", apdus[1]);
    EXPECT_EQ("00 84 00 00 08", apdus[2]);
}

TEST_F(TransportTest, TwoProcessesKeepExchangesWhole) {
    vtoken::TokenOptions o;
    // Plugged before the fork, so both children work on the same token and their transfers end up
    // in one trace.
    m_token = m_bus.Plug(o);
    const std::string path = m_token.AccessPath();
    constexpr int kRounds = 40;
    constexpr int kSecured = 10;
    pid_t kids[2];
    for (pid_t& kid : kids) {
        kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            usb_init();
            // The driver is never deleted: closing it would remove the mutex the other process is using.
            CTokenM7* d = new CTokenM7(nullptr, path, 0);
            // _exit ends the child without running the test framework or the destructors it
            // inherited, and the code names the step that failed: 2 open, 3 plain command, 4
            // secured command.
            if (d->OpenDevice() != CKR_OK) _exit(2);
            const uint8_t cmd[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
            for (int i = 0; i < kRounds; ++i) {
                uint8_t buf[8];
                uint32_t len = sizeof(buf);
                if (d->TransmitRaw(cmd, 5, buf, &len, 10000) != 0x9000 || len != 8) _exit(3);
            }
            // Secured commands: each challenge and the command it protects stay together.
            const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            for (int i = 0; i < kSecured; ++i) {
                APDU a(0x84, 0xEE, 0x02, 0x00, 2, FromHex("A0 01").data(), 0);
                // Only a failed exchange counts here. The status word the token gives the secured
                // command is not looked at.
                if (d->SendAPDU(&a, nullptr, nullptr, key, 16, 1, 10000) == 0xFFFF) _exit(4);
            }
            _exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(kid, waitpid(kid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    // Every exchange is six transfers of one process: wrapper, command, status, wrapper, answer, status.
    // Per process: the probe, the plain rounds, then a challenge and a secured command per secured round.
    std::vector<Transfer> t = UsbTransfers(m_token);
    // This is 2 * (1 + 40 + 2 * 10) * 6 = 732. Each process has its own driver and therefore its
    // own probe.
    ASSERT_EQ(size_t(2 * (1 + kRounds + 2 * kSecured) * 6), t.size());
    int secured = 0;
    // The fixed step of six holds only because the total was checked first. A transfer of the
    // other process inside an exchange would show as a second pid within the group.
    for (size_t i = 0; i < t.size(); i += 6) {
        for (size_t k = 1; k < 6; ++k) EXPECT_EQ(t[i].pid, t[i + k].pid) << "exchange at transfer " << i;
        if (t[i + 1].hex.rfind("84 EE", 0) == 0) {
            ++secured;
            // Needed before looking six transfers back: a secured command in the very first
            // exchange would have no challenge before it.
            ASSERT_GE(i, 6u);
            // Transfer i - 6 is the wrapper of the previous exchange and the one after it is its
            // command. A challenge taken by the other process in between would replace the one the
            // MAC was computed from.
            EXPECT_EQ("00 84 00 00 08", t[i - 6 + 1].hex);
            EXPECT_EQ(t[i].pid, t[i - 6].pid) << "challenge and command of different processes at " << i;
        }
    }
    EXPECT_EQ(2 * kSecured, secured);
}

}  // namespace
