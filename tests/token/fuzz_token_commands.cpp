// Feeds arbitrary token answers (data and status word) to the command families of the driver: device
// information, PINs and their sealed transport, RSA and SM2 key commands, binary files, fingerprints, GET DATA,
// the symmetric ciphers (piecewise and extended channel), the passthrough and the file-system queries.
//
// Input: byte 0 picks the command family (kCases), byte 1 the transport and the driver's flags, byte 2 a size
// or parameter of the call; the rest is one answer per exchange (a length, then the bytes), see AnswerStream.
// Each command is called with buffers of the sizes its callers pass, allocated to the byte, and must end with a
// result code, never with a read or write outside them, and never report more output than the buffer holds.
#include <cstring>
#include <vector>

#include "fuzz_token.h"
#include "token/gm_blob_layout.h"

namespace {

// The generator of the SM2 curve, a valid public point.
constexpr uint8_t kBasePoint[64] = {
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// Answers of the token, one chunk per exchange:
//   h < 0x80          : h raw bytes (data and status word as the token sends them)
//   0x80 <= h < 0xFD  : h - 0x80 data bytes, then the status word 90 00 (an accepted command)
//   h == 0xFD         : the SM2 base point (X || Y), then 90 00: a public key that the PIN sealing accepts
//   h == 0xFE         : a big-endian 16-bit length, then that many raw bytes
//   h == 0xFF         : the transfer fails
// An answer larger than the exchange's buffer fails as the transport does; after the last chunk every
// exchange fails.
class AnswerStream {
public:
    AnswerStream(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    CK_RV Next(uint8_t* answer, uint32_t* answerLen) {
        if (m_pos >= m_size || !answer || !answerLen) return CKR_DEVICE_ERROR;
        const uint8_t h = m_data[m_pos++];
        if (h == 0xFF) return CKR_DEVICE_ERROR;
        size_t len = h;
        bool accepted = false;
        if (h == 0xFD) {
            if (*answerLen < sizeof(kBasePoint) + 2) return CKR_BUFFER_TOO_SMALL;
            std::memcpy(answer, kBasePoint, sizeof(kBasePoint));
            answer[sizeof(kBasePoint)] = 0x90;
            answer[sizeof(kBasePoint) + 1] = 0x00;
            *answerLen = sizeof(kBasePoint) + 2;
            return CKR_OK;
        }
        if (h == 0xFE) {
            if (m_size - m_pos < 2) return CKR_DEVICE_ERROR;
            len = static_cast<size_t>(m_data[m_pos]) << 8 | m_data[m_pos + 1];
            m_pos += 2;
        } else if (h >= 0x80) {
            len = h - 0x80u;
            accepted = true;
        }
        if (len > m_size - m_pos) len = m_size - m_pos;
        const uint8_t* bytes = m_data + m_pos;
        m_pos += len;
        const size_t total = len + (accepted ? 2 : 0);
        if (total > *answerLen) return CKR_BUFFER_TOO_SMALL;
        if (len) std::memcpy(answer, bytes, len);
        if (accepted) {
            answer[len] = 0x90;
            answer[len + 1] = 0x00;
        }
        *answerLen = static_cast<uint32_t>(total);
        return CKR_OK;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

class CommandToken : public FuzzToken {
public:
    CommandToken(TokenTransport transport, AnswerStream* answers) : FuzzToken(transport), m_answers(answers) {}

    CK_RV UsbTransmit(const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                      uint32_t) override {
        Check(command != nullptr && commandLen > 0 && commandLen <= kMaxSerialisedCommand);
        // Every byte of the command must be readable: the fuzzer's sanitizer checks the read.
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < commandLen; ++i) sink = static_cast<uint8_t>(sink ^ command[i]);
        return m_answers->Next(answer, answerLen);
    }
    CK_RV UsbTransmitEx(uint8_t, const uint8_t* command, uint32_t commandLen, uint8_t* answer, uint32_t* answerLen,
                        uint32_t timeoutMs) override {
        return UsbTransmit(command, commandLen, answer, answerLen, timeoutMs);
    }

private:
    AnswerStream* m_answers;
};

// A buffer of exactly n bytes (n > 0), so that an access past its end is caught.
std::vector<uint8_t> Buffer(size_t n, uint8_t fill = 0) { return std::vector<uint8_t>(n, fill); }

constexpr uint32_t kReadSizes[8] = {1, 231, 232, 233, 4000, 4001, 8000, 16};
constexpr uint32_t kRandomSizes[4] = {1, 8, 9, 32};
constexpr uint8_t kSmKey[16] = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x6B, 0xD4, 0x18,
                                0x7F, 0xC0, 0x29, 0x83, 0x4D, 0xE6, 0x1A, 0xB5};

// Each family calls the driver as its callers do, with the transport and flags set up from the input and the
// parameter byte choosing sizes and variants.
using CaseFn = void (*)(CommandToken& token, uint8_t param, uint8_t flags);
using namespace gm_blob;

void DeviceCode(CommandToken& token, uint8_t param, uint8_t flags) {
    auto code = Buffer(4);
    (void)token.GetDeviceCode(code.data());
}

void SerialNumber(CommandToken& token, uint8_t param, uint8_t flags) {
    auto serial = Buffer(8);
    (void)token.GetSerialNumber(serial.data());
}

void VersionAndFirmware(CommandToken& token, uint8_t param, uint8_t flags) {
    auto version = Buffer(32);
    (void)token.GetVersionInfo(version.data());
    (void)token.CheckFirmwareVersion();
}

void DevAuthAlgorithm(CommandToken& token, uint8_t param, uint8_t flags) {
    uint32_t alg = 0;
    (void)token.GetDevAuthAlgId(&alg);
}

void PinInfo(CommandToken& token, uint8_t param, uint8_t flags) {
    AUX_PIN_INFO info;
    (void)token.GetPinInfo(&info);
}

void RsaReadPublicKey(CommandToken& token, uint8_t param, uint8_t flags) {
    // The public key answer: a 2048-bit or 1024-bit modulus buffer, a 4-byte exponent, or a length query.
    const uint32_t modCap = (param & 1) ? 256 : 128;
    const uint32_t expCap = (param & 2) ? 4 : 3;
    auto modulus = Buffer(modCap);
    auto exponent = Buffer(expCap);
    uint32_t modLen = modCap, expLen = expCap;
    const bool query = param & 4;
    CK_RV rv = token.RSAReadPubKey(param >> 4, query ? nullptr : modulus.data(), &modLen,
                                   query ? nullptr : exponent.data(), &expLen, 0);
    if (rv == CKR_OK && !query) Check(modLen <= modCap && expLen <= expCap);
}

void RsaGenerateKeyPair(CommandToken& token, uint8_t param, uint8_t flags) {
    const uint32_t cap = (param & 1) ? 300 : 64;
    auto answer = Buffer(cap);
    uint32_t len = cap;
    const uint8_t exponent[3] = {1, 0, 1};
    CK_RV rv = token.GenerateRSAKeyPair(param >> 4, 0, 1024, exponent, 3, answer.data(), &len);
    if (rv == CKR_OK) Check(len <= cap);
}

void RsaPrivateRawCipher(CommandToken& token, uint8_t param, uint8_t flags) {
    auto input = Buffer(128, 0x5A);
    const uint32_t cap = (param & 1) ? 256 : 128;
    auto output = Buffer(cap);
    uint32_t len = cap;
    CK_RV rv = token.RSAPrvRawCipher(param >> 4, input.data(), 128, output.data(), &len);
    if (rv == CKR_OK) Check(len <= cap);
}

void RsaImportSelf(CommandToken& token, uint8_t param, uint8_t flags) {
    const uint32_t dataLen = (param & 1) ? 600 : 40;
    auto enc = Buffer(dataLen, 0x33);
    auto output = Buffer(dataLen + 16);
    uint32_t len = dataLen + 16;
    CK_RV rv = token.ImportSelf(param >> 4, 0x50, enc.data(), dataLen, output.data(), &len);
    if (rv == CKR_OK) Check(len <= dataLen + 16);
}

void Sm2GetData(CommandToken& token, uint8_t param, uint8_t flags) {
    auto answer = Buffer(159);
    uint32_t len = 159;
    CK_RV rv = token.SM2GetData(answer.data(), &len);
    if (rv == CKR_OK) Check(len <= 159);
}

void Sm2ReadPublicKey(CommandToken& token, uint8_t param, uint8_t flags) {
    const uint32_t cap = (param & 1) ? 159 : 64;
    auto point = Buffer(cap);
    uint32_t len = cap;
    CK_RV rv = token.SM2ReadPubKey(param >> 4, 0x19, point.data(), &len);
    if (rv == CKR_OK) Check(len <= cap);
}

void Sm2GenerateKeyPair(CommandToken& token, uint8_t param, uint8_t flags) {
    (void)token.SM2GenKeyPair(param >> 4, 0, 256, 0x11);
}

void Sm2SignHash(CommandToken& token, uint8_t param, uint8_t flags) {
    auto digest = Buffer(32, 0x11);
    ECCSIGNATUREBLOB signature;
    (void)token.SM2SignHash(param >> 4, digest.data(), 32, &signature);
}

void Sm2Decrypt(CommandToken& token, uint8_t param, uint8_t flags) {
    // On-token decryption of a ciphertext of 1 to 256 bytes into a plaintext buffer of its size.
    const uint32_t cipherLen = 1u + param;
    auto record = Buffer(kCipherData + cipherLen, 0x44);
    std::memcpy(record.data() + kCipherLenAt, &cipherLen, sizeof(cipherLen));
    auto plain = Buffer(cipherLen);
    uint32_t plainLen = cipherLen;
    CK_RV rv = token.SM2Decrypt(1, reinterpret_cast<const ECCCIPHERBLOB*>(record.data()), plain.data(),
                                &plainLen);
    if (rv == CKR_OK) Check(plainLen <= cipherLen);
}

void Sm2ExtEncrypt(CommandToken& token, uint8_t param, uint8_t flags) {
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0x21, sizeof(pub));
    auto msg = Buffer(32, 0x42);
    auto record = Buffer(kCipherData + kValueLen);
    (void)token.SM2ExtEncrypt(&pub, msg.data(), 32, reinterpret_cast<ECCCIPHERBLOB*>(record.data()));
}

void Sm2ExtDecrypt(CommandToken& token, uint8_t param, uint8_t flags) {
    ECCPRIVATEKEYBLOB prv;
    std::memset(&prv, 0x31, sizeof(prv));
    auto record = Buffer(kCipherData + kValueLen, 0x12);
    const uint32_t c2 = kValueLen;
    std::memcpy(record.data() + kCipherLenAt, &c2, sizeof(c2));
    const uint32_t cap = (param & 1) ? 32 : 16;
    auto plain = Buffer(cap);
    uint32_t len = cap;
    CK_RV rv = token.SM2ExtDecrypt(&prv, reinterpret_cast<const ECCCIPHERBLOB*>(record.data()), plain.data(),
                                   &len);
    if (rv == CKR_OK) Check(len <= cap);
}

void Sm2ExtSign(CommandToken& token, uint8_t param, uint8_t flags) {
    ECCPRIVATEKEYBLOB prv;
    std::memset(&prv, 0x31, sizeof(prv));
    auto msg = Buffer(32, 0x42);
    ECCSIGNATUREBLOB signature;
    (void)token.SM2ExtSign(&prv, msg.data(), 32, &signature);
}

void Sm2ExtVerify(CommandToken& token, uint8_t param, uint8_t flags) {
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0x21, sizeof(pub));
    ECCSIGNATUREBLOB signature;
    std::memset(&signature, 0x55, sizeof(signature));
    auto msg = Buffer(32, 0x42);
    (void)token.SM2ExtVerify(&pub, msg.data(), 32, &signature);
}

void Sm2ExtOperation(CommandToken& token, uint8_t param, uint8_t flags) {
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0x21, sizeof(pub));
    auto msg = Buffer(16, 0x42);
    const uint32_t cap = (param & 1) ? 256 : 64;
    auto answer = Buffer(cap);
    uint32_t len = cap;
    CK_RV rv = token.SM2ExtOperation(&pub, msg.data(), 16, answer.data(), &len);
    if (rv == CKR_OK) Check(len <= cap);
}

void Sm2HashOnToken(CommandToken& token, uint8_t param, uint8_t flags) {
    // Hashing on the token: set-up, two chained pieces, the digest into a 32-byte buffer.
    auto msg = Buffer(3000, 0x61);
    if (token.SM2HashInit(1) != CKR_OK) return;
    if (token.SM2HashUpdate(msg.data(), 3000) != CKR_OK) return;
    auto digest = Buffer(32);
    uint32_t len = 32;
    CK_RV rv = token.SM2HashFinal(digest.data(), &len);
    if (rv == CKR_OK) Check(len <= 32);
}

void Sm2ImportSessionKeyAndKeyPair(CommandToken& token, uint8_t param, uint8_t flags) {
    auto record = Buffer(kCipherData + 16, 0x17);
    const uint32_t c2 = 16;
    std::memcpy(record.data() + kCipherLenAt, &c2, sizeof(c2));
    (void)token.SM2ImportSessionKey(2, SGD_SMS4_ECB, reinterpret_cast<const ECCCIPHERBLOB*>(record.data()), 0);
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0x21, sizeof(pub));
    auto priv = Buffer(64, 0x71);
    (void)token.SM2WriteKeyPair(2, priv.data(), 64, &pub);
}

void ReadBinary(CommandToken& token, uint8_t param, uint8_t flags) {
    // READ BINARY in pieces into a buffer of exactly the size asked for.
    const uint32_t n = kReadSizes[param & 7];
    auto out = Buffer(n);
    (void)token.cmdReadBinary(0xA001, out.data(), (param >> 3) * 100u, n);
}

void WriteBinary(CommandToken& token, uint8_t param, uint8_t flags) {
    auto in = Buffer(kReadSizes[param & 7], 0x29);
    (void)token.cmdWriteBinary(0xA001, 0, in.data(), in.size());
}

void SelectAndDeleteFiles(CommandToken& token, uint8_t param, uint8_t flags) {
    uint32_t fileSize = 0;
    (void)token.SelectFile(0xA001, &fileSize);
    (void)token.SelectFileEx(0xA002);
    (void)token.DeleteFile(2, 0xA003);
}

void SpaceAndParameterCommands(CommandToken& token, uint8_t param, uint8_t flags) {
    uint32_t total = 0, free = 0;
    (void)token.GetTotalSpace(&total);
    (void)token.GetFreeSpace(&free);
    (void)token.CmdD2(1);
    auto d2 = Buffer(16, 3);
    (void)token.CmdD2Data(d2.data(), 16);
    const uint8_t id[2] = {0x4D, 0x6B};
    auto body = Buffer(20, 9);
    (void)token.Cmd52(id, body.data(), 20);
}

void FingerState(CommandToken& token, uint8_t param, uint8_t flags) {
    auto state = Buffer(32);
    uint32_t len = 32;
    CK_RV rv = token.GetFingerState(state.data(), &len);
    if (rv == CKR_OK) Check(len <= 32);
    (void)token.IsFingerEnrolled();
    (void)token.IsFingerEnrolledEx();
}

void FingerVerifyAndLogin(CommandToken& token, uint8_t param, uint8_t flags) {
    uint32_t fingerId = 0;
    auto raw = Buffer(2);
    switch (param % 6) {
    case 0: (void)token.FingerVerifyUserEx(&fingerId, raw.data()); break;
    case 1: (void)token.FingerVerifySOEx(&fingerId, raw.data()); break;
    case 2: (void)token.FingerLoginUser(&fingerId); break;
    case 3: (void)token.FingerLoginSOEx(&fingerId, raw.data()); break;
    case 4: (void)token.FingerLoginByIdUser(0, param); break;
    default: (void)token.FingerVerifySO(&fingerId); break;
    }
}

void FingerEnrolAndDelete(CommandToken& token, uint8_t param, uint8_t flags) {
    uint8_t done = 0;
    (void)token.FingerEnrollStep(0x0102, static_cast<uint8_t>(1 + param % 5), &done);
    (void)token.FingerDelete(param % 20);
}

void GetData(CommandToken& token, uint8_t param, uint8_t flags) {
    auto answer = Buffer(32);
    (void)token.GetData(param, answer.data());
}

void PinCommands(CommandToken& token, uint8_t param, uint8_t flags) {
    // PIN commands: the token's random bytes and public point seal the PIN block, then the status word.
    const uint8_t pin[6] = {'1', '2', '3', '4', '5', '6'};
    auto digest = Buffer(16, 0x3E);
    switch (param % 4) {
    case 0: (void)token.VerifyPin(1, 1, pin, sizeof(pin)); break;
    case 1: (void)token.VerifyPin(1, 0, pin, sizeof(pin)); break;
    case 2: (void)token.ChangePin(1, pin, sizeof(pin), pin, 4); break;
    default: (void)token.UnblockPin(digest.data(), pin, sizeof(pin)); break;
    }
}

void RawApduAndDevAuth(CommandToken& token, uint8_t param, uint8_t flags) {
    // The passthrough with a caller's command of 4 to 63 bytes, plain or under secure messaging.
    const uint32_t cmdLen = 4 + param % 60;
    auto command = Buffer(cmdLen, 0);
    for (uint32_t i = 0; i < cmdLen; ++i) command[i] = static_cast<uint8_t>(i * 31 + param);
    if (cmdLen >= 5) command[4] = static_cast<uint8_t>(param % 8);
    const uint32_t cap = (flags & 0x10) ? 2 : 256;
    auto answer = Buffer(cap);
    uint32_t len = cap;
    CK_RV rv = token.SendRawAPDU(command.data(), cmdLen, answer.data(), &len, (flags >> 5) % 3,
                                 kSmKey, 16);
    if (rv == CKR_OK) Check(len <= cap);
    auto auth = Buffer(16, 0x66);
    (void)token.DevAuth(auth.data(), 16);
}

void ListCompareAndFile2001(CommandToken& token, uint8_t param, uint8_t flags) {
    (void)token.CmdListCompare();
    auto name = Buffer(255);
    (void)token.ReadFile2001(name.data());
}

void SymmetricPieces(CommandToken& token, uint8_t param, uint8_t flags) {
    // Symmetric commands with the key sent in front of each piece; 4016 bytes make two pieces or more.
    const uint32_t len = (param & 1) ? 4016 : 32;
    auto key = Buffer(24, 0x0F);
    auto iv = Buffer(16, 0x01);
    auto in = Buffer(len, 0x70);
    auto out = Buffer(len);
    switch ((param >> 1) % 7) {
    case 0: (void)token.SSF33CbcEncrypt(10, key.data(), 16, iv.data(), in.data(), out.data(), len); break;
    case 1: (void)token.SCB2EcbCrypt(11, key.data(), 16, in.data(), out.data(), len, 1, 0); break;
    case 2: (void)token.AESEcbCrypt(0, key.data(), 16, in.data(), out.data(), len, 0); break;
    case 3: (void)token.DES3CbcDecrypt(0, key.data(), 24, iv.data(), in.data(), out.data(), len); break;
    case 4: (void)token.SMS4CbcEncrypt(12, key.data(), 16, iv.data(), in.data(), out.data(), len); break;
    case 5: (void)token.SMS4EcbCrypt(12, key.data(), 16, in.data(), out.data(), len, 1, 0); break;
    default: (void)token.AESCbcDecrypt(0, key.data(), 16, iv.data(), in.data(), out.data(), len); break;
    }
}

void SymmetricExtendedChannel(CommandToken& token, uint8_t param, uint8_t flags) {
    // The extended channel: a setup frame, then data frames of up to 3936 bytes.
    const uint32_t len = (param & 1) ? 4000 : 48;
    auto key = Buffer(16, 0x0F);
    auto iv = Buffer(16, 0x01);
    auto in = Buffer(len, 0x70);
    auto out = Buffer(len);
    if (param & 2)
        (void)token.SSF33EcbCryptEx(10, key.data(), 16, in.data(), out.data(), len, 1, 0);
    else
        (void)token.SCB2CbcDecryptEx(11, key.data(), 16, iv.data(), in.data(), out.data(), len);
}

void FileSystemQueries(CommandToken& token, uint8_t param, uint8_t flags) {
    // File-system queries of the applications and their files.
    auto out = Buffer(1024);
    uint32_t len = 1024;
    uint32_t written = 0;
    switch (param % 4) {
    case 0: {
        uint32_t rv = token.ListDirectory(out.data(), &len);
        if (rv == CKR_OK) Check(len <= 1024);
        break;
    }
    case 1:
        if (token.SelectPath(out.data(), 1024, &written) == CKR_OK) Check(written <= 1024);
        break;
    case 2:
        if (token.ReadFileDirectory(out.data(), 1024, &written) == CKR_OK) Check(written <= 1024);
        break;
    default:
        if (token.ReadFileByPathEx(out.data(), 1024, &written) == CKR_OK) Check(written <= 1024);
        break;
    }
}

void ResetDevice(CommandToken& token, uint8_t param, uint8_t flags) {
    auto answer = Buffer(32);
    uint32_t len = 0;
    (void)token.ResetDevice(answer.data(), &len);
    Check(len <= 32);
}

void RsaRawOperation(CommandToken& token, uint8_t param, uint8_t flags) {
    const uint32_t len = 16u * (1 + param % 16);
    auto in = Buffer(len, 0x19);
    auto out = Buffer(len);
    (void)token.RSARawOperation(3, in.data(), out.data(), len, param & 0x80);
}

void TokenInfoHeader(CommandToken& token, uint8_t param, uint8_t flags) {
    AUX_INIT_TOKEN_LOWLEVL_PKI init;
    std::memset(&init, 0, sizeof(init));
    static const char label[] = "fuzz";
    init.pLabel = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(label));
    auto header = Buffer(114);
    (void)BuildTokenInfoHeader(&token, &init, header.data());
}

void GenerateRandom(CommandToken& token, uint8_t param, uint8_t flags) {
    const uint32_t n = kRandomSizes[param & 3];
    auto out = Buffer(n);
    (void)token.GenerateRandom(out.data(), n);
}

void Cmd84Ec(CommandToken& token, uint8_t param, uint8_t flags) {
    auto data4 = Buffer(4, 0x0C);
    (void)token.Cmd84EC(data4.data());
}

// The command families, picked by the input's first byte.
constexpr CaseFn kCases[] = {
    DeviceCode, SerialNumber, VersionAndFirmware, DevAuthAlgorithm, PinInfo, RsaReadPublicKey, RsaGenerateKeyPair,
    RsaPrivateRawCipher, RsaImportSelf, Sm2GetData, Sm2ReadPublicKey, Sm2GenerateKeyPair, Sm2SignHash, Sm2Decrypt,
    Sm2ExtEncrypt, Sm2ExtDecrypt, Sm2ExtSign, Sm2ExtVerify, Sm2ExtOperation, Sm2HashOnToken,
    Sm2ImportSessionKeyAndKeyPair, ReadBinary, WriteBinary, SelectAndDeleteFiles, SpaceAndParameterCommands,
    FingerState, FingerVerifyAndLogin, FingerEnrolAndDelete, GetData, PinCommands, RawApduAndDevAuth,
    ListCompareAndFile2001, SymmetricPieces, SymmetricExtendedChannel, FileSystemQueries, ResetDevice,
    RsaRawOperation, TokenInfoHeader, GenerateRandom, Cmd84Ec,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t op = data[0];
    const uint8_t flags = data[1];
    const uint8_t param = data[2];
    AnswerStream answers(data + 3, size - 3);
    fakeusb::NoWaits noWaits;
    fakeusb::Load(nullptr, 0);
    CommandToken token((flags & 1) ? TokenTransport::Ccid : TokenTransport::Bulk, &answers);
    token.SetLargeRead(flags & 2);
    token.SetFingerSensor(flags & 4);
    if (flags & 8) token.SetProbeDone(false);

    kCases[op % (sizeof(kCases) / sizeof(kCases[0]))](token, param, flags);
    return 0;
}
