// Shared pieces of the object-store tests: token images with an initialised store, hand-made object records,
// an independent reader of the store files as a token saved them, and one process's slot on a virtual token.
#ifndef TESTS_SLOT_STORE_FIXTURE_H
#define TESTS_SLOT_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/fs_model.h"
#include "model/token_state.h"
#include "object/obj.h"
#include "slot/RealSlot.h"
#include "slot/cbuddy.h"
#include "token/tokenM7.h"
#include "vtoken_fixture.h"

namespace storetest {

using vtoken::model::TokenState;

constexpr CK_SLOT_ID kSlotId = 1;
constexpr uint16_t kAppFolder = 0x2001;

// ---- token images ----

struct ImageOptions {
    uint32_t publicSize = 8192;   // area sizes of the header
    uint32_t privateSize = 8192;
    uint32_t publicFile = 8192;   // sizes of the files on the token
    uint32_t privateFile = 8192;
    uint8_t rsaKeyFiles = 3;      // key records 22 01.. and SM2 key files after them, as an application has
    uint8_t sm2KeyFiles = 3;
    std::string label = "store test";
    uint32_t idleTimeout = 0;
};

// The sample token (tests/vtoken/model/fs_model.h) with an initialised store in its application.
TokenState StoreImage(const ImageOptions& o = ImageOptions());
// The content of a store file ("A001", "A002", "A003") of the application, and its replacement.
std::vector<uint8_t> FileOf(const TokenState& state, const char* id);
void SetFile(TokenState& state, const char* id, const std::vector<uint8_t>& content);
// Writes the directory entry i of an area (1 public, 2 private) into an A001 image.
void PutEntry(std::vector<uint8_t>& info, int area, int i, uint16_t offset, uint16_t length);

// ---- object records by hand ----

struct Attr {
    CK_ATTRIBUTE_TYPE type;
    std::vector<uint8_t> value;
};
Attr U32(CK_ATTRIBUTE_TYPE type, uint32_t value);
Attr Byte(CK_ATTRIBUTE_TYPE type, uint8_t value);
Attr Text(CK_ATTRIBUTE_TYPE type, const std::string& text);
// u16 id, then the attribute records in ascending type order.
std::vector<uint8_t> Record(uint16_t id, std::vector<Attr> attrs);
// A data object's record with a label.
std::vector<uint8_t> DataRecord(uint16_t id, const std::string& label);
// The CKA_LABEL text of a record ("" when it has none).
std::string LabelOf(const std::vector<uint8_t>& record);

// ---- objects ----

// A token data object (CKA_TOKEN true) with a label and a value of valueLen bytes.
std::unique_ptr<CP11ObjBase> NewData(bool isPrivate, const std::string& label, size_t valueLen = 16);
// A token key object of the class and key type, naming key file keyIndex.
std::unique_ptr<CP11ObjBase> NewKey(CK_OBJECT_CLASS objClass, CK_KEY_TYPE keyType, uint8_t keyIndex,
                                    const std::string& label);
std::string LabelOf(const CP11ObjBase& obj);

// ---- the store files as the token holds them ----

struct SavedStore {
    std::string fault;                                  // empty when every rule holds
    std::map<CK_ULONG, std::vector<uint8_t>> records;   // every block by its id
};
// Reads A001-A003 of the state without the store's code: both directories sorted with the empty entries
// last, disjoint, inside their areas; every block a well-formed record with an id of its area, ids unique.
SavedStore ReadSaved(const TokenState& state);

// ---- one process's slot on a token ----

class SlotView {
public:
    explicit SlotView(const vtoken::VToken& token, CK_SLOT_ID slotId = kSlotId);
    ~SlotView();
    SlotView(const SlotView&) = delete;
    SlotView& operator=(const SlotView&) = delete;

    // Driver, application and (with userLogin) the user PIN, then the slot with its store.
    CK_RV Open(bool userLogin = true);
    CSlot& slot() { return m_slot; }
    CBuddyStore& store() { return *m_slot.GetStore(); }
    CTokenM7& driver() { return *m_driver; }

    // What the slot's object calls will do: id, write, then into the cache. The handle out on success.
    CK_RV Create(std::unique_ptr<CP11ObjBase> obj, CK_ULONG* handle = nullptr);
    CK_RV Destroy(CK_ULONG handle);
    CK_RV Relabel(CK_ULONG handle, const std::string& label);
    // Labels of the cached token objects after a refresh.
    std::set<std::string> Labels(bool withPrivate);

private:
    std::string m_path;
    CSlot m_slot;
    std::unique_ptr<CTokenM7> m_driver;
};

// ---- test base: one virtual bus for the whole test program ----

class StoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void TearDown() override;
    static vtoken::VirtualBus& Bus();
    // Plugs a token with the state.
    vtoken::VToken Plug(const TokenState& state);
    // The token's state as it holds it now (also after a power cut).
    TokenState Saved(const vtoken::VToken& token);
    // A fresh directory under the private /tmp.
    static std::string TempDir();
};

// The APDUs of a trace from the first one that begins with 'from'.
std::vector<std::string> ApdusFrom(const std::vector<std::string>& apdus, const std::string& from);

}  // namespace storetest

#endif
