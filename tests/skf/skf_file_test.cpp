// SKF files of the product against the virtual token: the directory listing, names, reads and writes at the
// ends of a file, rights, and a second process that sees new files at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "skf.h"
#include "skf_test.h"

namespace {

using skftest::Checks;
using skftest::DeviceName;
using skftest::InProcess;
using skftest::FormattedTokenTest;
using skftest::kSoPin;
using skftest::kUserPin;
using skftest::OpenApp;
using skftest::S;

// Exercises creating, listing, reading, writing and deleting files through the SKF calls, with the
// expected answers written into the tests. The scenarios work on an opened application of a
// formatted token, create the files they need and compare return codes, lengths and contents,
// gathering failures in a Checks object. Listings go through List, which keeps the NULs, so that
// one exact comparison shows names, order and terminators. The last test splits the work between
// two processes.
class SkfFileTest : public FormattedTokenTest {};

// Returns the raw list: each name with its NUL, then one more NUL. Building the string from
// pointer and size keeps the NULs inside it, and an empty directory gives a single NUL.
std::string List(Checks& c, HAPPLICATION app) {
    char names[2048];
    ULONG size = sizeof names;
    c.Rv(__LINE__, "list", SAR_OK, SKF_EnumFiles(app, names, &size));
    return std::string(names, size);
}

TEST_F(SkfFileTest, ListingAndNames) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("names");
        HAPPLICATION app = OpenApp(c);
        SKF_EXPECT(c, List(c, app) == std::string(1, '\0'));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateFile(app, S("A"), 10, 0xFF, 0xFF));
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateFile(app, S("BC"), 10, 0xFF, 0xFF));
        SKF_EXPECT_RV(c, SAR_FILE_ALREADY_EXIST, SKF_CreateFile(app, S("A"), 10, 0xFF, 0xFF));
        // The length 6 is needed because the literal has NULs inside: 2 bytes for A, 3 for BC and
        // 1 at the end.
        SKF_EXPECT(c, List(c, app) == std::string("A\0BC\0\0", 6));
        char names[8];
        std::memset(names, 'x', sizeof names);
        ULONG size = 5;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_EnumFiles(app, names, &size));
        // A short listing buffer stays untouched and size is not raised to the needed 6, unlike a
        // short SKF_ReadFile, which reports the length.
        SKF_EXPECT(c, size == 5 && names[0] == 'x');

        // A name is made once, also when a free entry lies before the file of that name.
        SKF_EXPECT_RV(c, SAR_OK, SKF_DeleteFile(app, S("A")));
        SKF_EXPECT_RV(c, SAR_FILE_ALREADY_EXIST, SKF_CreateFile(app, S("BC"), 10, 0xFF, 0xFF));
        SKF_EXPECT(c, List(c, app) == std::string("BC\0\0", 4));
        SKF_EXPECT_RV(c, SAR_FILE_NOT_EXIST, SKF_DeleteFile(app, S("A")));

        // A 32-character name fills its field without a terminator.
        const std::string longName(32, 'N');
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateFile(app, S(longName), 20, 0x10, 0x01));
        // The long name comes first: it takes the entry that A left free in front of BC.
        SKF_EXPECT(c, List(c, app) == longName + std::string(1, '\0') + std::string("BC\0\0", 4));
        FILEATTRIBUTE info;
        SKF_EXPECT_RV(c, SAR_OK, SKF_GetFileInfo(app, S(longName), &info));
        SKF_EXPECT(c, std::memcmp(info.FileName, longName.data(), 32) == 0);
        SKF_EXPECT(c, info.FileSize == 20 && info.ReadRights == 0x10 && info.WriteRights == 0x01);
        SKF_EXPECT_RV(c, SAR_FILE_NOT_EXIST, SKF_GetFileInfo(app, S("nothing"), &info));
        return c.Failures();
    }));
}

TEST_F(SkfFileTest, ReadsAndWritesAtTheEnd) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("ends");
        HAPPLICATION app = OpenApp(c);
        SKF_EXPECT_RV(c, SAR_OK, SKF_CreateFile(app, S("F"), 100, 0xFF, 0xFF));
        std::vector<BYTE> data(100);
        for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i);
        SKF_EXPECT_RV(c, SAR_OK, SKF_WriteFile(app, S("F"), 0, data.data(), 100));
        SKF_EXPECT_RV(c, SAR_NO_ROOM, SKF_WriteFile(app, S("F"), 90, data.data(), 20));
        // 0xFFFFFFF0 + 20 wraps to 4 in 32 bits, which would look like an end inside the file.
        SKF_EXPECT_RV(c, SAR_NO_ROOM, SKF_WriteFile(app, S("F"), 0xFFFFFFF0u, data.data(), 20));

        BYTE out[32];
        ULONG len = sizeof out;
        // A read across the end is cut to the 100 - 90 = 10 bytes left, while the write of the
        // same range above is refused as a whole.
        SKF_EXPECT_RV(c, SAR_OK, SKF_ReadFile(app, S("F"), 90, 20, out, &len));
        SKF_EXPECT(c, len == 10 && std::memcmp(out, data.data() + 90, 10) == 0);
        len = 0;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ReadFile(app, S("F"), 90, 20, nullptr, &len));
        SKF_EXPECT_RV(c, 10, len);
        // The length word is the buffer's room.
        len = 9;
        SKF_EXPECT_RV(c, SAR_BUFFER_TOO_SMALL, SKF_ReadFile(app, S("F"), 90, 20, out, &len));
        SKF_EXPECT_RV(c, 10, len);
        len = sizeof out;
        // At the very end a read with a buffer fails, but the size query at the same offset
        // succeeds with 0. len starts at 7 there, so the 0 must come from the call.
        SKF_EXPECT_RV(c, SAR_FILEERR, SKF_ReadFile(app, S("F"), 100, 20, out, &len));
        len = 7;
        SKF_EXPECT_RV(c, SAR_OK, SKF_ReadFile(app, S("F"), 100, 20, nullptr, &len));
        SKF_EXPECT_RV(c, 0, len);
        return c.Failures();
    }));
}

// Files are only as big as the token's free space allows.
TEST_F(SkfFileTest, NoRoom) {
    SKF_EXPECT_SCENARIO(InProcess([] {
        Checks c("room");
        HAPPLICATION app = OpenApp(c);
        SKF_EXPECT_RV(c, SAR_NO_ROOM, SKF_CreateFile(app, S("big"), 64 * 1024, 0xFF, 0xFF));
        // A refused file must not leave an entry behind.
        SKF_EXPECT(c, List(c, app) == std::string(1, '\0'));
        return c.Failures();
    }));
}

// One right and the results it should give under each login; the same three hold for reading and
// writing.
struct RightsCase {
    const char* name;
    ULONG rights;
    ULONG nobody;  // the result with nobody logged in, then with the user, then with the administrator
    ULONG user;
    ULONG admin;
};

// The rights of a file against the slot's login state, for reading and writing alike.
TEST_F(SkfFileTest, RightsPerLogin) {
    const RightsCase cases[] = {
        {"anyone", SECURE_ANYONE_ACCOUNT, SAR_OK, SAR_OK, SAR_OK},
        {"user", SECURE_USER_ACCOUNT, SAR_USER_NOT_LOGGED_IN, SAR_OK, SAR_USER_NOT_LOGGED_IN},
        {"administrator", SECURE_ADM_ACCOUNT, SAR_USER_NOT_LOGGED_IN, SAR_USER_NOT_LOGGED_IN, SAR_OK},
        {"nobody", SECURE_NEVER_ACCOUNT, SAR_FILEERR, SAR_FILEERR, SAR_FILEERR},
    };
    SKF_EXPECT_SCENARIO(InProcess([&] {
        Checks c("rights");
        HAPPLICATION app = OpenApp(c);
        // Each right gets two files, so that reading and writing are judged apart: r- carries it
        // as the read right and w- as the write right. They are made before the logins.
        for (const RightsCase& r : cases) {
            SKF_EXPECT_RV(c, SAR_OK, SKF_CreateFile(app, S(std::string("r-") + r.name), 8, r.rights, 0xFF));
            SKF_EXPECT_RV(c, SAR_OK, SKF_CreateFile(app, S(std::string("w-") + r.name), 8, 0xFF, r.rights));
        }
        ULONG count = 0;
        const struct {
            const char* who;
            std::function<void()> login;
            // Picks the column of the table: with &RightsCase::user, r.*who.expected is r.user.
            ULONG RightsCase::*expected;
        } logins[] = {
            {"nobody", [] {}, &RightsCase::nobody},
            {"user", [&] { SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(app, USER_TYPE, S(kUserPin), &count)); },
             &RightsCase::user},
            {"administrator",
             [&] { SKF_EXPECT_RV(c, SAR_OK, SKF_VerifyPIN(app, ADMIN_TYPE, S(kSoPin), &count)); },
             &RightsCase::admin},
        };
        // The order matters, as nothing logs out in between: nobody has to come first. After the
        // administrator's PIN the user's files are refused again, so the later login replaces the
        // earlier.
        for (const auto& who : logins) {
            who.login();
            for (const RightsCase& r : cases) {
                const std::string what = std::string(who.who) + ", " + r.name;
                BYTE out[8] = {0};
                ULONG len = sizeof out;
                c.Rv(__LINE__, "read " + what, r.*who.expected,
                     SKF_ReadFile(app, S(std::string("r-") + r.name), 0, 8, out, &len));
                c.Rv(__LINE__, "write " + what, r.*who.expected,
                     SKF_WriteFile(app, S(std::string("w-") + r.name), 0, out, 8));
            }
        }
        return c.Failures();
    }));
}

// Nothing of the directory is kept: a process with the application open sees another's new file at once.
TEST_F(SkfFileTest, SecondProcessSeesNewFiles) {
    // The first step lists the directory while it is empty, so a listing remembered from then
    // would make the third step fail.
    SKF_EXPECT_SCENARIO(skftest::SeenAtOnceByAnotherProcess(
        [](Checks& c, HAPPLICATION app) { SKF_EXPECT(c, List(c, app) == std::string(1, '\0')); },
        [](Checks& c, HAPPLICATION app) {
            SKF_EXPECT_RV(c, SAR_OK, SKF_CreateFile(app, S("shared"), 4, 0xFF, 0xFF));
            SKF_EXPECT_RV(c, SAR_OK, SKF_WriteFile(app, S("shared"), 0, reinterpret_cast<BYTE*>(S("data")), 4));
        },
        [](Checks& c, HAPPLICATION app) {
            SKF_EXPECT(c, List(c, app) == std::string("shared\0\0", 8));
            BYTE out[4];
            ULONG len = sizeof out;
            SKF_EXPECT_RV(c, SAR_OK, SKF_ReadFile(app, S("shared"), 0, 4, out, &len));
            SKF_EXPECT(c, len == 4 && std::memcmp(out, "data", 4) == 0);
        }));
}

}  // namespace
