/*
 * Builds token images with an object store inside, puts them on a virtual bus and runs a slot
 * against them. A test edits an image with SetFile, PutEntry and Record, plugs it in, then opens a
 * SlotView, which brings up driver, application and slot in that order. Saved fetches the state
 * the token holds afterwards, and ReadSaved checks its store files with a parser of its own, so it
 * does not depend on the code under test. The tests share one bus and one table of open slots,
 * through which objects reach their slot by id.
 */
#include "store_fixture.h"

#include <stdlib.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cstring>

#include "object/obj_classes.h"
#include "object/obj_slot.h"
#include "qv_settings.h"

namespace storetest {

using vtoken::model::FileNode;
using vtoken::model::kSampleAppPath;

namespace {

// Little-endian, overwriting in place: the vector must already reach at + 4, as nothing here grows
// it. 8192 (0x2000) becomes 00 20 00 00.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(value >> (8 * i));
}

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }

std::string FilePath(const char* id) { return std::string(kSampleAppPath) + "/" + id; }

// Object classes of these tests: the default template of the class list, and what the test puts on top.
class TemplateObj : public CP11ObjBase {
public:
    TemplateObj(CK_SLOT_ID slotId, ObjClassId cls) : CP11ObjBase(slotId), m_cls(cls) {}
    // The rows come from the class list by m_cls, so one C++ class can stand for whichever entry
    // the caller names. NewKey uses it for key types it has no class for.
    CK_RV FillDefaultTemplate() override {
        ObjTemplate t = obj_DefaultTemplate(m_cls);
        return InsertAttrs(t.rows, t.count);
    }

private:
    ObjClassId m_cls;
};

// The driver with its fingerprint-sensor probe (and the pause after it) taken as done: the store tests do
// not look at the sensor.
class StoreDriver : public CTokenM7 {
public:
    // Set in the constructor because SlotView::Open calls OpenDevice right after making the
    // driver.
    StoreDriver(CSlot* owner, const std::string& path) : CTokenM7(owner, path, 0) { m_probeDone = 1; }
};

// Objects find their slot by its id (for the driver of key files): the slot of the view opened last.
std::map<CK_SLOT_ID, CSlot*>& OpenSlots() {
    // The pointers are not owned. A view adds its slot in Open and takes it out in its destructor,
    // so an entry must not outlive its SlotView.
    static std::map<CK_SLOT_ID, CSlot*> slots;
    return slots;
}

// Looks up with find, since operator[] would leave a null entry behind for an unknown id. Such an
// id gives nullptr.
CSlot* FindOpenSlot(CK_SLOT_ID slotId) {
    auto it = OpenSlots().find(slotId);
    return it == OpenSlots().end() ? nullptr : it->second;
}

// Changes an attribute the object already has, and adds it when SetAttr answers
// CKR_TEMPLATE_INCOMPLETE. Other results are dropped, so a caller gets no sign of a refused value.
void Set(CP11ObjBase& obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    if (obj.SetAttr(type, value, length) == CKR_TEMPLATE_INCOMPLETE) {
        CK_ATTRIBUTE added = {type, const_cast<void*>(value), length};
        obj.InsertAttrs(&added, 1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Images

TokenState StoreImage(const ImageOptions& o) {
    TokenState state = vtoken::model::SampleImage();
    // 474 bytes: a header of 114, then 60 public and 30 private directory entries of 4 bytes each
    // (114 + 240 + 120). The zero fill leaves both directories empty, because offset 0 with length
    // 0 marks an unused entry.
    std::vector<uint8_t> info(qvstore::kInfoFileSize, 0);
    std::memcpy(info.data(), "QVFS", 4);
    info[4] = 1;
    std::memcpy(info.data() + 6, qv::settings::kDeviceCode, 4);
    // The label is padded with spaces to 32 bytes and has no terminator; a longer one is cut so
    // that it cannot run into the model field at 42.
    std::memset(info.data() + 10, ' ', 32);
    std::memcpy(info.data() + 10, o.label.data(), std::min<size_t>(o.label.size(), 32));
    std::memset(info.data() + 42, ' ', 16);
    // This copy has no limit of its own: kModel must fit in 16 bytes, as the serial starts at 58.
    std::memcpy(info.data() + 42, qv::settings::kModel, std::strlen(qv::settings::kModel));
    std::memcpy(info.data() + 58, "FF00000000000001", 16);  // the sample token's serial value
    Put32(info, 74, qvstore::kLowLevelInitFlags);
    Put32(info, 78, 16);
    Put32(info, 82, 6);
    // The area sizes at 86 and 90 are what ReadSaved later holds the directory entries against.
    Put32(info, 86, o.publicSize);
    Put32(info, 90, o.privateSize);
    info[94] = 60;
    info[95] = 30;
    // SlotLifeCycle expects this 7 back from GetStoreHeaderByte.
    info[96] = 7;
    info[97] = 11;
    Put32(info, 98, o.idleTimeout);
    info[102] = 1;
    info[104] = 1;
    SetFile(state, "A001", info);
    // File sizes are options separate from the area sizes in the header, so a test can declare an
    // area of 8193 bytes over a file of 8192.
    SetFile(state, "A002", std::vector<uint8_t>(o.publicFile, 0));
    SetFile(state, "A003", std::vector<uint8_t>(o.privateFile, 0));
    for (uint8_t k = 1; k <= o.rsaKeyFiles; ++k)
        state.records["key/" + std::string(kSampleAppPath) + "/22" + vtoken::model::Hex2(k)] =
            std::vector<uint8_t>(9, 0);
    // SM2 files are numbered on from the RSA records: with three of each, RSA takes 1 to 3 and SM2
    // takes 4 to 6.
    for (uint8_t n = 0; n < o.sm2KeyFiles; ++n)
        vtoken::model::StoreSm2Key(state, kSampleAppPath, uint8_t(o.rsaKeyFiles + 1 + n),
                                   vtoken::model::Sm2KeyFile());
    return state;
}

// A file that cannot be loaded and a file without content both give an empty vector; ReadSaved
// reports either one for A001 as a wrong size.
std::vector<uint8_t> FileOf(const TokenState& state, const char* id) {
    FileNode node;
    if (!vtoken::model::LoadFile(state, FilePath(id), node)) return {};
    return node.content;
}

void SetFile(TokenState& state, const char* id, const std::vector<uint8_t>& content) {
    FileNode node;
    // Loading first keeps what else the node holds besides its content. The result is ignored on
    // purpose, so a file that does not exist yet goes on to be stored as well.
    vtoken::model::LoadFile(state, FilePath(id), node);
    node.content = content;
    vtoken::model::StoreFile(state, FilePath(id), node);
}

// An entry is a u16 offset and a u16 length, both little-endian. Public entry 2 lies at 114 + 4 *
// 2 = 122. Any area other than 1 is taken as private, and i is not checked against the directory's
// end. The change stays in the caller's copy until SetFile stores it.
void PutEntry(std::vector<uint8_t>& info, int area, int i, uint16_t offset, uint16_t length) {
    const size_t at = (area == 1 ? qvstore::kPublicDirOffset : qvstore::kPrivateDirOffset) + 4 * size_t(i);
    info[at] = uint8_t(offset);
    info[at + 1] = uint8_t(offset >> 8);
    info[at + 2] = uint8_t(length);
    info[at + 3] = uint8_t(length >> 8);
}

// ---------------------------------------------------------------------------------------------------------
// Records

Attr U32(CK_ATTRIBUTE_TYPE type, uint32_t value) {
    // Little-endian whatever the host's byte order. Record also borrows this encoding for its type
    // and length fields.
    return Attr{type, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}};
}

Attr Byte(CK_ATTRIBUTE_TYPE type, uint8_t value) { return Attr{type, {value}}; }

// The text is stored without a terminator; its length is carried by the record.
Attr Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
    return Attr{type, std::vector<uint8_t>(text.begin(), text.end())};
}

// Takes the list by value because it sorts it, so callers may give attributes in any order.
// Repeated types are kept in the order given, which lets a test build a record that ReadSaved
// refuses.
std::vector<uint8_t> Record(uint16_t id, std::vector<Attr> attrs) {
    std::stable_sort(attrs.begin(), attrs.end(), [](const Attr& a, const Attr& b) { return a.type < b.type; });
    std::vector<uint8_t> out = {uint8_t(id), uint8_t(id >> 8)};
    for (const Attr& a : attrs) {
        // The type 0 passed to U32 is a dummy; just the four value bytes are used. Each attribute
        // thus takes 8 bytes plus its value.
        const Attr type = U32(0, a.type), len = U32(0, uint32_t(a.value.size()));
        out.insert(out.end(), type.value.begin(), type.value.end());
        out.insert(out.end(), len.value.begin(), len.value.end());
        out.insert(out.end(), a.value.begin(), a.value.end());
    }
    return out;
}

// The size is 31 bytes plus the label: 2 for the id, 12 for the class, 8 plus the text for the
// label and 9 for the flag. The label "a" gives 32.
std::vector<uint8_t> DataRecord(uint16_t id, const std::string& label) {
    return Record(id, {U32(CKA_CLASS, CKO_DATA), Text(CKA_LABEL, label), Byte(CKA_MODIFIABLE, 1)});
}

std::string LabelOf(const std::vector<uint8_t>& record) {
    CK_ATTRIBUTE label;
    if (!obj_GetAttr(record.data(), CK_ULONG(record.size()), CKA_LABEL, &label)) return "";
    // Built from pointer and length, since the stored text has no terminator.
    return std::string(static_cast<const char*>(label.pValue), label.ulValueLen);
}

// ---------------------------------------------------------------------------------------------------------
// Objects

std::unique_ptr<CP11ObjBase> NewData(bool isPrivate, const std::string& label, size_t valueLen) {
    auto obj = std::make_unique<CP11Obj_Data>(kSlotId);
    // The defaults go in first so that the values set below replace them.
    obj->FillDefaultTemplate();
    const CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    Set(*obj, CKA_TOKEN, &yes, 1);
    Set(*obj, CKA_PRIVATE, &priv, 1);
    Set(*obj, CKA_LABEL, label.data(), CK_ULONG(label.size()));
    std::vector<uint8_t> value(valueLen, 0x5A);
    Set(*obj, CKA_VALUE, value.data(), CK_ULONG(value.size()));
    return obj;
}

std::unique_ptr<CP11ObjBase> NewKey(CK_OBJECT_CLASS objClass, CK_KEY_TYPE keyType, uint8_t keyIndex,
                                    const std::string& label) {
    std::unique_ptr<CP11ObjBase> obj;
    // Anything but CKO_PUBLIC_KEY gets the private-key class when the type is RSA or SM2.
    const bool pub = objClass == CKO_PUBLIC_KEY;
    if (keyType == CKK_RSA)
        obj = pub ? std::unique_ptr<CP11ObjBase>(new CP11Obj_RSAPubKey(kSlotId, keyIndex))
                  : std::unique_ptr<CP11ObjBase>(new CP11Obj_RSAPrvKey(kSlotId, keyIndex));
    else if (keyType == CKK_SM2)
        obj = pub ? std::unique_ptr<CP11ObjBase>(new CP11Obj_SM2PubKey(kSlotId, keyIndex))
                  : std::unique_ptr<CP11ObjBase>(new CP11Obj_SM2PrvKey(kSlotId, keyIndex));
    else
        obj = std::make_unique<TemplateObj>(kSlotId, ObjClassId::Data);
    obj->FillDefaultTemplate();
    // A public part on record, so that loading the key asks the token for nothing.
    const std::vector<uint8_t> modulus(keyType == CKK_SM2 ? 64 : 128, 0xA5);
    // SM2 gets 64 bytes, the size of two 32-byte coordinates; other types get 128, a 1024-bit
    // modulus. Both travel in CKA_MODULUS.
    Set(*obj, CKA_MODULUS, modulus.data(), CK_ULONG(modulus.size()));
    const CK_BBOOL yes = CK_TRUE, priv = objClass == CKO_PRIVATE_KEY ? CK_TRUE : CK_FALSE;
    // Class and key type are given as four bytes, the width U32 writes into records. Where
    // CK_ULONG is wider, these are its low bytes on a little-endian machine.
    Set(*obj, CKA_CLASS, &objClass, 4);
    Set(*obj, CKA_TOKEN, &yes, 1);
    Set(*obj, CKA_PRIVATE, &priv, 1);
    Set(*obj, CKA_KEY_TYPE, &keyType, 4);
    Set(*obj, CKA_KEY_INDEX, &keyIndex, 1);
    Set(*obj, CKA_LABEL, label.data(), CK_ULONG(label.size()));
    return obj;
}

std::string LabelOf(const CP11ObjBase& obj) {
    const CP11ObjAttr* label = obj.GetAttr(CKA_LABEL);
    if (!label || !label->GetValue()) return "";
    return std::string(reinterpret_cast<const char*>(label->GetValue()), label->Length());
}

// ---------------------------------------------------------------------------------------------------------
// Reading the saved files

SavedStore ReadSaved(const TokenState& state) {
    SavedStore out;
    const std::vector<uint8_t> info = FileOf(state, "A001");
    if (info.size() != qvstore::kInfoFileSize) {
        out.fault = "A001 is not 474 bytes";
        return out;
    }
    struct AreaSpec {
        const char* file;
        size_t dir;
        int entries;
        // Where the area's u32 size stands in the A001 header.
        size_t sizeAt;
        // Both ends of the id range belong to the area.
        CK_ULONG first, last;
    };
    const AreaSpec areas[] = {{"A002", qvstore::kPublicDirOffset, 60, 86, 1, 0x8000},
                              {"A003", qvstore::kPrivateDirOffset, 30, 90, 0x8001, 0xFFFD}};
    for (const AreaSpec& a : areas) {
        const std::vector<uint8_t> file = FileOf(state, a.file);
        const uint32_t size = Get32(info, a.sizeAt);
        // An area smaller than its file is accepted. This check also keeps the later slices inside
        // the file, because entries are held to size.
        if (size > file.size()) {
            out.fault = std::string(a.file) + ": area larger than its file";
            return out;
        }
        bool emptySeen = false;
        // 32 bits wide, as an end can pass 0xFFFF: offset 0xFFF0 with length 0x20 ends at 0x10010.
        uint32_t lastEnd = 0;
        for (int i = 0; i < a.entries; ++i) {
            const uint16_t offset = Get16(info, a.dir + 4 * size_t(i));
            const uint16_t length = Get16(info, a.dir + 4 * size_t(i) + 2);
            const std::string where = std::string(a.file) + " entry " + std::to_string(i);
            // Both fields must be zero: offset 0 with a length is a valid first block.
            if (offset == 0 && length == 0) {
                emptySeen = true;
                continue;
            }
            // A block may begin exactly where the last one ended. With entries {0, 32} and {100,
            // 32}, lastEnd goes from 32 to 132, and a third entry at 120 would be reported.
            if (emptySeen) out.fault = where + ": a used entry after an empty one";
            else if (length == 0) out.fault = where + ": length 0";
            else if (offset < lastEnd) out.fault = where + ": not sorted or overlapping";
            else if (uint32_t(offset) + length > size) out.fault = where + ": outside the area";
            if (!out.fault.empty()) return out;
            lastEnd = uint32_t(offset) + length;
            std::vector<uint8_t> record(file.begin() + offset, file.begin() + offset + length);
            // u16 id, then (type, length, value) in ascending type order, exactly filling the block.
            CK_ULONG id = CK_ULONG(Get16(record, 0));
            size_t at = 2;
            uint32_t lastType = 0;
            // CKA_CLASS has type 0, so comparing the first attribute with the initial lastType of
            // 0 would refuse it.
            bool firstAttr = true;
            while (at < record.size()) {
                // Fewer than 8 bytes cannot hold a type and a length. Leaving the loop here keeps
                // at short of the end, which the check after the loop reports.
                if (record.size() - at < 8) break;
                const uint32_t type = Get32(record, at), len = Get32(record, at + 4);
                // Subtracting from what is left avoids the overflow that at + 8 + len could have
                // with a huge len; the check before it keeps the subtraction from going below
                // zero.
                if ((!firstAttr && type <= lastType) || len > record.size() - at - 8) break;
                lastType = type;
                firstAttr = false;
                at += 8 + len;
            }
            if (length < 2 || at != record.size()) out.fault = where + ": the block is no object record";
            else if (id < a.first || id > a.last) out.fault = where + ": id outside the area's range";
            else if (out.records.count(id)) out.fault = where + ": id repeated";
            if (!out.fault.empty()) return out;
            out.records[id] = record;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// SlotView

SlotView::SlotView(const vtoken::VToken& token, CK_SLOT_ID slotId)
    : m_path(token.AccessPath()), m_slot(slotId, qv::settings::kDefaultAppName) {}

SlotView::~SlotView() {
    // A later view with the same slot id may have taken over the entry, and then it must stay.
    if (FindOpenSlot(m_slot.GetSlotID()) == &m_slot) OpenSlots().erase(m_slot.GetSlotID());
}

CK_RV SlotView::Open(bool userLogin) {
    m_driver = std::make_unique<StoreDriver>(&m_slot, m_path);
    CK_RV rv = m_driver->OpenDevice();
    uint32_t size = 0;
    if (rv == CKR_OK) rv = m_driver->SelectFile(kAppFolder, &size);
    if (rv == CKR_OK && userLogin)
        rv = m_driver->VerifyPin(1, 1, reinterpret_cast<const uint8_t*>(vtoken::model::kSampleUserPin),
                                 uint32_t(std::strlen(vtoken::model::kSampleUserPin)));
    if (rv != CKR_OK) return rv;
    // Registered before Initialize, so that objects made while the store loads can already find
    // their slot. A failure in the steps above returns earlier and leaves the table as it was.
    OpenSlots()[m_slot.GetSlotID()] = &m_slot;
    obj_SetSlotFinder(&FindOpenSlot);
    return m_slot.Initialize(m_driver.get(), m_path.c_str(), 0);
}

// The id has to be set before the write, because the record carries it. If either step fails, the
// unique_ptr frees the object and the cache is untouched.
CK_RV SlotView::Create(std::unique_ptr<CP11ObjBase> obj, CK_ULONG* handle) {
    CK_RV rv = store().AllocFreeObjId(obj.get());
    if (rv == CKR_OK) rv = store().AddObject(obj.get());
    if (rv != CKR_OK) return rv;
    if (handle) *handle = obj->GetHandle();
    // The reference reaches the map's own slot: a new handle starts as null, which delete accepts,
    // and an older object under the same handle is freed. After release the map owns the object.
    CP11ObjBase*& slotEntry = m_slot.GetObjMap()[obj->GetHandle()];
    delete slotEntry;
    slotEntry = obj.release();
    return CKR_OK;
}

CK_RV SlotView::Destroy(CK_ULONG handle) {
    // A process that has not loaded the object yet does so first, as the slot's callers do.
    if (!m_slot.GetObjectByHandle(handle)) m_slot.RefreshObj(true);
    CP11ObjBase* obj = m_slot.GetObjectByHandle(handle);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    store().GetKeyObjID(obj, false);
    CK_RV rv = store().DestroyObject(obj);
    // When the token refuses, the object stays cached and the map still owns it.
    if (rv != CKR_OK) return rv;
    m_slot.GetObjMap().erase(handle);
    delete obj;
    return CKR_OK;
}

CK_RV SlotView::Relabel(CK_ULONG handle, const std::string& label) {
    // A process that has not loaded the object yet does so first, as the slot's callers do.
    if (!m_slot.GetObjectByHandle(handle)) m_slot.RefreshObj(true);
    CP11ObjBase* obj = m_slot.GetObjectByHandle(handle);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    // The cached object takes the new label before the token does, and is not put back if the
    // write fails.
    obj->SetAttr(CKA_LABEL, label.data(), CK_ULONG(label.size()));
    CK_RV rv = store().RewriteObject(obj);
    if (rv == CKR_OK) rv = store().Flush();
    return rv;
}

// A set, so two objects with one label count once. Without withPrivate, private objects cached
// earlier can still appear, since the map is listed as a whole.
std::set<std::string> SlotView::Labels(bool withPrivate) {
    std::set<std::string> labels;
    // A refresh that fails gives a label no test expects, so the comparison fails with a readable
    // reason.
    if (m_slot.RefreshObj(withPrivate) != CKR_OK) return {"(refresh failed)"};
    for (const auto& entry : m_slot.GetObjMap())
        if (entry.second->IsOnToken()) labels.insert(LabelOf(*entry.second));
    return labels;
}

// ---------------------------------------------------------------------------------------------------------
// StoreTest

vtoken::VirtualBus& StoreTest::Bus() {
    // libvusb keeps talking to the daemon it found first: one bus for the whole program.
    static vtoken::VirtualBus* bus = nullptr;
    // Created on first use and never deleted, so it lasts across test suites. The bus is started
    // before usb_init runs.
    if (!bus) {
        bus = new vtoken::VirtualBus;
        bus->Start();
        usb_init();
    }
    return *bus;
}

void StoreTest::SetUpTestSuite() { ASSERT_TRUE(Bus().Running()); }

void StoreTest::TearDown() {
    // Also catches tokens left plugged in when an ASSERT ended a test before its own Unplug.
    for (uint32_t id : Bus().Tokens()) Bus().Unplug(id);
}

std::string StoreTest::TempDir() {
    // An array and not a pointer to the literal, because mkdtemp writes the final name into it. A
    // failure gives an empty string.
    char dir[] = "/tmp/store-test-XXXXXX";
    return mkdtemp(dir) ? std::string(dir) : std::string();
}

vtoken::VToken StoreTest::Plug(const TokenState& state) {
    const std::string dir = TempDir();
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(state.Save(dir));
    vtoken::TokenOptions o;
    o.stateDir = dir;
    vtoken::VToken token = Bus().Plug(o);
    EXPECT_TRUE(token.Valid());
    return token;
}

TokenState StoreTest::Saved(const vtoken::VToken& token) {
    const std::string dir = TempDir();
    TokenState state;
    EXPECT_TRUE(Bus().Save(token.Id(), dir));
    EXPECT_TRUE(state.Load(dir));
    return state;
}

std::vector<std::string> ApdusFrom(const std::vector<std::string>& apdus, const std::string& from) {
    // Without a match the iterator is the end and the result is empty, which tests use to show
    // that a command was not sent.
    auto it = std::find_if(apdus.begin(), apdus.end(),
                           [&](const std::string& a) { return a.compare(0, from.size(), from) == 0; });
    return std::vector<std::string>(it, apdus.end());
}

}  // namespace storetest
