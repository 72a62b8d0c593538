// TIniFile over GetPrivateProfileStringA / WritePrivateProfileStringA.
#include "vcl/inifiles.h"

#include <vector>

#include <windows.h>

namespace {

std::string WriteError(const std::string& fileName)
{
    return "Unable to write to " + fileName;
}

} // namespace

// Goes by the keys that ReadSection finds, so a section with a heading but no keys counts as
// absent.
bool TIniFile::SectionExists(const std::string& section) const
{
    TStringList keys;
    ReadSection(section, keys);
    return keys.Count() > 0;
}

void TIniFile::EraseSection(const std::string& section)
{
    // A null key name makes the call delete the whole section with its keys.
    if (!WritePrivateProfileStringA(section.c_str(), nullptr, nullptr, fileName_.c_str()))
        throw EIniFileException(WriteError(fileName_));
}

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value)
{
    // An empty value still goes in as a non-null pointer, so the key is kept with empty text; a
    // null pointer would delete the key.
    if (!WritePrivateProfileStringA(section.c_str(), ident.c_str(), value.c_str(), fileName_.c_str()))
        throw EIniFileException(WriteError(fileName_));
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& def) const
{
    char buffer[2048];
    DWORD n = GetPrivateProfileStringA(section.c_str(), ident.c_str(), def.c_str(), buffer, sizeof buffer,
                                       fileName_.c_str());
    // The count leaves out the closing NUL. A value too long for the buffer arrives cut to 2047
    // characters.
    return std::string(buffer, n < sizeof buffer ? n : sizeof buffer - 1);
}

void TIniFile::ReadSection(const std::string& section, TStringList& strings) const
{
    // The keys come back as texts each ending in a NUL, the list in two.
    std::vector<char> buffer(16384);
    DWORD n = GetPrivateProfileStringA(section.c_str(), nullptr, nullptr, buffer.data(),
                                       static_cast<DWORD>(buffer.size()), fileName_.c_str());
    strings.BeginUpdate();
    strings.Clear();
    std::size_t i = 0;
    // With "ab", NUL, "c", NUL, NUL in the buffer this adds "ab" from 0 and "c" from 3, then stops
    // at 5. An empty section adds nothing.
    while (i < n && i < buffer.size() && buffer[i] != '\0') {
        std::size_t start = i;
        while (i < n && i < buffer.size() && buffer[i] != '\0')
            ++i;
        strings.Add(std::string(buffer.data() + start, i - start));
        ++i;
    }
    strings.EndUpdate();
}

void TIniFile::ReadSectionValues(const std::string& section, TStringList& strings) const
{
    TStringList keys;
    ReadSection(section, keys);
    strings.BeginUpdate();
    strings.Clear();
    // Each value is looked up separately by its key. The "key=value" lines have the form that
    // TStringList::Names and ValueFromIndex take apart.
    for (int i = 0; i < keys.Count(); ++i)
        strings.Add(keys[i] + "=" + ReadString(section, keys[i], ""));
    strings.EndUpdate();
}
