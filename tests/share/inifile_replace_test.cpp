// The language-table reader's ReplaceAll in one pass gives what replacing the first occurrence and
// searching again from the start gives, cascades included.
#include "share/source/multilang/inifile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The rule as stated: replace the first occurrence, search again from the start, until none is left.
std::string RestartingReplace(std::string text, const std::string& pattern, const std::string& replacement) {
    size_t pos;
    while ((pos = text.find(pattern)) != std::string::npos) text.replace(pos, pattern.size(), replacement);
    return text;
}

struct Rule {
    const char* pattern;
    const char* replacement;
};
// The unescaping steps of an entry value, and rules whose replacements form new occurrences.
const Rule kRules[] = {
    {"\\\\r", "\x01"}, {"\\r", "\r"}, {"\x01", "\\\\r"}, {"\\\\", "\\"}, {"ab", "b"},
    {"ab", "ba"},      {"aa", "a"},   {"aba", "a"},      {"ba", ""},     {"abc", "ab"},
};

TEST(LangIniReplaceAll, SameAsRestartingFromTheStart) {
    struct Case {
        std::string text, pattern, replacement, expected;
    };
    const Case cases[] = {
        {"aaab", "ab", "b", "b"},
        {"aabb", "ab", "ba", "bbaa"},
        {"\\\\\\\\", "\\\\", "\\", "\\"},  // four backslashes give one
        {"xbbaay", "ba", "", "xy"},
        {"abcc", "abc", "ab", "ab"},
        {"", "a", "b", ""},
        {"abc", "", "x", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.pattern);
        std::string text = c.text;
        tarvo::ReplaceAll(text, c.pattern, c.replacement);
        EXPECT_EQ(c.expected, text);
    }

    std::mt19937 random(20240613);
    const char alphabet[] = {'\\', 'r', 'n', 'a', 'b', 'c', '\x01'};
    for (int round = 0; round < 3000; ++round) {
        std::string text(random() % 40, ' ');
        for (char& ch : text) ch = alphabet[random() % sizeof alphabet];
        for (const Rule& rule : kRules) {
            std::string ours = text;
            tarvo::ReplaceAll(ours, rule.pattern, rule.replacement);
            ASSERT_EQ(RestartingReplace(text, rule.pattern, rule.replacement), ours)
                << "text " << testing::PrintToString(text) << ", pattern " << testing::PrintToString(rule.pattern);
        }
    }
}

// A long escaped value unescapes as its short pieces do, one after another.
TEST(LangIniReplaceAll, LongValueUnescapes) {
    std::string piece = "a\\nb\\\\tc\\\\\\\\d\\r\x01";
    std::string key, value, longKey, longValue;
    ASSERT_EQ(tarvo::kIniLineEntry, tarvo::ParseIniLine("k=" + piece, key, value));
    std::string line = "k=";
    std::string expected;
    for (int i = 0; i < 4096; ++i) {
        line += piece;
        expected += value;
    }
    ASSERT_EQ(tarvo::kIniLineEntry, tarvo::ParseIniLine(line, longKey, longValue));
    EXPECT_EQ(expected, longValue);
    EXPECT_EQ("a\nb\\tc\\d\r\\r", value);
}

}  // namespace
