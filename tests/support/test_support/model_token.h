// A token driver whose USB exchange goes straight to the virtual token's model in this process, with a trace
// of every command and answer and one-shot scripted answers. The command bytes are exactly what the driver
// would put into its USB framing, so the tables of the tests hold the wire format of each command.
// Link qv_model_token (the driver, the token model and these helpers).
#ifndef QV_TEST_SUPPORT_MODEL_TOKEN_H
#define QV_TEST_SUPPORT_MODEL_TOKEN_H

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "model/fs_model.h"
#include "model/token_model.h"
#include "qv_settings.h"
#include "test_support/hex.h"
#include "token/tokenM7.h"

namespace cmdtest {

using qvtest::FromHex;
using qvtest::ToHex;
using vtoken::model::Token;
using vtoken::model::TokenState;

class ModelToken : public CTokenM7 {
public:
    explicit ModelToken(TokenState state = vtoken::model::SampleImage(), bool largeRead = false)
        : CTokenM7(nullptr, NextName(), 0), model(std::move(state)) {
        m_probeDone = 1;  // the probe and its pause belong to the transport tests
        m_largeRead = largeRead ? 1 : 0;
        if (m_tokenMutex.Open(GetAccessPath().c_str()) != 0) m_tokenMutex.Create(GetAccessPath().c_str());
    }
    ~ModelToken() override { m_tokenMutex.Close(); }

    CK_RV UsbTransmit(const uint8_t* command, uint32_t len, uint8_t* answer, uint32_t* answerLen,
                      uint32_t) override {
        std::string hex = ToHex(command, len);
        sent.push_back(hex);
        std::vector<uint8_t> reply;
        bool scripted = false;
        for (auto it = script.begin(); it != script.end(); ++it) {
            if (hex.compare(0, it->match.size(), it->match) != 0) continue;
            if (it->skip > 0) {
                --it->skip;
                break;
            }
            reply = it->reply;
            scripted = true;
            script.erase(it);
            break;
        }
        if (!scripted) reply = model.Process(command, len);
        answers.push_back(ToHex(reply.data(), reply.size()));
        if (reply.size() > *answerLen) return CKR_DEVICE_ERROR;
        if (!reply.empty()) std::memcpy(answer, reply.data(), reply.size());
        *answerLen = static_cast<uint32_t>(reply.size());
        return CKR_OK;
    }

    // The next command whose hex begins with 'match' (after 'skip' such commands) gets 'replyHex' (data and
    // status word) instead of the model's answer; the model does not see it.
    void ReplyNext(const std::string& replyHex, const std::string& match = "", unsigned skip = 0) {
        script.push_back({match, FromHex(replyHex), skip});
    }
    void AnswerNext(uint16_t sw, const std::string& match = "", unsigned skip = 0) {
        const uint8_t b[2] = {uint8_t(sw >> 8), uint8_t(sw)};
        script.push_back({match, std::vector<uint8_t>(b, b + 2), skip});
    }
    void ClearTrace() {
        sent.clear();
        answers.clear();
    }
    void SetLargeRead(bool on) { m_largeRead = on ? 1 : 0; }
    void SetPinFlags(uint32_t flags) { m_pinFlags = flags; }

    Token model;
    std::vector<std::string> sent;
    std::vector<std::string> answers;

private:
    struct Scripted {
        std::string match;
        std::vector<uint8_t> reply;
        unsigned skip;
    };
    std::deque<Scripted> script;

    static std::string NextName() {
        static std::atomic<unsigned> n{0};
        return "cmdtest" + std::to_string(++n) + ":001";
    }
};

inline std::vector<uint8_t> Bytes(const std::string& hex) { return FromHex(hex); }

// Selects the sample application the way the device layer does (16 bytes of the name, zero-padded).
inline CK_RV SelectSampleApp(CTokenM7& t) {
    uint8_t name[16] = {0};
    std::memcpy(name, qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
    return t.SelectApplication(name, sizeof(name));
}

// A cipher record (standard layout: X and Y right-aligned in 64-byte fields, HASH, CipherLen, Cipher) holding
// a token-order ciphertext C1 C2 C3, followed by `spare` zero bytes.
inline std::vector<uint8_t> CipherRecord(const std::vector<uint8_t>& tokenOrder, size_t spare = 0) {
    if (tokenOrder.size() < 96) return {};
    const size_t c2 = tokenOrder.size() - 96;
    const uint8_t* c = tokenOrder.data();
    const uint32_t len = static_cast<uint32_t>(c2);
    const uint8_t* lenBytes = reinterpret_cast<const uint8_t*>(&len);  // host order
    std::vector<uint8_t> rec(32, 0);
    rec.insert(rec.end(), c, c + 32);  // X
    rec.insert(rec.end(), 32, 0);
    rec.insert(rec.end(), c + 32, c + 64);            // Y
    rec.insert(rec.end(), c + 64 + c2, c + 96 + c2);  // HASH (C3)
    rec.insert(rec.end(), lenBytes, lenBytes + 4);    // CipherLen
    rec.insert(rec.end(), c + 64, c + 64 + c2);       // Cipher (C2)
    rec.insert(rec.end(), spare, 0);
    return rec;
}

inline const ECCCIPHERBLOB* AsCipher(const std::vector<uint8_t>& rec) {
    return reinterpret_cast<const ECCCIPHERBLOB*>(rec.data());
}

}  // namespace cmdtest

#endif  // QV_TEST_SUPPORT_MODEL_TOKEN_H
