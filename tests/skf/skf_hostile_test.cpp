// The key, session-key and agreement functions against a token whose answers are cut or padded. Each
// operation runs once as it should; then every command it sent is answered wrongly in turn. A wrong answer
// gives an error, or the same result as the good run (for commands whose answers the operation can do
// without), never another result, and the device works again once the token answers properly.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "skf_test.h"

namespace {

using skftest::Checks;
using skftest::S;
using Bytes = std::vector<uint8_t>;

// One test builds an RSA container, an ECC container and a wrapped session key, then drives six
// operations on them from a table. The trace of each good run tells which command headers to
// spoil, and each header is spoiled in two ways, with a clean repeat after each. The trace has to
// be cleared before the good run and the faults before the clean one, or the setup's commands and
// old faults would leak into the checks.
class SkfHostileTest : public skftest::FormattedTokenTest {};

struct Operation {
    const char* name;
    bool deterministic;  // the same inputs give the same output
    std::function<ULONG(Bytes*)> run;
};

// The distinct CLA INS P1 P2 of the commands in the trace.
std::vector<std::string> Headers(const std::vector<std::string>& apdus) {
    std::set<std::string> seen;
    std::vector<std::string> headers;
    for (const std::string& apdu : apdus) {
        // Eleven characters are four hex pairs with their separators, so commands that differ only
        // in length or data count once: headers A, B, A give A, B, in the order of first use.
        const std::string header = apdu.substr(0, 11);
        if (seen.insert(header).second) headers.push_back(header);
    }
    return headers;
}

TEST_F(SkfHostileTest, WrongAnswersGiveErrorsNotOtherResults) {
    vtoken::VToken& token = tok();
    SKF_EXPECT_SCENARIO(skftest::InProcess([&token] {
        Checks c("hostile");
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = skftest::OpenApp(c, 5, &dev);
        ULONG retries = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(app, USER_TYPE, S(skftest::kUserPin), &retries));
        HCONTAINER rsa = nullptr, ecc = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("R"), &rsa));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("E"), &ecc));
        RSAPUBLICKEYBLOB rsaPub = {};
        ECCPUBLICKEYBLOB eccPub = {};
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenRSAKeyPair(rsa, 1024, &rsaPub));
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ecc, SGD_SM2_1, &eccPub));
        // The key is wrapped once, under the public key of container R, so every import run gets
        // the same input and must yield the same key. A 1024-bit RSA result takes 128 bytes.
        Bytes sessionKey(16, 0x3C), wrapped(128);
        ULONG wrappedLen = ULONG(wrapped.size());
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExtRSAPubKeyOperation(dev, &rsaPub, sessionKey.data(), 16, wrapped.data(),
                                                           &wrappedLen));
        static BYTE id[] = "1234567812345678";

        const std::vector<Operation> operations = {
            {"export RSA", true,
             [&](Bytes* out) {
                 out->assign(sizeof(RSAPUBLICKEYBLOB), 0);
                 ULONG len = ULONG(out->size());
                 return SKF_ExportPublicKey(rsa, TRUE, out->data(), &len);
             }},
            {"export ECC", true,
             [&](Bytes* out) {
                 out->assign(sizeof(ECCPUBLICKEYBLOB), 0);
                 ULONG len = ULONG(out->size());
                 return SKF_ExportPublicKey(ecc, TRUE, out->data(), &len);
             }},
            {"RSA signature", true,
             [&](Bytes* out) {
                 Bytes data(20, 0x11);
                 out->assign(128, 0);
                 ULONG len = ULONG(out->size());
                 const ULONG sar = SKF_RSASignData(rsa, data.data(), 20, out->data(), &len);
                 // The reported length is part of the result: 64 would leave 64 bytes, unequal to
                 // a 128-byte signature, and a value beyond the buffer leaves none instead of
                 // growing it with zeros.
                 out->resize(len <= 128 ? len : 0);
                 return sar;
             }},
            {"RSA session-key import", true,
             [&](Bytes* out) {
                 HANDLE key = nullptr;
                 const ULONG sar = SKF_ImportSessionKey(rsa, SGD_SMS4_ECB, wrapped.data(), wrappedLen, &key);
                 // What the imported key makes of a block tells its value.
                 Bytes block(16, 0x77);
                 out->assign(16, 0);
                 ULONG len = 16;
                 BLOCKCIPHERPARAM ecb = {};
                 // An imported key that cannot encrypt counts as an error, so the zeroed block is
                 // not taken for a result. Commands sent by these two calls are traced and spoiled
                 // as well.
                 if (sar == SAR_OK && (SKF_EncryptInit(key, ecb) != SAR_OK ||
                                       SKF_Encrypt(key, block.data(), 16, out->data(), &len) != SAR_OK))
                     return ULONG(SAR_FAIL);
                 return sar;
             }},
            {"ECC session-key export", false,
             [&](Bytes*) {
                 Bytes blob(sizeof(ECCCIPHERBLOB) + 32);
                 HANDLE key = nullptr;
                 return SKF_ECCExportSessionKey(ecc, SGD_SMS4_ECB, &eccPub,
                                                reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), &key);
             }},
            {"agreement", false,
             [&](Bytes*) {
                 ECCPUBLICKEYBLOB temp = {};
                 HANDLE agreement = nullptr, key = nullptr;
                 ULONG sar = SKF_GenerateAgreementDataWithECC(ecc, SGD_SMS4_ECB, &temp, id, 16, &agreement);
                 // The container plays both parties: its own public key and temporary key come
                 // back as the peer's. The code of the first failing step is kept, and the
                 // agreement handle is closed whether or not the key was made.
                 if (sar == SAR_OK) sar = SKF_GenerateKeyWithECC(agreement, &eccPub, &temp, id, 16, &key);
                 if (agreement) SKF_CloseHandle(agreement);
                 return sar;
             }},
        };

        for (const Operation& op : operations) {
            const std::string what = op.name;
            Bytes good;
            token.ClearTrace();
            c.Rv(__LINE__, what + ": good run", SAR_OK, op.run(&good));
            const std::vector<std::string> headers = Headers(token.Apdus());
            c.True(__LINE__, what + ": commands in the trace", !headers.empty());
            for (const std::string& header : headers) {
                // An operation with three headers runs 13 times: the good run, then a faulted and
                // a clean run for each header and each of the two kinds.
                for (int kind = 0; kind < 2; ++kind) {
                    const bool injected = kind == 0 ? token.ShortReply(1, header) : token.OverlongReply(8, header);
                    c.True(__LINE__, what + ": fault on " + header, injected);
                    Bytes out;
                    const ULONG sar = op.run(&out);
                    token.ClearFaults();
                    // An error is an accepted outcome, and so is success where the output differs
                    // from run to run; only a success with comparable output is held against the
                    // good run.
                    if (sar == SAR_OK && op.deterministic) {
                        c.True(__LINE__, what + ": same result despite " + header, out == good);
                    }
                    Bytes again;
                    c.Rv(__LINE__, what + ": after the fault on " + header, SAR_OK, op.run(&again));
                    if (op.deterministic) c.True(__LINE__, what + ": good again", again == good);
                }
            }
        }
        return c.Failures();
    }));
}

}  // namespace
