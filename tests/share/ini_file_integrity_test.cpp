// CIniFile keeps what it was given: name lookups stay first-match through additions and removals, and a
// save either writes content that reads back the same or refuses it.
#include "share/source/ini_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

class IniFileIntegrity : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_ini_integrity_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = tmpl;
    }
    void TearDown() override { unlink(m_path.c_str()); }
    std::string Read() const {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string m_path;
};

TEST_F(IniFileIntegrity, LookupsFindTheFirstOfANameThroughChanges) {
    CIniFile ini(m_path);
    ini.AddSection("Alpha");
    ini.AddSection("beta");
    ini.AddSection("ALPHA");  // a second section of the same folded name
    ASSERT_TRUE(ini.SetValue("alpha", "Key", "1"));
    ASSERT_TRUE(ini.SetValue("Alpha", "other", "2"));
    ASSERT_TRUE(ini.SetValue("alpha", "KEY", "3"));  // the same entry again
    EXPECT_EQ(0, ini.FindSection("ALPHA"));
    EXPECT_EQ(2u, ini.EntryCount(0u));
    EXPECT_EQ("3", ini.GetValue("alpha", "key"));
    EXPECT_EQ(0u, ini.EntryCount(2u));

    ASSERT_TRUE(ini.DeleteEntry("ALPHA", "key"));
    EXPECT_EQ(0, ini.FindEntry(0, "OTHER"));  // moved down by the removal
    EXPECT_EQ(-1, ini.FindEntry(0, "key"));
    ASSERT_TRUE(ini.SetValue("alpha", "key", "4"));
    EXPECT_EQ(1, ini.FindEntry(0, "Key"));

    ASSERT_TRUE(ini.DeleteSection("alpha"));  // the first of the two goes
    EXPECT_EQ(0, ini.FindSection("BETA"));
    EXPECT_EQ(1, ini.FindSection("alpha"));
    EXPECT_EQ("ALPHA", ini.SectionName(1));
    EXPECT_EQ("x", ini.GetValue("alpha", "key", "x"));
    ini.Clear();
    EXPECT_EQ(-1, ini.FindSection("beta"));
    EXPECT_EQ(0u, ini.AddSection("beta"));
}

// What a save cannot write so that it reads back is refused, and the file keeps its content; an entry with
// an empty name is kept.
TEST_F(IniFileIntegrity, SaveRefusesWhatWouldNotReadBack) {
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string section, entry, value, comment, header;
    };
    const Case refused[] = {
        {"NUL in an entry name", "S", "a" + nul + "b", "v", "", ""},
        {"NUL in a value", "S", "k", "v" + nul + "w", "", ""},
        {"NUL in a section name", "S" + nul + "T", "k", "v", "", ""},
        {"NUL in a section comment", "S", "k", "v", "c" + nul, ""},
        {"NUL in a header comment", "S", "k", "v", "", nul + "h"},
        {"line feed in a value", "S", "k", "one\ntwo=2", "", ""},
        {"line feed in a comment", "S", "k", "v", "c\n[T]", ""},
        {"'=' in an entry name", "S", "a=b", "v", "", ""},
        {"';' in an entry name", "S", "a;b", "", "", ""},
        {"'[' in an entry name", "S", "x[y]", "", "", ""},
        {"entry name beginning with a tab", "S", "\tk", "v", "", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
            out << "[Old]\nkept=1\n";
        }
        CIniFile ini(m_path);
        ASSERT_TRUE(ini.SetValue(c.section, c.entry, c.value));
        if (!c.comment.empty()) {
            ASSERT_TRUE(ini.AddSectionComment(c.section, c.comment));
        }
        if (!c.header.empty()) ini.AddHeaderComment(c.header);
        EXPECT_FALSE(ini.Save());
        EXPECT_EQ("[Old]\nkept=1\n", Read());
    }

    CIniFile ini(m_path);
    ASSERT_TRUE(ini.SetValue("S", "", ""));
    ASSERT_TRUE(ini.SetValue("T", "", "v"));
    ASSERT_TRUE(ini.SetValue("T", "bare", ""));
    ASSERT_TRUE(ini.SetValue("T", "cr\r", "ends in CR\r"));
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ("[S]\r\n=\r\n\r\n[T]\r\n=v\r\nbare\r\ncr\r=ends in CR\r\r\n\r\n", Read());
    CIniFile back(m_path);
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(0, back.FindEntry(0, ""));
    EXPECT_EQ("", back.GetValue("S", "", "missing"));
    EXPECT_EQ("v", back.GetValue("T", "", "missing"));
    EXPECT_EQ("", back.GetValue("T", "bare", "missing"));
    EXPECT_EQ("ends in CR\r", back.GetValue("T", "cr\r", "missing"));
}

}  // namespace
