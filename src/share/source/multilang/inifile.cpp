/*
 * Reads INI text into sections of key=value entries, writes them back as text, and converts
 * between multibyte and wide strings. Load and LoadFromText split their input at LF and pass each
 * line to _ProcessLine, which has ParseIniLine classify it and stores the result in the current
 * section. IniFile owns its sections through raw pointers until Clear deletes them. The two
 * conversion functions keep their shift states in file-level variables, and NarrowToWide also
 * switches the process locale while it works.
 */
#include "share/source/multilang/inifile.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>

namespace tarvo {

const char kIniMissingValue[] = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

namespace {

// Carriage return counts as a blank because the loaders split at LF only, so lines ending in CRLF
// still carry it.
const char kBlankSet[] = " \t\r";

// Integer keys are stored as decimal text, so 7 and "7" address the same entry. The longest
// result, "-2147483648", needs 12 bytes with its terminator.
std::string DecimalText(int32_t key) {
    char text[16];
    snprintf(text, sizeof(text), "%d", key);
    return text;
}

// Shift states of the two conversion directions, kept between calls.
mbstate_t g_narrowState;
mbstate_t g_wideState;

constexpr size_t kConvertChunk = 2048;

}  // namespace

// The first value wins: a duplicate key changes nothing and returns false, which makes
// _ProcessLine, and so the whole load, fail.
bool IniSection::Insert(const std::string& key, const std::string& value) {
    return m_entries.emplace(key, value).second;
}

bool IniSection::Insert(int32_t key, const std::string& value) { return Insert(DecimalText(key), value); }

void IniSection::Set(const std::string& key, const std::string& value) {
    // emplace does not overwrite an existing key, so the old entry has to go first.
    m_entries.erase(key);
    m_entries.emplace(key, value);
}

std::string IniSection::Get(const std::string& key) const {
    auto it = m_entries.find(key);
    return it == m_entries.end() ? std::string(kIniMissingValue) : it->second;
}

std::string IniSection::Get(int32_t key) const { return Get(DecimalText(key)); }

size_t IniSection::Serialize(char* buffer) const {
    size_t total = 0;
    for (const auto& entry : m_entries) {
        if (buffer) {
            char* p = buffer + total;
            memcpy(p, entry.first.data(), entry.first.size());
            p += entry.first.size();
            *p++ = '=';
            memcpy(p, entry.second.data(), entry.second.size());
            p += entry.second.size();
            *p++ = '\r';
            *p = '\n';
        }
        // The 3 covers '=', CR and LF: key "a" with value "bc" takes 3 + 1 + 2 = 6 bytes.
        total += 3 + entry.first.size() + entry.second.size();
    }
    return total;
}

IniFile::~IniFile() { Clear(); }

// Pointers handed out by GetSection and AddSection dangle after this call.
void IniFile::Clear() {
    for (auto& section : m_sections) delete section.second;
    m_sections.clear();
}

IniSection* IniFile::GetSection(const std::string& name) const {
    auto it = m_sections.find(name);
    return it == m_sections.end() ? nullptr : it->second;
}

// A name already present returns its existing section, so a repeated header continues that
// section. The empty name is refused, which makes a "[]" line fail the load.
IniSection* IniFile::AddSection(const std::string& name) {
    if (name.empty()) return nullptr;
    auto it = m_sections.find(name);
    if (it != m_sections.end()) return it->second;
    IniSection* section = new IniSection(name);
    m_sections.emplace(name, section);
    return section;
}

size_t IniFile::Serialize(char* buffer) const {
    if (m_sections.empty()) return 0;
    size_t total = 0;
    for (const auto& section : m_sections) {
        const std::string& name = section.first;
        if (buffer) {
            char* p = buffer + total;
            *p++ = '[';
            memcpy(p, name.data(), name.size());
            p += name.size();
            *p++ = ']';
            *p++ = '\r';
            *p = '\n';
        }
        // The 4 covers both brackets, CR and LF. A section "s" holding only a=b counts 5 + 5
        // bytes, and the function returns 11 with the final NUL.
        total += 4 + name.size();
        // Null is passed on as null so that the section also only counts; adding the offset to it
        // would look like a real buffer.
        total += section.second->Serialize(buffer ? buffer + total : nullptr);
    }
    if (buffer) buffer[total] = '\0';
    return total + 1;
}

// The caller keeps current between lines: a header changes it and entries go into it. Comments and
// stray lines are skipped with true; false stops the load.
bool IniFile::_ProcessLine(const std::string& line, IniSection*& current) {
    if (line.empty()) return true;
    std::string key, value;
    switch (ParseIniLine(line, key, value)) {
    case kIniLineSection: {
        IniSection* section = AddSection(key);
        if (!section) return false;
        current = section;
        return true;
    }
    case kIniLineEntry:
        // An entry ahead of the first header has no section to go into.
        if (!current) return false;
        return current->Insert(key, value);
    default:
        return true;
    }
}

bool IniFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return false;
    // Old content is dropped only once the file is open, so a missing file leaves the tables as
    // they were. A bad line later on leaves the sections read before it in place.
    Clear();
    IniSection* current = nullptr;
    std::string line;
    while (std::getline(in, line, '\n')) {
        if (line.empty()) continue;
        if (!_ProcessLine(line, current)) return false;
    }
    return true;
}

bool IniFile::LoadFromText(const char* text) {
    if (!text || !*text) return false;
    Clear();
    IniSection* current = nullptr;
    const char* p = text;
    while (*p) {
        const char* lf = strchr(p, '\n');
        size_t len = lf ? size_t(lf - p) : strlen(p);
        std::string line(p, len);
        if (!line.empty() && !_ProcessLine(line, current)) return false;
        // A last line without LF has been processed by now, and there is nothing behind it to move
        // on to.
        if (!lf) break;
        p = lf + 1;
    }
    return true;
}

// Returns an IniLineKind. Only a section or an entry writes to the outputs, and a section sets
// only key.
int ParseIniLine(const std::string& line, std::string& key, std::string& value) {
    std::string s(line);
    TrimBlanks(s, 1);
    if (s.empty()) return kIniLineOther;
    if (s[0] == ';' || s[0] == '#') return kIniLineComment;
    if (s[0] == '[') {
        // A header without its closing bracket names nothing; it is passed over like any other stray line.
        size_t close = s.rfind(']');
        if (close == std::string::npos || close == 0) return kIniLineOther;
        // The last closing bracket ends the name, so "[a]b]" names "a]b". Blanks inside the
        // brackets are kept.
        key = s.substr(1, close - 1);
        return kIniLineSection;
    }
    size_t eq = s.find('=');
    if (eq == std::string::npos) return kIniLineOther;
    key = s.substr(0, eq);
    TrimBlanks(key, 3);
    // The first '=' splits the line, so "a=b=c" gives the value "b=c". Unlike the key, the value
    // keeps its surrounding blanks.
    value = s.substr(eq + 1);
    static const struct {
        const char* doubled;
        const char* single;
        const char* control;
    } kEscapes[] = {{"\\\\r", "\\r", "\r"}, {"\\\\n", "\\n", "\n"}, {"\\\\t", "\\t", "\t"}};
    // Doubled escapes are parked as \x01 while the single ones become control characters, then put
    // back. Otherwise the \r inside \\r would turn into a carriage return.
    for (const auto& esc : kEscapes) {
        ReplaceAll(value, esc.doubled, "\x01");
        ReplaceAll(value, esc.single, esc.control);
        ReplaceAll(value, "\x01", esc.doubled);
    }
    // Must follow the loop, which tells \\r from \r by the doubled backslash. ReplaceAll searches
    // its own output again, so a run of four backslashes also shrinks to one.
    ReplaceAll(value, "\\\\", "\\");
    return kIniLineEntry;
}

// Bit 1 trims the start and bit 2 the end. The tail goes first, which leaves the index in first
// valid.
void TrimBlanks(std::string& text, unsigned modeBits) {
    size_t first = text.find_first_not_of(kBlankSet);
    if (first == std::string::npos) return;  // only blanks: left as it is
    if (modeBits & 2) {
        size_t last = text.find_last_not_of(kBlankSet);
        text.erase(last + 1);
    }
    if (modeBits & 1) text.erase(0, first);
}

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
    if (text.empty() || pattern.empty()) return;
    const size_t patternLength = pattern.size();
    std::string out;
    out.reserve(text.size());
    if (replacement.find(pattern) != std::string::npos) {
        // Searching again from the start would never end; replace each occurrence once, left to right.
        size_t pos = 0, found;
        while ((found = text.find(pattern, pos)) != std::string::npos) {
            out.append(text, pos, found - pos);
            out += replacement;
            pos = found + patternLength;
        }
        out.append(text, pos, std::string::npos);
        text.swap(out);
        return;
    }
    // The same result as replacing the first occurrence and searching again from the start, in one pass:
    // the text before an occurrence holds none, so the next one can only end inside or after the replacement.
    // The output grows by one character at a time; when it ends in the pattern, the pattern is taken off and
    // the replacement is fed in again ahead of the rest of the input, so that an occurrence it forms with
    // its neighbours is found as the restarted search would find it.
    const std::string replacementReversed(replacement.rbegin(), replacement.rend());
    std::string pending(text.rbegin(), text.rend());  // what is still to be taken, the next one last
    while (!pending.empty()) {
        out.push_back(pending.back());
        pending.pop_back();
        // With pattern "ab" and an empty replacement, "aabb" grows to "aab", falls back to "a",
        // grows to "ab" and ends empty.
        if (out.size() >= patternLength && out.compare(out.size() - patternLength, patternLength, pattern) == 0) {
            out.resize(out.size() - patternLength);
            pending += replacementReversed;
        }
    }
    text.swap(out);
}

std::string WideToNarrow(const std::wstring& text, bool reset) {
    std::string result;
    const wchar_t* src = text.c_str();
    // wcsrtombs sets src to null once it reaches the terminator; until then src marks where the
    // next chunk starts. A NUL inside the text ends the conversion.
    while (src && *src) {
        char work[kConvertChunk];
        memset(work, 0, sizeof(work));
        if (reset) memset(&g_narrowState, 0, sizeof(g_narrowState));
        size_t n = wcsrtombs(work, &src, sizeof(work) - 1, &g_narrowState);
        if (n == size_t(-1)) {
            memset(&g_narrowState, 0, sizeof(g_narrowState));  // undefined after a failed conversion
            return std::string();
        }
        result.append(work, n);
    }
    return result;
}

std::wstring NarrowToWide(const std::string& text, bool reset) {
    std::wstring result;
    if (text.empty()) return result;
    const char* current = setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale call may overwrite the string that the pointer refers to.
    std::string saved = current ? current : "C";
    // Changes the locale of the whole process until it is restored below. If this name is not
    // available, setlocale changes nothing and the conversion runs under the current locale.
    setlocale(LC_CTYPE, "English");
    const char* src = text.c_str();
    while (src && *src) {
        wchar_t work[kConvertChunk];
        wmemset(work, 0, kConvertChunk);
        if (reset) memset(&g_wideState, 0, sizeof(g_wideState));
        size_t n = mbsrtowcs(work, &src, kConvertChunk - 1, &g_wideState);
        if (n == size_t(-1)) {
            memset(&g_wideState, 0, sizeof(g_wideState));  // undefined after a failed conversion
            result.clear();
            // Leaves the loop instead of returning, so that the saved locale is still restored.
            break;
        }
        result.append(work, n);
    }
    setlocale(LC_CTYPE, saved.c_str());
    return result;
}

}  // namespace tarvo
