/*
 * Raises the failure signal by throwing CaseFailure, and quotes strings for describe().
 */
#include "harness/check.hpp"

namespace harness {

// Throwing is what keeps this from returning; the thrown value carries the message and the place
// the caller passed.
void fail(std::string message, std::source_location where) {
  throw CaseFailure{std::move(message), where};
}

namespace detail {
// Only quotes, backslashes and newlines are escaped; a newline becomes backslash-n and other
// characters, tabs included, pass through unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace detail

}  // namespace harness
