/*
 * Validates UTF-8 against the standard byte ranges, reporting where the first bad sequence starts
 * and how long it is, and uses that result to copy text through with replacement characters.
 */
#include "marrowvale/common/utf8.hpp"

#include <fmt/format.h>

namespace marrowvale::common::detail {

namespace {
bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) {
  return b >= lo && b <= hi;
}
}  // namespace

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Only the second byte's range depends on the lead byte; every later continuation byte must be
    // 0x80 to 0xBF.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (in(b0, 0xC2, 0xDF)) {
      width = 2;
    } else if (in(b0, 0xE0, 0xEF)) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (in(b0, 0xF0, 0xF4)) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Continuation bytes, 0xC0, 0xC1 and 0xF5 and above cannot start a sequence, so the bad
      // sequence is this single byte.
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Input that ends before the sequence completes is reported with no length, e.g. E2 82 at
      // the end gives an incomplete sequence from the index of E2.
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const std::uint8_t b = s[i + k];
      const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
      // The length counts the lead byte and the valid continuations before the bad byte, e.g. E2
      // 28 gives length 1 and E2 82 28 gives length 2.
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len,
                       e.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto err = validate_utf8(bytes);
    const std::size_t good = err ? err->valid_up_to : bytes.size();
    out.append(reinterpret_cast<const char*>(bytes.data()), good);
    if (!err) return;
    out += "\xEF\xBF\xBD";
    // Skips the bad sequence, or the whole rest when it was cut off, so one U+FFFD stands for each
    // bad sequence: bytes 61 E2 82 give "a" followed by one U+FFFD.
    bytes = bytes.subspan(good + err->error_len.value_or(bytes.size() - good));
  }
}

}  // namespace marrowvale::common::detail
