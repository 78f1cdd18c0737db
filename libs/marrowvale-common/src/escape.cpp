/*
 * Escapes text for debug or JSON quoting: escape_of gives the replacement for one byte, and
 * escaped collects the pieces that escape_text passes to its callback.
 */
#include "marrowvale/common/escape.hpp"

#include <fmt/format.h>

namespace marrowvale::common {

namespace detail {

std::string_view escape_of(unsigned char c, Quoting q, char (&scratch)[8]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (q == Quoting::Json) {
    if (c == '\b') return "\\b";
    if (c == '\f') return "\\f";
    const auto end = fmt::format_to_n(scratch, sizeof scratch, "\\u{:04x}", c).out;
    return {scratch, end};
  }
  const auto end = fmt::format_to_n(scratch, sizeof scratch, "\\u{{{:x}}}", c).out;
  return {scratch, end};
}

}  // namespace detail

std::string escaped(std::string_view text, Quoting q) {
  std::string out;
  // Reserves the unescaped length, the smallest size the result can have.
  out.reserve(text.size());
  escape_text(text, q, [&out](std::string_view piece) { out += piece; });
  return out;
}

std::string debug_quote(std::string_view text) {
  return '"' + escaped(text, Quoting::Debug) + '"';
}

}  // namespace marrowvale::common
