// TStringList: an ordered list of texts, as the class library's readers of
// sections and lists fill it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TStringList {
public:
    [[nodiscard]] int Count() const { return static_cast<int>(items_.size()); }
    int Add(const std::string& s)
    {
        items_.push_back(s);
        return Count() - 1;
    }
    void Clear() { items_.clear(); }
    void Delete(int index) { items_.erase(items_.begin() + index); }
    [[nodiscard]] const std::string& Strings(int index) const { return items_.at(static_cast<std::size_t>(index)); }
    [[nodiscard]] const std::string& operator[](int index) const { return Strings(index); }
    [[nodiscard]] int IndexOf(const std::string& s) const;
    // The part before the first "=" of line index, and the part after it.
    [[nodiscard]] std::string Names(int index) const;
    [[nodiscard]] std::string ValueFromIndex(int index) const;
    // Kept for the shape of the callers; a list has no observers here.
    void BeginUpdate() {}
    void EndUpdate() {}

private:
    std::vector<std::string> items_;
};
