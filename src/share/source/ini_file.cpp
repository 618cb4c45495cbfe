/*
 * Keeps an INI file in memory as sections in file order and converts between that form and lines
 * of text. Load passes section and entry lines to the same AddSection and SetValue that callers
 * use, so repeated names are treated alike in both; changes reach the disk only through Save.
 * Names and contents sit in parallel arrays tied by index, and maps of folded names lead from a
 * name to its index. Additions extend arrays and map together; a removal shifts later indices, so
 * those a caller still holds may then mean another item.
 */
#include "share/source/ini_file.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Formats into a buffer that grows with the text, so a long value is never cut.
std::string FormatText(const char* format, va_list args) {
    char small[2048];
    // The measuring pass uses up its va_list, so it gets a copy and args stays fresh for the
    // second pass.
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (needed < 0) return std::string();
    // The length reported leaves out the NUL: 2047 characters just fit in small, while 2048 go to
    // big, which has 2049 bytes until resize drops the NUL.
    if (size_t(needed) < sizeof(small)) return std::string(small, size_t(needed));
    std::string big(size_t(needed) + 1, '\0');
    vsnprintf(&big[0], big.size(), format, args);
    big.resize(size_t(needed));
    return big;
}

}  // namespace

CIniFile::CIniFile(const std::string& path) : m_caseInsensitive(true), m_path(path) {}

CIniFile::~CIniFile() = default;

// Makes the key under which both maps store and look up a name, so a map filled under one setting
// of m_caseInsensitive cannot be searched under the other. The cast is needed because tolower is
// undefined for negative values other than EOF.
std::string CIniFile::FoldCase(const std::string& text) const {
    std::string folded(text);
    if (m_caseInsensitive) {
        for (char& c : folded) c = char(tolower(static_cast<unsigned char>(c)));
    }
    return folded;
}

// Adds the file to what the object already holds, so Clear must come first if only the file's
// content should remain. Lines read before a false return stay in memory.
bool CIniFile::Load() {
    std::ifstream in(m_path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return false;

    std::string currentSection;
    std::string line;
    while (std::getline(in, line, '\n')) {
        if (line.empty()) continue;
        // Accepts both LF and CRLF endings. A blank CRLF line arrives as a lone carriage return,
        // hence the second test for emptiness before line[0] is used.
        if (line.back() == '\r') line.pop_back();
        if (line.empty()) continue;

        // A settings file is plain printable text; a line that starts otherwise (a tab, a byte-order mark, a
        // binary file) ends the reading rather than being guessed at.
        unsigned char first = static_cast<unsigned char>(line[0]);
        if (!isprint(first)) {
            // The byte is shown signed: a tab prints 9, and 0xEF, the first byte of a UTF-8
            // byte-order mark, prints -17.
            printf("Failing on char %d\n", int(static_cast<signed char>(first)));
            return false;
        }

        // Whichever of the four characters comes first decides what the line is: "a=b;c" is an
        // entry with value "b;c", while "a;b=c" is a comment "b=c". A line with none of them is a
        // name with an empty value, the form Save writes for such entries.
        size_t p = line.find_first_of(";#[=");
        if (p == std::string::npos) {
            SetValue(currentSection, line, std::string(), true);
            continue;
        }
        switch (line[p]) {
        case '[': {
            // The last ']' closes the name, so "[a]b]" names the section "a]b". Without a closing
            // bracket the line is ignored and the previous section goes on.
            size_t close = line.rfind(']');
            if (close != std::string::npos && close > p) {
                currentSection = line.substr(p + 1, close - p - 1);
                // A repeated header appends a second section of that name, but the lines below it
                // are stored by name and so land in the first.
                AddSection(currentSection);
            }
            break;
        }
        case '=':
            // Nothing is trimmed: "Port = 5" gives the name "Port " and the value " 5". For a
            // repeated name the first spelling and the last value stay: "Port=1" then "PORT=2"
            // leaves Port with 2. Entries ahead of any header go to a section with an empty name.
            SetValue(currentSection, line.substr(0, p), line.substr(p + 1), true);
            break;
        default: {  // ';' or '#'
            std::string comment = line.substr(p + 1);
            if (m_sections.empty()) {
                AddHeaderComment(comment);
            } else {
                // The lookup can fail before the first header when the object already held
                // sections; the comment is then dropped.
                int32_t idx = FindSection(currentSection);
                if (idx >= 0) m_sections[size_t(idx)].comments.push_back(comment);
            }
            break;
        }
        }
    }
    // Counts sections held from before as well. A file of comments alone gives false on an empty
    // object, though its comments are kept.
    return !m_sections.empty();
}

namespace {

// A text that fits on one line of the file: no NUL (the writer would cut it there), no line feed.
bool OneLine(const std::string& text) {
    return text.find('\0') == std::string::npos && text.find('\n') == std::string::npos;
}

// An entry name that reads back as itself, alone on its line or before '='.
bool WritableEntryName(const std::string& name) {
    // Load splits at the first of these characters, so a name holding one would come back cut or
    // as another kind of line. The isprint test mirrors the one that ends Load; an empty name
    // passes because its line then starts with '='.
    if (!OneLine(name) || name.find_first_of(";#[=") != std::string::npos) return false;
    return name.empty() || isprint(static_cast<unsigned char>(name[0]));
}

}  // namespace

bool CIniFile::_Writable() const {
    for (const std::string& c : m_headerComments)
        if (!OneLine(c)) return false;
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Section& s = m_sections[i];
        if (!OneLine(m_sectionNames[i])) return false;
        for (const std::string& c : s.comments)
            if (!OneLine(c)) return false;
        for (size_t e = 0; e < s.names.size(); ++e)
            if (!WritableEntryName(s.names[e]) || !OneLine(s.values[e])) return false;
    }
    return true;
}

bool CIniFile::Save() const {
    // Opening with "wb" empties an existing file at once, so the check must come first for a
    // refusal to leave the old content in place.
    if (!_Writable()) return false;
    FILE* f = fopen(m_path.c_str(), "wb");
    if (!f) return false;
    for (const std::string& c : m_headerComments) fprintf(f, ";%s\r\n", c.c_str());
    if (!m_headerComments.empty()) fputs("\r\n", f);
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Section& s = m_sections[i];
        fprintf(f, "[%s]\r\n", m_sectionNames[i].c_str());
        // All comments of a section go directly under its header, so one that stood between two
        // entries moves up when the file is saved.
        for (const std::string& c : s.comments) fprintf(f, ";%s\r\n", c.c_str());
        for (size_t e = 0; e < s.names.size(); ++e) {
            // A bare empty name would be an empty line, which the reader skips.
            if (s.values[e].empty() && !s.names[e].empty())
                fprintf(f, "%s\r\n", s.names[e].c_str());
            else
                fprintf(f, "%s=%s\r\n", s.names[e].c_str(), s.values[e].c_str());
        }
        fputs("\r\n", f);
    }
    return fclose(f) == 0;
}

// Lookups by name go through the folded-name indexes, so that reading a file of n entries costs n lookups
// of constant cost, not n walks. Appending keeps them (the first of a name stays first); a removal shifts
// the indices after it and rebuilds them.
void CIniFile::_IndexSections() {
    // emplace leaves an existing key alone, so the ascending walk keeps the lowest index of each
    // name. Names "A", "b", "a" give a=0, b=1; once the first is deleted, the rebuild gives b=0,
    // a=1.
    m_sectionLookup.clear();
    for (size_t i = 0; i < m_sectionNames.size(); ++i)
        m_sectionLookup.emplace(FoldCase(m_sectionNames[i]), uint32_t(i));
}

void CIniFile::_IndexEntries(Section& section) const {
    section.lookup.clear();
    for (size_t i = 0; i < section.names.size(); ++i)
        section.lookup.emplace(FoldCase(section.names[i]), uint32_t(i));
}

int32_t CIniFile::FindSection(const std::string& name) const {
    auto it = m_sectionLookup.find(FoldCase(name));
    return it == m_sectionLookup.end() ? -1 : int32_t(it->second);
}

// Does not look for an existing section of that name. A duplicate gets its own index, the one
// returned, but lookups by name keep finding the earlier one.
uint32_t CIniFile::AddSection(const std::string& name) {
    uint32_t index = uint32_t(m_sections.size());
    m_sectionNames.push_back(name);
    m_sections.emplace_back();
    m_sectionLookup.emplace(FoldCase(name), index);
    return index;
}

std::string CIniFile::SectionName(uint32_t sectionIndex) const {
    return _ValidSection(sectionIndex) ? m_sectionNames[sectionIndex] : std::string();
}

bool CIniFile::DeleteSection(const std::string& name) {
    int32_t idx = FindSection(name);
    if (idx < 0) return false;
    // Both arrays must lose the same position before the rebuild, or names and contents would no
    // longer match. Only the first section of the name goes; a later duplicate then becomes the
    // one found.
    m_sectionNames.erase(m_sectionNames.begin() + idx);
    m_sections.erase(m_sections.begin() + idx);
    _IndexSections();
    return true;
}

// The path stays, so Load can follow directly to read the file afresh.
void CIniFile::Clear() {
    m_sections.clear();
    m_sectionNames.clear();
    m_sectionLookup.clear();
    m_headerComments.clear();
}

int32_t CIniFile::FindEntry(uint32_t sectionIndex, const std::string& entryName) const {
    if (!_ValidSection(sectionIndex)) return -1;
    const Section& s = m_sections[sectionIndex];
    auto it = s.lookup.find(FoldCase(entryName));
    return it == s.lookup.end() ? -1 : int32_t(it->second);
}

// An unknown section counts 0, just like one without entries; FindSection tells them apart.
uint32_t CIniFile::EntryCount(uint32_t sectionIndex) const {
    return _ValidSection(sectionIndex) ? uint32_t(m_sections[sectionIndex].names.size()) : 0;
}

uint32_t CIniFile::EntryCount(const std::string& sectionName) const {
    int32_t idx = FindSection(sectionName);
    return idx < 0 ? 0 : EntryCount(uint32_t(idx));
}

std::string CIniFile::EntryName(uint32_t sectionIndex, uint32_t entryIndex) const {
    if (!_ValidSection(sectionIndex) || entryIndex >= m_sections[sectionIndex].names.size()) return std::string();
    return m_sections[sectionIndex].names[entryIndex];
}

std::string CIniFile::EntryName(const std::string& sectionName, uint32_t entryIndex) const {
    int32_t idx = FindSection(sectionName);
    return idx < 0 ? std::string() : EntryName(uint32_t(idx), entryIndex);
}

std::string CIniFile::GetValue(uint32_t sectionIndex, uint32_t entryIndex, const std::string& defValue) const {
    if (!_ValidSection(sectionIndex) || entryIndex >= m_sections[sectionIndex].values.size()) return defValue;
    return m_sections[sectionIndex].values[entryIndex];
}

// The default stands in for a missing section or entry only; an entry stored with an empty value
// returns that empty text.
std::string CIniFile::GetValue(const std::string& sectionName, const std::string& entryName,
                               const std::string& defValue) const {
    int32_t sec = FindSection(sectionName);
    if (sec < 0) return defValue;
    int32_t ent = FindEntry(uint32_t(sec), entryName);
    if (ent < 0) return defValue;
    return m_sections[size_t(sec)].values[size_t(ent)];
}

bool CIniFile::SetValue(uint32_t sectionIndex, uint32_t entryIndex, const std::string& value) {
    if (!_ValidSection(sectionIndex) || entryIndex >= m_sections[sectionIndex].values.size()) return false;
    m_sections[sectionIndex].values[entryIndex] = value;
    return true;
}

bool CIniFile::SetValue(const std::string& sectionName, const std::string& entryName, const std::string& value,
                        bool create) {
    int32_t sec = FindSection(sectionName);
    if (sec < 0) {
        if (!create) return false;
        sec = int32_t(AddSection(sectionName));
    }
    // This reference is taken after AddSection, which may move the whole array when it grows.
    Section& s = m_sections[size_t(sec)];
    int32_t ent = FindEntry(uint32_t(sec), entryName);
    if (ent < 0) {
        if (!create) return false;
        // The map takes the size before the push, which is the index the new entry is about to
        // get.
        s.lookup.emplace(FoldCase(entryName), uint32_t(s.names.size()));
        s.names.push_back(entryName);
        s.values.push_back(value);
        return true;
    }
    s.values[size_t(ent)] = value;
    return true;
}

bool CIniFile::DeleteEntry(const std::string& sectionName, const std::string& entryName) {
    int32_t sec = FindSection(sectionName);
    if (sec < 0) return false;
    int32_t ent = FindEntry(uint32_t(sec), entryName);
    if (ent < 0) return false;
    Section& s = m_sections[size_t(sec)];
    s.names.erase(s.names.begin() + ent);
    s.values.erase(s.values.begin() + ent);
    // Entries after the removed one have moved down by one, so their mapped indices are stale
    // until this rebuild.
    _IndexEntries(s);
    return true;
}

bool CIniFile::SetValueInt(const std::string& sectionName, const std::string& entryName, int32_t value,
                           bool create) {
    // The longest text, "-2147483648", takes 12 bytes with its NUL.
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return SetValue(sectionName, entryName, text, create);
}

bool CIniFile::SetValueFloat(const std::string& sectionName, const std::string& entryName, double value,
                             bool create) {
    // Room for the largest double, which "%f" writes with 309 digits before the point. Six
    // decimals are kept: 1.23456789 is stored as 1.234568.
    char text[512];
    snprintf(text, sizeof(text), "%f", value);
    return SetValue(sectionName, entryName, text, create);
}

bool CIniFile::SetValueFormat(const std::string& sectionName, const std::string& entryName, const char* format,
                              ...) {
    va_list args;
    va_start(args, format);
    // A null format stores an empty value, as does a formatting failure. The entry is created if
    // missing.
    std::string text = format ? FormatText(format, args) : std::string();
    va_end(args);
    return SetValue(sectionName, entryName, text, true);
}

int32_t CIniFile::GetValueInt(const std::string& sectionName, const std::string& entryName,
                              int32_t defValue) const {
    // The default travels as text, so one lookup and one conversion serve both cases. It applies
    // only when the entry is missing: a stored "12abc" reads as 12, and a stored "abc" or empty
    // value as 0.
    char text[16];
    snprintf(text, sizeof(text), "%d", defValue);
    return int32_t(atoi(GetValue(sectionName, entryName, text).c_str()));
}

double CIniFile::GetValueFloat(const std::string& sectionName, const std::string& entryName,
                               double defValue) const {
    // The default passes through the same six-decimal text as a stored value.
    char text[512];
    snprintf(text, sizeof(text), "%f", defValue);
    return atof(GetValue(sectionName, entryName, text).c_str());
}

int CIniFile::ScanValue(const std::string& sectionName, const std::string& entryName, const char* format,
                        ...) const {
    std::string value = GetValue(sectionName, entryName, std::string());
    // Returns 0 with the caller's variables untouched. Otherwise the result is that of vsscanf:
    // "10,20" read with "%d,%d" gives 2, and a value of blanks alone gives EOF, so callers should
    // compare with the number of fields they expect.
    if (value.empty() || !format) return 0;
    va_list args;
    va_start(args, format);
    int fields = vsscanf(value.c_str(), format, args);
    va_end(args);
    return fields;
}

void CIniFile::AddHeaderComment(const std::string& text) { m_headerComments.push_back(text); }

std::string CIniFile::HeaderComment(uint32_t commentIndex) const {
    return commentIndex < m_headerComments.size() ? m_headerComments[commentIndex] : std::string();
}

bool CIniFile::DeleteHeaderComment(uint32_t commentIndex) {
    if (commentIndex >= m_headerComments.size()) return false;
    m_headerComments.erase(m_headerComments.begin() + commentIndex);
    return true;
}

uint32_t CIniFile::_SectionIndexOr(const std::string& sectionName) const {
    int32_t idx = FindSection(sectionName);
    // UINT32_MAX fails _ValidSection, so the overloads by name need no test of their own: an
    // unknown section takes the bad-index path of the overload by index.
    return idx < 0 ? UINT32_MAX : uint32_t(idx);
}

uint32_t CIniFile::SectionCommentCount(uint32_t sectionIndex) const {
    return _ValidSection(sectionIndex) ? uint32_t(m_sections[sectionIndex].comments.size()) : 0;
}

uint32_t CIniFile::SectionCommentCount(const std::string& sectionName) const {
    return SectionCommentCount(_SectionIndexOr(sectionName));
}

bool CIniFile::AddSectionComment(uint32_t sectionIndex, const std::string& text) {
    if (!_ValidSection(sectionIndex)) return false;
    m_sections[sectionIndex].comments.push_back(text);
    return true;
}

bool CIniFile::AddSectionComment(const std::string& sectionName, const std::string& text) {
    return AddSectionComment(_SectionIndexOr(sectionName), text);
}

std::string CIniFile::SectionComment(uint32_t sectionIndex, uint32_t commentIndex) const {
    if (!_ValidSection(sectionIndex) || commentIndex >= m_sections[sectionIndex].comments.size())
        return std::string();
    return m_sections[sectionIndex].comments[commentIndex];
}

std::string CIniFile::SectionComment(const std::string& sectionName, uint32_t commentIndex) const {
    return SectionComment(_SectionIndexOr(sectionName), commentIndex);
}

bool CIniFile::DeleteSectionComment(uint32_t sectionIndex, uint32_t commentIndex) {
    if (!_ValidSection(sectionIndex) || commentIndex >= m_sections[sectionIndex].comments.size()) return false;
    auto& comments = m_sections[sectionIndex].comments;
    // Later comments move down by one, so a loop that deletes several by index should run from the
    // last to the first.
    comments.erase(comments.begin() + commentIndex);
    return true;
}

bool CIniFile::DeleteSectionComment(const std::string& sectionName, uint32_t commentIndex) {
    return DeleteSectionComment(_SectionIndexOr(sectionName), commentIndex);
}

bool CIniFile::DeleteSectionComments(uint32_t sectionIndex) {
    if (!_ValidSection(sectionIndex)) return false;
    m_sections[sectionIndex].comments.clear();
    return true;
}

bool CIniFile::DeleteSectionComments(const std::string& sectionName) {
    return DeleteSectionComments(_SectionIndexOr(sectionName));
}
