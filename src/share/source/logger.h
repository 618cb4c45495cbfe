/*
 * Console logger for diagnostics: each message carries the process and thread ids and, for errors and
 * warnings, a level tag; each line starts with the local date and time. Errors go to standard error in
 * colour, everything else to standard output. Nothing in the library logs in normal operation.
 */
#ifndef QV_SHARE_LOGGER_H
#define QV_SHARE_LOGGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class MessageLogger {
public:
    static constexpr int64_t kLevelError = 256;
    static constexpr int64_t kLevelWarning = 16;
    static constexpr int64_t kLevelDefault = 4096;
    static constexpr size_t kBufferSize = 512;

    static MessageLogger& GetInstance();
    virtual ~MessageLogger() = default;

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogHex(const char* text, const void* data, size_t len);
    void Print(const char* text);
    void SetTag(const char* tag, uint64_t value);

    void SetLevel(int64_t level) { m_level = level; }
    int64_t Level() const { return m_level; }
    void EnableOutput(bool enabled) { m_enabled = enabled; }
    bool OutputEnabled() const { return m_enabled; }
    // The line that the last Log call composed.
    const char* Buffer() const { return m_buffer; }

    MessageLogger(const MessageLogger&) = delete;
    MessageLogger& operator=(const MessageLogger&) = delete;

private:
    MessageLogger();

    int64_t m_level;
    std::string m_tag;
    uint64_t m_tagValue;
    char m_buffer[kBufferSize];
    bool m_enabled;
};

// Classic dump: rows of 16 bytes as hex with a "- " after the eighth, then the printable characters.
std::string FormatHexDump(const void* data, size_t len);

// Number of open counted trace scopes in the process.
extern std::atomic<int32_t> FuncTraceDepth;

// Scope object that traces entry and exit of a function, indented by nesting depth (1 to 4). The lines are
// formed but not written anywhere: the library prints nothing in normal operation.
class MessageLoggerFuncInOut {
public:
    explicit MessageLoggerFuncInOut(const char* functionName, bool uncounted = false);
    virtual ~MessageLoggerFuncInOut();

    int64_t Depth() const { return m_depth; }
    const char* Name() const { return m_name; }
    const char* EntryLine() const { return m_line; }
    std::string ExitLine() const;

    MessageLoggerFuncInOut(const MessageLoggerFuncInOut&) = delete;
    MessageLoggerFuncInOut& operator=(const MessageLoggerFuncInOut&) = delete;

private:
    void _FormLine(char* out, size_t outLen, bool entry) const;

    int64_t m_depth;
    char m_name[128];
    bool m_uncounted;
    std::recursive_mutex m_mutex;  // kept with the scope; tracing itself needs no lock
    char m_line[260];
};

#endif
