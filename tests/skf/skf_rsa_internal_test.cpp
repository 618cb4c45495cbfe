// The RSA operations of the SKF layer that no exported function reaches on all their paths, with the SKF
// functions linked in beside them: an exchange pair generated for a container, a pair made to receive an
// import, the blob of a key given by handle, and an encryption with the container's exchange key that
// OpenSSL opens with the imported private key.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "skf.h"
#include "skf/skf_key.h"
#include "skf/skf_rsa.h"
#include "skf_rsa_oracle.h"
#include "skf_test.h"

namespace {

using skftest::Checks;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using skftest::kUserPin;
using skftest::OpenApp;
using skftest::S;
using namespace skfrsa;

class SkfRsaInternalTest : public FormattedTokenTest {};

RSAPUBLICKEYBLOB Export(Checks& c, HCONTAINER ctn, BOOL sign) {
    RSAPUBLICKEYBLOB blob = {};
    ULONG len = sizeof blob;
    c.Rv(__LINE__, "export", SAR_OK, SKF_ExportPublicKey(ctn, sign, reinterpret_cast<BYTE*>(&blob), &len));
    return blob;
}

TEST_F(SkfRsaInternalTest, ExchangePairsAndEncryptionWithTheExchangeKey) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("exchange");
        HAPPLICATION app = OpenApp(c);
        ULONG retries = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(app, USER_TYPE, S(kUserPin), &retries));
        HCONTAINER ctn = nullptr, other = nullptr, empty = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("X"), &ctn));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("Z"), &empty));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("Y"), &other));

        // An exchange pair by role; other roles and a null out value are refused.
        CK_OBJECT_HANDLE exchange = 0, signature = 0;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SkfGenContainerRSAKeyPair(ctn, 3, 1024, &exchange));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SkfGenContainerRSAKeyPair(ctn, SkfRsaRole::kExchange, 1024, nullptr));
        SKF_EXPECT_RV(c, SAR_OK, SkfGenContainerRSAKeyPair(ctn, SkfRsaRole::kExchange, 1024, &exchange));
        SKF_EXPECT_RV(c, SAR_OK, SkfGenContainerRSAKeyPair(other, SkfRsaRole::kSign, 1024, &signature));
        SKF_EXPECT(c, exchange != 0 && (exchange & 0x00FF0000u) == 0);

        // The blob of a key by handle: only the container's own public keys.
        RSAPUBLICKEYBLOB blob = {};
        ULONG len = sizeof blob;
        SKF_EXPECT_RV(c, SAR_OK, SkfExportRSAPublicKeyBlob(ctn, exchange, reinterpret_cast<BYTE*>(&blob), &len));
        const RSAPUBLICKEYBLOB exported = Export(c, ctn, FALSE);
        SKF_EXPECT(c, blob.BitLen == 1024 && Modulus(blob) == Modulus(exported));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR,
                      SkfExportRSAPublicKeyBlob(ctn, signature, reinterpret_cast<BYTE*>(&blob), &len));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SkfExportRSAPublicKeyBlob(ctn, 0, reinterpret_cast<BYTE*>(&blob), &len));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SkfExportRSAPublicKeyBlob(ctn, exchange, nullptr, nullptr));

        // The import replaces the generated exchange pair's key file with an OpenSSL pair; the exchange key
        // then encrypts to it.
        const RSAPUBLICKEYBLOB signBlob = Export(c, other, TRUE);
        OsslRsa pair = OsslGenerate(2048);
        const WrappedPair w = WrapPair(signBlob, pair.key.get(), EVP_sm4_ecb(), 16);
        SKF_EXPECT_RV(c, SAR_OK, SKF_ImportRSAKeyPair(other, SGD_SMS4_ECB, const_cast<BYTE*>(w.wrapped.data()),
                                                      ULONG(w.wrapped.size()), const_cast<BYTE*>(w.encrypted.data()),
                                                      ULONG(w.encrypted.size())));
        const Bytes message = {'r', 'o', 'u', 'n', 'd', ' ', 't', 'r', 'i', 'p'};
        ULONG outLen = 0;
        SKF_EXPECT_RV(c, SAR_OK, SkfEncryptWithExchangeKey(other, message.data(), ULONG(message.size()), nullptr, &outLen));
        SKF_EXPECT(c, outLen == 256);
        Bytes cipher(outLen);
        ULONG shortLen = 255;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL,
                      SkfEncryptWithExchangeKey(other, message.data(), ULONG(message.size()), cipher.data(), &shortLen));
        SKF_EXPECT_RV(c, SAR_OK,
                      SkfEncryptWithExchangeKey(other, message.data(), ULONG(message.size()), cipher.data(), &outLen));
        SKF_EXPECT(c, OsslPkcs1(pair.key.get(), Op::kDecrypt, cipher) == message);
        SKF_EXPECT_RV(c, SAR_KEYNOTFOUNTERR, SkfEncryptWithExchangeKey(empty, message.data(), 10, cipher.data(), &outLen));

        // A pair for a receiving container by usage, of the size in the high half of the second value.
        {
            SkfContainerResolution resolved(other, SkfCtnChecks::kImportRSAKeyPair);
            SKF_EXPECT_RV(c, SAR_OK, resolved.rv());
            if (resolved.rv() == SAR_OK) {
                SKF_EXPECT(c, !SkfBuildContainerRSAKeyPair(resolved.slot(), resolved.container(), 0x1234, 0));
                SKF_EXPECT(c, SkfBuildContainerRSAKeyPair(resolved.slot(), resolved.container(), 0x2400, 2048u << 16));
            }
        }
        const RSAPUBLICKEYBLOB rebuilt = Export(c, other, TRUE);
        SKF_EXPECT(c, rebuilt.BitLen == 2048 && Modulus(rebuilt) != Modulus(signBlob));
        SKF_EXPECT(c, Modulus(Export(c, other, FALSE)) == pair.n);
        return c.Failures();
    }));
}

}  // namespace
