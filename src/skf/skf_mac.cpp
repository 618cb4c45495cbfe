// SKF MACs with session keys: a CBC-MAC through the application session's encryption operation, without
// padding and with the caller's IV, whose value is the last 16-byte cipher block. The session keeps that
// block between the parts of a message, and whether one was produced since the MAC began: a MAC over no
// whole block has no value. The MAC handle is the key handle; like the ciphers, the steps use only its
// slot id, so a MAC and an encryption share the application's one encryption operation.
//
// The length tests of the final steps come before any work, so a caller whose buffer is short keeps the
// MAC open and simply calls again with room.
#include <algorithm>

#include "pkcs11qv.h"
#include "skf/skf_cipher.h"
#include "skf/skf_imp.h"
#include "skf/skf_symkey.h"

namespace {

constexpr ULONG kMacLen = 16;
// The parts of a message go through the session in pieces of this size, so no buffer as long as the
// message is needed.
constexpr ULONG kPiece = 8192;

struct MacRow {
    ULONG algId;
    CK_MECHANISM_TYPE mechanism;
};
// Only the 16-byte block ciphers make MACs; the ECB and MAC ids of each compute in CBC mode as well.
constexpr MacRow kMacRows[] = {
    {SGD_SM1_ECB, CKM_SCB2_CBC},    {SGD_SM1_CBC, CKM_SCB2_CBC},    {SGD_SM1_MAC, CKM_SCB2_CBC},
    {SGD_SSF33_ECB, CKM_SSF33_CBC}, {SGD_SSF33_CBC, CKM_SSF33_CBC}, {SGD_SSF33_MAC, CKM_SSF33_CBC},
    {SGD_SMS4_ECB, CKM_SMS4_CBC},   {SGD_SMS4_CBC, CKM_SMS4_CBC},   {SGD_SMS4_MAC, CKM_SMS4_CBC},
};

ULONG ChooseMacMechanism(ULONG algId, const BLOCKCIPHERPARAM&, SkfMechanismChoice* choice) {
    for (const MacRow& row : kMacRows) {
        if (row.algId != algId) continue;
        choice->type = row.mechanism;
        choice->withIv = true;
        return SAR_OK;
    }
    return SAR_NOTSUPPORTYETERR;
}

// Keeps the last cipher block of a step's output; output shorter than a block (that of an encryption of
// 8-byte blocks, which shares the operation) leaves the block as it was.
void KeepLastBlock(CSession& session, const uint8_t* out, CK_ULONG outLen) {
    if (outLen < kMacLen) return;
    session.SetMacBlock(out + outLen - kMacLen);
    session.SetMacBlockPresent(true);
}

ULONG MacUpdate(CSession& session, const BYTE* data, ULONG length) {
    // The session takes no more than this in one operation; a longer part is refused before it is read.
    if (length > QUORIVANT_FERRANT_INTERNAL::DataSlicer::kMaxBytes) return SAR_FAIL;
    // A piece and the part of a block left from the last call.
    uint8_t out[kPiece + 2 * kMacLen];
    ULONG done = 0;
    do {
        const ULONG piece = std::min(kPiece, length - done);
        CK_ULONG outLen = sizeof out;
        if (session.EncryptUpdate(data + done, piece, out, &outLen) != CKR_OK) return SAR_FAIL;
        KeepLastBlock(session, out, outLen);
        done += piece;
    } while (done < length);
    return SAR_OK;
}

// The caller has checked that *pulMacLen leaves room for the MAC.
ULONG MacFinal(CSession& session, BYTE* pbMacData, ULONG* pulMacLen) {
    uint8_t out[20];
    CK_ULONG outLen = sizeof out;
    // A remainder that is no whole block fails here and leaves the operation open.
    if (session.EncryptFinal(out, &outLen) != CKR_OK) return SAR_FAIL;
    KeepLastBlock(session, out, outLen);
    // The operation has ended: its block is delivered once.
    const bool present = session.HasMacBlock();
    session.SetMacBlockPresent(false);
    if (!present) return SAR_INDATALENERR;
    std::copy(session.GetMacBlock(), session.GetMacBlock() + kMacLen, pbMacData);
    *pulMacLen = kMacLen;
    return SAR_OK;
}

// The length rule of the final steps: SAR_OK with *deliver true when there is room for the MAC.
ULONG MacRoom(const BYTE* pbMacData, ULONG* pulMacLen, bool* deliver) {
    *deliver = false;
    if (!pbMacData) {
        *pulMacLen = kMacLen;
        return SAR_OK;
    }
    if (*pulMacLen < kMacLen) {
        *pulMacLen = kMacLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    *deliver = true;
    return SAR_OK;
}

}  // namespace

ULONG _SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    if (!hKey || !pMacParam) return SAR_INVALIDPARAMERR;
    if (phMac) *phMac = nullptr;
    SkfKeyHandleResolution key(hKey, true);
    if (key.rv() != SAR_OK) return key.rv();
    // The start empties the MAC block.
    const ULONG sar = SkfStartKeyOperation(key, true, *pMacParam, &ChooseMacMechanism);
    if (sar != SAR_OK) return sar;
    if (phMac) *phMac = hKey;
    return SAR_OK;
}

ULONG _SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    if (!hMac || !pbData) return SAR_INVALIDPARAMERR;
    SkfKeyHandleResolution key(hMac, true);
    if (key.rv() != SAR_OK) return key.rv();
    return MacUpdate(key.session(), pbData, ulDataLen);
}

ULONG _SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    if (!hMac || !pulMacDataLen) return SAR_INVALIDPARAMERR;
    bool deliver = false;
    const ULONG room = MacRoom(pbMacData, pulMacDataLen, &deliver);
    if (!deliver) return room;
    SkfKeyHandleResolution key(hMac, true);
    if (key.rv() != SAR_OK) return key.rv();
    return MacFinal(key.session(), pbMacData, pulMacDataLen);
}

// The parts and the final step under one hold of the device lock, so no other thread's step comes between.
ULONG _SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    if (!hMac || !pbData || !pulMacLen) return SAR_INVALIDPARAMERR;
    if (ulDataLen % kMacLen != 0) return SAR_INDATALENERR;
    bool deliver = false;
    const ULONG room = MacRoom(pbMacData, pulMacLen, &deliver);
    if (!deliver) return room;
    SkfKeyHandleResolution key(hMac, true);
    if (key.rv() != SAR_OK) return key.rv();
    const ULONG sar = MacUpdate(key.session(), pbData, ulDataLen);
    if (sar != SAR_OK) return sar;
    return MacFinal(key.session(), pbMacData, pulMacLen);
}
