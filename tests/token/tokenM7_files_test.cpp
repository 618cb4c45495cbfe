// Binary files: select with the size, read and write in pieces across the piece boundaries with and without
// the large-read configuration, access refusals, the 16-bit offset bound, deletion under secure messaging and
// the space queries.
#include <gtest/gtest.h>

#include "test_support/model_token.h"

using namespace cmdtest;
using namespace vtoken::model;

namespace {

// The sample image with one more EF B100 of 20000 bytes that anyone reads and writes, and one that nobody may.
TokenState ImageWithFiles() {
    // The files go straight into the model's stored state, so no create command is needed. Their
    // sizes matter: 20000 bytes leave room for 9000 bytes from offset 5 and for later writes near
    // 0x10F0.
    TokenState s = SampleImage();
    FileNode big;
    big.content.assign(20000, 0);
    StoreFile(s, std::string(kSampleAppPath) + "/B100", big);
    FileNode sealed;
    sealed.content.assign(16, 0);
    sealed.readAccess = kAccessNever;
    sealed.writeAccess = kAccessNever;
    StoreFile(s, std::string(kSampleAppPath) + "/B101", sealed);
    return s;
}

// The bytes run 3, 10, 17 and wrap at 256 (index 36 gives 255, index 37 gives 6), repeating only
// after 256 positions. Neither 232 nor 4000 is a multiple of 256, so a piece stored at its
// neighbour's place shows up in a comparison.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

// The traces are hex text with a space between bytes, so n bytes take 3n - 1 characters: 20 keeps
// the seven bytes of an extended-length header. A shorter command is kept whole.
std::vector<std::string> Headers(const std::vector<std::string>& sent, size_t hexChars) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.substr(0, hexChars));
    return out;
}

}  // namespace

TEST(TokenFiles, SelectReportsTheSize) {
    ModelToken t(ImageWithFiles());
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    t.ClearTrace();
    uint32_t size = 0;
    ASSERT_EQ(CKR_OK, t.SelectFile(0xA002, &size));
    EXPECT_EQ("00 A4 00 00 02 A0 02", t.sent.at(0));
    EXPECT_EQ(8192u, size);
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA001));
    // SelectFileEx has no size parameter and leaves the result in this shared global. A failed
    // selection sets it to zero, unlike SelectFile, which leaves the caller's variable as it was.
    EXPECT_EQ(474u, g_lastSelectedFileSize.load());
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SelectFileEx(0xA0FF));
    EXPECT_EQ(0u, g_lastSelectedFileSize.load());

    // The length after tag 80 says two bytes, and those are 00 00, yet 01 20 follows. The expected
    // 0x0120 shows that the size must not be taken from the two counted bytes alone.
    t.ReplyNext("62 0A 83 02 A0 02 80 02 00 00 01 20 90 00");
    size = 7;
    ASSERT_EQ(CKR_OK, t.SelectFile(0xA002, &size));
    EXPECT_EQ(0x0120u, size);
    t.AnswerNext(0x6A82);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SelectFile(0xA002, &size));
    EXPECT_EQ(0x0120u, size);  // left alone on failure
}

TEST(TokenFiles, WriteAndReadAcrossPieces) {
    ModelToken t(ImageWithFiles());
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xB100));
    const std::vector<uint8_t> data = Pattern(9000);
    t.ClearTrace();
    // Offset 5 makes every piece start off a round address: 4000 bytes at 0x0005, 4000 at 0x0FA5
    // and the last 1000 at 0x1F45. The trace holds these writes alone, so the identifier passed
    // here selects nothing; SelectFileEx must have run before.
    ASSERT_EQ(CKR_OK, t.cmdWriteBinary(0xB100, 5, data.data(), 9000));
    EXPECT_EQ((std::vector<std::string>{"80 D6 00 05 00 0F A0", "80 D6 0F A5 00 0F A0", "80 D6 1F 45 00 03 E8"}),
              Headers(t.sent, 20));
    EXPECT_EQ(7 + 1000u, FromHex(t.sent[2]).size());  // no Le after the data

    struct ReadCase {
        const char* name;
        bool large;
        size_t commands;
        const char* firstHeader;
        const char* lastHeader;
    };
    // The headers are compared with whole commands, since a read carries no data. The large
    // setting changes both the piece size and the length field, from one byte to 00 and two bytes.
    const ReadCase cases[] = {
        {"232-byte pieces", false, 39, "80 B0 00 05 E8", "80 B0 22 75 B8"},     // 38 x 232, then 184 at 8821
        {"4000-byte pieces", true, 3, "80 B0 00 05 00 0F A0", "80 B0 1F 45 00 03 E8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.SetLargeRead(c.large);
        t.ClearTrace();
        std::vector<uint8_t> back(9000, 0);
        ASSERT_EQ(CKR_OK, t.cmdReadBinary(0xB100, back.data(), 5, 9000));
        EXPECT_EQ(data, back);
        ASSERT_EQ(c.commands, t.sent.size());
        EXPECT_EQ(c.firstHeader, t.sent.front());
        EXPECT_EQ(c.lastHeader, t.sent.back());
    }

    // Exactly one full piece must give one command, with no empty read after it.
    t.SetLargeRead(true);
    t.ClearTrace();
    std::vector<uint8_t> one(4000);
    ASSERT_EQ(CKR_OK, t.cmdReadBinary(0xB100, one.data(), 0, 4000));
    EXPECT_EQ(1u, t.sent.size());
    t.ClearTrace();
    // A short write keeps the one-byte length (0x64 for 100) even with large reads on. The offset
    // is split over the two parameter bytes, 10 and F0.
    ASSERT_EQ(CKR_OK, t.cmdWriteBinary(0xB100, 0x10F0, data.data(), 100));
    EXPECT_EQ("80 D6 10 F0 64", t.sent.at(0).substr(0, 14));
}

TEST(TokenFiles, OffsetBeyondTheFileAddressIsRefusedBeforeSending) {
    ModelToken t(ImageWithFiles());
    std::vector<uint8_t> buf(4000);
    t.ClearTrace();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.cmdReadBinary(0, buf.data(), 0xFF00, 4000));   // would wrap to 0x0EA0
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.cmdWriteBinary(0, 0xFF00, buf.data(), 4000));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.cmdReadBinary(0, buf.data(), 0x10000, 1));
    // Added in 32 bits, 0xFFFFFFFF + 2 would give 1 and pass a check on the sum.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.cmdReadBinary(0, buf.data(), 0xFFFFFFFFu, 2));  // no 32-bit wrap either
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.cmdReadBinary(0, nullptr, 0, 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.cmdWriteBinary(0, 0, buf.data(), 0));
    EXPECT_TRUE(t.sent.empty());
    // The last byte of the address range is still reachable.
    t.AnswerNext(0x9000, "80 D6");
    // Offset plus length may reach 0x10000 but not exceed it. No file was selected in this test,
    // so the scripted 9000 stands in for the model's answer.
    EXPECT_EQ(CKR_OK, t.cmdWriteBinary(0, 0xFFFF, buf.data(), 1));
    EXPECT_EQ("80 D6 FF FF 01 00", t.sent.at(0));
}

TEST(TokenFiles, AccessRefusalsAndStatusWords) {
    ModelToken t(ImageWithFiles());
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    uint8_t buf[16] = {0};

    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA002));  // readable by anyone, writable by the user
    EXPECT_EQ(CKR_OK, t.cmdReadBinary(0, buf, 0, 16));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, t.cmdWriteBinary(0, 0, buf, 16));
    // The verified state is set in the model directly; the same write that was refused above now
    // gets as far as the size check.
    SetVerified(t.model, "sec.user", kSampleAppPath);
    EXPECT_EQ(CKR_DEVICE_MEMORY, t.cmdWriteBinary(0, 8190, buf, 16));  // past the end of the file: 6A84
    // 8176 + 16 is 8192, exactly the file's size, so this write still fits.
    EXPECT_EQ(CKR_OK, t.cmdWriteBinary(0, 8176, buf, 16));

    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xB101));  // never
    // The user is still verified here, so the refusal comes from the file's own access setting. A
    // refused read gives the general device error, while a refused write reports a missing login.
    EXPECT_EQ(CKR_DEVICE_ERROR, t.cmdReadBinary(0, buf, 0, 16));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, t.cmdWriteBinary(0, 0, buf, 16));

    // Re-selecting the application clears the security state: A003 is the user's again.
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xA003));
    EXPECT_EQ(CKR_DEVICE_ERROR, t.cmdReadBinary(0, buf, 0, 16));

    struct SwCase { uint16_t sw; CK_RV rv; };
    // Two status words have a result of their own, full memory and missing login; the other two
    // fall back to the device error.
    const SwCase writeCases[] = {{0x6A84, CKR_DEVICE_MEMORY}, {0x6982, CKR_USER_NOT_LOGGED_IN},
                                 {0x6A82, CKR_DEVICE_ERROR}, {0x6581, CKR_DEVICE_ERROR}};
    for (const auto& c : writeCases) {
        SCOPED_TRACE(c.sw);
        t.AnswerNext(c.sw, "80 D6");
        EXPECT_EQ(c.rv, t.cmdWriteBinary(0, 0, buf, 16));
    }
    // A piece shorter than asked is a failed read, not a partly filled buffer.
    t.ReplyNext("01 02 03 90 00", "80 B0");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.cmdReadBinary(0, buf, 0, 16));
}

TEST(TokenFiles, WritesStopAtTheFirstFailingPiece) {
    ModelToken t(ImageWithFiles());
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    ASSERT_EQ(CKR_OK, t.SelectFileEx(0xB100));
    const std::vector<uint8_t> data = Pattern(9000);
    t.ClearTrace();
    // The last argument lets one matching command through, so the second piece is the one refused.
    t.AnswerNext(0x6A84, "80 D6", 1);
    EXPECT_EQ(CKR_DEVICE_MEMORY, t.cmdWriteBinary(0, 0, data.data(), 9000));
    EXPECT_EQ(2u, t.sent.size());
    std::vector<uint8_t> back(4000);
    // The first piece stays written: a failed write is not rolled back, and the caller must expect
    // a partly changed file.
    ASSERT_EQ(CKR_OK, t.cmdReadBinary(0, back.data(), 0, 4000));
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4000), back);
}

TEST(TokenFiles, DeleteUnderSecureMessaging) {
    ModelToken t(ImageWithFiles());
    ASSERT_EQ(CKR_OK, SelectSampleApp(t));
    t.ClearTrace();
    ASSERT_EQ(CKR_OK, t.DeleteFile(2, 0xB100));
    ASSERT_EQ(2u, t.sent.size());
    // A challenge is fetched before the protected command, so one deletion costs two exchanges.
    // The length 06 covers the two identifier bytes and the MAC.
    EXPECT_EQ("00 84 00 00 08", t.sent[0]);
    EXPECT_EQ("84 EE 02 00 06 B1 00", t.sent[1].substr(0, 20));
    EXPECT_EQ(11u, FromHex(t.sent[1]).size());  // data and a 4-byte MAC, no Le
    uint32_t size = 0;
    EXPECT_EQ(CKR_DEVICE_ERROR, t.SelectFile(0xB100, &size));
    EXPECT_EQ(CKR_DEVICE_ERROR, t.DeleteFile(2, 0xB100));

    // An application directory of the MF.
    EXPECT_EQ(CKR_OK, t.DeleteFile(1, 0x2001));
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, SelectSampleApp(t));
}

TEST(TokenFiles, SpaceQueries) {
    ModelToken t;
    uint32_t total = 1, freeBytes = 1;
    ASSERT_EQ(CKR_OK, t.GetTotalSpace(&total));
    EXPECT_EQ("00 CA 01 82 00", t.sent.back());
    EXPECT_EQ(65536u, total);
    ASSERT_EQ(CKR_OK, t.GetFreeSpace(&freeBytes));
    EXPECT_EQ("80 EA 00 02 05", t.sent.back());
    EXPECT_GT(freeBytes, 0u);
    EXPECT_LT(freeBytes, total);

    t.ReplyNext("00 00 00 40 00 00 00 00 90 00");  // 8 bytes
    EXPECT_EQ(CKR_DATA_INVALID, t.GetTotalSpace(&total));
    // A failed query clears the output, so the 65536 from the earlier call cannot pass for a fresh
    // answer.
    EXPECT_EQ(0u, total);
    // The answer has five bytes, and the value runs to the last of them: 0x10000. Stopping after
    // four would give 256.
    t.ReplyNext("00 00 01 00 00 90 00");
    ASSERT_EQ(CKR_OK, t.GetFreeSpace(&freeBytes));
    EXPECT_EQ(65536u, freeBytes);
    t.AnswerNext(0x6D00);
    EXPECT_EQ(CKR_DEVICE_ERROR, t.GetFreeSpace(&freeBytes));
    EXPECT_EQ(0u, freeBytes);
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, t.GetTotalSpace(nullptr));

    EXPECT_EQ(0xA001, t.GetAreaFileId(0));
    EXPECT_EQ(0xA003, t.GetAreaFileId(2));
    EXPECT_EQ(0xFFFF, t.GetAreaFileId(3));
}

TEST(TokenFiles, ModeAndParameterCommands) {
    ModelToken t;
    // A missing record reads as "none" and an empty one as "", which the zero-length case below
    // depends on.
    auto record = [&t](const std::string& key) {
        auto it = t.model.State().records.find(key);
        return it == t.model.State().records.end() ? std::string("none") : ToHex(it->second);
    };
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.CmdD2(0));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.CmdD2(3));
    EXPECT_TRUE(t.sent.empty());
    struct D2Case { uint32_t selector; const char* sent; const char* mode; };
    // The selector and the parameter byte are crossed: 1 sends 02 and 2 sends 01.
    for (const D2Case& c : {D2Case{1, "80 D2 02 00 00", "02"}, D2Case{2, "80 D2 01 00 00", "01"}}) {
        SCOPED_TRACE(c.selector);
        ASSERT_EQ(CKR_OK, t.CmdD2(c.selector));
        EXPECT_EQ(c.sent, t.sent.back());
        EXPECT_EQ(c.mode, record("cfg/d2-mode"));
    }
    std::vector<uint8_t> d16(16);
    for (size_t i = 0; i < 16; ++i) d16[i] = uint8_t(0xC0 + i);
    ASSERT_EQ(CKR_OK, t.CmdD2Data(d16.data(), 16));
    EXPECT_EQ("80 D2 02 00 10 " + ToHex(d16), t.sent.back());
    EXPECT_EQ(ToHex(d16), record("cfg/d2-data"));
    t.ClearTrace();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.CmdD2Data(d16.data(), 15));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.CmdD2Data(nullptr, 16));
    EXPECT_TRUE(t.sent.empty());
    t.AnswerNext(0x6985, "80 D2");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.CmdD2(1));

    const uint8_t id[2] = {0x12, 0x34};
    const uint8_t d[3] = {1, 2, 3};
    // The length 06 counts two identifier bytes, one byte for the data length and three data
    // bytes.
    ASSERT_EQ(CKR_OK, t.Cmd52(id, d, 3));
    EXPECT_EQ("80 52 4D 6B 06 12 34 03 01 02 03", t.sent.back());
    EXPECT_EQ("01 02 03", record("cfg/52/1234"));
    std::vector<uint8_t> d77(77, 0x5E);
    ASSERT_EQ(CKR_OK, t.Cmd52(id, d77.data(), 77));  // 80 bytes in all: the largest record
    EXPECT_EQ(ToHex(d77), record("cfg/52/1234"));
    // No data is a valid call: the record is left present but empty, not removed.
    ASSERT_EQ(CKR_OK, t.Cmd52(id, nullptr, 0));
    EXPECT_EQ("80 52 4D 6B 03 12 34 00", t.sent.back());
    EXPECT_EQ("", record("cfg/52/1234"));
    t.ClearTrace();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.Cmd52(id, d77.data(), 78));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, t.Cmd52(nullptr, d, 3));
    EXPECT_TRUE(t.sent.empty());
    t.AnswerNext(0x6A80, "80 52");
    EXPECT_EQ(CKR_DEVICE_ERROR, t.Cmd52(id, d, 3));
}
