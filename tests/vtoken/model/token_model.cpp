/*
 * Turns one incoming byte string into one answer: a reset string is handled first, then raw
 * channel frames, then the bytes are parsed as an APDU, matched against the command table, checked
 * for a MAC and given to a handler. Each stage can end the exchange with its own status word. The
 * stages share the last challenge, which a protected command consumes, and the session map; a
 * reset clears both, while the lasting state survives it.
 */
#include "model/token_model.h"

#include "model/sm_mac.h"
#include "qv_settings.h"

#include <openssl/rand.h>

#include <cstring>

namespace vtoken::model {

std::vector<uint8_t> Response::Bytes() const {
    std::vector<uint8_t> out = data;
    out.push_back(uint8_t(sw >> 8));
    out.push_back(uint8_t(sw));
    return out;
}

// Each entry that fits scores one point per exact parameter. For 00 CA 01 83 an entry naming both
// P1 and P2 scores 2 and beats a catch-all scoring 0, whatever their order in the table.
const CommandEntry* CommandTable::Find(uint8_t ins, uint8_t p1, uint8_t p2, bool& insKnown) const {
    insKnown = false;
    const CommandEntry* best = nullptr;
    int bestScore = -1;
    for (const auto& e : m_entries) {
        if (e.ins != ins) continue;
        // Set before P1 and P2 are compared, so the caller can tell a wrong parameter (6A86) from
        // an unknown instruction (6D00).
        insKnown = true;
        if ((e.p1 >= 0 && e.p1 != p1) || (e.p2 >= 0 && e.p2 != p2)) continue;
        int score = (e.p1 >= 0) + (e.p2 >= 0);
        // The strict comparison keeps the earlier entry on a tie; AddFront relies on this to put a
        // command ahead of an equally specific one.
        if (score > bestScore) {
            best = &e;
            bestScore = score;
        }
    }
    return best;
}

Token::Token(TokenState state) : m_state(std::move(state)) { AddCommandFamilies(m_table); }

void Token::Reset() {
    m_challenge.clear();
    m_session.clear();
}

void Token::ReplaceState(TokenState state) {
    m_state = std::move(state);
    Reset();
}

std::vector<uint8_t> Token::RandomBytes(size_t n) {
    std::vector<uint8_t> out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1) {
        // The model's randomness is not security relevant; never leave the answer predictable by accident.
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(rand());
    }
    return out;
}

std::vector<uint8_t> Token::Process(const uint8_t* bytes, size_t len, uint8_t channel, bool allowTrailing) {
    static const uint8_t kReset[5] = {'W', 'R', 'S', 'T', 0};
    if (len >= 5 && memcmp(bytes, kReset, 5) == 0 && (len == 5 || allowTrailing)) {
        Reset();
        return Response().Bytes();
    }
    Response cipherFrame;
    if (channel != 0 && ProcessChannelFrame(*this, bytes, len, channel, cipherFrame)) return cipherFrame.Bytes();
    Command command;
    command.channel = channel;
    if (!ParseApdu(bytes, len, allowTrailing, command.apdu)) return Response::Status(kSwWrongLength).Bytes();
    const Apdu& a = command.apdu;
    bool insKnown = false;
    const CommandEntry* entry = m_table.Find(a.ins, a.p1, a.p2, insKnown);
    if (!entry) return Response::Status(insKnown ? kSwWrongP1P2 : kSwInsUnknown).Bytes();
    // CLA 84 masked with 0C gives 04, so a MAC is required; CLA 80 gives 0 and goes straight to
    // the handler.
    if (!entry->claIsParameter && (a.cla & 0x0C) != 0) {
        uint16_t sw = VerifyMac(command, *entry);
        if (sw != kSwOk) return Response::Status(sw).Bytes();
    }
    return Dispatch(command, *entry).Bytes();
}

// Returns 9000 only when a permitted key reproduces the MAC, and then strips the MAC from the
// command and records the key. On other results the command's data is left as it came.
uint16_t Token::VerifyMac(Command& command, const CommandEntry& entry) {
    std::vector<uint8_t> challenge;
    challenge.swap(m_challenge);  // a protected command uses the challenge up, whatever its outcome
    if (entry.smKeys == kSmNone) return kSwSmNotSupported;
    Apdu& a = command.apdu;
    if (a.data.size() < 4 || a.lcFieldLen != 1) return kSwSmDataWrong;
    if (challenge.empty()) return kSwConditions;
    uint8_t iv[8] = {};
    // A challenge shorter than 8 bytes is filled with zeros on the right; of a longer one only the
    // first 8 bytes count.
    memcpy(iv, challenge.data(), challenge.size() < 8 ? challenge.size() : 8);

    std::vector<uint8_t> macInput = {a.cla, a.ins, a.p1, a.p2};
    // Lc enters as received, with the MAC still in the data: 32 bytes of content plus the MAC make
    // it 24 hex.
    macInput.insert(macInput.end(), a.lcField, a.lcField + a.lcFieldLen);
    macInput.insert(macInput.end(), a.data.begin(), a.data.end() - 4);
    const uint8_t* received = a.data.data() + a.data.size() - 4;

    struct KeyChoice { uint8_t bit; const uint8_t* key; size_t len; };
    const KeyChoice choices[] = {
        {kSmManagementKey, qv::settings::kManagementKey, 16},
        {kSmShortKey, qv::settings::kManagementKey, qv::settings::kShortManagementKeyLen},
        {kSmApplicationKey, qv::settings::kApplicationKey, 16},
    };
    // The first key that fits wins. An entry with kSmAnyKey (3) has bits 2 and 1 set, so the
    // 16-byte form is tried before the short one and the application key is skipped.
    for (const auto& k : choices) {
        if (!(entry.smKeys & k.bit)) continue;
        uint8_t mac[8];
        if (!ComputeSmMac(k.key, k.len, iv, macInput.data(), macInput.size(), mac)) continue;
        if (memcmp(mac, received, 4) == 0) {
            a.data.resize(a.data.size() - 4);
            command.smKeyLen = k.len;
            command.smKey = k.bit;
            return kSwOk;
        }
    }
    return kSwSmDataWrong;
}

Response Token::Dispatch(const Command& command, const CommandEntry& entry) {
    return entry.handler(*this, command);
}

}  // namespace vtoken::model
