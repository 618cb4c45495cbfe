// Fuzz target: the object store over arbitrary token files. The input is the store's three files as a token
// could hold them (0xA001 and the two areas); the store opens them, loads every object, and writes to them.
// No input may make it read or write outside a copy or a file, place a block over a used entry, or lose one.
//
// Input: a flags byte (bit 0: the header's area sizes follow the files; bit 1: the user is logged in; bit 2:
// write after loading), up to 474 bytes of 0xA001 (zero-filled when short), a u16 length and that many bytes
// of 0xA002, the rest 0xA003.
#include <unistd.h>

#include <cstring>

#include "object/obj_slot.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "test_support/model_token.h"

namespace {

using vtoken::model::FileNode;
using vtoken::model::TokenState;

CSlot* g_slot = nullptr;
CSlot* FindSlot(CK_SLOT_ID) { return g_slot; }

void SetFile(TokenState& state, const char* id, const uint8_t* data, size_t len) {
    const std::string path = std::string(vtoken::model::kSampleAppPath) + "/" + id;
    FileNode node;
    vtoken::model::LoadFile(state, path, node);
    node.content.assign(data, data + len);
    vtoken::model::StoreFile(state, path, node);
}

// What the store holds of an area must lie inside it, block by block, without overlaps.
void CheckArea(const CBuddyStore& store, CK_BYTE area, uint32_t size) {
    uint32_t end = 0;
    for (const auto& used : store.GetUsedRegions(area)) {
        if (used.first < end || uint32_t(used.first) + used.second > size) __builtin_trap();
        end = uint32_t(used.first) + used.second;
    }
    for (const auto& block : store.GetObjBlockList(area)) {
        auto used = store.GetUsedRegions(area).find(block.first);
        if (used == store.GetUsedRegions(area).end() || used->second != block.second.size()) __builtin_trap();
    }
    if (store.GetFreeBytes(area) > size) __builtin_trap();
}

void CheckStore(const CBuddyStore& store) {
    const TokenInfoHeader& h = store.GetHeader();
    CheckArea(store, qvstore::kPublicArea, TokenInfoHeader::Get32(h.publicAreaSize));
    CheckArea(store, qvstore::kPrivateArea, TokenInfoHeader::Get32(h.privateAreaSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const TokenState base = vtoken::model::SampleImage();
    const uint8_t flags = data[0];
    ++data;
    --size;
    uint8_t info[qvstore::kInfoFileSize] = {0};
    const size_t infoLen = size < sizeof info ? size : sizeof info;
    std::memcpy(info, data, infoLen);
    data += infoLen;
    size -= infoLen;
    size_t publicLen = 0;
    if (size >= 2) {
        publicLen = size_t(data[0] | data[1] << 8);
        data += 2;
        size -= 2;
        if (publicLen > size) publicLen = size;
    }
    const uint8_t* publicArea = data;
    const uint8_t* privateArea = data + publicLen;
    const size_t privateLen = size - publicLen;
    if (flags & 1) {
        TokenInfoHeader& h = *reinterpret_cast<TokenInfoHeader*>(info);
        TokenInfoHeader::Set32(h.publicAreaSize, uint32_t(publicLen));
        TokenInfoHeader::Set32(h.privateAreaSize, uint32_t(privateLen));
    }

    TokenState state = base;
    SetFile(state, "A001", info, sizeof info);
    SetFile(state, "A002", publicArea, publicLen);
    SetFile(state, "A003", privateArea, privateLen);
    cmdtest::ModelToken token(state);
    // A slot id of this process's own, so that parallel runs name different copies.
    CSlot slot(CK_SLOT_ID(1 + getpid() % 60), "fuzz");
    g_slot = &slot;
    obj_SetSlotFinder(&FindSlot);
    uint32_t appSize = 0;
    token.SelectFile(0x2001, &appSize);
    if (flags & 2)
        token.VerifyPin(1, 1, reinterpret_cast<const uint8_t*>(vtoken::model::kSampleUserPin),
                        uint32_t(std::strlen(vtoken::model::kSampleUserPin)));
    if (slot.Initialize(&token, token.GetAccessPath().c_str(), 0) == CKR_OK) {
        CBuddyStore& store = *slot.GetStore();
        slot.RefreshObj(true);
        CheckStore(store);
        CK_TOKEN_INFO tokenInfo;
        store.GetTokenInfo(&tokenInfo);
        store.GetFreeRSAKeyIndex();
        store.GetFreeSM2KeyIndex(0);
        if (flags & 4) {
            const uint8_t record[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
            for (bool isPublic : {true, false}) {
                const CK_BYTE area = isPublic ? qvstore::kPublicArea : qvstore::kPrivateArea;
                CK_ULONG at = 0;
                store.AddObjBlock(isPublic, record, sizeof record, &at);
                const auto& used = store.GetUsedRegions(area);
                if (!used.empty()) {
                    CK_ULONG moved = 0;
                    store.ReplaceObjBlock(isPublic, used.begin()->first, record, sizeof record, &moved);
                }
                if (!used.empty()) store.DeleteObjBlock(isPublic, used.rbegin()->first);
                CheckStore(store);
            }
            store.Flush();
            slot.RefreshObj(true);
            CheckStore(store);
        }
    }
    slot.ClearObjects(true);
    slot.Finalize();
    g_slot = nullptr;
    return 0;
}
