/*
 * CIniFile: an INI settings file held in memory as ordered sections, each with ordered entries and its own
 * comment lines, plus the comment lines standing before the first section. Names compare without regard to
 * letter case; values, names and comments are kept verbatim.
 */
#ifndef QV_SHARE_INI_FILE_H
#define QV_SHARE_INI_FILE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class CIniFile {
public:
    struct Section {
        std::vector<std::string> names;
        std::vector<std::string> values;
        std::vector<std::string> comments;
        // Folded entry name -> index of the first entry of that name, kept by CIniFile.
        std::unordered_map<std::string, uint32_t> lookup;
    };

    explicit CIniFile(const std::string& path = std::string());
    virtual ~CIniFile();

    void SetPath(const std::string& path) { m_path = path; }
    const std::string& Path() const { return m_path; }

    bool Load();
    // Refuses (false, the file untouched) content that would not read back as it is: a NUL or a line
    // break in any text, an entry name holding one of ";#[=" or beginning with a character that is not
    // printable. An entry with an empty name is written as "=value".
    bool Save() const;

    // Sections.
    int32_t FindSection(const std::string& name) const;
    uint32_t AddSection(const std::string& name);
    std::string SectionName(uint32_t sectionIndex) const;
    bool DeleteSection(const std::string& name);
    void Clear();
    uint32_t SectionCount() const { return uint32_t(m_sections.size()); }

    // Entries.
    int32_t FindEntry(uint32_t sectionIndex, const std::string& entryName) const;
    uint32_t EntryCount(uint32_t sectionIndex) const;
    uint32_t EntryCount(const std::string& sectionName) const;
    std::string EntryName(uint32_t sectionIndex, uint32_t entryIndex) const;
    std::string EntryName(const std::string& sectionName, uint32_t entryIndex) const;
    std::string GetValue(uint32_t sectionIndex, uint32_t entryIndex, const std::string& defValue = "") const;
    std::string GetValue(const std::string& sectionName, const std::string& entryName,
                         const std::string& defValue = "") const;
    bool SetValue(uint32_t sectionIndex, uint32_t entryIndex, const std::string& value);
    bool SetValue(const std::string& sectionName, const std::string& entryName, const std::string& value,
                  bool create = true);
    bool DeleteEntry(const std::string& sectionName, const std::string& entryName);

    // Typed values.
    bool SetValueInt(const std::string& sectionName, const std::string& entryName, int32_t value,
                     bool create = true);
    bool SetValueFloat(const std::string& sectionName, const std::string& entryName, double value,
                       bool create = true);
    bool SetValueFormat(const std::string& sectionName, const std::string& entryName, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    int32_t GetValueInt(const std::string& sectionName, const std::string& entryName, int32_t defValue = 0) const;
    double GetValueFloat(const std::string& sectionName, const std::string& entryName,
                         double defValue = 0.0) const;
    int ScanValue(const std::string& sectionName, const std::string& entryName, const char* format, ...) const
        __attribute__((format(scanf, 4, 5)));

    // Header comments.
    void AddHeaderComment(const std::string& text);
    std::string HeaderComment(uint32_t commentIndex) const;
    bool DeleteHeaderComment(uint32_t commentIndex);
    uint32_t HeaderCommentCount() const { return uint32_t(m_headerComments.size()); }

    // Section comments, by index and by name.
    uint32_t SectionCommentCount(uint32_t sectionIndex) const;
    uint32_t SectionCommentCount(const std::string& sectionName) const;
    bool AddSectionComment(uint32_t sectionIndex, const std::string& text);
    bool AddSectionComment(const std::string& sectionName, const std::string& text);
    std::string SectionComment(uint32_t sectionIndex, uint32_t commentIndex) const;
    std::string SectionComment(const std::string& sectionName, uint32_t commentIndex) const;
    bool DeleteSectionComment(uint32_t sectionIndex, uint32_t commentIndex);
    bool DeleteSectionComment(const std::string& sectionName, uint32_t commentIndex);
    bool DeleteSectionComments(uint32_t sectionIndex);
    bool DeleteSectionComments(const std::string& sectionName);

    std::string FoldCase(const std::string& text) const;

private:
    bool _ValidSection(uint32_t sectionIndex) const { return sectionIndex < m_sections.size(); }
    uint32_t _SectionIndexOr(const std::string& sectionName) const;
    void _IndexSections();
    void _IndexEntries(Section& section) const;
    bool _Writable() const;

    bool m_caseInsensitive;
    std::string m_path;
    std::vector<Section> m_sections;
    std::vector<std::string> m_sectionNames;
    std::unordered_map<std::string, uint32_t> m_sectionLookup;  // folded name -> first section of that name
    std::vector<std::string> m_headerComments;
};

#endif
