#pragma once
// Escaping text for the quoted strings the libraries write: JSON (record
// documents, the harness's reports) and the debug forms of errors and records.

#include <string>
#include <string_view>

namespace marrowvale::common {

/// Which quoted-string syntax an escape writes. Both escape `"` and `\` and
/// leave every other byte at or above 0x20 (UTF-8 included) as it is.
enum class Quoting {
  /// JSON: `\b \f \n \r \t`, the other controls below 0x20 as `\u00xx`.
  Json,
  /// Debug forms: `\n \r \t`, the other controls below 0x20 and DEL as `\u{x}`.
  Debug,
};

namespace detail {

/// Whether `c` stands for itself in a string quoted with `q`.
constexpr bool plain_byte(unsigned char c, Quoting q) {
  return c >= 0x20 && c != '"' && c != '\\' && (c != 0x7F || q == Quoting::Json);
}

/// The escape of a byte that plain_byte() refuses, written into `scratch`.
std::string_view escape_of(unsigned char c, Quoting q, char (&scratch)[8]);

}  // namespace detail

/// Gives `put` (callable with a std::string_view) the text with its escapes:
/// runs of plain bytes whole, between the escapes, and no quotes around.
template <class Put>
void escape_text(std::string_view text, Quoting q, Put&& put) {
  char scratch[8];
  std::size_t run = 0;  // start of the bytes not yet given
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (detail::plain_byte(c, q)) continue;
    if (i > run) put(text.substr(run, i - run));
    put(detail::escape_of(c, q, scratch));
    run = i + 1;
  }
  if (run < text.size()) put(text.substr(run));
}

/// `text` escaped with `q`, without quotes.
std::string escaped(std::string_view text, Quoting q);

/// Quotes and escapes `text` the way debug forms show strings.
std::string debug_quote(std::string_view text);

}  // namespace marrowvale::common
