// TIniFile: a profile (INI) file read and written through the profile
// functions of the user-mode API, one call per operation. Writes and erases
// that the profile functions refuse raise EIniFileException naming the file.
#pragma once

#include <string>

#include "vcl/classes.h"
#include "vcl/sysutils.h"

class TIniFile {
public:
    explicit TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}
    [[nodiscard]] const std::string& FileName() const { return fileName_; }

    // True when the section holds at least one key.
    [[nodiscard]] bool SectionExists(const std::string& section) const;
    void EraseSection(const std::string& section);
    void WriteString(const std::string& section, const std::string& ident, const std::string& value);
    [[nodiscard]] std::string ReadString(const std::string& section, const std::string& ident,
                                         const std::string& def) const;
    // The keys of a section, in file order.
    void ReadSection(const std::string& section, TStringList& strings) const;
    // The lines of a section as "key=value", in file order.
    void ReadSectionValues(const std::string& section, TStringList& strings) const;

private:
    std::string fileName_;
};
