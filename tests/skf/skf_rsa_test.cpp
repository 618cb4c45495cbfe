// SKF RSA key pairs of the product against the virtual token, with OpenSSL as the other side: generation of
// 1024- and 2048-bit signature pairs with their commands, the exported blobs and the PKCS#11 objects behind
// them, signatures raw and padded, verification of OpenSSL's signatures, the import of an OpenSSL pair under
// the container's signature key, and the SM2 blob of an ECC container.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11.h"
#include "pkcs11qv.h"
#include "skf.h"
#include "skf_test.h"
#include "skf_rsa_oracle.h"
#include "test_support/openssl_oracle.h"

namespace {

using skftest::Checks;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using skftest::KeyObject;
using skftest::Keys;
using skftest::kUserPin;
using skftest::OpenApp;
using skftest::OpenSession;
using skftest::P11;
using skftest::S;
using namespace skfrsa;

// The scenarios drive the SKF interface and hold its answers against a second witness: OpenSSL for
// the arithmetic, a PKCS#11 session for the objects, the token's command trace for what was sent.
// Each one runs inside InProcess, gathers mismatches in a Checks object and hands back
// c.Failures(). Scenarios that change keys log in before they create or fill a container, since
// generation, signing and import are refused without it. The public-key blob links the two sides:
// SKF_GenRSAKeyPair or ExportRsa yields it, and SignAndOpen turns it into an OpenSSL key that must
// open what the container signed.
class SkfRsaTest : public FormattedTokenTest {};

// A failure is recorded in c with the line of this helper, not of the caller, so the scenario name
// given to Checks tells which test it came from. The retry count is required by the call and not
// looked at.
void Login(Checks& c, HAPPLICATION app) {
    ULONG retries = 0;
    c.Rv(__LINE__, "login", SAR_OK, SKF_VerifyPIN(app, USER_TYPE, S(kUserPin), &retries));
}

// TRUE exports the signature key, FALSE the exchange key. The expected 268 bytes are the 256-byte
// modulus field, the 4-byte exponent and 8 bytes for AlgID and BitLen. If the export fails without
// writing, the blob stays zero, BitLen is 0 and Modulus gives an empty vector, so later
// comparisons with a real modulus fail too.
RSAPUBLICKEYBLOB ExportRsa(Checks& c, HCONTAINER ctn, BOOL sign) {
    RSAPUBLICKEYBLOB blob = {};
    ULONG len = sizeof blob;
    c.Rv(__LINE__, "export", SAR_OK, SKF_ExportPublicKey(ctn, sign, reinterpret_cast<BYTE*>(&blob), &len));
    c.True(__LINE__, "export length", len == 268);
    return blob;
}

// A string shorter than the prefix compares as unequal, and position 0 is valid even for an empty
// string, so short or empty trace entries need no check of their own.
bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Signs data in the container and opens the signature with OpenSSL under the blob's key: the data comes back
// (a padded signature, which SKF_RSAVerify accepts too) or is the raw result (a block of modulus length).
void SignAndOpen(Checks& c, HCONTAINER ctn, const RSAPUBLICKEYBLOB& pub, const Bytes& data, const std::string& what) {
    // Both the output capacity and the expected signature length: 128 bytes for a 1024-bit key,
    // 256 for a 2048-bit one.
    const size_t k = pub.BitLen / 8;
    Bytes sig(k);
    ULONG sigLen = ULONG(k);
    c.Rv(__LINE__, what + ": sign", SAR_OK,
         SKF_RSASignData(ctn, const_cast<BYTE*>(data.data()), ULONG(data.size()), sig.data(), &sigLen));
    c.True(__LINE__, what + ": signature of modulus length", sigLen == k);
    qvtest::Pkey key = KeyOf(pub);
    // Data of exactly k bytes is signed without a padding block, so the bare public operation must
    // give it back unchanged. The recovery below would look for PKCS#1 padding that is not there,
    // and SKF_RSAVerify refuses data longer than k - 11 bytes, hence the early return.
    if (data.size() == k) {
        c.True(__LINE__, what + ": raw", qvtest::RsaPublicOperation(Modulus(pub), Exponent(pub), sig) == data);
        return;
    }
    // The recovery strips the type 1 block and yields the bare data, with no digest involved.
    // KeyOf can come back empty for a blob that is no key; the test on key turns that into a
    // failed check instead of a null dereference.
    c.True(__LINE__, what + ": OpenSSL opens it", key && OsslPkcs1(key.get(), Op::kRecover, sig) == data);
    c.Rv(__LINE__, what + ": SKF_RSAVerify", SAR_OK,
         SKF_RSAVerify(nullptr, const_cast<RSAPUBLICKEYBLOB*>(&pub), const_cast<BYTE*>(data.data()),
                       ULONG(data.size()), sig.data(), sigLen));
}

TEST_F(SkfRsaTest, GenerateExportAndSignAtBothSizes) {
    vtoken::VToken& token = tok();
    SKF_EXPECT_SCENARIO(InProcess([&token] {
        Checks c("generate");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        CK_SESSION_HANDLE session = OpenSession(c, 0);
        struct SizeCase {
            ULONG bits;
            const char* name;
            const char* generate;
        };
        // The last two bytes of each generation command are the size in bits, high byte first: 04
        // 00 is 0x0400 = 1024 and 08 00 is 0x0800 = 2048. The 02 before them is the length of that
        // data.
        const SizeCase sizes[] = {{1024, "S1", "00 46 00 00 02 04 00"}, {2048, "S2", "00 46 00 00 02 08 00"}};
        for (const SizeCase& s : sizes) {
            const std::string bits = std::to_string(s.bits);
            const size_t k = s.bits / 8;
            HCONTAINER ctn = nullptr;
            c.Rv(__LINE__, bits, SAR_OK, SKF_CreateContainer(app, S(s.name), &ctn));
            // Clearing comes after the container is created, so the trace read below holds only
            // the commands of the generation.
            token.ClearTrace();
            RSAPUBLICKEYBLOB blob = {};
            c.Rv(__LINE__, bits + ": generate", SAR_OK, SKF_GenRSAKeyPair(ctn, s.bits, &blob));

            // Key reference R of the new pair: MSE 83 02 R 2A, the generation, the public-key read of R.
            const std::vector<std::string> apdus = token.Apdus();
            std::string all;
            for (const std::string& a : apdus) all += a + " | ";
            size_t at = 0;
            while (at < apdus.size() && !StartsWith(apdus[at], "00 46 ")) ++at;
            // The MSE is expected directly before the generation, at index at - 1, so a generation
            // command at index 0 counts as not found.
            const bool found = at > 0 && at < apdus.size();
            c.True(__LINE__, bits + ": generation command in " + all, found && apdus[at] == s.generate);
            const std::string mse = found ? apdus[at - 1] : std::string();
            // The prefix is seven bytes of three characters each, 21 in all. The key reference R
            // stands at 21 and 22, a space at 23 and 2A at 24 and 25, which makes 26 characters.
            c.True(__LINE__, bits + ": MSE before it", StartsWith(mse, "00 22 01 B8 04 83 02 ") && mse.size() == 26 &&
                                                             mse.substr(24) == "2A");
            const std::string read = "80 E6 2A " + (mse.size() == 26 ? mse.substr(21, 2) : std::string("??")) + " 00";
            bool readBack = false;
            // The search starts at the generation command, so a read sent before it does not
            // count. When no generation was found, at equals the size and readBack stays false.
            for (size_t i = at; i < apdus.size(); ++i) readBack = readBack || apdus[i] == read;
            c.True(__LINE__, bits + ": " + read + " after it", readBack);

            // The blob: the modulus right-aligned, zero bytes before it, the exponent right-aligned.
            c.True(__LINE__, bits + ": AlgID and BitLen", blob.AlgID == SGD_RSA && blob.BitLen == s.bits);
            // For 1024 bits this covers the first 128 bytes of the field. For 2048 bits the
            // modulus fills the field, both sides are empty and the check holds trivially.
            c.True(__LINE__, bits + ": zeros before the modulus", Bytes(blob.Modulus, blob.Modulus + 256 - k) == Bytes(256 - k, 0));
            // A set top bit means that the modulus really has the full number of bits and that its
            // first byte sits exactly at 256 - k, not further right.
            c.True(__LINE__, bits + ": modulus' top bit", (blob.Modulus[256 - k] & 0x80) != 0);
            c.True(__LINE__, bits + ": exponent 00 01 00 01", Exponent(blob) == kExponentField);
            // The part after the container name picks the pair: signature pairs are looked up here
            // under 2, the exchange pairs of the import test under 1.
            const std::vector<KeyObject> pubs = Keys(c, session, CKO_PUBLIC_KEY, std::string(s.name) + "<~2<~R");
            c.True(__LINE__, bits + ": the public key object holds the modulus", pubs.size() == 1 && pubs[0].modulus == Modulus(blob));
            c.True(__LINE__, bits + ": one private key", Keys(c, session, CKO_PRIVATE_KEY, std::string(s.name) + "<~2<~R").size() == 1);

            // The export: its size without a token command, a short buffer, then the same blob.
            ULONG len = 0;
            // The trace is emptied first, so that an empty trace after the size query proves the
            // query was answered without the token.
            token.ClearTrace();
            c.Rv(__LINE__, bits + ": size", SAR_OK, SKF_ExportPublicKey(ctn, TRUE, nullptr, &len));
            c.True(__LINE__, bits + ": 268, no command", len == 268 && token.Apdus().empty());
            Bytes out(268);
            len = 267;
            c.Rv(__LINE__, bits + ": short", SAR_BUFFER_TOO_SMALL, SKF_ExportPublicKey(ctn, TRUE, out.data(), &len));
            c.True(__LINE__, bits + ": short reports 268", len == 268);
            const RSAPUBLICKEYBLOB exported = ExportRsa(c, ctn, TRUE);
            c.True(__LINE__, bits + ": same blob", std::memcmp(&exported, &blob, sizeof blob) == 0);
            // Only a signature pair exists so far. A missing exchange key is reported even when
            // just the size is asked for.
            c.Rv(__LINE__, bits + ": no exchange key", SAR_INVALIDHANDLEERR, SKF_ExportPublicKey(ctn, FALSE, nullptr, &len));

            // Signatures: padded up to k - 11 bytes, raw at k bytes; nothing between.
            SignAndOpen(c, ctn, blob, Bytes(20, 0x5A), bits + " 20 bytes");
            // PKCS#1 v1.5 padding takes at least 11 bytes, so this is the longest padded input:
            // 117 bytes for 1024 bits, 245 for 2048.
            SignAndOpen(c, ctn, blob, Bytes(k - 11, 0x33), bits + " k - 11 bytes");
            Bytes raw(k, 0x7E);
            // A raw block must be a smaller number than the modulus, whose top bit is set. The
            // leading zero guarantees that, and it has to survive the round trip for the
            // comparison in SignAndOpen to hold.
            raw[0] = 0x00;
            SignAndOpen(c, ctn, blob, raw, bits + " raw");
            // One byte more than a signature needs, because the k + 1 case below also uses this
            // buffer as its input and must stay inside it.
            Bytes sig(k + 1);
            ULONG sigLen = ULONG(sig.size());
            // One byte above the padded limit, 118 for 1024 bits: too long for padding and too
            // short for a raw block.
            c.Rv(__LINE__, bits + ": k - 10", SAR_INDATALENERR, SKF_RSASignData(ctn, raw.data(), ULONG(k - 10), sig.data(), &sigLen));
            c.Rv(__LINE__, bits + ": k + 1", SAR_INDATALENERR, SKF_RSASignData(ctn, sig.data(), ULONG(k + 1), sig.data(), &sigLen));
            sigLen = 0;
            c.Rv(__LINE__, bits + ": length only", SAR_OK, SKF_RSASignData(ctn, raw.data(), 20, nullptr, &sigLen));
            c.True(__LINE__, bits + ": length k", sigLen == k);
        }
        return c.Failures();
    }));
}

TEST_F(SkfRsaTest, NewPairReplacesTheOldOnlyOnceItExists) {
    vtoken::VToken& token = tok();
    SKF_EXPECT_SCENARIO(InProcess([&token] {
        Checks c("replace");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        CK_SESSION_HANDLE session = OpenSession(c, 0);
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("R"), &ctn));
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenRSAKeyPair(ctn, 1024, nullptr));
        const RSAPUBLICKEYBLOB first = ExportRsa(c, ctn, TRUE);
        // The handles from before are kept as the identity of the objects: an equal handle later
        // means the object was left alone, a different one that it was replaced.
        const std::vector<KeyObject> before = Keys(c, session, CKO_PUBLIC_KEY, "R<~2<~R");

        // A generation the token refuses leaves the old pair in use.
        SKF_EXPECT(c, token.AnswerNext(0x6A80, "00 46"));
        // The armed answer is aimed at commands starting with 00 46, the generation command seen
        // in the test above, so the failure falls on the generation itself.
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_GenRSAKeyPair(ctn, 1024, nullptr));
        // Cleared here so that no armed answer can reach the signature and the second generation
        // further down.
        SKF_EXPECT(c, token.ClearFaults());
        std::vector<KeyObject> now = Keys(c, session, CKO_PUBLIC_KEY, "R<~2<~R");
        SKF_EXPECT(c, now.size() == 1 && before.size() == 1 && now[0].handle == before[0].handle);
        const RSAPUBLICKEYBLOB kept = ExportRsa(c, ctn, TRUE);
        SKF_EXPECT(c, std::memcmp(&kept, &first, sizeof kept) == 0);
        // The unchanged object and blob cover only the public half. A signature that opens under
        // the first blob shows that the private key on the token still belongs to it.
        SignAndOpen(c, ctn, first, Bytes(32, 1), "old pair after a refused generation");
        // An unsupported size fails in the same way and must also leave exactly one public key
        // object behind.
        SKF_EXPECT_RV(c, SAR_FAIL, SKF_GenRSAKeyPair(ctn, 4096, nullptr));
        SKF_EXPECT(c, Keys(c, session, CKO_PUBLIC_KEY, "R<~2<~R").size() == 1);

        // A second generation replaces both objects of the pair.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenRSAKeyPair(ctn, 1024, nullptr));
        now = Keys(c, session, CKO_PUBLIC_KEY, "R<~2<~R");
        // Exactly one object with a new handle: the old one is gone rather than kept beside the
        // new one. The test on before guards the index if the first lookup found nothing.
        SKF_EXPECT(c, now.size() == 1 && !before.empty() && now[0].handle != before[0].handle);
        SKF_EXPECT(c, Keys(c, session, CKO_PRIVATE_KEY, "R<~2<~R").size() == 1);
        const RSAPUBLICKEYBLOB second = ExportRsa(c, ctn, TRUE);
        SKF_EXPECT(c, Modulus(second) != Modulus(first));
        SignAndOpen(c, ctn, second, Bytes(32, 2), "new pair");

        // Without a login neither generation nor signature runs; the export does.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ClearSecureState(app));
        Bytes sig(128);
        ULONG sigLen = 128;
        SKF_EXPECT_RV(c, SAR_USER_NOT_LOGGED_IN, SKF_GenRSAKeyPair(ctn, 1024, nullptr));
        // The buffer serves as input and output, since only the return code matters in this call.
        SKF_EXPECT_RV(c, SAR_USER_NOT_LOGGED_IN, SKF_RSASignData(ctn, sig.data(), 20, sig.data(), &sigLen));
        ExportRsa(c, ctn, TRUE);
        return c.Failures();
    }));
}

// No application, login or container is used: each call passes a null first argument and a blob
// built from an OpenSSL key, so the blob alone has to be enough for verification.
TEST_F(SkfRsaTest, VerifiesOpenSslSignaturesAndChecksLengths) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("verify");
        for (unsigned bits : {1024u, 2048u}) {
            const std::string size = std::to_string(bits);
            OsslRsa rsa = OsslGenerate(bits);
            const size_t k = bits / 8;
            RSAPUBLICKEYBLOB blob = BlobOf(rsa.n);
            const Bytes data(36, 0xA7);
            Bytes sig = OsslPkcs1(rsa.key.get(), Op::kSign, data);
            c.True(__LINE__, size + ": OpenSSL signed", sig.size() == k);
            Bytes other = data;
            // One changed bit and the same length, so the refusal can only come from comparing the
            // content.
            other[5] ^= 1;
            Bytes flipped = sig;
            flipped[k / 2] ^= 0x10;
            const Bytes longest(k - 11, 0x11);
            Bytes longestSig = OsslPkcs1(rsa.key.get(), Op::kSign, longest);
            RSAPUBLICKEYBLOB bad = blob;
            // The lengths are stored apart from the buffers so that a case can pass a length its
            // buffer does not have.
            struct VerifyCase {
                const char* name;
                RSAPUBLICKEYBLOB* blob;
                const Bytes* data;
                ULONG dataLen;
                const Bytes* sig;
                ULONG sigLen;
                ULONG sar;
            };
            // Three kinds of refusal are kept apart: lengths that cannot fit the key, a recovered
            // block of another length than the data (35 given, 36 signed), and content that
            // differs. The case near 2^32 guards the bound on data + 11: 0xFFFFFFF8 + 11 wraps to
            // 3 in 32 bits, and a check on that sum would let it through.
            const VerifyCase cases[] = {
                {"valid", &blob, &data, ULONG(data.size()), &sig, ULONG(k), SAR_OK},
                {"k - 11 bytes of data", &blob, &longest, ULONG(longest.size()), &longestSig, ULONG(k), SAR_OK},
                {"other data", &blob, &other, ULONG(other.size()), &sig, ULONG(k), SAR_INDATAERR},
                {"flipped signature", &blob, &data, ULONG(data.size()), &flipped, ULONG(k), SAR_INDATAERR},
                {"data of another length", &blob, &data, ULONG(data.size() - 1), &sig, ULONG(k), SAR_INDATALENERR},
                {"signature one byte short", &blob, &data, ULONG(data.size()), &sig, ULONG(k - 1), SAR_INVALIDPARAMERR},
                {"signature one byte long", &blob, &data, ULONG(data.size()), &longestSig, ULONG(k + 1), SAR_INVALIDPARAMERR},
                {"data + 11 above k", &blob, &longest, ULONG(k - 10), &sig, ULONG(k), SAR_INVALIDPARAMERR},
                {"data length near 2^32", &blob, &data, 0xFFFFFFF8u, &sig, ULONG(k), SAR_INVALIDPARAMERR},
                {"signature length near 2^32", &blob, &data, ULONG(data.size()), &sig, 0xFFFFFFFFu, SAR_INVALIDPARAMERR},
            };
            for (const VerifyCase& v : cases) {
                Bytes room = *v.sig;
                room.resize(k + 1);  // a length one past the signature stays inside the buffer
                c.Rv(__LINE__, size + ": " + v.name, v.sar,
                     SKF_RSAVerify(nullptr, v.blob, const_cast<BYTE*>(v.data->data()), v.dataLen, room.data(), v.sigLen));
            }
            // Sizes that are no whole number of bytes (1020, 2044, 4), one byte more than the
            // modulus field holds (2056 / 8 = 257), zero, and a huge multiple of 8. The signature
            // length follows as badBits / 8, so a mismatch between the two is not what gets
            // refused.
            for (ULONG badBits : {ULONG(bits - 4), ULONG(2056), ULONG(0), ULONG(4), ULONG(0xFFFFFFF8u)}) {
                bad.BitLen = badBits;
                c.Rv(__LINE__, size + ": BitLen " + std::to_string(badBits), SAR_INVALIDPARAMERR,
                     SKF_RSAVerify(nullptr, &bad, const_cast<BYTE*>(data.data()), ULONG(data.size()), sig.data(), badBits / 8));
            }
            // In these three calls the lengths are valid, which leaves the null pointer as the
            // only ground for refusal.
            c.Rv(__LINE__, "no blob", SAR_INVALIDPARAMERR, SKF_RSAVerify(nullptr, nullptr, const_cast<BYTE*>(data.data()), 36, sig.data(), ULONG(k)));
            c.Rv(__LINE__, "no data", SAR_INVALIDPARAMERR, SKF_RSAVerify(nullptr, &blob, nullptr, 36, sig.data(), ULONG(k)));
            c.Rv(__LINE__, "no signature", SAR_INVALIDPARAMERR, SKF_RSAVerify(nullptr, &blob, const_cast<BYTE*>(data.data()), 36, nullptr, ULONG(k)));
        }
        // A blob whose modulus field is zero, or whose exponent is zero, is no key.
        RSAPUBLICKEYBLOB zero = {};
        // With 1024 bits and a 128-byte signature the length checks pass, so the error is
        // SAR_INDATAERR from the key itself and not SAR_INVALIDPARAMERR.
        zero.BitLen = 1024;
        Bytes data(20, 1), sig(128, 0x42);
        c.Rv(__LINE__, "zero modulus", SAR_INDATAERR, SKF_RSAVerify(nullptr, &zero, data.data(), 20, sig.data(), 128));
        OsslRsa rsa = OsslGenerate(1024);
        RSAPUBLICKEYBLOB noExponent = BlobOf(rsa.n);
        std::memset(noExponent.PublicExponent, 0, 4);
        // The signature is genuine and the modulus real, so only the erased exponent can make the
        // verification fail.
        sig = OsslPkcs1(rsa.key.get(), Op::kSign, data);
        c.Rv(__LINE__, "zero exponent", SAR_INDATAERR, SKF_RSAVerify(nullptr, &noExponent, data.data(), 20, sig.data(), 128));
        return c.Failures();
    }));
}

TEST_F(SkfRsaTest, ImportsAnOpenSslPairUnderTheSignatureKey) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("import");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        CK_SESSION_HANDLE session = OpenSession(c, 0);
        HCONTAINER ctn = nullptr, bare = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("IM"), &ctn));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("BARE"), &bare));
        RSAPUBLICKEYBLOB signBlob = {};
        // This pair must exist before an import: its public key wraps the session key in WrapPair,
        // and the token needs the private half to unwrap it.
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenRSAKeyPair(ctn, 1024, &signBlob));

        // The algId and cipher of a row must name the same algorithm, and keyLen is the length of
        // its key in bytes, because WrapPair enciphers with one while the token deciphers by the
        // other.
        struct ImportCase {
            const char* name;
            ULONG algId;
            const EVP_CIPHER* cipher;
            size_t keyLen;
            unsigned bits;
        };
        // Both session keys, 16 and 24 bytes, fit the 117 bytes that the 1024-bit signature key
        // can encrypt. The second row imports over the pair of the first, so finding exactly one
        // object there also shows that the earlier pair was replaced.
        const ImportCase imports[] = {
            {"SM4 session key, 2048-bit pair", SGD_SMS4_ECB, EVP_sm4_ecb(), 16, 2048},
            {"triple DES session key, 1024-bit pair", SGD_3DES_ECB, EVP_des_ede3_ecb(), 24, 1024},
        };
        for (const ImportCase& t : imports) {
            OsslRsa pair = OsslGenerate(t.bits);
            const WrappedPair w = WrapPair(signBlob, pair.key.get(), t.cipher, t.keyLen);
            Bytes wrapped = w.wrapped, enc = w.encrypted;

            // A CBC id is refused before anything changes.
            c.Rv(__LINE__, std::string(t.name) + ": CBC id", SAR_INVALIDPARAMERR,
                 SKF_ImportRSAKeyPair(ctn, t.algId + 1, wrapped.data(), ULONG(wrapped.size()), enc.data(), ULONG(enc.size())));
            // The same buffers succeed with the plain ECB id, so the refusal just before was due
            // to the id alone.
            c.Rv(__LINE__, t.name, SAR_OK,
                 SKF_ImportRSAKeyPair(ctn, t.algId, wrapped.data(), ULONG(wrapped.size()), enc.data(), ULONG(enc.size())));

            // The exported exchange key and the PKCS#11 objects carry OpenSSL's modulus.
            const RSAPUBLICKEYBLOB exchange = ExportRsa(c, ctn, FALSE);
            c.True(__LINE__, std::string(t.name) + ": exported modulus", Modulus(exchange) == pair.n &&
                                                                         exchange.BitLen == t.bits &&
                                                                         Exponent(exchange) == kExponentField);
            const std::vector<KeyObject> pubs = Keys(c, session, CKO_PUBLIC_KEY, "IM<~1<~R");
            c.True(__LINE__, std::string(t.name) + ": CKA_MODULUS", pubs.size() == 1 && pubs[0].modulus == pair.n);
            CK_ULONG bits = 0;
            CK_ATTRIBUTE attr = {CKA_MODULUS_BITS, &bits, sizeof bits};
            // If the lookup did not give exactly one object the query is skipped, bits stays 0 and
            // the comparison below reports it.
            if (pubs.size() == 1) c.Rv(__LINE__, "bits", CKR_OK, P11()->C_GetAttributeValue(session, pubs[0].handle, &attr, 1));
            c.True(__LINE__, std::string(t.name) + ": CKA_MODULUS_BITS", bits == t.bits);
            const std::vector<KeyObject> prvs = Keys(c, session, CKO_PRIVATE_KEY, "IM<~1<~R");
            c.True(__LINE__, std::string(t.name) + ": private CKA_MODULUS", prvs.size() == 1 && prvs[0].modulus == pair.n);
            // The signature pair is untouched and still signs.
            SignAndOpen(c, ctn, signBlob, Bytes(20, 9), t.name);
        }

        // Refusals: the token takes wrapped keys of 128 or 256 bytes only; a container without a signature key.
        OsslRsa pair = OsslGenerate(1024);
        // A well-formed import is prepared once, and each call below spoils one thing in it, be it
        // a length, a pointer or the container.
        WrappedPair w = WrapPair(signBlob, pair.key.get(), EVP_sm4_ecb(), 16);
        Bytes& wrapped = w.wrapped;
        Bytes& enc = w.encrypted;
        SKF_EXPECT_RV(c, SAR_UNKNOWNERR, SKF_ImportRSAKeyPair(ctn, SGD_SMS4_ECB, wrapped.data(), 100, enc.data(), ULONG(enc.size())));
        SKF_EXPECT_RV(c, SAR_KEYNOTFOUNTERR, SKF_ImportRSAKeyPair(bare, SGD_SMS4_ECB, wrapped.data(), 128, enc.data(), ULONG(enc.size())));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportRSAKeyPair(ctn, SGD_SMS4_ECB, nullptr, 128, enc.data(), ULONG(enc.size())));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportRSAKeyPair(ctn, SGD_SMS4_ECB, wrapped.data(), 128, nullptr, 0));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_ImportRSAKeyPair(nullptr, SGD_SMS4_ECB, wrapped.data(), 128, enc.data(), 1));
        // This length is a whole number of 16-byte blocks, so alignment is no ground for the
        // refusal; the size is.
        SKF_EXPECT_RV(c, SAR_UNKNOWNERR, SKF_ImportRSAKeyPair(ctn, SGD_SMS4_ECB, wrapped.data(), 128, enc.data(), 0xFFFFFFF0u));
        SKF_EXPECT_RV(c, SAR_OK, SKF_ClearSecureState(app));
        // The arguments are those of a valid import, so the missing login is the only difference.
        // It comes last because nothing after it could import any more.
        SKF_EXPECT_RV(c, SAR_USER_NOT_LOGGED_IN, SKF_ImportRSAKeyPair(ctn, SGD_SMS4_ECB, wrapped.data(), 128, enc.data(), ULONG(enc.size())));
        return c.Failures();
    }));
}

// With no signature key in the container, SKF_RSASignData falls back to the exchange key. The pair
// is generated through PKCS#11 because SKF_GenRSAKeyPair makes a signature pair.
TEST_F(SkfRsaTest, ExchangeKeySignsWhenThereIsNoSignatureKey) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("exchange only");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        // The key pair is made of token objects, and PKCS#11 creates those only in a read/write
        // session.
        CK_SESSION_HANDLE rw = OpenSession(c, CKF_RW_SESSION);
        // An exchange pair made through PKCS#11 names the container, which is made for it.
        const char name[] = "EX<~1<~R";
        CK_ULONG bits = 1024;
        // 65537 as three bytes, high byte first; the blob holds the same value in four bytes as 00
        // 01 00 01.
        CK_BYTE exponent[] = {1, 0, 1};
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE pubTmpl[] = {{CKA_TOKEN, &yes, 1}, {CKA_ENCRYPT, &yes, 1}, {CKA_VERIFY, &no, 1},
                                  {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, exponent, 3},
                                  {CKA_CONTAINER_NAME, const_cast<char*>(name), sizeof name}};
        // CKA_SIGN is false, so the signature below is made with a key that was not declared for
        // signing. The length of the name includes its terminating NUL.
        CK_ATTRIBUTE prvTmpl[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_DECRYPT, &yes, 1},
                                  {CKA_SIGN, &no, 1}, {CKA_CONTAINER_NAME, const_cast<char*>(name), sizeof name}};
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        SKF_EXPECT_RV(c, CKR_OK, P11()->C_GenerateKeyPair(rw, &mechanism, pubTmpl, 6, prvTmpl, 5, &pub, &prv));
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_OpenContainer(app, S("EX"), &ctn));
        ULONG len = 0;
        // Confirms that there is no signature key, so the signature that follows can only come
        // from the exchange key.
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_ExportPublicKey(ctn, TRUE, nullptr, &len));
        SignAndOpen(c, ctn, ExportRsa(c, ctn, FALSE), Bytes(48, 0xC3), "exchange key");
        return c.Failures();
    }));
}

TEST_F(SkfRsaTest, EccContainerExportsTheSm2BlobAndRefusesRsa) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("ecc");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        HCONTAINER ctn = nullptr;
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateContainer(app, S("E"), &ctn));
        ECCPUBLICKEYBLOB sign = {};
        SKF_EXPECT_RV(c, SAR_OK, SKF_GenECCKeyPair(ctn, SGD_SM2_1, &sign));
        ULONG len = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExportPublicKey(ctn, TRUE, nullptr, &len));
        // An SM2 blob is a 4-byte BitLen and two 64-byte coordinates: 4 + 64 + 64 = 132.
        SKF_EXPECT(c, len == 132);
        ECCPUBLICKEYBLOB out = {};
        len = 131;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&out), &len));
        SKF_EXPECT(c, len == 132);
        // A buffer larger than needed is accepted, and the length must come back as the 132 bytes
        // written rather than the 200 offered.
        len = 200;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&out), &len));
        SKF_EXPECT(c, len == 132 && std::memcmp(&out, &sign, sizeof out) == 0);

        // RSA on an ECC container changes nothing.
        SKF_EXPECT_RV(c, SAR_NOTSUPPORTYETERR, SKF_GenRSAKeyPair(ctn, 1024, nullptr));
        // Filler for both the wrapped key and the enciphered pair. Its 128 bytes are a length that
        // an RSA container's import takes, so the refusal is about the container's type.
        Bytes key(128, 1);
        SKF_EXPECT_RV(c, SAR_NOTSUPPORTYETERR, SKF_ImportRSAKeyPair(ctn, SGD_SMS4_ECB, key.data(), 128, key.data(), 128));
        // len is still 132 from the export above, which is just enough for the blob.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExportPublicKey(ctn, TRUE, reinterpret_cast<BYTE*>(&out), &len));
        SKF_EXPECT(c, len == 132 && std::memcmp(&out, &sign, sizeof out) == 0);
        ULONG type = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetContainerType(ctn, &type));
        SKF_EXPECT(c, type == SKF_CONTAINER_TYPE_ECC);
        return c.Failures();
    }));
}

TEST_F(SkfRsaTest, ContainerNameOfTheHandleObjectIsBounded) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("name");
        HAPPLICATION app = OpenApp(c);
        Login(c, app);
        CK_SESSION_HANDLE session = OpenSession(c, 0);
        // A session object as a container handle names a container by its CKA_CONTAINER_NAME: a name that
        // fills the 260-byte buffer is refused, one byte less is only a name of no container.
        struct NameCase {
            size_t length;  // with the terminating NUL
            ULONG sar;
        };
        // The lengths count the NUL: 259 is the longest name that is still looked up and then not
        // found, 260 is the first one refused, and 600 lies well past the buffer.
        const NameCase names[] = {{259, SAR_INVALIDHANDLEERR}, {260, SAR_OBJERR}, {600, SAR_OBJERR}};
        for (const NameCase& n : names) {
            // One character less than the length, since the string's own terminator supplies the
            // last byte: 258 letters and a NUL make 259.
            std::string value(n.length - 1, 'n');
            CK_OBJECT_CLASS cls = CKO_DATA;
            // Without CKA_TOKEN the object defaults to a session object, so the session opened
            // with flags 0 is enough to create it.
            CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_CONTAINER_NAME, &value[0], CK_ULONG(n.length)}};
            CK_OBJECT_HANDLE object = 0;
            c.Rv(__LINE__, "object", CKR_OK, P11()->C_CreateObject(session, tmpl, 2, &object));
            // The object handle goes into the low 16 bits with a 1 above them, so object 5 gives
            // 0x10005. An object handle above 0xFFFF would run into that upper part.
            HCONTAINER handle = reinterpret_cast<HCONTAINER>(uintptr_t(1u << 16 | object));
            ULONG len = 0;
            // Asking for the size is enough, because the handle has to be resolved to a container
            // before any length can be given.
            c.Rv(__LINE__, "name of " + std::to_string(n.length), n.sar, SKF_ExportPublicKey(handle, TRUE, nullptr, &len));
        }
        return c.Failures();
    }));
}

}  // namespace
