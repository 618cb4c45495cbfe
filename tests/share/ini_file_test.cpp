/*
 * Writes small INI texts to a temporary file, loads them through CIniFile and checks what lookups,
 * counts and saves then give. The fixture holds one path per test; a case puts raw bytes there,
 * builds a CIniFile on the path and calls Load, and the save case compares the file byte for byte
 * afterwards. The last case leaves the file's content aside and edits sections, entries and
 * comments in memory, by name and by index.
 */
#include "share/source/ini_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

class IniFileTest : public ::testing::Test {
protected:
    // mkstemp fills in the X characters of tmpl and creates the file, so the descriptor can be
    // closed at once and only the path is kept.
    void SetUp() override {
        char tmpl[] = "/tmp/qv_ini_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = tmpl;
    }
    void TearDown() override { unlink(m_path.c_str()); }

    // Binary mode keeps \r\n and bytes such as 0xEF as given, and the stream closes on return, so
    // a Load that follows sees the whole text.
    void Write(const std::string& content) {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string Read() {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string m_path;
};

TEST_F(IniFileTest, LineRulesCommentsAndCaseFolding) {
    // The marker that comes first in a line decides its kind: 'abc;def' is a comment 'def' and
    // loses 'abc', 'a=b;c' is an entry with value 'b;c', and 'x[y]' opens section 'y'.
    Write(";top\n#second\n[Main]\n  key = value\nabc;def\na=b;c\nbare\nx[y]\nPort=1\n[Main]\nlate=1\n");
    CIniFile ini(m_path);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ("top", ini.HeaderComment(0));
    EXPECT_EQ("second", ini.HeaderComment(1));
    EXPECT_EQ(2u, ini.HeaderCommentCount());
    // '[Main]', 'y', and the second 'Main'.
    ASSERT_EQ(3u, ini.SectionCount());
    EXPECT_EQ("Main", ini.SectionName(0));
    EXPECT_EQ("y", ini.SectionName(1));
    // Blanks around '=' belong to the name and the value, so the lookup needs the two leading
    // spaces and the trailing one.
    EXPECT_EQ(0, ini.FindEntry(0, "  key "));
    EXPECT_EQ(" value", ini.GetValue("Main", "  key "));
    EXPECT_EQ("def", ini.SectionComment("Main", 0));
    EXPECT_EQ("b;c", ini.GetValue("main", "A"));
    EXPECT_GE(ini.FindEntry(0, "bare"), 0);
    EXPECT_EQ("", ini.GetValue("Main", "bare", "x"));
    // 'Port' came after 'x[y]' so it lives in y; 'late' follows the repeated header and goes to the first Main.
    EXPECT_EQ("1", ini.GetValue("Y", "PORT", "x"));
    EXPECT_EQ("1", ini.GetValue("main", "late", "x"));
    // The repeated header makes a section of its own at index 2, but entries are filed by name and
    // land in index 0, so this one stays empty.
    EXPECT_EQ(0u, ini.EntryCount(2u));
    EXPECT_EQ("x", ini.GetValue("nope", "Port", "x"));
}

TEST_F(IniFileTest, CrLfReadsLikeLf) {
    Write("[S]\r\nk=v\r\n;c\r\n\r\n");
    CIniFile a(m_path);
    ASSERT_TRUE(a.Load());
    // Both objects use the same path, so a has to be loaded before this text replaces the first.
    Write("[S]\nk=v\n;c\n\n");
    CIniFile b(m_path);
    ASSERT_TRUE(b.Load());
    EXPECT_EQ(a.GetValue("S", "k"), b.GetValue("S", "k"));
    // Comparing a with b alone would also pass if both lookups failed, so one side is pinned to
    // the literal.
    EXPECT_EQ("v", a.GetValue("S", "k"));
    EXPECT_EQ(a.SectionComment(0u, 0), b.SectionComment(0u, 0));
}

TEST_F(IniFileTest, MalformedLinesNeverCrash) {
    struct Case {
        const char* name;
        std::string content;
        bool loaded;
        std::string output;
    };
    // A tab is character 9, and 0xEF read as a signed char is 239 - 256 = -17. Such a byte stops
    // the load when it begins a line; high bytes after 'k=' do not.
    const Case cases[] = {
        {"tab first", "[S]\nk=1\n\tx=2\n", false, "Failing on char 9\n"},
        {"byte-order mark", "\xEF\xBB\xBF[S]\nk=1\n", false, "Failing on char -17\n"},
        {"high byte later in line", "[S]\nk=\xC3\xA9\xFF\n", true, ""},
        {"header without bracket", "[S]\n[abc\nk=1\n", true, ""},
        {"only a bracket", "[\n", false, ""},
        {"over-long line", "[S]\nk=" + std::string(100000, 'v') + "\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.content);
        CIniFile ini(m_path);
        // Load reports the offending character on stdout. Each capture must be ended before the
        // next begins, since gtest allows one stdout capture at a time.
        testing::internal::CaptureStdout();
        bool loaded = ini.Load();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.loaded, loaded);
        EXPECT_EQ(c.output, out);
    }
    // The header without a bracket leaves the current section as it was.
    Write("[S]\n[abc\nk=1\n");
    CIniFile ini(m_path);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(1u, ini.SectionCount());
    EXPECT_EQ("1", ini.GetValue("S", "k"));
    // Lines read before a failing line stay.
    Write("[S]\nk=1\n\tbad\n");
    CIniFile partial(m_path);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(partial.Load());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("1", partial.GetValue("S", "k"));
}

TEST_F(IniFileTest, OnlyCommentsFailsButKeepsThem) {
    Write(";one\n#two\n");
    CIniFile ini(m_path);
    // A false result does not mean an empty object: the comments read so far remain.
    EXPECT_FALSE(ini.Load());
    EXPECT_EQ(2u, ini.HeaderCommentCount());
    CIniFile missing("/nonexistent/dir/file.ini");
    EXPECT_FALSE(missing.Load());
    EXPECT_FALSE(missing.Save());
}

TEST_F(IniFileTest, SaveWritesHeadersCommentsEntriesAndRoundTrips) {
    // 'k0' and ';c0' come before any header, so they go to a section with an empty name, saved as
    // '[]'. ';c0' is that section's comment, not a header comment, because the section already
    // exists by then.
    Write("k0=v0\n;c0\n[A]\nk=1\n;under A\nempty=\n[A]\nz=2\n");
    CIniFile ini(m_path);
    ASSERT_TRUE(ini.Load());
    ini.AddHeaderComment("head");
    ASSERT_TRUE(ini.Save());
    // Within a section comments are written before entries, an empty value loses its '=', and 'z'
    // moves up to the first [A], leaving the second one bare.
    EXPECT_EQ(";head\r\n\r\n[]\r\n;c0\r\nk0=v0\r\n\r\n[A]\r\n;under A\r\nk=1\r\nempty\r\nz=2\r\n\r\n[A]\r\n\r\n",
              Read());
    CIniFile back(m_path);
    ASSERT_TRUE(back.Load());
    EXPECT_EQ("", back.GetValue("A", "empty", "x"));
    EXPECT_EQ(0, back.FindEntry(0, "k0"));
    EXPECT_EQ("head", back.HeaderComment(0));
}

TEST_F(IniFileTest, IndexAndNameOperations) {
    CIniFile ini(m_path);
    // With the last argument false a missing section or entry is not created; by default it is.
    EXPECT_FALSE(ini.SetValueInt("S", "n", 5, false));
    EXPECT_EQ(-1, ini.FindSection("S"));
    EXPECT_TRUE(ini.SetValueInt("S", "n", -42));
    EXPECT_EQ(-42, ini.GetValueInt("s", "N"));
    EXPECT_EQ(7, ini.GetValueInt("s", "missing", 7));
    // The default comes back with six decimals, as %f would print it: 0.1234567 becomes 0.123457.
    EXPECT_DOUBLE_EQ(0.123457, ini.GetValueFloat("S", "missing", 0.1234567));
    EXPECT_TRUE(ini.SetValueFloat("S", "f", 1.5));
    EXPECT_EQ("1.500000", ini.GetValue("S", "f"));
    EXPECT_TRUE(ini.SetValueFormat("S", "fmt", "%s-%d", "a", 3));
    EXPECT_EQ("a-3", ini.GetValue("S", "fmt"));
    EXPECT_TRUE(ini.SetValueFormat("S", "long", "%s", std::string(5000, 'q').c_str()));
    EXPECT_EQ(5000u, ini.GetValue("S", "long").size());
    int a = 0, b = 0;
    ini.SetValue("S", "pair", "10 20");
    EXPECT_EQ(2, ini.ScanValue("S", "pair", "%d %d", &a, &b));
    EXPECT_EQ(30, a + b);
    // An absent entry counts as no conversions, not as the negative EOF that sscanf gives for
    // empty text.
    EXPECT_EQ(0, ini.ScanValue("S", "absent", "%d", &a));

    uint32_t count = ini.EntryCount("S");
    // Valid entry indices end at count - 1; writing at count is refused and does not append.
    EXPECT_FALSE(ini.SetValue(0u, count, "x"));
    EXPECT_EQ(count, ini.EntryCount(0u));
    EXPECT_TRUE(ini.SetValue(0u, 0u, "9"));
    EXPECT_EQ(9, ini.GetValueInt("S", "n"));
    EXPECT_EQ("n", ini.EntryName("S", 0));
    EXPECT_EQ("", ini.EntryName(5u, 0));
    EXPECT_TRUE(ini.DeleteEntry("S", "N"));
    EXPECT_FALSE(ini.DeleteEntry("S", "N"));

    // Unlike SetValue, adding a comment does not create the section.
    EXPECT_FALSE(ini.AddSectionComment("T", "c"));
    EXPECT_TRUE(ini.AddSectionComment("S", "c1"));
    EXPECT_TRUE(ini.AddSectionComment(0u, "c2"));
    EXPECT_EQ(2u, ini.SectionCommentCount("s"));
    EXPECT_TRUE(ini.DeleteSectionComment("S", 0));
    // Removing comment 0 moves 'c2' down to index 0, which is why index 1 is refused next.
    EXPECT_EQ("c2", ini.SectionComment(0u, 0));
    EXPECT_FALSE(ini.DeleteSectionComment(0u, 1));
    EXPECT_TRUE(ini.DeleteSectionComments("S"));
    EXPECT_EQ(0u, ini.SectionCommentCount(0u));

    EXPECT_EQ(1u, ini.AddSection("s"));  // duplicates are allowed
    EXPECT_EQ(0, ini.FindSection("S"));
    // Deletion by name takes the first match, so 'S' goes and the duplicate 's' moves to index 0.
    EXPECT_TRUE(ini.DeleteSection("S"));
    EXPECT_EQ("s", ini.SectionName(0));
    EXPECT_FALSE(ini.DeleteHeaderComment(0));
    ini.Clear();
    EXPECT_EQ(0u, ini.SectionCount());
    EXPECT_EQ("", ini.SectionName(0));
}

}  // namespace
