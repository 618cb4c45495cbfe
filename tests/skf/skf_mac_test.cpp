// SKF MACs with session keys against the virtual token: the MAC is the last block of OpenSSL's SM4-CBC
// encryption of the message (SSF33 and SM1 compute as SM4 on the virtual token), in one call and in parts;
// lengths that are no whole blocks, short buffers and their retry, a MAC over no block, and the refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cipher_helpers.h"
#include "skf.h"
#include "skf_test.h"

namespace {

using skftest::Checks;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using skftest::OpenApp;
using namespace ciphertest;

class SkfMacTest : public FormattedTokenTest {};

Bytes ReferenceMac(const Bytes& key, const Bytes& iv, const Bytes& message) {
    const Bytes cipher = Reference(EVP_sm4_cbc(), key, iv, message, false, true);
    return cipher.size() < 16 ? Bytes() : Bytes(cipher.end() - 16, cipher.end());
}

// The MAC of the message given in parts of the sizes listed (the rest in one last part).
Bytes MacInParts(Checks& c, HANDLE hKey, const BLOCKCIPHERPARAM& param, const Bytes& message,
                 const std::vector<size_t>& parts) {
    HANDLE hMac = nullptr;
    c.Rv(__LINE__, "SKF_MacInit", SAR_OK, SKF_MacInit(hKey, const_cast<BLOCKCIPHERPARAM*>(&param), &hMac));
    c.True(__LINE__, "the MAC handle is the key handle", hMac == hKey);
    size_t at = 0;
    for (size_t i = 0; at < message.size(); ++i) {
        const size_t n = i < parts.size() ? std::min(parts[i], message.size() - at) : message.size() - at;
        c.Rv(__LINE__, "SKF_MacUpdate " + std::to_string(n), SAR_OK,
             SKF_MacUpdate(hMac, const_cast<BYTE*>(message.data() + at), ULONG(n)));
        at += n;
    }
    Bytes mac(16);
    ULONG macLen = 16;
    c.Rv(__LINE__, "SKF_MacFinal", SAR_OK, SKF_MacFinal(hMac, mac.data(), &macLen));
    c.True(__LINE__, "MAC length", macLen == 16);
    return mac;
}

Bytes MacInOne(Checks& c, HANDLE hKey, const BLOCKCIPHERPARAM& param, const Bytes& message) {
    HANDLE hMac = nullptr;
    c.Rv(__LINE__, "SKF_MacInit", SAR_OK, SKF_MacInit(hKey, const_cast<BLOCKCIPHERPARAM*>(&param), &hMac));
    Bytes mac(16);
    ULONG macLen = 16;
    c.Rv(__LINE__, "SKF_Mac", SAR_OK,
         SKF_Mac(hMac, const_cast<BYTE*>(message.data()), ULONG(message.size()), mac.data(), &macLen));
    c.True(__LINE__, "MAC length", macLen == 16);
    return mac;
}

struct MacCase {
    const char* name;
    ULONG algId;
};
// The ECB and MAC ids compute in CBC mode too.
const MacCase kMacKeys[] = {
    {"SM4 ECB id", SGD_SMS4_ECB}, {"SM4 CBC id", SGD_SMS4_CBC}, {"SM4 MAC id", SGD_SMS4_MAC},
    {"SSF33 ECB id", SGD_SSF33_ECB}, {"SSF33 MAC id", SGD_SSF33_MAC}, {"SM1 ECB id", SGD_SM1_ECB},
    {"SM1 CBC id", SGD_SM1_CBC},
};

TEST_F(SkfMacTest, EqualsTheLastSm4CbcBlockInOneCallAndInParts) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("macs");
        DEVHANDLE dev = nullptr;
        OpenApp(c, 5, &dev);
        const Bytes message = Pattern(32, 0x13);
        for (const MacCase& k : kMacKeys) {
            const Bytes key = Pattern(16, uint8_t(k.algId));
            HANDLE hKey = SetKey(c, dev, key, k.algId);
            for (const Bytes& iv : {Bytes(16, 0), Pattern(16, 0xC3)}) {
                const std::string what = std::string(k.name) + (iv[0] ? " IV" : " zero IV");
                const BLOCKCIPHERPARAM param = Param(iv, SKF_PADDING_NONE);
                const Bytes expected = ReferenceMac(key, iv, message);
                c.True(__LINE__, what + ": one call", MacInOne(c, hKey, param, message) == expected);
                c.True(__LINE__, what + ": 5 + 27", MacInParts(c, hKey, param, message, {5, 27}) == expected);
            }
        }
        // Messages longer than the pieces the session is fed in, in parts that cross them.
        const Bytes key = Pattern(16, 0x77), iv = Pattern(16, 0x88), longer = Pattern(40000, 0x99);
        HANDLE hKey = SetKey(c, dev, key, SGD_SMS4_MAC);
        const BLOCKCIPHERPARAM param = Param(iv, SKF_PADDING_NONE);
        const Bytes expected = ReferenceMac(key, iv, longer);
        SKF_EXPECT(c, MacInParts(c, hKey, param, longer, {1, 9999, 8192, 20000}) == expected);
        SKF_EXPECT(c, MacInOne(c, hKey, param, Bytes(longer.begin(), longer.end() - 64)) ==
                          ReferenceMac(key, iv, Bytes(longer.begin(), longer.end() - 64)));
        return c.Failures();
    }));
}

TEST_F(SkfMacTest, LengthsBuffersAndRetries) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("lengths");
        DEVHANDLE dev = nullptr;
        OpenApp(c, 5, &dev);
        const Bytes key = Pattern(16, 0x25), iv = Pattern(16, 0x36), message = Pattern(32, 0x47);
        HANDLE hKey = SetKey(c, dev, key, SGD_SMS4_CBC);
        BLOCKCIPHERPARAM param = Param(iv, SKF_PADDING_NONE);
        const Bytes expected = ReferenceMac(key, iv, message);
        BYTE* data = const_cast<BYTE*>(message.data());
        Bytes mac(16);
        ULONG macLen = 16;

        // 20 bytes: refused by the one-call form; in parts the final step finds 4 bytes left and the MAC
        // stays open, so the rest of the message completes it.
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacInit(hKey, &param, nullptr));
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_Mac(hKey, data, 20, mac.data(), &macLen));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacUpdate(hKey, data, 20));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_MacFinal(hKey, mac.data(), &macLen));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacUpdate(hKey, data + 20, 12));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacFinal(hKey, mac.data(), &macLen));
        SKF_EXPECT(c, macLen == 16 && mac == expected);

        // A short buffer keeps the MAC open for the retry, in both forms.
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacInit(hKey, &param, nullptr));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacUpdate(hKey, data, 32));
        macLen = 8;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_MacFinal(hKey, mac.data(), &macLen));
        SKF_EXPECT(c, macLen == 16);
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacFinal(hKey, mac.data(), &macLen));
        SKF_EXPECT(c, mac == expected);
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacInit(hKey, &param, nullptr));
        macLen = 15;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_Mac(hKey, data, 32, mac.data(), &macLen));
        SKF_EXPECT(c, macLen == 16);
        mac.assign(16, 0);
        SKF_EXPECT_RV(c, SAR_OK, SKF_Mac(hKey, data, 32, mac.data(), &macLen));
        SKF_EXPECT(c, mac == expected);
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_MacFinal(hKey, mac.data(), &macLen));  // over

        // The size query looks at nothing but the length word.
        macLen = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacFinal(reinterpret_cast<HANDLE>(0x1234), nullptr, &macLen));
        SKF_EXPECT(c, macLen == 16);
        macLen = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_Mac(hKey, data, 32, nullptr, &macLen));
        SKF_EXPECT(c, macLen == 16);

        // No block since the init: no MAC, whatever an earlier MAC left in the session.
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacInit(hKey, &param, nullptr));
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_MacFinal(hKey, mac.data(), &macLen));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacInit(hKey, &param, nullptr));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacUpdate(hKey, data, 0));
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_Mac(hKey, data, 0, mac.data(), &macLen));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacInit(hKey, &param, nullptr));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacUpdate(hKey, data, 15));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_MacFinal(hKey, mac.data(), &macLen));
        // An encryption started over a MAC replaces it, blocks and all.
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacInit(hKey, &param, nullptr));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacUpdate(hKey, data, 32));
        SKF_EXPECT_RV(c, SAR_OK, SKF_EncryptInit(hKey, param));
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_MacFinal(hKey, mac.data(), &macLen));
        return c.Failures();
    }));
}

TEST_F(SkfMacTest, InitRefusals) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("refusals");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = OpenApp(c, 5, &dev);
        const Bytes key = Pattern(24, 0x5C), iv = Pattern(16, 0x6D);
        BLOCKCIPHERPARAM param = Param(iv, SKF_PADDING_NONE);
        HANDLE hMac = reinterpret_cast<HANDLE>(1);
        // Only the 16-byte block ciphers make MACs, and not in a feedback mode.
        for (ULONG algId : {0x1001u, 0x2002u, 0x4001u, 0x4002u, SGD_SMS4_CFB, SGD_SM1_OFB}) {
            HANDLE hKey = SetKey(c, dev, key, algId);
            c.Rv(__LINE__, std::to_string(algId), SAR_NOTSUPPORTYETERR, SKF_MacInit(hKey, &param, &hMac));
            c.True(__LINE__, "no MAC handle after a refusal", hMac == nullptr);
        }
        HANDLE hKey = SetKey(c, dev, key, SGD_SMS4_MAC);
        BLOCKCIPHERPARAM shortIv = Param(Pattern(8, 1), SKF_PADDING_NONE);
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_MacInit(hKey, &shortIv, &hMac));
        shortIv.IVLen = 0x80000000u;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_MacInit(hKey, &shortIv, &hMac));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_MacInit(hKey, nullptr, &hMac));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_MacInit(nullptr, &param, &hMac));
        ULONG retries = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(app, USER_TYPE, skftest::S(skftest::kUserPin), &retries));
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, skftest::S("box"), &ctn));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_MacInit(ctn, &param, &hMac));

        BYTE data[32] = {};
        BYTE mac[16];
        ULONG macLen = 16;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_MacUpdate(nullptr, data, 16));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_MacUpdate(hKey, nullptr, 16));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_MacFinal(nullptr, mac, &macLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_MacFinal(hKey, mac, nullptr));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_Mac(nullptr, data, 16, mac, &macLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_Mac(hKey, nullptr, 16, mac, &macLen));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_Mac(hKey, data, 16, mac, nullptr));
        // Without a running MAC the steps fail; lengths near 2^32 are refused by the session, not read.
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_MacUpdate(hKey, data, 16));
        SKF_EXPECT_RV(c, SAR_OK, SKF_MacInit(hKey, &param, &hMac));
        SKF_EXPECT_RV(c, SAR_INDATALENERR, SKF_Mac(hMac, data, 0xFFFFFFFFu, mac, &macLen));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_MacUpdate(hMac, data, 0xFFFFFFF0u));
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_Mac(hMac, data, 0xFFFFFFF0u, mac, &macLen));
        return c.Failures();
    }));
}

}  // namespace
