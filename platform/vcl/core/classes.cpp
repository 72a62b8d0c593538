// TStringList.
#include "vcl/classes.h"

// The comparison is exact, case included, and of duplicates the lowest index is returned.
int TStringList::IndexOf(const std::string& s) const
{
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i] == s)
            return static_cast<int>(i);
    return -1;
}

// Splits at the first '=': "a=b=c" gives "a" here and "b=c" from ValueFromIndex. A line without
// '=' gives empty text in both.
std::string TStringList::Names(int index) const
{
    const std::string& line = Strings(index);
    std::size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const
{
    const std::string& line = Strings(index);
    std::size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}
