// Token initialisation (low-level and PKCS#11), the token information, the header setters and the key files.
#include <cstring>

#include "qv_settings.h"
#include "slot/slot_event.h"
#include "store_fixture.h"
#include "test_support/hex.h"

using namespace storetest;
using qvstore::kPrivateArea;
using qvstore::kPublicArea;
using qvtest::ToHex;

namespace {

// Gives the lowest byte first: 4096 (0x1000) becomes 00 10 00 00.
std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Cuts longer text to the width and fills shorter text with blanks, without a terminating zero:
// "Low level" at width 32 is 9 characters and 23 blanks.
std::vector<uint8_t> Padded(const std::string& text, size_t width) {
    std::vector<uint8_t> field(width, ' ');
    std::copy(text.begin(), text.begin() + long(std::min(text.size(), width)), field.begin());
    return field;
}

// The 114 header bytes as the store builds them for the sample token.
std::vector<uint8_t> ExpectedHeader(const std::string& label, uint32_t flags, uint32_t publicSize,
                                    uint32_t privateSize, uint8_t byte96, uint8_t byte97, uint32_t timeout) {
    // The fields follow each other without gaps, so their order and widths fix every offset: 6
    // fixed bytes, device code at 6, label at 10, model at 42, serial at 58, five 32-bit values
    // from 74. A changed width moves everything behind it.
    std::vector<uint8_t> h = {'Q', 'V', 'F', 'S', 0x01, 0x00};
    h.insert(h.end(), qv::settings::kDeviceCode, qv::settings::kDeviceCode + 4);
    const std::vector<uint8_t> l = Padded(label, 32), m = Padded(qv::settings::kModel, 16);
    h.insert(h.end(), l.begin(), l.end());
    h.insert(h.end(), m.begin(), m.end());
    const std::string serial = "FF00000000000001";  // the sample token's serial value in hex
    h.insert(h.end(), serial.begin(), serial.end());
    for (uint32_t v : {flags, 16u, 6u, publicSize, privateSize}) {
        const auto b = Le32(v);
        h.insert(h.end(), b.begin(), b.end());
    }
    // These four bytes land at offsets 94 to 97, which is where byte96 and byte97 get their names.
    // The timeout follows at 98 and the versions at 102; the resize then adds zeros from 106 up to
    // 114.
    h.insert(h.end(), {0x3C, 0x1E, byte96, byte97});
    const auto t = Le32(timeout);
    h.insert(h.end(), t.begin(), t.end());
    h.insert(h.end(), {0x01, 0x00, 0x01, 0x00});  // hardware 1.0; firmware 1.0 from the version record
    h.resize(114, 0);
    return h;
}

// Fields not set here stay zero through the memset. The record only points to the label and the
// PINs, so the label passed in must outlive it. The test of the low-level initialisation finds the
// values 2, 3, 4096, 2048 and 300000 again in the header it expects, so change them together.
AUX_INIT_TOKEN_LOWLEVL_PKI InitRecord(const char* label, uint8_t deviceCodeMode) {
    AUX_INIT_TOKEN_LOWLEVL_PKI r;
    std::memset(&r, 0, sizeof r);
    r.pLabel = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(label));
    r.pSOPin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(vtoken::model::kSampleSoPin));
    r.pUserPin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(vtoken::model::kSampleUserPin));
    r.bSOPinMaxRetries = 10;
    r.bUserPinMaxRetries = 6;
    r.bRSAKeyPairCount = 2;
    r.bSM2KeyCount = 3;
    r.ulPublicAreaSize = 4096;
    r.ulPrivateAreaSize = 2048;
    r.bDeviceCodeMode = deviceCodeMode;
    r.ulIdleTimeOut = 300000;
    return r;
}

// Collects the slot events for as long as it lives. The sink holds a bare pointer to this object,
// so the destructor must take it out before the memory goes. It sets the sink to null instead of
// restoring an earlier one, so two collectors must not overlap.
struct EventCodes {
    std::vector<uint32_t> codes;
    EventCodes() { SetSlotEventSink(&Add, this); }
    ~EventCodes() { SetSlotEventSink(nullptr, nullptr); }
    static void Add(void* self, uint32_t, uint32_t code, uint32_t, const std::string&, const std::string&, uint32_t) {
        static_cast<EventCodes*>(self)->codes.push_back(code);
    }
};

class StoreTokenTest : public StoreTest {};

TEST_F(StoreTokenTest, LowLevelInitialisationFormatsAFreshStore) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    ASSERT_EQ(CKR_OK, view.Create(NewData(false, "gone after the init")));
    // As the slot does it: the old store's copies go, a new store formats the token.
    view.store().DestroyShareMem();
    CBuddyStore fresh(&view.slot(), 0);
    const AUX_INIT_TOKEN_LOWLEVL_PKI record = InitRecord("Low level", AUX_DEVCODE_CHECK_ALL);
    token.ClearTrace();
    ASSERT_EQ(CKR_OK, fresh.InitToken(&record));

    const std::vector<std::string> apdus = token.Apdus();
    ASSERT_FALSE(apdus.empty());
    // The device code is asked for before anything else. When the comparison fails, this stays the
    // only command sent, as DeviceCodeCheckBeforeAnythingIsSent checks.
    EXPECT_EQ("80 FC 02 00 04", apdus[0]);
    // The token writes the header the store built at the start of its file 0xA001.
    std::vector<uint8_t> expectedInfo = ExpectedHeader("Low level", 0x88040C, 4096, 2048, 2, 3, 300000);
    // The file is 474 bytes long, the 114 of the header and 360 zeros. That length is the 01 DA in
    // the update command below (0x1DA = 474), and the whole file has to go out in exactly one such
    // command.
    expectedInfo.resize(474, 0);
    EXPECT_EQ(1, std::count(apdus.begin(), apdus.end(), "80 D6 00 00 00 01 DA " + ToHex(expectedInfo)));
    // The new store then selects its application by name and reads the fresh token information.
    std::vector<uint8_t> name(16, 0);
    // The name is sent as 16 bytes filled up with zeros, matching the length byte 10 (hex) in the
    // select command. The copy is not bounded, so the default application name must not be longer
    // than 16 characters.
    std::memcpy(name.data(), qv::settings::kDefaultAppName, std::strlen(qv::settings::kDefaultAppName));
    // The three reads cover the file without gap or overlap: 232 bytes at 0, 232 at 232 (0xE8) and
    // 10 at 464 (0x1D0), together 474. Comparing the whole tail also proves that nothing else is
    // sent afterwards.
    const std::vector<std::string> tail = {"00 A4 04 00 10 " + ToHex(name), "00 A4 00 00 02 A0 01", "80 B0 00 00 E8",
                                           "80 B0 00 E8 E8", "80 B0 01 D0 0A"};
    EXPECT_EQ(tail, ApdusFrom(apdus, "00 A4 04 00 10"));

    const TokenState saved = Saved(token);
    // Comparing whole files checks their sizes too: the two object areas must be as long as the
    // record asked, 4096 and 2048 bytes, and hold nothing but zeros.
    EXPECT_EQ(expectedInfo, FileOf(saved, "A001"));
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), FileOf(saved, "A002"));
    EXPECT_EQ(std::vector<uint8_t>(2048, 0), FileOf(saved, "A003"));

    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, fresh.GetTokenInfo(&info));
    EXPECT_EQ(0x88040Cu, info.flags);
    // With no object stored, the free memory equals the full area size. The object created before
    // the initialisation must therefore no longer count.
    EXPECT_EQ(4096u, info.ulFreePublicMemory);
    EXPECT_EQ(2048u, info.ulFreePrivateMemory);
    EXPECT_EQ(Padded("Low level", 32), std::vector<uint8_t>(info.label, info.label + 32));
    EXPECT_EQ(Padded(qv::settings::kManufacturer, 32), std::vector<uint8_t>(info.manufacturerID, info.manufacturerID + 32));
    EXPECT_EQ(2u, fresh.GetHeaderByte96());
    CK_ULONG timeout = 0;
    EXPECT_EQ(CKR_OK, fresh.GetTimeOut(&timeout));
    EXPECT_EQ(300000u, timeout);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, fresh.GetTimeOut(nullptr));
    EXPECT_TRUE(fresh.GetObjBlockList(kPublicArea).empty());
}

TEST_F(StoreTokenTest, DeviceCodeCheckBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        uint8_t mode;
        // Counts from 0, while the modes and the case names count from 1: a value of 1 changes the
        // second byte and 3 the fourth. A mode must overlook a difference in a byte it does not
        // cover.
        int differentByte;  // -1: the token's code is the build's
        CK_RV rv;
    };
    const Case cases[] = {
        {"all four bytes, same code", AUX_DEVCODE_CHECK_ALL, -1, CKR_OK},
        {"all four bytes, first differs", AUX_DEVCODE_CHECK_ALL, 0, CKR_ARGUMENTS_BAD},
        {"no comparison", AUX_DEVCODE_CHECK_NONE, 0, CKR_OK},
        {"second byte only, first differs", AUX_DEVCODE_CHECK_BYTE_2, 0, CKR_OK},
        {"second byte only, second differs", AUX_DEVCODE_CHECK_BYTE_2, 1, CKR_ARGUMENTS_BAD},
        {"third and fourth, fourth differs", AUX_DEVCODE_CHECK_BYTES_34, 3, CKR_ARGUMENTS_BAD},
        {"third and fourth, second differs", AUX_DEVCODE_CHECK_BYTES_34, 1, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenState state = StoreImage();
        // Flipping all eight bits makes the byte differ from the build's whatever its value is.
        if (c.differentByte >= 0) state.records["dev/code"][size_t(c.differentByte)] ^= 0xFF;
        vtoken::VToken token = Plug(state);
        SlotView view(token);
        ASSERT_EQ(CKR_OK, view.Open(false));
        CBuddyStore fresh(&view.slot(), 0);
        const AUX_INIT_TOKEN_LOWLEVL_PKI record = InitRecord("code", c.mode);
        token.ClearTrace();
        EXPECT_EQ(c.rv, fresh.InitToken(&record));
        if (c.rv != CKR_OK) {
            // A refused initialisation has sent only the query for the device code, so the token's
            // files are as they were.
            EXPECT_EQ(std::vector<std::string>{"80 FC 02 00 04"}, token.Apdus());
        }
        token.Unplug();
    }
    // This store has no slot. The missing record is still reported as a bad argument, so the
    // argument is checked before the token; only a usable record gets as far as the missing token.
    CBuddyStore none;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, none.InitToken(nullptr));
    const AUX_INIT_TOKEN_LOWLEVL_PKI record = InitRecord("x", 0);
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, none.InitToken(&record));
}

TEST_F(StoreTokenTest, PkcsInitialisationEmptiesTheDirectoriesInOneWrite) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token), other(token);
    ASSERT_EQ(CKR_OK, view.Open());
    ASSERT_EQ(CKR_OK, view.Create(NewData(false, "public")));
    ASSERT_EQ(CKR_OK, view.Create(NewData(true, "private")));
    ASSERT_EQ(CKR_OK, other.Open());
    // Makes the second view load both objects before the initialisation. Without this, its empty
    // list at the end would not show that it dropped anything.
    EXPECT_EQ(2u, other.Labels(true).size());

    CK_CHAR wrong[] = "87654321";
    token.ClearTrace();
    // A wrong security officer PIN must stop the call before the first update command, so label
    // and objects survive. The right PIN is then accepted on the next try.
    EXPECT_EQ(CKR_PIN_INCORRECT, view.store().PKIInitToken(wrong, 8, reinterpret_cast<const CK_CHAR*>("x")));
    EXPECT_TRUE(ApdusFrom(token.Apdus(), "80 D6").empty());

    CK_CHAR so[] = "12345678";
    token.ClearTrace();
    ASSERT_EQ(CKR_OK, view.store().PKIInitToken(so, 8, reinterpret_cast<const CK_CHAR*>("PKCS#11 label")));
    std::vector<uint8_t> image = ExpectedHeader("PKCS#11 label", 0x80000, 8192, 8192, 7, 11, 0);
    image.resize(474, 0);
    const std::vector<std::string> writes = ApdusFrom(token.Apdus(), "80 D6");
    // ApdusFrom also returns the commands after its match, as the tail in the low-level test
    // shows. A single entry therefore means that nothing at all was sent after the write.
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ("80 D6 00 00 00 01 DA " + ToHex(image), writes[0]);

    // The initialising view has its parsed objects cleared by the caller, as the store was called
    // directly. The other view gets no such help and must notice the change from its own refresh.
    view.slot().ClearObjects(false);
    EXPECT_TRUE(view.Labels(true).empty());
    EXPECT_TRUE(other.Labels(true).empty());
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, other.store().GetTokenInfo(&info));
    // The header was written with 0x80000, but 0x8040C is reported: the reported flags are not
    // simply the word in the header, here they have 0x40C on top.
    EXPECT_EQ(0x8040Cu, info.flags);
    EXPECT_EQ(8192u, info.ulFreePublicMemory);
    EXPECT_EQ(Padded("PKCS#11 label", 32), std::vector<uint8_t>(info.label, info.label + 32));
}

TEST_F(StoreTokenTest, TokenInformationFlags) {
    // An uninitialised store (an area size 0) reports no flags and is not recognised.
    ImageOptions uninitialised;
    uninitialised.privateSize = 0;
    vtoken::VToken blank = Plug(StoreImage(uninitialised));
    SlotView none(blank);
    ASSERT_EQ(CKR_OK, none.Open(false));
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, none.store().GetTokenInfo(&info));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, none.store().GetTokenInfo(nullptr));

    // The token's PIN state is added: one wrong user PIN leaves the count low.
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open(false));
    const uint8_t wrong[] = "000000";
    // The wrong PIN goes through the driver, past the store. The low count in the flags below can
    // thus only come from the token's PIN state, not from something the store noted.
    EXPECT_EQ(CKR_PIN_INCORRECT, view.driver().VerifyPin(1, 1, wrong, 6));
    ASSERT_EQ(CKR_OK, view.store().GetTokenInfo(&info));
    EXPECT_EQ(0x88040Cu | CKF_USER_PIN_COUNT_LOW, info.flags);
    EXPECT_EQ(16u, info.ulMaxPinLen);
    EXPECT_EQ(6u, info.ulMinPinLen);
    EXPECT_EQ(8192u, info.ulTotalPrivateMemory);
}

TEST_F(StoreTokenTest, HeaderSetters) {
    vtoken::VToken token = Plug(StoreImage());
    SlotView view(token), other(token);
    ASSERT_EQ(CKR_OK, view.Open());
    ASSERT_EQ(CKR_OK, other.Open());
    struct LabelCase {
        const char* label;
        std::string stored;
    };
    // Stored labels have exactly 32 characters: the long one keeps its first 32, up to "cut", and
    // "short" gets 27 blanks.
    const LabelCase labels[] = {
        {"a label of forty characters, cut to 32.", "a label of forty characters, cut"},
        {"short", "short" + std::string(27, ' ')},
    };
    for (const LabelCase& c : labels) {
        SCOPED_TRACE(c.label);
        // A new collector in every round starts with an empty list, so the check below demands
        // exactly one event for each label set.
        EventCodes events;
        token.ClearTrace();
        ASSERT_EQ(CKR_OK, view.store().SetLabel(c.label));
        EXPECT_EQ(std::vector<uint32_t>{kEvLabelChanged}, events.codes);
        // Only the header is written.
        const std::vector<std::string> writes = ApdusFrom(token.Apdus(), "80 D6");
        ASSERT_EQ(1u, writes.size());
        // The fifteen characters compared are the command and its length byte: 0x72 is 114, the
        // size of the header alone, against 474 when the token is initialised.
        EXPECT_EQ("80 D6 00 00 72 ", writes[0].substr(0, 15));
        ASSERT_EQ(CKR_OK, other.slot().RefreshObj(false));
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, other.store().GetTokenInfo(&info));
        EXPECT_EQ(c.stored, std::string(reinterpret_cast<char*>(info.label), 32));
    }

    ASSERT_EQ(CKR_OK, view.store().SetTimeOut(300000));
    ASSERT_EQ(CKR_OK, view.store().SetTokenFlags(0x40C));
    ASSERT_EQ(CKR_OK, other.slot().RefreshObj(false));
    CK_ULONG timeout = 0;
    EXPECT_EQ(CKR_OK, other.store().GetTimeOut(&timeout));
    EXPECT_EQ(300000u, timeout);
    // Reads the word straight from the header, because GetTokenInfo would mix in flags of its own.
    EXPECT_EQ(0x40Cu, TokenInfoHeader::Get32(other.store().GetHeader().tokenFlags));

    // A setter whose write-back fails changes nothing that anybody sees.
    token.AnswerNext(0x6581, "80 D6");
    EXPECT_EQ(CKR_DEVICE_ERROR, view.store().SetTimeOut(1000));
    // The setter's own view must fall back to 300000 as well; a new value left in its copy would
    // be reported here although the token never took it.
    EXPECT_EQ(CKR_OK, view.store().GetTimeOut(&timeout));
    EXPECT_EQ(300000u, timeout);
    ASSERT_EQ(CKR_OK, other.slot().RefreshObj(false));
    EXPECT_EQ(CKR_OK, other.store().GetTimeOut(&timeout));
    EXPECT_EQ(300000u, timeout);
}

TEST_F(StoreTokenTest, KeyFileList) {
    // An answer is a row of byte pairs, index first and then tag: 01 21 is index 1 with tag 0x21.
    // An empty answer selects the model's list, which is why the case "nothing" has to send a
    // single zero byte. In the expected indices 0 means that there is none.
    struct ListCase {
        const char* name;
        std::vector<uint8_t> answer;   // empty: the model's own list of the image
        size_t entries;
        uint8_t freeRsa, freeSm2, tag22, tag19;
    };
    const ListCase cases[] = {
        {"the model's list: 3 RSA, 3 SM2 and the transport key", {}, 6, 1, 4, 1, 4},
        {"{1,21} {2,22} {1,11} {3,40}", {0x01, 0x21, 0x02, 0x22, 0x01, 0x11, 0x03, 0x40}, 3, 1, 1, 2, 0},
        {"an odd byte at the end", {0x05, 0x22, 0x07}, 1, 5, 0, 5, 0},
        {"SM2 files from 31 on are not handed out", {0x1F, 0x19, 0x20, 0x19}, 2, 0, 0, 0, 0x1F},
        {"nothing", {0x00}, 0, 0, 0, 0, 0},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        TokenState state = StoreImage();
        if (!c.answer.empty()) state.records["cfg/key-file-list"] = c.answer;
        vtoken::VToken token = Plug(state);
        SlotView view(token);
        // Cleared before the open, because it is the open that reads the list, and it must do so
        // exactly once.
        token.ClearTrace();
        ASSERT_EQ(CKR_OK, view.Open(false));
        const std::vector<std::string> apdus = token.Apdus();
        EXPECT_EQ(1, std::count(apdus.begin(), apdus.end(), "80 D8 00 00 00"));
        size_t entries = 0;
        // Counts the entries in use, those that are not zero. Pairs with tag 0x40 are not kept, so
        // four pairs give 3 entries in the second case, and a last byte without its partner is
        // dropped.
        for (size_t i = 0; i < qvstore::kKeyFileEntries; ++i) entries += view.store().GetKeyFileList()[i] != 0;
        EXPECT_EQ(c.entries, entries);
        EXPECT_EQ(c.freeRsa, view.store().GetFreeRSAKeyIndex());
        EXPECT_EQ(c.freeSm2, view.store().GetFreeSM2KeyIndex(0x19));
        EXPECT_EQ(c.tag22, view.store().GetKeyIndexByTag(0x22));
        // Looking up a tag has no upper limit: for the files 31 and 32 it returns 31 (0x1F), while
        // the search for a free file above returns 0.
        EXPECT_EQ(c.tag19, view.store().GetKeyIndexByTag(0x19));
        EXPECT_EQ(0, view.store().GetKeyIndexByTag(0x40));
        token.Unplug();
    }
}

// A key file is used while any key names it, and only a key of its kind can mark it.
TEST_F(StoreTokenTest, KeyFilesFollowTheKeysThatNameThem) {
    TokenState state = StoreImage();
    // Both kinds have files 1 and 2 (tag 0x22 for RSA, 0x19 for SM2). With the same numbers on
    // both sides, a mark set by index alone would hit the wrong kind and show in the checks below.
    state.records["cfg/key-file-list"] = {0x01, 0x22, 0x02, 0x22, 0x01, 0x19, 0x02, 0x19};
    vtoken::VToken token = Plug(state);
    SlotView view(token);
    ASSERT_EQ(CKR_OK, view.Open());
    CBuddyStore& store = view.store();

    // An RSA key of index 1 marks the RSA file 1, not the SM2 file 1.
    CK_ULONG pub = 0, prv = 0;
    ASSERT_EQ(CKR_OK, view.Create(NewKey(CKO_PUBLIC_KEY, CKK_RSA, 1, "rsa public"), &pub));
    ASSERT_EQ(CKR_OK, view.Create(NewKey(CKO_PRIVATE_KEY, CKK_RSA, 1, "rsa private"), &prv));
    EXPECT_EQ(1, store.GetKeyObjID(view.slot().GetObjectByHandle(pub), true));
    // File 1 is taken by the pair, so the next free RSA file is 2, while SM2 still starts at 1.
    EXPECT_EQ(2, store.GetFreeRSAKeyIndex());
    EXPECT_EQ(1, store.GetFreeSM2KeyIndex(0x19));

    // The pair's public key goes: its private key still names file 1.
    ASSERT_EQ(CKR_OK, view.Destroy(pub));
    EXPECT_EQ(2, store.GetFreeRSAKeyIndex());
    // A process that has none of the keys cached sees the same from the records.
    SlotView other(token);
    ASSERT_EQ(CKR_OK, other.Open());
    EXPECT_EQ(2, other.store().GetFreeRSAKeyIndex());
    ASSERT_EQ(CKR_OK, view.Destroy(prv));
    EXPECT_EQ(1, store.GetFreeRSAKeyIndex());
    // The other view is not refreshed by the test after the private key is gone, yet it must
    // already give out file 1 again. An answer from outdated copies would still be 2.
    EXPECT_EQ(1, other.store().GetFreeRSAKeyIndex());

    // A key that names a file of the other kind marks nothing.
    auto sm2 = NewKey(CKO_PRIVATE_KEY, CKK_SM2, 2, "sm2");
    // This key is never created on the token; its index 2 is found among the SM2 files and
    // returned. The first free SM2 file stays 1, since only file 2 is named.
    EXPECT_EQ(2, store.GetKeyObjID(sm2.get(), true));
    EXPECT_EQ(1, store.GetFreeSM2KeyIndex(0x19));
    auto stray = NewKey(CKO_PRIVATE_KEY, CKK_EC, 1, "ec");
    // Index 1 exists for RSA and for SM2, but a key of type CKK_EC matches neither and gets 0. The
    // same answer stands for an index that is not in the list, such as RSA 3, and for a null
    // object.
    EXPECT_EQ(0, store.GetKeyObjID(stray.get(), true));
    auto rsa3 = NewKey(CKO_PRIVATE_KEY, CKK_RSA, 3, "no such file");
    EXPECT_EQ(0, store.GetKeyObjID(rsa3.get(), true));
    EXPECT_EQ(0, store.GetKeyObjID(nullptr, true));
}

}  // namespace
