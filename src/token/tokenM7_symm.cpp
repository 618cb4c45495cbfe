/*
 * Symmetric cipher commands: the token enciphers with a key that the host holds and sends in front of every
 * piece (or once, in the setup frame of the extended channel). Three command families:
 *   - IV-command CBC (an IV command before the data commands, resent after every full piece) and SCB2 ECB,
 *   - the general piecewise command SymmCipher with its mechanism table, reached through the Cipher members,
 *   - the extended channel of SSF33 and SCB2: raw frames on a setup and a data channel.
 */
#include <cstring>
#include <memory>
#include <new>

#include "token/secret_wiper.h"
#include "token/tokenM7.h"

namespace {

constexpr uint32_t kIvCommandLen = 16;
// Also the ceiling for key plus piece: CheckKeyedArguments limits the key to what a full piece
// leaves free here, for example 4096 - 4000 = 96 bytes.
constexpr uint32_t kWorkBufferSize = 4096;  // command and answer buffers of the hand-written APDU families
// These two values equal the P1 that SymmCipher computes for key reference FF: FF * 4 + 1 = 3FD,
// cut to FD, and FF * 4 + 2 = 3FE, cut to FE.
constexpr uint8_t kP1Encrypt = 0xFD;
constexpr uint8_t kP1Decrypt = 0xFE;

// Per-algorithm shape of the commands that SendKeyedPiece and SendIvCommand build. The piece must
// be a whole number of blocks, and that number must fit the single P2 byte: 4000 / 16 = 250, 576 /
// 8 = 72, 576 / 16 = 36.
struct IvCbcFamily {
    uint8_t ins;
    uint32_t block;
    // A lower bound, not an exact size: a longer key is sent in full in front of each piece.
    uint32_t minKeyLen;
    uint32_t piece;
};
constexpr IvCbcFamily kSsf33Cbc = {0x40, 16, 16, 4000};
constexpr IvCbcFamily kScb2Cbc = {0x42, 16, 16, 4000};
constexpr IvCbcFamily kSms4Cbc = {0x44, 16, 16, 4000};
constexpr IvCbcFamily kDes3Cbc = {0x48, 8, 24, 576};
constexpr IvCbcFamily kAesCbc = {0x4A, 16, 16, 576};
// Same numbers as kScb2Cbc; what makes it ECB is the caller, which sends CLA 00 instead of 80 and
// no IV command.
constexpr IvCbcFamily kScb2Ecb = {0x42, 16, 16, 4000};

// One row describes how SymmCipher cuts and frames the data of a mechanism. The class byte has a
// second role: SymmCipher recognises CBC by the value C0, so a new row with another class byte
// would be run without chaining.
struct SymmMechanism {
    CK_MECHANISM_TYPE type;
    uint8_t cla;  // 00 ECB, C0 CBC (pieces chained by the host)
    uint8_t ins;
    // Exact number of key bytes at the front of each command; also the offset at which the data
    // starts in the joined buffer.
    uint32_t keyBytes;
    uint32_t block;
    uint32_t buffer;  // most command data bytes (key and piece) of one command
};
constexpr SymmMechanism kMechanisms[] = {
    {CKM_SSF33_CBC, 0xC0, 0x40, 16, 16, 4080}, {CKM_SSF33_ECB, 0x00, 0x40, 16, 16, 4080},
    {CKM_SMS4_CBC, 0xC0, 0x44, 16, 16, 4080},  {CKM_SMS4_ECB, 0x00, 0x44, 16, 16, 4080},
    {CKM_SCB2_CBC, 0xC0, 0x42, 16, 16, 4000},  {CKM_SCB2_ECB, 0x00, 0x42, 16, 16, 4000},
    {CKM_AES_ECB, 0x00, 0x4A, 16, 16, 576},    {CKM_AES_CBC, 0xC0, 0x4A, 16, 16, 576},
    {CKM_DES3_ECB, 0x00, 0x48, 24, 8, 576},    {CKM_DES3_CBC, 0xC0, 0x48, 24, 8, 576},
};
// Headroom on top of the command data size in both work buffers, for example 4080 + 48 = 4128
// bytes. It does not loosen the answer check, which still demands exactly the piece length.
constexpr uint32_t kSymmAnswerExtra = 48;

// SymmCipher: 9090 is a key the token will not use; any other refusal of a full piece counts the same, of the
// last piece as a general failure.
constexpr StatusRow<CK_RV> kFullPieceStatus[] = {
    {kSwSuccess, CKR_OK},
};
constexpr StatusRow<CK_RV> kRestPieceStatus[] = {
    {kSwSuccess, CKR_OK},
    {0x9090, CKR_KEY_FUNCTION_NOT_PERMITTED},
};

// Linear search by mechanism type. The result points into the constant table, so it stays valid
// and must not be freed; null means the mechanism is unknown.
const SymmMechanism* FindMechanism(CK_MECHANISM_TYPE type) {
    for (const SymmMechanism& m : kMechanisms)
        if (m.type == type) return &m;
    return nullptr;
}

// Extended channel: setup frame (mode word, key, IV for CBC) then data frames of at most 246 blocks.
constexpr uint32_t kExtKeyLen = 16;
constexpr uint32_t kExtIvLen = 16;
// 246 * 16. Being a multiple of the block size, it leaves a last piece of whole blocks whenever
// the total length is one.
constexpr uint32_t kExtPiece = 3936;
constexpr uint32_t kExtBufferSize = 4512;
constexpr uint32_t kExtTimeout = 0;  // the bulk-only transfers of these frames wait without limit
// In these values 02 marks decryption and 04 marks CBC, so CBC decryption is 06. ExtendedCipher
// receives the CBC choice separately as a flag, and the two must agree, or the setup frame would
// have an IV its mode word does not announce, or lack one.
constexpr uint8_t kExtEcbEncrypt = 0x00, kExtEcbDecrypt = 0x02, kExtCbcEncrypt = 0x04, kExtCbcDecrypt = 0x06;
// The channel pair of one algorithm. Setup and data frames must use the same pair, since the key
// is given on the first and used on the second.
struct ExtChannels {
    uint8_t setup;
    uint8_t data;
};
constexpr ExtChannels kSsf33Channels = {3, 4};
constexpr ExtChannels kScb2Channels = {1, 2};

// Works in place on dst; n is the mechanism's block size, 8 or 16, so both sides need that many
// bytes.
void XorBlock(uint8_t* dst, const uint8_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

// ---- IV-command CBC and SCB2 ECB ----

namespace {

/*
 * One data command of the hand-written families: CLA INS P1 P2=blocks, the key bytes then the piece. The answer
 * must be the piece exactly: a shorter one would leave output bytes unwritten behind a success.
 */
bool SendKeyedPiece(CTokenM7* token, uint8_t cla, const IvCbcFamily& f, uint8_t p1, const uint8_t* key,
                    uint32_t keyLen, const uint8_t* piece, uint32_t pieceLen, uint8_t* command, uint8_t* answer,
                    uint8_t* out) {
    // No bounds check here: key and piece must fit kWorkBufferSize together, which
    // CheckKeyedArguments has established for a full piece and so for a shorter one as well.
    std::memcpy(command, key, keyLen);
    std::memcpy(command + keyLen, piece, pieceLen);
    APDU apdu(cla, f.ins, p1, pieceLen / f.block, keyLen + pieceLen, command, 0);
    // In: the capacity of the answer buffer. Out: the length received, compared with the piece
    // below.
    uint32_t answerLen = kWorkBufferSize;
    if (token->SendAPDU(&apdu, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs) != kSwSuccess) return false;
    if (answerLen != pieceLen) return false;
    // The output is touched only after both checks, so a failed piece leaves its part of the
    // output as it was. Going through the answer buffer also lets out be the same address as
    // piece.
    std::memcpy(out, answer, pieceLen);
    return true;
}

// Sends the chaining value for the data command that follows. The status word alone decides;
// whatever lands in the answer buffer is ignored. The buffer is scratch space of kWorkBufferSize
// bytes, and iv must have 16 readable bytes for each family.
bool SendIvCommand(CTokenM7* token, const IvCbcFamily& f, const uint8_t* iv, uint8_t* answer) {
    APDU apdu(0x80, f.ins, 0x03, 0x01, kIvCommandLen, iv, 0);
    uint32_t answerLen = kWorkBufferSize;
    return token->SendAPDU(&apdu, answer, &answerLen, nullptr, 0, 0, kTokenTimeoutMs) == kSwSuccess;
}

// Argument checks shared by the hand-written families. The key travels with each piece, so it must leave room
// for the piece in one command buffer.
uint32_t CheckKeyedArguments(const IvCbcFamily& f, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                             const uint8_t* output, uint32_t len) {
    if (!input || !output || !key || keyLen < f.minKeyLen) return CKR_ARGUMENTS_BAD;
    // The subtraction cannot wrap, because the largest piece in the families is 4000. With
    // 576-byte pieces the limit is 4096 - 576 = 3520 key bytes.
    if (keyLen > kWorkBufferSize - f.piece) return CKR_ARGUMENTS_BAD;
    // There is no padding at this level; the caller brings whole blocks. A length of 0 passes.
    if (len % f.block != 0) return CKR_DATA_LEN_RANGE;
    return CKR_OK;
}

// Runs one CBC call as IV command, piece, IV command, piece and so on. The caller's iv is both
// input and output: after each full piece it holds the chaining value for the next one. For 10000
// bytes with 4000-byte pieces this gives two full pieces, a rest of 2000 and three IV commands.
// Pieces finished before a failure stay in output, and iv stays advanced.
uint32_t IvCommandCbc(CTokenM7* token, const IvCbcFamily& f, bool encrypt, const uint8_t* key, uint32_t keyLen,
                      uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) {
    if (!iv) return CKR_ARGUMENTS_BAD;
    uint32_t rv = CheckKeyedArguments(f, key, keyLen, input, output, len);
    if (rv != CKR_OK) return rv;
    SecretBuffer command(kWorkBufferSize);
    SecretBuffer answer(kWorkBufferSize);
    // From here on failures are reported as SAR_UNKNOWNERR, while the argument checks above return
    // CKR codes; callers can meet both.
    if (!command || !answer) return SAR_UNKNOWNERR;

    const uint8_t p1 = encrypt ? kP1Encrypt : kP1Decrypt;
    // Must precede the first data command, which carries no IV itself. It is sent even for a
    // length of 0, where it is the whole exchange.
    if (!SendIvCommand(token, f, iv, answer.get())) return SAR_UNKNOWNERR;

    const uint32_t fullPieces = len / f.piece;
    // Sized for the largest block, 16; triple DES fills the first 8 bytes.
    uint8_t chain[16];
    for (uint32_t i = 0; i < fullPieces; ++i) {
        const uint8_t* in = input + static_cast<size_t>(i) * f.piece;
        uint8_t* out = output + static_cast<size_t>(i) * f.piece;
        // The chaining value of a decryption is the piece's last cipher block; taken before the answer is
        // written so that input and output may share a buffer.
        std::memcpy(chain, in + f.piece - f.block, f.block);
        if (!SendKeyedPiece(token, 0x80, f, p1, key, keyLen, in, f.piece, command.get(), answer.get(), out))
            return SAR_UNKNOWNERR;
        // When encrypting, the chaining value is the last block of ciphertext, which exists only
        // now that the piece has been written to out. It replaces the plaintext block saved above.
        if (encrypt) std::memcpy(chain, out + f.piece - f.block, f.block);
        std::memcpy(iv, chain, f.block);
        // Sent after the last full piece too, even when no rest follows: 8000 bytes in 4000-byte
        // pieces take three IV commands for two data commands.
        if (!SendIvCommand(token, f, iv, answer.get())) return SAR_UNKNOWNERR;
    }
    // What is left is shorter than a piece but still whole blocks, since both the length and the
    // piece size are multiples of the block.
    const uint32_t rest = len - fullPieces * f.piece;
    if (rest) {
        const size_t at = static_cast<size_t>(fullPieces) * f.piece;
        // This is the end of the call, so no IV command follows and iv keeps the value set after
        // the last full piece, or the caller's value if there was none.
        if (!SendKeyedPiece(token, 0x80, f, p1, key, keyLen, input + at, rest, command.get(), answer.get(),
                            output + at))
            return SAR_UNKNOWNERR;
    }
    return CKR_OK;
}

}  // namespace

// Like the other CBC wrappers below, this ignores its unnamed first argument and just picks a
// family and a direction. Keys of 16 to 96 bytes pass the length check.
uint32_t CTokenM7::SSF33CbcEncrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                   uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kSsf33Cbc, true, key, keyLen, iv, input, output, len);
}
uint32_t CTokenM7::SSF33CbcDecrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                   uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kSsf33Cbc, false, key, keyLen, iv, input, output, len);
}
uint32_t CTokenM7::SCB2CbcEncrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                  uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kScb2Cbc, true, key, keyLen, iv, input, output, len);
}
uint32_t CTokenM7::SCB2CbcDecrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                  uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kScb2Cbc, false, key, keyLen, iv, input, output, len);
}
uint32_t CTokenM7::SMS4CbcEncrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                  uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kSms4Cbc, true, key, keyLen, iv, input, output, len);
}
uint32_t CTokenM7::SMS4CbcDecrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                  uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kSms4Cbc, false, key, keyLen, iv, input, output, len);
}
// AES uses small pieces: 1200 bytes go out as 576, 576 and 48, with an IV command before each.
uint32_t CTokenM7::AESCbcEncrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                 uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kAesCbc, true, key, keyLen, iv, input, output, len);
}
uint32_t CTokenM7::AESCbcDecrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                 uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kAesCbc, false, key, keyLen, iv, input, output, len);
}
// The triple-DES IV command still carries 16 bytes of the IV buffer; the 8-byte chaining value replaces the
// first 8 of them.
uint32_t CTokenM7::DES3CbcEncrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                  uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kDes3Cbc, true, key, keyLen, iv, input, output, len);
}
// The key must have at least 24 bytes; a 16-byte two-key form is refused with CKR_ARGUMENTS_BAD,
// so a caller has to expand it first.
uint32_t CTokenM7::DES3CbcDecrypt(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv, const uint8_t* input,
                                  uint8_t* output, uint32_t len) {
    return IvCommandCbc(this, kDes3Cbc, false, key, keyLen, iv, input, output, len);
}

// ECB blocks do not depend on each other, so the pieces need neither an IV command nor a chaining
// value between them. A length of 0 sends nothing and returns CKR_OK.
uint32_t CTokenM7::SCB2EcbCrypt(uint8_t, const uint8_t* key, uint32_t keyLen, const uint8_t* input, uint8_t* output,
                                uint32_t len, uint8_t encrypt, uint8_t) {
    const IvCbcFamily& f = kScb2Ecb;
    uint32_t rv = CheckKeyedArguments(f, key, keyLen, input, output, len);
    if (rv != CKR_OK) return rv;
    SecretBuffer command(kWorkBufferSize);
    SecretBuffer answer(kWorkBufferSize);
    if (!command || !answer) return SAR_UNKNOWNERR;
    const uint8_t p1 = encrypt ? kP1Encrypt : kP1Decrypt;
    // The piece size is a multiple of 16 and so is the length, so each pass takes whole blocks:
    // 10000 bytes run as 4000, 4000 and 2000.
    for (uint32_t done = 0; done < len;) {
        const uint32_t piece = len - done < f.piece ? len - done : f.piece;
        if (!SendKeyedPiece(this, 0x00, f, p1, key, keyLen, input + done, piece, command.get(), answer.get(),
                            output + done))
            return SAR_UNKNOWNERR;
        done += piece;
    }
    return CKR_OK;
}

// ---- SymmCipher and its Cipher members ----

uint32_t CTokenM7::SymmCipher(uint8_t keyRef, uint32_t mechanism, const uint8_t* keyAndData, uint8_t* output,
                              uint32_t totalLen, uint8_t encrypt) {
    // The input is the key directly followed by the data, and totalLen counts both. The table row
    // says where one ends and the other begins, so an unknown mechanism has to be refused before
    // any length is judged.
    const SymmMechanism* m = FindMechanism(mechanism);
    if (!m) return CKR_MECHANISM_INVALID;
    if (!keyAndData || !output || totalLen == 0 || totalLen < m->keyBytes) return CKR_ARGUMENTS_BAD;
    // Cannot wrap: the check above guarantees at least the key bytes.
    const uint32_t dataLen = totalLen - m->keyBytes;
    if (dataLen % m->block != 0) return CKR_ARGUMENTS_BAD;
    // A key without data succeeds without any exchange, so this result says nothing about whether
    // the token accepts the key.
    if (dataLen == 0) return CKR_OK;

    const bool cbc = m->cla == 0xC0;
    const uint8_t mode = encrypt ? 1 : 2;
    // The key reference sits above the two mode bits and the cast drops what exceeds a byte.
    // Reference 3 with encryption gives 3 * 4 + 1 = 0D.
    const uint8_t p1 = static_cast<uint8_t>(keyRef * 4u + mode);
    // The buffer size is rounded down to whole blocks and the key is taken off, since it travels
    // in each command. For SMS4 that is 4080 - 16 = 4064, for triple DES 576 - 24 = 552, for SCB2
    // 4000 - 16 = 3984. The key sizes are multiples of the block, so the piece is too, and the
    // block count stays below 256.
    const uint32_t pieceLen = (m->buffer / m->block) * m->block - m->keyBytes;
    const uint32_t fullPieces = dataLen / pieceLen;
    const uint32_t rest = dataLen - fullPieces * pieceLen;

    SecretBuffer answer(m->buffer + kSymmAnswerExtra);
    SecretBuffer command(m->buffer + kSymmAnswerExtra);
    if (!answer || !command) return CKR_HOST_MEMORY;
    // Placed once: the loop writes behind these bytes only, so the same key stands in front of
    // each piece.
    std::memcpy(command.get(), keyAndData, m->keyBytes);
    const uint8_t* data = keyAndData + m->keyBytes;

    // Last cipher block of the previous piece: the previous answer when encrypting, the previous input piece
    // when decrypting. Kept apart so that output may overlap the input.
    uint8_t chain[16] = {0};
    // One pass more than there are full pieces, the last one for the rest. With SMS4, 10000 data
    // bytes give pieces of 4064, 4064 and 1872.
    for (uint32_t i = 0; i <= fullPieces; ++i) {
        const bool isRest = i == fullPieces;
        const uint32_t n = isRest ? rest : pieceLen;
        // The data ended exactly on a piece boundary; an empty command must not be sent.
        if (n == 0) break;
        const uint8_t* in = data + static_cast<size_t>(i) * pieceLen;
        std::memcpy(command.get() + m->keyBytes, in, n);
        // The host links the pieces: the previous ciphertext block is mixed into the first
        // plaintext block. This equals unbroken CBC only if the token starts each command from a
        // zero chaining value. Piece 0 has no predecessor and this interface takes no IV, so its
        // first block goes out unchanged.
        if (cbc && encrypt && i > 0) XorBlock(command.get() + m->keyBytes, chain, m->block);
        uint8_t nextChain[16];
        // Taken from the caller's input, not the command buffer, and before output is written:
        // with shared buffers the ciphertext needed for the next decryption would be gone
        // afterwards. For encryption the value is replaced below.
        std::memcpy(nextChain, in + n - m->block, m->block);

        APDU apdu(m->cla, m->ins, p1, n / m->block, m->keyBytes + n, command.get(), 0);
        // Reset in each pass, because the call replaces it with the length received.
        uint32_t answerLen = m->buffer + kSymmAnswerExtra;
        uint16_t sw = SendAPDU(&apdu, answer.get(), &answerLen, nullptr, 0, 0, kTokenTimeoutMs);
        // The tables differ in their fallback: an unlisted status word such as 6F00 becomes
        // CKR_KEY_FUNCTION_NOT_PERMITTED on a full piece and CKR_GENERAL_ERROR on the rest. Pieces
        // already delivered stay in output.
        const CK_RV rv = isRest ? MapStatus(kRestPieceStatus, sw, CKR_GENERAL_ERROR)
                                : MapStatus(kFullPieceStatus, sw, CKR_KEY_FUNCTION_NOT_PERMITTED);
        if (rv != CKR_OK) return rv;
        // Must come before the answer is used: the code below reads its last block at n - block
        // and copies n bytes.
        if (answerLen != n) return CKR_DATA_LEN_RANGE;
        // The decrypting counterpart of the mixing above: the first block of the answer still
        // lacks the previous ciphertext block. It uses chain, not nextChain, which already belongs
        // to the following piece.
        if (cbc && !encrypt && i > 0) XorBlock(answer.get(), chain, m->block);
        if (cbc && encrypt) std::memcpy(nextChain, answer.get() + n - m->block, m->block);
        std::memcpy(output + static_cast<size_t>(i) * pieceLen, answer.get(), n);
        // Only now may the old value go; both directions have finished using it for this piece.
        std::memcpy(chain, nextChain, m->block);
    }
    return CKR_OK;
}

namespace {

/*
 * The Cipher members join the key and the data into one buffer for SymmCipher. Only the mechanism's own key
 * bytes go in front of the data: longer key material would otherwise be taken for the first data bytes.
 */
uint32_t JoinAndCipher(CTokenM7* token, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                       const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt) {
    // Looked up here as well as in SymmCipher, because the split between key and data must be
    // known before the buffer can be joined.
    const SymmMechanism* m = FindMechanism(mechanism);
    if (!m) return CKR_MECHANISM_INVALID;
    if (!key || !input || !output || keyLen < m->keyBytes) return CKR_ARGUMENTS_BAD;
    // Added in 64 bits so that the sum cannot wrap: a length of FFFFFFF0 plus 16 key bytes is
    // 100000000, which the next line refuses because SymmCipher takes a 32-bit total.
    const uint64_t total = static_cast<uint64_t>(m->keyBytes) + len;
    if (total > 0xFFFFFFFFull) return CKR_ARGUMENTS_BAD;
    // Holds the whole message, so memory use grows with len, unlike the fixed piece buffers of the
    // other families.
    SecretBuffer joined(total);
    if (!joined) return CKR_HOST_MEMORY;
    std::memcpy(joined.get(), key, m->keyBytes);
    if (len) std::memcpy(joined.get() + m->keyBytes, input, len);
    // Reference FF yields P1 FD or FE, the same values as the hand-written families, which also
    // send the key along. Block alignment is left to SymmCipher.
    return token->SymmCipher(0xFF, mechanism, joined.get(), output, static_cast<uint32_t>(total), encrypt);
}

// Runs ahead of the Cipher members and decides the error code: a length that is not whole blocks
// gives CKR_DATA_LEN_RANGE here, but CKR_ARGUMENTS_BAD when a Cipher member is called directly.
uint32_t CheckWrapper(const uint8_t* key, uint32_t keyLen, const uint8_t* input, const uint8_t* output,
                      uint32_t len, uint32_t minKey, uint32_t block) {
    if (!input || !output || !key || keyLen < minKey) return CKR_ARGUMENTS_BAD;
    if (len % block != 0) return CKR_DATA_LEN_RANGE;
    return CKR_OK;
}

}  // namespace

// The mechanism argument alone selects the table row; the method adds no check that it belongs to
// the algorithm. The same holds for the four members below. The unnamed first and last arguments
// have no effect.
uint32_t CTokenM7::SSF33Cipher(uint8_t, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                               const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t) {
    return JoinAndCipher(this, mechanism, key, keyLen, input, output, len, encrypt);
}
uint32_t CTokenM7::SCB2Cipher(uint8_t, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                              const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t) {
    return JoinAndCipher(this, mechanism, key, keyLen, input, output, len, encrypt);
}
uint32_t CTokenM7::SMS4Cipher(uint8_t, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                              const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t) {
    return JoinAndCipher(this, mechanism, key, keyLen, input, output, len, encrypt);
}
uint32_t CTokenM7::AESCipher(uint8_t, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                             const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t) {
    return JoinAndCipher(this, mechanism, key, keyLen, input, output, len, encrypt);
}
uint32_t CTokenM7::DES3Cipher(uint8_t, uint32_t mechanism, const uint8_t* key, uint32_t keyLen,
                              const uint8_t* input, uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t) {
    return JoinAndCipher(this, mechanism, key, keyLen, input, output, len, encrypt);
}

// The wrappers from here on fix the mechanism and its limits, then go through the Cipher member to
// SymmCipher. alg and reserved are handed on but ignored there.
uint32_t CTokenM7::SSF33EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                 uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) {
    uint32_t rv = CheckWrapper(key, keyLen, input, output, len, 16, 16);
    if (rv != CKR_OK) return rv;
    return SSF33Cipher(alg, CKM_SSF33_ECB, key, keyLen, input, output, len, encrypt, reserved);
}
uint32_t CTokenM7::SMS4EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) {
    uint32_t rv = CheckWrapper(key, keyLen, input, output, len, 16, 16);
    if (rv != CKR_OK) return rv;
    return SMS4Cipher(alg, CKM_SMS4_ECB, key, keyLen, input, output, len, encrypt, reserved);
}
uint32_t CTokenM7::AESEcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                               uint8_t* output, uint32_t len, uint8_t encrypt) {
    uint32_t rv = CheckWrapper(key, keyLen, input, output, len, 16, 16);
    if (rv != CKR_OK) return rv;
    return AESCipher(alg, CKM_AES_ECB, key, keyLen, input, output, len, encrypt, 1);
}
// The limits mirror the triple-DES rows of the mechanism table, 24 key bytes and 8-byte blocks; a
// change there has to be repeated here.
uint32_t CTokenM7::DES3EcbCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t reserved) {
    uint32_t rv = CheckWrapper(key, keyLen, input, output, len, 24, 8);
    if (rv != CKR_OK) return rv;
    return DES3Cipher(alg, CKM_DES3_ECB, key, keyLen, input, output, len, encrypt, reserved);
}
// Takes no IV, unlike SSF33CbcEncrypt and SSF33CbcDecrypt: chaining starts with the second piece
// inside SymmCipher, and nothing is handed back for continuing in another call.
uint32_t CTokenM7::SSF33CbcCrypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                 uint8_t* output, uint32_t len, uint8_t encrypt) {
    uint32_t rv = CheckWrapper(key, keyLen, input, output, len, 16, 16);
    if (rv != CKR_OK) return rv;
    return SSF33Cipher(alg, CKM_SSF33_CBC, key, keyLen, input, output, len, encrypt, 1);
}
// This is the CBC mechanism, although the name does not say so; SCB2EcbCrypt is the ECB way and
// uses the other command family.
uint32_t CTokenM7::SCB2Crypt(uint8_t alg, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                             uint8_t* output, uint32_t len, uint8_t encrypt) {
    uint32_t rv = CheckWrapper(key, keyLen, input, output, len, 16, 16);
    if (rv != CKR_OK) return rv;
    return SCB2Cipher(alg, CKM_SCB2_CBC, key, keyLen, input, output, len, encrypt, 1);
}

// Stores nothing and contacts no token: it only judges the pair of alg and keyLen. For example,
// alg 10 with 16 bytes is accepted, alg 10 with 24 gives CKR_KEY_SIZE_RANGE, alg 5 gives
// CKR_MECHANISM_INVALID and alg 17 CKR_ARGUMENTS_BAD.
uint32_t CTokenM7::StoreParams(uint8_t, uint8_t alg, const uint8_t*, uint32_t keyLen) {
    if (alg == 0 || alg > 16) return CKR_ARGUMENTS_BAD;
    if (alg == 10 || alg == 11) return keyLen == 16 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    return CKR_MECHANISM_INVALID;
}

// ---- Extended channel ----

namespace {

/*
 * The setup frame gives the token mode, key and (CBC) IV once; the data frames that follow carry the input
 * alone and the token chains CBC across them itself.
 */
uint32_t ExtendedCipher(CTokenM7* token, const ExtChannels& ch, uint8_t modeWord, bool cbc, const uint8_t* key,
                        uint32_t keyLen, const uint8_t* iv, const uint8_t* input, uint8_t* output, uint32_t len) {
    if (!input || !output) return CKR_ARGUMENTS_BAD;
    // The key length is exact here, because the setup frame has no length field: the IV is placed
    // directly behind 16 key bytes.
    if (!key || keyLen != kExtKeyLen || (cbc && !iv)) return CKR_ARGUMENTS_BAD;
    if (len % 16 != 0) return CKR_DATA_LEN_RANGE;
    SecretBuffer send(kExtBufferSize);
    SecretBuffer answer(kExtBufferSize);
    if (!send || !answer) return CKR_HOST_MEMORY;

    uint8_t* frame = send.get();
    // The mode takes four bytes, most significant first, so CBC encryption starts the frame with
    // 00 00 00 04.
    StoreBe32(frame, modeWord);
    std::memcpy(frame + 4, key, kExtKeyLen);
    // 20 bytes for ECB; the IV brings a CBC frame to 36.
    uint32_t frameLen = 4 + kExtKeyLen;
    if (cbc) {
        std::memcpy(frame + frameLen, iv, kExtIvLen);
        frameLen += kExtIvLen;
    }
    // Passed as 0, in contrast to the data frames below, which announce the buffer size; nothing
    // from the setup answer is used.
    uint32_t answerLen = 0;
    // Has to succeed before any data frame, since those carry neither key nor mode. It is sent for
    // a length of 0 as well, and a failure here leaves output untouched.
    if (token->TransmitRawEx(ch.setup, frame, frameLen, answer.get(), &answerLen, kExtTimeout) != kSwSuccess)
        return CKR_DEVICE_ERROR;

    // 10000 bytes run as 3936, 3936 and 2128. The order matters for CBC, because the chaining
    // state between frames is not kept on the host.
    for (uint32_t done = 0; done < len;) {
        const uint32_t piece = len - done < kExtPiece ? len - done : kExtPiece;
        // Reuses the setup buffer, which is free once that frame has been sent; data frames start
        // directly with the input bytes.
        std::memcpy(send.get(), input + done, piece);
        answerLen = kExtBufferSize;
        if (token->TransmitRawEx(ch.data, send.get(), piece, answer.get(), &answerLen, kExtTimeout) != kSwSuccess)
            return CKR_DEVICE_ERROR;
        // Every input byte has its output byte; a short answer is a failed frame, not a partial success.
        if (answerLen != piece) return CKR_DEVICE_ERROR;
        // Written only after the length check, and by way of the answer buffer, so output may be
        // the same buffer as input. After a later failure the earlier pieces remain in output.
        std::memcpy(output + done, answer.get(), piece);
        done += piece;
    }
    return CKR_OK;
}

}  // namespace

uint32_t CTokenM7::SSF33EcbCryptEx(uint8_t, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                   uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t) {
    return ExtendedCipher(this, kSsf33Channels, encrypt ? kExtEcbEncrypt : kExtEcbDecrypt, false, key, keyLen,
                          nullptr, input, output, len);
}
// The IV is only read: unlike SSF33CbcEncrypt, this leaves the caller's buffer unchanged, so a
// message split over several calls needs the last ciphertext block supplied as the next IV by the
// caller.
uint32_t CTokenM7::SSF33CbcEncryptEx(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                     const uint8_t* input, uint8_t* output, uint32_t len) {
    return ExtendedCipher(this, kSsf33Channels, kExtCbcEncrypt, true, key, keyLen, iv, input, output, len);
}
uint32_t CTokenM7::SSF33CbcDecryptEx(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                     const uint8_t* input, uint8_t* output, uint32_t len) {
    return ExtendedCipher(this, kSsf33Channels, kExtCbcDecrypt, true, key, keyLen, iv, input, output, len);
}
// Differs from the SSF33 version only in the channel pair, 1 for setup and 2 for data; mode words
// and frame layout are shared.
uint32_t CTokenM7::SCB2EcbCryptEx(uint8_t, const uint8_t* key, uint32_t keyLen, const uint8_t* input,
                                  uint8_t* output, uint32_t len, uint8_t encrypt, uint8_t) {
    return ExtendedCipher(this, kScb2Channels, encrypt ? kExtEcbEncrypt : kExtEcbDecrypt, false, key, keyLen,
                          nullptr, input, output, len);
}
uint32_t CTokenM7::SCB2CbcEncryptEx(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                    const uint8_t* input, uint8_t* output, uint32_t len) {
    return ExtendedCipher(this, kScb2Channels, kExtCbcEncrypt, true, key, keyLen, iv, input, output, len);
}
// To continue in a further call, the caller must save the last ciphertext block of input
// beforehand if output shares its buffer, as iv is not updated.
uint32_t CTokenM7::SCB2CbcDecryptEx(uint8_t, const uint8_t* key, uint32_t keyLen, uint8_t* iv,
                                    const uint8_t* input, uint8_t* output, uint32_t len) {
    return ExtendedCipher(this, kScb2Channels, kExtCbcDecrypt, true, key, keyLen, iv, input, output, len);
}
