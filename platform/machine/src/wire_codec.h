// wire_codec.h - encodes and decodes a message struct field by field, in
// the order its members are declared, and spells its schema string.
//
// A message is a plain aggregate whose members are field kinds:
//   std::uint32_t 'u'   std::uint64_t 'q'   String 's'   Bytes 'b'
//   ObjectAttributes "qus" (root directory handle, attribute flags, name)
// The codec finds the members itself (aggregate initialisation counts them,
// a structured binding names them), so the struct declaration is the only
// statement of a message's layout: the sender builds it with designated
// initialisers (a reordered field does not compile, a value of the wrong
// kind does not convert) and the receiver reads it by member name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "wire.h"

namespace tarn::wire {

// A nullable UTF-16 string ('s').
using String = std::optional<std::u16string>;

// A byte string ('b'). Sent from memory the sender keeps alive until the
// message is encoded; received either as a view into the payload (the
// machine, which handles a request while its frame is held) or as a copy
// (the client, whose frame buffer is reused by the next call).
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string_view view) : view_(view) {}  // NOLINT: a view converts freely
  Bytes(const void* data, std::size_t size) : view_(static_cast<const char*>(data), size) {}
  // Takes `owned`: for data made by the sender that would not outlive it.
  [[nodiscard]] static Bytes Own(std::string owned) {
    Bytes b;
    b.owned_ = std::move(owned);
    b.owns_ = true;
    b.view_ = b.owned_;
    return b;
  }
  Bytes(const Bytes& o) { *this = o; }
  Bytes(Bytes&& o) noexcept { *this = std::move(o); }
  Bytes& operator=(const Bytes& o) {
    if (this == &o) return *this;
    owns_ = o.owns_;
    owned_ = o.owned_;
    view_ = owns_ ? std::string_view(owned_) : o.view_;
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this == &o) return *this;
    owns_ = o.owns_;
    owned_ = std::move(o.owned_);
    view_ = owns_ ? std::string_view(owned_) : o.view_;
    return *this;
  }

  [[nodiscard]] std::string_view view() const { return view_; }
  [[nodiscard]] const char* data() const { return view_.data(); }
  [[nodiscard]] std::size_t size() const { return view_.size(); }
  [[nodiscard]] bool empty() const { return view_.empty(); }
  [[nodiscard]] std::string str() const { return std::string(view_); }

 private:
  std::string owned_;
  std::string_view view_;
  bool owns_ = false;
};

// The object attributes of an open or create by name. A class, not an
// aggregate, so that it stays one field where the codec counts members.
class ObjectAttributes {
 public:
  ObjectAttributes() = default;
  ObjectAttributes(std::uint64_t rootDirectory, std::uint32_t flags, String objectName)
      : root(rootDirectory), attributes(flags), name(std::move(objectName)) {}
  std::uint64_t root = 0;
  std::uint32_t attributes = 0;
  String name;
};

// How received byte strings are kept.
enum class Keep { kView, kCopy };

namespace codec {

template <class T>
inline constexpr bool kIsField = std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, String> || std::is_same_v<T, Bytes> ||
                                 std::is_same_v<T, ObjectAttributes>;

// Converts to any field kind: counts the initialisers a message accepts.
struct AnyField {
  std::size_t at;
  template <class T>
    requires kIsField<T>
  operator T() const;  // never defined: used only unevaluated
};

template <class T, std::size_t... I>
constexpr bool Accepts(std::index_sequence<I...>) {
  return requires { T{AnyField{I}...}; };
}

template <class T, std::size_t N = 0>
constexpr std::size_t CountFields() {
  if constexpr (Accepts<T>(std::make_index_sequence<N + 1>{})) return CountFields<T, N + 1>();
  else return N;
}

// The members of a message as a tuple of references, in declaration order.
template <class M>
constexpr auto Tie(M& m) {
  using T = std::remove_const_t<M>;
  static_assert(std::is_aggregate_v<T>, "a message is a plain aggregate of field kinds");
  constexpr std::size_t n = CountFields<T>();
  // The cases below spell each count out; the largest message (the service
  // manager's create request) has 13 fields.
  static_assert(n <= 16, "a message has at most 16 fields");
  if constexpr (n == 0) {
    return std::tie();
  } else if constexpr (n == 1) {
    auto& [a] = m;
    return std::tie(a);
  } else if constexpr (n == 2) {
    auto& [a, b] = m;
    return std::tie(a, b);
  } else if constexpr (n == 3) {
    auto& [a, b, c] = m;
    return std::tie(a, b, c);
  } else if constexpr (n == 4) {
    auto& [a, b, c, d] = m;
    return std::tie(a, b, c, d);
  } else if constexpr (n == 5) {
    auto& [a, b, c, d, e] = m;
    return std::tie(a, b, c, d, e);
  } else if constexpr (n == 6) {
    auto& [a, b, c, d, e, f] = m;
    return std::tie(a, b, c, d, e, f);
  } else if constexpr (n == 7) {
    auto& [a, b, c, d, e, f, g] = m;
    return std::tie(a, b, c, d, e, f, g);
  } else if constexpr (n == 8) {
    auto& [a, b, c, d, e, f, g, h] = m;
    return std::tie(a, b, c, d, e, f, g, h);
  } else if constexpr (n == 9) {
    auto& [a, b, c, d, e, f, g, h, i] = m;
    return std::tie(a, b, c, d, e, f, g, h, i);
  } else if constexpr (n == 10) {
    auto& [a, b, c, d, e, f, g, h, i, j] = m;
    return std::tie(a, b, c, d, e, f, g, h, i, j);
  } else if constexpr (n == 11) {
    auto& [a, b, c, d, e, f, g, h, i, j, k] = m;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k);
  } else if constexpr (n == 12) {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l] = m;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l);
  } else if constexpr (n == 13) {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l, o] = m;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, o);
  } else if constexpr (n == 14) {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l, o, p] = m;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, o, p);
  } else if constexpr (n == 15) {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l, o, p, q] = m;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, o, p, q);
  } else {
    auto& [a, b, c, d, e, f, g, h, i, j, k, l, o, p, q, r] = m;
    return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, o, p, q, r);
  }
}

template <class T>
struct Kinds;
template <>
struct Kinds<std::uint32_t> {
  static constexpr std::string_view value = "u";
};
template <>
struct Kinds<std::uint64_t> {
  static constexpr std::string_view value = "q";
};
template <>
struct Kinds<String> {
  static constexpr std::string_view value = "s";
};
template <>
struct Kinds<Bytes> {
  static constexpr std::string_view value = "b";
};
template <>
struct Kinds<ObjectAttributes> {
  static constexpr std::string_view value = "qus";
};

template <class Tuple>
struct Schema;
template <class... F>
struct Schema<std::tuple<F&...>> {
  static constexpr std::size_t size = (std::size_t{0} + ... + Kinds<std::remove_const_t<F>>::value.size());
  static constexpr std::array<char, size + 1> chars = [] {
    std::array<char, size + 1> a{};
    std::size_t i = 0;
    auto put = [&](std::string_view kinds) {
      for (char c : kinds) a[i++] = c;
    };
    (put(Kinds<std::remove_const_t<F>>::value), ...);
    (void)put;  // a message without fields
    return a;
  }();
};

inline void Put(Writer& w, std::uint32_t v) { w.u32(v); }
inline void Put(Writer& w, std::uint64_t v) { w.u64(v); }
inline void Put(Writer& w, const String& s) {
  w.str(s ? std::optional<std::u16string_view>(*s) : std::nullopt);
}
inline void Put(Writer& w, const Bytes& b) { w.bytes(b.data(), b.size()); }
inline void Put(Writer& w, const ObjectAttributes& oa) {
  Put(w, oa.root);
  Put(w, oa.attributes);
  Put(w, oa.name);
}

inline bool Get(Reader& r, Keep, std::uint32_t& v) { return r.u32(v); }
inline bool Get(Reader& r, Keep, std::uint64_t& v) { return r.u64(v); }
inline bool Get(Reader& r, Keep, String& s) { return r.str(s); }
inline bool Get(Reader& r, Keep keep, Bytes& b) {
  std::string_view v;
  if (!r.bytes(v)) return false;
  b = keep == Keep::kCopy ? Bytes::Own(std::string(v)) : Bytes(v);
  return true;
}
inline bool Get(Reader& r, Keep keep, ObjectAttributes& oa) {
  return Get(r, keep, oa.root) && Get(r, keep, oa.attributes) && Get(r, keep, oa.name);
}

}  // namespace codec

// The schema string of message M, e.g. "uqus".
template <class M>
inline constexpr std::string_view kSchema{
    codec::Schema<decltype(codec::Tie(std::declval<M&>()))>::chars.data(),
    codec::Schema<decltype(codec::Tie(std::declval<M&>()))>::size};

// Calls f(field) for every member of m, in order.
template <class M, class F>
void ForEachField(M& m, F&& f) {
  std::apply([&](auto&... field) { (f(field), ...); }, codec::Tie(m));
}

// Appends the fields of m to w.
template <class M>
void Encode(Writer& w, const M& m) {
  ForEachField(m, [&](const auto& field) { codec::Put(w, field); });
}

// Decodes `payload` from offset `skip` as exactly one M. Empty on any
// mismatch: truncated field, oversized string, trailing bytes.
template <class M>
[[nodiscard]] std::optional<M> Decode(std::string_view payload, std::size_t skip, Keep keep) {
  Reader r(payload, skip);
  M m{};
  bool ok = std::apply([&](auto&... field) { return (codec::Get(r, keep, field) && ...); }, codec::Tie(m));
  if (!ok || !r.AtEnd()) return std::nullopt;
  return m;
}

}  // namespace tarn::wire
