/*
 * Turns plain record values into stable debug text. debug_value picks a form for each type at
 * compile time and recurses into optionals, vectors, arrays and maps. Types with their own debug()
 * method plug in through HasDebug. DebugStruct joins the resulting texts into a named field list.
 */
#pragma once
// Debug text of plain records: "Name { field: value, ... }", maps with keys in
// ascending order so the text is stable.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "marrowvale/common/io_error.hpp"
#include "marrowvale/common/math.hpp"

namespace marrowvale::common {

template <class T>
std::string debug_value(const T& v);

namespace detail {
template <class T>
concept HasDebug = requires(const T& t) {
  { t.debug() } -> std::convertible_to<std::string>;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T, std::size_t N>
struct IsVector<std::array<T, N>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::unordered_map<K, V>> : std::true_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
}  // namespace detail

template <class T>
std::string debug_value(const T& v) {
  // bool must be tested before the integral branch, which would otherwise print it as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return debug_float(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return debug_quote(v);
  } else if constexpr (detail::HasDebug<T>) {
    return v.debug();
  } else if constexpr (detail::IsOptional<T>::value) {
    // For example, an optional holding 3 gives "Some(3)", and an empty one gives "None".
    return v ? "Some(" + debug_value(*v) + ")" : std::string("None");
  } else if constexpr (detail::IsVector<T>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_value(v[i]);
    return out + "]";
  } else {
    static_assert(detail::IsMap<T>::value, "no debug form for this type");
    // Sorts pointers to the entries so that unordered_map gives the same text every run. For
    // example, {2: "b", 1: "a"} prints as {1: "a", 2: "b"}. Keys need operator<.
    std::vector<const typename T::value_type*> entries;
    for (const auto& e : v) entries.push_back(&e);
    std::ranges::sort(entries, [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out +=
          (i ? ", " : "") + debug_value(entries[i]->first) + ": " + debug_value(entries[i]->second);
    }
    return out + "}";
  }
}

/// Builds "Name { a: 1, b: \"x\" }".
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    // The first field opens the brace with " { ", and each later field is joined with ", ".
    out_ += fields_++ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += debug_value(value);
    return *this;
  }
  /// A field whose value text is written as given.
  DebugStruct& raw(std::string_view name, std::string_view text) {
    out_ += fields_++ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += text;
    return *this;
  }
  // With no fields there is no brace to close, so DebugStruct("Empty").finish() gives just
  // "Empty". One field a = 1 gives "Name { a: 1 }".
  std::string finish() { return fields_ ? out_ + " }" : out_; }

 private:
  std::string out_;
  int fields_ = 0;
};

}  // namespace marrowvale::common
