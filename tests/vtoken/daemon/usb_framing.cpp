/*
 * Three USB framings share one scheme here: Out() parses what the host writes and collects command
 * bytes, and In() hands out queued transfers one per read. Once a command is complete, Out() runs
 * it through the sink before returning, so nothing happens between calls. CCID and HID queue the
 * reply at once, while bulk-only holds the answer until the host sends a second wrapper asking for
 * it. A new command normally follows the reading of the earlier reply, because all replies of one
 * object share a single queue. UsbFraming::Create() picks the framing from the device record.
 */
#include "daemon/usb_framing.h"

#include <cstring>

namespace vtoken::daemon {

namespace {

// Takes the next queued transfer for a read of at most maxLen bytes.
int PopTransfer(std::deque<std::vector<uint8_t>>& queue, size_t maxLen, std::vector<uint8_t>& out) {
    // Cleared first, so a time-out or overflow leaves the caller with no stale bytes. A transfer
    // shorter than maxLen is delivered as it is: a 13-byte wrapper read with maxLen 64 returns 13.
    out.clear();
    if (queue.empty()) return kErrTimeout;
    std::vector<uint8_t> next = std::move(queue.front());
    queue.pop_front();
    if (next.size() > maxLen) return kErrOverflow;  // the transfer is lost, as on a real bus
    out = std::move(next);
    return int(out.size());
}

// ---------------------------------------------------------------------------------------------------------
// Bulk-only: command wrapper, command data, status wrapper; then an answer wrapper, the answer as one
// transfer and a second status wrapper. Residue is always 0.
class BulkFraming : public UsbFraming {
public:
    explicit BulkFraming(ExchangeSink& sink) : m_sink(sink) {}

    int Out(uint8_t endpoint, const uint8_t* data, size_t len) override {
        if ((endpoint & 0x7F) != 0x02) return kErrPipe;
        if (m_stalled) return kErrPipe;
        // In this state every transfer is payload, even one that begins like a wrapper. The
        // subtraction cannot wrap, since RunCommand() leaves the state as soon as m_expected bytes
        // are held. With 16 of 20 bytes held, a 10-byte transfer adds 4, drops 6 and still reports
        // 10 taken.
        if (m_state == kCommandData) {
            size_t take = len < m_expected - m_command.size() ? len : m_expected - m_command.size();
            m_command.insert(m_command.end(), data, data + take);
            if (m_command.size() == m_expected) RunCommand();
            return int(len);
        }
        // A malformed wrapper is still reported as fully written; the host learns of the stall
        // from the next transfer, which gets kErrPipe.
        if (len != 31 || memcmp(data, "USBC", 4) != 0) {
            Stall();
            return int(len);
        }
        // The tag is stored before the direction is known, so each status wrapper repeats the tag
        // of the wrapper it closes. The length is little-endian: 10 01 00 00 gives 272.
        memcpy(m_tag, data + 4, 4);
        uint32_t length = uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 |
                          uint32_t(data[11]) << 24;
        uint8_t flags = data[12];
        const uint8_t* cb = data + 15;
        if (flags & 0x80) {
            // Answer wrapper: the answer of the command just taken, then the closing status wrapper.
            if (m_state != kAnswerPending) {
                // Asked for an answer when none is held, the device reports status 1 without
                // stalling. This also happens after a silent command, because RunCommand() then
                // leaves the state idle.
                m_in.push_back(Csw(1, false));
                return int(len);
            }
            // A stallAfter at or beyond the answer's size has no effect. With 10 answer bytes and
            // stallAfter 4, the host reads 4 bytes, then gets the stall. With 0 no data transfer
            // is queued, so the stall comes in place of the data.
            if (m_answer.stallAfter >= 0 && size_t(m_answer.stallAfter) < m_answer.answer.size()) {
                m_answer.answer.resize(size_t(m_answer.stallAfter));
                if (!m_answer.answer.empty()) m_in.push_back(m_answer.answer);
                m_stallBeforeLast = true;  // the pipe stalls before the closing status wrapper
            } else {
                // An empty answer is queued too and reads as a zero-length transfer, which keeps
                // the order of data first, status second.
                m_in.push_back(m_answer.answer);
            }
            m_in.push_back(Csw(0, m_answer.badCsw == 0 || m_answer.badCsw == 2));
            m_state = kIdle;
            return int(len);
        }
        uint8_t channel;
        if (cb[0] == 0xFF && memcmp(cb + 1, "TARVO", 5) == 0 && cb[9] == 'U') {
            channel = 0;
        } else if (cb[0] == 0xFD && memcmp(cb + 2, "7TGM", 4) == 0 && cb[6] == 'U' && cb[9] == 'U') {
            // This second command form carries the channel in its own block; the form above always
            // means channel 0.
            channel = cb[1];
        } else {
            Stall();
            return int(len);
        }
        // Replies left unread from the previous exchange go now, otherwise the host would read
        // them as the reply to this command.
        m_in.clear();
        m_stallBeforeLast = false;
        m_command.clear();
        m_channel = channel;
        m_expected = length > kMaxCommand ? kMaxCommand : length;
        m_state = kCommandData;
        // A command without data gets no further transfer to trigger it, so it has to run here.
        if (m_expected == 0) RunCommand();
        return int(len);
    }

    int In(uint8_t endpoint, size_t maxLen, std::vector<uint8_t>& out) override {
        if ((endpoint | 0x80) != 0x81) return kErrPipe;
        if (m_stalled) return kErrPipe;
        // The size test lets the shortened answer out first. The closing wrapper stays queued, and
        // the host can read it once it has cleared the halt.
        if (m_stallBeforeLast && m_in.size() == 1) {
            m_stallBeforeLast = false;
            m_stalled = true;
            m_stallKeepsQueue = true;
            return kErrPipe;
        }
        return PopTransfer(m_in, maxLen, out);
    }

    void ClearHalt(uint8_t) override {
        if (m_stalled) {
            m_stalled = false;
            if (!m_stallKeepsQueue) m_state = kIdle;
            m_stallKeepsQueue = false;
        }
    }

    void Reset() override {
        m_stalled = false;
        m_stallBeforeLast = false;
        m_stallKeepsQueue = false;
        m_state = kIdle;
        m_in.clear();
        m_command.clear();
    }

    // A held answer counts as unfinished even when the queue is empty: the command's status
    // wrapper may have been read while the answer has yet to be asked for.
    bool Idle() const override { return m_state == kIdle && m_in.empty() && !m_stalled; }
    uint8_t AnswerEndpoint() const override { return 0x81; }

private:
    enum State { kIdle, kCommandData, kAnswerPending };
    static constexpr uint32_t kMaxCommand = 65536;

    // A stall for a bad wrapper abandons the whole exchange, unlike the one raised in In(), which
    // keeps the closing wrapper.
    void Stall() {
        m_stalled = true;
        m_stallBeforeLast = false;
        m_stallKeepsQueue = false;
        m_in.clear();
        m_state = kIdle;
    }

    // A bad wrapper differs in its signature alone; tag, status and length stay valid.
    std::vector<uint8_t> Csw(uint8_t status, bool bad) const {
        std::vector<uint8_t> w(13, 0);
        memcpy(w.data(), bad ? "USBX" : "USBS", 4);
        memcpy(w.data() + 4, m_tag, 4);
        w[12] = status;
        return w;
    }

    void RunCommand() {
        m_answer = m_sink.Run(m_command, m_channel, false);
        // Set before the silent check, so an unanswered command leaves nothing pending and the
        // next wrapper is parsed afresh.
        m_state = kIdle;
        if (m_answer.silent) return;
        // Each answer byte is changed but the length is not: 90 00 becomes CA 5A. The status
        // wrapper queued below is not affected.
        if (m_answer.garbled)
            for (auto& b : m_answer.answer) b ^= 0x5A;
        m_in.push_back(Csw(0, m_answer.badCsw == 0 || m_answer.badCsw == 1));
        m_state = kAnswerPending;
    }

    ExchangeSink& m_sink;
    State m_state = kIdle;
    bool m_stalled = false;
    bool m_stallBeforeLast = false;  // stall once the closing status wrapper is the last transfer left
    bool m_stallKeepsQueue = false;  // that stall keeps the queued wrapper for after the halt is cleared
    uint8_t m_tag[4] = {};
    uint8_t m_channel = 0;
    size_t m_expected = 0;
    std::vector<uint8_t> m_command;
    // Meaningful only in kAnswerPending; the answer wrapper may shorten it in place.
    Exchange m_answer;
    std::deque<std::vector<uint8_t>> m_in;
};

// ---------------------------------------------------------------------------------------------------------
// HID: 64-byte reports {total BE16, offset BE16, chunk length BE16, up to 58 bytes}, to endpoint 4 and from
// endpoint 3 (0x83). Long answers may be handed out in parts with 61xx and GET RESPONSE.
class HidFraming : public UsbFraming {
public:
    // A responseChunk of 0 turns splitting off, so answers of any length are queued whole.
    HidFraming(ExchangeSink& sink, uint16_t responseChunk) : m_sink(sink), m_chunk(responseChunk) {}

    int Out(uint8_t endpoint, const uint8_t* data, size_t len) override {
        if ((endpoint & 0x7F) != 0x04) return kErrPipe;
        if (len < 6 || len > 64) return kErrInvalid;
        size_t total = size_t(data[0]) << 8 | data[1];
        size_t offset = size_t(data[2]) << 8 | data[3];
        size_t chunk = size_t(data[4]) << 8 | data[5];
        if (chunk == 0 || chunk > 58 || chunk > len - 6 || total == 0) {
            m_message.clear();  // a report that does not assemble: the message is dropped
            return int(len);
        }
        // Offset 0 starts a new message and discards unread reports. The held-back rest of a long
        // answer must survive this, since the GET RESPONSE that fetches it also starts at offset
        // 0.
        if (offset == 0) {
            m_message.clear();
            m_total = total;
            m_in.clear();
        }
        // Reports must arrive in order without gaps or repeats. A 100-byte command comes as offset
        // 0 with 58 bytes, then offset 58 with 42. After a mismatch, later parts are dropped too
        // until a report with offset 0 arrives.
        if (offset != m_message.size() || total != m_total || offset + chunk > total) {
            m_message.clear();
            return int(len);
        }
        m_lastReport.assign(data, data + len);
        m_message.insert(m_message.end(), data + 6, data + 6 + chunk);
        if (m_message.size() == m_total) {
            std::vector<uint8_t> command;
            // Swapping empties m_message before the command runs, so the object no longer counts
            // as receiving.
            command.swap(m_message);
            Complete(command);
        }
        return int(len);
    }

    int In(uint8_t endpoint, size_t maxLen, std::vector<uint8_t>& out) override {
        if ((endpoint | 0x80) != 0x83) return kErrPipe;
        return PopTransfer(m_in, maxLen, out);
    }

    void Reset() override {
        m_message.clear();
        m_in.clear();
        m_rest.clear();
        m_hasRest = false;
    }

    bool Idle() const override { return m_message.empty() && m_in.empty() && !m_hasRest; }
    uint8_t AnswerEndpoint() const override { return 0x83; }

private:
    void Complete(const std::vector<uint8_t>& command) {
        // GET RESPONSE is served here only while a rest is held; at other times it goes to the
        // token like any command.
        if (m_hasRest && command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 && command[2] == 0 &&
            command[3] == 0) {
            // An Le byte of 0 asks for 256 bytes.
            size_t le = command[4] ? command[4] : 256;
            std::vector<uint8_t> answer = TakeRest(le);
            m_sink.Served(command, answer);
            Queue(answer, false);
            return;
        }
        // Any other command gives up the rest of the earlier answer. The stale bytes in m_rest do
        // no harm, as they are replaced before m_hasRest is set again.
        m_hasRest = false;
        Exchange ex = m_sink.Run(command, 0, false);
        if (ex.silent) return;
        for (unsigned i = 0; i < ex.echoes; ++i) m_in.push_back(m_lastReport);
        for (unsigned i = 0; i < ex.notReady; ++i) m_in.push_back({0x00, 0x00});
        std::vector<uint8_t> answer = ex.answer;
        // The chunk limit counts data without the status word. With a chunk of 256 and 600 data
        // bytes, the host gets 256 bytes and 61 00, then 256 bytes and 61 58, then the last 88
        // bytes with the real status word.
        if (m_chunk && answer.size() >= 2 && answer.size() - 2 > m_chunk) {
            m_rest.assign(answer.begin() + m_chunk, answer.end() - 2);
            m_finalSw[0] = answer[answer.size() - 2];
            m_finalSw[1] = answer[answer.size() - 1];
            m_hasRest = true;
            answer.resize(m_chunk);
            AppendMoreSw(answer);
        }
        Queue(answer, ex.garbled);
    }

    void AppendMoreSw(std::vector<uint8_t>& answer) const {
        answer.push_back(0x61);
        // One byte can announce at most 255 remaining bytes, so 00 stands for 256 or more.
        answer.push_back(m_rest.size() > 255 ? 0x00 : uint8_t(m_rest.size()));
    }

    std::vector<uint8_t> TakeRest(size_t le) {
        size_t n = le < m_rest.size() ? le : m_rest.size();
        std::vector<uint8_t> answer(m_rest.begin(), m_rest.begin() + long(n));
        m_rest.erase(m_rest.begin(), m_rest.begin() + long(n));
        // The token's own status word is released only with the last part. Asking for more than is
        // left is no error and returns what remains.
        if (m_rest.empty()) {
            m_hasRest = false;
            answer.push_back(m_finalSw[0]);
            answer.push_back(m_finalSw[1]);
        } else {
            AppendMoreSw(answer);
        }
        return answer;
    }

    void Queue(const std::vector<uint8_t>& message, bool garbled) {
        size_t total = message.size();
        // The test for off == 0 gives an empty message one report with chunk length 0. A 130-byte
        // message becomes three reports of 58, 58 and 14 bytes, each zero-padded to 64.
        for (size_t off = 0; off < total || off == 0; off += 58) {
            size_t n = total - off < 58 ? total - off : 58;
            std::vector<uint8_t> r(64, 0);
            // Garbling misstates only the first report's offset, so the host sees a message that
            // does not start at 0.
            size_t shownOffset = (garbled && off == 0) ? 58 : off;
            r[0] = uint8_t(total >> 8);
            r[1] = uint8_t(total);
            r[2] = uint8_t(shownOffset >> 8);
            r[3] = uint8_t(shownOffset);
            r[4] = uint8_t(n >> 8);
            r[5] = uint8_t(n);
            if (n) memcpy(r.data() + 6, message.data() + off, n);
            m_in.push_back(r);
            if (total == 0) break;
        }
    }

    ExchangeSink& m_sink;
    uint16_t m_chunk;
    std::vector<uint8_t> m_message;
    std::vector<uint8_t> m_lastReport;
    size_t m_total = 0;
    std::deque<std::vector<uint8_t>> m_in;
    std::vector<uint8_t> m_rest;
    uint8_t m_finalSw[2] = {};
    bool m_hasRest = false;
};

// ---------------------------------------------------------------------------------------------------------
// CCID: a reader with one slot that exchanges APDUs (short and extended) with chaining both ways.
class CcidFraming : public UsbFraming {
public:
    CcidFraming(ExchangeSink& sink, uint32_t maxMessage) : m_sink(sink), m_max(maxMessage) {}

    int Out(uint8_t endpoint, const uint8_t* data, size_t len) override {
        if ((endpoint & 0x7F) != 0x01) return kErrPipe;
        // Input is treated as a byte stream: a message may span several transfers, and one
        // transfer may hold several messages.
        m_message.insert(m_message.end(), data, data + len);
        while (m_message.size() >= 10) {
            size_t dwLength = size_t(m_message[1]) | size_t(m_message[2]) << 8 | size_t(m_message[3]) << 16 |
                              size_t(m_message[4]) << 24;
            // Messages are accepted up to the advertised maximum rounded up to 64 (hosts pad to packet size).
            size_t limit = ((m_max + 63) / 64) * 64;
            // An advertised maximum of 271 gives a limit of 320 bytes, header included. Beyond
            // that the buffer is discarded, and the next bytes received are read as a new header.
            if (10 + dwLength > limit) {
                Reply(0x80, m_message[6], 0x40, 0x01, 0, {});
                m_message.clear();
                break;
            }
            if (m_message.size() < 10 + dwLength) break;
            std::vector<uint8_t> msg(m_message.begin(), m_message.begin() + long(10 + dwLength));
            m_message.erase(m_message.begin(), m_message.begin() + long(10 + dwLength));
            Handle(msg);
        }
        return int(len);
    }

    int In(uint8_t endpoint, size_t maxLen, std::vector<uint8_t>& out) override {
        if ((endpoint | 0x80) == 0x83) return kErrTimeout;  // no slot-change notifications
        if ((endpoint | 0x80) != 0x82) return kErrPipe;
        return PopTransfer(m_in, maxLen, out);
    }

    void Reset() override {
        DropExchange();
        m_powered = false;
    }

    bool Idle() const override {
        return m_message.empty() && m_in.empty() && m_command.empty() && m_answerRest.empty();
    }
    void DropExchange() override {
        m_message.clear();
        m_in.clear();
        m_command.clear();
        m_answerRest.clear();
    }
    uint8_t AnswerEndpoint() const override { return 0x82; }

private:
    // The sequence number is echoed so that the host can match the reply to its request.
    // shownLength alters only the length field; the data is still sent in full.
    void Reply(uint8_t type, uint8_t seq, uint8_t status, uint8_t error, uint8_t specific,
               const std::vector<uint8_t>& data, size_t shownLength = SIZE_MAX) {
        size_t len = shownLength == SIZE_MAX ? data.size() : shownLength;
        std::vector<uint8_t> r = {type, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24), 0,
                                  seq, status, error, specific};
        r.insert(r.end(), data.begin(), data.end());
        m_in.push_back(r);
    }

    uint8_t SlotStatus() const { return m_powered ? 0x00 : 0x01; }

    void Handle(const std::vector<uint8_t>& msg) {
        uint8_t type = msg[0];
        uint8_t seq = msg[6];
        std::vector<uint8_t> data(msg.begin() + 10, msg.end());
        switch (type) {
        case 0x62: {  // IccPowerOn
            // Powering on an already powered card is also a full restart: chained command parts
            // and unsent answer parts are dropped, and the sink is told to reset the token.
            m_powered = true;
            m_command.clear();
            m_answerRest.clear();
            m_sink.PowerCycled();
            Reply(0x80, seq, 0x00, 0, 0, Atr());
            break;
        }
        case 0x63:  // IccPowerOff
            m_powered = false;
            Reply(0x81, seq, 0x01, 0, 0, {});
            break;
        case 0x65:  // GetSlotStatus
            Reply(0x81, seq, SlotStatus(), 0, 0, {});
            break;
        case 0x61:  // SetParameters: T=1 accepted as given
            Reply(0x82, seq, m_powered ? 0x00 : 0x41, m_powered ? 0 : 0xFE, msg[7], data);
            break;
        case 0x6F:
            XfrBlock(seq, uint16_t(msg[8] | msg[9] << 8), data);
            break;
        default:
            // The failure bit is combined with the slot state, giving 0x40 when powered and 0x41
            // when not.
            Reply(0x81, seq, uint8_t(0x40 | SlotStatus()), 0x00, 0, {});
            break;
        }
    }

    void XfrBlock(uint8_t seq, uint16_t level, const std::vector<uint8_t>& data) {
        if (!m_powered) {
            Reply(0x80, seq, 0x42, 0xFE, 0, {});  // ICC mute: the card is not powered
            return;
        }
        // An empty block while answer bytes remain asks for the next part. This has to come before
        // the switch, where level 0 would run an empty command instead.
        if (data.empty() && (level == 0 || level == 0x10) && !m_answerRest.empty()) {
            SendAnswerBlock(seq, false);
            return;
        }
        // Level 0 is a whole command, 1 the first part, 3 a middle part and 2 the last. Parts 1
        // and 3 get an empty reply with chain value 0x10, which asks for more; 0 and 2 go on to
        // run the command.
        switch (level) {
        case 0:
            m_command = data;
            break;
        case 1:
            m_command = data;
            Reply(0x80, seq, 0, 0, 0x10, {});
            return;
        case 3:
            m_command.insert(m_command.end(), data.begin(), data.end());
            Reply(0x80, seq, 0, 0, 0x10, {});
            return;
        case 2:
            m_command.insert(m_command.end(), data.begin(), data.end());
            break;
        default:
            Reply(0x80, seq, 0x40, 0x08, 0, {});  // bad wLevelParameter
            return;
        }
        std::vector<uint8_t> command;
        command.swap(m_command);
        Exchange ex = RunCommand(command);
        if (ex.silent) return;
        // The extensions carry the sequence number of the real reply, which follows them in the
        // queue.
        for (unsigned i = 0; i < ex.timeExtensions; ++i) Reply(0x80, seq, 0x80, 0x01, 0, {});
        if (ex.ccidError >= 0) {
            Reply(0x80, seq, 0x40, uint8_t(ex.ccidError), 0, {});
            return;
        }
        m_answerRest = ex.answer;
        m_firstBlock = true;
        // Only the first block can be garbled; later blocks are sent from the branch for empty
        // requests, which passes false.
        SendAnswerBlock(seq, ex.garbled);
    }

    // The extended frame "GMK" channel length(BE16) command gets an answer with a header of the same shape.
    Exchange RunCommand(const std::vector<uint8_t>& command) {
        if (command.size() >= 6 && memcmp(command.data(), "GMK", 3) == 0) {
            size_t inner = size_t(command[4]) << 8 | command[5];
            // For a header ending in 01 10 the inner length is 272, so at least 278 bytes must be
            // present; bytes past that are ignored. A frame that is too short runs as an ordinary
            // command on channel 0.
            if (6 + inner <= command.size()) {
                std::vector<uint8_t> body(command.begin() + 6, command.begin() + long(6 + inner));
                Exchange ex = m_sink.Run(body, command[3], false);
                std::vector<uint8_t> framed = {'G', 'M', 'K', command[3], uint8_t(ex.answer.size() >> 8),
                                               uint8_t(ex.answer.size())};
                framed.insert(framed.end(), ex.answer.begin(), ex.answer.end());
                ex.answer = framed;
                return ex;
            }
        }
        return m_sink.Run(command, 0, true);
    }

    void SendAnswerBlock(uint8_t seq, bool garbled) {
        // Room excludes the 10-byte header and is at least 1, so each block makes progress.
        size_t room = m_max > 10 ? m_max - 10 : 1;
        size_t n = m_answerRest.size() < room ? m_answerRest.size() : room;
        std::vector<uint8_t> block(m_answerRest.begin(), m_answerRest.begin() + long(n));
        m_answerRest.erase(m_answerRest.begin(), m_answerRest.begin() + long(n));
        bool more = !m_answerRest.empty();
        // With room for 261 bytes, a 600-byte answer goes out as 261 (chain 1), 261 (chain 3) and
        // 78 (chain 2). An answer that fits in one block has chain 0.
        uint8_t chain = m_firstBlock ? (more ? 1 : 0) : (more ? 3 : 2);
        m_firstBlock = false;
        Reply(0x80, seq, 0, 0, chain, block, garbled ? block.size() + 1 : SIZE_MAX);
    }

    static std::vector<uint8_t> Atr() {
        // T=1 only, eight historical bytes.
        std::vector<uint8_t> atr = {0x3B, 0x88, 0x80, 0x01, 'V', 'T', 'O', 'K', 'E', 'N', '0', '1'};
        uint8_t tck = 0;
        // The check byte leaves out the first byte, so the XOR of everything after 0x3B, check
        // byte included, is 0.
        for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
        atr.push_back(tck);
        return atr;
    }

    ExchangeSink& m_sink;
    uint32_t m_max;
    bool m_powered = false;
    bool m_firstBlock = true;
    std::vector<uint8_t> m_message;
    std::vector<uint8_t> m_command;
    std::vector<uint8_t> m_answerRest;
    std::deque<std::vector<uint8_t>> m_in;
};

}  // namespace

// Any framing value other than HID or CCID gives bulk-only. The framing keeps a reference to the
// sink, so the sink must outlive the returned object.
std::unique_ptr<UsbFraming> UsbFraming::Create(const DeviceRecord& device, ExchangeSink& sink) {
    switch (device.framing) {
    case kFramingHid:
        return std::make_unique<HidFraming>(sink, device.hidResponseChunk);
    case kFramingCcid:
        return std::make_unique<CcidFraming>(sink, device.ccidMaxMessage);
    default:
        return std::make_unique<BulkFraming>(sink);
    }
}

}  // namespace vtoken::daemon
