// The token model: what a token of the family computes for each command APDU.
//
// A command reaches Token::Process as the bytes the USB framing delivered. The token parses it by its total
// length, checks secure messaging (CLA with the SM bits, 0x84: a 4-byte MAC over header, Lc and data, keyed by
// the build setting's management key or its first 8 bytes and chained from the last challenge), and hands it to
// the handler that the command table holds for its INS (and P1/P2, where a family needs that). Command families
// live in their own files (cmd_<family>.cpp) and add their entries in AddCommandFamilies (commands.cpp); an INS
// with no entry answers 6D00, a known INS with P1/P2 no entry takes answers 6A86.
//
// Cryptography is OpenSSL's own (EVP / low-level DES, SM2, SM3, SM4, RSA), never the library's code, so tests
// through the token check the library's software cryptography against an independent implementation.
// The vendor ciphers SM1, SSF33 and SCB2 are not public: this model computes SM4 wherever a command names one of
// them. (This is the one place that says so.)
#ifndef VTOKEN_MODEL_TOKEN_MODEL_H
#define VTOKEN_MODEL_TOKEN_MODEL_H

#include "model/apdu.h"
#include "model/token_state.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vtoken::model {

// Status words the model uses in more than one place.
enum StatusWord : uint16_t {
    kSwOk = 0x9000,
    kSwWrongLength = 0x6700,
    kSwSmNotSupported = 0x6882,
    kSwSmDataWrong = 0x6988,       // MAC does not verify
    kSwConditions = 0x6985,        // e.g. a protected command with no challenge to chain from
    kSwWrongP1P2 = 0x6A86,
    kSwDataNotFound = 0x6A88,
    kSwInsUnknown = 0x6D00,
};

struct Response {
    std::vector<uint8_t> data;
    uint16_t sw = kSwOk;
    static Response Status(uint16_t sw) { Response r; r.sw = sw; return r; }
    std::vector<uint8_t> Bytes() const;  // data then SW1 SW2
};

// Keys that may protect a command: the 16-byte management key (retail MAC), the short management key, its
// first 8 bytes (DES MAC), and the 16-byte application key (retail MAC). kSmAnyKey: either management form.
enum SmKeys : uint8_t {
    kSmNone = 0, kSmShortKey = 1, kSmManagementKey = 2, kSmAnyKey = 3, kSmApplicationKey = 4,
};

struct Command {
    Apdu apdu;             // data without the MAC when the command was protected
    uint8_t channel = 0;   // 0: ordinary exchange; 1-4: the channel of an extended frame
    size_t smKeyLen = 0;   // 0: not protected; 8 or 16: the length of the key that verified the MAC
    uint8_t smKey = kSmNone; // which key verified it (one SmKeys bit)
};

class Token;
using Handler = Response (*)(Token& token, const Command& command);

struct CommandEntry {
    uint8_t ins = 0;
    int16_t p1 = -1;            // -1: any
    int16_t p2 = -1;            // -1: any
    uint8_t smKeys = kSmAnyKey; // keys accepted when the command comes protected; kSmNone: SM refused (6882)
    Handler handler = nullptr;
    const char* name = "";
    // The CLA byte carries a parameter of the command (a key index), not a class: never taken for secure
    // messaging, whatever its bits.
    bool claIsParameter = false;
};

class CommandTable {
public:
    void Add(const CommandEntry& entry) { m_entries.push_back(entry); }
    void AddFront(const CommandEntry& entry) { m_entries.insert(m_entries.begin(), entry); }
    // The most specific entry that matches INS, P1, P2 (exact P1 and P2 before one wildcard before two; among
    // equals the first added); null when none. insKnown tells whether any entry has the INS. So a family may
    // add GET DATA 00 CA 01 83 beside the catch-all GET DATA entry.
    const CommandEntry* Find(uint8_t ins, uint8_t p1, uint8_t p2, bool& insKnown) const;

private:
    std::vector<CommandEntry> m_entries;
};

// Every family adds its commands here (commands.cpp lists them).
void AddCommandFamilies(CommandTable& table);
void AddBasicCommands(CommandTable& table);  // cmd_basic.cpp: GET CHALLENGE, GET DATA
// Cipher frames of the extended channels 1-4 (cmd_symm.cpp): raw bytes, not APDUs. False when the frame is
// not one (it is then taken as a command APDU).
bool ProcessChannelFrame(Token& token, const uint8_t* bytes, size_t len, uint8_t channel, Response& out);

class Token {
public:
    explicit Token(TokenState state = TokenState());

    // One command in, the answer (data and status word) out. channel as in Command; allowTrailing as in
    // ParseApdu (the CCID framing passes true: its blocks may carry padding after the command).
    // The device command "WRST" 00 resets the token and answers 90 00.
    std::vector<uint8_t> Process(const uint8_t* bytes, size_t len, uint8_t channel = 0, bool allowTrailing = false);

    // Adds a command ahead of the families' entries for the same INS (tests, experiments).
    void AddCommand(const CommandEntry& entry) { m_table.AddFront(entry); }

    // Power cycle or reset: volatile state goes, the lasting state stays.
    void Reset();

    TokenState& State() { return m_state; }
    const TokenState& State() const { return m_state; }
    // Replaces the lasting state (after a load) and resets.
    void ReplaceState(TokenState state);

    // The challenge that a protected command chains from: the answer of the last GET CHALLENGE. It stays until
    // the next GET CHALLENGE, a protected command (which uses it up, verified or not) or a reset; commands in
    // between (a key read before a sealed PIN command) leave it.
    const std::vector<uint8_t>& LastChallenge() const { return m_challenge; }
    void SetChallenge(std::vector<uint8_t> challenge) { m_challenge = std::move(challenge); }

    // Volatile per-session values of command families (selection, login state, ...), cleared by Reset.
    std::map<std::string, std::vector<uint8_t>>& Session() { return m_session; }

    static std::vector<uint8_t> RandomBytes(size_t n);

    // A command that takes long on a real token asks for its answer to be held back this long; the daemon
    // serves other tokens and connections meanwhile. Of several requests during one command the longest holds.
    void DelayAnswer(uint32_t ms) { m_answerDelayMs = ms > m_answerDelayMs ? ms : m_answerDelayMs; }
    // The delay asked for by the last command (0: none); cleared by the call.
    uint32_t TakeAnswerDelay() {
        uint32_t ms = m_answerDelayMs;
        m_answerDelayMs = 0;
        return ms;
    }

private:
    Response Dispatch(const Command& command, const CommandEntry& entry);
    uint16_t VerifyMac(Command& command, const CommandEntry& entry);

    TokenState m_state;
    std::vector<uint8_t> m_challenge;
    std::map<std::string, std::vector<uint8_t>> m_session;
    CommandTable m_table;
    uint32_t m_answerDelayMs = 0;
};

}  // namespace vtoken::model

#endif
