// SKF digests and random numbers of the product against the virtual token: the standards' vectors in one and
// in several parts, size queries and short buffers, a digest started over a running one, SM3 with the signer
// value Z beside OpenSSL, and random numbers in pieces of 8 as the token sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skf.h"
#include "skf_test.h"
#include "test_support/hex.h"
#include "test_support/openssl_oracle.h"

namespace {

using skftest::Checks;
using skftest::ConnectWhenThere;
using skftest::DeviceName;
using skftest::FormattedTokenTest;
using skftest::InProcess;
using skftest::OpenApp;
using Bytes = std::vector<uint8_t>;

// The tests connect to the device, gather results in a Checks object and return its failure count
// to the runner around the scenario. A digest goes from init through updates to final, or from
// init straight to the one-shot call. The handle that init gives back is the device handle itself,
// so digests on one device share a single running state and must follow one another. The random
// number test adds a second process, and the two take turns through numbered stages while the
// token is unplugged and another is plugged in.
class SkfDigestTest : public FormattedTokenTest {};

// The hex text also fixes the expected length: 64 digits make 32 bytes, the 40 of SHA-1 make 20.
struct Vector {
    const char* name;
    ULONG alg;
    const char* abc;  // the digest of "abc"
};
// SM3 must stay first, because the tests below take kVectors[0].abc as the SM3 digest of "abc".
const Vector kVectors[] = {
    {"SM3", SGD_SM3, "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
    {"SHA-1", SGD_SHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"SHA-256", SGD_SHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
};

// The SKF functions take their input as non-const BYTE*, so the const is cast away. Use it for
// input only, since writing into a string literal is undefined.
BYTE* B(const char* text) {
    return reinterpret_cast<BYTE*>(const_cast<char*>(text));
}

// Every vector in parts and in one piece, with the length rules, on the device's digest session.
void Vectors(Checks& c, DEVHANDLE dev) {
    for (const Vector& v : kVectors) {
        const Bytes expected = qvtest::FromHex(v.abc);
        const ULONG length = ULONG(expected.size());
        HANDLE hash = nullptr;
        c.Rv(__LINE__, std::string(v.name) + " init", SAR_OK, SKF_DigestInit(dev, v.alg, nullptr, nullptr, 0, &hash));
        // Init hands out no new object: the hash handle has the value of the device handle.
        c.True(__LINE__, std::string(v.name) + " handle", hash == dev);
        // The split into one and two bytes makes the token side carry state from one update to the
        // next.
        c.Rv(__LINE__, "update a", SAR_OK, SKF_DigestUpdate(hash, B("a"), 1));
        c.Rv(__LINE__, "update bc", SAR_OK, SKF_DigestUpdate(hash, B("bc"), 2));
        // A size query and a buffer one byte short leave the digest running.
        ULONG size = 0;
        c.Rv(__LINE__, "final size", SAR_OK, SKF_DigestFinal(hash, nullptr, &size));
        c.True(__LINE__, std::string(v.name) + " size", size == length);
        Bytes out(64, 0);
        // One byte short is 31 for SM3 and SHA-256 and 19 for SHA-1. The refusal must write the
        // full length back into size.
        size = length - 1;
        c.Rv(__LINE__, "final short", SAR_BUFFER_TOO_SMALL, SKF_DigestFinal(hash, out.data(), &size));
        c.True(__LINE__, "final short size", size == length);
        // The size goes in as the capacity and comes out as the digest length, so it is set to all
        // 64 bytes again before the call that succeeds.
        size = ULONG(out.size());
        c.Rv(__LINE__, "final", SAR_OK, SKF_DigestFinal(hash, out.data(), &size));
        c.True(__LINE__, std::string(v.name) + " in parts", Bytes(out.begin(), out.begin() + size) == expected);
        // The handle value is still that of the device, so the error is SAR_FAIL for the missing
        // digest and not a handle error.
        c.Rv(__LINE__, "update after final", SAR_FAIL, SKF_DigestUpdate(hash, B("a"), 1));
        c.Rv(__LINE__, "final after final", SAR_FAIL, SKF_DigestFinal(hash, out.data(), &size));

        c.Rv(__LINE__, "init", SAR_OK, SKF_DigestInit(dev, v.alg, nullptr, nullptr, 0, &hash));
        size = length - 1;
        // The refused call must not take in its data. Otherwise the repeat below would digest
        // "abcabc" and miss the vector.
        c.Rv(__LINE__, "digest short", SAR_BUFFER_TOO_SMALL, SKF_Digest(hash, B("abc"), 3, out.data(), &size));
        c.True(__LINE__, "digest short size", size == length);
        // The size needs no reset here, as the refusal has just set it to the exact length.
        c.Rv(__LINE__, "digest", SAR_OK, SKF_Digest(hash, B("abc"), 3, out.data(), &size));
        c.True(__LINE__, std::string(v.name) + " in one", Bytes(out.begin(), out.begin() + size) == expected);
        c.Rv(__LINE__, "digest after digest", SAR_FAIL, SKF_Digest(hash, B("abc"), 3, out.data(), &size));
    }
}

TEST_F(SkfDigestTest, VectorsWithAndWithoutAnApplication) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("digests");
        DEVHANDLE dev = nullptr;
        c.Rv(__LINE__, "connect", SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        Vectors(c, dev);  // the device's own digest session
        OpenApp(c);
        Vectors(c, dev);  // the application's session

        HANDLE hash = nullptr;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_DigestInit(dev, 3, nullptr, nullptr, 0, &hash));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, nullptr));
        // A null hash handle has an error of its own, unlike the null output pointer above.
        SKF_EXPECT_RV(c, SAR_HASHOBJERR, SKF_DigestUpdate(nullptr, B("a"), 1));
        ULONG size = 32;
        SKF_EXPECT_RV(c, SAR_HASHOBJERR, SKF_DigestFinal(nullptr, nullptr, &size));
        SKF_EXPECT_RV(c, SAR_HASHOBJERR, SKF_Digest(nullptr, B("a"), 1, nullptr, &size));

        // A digest started over a running one replaces it.
        SKF_EXPECT_RV(c, SAR_OK, SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &hash));
        // These bytes must leave no trace: if they did, the SM3 result below would cover more than
        // "abc".
        SKF_EXPECT_RV(c, SAR_OK, SKF_DigestUpdate(hash, B("zzz"), 3));
        SKF_EXPECT_RV(c, SAR_OK, SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash));
        Bytes out(32);
        // Exactly the SM3 length, the smallest buffer that is accepted.
        size = 32;
        SKF_EXPECT_RV(c, SAR_OK, SKF_Digest(hash, B("abc"), 3, out.data(), &size));
        SKF_EXPECT(c, size == 32 && out == qvtest::FromHex(kVectors[0].abc));

        // Closing the hash handle releases nothing; the device goes on.
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_CloseHandle(nullptr));
        // The hash handle equals dev, so this call receives the device handle's value. The init
        // and digest that follow show the connection outlives it.
        SKF_EXPECT_RV(c, SAR_OK, SKF_CloseHandle(hash));
        SKF_EXPECT_RV(c, SAR_OK, SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash));
        SKF_EXPECT_RV(c, SAR_OK, SKF_Digest(hash, B("abc"), 3, out.data(), &size));

        // The address of a local variable is not null and yet no device, so the handle must be
        // looked up and not just compared with null.
        int notADevice = 0;
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenRandom(&notADevice, out.data(), 8));
        return c.Failures();
    }));
}

TEST_F(SkfDigestTest, Sm3WithTheSignerValueEqualsOpenSsl) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("sm3 with z");
        DEVHANDLE dev = nullptr;
        c.Rv(__LINE__, "connect", SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        qvtest::Sm2RefKey key;
        ECCPUBLICKEYBLOB pub = {};
        pub.BitLen = 256;
        // A coordinate field holds a 256-bit value in its last 32 bytes, and the 32 before it stay
        // zero from the initialiser. key.pub is X followed by Y.
        std::memcpy(pub.XCoordinate + 32, key.pub, 32);
        std::memcpy(pub.YCoordinate + 32, key.pub + 32, 32);
        // The parts of 300 and 700 bytes do not end on SM3's 64-byte blocks: 300 is four blocks
        // and 44 bytes, so a partial block must be carried over.
        const Bytes message(1000, 0x61);
        struct IdCase {
            const char* name;
            std::string id;
        };
        const IdCase ids[] = {{"default", qvtest::kSm2DefaultId}, {"longer than 32", std::string(40, 'i')}};
        for (const IdCase& id : ids) {
            HANDLE hash = nullptr;
            c.Rv(__LINE__, id.name, SAR_OK,
                 SKF_DigestInit(dev, SGD_SM3, &pub, reinterpret_cast<unsigned char*>(const_cast<char*>(id.id.data())),
                                ULONG(id.id.size()), &hash));
            c.Rv(__LINE__, "part 1", SAR_OK, SKF_DigestUpdate(hash, const_cast<BYTE*>(message.data()), 300));
            c.Rv(__LINE__, "part 2", SAR_OK, SKF_DigestUpdate(hash, const_cast<BYTE*>(message.data()) + 300, 700));
            Bytes e(32);
            ULONG size = 32;
            c.Rv(__LINE__, "final", SAR_OK, SKF_DigestFinal(hash, e.data(), &size));
            c.True(__LINE__, id.name, e == qvtest::Sm2E(key.pub, message, id.id));
        }
        // An empty identity: plain SM3.
        HANDLE hash = nullptr;
        unsigned char id[] = "1234567812345678";
        // The identity pointer and the public key are both given, so the zero length alone must
        // switch Z off.
        SKF_EXPECT_RV(c, SAR_OK, SKF_DigestInit(dev, SGD_SM3, &pub, id, 0, &hash));
        Bytes e(32);
        ULONG size = 32;
        SKF_EXPECT_RV(c, SAR_OK, SKF_Digest(hash, B("abc"), 3, e.data(), &size));
        SKF_EXPECT(c, e == qvtest::FromHex(kVectors[0].abc));
        return c.Failures();
    }));
}

TEST_F(SkfDigestTest, RandomNumbersInPiecesOfEight) {
    vtoken::VToken& token = tok();
    skftest::Stage* stage = skftest::Stage::Make();
    ASSERT_NE(nullptr, stage);
    pid_t user = skftest::Start([&token, stage] {
        Checks c("random");
        DEVHANDLE dev = nullptr;
        c.Rv(__LINE__, "connect", SAR_OK, ConnectWhenThere(DeviceName(1), &dev));
        // The exact commands expected on the card for one request. Their last byte is the number
        // of bytes asked for: 9 becomes 8 and 1, and 4096 becomes 512 commands of 8.
        struct Case {
            ULONG length;
            std::vector<std::string> commands;
        };
        std::vector<Case> cases = {
            {1, {"00 84 00 00 01"}},
            {8, {"00 84 00 00 08"}},
            {9, {"00 84 00 00 08", "00 84 00 00 01"}},
            {4096, std::vector<std::string>(512, "00 84 00 00 08")},
        };
        for (const Case& t : cases) {
            // One byte more than requested, kept at zero, shows a write past the end.
            Bytes out(t.length + 1, 0);
            // Without this the trace would still hold the commands of the connect or of the case
            // before.
            token.ClearTrace();
            c.Rv(__LINE__, "random " + std::to_string(t.length), SAR_OK, SKF_GenRandom(dev, out.data(), t.length));
            c.True(__LINE__, "commands for " + std::to_string(t.length), token.Apdus() == t.commands);
            c.True(__LINE__, "nothing past the end", out[t.length] == 0);
        }
        Bytes out(32);
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenRandom(nullptr, out.data(), 8));
        SKF_EXPECT_RV(c, SAR_INVALIDPARAMERR, SKF_GenRandom(dev, nullptr, 8));

        // The device that comes back after a removal has the same handle, not connected yet: the random
        // numbers and digests want the connection, the software SM2 functions do not.
        stage->Set(1);
        stage->WaitFor(2);
        // Stage 3 follows only after this wait for the removal, so the new token is not plugged in
        // while the old one still counts as present.
        SKF_EXPECT(c, skftest::GoneWithin(DeviceName(1)));
        stage->Set(3);
        SKF_EXPECT(c, testfork::WaitFor([] {
            ULONG state = DEV_ABSENT_STATE;
            char name[] = "QV7700GM RUR 1";
            return SKF_GetDevState(name, &state) == SAR_OK && state == DEV_PRESENT_STATE;
        }, 60000));
        HANDLE hash = nullptr;
        // dev is known but no longer connected, which gives a different error from the pointer
        // that was never a device.
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_GenRandom(dev, out.data(), 8));
        SKF_EXPECT_RV(c, SAR_INVALIDHANDLEERR, SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash));
        ECCPRIVATEKEYBLOB prv = {};
        // The private key is the number 7, written big-endian into the last byte of the 64-byte
        // field.
        prv.PrivateKey[63] = 7;
        ECCSIGNATUREBLOB sig;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ExtECCSign(dev, &prv, out.data(), 32, &sig));
        return c.Failures();
    });
    // The other process has finished its random number checks by stage 1, so unplugging cannot
    // disturb them. Stage 2 then tells it to look for the removal.
    ASSERT_TRUE(stage->WaitFor(1));
    ASSERT_TRUE(token.Unplug());
    stage->Set(2);
    ASSERT_TRUE(stage->WaitFor(3));
    vtoken::model::ImageLayout layout;
    ASSERT_TRUE(bus().PlugImage(vtoken::model::PreparedImage(layout)).Valid());
    SKF_EXPECT_SCENARIO(skftest::Finish(user));
}

}  // namespace
