#pragma once
// UTF-8 validation with the error positions the namespace messages quote, and
// lossy conversion that replaces each maximal invalid subpart with U+FFFD.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marrowvale::common::detail {

struct Utf8Error {
  std::size_t valid_up_to;  ///< bytes of valid text before the bad sequence
  std::optional<std::size_t>
      error_len;  ///< length of the bad sequence; empty if cut off at the end
};

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes);
inline std::optional<Utf8Error> validate_utf8(std::string_view s) {
  return validate_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
/// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index
/// I".
std::string utf8_error_text(const Utf8Error& e);
/// Appends the UTF-8 encoding of code point `cp`.
void append_code_point(std::string& out, char32_t cp);
/// Valid UTF-8 copied through; each maximal invalid subpart becomes U+FFFD.
void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes);
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  append_utf8_lossy(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return out;
}

}  // namespace marrowvale::common::detail
