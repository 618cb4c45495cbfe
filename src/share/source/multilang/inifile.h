/*
 * Language tables in INI form: unique, byte-wise sorted sections of unique key=value entries. Entries can be
 * addressed by integer identifiers, values carry the escapes \r \n \t, and a missing entry answers a fixed
 * marker text. Also the conversions between multibyte and wide text used with these tables.
 */
#ifndef QV_SHARE_MULTILANG_INIFILE_H
#define QV_SHARE_MULTILANG_INIFILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tarvo {

// What IniSection::Get answers for a key that the section does not hold.
extern const char kIniMissingValue[];

enum IniLineKind { kIniLineSection = 1, kIniLineEntry = 2, kIniLineComment = 3, kIniLineOther = 4 };

class IniSection {
public:
    explicit IniSection(const std::string& name) : m_name(name) {}
    ~IniSection() = default;

    const std::string& Name() const { return m_name; }
    const std::map<std::string, std::string>& Entries() const { return m_entries; }

    bool Insert(const std::string& key, const std::string& value);
    bool Insert(int32_t key, const std::string& value);
    void Set(const std::string& key, const std::string& value);
    std::string Get(const std::string& key) const;
    std::string Get(int32_t key) const;

    // Counts the bytes of "key=value\r\n" per entry; writes them too when buffer is not null. The count and
    // the text have no terminator.
    size_t Serialize(char* buffer) const;

private:
    std::string m_name;
    std::map<std::string, std::string> m_entries;
};

class IniFile {
public:
    IniFile() = default;
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    bool Load(const std::string& path);
    bool LoadFromText(const char* text);
    IniSection* GetSection(const std::string& name) const;
    IniSection* AddSection(const std::string& name);
    void Clear();
    size_t SectionCount() const { return m_sections.size(); }

    // Two-call protocol: a null buffer only counts; a buffer of at least the counted size also receives the
    // text and its terminating NUL. No sections: 0.
    size_t Serialize(char* buffer) const;

    bool _ProcessLine(const std::string& line, IniSection*& current);

private:
    std::map<std::string, IniSection*> m_sections;
};

int ParseIniLine(const std::string& line, std::string& key, std::string& value);
void TrimBlanks(std::string& text, unsigned modeBits);
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
std::string WideToNarrow(const std::wstring& text, bool reset);
std::wstring NarrowToWide(const std::string& text, bool reset);

}  // namespace tarvo

#endif
