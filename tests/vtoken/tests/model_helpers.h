// Helpers of the tests that drive the token model directly: commands in as hex, answers out as bytes.
#ifndef VTOKEN_TESTS_MODEL_HELPERS_H
#define VTOKEN_TESTS_MODEL_HELPERS_H

#include "common/vtoken_proto.h"
#include "model/sm_mac.h"
#include "model/token_model.h"
#include "qv_settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vtoken::modeltest {

inline std::vector<uint8_t> Send(model::Token& t, const std::vector<uint8_t>& cmd) {
    return t.Process(cmd.data(), cmd.size());
}
inline std::vector<uint8_t> Send(model::Token& t, const std::string& hex) { return Send(t, Unhex(hex)); }

inline uint16_t Sw(const std::vector<uint8_t>& answer) {
    return answer.size() < 2 ? 0 : uint16_t(answer[answer.size() - 2] << 8 | answer.back());
}

// A command under secure messaging as the library sends it: a fresh challenge, then header, Lc (data + 4), data
// and the MAC under the management key (keyLen 16) or its short form (8).
inline std::vector<uint8_t> SendProtected(model::Token& t, const std::string& header, const std::vector<uint8_t>& data,
                                          size_t keyLen) {
    Send(t, "00 84 00 00 08");
    std::vector<uint8_t> cmd = Unhex(header);
    cmd.push_back(uint8_t(data.size() + 4));
    cmd.insert(cmd.end(), data.begin(), data.end());
    uint8_t mac[8] = {};
    model::ComputeSmMac(qv::settings::kManagementKey, keyLen, t.LastChallenge().data(), cmd.data(), cmd.size(), mac);
    cmd.insert(cmd.end(), mac, mac + 4);
    return Send(t, cmd);
}

}  // namespace vtoken::modeltest

#endif
