/*
 * Feeds short literal texts to the ini reader and compares the sections, keys and values that come
 * out, then checks the writing side and the string helpers. The tables pair an input with its
 * expected outcome, and SCOPED_TRACE names the row that failed. The conversion test depends on the
 * process-wide character-type locale, so it puts back what it changed.
 */
#include "share/source/multilang/inifile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <vector>

using tarvo::IniFile;
using tarvo::IniSection;

namespace {

TEST(LangIniFile, EntriesKeysAndIntegerIds) {
    IniFile ini;
    ASSERT_TRUE(ini.LoadFromText("[Lang]\nTitle = Hello world \n100=Yes\n; dropped\n# dropped too\nHello\n"));
    IniSection* lang = ini.GetSection("Lang");
    ASSERT_NE(nullptr, lang);
    // The value is everything after '=', so the blanks at both of its ends stay, while the key
    // loses its trailing blank.
    EXPECT_EQ(" Hello world ", lang->Get("Title"));
    EXPECT_EQ("Yes", lang->Get(100));
    // The two comment lines and the bare word Hello add no entry, and they do not fail the load
    // either.
    EXPECT_EQ(2u, lang->Entries().size());
    EXPECT_EQ("DEFAULT_F94174A7C1D94A0E9D57739193CF18CC", lang->Get("absent"));
    EXPECT_EQ(nullptr, ini.GetSection("lang"));  // case matters
}

TEST(LangIniFile, HeaderForms) {
    struct Case {
        const char* line;
        const char* section;
    };
    // The name runs to the last ']' on the line: "[a]]" gives "a]", and "[a]b" drops the b. Blanks
    // before the bracket are skipped, those inside it belong to the name.
    const Case cases[] = {{"  [Lang]", "Lang"}, {"[ Lang ]", " Lang "}, {"[a]b", "a"}, {"[a]]", "a]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string key, value;
        EXPECT_EQ(tarvo::kIniLineSection, tarvo::ParseIniLine(c.line, key, value));
        EXPECT_EQ(c.section, key);
    }
    std::string key, value;
    // A header without its closing bracket is passed over, never a crash.
    EXPECT_EQ(tarvo::kIniLineOther, tarvo::ParseIniLine("[abc", key, value));
    EXPECT_EQ(tarvo::kIniLineComment, tarvo::ParseIniLine("  ;x", key, value));
    EXPECT_EQ(tarvo::kIniLineOther, tarvo::ParseIniLine("   ", key, value));
    IniFile ini;
    // The broken header does not end section S, so k=v after it is still stored there.
    EXPECT_TRUE(ini.LoadFromText("[S]\n[abc\nk=v\n"));
    ASSERT_NE(nullptr, ini.GetSection("S"));
    EXPECT_EQ("v", ini.GetSection("S")->Get("k"));
}

TEST(LangIniFile, ReadingFailures) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        size_t sections;
    };
    // Reading stops at the failing line and keeps what was built before it: a duplicate key leaves
    // S in place (1 section), while a key before any header leaves 0 because [S] is never reached.
    const Case cases[] = {
        {"key before header", "k=v\n[S]\n", false, 0},
        {"duplicate key", "[S]\nk=1\nk=2\n", false, 1},
        {"empty header", "[]\n", false, 0},
        {"no final LF, no header", "k=v", false, 0},
        {"stray word only", "a", true, 0},
        {"no final LF", "[S]\nk=v", true, 1},
        {"repeated header", "[S]\na=1\n[T]\n[S]\nb=2\n", true, 2},
        {"bytes above 0x7F", "[\xC3\xA9t\xE9]\n\xEF\xBB\xBFk\xFF=\xFE\x80\n\t\xA0\n", true, 1},
        {"header without bracket only", "[abc\n", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IniFile ini;
        EXPECT_EQ(c.ok, ini.LoadFromText(c.text));
        EXPECT_EQ(c.sections, ini.SectionCount());
    }
    IniFile ini;
    ASSERT_TRUE(ini.LoadFromText("[S]\na=1\n[T]\n[S]\nb=2\n"));
    EXPECT_EQ("1", ini.GetSection("S")->Get("a"));
    EXPECT_EQ("2", ini.GetSection("S")->Get("b"));
    EXPECT_EQ("v", [] {
        IniFile f;
        f.LoadFromText("[S]\nk=v");
        return f.GetSection("S")->Get("k");
    }());
    // An empty text and a missing file leave the sections as they were.
    EXPECT_FALSE(ini.LoadFromText(""));
    EXPECT_FALSE(ini.Load("/nonexistent/x.ini"));
    EXPECT_EQ(2u, ini.SectionCount());
    EXPECT_EQ(nullptr, ini.AddSection(""));
    EXPECT_EQ(2u, ini.SectionCount());
}

TEST(LangIniFile, InsertAndSet) {
    IniSection s("S");
    EXPECT_TRUE(s.Insert("k", "1"));
    EXPECT_FALSE(s.Insert("k", "2"));
    EXPECT_EQ("1", s.Get("k"));
    s.Set("k", "3");
    EXPECT_EQ("3", s.Get("k"));
    // An integer key is stored as its decimal text, so -7 and "-7" name the same entry.
    EXPECT_TRUE(s.Insert(-7, "neg"));
    EXPECT_EQ("neg", s.Get("-7"));
}

TEST(LangIniFile, Unescaping) {
    struct Case {
        const char* name;
        std::string raw;
        std::string value;
    };
    // These are C++ literals, so each doubled backslash is a single one in the input. In the path,
    // \d is no known escape and stays, while \n turns into a line feed. A raw 0x01 byte comes out
    // as a backslash and the letter r, not as a carriage return.
    const Case cases[] = {
        {"newline", "a\\nb", "a\nb"},
        {"escaped backslash before n", "a\\\\nb", "a\\nb"},
        {"path", "C:\\dir\\new", "C:\\dir\new"},
        {"four backslashes", "x\\\\\\\\y", "x\\y"},
        {"unknown escape", "p\\q", "p\\q"},
        {"marker byte", "a\x01z", "a\\rz"},
        {"tab and return", "\\t\\r", "\t\r"},
        {"trailing CR stays", "v\r", "v\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key, value;
        ASSERT_EQ(tarvo::kIniLineEntry, tarvo::ParseIniLine(" key\t= " + c.raw, key, value));
        EXPECT_EQ("key", key);
        EXPECT_EQ(" " + c.value, value);
    }
}

TEST(LangIniFile, CrLfFileKeepsCrInValues) {
    char tmpl[] = "/tmp/qv_lang_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(tmpl, std::ios::binary);
        out << "[Lang]\r\nTitle=Hi\r\n\r\n";
    }
    IniFile ini;
    bool ok = ini.Load(tmpl);
    // Removed before the assertions, since a failing ASSERT returns from the test and would leave
    // the file behind.
    unlink(tmpl);
    ASSERT_TRUE(ok);
    ASSERT_NE(nullptr, ini.GetSection("Lang"));  // the name comes out clean
    EXPECT_EQ("Hi\r", ini.GetSection("Lang")->Get("Title"));
}

TEST(LangIniFile, SerializeCountsThenWrites) {
    IniFile ini;
    EXPECT_EQ(0u, ini.Serialize(nullptr));
    ini.AddSection("B")->Insert("x", "1");
    ini.AddSection("A");
    size_t size = ini.Serialize(nullptr);
    // Three lines of 5 bytes make 15; the 16th is a terminating NUL, which the expected string
    // takes in through its explicit length. A comes out before B although B was added first.
    ASSERT_EQ(16u, size);
    std::vector<char> buf(size, '#');
    EXPECT_EQ(size, ini.Serialize(buf.data()));
    EXPECT_EQ(std::string("[A]\r\n[B]\r\nx=1\r\n", 16), std::string(buf.data(), size));
    // A section alone fills exactly its count.
    const IniSection* b = ini.GetSection("B");
    std::vector<char> exact(b->Serialize(nullptr));
    ASSERT_EQ(5u, exact.size());
    EXPECT_EQ(5u, b->Serialize(exact.data()));
    EXPECT_EQ("x=1\r\n", std::string(exact.begin(), exact.end()));
}

TEST(LangIniFile, ReplaceAllRescansFromStart) {
    std::string text = "aaab";
    // Goes aaab, aab, ab, b: each replacement forms a new match with the text before it, which a
    // single forward pass would miss.
    tarvo::ReplaceAll(text, "ab", "b");
    EXPECT_EQ("b", text);
    std::string grows = "xax";
    tarvo::ReplaceAll(grows, "a", "aa");  // would never end if rescanned; replaced once per occurrence
    EXPECT_EQ("xaax", grows);
    std::string blanks = " \t ";
    tarvo::TrimBlanks(blanks, 3);
    EXPECT_EQ(" \t ", blanks);
}

TEST(LangIniFile, WideNarrowConversions) {
    EXPECT_EQ("", tarvo::WideToNarrow(L"", true));
    EXPECT_EQ(L"", tarvo::NarrowToWide("", true));
    std::wstring longWide(5000, L'w');
    longWide += L"end";
    std::string narrow = tarvo::WideToNarrow(longWide, true);
    EXPECT_EQ(std::string(5000, 'w') + "end", narrow);
    EXPECT_EQ(longWide, tarvo::NarrowToWide(narrow, true));
    // Under the C locale a character outside ASCII cannot be narrowed: the whole result is empty.
    EXPECT_EQ("", tarvo::WideToNarrow(L"ab\u00e9", true));
    // The caller's character-type locale is restored.
    const char* before = setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale call may overwrite the string that before points to.
    std::string saved = before ? before : "";
    tarvo::NarrowToWide("abc", true);
    EXPECT_EQ(saved, setlocale(LC_CTYPE, nullptr));
    // Under a UTF-8 locale multibyte text converts both ways.
    if (setlocale(LC_CTYPE, "C.UTF-8")) {
        std::string utf8 = "caf\xC3\xA9";
        EXPECT_EQ(L"caf\u00e9", tarvo::NarrowToWide(utf8, true));
        EXPECT_EQ(utf8, tarvo::WideToNarrow(L"caf\u00e9", true));
        // 0xFF never occurs in UTF-8, and one bad byte empties the whole result instead of leaving
        // "bad".
        EXPECT_EQ(L"", tarvo::NarrowToWide("bad\xFF", true));
        setlocale(LC_CTYPE, saved.c_str());
    }
}

}  // namespace
