// A property in the class library's sense: reads and assignments that run a
// getter and a setter, so that form code can write `Button1->Caption = "x"`
// and `int n = ListView1->Items->Count;` as the library's users expect.
#pragma once

#include <functional>
#include <utility>

template <class T>
class Property {
 public:
  using Getter = std::function<T()>;
  using Setter = std::function<void(const T&)>;

  Property(Getter get, Setter set) : get_(std::move(get)), set_(std::move(set)) {}
  explicit Property(Getter get) : get_(std::move(get)) {}

  // A property belongs to its object: copying one would copy the bound
  // accessors of another object.
  Property(const Property&) = delete;

  [[nodiscard]] T Get() const { return get_(); }
  operator T() const { return get_(); }

  Property& operator=(const T& value) {
    if (set_) set_(value);
    return *this;
  }
  // `a->Caption = b->Caption` assigns the value, not the binding.
  Property& operator=(const Property& other) { return *this = other.Get(); }

  template <class U>
  [[nodiscard]] bool operator==(const U& other) const { return get_() == other; }

 private:
  Getter get_;
  Setter set_;
};

// A read-only property: no assignment.
template <class T>
class ReadOnlyProperty {
 public:
  explicit ReadOnlyProperty(std::function<T()> get) : get_(std::move(get)) {}
  ReadOnlyProperty(const ReadOnlyProperty&) = delete;
  ReadOnlyProperty& operator=(const ReadOnlyProperty&) = delete;

  [[nodiscard]] T Get() const { return get_(); }
  operator T() const { return get_(); }
  template <class U>
  [[nodiscard]] bool operator==(const U& other) const { return get_() == other; }

 private:
  std::function<T()> get_;
};
