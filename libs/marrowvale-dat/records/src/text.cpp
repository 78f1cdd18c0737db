#include "marrowvale/dat/text.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "marrowvale/common/utf8.hpp"

namespace marrowvale::dat {

namespace {

// Windows-1252 bytes 0x80 to 0x9F; the five unassigned ones map to themselves.
constexpr char16_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
constexpr char32_t kReplacement = 0xFFFD;

void decode_utf16(std::string& out, std::span<const std::uint8_t> b, bool big_endian) {
  auto unit = [&](std::size_t i) -> char16_t {
    return big_endian ? static_cast<char16_t>((b[i] << 8) | b[i + 1])
                      : static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  };
  std::size_t i = 0;
  std::optional<char16_t> lead;
  for (; i + 1 < b.size(); i += 2) {
    const char16_t u = unit(i);
    const bool is_lead = u >= 0xD800 && u <= 0xDBFF;
    const bool is_trail = u >= 0xDC00 && u <= 0xDFFF;
    if (lead) {
      if (is_trail) {
        common::detail::append_code_point(
            out, 0x10000 + ((char32_t{*lead} - 0xD800) << 10) + (u - 0xDC00));
        lead.reset();
        continue;
      }
      common::detail::append_code_point(out, kReplacement);  // unpaired lead; reprocess this unit
      lead.reset();
    }
    if (is_lead) {
      lead = u;
    } else if (is_trail) {
      common::detail::append_code_point(out, kReplacement);
    } else {
      common::detail::append_code_point(out, u);
    }
  }
  if (lead || i < b.size())
    common::detail::append_code_point(out, kReplacement);  // one for the dangling tail
}

// The length of the leading run of ASCII bytes, eight bytes at a step.
std::size_t ascii_prefix(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, b.data() + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < b.size() && b[i] < 0x80) ++i;
  return i;
}

// Decodes well-formed UTF-8 (encoder input comes from the library's own strings).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::optional<std::uint8_t> to_cp1252(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint8_t>(cp);
  for (std::size_t i = 0; i < 32; ++i) {
    if (kC1[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> encode_text(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  // A leading byte-order-mark look-alike must not be read as one: such text
  // goes out as UTF-8 with its own mark.
  bool fits = true;
  for (char32_t cp : code_points(utf8)) {
    auto b = to_cp1252(cp);
    if (!b) {
      fits = false;
      break;
    }
    out.push_back(*b);
  }
  const bool looks_like_bom =
      out.size() >= 2 &&
      ((out[0] == 0xFF && out[1] == 0xFE) || (out[0] == 0xFE && out[1] == 0xFF) ||
       (out.size() >= 3 && out[0] == 0xEF && out[1] == 0xBB && out[2] == 0xBF));
  if (fits && !looks_like_bom) return out;
  out = {0xEF, 0xBB, 0xBF};
  out.insert(out.end(), utf8.begin(), utf8.end());
  return out;
}

std::string decode_text(std::span<const std::uint8_t> b) {
  std::string out;
  decode_text_to(out, b);
  return out;
}

void decode_text_to(std::string& out, std::span<const std::uint8_t> b) {
  out.clear();
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    common::detail::append_utf8_lossy(out, b.subspan(3));
    return;
  }
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    decode_utf16(out, b.subspan(2), false);
    return;
  }
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    decode_utf16(out, b.subspan(2), true);
    return;
  }
  // Windows-1252. Nearly all stored text is ASCII, which is its own UTF-8:
  // the leading ASCII run is copied in one piece.
  const std::size_t ascii = ascii_prefix(b);
  const char* chars = reinterpret_cast<const char*>(b.data());
  if (ascii == b.size()) {
    out.assign(chars, b.size());
    return;
  }
  out.reserve(b.size());
  out.append(chars, ascii);
  for (std::uint8_t c : b.subspan(ascii)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0xA0) {
      common::detail::append_code_point(out, kC1[c - 0x80]);
    } else {
      common::detail::append_code_point(out, c);
    }
  }
}

}  // namespace marrowvale::dat
