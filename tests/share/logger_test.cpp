/*
 * Checks the text that the message logger, the hex dump and the function tracer produce, down to
 * spaces and colour codes. The logger is a single shared object whose level and output switch
 * outlive a test, so the fixture puts both back afterwards. Log output is captured from stdout and
 * stderr, while tracer lines are read from the objects themselves. The tracers share the counter
 * FuncTraceDepth, which has to be back at 0 once they are destroyed.
 */
#include "share/source/logger.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Holds only for lines logged by the calling thread, since the thread id is part of the text.
std::string Prefix(const char* tag) {
    return "[" + std::to_string(getpid()) + "-" + std::to_string(long(pthread_self())) + "] " + tag;
}

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        MessageLogger::GetInstance().SetLevel(MessageLogger::kLevelDefault);
        MessageLogger::GetInstance().EnableOutput(true);
    }
};

// The level is not a filter here: it is set on the logger and decides how the messages that follow
// are tagged and where they go.
TEST_F(LoggerTest, LevelsChooseStreamColourAndTag) {
    MessageLogger& log = MessageLogger::GetInstance();
    EXPECT_EQ(MessageLogger::kLevelDefault, log.Level());
    const std::regex stamp("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log.SetLevel(MessageLogger::kLevelError);
    log.Log("bad %d", 7);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", out);
    // Bold yellow on red, and the reset that ends it. The reset comes before the line feed, so
    // body below has no '\n' while the stdout lines do.
    const std::string on = "\x1b[1;33;41m", off = "\x1b[0m\n";
    // Guards the unsigned subtractions below, which would wrap on a shorter text.
    ASSERT_GT(err.size(), on.size() + off.size());
    EXPECT_EQ(on, err.substr(0, on.size()));
    EXPECT_EQ(off, err.substr(err.size() - off.size()));
    std::string body = err.substr(on.size(), err.size() - on.size() - off.size());
    EXPECT_TRUE(std::regex_search(body, stamp)) << body;
    // The time stamp takes 10 + 1 + 8 + 1 = 20 characters, so the prefix starts at offset 20.
    EXPECT_EQ(Prefix("ERR: ") + "bad 7", body.substr(20));

    struct Case {
        int64_t level;
        const char* tag;
    };
    for (const Case& c : {Case{MessageLogger::kLevelWarning, "WRN: "}, Case{MessageLogger::kLevelDefault, ""}}) {
        SCOPED_TRACE(c.level);
        log.SetLevel(c.level);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        log.Log("note %s", "x");
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("", err);
        EXPECT_TRUE(std::regex_search(out, stamp)) << out;
        EXPECT_EQ(Prefix(c.tag) + "note x\n", out.substr(20));
    }
}

TEST_F(LoggerTest, DisabledComposesButPrintsNothingAndLongMessagesAreCut) {
    MessageLogger& log = MessageLogger::GetInstance();
    log.EnableOutput(false);
    testing::internal::CaptureStdout();
    // The 600 characters alone exceed the limit; the 511 kept include the prefix. The buffer
    // begins with that prefix, so the time stamp is not part of it.
    log.Log("%s", std::string(600, 'm').c_str());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    std::string composed = log.Buffer();
    EXPECT_EQ(511u, composed.size());
    EXPECT_EQ(Prefix(""), composed.substr(0, Prefix("").size()));
    testing::internal::CaptureStdout();
    log.EnableOutput(true);
    log.Log("%s", "");  // formats to nothing but still a line
    const char* empty = "";
    log.Log(empty, 0);  // an empty format prints nothing
    std::string out = testing::internal::GetCapturedStdout();
    // Two calls, one line feed: it comes from the "%s" call.
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));
}

TEST(HexDump, Layout) {
    std::vector<unsigned char> bytes(17);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    // A full row is 4 spaces, 8 x 3 for the first half, 2 for '- ', 8 x 3 for the second half, 4
    // spaces, 16 characters and a line feed: 75 in all.
    std::string row0 = "    00 01 02 03 04 05 06 07 - 08 09 0A 0B 0C 0D 0E 0F     ................\n";
    EXPECT_EQ(75u, row0.size());
    EXPECT_EQ(row0, FormatHexDump(bytes.data(), 16));
    // A short row is padded so its text still starts at column 58: 7 + 47 + 4. It ends without a
    // line feed.
    EXPECT_EQ(row0 + "    10 " + std::string(47, ' ') + "    .", FormatHexDump(bytes.data(), 17));
    EXPECT_EQ("    00 01 02 03 04 05 06 07 - 08 " + std::string(21, ' ') + "    .........",
              FormatHexDump(bytes.data(), 9));
    // The dash appears only when a ninth byte follows; with eight, its 2 columns join the 24 blank
    // ones, giving 26.
    EXPECT_EQ("    00 01 02 03 04 05 06 07 " + std::string(26, ' ') + "    ........", FormatHexDump(bytes.data(), 8));
    // Both edges of the printable range: space and '~' show as themselves, while 0x7F, 0x00 and
    // bytes from 0x80 up become dots.
    const unsigned char chars[] = {'A', 0x20, 0x7F, 0x80, 0xFF, 0x00, '~'};
    std::string dump = FormatHexDump(chars, sizeof(chars));
    EXPECT_EQ("A ....~", dump.substr(dump.size() - 7));
    EXPECT_EQ("", FormatHexDump(chars, 0));
}

TEST_F(LoggerTest, LogHexPrintsTextThenDump) {
    const unsigned char data[] = {0xDE, 0xAD};
    testing::internal::CaptureStdout();
    MessageLogger::GetInstance().LogHex("blob", data, sizeof(data));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("blob\n"));
    EXPECT_NE(std::string::npos, out.find("    DE AD "));
}

TEST(FuncTracer, DepthIndentAndNames) {
    ASSERT_EQ(0, FuncTraceDepth.load());
    std::string pid = "[" + std::to_string(getpid()) + "-" + std::to_string(long(pthread_self())) + "] FUNC ";
    {
        MessageLoggerFuncInOut a("outer");
        MessageLoggerFuncInOut b("middle");
        MessageLoggerFuncInOut c(nullptr);
        // Each tracer keeps the depth it had when built, so a still says 1 after the counter has
        // reached 3.
        EXPECT_EQ(1, a.Depth());
        EXPECT_EQ(2, b.Depth());
        EXPECT_EQ(3, c.Depth());
        EXPECT_EQ(pid + "-> outer()\n", a.EntryLine());
        EXPECT_EQ(pid + "    -> middle()\n", b.EntryLine());
        EXPECT_EQ(pid + "        -> Function_Name_Not_Define()\n", c.EntryLine());
        EXPECT_EQ(pid + "        <- Function_Name_Not_Define()\n", c.ExitLine());
        MessageLoggerFuncInOut d("");
        MessageLoggerFuncInOut e("e");
        MessageLoggerFuncInOut f("f");
        // The depth shown stops at 4, which limits the indent to 12 spaces, but the counter goes
        // on to 6 so that the destructors bring it back to 0.
        EXPECT_EQ(4, f.Depth());
        EXPECT_EQ(pid + "            -> f()\n", f.EntryLine());
        EXPECT_EQ(6, FuncTraceDepth.load());
    }
    EXPECT_EQ(0, FuncTraceDepth.load());
    {
        MessageLoggerFuncInOut counted("counted");
        // With true the tracer takes the next depth, 2, but leaves the counter at 1. Its
        // destructor must not lower the counter either, or the final check for 0 would fail.
        MessageLoggerFuncInOut uncounted("uncounted", true);
        EXPECT_EQ(2, uncounted.Depth());
        EXPECT_EQ(1, FuncTraceDepth.load());
        MessageLoggerFuncInOut longName(std::string(300, 'n').c_str());
        // A long name is cut to 127 characters.
        EXPECT_EQ(127u, strlen(longName.Name()));
    }
    EXPECT_EQ(0, FuncTraceDepth.load());
}

}  // namespace
