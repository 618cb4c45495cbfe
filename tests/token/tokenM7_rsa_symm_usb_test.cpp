// The RSA and cipher commands through the real transports against the virtual token daemon: the key numbering
// of each framing on the wire, a raw signature checked with OpenSSL, and the extended channel in the second
// bulk-only vendor command block and in the CCID "GMK" frames.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <usb.h>

#include <memory>

#include "test_support/hex.h"
#include "test_support/openssl_oracle.h"
#include "token/tokenM7.h"
#include "shared_bus_test.h"
#include "vtoken_fixture.h"

namespace {

using vtoken::Framing;
using qvtest::ToHex;
using vtoken::TraceEntry;
using qvtest::FromHex;

// The cipher tests share this key and IV, so the setup data seen on the wire can be compared with
// fixed bytes.
const std::vector<uint8_t> kKey = FromHex("00112233445566778899AABBCCDDEEFF");
const std::vector<uint8_t> kIv = FromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");

// Byte i is i * 13 + seed modulo 256, so seed 2 starts 02 0F 1C. As 13 is odd, the values repeat
// only after 256 bytes, and neighbouring blocks differ, which makes a swapped or repeated block
// visible.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + seed);
    return v;
}

std::vector<uint8_t> Sm4Cbc(const std::vector<uint8_t>& in) {
    return qvtest::OsslCipher(EVP_sm4_cbc(), kKey, kIv.data(), in, true);
}

// One virtual bus for the whole suite; every test unplugs what it plugged.
class UsbCommandsTest : public vtoken::SharedBusTest {
protected:
    // Only transfers from host to device are kept, in the order they were traced. The strings
    // include the transport's own header bytes, unlike those from Apdus().
    std::vector<std::string> UsbOut() const {
        std::vector<std::string> out;
        for (const TraceEntry& e : m_token.Trace())
            if (e.kind == TraceEntry::kUsbOut) out.push_back(e.HexBytes());
        return out;
    }

};

TEST_F(UsbCommandsTest, RsaOnEveryFraming) {
    struct Case {
        const char* name;
        Framing framing;
        const char* ref;  // of key number 0
    };
    // CCID counts keys from 1 on the wire, so key number 0 becomes 01 there, while the other two
    // framings send 00.
    for (const Case& c : {Case{"bulk-only", Framing::BulkOnly, "00"}, Case{"hid", Framing::Hid, "00"},
                          Case{"ccid", Framing::Ccid, "01"}}) {
        SCOPED_TRACE(c.name);
        CTokenM7& d = Open(c.framing);
        ASSERT_EQ(CKR_OK, d.GenerateRSAKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr));
        std::vector<uint8_t> n(256), e(8);
        uint32_t nLen = 256, eLen = 8;
        ASSERT_EQ(CKR_OK, d.RSAReadPubKey(0, n.data(), &nLen, e.data(), &eLen, 0));
        n.resize(nLen);
        e.resize(eLen);
        ASSERT_EQ(128u, nLen);
        std::vector<uint8_t> block = Pattern(128, 1);
        // A leading zero byte keeps the block below the modulus, so the public operation gives
        // back exactly the same block.
        block[0] = 0x00;
        std::vector<uint8_t> s(128);
        uint32_t sLen = 128;
        ASSERT_EQ(CKR_OK, d.RSAPrvRawCipher(0, block.data(), 128, s.data(), &sLen));
        EXPECT_EQ(block, qvtest::RsaPublicOperation(n, e, s));

        std::vector<std::string> apdus = m_token.Apdus();
        // Entry 0 is the probe, 1 and 2 belong to the generation, 3 reads the public key and 4
        // starts the raw operation. A further command in any of these steps would shift the
        // indexes below.
        ASSERT_GE(apdus.size(), 5u);
        EXPECT_EQ(std::string("00 22 01 B8 04 83 02 ") + c.ref + " 2A", apdus[1]);  // after the probe
        EXPECT_EQ(std::string("80 E6 2A ") + c.ref + " 00", apdus[3]);
        EXPECT_EQ(std::string("00 22 41 B8 07 80 01 80 83 02 ") + c.ref + " 22", apdus[4]);
        // The driver is released before its device is unplugged, and the next pass then opens
        // another framing on the same bus.
        m_driver.reset();
        m_token.Unplug();
    }
}

TEST_F(UsbCommandsTest, ExtendedChannelInTheSecondVendorBlock) {
    CTokenM7& d = Open(Framing::BulkOnly);
    std::vector<uint8_t> in = Pattern(4000, 2), enc(4000), dec(4000), iv = kIv;
    ASSERT_EQ(CKR_OK, d.SSF33CbcEncryptEx(10, kKey.data(), 16, iv.data(), in.data(), enc.data(), 4000));
    EXPECT_EQ(Sm4Cbc(in), enc);  // the SSF33 stand-in of the virtual token; chained across the frames
    // The IV is passed on without being reset. A correct first block therefore also needs the
    // encrypting call to have left it unchanged.
    ASSERT_EQ(CKR_OK, d.SSF33CbcDecryptEx(10, kKey.data(), 16, iv.data(), enc.data(), dec.data(), 4000));
    EXPECT_EQ(in, dec);

    std::vector<std::string> apdus = m_token.Apdus();
    ASSERT_GE(apdus.size(), 3u);
    // Each direction sends one setup frame and two data frames, 3936 + 64 = 4000 bytes. Counting
    // from the end, entries 6 to 4 are the encryption and 3 to 1 the decryption, whatever was sent
    // on opening.
    EXPECT_EQ("00 00 00 04 " + ToHex(kKey) + " " + ToHex(kIv), apdus[apdus.size() - 6]);
    EXPECT_EQ(ToHex(in.data(), 3936), apdus[apdus.size() - 5]);
    EXPECT_EQ(ToHex(in.data() + 3936, 64), apdus[apdus.size() - 4]);
    // Command wrappers: the channel byte in the second vendor block (the command and the answer wrapper of each
    // exchange carry it).
    int setup = 0, data = 0;
    for (const std::string& t : UsbOut()) {
        if (t.find("FD 03 37 54 47 4D 55 00 00 55") != std::string::npos) ++setup;
        if (t.find("FD 04 37 54 47 4D 55 00 00 55") != std::string::npos) ++data;
    }
    // Two calls with one setup exchange each give 2, and two data frames per call give 4. Each
    // count doubles because both wrappers of an exchange carry the channel byte.
    EXPECT_EQ(2 * 2, setup);
    EXPECT_EQ(2 * 4, data);

    m_token.ClearTrace();
    ASSERT_EQ(CKR_OK, d.SCB2EcbCryptEx(11, kKey.data(), 16, in.data(), enc.data(), 64, 1, 1));
    ASSERT_EQ(CKR_OK, d.SCB2EcbCryptEx(11, kKey.data(), 16, enc.data(), dec.data(), 64, 0, 1));
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 64), std::vector<uint8_t>(dec.begin(), dec.begin() + 64));
    int scb2 = 0;
    for (const std::string& t : UsbOut())
        if (t.find("FD 01 37 54 47 4D 55 00 00 55") != std::string::npos ||
            t.find("FD 02 37 54 47 4D 55 00 00 55") != std::string::npos)
            ++scb2;
    // The two calls make four exchanges in all, since 64 bytes fit into one data frame, and each
    // exchange again shows two wrappers.
    EXPECT_EQ(2 * 4, scb2);
}

TEST_F(UsbCommandsTest, ExtendedChannelInCcidFrames) {
    CTokenM7& d = Open(Framing::Ccid);
    std::vector<uint8_t> in = Pattern(4000, 3), enc(4000), dec(4000), iv = kIv;
    ASSERT_EQ(CKR_OK, d.SCB2CbcEncryptEx(11, kKey.data(), 16, iv.data(), in.data(), enc.data(), 4000));
    EXPECT_EQ(Sm4Cbc(in), enc);
    ASSERT_EQ(CKR_OK, d.SCB2CbcDecryptEx(11, kKey.data(), 16, iv.data(), enc.data(), dec.data(), 4000));
    EXPECT_EQ(in, dec);

    bool setupFrame = false, dataFrame = false;
    for (const std::string& t : UsbOut()) {
        // Position 30 is byte 10, as each byte takes three characters, so the frame must start
        // right after the ten-byte CCID header. The length 00 24 is 36: four parameter bytes, the
        // 16-byte key and the 16-byte IV.
        if (t.find("47 4D 4B 01 00 24 00 00 00 04 " + ToHex(kKey)) == 30) setupFrame = true;
        // 0F 60 is 3936, the size of a full data frame and a whole number of 16-byte blocks.
        if (t.find("47 4D 4B 02 0F 60 " + ToHex(in.data(), 8)) == 30) dataFrame = true;
    }
    EXPECT_TRUE(setupFrame);
    EXPECT_TRUE(dataFrame);
}

TEST_F(UsbCommandsTest, PlainCipherCommandsOverCcid) {
    CTokenM7& d = Open(Framing::Ccid);
    std::vector<uint8_t> in = Pattern(4096, 4), enc(4096), dec(4096), iv = kIv;
    ASSERT_EQ(CKR_OK, d.SSF33CbcEncrypt(10, kKey.data(), 16, iv.data(), in.data(), enc.data(), 4096));
    EXPECT_EQ(Sm4Cbc(in), enc);
    // Setting the IV back makes the decryption independent of whether the encrypting call changed
    // it.
    iv = kIv;
    ASSERT_EQ(CKR_OK, d.SSF33CbcDecrypt(10, kKey.data(), 16, iv.data(), enc.data(), dec.data(), 4096));
    EXPECT_EQ(in, dec);
    // The AES result is checked by the round trip alone, without a comparison against OpenSSL.
    ASSERT_EQ(CKR_OK, d.AESEcbCrypt(0, kKey.data(), 16, in.data(), enc.data(), 4096, 1));
    ASSERT_EQ(CKR_OK, d.AESEcbCrypt(0, kKey.data(), 16, enc.data(), dec.data(), 4096, 0));
    EXPECT_EQ(in, dec);
}

}  // namespace
