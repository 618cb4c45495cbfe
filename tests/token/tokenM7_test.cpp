// Serialisation, secure messaging and the result codes of the command path, with the USB exchange replaced
// by a scripted one so that every answer shape can be produced.
#define OPENSSL_SUPPRESS_DEPRECATED  // single DES is the point of the independent MAC computation
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "token/tokenM7.h"

namespace {

using qvtest::ToHex;
const auto& Bytes = qvtest::FromHex;

// ---- Independent secure-messaging computations (OpenSSL DES) ----

void EncBlock(const uint8_t* key8, uint8_t* block) {
    DES_key_schedule ks;
    DES_cblock k;
    std::memcpy(k, key8, 8);
    // The unchecked call takes a key without testing its parity or strength. kKey16 needs that:
    // its first byte, 3C, has an even number of set bits, so DES_set_key_checked would refuse it.
    DES_set_key_unchecked(&k, &ks);
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(block), reinterpret_cast<DES_cblock*>(block), &ks, DES_ENCRYPT);
}
void DecBlock(const uint8_t* key8, uint8_t* block) {
    DES_key_schedule ks;
    DES_cblock k;
    std::memcpy(k, key8, 8);
    DES_set_key_unchecked(&k, &ks);
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(block), reinterpret_cast<DES_cblock*>(block), &ks, DES_DECRYPT);
}

// The 0x80 marker goes in even when the length is already a multiple of 8, so that padding can be
// told from data: 7 bytes become 8, 8 bytes become 16 and an empty input becomes one block.
std::vector<uint8_t> Pad80(std::vector<uint8_t> d) {
    d.push_back(0x80);
    while (d.size() % 8) d.push_back(0);
    return d;
}

// ISO/IEC 9797-1 MAC algorithm 1 (8-byte key) or 3 (16-byte key), padding method 2, first 4 bytes.
std::vector<uint8_t> ReferenceMac(const std::vector<uint8_t>& key, const uint8_t* iv, std::vector<uint8_t> data) {
    data = Pad80(data);
    uint8_t c[8];
    std::memcpy(c, iv, 8);
    // CBC chaining under the first 8 key bytes: c starts as the initial value and carries the
    // result of one block into the next.
    for (size_t off = 0; off < data.size(); off += 8) {
        for (int i = 0; i < 8; ++i) c[i] ^= data[off + i];
        EncBlock(key.data(), c);
        // Only the last block gets the extra decrypt and encrypt of algorithm 3. A 7-byte input
        // pads to a single block, so its first pass is also the last one and takes this branch.
        if (key.size() == 16 && off + 8 == data.size()) {
            DecBlock(key.data() + 8, c);
            EncBlock(key.data(), c);
        }
    }
    return std::vector<uint8_t>(c, c + 4);
}

// Each block is encrypted by itself, with no chaining. The length must be a multiple of 8, because
// EncBlock works on 8 whole bytes from each offset; the caller passes the data through Pad80
// first.
std::vector<uint8_t> ReferenceEcb(const std::vector<uint8_t>& key, std::vector<uint8_t> data) {
    for (size_t off = 0; off < data.size(); off += 8) {
        EncBlock(key.data(), &data[off]);
        if (key.size() == 16) {
            DecBlock(key.data() + 8, &data[off]);
            EncBlock(key.data(), &data[off]);
        }
    }
    return data;
}

const std::vector<uint8_t> kKey8 = Bytes("01 23 45 67 89 AB CD EF");
const std::vector<uint8_t> kKey16 = Bytes("3C 91 5E 07 A2 6B D4 18 7F C0 29 83 4D E6 1A B5");
const uint8_t kIv[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// ---- A driver whose USB exchange follows a script ----

struct Reply {
    CK_RV rv;
    std::vector<uint8_t> bytes;
};

// Replaces only the USB exchange, so the serialisation, locking and answer checks under test are
// those of CTokenM7 itself. An exchange adds its command to sent and takes the next entry from
// replies.
class ScriptedToken : public CTokenM7 {
public:
    explicit ScriptedToken(bool withMutex = true) : CTokenM7(nullptr, "scripted:001", 0) {
        m_probeDone = 1;  // the probe has its own tests against the virtual token
        if (withMutex) {
            if (m_tokenMutex.Open("scripted:001") != 0) m_tokenMutex.Create("scripted:001");
        }
    }
    ~ScriptedToken() override { m_tokenMutex.Close(); }

    CK_RV UsbTransmit(const uint8_t* command, uint32_t len, uint8_t* answer, uint32_t* answerLen,
                      uint32_t) override {
        sent.emplace_back(command, command + len);
        // A script that has run out acts as a failed device, so an exchange the test did not plan
        // for turns into an error and not into a made-up answer.
        if (replies.empty()) return CKR_DEVICE_ERROR;
        Reply r = replies.front();
        replies.pop_front();
        if (r.rv != CKR_OK) return r.rv;
        if (r.bytes.size() > *answerLen) return CKR_BUFFER_TOO_SMALL;
        if (!r.bytes.empty()) std::memcpy(answer, r.bytes.data(), r.bytes.size());
        *answerLen = static_cast<uint32_t>(r.bytes.size());
        return CKR_OK;
    }

    std::vector<std::vector<uint8_t>> sent;
    std::deque<Reply> replies;
};

// Runs BuildApdu with kIv and returns just the bytes it wrote. On a refusal the result is empty
// and *rv tells why; an empty key is passed as a null pointer with length 0.
std::vector<uint8_t> Serialise(CTokenM7& t, APDU& a, const std::vector<uint8_t>& key, uint8_t mode, CK_RV* rv,
                               uint32_t capacity = kMaxSerialisedCommand) {
    std::vector<uint8_t> out(capacity);
    uint32_t len = capacity;
    *rv = t.BuildApdu(&a, out.data(), &len, key.empty() ? nullptr : key.data(), static_cast<uint8_t>(key.size()),
                      kIv, mode);
    out.resize(*rv == CKR_OK ? len : 0);
    return out;
}

}  // namespace

// ---- APDU record and small conventions ----

TEST(TokenApdu, RecordKeepsExactlyLcBytes) {
    const uint8_t d[5] = {1, 2, 3, 4, 5};
    // Data is stored only when both a length and a pointer are given. Either one alone leaves the
    // record empty, without reading through null or keeping bytes that lc does not count.
    APDU withPointerNoLc(0x00, 0xA4, 0, 0, 0, d, 0);
    EXPECT_TRUE(withPointerNoLc.data.empty());
    APDU withLcNoPointer(0x00, 0xA4, 0, 0, 5, nullptr, 0);
    EXPECT_TRUE(withLcNoPointer.data.empty());
    APDU full(0x00, 0xA4, 0, 0, 5, d, 0);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), full.data);
    full.Set(0x80, 0xB0, 1, 2, 0, nullptr, 8);
    EXPECT_TRUE(full.data.empty());
    EXPECT_EQ(8u, full.le);
}

TEST(TokenApdu, StatusWordMapAndHardwareMechanisms) {
    EXPECT_EQ(CKR_OK, MapStatusWord(0x9000));
    // The last three are values the driver itself makes for a failed exchange, refused arguments
    // and a buffer that is too small; the map gives them the same result as an error from the
    // token.
    for (uint16_t sw : {0x6982, 0x63C1, 0x6A82, 0xFFFF, 0xFFFE, 0xFFFD}) EXPECT_EQ(CKR_DEVICE_ERROR, MapStatusWord(sw));
    ScriptedToken t;
    EXPECT_TRUE(t.IsMechanismHW(0x1));          // CKM_RSA_PKCS
    EXPECT_TRUE(t.IsMechanismHW(0x0));          // key-pair generation
    EXPECT_FALSE(t.IsMechanismHW(0x220));       // CKM_SHA_1
    EXPECT_FALSE(t.IsMechanismHW(0x80000024));  // vendor mechanism, not in the table
    EXPECT_EQ(4u, t.GetDeviceType());
    EXPECT_EQ(0u, t.GetStatus());
}

TEST(TokenApdu, PinDigestNeverHoldsFF) {
    // Find PINs whose MD5 holds 0xFF and compare with OpenSSL's MD5 with those bytes replaced.
    ScriptedToken t;
    int checked = 0;
    // About 6 digests in 100 hold an 0xFF byte (1 - (255/256)^16), so three turn up after some 50
    // PINs on average and 2000 leaves ample room.
    for (int n = 0; n < 2000 && checked < 3; ++n) {
        std::string pin = "pin" + std::to_string(n);
        uint8_t md[16];
        unsigned len = 0;
        EVP_Digest(pin.data(), pin.size(), md, &len, EVP_md5(), nullptr);
        if (!std::memchr(md, 0xFF, 16)) continue;
        for (uint8_t& b : md)
            if (b == 0xFF) b = 0xFE;
        PinDigest d = t.DigestPin(reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()));
        EXPECT_EQ(ToHex(md, 16), ToHex(d.bytes, 16)) << pin;
        ++checked;
    }
    // Without this count the test would pass even if the loop had compared nothing.
    EXPECT_EQ(3, checked);
}

TEST(TokenApdu, LockIsRecursiveAndNeedsTheMutex) {
    ScriptedToken t;
    EXPECT_EQ(CKR_OK, t.Lock());
    EXPECT_EQ(CKR_OK, t.Lock());
    EXPECT_EQ(CKR_OK, t.Unlock());
    EXPECT_EQ(CKR_OK, t.Unlock());
    ScriptedToken noMutex(false);
    EXPECT_EQ(CKR_CANT_LOCK, noMutex.Lock());
    APDU a(0x00, 0x84, 0, 0, 0, nullptr, 8);
    // Without the mutex SendAPDU gives up before the first transfer, with the same 0xFFFF as a
    // failed exchange.
    EXPECT_EQ(0xFFFF, noMutex.SendAPDU(&a, nullptr, nullptr, nullptr, 0, 0, 1000));
    EXPECT_TRUE(noMutex.sent.empty());
}

// ---- Plain serialisation ----

TEST(TokenApdu, PlainFraming) {
    std::vector<uint8_t> d300(300), d4000(4000), d4080(4080);
    // The bytes wrap at 256, so the last two, at index 298 and 299, are 2A and 2B. The suffix of
    // the extended case relies on that.
    for (size_t i = 0; i < d300.size(); ++i) d300[i] = static_cast<uint8_t>(i);
    struct Case {
        const char* name;
        uint32_t lc, le;
        const std::vector<uint8_t>* data;
        const char* prefix;
        const char* suffix;
        size_t length;
    };
    const std::vector<uint8_t> d3 = Bytes("D1 D2 D3");
    // Above 255 a length takes three bytes, 00 and a big-endian pair. For lc 300 and le 256 that
    // makes 4 + 3 + 300 + 3 = 310 bytes, with Lc as 00 01 2C and Le as 00 01 00.
    const Case cases[] = {
        {"bare header gets P3 00", 0, 0, nullptr, "00 CA 01 83 00", "", 5},
        {"short Lc", 3, 0, &d3, "00 CA 01 83 03 D1 D2 D3", "", 8},
        {"short Le only", 0, 8, nullptr, "00 CA 01 83 08", "", 5},
        {"extended Lc and Le", 300, 256, &d300, "00 CA 01 83 00 01 2C 00 01 02", "2A 2B 00 01 00", 310},
        {"extended Le alone", 0, 300, nullptr, "00 CA 01 83 00 01 2C", "", 7},
        {"4000-byte UPDATE BINARY", 4000, 0, &d4000, "00 CA 01 83 00 0F A0 00", "", 4007},
        {"4080-byte cipher piece", 4080, 0, &d4080, "00 CA 01 83 00 0F F0 00", "", 4087},
    };
    ScriptedToken t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        APDU a(0x00, 0xCA, 0x01, 0x83, c.lc, c.data ? c.data->data() : nullptr, c.le);
        CK_RV rv;
        std::vector<uint8_t> out = Serialise(t, a, {}, 0, &rv);
        ASSERT_EQ(CKR_OK, rv);
        EXPECT_EQ(c.length, out.size());
        std::string hex = ToHex(out);
        EXPECT_EQ(0u, hex.find(c.prefix));
        EXPECT_EQ(hex.size() - std::strlen(c.suffix), hex.rfind(c.suffix));
    }
}

TEST(TokenApdu, RefusedCommands) {
    std::vector<uint8_t> big(300);
    struct Case {
        const char* name;
        uint32_t lc;
        size_t dataLen;
        std::vector<uint8_t> key;
        uint8_t mode;
        uint32_t capacity;
    };
    // The limits count more than the data. 251 bytes plus the 5-byte header give a MAC input of
    // 256. With the length byte and the padding, 127 bytes grow to a block of 136, and 247 bytes
    // to one of 256, which with the 4-byte MAC is 260 and no longer fits the Lc byte.
    const Case cases[] = {
        {"data shorter than lc", 5, 3, {}, 0, kMaxSerialisedCommand},
        {"mode 3", 2, 2, kKey8, 3, kMaxSerialisedCommand},
        {"12-byte key", 2, 2, std::vector<uint8_t>(12, 1), 1, kMaxSerialisedCommand},
        {"no key with MAC", 2, 2, {}, 1, kMaxSerialisedCommand},
        {"MAC over more than 255 bytes", 251, 251, kKey16, 1, kMaxSerialisedCommand},
        {"single-DES block over 128 bytes", 127, 127, kKey8, 2, kMaxSerialisedCommand},
        {"triple-DES block behind a one-byte Lc", 247, 247, kKey16, 2, kMaxSerialisedCommand},
        {"longer than the buffer", 300, 300, {}, 0, 200},
    };
    ScriptedToken t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        APDU a(0x84, 0xE0, 0, 0, 0, nullptr, 0);
        // Set past the constructor, which copies exactly lc bytes and so cannot build a record
        // whose data is shorter than lc.
        a.lc = c.lc;
        a.data.assign(big.begin(), big.begin() + static_cast<long>(c.dataLen));
        CK_RV rv;
        Serialise(t, a, c.key, c.mode, &rv, c.capacity);
        EXPECT_EQ(CKR_ARGUMENTS_BAD, rv);
    }
    // Through SendAPDU the refusal is 0xFFFE and nothing but the challenge goes out.
    t.replies.push_back({CKR_OK, Bytes("01 02 03 04 05 06 07 08 90 00")});
    APDU a(0x84, 0xE0, 0, 0, 2, Bytes("01 02").data(), 0);
    std::vector<uint8_t> key12(12, 1);
    // The challenge is fetched before BuildApdu refuses the key length, which is why one exchange
    // is seen. 0xFFFE tells a caller's mistake from 0xFFFF, a failed exchange.
    EXPECT_EQ(0xFFFE, t.SendAPDU(&a, nullptr, nullptr, key12.data(), 12, 1, 1000));
    ASSERT_EQ(1u, t.sent.size());
    EXPECT_EQ("00 84 00 00 08", ToHex(t.sent[0]));
}

// ---- Secure messaging ----

TEST(TokenApdu, MacModeForBothKeyLengths) {
    for (const auto* key : {&kKey8, &kKey16}) {
        SCOPED_TRACE(key->size());
        ScriptedToken t;
        APDU a(0x84, 0xEE, 0x01, 0x00, 2, Bytes("3F 01").data(), 4);
        CK_RV rv;
        std::vector<uint8_t> out = Serialise(t, a, *key, 1, &rv);
        ASSERT_EQ(CKR_OK, rv);
        // 5 header bytes, 2 data bytes and the 4-byte MAC; the le of 4 given above is left out.
        ASSERT_EQ(11u, out.size());  // no Le under secure messaging
        EXPECT_EQ("84 EE 01 00 06 3F 01", ToHex(out.data(), 7));
        // The MAC covers the header with Lc already raised from 2 to 6, so Lc has to be final
        // before the MAC is computed.
        std::vector<uint8_t> mac = ReferenceMac(*key, kIv, std::vector<uint8_t>(out.begin(), out.begin() + 7));
        EXPECT_EQ(ToHex(mac), ToHex(out.data() + 7, 4));
    }
}

TEST(TokenApdu, EncryptionModePadsAlways) {
    for (const auto* key : {&kKey8, &kKey16}) {
        for (uint32_t lc : {8u, 7u, 1u}) {
            SCOPED_TRACE(std::to_string(key->size()) + " key, lc " + std::to_string(lc));
            std::vector<uint8_t> data(lc);
            for (uint32_t i = 0; i < lc; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
            ScriptedToken t;
            APDU a(0x84, 0xF0, 0x00, 0x03, lc, data.data(), 0);
            CK_RV rv;
            std::vector<uint8_t> out = Serialise(t, a, *key, 2, &rv);
            ASSERT_EQ(CKR_OK, rv);
            // The plaintext is a length byte, the data and the 0x80 padding. Data of 7 bytes makes
            // 8 with the length byte, and 8 - 0 + 8 = 16, a whole extra block; 8 bytes of data
            // also give 16, and 1 byte gives 8.
            uint32_t padded = (lc + 1) - ((lc + 1) % 8) + 8;
            ASSERT_EQ(5 + padded + 4, out.size());
            EXPECT_EQ(padded + 4, out[4]);
            std::vector<uint8_t> plain{static_cast<uint8_t>(lc)};
            plain.insert(plain.end(), data.begin(), data.end());
            EXPECT_EQ(ToHex(ReferenceEcb(*key, Pad80(plain))), ToHex(out.data() + 5, padded));
            // The MAC is taken over the header and the encrypted data, not over the plaintext.
            std::vector<uint8_t> mac = ReferenceMac(*key, kIv, std::vector<uint8_t>(out.begin(), out.begin() + 5 + padded));
            EXPECT_EQ(ToHex(mac), ToHex(out.data() + 5 + padded, 4));
        }
    }
}

TEST(TokenApdu, SendApduFetchesChallengeForTheMac) {
    ScriptedToken t;
    const std::vector<uint8_t> challenge = Bytes("A1 B2 C3 D4 E5 F6 07 18");
    std::vector<uint8_t> reply = challenge;
    reply.push_back(0x90);
    reply.push_back(0x00);
    t.replies.push_back({CKR_OK, reply});
    t.replies.push_back({CKR_OK, Bytes("90 00")});
    APDU a(0x84, 0xEE, 0x02, 0x00, 2, Bytes("A0 01").data(), 0);
    EXPECT_EQ(0x9000, t.SendAPDU(&a, nullptr, nullptr, kKey16.data(), 16, 1, 1000));
    ASSERT_EQ(2u, t.sent.size());
    EXPECT_EQ("00 84 00 00 08", ToHex(t.sent[0]));
    ASSERT_EQ(11u, t.sent[1].size());
    std::vector<uint8_t> mac =
        ReferenceMac(kKey16, challenge.data(), std::vector<uint8_t>(t.sent[1].begin(), t.sent[1].begin() + 7));
    EXPECT_EQ(ToHex(mac), ToHex(t.sent[1].data() + 7, 4));
}

TEST(TokenApdu, ChallengeFailuresStopTheCommand) {
    // In turn an error word, a challenge of 4 bytes instead of 8, and a good status with no
    // challenge. Going on after the last two would compute a MAC from bytes the token never sent.
    const char* replies[] = {"6A 86", "01 02 03 04 90 00", "90 00"};
    for (const char* r : replies) {
        SCOPED_TRACE(r);
        ScriptedToken t;
        t.replies.push_back({CKR_OK, Bytes(r)});
        APDU a(0x84, 0xEE, 0x02, 0x00, 2, Bytes("A0 01").data(), 0);
        EXPECT_EQ(0xFFFF, t.SendAPDU(&a, nullptr, nullptr, kKey8.data(), 8, 1, 1000));
        EXPECT_EQ(1u, t.sent.size());  // the protected command never left
    }
}

// ---- Answers and result codes ----

TEST(TokenApdu, AnswerShapes) {
    std::vector<uint8_t> forty(40, 0x5A);
    forty.push_back(0x90);
    forty.push_back(0x00);
    struct Case {
        const char* name;
        Reply reply;
        bool withBuffer;
        bool withLength;
        uint32_t capacity;
        uint16_t sw;
        uint32_t length;
        bool copied;
    };
    // A null buffer asks for the length: 0x9000 and 40. With a capacity of 32 the same answer
    // gives 0xFFFD, again with 40 as the length needed. Without a length pointer the capacity is
    // unknown and nothing is copied.
    const Case cases[] = {
        {"bare 9000", {CKR_OK, Bytes("90 00")}, true, true, 32, 0x9000, 0, false},
        {"data and status", {CKR_OK, Bytes("01 02 03 6A 82")}, true, true, 32, 0x6A82, 3, true},
        {"answer larger than the buffer", {CKR_OK, forty}, true, true, 32, 0xFFFD, 40, false},
        {"length query", {CKR_OK, forty}, false, true, 0, 0x9000, 40, false},
        {"no length pointer", {CKR_OK, forty}, true, false, 0, 0x9000, 0, false},
        {"one-byte answer", {CKR_OK, Bytes("90")}, true, true, 32, 0xFFFF, 0, false},
        {"empty answer", {CKR_OK, {}}, true, true, 32, 0xFFFF, 0, false},
        // Status words that collide with the driver's own values are malformed answers, not the caller's fault.
        {"token word FF FE", {CKR_OK, Bytes("01 02 FF FE")}, true, true, 32, 0xFFFF, 0, false},
        {"token word FF FD", {CKR_OK, Bytes("01 02 FF FD")}, true, true, 32, 0xFFFF, 0, false},
        {"token word FF FF", {CKR_OK, Bytes("01 02 FF FF")}, true, true, 32, 0xFFFF, 0, false},
        {"transport failure", {CKR_DEVICE_ERROR, {}}, true, true, 32, 0xFFFF, 0, false},
        {"lock failure of the transport", {CKR_CANT_LOCK, {}}, true, true, 32, 0xFFFF, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedToken t;
        t.replies.push_back(c.reply);
        // The buffer is larger than the capacity of 32 told to the driver, so a wrong copy of 40
        // bytes would land inside it and show up over the 0xEE marker instead of overrunning.
        std::vector<uint8_t> buf(64, 0xEE);
        uint32_t len = c.capacity;
        const uint8_t cmd[5] = {0x00, 0xCA, 0x01, 0x83, 0x00};
        uint16_t sw = t.TransmitRaw(cmd, 5, c.withBuffer ? buf.data() : nullptr, c.withLength ? &len : nullptr, 1000);
        EXPECT_EQ(c.sw, sw);
        if (c.withLength) {
            EXPECT_EQ(c.length, len);
        }
        if (c.copied) {
            EXPECT_EQ(ToHex(c.reply.bytes.data(), c.length), ToHex(buf.data(), c.length));
        } else {
            EXPECT_EQ(0xEE, buf[0]);  // nothing copied
        }
    }
}

TEST(TokenApdu, ExtendedChannelUsesItsOwnExchange) {
    // Without a device every exchange fails cleanly.
    CTokenM7 closed(nullptr, "999:999", 0);
    uint8_t buf[16];
    uint32_t len = sizeof(buf);
    const uint8_t cmd[5] = {0x80, 0x40, 0x00, 0x00, 0x00};
    EXPECT_EQ(0xFFFF, closed.TransmitRawEx(3, cmd, 5, buf, &len, 0));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(CKR_DEVICE_ERROR, closed.OpenDevice());
    EXPECT_EQ(TokenTransport::None, closed.GetTransport());
    uint8_t ref = 0;
    EXPECT_EQ(CKR_DEVICE_REMOVED, closed.RsaKeyReference(1, &ref));
}
