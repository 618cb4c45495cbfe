/*
 * Composes printf-style messages and hex dumps for the console, and builds indented entry and exit
 * lines for function traces. Log fills the one buffer of the shared MessageLogger instance and
 * passes it to Print, which adds the time and picks the stream by level; LogHex goes to Print
 * without touching that buffer. Trace scopes are separate from the logger and share only the
 * FuncTraceDepth counter.
 */
#include "share/source/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

std::atomic<int32_t> FuncTraceDepth{0};

namespace {

long ThreadIdAsLong() { return long(pthread_self()); }

}  // namespace

MessageLogger::MessageLogger() : m_level(kLevelDefault), m_tagValue(0), m_enabled(true) {
    memset(m_buffer, 0, sizeof(m_buffer));
}

MessageLogger& MessageLogger::GetInstance() {
    static MessageLogger instance;  // construction is thread-safe
    return instance;
}

void MessageLogger::SetTag(const char* tag, uint64_t value) {
    m_tag = tag ? tag : "";
    m_tagValue = value;
}

void MessageLogger::Log(const char* format, ...) {
    if (!format || format[0] == '\0') return;
    memset(m_buffer, 0, sizeof(m_buffer));
    // Levels are compared for equality, not as thresholds: a value other than kLevelError or
    // kLevelWarning gives an untagged prefix.
    const char* prefix = m_level == kLevelError     ? "[%d-%ld] ERR: "
                         : m_level == kLevelWarning ? "[%d-%ld] WRN: "
                                                    : "[%d-%ld] ";
    int prefixLen = snprintf(m_buffer, sizeof(m_buffer), prefix, int(getpid()), ThreadIdAsLong());
    if (prefixLen < 0) prefixLen = 0;
    // snprintf returns the length it wanted, which may exceed the buffer. The clamp leaves at
    // least one byte for the terminator, so prefix and message together are cut to 511 characters.
    if (size_t(prefixLen) >= sizeof(m_buffer)) prefixLen = int(sizeof(m_buffer) - 1);
    va_list args;
    va_start(args, format);
    vsnprintf(m_buffer + prefixLen, sizeof(m_buffer) - size_t(prefixLen), format, args);
    va_end(args);
    Print(m_buffer);
}

void MessageLogger::LogHex(const char* text, const void* data, size_t len) {
    Print(text ? text : "");
    Print(FormatHexDump(data, len).c_str());
}

void MessageLogger::Print(const char* text) {
    // Only the writing is switched off; Log has already composed its line, so Buffer() still
    // returns it.
    if (!m_enabled) return;
    if (!text) text = "";
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) {
        // The array contents are unspecified when strftime returns 0, so the stamp is emptied
        // again.
        if (strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &local) == 0) stamp[0] = '\0';
    }
    if (m_level == kLevelError) {
        fprintf(stderr, "\x1b[1;33;41m%s%s\x1b[0m\n", stamp, text);
        fflush(stderr);
    } else {
        fprintf(stdout, "%s%s\n", stamp, text);
        fflush(stdout);
    }
}

std::string FormatHexDump(const void* data, size_t len) {
    std::ostringstream out;
    if (!data || len == 0) return std::string();
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    out << std::uppercase << std::hex << std::setfill('0');
    for (size_t row = 0; row < len; row += 16) {
        size_t count = len - row < 16 ? len - row : 16;
        out << "    ";
        for (size_t i = 0; i < count; ++i) {
            // The cast prints the byte as a number instead of a character. The width applies to
            // one output only and is set again for each byte.
            out << std::setw(2) << unsigned(bytes[row + i]) << ' ';
            if (i == 7 && count > 8) out << "- ";
        }
        if (count < 16) {
            // Pads the hex column to its full 50 characters (16 * 3 plus the "- "). With 5 bytes,
            // 15 are written and 48 - 15 + 2 = 35 added; with 12 bytes, 38 are written and 12
            // added.
            size_t pad = 48 - 3 * count + (count <= 8 ? 2 : 0);
            out << std::string(pad, ' ');
        }
        out << "    ";
        for (size_t i = 0; i < count; ++i) {
            unsigned char c = bytes[row + i];
            out << (c >= 0x20 && c <= 0x7E ? char(c) : '.');
        }
        // Only a full row ends in a newline; a shorter last row has none.
        if (count == 16) out << '\n';
    }
    return out.str();
}

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* functionName, bool uncounted)
    : m_depth(1), m_uncounted(uncounted) {
    // An uncounted scope takes the depth it would have had but leaves the counter alone, and the
    // destructor mirrors this. Clamping affects only m_depth: a sixth nested scope shows depth 4
    // while the counter holds 6.
    int32_t depth = uncounted ? FuncTraceDepth.load() + 1 : ++FuncTraceDepth;
    if (depth >= 5) depth = 4;
    if (depth < 1) depth = 1;
    m_depth = depth;
    const char* name = functionName && functionName[0] ? functionName : "Function_Name_Not_Define";
    snprintf(m_name, sizeof(m_name), "%s", name);  // longer names are cut to the field
    // Must come last, because _FormLine reads m_depth and m_name.
    _FormLine(m_line, sizeof(m_line), true);
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut() {
    if (!m_uncounted) --FuncTraceDepth;
    char exitLine[260];
    _FormLine(exitLine, sizeof(exitLine), false);
}

std::string MessageLoggerFuncInOut::ExitLine() const {
    char exitLine[260];
    _FormLine(exitLine, sizeof(exitLine), false);
    return exitLine;
}

void MessageLoggerFuncInOut::_FormLine(char* out, size_t outLen, bool entry) const {
    char indent[16] = "";
    // Depth 1 has no indent and depth 4 has three steps, 12 characters, which fit the array with
    // the terminator.
    for (int64_t i = 1; i < m_depth && i < 4; ++i) strcat(indent, "    ");
    snprintf(out, outLen, entry ? "[%d-%ld] FUNC %s-> %s()\n" : "[%d-%ld] FUNC %s<- %s()\n", int(getpid()),
             ThreadIdAsLong(), indent, m_name);
}
