#pragma once
// What cases use to raise the failure signal: expectations on values,
// condition assertions and equality assertions. The failure text goes to the
// case's standard error with the place it was raised.

#include <fmt/format.h>

#include <concepts>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace harness {

/// The failure signal. Thrown inside the case's own process and caught by
/// the harness there, so the case's destructors run before it is reported.
struct CaseFailure {
  std::string message;
  std::source_location where;
};

/// Fails the running case with `message`.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

/// Fails with "assertion failed: {text}" unless `condition` holds.
inline void check(bool condition, std::string_view text,
                  std::source_location where = std::source_location::current()) {
  if (!condition) fail(fmt::format("assertion failed: {}", text), where);
}

namespace detail {
template <class T>
concept HasDebug = requires(const T& t) {
  { t.debug() } -> std::convertible_to<std::string>;
};
std::string quote(std::string_view s);
}  // namespace detail

/// A value as equality failures and expectations show it.
template <class T>
std::string describe(const T& v) {
  if constexpr (detail::HasDebug<T>) {
    return v.debug();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return detail::quote(v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    return v ? "Some(" + describe(*v) + ")" : std::string("None");
  } else {
    return fmt::format("{}", v);
  }
}

/// The value of `v`, or fails with "{message}: {debug form of the error}".
template <class T, class E>
T expect(std::expected<T, E>&& v, std::string_view message,
         std::source_location where = std::source_location::current()) {
  if (!v) fail(fmt::format("{}: {}", message, describe(v.error())), where);
  if constexpr (!std::is_void_v<T>) return std::move(*v);
}

/// The value of `v`, or fails with `message` alone.
template <class T>
T expect(std::optional<T>&& v, std::string_view message,
         std::source_location where = std::source_location::current()) {
  if (!v) fail(std::string(message), where);
  return std::move(*v);
}

/// Fails showing both values unless `left == right`.
template <class L, class R>
void check_eq(const L& left, const R& right,
              std::source_location where = std::source_location::current()) {
  if (!(left == right)) {
    fail(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", describe(left),
                     describe(right)),
         where);
  }
}

}  // namespace harness
