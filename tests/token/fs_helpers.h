// Shared pieces of the file-system tests: an initialisation record, a store header, the key that MACed a
// protected command of a trace, and readers of the token's directories through the model.
#ifndef QV_TESTS_TOKEN_FS_HELPERS_H
#define QV_TESTS_TOKEN_FS_HELPERS_H

#include <cstring>
#include <string>
#include <vector>

#include "model/fs_model.h"
#include "model/sm_mac.h"
#include "qv_aux.h"
#include "qv_settings.h"
#include "test_support/model_token.h"

namespace fstest {

using cmdtest::FromHex;
using cmdtest::ToHex;

// A record as the PKCS#11 low-level initialisation hands it down; the strings stay owned by the caller.
inline AUX_INIT_TOKEN_LOWLEVL_PKI InitRecord(const char* label, const char* appName = nullptr,
                                            const char* soPin = nullptr, const char* userPin = nullptr,
                                            uint8_t rsaPairs = 0, uint8_t sm2Keys = 0) {
    AUX_INIT_TOKEN_LOWLEVL_PKI r;
    std::memset(&r, 0, sizeof(r));
    auto text = [](const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); };
    r.pLabel = text(label);
    r.pAppName = appName ? text(appName) : nullptr;
    r.pSOPin = soPin ? text(soPin) : nullptr;
    r.pUserPin = userPin ? text(userPin) : nullptr;
    r.bSOPinMaxRetries = 10;
    r.bUserPinMaxRetries = 6;
    r.bRSAKeyPairCount = rsaPairs;
    r.bSM2KeyCount = sm2Keys;
    r.ulPublicAreaSize = 4096;
    r.ulPrivateAreaSize = 2048;
    return r;
}

inline std::vector<uint8_t> StoreHeader() {
    std::vector<uint8_t> h(114);
    std::memcpy(h.data(), "QVFS", 4);
    for (size_t i = 4; i < h.size(); ++i) h[i] = uint8_t(i * 11 + 1);
    return h;
}

// Which key MACed protected command i of a trace: "short", "full" or "none". The challenge is the answer to
// the GET CHALLENGE just before it.
inline std::string MacKey(const std::vector<std::string>& sent, const std::vector<std::string>& answers, size_t i) {
    if (i == 0 || sent[i - 1] != "00 84 00 00 08") return "none";
    std::vector<uint8_t> challenge = FromHex(answers[i - 1]);
    std::vector<uint8_t> cmd = FromHex(sent[i]);
    if (challenge.size() != 10 || cmd.size() < 9) return "none";
    for (size_t keyLen : {size_t(8), size_t(16)}) {
        uint8_t mac[8];
        if (vtoken::model::ComputeSmMac(qv::settings::kManagementKey, keyLen, challenge.data(), cmd.data(),
                                        cmd.size() - 4, mac) &&
            std::memcmp(mac, cmd.data() + cmd.size() - 4, 4) == 0)
            return keyLen == 8 ? "short" : "full";
    }
    return "none";
}

// The command without its MAC, as hex: header, Lc and data.
inline std::string WithoutMac(const std::string& hex) {
    std::vector<uint8_t> b = FromHex(hex);
    b.resize(b.size() >= 4 ? b.size() - 4 : 0);
    return ToHex(b);
}

inline std::string MgmtKeyHex() { return ToHex(qv::settings::kManagementKey, 16); }

// "QUORIVANT-QVPK" as the 16 bytes of a DF name.
inline std::string DfNameHex(const std::string& name) {
    uint8_t b[16] = {0};
    std::memcpy(b, name.data(), name.size() < 16 ? name.size() : 16);
    return ToHex(b, 16);
}

inline std::vector<uint8_t> FileContent(const vtoken::model::TokenState& s, const std::string& path) {
    vtoken::model::FileNode node;
    if (!vtoken::model::LoadFile(s, path, node)) return {};
    return node.content;
}

}  // namespace fstest

#endif  // QV_TESTS_TOKEN_FS_HELPERS_H
