/*
 * Turns raw text bytes into UTF-8, choosing the encoding from a byte-order mark. A UTF-8 mark is
 * stripped and the rest is decoded lossily. FF FE selects little-endian UTF-16 and FE FF
 * big-endian. With no mark, each byte is read as Windows-1252.
 */
#include "marrowvale/dat/text.hpp"

#include "utf8.hpp"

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
  // Assembles one 16-bit unit from two bytes in the chosen byte order.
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
        // Example: lead D83D and trail DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        detail::append_code_point(out, 0x10000 + ((char32_t{*lead} - 0xD800) << 10) + (u - 0xDC00));
        lead.reset();
        continue;
      }
      // After a replacement is emitted for the lone lead, the current unit falls through and is
      // handled as if no lead preceded it.
      detail::append_code_point(out, kReplacement);  // unpaired lead; reprocess this unit
      lead.reset();
    }
    if (is_lead) {
      lead = u;
    } else if (is_trail) {
      detail::append_code_point(out, kReplacement);
    } else {
      detail::append_code_point(out, u);
    }
  }
  // A lead with no trail, or one odd byte left over, produces a single replacement in total.
  if (lead || i < b.size())
    detail::append_code_point(out, kReplacement);  // one for the dangling tail
}

}  // namespace

std::string decode_text(std::span<const std::uint8_t> b) {
  std::string out;
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    detail::append_utf8_lossy(out, b.subspan(3));
    return out;
  }
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    decode_utf16(out, b.subspan(2), false);
    return out;
  }
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    decode_utf16(out, b.subspan(2), true);
    return out;
  }
  out.reserve(b.size());
  for (std::uint8_t c : b) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0xA0) {
      // Bytes 0x80 to 0x9F map through the table; bytes 0xA0 to 0xFF are the same code point as in
      // Latin-1.
      detail::append_code_point(out, kC1[c - 0x80]);
    } else {
      detail::append_code_point(out, c);
    }
  }
  return out;
}

}  // namespace marrowvale::dat
