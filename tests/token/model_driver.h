// The in-process model token of the command tests, with a transport mode of its own (the RSA key numbering
// depends on it) and the extended channel: frames go to the model with their channel and are traced as
// "<channel>: <hex>".
#ifndef QV_TESTS_TOKEN_MODEL_DRIVER_H
#define QV_TESTS_TOKEN_MODEL_DRIVER_H

#include <openssl/evp.h>

#include "model/symm_model.h"
#include "test_support/model_token.h"
#include "test_support/openssl_oracle.h"

namespace cmdtest2 {

using cmdtest::FromHex;
using cmdtest::ToHex;
using qvtest::OsslCipher;

class Driver : public cmdtest::ModelToken {
public:
    explicit Driver(TokenTransport transport = TokenTransport::Bulk) { SetTransport(transport); }
    ~Driver() override { m_hUsb = UsbClosedHandle(); }  // nothing was opened

    // Pretends an open device of that framing (None: closed).
    void SetTransport(TokenTransport transport) {
        m_hUsb = transport == TokenTransport::None ? UsbClosedHandle() : reinterpret_cast<usb_dev_handle*>(this);
        m_ccidMode = transport == TokenTransport::Ccid ? 1 : 0;
        m_hidMode = transport == TokenTransport::Hid ? 1 : 0;
    }

    CK_RV UsbTransmit(const uint8_t* command, uint32_t len, uint8_t* answer, uint32_t* answerLen,
                      uint32_t timeoutMs) override {
        timeouts.push_back(timeoutMs);
        return ModelToken::UsbTransmit(command, len, answer, answerLen, timeoutMs);
    }

    CK_RV UsbTransmitEx(uint8_t channel, const uint8_t* command, uint32_t len, uint8_t* answer,
                        uint32_t* answerLen, uint32_t timeoutMs) override {
        frameTimeouts.push_back(timeoutMs);
        std::string hex = std::to_string(channel) + ": " + ToHex(command, len);
        sent.push_back(hex);
        std::vector<uint8_t> reply;
        if (!exReplies.empty()) {
            reply = exReplies.front();
            exReplies.erase(exReplies.begin());
        } else {
            reply = model.Process(command, len, channel);
        }
        answers.push_back(ToHex(reply));
        if (reply.size() > *answerLen) return CKR_DEVICE_ERROR;
        if (!reply.empty()) std::memcpy(answer, reply.data(), reply.size());
        *answerLen = static_cast<uint32_t>(reply.size());
        return CKR_OK;
    }

    std::vector<std::vector<uint8_t>> exReplies;  // scripted answers of the next extended frames
    std::vector<uint32_t> frameTimeouts;  // of the extended frames
    std::vector<uint32_t> timeouts;       // of the ordinary exchanges
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 8));
    return v;
}

}  // namespace cmdtest2

#endif  // QV_TESTS_TOKEN_MODEL_DRIVER_H
