// The application directory (register, unregister, list), the DF listing and probe, and the SKF files with
// their directory: creation and deletion up to the 32-entry limit, the repair of entries whose file has gone,
// the rollback of a refused creation and the refusals before anything is sent.
#include <gtest/gtest.h>

#include "fs_helpers.h"
#include "skf.h"
#include "test_support/model_token.h"

using namespace cmdtest;
using namespace fstest;
using namespace vtoken::model;

namespace {

// A token as initialisation leaves it (computed once; every test starts from a copy).
const TokenState& InitialisedImage() {
    static const TokenState image = [] {
        ModelToken t;
        const AUX_INIT_TOKEN_LOWLEVL_PKI rec = InitRecord("Label");
        const std::vector<uint8_t> header = StoreHeader();
        if (t.InitToken(&rec, header.data()) != 0) ADD_FAILURE() << "initialisation failed";
        return t.model.State();
    }();
    return image;
}

struct Initialised : ModelToken {
    Initialised() : ModelToken(InitialisedImage()) {}
    std::vector<uint8_t> AppDir() { return FileContent(model.State(), "3F00/2FEE"); }
    std::vector<uint8_t> SkfDir() { return FileContent(model.State(), "3F00/2001/F0F1"); }
    // Entry i (1-based) as the token holds it.
    std::vector<uint8_t> SkfEntryOnToken(size_t i) {
        const std::vector<uint8_t> dir = SkfDir();
        if (dir.size() < 46 * i) return {};
        return std::vector<uint8_t>(dir.begin() + long(46 * (i - 1)), dir.begin() + long(46 * i));
    }
};

std::vector<uint8_t> Entry(const std::vector<uint8_t>& dir, size_t i) {
    return std::vector<uint8_t>(dir.begin() + long(34 * i), dir.begin() + long(34 * i + 34));
}

std::string EntryName(const std::vector<uint8_t>& dir, size_t i) {
    return std::string(reinterpret_cast<const char*>(dir.data() + 34 * i + 1));
}

FILEATTRIBUTE Attr(const std::string& name, uint32_t size, uint32_t readRights = 0xFF, uint32_t writeRights = 0xFF) {
    FILEATTRIBUTE a;
    std::memset(&a, 0, sizeof(a));
    std::memcpy(a.FileName, name.data(), name.size());
    a.FileSize = size;
    a.ReadRights = readRights;
    a.WriteRights = writeRights;
    return a;
}

// Entry i (1-based) of the SKF directory as the library writes it.
std::vector<uint8_t> SkfEntry(uint8_t i, const FILEATTRIBUTE* a) {
    std::vector<uint8_t> e(46, 0);
    e[0] = 0xB0;
    e[1] = i;
    if (a) {
        std::memcpy(e.data() + 2, a->FileName, 32);
        for (int b = 0; b < 4; ++b) {
            e[34 + b] = uint8_t(a->FileSize >> (8 * b));
            e[38 + b] = uint8_t(a->ReadRights >> (8 * b));
            e[42 + b] = uint8_t(a->WriteRights >> (8 * b));
        }
    }
    return e;
}

bool Sent(const ModelToken& t, const std::string& prefix) {
    for (const auto& s : t.sent)
        if (s.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

}  // namespace

TEST(TokenAppDir, RegisterFillsFreeEntriesUpToSix) {
    Initialised t;
    EXPECT_EQ(qv::settings::kDefaultAppName, EntryName(t.AppDir(), 0));
    {
        FileNode dir;
        ASSERT_TRUE(LoadFile(t.model.State(), "3F00/2FEE", dir));
        dir.content[34 * 2 + 33] = 0x5A;  // a flag byte: never touched
        StoreFile(t.model.State(), "3F00/2FEE", dir);
    }
    t.ClearTrace();
    ASSERT_EQ(0u, t.RegisterApplication("SECOND"));
    EXPECT_EQ((std::vector<std::string>{"00 A4 00 00 02 3F 00", "00 A4 00 00 02 2F EE", "80 B0 00 00 CC"}),
              std::vector<std::string>(t.sent.begin(), t.sent.begin() + 3));
    EXPECT_EQ("80 D6 00 00 CC", t.sent.at(3).substr(0, 14));
    ASSERT_EQ(0u, t.RegisterApplication("THIRD"));
    std::vector<uint8_t> dir = t.AppDir();
    EXPECT_EQ(2, dir[34]);
    EXPECT_EQ("SECOND", EntryName(dir, 1));
    EXPECT_EQ(3, dir[68]);
    EXPECT_EQ("THIRD", EntryName(dir, 2));
    EXPECT_EQ(0x5A, dir[34 * 2 + 33]);

    // Entry 1 freed: the next name takes it, with its number.
    ASSERT_EQ(0u, t.UnregisterApplication("SECOND"));
    EXPECT_EQ(std::vector<uint8_t>(34, 0), Entry(t.AppDir(), 1));
    ASSERT_EQ(0u, t.RegisterApplication("AGAIN"));
    EXPECT_EQ(2, t.AppDir()[34]);

    for (const char* name : {"FOUR", "FIVE", "SIX"}) ASSERT_EQ(0u, t.RegisterApplication(name));
    const std::vector<uint8_t> full = t.AppDir();
    t.ClearTrace();
    EXPECT_EQ(SAR_NO_ROOM, t.RegisterApplication("SEVEN"));
    EXPECT_EQ(full, t.AppDir());
    EXPECT_FALSE(Sent(t, "80 D6"));
}

TEST(TokenAppDir, RegisterAndUnregisterRefusalsAndFailures) {
    Initialised t;
    const std::vector<uint8_t> before = t.AppDir();
    t.ClearTrace();
    EXPECT_EQ(SAR_NAMELENERR, t.RegisterApplication(std::string(31, 'X').c_str()));
    EXPECT_EQ(SAR_INVALIDPARAMERR, t.RegisterApplication(nullptr));
    EXPECT_EQ(SAR_INVALIDPARAMERR, t.UnregisterApplication(nullptr));
    EXPECT_TRUE(t.sent.empty());

    // Neither a proper prefix nor a name differing in case matches.
    ASSERT_EQ(0u, t.RegisterApplication("ABCD"));
    const std::vector<uint8_t> withAbcd = t.AppDir();
    for (const char* name : {"ABC", "abcd", "ABCDE", "QUORIVANT"}) {
        SCOPED_TRACE(name);
        t.ClearTrace();
        EXPECT_EQ(0xFFFFFFFFu, t.UnregisterApplication(name));
        EXPECT_FALSE(Sent(t, "80 D6"));
        EXPECT_EQ(withAbcd, t.AppDir());
    }

    struct Case {
        const char* name;
        const char* match;
        uint16_t sw;
        uint32_t result;
    };
    const Case cases[] = {
        {"MF selection", "00 A4 00 00 02 3F 00", 0x6A82, 0xFFFF957Eu},
        {"directory selection", "00 A4 00 00 02 2F EE", 0x6A82, 0xFFFF957Eu},
        {"read", "80 B0", 0x6B00, SAR_FILEERR},
        {"write", "80 D6", 0x6581, SAR_FILEERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.AnswerNext(c.sw, c.match);
        EXPECT_EQ(c.result, t.RegisterApplication("NEWAPP"));
        t.AnswerNext(c.sw, c.match);
        EXPECT_EQ(c.result, t.UnregisterApplication("ABCD"));
        EXPECT_EQ(withAbcd, t.AppDir());  // the write failures were answered before the model saw them
    }
    ASSERT_EQ(0u, t.UnregisterApplication("ABCD"));
    EXPECT_EQ(before, t.AppDir());
}

TEST(TokenAppDir, ListingsOfNamesAndDfs) {
    Initialised t;
    ASSERT_EQ(0u, t.RegisterApplication("SECOND"));
    uint8_t out[64];
    uint32_t written = 0;
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(2u, t.ReadFileByPathEx(out, sizeof(out), &written));
    const std::string first = ToHex(reinterpret_cast<const uint8_t*>(qv::settings::kDefaultAppName),
                                    std::strlen(qv::settings::kDefaultAppName));
    EXPECT_EQ("01 " + first + " 00 02 53 45 43 4F 4E 44 00 00 00", ToHex(out, written));

    // A buffer that only the shorter name fits: the longer one is skipped; nothing is written past the end.
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(1u, t.ReadFileByPathEx(out, 12, &written));
    EXPECT_EQ("02 53 45 43 4F 4E 44 00 00 00", ToHex(out, written));
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(0u, t.ReadFileByPathEx(out, 1, &written));
    EXPECT_EQ(1u, written);
    EXPECT_EQ(0xEE, out[1]);
    EXPECT_EQ(SAR_INVALIDPARAMERR, t.ReadFileByPathEx(nullptr, 10, &written));
    t.AnswerNext(0x6A82, "00 A4 00 00 02 3F 00");
    EXPECT_EQ(0xFFFF957Eu, t.ReadFileByPathEx(out, sizeof(out), &written));
    EXPECT_EQ(1u, written);

    // The probe finds DF 2001 (it holds no name file F0F0) and stops at 2002.
    t.ClearTrace();
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(1u, t.SelectPath(out, sizeof(out), &written));
    EXPECT_EQ("00 00", ToHex(out, 2));
    EXPECT_EQ((std::vector<std::string>{"00 A4 00 00 02 3F 00", "00 A4 00 00 02 20 01", "00 A4 00 00 02 F0 F0",
                                        "00 A4 00 00 02 3F 00", "00 A4 00 00 02 20 02"}),
              t.sent);
    // A name file is listed as number, name, NUL.
    FileNode names;
    names.content.assign(20, 0);
    std::memcpy(names.content.data(), "ONE", 3);
    StoreFile(t.model.State(), "3F00/2001/F0F0", names);
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(1u, t.SelectPath(out, sizeof(out), &written));
    EXPECT_EQ("01 4F 4E 45 00 00 00", ToHex(out, 7));
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(1u, t.SelectPath(out, 4, nullptr));  // does not fit: nothing written past the buffer
    EXPECT_EQ(0xEE, out[4]);

    // The DF listing of the application: its files in identifier order.
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    uint8_t listing[64];
    uint32_t listingLen = sizeof(listing);
    ASSERT_EQ(0u, t.ListDirectory(listing, &listingLen));
    EXPECT_EQ("A0 01 02 00 01 DA A0 02 02 00 10 00 A0 03 02 01 08 00 F0 F0 02 00 00 14 F0 F1 02 00 05 C0 "
              "FF FD 02 FF 09 BD",
              ToHex(listing, listingLen));
    t.AnswerNext(0x6A86, "80 34");
    EXPECT_EQ(0x6A86u, t.ListDirectory(listing, &listingLen));
}

TEST(TokenSkfFiles, CreateAndDeleteUpToTheLimit) {
    Initialised t;
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    std::vector<FILEATTRIBUTE> attrs;
    for (int i = 1; i <= 32; ++i) attrs.push_back(Attr("file" + std::to_string(i), 10u * i));

    t.ClearTrace();
    ASSERT_EQ(0u, t.CreateFile(5, 1, &attrs[4]));
    const std::vector<std::string> expect = {
        "00 A4 00 00 02 F0 F1",
        "80 B0 00 00 E8",
        "80 B0 00 E8 E8",
        "80 B0 01 D0 E8",
        "80 B0 02 B8 E8",
        "80 B0 03 A0 E8",
        "80 B0 04 88 E8",
        "80 B0 05 70 50",
        "80 D6 00 B8 2E " + ToHex(SkfEntry(5, &attrs[4])),
        "00 84 00 00 08",
        "84 E0 02 00 17 B0 05 00 32 00 00 00 10 10 10 10 10 10 10 10 10 10 00 00",
        "00 A4 00 00 02 B0 05",
        "80 D6 00 00 32 " + ToHex(std::vector<uint8_t>(50, 0)),
    };
    ASSERT_EQ(expect.size(), t.sent.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expect[i], i == 10 ? WithoutMac(t.sent[i]) : t.sent[i]);
    }
    EXPECT_EQ("full", MacKey(t.sent, t.answers, 10));

    for (int i = 1; i <= 32; ++i)
        if (i != 5) {
            ASSERT_EQ(0u, t.CreateFile(uint8_t(i), 1, &attrs[i - 1])) << i;
        }
    t.ClearTrace();
    EXPECT_EQ(SAR_FILEERR, t.CreateFile(33, 1, &attrs[0]));
    EXPECT_EQ(SAR_FILEERR, t.CreateFile(0, 1, &attrs[0]));
    EXPECT_FALSE(Sent(t, "80 D6"));
    EXPECT_FALSE(Sent(t, "84"));

    // 1477 bytes take all 32 entries, 1472 only 31.
    std::vector<uint8_t> out(1482, 0xEE);
    uint32_t written = 0;
    ASSERT_EQ(0u, t.ReadFileDirectory(out.data(), 1477, &written));
    EXPECT_EQ(1472u, written);
    for (uint8_t i = 1; i <= 32; ++i) {
        SCOPED_TRACE(int(i));
        EXPECT_EQ(SkfEntry(i, &attrs[i - 1]),
                  std::vector<uint8_t>(out.begin() + 46 * (i - 1), out.begin() + 46 * i));
    }
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(0u, t.ReadFileDirectory(out.data(), 1472, &written));
    EXPECT_EQ(1426u, written);
    EXPECT_EQ(0xEE, out[1426]);

    const uint8_t marker = 0;
    for (uint8_t i = 1; i <= 32; ++i) ASSERT_EQ(0u, t.DeleteAppFile(i, 1, &marker)) << int(i);
    std::vector<uint8_t> fresh;
    for (uint8_t i = 1; i <= 32; ++i) {
        std::vector<uint8_t> e = SkfEntry(i, nullptr);
        fresh.insert(fresh.end(), e.begin(), e.end());
    }
    EXPECT_EQ(fresh, t.SkfDir());
    FileNode gone;
    EXPECT_FALSE(LoadFile(t.model.State(), "3F00/2001/B005", gone));
    EXPECT_EQ(SAR_FILEERR, t.DeleteAppFile(5, 1, &marker));  // the file is gone
    t.ClearTrace();
    EXPECT_EQ(SAR_FAIL, t.DeleteAppFile(5, 1, nullptr));
    EXPECT_EQ(SAR_FILEERR, t.DeleteAppFile(0, 1, &marker));
    EXPECT_EQ(SAR_FILEERR, t.DeleteAppFile(33, 1, &marker));
    EXPECT_TRUE(t.sent.empty());
}

TEST(TokenSkfFiles, CreationOutcomes) {
    Initialised t;
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));

    // Refused before the token is touched: null attributes, a size beyond 16 bits, rights outside the table.
    const FILEATTRIBUTE big = Attr("big", 70000);
    const FILEATTRIBUTE oddRead = Attr("odd", 10, 0x02, 0xFF);
    const FILEATTRIBUTE oddWrite = Attr("odd", 10, 0xFF, 0x11);
    t.ClearTrace();
    EXPECT_EQ(SAR_FAIL, t.CreateFile(1, 1, nullptr));
    EXPECT_EQ(SAR_INVALIDPARAMERR, t.CreateFile(1, 1, &big));
    EXPECT_EQ(SAR_INVALIDPARAMERR, t.CreateFile(1, 1, &oddRead));
    EXPECT_EQ(SAR_INVALIDPARAMERR, t.CreateFile(1, 1, &oddWrite));
    EXPECT_TRUE(t.sent.empty());

    // The rights give the descriptor's access bytes; WriteRights never: no zero content is written.
    const FILEATTRIBUTE sealed = Attr("sealed", 40, 0x10, 0x00);
    t.ClearTrace();
    ASSERT_EQ(0u, t.CreateFile(2, 1, &sealed));
    EXPECT_TRUE(Sent(t, "84 E0 02 00 17 B0 02 00 28 00 00 00 34 C0"));
    EXPECT_FALSE(Sent(t, "00 A4 00 00 02 B0 02"));
    // User write rights: the zero filling is refused with 6982 and the creation still succeeds.
    const FILEATTRIBUTE userFile = Attr("user", 40, 0xFF, 0x10);
    ASSERT_EQ(0u, t.CreateFile(3, 1, &userFile));
    EXPECT_EQ("69 82", t.answers.back());

    // A creation refused for room gives the entry back.
    const FILEATTRIBUTE plain = Attr("plain", 40);
    struct Case { uint16_t sw; uint32_t result; };
    for (const Case& c : {Case{0x6A84, SAR_NO_ROOM}, Case{0x6982, SAR_USER_NOT_LOGGED_IN}, Case{0x6A89, SAR_FILEERR}}) {
        SCOPED_TRACE(c.sw);
        t.AnswerNext(c.sw, "84 E0 02 00");
        EXPECT_EQ(c.result, t.CreateFile(4, 1, &plain));
        EXPECT_EQ(SkfEntry(4, nullptr), t.SkfEntryOnToken(4));
    }
    // The directory write refused: a login is missing, or the write failed otherwise.
    t.AnswerNext(0x6982, "80 D6 00 8A");
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, t.CreateFile(4, 1, &plain));
    t.AnswerNext(0x6581, "80 D6 00 8A");
    EXPECT_EQ(SAR_FILEERR, t.CreateFile(4, 1, &plain));
    t.AnswerNext(0x6A82, "00 A4 00 00 02 F0 F1");
    EXPECT_EQ(SAR_FILEERR, t.CreateFile(4, 1, &plain));
    // The zero filling failing otherwise; the entry and the file stay.
    t.AnswerNext(0x6581, "80 D6 00 00 28");
    EXPECT_EQ(SAR_FILEERR, t.CreateFile(4, 1, &plain));
    FileNode kept;
    EXPECT_TRUE(LoadFile(t.model.State(), "3F00/2001/B004", kept));
    // The largest size the descriptor carries.
    t.model.State().records["dev/space"] = {0xFF};
    const FILEATTRIBUTE largest = Attr("largest", 0xFFFF);
    ASSERT_EQ(0u, t.CreateFile(6, 1, &largest));
    EXPECT_EQ(0xFFFFu, FileContent(t.model.State(), "3F00/2001/B006").size());
}

TEST(TokenSkfFiles, DirectoryReadRepairsEntriesOfVanishedFiles) {
    Initialised t;
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    const FILEATTRIBUTE a = Attr("five", 16);
    const FILEATTRIBUTE b = Attr("six", 16);
    ASSERT_EQ(0u, t.CreateFile(5, 1, &a));
    ASSERT_EQ(0u, t.CreateFile(6, 1, &b));
    ASSERT_EQ(CKR_OK, t.DeleteFile(2, 0xB005));  // the file goes, its entry stays

    std::vector<uint8_t> out(1482, 0);
    uint32_t written = 0;
    ASSERT_EQ(0u, t.ReadFileDirectory(out.data(), 1477, &written));
    EXPECT_EQ(SkfEntry(5, nullptr), std::vector<uint8_t>(out.begin() + 46 * 4, out.begin() + 46 * 5));
    EXPECT_EQ(SkfEntry(6, &b), std::vector<uint8_t>(out.begin() + 46 * 5, out.begin() + 46 * 6));
    EXPECT_EQ(SkfEntry(5, nullptr), t.SkfEntryOnToken(5));

    // Other answers to the file's selection leave the entry; the directory's own failures.
    ASSERT_EQ(0u, t.CreateFile(5, 1, &a));
    t.AnswerNext(0x6A86, "00 A4 00 00 02 B0 05");
    ASSERT_EQ(0u, t.ReadFileDirectory(out.data(), 1477, &written));
    EXPECT_EQ(SkfEntry(5, &a), std::vector<uint8_t>(out.begin() + 46 * 4, out.begin() + 46 * 5));
    t.AnswerNext(0x6A82, "00 A4 00 00 02 F0 F1");
    EXPECT_EQ(0xFFFF957Eu, t.ReadFileDirectory(out.data(), 1477, &written));
    EXPECT_EQ(0u, written);
    t.AnswerNext(0x6B00, "80 B0");
    EXPECT_EQ(SAR_FAIL, t.ReadFileDirectory(out.data(), 1477, &written));
    ASSERT_EQ(CKR_OK, t.DeleteFile(2, 0xB005));
    t.AnswerNext(0x6A82, "00 A4 00 00 02 F0 F1", 1);
    EXPECT_EQ(SAR_UNKNOWNERR, t.ReadFileDirectory(out.data(), 1477, &written));
    t.AnswerNext(0x6581, "80 D6");
    EXPECT_EQ(SAR_FILEERR, t.ReadFileDirectory(out.data(), 1477, &written));
    // Without a buffer nothing is selected or repaired.
    t.ClearTrace();
    EXPECT_EQ(0u, t.ReadFileDirectory(nullptr, 1477, nullptr));
    EXPECT_FALSE(Sent(t, "00 A4 00 00 02 B0"));
}
